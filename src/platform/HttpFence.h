#pragma once
// Inside the HTTP layer: the account-session fence of one request (AccountSession.h),
// held by the exchange every connection and session task builds on. Armed when the
// request starts, it aborts the transfer when the request's session ends, and tells the
// delivery code that what the request still hands over belongs to an ended session. Not
// for use outside src/platform.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/AccountSession.h"
#include "platform/Http.h"
#include "platform/Log.h"

namespace platform::http_detail {

class ReplyFence {
public:
    explicit ReplyFence(const HttpRequest& request)
        : session_(request.accountSession()),
          // Never with the query: it may hold a token.
          shown_(request.method() + " " + request.url().substr(0, request.url().find('?'))) {}

    // Made for no session at all: a request that forgot to say whom it is for is refused.
    bool refused() const { return session_ == AccountSession::kNone; }
    // Whether the request belongs to an ended session; the first time it does, one log
    // line says that its reply is dropped.
    bool closed() {
        if (refused() || AccountSession::isCurrent(session_)) return false;
        if (!logged_.exchange(true)) KSYSLOG("Dropped the reply of an earlier account session: {}", shown_);
        return true;
    }
    const std::string& shown() const { return shown_; }
    // From the start to the end of the transfer: `cancel` runs when the session ends.
    void arm(AccountSession::Hook cancel) {
        auto token = AccountSession::onEnd(session_, std::move(cancel));
        std::lock_guard lk(mu_);
        token_ = std::move(token);
    }
    void disarm() {
        std::shared_ptr<void> token;
        std::lock_guard lk(mu_);
        token = std::move(token_);
    }

private:
    const std::uint64_t session_;
    const std::string shown_;
    std::atomic<bool> logged_{false};
    std::mutex mu_;
    std::shared_ptr<void> token_;
};

}  // namespace platform::http_detail
