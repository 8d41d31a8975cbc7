#pragma once
// One POST of the file-system protocol: every change a user makes to the remote tree
// (delete to the Trash, delete permanently, restore, create a folder, leave or share a
// folder) and the content check before a manual upload. The client `KFTP` queues it,
// the request sends it to the upload host (the folder share to the edition's web
// address), and the client dispatches the reply by request type and tells the receiver.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "client/KavloChallenge.h"
#include "platform/AccountSession.h"
#include "platform/Error.h"
#include "platform/Http.h"
#include "platform/HttpConnection.h"
#include "platform/Value.h"

namespace kavlo {

class File;
class KPostRequest;

// The POST kinds; they select the query key the caller sends and the reply handling.
enum KFTPRequestType : std::uint64_t {
    KFTPDeleteFileToTrash = 1,     // dl
    KFTPDeleteFolderToTrash = 2,   // dlDir (a folder), dl (a mount point)
    KFTPCreateFolder = 3,          // mkDir
    KFTPCheckHash = 4,             // cphash = the content's MD5
    KFTPRestoreDeletedFolder = 8,  // rsDir, after a create-folder reply showed the folder deleted
    KFTPRestoreFolder = 9,         // rsDir (rs for a device path)
    KFTPRestoreFile = 10,          // rs (a file or a mount point)
    KFTPRemoveFile = 11,           // rm (a file or a mount point)
    KFTPRemoveFolder = 12,         // rmDir (rm for a device path)
    KFTPDeleteSharedFolder = 13,   // dlDir on "%@/kfs%@" of the shared folder's path
    KFTPShareFolder = 14,          // authToken; to the edition's web address, with a form body
};

// Caller information handed back with the finished request: texts, or a row (the
// folder share passes the folder under "File").
using PostUserInfoValue = std::variant<std::string, std::shared_ptr<File>>;
using PostUserInfo = std::map<std::string, PostUserInfoValue>;

class KFTPPostRequestCompleter {
public:
    virtual ~KFTPPostRequestCompleter() = default;
    // May be called on any thread.
    virtual void postRequestCompleted(const std::shared_ptr<KPostRequest>& request,
                                      const platform::OptError& error) = 0;
};

class KFTPPostReceivingDelegate {
public:
    virtual ~KFTPPostReceivingDelegate() = default;
    // On the main thread, exactly once per queued request; no error on success. A POST
    // asked for a sign-in or account that has ended is answered through
    // receiverPostRequestDropped instead.
    virtual void receiverPostRequestCompleted(const std::shared_ptr<KPostRequest>& request,
                                              const platform::OptError& error) = 0;
    // The POST was dropped because its sign-in or account ended: nothing of it reached
    // the store. By default it is an answer like any other, an end as cancelled (-999),
    // so that no receiver waits for ever; a receiver that must account for each of its
    // POSTs in another way overrides it.
    virtual void receiverPostRequestDropped(const std::shared_ptr<KPostRequest>& request) {
        receiverPostRequestCompleted(
            request, platform::makeError(platform::Error::kURLDomain, platform::Error::kCancelled, "cancelled"));
    }
};

class KPostRequest : public KServiceConnectionDelegate, public std::enable_shared_from_this<KPostRequest> {
public:
    static constexpr auto kTimeout = std::chrono::seconds(60);

    // Status 0, no body, no user info.
    static std::shared_ptr<KPostRequest> initWithPath(std::string path, std::uint64_t type, platform::Value::Dict query,
                                                      platform::HeaderList header,
                                                      std::shared_ptr<KFTPPostReceivingDelegate> receiver,
                                                      std::shared_ptr<KFTPPostRequestCompleter> completer);

    // Builds and sends the POST; a POST that cannot start is reported to the completion
    // target at once with error 234023.
    void start();
    // The path with every occurrence of FileSystemBaseUrl replaced by UploadBaseUrl.
    std::string uploadPath() const;
    // The address the POST goes to (escaped path, "?" and the query).
    std::optional<std::string> requestAddress() const;
    // The request as start() sends it; none when no address can be made of the path.
    std::optional<platform::HttpRequest> urlRequest() const;

    // The folder share: the address on the edition's web address for the stored user
    // (the user name escaped as one path segment), and the form body naming the folder
    // ("path=" and the folder's kfs path, form-encoded, so "&", "=" and "+" in a folder
    // name reach the service as part of the name).
    static std::string folderSharePath();
    static std::string folderShareBody(const std::string& kfsPath);

    // Reads of the caller information.
    std::shared_ptr<File> userInfoFile(const std::string& key) const;
    std::optional<std::string> userInfoText(const std::string& key) const;

    std::string Path;
    std::uint64_t RequestType = 0;
    // The account session of the ask (the request may wait in the queue): once it has
    // ended, the POST is not sent, and its reply reaches neither the store nor the receiver.
    std::uint64_t accountSession = platform::AccountSession::current();
    platform::Value::Dict Params;
    platform::HeaderList HeaderValues;
    std::optional<std::string> PostData;
    std::optional<PostUserInfo> Userinfo;
    std::shared_ptr<KFTPPostReceivingDelegate> ReceiverDelegate;
    std::shared_ptr<KFTPPostRequestCompleter> CompleteDelegate;
    platform::OptError Error;
    std::shared_ptr<File> file;
    std::string ResultString;

    void didFinishLoading(const std::shared_ptr<platform::HttpConnection>&) override;
    void didFailWithError(const std::shared_ptr<platform::HttpConnection>&, const platform::Error&) override;
};

}  // namespace kavlo
