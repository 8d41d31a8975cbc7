#pragma once
// Inside the HTTP layer: the account-session fence of one request (AccountSession.h).
// Connections and session tasks hold one each: armed when the request starts, it aborts
// the transfer when the request's session ends, and tells the delivery code that what
// the request still hands over belongs to an ended session. Not for use outside
// src/platform.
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
    explicit ReplyFence(const HttpRequest& request) : session_(request.accountSession()), request_(request) {}

    // Whether the request belongs to an ended session; the first time it does, one log
    // line says that its reply is dropped (never with the query: it may hold a token).
    bool closed() {
        if (AccountSession::isCurrent(session_)) return false;
        if (!logged_.exchange(true)) {
            const auto& url = request_.url();
            KSYSLOG("Dropped the reply of an earlier account session: {} {}", request_.method(),
                    url.substr(0, url.find('?')));
        }
        return true;
    }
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
    const HttpRequest& request_;
    std::atomic<bool> logged_{false};
    std::mutex mu_;
    std::shared_ptr<void> token_;
};

}  // namespace platform::http_detail
