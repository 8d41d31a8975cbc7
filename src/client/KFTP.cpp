/*
 * Fetches folder listings and merges them into the store. GETPath queues a request, processQueue
 * starts it when a running slot is free, and the reply is posted to the main loop, where deliver
 * parses it, tells the receiver, posts the finished notification and starts the next.
 * KFTPXmlParser sits between client and parser: it derives the node's kind from the path and saves
 * each merge. setContext gives the parser its root address and context beforehand. Requests belong
 * to an account session, and replies for an earlier one are dropped. The request lists have no
 * lock here, so calls belong on the main loop.
 */
#include "client/KFTP.h"

#include <algorithm>
#include <chrono>

#include "client/KavloError.h"
#include "client/KftpState.h"
#include "files/FileText.h"
#include "files/ReplyReading.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/Log.h"
#include "platform/Notifications.h"
#include "platform/Xml.h"
#include "platform/ui/ViewController.h"

namespace kavlo {

namespace {

// The result points into `data` and is valid only as long as those bytes are. No data and empty
// data both give an empty view.
std::string_view view(const std::optional<platform::Bytes>& data) {
    if (!data || data->empty()) return {};
    return {reinterpret_cast<const char*>(data->data()), data->size()};
}

// The reply as a document; an unreadable one is logged and gives none.
std::optional<platform::xml::Document> readDocument(const std::optional<platform::Bytes>& data) {
    platform::Error why;
    auto doc = platform::xml::Document::parse(view(data), &why);
    if (!doc) KLOG("Caught exception {}", why.description);
    return doc;
}

// Asks only whether the key is present; its value may be anything, and no parameters at all count
// as absent.
bool has(const std::optional<KftpParams>& params, const std::string& key) {
    return params && params->count(key) != 0;
}

}  // namespace

// Runs `work` on the calling thread and returns when it is done, so a caller may use results that
// `work` wrote by reference. The steady clock keeps the figure right when the system time is
// changed.
void time_block(const std::string& name, const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    KLOG("Executed {} in {:.2f}ms", name, elapsed.count());
}

// ---- parser adapter ----

void KFTPXmlParser::setContext(ContextPtr context) {
    // Passes on RootURI_ as it stands now, so the root address has to be set before the context,
    // as KFTP::setContext does.
    Parser_.setRootURI(RootURI_);
    Parser_.setManagedObjectContext(std::move(context));
}

std::int32_t KFTPXmlParser::type_from_path(const std::string& path) {
    // Pieces of "scheme://host/kfs/...": those of the configured base address are counted
    // as one host alone, for a base address may carry a path of its own.
    const std::string base = platform::Config::value("FileSystemBaseUrl");
    const bool belowBase = !base.empty() && path.compare(0, base.size(), base) == 0;
    const auto pieces = belowBase
                            ? std::count(path.begin() + static_cast<std::ptrdiff_t>(base.size()), path.end(), '/') + 3
                            : std::count(path.begin(), path.end(), '/') + 1;
    switch (pieces) {
        case 5:
            return kKindAccountRoot;
        case 6:
            return kKindDevice;
        case 7:
            return kKindMountPoint;
        default:
            return kKindFolder;
    }
}

// A merge that cannot be stored (a full disk) is not kept in memory, where it would show
// as stored and wait for some later save: the alert of a failed save shows, the context
// goes back to what the file holds (the list's "Last updated" with it) and the caller
// is told. Answers whether the merge is stored.
bool KFTPXmlParser::save(platform::OptError* failure) {
    auto& ctx = Parser_.managedObjectContext();
    // Without a context there is nothing to store, which counts as success.
    if (!ctx || SaveShit(*ctx, "listing")) return true;
    ctx->rollback();
    if (failure)
        *failure = platform::makeError(platform::store::kStoreErrorDomain, platform::store::kStoreSaveError,
                                       "The listing could not be stored.");
    return false;
}

// Last step of the node-returning parses. A node comes back only when the save went through. A
// failed save overwrites the error-document error, and deliver tells the two apart by the store's
// error domain.
File::Ptr KFTPXmlParser::finish(File::Ptr node, platform::OptError* reporterror) {
    if (Parser_.refusedErrorDocument() && reporterror)
        *reporterror = kavloError(KavloErrorCode::InvalidResponse, "The reply is an error document");
    return save(reporterror) ? node : nullptr;
}

File::Ptr KFTPXmlParser::ParseData(const Body& data, const std::string& fromPath, platform::OptError* reporterror) {
    return finish(Parser_.kftpParse(view(data), type_from_path(fromPath), fromPath), reporterror);
}

File::Ptr KFTPXmlParser::ParseFileDate(const Body& data, const std::string& fromPath, platform::OptError* reporterror) {
    // The kind is given outright because type_from_path never answers kKindFile: it judges by
    // depth and would take a file for a folder or something higher up.
    return finish(Parser_.kftpParse(view(data), kKindFile, fromPath), reporterror);
}

File::Ptr KFTPXmlParser::ParsePartialData(const Body& data, const std::string& fromPath,
                                          platform::OptError* reporterror) {
    auto doc = readDocument(data);
    // An unreadable reply ends here: nothing is merged or saved, and reporterror stays as it was.
    if (!doc) return nullptr;
    auto node =
        Parser_.parsePartialMountpoint(view(data), fromPath, *doc, doc->root(), endsWith(fromPath, "/Kavlo/Trash"));
    return finish(std::move(node), reporterror);
}

File::Ptr KFTPXmlParser::ParseLatestData(const Body& data, const std::string& fromPath, bool partial,
                                         platform::OptError* reporterror) {
    auto doc = readDocument(data);
    if (!doc) return nullptr;
    auto node = Parser_.parseLatest(view(data), fromPath, *doc, doc->root(), partial);
    return finish(std::move(node), reporterror);
}

std::optional<std::vector<SharedFolder::Ptr>> KFTPXmlParser::ParseSharedFolderList(const Body& data,
                                                                                   platform::OptError* error) {
    auto list = Parser_.kftpParseShared(view(data));
    // None means the list could not be stored; an empty list is a valid result.
    if (!save(error)) return std::nullopt;
    return list;
}

// ---- client ----

KFTP& KFTP::instance() {
    static KFTP* client = new KFTP();  // lives for the whole process
    return *client;
}

void KFTP::setContext(std::shared_ptr<platform::store::Context> context) {
    managedObjectContext_ = context;
    XmlParser_.setRootURI(platform::Config::value("FileSystemBaseUrl"));
    XmlParser_.setContext(std::move(context));
}

bool KFTP::GETPath(const std::optional<std::string>& path, std::shared_ptr<KFTPRequestReceiver> receiver) {
    if (!path) {
        KLOG("{} Cannot get null path", "GETPath");
        return false;
    }
    return GETPath(path, std::nullopt, std::move(receiver));
}

bool KFTP::GETPath(const std::optional<std::string>& path, const std::optional<KftpParams>& withQueryParams,
                   std::shared_ptr<KFTPRequestReceiver> receiver) {
    if (!path) {
        KLOG("{} Cannot get null path", "GETPath");
        return false;
    }
    // A path already queued or running is not asked for twice. The new receiver is not kept in
    // that case; the finished notification, which carries the path, still comes for the listing
    // under way.
    if (isListing(*path)) return true;
    auto request = std::make_shared<GetRequest>();
    request->remotePath = *path;
    request->params = withQueryParams;
    // Taken when the request is queued, so it is older than the sending however long the request
    // waits. deliver hands it to the parser for the merge and puts it in the notification.
    request->askedAt = KftpState::sharedManager().changeMark();
    // Applies only to a receiver that is itself a screen, and must come before the next line moves
    // `receiver` away.
    if (auto screen = std::dynamic_pointer_cast<ui::ViewController>(receiver)) request->screen = screen->screenWork();
    request->ReceivingDelegate = std::move(receiver);
    mQueuedRequests.push_back(std::move(request));
    processQueue();
    return true;
}

// Requests of an earlier account session do not count, so after a change of account the same path
// can be asked for while the old request still runs.
bool KFTP::isListing(const std::string& path) const {
    auto samePath = [&](const std::shared_ptr<GetRequest>& r) {
        return r->remotePath == path && platform::AccountSession::isCurrent(r->accountSession);
    };
    return std::any_of(mQueuedRequests.begin(), mQueuedRequests.end(), samePath) ||
           std::any_of(mRunningRequests.begin(), mRunningRequests.end(), samePath);
}

// True while deliver is telling the receiver and the observers about this path; by then isListing
// no longer counts that request.
bool KFTP::isTelling(const std::string& path) const {
    return std::find(mTelling.begin(), mTelling.end(), path) != mTelling.end();
}

// The address has five pieces by type_from_path's count, so the reply is read as an account root.
bool KFTP::GETUser(const std::string& user, std::shared_ptr<KFTPRequestReceiver> receiver) {
    return GETPath(platform::Config::value("FileSystemBaseUrl") + "/kfs/" + user, std::move(receiver));
}

// Starts one request at most per call. That keeps the slots filled because it is called after each
// queued request and after each delivered or dropped reply.
void KFTP::processQueue() {
    while (!mQueuedRequests.empty() && !platform::AccountSession::isCurrent(mQueuedRequests.front()->accountSession)) {
        KLOG("Dropped the listing of an earlier account session {}", mQueuedRequests.front()->remotePath);
        mQueuedRequests.pop_front();
    }
    if (mRunningRequests.size() >= kMaxRunningRequests || mQueuedRequests.empty()) return;
    auto request = mQueuedRequests.front();
    mQueuedRequests.pop_front();
    mRunningRequests.push_back(request);
    // Lives to the end of the function, so the request below is started within the screen's work.
    platform::ScreenWork work(request->screen);
    KftpManager::sharedManager().GETWithStatus(
        request->remotePath, request->params,
        [request](const std::string&, std::optional<platform::Bytes> body, long status,
                  const platform::OptError& error) {
            // The reply may arrive on another thread; posting it keeps the lists and the merge on
            // the main loop. The captured pointer keeps the request alive until then.
            platform::MainLoop::main().post([request, body = std::move(body), status, error] {
                KFTP::instance().deliver(request, body, status, error);
            });
        });
}

// Chooses the reading by the query: "sort=updated" gives the latest files, partial when "first" is
// there too; "first" with "max" is a later page; everything else, including "max" alone, is read
// as a whole listing.
File::Ptr KFTP::parse(const GetRequest& request, const std::optional<platform::Bytes>& body,
                      platform::OptError* refused) {
    const auto& params = request.params;
    if (has(params, "sort") && params->at("sort") == "updated")
        return XmlParser_.ParseLatestData(body, request.remotePath, has(params, "first"), refused);
    if (has(params, "first") && has(params, "max"))
        return XmlParser_.ParsePartialData(body, request.remotePath, refused);
    auto node = XmlParser_.ParseData(body, request.remotePath, refused);
    // The first page of a paged listing (max without first) is read whole, but its total
    // is what tells the list screen that more pages wait; without it the Trash would
    // never offer its next page.
    if (node && has(params, "max")) {
        if (auto doc = readDocument(body)) {
            if (auto total = reply::attribute(doc->root().firstChild("metadata"), "total")) {
                node->setMetaMax(reply::integer(*total));
                // The parse has already saved its merge, so a total set afterwards needs a save of
                // its own.
                if (auto context = XmlParser_.Context()) SaveShit(*context);
            }
        }
    }
    return node;
}

void KFTP::deliver(const std::shared_ptr<GetRequest>& request, const std::optional<platform::Bytes>& body, long status,
                   platform::OptError error) {
    // The account has changed since the request was queued: the reply is neither merged nor told
    // to the receiver, but its slot must be freed or it would stay taken.
    if (!platform::AccountSession::isCurrent(request->accountSession)) {
        KLOG("Dropped reply for {}", request->remotePath);
        auto it = std::find(mRunningRequests.begin(), mRunningRequests.end(), request);
        if (it != mRunningRequests.end()) mRunningRequests.erase(it);
        processQueue();
        return;
    }
    File::Ptr node;
    if (!error && body) {
        if (status < 200 || status > 299) {
            // An error page is not a listing: merged, it would empty the folder.
            KLOG("Not merging the reply {} for {}", status, request->remotePath);
            error = invalidResponseError(status);
        } else {
            platform::OptError refused;
            // Holds for this one parse and is cleared right after it, so the mark does not carry
            // over to another listing.
            XmlParser_.Parser().setListingAskedAt(request->askedAt);
            time_block(fmt::format("Xml parse of {}", request->remotePath),
                       [&] { node = parse(*request, body, &refused); });
            XmlParser_.Parser().setListingAskedAt(std::nullopt);
            // A listing refused as an error document, or one that could not be stored.
            if (refused)
                error = refused->domain == platform::store::kStoreErrorDomain ? refused : invalidResponseError(status);
        }
    }
    // Removed before anyone is told, so a receiver that asks for the same path again gets a new
    // request instead of being turned away by isListing.
    auto it = std::find(mRunningRequests.begin(), mRunningRequests.end(), request);
    if (it != mRunningRequests.end()) mRunningRequests.erase(it);
    mTelling.push_back(request->remotePath);
    // The receiver hears first, then the observers. `node` is null after an error or an unreadable
    // reply.
    if (auto receiver = request->ReceivingDelegate) receiver->receiveFile(node, error);
    // "saved" is true only with a node and no error. "status" is 0 when no body came, and without
    // an error the domain is empty and the code 0.
    platform::NotificationCenter::defaultCenter().post(
        kListingFinishedNotification, node,
        {{"path", platform::Value::text(request->remotePath)},
         {"saved", platform::Value::boolean(node && !error)},
         {"errordomain", platform::Value::text(error ? error->domain : std::string())},
         {"errorcode", platform::Value::integer(error ? error->code : 0)},
         {"status", platform::Value::integer(body ? status : 0)},
         {"askedat", platform::Value::integer(static_cast<std::int64_t>(request->askedAt))}});
    if (auto told = std::find(mTelling.begin(), mTelling.end(), request->remotePath); told != mTelling.end())
        mTelling.erase(told);
    processQueue();
}

}  // namespace kavlo
