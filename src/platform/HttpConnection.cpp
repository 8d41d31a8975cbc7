/*
 * Runs one request as a connection that reports to a delegate. start builds the connection and its
 * Impl, which hands the request to the exchange engine; the engine's events come back through
 * Impl's overrides and are passed to the delegate. Impl and connection hold each other while the
 * request runs, so a caller may drop its pointer without ending it; exchangeComplete breaks that
 * cycle. cancel silences the delegate first and then aborts the exchange.
 */
#include "platform/HttpConnection.h"

#include <atomic>

#include "platform/Dispatch.h"
#include "platform/HttpEngine.h"

namespace platform {

namespace {
std::atomic<bool> g_refuseStarts{false};
}

struct HttpConnection::Impl : http_detail::Exchange {
    explicit Impl(HttpRequest r) : request(std::move(r)) {}

    const HttpRequest request;
    // Guards delegate and self. It is not recursive, so it must not be held while the delegate is
    // called: a delegate may call cancel(), which locks it.
    std::mutex mu;
    std::shared_ptr<ConnectionDelegate> delegate;  // until the last event or cancel
    std::shared_ptr<HttpConnection> self;          // the connection keeps itself while it runs
    // Written under mu, but atomic because offerChallenge also reads it without the lock.
    std::atomic<bool> cancelled{false};

    // The delegate of an event; none after cancel.
    std::pair<std::shared_ptr<ConnectionDelegate>, std::shared_ptr<HttpConnection>> target() {
        // Hands out copies, so delegate and connection outlive the callback even if it cancels and
        // the members are cleared meanwhile.
        std::lock_guard lk(mu);
        if (cancelled) return {};
        return {delegate, self};
    }

    void post(Task t) override { MainLoop::main().post(std::move(t)); }

    bool offerChallenge(const std::shared_ptr<AuthenticationChallenge>& challenge) override {
        auto [d, c] = target();
        if (!d) return cancelled.load();  // after cancel the abort ends it
        d->willSendRequestForAuthenticationChallenge(c, challenge);
        return true;
    }
    void exchangeResponse(const HttpResponse& response) override {
        auto [d, c] = target();
        if (d) d->didReceiveResponse(c, response);
    }
    void exchangeData(Bytes data) override {
        auto [d, c] = target();
        if (d) d->didReceiveData(c, data);
    }
    void exchangeSent(std::int64_t bytesSent, std::int64_t totalSent, std::int64_t expected) override {
        auto [d, c] = target();
        if (d) d->didSendBodyData(c, bytesSent, totalSent, expected);
    }
    void exchangeComplete(OptError error) override {
        std::shared_ptr<ConnectionDelegate> d;
        std::shared_ptr<HttpConnection> c;
        {
            // Copied under the lock and called outside it. The delegate hears either failure or
            // finish, and neither after a cancel.
            std::lock_guard lk(mu);
            if (!cancelled) {
                d = delegate;
                c = self;
            }
        }
        if (d) {
            if (error)
                d->didFailWithError(c, *error);
            else
                d->didFinishLoading(c);
        }
        // Comes after the last callback, since clearing self ends the connection's hold on itself.
        std::lock_guard lk(mu);
        delegate.reset();
        self.reset();
    }
};

std::shared_ptr<HttpConnection> HttpConnection::start(HttpRequest request,
                                                      std::shared_ptr<ConnectionDelegate> delegate) {
    // A refused start gives null, and the delegate hears nothing.
    if (g_refuseStarts.load() || !isHttpURL(request.url())) return nullptr;
    auto impl = std::make_shared<Impl>(std::move(request));
    auto connection = std::make_shared<HttpConnection>(impl);
    // Both must be set before begin(), as events look them up through target() and would otherwise
    // find no one to tell.
    impl->delegate = std::move(delegate);
    impl->self = connection;
    http_detail::TransferSpec spec;
    spec.request = impl->request;
    spec.idleTimeout = impl->request.timeoutInterval().value_or(kDefaultTimeout);
    impl->begin(std::move(spec));
    return connection;
}

void HttpConnection::cancel() {
    std::shared_ptr<ConnectionDelegate> d;
    {
        std::lock_guard lk(impl_->mu);
        if (impl_->cancelled) return;
        // Set before abort(), so that events the abort brings about find no delegate. self stays
        // until exchangeComplete.
        impl_->cancelled = true;
        d = std::move(impl_->delegate);  // let go outside the lock
        impl_->delegate.reset();
    }
    impl_->abort();
}

const HttpRequest& HttpConnection::originalRequest() const {
    return impl_->request;
}

void HttpConnection::setRefuseStartsForTesting(bool refuse) {
    g_refuseStarts.store(refuse);
}

}  // namespace platform
