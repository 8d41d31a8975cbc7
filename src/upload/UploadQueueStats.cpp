/*
 * Keeps camera upload's counters and condition flags, turns them into numbered status snapshots
 * and runs the on/off switch. A report changes c_ under mu_, snapshotLocked() derives the status
 * from it, and complete() lets the lock go before post() sets the badge and notifies observers.
 * Switching on leads from setAutoUploadEnabled() through startDeviceCheck() to runDeviceCheck() on
 * a pool thread, which ends in commitAutoUploadToggle() unless the sign-in ended meanwhile. Stage
 * hooks are reached through onStages(), which queues them, so the switch does not wait for a
 * stage. mu_, hooksMu_ and checkMu_ are released before hooks, subscribers or alerts are called.
 */
#include "upload/UploadQueueStats.h"

#include <fmt/format.h>

#include <algorithm>

#include "client/KDeviceSettings.h"
#include "client/KavloChallenge.h"
#include "platform/Application.h"
#include "platform/Device.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/Log.h"
#include "platform/Notifications.h"
#include "upload/AUSimplePreparer.h"
#include "upload/AlertWait.h"
#include "upload/BGObject.h"
#include "upload/LocalNotificationManager.h"

namespace kavlo {

using platform::Value;

namespace {

// The keys are shared by userInfo() and fromUserInfo(), so writer and reader cannot drift apart.
// Observers that look a value up by its literal key depend on these spellings.
const char* kRemaining = "remaining";
const char* kRemainingBytes = "remainingbytes";
const char* kTotal = "total";
const char* kTotalBytes = "totalbytes";
const char* kChecking = "checking";
const char* kAccountLocked = "accountlocked";
const char* kAccountFull = "accountfull";
const char* kEnabled = "enabled";
const char* kStarting = "starting";
const char* kNoWifi = "nowifi";
const char* kFreeSpace = "freespaceproblem";
const char* kNoNetwork = "nonetworkconnection";
const char* kBatteryLow = "batterylow";

// A missing key and a null value both read as 0, so a partial dictionary still gives a usable
// status.
std::int64_t intOf(const Value::Dict& d, const char* key) {
    auto it = d.find(key);
    return it != d.end() && it->second ? it->second->intValue() : 0;
}

bool boolOf(const Value::Dict& d, const char* key) {
    auto it = d.find(key);
    return it != d.end() && it->second && it->second->boolValue();
}

// Called only after mu_ has been released, so the notification manager never runs under the
// model's lock.
void announce(CameraUploadMessageType code) {
    LocalNotificationManager::sharedNotificationManager().PushMessageType(code);
}

// For messages that need no answer: the button pressed is not looked at. Callers pass the
// untranslated text, which is localized here.
void okAlert(const std::string& title, const std::string& message) {
    ui::AlertRequest a;
    a.title = platform::localized(title);
    a.message = platform::localized(message);
    a.buttons = {platform::localized("Ok")};
    a.cancelIndex = 0;
    showAlert(std::move(a));
}

// "Device conflict" with Cancel (the cancel button) and two more buttons; answers the
// pressed button's index (0 for Cancel).
int conflictAlert(const std::string& format, const std::string& name, const std::string& third) {
    ui::AlertRequest a;
    a.title = platform::localized("Device conflict");
    // The name goes in after localization, so a translation may place "%@" wherever its grammar
    // needs it. Only the first "%@" is replaced; a text without one is shown as it is.
    std::string message = platform::localized(format);
    auto at = message.find("%@");
    if (at != std::string::npos) message.replace(at, 2, name);
    a.message = message;
    a.buttons = {platform::localized("Cancel"), platform::localized("Use this device"), platform::localized(third)};
    a.cancelIndex = 0;
    // Waits for the user, so this belongs on the device check's pool thread, with none of the
    // model's locks held.
    AlertAnswer answer = showAlertAndWait(std::move(a));
    // A cancelled alert is folded into 0, so callers need only one test for "do nothing": 1 is
    // "Use this device" and 2 is the third button.
    return answer.cancel ? 0 : answer.button;
}

}  // namespace

// ---- AutoUploadStatusInfo ----

Value::Dict AutoUploadStatusInfo::userInfo() const {
    return {
        {kRemaining, Value::integer(remaining)},
        {kRemainingBytes, Value::integer(remainingbytes)},
        {kTotal, Value::integer(total)},
        {kTotalBytes, Value::integer(totalbytes)},
        {kChecking, Value::boolean(checking)},
        {kAccountLocked, Value::boolean(accountlocked)},
        {kAccountFull, Value::boolean(accountfull)},
        {kEnabled, Value::boolean(enabled)},
        {kStarting, Value::boolean(starting)},
        {kNoWifi, Value::boolean(nowifi)},
        {kFreeSpace, Value::boolean(freespaceproblem)},
        {kNoNetwork, Value::boolean(nonetworkconnection)},
        {kBatteryLow, Value::boolean(batterylow)},
    };
}

// The inverse of userInfo(). A field added to the struct needs a line in both functions, otherwise
// it comes back with its default value after the trip through a notification.
AutoUploadStatusInfo AutoUploadStatusInfo::fromUserInfo(const Value::Dict& d) {
    AutoUploadStatusInfo s;
    s.remaining = intOf(d, kRemaining);
    s.remainingbytes = intOf(d, kRemainingBytes);
    s.total = intOf(d, kTotal);
    s.totalbytes = intOf(d, kTotalBytes);
    s.checking = boolOf(d, kChecking);
    s.accountlocked = boolOf(d, kAccountLocked);
    s.accountfull = boolOf(d, kAccountFull);
    s.enabled = boolOf(d, kEnabled);
    s.starting = boolOf(d, kStarting);
    s.nowifi = boolOf(d, kNoWifi);
    s.freespaceproblem = boolOf(d, kFreeSpace);
    s.nonetworkconnection = boolOf(d, kNoNetwork);
    s.batterylow = boolOf(d, kBatteryLow);
    return s;
}

// ---- the model ----

struct UploadQueueStats::StageQueue {
    // One serial queue serves both stages: a stop queued before a restart also runs before it,
    // whichever threads asked for them.
    platform::SerialQueue queue{"KavloUploadStatsQueue"};
};

UploadQueueStats::UploadQueueStats() : stages_(std::make_shared<StageQueue>()) {}

namespace {
// Lets shutdown() find the model without calling sharedStats(), which would create it and install
// its hooks just to close it again.
std::atomic<UploadQueueStats*> madeStats{nullptr};
}  // namespace

void UploadQueueStats::shutdown() {
    if (auto* s = madeStats.load()) s->stages_->queue.close();
}

UploadQueueStats& UploadQueueStats::sharedStats() {
    // Built once, under the language's guarantee for static locals, and never deleted. The hooks
    // and the battery observer below capture the raw pointer and rely on it staying valid until
    // the process ends.
    static UploadQueueStats* stats = [] {
        auto* s = new UploadQueueStats();
        madeStats = s;
        KDeviceSettings::installUploadStatsHooks({
            [s](bool on) { s->setAutoUploadEnabled(on); },
            [s](bool on) { s->setWifiAndCellularEnabled(on); },
        });
        BGObject::installUploaderStoppedHook([s](bool on) { s->setUploaderStopped(on); });
        // Read before the observer is added, so the first notification is compared with a real
        // answer and not with the default true.
        s->batteryOk_ = AutoUploadDeviceState::BatteryStateOk();
        // Static, so that the observer registration is held beyond this initializer.
        static auto battery = platform::NotificationCenter::defaultCenter().addObserver(
            platform::Device::kBatteryChangedNotification, [s](const platform::Notification&) { s->batteryChanged(); });
        return s;
    }();
    return *stats;
}

void UploadQueueStats::installChecksumQueueHooks(ChecksumQueueHooks hooks) {
    std::lock_guard lk(hooksMu_);
    // The set is replaced as a whole by a new const object. A stage call already queued holds its
    // own reference and still runs with the set it captured.
    checksumHooks_ = std::make_shared<const ChecksumQueueHooks>(std::move(hooks));
}

void UploadQueueStats::installUploaderHooks(UploaderHooks hooks) {
    std::lock_guard lk(hooksMu_);
    uploaderHooks_ = std::make_shared<const UploaderHooks>(std::move(hooks));
}

// Takes both hook sets as they are now and queues the call. The sets are captured when the call is
// made, not when it runs, so hooks installed later do not reach calls that are already waiting.
void UploadQueueStats::onStages(std::function<void(const ChecksumQueueHooks&, const UploaderHooks&)> call) {
    std::shared_ptr<const ChecksumQueueHooks> checksum;
    std::shared_ptr<const UploaderHooks> uploader;
    {
        std::lock_guard lk(hooksMu_);
        checksum = checksumHooks_;
        uploader = uploaderHooks_;
    }
    // A stage that has not installed its hooks is replaced by an empty set. The callbacks can then
    // take references without a null test, but must still test each function before calling it.
    if (!checksum) checksum = std::make_shared<const ChecksumQueueHooks>();
    if (!uploader) uploader = std::make_shared<const UploaderHooks>();
    stages_->queue.async([call = std::move(call), checksum, uploader] { call(*checksum, *uploader); });
}

void UploadQueueStats::drainStageCalls() {
    // An empty task is enough: on a serial queue its turn comes only after everything queued
    // earlier has finished.
    stages_->queue.sync([] {});
}

// Derives the posted status from the counters and the atomics; the caller holds mu_, so the
// counters belong together.
AutoUploadStatusInfo UploadQueueStats::snapshotLocked() const {
    AutoUploadStatusInfo s;
    s.remaining = c_.totalFiles - c_.completedFiles;
    // The bytes already sent of the file in flight count as done. With 1000 bytes in total, 400
    // completed and 150 sent of the current file, 450 remain.
    s.remainingbytes = c_.totalBytes - c_.completedBytes - c_.singleFileCompletedBytes;
    s.total = c_.totalFiles;
    s.totalbytes = c_.totalBytes;
    s.enabled = autoUploadEnabled_.load();
    s.starting = starting_.load();
    // Counters that say nothing remains are only the files handed over so far.
    s.checking = c_.checking || (s.enabled && !s.starting && !c_.rollChecked);
    s.accountlocked = c_.AccountLocked;
    s.accountfull = c_.AccountIsFull;
    s.nowifi = c_.CellularOnly;
    s.freespaceproblem = c_.freespaceproblem;
    s.nonetworkconnection = c_.NoNetworkConnection;
    // Derived from the switch as well as the battery: with camera upload off, a low battery is not
    // reported.
    s.batterylow = s.enabled && !batteryOk_.load();
    return s;
}

// Takes over the caller's lock and returns with it released, so a caller must not touch c_
// afterwards.
void UploadQueueStats::complete(std::unique_lock<std::mutex>& lock) {
    AutoUploadStatusInfo s = snapshotLocked();
    // Numbered under the same hold of mu_ that took the snapshot, so a higher number always means
    // newer contents. post() relies on this.
    const auto order = ++snapshots_;
    lock.unlock();
    post(s, order);
}

void UploadQueueStats::post(const AutoUploadStatusInfo& s, std::uint64_t order) {
    // Another thread's newer snapshot went out first: this one no longer holds, and posted
    // now it would leave the strip and the badge showing it until the next change.
    std::lock_guard posting(postMu_);
    // If snapshots 7 and 8 were taken and 8 was posted first, posted_ is 8 and 7 is dropped here.
    // The mutex is recursive, so an observer that reports back on this thread while being notified
    // can post again without blocking itself.
    if (order < posted_) return;
    posted_ = order;
    AutoUploadStatusInfo shown = s;
    // Only the remaining count is forced to 0 when camera upload is off, which also sets the badge
    // to 0; the other counters go out as they were taken.
    if (!shown.enabled) shown.remaining = 0;
    platform::Application::shared().setApplicationIconBadgeNumber(shown.remaining);
    platform::NotificationCenter::defaultCenter().post(kAutoUploadQueueChanged, nullptr, shown.userInfo());
}

// Posts the values it is given and leaves c_ alone, so the next report posts what the counters say
// again.
void UploadQueueStats::Push(std::int64_t remaining, std::int64_t remainingBytes, std::int64_t totalFiles,
                            std::int64_t totalBytes, bool checking, bool on, bool accountLocked, bool accountFull,
                            bool starting, bool cellOnly, bool freeSpace, bool noNetworkConnection) {
    std::uint64_t order = 0;
    {
        std::lock_guard lock(mu_);
        // Takes a number from the same sequence as the counter snapshots, so an older snapshot
        // still on its way cannot overwrite this status.
        order = ++snapshots_;
    }
    // Initialized by position: the order must follow the members of AutoUploadStatusInfo. Two
    // swapped flags would still compile, since they are all bool.
    post({remaining, remainingBytes, totalFiles, totalBytes, checking, on, accountLocked, accountFull, starting,
          cellOnly, freeSpace, noNetworkConnection},
         order);
}

// ---- lifecycle and switch ----

void UploadQueueStats::initialize() {
    // Read before taking the lock: the settings monitor is taken before this lock
    // elsewhere (the switch), never after it.
    const bool on = KDeviceSettings::AutoUpload();
    std::unique_lock lock(mu_);
    autoUploadEnabled_ = on;
    c_.AccountIsFull = false;
    c_.AccountLocked = false;
    c_.NoNetworkConnection = false;
    complete(lock);
    onStages([on](const ChecksumQueueHooks& q, const UploaderHooks& u) {
        // Library changes are observed only when the switch is on, while the uploader is asked for
        // its counters either way.
        if (on && q.observeLibraryChanges) q.observeLibraryChanges(true);
        if (u.push) u.push();
    });
}

void UploadQueueStats::AddAutoUploadStateSubscriber(const std::shared_ptr<AutoUploadStateSubscriber>& subscriber) {
    if (!subscriber) return;
    std::lock_guard lk(hooksMu_);
    // Compared by pointer: adding the same subscriber twice still gives one call per change.
    for (auto& s : subscribers_)
        if (s == subscriber) return;
    subscribers_.push_back(subscriber);
}

// Clears what was counted for the previous run: counters, the roll's state and the refused files.
// The account, network, free-space and stop flags describe conditions that outlast a switch and
// are kept.
void UploadQueueStats::resetCountersAndPost() {
    std::unique_lock lock(mu_);
    c_.totalFiles = c_.totalBytes = c_.completedFiles = c_.completedBytes = c_.singleFileCompletedBytes = 0;
    c_.rollChecked = false;
    c_.refused.clear();
    complete(lock);
}

void UploadQueueStats::turnOn() {
    resetCountersAndPost();
    // The counters have just been zeroed, so the uploader is asked to report its real ones, which
    // come back through updateQueue().
    onStages([](const ChecksumQueueHooks&, const UploaderHooks& u) {
        if (u.push) u.push();
    });
}

void UploadQueueStats::turnOff() {
    resetCountersAndPost();
}

void UploadQueueStats::setAutoUploadEnabled(bool on) {
    bool expected = !on;
    // Succeeds only if the value really changes, and for only one of several threads asking the
    // same. With camera upload already on, a call with true expects false, finds true and returns
    // without a second device check.
    if (!autoUploadEnabled_.compare_exchange_strong(expected, on)) return;  // already so
    std::vector<std::shared_ptr<AutoUploadStateSubscriber>> subscribers;
    {
        std::lock_guard lk(hooksMu_);
        // Copied so that the subscribers are called without hooksMu_, which adding a subscriber or
        // queuing a stage call takes as well.
        subscribers = subscribers_;
    }
    for (auto& s : subscribers) s->AutoUploadStateChanged(on);

    if (!on) {
        turnOff();
        platform::Application::shared().setMinimumBackgroundFetchInterval(platform::Application::kFetchIntervalNever);
        onStages([](const ChecksumQueueHooks& q, const UploaderHooks& u) {
            if (q.observeLibraryChanges) q.observeLibraryChanges(false);
            if (q.setStopped) q.setStopped(true);
            if (u.setPaused) u.setPaused(true);
        });
        return;
    }
    turnOn();
    // Must be set before startDeviceCheck(): the check's loop reads starting_ to tell whether a
    // newer switch-on still waits for its answer.
    starting_ = true;
    Push(0, 0, 0, 0, false, true, false, false, true, false, false, false);
    // The caller holds the settings monitor: the check runs elsewhere and this returns.
    startDeviceCheck();
}

bool UploadQueueStats::DeviceCheckRunning() const {
    std::lock_guard lk(checkMu_);
    return checkRunning_;
}

// Starts the check on the global pool, or leaves a note for the one already running, so two checks
// never ask the user at the same time.
void UploadQueueStats::startDeviceCheck() {
    {
        std::lock_guard lk(checkMu_);
        // Stored even when a check is running, so a repeat uses the sign-in of the latest
        // switch-on. The running check keeps the value it was given.
        checkSignIn_ = signInOfNow();
        if (checkRunning_) {
            checkAgain_ = true;
            return;
        }
        checkRunning_ = true;
    }
    platform::ConcurrentPool::global().async([this] {
        for (;;) {
            std::uint64_t signIn = 0;
            {
                std::lock_guard lk(checkMu_);
                signIn = checkSignIn_;
            }
            runDeviceCheck(signIn);
            // Held while the loop decides and clears checkRunning_. A switch-on therefore either
            // leaves its note before the decision or finds no check running and starts one; it
            // cannot fall between the two.
            std::lock_guard lk(checkMu_);
            // Switched on again after this check had already answered: check once more.
            const bool again = checkAgain_ && autoUploadEnabled_ && starting_;
            checkAgain_ = false;
            if (!again) {
                checkRunning_ = false;
                return;
            }
        }
    });
}

void UploadQueueStats::runDeviceCheck(std::uint64_t signIn) {
    // A plain logout after the switch-on clears the password the check's requests answer
    // with: their refusal then says nothing of the device, and camera upload is no less on.
    // Such a check ends without a word and starts nothing (the logout paused both stages);
    // the same user's next sign-in resumes them. The sign-in is the switch-on's, so a
    // logout before this thread runs counts too.
    auto signInEnded = [this, signIn] {
        // With no sign-in at the switch-on there is nothing that could have ended, so the check
        // goes on as usual.
        if (signIn == platform::AccountSession::kNone || signInGoesOn(signIn)) return false;
        KLOG("The sign-in ended during the device check: camera upload stays on for the next one");
        // Clears starting_ here because the callers return without reaching
        // commitAutoUploadToggle(), which otherwise does it. Posted statuses would go on saying
        // "starting".
        starting_ = false;
        return true;
    };
    const std::string stored = KDeviceSettings::AutoUploadDeviceName().value_or("");
    // A stored name shorter than 4, including none at all, is not worth asking about: the check
    // goes straight to prepare().
    if (deviceNameLength(stored) >= 4) {
        switch (AUSimplePreparer::checkDevice(stored)) {
            case DeviceCheck::Exists:
                if (signInEnded()) return;
                commitAutoUploadToggle(true);
                return;
            case DeviceCheck::Error:
                if (signInEnded()) return;
                // The service could not say: keep the stored device and try another time.
                okAlert("Unable to start camera upload",
                        "There was a network problem when enabling camera upload. Please try again later");
                commitAutoUploadToggle(false);
                return;
            case DeviceCheck::Gone:
                // The service no longer knows the device: the name is forgotten and the flow goes
                // on to prepare() below, as for a first switch-on.
                KDeviceSettings::setAutoUploadDeviceName("");
                break;
        }
    }
    auto result = AUSimplePreparer::prepare();
    // Comes before the alerts, so a logout that made the requests fail is not shown to the user as
    // a network problem.
    if (result->HasError && signInEnded()) return;
    if (result->HasError) {
        okAlert("Unable to start camera upload",
                "There was a network problem when enabling camera upload. Please try again later");
    } else if (result->AccountNeedsUpgrade()) {
        okAlert("Unable to start camera upload", "You need to upgrade your account to continue");
    } else if (result->singleDeviceQuestion) {
        int b = conflictAlert("There already exists a device named %@. \n\n Use this device or upgrade account",
                              result->deviceName, "Upgrade account");
        if (b != 0) result->commit(false);
    } else if (result->conflict()) {
        int b = conflictAlert("There already exists a device named %@. \n\n Use this device or create a new device",
                              result->deviceName, "Create new device");
        // "Use this device" takes over a device that exists already, so no creation is announced;
        // only the third button leads to createDevice().
        if (b == 1) {
            result->commit(false);
        } else if (b == 2) {
            // Evaluated left to right: nothing is committed without a valid name, and nothing is
            // announced unless the commit succeeded.
            if (result->ChoseValidDeviceName() && result->commit(false)) createDevice(*result, true);
        }
    } else if (result->commit(false)) {
        createDevice(*result, false);
    }
    // Whichever branch was taken, allIsGood() decides both whether the name is kept and whether
    // camera upload stays on. The name is stored before the sign-in test, so a logout at this
    // point does not lose it.
    if (result->allIsGood()) KDeviceSettings::setAutoUploadDeviceName(result->deviceName);
    // Asked again because the alerts above may have waited a long time for the user, and the
    // sign-in may have ended meanwhile.
    if (signInEnded()) return;
    commitAutoUploadToggle(result->allIsGood());
}

void UploadQueueStats::commitAutoUploadToggle(bool ok) {
    // Cleared for every outcome, including the early return below.
    starting_ = false;
    if (ok && !autoUploadEnabled_) {
        // Switched off while the check ran: the stages stay stopped.
        KLOG("Camera upload was switched off during the device check");
        return;
    }
    if (ok) {
        platform::Application::shared().setMinimumBackgroundFetchInterval(platform::Application::kFetchIntervalMinimum);
        // Both stages were stopped and paused when camera upload was last switched off. The check
        // is asked for last, once the stop and the pause have been lifted.
        onStages([](const ChecksumQueueHooks& q, const UploaderHooks& u) {
            if (q.observeLibraryChanges) q.observeLibraryChanges(true);
            if (q.setStopped) q.setStopped(false);
            if (u.Continue) u.Continue();
            if (q.check) q.check();
        });
        return;
    }
    // Cleared before the setting is written: if the setting's hook then calls
    // setAutoUploadEnabled(false), the exchange there finds nothing to change and returns.
    autoUploadEnabled_ = false;
    KDeviceSettings::SetAutoUpload(false);
    Push(0, 0, 0, 0, false, false, false, false, false, false, false, false);
}

void UploadQueueStats::createDevice(const PrepareResponse& result, bool conflict) {
    const std::string type = PrepareResponse::ClientType();
    // A copy taken under hooksMu_ and called without it, so the block may use the model. The event
    // below is recorded whether or not a block is installed.
    CreateDeviceBlock block = createDeviceBlock();
    if (block)
        block(result.remotePath(), type, result.deviceName);
    else
        KLOG("No create-device block installed; device folder of '{}' not created", result.deviceName);
    platform::Reporting::shared().record(
        {"event",
         "Device created",
         {{"type", type}, {"Conflict", conflict ? "yes" : "no"}, {"Device name", result.deviceName}}});
}

void UploadQueueStats::setCreateDeviceBlock(CreateDeviceBlock block) {
    std::lock_guard lk(hooksMu_);
    createDeviceBlock_ = std::move(block);
}

UploadQueueStats::CreateDeviceBlock UploadQueueStats::createDeviceBlock() const {
    std::lock_guard lk(hooksMu_);
    return createDeviceBlock_;
}

void UploadQueueStats::setWifiAndCellularEnabled(bool on) {
    // Kept here as well as handed on, so WifiAndCellularEnabled() answers even while no uploader
    // is installed.
    wifiAndCellular_ = on;
    onStages([on](const ChecksumQueueHooks&, const UploaderHooks& u) {
        if (u.setWifiAndCellularEnabled) u.setWifiAndCellularEnabled(on);
    });
}

void UploadQueueStats::retryUploads() {
    {
        std::lock_guard lk(mu_);
        // Lifted without a post; observers see the change with the next status. The flags are
        // cleared before the stages are restarted, so that a renewed refusal counts as a change to
        // on and is announced again.
        c_.AccountLocked = false;
        c_.AccountIsFull = false;
    }
    onStages([](const ChecksumQueueHooks& q, const UploaderHooks& u) {
        if (q.setStopped) q.setStopped(false);
        if (u.Continue) u.Continue();
        if (q.check) q.check();
    });
}

// ---- reports ----

void UploadQueueStats::updateQueue(std::int64_t totalFiles, std::int64_t totalBytes, std::int64_t completedFiles,
                                   std::int64_t completedBytes) {
    std::unique_lock lock(mu_);
    c_.totalFiles = totalFiles;
    c_.totalBytes = totalBytes;
    c_.completedFiles = completedFiles;
    c_.completedBytes = completedBytes;
    complete(lock);
}

void UploadQueueStats::SetSingleFileState(std::int64_t sentBytes, std::int64_t /*totalBytes*/) {
    std::unique_lock lock(mu_);
    // updateQueue() leaves this value alone, so the reporter has to bring it back to 0 when a file
    // moves into completedBytes. Otherwise a finished file of 300 bytes would be subtracted twice,
    // 600 in all. A 0 is stored without a post and shows in the next snapshot.
    c_.singleFileCompletedBytes = sentBytes;
    if (sentBytes >= 1) complete(lock);
}

void UploadQueueStats::setChecking(bool on) {
    std::unique_lock lock(mu_);
    c_.checking = on;
    // Only a starting check clears this. A check that ends does not mark the roll as checked
    // through; that takes setRollChecked(true).
    if (on) c_.rollChecked = false;
    complete(lock);
}

void UploadQueueStats::setRollChecked(bool on) {
    std::unique_lock lock(mu_);
    c_.rollChecked = on;
    complete(lock);
}

void UploadQueueStats::setFreespaceproblem(bool on) {
    std::unique_lock lock(mu_);
    c_.freespaceproblem = on;
    complete(lock);
}

void UploadQueueStats::setStoreUnwritable(const std::string& which, bool on) {
    std::unique_lock lock(mu_);
    auto& stores = c_.unwritable;
    const bool was = !stores.empty();
    const auto at = std::find(stores.begin(), stores.end(), which);
    // Returns when the store is already in the wanted state, so a name is in the list at most once
    // and at() below is valid whenever it is erased.
    if (on == (at != stores.end())) return;
    if (on)
        stores.push_back(which);
    else
        stores.erase(at);
    const bool now = !stores.empty();
    // Only the step between no store and some store counts. "CM" on posts and alerts; "AU" on and
    // "CM" off change the list silently; "AU" off empties it and posts that camera upload goes on.
    if (was == now) return;
    platform::log::system(now ? "Camera upload is paused: a store cannot be written"
                              : "Camera upload goes on: its stores can be written");
    // Releases mu_, so the alert below is shown without it. The status has no key for this
    // condition: observers ask storeUnwritable() when the post arrives.
    complete(lock);
    // Told once for a run of failures, in words a person can act on.
    if (now)
        okAlert("Camera upload is paused",
                "The device's storage cannot be written. Camera upload goes on by itself as soon as it can.");
}

bool UploadQueueStats::storeUnwritable() const {
    std::lock_guard lock(mu_);
    return !c_.unwritable.empty();
}

void UploadQueueStats::setCellularOnly(bool on) {
    std::unique_lock lock(mu_);
    if (c_.CellularOnly == on) return;
    c_.CellularOnly = on;
    complete(lock);
}

void UploadQueueStats::setNoNetworkConnection(bool on) {
    std::unique_lock lock(mu_);
    c_.NoNetworkConnection = on;
    complete(lock);
}

void UploadQueueStats::setRefusedFiles(std::vector<RefusedFile> files) {
    std::unique_lock lock(mu_);
    // Compares names, reasons and order, so the same files in another order count as a change. The
    // post does not carry the list; observers fetch it with refusedFiles().
    if (c_.refused == files) return;
    c_.refused = std::move(files);
    complete(lock);
}

std::vector<RefusedFile> UploadQueueStats::refusedFiles() const {
    std::lock_guard lock(mu_);
    return c_.refused;
}

void UploadQueueStats::setAccountIsFull(bool on) {
    std::unique_lock lock(mu_);
    // Only the step from off to on is announced, so repeated refusals by a full account give one
    // notification.
    const bool changedToOn = on && !c_.AccountIsFull;
    c_.AccountIsFull = on;
    // The steps of complete() written out, because the announcement goes between releasing the
    // lock and posting. The number is already taken, so a newer status posted during the
    // announcement wins over this one.
    AutoUploadStatusInfo s = snapshotLocked();
    const auto order = ++snapshots_;
    lock.unlock();
    if (changedToOn) announce(CameraUploadMessageType::AccountFull);
    post(s, order);
}

void UploadQueueStats::setAccountLocked(bool on) {
    std::unique_lock lock(mu_);
    // Follows setAccountIsFull(): announced once per change to on, outside the lock and before the
    // post.
    const bool changedToOn = on && !c_.AccountLocked;
    c_.AccountLocked = on;
    AutoUploadStatusInfo s = snapshotLocked();
    const auto order = ++snapshots_;
    lock.unlock();
    if (changedToOn) announce(CameraUploadMessageType::AccountLocked);
    post(s, order);
}

// Shared by both stop flags, with the member pointer choosing which one. An announcement needs
// both stages stopped and files left, so it comes when the second flag goes on; clearing a flag
// never announces.
void UploadQueueStats::stopFlagChanged(bool Counters::*flag, bool on) {
    // The battery rule reads only the device; asked before the lock is taken.
    const bool batteryOk = AutoUploadDeviceState::BatteryStateOk();
    bool batteryStop = false, queueStop = false;
    {
        std::lock_guard lk(mu_);
        if (c_.*flag == on) return;
        c_.*flag = on;
        const bool bothStopped = c_.ChecksummerStopped && c_.UploaderStopped;
        // With 10 files in total and 7 completed there is something left to tell about; with 10 of
        // 10 the stages stopped because they were done.
        const bool filesLeft = c_.totalFiles > c_.completedFiles;
        batteryStop = !batteryOk && bothStopped && filesLeft;
        // A locked or full account has its own announcement, so the general "stopped" message is
        // held back for it. A low battery takes precedence over both below.
        queueStop = !c_.AccountLocked && !c_.AccountIsFull && bothStopped && filesLeft;
    }
    if (batteryStop)
        announce(CameraUploadMessageType::BatteryLow);
    else if (queueStop)
        announce(CameraUploadMessageType::UploadStopped);
}

void UploadQueueStats::batteryChanged() {
    const bool ok = AutoUploadDeviceState::BatteryStateOk();
    // Battery notifications also arrive for changes that leave the rule's answer as it was; these
    // end here. The new answer is stored before the snapshot, which reads batteryOk_.
    if (batteryOk_.exchange(ok) == ok) return;
    std::unique_lock lock(mu_);
    complete(lock);
    if (!ok || !autoUploadEnabled_.load()) return;
    // Plugged in or charged again: what the rule stopped goes on now, as when the
    // network comes back, rather than at the next activation.
    onStages([](const ChecksumQueueHooks& q, const UploaderHooks& u) {
        if (u.resume) u.resume();
        if (q.resume) q.resume();
    });
}

void UploadQueueStats::setChecksummerStopped(bool on) {
    stopFlagChanged(&Counters::ChecksummerStopped, on);
}

void UploadQueueStats::setUploaderStopped(bool on) {
    stopFlagChanged(&Counters::UploaderStopped, on);
}

// ---- queries ----

bool UploadQueueStats::AccountBlockedUpload() const {
    // Each query reads under its own short hold of mu_, so two calls in a row may see different
    // states; a posted status gives values that belong together. mu_ is not recursive: code that
    // already holds it must read c_ directly.
    std::lock_guard lk(mu_);
    return c_.AccountIsFull || c_.AccountLocked;
}
bool UploadQueueStats::UploaderStopped() const {
    std::lock_guard lk(mu_);
    return c_.UploaderStopped;
}
bool UploadQueueStats::ChecksummerStopped() const {
    std::lock_guard lk(mu_);
    return c_.ChecksummerStopped;
}
std::int64_t UploadQueueStats::remainingFiles() const {
    std::lock_guard lk(mu_);
    // The plain difference, not forced to 0 when camera upload is off as it is in post().
    return c_.totalFiles - c_.completedFiles;
}
std::int64_t UploadQueueStats::totalFiles() const {
    std::lock_guard lk(mu_);
    return c_.totalFiles;
}
std::int64_t UploadQueueStats::completedFiles() const {
    std::lock_guard lk(mu_);
    return c_.completedFiles;
}
bool UploadQueueStats::CellularOnly() const {
    std::lock_guard lk(mu_);
    return c_.CellularOnly;
}
bool UploadQueueStats::freespaceproblem() const {
    std::lock_guard lk(mu_);
    return c_.freespaceproblem;
}
bool UploadQueueStats::NoNetworkConnection() const {
    std::lock_guard lk(mu_);
    return c_.NoNetworkConnection;
}
bool UploadQueueStats::AccountLocked() const {
    std::lock_guard lk(mu_);
    return c_.AccountLocked;
}
bool UploadQueueStats::AccountIsFull() const {
    std::lock_guard lk(mu_);
    return c_.AccountIsFull;
}

}  // namespace kavlo
