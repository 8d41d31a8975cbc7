#pragma once
// Shared vocabulary of the HTTP layer: requests as the caller builds them, responses,
// authentication challenges and credentials, the URL error domain's errors, and the
// machine's network state. Sessions (HttpSession.h) and connections (HttpConnection.h)
// carry requests over libcurl.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/AccountSession.h"
#include "platform/Clock.h"
#include "platform/Error.h"
#include "platform/Value.h"

namespace platform {

// Header field names compare without regard to ASCII case.
bool sameHeaderName(const std::string& a, const std::string& b);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request body that is read rather than held: the connection opens a fresh stream
// over the whole body each time it needs one (the first send, a redirect, a credential
// retry), so the body is rebuilt from the start. Its length is known in advance.
class HttpBodyStream {
public:
    virtual ~HttpBodyStream() = default;
    // Fills up to n bytes; answers how many (0 at the end), or -1 on a read error,
    // which fails the request.
    virtual std::int64_t read(std::uint8_t* buffer, std::size_t n) = 0;
};
// Opens a new stream at the start of the body; none when it cannot be opened. Called
// on the HTTP layer's own thread, so it must not touch objects of another thread.
using HttpBodyStreamFactory = std::function<std::unique_ptr<HttpBodyStream>()>;
struct HttpStreamedBody {
    HttpBodyStreamFactory open;
    std::int64_t length = 0;  // exactly this many bytes are sent
};

// A request as the caller sets it up (the mutable URL request). Headers leave in the
// order they were set; nothing is added behind the caller's back except Host and, for
// a body, Content-Length.
class HttpRequest {
public:
    HttpRequest() = default;
    explicit HttpRequest(std::string url) : url_(std::move(url)) {}

    const std::string& url() const { return url_; }
    void setURL(std::string url) { url_ = std::move(url); }

    const std::string& method() const { return method_; }
    void setHTTPMethod(std::string m) { method_ = std::move(m); }

    // Replaces the value of an existing header (first match, names compared without
    // case) in place, or appends the header.
    void setValue(const std::string& value, const std::string& field);
    // Appends to an existing value with ", ", or appends the header.
    void addValue(const std::string& value, const std::string& field);
    void removeValue(const std::string& field);
    std::optional<std::string> valueForHTTPHeaderField(const std::string& field) const;
    const HeaderList& allHTTPHeaderFields() const { return headers_; }

    // Body sent with the request (POST); absent sends none.
    const std::optional<Bytes>& HTTPBody() const { return body_; }
    void setHTTPBody(std::optional<Bytes> body) {
        body_ = std::move(body);
        stream_.reset();
    }
    // A streamed body in place of the bytes above (replaces them, and they replace it).
    const std::optional<HttpStreamedBody>& HTTPBodyStream() const { return stream_; }
    void setHTTPBodyStream(HttpBodyStreamFactory open, std::int64_t length) {
        stream_ = HttpStreamedBody{std::move(open), length};
        body_.reset();
    }

    // Idle time-out: the request fails with -1001 when no byte moves for this long,
    // measured on the platform clock (a test's virtual clock moves it on). Absent: the
    // session's, or the connection default of 60 seconds.
    std::optional<Duration> timeoutInterval() const { return timeout_; }
    void setTimeoutInterval(Duration d) { timeout_ = d; }

    // The account session the request is made for (AccountSession.h). There is no
    // default: whoever builds a request says whom it is for, with the session of the work
    // that asked (which may be earlier than the moment the request is built), or
    // AccountSession::kNoAccount for a request of no account (the login itself). A
    // request that says nothing is refused when it starts (it fails with -1, unknown
    // error); one of an ended session is never sent, and its caller hears only its end as
    // cancelled.
    std::uint64_t accountSession() const { return accountSession_; }
    void setAccountSession(std::uint64_t session) { accountSession_ = session; }

private:
    std::string url_;
    std::string method_ = "GET";
    HeaderList headers_;
    std::optional<Bytes> body_;
    std::optional<HttpStreamedBody> stream_;
    std::optional<Duration> timeout_;
    std::uint64_t accountSession_ = AccountSession::kNone;
};

// The reply's status line and headers (of the last response when redirects were followed).
struct HttpResponse {
    long statusCode = 0;
    std::string url;  // the address that answered
    HeaderList headers;
    std::int64_t expectedContentLength = -1;  // -1 when the reply does not say

    std::optional<std::string> header(const std::string& name) const;  // first match, any case
};

// Authentication methods of a protection space.
inline constexpr const char* kAuthMethodDefault = "NSURLAuthenticationMethodDefault";
inline constexpr const char* kAuthMethodHTTPBasic = "NSURLAuthenticationMethodHTTPBasic";
inline constexpr const char* kAuthMethodHTTPDigest = "NSURLAuthenticationMethodHTTPDigest";
inline constexpr const char* kAuthMethodNTLM = "NSURLAuthenticationMethodNTLM";
inline constexpr const char* kAuthMethodNegotiate = "NSURLAuthenticationMethodNegotiate";

struct ProtectionSpace {
    std::string host;
    int port = 0;
    std::string protocol;  // "http" or "https"
    std::string realm;     // "" when the server named none
    std::string authenticationMethod;
    bool isProxy = false;
};

// A user name and password. Nothing in the platform stores credentials: an answer is
// used for the one request that was challenged, whatever the persistence says.
struct Credential {
    enum class Persistence { None, ForSession, Permanent };
    std::string user;
    std::string password;
    Persistence persistence = Persistence::ForSession;
};

// A 401 reply carrying "WWW-Authenticate", handed to the delegate before the reply
// itself. Answer exactly once, from any thread:
//  - useCredential: the request is sent again with HTTP Basic credentials (only for the
//    Basic and Default methods; other methods cannot be answered and behave like
//    continueWithoutCredential);
//  - cancel: the request ends with -999;
//  - performDefaultHandling / continueWithoutCredential: the 401 reply is delivered as
//    it came (nothing is stored that could answer on the caller's behalf).
class AuthenticationChallenge {
public:
    enum class Disposition { UseCredential, PerformDefaultHandling, Cancel, RejectProtectionSpace };
    using Answer = std::function<void(Disposition, std::optional<Credential>)>;

    AuthenticationChallenge(ProtectionSpace space, long previousFailureCount, HttpResponse failureResponse,
                            Answer answer);

    const ProtectionSpace& protectionSpace() const { return space_; }
    long previousFailureCount() const { return previousFailureCount_; }
    const HttpResponse& failureResponse() const { return failureResponse_; }

    void useCredential(const Credential& credential);
    void continueWithoutCredential();
    void performDefaultHandling();
    void cancel();
    // The session form of the answer (completion handler with disposition and credential).
    void answer(Disposition disposition, std::optional<Credential> credential = std::nullopt);
    bool answered() const { return answered_.load(); }

private:
    ProtectionSpace space_;
    long previousFailureCount_;
    HttpResponse failureResponse_;
    Answer answer_;
    std::atomic<bool> answered_{false};
};

// Errors of the URL error domain with the platform's English descriptions.
Error urlError(long code, const std::string& failingURL = "");

// Whether the text parses as an absolute http or https address.
bool isHttpURL(const std::string& text);

// Scheme, host and port (the scheme's default when the address names none) of an
// absolute address; none when it does not parse.
struct UrlOrigin {
    std::string scheme;
    std::string host;
    int port = 0;
};
std::optional<UrlOrigin> urlOrigin(const std::string& url);

// The machine's network path as the HTTP layer sees it. Without a network every new
// request fails with -1009; on cellular, sessions that do not allow cellular access
// fail likewise. Settable for tests and by the front end.
enum class NetworkPath { None, WiFi, Cellular };
class Network {
public:
    static NetworkPath path();
    // A change is posted as kPathChangedNotification (on the caller's thread).
    static void setPath(NetworkPath p);
    static constexpr const char* kPathChangedNotification = "kNetworkReachabilityChangedNotification";
};

// Requests the interface waits for: those started by the main thread's work
// (inMainThreadWork(): on the main thread, or in a task it handed to a queue), from
// their start until their end has been handed over (a completion handler has returned,
// a delegate has heard it). Each knows the screen whose work started it (ScreenWork,
// as it is when the request starts), or that no screen's work did.
class HttpActivity {
public:
    static int awaited();
    // Those of them started for a screen that `shown` answers YES for (given the
    // screen's address as ScreenWork holds it); none started for no screen or for a
    // screen that is gone. The terminal program settles a command until none is left
    // for the screens on display.
    static int awaitedBy(const std::function<bool(const void* screen)>& shown);
    // Every request from its start until its end has been handed over, whoever started it.
    static int inFlight();
    // Transfers the I/O thread has been given and not finished yet (a test that moves the
    // virtual clock waits until only those the service holds are left, so that no reply
    // already sent times out).
    static int transfers();
    // For tests: told, on the I/O thread, of every transfer on a connection that ends
    // before its reply is complete: the connection's local port, the error code
    // (Error::kTimedOut, kCancelled, ...) and whether it was cut because its account
    // session ended (else its caller cancelled it, or it failed). Empty: no one is told.
    using TransferEnded = std::function<void(int localPort, long code, bool sessionEnded)>;
    static void onTransferEnded(TransferEnded observer);
    // For tests that move the virtual clock: waits (ten seconds of real time at most) until the
    // I/O thread has judged its transfers' time-outs at the clock's present time, so that a
    // transfer whose interval ran out has ended, and its end been posted, before the test
    // looks. Returns at once when no transfer is unfinished.
    static void awaitClockSeen();
};

// The status-bar network-activity indicator.
class NetworkActivityIndicator {
public:
    static bool visible();
    static void setVisible(bool v);
};

}  // namespace platform
