#pragma once
// The process-wide status model of camera upload and its on/off switch.
//
// The checksum queue, the camera uploader and the background-task object report counters
// and conditions here; the model keeps them under one lock, sets the application badge
// to the files still to upload and posts every change as "au_queue_changed" with an
// AutoUploadStatusInfo, on the reporting thread, after the lock is released (observers
// move to the main thread before touching views and may call back into the model).
//
// Switching on (from KDeviceSettings::SetAutoUpload only) runs the device check on a
// global queue: it confirms the stored device or registers one, asking the user through
// alerts on the main loop, then starts both stages or switches camera upload off again.
// Nothing the switch does on the caller's thread waits for the main loop or for a stage:
// the caller holds the settings monitor. Calls into the two stages go through one serial
// queue of the model, in order.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Value.h"

namespace kavlo {

class PrepareResponse;

inline constexpr const char* kAutoUploadQueueChanged = "au_queue_changed";

// The user info of every "au_queue_changed": always all thirteen keys.
struct AutoUploadStatusInfo {
    std::int64_t remaining = 0;       // "remaining": files left when camera upload is on, else 0
    std::int64_t remainingbytes = 0;  // "remainingbytes"
    std::int64_t total = 0;           // "total"
    std::int64_t totalbytes = 0;      // "totalbytes"
    bool checking = false;            // "checking": a check runs, or (on, not starting) the roll is not checked through
    bool enabled = false;             // "enabled"
    bool accountlocked = false;       // "accountlocked"
    bool accountfull = false;         // "accountfull"
    bool starting = false;            // "starting"
    bool nowifi = false;              // "nowifi"
    bool freespaceproblem = false;    // "freespaceproblem"
    bool nonetworkconnection = false;  // "nonetworkconnection"
    bool batterylow = false;           // "batterylow": on, and the battery rule stops both stages

    platform::Value::Dict userInfo() const;
    // Reads a posted user info (a missing key reads 0 or NO).
    static AutoUploadStatusInfo fromUserInfo(const platform::Value::Dict& info);
    bool operator==(const AutoUploadStatusInfo&) const = default;
};

// A file the service refused, with the reason it gave; it waits for a retry.
struct RefusedFile {
    std::string name;
    std::string reason;
    bool operator==(const RefusedFile&) const = default;
};

class AutoUploadStateSubscriber {
public:
    virtual ~AutoUploadStateSubscriber() = default;
    virtual void AutoUploadStateChanged(bool on) = 0;
};

class UploadQueueStats {
public:
    // The instance, created once; it installs itself as KDeviceSettings' status hooks.
    static UploadQueueStats& sharedStats();

    // What the model asks of the checksum queue; installed by the checksum queue.
    struct ChecksumQueueHooks {
        std::function<void(bool)> setStopped;
        std::function<void()> check;  // Check: with a completion that does nothing
        // Register (YES) or unregister (NO) assetsChanged: for the photo-library-changed notification.
        std::function<void(bool)> observeLibraryChanges;
        std::function<void()> resume;  // continue a loop the battery rule ended, unless stopped
    };
    // What the model asks of the camera uploader; installed by the uploader.
    struct UploaderHooks {
        std::function<void()> push;  // report the counters again through updateQueue
        std::function<void()> Continue;
        std::function<void(bool)> setPaused;
        std::function<void(bool)> setWifiAndCellularEnabled;
        std::function<void()> resume;  // start what waits, as when the network comes back (unless paused)
    };
    void installChecksumQueueHooks(ChecksumQueueHooks hooks);
    void installUploaderHooks(UploaderHooks hooks);

    // ---- lifecycle and switch ----
    // Once, from the camera-upload screen: reads the switch, clears the account and
    // network flags, posts, and has the uploader report its counters.
    void initialize();
    void AddAutoUploadStateSubscriber(const std::shared_ptr<AutoUploadStateSubscriber>& subscriber);
    // Only KDeviceSettings::SetAutoUpload sends this.
    void setAutoUploadEnabled(bool on);
    bool AutoUploadEnabled() const { return autoUploadEnabled_.load(); }
    bool Starting() const { return starting_.load(); }
    // A device check is under way (from switching on until its last post).
    bool DeviceCheckRunning() const;
    // Ends switching on: starts both stages, or switches camera upload off again.
    void commitAutoUploadToggle(bool ok);
    // Announces a device registered on the account: the create-device block and a
    // "Device created" analytics event.
    void createDevice(const PrepareResponse& result, bool conflict);
    // (remote path, device type, device name); installed by the application at start.
    using CreateDeviceBlock = std::function<void(const std::string& remotePath, const std::string& deviceType,
                                                 const std::string& deviceName)>;
    void setCreateDeviceBlock(CreateDeviceBlock block);
    CreateDeviceBlock createDeviceBlock() const;
    // Keeps the cellular permission and hands it to the uploader; no post.
    void setWifiAndCellularEnabled(bool on);
    bool WifiAndCellularEnabled() const { return wifiAndCellular_.load(); }
    // From a tap on the status strip: lifts the account flags and restarts both stages.
    void retryUploads();

    // Posts one status: remaining files, remaining bytes, total files, total bytes, then
    // checking, on, account locked, account full, starting, waiting for Wi-Fi, free-space
    // problem, no network. Sets the badge first.
    void Push(std::int64_t remaining, std::int64_t remainingBytes, std::int64_t totalFiles, std::int64_t totalBytes,
              bool checking, bool on, bool accountLocked, bool accountFull, bool starting, bool cellOnly,
              bool freeSpace, bool noNetworkConnection);
    void turnOn();
    void turnOff();

    // ---- reports ----
    void updateQueue(std::int64_t totalFiles, std::int64_t totalBytes, std::int64_t completedFiles,
                     std::int64_t completedBytes);
    void SetSingleFileState(std::int64_t sentBytes, std::int64_t totalBytes);  // posts only when sent >= 1
    // A check that starts sets "checking" (and the roll counts as not checked through).
    void setChecking(bool on);
    // The checksum queue checked the whole roll and handed over every file it could read
    // (YES), or the roll may hold photos it has not seen (NO). Until the roll is checked
    // through while camera upload is on, every post says "checking": nothing counted
    // remaining does not mean that nothing is missing.
    void setRollChecked(bool on);
    void setFreespaceproblem(bool on);
    // A camera-upload store (`which`: "CM", "AU") could not be written (on) or was saved
    // (off). While any cannot, camera upload is paused and the strip says so; the first
    // of a run shows the alert "Camera upload is paused". Posts only on a change.
    void setStoreUnwritable(const std::string& which, bool on);
    bool storeUnwritable() const;
    void setCellularOnly(bool on);  // posts only on a change
    // Set when requests fail with no reply at all (and by the reachability monitor);
    // cleared by any reply of the service and any report that the network is back.
    void setNoNetworkConnection(bool on);
    // The files that wait only for a retry after the service refused them, by name with
    // the service's reason (the camera-upload screen names them); posts on a change.
    void setRefusedFiles(std::vector<RefusedFile> files);
    std::vector<RefusedFile> refusedFiles() const;
    void setAccountIsFull(bool on);
    void setAccountLocked(bool on);
    // The device's battery changed: posts when the battery rule's answer changed, and a
    // rule that holds again resumes both stages at once (while camera upload is on).
    void batteryChanged();
    void setChecksummerStopped(bool on);  // never posts; may announce a stop
    void setUploaderStopped(bool on);     // never posts; may announce a stop

    // ---- queries (under the lock) ----
    bool AccountBlockedUpload() const;
    bool UploaderStopped() const;
    bool ChecksummerStopped() const;
    std::int64_t remainingFiles() const;
    std::int64_t totalFiles() const;
    std::int64_t completedFiles() const;
    bool CellularOnly() const;
    bool freespaceproblem() const;
    bool NoNetworkConnection() const;
    bool AccountLocked() const;
    bool AccountIsFull() const;

    // Blocks until every stage call queued so far has run. Tests and shutdown.
    void drainStageCalls();
    // The end of the process: the stage calls queued so far run, later ones are dropped
    // and the stage queue's thread ends. Nothing when the model was never made.
    static void shutdown();

private:
    UploadQueueStats();
    struct Counters {
        std::int64_t totalFiles = 0, totalBytes = 0, completedFiles = 0, completedBytes = 0;
        std::int64_t singleFileCompletedBytes = 0;
        bool freespaceproblem = false, UploaderStopped = false, ChecksummerStopped = false, checking = false;
        bool AccountLocked = false, AccountIsFull = false, CellularOnly = false, NoNetworkConnection = false;
        bool rollChecked = false;  // cleared when camera upload is switched and when a check starts
        std::vector<RefusedFile> refused;
        std::vector<std::string> unwritable;  // the stores that cannot be written
    };
    AutoUploadStatusInfo snapshotLocked() const;        // mu_ held
    void complete(std::unique_lock<std::mutex>& lock);  // snapshot, unlock, post
    // Posts a snapshot taken `order`-th (under mu_), unless a later one was posted already.
    void post(const AutoUploadStatusInfo& info, std::uint64_t order);
    void stopFlagChanged(bool Counters::*flag, bool on);
    void resetCountersAndPost();
    void startDeviceCheck();
    void runDeviceCheck(std::uint64_t signIn);
    void onStages(std::function<void(const ChecksumQueueHooks&, const UploaderHooks&)> call);

    mutable std::mutex mu_;  // the counters and flags; never held across a call
    Counters c_;
    std::uint64_t snapshots_ = 0;  // snapshots taken so far (mu_ held)
    // Snapshots are posted after mu_ is let go, so two threads may post theirs in the other
    // order: the posts are made one at a time, and one older than the last posted is dropped.
    std::recursive_mutex postMu_;
    std::uint64_t posted_ = 0;  // the order of the last snapshot posted (postMu_ held)
    std::atomic<bool> autoUploadEnabled_{false};
    std::atomic<bool> starting_{false};
    std::atomic<bool> wifiAndCellular_{false};
    std::atomic<bool> batteryOk_{true};  // the battery rule's last answer
    // One device check at a time: switching on again while one runs lets that one
    // decide, and it runs once more when its answer came too early for the new switch.
    mutable std::mutex checkMu_;
    bool checkRunning_ = false;
    bool checkAgain_ = false;
    // The sign-in of the latest switch-on, taken when it was asked: a logout that comes
    // before the check's thread runs ends that sign-in as surely as one during its requests.
    std::uint64_t checkSignIn_ = 0;

    mutable std::mutex hooksMu_;  // subscribers, the block and the stage hooks
    std::vector<std::shared_ptr<AutoUploadStateSubscriber>> subscribers_;
    CreateDeviceBlock createDeviceBlock_;
    std::shared_ptr<const ChecksumQueueHooks> checksumHooks_;
    std::shared_ptr<const UploaderHooks> uploaderHooks_;
    struct StageQueue;
    std::shared_ptr<StageQueue> stages_;
};

}  // namespace kavlo
