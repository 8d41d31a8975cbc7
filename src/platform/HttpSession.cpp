/*
 * Runs data, upload and download requests as tasks of a session and delivers their events on that
 * session's serial queue, to completion handlers and the session's delegate. A task is made
 * suspended; resume enters it in the session's running set, and start turns its settings into a
 * TransferSpec for the exchange. The exchange then calls the overrides below on the queue, and
 * exchangeComplete ends the task and takes it out of the set. An invalidated session tells its
 * delegate so once that set is empty. State read from other threads is guarded by a mutex in each
 * object; the body buffer and download file belong to the queue once the transfer has begun.
 */
#include "platform/HttpSession.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>

#include "platform/Environment.h"
#include "platform/HttpEngine.h"

namespace platform {

namespace {

// Counts from 1, so a session's id, used as TransferSpec::group, differs from that field's default
// of 0.
std::atomic<std::uint64_t> g_nextSessionId{1};
std::atomic<std::uint64_t> g_nextTaskId{1};

// A fresh file for a download's body, in the sandbox's tmp when there is one.
std::optional<std::string> makeDownloadFile(FILE** out) {
    std::string dir = Sandbox::root().empty() ? std::string() : Sandbox::tmp();
    std::error_code ec;
    if (dir.empty() || !std::filesystem::is_directory(dir, ec)) dir = std::filesystem::temp_directory_path(ec).string();
    std::string tmpl = dir + "/CFNetworkDownload_XXXXXX.tmp";
    // mkstemps replaces the XXXXXX in place, so tmpl holds the real path afterwards. The 4 is the
    // length of ".tmp", the suffix it must leave alone, and has to change with it.
    int fd = ::mkstemps(tmpl.data(), 4);
    if (fd < 0) return std::nullopt;
    *out = ::fdopen(fd, "w+b");
    // When fdopen fails the descriptor is still ours, so both it and the empty file are removed
    // here.
    if (!*out) {
        ::close(fd);
        ::unlink(tmpl.c_str());
        return std::nullopt;
    }
    return tmpl;
}

}  // namespace

struct HttpTask::Impl : http_detail::Exchange {
    Impl(HttpTask::Kind k, HttpRequest r, std::optional<std::string> f, std::shared_ptr<HttpSession> s,
         HttpSession::DataCompletion dc, HttpSession::DownloadCompletion dl)
        : kind(k),
          id(g_nextTaskId++),
          request(std::move(r)),
          bodyFile(std::move(f)),
          queue(s->queue_),
          session(std::move(s)),
          dataCompletion(std::move(dc)),
          downloadCompletion(std::move(dl)) {}

    const HttpTask::Kind kind;
    const std::uint64_t id;
    const HttpRequest request;
    const std::optional<std::string> bodyFile;
    // Has to stay declared before session: members are initialised in declaration order, and the
    // constructor reads s->queue_ before it moves s away. Holding the queue itself lets post work
    // after session has been reset.
    std::shared_ptr<SerialQueue> queue;
    // Weak, because the task is built around this Impl and a strong pointer back would be a cycle.
    // While the task runs, the session's running_ set keeps it alive; when lock() gives null, the
    // delegate calls are skipped.
    std::weak_ptr<HttpTask> owner;

    // Guards the fields from session to maximumBody, which the public getters read from other
    // threads. It is released before a delegate or handler is called, so they may use those
    // getters.
    mutable std::mutex mu;
    std::shared_ptr<HttpSession> session;  // until the task has ended
    HttpTask::State state = HttpTask::State::Suspended;
    std::optional<HttpResponse> response;
    std::string description;
    OptError error;
    std::int64_t sent = 0, expectedToSend = 0, received = 0;
    std::int64_t maximumBody = -1;  // as set on the task

    // Delivery-queue state.
    HttpSession::DataCompletion dataCompletion;
    HttpSession::DownloadCompletion downloadCompletion;
    Bytes body;
    FILE* out = nullptr;
    std::string location;
    std::int64_t bodyCap = -1;         // the cap in force, fixed at the start; -1: none
    std::int64_t unannouncedCap = -1;  // the cap of a body kept in memory without a stated length

    bool hasCompletion() const { return dataCompletion || downloadCompletion; }
    // The task's own cap, and for a body kept in memory for a completion handler at most
    // the session's in-memory limit.
    std::int64_t capFor(const SessionConfiguration& config) {
        // With an in-memory limit of 50, a task cap of -1 gives 50, a cap of 20 stays 20 and a cap
        // of 80 becomes 50. Downloads go to a file and delegate tasks hand each piece on, so for
        // them the task's own cap stands alone.
        std::int64_t cap;
        {
            std::lock_guard lk(mu);
            cap = maximumBody;
        }
        if (dataCompletion && kind != HttpTask::Kind::Download) {
            const auto inMemory = config.maximumInMemoryBodyBytes;
            cap = cap < 0 ? inMemory : std::min(cap, inMemory);
        }
        return cap;
    }
    // Copies the session under mu and asks it for its delegate after the unlock, so mu is not held
    // while the session's own lock is taken. Null once the task has ended or the session has given
    // up its delegate.
    std::shared_ptr<SessionDelegate> delegate() {
        std::shared_ptr<HttpSession> s;
        {
            std::lock_guard lk(mu);
            s = session;
        }
        return s ? s->delegate() : nullptr;
    }
    std::shared_ptr<HttpSession> currentSession() {
        std::lock_guard lk(mu);
        return session;
    }

    void start();

    void post(Task t) override { queue->async(std::move(t)); }

    bool offerChallenge(const std::shared_ptr<AuthenticationChallenge>& challenge) override {
        auto d = delegate();
        auto task = owner.lock();
        // Without a delegate to ask, false leaves the challenge to the exchange's default
        // handling.
        if (!d || !task) return false;
        d->didReceiveChallenge(currentSession(), task, challenge);
        return true;
    }

    void exchangeResponse(const HttpResponse& r) override {
        {
            std::lock_guard lk(mu);
            response = r;
        }
        // The response is already stored, and a completion handler receives it at the end, so only
        // a delegate-driven data or upload task announces it now.
        if (hasCompletion() || kind == HttpTask::Kind::Download) return;
        auto d = delegate();
        auto task = owner.lock();
        if (d && task) d->didReceiveResponse(currentSession(), task, r);
    }

    void exchangeData(Bytes data) override {
        std::int64_t total;
        std::int64_t expected = -1;
        {
            std::lock_guard lk(mu);
            received += static_cast<std::int64_t>(data.size());
            total = received;
            if (response) expected = response->expectedContentLength;
        }
        // The engine stops a body at the cap; this holds should any byte slip past it.
        auto cap = bodyCap;
        // No stated length, so the tighter of the two caps applies: with bodyCap 100 and
        // unannouncedCap 40 the body may reach 40 bytes. A total equal to the cap still passes;
        // one byte more aborts.
        if (expected < 0 && unannouncedCap >= 0) cap = cap < 0 ? unannouncedCap : std::min(cap, unannouncedCap);
        if (cap >= 0 && total > cap) {
            abort(urlError(Error::kDataLengthExceedsMaximum, request.url()));
            return;
        }
        if (kind == HttpTask::Kind::Download) {
            // out is null when exchangeRestart could not rewind the file, and that ends the task
            // like a short write does.
            if (!out || std::fwrite(data.data(), 1, data.size(), out) != data.size()) {
                abort(urlError(Error::kCannotWriteToFile, request.url()));
                return;
            }
            auto d = delegate();
            auto task = owner.lock();
            if (d && task)
                d->didWriteData(currentSession(), task, static_cast<std::int64_t>(data.size()), total, expected);
            return;
        }
        if (hasCompletion()) {
            // Sized once from the announced length (within the cap: a larger one was
            // refused with the headers), so that the body does not grow by copies.
            if (body.empty() && expected > 0 && (cap < 0 || expected <= cap))
                body.reserve(static_cast<std::size_t>(expected));
            // A first piece larger than the space reserved is adopted whole instead of copied; a
            // body that arrives in one piece without a stated length is thus never duplicated
            // here.
            if (body.empty() && body.capacity() < data.size()) {
                body = std::move(data);
                return;
            }
            const std::size_t need = body.size() + data.size();
            // With a cap of 1000 and need at 130, the halving goes 1000, 500, 250 and stops, as
            // 125 would be too small; later growths go to 500 and then 1000. It ends because need
            // is at least 1 here, being larger than a capacity.
            if (need > body.capacity() && cap >= 0) {
                // Without an announced length the body grows to the cap halved k times:
                // the last growth, from half the cap, holds no more than the cap while it
                // copies (a capacity just below the cap would double past it and hold
                // twice the cap).
                auto capacity = static_cast<std::size_t>(cap);
                while (capacity / 2 >= need) capacity /= 2;
                body.reserve(std::max(capacity, need));
            }
            body.insert(body.end(), data.begin(), data.end());
            return;
        }
        auto d = delegate();
        auto task = owner.lock();
        if (d && task) d->didReceiveData(currentSession(), task, data);
    }

    void exchangeSent(std::int64_t bytesSent, std::int64_t totalSent, std::int64_t expected) override {
        {
            std::lock_guard lk(mu);
            sent = totalSent;
            expectedToSend = expected;
        }
        auto d = delegate();
        auto task = owner.lock();
        if (d && task) d->didSendBodyData(currentSession(), task, bytesSent, totalSent, expected);
    }

    void exchangeRestart() override {
        // What came with the dropped reply must not be mixed with the next one, so the body, the
        // file and the counters start again from nothing. The file itself is kept, and location
        // stays valid.
        body.clear();
        if (out) {
            // Bytes still in the stdio buffer are pushed out before the truncation; left there,
            // they could be written after it and end up in the new body.
            std::fflush(out);
            if (::ftruncate(fileno(out), 0) != 0 || std::fseek(out, 0, SEEK_SET) != 0) {
                std::fclose(out);
                out = nullptr;  // the next write fails the task
            }
        }
        std::lock_guard lk(mu);
        received = 0;
        sent = 0;
        response.reset();
    }

    void exchangeComplete(OptError err) override {
        std::shared_ptr<HttpSession> s;
        std::optional<HttpResponse> resp;
        {
            std::lock_guard lk(mu);
            // Set before any handler runs, so a handler that asks the task for its state sees
            // Completed.
            state = HttpTask::State::Completed;
            error = err;
            s = session;
            resp = response;
        }
        auto task = owner.lock();
        auto d = s ? s->delegate() : nullptr;
        if (kind == HttpTask::Kind::Download) {
            if (out) {
                // The last buffered bytes reach the file only here, so a full disk may show up now
                // and turn a success into a failure. The file is closed before its path is handed
                // out, so the receiver finds it complete.
                if (std::fflush(out) != 0 && !err) err = urlError(Error::kCannotWriteToFile, request.url());
                std::fclose(out);
                out = nullptr;
            }
            if (!err) {
                if (downloadCompletion)
                    downloadCompletion(location, resp, std::nullopt);
                else if (d && task)
                    d->didFinishDownloadingToURL(s, task, location);
            }
            // The file lasts only until the handler or delegate call above returns: the receiver
            // has to move it or open it within that call. If it was moved away, the unlink finds
            // nothing to remove. location is empty when no file was made.
            if (!location.empty()) ::unlink(location.c_str());
            // A download handler runs once: above with the path on success, or here with the
            // error, after the partial file is gone.
            if (err && downloadCompletion) downloadCompletion(std::nullopt, resp, err);
            if (!downloadCompletion && d && task) d->didCompleteWithError(s, task, err);
        } else if (dataCompletion) {
            std::optional<Bytes> b;
            if (!err) b = std::move(body);
            Bytes().swap(body);  // a failed body (up to the cap) is let go before the handler runs
            dataCompletion(std::move(b), resp, err);
        } else if (d && task) {
            d->didCompleteWithError(s, task, err);
        }
        // Lets go of whatever the handlers captured; one that holds its own task would otherwise
        // keep it alive for good.
        dataCompletion = nullptr;
        downloadCompletion = nullptr;
        {
            std::lock_guard lk(mu);
            // Breaks the cycle of session, running set, task and session. The local s keeps the
            // session alive for the taskEnded call below.
            session.reset();
        }
        // Comes last, after the task's own handlers: it may post the session's invalidation
        // message, which the serial queue then runs after this call.
        if (s && task) s->taskEnded(task);
    }
};

// Called once, from resume, while the session pointer is still set. The caps, out and location are
// filled in before begin, because from then on the delivery queue may use them on another thread.
void HttpTask::Impl::start() {
    http_detail::TransferSpec spec;
    spec.request = request;
    spec.bodyFile = bodyFile;
    auto s = currentSession();
    const auto& config = s->configuration();
    // A time-out set on the request wins over the session's.
    spec.idleTimeout = request.timeoutInterval().value_or(config.timeoutIntervalForRequest);
    // The session's id as the group makes its tasks share one per-host connection limit, apart
    // from those of other sessions.
    spec.group = s->id_;
    spec.maxPerHost = config.HTTPMaximumConnectionsPerHost;
    spec.allowsCellular = config.allowsCellularAccess;
    bodyCap = capFor(config);
    spec.maxBodyBytes = bodyCap;
    if (dataCompletion && kind != HttpTask::Kind::Download) unannouncedCap = config.maximumInMemoryUnannouncedBodyBytes;
    spec.maxUnannouncedBodyBytes = unannouncedCap;
    if (kind == HttpTask::Kind::Download) {
        auto file = makeDownloadFile(&out);
        if (!file) {
            abort(urlError(Error::kCannotCreateFile, request.url()));
            return;
        }
        location = *file;
    }
    {
        std::lock_guard lk(mu);
        // Gives a count before the first byte is sent. A body streamed from a file is not in the
        // request, so its count stays 0 until exchangeSent reports it.
        if (auto b = request.HTTPBody()) expectedToSend = static_cast<std::int64_t>(b->size());
    }
    begin(std::move(spec));
}

// ---- HttpTask ----

std::uint64_t HttpTask::taskIdentifier() const {
    return impl_->id;
}
HttpTask::Kind HttpTask::kind() const {
    return impl_->kind;
}

void HttpTask::resume() {
    std::shared_ptr<HttpSession> s;
    {
        std::lock_guard lk(impl_->mu);
        // Makes a second resume do nothing, so a task is started at most once.
        if (impl_->state != State::Suspended) return;
        impl_->state = State::Running;
        s = impl_->session;
    }
    bool invalid;
    {
        // The check and the insert share one lock, so invalidation falls either before both, and
        // the task is refused, or after both, and it finds the task in running_. Split in two, a
        // task could slip in after the session had reported itself invalid.
        std::lock_guard lk(s->mu_);
        invalid = s->invalid_;
        if (!invalid) s->running_.insert(shared_from_this());
    }
    if (invalid) {
        // A task of an invalidated session never reaches the network.
        impl_->abort(urlError(Error::kCancelled, impl_->request.url()));
        return;
    }
    impl_->start();
}

void HttpTask::cancel() {
    {
        std::lock_guard lk(impl_->mu);
        // Acts on a running task alone, so a repeated cancel or one after the end changes nothing.
        // The state becomes Completed only when the exchange delivers the end on the queue.
        if (impl_->state != State::Running) return;
        impl_->state = State::Canceling;
    }
    impl_->abort();
}

HttpTask::State HttpTask::state() const {
    std::lock_guard lk(impl_->mu);
    return impl_->state;
}

const HttpRequest& HttpTask::originalRequest() const {
    // Needs no lock: the request is const from construction on.
    return impl_->request;
}

std::optional<HttpResponse> HttpTask::response() const {
    std::lock_guard lk(impl_->mu);
    return impl_->response;
}

std::string HttpTask::taskDescription() const {
    std::lock_guard lk(impl_->mu);
    return impl_->description;
}

void HttpTask::setTaskDescription(std::string description) {
    std::lock_guard lk(impl_->mu);
    impl_->description = std::move(description);
}

std::int64_t HttpTask::countOfBytesSent() const {
    std::lock_guard lk(impl_->mu);
    return impl_->sent;
}

std::int64_t HttpTask::countOfBytesExpectedToSend() const {
    std::lock_guard lk(impl_->mu);
    return impl_->expectedToSend;
}

std::int64_t HttpTask::countOfBytesReceived() const {
    std::lock_guard lk(impl_->mu);
    return impl_->received;
}

void HttpTask::setMaximumBodyBytes(std::int64_t bytes) {
    std::lock_guard lk(impl_->mu);
    // Any negative value is stored as -1, no limit, while 0 is a real cap that refuses the first
    // body byte. start reads the value once, so a change after resume has no effect on the
    // transfer.
    impl_->maximumBody = bytes < 0 ? -1 : bytes;
}

std::int64_t HttpTask::maximumBodyBytes() const {
    std::lock_guard lk(impl_->mu);
    return impl_->maximumBody;
}

OptError HttpTask::error() const {
    std::lock_guard lk(impl_->mu);
    return impl_->error;
}

// ---- HttpSession ----

HttpSession::HttpSession(SessionConfiguration configuration, std::shared_ptr<SessionDelegate> delegate,
                         std::string label, bool shared)
    : config_(configuration),
      queue_(std::make_shared<SerialQueue>(label.empty() ? "platform.http.session" : std::move(label))),
      shared_(shared),
      id_(g_nextSessionId++),
      delegate_(std::move(delegate)) {}

HttpSession::~HttpSession() = default;

std::shared_ptr<HttpSession> HttpSession::shared() {
    // The pointer is never deleted, so the shared session outlives static destruction at exit and
    // threads still running then can use it.
    static auto* session = new std::shared_ptr<HttpSession>(new HttpSession(
        SessionConfiguration::defaultSessionConfiguration(), nullptr, "platform.http.shared-session", true));
    return *session;
}

std::shared_ptr<HttpSession> HttpSession::create(SessionConfiguration configuration,
                                                 std::shared_ptr<SessionDelegate> delegate,
                                                 std::string delegateQueueLabel) {
    return std::shared_ptr<HttpSession>(
        new HttpSession(configuration, std::move(delegate), std::move(delegateQueueLabel), false));
}

std::shared_ptr<SessionDelegate> HttpSession::delegate() const {
    std::lock_guard lk(mu_);
    return delegate_;
}

std::shared_ptr<HttpTask> HttpSession::makeTask(HttpTask::Kind kind, HttpRequest request,
                                                std::optional<std::string> file, DataCompletion data,
                                                DownloadCompletion download) {
    auto impl = std::make_shared<HttpTask::Impl>(kind, std::move(request), std::move(file), shared_from_this(),
                                                 std::move(data), std::move(download));
    auto task = std::make_shared<HttpTask>(impl);
    // Can be set only now, as the task is built from impl. The new task is not in running_ yet, so
    // until resume the caller's pointer is what keeps it alive.
    impl->owner = task;
    return task;
}

std::shared_ptr<HttpTask> HttpSession::dataTask(HttpRequest request, DataCompletion completion) {
    return makeTask(HttpTask::Kind::Data, std::move(request), std::nullopt, std::move(completion), nullptr);
}

std::shared_ptr<HttpTask> HttpSession::downloadTask(HttpRequest request, DownloadCompletion completion) {
    return makeTask(HttpTask::Kind::Download, std::move(request), std::nullopt, nullptr, std::move(completion));
}

std::shared_ptr<HttpTask> HttpSession::uploadTaskFromFile(HttpRequest request, std::string path,
                                                          DataCompletion completion) {
    // The file is the only source of the body; one already set on the request is dropped.
    request.setHTTPBody(std::nullopt);
    return makeTask(HttpTask::Kind::Upload, std::move(request), std::move(path), std::move(completion), nullptr);
}

std::shared_ptr<HttpTask> HttpSession::uploadTaskFromData(HttpRequest request, Bytes body, DataCompletion completion) {
    request.setHTTPBody(std::move(body));
    return makeTask(HttpTask::Kind::Upload, std::move(request), std::nullopt, std::move(completion), nullptr);
}

void HttpSession::taskEnded(const std::shared_ptr<HttpTask>& task) {
    {
        std::lock_guard lk(mu_);
        running_.erase(task);
    }
    becomeInvalidIfDone();
}

void HttpSession::becomeInvalidIfDone() {
    std::shared_ptr<SessionDelegate> d;
    {
        std::lock_guard lk(mu_);
        // Called after each task's end and by both invalidating methods, so whichever comes last
        // finds the conditions met. invalidReported_ changes under the same lock, which keeps two
        // threads from both reporting.
        if (!invalid_ || invalidReported_ || !running_.empty()) return;
        invalidReported_ = true;
        // Taken out of the session, so that the two no longer keep each other alive if the
        // delegate holds the session.
        d = std::move(delegate_);
        delegate_.reset();
    }
    if (!d) return;
    // Posted rather than called, so the delegate hears it on its queue, behind events already
    // waiting there; self keeps the session alive until then.
    queue_->async([self = shared_from_this(), d] { d->didBecomeInvalidWithError(self, std::nullopt); });
}

void HttpSession::finishTasksAndInvalidate() {
    // The shared session serves the whole process and cannot be invalidated.
    if (shared_) return;
    {
        std::lock_guard lk(mu_);
        // Running tasks go on to their end, and the last one's taskEnded reports the invalidation;
        // new ones are turned away in resume.
        invalid_ = true;
    }
    becomeInvalidIfDone();
}

void HttpSession::invalidateAndCancel() {
    if (shared_) return;
    std::set<std::shared_ptr<HttpTask>> tasks;
    {
        std::lock_guard lk(mu_);
        invalid_ = true;
        // A copy, because cancel runs without mu_ held, and tasks that end meanwhile erase
        // themselves from running_.
        tasks = running_;
    }
    for (auto& t : tasks) t->cancel();
    // Reports at once when nothing was running; otherwise the last cancelled task does so through
    // taskEnded.
    becomeInvalidIfDone();
}

std::vector<std::shared_ptr<HttpTask>> HttpSession::runningTasks() const {
    std::lock_guard lk(mu_);
    // A snapshot: tasks in it may end, and others start, as soon as the lock is released.
    return {running_.begin(), running_.end()};
}

}  // namespace platform
