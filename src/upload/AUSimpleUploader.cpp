#include "upload/AUSimpleUploader.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include "client/KDeviceSettings.h"
#include "client/KavloChallenge.h"
#include "client/KavloUtil.h"
#include "client/Whitelabel.h"
#include "files/File.h"
#include "platform/Environment.h"
#include "platform/Log.h"
#include "platform/Notifications.h"
#include "upload/AUSimplePreparer.h"
#include "upload/ChecksumQueue.h"
#include "upload/LocalNotificationManager.h"
#include "upload/StoreWrites.h"
#include "upload/UploadQueueStats.h"

namespace kavlo {

namespace fs = std::filesystem;
using platform::store::Fetch;

std::shared_ptr<AUSimpleUploaderReadyDelegate> AUSimpleUploader::checksumQueueAsDelegate(ChecksumQueue& q) {
    // The checksum queue lives for the process, so nothing owns it.
    return std::shared_ptr<AUSimpleUploaderReadyDelegate>(&q, [](AUSimpleUploaderReadyDelegate*) {});
}

// Forwards the session's callbacks to the engine while it lives.
class AUSimpleUploader::SessionDelegate : public platform::SessionDelegate {
public:
    explicit SessionDelegate(std::weak_ptr<AUSimpleUploader> engine) : engine_(std::move(engine)) {}

    void didReceiveChallenge(const std::shared_ptr<platform::HttpSession>&,
                             const std::shared_ptr<platform::HttpTask>& task,
                             const std::shared_ptr<platform::AuthenticationChallenge>& challenge) override {
        // The first challenge from the service gets the stored credentials for this
        // request while the sign-in it was sent in goes on, and is cancelled after a
        // logout; a repeated one is left to default handling, so that its 401 reaches
        // the decisions and logs the user out instead of asking again and again.
        auto e = engine_.lock();
        answerUploadChallenge(challenge, e ? e->signInOfTask(task) : platform::AccountSession::kNone);
    }
    void didReceiveData(const std::shared_ptr<platform::HttpSession>&, const std::shared_ptr<platform::HttpTask>& task,
                        const platform::Bytes& data) override {
        if (auto e = engine_.lock()) e->taskData(task, data);
    }
    void didFinishDownloadingToURL(const std::shared_ptr<platform::HttpSession>&,
                                   const std::shared_ptr<platform::HttpTask>& task,
                                   const std::string& location) override {
        if (auto e = engine_.lock()) e->taskDownloaded(task, location);
    }
    void didSendBodyData(const std::shared_ptr<platform::HttpSession>&, const std::shared_ptr<platform::HttpTask>&,
                         std::int64_t, std::int64_t totalBytesSent, std::int64_t totalBytesExpectedToSend) override {
        UploadQueueStats::sharedStats().SetSingleFileState(totalBytesSent, totalBytesExpectedToSend);
    }
    void didCompleteWithError(const std::shared_ptr<platform::HttpSession>&,
                              const std::shared_ptr<platform::HttpTask>& task,
                              const platform::OptError& error) override {
        if (auto e = engine_.lock()) e->taskCompleted(task, error);
    }

private:
    std::weak_ptr<AUSimpleUploader> engine_;
};

namespace {
std::atomic<AUSimpleUploader*> madeUploader{nullptr};
}  // namespace

std::shared_ptr<AUSimpleUploader> AUSimpleUploader::sharedUploader() {
    // Kept for the process and never destroyed: its queues may still run while the
    // process exits (unless shutdown() ended them).
    static std::shared_ptr<AUSimpleUploader>& shared = *[] {
        KSYSLOG("{} ", "sharedUploader_block_invoke");
        // The camera-upload mutex and the checksum queue exist before the engine.
        ChecksumQueue::sharedQueue();
        auto* made = new std::shared_ptr<AUSimpleUploader>(new AUSimpleUploader());
        madeUploader = made->get();
        return made;
    }();
    static std::once_flag started;
    std::call_once(started, [] {
        shared->initialize();
        ChecksumQueue::installUploaderConnector(
            [](ChecksumQueue& q) -> std::shared_ptr<ChecksumQueueFilesReadyDelegate> {
                auto u = sharedUploader();
                u->setReadyForMoreDelegate(checksumQueueAsDelegate(q));
                return u;
            });
        std::weak_ptr<AUSimpleUploader> weak = shared;
        UploadQueueStats::sharedStats().installUploaderHooks({
            .push =
                [weak] {
                    if (auto u = weak.lock()) u->push();
                },
            .Continue =
                [weak] {
                    if (auto u = weak.lock()) u->Continue();
                },
            .setPaused =
                [weak](bool on) {
                    if (auto u = weak.lock()) u->setPaused(on);
                },
            .setWifiAndCellularEnabled =
                [weak](bool on) {
                    if (auto u = weak.lock()) u->setWifiAndCellularEnabled(on);
                },
            .resume =
                [weak] {
                    if (auto u = weak.lock(); u && !u->paused()) u->releaseParked();
                },
        });
    });
    return shared;
}

AUSimpleUploader::AUSimpleUploader() {
    setOwnerIdentifier("Uploader");
    queue_ = std::make_unique<platform::SerialQueue>("KavloAuQueue");
    wifiAndCellular_ = KDeviceSettings::WifiAndCellular();
    openStore();
}

void AUSimpleUploader::shutdown() {
    auto* self = madeUploader.load();
    if (!self) return;
    self->setPaused(true);
    if (self->reachability_) self->reachability_->stopNotifier();
    std::shared_ptr<platform::HttpSession> session;
    self->onStoreQueue([&] {
        session = self->session_;
        self->letSessionGo(true);
    });
    // Replies of the cancelled requests are decided on the store queue, still open here.
    if (session) session->delegateQueue().close();
    self->queue_->close();
    if (self->context_) self->context_->closeQueue();
}

AUSimpleUploader::~AUSimpleUploader() {
    if (reachability_) reachability_->stopNotifier();
    if (session_) session_->invalidateAndCancel();
}

// ---- store ----

std::string AUSimpleUploader::persistentStorePath() const {
    return platform::Sandbox::documents() + "/" + kStoreFileName;
}

void AUSimpleUploader::openStore() {
    platform::store::OpenOptions options;
    options.seedResource = kSeedResource;
    options.renewDamaged = true;  // a damaged file is kept aside and made anew, once
    auto opened = platform::store::Store::open(persistentStorePath(), autoFileStoreModel(), options);
    if (!opened) {
        KSYSLOG("{} Persistence fail - 1", __func__);
        // Rows cannot be kept: work from an empty store in memory's stead, so nothing
        // is uploaded twice within this run and the next start tries the file again.
        auto fallback =
            platform::store::Store::open(platform::Sandbox::tmp() + "/" + kStoreFileName, autoFileStoreModel());
        if (!fallback) return;
        coordinator_ = *fallback;
    } else {
        coordinator_ = *opened;
    }
    context_ = platform::store::Context::make(coordinator_, platform::store::Context::Kind::Private, "AU");
}

void AUSimpleUploader::store(std::function<void()> work) {
    if (!context_) return;
    std::weak_ptr<AUSimpleUploader> weak = std::static_pointer_cast<AUSimpleUploader>(shared_from_this());
    context_->perform([weak, work = std::move(work)] {
        if (weak.lock()) work();
    });
}

void AUSimpleUploader::onStoreQueue(const std::function<void()>& work) {
    if (context_) context_->performAndWait(work);
}

std::uint64_t AUSimpleUploader::signInOfTask(const std::shared_ptr<platform::HttpTask>& task) {
    std::uint64_t signIn = platform::AccountSession::kNone;
    onStoreQueue([&] {
        bool upload = false;
        if (auto r = RequestFromTask(task, &upload)) signIn = r->signIn;
    });
    return signIn;
}

bool AUSimpleUploader::save() {
    if (!context_) return false;
    if (saveCameraUploadStore(*context_, "AU")) {
        if (std::exchange(saveFailures_, 0) > 0) {
            KLOG("The camera-upload store can be written again");
            // What waited for it goes now (not from inside this save's caller).
            std::weak_ptr<AUSimpleUploader> weak = std::static_pointer_cast<AUSimpleUploader>(shared_from_this());
            store([weak] {
                if (auto self = weak.lock()) self->processQueues();
            });
        }
        return true;
    }
    ++saveFailures_;
    armSaveRetry();
    return false;
}

void AUSimpleUploader::armSaveRetry() {
    KLOG("The camera-upload store cannot be written: no request goes until it can");
    std::weak_ptr<AUSimpleUploader> weak = std::static_pointer_cast<AUSimpleUploader>(shared_from_this());
    saveRetry_.arm(persistentStorePath(), saveFailures_, [weak] {
        if (auto self = weak.lock())
            self->store([self] {
                if (self->save()) self->processQueues();
            });
    });
}

void AUSimpleUploader::pushCounters() {
    UploadQueueStats::sharedStats().updateQueue(total_, totalBytes_, completed_, completeBytes_);
}

std::vector<AutoFile::Ptr> AUSimpleUploader::GetFilesNot(const char* state) {
    auto r = context_->fetch(Fetch<AutoFile>().where(AutoFile::kState != std::string(state)));
    if (!r) return {};
    return *r;
}

std::int64_t AUSimpleUploader::GetIncompleteCount() {
    auto r = context_->count(Fetch<AutoFile>().where(AutoFile::kState != std::string(AutoFileState::completed)));
    return r ? static_cast<std::int64_t>(*r) : 0;
}

bool AUSimpleUploader::ContainsUpload(const std::string& checksum) {
    auto r = context_->fetchFirst(Fetch<AutoFile>().where(AutoFile::kChecksum == checksum));
    return r && *r;
}

void AUSimpleUploader::delete_all_the_things() {
    // A few hundred rows at a time, each part saved before the next is read, so that a
    // large store is never held in memory whole. The last part is left to the caller's
    // save; a part that cannot be saved ends it (the rows stay, as after any failed save).
    constexpr std::size_t kRowsPerPart = 512;
    for (;;) {
        auto r = context_->fetch(Fetch<AutoFile>().limit(kRowsPerPart));
        if (!r) {
            KSYSLOG("Error for entity listing {}", r.error().description);
            return;
        }
        for (const auto& row : *r) context_->deleteObject(row);
        if (r->size() < kRowsPerPart || !saveCameraUploadStore(*context_, "AU")) return;
    }
}

// Both recounts are the store's count and sum of `size`, unsaved changes included. The
// store keeps them current through its saves, so a recount after every reply costs no
// read of the rows.
void AUSimpleUploader::recountTotal() {
    auto r = context_->aggregate(Fetch<AutoFile>(), AutoFile::kSize);
    total_ = r ? r->count : 0;
    totalBytes_ = r ? r->sum : 0;
}

void AUSimpleUploader::recountCompleted() {
    auto r = context_->aggregate(Fetch<AutoFile>().where(AutoFile::kState == std::string(AutoFileState::completed)),
                                 AutoFile::kSize);
    completed_ = r ? r->count : 0;
    completeBytes_ = r ? r->sum : 0;
}

// ---- flags ----

void AUSimpleUploader::setPaused(bool on) {
    std::lock_guard lock(CameraUploadMutex());
    paused_ = on;
}

bool AUSimpleUploader::paused() const {
    std::lock_guard lock(CameraUploadMutex());
    return paused_;
}

bool AUSimpleUploader::CreatingDevice() const {
    std::lock_guard lock(CameraUploadMutex());
    return creatingDevice_;
}

void AUSimpleUploader::setCreatingDevice(bool on) {
    std::lock_guard lock(CameraUploadMutex());
    creatingDevice_ = on;
}

std::int64_t AUSimpleUploader::queuedRequests() const {
    return static_cast<std::int64_t>(queued_posts_.size() + queued_uploads_.size() + delayed_.size() + held_.size());
}

std::int64_t AUSimpleUploader::backlog() const {
    // A file that fails while the service takes other requests may be refused for good:
    // counted, a handful of them would fill the hand-over for ever.
    auto failing = [this](const std::vector<Delayed>& list) {
        return std::count_if(list.begin(), list.end(), [this](const Delayed& d) { return d.takenAtFailure == taken_; });
    };
    return static_cast<std::int64_t>(queued_posts_.size() + queued_uploads_.size()) + failing(delayed_) +
           failing(held_);
}

std::int64_t AUSimpleUploader::RemainingQueueCount() const {
    std::lock_guard lock(CameraUploadMutex());
    return total_ - completed_;
}

bool AUSimpleUploader::NoMoreBackgroundTime() const {
    if (!backgroundTaskStarted()) return false;
    const double left = remainingTime();
    return left > 0 && left < 20.0;
}

bool AUSimpleUploader::isWIFI() const {
    return reachability_ && reachability_->isReachableViaWiFi();
}

bool AUSimpleUploader::isWAN() const {
    return reachability_ && reachability_->isReachableViaWWAN();
}

void AUSimpleUploader::setReadyForMoreDelegate(std::shared_ptr<AUSimpleUploaderReadyDelegate> delegate) {
    std::lock_guard lock(delegateMu_);
    readyForMore_ = std::move(delegate);
}

std::shared_ptr<AUSimpleUploaderReadyDelegate> AUSimpleUploader::ReadyForMoreDelegate() const {
    std::lock_guard lock(delegateMu_);
    return readyForMore_;
}

// ---- session ----

std::shared_ptr<platform::HttpSession> AUSimpleUploader::session() {
    if (!session_) {
        auto config = platform::SessionConfiguration::defaultSessionConfiguration();
        config.allowsCellularAccess = wifiAndCellular_;
        config.timeoutIntervalForRequest =
            std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(kRequestTimeout));
        config.HTTPMaximumConnectionsPerHost = kConnectionsPerHost;
        session_ = platform::HttpSession::create(
            config, std::make_shared<SessionDelegate>(std::static_pointer_cast<AUSimpleUploader>(shared_from_this())),
            "KavloAuSessionQueue");
    }
    return session_;
}

void AUSimpleUploader::letSessionGo(bool cancel) {
    if (!session_) return;
    if (cancel)
        session_->invalidateAndCancel();
    else
        session_->finishTasksAndInvalidate();
    session_.reset();
}

// ---- scheduling ----

void AUSimpleUploader::processQueues() {
    if (CreatingDevice()) return;
    if (activeRequests() == 0 && queuedRequests() == 0) {
        if (total_ < 1 && totalBytes_ < 1) return;
        save();
        recountCompleted();
        recountTotal();
        return;
    }
    if (NoMoreBackgroundTime()) {
        if (activeRequests() == 0 && backgroundTaskStarted()) {
            save();
            endBackgroundUpdateTask();
        }
        return;
    }
    {
        std::lock_guard lock(CameraUploadMutex());
        if (paused_ || deviceBlocked_) return;
    }
    if (!AutoUploadDeviceState::BatteryStateOk()) return;
    auto& stats = UploadQueueStats::sharedStats();
    if (stats.AccountBlockedUpload()) return;
    if (stats.UploaderStopped()) stats.setUploaderStopped(false);
    if (cellularOnly_ && !wifiAndCellular_) {
        if (isWAN()) {
            stats.setCellularOnly(true);
            return;
        }
        stats.setCellularOnly(false);
    }
    if (needsNewSession_) {
        if (activeRequests() == 0) {
            needsNewSession_ = false;
            letSessionGo(false);
        } else {
            KLOG("Not pushing queue. Need new session and {} uploads remain", activeRequests());
            return;
        }
    }
    // Without a network every start would fail at once: wait for it to come back.
    if (offline_) return;
    // Nothing goes while the store cannot keep what the service answers.
    if (saveFailures_ > 0) return;
    checkAgainWhatWasConfirmed();
    if (posts_.size() < 2 && !queued_posts_.empty()) {
        auto row = queued_posts_.front();
        queued_posts_.erase(queued_posts_.begin());
        auto r = AUSimpleRequest::initWithFile(row);
        // A row deleted meanwhile starts nothing and takes no place among the requests.
        if (r->startPostingInSession(session())) {
            posts_.push_back(r);
            checkedAt_[row->remotePath()] = confirmations_;
        }
    }
    if (uploads_.empty() && !queued_uploads_.empty()) {
        auto row = queued_uploads_.front();
        queued_uploads_.erase(queued_uploads_.begin());
        auto r = AUSimpleRequest::initWithFile(row);
        if (r->startUploadingInSession(session())) uploads_.push_back(r);
    }
}

void AUSimpleUploader::checkAgainWhatWasConfirmed() {
    if (confirmedAt_.empty()) return;
    std::vector<AutoFile::Ptr> again;
    std::erase_if(queued_uploads_, [&](const AutoFile::Ptr& row) {
        if (!row || row->isDeleted()) return false;
        auto confirmed = confirmedAt_.find(row->checksum());
        if (confirmed == confirmedAt_.end()) return false;
        auto checked = checkedAt_.find(row->remotePath());
        if (checked != checkedAt_.end() && checked->second >= confirmed->second) return false;
        again.push_back(row);
        return true;
    });
    // First in line: the pre-check that lets the service copy by hash.
    for (auto it = again.rbegin(); it != again.rend(); ++it) {
        KLOG("Content of {} was confirmed since its pre-check: checking again", (*it)->remotePath());
        (*it)->setState(AutoFileState::checksummed);
        queued_posts_.insert(queued_posts_.begin(), *it);
    }
}

void AUSimpleUploader::releaseHeld() {
    // Each row goes back once, to one list: a file already waiting elsewhere (handed
    // over again meanwhile) keeps that place.
    auto back = [this](const AutoFile::Ptr& row, bool upload) {
        if (!row || row->isDeleted() || isWaitingOrInFlight(row, false)) return;
        requeue(row, upload);
    };
    auto held = std::move(held_);
    held_.clear();
    for (const auto& h : held) back(h.row, h.upload);
    auto stopping = std::move(stopping_);
    stopping_.clear();
    for (const auto& r : stopping) {
        if (!r->File || r->File->isDeleted()) continue;
        // An upload whose body went out in full may be stored already: its pre-check
        // comes first. One cut short is sent again.
        if (!r->isUpload || r->BodySent()) {
            if (r->isUpload) mayHoldBody_.insert(r->File->remotePath());
            r->File->setState(AutoFileState::checksummed);
            back(r->File, false);
        } else {
            r->File->setState(AutoFileState::posted);
            back(r->File, true);
        }
    }
}

void AUSimpleUploader::releaseParked() {
    store([this] {
        releaseHeld();
        if (queuedRequests() >= 1 && !backgroundTaskStarted()) beginBackgroundUpdateTask();
        processQueues();
    });
}

void AUSimpleUploader::Continue() {
    {
        std::lock_guard lock(CameraUploadMutex());
        paused_ = false;
        deviceBlocked_ = false;
    }
    store([this] {
        // Parked files and requests put aside at the end of background time go again;
        // each file keeps its count of failures.
        releaseHeld();
        if (RemainingQueueCount() == 0 && queuedRequests() == 0) return;
        if (queuedRequests() >= 1 && !backgroundTaskStarted()) beginBackgroundUpdateTask();
        processQueues();
    });
}

void AUSimpleUploader::setWifiAndCellularEnabled(bool on) {
    onStoreQueue([&] {
        const bool before = wifiAndCellular_.exchange(on);
        needsNewSession_ = before != on;
        if (cellularOnly_ && on) {
            cellularOnly_ = false;
            UploadQueueStats::sharedStats().setCellularOnly(false);
            processQueues();
            return;
        }
        if (isWIFI()) processQueues();
    });
}

void AUSimpleUploader::push() {
    onStoreQueue([&] {
        pushCounters();
        if (!refused_.empty()) publishRefused();
    });
}

void AUSimpleUploader::setupReachability() {
    reachability_ = platform::Reachability::reachabilityForInternetConnection();
    std::weak_ptr<AUSimpleUploader> weak = std::static_pointer_cast<AUSimpleUploader>(shared_from_this());
    reachability_->reachableBlock = [weak](const std::shared_ptr<platform::Reachability>& r) {
        auto self = weak.lock();
        if (!self) return;
        const auto status = r->currentReachabilityStatus();
        self->store([self, status] {
            if (status == platform::NetworkStatus::ReachableViaWiFi) {
                self->cellularOnly_ = false;
                UploadQueueStats::sharedStats().setCellularOnly(false);
                KLOG("ReachableB by wifi");
            } else if (status == platform::NetworkStatus::ReachableViaWWAN) {
                KLOG("ReachableB by cell");
            } else {
                KLOG("ReachableB but how?");
            }
            // The network is back: what waited for it, and files parked after repeated
            // failures, go now.
            self->offline_ = false;
            self->offlineRetries_ = 0;
            self->releaseHeld();
            self->processQueues();
            UploadQueueStats::sharedStats().setNoNetworkConnection(false);
        });
    };
    reachability_->unreachableBlock = [](const std::shared_ptr<platform::Reachability>&) {
        KLOG("Unreachable");
        UploadQueueStats::sharedStats().setNoNetworkConnection(true);
    };
    reachability_->reachabilityChanged = [weak](const std::shared_ptr<platform::Reachability>& r) {
        auto self = weak.lock();
        if (!self) return;
        const auto status = r->currentReachabilityStatus();
        self->store([self, status] {
            switch (status) {
                case platform::NetworkStatus::ReachableViaWiFi:
                    self->cellularOnly_ = false;
                    UploadQueueStats::sharedStats().setCellularOnly(false);
                    KLOG("Reachability by wifi");
                    break;
                case platform::NetworkStatus::ReachableViaWWAN:
                    KLOG("Reachability by cell");
                    break;
                default:
                    KLOG("Reachability NO...");
                    break;
            }
        });
    };
    reachability_->startNotifier();
}

// ---- start, background end, reset ----

void AUSimpleUploader::initialize() {
    struct Missing {
        std::string name, remotePath;
        std::int64_t size;
    };
    std::vector<Missing> again;
    onStoreQueue([&] {
        if (!context_) return;
        recountCompleted();
        recountTotal();
        auto rows = context_->fetch(Fetch<AutoFile>().where(AutoFile::kState != std::string(AutoFileState::completed)));
        if (!rows) {
            KSYSLOG("WAT ERROR {}", rows.error().description);
        } else {
            for (const auto& row : *rows) {
                if (row->name().empty()) KSYSLOG("\n\nFOUND INVALID \n\n");
                const auto& path = row->remotePath();
                const auto slashes = path.rfind("//");
                if (slashes != std::string::npos && slashes >= 7) {
                    KSYSLOG("Deleting invalid item {} {} {}", path, slashes, 2);
                    context_->deleteObject(row);
                    continue;
                }
                const std::string& state = row->state();
                if (state == AutoFileState::checksummed || state == AutoFileState::posting ||
                    state == AutoFileState::posted || state == AutoFileState::uploading) {
                    // An upload may have reached the service before the process ended
                    // (a row set back to its pre-check after a whole body keeps no sign
                    // of it): the row is pre-checked until the service says the content
                    // is not there, so content it confirmed is never sent again.
                    row->setState(AutoFileState::checksummed);
                    mayHoldBody_.insert(row->remotePath());
                    queued_posts_.push_back(row);
                } else if (state == AutoFileState::existsError || state == AutoFileState::initial) {
                    // The copy is unusable: keep the row and have the file copied again.
                    row->setState(AutoFileState::initial);
                    again.push_back({row->name(), row->remotePath(), row->size()});
                }
            }
        }
        save();
        recountCompleted();
        recountTotal();
        // The status model shows what the store holds from the start, not "up to date".
        pushCounters();
    });
    for (const auto& m : again) handleExistsFail(m.name, m.size, std::nullopt, m.remotePath);
    setupReachability();
    std::weak_ptr<AUSimpleUploader> weak = std::static_pointer_cast<AUSimpleUploader>(shared_from_this());
    setCleanupBloc([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->onStoreQueue([&] {
            for (const auto& r : self->posts_) self->stopping_.push_back(r);
            for (const auto& r : self->uploads_) self->stopping_.push_back(r);
            self->uploads_.clear();
            self->posts_.clear();
            self->letSessionGo(true);
        });
    });
}

void AUSimpleUploader::performHardReset() {
    onStoreQueue([&] {
        queued_posts_.clear();
        queued_uploads_.clear();
        uploads_.clear();
        posts_.clear();
        // Requests put aside at the end of background time belong to rows deleted here.
        stopping_.clear();
        delayed_.clear();
        held_.clear();
        failures_.clear();
        mayHoldBody_.clear();
        confirmedAt_.clear();
        checkedAt_.clear();
        refused_.clear();
        publishRefused();
        serviceUnreachable_ = false;
        ++generation_;
        saveFailures_ = 0;
        letSessionGo(true);
        completeBytes_ = 0;
        completed_ = 0;
        total_ = 0;
        totalBytes_ = 0;
        cellularOnly_ = isWAN();
        if (context_) {
            delete_all_the_things();
            // Saved now: rows deleted here must not come back at the next start.
            save();
        }
        pushCounters();
    });
}

AUSimpleUploader::Snapshot AUSimpleUploader::snapshot() {
    Snapshot s;
    onStoreQueue([&] {
        s = {posts_.size(),   uploads_.size(), queued_posts_.size(), queued_uploads_.size(), stopping_.size(),
             delayed_.size(), held_.size(),    session_ != nullptr,  needsNewSession_,       cellularOnly_};
    });
    return s;
}

}  // namespace kavlo
