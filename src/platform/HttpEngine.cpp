#include "platform/HttpEngine.h"

#include <curl/curl.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Crypto.h"
#include "platform/Environment.h"
#include "platform/HttpFence.h"

namespace platform {

namespace {
std::atomic<int>& awaitedRequests() {
    static std::atomic<int> count{0};
    return count;
}
std::atomic<int>& requestsInFlight() {
    static std::atomic<int> count{0};
    return count;
}
std::atomic<int>& transfersUnfinished() {
    static std::atomic<int> count{0};
    return count;
}
struct TransferEndedObserver {
    std::mutex mu;
    HttpActivity::TransferEnded observer;
};
TransferEndedObserver& transferEndedObserver() {
    static auto* o = new TransferEndedObserver();
    return *o;
}
// The clock time at which the I/O thread last judged its transfers' time-outs.
struct ClockSeen {
    std::mutex mu;
    std::condition_variable cv;
    MonoTime at{};
};
ClockSeen& clockSeen() {
    static auto* c = new ClockSeen();
    return *c;
}

// The screens the awaited requests were started for, by a number of their own.
struct AwaitedScreens {
    std::mutex mu;
    std::uint64_t next = 0;
    std::map<std::uint64_t, std::weak_ptr<const void>> screens;
};
AwaitedScreens& awaitedScreens() {
    static auto* s = new AwaitedScreens();
    return *s;
}
}  // namespace

int HttpActivity::awaited() {
    return awaitedRequests().load();
}

int HttpActivity::awaitedBy(const std::function<bool(const void* screen)>& shown) {
    std::vector<std::shared_ptr<const void>> screens;
    {
        auto& a = awaitedScreens();
        std::lock_guard lk(a.mu);
        for (const auto& [id, screen] : a.screens)
            if (auto s = screen.lock()) screens.push_back(std::move(s));
    }
    return static_cast<int>(
        std::count_if(screens.begin(), screens.end(), [&](const auto& s) { return shown(s.get()); }));
}

int HttpActivity::inFlight() {
    return requestsInFlight().load();
}

int HttpActivity::transfers() {
    return transfersUnfinished().load();
}

void HttpActivity::onTransferEnded(TransferEnded observer) {
    auto& o = transferEndedObserver();
    std::lock_guard lk(o.mu);
    o.observer = std::move(observer);
}

void HttpActivity::awaitClockSeen() {
    if (transfersUnfinished().load() == 0) return;
    const auto target = clock().monotonic();
    http_detail::Engine::shared().wake();
    auto& c = clockSeen();
    std::unique_lock lk(c.mu);
    c.cv.wait_for(lk, std::chrono::seconds(10), [&] { return c.at >= target; });
}

}  // namespace platform

namespace platform::http_detail {

namespace {

// Header names and values never carry line breaks onto the wire.
std::string oneLine(const std::string& s) {
    std::string out = s;
    for (auto& c : out)
        if (c == '\r' || c == '\n') c = ' ';
    return out;
}

}  // namespace

// ---- Engine ----

namespace {

struct Transfer {
    std::uint64_t id = 0;
    TransferSpec spec;
    std::shared_ptr<TransferSink> sink;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string hostKey;

    // Request body: a file streamed from disk, the request's stream or its bytes.
    FILE* file = nullptr;
    std::unique_ptr<HttpBodyStream> stream;
    std::int64_t bodySize = 0;
    std::size_t bodyOffset = 0;
    std::int64_t bodyRead = 0;  // of the body going out now (a rewind starts it again)

    MonoTime lastActivity{};
    MonoTime windowStart{};        // the low-speed window under way
    std::int64_t windowBytes = 0;  // bytes moved in it, either way
    HeaderList responseHeaders;
    bool responseSent = false;
    bool secureOrigin = false;
    bool hasBody = false;
    std::int64_t cap = -1;      // the body cap in force, fixed when the reply's headers arrive
    std::int64_t received = 0;  // body bytes taken from libcurl (handed to the sink or in `pending`)
    Bytes pending;              // body bytes gathered for the sink, handed over by flush()
    bool overCap = false;       // ended for a body above the cap
    bool badFraming = false;    // ended for a reply whose length cannot be told (two lengths)
    // Requests put on the wire (libcurl's pre-request callback: redirects and libcurl's
    // own retries included), and whether a reply byte came since the last one.
    int requestsSent = 0;
    bool replySinceSend = false;
    bool replyBegun = false;     // a byte of the reply to the request on the wire has come
    bool resendRefused = false;  // ended rather than let libcurl send the body again
    bool paused = false;         // the sink's receiver is behind; libcurl holds the bytes
    curl_off_t lastUp = 0;
    char errbuf[CURL_ERROR_SIZE] = {0};

    void touch() { lastActivity = clock().monotonic(); }
    // Bytes moved either way: activity for the idle time-out, and counted for the low-speed limit.
    void moved(std::size_t n) {
        touch();
        windowBytes += static_cast<std::int64_t>(n);
    }
    void newWindow(MonoTime now) {
        windowStart = now;
        windowBytes = 0;
    }
    // Starts or goes on: counts as activity and begins a low-speed window.
    void started() {
        touch();
        newWindow(lastActivity);
    }
    // Whether bytes are to move now, so that slowness counts: while the request's body
    // goes out, and once its reply has begun. Before that (connecting, or the server
    // preparing its reply) only the idle time-out applies.
    bool bytesExpected() const { return replyBegun || (hasBody && requestsSent > 0 && bodyRead < bodySize); }
    // libcurl hands a body over in pieces of at most 16 KiB; the sink gets them gathered,
    // once per turn of the I/O loop or each kFlushAtBytes, so that a fast body costs its
    // receiver a few hundred hand-overs instead of one per piece.
    void flush() {
        if (pending.empty()) return;
        Bytes out;
        out.swap(pending);
        sink->transferData(std::move(out));
    }
    const Bytes* bodyBytes() const { return spec.request.HTTPBody() ? &*spec.request.HTTPBody() : nullptr; }
};

// The Content-Length of a reply, when it states one.
std::optional<std::int64_t> announcedLength(const HttpResponse& r) {
    auto len = r.header("Content-Length");
    if (!len) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    long long n = std::strtoll(len->c_str(), &end, 10);
    if (end == len->c_str() || n < 0) return std::nullopt;
    if (errno == ERANGE) return std::numeric_limits<std::int64_t>::max();  // more than any cap
    return n;
}

HttpResponse responseOf(Transfer& t) {
    HttpResponse r;
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    r.statusCode = code;
    char* url = nullptr;
    curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url);
    r.url = url ? url : t.spec.request.url();
    r.headers = t.responseHeaders;
    if (auto n = announcedLength(r)) r.expectedContentLength = *n;
    return r;
}

bool capped(const Transfer& t) {
    return t.cap >= 0;
}

// Whether the reply states its length more than once with different values ("5, 6", or
// two headers): its body's end cannot be told, and it is refused (RFC 9110, 8.6).
bool conflictingLengths(const HeaderList& headers) {
    std::optional<std::string> first;
    for (auto& [name, value] : headers) {
        if (!sameHeaderName(name, "Content-Length")) continue;
        std::size_t start = 0;
        for (;;) {
            const auto comma = value.find(',', start);
            std::string one = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            one.erase(0, one.find_first_not_of(" \t"));
            one.erase(one.find_last_not_of(" \t") + 1);
            if (!first)
                first = one;
            else if (*first != one)
                return true;
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    return false;
}

// Hands the reply's status and headers on once; answers false when the reply announces
// a body above the cap (the transfer is then to end before any of it is read).
bool sendResponse(Transfer& t) {
    if (t.responseSent) return true;
    t.responseSent = true;
    HttpResponse r = responseOf(t);
    t.cap = t.spec.maxBodyBytes;
    const auto unannounced = t.spec.maxUnannouncedBodyBytes;
    if (r.expectedContentLength < 0 && unannounced >= 0) t.cap = t.cap < 0 ? unannounced : std::min(t.cap, unannounced);
    const bool over = capped(t) && t.spec.request.method() != "HEAD" && r.expectedContentLength > t.cap;
    t.sink->transferResponse(std::move(r));
    if (over) t.overCap = true;
    return !over;
}

bool isFollowedRedirect(long code, const HeaderList& headers) {
    if (code != 301 && code != 302 && code != 303 && code != 307 && code != 308) return false;
    for (auto& [n, v] : headers)
        if (sameHeaderName(n, "Location") && !v.empty()) return true;
    return false;
}

size_t onHeader(char* buf, size_t size, size_t n, void* ud) {
    auto& t = *static_cast<Transfer*>(ud);
    size_t len = size * n;
    if (!t.replyBegun) {
        // The reply's first byte: its low-speed window starts here, not at the request.
        t.replyBegun = true;
        t.newWindow(clock().monotonic());
    }
    t.moved(len);
    t.replySinceSend = true;
    std::string line(buf, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {  // a new status line: a new response begins
        t.responseHeaders.clear();
        return len;
    }
    if (line.empty()) {  // end of this response's headers
        long code = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
        if (conflictingLengths(t.responseHeaders)) {
            t.badFraming = true;
            return 0;  // ends the transfer (CURLE_WRITE_ERROR, answered as a bad reply)
        }
        if (code >= 200 && !isFollowedRedirect(code, t.responseHeaders) && !sendResponse(t))
            return 0;  // ends the transfer (CURLE_WRITE_ERROR, answered as over the cap)
        return len;
    }
    if ((line[0] == ' ' || line[0] == '\t') && !t.responseHeaders.empty()) {  // folded value
        auto start = line.find_first_not_of(" \t");
        if (start != std::string::npos) t.responseHeaders.back().second += " " + line.substr(start);
        return len;  // a line of blanks adds nothing
    }
    auto colon = line.find(':');
    if (colon == std::string::npos) return len;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    auto first = value.find_first_not_of(" \t");
    value = first == std::string::npos ? "" : value.substr(first);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    t.responseHeaders.emplace_back(std::move(name), std::move(value));
    return len;
}

size_t onWrite(char* buf, size_t size, size_t n, void* ud) {
    auto& t = *static_cast<Transfer*>(ud);
    const size_t len = size * n;
    if (!sendResponse(t) || t.overCap) return 0;
    if (capped(t) && static_cast<std::int64_t>(len) > t.cap - t.received) {
        t.overCap = true;  // nothing past the cap is handed on
        return 0;
    }
    // Back-pressure: while the receiver has a queue's worth of bytes still to take,
    // libcurl keeps this chunk and reads no more from the socket.
    if (t.sink->queuedBytes() + static_cast<std::int64_t>(t.pending.size()) >= kPauseAtQueuedBytes) {
        t.flush();
        t.paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    t.moved(len);
    t.received += static_cast<std::int64_t>(len);
    // A reply of one piece is handed over at its own size; a longer one gets its room once.
    if (!t.pending.empty() && t.pending.capacity() < static_cast<std::size_t>(kFlushAtBytes))
        t.pending.reserve(static_cast<std::size_t>(kFlushAtBytes));
    t.pending.insert(t.pending.end(), reinterpret_cast<const std::uint8_t*>(buf),
                     reinterpret_cast<const std::uint8_t*>(buf) + len);
    if (static_cast<std::int64_t>(t.pending.size()) >= kFlushAtBytes) t.flush();
    return len;
}

size_t readBody(Transfer& t, char* buf, size_t want) {
    if (t.file) {
        size_t got = std::fread(buf, 1, want, t.file);
        if (got == 0 && std::ferror(t.file)) return CURL_READFUNC_ABORT;
        return got;
    }
    if (t.spec.request.HTTPBodyStream()) {
        // Exactly the announced length: a stream that ends early or fails aborts.
        auto left = t.bodySize - static_cast<std::int64_t>(t.bodyOffset);
        if (left <= 0) return 0;
        if (!t.stream) return CURL_READFUNC_ABORT;
        auto got = t.stream->read(reinterpret_cast<std::uint8_t*>(buf),
                                  static_cast<size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(want))));
        if (got <= 0) return CURL_READFUNC_ABORT;
        t.bodyOffset += static_cast<size_t>(got);
        return static_cast<size_t>(got);
    }
    const Bytes* body = t.bodyBytes();
    if (!body || t.bodyOffset >= body->size()) return 0;
    size_t take = std::min(want, body->size() - t.bodyOffset);
    std::memcpy(buf, body->data() + t.bodyOffset, take);
    t.bodyOffset += take;
    return take;
}

size_t onRead(char* buf, size_t size, size_t n, void* ud) {
    auto& t = *static_cast<Transfer*>(ud);
    const size_t got = readBody(t, buf, size * n);
    if (got != CURL_READFUNC_ABORT) t.bodyRead += static_cast<std::int64_t>(got);
    t.moved(got == CURL_READFUNC_ABORT ? 0 : got);
    return got;
}

// Called by libcurl before each request it puts on the wire: the first, one after a
// redirect, and its own retry of a request whose reused connection died before any
// reply byte came. That retry would send a body again by itself, though the server may
// have taken and acted on the first copy (an upload stored twice), so a request with a
// body is ended instead, as the connection it went out on was lost; the caller decides
// whether to send it again. A redirect follows a reply and is let through.
int onPrerequest(void* ud, char*, char*, int, int) {
    auto& t = *static_cast<Transfer*>(ud);
    const bool retry = t.requestsSent > 0 && !t.replySinceSend;
    ++t.requestsSent;
    t.replySinceSend = false;
    if (retry && t.hasBody) {
        t.resendRefused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    // A request goes out (the first, or one after a redirect): its body's low-speed
    // window starts now, and its reply is still to begin.
    t.replyBegun = false;
    t.newWindow(clock().monotonic());
    return CURL_PREREQFUNC_OK;
}

int onSeek(void* ud, curl_off_t offset, int origin) {
    auto& t = *static_cast<Transfer*>(ud);
    if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    if (t.file) {
        if (fseeko(t.file, offset, SEEK_SET) != 0) return CURL_SEEKFUNC_FAIL;
        t.bodyRead = offset;
        return CURL_SEEKFUNC_OK;
    }
    if (auto& streamed = t.spec.request.HTTPBodyStream()) {
        // A rewind asks for a new body stream, built again from the start.
        if (offset < 0 || offset > t.bodySize) return CURL_SEEKFUNC_FAIL;
        t.stream = streamed->open();
        t.bodyOffset = 0;
        if (!t.stream) return CURL_SEEKFUNC_FAIL;
        std::uint8_t skip[16384];
        while (static_cast<curl_off_t>(t.bodyOffset) < offset) {
            auto n = t.stream->read(skip, static_cast<size_t>(std::min<curl_off_t>(
                                              offset - static_cast<curl_off_t>(t.bodyOffset), sizeof skip)));
            if (n <= 0) return CURL_SEEKFUNC_FAIL;
            t.bodyOffset += static_cast<size_t>(n);
        }
        t.bodyRead = offset;
        return CURL_SEEKFUNC_OK;
    }
    t.bodyOffset = static_cast<size_t>(offset);
    t.bodyRead = offset;
    return CURL_SEEKFUNC_OK;
}

// Reports upload progress. Activity for the idle time-out is noted where bytes move
// (header, write and read callbacks), not here: this callback runs late and often.
int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
    auto& t = *static_cast<Transfer*>(ud);
    const curl_off_t total = ultotal > 0 ? ultotal : t.bodySize;
    // libcurl calls this after every piece it sends (some 3,000 times for 200 MB), and each
    // report is a hand-over to the delegate's queue: one per kProgressStepBytes is enough
    // to follow, and the end of the body (or a rewind) is always reported.
    const bool worth = ulnow < t.lastUp || ulnow - t.lastUp >= kProgressStepBytes || ulnow >= total;
    if (ulnow != t.lastUp && ulnow > 0 && worth) {
        t.lastUp = ulnow;
        t.sink->transferSent(ulnow, total);
    }
    return 0;
}

}  // namespace

struct Engine::Impl {
    CURLM* multi = nullptr;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> nextId{1};

    std::mutex mu;
    std::deque<std::unique_ptr<Transfer>> incoming;
    std::vector<std::pair<std::uint64_t, bool>> cancels;  // id, cut at its session's end

    // I/O thread only.
    std::deque<std::unique_ptr<Transfer>> waiting;
    std::map<std::uint64_t, std::unique_ptr<Transfer>> active;
    std::map<std::string, int> perHost;

    void loop();
    void admit();
    void fail(std::unique_ptr<Transfer> t, Error e);
    OptError setUp(Transfer& t);
    void finishActive(std::uint64_t id, OptError error, bool sessionEnded = false);
    void release(Transfer& t);
};

Engine& Engine::shared() {
    static Engine* engine = [] {
        auto* e = new Engine();  // lives for the whole process
        // Stop the I/O thread before the TLS library's own exit handlers run.
        std::atexit([] {
            auto* impl = Engine::shared().impl_;
            impl->stop = true;
            curl_multi_wakeup(impl->multi);
            if (impl->thread.joinable()) impl->thread.join();
        });
        return e;
    }();
    return *engine;
}

Engine::Engine() : impl_(new Impl()) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    impl_->multi = curl_multi_init();
    impl_->thread = std::thread([impl = impl_] { impl->loop(); });
}

std::uint64_t Engine::add(TransferSpec spec, std::shared_ptr<TransferSink> sink) {
    auto t = std::make_unique<Transfer>();
    t->id = impl_->nextId++;
    t->spec = std::move(spec);
    t->sink = std::move(sink);
    auto id = t->id;
    ++transfersUnfinished();
    {
        std::lock_guard lk(impl_->mu);
        impl_->incoming.push_back(std::move(t));
    }
    curl_multi_wakeup(impl_->multi);
    return id;
}

void Engine::wake() {
    curl_multi_wakeup(impl_->multi);
}

void Engine::cancel(std::uint64_t id, bool sessionEnded) {
    {
        std::lock_guard lk(impl_->mu);
        impl_->cancels.push_back({id, sessionEnded});
    }
    curl_multi_wakeup(impl_->multi);
}

void Engine::Impl::fail(std::unique_ptr<Transfer> t, Error e) {
    auto sink = std::move(t->sink);
    release(*t);
    sink->transferComplete(std::move(e));
}

void Engine::Impl::release(Transfer& t) {
    --transfersUnfinished();
    if (t.easy) {
        curl_multi_remove_handle(multi, t.easy);
        curl_easy_cleanup(t.easy);
        t.easy = nullptr;
    }
    if (t.headers) curl_slist_free_all(t.headers);
    t.headers = nullptr;
    if (t.file) std::fclose(t.file);
    t.file = nullptr;
    t.stream.reset();
}

OptError Engine::Impl::setUp(Transfer& t) {
    const auto& req = t.spec.request;
    const std::string& url = req.url();
    auto parts = urlOrigin(url);
    if (!isHttpURL(url) || !parts) return urlError(parts ? -1002 : Error::kBadURL, url);
    t.hostKey =
        std::to_string(t.spec.group) + "|" + parts->scheme + "://" + parts->host + ":" + std::to_string(parts->port);

    if (t.spec.bodyFile) {
        t.file = std::fopen(t.spec.bodyFile->c_str(), "rb");
        struct stat st {};
        if (!t.file || ::fstat(fileno(t.file), &st) != 0) return urlError(-1100, url);
        t.bodySize = st.st_size;
    } else if (auto& streamed = req.HTTPBodyStream()) {
        t.stream = streamed->open ? streamed->open() : nullptr;
        if (!t.stream || streamed->length < 0) return urlError(-1100, url);
        t.bodySize = streamed->length;
    } else if (auto* b = t.bodyBytes()) {
        t.bodySize = static_cast<std::int64_t>(b->size());
    }
    const bool hasBody = t.spec.bodyFile.has_value() || req.HTTPBodyStream().has_value() || t.bodyBytes() != nullptr;
    t.hasBody = hasBody;

    CURL* e = curl_easy_init();
    if (!e) return urlError(Error::kUnknown, url);
    t.easy = e;
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // A request that started secure never continues in the clear: a redirect from HTTPS to
    // plain HTTP is refused (and answered as a secure-connection failure).
    t.secureOrigin = url.size() >= 6 && strncasecmp(url.c_str(), "https:", 6) == 0;
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, t.secureOrigin ? "https" : "http,https");
    // Paths go out exactly as built: libcurl would otherwise collapse "." and ".." segments,
    // and a name like "../../etc" would address another place on the host.
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 16L);
    // Credentials set by the caller never follow a redirect to another host, port or scheme.
    curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    std::string ca = Config::value("CAFile");
    if (!ca.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());  // copied by libcurl
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &onPrerequest);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);

    const std::string& method = req.method();
    if (method == "GET" || method.empty()) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method == "POST") {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        if (hasBody) {
            curl_easy_setopt(e, CURLOPT_READFUNCTION, &onRead);
            curl_easy_setopt(e, CURLOPT_READDATA, &t);
            curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &onSeek);
            curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.bodySize));
        } else {
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        }
    } else {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
        if (hasBody) {
            curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(e, CURLOPT_READFUNCTION, &onRead);
            curl_easy_setopt(e, CURLOPT_READDATA, &t);
            curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &onSeek);
            curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
            curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.bodySize));
        }
    }

    // The caller's headers in the caller's order; libcurl's own Accept, Content-Type and
    // Expect are switched off unless the caller set them.
    bool hasAccept = false, hasType = false, hasExpect = false;
    for (auto& [name, value] : req.allHTTPHeaderFields()) {
        std::string n = oneLine(name), v = oneLine(value);
        if (n.empty()) continue;
        hasAccept |= sameHeaderName(n, "Accept");
        hasType |= sameHeaderName(n, "Content-Type");
        hasExpect |= sameHeaderName(n, "Expect");
        std::string line = v.empty() ? n + ";" : n + ": " + v;
        t.headers = curl_slist_append(t.headers, line.c_str());
    }
    if (!hasAccept) t.headers = curl_slist_append(t.headers, "Accept:");
    if (!hasType) t.headers = curl_slist_append(t.headers, "Content-Type:");
    if (!hasExpect) t.headers = curl_slist_append(t.headers, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
    return std::nullopt;
}

void Engine::Impl::admit() {
    for (auto it = waiting.begin(); it != waiting.end();) {
        auto& t = *it;
        NetworkPath path = Network::path();
        if (path == NetworkPath::None || (path == NetworkPath::Cellular && !t->spec.allowsCellular)) {
            auto tr = std::move(t);
            it = waiting.erase(it);
            auto url = tr->spec.request.url();
            fail(std::move(tr), urlError(Error::kNotConnectedToInternet, url));
            continue;
        }
        if (t->hostKey.empty()) {
            if (auto err = setUp(*t)) {
                auto tr = std::move(t);
                it = waiting.erase(it);
                fail(std::move(tr), *err);
                continue;
            }
        }
        if (t->spec.maxPerHost > 0 && perHost[t->hostKey] >= t->spec.maxPerHost) {
            ++it;
            continue;
        }
        if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
            auto tr = std::move(t);
            it = waiting.erase(it);
            auto url = tr->spec.request.url();
            fail(std::move(tr), urlError(Error::kUnknown, url));
            continue;
        }
        ++perHost[t->hostKey];
        t->started();
        auto id = t->id;
        active[id] = std::move(t);
        it = waiting.erase(it);
    }
}

void Engine::Impl::finishActive(std::uint64_t id, OptError error, bool sessionEnded) {
    auto it = active.find(id);
    if (it == active.end()) return;
    auto t = std::move(it->second);
    if (error && t->easy) {
        auto& o = transferEndedObserver();
        std::lock_guard lk(o.mu);
        long port = 0;
        if (o.observer && curl_easy_getinfo(t->easy, CURLINFO_LOCAL_PORT, &port) == CURLE_OK && port > 0)
            o.observer(static_cast<int>(port), error->code, sessionEnded);
    }
    active.erase(it);
    if (--perHost[t->hostKey] <= 0) perHost.erase(t->hostKey);
    if (!error && !sendResponse(*t)) error = urlError(Error::kDataLengthExceedsMaximum, t->spec.request.url());
    t->flush();
    // The progress callback runs late: a connection that breaks right after the last
    // body bytes went out ends the transfer before it reports them. The final count is
    // reported before the end, so that a caller can tell a body sent in full (whose
    // reply alone was lost) from one cut short.
    curl_off_t up = 0;
    if (t->easy && curl_easy_getinfo(t->easy, CURLINFO_SIZE_UPLOAD_T, &up) == CURLE_OK && up > 0 && up != t->lastUp) {
        t->lastUp = up;
        t->sink->transferSent(up, t->bodySize > 0 ? t->bodySize : up);
    }
    auto sink = std::move(t->sink);
    release(*t);
    sink->transferComplete(std::move(error));
}

void Engine::Impl::loop() {
    while (!stop) {
        std::deque<std::unique_ptr<Transfer>> fresh;
        std::vector<std::pair<std::uint64_t, bool>> cancelled;
        {
            std::lock_guard lk(mu);
            fresh.swap(incoming);
            cancelled.swap(cancels);
        }
        for (auto& t : fresh) waiting.push_back(std::move(t));
        for (auto [id, sessionEnded] : cancelled) {
            bool found = false;
            for (auto it = waiting.begin(); it != waiting.end(); ++it) {
                if ((*it)->id == id) {
                    auto tr = std::move(*it);
                    waiting.erase(it);
                    auto url = tr->spec.request.url();
                    fail(std::move(tr), urlError(Error::kCancelled, url));
                    found = true;
                    break;
                }
            }
            if (!found) {
                auto it = active.find(id);
                if (it != active.end())
                    finishActive(id, urlError(Error::kCancelled, it->second->spec.request.url()), sessionEnded);
            }
        }
        admit();

        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            Transfer* t = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
            if (!t) continue;
            CURLcode result = msg->data.result;
            OptError error;
            if (t->overCap) {
                error = urlError(Error::kDataLengthExceedsMaximum, t->spec.request.url());
            } else if (t->badFraming) {
                error = urlError(Error::kBadServerResponse, t->spec.request.url());
            } else if (t->resendRefused) {
                error = urlError(Error::kNetworkConnectionLost, t->spec.request.url());
            } else if (result != CURLE_OK) {
                char* url = nullptr;
                curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url);
                long code = urlErrorCodeForCurl(result);
                if (result == CURLE_UNSUPPORTED_PROTOCOL && t->secureOrigin) code = Error::kSecureConnectionFailed;
                error = urlError(code, url ? url : t->spec.request.url());
            }
            finishActive(t->id, std::move(error));
        }

        for (auto& [id, t] : active) t->flush();

        // Paused transfers go on once their receiver has taken most of its queue. libcurl
        // may hand the held chunk over (or pause again) within curl_easy_pause.
        for (auto& [id, t] : active) {
            if (!t->paused || t->sink->queuedBytes() > kResumeAtQueuedBytes) continue;
            t->paused = false;
            t->started();
            curl_easy_pause(t->easy, CURLPAUSE_CONT);
            t->flush();  // the held piece, when libcurl handed it over within the call
        }

        // Idle time-outs: no byte moved for the request's interval; and the low-speed
        // limit while bytes are expected to move (both on the platform clock). A paused
        // transfer waits for this side, not for the peer, and is neither idle nor slow.
        auto now = clock().monotonic();
        std::vector<std::uint64_t> idle;
        for (auto& [id, t] : active) {
            if (t->paused) continue;
            auto limit = t->spec.idleTimeout;
            if (limit > Duration::zero() && now - t->lastActivity >= limit) {
                idle.push_back(id);
                continue;
            }
            if (!t->bytesExpected()) continue;
            const auto elapsed = now - t->windowStart;
            if (elapsed < std::max(kLowSpeedWindow, limit)) continue;
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
            if (t->windowBytes * 1000 < kLowSpeedBytesPerSecond * ms)
                idle.push_back(id);
            else
                t->newWindow(now);
        }
        for (auto id : idle) finishActive(id, urlError(Error::kTimedOut, active[id]->spec.request.url()));
        if (!idle.empty()) admit();
        {
            auto& c = clockSeen();
            std::lock_guard lk(c.mu);
            c.at = now;
        }
        clockSeen().cv.notify_all();

        curl_multi_poll(multi, nullptr, 0, 20, nullptr);
    }
}

// ---- Exchange ----

class Exchange::Sink : public TransferSink {
public:
    Sink(std::shared_ptr<Exchange> ex, std::uint64_t gen) : ex_(std::move(ex)), gen_(gen) {}
    void transferResponse(HttpResponse response) override {
        deliver([ex = ex_, g = gen_, r = std::move(response)]() mutable { ex->onResponse(g, std::move(r)); });
    }
    void transferData(Bytes b) override {
        const auto size = static_cast<std::int64_t>(b.size());
        ex_->queued_ += size;
        deliver([ex = ex_, g = gen_, b = std::move(b), size]() mutable {
            ex->onData(g, std::move(b));
            ex->taken(size);
        });
    }
    std::int64_t queuedBytes() const override { return ex_ ? ex_->queued_.load() : 0; }
    void transferSent(std::int64_t total, std::int64_t expected) override {
        deliver([ex = ex_, g = gen_, total, expected] { ex->onSent(g, total, expected); });
    }
    void transferComplete(OptError error) override {
        auto ex = std::move(ex_);
        ex->post(ScreenWork::runFor(
            ex->screen_, [ex, g = gen_, e = std::move(error)]() mutable { ex->onComplete(g, std::move(e)); }));
    }

private:
    // On the delivery context, for the screen the request was started for.
    void deliver(Task t) { ex_->post(ScreenWork::runFor(ex_->screen_, std::move(t))); }
    std::shared_ptr<Exchange> ex_;
    std::uint64_t gen_;
};

Exchange::Exchange() = default;
Exchange::~Exchange() = default;

void Exchange::begin(TransferSpec spec) {
    spec_ = std::move(spec);
    ++requestsInFlight();
    live_ = std::shared_ptr<void>(nullptr, [](void*) { --requestsInFlight(); });
    if (inMainThreadWork()) {
        // Counted for the screen it is started for; its reply is delivered for that screen.
        screen_ = ScreenWork::current();
        std::uint64_t id = 0;
        if (screen_.lock()) {
            auto& a = awaitedScreens();
            std::lock_guard lk(a.mu);
            id = ++a.next;
            a.screens.emplace(id, screen_);
        }
        ++awaitedRequests();
        awaited_ = std::shared_ptr<void>(nullptr, [id](void*) {
            if (id) {
                auto& a = awaitedScreens();
                std::lock_guard lk(a.mu);
                a.screens.erase(id);
            }
            --awaitedRequests();
        });
    }
    fence_ = std::make_unique<ReplyFence>(spec_.request);
    if (fence_->refused()) {
        KSYSLOG("Refused a request made for no account session: {}", fence_->shown());
        abort(urlError(Error::kUnknown, spec_.request.url()));
        return;
    }
    if (fence_->closed()) {
        // Asked for an account whose session has ended: nothing is sent.
        abort();
        return;
    }
    std::weak_ptr<Exchange> weak = shared_from_this();
    fence_->arm([weak] {
        if (auto self = weak.lock()) {
            {
                std::lock_guard lk(self->mu_);
                self->sessionEnded_ = true;
            }
            self->abort();
        }
    });
    startTransfer();
}

bool Exchange::fenced() {
    if (!fence_ || !fence_->closed()) return false;
    {
        std::lock_guard lk(mu_);
        sessionEnded_ = true;
    }
    abort();
    return true;
}

void Exchange::startTransfer() {
    std::uint64_t gen;
    {
        std::lock_guard lk(mu_);
        gen = ++generation_;
    }
    auto id = Engine::shared().add(spec_, std::make_shared<Sink>(shared_from_this(), gen));
    bool cancel, sessionEnded;
    {
        std::lock_guard lk(mu_);
        transferId_ = id;
        cancel = cancelRequested_;
        sessionEnded = sessionEnded_;
    }
    if (cancel) Engine::shared().cancel(id, sessionEnded);
}

void Exchange::abort(OptError reason) {
    std::uint64_t id;
    bool sessionEnded;
    {
        std::lock_guard lk(mu_);
        if (cancelRequested_) return;
        cancelRequested_ = true;
        id = transferId_;
        sessionEnded = sessionEnded_;
    }
    if (id) Engine::shared().cancel(id, sessionEnded);
    // Also ends a request that waits for a challenge answer (no transfer runs then).
    post([self = shared_from_this(), reason = std::move(reason)]() mutable {
        self->finish(reason ? std::move(reason) : urlError(Error::kCancelled, self->spec_.request.url()));
    });
}

void Exchange::onResponse(std::uint64_t gen, HttpResponse response) {
    {
        std::lock_guard lk(mu_);
        if (gen != generation_) return;
    }
    if (finished_ || fenced()) return;
    if (response.statusCode == 401) {
        if (auto space = protectionSpaceFor(response)) {
            holding_ = true;
            heldSpace_ = std::move(space);
            heldResponse_ = std::move(response);
            heldData_.clear();
            return;
        }
    }
    exchangeResponse(response);
}

void Exchange::onData(std::uint64_t gen, Bytes data) {
    {
        std::lock_guard lk(mu_);
        if (gen != generation_) return;
    }
    if (finished_ || fenced()) return;
    if (holding_) {
        heldData_.insert(heldData_.end(), data.begin(), data.end());
        return;
    }
    exchangeData(std::move(data));
}

void Exchange::taken(std::int64_t n) {
    const auto before = queued_.fetch_sub(n);
    if (before > kResumeAtQueuedBytes && before - n <= kResumeAtQueuedBytes) Engine::shared().wake();
}

void Exchange::onSent(std::uint64_t gen, std::int64_t total, std::int64_t expected) {
    {
        std::lock_guard lk(mu_);
        if (gen != generation_) return;
    }
    if (finished_ || total <= lastSent_ || fenced()) return;
    auto delta = total - lastSent_;
    lastSent_ = total;
    exchangeSent(delta, total, expected);
}

void Exchange::onComplete(std::uint64_t gen, OptError error) {
    {
        std::lock_guard lk(mu_);
        if (gen != generation_) return;
        if (cancelRequested_) return;  // the abort's own completion is on its way
    }
    if (finished_ || fenced()) return;
    if (!holding_ || error) {
        finish(std::move(error));
        return;
    }
    auto self = shared_from_this();
    auto challenge = std::make_shared<AuthenticationChallenge>(
        *heldSpace_, failures_, heldResponse_,
        [self, gen](AuthenticationChallenge::Disposition d, std::optional<Credential> c) {
            self->post([self, gen, d, c = std::move(c)]() mutable { self->onAnswer(gen, d, std::move(c)); });
        });
    if (!offerChallenge(challenge)) challenge->performDefaultHandling();
}

void Exchange::onAnswer(std::uint64_t gen, AuthenticationChallenge::Disposition d, std::optional<Credential> c) {
    bool cancelled;
    {
        std::lock_guard lk(mu_);
        if (gen != generation_) return;
        cancelled = cancelRequested_;
    }
    if (finished_) return;
    if (cancelled || fenced()) return;  // the abort's own completion is on its way
    if (d == AuthenticationChallenge::Disposition::Cancel) {
        finish(urlError(Error::kCancelled, spec_.request.url()));
        return;
    }
    const std::string& method = heldSpace_ ? heldSpace_->authenticationMethod : "";
    bool canAnswer = method == kAuthMethodHTTPBasic || method == kAuthMethodDefault;
    if (d == AuthenticationChallenge::Disposition::UseCredential && c && canAnswer) {
        ++failures_;
        std::string pair = c->user + ":" + c->password;
        spec_.request.setValue("Basic " + crypto::base64Encode(pair), "Authorization");
        holding_ = false;
        heldData_.clear();
        heldSpace_.reset();
        lastSent_ = 0;
        exchangeRestart();
        startTransfer();
        return;
    }
    deliverHeld();
    finish(std::nullopt);
}

void Exchange::deliverHeld() {
    if (!holding_) return;
    holding_ = false;
    exchangeResponse(heldResponse_);
    if (!heldData_.empty()) exchangeData(std::move(heldData_));
    heldData_.clear();
}

void Exchange::finish(OptError error) {
    if (finished_) return;
    finished_ = true;
    if (fence_) {
        fence_->disarm();
        if (fence_->closed()) error = urlError(Error::kCancelled, spec_.request.url());
    }
    holding_ = false;
    heldData_.clear();
    exchangeComplete(std::move(error));
    awaited_.reset();
    live_.reset();
}

// ---- Challenges ----

namespace {

// The realm parameter of one challenge ("" when absent).
std::string realmOf(const std::string& challenge) {
    std::string lower = challenge;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto at = lower.find("realm=");
    if (at == std::string::npos) return "";
    size_t i = at + 6;
    std::string realm;
    if (i < challenge.size() && challenge[i] == '"') {
        for (++i; i < challenge.size() && challenge[i] != '"'; ++i) {
            if (challenge[i] == '\\' && i + 1 < challenge.size()) ++i;
            realm += challenge[i];
        }
    } else {
        for (; i < challenge.size() && challenge[i] != ',' && challenge[i] != ' '; ++i) realm += challenge[i];
    }
    return realm;
}

}  // namespace

std::optional<ProtectionSpace> protectionSpaceFor(const HttpResponse& response) {
    struct Scheme {
        const char* name;
        const char* method;
    };
    static const Scheme kSchemes[] = {{"Basic", kAuthMethodHTTPBasic},
                                      {"Digest", kAuthMethodHTTPDigest},
                                      {"NTLM", kAuthMethodNTLM},
                                      {"Negotiate", kAuthMethodNegotiate}};
    std::optional<std::pair<int, std::string>> best;  // rank, header value
    for (auto& [name, value] : response.headers) {
        if (!sameHeaderName(name, "WWW-Authenticate")) continue;
        auto start = value.find_first_not_of(" \t");
        if (start == std::string::npos) continue;
        std::string scheme = value.substr(start, value.find_first_of(" \t,", start) - start);
        for (int rank = 0; rank < 4; ++rank) {
            if (sameHeaderName(scheme, kSchemes[rank].name) && (!best || rank < best->first)) best = {{rank, value}};
        }
    }
    if (!best) return std::nullopt;
    auto parts = urlOrigin(response.url);
    if (!parts) return std::nullopt;
    ProtectionSpace space;
    space.host = parts->host;
    space.port = parts->port;
    space.protocol = parts->scheme;
    space.realm = realmOf(best->second);
    space.authenticationMethod = kSchemes[best->first].method;
    return space;
}

}  // namespace platform::http_detail
