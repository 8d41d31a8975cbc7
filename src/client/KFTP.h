#pragma once
// KFTP: the process-wide client of the file-system interface. Screens and the
// application delegate ask it for the listing of a remote path with themselves as
// receiver. A path already queued or running is dropped; at most 6 listings run at
// once through the request runner; each reply is moved to the main thread, merged
// into the main store's File rows by the parser adapter, saved, and handed to the
// receiver with receiveFile(file, error). The POST queue and the search queue of the
// same client sit beside the listing queue.
//
// Everything but instance() is called on the main thread.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/KPostRequest.h"
#include "client/KWebRequests.h"
#include "client/KftpManager.h"
#include "files/File.h"
#include "files/SearchRequest.h"
#include "files/SharedFolder.h"
#include "files/kavloXMLParser.h"
#include "platform/Dispatch.h"
#include "platform/Error.h"
#include "platform/Value.h"

namespace kavlo {

// The receiver of a listing. The client holds it strongly until its reply is delivered.
class KFTPRequestReceiver {
public:
    virtual ~KFTPRequestReceiver() = default;
    // The parsed node (none after an error, without a body, or when nothing was read)
    // and the error: the runner's (URL-domain 401 for a refused login, the platform's
    // for a transport failure) or "Kavlo" 1344 for a reply that was not a listing.
    virtual void receiveFile(const File::Ptr& file, const platform::OptError& error) = 0;
    // Optional; the client never calls it.
    virtual void setError(const platform::OptError&) {}
};

// Posted on the main thread after every listing has reached its receiver, saved or
// not. A receiver whose request was dropped as a duplicate of this path takes it as
// its answer. Object: the parsed node (none after a failure). User info: "path" (the
// requested remote path, as given to GETPath), "saved" (YES when the node was read
// and saved without error), "errordomain" and "errorcode" of a failure, "status"
// (the reply's HTTP status, 0 without a reply: a 404 says the folder is gone), and
// "askedat" (the change mark when the listing was asked for: a path changed after it
// was not read, see KftpState::changedSince).
inline constexpr const char* kListingFinishedNotification = "kftp_listing_finished";

// One queued or running listing.
struct GetRequest {
    std::string remotePath;            // full address, beginning with FileSystemBaseUrl
    std::optional<KftpParams> params;  // web, max, sort, asc, first
    std::shared_ptr<KFTPRequestReceiver> ReceivingDelegate;
    // The account session of the ask: once it has ended, the listing is neither sent nor
    // read, and its receiver does not hear of it.
    std::uint64_t accountSession = platform::AccountSession::current();
    // The tree's change mark when it was asked for: the reply does not undo a change the
    // client made later.
    std::uint64_t askedAt = 0;
    // The screen that waits for it (platform::ScreenWork): the receiver when it is a
    // screen, else the screen whose work asked; it is sent for that screen whenever the
    // queue lets it go.
    std::weak_ptr<const void> screen = platform::ScreenWork::current();
};

// The parser adapter: reads a reply with the service XML reader into the context and
// saves it. `reporterror`, when given, is set when the reply was refused as an error
// document (no row was touched).
class KFTPXmlParser {
public:
    using ContextPtr = std::shared_ptr<platform::store::Context>;
    using Body = std::optional<platform::Bytes>;

    KFTPXmlParser() = default;
    // Hands RootURI and then the context to the reader.
    void setContext(ContextPtr context);
    const ContextPtr& Context() const { return Parser_.managedObjectContext(); }
    void setRootURI(std::string uri) { RootURI_ = std::move(uri); }
    const std::string& RootURI() const { return RootURI_; }
    kavloXMLParser& Parser() { return Parser_; }

    // The node kind of a path from its number of "/"-separated pieces: 5 account root,
    // 6 device, 7 mount point, any other folder.
    static std::int32_t type_from_path(const std::string& path);

    File::Ptr ParseData(const Body& data, const std::string& fromPath, platform::OptError* reporterror = nullptr);
    File::Ptr ParsePartialData(const Body& data, const std::string& fromPath,
                               platform::OptError* reporterror = nullptr);
    File::Ptr ParseLatestData(const Body& data, const std::string& fromPath, bool partial,
                              platform::OptError* reporterror = nullptr);
    File::Ptr ParseFileDate(const Body& data, const std::string& fromPath, platform::OptError* reporterror = nullptr);
    std::optional<std::vector<SharedFolder::Ptr>> ParseSharedFolderList(const Body& data,
                                                                        platform::OptError* error = nullptr);

private:
    File::Ptr finish(File::Ptr node, platform::OptError* reporterror);
    bool save(platform::OptError* failure);
    kavloXMLParser Parser_;
    std::string RootURI_;
};

class KFTP : public KFTPPostRequestCompleter, public KSharedFolderListRequestCompleter, public SearchCompleter {
public:
    static constexpr std::size_t kMaxRunningRequests = 6;

    // The one instance (safe from any thread).
    static KFTP& instance();

    // The main store's context; also sets the adapter's RootURI to FileSystemBaseUrl.
    void setContext(std::shared_ptr<platform::store::Context> context);
    const std::shared_ptr<platform::store::Context>& managedObjectContext() const { return managedObjectContext_; }
    KFTPXmlParser& XmlParser() { return XmlParser_; }

    // Queues a listing. Answers false only for no path; true also when the request was
    // dropped because a listing of the same path is queued or running (the parameters
    // are not compared; the dropped receiver is not called, and hears of the other
    // request's end only through kListingFinishedNotification).
    bool GETPath(const std::optional<std::string>& path, std::shared_ptr<KFTPRequestReceiver> receiver);
    bool GETPath(const std::optional<std::string>& path, const std::optional<KftpParams>& withQueryParams,
                 std::shared_ptr<KFTPRequestReceiver> receiver);
    // The account root of the user ("<FileSystemBaseUrl>/kfs/<user>").
    bool GETUser(const std::string& user, std::shared_ptr<KFTPRequestReceiver> receiver);

    // A listing of exactly this path, asked in the current account session, is queued or
    // running. Listings and searches of an ended session (a logout, another user) are
    // neither sent nor read, and their receivers do not hear of them.
    bool isListing(const std::string& path) const;
    // A listing of exactly this path has ended and its end is being told (to its receiver,
    // then to kListingFinishedNotification's observers, in the order they came): what it
    // read is in the store, but an observer may not have heard of it yet.
    bool isTelling(const std::string& path) const;
    const std::deque<std::shared_ptr<GetRequest>>& queuedRequests() const { return mQueuedRequests; }
    const std::vector<std::shared_ptr<GetRequest>>& runningRequests() const { return mRunningRequests; }

    // ---- POST queue (KFTPPost.cpp) ----
    static constexpr std::size_t kMaxRunningPostRequests = 6;
    // Queue a POST of the node's path (see KFTPRequestType). Answer true, also when the
    // POST was dropped because a POST of the same path is queued or running (type and
    // query are not compared; the dropped receiver is not called); false only for an
    // empty path.
    bool POSTPath(const std::string& path, std::uint64_t forRequestType, const platform::Value::Dict& withQueryParams,
                  std::shared_ptr<KFTPPostReceivingDelegate> receiver);
    bool POSTPath(const std::string& path, std::uint64_t forRequestType, const platform::Value::Dict& withQueryParams,
                  const platform::HeaderList& withHeaderValues, std::shared_ptr<KFTPPostReceivingDelegate> receiver);
    bool POSTPath(const std::string& path, std::uint64_t forRequestType, const platform::Value::Dict& withQueryParams,
                  const platform::HeaderList& withHeaderValues, const std::optional<std::string>& withPostData,
                  std::shared_ptr<KFTPPostReceivingDelegate> receiver, const std::optional<PostUserInfo>& andUserinfo,
                  // The account session the POST is made for: the one of the ask, unless
                  // the work outlives a plain logout (an upload's pre-check).
                  std::uint64_t accountSession = platform::AccountSession::current());
    // The completion of a POST, from any thread; the dispatch runs on the main thread.
    void postRequestCompleted(const std::shared_ptr<KPostRequest>& request, const platform::OptError& error) override;
    void postRequestCompletedInternal(const std::shared_ptr<KPostRequest>& request, platform::OptError error);
    // Whether the main store's row of the path is a file.
    bool isFileRow(const std::string& path);
    const std::deque<std::shared_ptr<KPostRequest>>& queuedPostRequests() const { return mQueuedPostRequests; }
    const std::vector<std::shared_ptr<KPostRequest>>& runningPostRequests() const { return mRunningPostRequests; }

    // ---- searches, shared-folder list and token (KFTPWeb.cpp) ----
    // Queues a search; false (and neither block is ever called) when a waiting search has
    // the same query. Searches run one at a time in queue order.
    bool GETSearch(const Search::Ptr& search, SearchOkBlock withCompleteBlock, SearchErrBlock withErrorBlock);
    void Completed(const std::shared_ptr<SearchRequest>& request) override;
    // Start a shared-folder-list request at once; answer whether it started. The
    // receiver (or the block) hears exactly once: the rows, or a failure.
    bool GETSharedFolderList(std::shared_ptr<KSharedFolderListRequestReceiver> receiver);
    bool GETSharedFolderListwithBlock(SharedFolderListBlock block);
    // Starts an access-token request at once; the block hears exactly once.
    bool GETTokenWithBlock(TokenBlock block);
    void shareListRequestCompleted(const std::shared_ptr<KSharedFolderListRequest>& request, bool success) override;
    const std::deque<std::shared_ptr<SearchRequest>>& queuedSearches() const { return mQueuedSearches; }
    const std::shared_ptr<SearchRequest>& currentSearch() const { return mCurrentSearch; }

private:
    KFTP() = default;
    void processQueue();
    void deliver(const std::shared_ptr<GetRequest>& request, const std::optional<platform::Bytes>& body, long status,
                 platform::OptError error);
    File::Ptr parse(const GetRequest& request, const std::optional<platform::Bytes>& body, platform::OptError* refused);

    // Listing queue.
    std::deque<std::shared_ptr<GetRequest>> mQueuedRequests;
    std::vector<std::shared_ptr<GetRequest>> mRunningRequests;
    std::vector<std::string> mTelling;  // paths of listings whose end is being told

    // POST queue and search queue.
    void processPostQueue();
    // A POST asked for an account whose session has ended: forgotten, with one log line.
    bool dropPostOfEndedSession(const std::shared_ptr<KPostRequest>& request);
    void processSearchQueue();
    // The client as a request's completion target; the client lives for the whole process.
    template <class T>
    std::shared_ptr<T> completer() {
        return std::shared_ptr<T>(std::shared_ptr<T>(), static_cast<T*>(this));
    }
    std::deque<std::shared_ptr<KPostRequest>> mQueuedPostRequests;
    std::vector<std::shared_ptr<KPostRequest>> mRunningPostRequests;
    std::deque<std::shared_ptr<SearchRequest>> mQueuedSearches;
    std::shared_ptr<SearchRequest> mCurrentSearch;

    KFTPXmlParser XmlParser_;
    std::shared_ptr<platform::store::Context> managedObjectContext_;
};

// Runs the work and logs "Executed <name> in <ms>ms" to the breadcrumb log.
void time_block(const std::string& name, const std::function<void()>& work);

}  // namespace kavlo
