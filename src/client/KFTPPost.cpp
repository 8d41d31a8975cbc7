// KFTP's POST queue: at most 6 POSTs run, a path that is queued or running is not
// posted twice, and each reply is dispatched by request type on the main thread before
// the receiver hears of it.
#include <algorithm>

#include "client/KFTP.h"
#include "client/KWebRequestSupport.h"
#include "client/KavloError.h"
#include "client/KavloText.h"
#include "client/KftpState.h"
#include "client/QueryParams.h"
#include "files/KFS.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"

namespace kavlo {

namespace {

std::optional<platform::Bytes> body(const std::string& data) {
    return platform::Bytes(data.begin(), data.end());
}

}  // namespace

bool KFTP::POSTPath(const std::string& path, std::uint64_t forRequestType, const platform::Value::Dict& withQueryParams,
                    std::shared_ptr<KFTPPostReceivingDelegate> receiver) {
    return POSTPath(path, forRequestType, withQueryParams, {}, std::nullopt, std::move(receiver), std::nullopt);
}

bool KFTP::POSTPath(const std::string& path, std::uint64_t forRequestType, const platform::Value::Dict& withQueryParams,
                    const platform::HeaderList& withHeaderValues, std::shared_ptr<KFTPPostReceivingDelegate> receiver) {
    return POSTPath(path, forRequestType, withQueryParams, withHeaderValues, std::nullopt, std::move(receiver),
                    std::nullopt);
}

bool KFTP::POSTPath(const std::string& path, std::uint64_t forRequestType, const platform::Value::Dict& withQueryParams,
                    const platform::HeaderList& withHeaderValues, const std::optional<std::string>& withPostData,
                    std::shared_ptr<KFTPPostReceivingDelegate> receiver, const std::optional<PostUserInfo>& andUserinfo,
                    std::uint64_t accountSession) {
    if (path.empty()) {
        KLOG("{} Cannot post null path", "POSTPath");
        return false;
    }
    auto samePath = [&](const std::shared_ptr<KPostRequest>& r) {
        return r->Path == path && platform::AccountSession::isCurrent(r->accountSession);
    };
    if (std::any_of(mQueuedPostRequests.begin(), mQueuedPostRequests.end(), samePath) ||
        std::any_of(mRunningPostRequests.begin(), mRunningPostRequests.end(), samePath))
        return true;
    auto request = KPostRequest::initWithPath(path, forRequestType, withQueryParams, withHeaderValues,
                                              std::move(receiver), completer<KFTPPostRequestCompleter>());
    request->accountSession = accountSession;
    request->PostData = withPostData;
    request->Userinfo = andUserinfo;
    mQueuedPostRequests.push_back(std::move(request));
    processPostQueue();
    return true;
}

void KFTP::processPostQueue() {
    while (!mQueuedPostRequests.empty() && dropPostOfEndedSession(mQueuedPostRequests.front()))
        mQueuedPostRequests.pop_front();
    if (mRunningPostRequests.size() >= kMaxRunningPostRequests || mQueuedPostRequests.empty()) return;
    auto request = mQueuedPostRequests.front();
    mQueuedPostRequests.pop_front();
    mRunningPostRequests.push_back(request);
    request->start();  // a start failure is dispatched from inside
}

void KFTP::postRequestCompleted(const std::shared_ptr<KPostRequest>& request, const platform::OptError& error) {
    platform::onMain([request, error] { KFTP::instance().postRequestCompletedInternal(request, error); });
}

bool KFTP::isFileRow(const std::string& path) {
    if (!managedObjectContext_) return false;
    auto row = KFS::getFile(path, *managedObjectContext_);
    return row && row->kindOfFile() == kKindFile;
}

bool KFTP::dropPostOfEndedSession(const std::shared_ptr<KPostRequest>& request) {
    if (platform::AccountSession::isCurrent(request->accountSession)) return false;
    KSYSLOG("Dropped a POST of an earlier account session {}", withoutQuery(request->Path));
    // Whatever the screen marked on the path for the POST is over.
    KftpState::sharedManager().setState(kStateClear, request->Path);
    if (auto receiver = std::move(request->ReceiverDelegate)) receiver->receiverPostRequestDropped(request);
    return true;
}

void KFTP::postRequestCompletedInternal(const std::shared_ptr<KPostRequest>& request, platform::OptError error) {
    if (dropPostOfEndedSession(request)) {
        auto it = std::find(mRunningPostRequests.begin(), mRunningPostRequests.end(), request);
        if (it != mRunningPostRequests.end()) mRunningPostRequests.erase(it);
        processPostQueue();
        return;
    }
    const int status = request->StatusCode;
    const std::uint64_t type = request->RequestType;
    auto removeFromParent = [&] {
        if (!request->file || !managedObjectContext_) return;
        auto parentPath = stringByDeletingLastURLStringComponent(request->file->remotePath());
        if (auto parent = KFS::getFile(parentPath, *managedObjectContext_)) {
            parent->removeChild(request->file);
            (void)SaveShit(*managedObjectContext_);
        }
    };

    if (error) {
        // Never the address: its query may hold a token.
        if (!contains(request->Params, "cphash")) KSYSLOG("Post error {} - {}", error->description, status);
    } else if (type == KFTPCheckHash && status == 200) {
        request->file = XmlParser_.ParseFileDate(body(request->Data), request->Path);
        if (!request->file) {
            error = invalidCphashParseError();
            KSYSLOG("Post error {}", error->description);
        }
    } else if (type == KFTPDeleteFileToTrash && status == 200) {
        request->file = XmlParser_.ParseFileDate(body(request->Data), request->Path);
        removeFromParent();
    } else if (type == KFTPDeleteFolderToTrash && status == 200) {
        request->file = XmlParser_.ParseData(body(request->Data), request->Path);
        removeFromParent();
    } else if (type == KFTPShareFolder) {
        platform::OptError unused;
        auto redirect = kavloXMLParser::ParseShareRedirect(request->Data, &unused);
        if (!redirect) {
            // The reader reports nothing of its own here; a share without its page is a
            // failure, never a success without a result.
            error = invalidShareResultError();
            KSYSLOG("Error parsing redirect! {}", error->description);
            KSYSLOG("Post error {}", error->description);
        } else {
            request->ResultString = redirect->url;
            PostUserInfo merged{{"url", redirect->url}, {"uuid", redirect->uuid}, {"token", redirect->token}};
            if (request->Userinfo)
                for (const auto& [key, value] : *request->Userinfo) merged[key] = value;  // the caller's entries win
            request->Userinfo = std::move(merged);
        }
    } else if (type == KFTPDeleteSharedFolder) {
        KSYSLOG("Delete shared folder returned OK : {}", request->Path);
    } else if (type == KFTPRemoveFile || type == KFTPRemoveFolder) {
        KSYSLOG("Remove returned OK {}", request->Path);
    } else if (type == KFTPCheckHash) {
        // Another success status (201): the content is not known yet; nothing to read.
    } else if ((type == KFTPRestoreFile || type == KFTPRestoreFolder || type == KFTPRestoreDeletedFolder) &&
               isFileRow(request->Path)) {
        // A restore reply names the row it restored: a file stays a file (read as a
        // listing it would become a folder until its parent is listed again).
        request->file = XmlParser_.ParseFileDate(body(request->Data), request->Path);
    } else {
        request->file = XmlParser_.ParseData(body(request->Data), request->Path);
    }

    // The node is changed from here on: a listing asked for before this reply shows it
    // as it was and must not undo the change.
    if (!error) KftpState::sharedManager().noteChange(request->Path);

    auto it = std::find(mRunningPostRequests.begin(), mRunningPostRequests.end(), request);
    if (it != mRunningPostRequests.end()) mRunningPostRequests.erase(it);
    // Delivered: the request lets go of its receiver, which may keep the request.
    if (auto receiver = std::move(request->ReceiverDelegate)) receiver->receiverPostRequestCompleted(request, error);
    processPostQueue();
}

}  // namespace kavlo
