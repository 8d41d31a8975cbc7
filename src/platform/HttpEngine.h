#pragma once
// Inside the HTTP layer: the libcurl engine (one multi handle driven from one I/O
// thread) and the exchange that sessions and connections build on (challenge retries,
// cancel, delivery on the caller's queue). Not for use outside src/platform.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Dispatch.h"
#include "platform/Http.h"

namespace platform::http_detail {

long urlErrorCodeForCurl(int curlCode);

// One transfer as the engine runs it.
struct TransferSpec {
    HttpRequest request;
    std::optional<std::string> bodyFile;  // streamed from this file instead of the request body
    Duration idleTimeout = std::chrono::seconds(60);
    std::uint64_t group = 0;  // requests of one group share the per-host connection limit
    int maxPerHost = 0;       // 0: no limit
    bool allowsCellular = true;
    // The largest reply body taken; -1: no limit. A reply that announces more is refused
    // when its headers arrive, one that sends more is ended before the byte past it is
    // handed on; both end with kDataLengthExceedsMaximum.
    std::int64_t maxBodyBytes = -1;
    // The largest reply body taken when the reply states no Content-Length (the body must
    // then be held as it grows, with no size known); -1: maxBodyBytes alone. Ends the same
    // way, with kDataLengthExceedsMaximum.
    std::int64_t maxUnannouncedBodyBytes = -1;
};

// The low-speed limit of every transfer: while bytes are expected to move, one that
// moves fewer (request and reply, headers included) than kLowSpeedBytesPerSecond on
// average over a window ends with kTimedOut, however often a byte arrives. Bytes are
// expected while the request's body goes out (its window starts as the request goes on
// the wire) and once the reply has begun (a new window starts with its first byte); the
// wait for a reply to begin (the server at work on it) is the idle time-out's alone, so
// a body sent above the rate whose reply comes within the idle time-out finishes. The
// window is kLowSpeedWindow, or the transfer's idle time-out when that is longer (a
// request allowed a long silence is not cut sooner for being slow). A transfer at or
// above the rate is never cut, however long it runs; a paused one waits for this side
// and starts a new window when it goes on. On the platform clock, as the idle time-out.
inline constexpr std::int64_t kLowSpeedBytesPerSecond = 1024;
inline constexpr Duration kLowSpeedWindow = std::chrono::seconds(60);

// Receives a transfer's events on the I/O thread, in order; complete comes exactly once.
class TransferSink {
public:
    virtual ~TransferSink() = default;
    virtual void transferResponse(HttpResponse response) = 0;
    virtual void transferData(Bytes data) = 0;
    virtual void transferSent(std::int64_t totalSent, std::int64_t expected) = 0;
    virtual void transferComplete(OptError error) = 0;
    // Body bytes handed on by transferData that the receiver has not taken yet. The
    // engine pauses the transfer while this is at kPauseAtQueuedBytes or more, and goes on
    // once it is down to kResumeAtQueuedBytes (the receiver calls Engine::wake then).
    virtual std::int64_t queuedBytes() const { return 0; }
};

inline constexpr std::int64_t kPauseAtQueuedBytes = std::int64_t{1} << 20;
inline constexpr std::int64_t kResumeAtQueuedBytes = std::int64_t{256} << 10;
// Body bytes gathered before they are handed to the sink within one turn of the I/O loop.
inline constexpr std::int64_t kFlushAtBytes = std::int64_t{256} << 10;
// Upload progress is reported once per this many body bytes sent, and at the end.
inline constexpr std::int64_t kProgressStepBytes = std::int64_t{256} << 10;

class Engine {
public:
    static Engine& shared();
    // Queues the transfer; answers its id. Failures (no network, bad address) arrive as
    // the sink's completion, never synchronously.
    std::uint64_t add(TransferSpec spec, std::shared_ptr<TransferSink> sink);
    // Ends the transfer with -999 unless it has already finished (`sessionEnded`: because
    // the account session it was made for ended).
    void cancel(std::uint64_t id, bool sessionEnded = false);
    // Makes the I/O thread look again at its paused transfers. Any thread.
    void wake();

    struct Impl;

private:
    Engine();
    Impl* impl_;
};

class ReplyFence;

// One request from start to its single completion, across credential retries. Events
// are handed to the subclass on its delivery context (a serial queue or the main loop),
// in order. A 401 carrying "WWW-Authenticate" is held back and offered as a challenge.
// The exchange also applies the account-session fence (HttpFence.h), so every request
// kind has it: a request that names no session is refused, one of an ended session is
// never sent, a running one is aborted when its session ends, and nothing of it is
// handed to the subclass after that but its end as cancelled (-999).
class Exchange : public std::enable_shared_from_this<Exchange> {
public:
    Exchange();
    virtual ~Exchange();

    // Starts the first transfer. Any thread.
    void begin(TransferSpec spec);
    // Ends the request with the given error (-999 by default) unless it has already
    // completed. Any thread.
    void abort(OptError reason = std::nullopt);

protected:
    // Runs t on the delivery context.
    virtual void post(Task t) = 0;
    // Offers a challenge to the delegate; false when no one will answer it (default handling).
    virtual bool offerChallenge(const std::shared_ptr<AuthenticationChallenge>& challenge) = 0;
    virtual void exchangeResponse(const HttpResponse& response) = 0;
    virtual void exchangeData(Bytes data) = 0;
    virtual void exchangeSent(std::int64_t bytesSent, std::int64_t totalSent, std::int64_t expected) = 0;
    virtual void exchangeComplete(OptError error) = 0;
    // Before the request is sent again with a credential (the previous reply is dropped).
    virtual void exchangeRestart() {}

private:
    class Sink;
    void startTransfer();
    void onResponse(std::uint64_t gen, HttpResponse response);
    void onData(std::uint64_t gen, Bytes data);
    void onSent(std::uint64_t gen, std::int64_t total, std::int64_t expected);
    void onComplete(std::uint64_t gen, OptError error);
    void onAnswer(std::uint64_t gen, AuthenticationChallenge::Disposition d, std::optional<Credential> c);
    void finish(OptError error);
    // Whether the request's session has ended; it is then aborted.
    bool fenced();
    void deliverHeld();
    void taken(std::int64_t n);

    // Delivery-context state.
    TransferSpec spec_;
    std::unique_ptr<ReplyFence> fence_;  // from begin()
    long failures_ = 0;
    bool holding_ = false;
    HttpResponse heldResponse_;
    Bytes heldData_;
    std::optional<ProtectionSpace> heldSpace_;
    std::int64_t lastSent_ = 0;
    bool finished_ = false;

    // Held from begin() to the handed-over end for a request started on the main thread.
    std::shared_ptr<void> awaited_;
    std::shared_ptr<void> live_;        // counted in HttpActivity::inFlight until the end is handed over
    std::weak_ptr<const void> screen_;  // the screen it was started for (ScreenWork), set before the first transfer

    // Shared with other threads.
    std::mutex mu_;
    std::uint64_t generation_ = 0;
    std::uint64_t transferId_ = 0;
    bool cancelRequested_ = false;
    bool sessionEnded_ = false;  // the abort was the fence's
    // Body bytes posted to the delivery context and not yet taken there.
    std::atomic<std::int64_t> queued_{0};
};

// The protection space of a 401 reply, when its "WWW-Authenticate" names a scheme this
// layer can present (Basic preferred, then Digest, NTLM, Negotiate).
std::optional<ProtectionSpace> protectionSpaceFor(const HttpResponse& response);

}  // namespace platform::http_detail
