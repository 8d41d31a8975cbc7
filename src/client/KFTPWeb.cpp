// KFTP's search queue (one search at a time) and its entry points for the shared-folder
// list and the web access token, which start at once.
#include <algorithm>
#include <utility>

#include "client/KFTP.h"
#include "client/KavloError.h"
#include "platform/Log.h"

namespace kavlo {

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
    // A search asked before a logout or a user change is not sent.
    while (!mQueuedSearches.empty() && !platform::AccountSession::isCurrent(mQueuedSearches.front()->accountSession))
        mQueuedSearches.pop_front();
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
    // A token of the previous account is no answer after a user change: its caller
    // (a share, a stream, a web page) hears nothing, so no failure shows on the next
    // user's screen.
    const auto session = platform::AccountSession::current();
    KTokenRequest::initWithCompleter([session, block = std::move(block)](const std::optional<std::string>& token,
                                                                         const platform::OptError& error) {
        if (!platform::AccountSession::isCurrent(session)) {
            KSYSLOG("Dropped a token of an earlier account session");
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
