#pragma once
// URL sessions: data, download and upload tasks on libcurl. Every callback of a session
// (completion handlers and delegate calls) runs on the session's own serial delegate
// queue, never on the main thread. A session keeps its delegate until it is
// invalidated, and itself alive while tasks run. A transfer whose body chunks wait on
// that queue (about 1 MiB of them) is paused until the queue takes them, so a slow
// delegate or a large body never piles up in memory.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/Dispatch.h"
#include "platform/Http.h"

namespace platform {

class HttpSession;
class HttpTask;

struct SessionConfiguration {
    static SessionConfiguration defaultSessionConfiguration() { return {}; }
    bool allowsCellularAccess = true;
    // Idle time-out of each request that sets none of its own.
    Duration timeoutIntervalForRequest = std::chrono::seconds(60);
    int HTTPMaximumConnectionsPerHost = 6;
    // The largest reply body a data or upload task with a completion handler keeps in
    // memory; a larger one ends the task with kDataLengthExceedsMaximum (see
    // HttpTask::setMaximumBodyBytes). Far above the largest listing the service sends (a
    // 100,000-entry listing is about 62 MB).
    std::int64_t maximumInMemoryBodyBytes = std::int64_t{256} << 20;
    // The same for a reply that states no Content-Length. Such a body is held as it grows
    // with no size known, so that a reply streaming without end costs at most this much
    // before it is refused; a listing of about 75,000 entries fits, and the service states
    // the length of its listings.
    std::int64_t maximumInMemoryUnannouncedBodyBytes = std::int64_t{48} << 20;
};

// Session callbacks, on the session's delegate queue. Tasks made with a completion
// handler report their body and end through the handler only; challenges and progress
// still come here.
class SessionDelegate {
public:
    virtual ~SessionDelegate() = default;
    // Default: no credential is offered, the 401 reply is delivered as it came.
    virtual void didReceiveChallenge(const std::shared_ptr<HttpSession>&, const std::shared_ptr<HttpTask>&,
                                     const std::shared_ptr<AuthenticationChallenge>& challenge) {
        challenge->performDefaultHandling();
    }
    virtual void didReceiveResponse(const std::shared_ptr<HttpSession>&, const std::shared_ptr<HttpTask>&,
                                    const HttpResponse&) {}
    virtual void didReceiveData(const std::shared_ptr<HttpSession>&, const std::shared_ptr<HttpTask>&, const Bytes&) {}
    virtual void didSendBodyData(const std::shared_ptr<HttpSession>&, const std::shared_ptr<HttpTask>&,
                                 std::int64_t /*bytesSent*/, std::int64_t /*totalBytesSent*/,
                                 std::int64_t /*totalBytesExpectedToSend*/) {}
    virtual void didWriteData(const std::shared_ptr<HttpSession>&, const std::shared_ptr<HttpTask>&,
                              std::int64_t /*bytesWritten*/, std::int64_t /*totalBytesWritten*/,
                              std::int64_t /*totalBytesExpectedToWrite*/) {}
    // Download tasks: the reply body is in the file at `location`, removed when this returns.
    virtual void didFinishDownloadingToURL(const std::shared_ptr<HttpSession>&, const std::shared_ptr<HttpTask>&,
                                           const std::string& /*location*/) {}
    virtual void didCompleteWithError(const std::shared_ptr<HttpSession>&, const std::shared_ptr<HttpTask>&,
                                      const OptError&) {}
    virtual void didBecomeInvalidWithError(const std::shared_ptr<HttpSession>&, const OptError&) {}
};

class HttpTask : public std::enable_shared_from_this<HttpTask> {
public:
    enum class Kind { Data, Download, Upload };
    enum class State { Suspended, Running, Canceling, Completed };

    std::uint64_t taskIdentifier() const;
    Kind kind() const;
    void resume();
    // Ends a running task with -999 (reported like any other end).
    void cancel();
    State state() const;
    const HttpRequest& originalRequest() const;
    std::optional<HttpResponse> response() const;
    std::string taskDescription() const;
    void setTaskDescription(std::string description);
    std::int64_t countOfBytesSent() const;
    std::int64_t countOfBytesExpectedToSend() const;
    std::int64_t countOfBytesReceived() const;
    OptError error() const;

    // The largest reply body this task takes, in memory, in its download file or handed
    // to the delegate (-1, the default: no limit of its own). A reply announcing more is
    // refused as its headers arrive, and one sending more ends before the first byte past
    // the cap is kept; either way the task ends with kDataLengthExceedsMaximum after its
    // response. Set it before resume(). A data or upload task with a completion handler
    // also keeps no more than the session's maximumInMemoryBodyBytes.
    void setMaximumBodyBytes(std::int64_t bytes);
    std::int64_t maximumBodyBytes() const;

    struct Impl;
    explicit HttpTask(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

private:
    std::shared_ptr<Impl> impl_;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    // body: present whenever a reply came without a transport error (possibly empty).
    using DataCompletion =
        std::function<void(std::optional<Bytes> body, std::optional<HttpResponse> response, OptError error)>;
    // location: the downloaded body's file, removed when the handler returns.
    using DownloadCompletion =
        std::function<void(std::optional<std::string> location, std::optional<HttpResponse> response, OptError error)>;

    // The process-wide session: default configuration, no delegate.
    static std::shared_ptr<HttpSession> shared();
    static std::shared_ptr<HttpSession> create(SessionConfiguration configuration,
                                               std::shared_ptr<SessionDelegate> delegate = nullptr,
                                               std::string delegateQueueLabel = "");
    ~HttpSession();

    const SessionConfiguration& configuration() const { return config_; }
    SerialQueue& delegateQueue() { return *queue_; }

    // Tasks start suspended; resume() sends them.
    std::shared_ptr<HttpTask> dataTask(HttpRequest request, DataCompletion completion = nullptr);
    std::shared_ptr<HttpTask> downloadTask(HttpRequest request, DownloadCompletion completion = nullptr);
    std::shared_ptr<HttpTask> uploadTaskFromFile(HttpRequest request, std::string path,
                                                 DataCompletion completion = nullptr);
    std::shared_ptr<HttpTask> uploadTaskFromData(HttpRequest request, Bytes body, DataCompletion completion = nullptr);

    // No new tasks; the delegate hears didBecomeInvalid once the running tasks ended and
    // is then let go. invalidateAndCancel cancels the running tasks first. Both are
    // ignored by the shared session.
    void finishTasksAndInvalidate();
    void invalidateAndCancel();
    std::vector<std::shared_ptr<HttpTask>> runningTasks() const;

private:
    HttpSession(SessionConfiguration configuration, std::shared_ptr<SessionDelegate> delegate, std::string label,
                bool shared);
    std::shared_ptr<HttpTask> makeTask(HttpTask::Kind kind, HttpRequest request, std::optional<std::string> file,
                                       DataCompletion data, DownloadCompletion download);
    void taskEnded(const std::shared_ptr<HttpTask>& task);
    void becomeInvalidIfDone();
    std::shared_ptr<SessionDelegate> delegate() const;

    SessionConfiguration config_;
    std::shared_ptr<SerialQueue> queue_;
    const bool shared_;
    const std::uint64_t id_;
    mutable std::mutex mu_;
    std::shared_ptr<SessionDelegate> delegate_;
    std::set<std::shared_ptr<HttpTask>> running_;
    bool invalid_ = false;
    bool invalidReported_ = false;

    friend struct HttpTask::Impl;
    friend class HttpTask;
};

}  // namespace platform
