#pragma once
// The camera-upload engine: a process-wide singleton that takes the files the checksum
// queue has copied and checksummed, sends each a pre-check and, when the service needs
// the content, the upload of its temporary copy, decides on every reply, and keeps the
// status model informed. Its rows live in the camera-upload store; the lists, the rows
// and every decision run on that store's private queue (the "store queue"). Session
// callbacks arrive on the session's own queue and wait for the store queue while a reply
// is decided.
//
// Beyond the plain scheduler:
//  - failures are retried with a growing delay per file (2 s doubling to 64 s); every
//    kRetryCap-th failure in a row parks the file until the network comes back, the
//    application becomes active, kParkedRelease seconds pass or Continue; a released
//    file that fails again goes on with its back-off. A lost network (-1009) stops new
//    requests until the reachability handlers report the network back (or, when the
//    network looks reachable, until a growing delay has passed);
//  - the reply decisions are a table of rules (AUSimpleReplyRules.h);
//  - a file whose upload may have reached the service (a row unfinished at start, an
//    upload whose whole body went out without a confirmation: an error, a 500, a lost
//    reply, a revision of another file; one put aside at the end of background time)
//    goes on with pre-checks until one says the content is not there (404, a completed
//    revision of other content, a corrupt one); a failed pre-check (5xx, with a body or
//    not) is made again, and one a full account refuses (507) is made again once there
//    is room, never replaced by the upload, so confirmed content is never sent twice;
//  - only a "COMPLETED" revision carrying the row's own MD5 and naming the row's own
//    file marks a file done;
//  - no body goes out for content the service confirmed after the file's pre-check went
//    (two photos of the same content): that file is pre-checked again first;
//  - while the service cannot be reached at all (no reply, only transport errors), one
//    parked file is pre-checked every kLongestRetryDelay as a probe, and the first reply
//    of the service releases every parked file at once;
//  - a file in back-off or parked holds no place in what the checksum queue may hand
//    over ahead once the service has taken another request since its failure: files the
//    service keeps refusing never hold back the rest of the roll, while during an
//    outage (nothing taken) the roll is not copied ahead for nothing;
//  - a device that cannot be re-created stops camera upload until the next Continue.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/HttpSession.h"
#include "platform/Reachability.h"
#include "platform/store/Store.h"
#include "upload/AUSimpleRequest.h"
#include "upload/AutoFile.h"
#include "upload/BGObject.h"
#include "upload/ChecksumQueueDelegates.h"
#include "upload/StoreWrites.h"
#include "upload/UploadQueueStats.h"

namespace kavlo {

class ChecksumQueue;

class AUSimpleUploader : public BGObject, public ChecksumQueueFilesReadyDelegate {
public:
    static std::shared_ptr<AUSimpleUploader> sharedUploader();
    ~AUSimpleUploader() override;
    // The end of the process: pauses the engine, stops following the network, cancels its
    // requests (their rows are sent again at the next start), lets the work queued so far
    // run and ends the threads of its queues; later work is dropped. Nothing when the
    // engine was never made.
    static void shutdown();

    static constexpr const char* kStoreFileName = "KAVLO_SQLLITE_DATABASE_NAME_AU_S.db";
    static constexpr const char* kSeedResource = "KAVLO_SQLLITE_DATABASE_NAME_AU_S.db";
    static constexpr double kRequestTimeout = 241;
    static constexpr int kConnectionsPerHost = 2;
    static constexpr int kRetryCap = 6;
    static constexpr double kFirstRetryDelay = 2.0;
    static constexpr double kLongestRetryDelay = 64.0;
    static constexpr double kParkedRelease = 180.0;      // parked files go again after this
    static constexpr std::size_t kReplyLimit = 1 << 20;  // reply bodies are small XML documents

    // ---- store ----
    std::string persistentStorePath() const;
    std::shared_ptr<platform::store::Context> managedObjectContext() const { return context_; }

    // ---- control ----
    void setPaused(bool paused);
    bool paused() const;
    bool CreatingDevice() const;
    void Continue() override;
    void setWifiAndCellularEnabled(bool on);
    bool WifiAndCellularEnabled() const { return wifiAndCellular_.load(); }
    void push();
    void performHardReset();
    // Puts parked files and requests put aside at the end of background time back into
    // their waiting lists, keeping each file's count of failures, and processes the
    // queues (the application became active).
    void releaseParked();
    void setReadyForMoreDelegate(std::shared_ptr<AUSimpleUploaderReadyDelegate> delegate);
    std::shared_ptr<AUSimpleUploaderReadyDelegate> ReadyForMoreDelegate() const;

    // ---- derived values (store queue) ----
    std::int64_t activeRequests() const { return static_cast<std::int64_t>(posts_.size() + uploads_.size()); }
    // Every file waiting for a request: the lists, the back-off and the parked files.
    std::int64_t queuedRequests() const;
    // The waiting files that count against what the checksum queue may hand over ahead:
    // the lists, and files in back-off or parked only until the service has taken
    // another request since their failure.
    std::int64_t backlog() const;
    std::int64_t queueSize() const { return activeRequests() + backlog(); }
    bool queueFull() const { return queueSize() > 3; }
    std::int64_t RemainingQueueCount() const;
    bool NoMoreBackgroundTime() const;
    bool isWIFI() const;
    bool isWAN() const;

    // ---- counters ----
    std::int64_t completed() const { return completed_.load(); }
    std::int64_t completeBytes() const { return completeBytes_.load(); }
    std::int64_t total() const { return total_.load(); }
    std::int64_t totalBytes() const { return totalBytes_.load(); }

    // ---- store queue operations ----
    void processQueues();
    void recountCompleted();
    void recountTotal();
    bool CleanHouse();
    void CleanupChecksum(const std::string& checksum, const std::string& path);
    std::vector<AutoFile::Ptr> GetFilesNot(const char* state);
    std::int64_t GetIncompleteCount();
    bool ContainsUpload(const std::string& checksum);
    void delete_all_the_things();
    void recreateDevice();
    void handleExistsFail(const std::string& name, std::int64_t size, const std::optional<std::string>& checksum,
                          const std::string& remotePath);

    // ---- hand-over ----
    void QueueCreated(const std::vector<std::shared_ptr<ListedAsset>>& assets) override;
    void InvalidateFileWithAssetID(const std::string& assetId, const std::string& remotePath) override;
    void InvalidateFileWithAssetID(const ProcessedAsset& item) override;
    std::int64_t FilesReady(const std::optional<std::vector<std::shared_ptr<ProcessedAsset>>>& files) override;
    void MovePaths(const std::map<std::string, std::string>& paths) override;
    void AssetHasGoneMissingSoCancel(const std::string& remotePath) override;

    // ---- outlook ----
    // A photo camera upload holds and has not finished, and what brings its next event: a
    // request on its way, a queue that will run, a check or timer that is scheduled, or an
    // event outside camera upload that it waits for (the network, the charger, the
    // application becoming active, the person switching camera upload on or going on).
    // `next` is empty when nothing does: the photo would wait for ever.
    struct PhotoOutlook {
        std::string name, remotePath;
        std::string where;  // where it waits
        std::string next;   // what brings it on
    };
    // Every photo of both stages (the uploader's unfinished rows and the checksum queue's
    // waiting ones), in one pass over their rows, taken once the work already queued on the
    // stages' queues has run. The answer holds for a moment at which no reply is being
    // decided: call it from none of the stages' queues, once a step has settled (tests).
    std::vector<PhotoOutlook> outlook();
    // The photos nothing brings on, as "name: where it waits". A photo passing from one
    // stage to the other at the first look is in neither's hands for an instant, so it is
    // named only when a second look finds it so as well.
    std::vector<std::string> strandedPhotos();

    // ---- what tests look at (store queue) ----
    struct Snapshot {
        std::size_t posts = 0, uploads = 0, queuedPosts = 0, queuedUploads = 0, stopping = 0, delayed = 0, held = 0;
        bool hasSession = false, needsNewSession = false, cellularOnly = false;
    };
    Snapshot snapshot();
    // Runs on the store queue and waits (tests).
    void onStoreQueue(const std::function<void()>& work);

    // Session callbacks (delegate queue).
    class SessionDelegate;
    void taskCompleted(const std::shared_ptr<platform::HttpTask>& task, const platform::OptError& error);
    void taskData(const std::shared_ptr<platform::HttpTask>& task, const platform::Bytes& data);
    void taskDownloaded(const std::shared_ptr<platform::HttpTask>& task, const std::string& location);
    // The sign-in the task's request was sent in (AccountSession::kNone when unknown).
    std::uint64_t signInOfTask(const std::shared_ptr<platform::HttpTask>& task);

private:
    AUSimpleUploader();
    static std::shared_ptr<AUSimpleUploaderReadyDelegate> checksumQueueAsDelegate(ChecksumQueue& queue);
    void initialize();
    void setupReachability();
    void openStore();
    std::shared_ptr<platform::HttpSession> session();
    void letSessionGo(bool cancel);
    void store(std::function<void()> work);  // async on the store queue
    // Saves the store; a failure holds every new request until a save works again (a file
    // sent without its outcome kept would be sent again after a restart), tried again
    // after a delay that grows with each failure in a row.
    bool save();
    void armSaveRetry();
    void pushCounters();
    void setCreatingDevice(bool on);

    struct Decision {
        std::int64_t queueSize = 0;
        bool queueFull = false;
        bool done = false;
    };
    Decision decide(const std::shared_ptr<platform::HttpTask>& task, long status, const platform::OptError& error);
    std::shared_ptr<AUSimpleRequest> RequestFromTask(const std::shared_ptr<platform::HttpTask>& task, bool* isUpload);
    void removeRequest(const std::shared_ptr<AUSimpleRequest>& r);
    // Puts a failed file back after its delay; at the cap it waits for Continue.
    void retryLater(const AutoFile::Ptr& row, bool upload);
    void requeue(const AutoFile::Ptr& row, bool upload);
    // Parked files and requests put aside back into the waiting lists (store queue).
    void releaseHeld();
    void armParkedRelease();
    // Notes what a finished request tells of the service: a reply that took the request
    // (2xx to 4xx) lets failing files stop holding places; a transport failure marks the
    // service unreachable, and the first reply after that releases the parked files.
    void noteServiceReply(long status, const platform::OptError& error);
    // While the service is unreachable and files are parked, pre-checks one of them every
    // kLongestRetryDelay unless another request is on its way.
    void armProbe();
    // After -1009 while the network looks reachable: try again after a growing delay.
    void retryWhenOnline();
    // Whether the row waits in a list, is parked or put aside, or has a request in flight.
    bool isWaitingOrInFlight(const AutoFile::Ptr& row, bool countStopping = true) const;
    bool mayCreateRowFor(const std::string& remotePath) const;

    std::shared_ptr<platform::store::Store> coordinator_;
    std::shared_ptr<platform::store::Context> context_;
    std::unique_ptr<platform::SerialQueue> queue_;  // KavloAuQueue: device re-creation
    std::shared_ptr<platform::Reachability> reachability_;

    // Under the camera-upload mutex.
    bool paused_ = false;
    bool creatingDevice_ = false;
    bool deviceBlocked_ = false;

    std::atomic<std::int64_t> completed_{0}, completeBytes_{0}, total_{0}, totalBytes_{0};
    std::atomic<bool> wifiAndCellular_{false};

    // Store queue.
    bool cellularOnly_ = false;
    bool needsNewSession_ = false;
    bool offline_ = false;    // a request found no network; new ones wait for it
    int offlineRetries_ = 0;  // -1009 replies in a row while the network looked reachable
    bool offlineTimerArmed_ = false;
    bool parkTimerArmed_ = false;
    bool probeArmed_ = false;
    bool serviceUnreachable_ = false;  // the last requests got no reply at all
    int saveFailures_ = 0;             // failed saves of the store in a row
    StoreRetry saveRetry_;             // a failed save is tried again once the store can be written
    std::uint64_t taken_ = 0;          // replies of the service that took a request
    std::vector<std::shared_ptr<AUSimpleRequest>> uploads_, posts_, stopping_;
    std::vector<AutoFile::Ptr> queued_posts_, queued_uploads_;
    struct Delayed {
        AutoFile::Ptr row;
        bool upload = false;
        std::uint64_t id = 0;
        std::uint64_t takenAtFailure = 0;  // taken_ when the file failed
    };
    std::vector<Delayed> delayed_;
    std::vector<Delayed> held_;
    std::map<std::string, int> failures_;  // failed tries in a row, per remote path
    // Remote paths of rows whose body the service may hold already (sent in full without
    // a confirmation, or found unfinished at start): they are pre-checked until the
    // service says the content is not there, and only then sent.
    std::set<std::string> mayHoldBody_;
    // Content the service confirmed holding (a completed pre-check or upload), by MD5, and
    // when each file's pre-check went out, in confirmations heard: a file whose MD5 was
    // confirmed after its pre-check went out is pre-checked again before its body goes,
    // so the service copies it by hash instead of receiving the same content twice.
    std::uint64_t confirmations_ = 0;
    std::map<std::string, std::uint64_t> confirmedAt_;  // MD5 -> confirmations_ when heard
    std::map<std::string, std::uint64_t> checkedAt_;    // remote path -> confirmations_ at its pre-check
    // Waiting uploads whose content was confirmed since their pre-check go back to it.
    void checkAgainWhatWasConfirmed();
    // Files the service refused (a reply with an error status) and that wait for a
    // retry, by remote path, with the service's reason; told to the status model.
    std::map<std::string, RefusedFile> refused_;
    void noteRefusal(const AutoFile::Ptr& row, bool refused, long status, const std::optional<std::string>& reply);
    void publishRefused();
    std::uint64_t nextDelayId_ = 1;
    std::uint64_t generation_ = 0;                    // raised by every hard reset
    std::map<std::string, std::uint64_t> announced_;  // remote path -> generation of its QueueCreated
    std::shared_ptr<platform::HttpSession> session_;

    mutable std::mutex delegateMu_;
    std::shared_ptr<AUSimpleUploaderReadyDelegate> readyForMore_;

    // Reply bodies by task, filled on the delegate queue.
    std::mutex repliesMu_;
    std::map<std::uint64_t, std::optional<std::string>> replies_;
};

}  // namespace kavlo
