// KFTP's search queue (one search at a time) and its entry points for the shared-folder
// list and the web access token, which start at once.
#include <algorithm>
#include <utility>

#include "client/KFTP.h"
#include "client/KavloError.h"
#include "platform/Log.h"

namespace kavlo {

namespace {

platform::Error cancelledError() {
    return platform::makeError(platform::Error::kURLDomain, platform::Error::kCancelled, "cancelled");
}

}  // namespace

bool KFTP::GETSearch(const Search::Ptr& search, SearchOkBlock withCompleteBlock, SearchErrBlock withErrorBlock) {
    if (!search) return false;
    for (const auto& queued : mQueuedSearches)
        if (queued->matches(search->query()) && platform::AccountSession::isCurrent(queued->accountSession))
            return false;
    auto request = SearchRequest::initWithSearch(search, completer<SearchCompleter>());
    request->setOk(std::move(withCompleteBlock));
    request->setErr(std::move(withErrorBlock));
    request->setContext(managedObjectContext_);
    mQueuedSearches.push_back(std::move(request));
    processSearchQueue();
    return true;
}

void KFTP::processSearchQueue() {
    // A search asked before a logout or a user change is not sent; its caller hears its
    // end as cancelled.
    while (!mQueuedSearches.empty() && !platform::AccountSession::isCurrent(mQueuedSearches.front()->accountSession)) {
        auto dropped = mQueuedSearches.front();
        mQueuedSearches.pop_front();
        dropped->Ok = nullptr;
        if (auto err = std::exchange(dropped->Err, nullptr)) err(dropped->search, cancelledError());
    }
    if (mCurrentSearch || mQueuedSearches.empty()) return;
    mCurrentSearch = mQueuedSearches.front();
    mQueuedSearches.pop_front();
    auto running = mCurrentSearch;
    running->start();  // a start failure ends it from inside
}

void KFTP::Completed(const std::shared_ptr<SearchRequest>& request) {
    if (mCurrentSearch == request) mCurrentSearch.reset();
    // The blocks are taken out so the request keeps nothing of its caller.
    auto ok = std::exchange(request->Ok, nullptr);
    auto err = std::exchange(request->Err, nullptr);
    if (!platform::AccountSession::isCurrent(request->accountSession)) {
        // Asked before a logout or a user change: its screen hears nothing of it.
        KLOG("Dropped a search of an earlier account session");
        // Its caller still hears its end, as cancelled, so that nothing waits for it.
        if (err) err(request->search, cancelledError());
    } else if (request->Error) {
        if (err) err(request->search, *request->Error);
    } else if (ok) {
        ok(request->search, request->results);
    }
    processSearchQueue();
}

bool KFTP::GETSharedFolderList(std::shared_ptr<KSharedFolderListRequestReceiver> receiver) {
    return KSharedFolderListRequest::initWithDelegate(std::move(receiver),
                                                      completer<KSharedFolderListRequestCompleter>())
        ->start();
}

bool KFTP::GETSharedFolderListwithBlock(SharedFolderListBlock block) {
    return KSharedFolderListRequest::initWithCompleter(completer<KSharedFolderListRequestCompleter>(), std::move(block))
        ->start();
}

bool KFTP::GETTokenWithBlock(TokenBlock block) {
    // A token of an ended sign-in is no answer: its caller (a share, a stream, a web
    // page) hears its end as cancelled (-999), which shows nothing on the next screen.
    const auto session = platform::AccountSession::current();
    KTokenRequest::initWithCompleter([session, block = std::move(block)](const std::optional<std::string>& token,
                                                                         const platform::OptError& error) {
        if (!platform::AccountSession::isCurrent(session)) {
            KSYSLOG("Dropped a token of an earlier account session");
            if (block) block(std::nullopt, cancelledError());
            return;
        }
        if (block) block(token, error);
    })->start();
    return true;
}

void KFTP::shareListRequestCompleted(const std::shared_ptr<KSharedFolderListRequest>& request, bool success) {
    std::optional<SharedFolderRows> list;
    platform::OptError error = request->Error;
    bool ok = false;
    if (success) {
        list = XmlParser_.ParseSharedFolderList(platform::Bytes(request->Data.begin(), request->Data.end()));
        if (list) {
            SharedFolderList::load(*list);
            ok = true;
        } else {
            // Nothing readable: the registry stays as it was and the caller hears of a failure.
            error = invalidShareResultError();
        }
    } else {
        KSYSLOG("FAIL FAIL FAIL in sharereq completed");
        if (!error) error = invalidResponseError(request->StatusCode);
    }
    if (!ok) list.reset();
    if (auto receiver = std::move(request->ReceiverDelegate)) {
        receiver->receiveSharedFolderList(list, ok);
    } else if (auto block = std::exchange(request->block, nullptr)) {
        block(list, ok ? platform::OptError() : error);
    }
}

}  // namespace kavlo
