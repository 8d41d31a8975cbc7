#pragma once
// The three small requests of the web host: the account's shared-folder list, a
// short-lived web access token, and the links by user name (with the photos page).
// Each is one URL connection that starts at once (no queue, no duplicate check) and
// reports on the main loop; the connection keeps the request alive until then.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/KavloChallenge.h"
#include "platform/Error.h"
#include "platform/HttpConnection.h"

namespace kavlo {

class SharedFolder;
class KSharedFolderListRequest;
using SharedFolderRows = std::vector<std::shared_ptr<SharedFolder>>;

// The client's side of a finished shared-folder-list request.
class KSharedFolderListRequestCompleter {
public:
    virtual ~KSharedFolderListRequestCompleter() = default;
    virtual void shareListRequestCompleted(const std::shared_ptr<KSharedFolderListRequest>& request, bool success) = 0;
};

// A screen that asked for the shared-folder list.
class KSharedFolderListRequestReceiver {
public:
    virtual ~KSharedFolderListRequestReceiver() = default;
    // The rows and YES, or nothing and NO on every kind of failure.
    virtual void receiveSharedFolderList(const std::optional<SharedFolderRows>& list, bool success) = 0;
};

// (list, error): the rows and no error, or no rows and the failure.
using SharedFolderListBlock = std::function<void(const std::optional<SharedFolderRows>&, const platform::OptError&)>;

class KSharedFolderListRequest : public KServiceConnectionDelegate,
                                 public std::enable_shared_from_this<KSharedFolderListRequest> {
public:
    // The address is fixed from the stored user name when the request is made.
    static std::shared_ptr<KSharedFolderListRequest> initWithDelegate(
        std::shared_ptr<KSharedFolderListRequestReceiver> receiver,
        std::shared_ptr<KSharedFolderListRequestCompleter> completer);
    static std::shared_ptr<KSharedFolderListRequest> initWithCompleter(
        std::shared_ptr<KSharedFolderListRequestCompleter> completer, SharedFolderListBlock block);

    // YES when the connection started. When it cannot start the completion target is
    // told of an unsuccessful list at once (with Error set).
    bool start();

    std::string Path;
    std::shared_ptr<KSharedFolderListRequestReceiver> ReceiverDelegate;
    std::shared_ptr<KSharedFolderListRequestCompleter> CompleteDelegate;
    SharedFolderListBlock block;
    // Why the request failed (start failure, transport failure or status); none on success.
    // The account session of the ask: the request is made for it (ServiceRequest.h).
    std::uint64_t accountSession = platform::AccountSession::current();
    platform::OptError Error;

    void didFinishLoading(const std::shared_ptr<platform::HttpConnection>&) override;
    void didFailWithError(const std::shared_ptr<platform::HttpConnection>&, const platform::Error&) override;

private:
    void complete(bool success);
};

// (token, error): the token and no error, or no token and the failure.
using TokenBlock = std::function<void(const std::optional<std::string>&, const platform::OptError&)>;

class KTokenRequest : public KServiceConnectionDelegate, public std::enable_shared_from_this<KTokenRequest> {
public:
    static std::shared_ptr<KTokenRequest> initWithCompleter(TokenBlock block);
    // Starts the request; the block is called exactly once (at once when it cannot start).
    void start();

    TokenBlock Completer;
    // The account session of the ask: the request is made for it (ServiceRequest.h).
    std::uint64_t accountSession = platform::AccountSession::current();
    platform::OptError Error;

    void didFinishLoading(const std::shared_ptr<platform::HttpConnection>&) override;
    void didFailWithError(const std::shared_ptr<platform::HttpConnection>&, const platform::Error&) override;

private:
    void report(const std::optional<std::string>& token);
};

// A links reply: for each child element of the root, its name to its text (a later
// element of the same name wins).
using LinksInfo = std::map<std::string, std::string>;
using LinksBlock = std::function<void(const std::optional<LinksInfo>&, const platform::OptError&)>;

class GetLinksForUser : public KServiceConnectionDelegate, public std::enable_shared_from_this<GetLinksForUser> {
public:
    static std::shared_ptr<GetLinksForUser> create();
    // Stores the block and starts; the block is called exactly once.
    void startWithCompleteBlock(LinksBlock block);

    // Fetches the links and stores the photos address in the account settings:
    // the server's "photosHost" when it is an HTTPS address, else the edition's
    // web address followed by "/web/photos/". Returns at once.
    static void loadPhotosUrl();
    // The value of the key; a value beginning with "/" is prefixed with "host" when
    // the dictionary has one; nothing when the key is absent.
    static std::optional<std::string> parseUrlFromDictionary(const LinksInfo& links, const std::string& key);
    // The stored photos address with the token added to its query ("?token=" or, when
    // the address already has a query, "&token="); nothing when no HTTPS address is
    // stored. The photos menu entry opens this.
    static std::optional<std::string> photosUrlWithToken(const std::string& token);

    LinksBlock CompleteBlock;
    // The account session of the ask: the request is made for it (ServiceRequest.h).
    std::uint64_t accountSession = platform::AccountSession::current();
    platform::OptError Error;

    void didFinishLoading(const std::shared_ptr<platform::HttpConnection>&) override;
    void didFailWithError(const std::shared_ptr<platform::HttpConnection>&, const platform::Error&) override;

private:
    std::optional<LinksInfo> readLinks();
};

}  // namespace kavlo
