#pragma once
// URL connections: one request whose events reach a delegate on the main loop. The
// connection keeps its delegate (and itself) until the last event: finish, failure or
// cancel. After cancel() no event follows. While about 1 MiB of body chunks wait for the
// main loop, the transfer is paused until the loop takes them.
#include <cstdint>
#include <memory>

#include "platform/Http.h"

namespace platform {

class HttpConnection;

// Connection events, on the main thread.
class ConnectionDelegate {
public:
    virtual ~ConnectionDelegate() = default;
    // Default: no credential is offered, the 401 reply is delivered as it came.
    virtual void willSendRequestForAuthenticationChallenge(const std::shared_ptr<HttpConnection>&,
                                                           const std::shared_ptr<AuthenticationChallenge>& c) {
        c->performDefaultHandling();
    }
    // May come more than once (a new reply replaces what came before).
    virtual void didReceiveResponse(const std::shared_ptr<HttpConnection>&, const HttpResponse&) {}
    virtual void didReceiveData(const std::shared_ptr<HttpConnection>&, const Bytes&) {}
    virtual void didSendBodyData(const std::shared_ptr<HttpConnection>&, std::int64_t /*bytesWritten*/,
                                 std::int64_t /*totalBytesWritten*/, std::int64_t /*totalBytesExpectedToWrite*/) {}
    virtual void didFinishLoading(const std::shared_ptr<HttpConnection>&) {}
    virtual void didFailWithError(const std::shared_ptr<HttpConnection>&, const Error&) {}
};

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
public:
    // Default idle time-out of a request that sets none.
    static constexpr Duration kDefaultTimeout = std::chrono::seconds(60);

    // Starts the request at once. Answers none when it cannot start (no http or https
    // address); the caller then takes its start-failure path, and no event follows.
    static std::shared_ptr<HttpConnection> start(HttpRequest request, std::shared_ptr<ConnectionDelegate> delegate);

    void cancel();
    const HttpRequest& originalRequest() const;

    // Tests: while set, every start() answers none.
    static void setRefuseStartsForTesting(bool refuse);

    struct Impl;
    explicit HttpConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform
