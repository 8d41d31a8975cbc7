/*
 * Turns requests for a file's public link into web requests, runs a limited number side by side
 * and hands each outcome to the caller's blocks. StartFileShare queues, StartNextRequest moves the
 * front of the queue into mRequests and starts it, and the request reports its end through tell()
 * to FileShareRequestCompleted, which calls a block and starts the next one. The two lists have no
 * lock, so calls and completions must come on one thread.
 */
#include "client/KFileSharer.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "client/KAccountSettings.h"
#include "client/KWebRequestSupport.h"
#include "client/KavloChallenge.h"
#include "client/KavloError.h"
#include "client/KavloUtil.h"
#include "client/ServiceRequest.h"
#include "files/File.h"
#include "files/kavloXMLParser.h"
#include "platform/Log.h"

namespace kavlo {

// ---------------------------------------------------------------- request

std::shared_ptr<KFileShareRequest> KFileShareRequest::initWithFile(std::shared_ptr<kavlo::File> file,
                                                                   platform::Value::Dict query) {
    auto r = std::make_shared<KFileShareRequest>();
    // The key is read before file is moved from; after the move it would come out empty.
    r->key_ = file ? file->remotePath() : std::string();
    r->File_ = std::move(file);
    r->QueryParams = std::move(query);
    return r;
}

void KFileShareRequest::start() {
    auto url = File_ ? KavloUtil::urlFromPath(File_->remotePath(), QueryParams) : std::nullopt;
    if (url) {
        auto request = accountRequest(url->absoluteString(), accountSession);
        request.setTimeoutInterval(kTimeout);
        mConnection = platform::HttpConnection::start(std::move(request), shared_from_this());
    }
    // There is no connection when the file is missing, no address can be made of its path, or the
    // connection did not start.
    if (!mConnection) {
        tell(shareStartError());
        return;
    }
    Data.clear();
}

void KFileShareRequest::abort() {
    // Set before cancel(), so that an event the connection delivers during or after that call
    // already finds the request marked as aborted.
    mAborted = true;
    if (mConnection) mConnection->cancel();
    tell(std::nullopt);
}

void KFileShareRequest::didFailWithError(const std::shared_ptr<platform::HttpConnection>&, const platform::Error& e) {
    tell(e);
}

void KFileShareRequest::didFinishLoading(const std::shared_ptr<platform::HttpConnection>&) {
    if (mAborted) {
        tell(std::nullopt);
        return;
    }
    if (StatusCode != 200) {
        // An error status is a failure, not a link.
        tell(invalidResponseError(StatusCode));
        return;
    }
    Result = kavloXMLParser().kftpParse(Data, kavloXMLParser::kReplyFileShare);
    // A reply without a public address carries no share information.
    if (Result && Result->empty()) Result.reset();
    tell(Result ? platform::OptError() : platform::OptError(invalidShareResultError()));
}

void KFileShareRequest::tell(const platform::OptError& error) {
    if (told_) return;  // an abort and the connection's last event must not both report
    told_ = true;
    mConnection.reset();
    if (RequestDelegate) RequestDelegate->FileShareRequestCompleted(shared_from_this(), error);
}

// ---------------------------------------------------------------- sharer

std::shared_ptr<KFileSharer> KFileSharer::instance() {
    static std::mutex lock;
    static std::shared_ptr<KFileSharer> shared;
    std::lock_guard<std::mutex> guard(lock);
    if (!shared) shared = std::make_shared<KFileSharer>();
    return shared;
}

// Searches only mRequests; a file whose request is still waiting is not found here.
std::shared_ptr<KFileShareRequest> KFileSharer::running(const std::string& key) const {
    for (const auto& r : mRequests)
        if (r->key() == key) return r;
    return nullptr;
}

void KFileSharer::StartFileShare(const std::shared_ptr<File>& file, FileShareCompleteBlock complete,
                                 FileShareErrorBlock error) {
    if (!file || !file->has(File::kMd5) || file->md5().empty()) {
        KSYSLOG("Refusing share request for a file without MD5");
        if (error) error(file, shareStartError());
        return;
    }
    if (running(file->remotePath())) {
        KSYSLOG("ignoring duplicate request");
        return;
    }
    auto request = KFileShareRequest::initWithFile(file, {{"mode", platform::Value::text("enableShare")}});
    request->CompleteBlock = std::move(complete);
    request->ErrorBlock = std::move(error);
    request->RequestDelegate = shared_from_this();
    mQueuedRequests.push_back(request);
    StartNextRequest();
}

void KFileSharer::StartNextRequest() {
    // Checked here, not by the callers: a completion block may start another request
    // before the completed one's successor is started.
    if (mQueuedRequests.empty() || mRequests.size() >= kMaxRunning) return;
    auto request = mQueuedRequests.front();
    mQueuedRequests.pop_front();
    // Listed before start(), because a request that cannot start completes inside that call, and
    // FileShareRequestCompleted must find it in the list to free its slot. That completion calls
    // StartNextRequest again, so a run of failing requests works through the queue by itself.
    mRequests.push_back(request);
    request->start();
}

void KFileSharer::FileShareRequestCompleted(const std::shared_ptr<KFileShareRequest>& request,
                                            const platform::OptError& error) {
    // Removed before the blocks run, so a block may ask for the same file again without being
    // ignored as a duplicate. With 5 running and others waiting, the list drops to 4; if the block
    // then queues a file, that call starts the front of the queue, and the call at the end finds 5
    // running and returns.
    mRequests.erase(std::remove(mRequests.begin(), mRequests.end(), request), mRequests.end());
    // A link of an ended sign-in, or one called off, ends for its caller as cancelled
    // (-999): it waits for nothing more, and shows nothing.
    const auto cancelled = platform::makeError(platform::Error::kURLDomain, platform::Error::kCancelled, "cancelled");
    if (!platform::AccountSession::isCurrent(request->accountSession)) {
        KSYSLOG("Dropped a public link of an earlier account session");
        if (request->ErrorBlock) request->ErrorBlock(request->File(), cancelled);
    } else if (request->WasAborted()) {
        // Tested before the error, so a failure reported because of cancel() also reaches the
        // caller as cancelled.
        if (request->ErrorBlock) request->ErrorBlock(request->File(), cancelled);
    } else if (error) {
        if (request->ErrorBlock) request->ErrorBlock(request->File(), *error);
    } else if (!request->WasAborted() && request->CompleteBlock) {
        request->CompleteBlock(request->File(), request->Result.value_or(FileShareInfo{}));
    }
    // The blocks are done with; a request must not keep its caller alive.
    request->CompleteBlock = nullptr;
    request->ErrorBlock = nullptr;
    StartNextRequest();
}

// A running request is matched by remote path and is looked for first; a waiting one is matched by
// the same File object. abort() reports at once, so the running request's error block has been
// called by the time this returns.
bool KFileSharer::Cancel(const std::shared_ptr<File>& file) {
    if (!file) return false;
    if (auto r = running(file->remotePath())) {
        r->abort();
        return true;
    }
    auto it = std::find_if(mQueuedRequests.begin(), mQueuedRequests.end(),
                           [&](const std::shared_ptr<KFileShareRequest>& q) { return q->File() == file; });
    if (it == mQueuedRequests.end()) return false;
    auto request = *it;
    mQueuedRequests.erase(it);
    // The request has left the queue and its block has been taken out of it before the call, so
    // the block runs once and may call back into the sharer. A waiting request held no running
    // slot, so no successor has to be started.
    if (auto error = std::exchange(request->ErrorBlock, nullptr))
        error(file, platform::makeError(platform::Error::kURLDomain, platform::Error::kCancelled, "cancelled"));
    request->CompleteBlock = nullptr;
    return true;
}

}  // namespace kavlo
