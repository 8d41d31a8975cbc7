#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <limits>
#include <utility>

#include "client/KDeviceSettings.h"
#include "client/KavloUtil.h"
#include "files/File.h"
#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/Environment.h"
#include "platform/Log.h"
#include "platform/Notifications.h"
#include "platform/ui/Alerts.h"
#include "upload/AssetUtil.h"
#include "upload/BGObject.h"
#include "upload/ChecksumQueue.h"
#include "upload/StoreWrites.h"
#include "upload/UploadQueueStats.h"

namespace kavlo {

namespace {

std::mutex& connectorMutex() {
    static std::mutex mu;
    return mu;
}
ChecksumQueue::UploaderConnector& connector() {
    static ChecksumQueue::UploaderConnector c;
    return c;
}

double secondsSince(platform::MonoTime t) {
    return std::chrono::duration<double>(platform::clock().monotonic() - t).count();
}

// Walks the assets of the saved-photos groups in library order until `visit` sets its
// stop flag, waiting for the library's callbacks (which come on another thread).
// Answers the error of a failed group enumeration.
platform::OptError walkSavedPhotos(
    platform::AssetsLibrary& lib,
    const std::function<void(const platform::GroupPtr&, const platform::AssetPtr&, bool& stop)>& visit) {
    struct Walk {
        std::mutex mu;
        bool finished = false;
        platform::OptError error;
        platform::Semaphore done;
    };
    auto walk = std::make_shared<Walk>();
    auto finish = [walk](platform::OptError error) {
        std::lock_guard lock(walk->mu);
        if (walk->finished) return;
        walk->finished = true;
        walk->error = std::move(error);
        walk->done.signal();
    };
    // `visit` is called only before the walk is finished, while the caller still waits.
    lib.enumerateGroups(
        platform::AssetsGroup::kGroupSavedPhotos,
        [walk, finish, &visit](const platform::GroupPtr& group, bool* stopGroups) {
            {
                std::lock_guard lock(walk->mu);
                if (walk->finished) return;
            }
            if (!group) return finish(std::nullopt);
            bool stop = false;
            group->enumerateAssets(false, [&](const platform::AssetPtr& asset, std::size_t, bool* stopAssets) {
                visit(group, asset, stop);
                if (stop) *stopAssets = true;
            });
            if (stop) {
                *stopGroups = true;
                finish(std::nullopt);
            }
        },
        [finish](const platform::Error& e) { finish(e); });
    walk->done.wait();
    std::lock_guard lock(walk->mu);
    return walk->error;
}

}  // namespace

std::mutex& CameraUploadMutex() {
    static std::mutex mu;
    return mu;
}

void ChecksumQueue::installUploaderConnector(UploaderConnector c) {
    std::lock_guard lock(connectorMutex());
    connector() = std::move(c);
}

ChecksumQueue::ChecksumQueue() : library_(platform::AssetsLibrary::create()) {
    queue_ = std::make_unique<platform::SerialQueue>("md5queue");
    // The hand-over of every loop: connect the uploader when none is connected, then hand
    // the files over.
    DefaultFilesReadyBlock =
        [this](const std::optional<std::vector<std::shared_ptr<ProcessedAsset>>>& files) -> std::int64_t {
        auto delegate = connectedDelegate();
        if (!delegate) return 0;
        return delegate->FilesReady(files);
    };
    // The status model stops, checks and watches the library through these.
    UploadQueueStats::sharedStats().installChecksumQueueHooks({
        .setStopped = [this](bool on) { setStopped(on); },
        .check = [this] { Check([](bool) {}); },
        .observeLibraryChanges =
            [this](bool on) {
                std::lock_guard lock(libraryMu_);
                libraryObserver_.reset();
                if (on)
                    libraryObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
                        platform::PhotoLibrary::kChangedNotification,
                        [this](const platform::Notification&) { assetsChanged(); });
            },
        .resume =
            [this] {
                if (!stopped() && aborted()) Continue();
            },
    });
}

// ---- flags ----

bool ChecksumQueue::flag(const bool& f) const {
    std::lock_guard lock(CameraUploadMutex());
    return f;
}
void ChecksumQueue::setFlag(bool& f, bool on) {
    std::lock_guard lock(CameraUploadMutex());
    f = on;
}
bool ChecksumQueue::running() const {
    return flag(running_);
}
void ChecksumQueue::setRunning(bool on) {
    setFlag(running_, on);
}
bool ChecksumQueue::aborted() const {
    return flag(aborted_);
}
void ChecksumQueue::setAborted(bool on) {
    setFlag(aborted_, on);
}
bool ChecksumQueue::stopped() const {
    return flag(stopped_);
}
void ChecksumQueue::setStopped(bool on) {
    setFlag(stopped_, on);
}
bool ChecksumQueue::hardreset() const {
    return flag(hardreset_);
}
void ChecksumQueue::setHardreset(bool on) {
    setFlag(hardreset_, on);
}
bool ChecksumQueue::nofreespace() const {
    return flag(nofreespace_);
}
void ChecksumQueue::setNofreespace(bool on) {
    setFlag(nofreespace_, on);
}

bool ChecksumQueue::testAndSetRunning() {
    std::lock_guard lock(CameraUploadMutex());
    if (running_) {
        continueAgain_ = true;
        return false;
    }
    running_ = true;
    return true;
}

bool ChecksumQueue::testAndSetRunningForCheck() {
    std::lock_guard lock(CameraUploadMutex());
    if (running_) {
        checkAgain_ = true;
        return false;
    }
    running_ = true;
    return true;
}

double ChecksumQueue::seconds() const {
    std::lock_guard lock(rateMu_);
    return seconds_;
}
double ChecksumQueue::bytes() const {
    std::lock_guard lock(rateMu_);
    return bytes_;
}
void ChecksumQueue::setCopyRate(double bytes, double seconds) {
    std::lock_guard lock(rateMu_);
    bytes_ = bytes;
    seconds_ = seconds;
}

void ChecksumQueue::setFilesReadyDelegate(std::shared_ptr<ChecksumQueueFilesReadyDelegate> delegate) {
    std::lock_guard lock(delegateMu_);
    filesReadyDelegate_ = std::move(delegate);
}

std::shared_ptr<ChecksumQueueFilesReadyDelegate> ChecksumQueue::FilesReadyDelegate() const {
    std::lock_guard lock(delegateMu_);
    return filesReadyDelegate_;
}

std::shared_ptr<ChecksumQueueFilesReadyDelegate> ChecksumQueue::connectedDelegate() {
    if (auto d = FilesReadyDelegate()) return d;
    UploaderConnector c;
    {
        std::lock_guard lock(connectorMutex());
        c = connector();
    }
    if (!c) return nullptr;
    auto d = c(*this);
    if (d) setFilesReadyDelegate(d);
    return d;
}

std::shared_ptr<platform::AssetsLibrary> ChecksumQueue::library() {
    std::lock_guard lock(libraryMu_);
    if (!library_) library_ = platform::AssetsLibrary::create();
    return library_;
}

// ---- background task ----

void ChecksumQueue::beginBackgroundUpdateTask() {
    if (backgroundUpdateTask_.load() != platform::Application::kInvalidBackgroundTask) return;
    platform::log::system(fmt::format("{} ", __func__));
    UploadQueueStats::sharedStats().setChecksummerStopped(false);
    auto id = platform::Application::shared().beginBackgroundTask([this] { endBackgroundUpdateTask(); });
    backgroundUpdateTask_.store(id);
}

void ChecksumQueue::endBackgroundUpdateTask() {
    auto id = backgroundUpdateTask_.exchange(platform::Application::kInvalidBackgroundTask);
    if (id == platform::Application::kInvalidBackgroundTask) return;
    platform::log::system(fmt::format("{} ", __func__));
    UploadQueueStats::sharedStats().setChecksummerStopped(true);
    stopRunning();
    platform::Application::shared().endBackgroundTask(id);
}

double ChecksumQueue::backgroundTimeRemaining() const {
    return platform::Application::shared().backgroundTimeRemaining();
}

// ---- check ----

void ChecksumQueue::assetsChanged() {
    Check([](bool) {});
}

void ChecksumQueue::Check(std::function<void(bool)> completion) {
    auto& stats = UploadQueueStats::sharedStats();
    if (platform::PhotoLibrary::authorizationStatus() == platform::AuthorizationStatus::Denied ||
        stats.AccountBlockedUpload()) {
        // The roll cannot be checked: it may hold photos not yet seen.
        stats.setRollChecked(false);
        if (completion) completion(true);
        return;
    }
    if (!testAndSetRunningForCheck()) {
        // Made when the run ends; until then the roll is not checked through.
        stats.setRollChecked(false);
        if (completion) completion(true);
        return;
    }
    stats.setChecking(true);
    stats.setChecksummerStopped(false);
    stats.setFreespaceproblem(false);
    {
        // Unreadable assets are tried again from this check on.
        std::lock_guard lock(skippedMu_);
        skipped_.clear();
    }
    platform::log::system("MD5     Check called");
    auto start = platform::clock().monotonic();
    auto* self = this;
    queue_->async([self, completion = std::move(completion), start] { self->CheckCameraRoll(completion, start); });
}

void ChecksumQueue::CheckCameraRoll(std::function<void(bool)> completion, platform::MonoTime start) {
    beginBackgroundUpdateTask();
    auto context = GetContext();
    if (!context) {
        // Without its store the queue cannot tell what was handed over already: every
        // photo would be announced (and counted) for nothing, again at each check.
        storeUnavailable();
        UploadQueueStats::sharedStats().setChecking(false);
        stopRunning();
        endBackgroundUpdateTask();
        if (completion) completion(true);
        return;
    }
    // Open again: what paused camera upload for the store is over (a save failing later
    // says so again).
    if (openFailed_.exchange(false)) UploadQueueStats::sharedStats().setStoreUnwritable("CM", false);
    auto lib = library();
    // The new assets are kept as positions in the group's list; their listed records
    // (and upload paths) are made a part at a time as they are recorded, so a first check
    // of a large camera roll never holds a record for every photo at once.
    struct Listing {
        platform::GroupPtr group;
        std::vector<std::uint32_t> fresh;  // newest first
        std::string groupId;
        std::optional<DistinctPathAssigner> paths;
        std::size_t next = 0;
    };
    auto listing = std::make_shared<Listing>();
    std::size_t walked = 0;
    double walkSeconds = 0;
    std::string groupName;
    filesBeingWritten_ = false;
    if (auto group = AssetUtil::CameraRollForAssetLibrary(lib)) {
        auto listed = ListedGroup::CreateWithAssetGroup(group);
        groupName = listed->Name;
        listing->groupId = listed->PersistentID;
        listing->group = group;
        filesBeingWritten_ = group->filesBeingWritten() > 0;
        auto t1 = platform::clock().monotonic();
        {
            // Without a readable store every asset counts as new; the uploader's pre-check
            // keeps content the service holds from being sent again.
            auto known = context ? AssetUtil::GetCache(*context) : std::unordered_set<std::string>();
            group->enumerateAssets(true, [&](const platform::AssetPtr& asset, std::size_t index, bool*) {
                ++walked;
                if (!asset || known.count(knownAssetKey(asset->url(), asset->info().filename))) return;
                listing->fresh.push_back(static_cast<std::uint32_t>(index));
            });
        }
        walkSeconds = secondsSince(t1);
        if (!listing->fresh.empty()) {
            // Same-named photos get distinct upload paths, never one another asset holds.
            listing->paths.emplace(
                static_cast<std::size_t>(group->numberOfAssets()),
                [group](std::size_t i) { return group->assetAtIndex(i); },
                context ? GetClaimedPaths(*context) : std::vector<PathClaim>());
        }
    }
    const std::size_t count = listing->fresh.size();
    KLOG("Checked {} files in {:.2f}s for {} ({} new files)", walked, walkSeconds, groupName, count);

    auto& stats = UploadQueueStats::sharedStats();
    auto* self = this;
    const bool nothingNew = count == 0;
    if (nothingNew) {
        listing.reset();
        ProcessQueue(DefaultFilesReadyBlock);
        stats.setChecking(false);
    } else {
        platform::Reporting::shared().record({"event",
                                              "New files for upload detected",
                                              {{"Checked files", std::to_string(walked)},
                                               {"New files", std::to_string(count)},
                                               {"Time used for checking", fmt::format("{}", float(walkSeconds))}}});
        platform::Application::shared().setApplicationIconBadgeNumber(static_cast<std::int64_t>(count));
        AssetParts parts = [listing]() mutable {
            std::vector<std::shared_ptr<ListedAsset>> part;
            if (!listing) return part;
            const std::size_t to = std::min(listing->fresh.size(), listing->next + kAssetsPerSave);
            for (std::size_t i = listing->next; i < to; ++i)
                if (auto asset = listing->group->assetAtIndex(listing->fresh[i]))
                    part.push_back(ListedAsset::CreateWithAsset(asset, listing->groupId));
            listing->next = to;
            listing->paths->assign(part);
            if (to == listing->fresh.size()) listing.reset();  // all listed: the group is let go
            return part;
        };
        listing.reset();
        recordAssets(std::move(parts), [self, count] {
            platform::log::system(fmt::format("AddAssets Comitted {} new files", count));
            self->ProcessQueue(self->DefaultFilesReadyBlock);
            UploadQueueStats::sharedStats().setChecking(false);
        });
    }
    if (completion) completion(nothingNew);
    platform::log::system(fmt::format("MD5     Check completed in {:.2f}s", secondsSince(start)));
    if (!running()) endBackgroundUpdateTask();
}

void ChecksumQueue::AddAssets(std::vector<std::shared_ptr<ListedAsset>> assets, std::function<void()> completion) {
    auto all = std::make_shared<std::vector<std::shared_ptr<ListedAsset>>>(std::move(assets));
    std::size_t from = 0;
    recordAssets(
        [all, from]() mutable {
            const std::size_t to = std::min(all->size(), from + kAssetsPerSave);
            std::vector<std::shared_ptr<ListedAsset>> part(std::make_move_iterator(all->begin() + std::ptrdiff_t(from)),
                                                           std::make_move_iterator(all->begin() + std::ptrdiff_t(to)));
            from = to;
            return part;
        },
        std::move(completion));
}

void ChecksumQueue::recordAssets(AssetParts parts, std::function<void()> completion) {
    auto* self = this;
    queue_->async([self, parts = std::move(parts), completion = std::move(completion)]() mutable {
        self->beginBackgroundUpdateTask();
        UploadQueueStats::sharedStats().setChecksummerStopped(false);
        auto context = self->GetContext();
        // The assets with a row, by the hash of the URL text: those at the start and those
        // recorded since. A match is confirmed in the store, so the set keeps no URL.
        const std::hash<std::string> hash;
        std::unordered_set<std::size_t> ids;
        if (context)
            context->performAndWait([&] {
                auto t = platform::clock().monotonic();
                for (const auto& id : self->GetAssetIdsInContext(*context)) ids.insert(hash(id));
                KLOG("Got {} assets already from db in {:.2f} seconds", ids.size(), secondsSince(t));
            });
        auto hasRow = [&](const std::string& assetId) {  // on the store's queue
            if (!ids.count(hash(assetId))) return false;
            auto row = context->fetchFirst(store::Fetch<ChecksumItem>().where(ChecksumItem::kAssetid == assetId));
            return !row || *row;  // a failed lookup keeps the asset from being recorded twice
        };
        // The uploader records its rows before any of these files can be handed over;
        // without an uploader the rows wait and are announced at their hand-over. Both
        // stores take the assets a few hundred at a time, each part saved before the
        // next, so that neither holds a whole camera roll of unsaved rows at once.
        auto delegate = self->connectedDelegate();
        for (auto part = parts(); !part.empty(); part = parts()) {
            if (context)
                context->performAndWait([&] {
                    for (const auto& a : part) {
                        if (hasRow(a->AssetID)) continue;
                        if (a->Name.empty()) {
                            platform::log::system(
                                fmt::format("New asset does not have a name. Deffering processing ID:{}", a->AssetID));
                            continue;
                        }
                        context->insert<ChecksumItem>()->Update(*a);
                        ids.insert(hash(a->AssetID));
                    }
                });
            if (delegate) delegate->QueueCreated(part);
            if (context) context->performAndWait([&] { self->saveStore(*context); });
        }
        parts = nullptr;
        self->endBackgroundUpdateTask();
        if (completion) completion();
    });
}

// ---- loop ----

void ChecksumQueue::Continue() {
    if (!testAndSetRunning()) return;
    UploadQueueStats::sharedStats().setChecksummerStopped(false);
    setAborted(false);
    ProcessQueue(DefaultFilesReadyBlock);
}

void ChecksumQueue::ReadyForMore(std::int64_t queueSize) {
    numQueued_.store(queueSize);
    Continue();
}

void ChecksumQueue::ProcessQueue(FilesReadyBlock block) {
    if (stopped()) {
        stopRunning();
        UploadQueueStats::sharedStats().turnOff();
        return;
    }
    if (backgroundTimeRemaining() < kLeastBackgroundTime) {
        platform::log::system(fmt::format("{} Not starting due to low time", __func__));
        stopRunning();
        return;
    }
    beginBackgroundUpdateTask();
    setRunning(true);
    auto* self = this;
    queue_->async([self, block = std::move(block)] { self->ChecksumLoop(block); });
}

std::vector<ChecksumItem::Ptr> ChecksumQueue::getFiles(std::size_t max, platform::store::Context& context) {
    // Each pass walks the rows in store order and takes those below its limit. A pass
    // never needs more than `max` rows of its own, since at most the rows already taken
    // come back again, so each fetches only that many instead of the whole store.
    std::vector<ChecksumItem::Ptr> selected;
    for (std::int64_t limit : {100, 500, 0}) {
        platform::store::Fetch<ChecksumItem> fetch;
        if (limit != 0) fetch.where(ChecksumItem::kSize < limit * 1000000);
        auto rows = context.fetch(fetch.limit(max));
        if (!rows) {
            platform::log::system(fmt::format("error getting files : {}", rows.error().description));
            return {};
        }
        for (const auto& row : *rows) {
            if (selected.size() >= max) return selected;
            if (std::find(selected.begin(), selected.end(), row) == selected.end()) selected.push_back(row);
        }
        if (selected.size() >= max) break;
    }
    return selected;
}

void ChecksumQueue::endLoop(bool abort) {
    if (abort) setAborted(true);
    stopRunning();
    endBackgroundUpdateTask();
}

bool ChecksumQueue::stopRunning() {
    bool reset = false, checkAgain = false;
    {
        std::lock_guard lock(CameraUploadMutex());
        running_ = false;
        reset = std::exchange(hardreset_, false);
        checkAgain = std::exchange(checkAgain_, false) && !stopped_;
    }
    // A hard reset asked for while a check or the loop ran is carried out as the run
    // ends, whichever way it ends. Left pending, it would empty the store under the next
    // run, after that run's scan had recorded its assets and announced them to the
    // uploader, and those files would never be copied or handed over.
    if (reset) clearStore();
    // A check refused because this run was on is made now (unless camera upload was
    // stopped meanwhile). Dropped, the camera roll would not be scanned until some later
    // trigger: after a hard reset (a new login) the wiped store would leave every file
    // unknown and unsent. It goes behind the work on this queue, so the run has ended
    // before the check starts.
    if (checkAgain) {
        auto* self = this;
        queue_->async([self] { self->Check([](bool) {}); });
    }
    return checkAgain;
}

void ChecksumQueue::clearStore() {
    auto context = GetContext();
    if (!context) return;
    context->performAndWait([&] {
        delete_all_the_things(*context);
        saveCameraUploadStore(*context, "CM");
    });
}

void ChecksumQueue::carryOutHardReset() {
    stopRunning();
    endBackgroundUpdateTask();
}

void ChecksumQueue::holdCopy(const std::string& fileName) {
    std::lock_guard lock(copiesMu_);
    heldCopies_.insert(fileName);
}

void ChecksumQueue::releaseCopy(const std::string& fileName) {
    std::lock_guard lock(copiesMu_);
    if (auto it = heldCopies_.find(fileName); it != heldCopies_.end()) heldCopies_.erase(it);
}

bool ChecksumQueue::holdsCopy(const std::string& fileName) const {
    std::lock_guard lock(copiesMu_);
    return heldCopies_.count(fileName) > 0;
}

bool ChecksumQueue::deleteCopyUnlessHeld(const std::string& path, bool* held) {
    const std::string name = path.substr(path.find_last_of('/') + 1);
    // Under the lock, so the loop cannot take hold of the name between the test and the delete.
    std::lock_guard lock(copiesMu_);
    if (heldCopies_.count(name)) {
        if (held) *held = true;
        return false;
    }
    if (held) *held = false;
    return KavloUtil::deleteFile(path);
}

namespace {
// The names a batch holds in the upload cache, let go when the batch is over (handed
// over, or the loop ended).
class CopyHolds {
public:
    explicit CopyHolds(ChecksumQueue& queue) : queue_(queue) {}
    ~CopyHolds() {
        for (const auto& n : names_) queue_.releaseCopy(n);
    }
    CopyHolds(const CopyHolds&) = delete;
    CopyHolds& operator=(const CopyHolds&) = delete;
    void hold(const std::string& name) {
        queue_.holdCopy(name);
        names_.push_back(name);
    }
    void release(const std::string& name) {
        auto it = std::find(names_.begin(), names_.end(), name);
        if (it == names_.end()) return;
        names_.erase(it);
        queue_.releaseCopy(name);
    }

private:
    ChecksumQueue& queue_;
    std::vector<std::string> names_;
};
}  // namespace

void ChecksumQueue::ChecksumLoop(const FilesReadyBlock& block) {
    auto context = GetContext();
    auto lib = library();

    // A row's values travel with the loop, so that a file costs the store's queue no
    // visit between its selection and its hand-over. Rows are read ahead (more at each
    // visit, up to kRowsReadAhead, in the order the selection gives them) and handed
    // over kRowsPerBatch at a time. Files handed over are marked known (and their rows
    // deleted) at the loop's next visit to the store's queue: when rows are read ahead
    // again, once kSecondsPerSave went by, and whenever the loop ends. They are saved
    // kFilesPerSave at a time behind the loop's back, and before the loop ends.
    struct Item {
        platform::store::ObjectId id;
        std::string assetid, name, remotepath, checksum;
        std::int64_t size = 0;
        platform::Date modified;
        std::optional<AssetUtil::Lookup> looked;
    };
    std::vector<Item> handed;  // handed over, not yet marked known
    auto lastMark = platform::clock().monotonic();
    // On the store's queue: `items` are known and their rows go; saved once enough are
    // waiting for a save, or at once with `saveNow`.
    auto self = this;  // the queue lives for the process
    auto markKnown = [self, context](const std::vector<Item>& items, bool saveNow) {
        for (const auto& item : items)
            if (auto row = context->object<ChecksumItem>(item.id)) {
                self->setKnown(knownAssetKey(item.assetid, item.name), *context, item.remotepath);
                context->deleteObject(row);
            }
        self->unsavedFiles_ += items.size();
        if (saveNow) {
            if (self->unsavedFiles_ > 0) self->saveStore(*context);
        } else if (self->unsavedFiles_ >= kFilesPerSave) {
            // Saved behind this visit, while the loop copies the next files.
            context->perform([self, context] {
                if (self->unsavedFiles_ >= kFilesPerSave) self->saveStore(*context);
            });
        }
    };
    // Marks and saves what was handed over; the loop ends only after it.
    auto saveHandOvers = [&] { context->performAndWait([&] { markKnown(std::exchange(handed, {}), true); }); };
    // The pass is over: the uploader looks after its own unfinished files.
    auto endPass = [&] {
        if (context) saveHandOvers();
        // A pass that skipped nothing starts the skipped photos' back-off anew.
        if (skippedCount() == 0) skipRounds_ = 0;
        const bool checkQueued = stopRunning();
        block(std::nullopt);
        // Every file of the roll the checks found is handed over (or counted as waiting
        // by the uploader): from here on the uploader's counters tell what is missing.
        // A file still being written into the roll is not checked yet.
        if (!checkQueued && !filesBeingWritten_) UploadQueueStats::sharedStats().setRollChecked(true);
        endBackgroundUpdateTask();
    };
    if (!context) return endPass();  // no store: nothing waits
    auto end = [&](bool abort) {
        saveHandOvers();
        endLoop(abort);
    };
    auto reset = [&] {
        saveHandOvers();
        carryOutHardReset();
    };

    std::deque<Item> ahead;
    // Assets are looked up in the library several at a time as well: two at first, twice
    // as many each time a batch goes over, up to the rows read ahead. A loop the
    // uploader's backlog stops after a batch or two looks up little it does not copy.
    std::size_t lookAhead = kRowsPerBatch;
    // Rows are read ahead the same way, from two batches' worth up to kRowsReadAhead.
    std::size_t readAhead = 2 * kRowsPerBatch;
    auto nextBatch = [&] {
        if (ahead.empty())
            context->performAndWait([&] {
                // Rows handed over go first, so none is read again.
                markKnown(std::exchange(handed, {}), false);
                // Rows skipped until the next check are read past.
                for (const auto& row : getFiles(readAhead + skippedCount(), *context))
                    if (ahead.size() < readAhead && !skippedUntilNextCheck(row->assetid()))
                        ahead.push_back({row->objectID(), row->assetid(), row->name(), row->remotepath(),
                                         row->checksum(), row->size(), row->modified(), std::nullopt});
                readAhead = std::min(readAhead * 2, kRowsReadAhead);
            });
        if (!ahead.empty() && !ahead.front().looked) {
            std::vector<std::string> urls;
            for (std::size_t i = 0; i < ahead.size() && i < lookAhead; ++i) urls.push_back(ahead[i].assetid);
            auto found = AssetUtil::LookUpAssets(urls, lib);
            for (std::size_t i = 0; i < found.size(); ++i) ahead[i].looked = std::move(found[i]);
            lookAhead = std::min(lookAhead * 2, kRowsReadAhead);
        }
        std::vector<Item> out;
        while (!ahead.empty() && out.size() < kRowsPerBatch) {
            out.push_back(std::move(ahead.front()));
            ahead.pop_front();
        }
        return out;
    };
    // The copy's checksum, and the size copied where it differs, as the rows record them.
    auto record = [&](const std::vector<Item>& items) {  // on the store's queue
        for (const auto& item : items)
            if (auto row = context->object<ChecksumItem>(item.id)) {
                row->setChecksum(item.checksum);
                if (row->size() != item.size) row->setSize(item.size);
            }
    };
    for (;;) {
        if (saveFailures_.load() > 0) {
            // The last save failed: try it once more before anything else is handed over.
            bool saved = false;
            context->performAndWait([&] { saved = saveStore(*context); });
            if (!saved) {
                endLoop(true);  // that was the save: not tried a third time on the way out
                return armSaveRetry();
            }
        }
        std::vector<Item> batch = nextBatch();
        if (batch.empty()) return endPass();

        auto delegate = connectedDelegate();
        if (!delegate) {
            // Nobody can take the files: they stay waiting, are not made known, and go
            // over once an uploader is connected.
            platform::log::system(fmt::format("No delegate to add {} files to", batch.size()));
            return end(true);
        }

        std::vector<Item> done;
        // Ends the loop before the hand-over: the files copied so far stay waiting.
        auto stopBefore = [&](bool abort) {
            context->performAndWait([&] { record(done); });
            end(abort);
        };
        CopyHolds holds(*this);
        for (auto& item : batch) {
            if (hardreset()) return reset();
            if (stopped()) return stopBefore(false);
            const auto itemStart = platform::clock().now();

            const double remaining = backgroundTimeRemaining();
            if (remaining < kForegroundTime) {
                const double s = seconds();
                if (s > 0) {
                    const double estimate = ChecksumItem::estimatedTime(item.size, bytes() / s);
                    if (backgroundTimeRemaining() < estimate + kTimeMargin) return stopBefore(true);
                }
            }
            if (!AutoUploadDeviceState::BatteryStateOk()) return stopBefore(true);

            if (!roomFor(item.size)) return stopBefore(true);

            const auto target = AssetUtil::TempFileNameFromAssetId(item.assetid, KavloUtil::kUploadCacheFolder);
            const std::string folder = target.substr(0, target.find_last_of('/'));
            const std::string tempName = target.substr(target.find_last_of('/') + 1);
            const auto byChecksum = [](const std::string& path, const std::string& checksum) {
                return path.substr(0, path.find_last_of('/')) + "/" + checksum;
            };
            holds.hold(tempName);
            std::optional<ChecksumResult> result;
            // Twice at most: a clean-up of the uploader may have deleted a copy of the same
            // content in the moment between its rename and the hold on its name.
            for (int attempt = 0; attempt < 2; ++attempt) {
                result = item.looked ? AssetUtil::WriteAsset(*item.looked, item.assetid, target, byChecksum, lib)
                                     : AssetUtil::WriteAsset(item.assetid, target, byChecksum, lib);
                if (!result || !result->ok) break;
                holds.hold(result->checksum);
                std::error_code ec;
                if (std::filesystem::exists(folder + "/" + result->checksum, ec)) break;
                holds.release(result->checksum);
                result.reset();
            }
            holds.release(tempName);
            const bool ok = result && result->ok;
            item.checksum = result ? result->checksum : std::string();
            if (ok) item.size = result->size;
            if (ok && result->checksum == kEmptyChecksum && result->size >= 1) {
                platform::log::system(fmt::format(
                    "Error checksumming. 'd41d8cd98f00b204e9800998ecf8427e' is not valid for size {}", result->size));
                if (!KDeviceSettings::dontShowErrorAgain(kEmptyChecksumErrorCode)) showEmptyChecksumAlert(item.name);
                done.push_back(item);  // its row keeps what the copy found, for a later loop
                bringBackLater();      // which is scheduled: nothing else may come
                return stopBefore(true);
            }
            if (hardreset()) return reset();
            if (ok) {
                const double took = std::chrono::duration<double>(platform::clock().now() - itemStart).count();
                {
                    std::lock_guard lock(rateMu_);
                    bytes_ += double(result->size);
                    seconds_ += took;
                }
                done.push_back(item);
                continue;
            }
            const bool changed = result && result->error &&
                                 result->error->domain == platform::kAssetsLibraryErrorDomain &&
                                 result->error->code == platform::kAssetsLibraryAssetChanged;
            if (changed) {
                // Written to since it was listed (or while it was copied): the copy is not
                // the file and goes. The file as it is now is another asset, which the
                // next check lists and copies whole; this one is gone.
                platform::log::system(
                    fmt::format("{} changed while it was copied: taken again as it is now", item.name));
                std::error_code ec;
                std::filesystem::remove(target, ec);
                Check([](bool) {});  // made when this run ends
            } else if (result) {
                // The asset is there but could not be read (or copied): it stays waiting,
                // counted by the uploader, and is tried again at the next check, which the
                // skip schedules (once the upload cache can be written, or after a back-off).
                platform::log::system(fmt::format("Skipping {} until the next check: {}", item.name,
                                                  result->error ? result->error->description : "copy failed"));
                skipUntilNextCheck(item.assetid);
                continue;
            }
            // The asset is gone: the uploader forgets it and its row goes; it is not
            // known, so the next check lists it again if it comes back.
            if (!changed) platform::log::system(fmt::format("Skipping {}: not in the photo library", item.name));
            bool waiting = false;
            context->performAndWait([&] {
                if (auto row = context->object<ChecksumItem>(item.id)) {
                    context->deleteObject(row);
                    waiting = true;
                }
            });
            if (!waiting) continue;
            ProcessedAsset failed;  // the uploader reads the remote path and the size
            failed.name = item.name;
            failed.checksum = item.checksum;
            failed.size = item.size;
            failed.lastmodified = item.modified;
            failed.remotePath = item.remotepath;
            delegate->InvalidateFileWithAssetID(failed);
        }

        // Hand-over. Every file is announced first, so the uploader records it even when
        // the scan that listed it ran before the uploader was connected.
        std::vector<std::shared_ptr<ProcessedAsset>> processed;
        std::vector<std::shared_ptr<ListedAsset>> announced;
        for (const auto& item : done) {
            auto p = std::make_shared<ProcessedAsset>();
            p->name = item.name;
            p->checksum = item.checksum;
            p->size = item.size;
            p->lastmodified = item.modified;
            p->remotePath = item.remotepath;
            processed.push_back(std::move(p));
            auto a = std::make_shared<ListedAsset>();
            a->Name = item.name;
            a->AssetID = item.assetid;
            a->Date = item.modified;
            a->Size = item.size;
            a->remotePath = item.remotepath;
            announced.push_back(std::move(a));
        }
        if (!announced.empty()) delegate->QueueCreated(announced);
        setFlag(continueAgain_, false);
        const std::int64_t queued = block(processed);
        // Handed over: each file is known from the next save on.
        handed.insert(handed.end(), std::make_move_iterator(done.begin()), std::make_move_iterator(done.end()));
        if (const auto now = platform::clock().monotonic();
            now - lastMark >= std::chrono::duration<double>(kSecondsPerSave)) {
            // Slow files (large videos) are saved as they go, not only every few hundred.
            lastMark = now;
            context->perform([markKnown, items = std::exchange(handed, {})] { markKnown(items, true); });
        }
        if (queued >= kBacklogLimit) {
            end(true);
            // The uploader asks for more as its requests end. Had it asked since this
            // hand-over, while the loop was still on, the request was refused and nothing
            // would start the loop again: it goes on now.
            bool again = false;
            {
                std::lock_guard lock(CameraUploadMutex());
                again = std::exchange(continueAgain_, false);
            }
            if (again) Continue();
            return;
        }
    }
}

bool ChecksumQueue::roomFor(std::int64_t size) {
    // Signed arithmetic: a nearly full disk gives a negative margin, not a huge one.
    const std::uint64_t free = KavloUtil::freeDiskspace();
    const std::int64_t freeSigned = free > std::uint64_t(std::numeric_limits<std::int64_t>::max())
                                        ? std::numeric_limits<std::int64_t>::max()
                                        : std::int64_t(free);
    const std::int64_t missing = freeSigned - kFreeSpaceReserve - std::max<std::int64_t>(size, 0);
    auto& stats = UploadQueueStats::sharedStats();
    if (missing < 0) {
        platform::log::system(fmt::format("Not enough free space {} missing", KavloUtil::formatLongLong(-missing)));
        setNofreespace(true);
        stats.setFreespaceproblem(true);
        armSpaceRecheck();
        return false;
    }
    if (nofreespace()) {
        platform::log::system("Free space is back");
        setNofreespace(false);
    }
    if (stats.freespaceproblem()) stats.setFreespaceproblem(false);
    return true;
}

void ChecksumQueue::armSpaceRecheck() {
    {
        std::lock_guard lock(CameraUploadMutex());
        if (spaceRecheckArmed_) return;
        spaceRecheckArmed_ = true;
    }
    // The queue lives for the process.
    auto* self = this;
    platform::after(std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(kSpaceRecheck)),
                    [self] {
                        self->setFlag(self->spaceRecheckArmed_, false);
                        // The loop looks at the free space again before its next file.
                        if (self->nofreespace() && !self->stopped()) self->Continue();
                    });
}

bool ChecksumQueue::saveStore(platform::store::Context& context) {
    const bool saved = saveCameraUploadStore(context, "CM");
    if (saved) {
        saveFailures_ = 0;
        unsavedFiles_ = 0;
    } else {
        ++saveFailures_;
    }
    return saved;
}

void ChecksumQueue::armSaveRetry() {
    platform::log::system("The checksum store cannot be saved: trying again once it can");
    auto* self = this;  // the queue lives for the process
    saveRetry_.arm(persistentStorePath(), saveFailures_.load(), [self] {
        if (!self->stopped()) self->Continue();
    });
}

void ChecksumQueue::storeUnavailable() {
    int failures = 0;
    std::optional<platform::Error> why;
    {
        std::lock_guard lock(storeMu_);
        failures = openFailures_;
        why = openError_;
    }
    platform::log::system(fmt::format("The checksum store cannot be opened ({}): checking again once it can",
                                      why ? why->description : ""));
    // Camera upload is paused in words a person can act on, once for a run of failures.
    openFailed_ = true;
    UploadQueueStats::sharedStats().setStoreUnwritable("CM", true);
    auto* self = this;  // the queue lives for the process
    storeRetry_.arm(persistentStorePath(), failures, [self] {
        if (!self->stopped()) self->Check([](bool) {});
    });
}

void ChecksumQueue::skipUntilNextCheck(const std::string& assetId) {
    {
        std::lock_guard lock(skippedMu_);
        skipped_.insert(assetId);
    }
    bringBackLater();
}

void ChecksumQueue::bringBackLater() {
    // Without it a skipped photo came back only through the uploader's reset at its last
    // reply, which is not made while the queue runs, nor again once nothing is on its way:
    // skipped while storage could not be written, photos then waited for ever.
    auto* self = this;  // the queue lives for the process
    skipRetry_.arm(platform::Sandbox::caches() + "/" + KavloUtil::kUploadCacheFolder, skipRounds_.load() + 1, [self] {
        ++self->skipRounds_;
        // Stopped, camera upload checks the roll when it is switched on again.
        if (self->stopped()) return;
        platform::log::system("Checking again for the photos skipped until the next check");
        self->Check([](bool) {});
    });
}

void ChecksumQueue::waitForQueuedWork() {
    queue_->sync([] {});
    std::shared_ptr<platform::store::Context> context;
    {
        std::lock_guard lock(storeMu_);
        context = context_;
    }
    if (context) context->performAndWait([] {});
}

ChecksumQueue::Outlook ChecksumQueue::outlook() {
    Outlook o;
    std::shared_ptr<platform::store::Context> context;
    {
        std::lock_guard lock(storeMu_);
        context = context_;
    }
    if (context)
        context->performAndWait([&] {
            auto rows = context->fetch(store::Fetch<ChecksumItem>());
            if (!rows) return;
            o.waiting.reserve(rows->size());
            for (const auto& r : *rows)
                o.waiting.push_back({r->name(), r->remotepath(), skippedUntilNextCheck(r->assetid())});
        });
    {
        std::lock_guard lock(CameraUploadMutex());
        o.running = running_;
        o.stopped = stopped_;
        o.aborted = aborted_;
        if (nofreespace_ && spaceRecheckArmed_) o.scheduled.push_back("a look at the free space");
    }
    if (skipRetry_.armed()) o.scheduled.push_back("a check once the upload cache can be written");
    if (saveRetry_.armed()) o.scheduled.push_back("the loop once the checksum store can be saved");
    if (storeRetry_.armed()) o.scheduled.push_back("a check once the checksum store can be opened");
    return o;
}

bool ChecksumQueue::skippedUntilNextCheck(const std::string& assetId) const {
    std::lock_guard lock(skippedMu_);
    return skipped_.count(assetId) > 0;
}

std::size_t ChecksumQueue::skippedCount() const {
    std::lock_guard lock(skippedMu_);
    return skipped_.size();
}

void ChecksumQueue::showEmptyChecksumAlert(const std::string& name) {
    platform::onMain([name] {
        ui::AlertRequest a;
        a.title = platform::localized("Camera Upload error");
        std::string message =
            platform::localized("There was a problem preparing the file %@ for upload\n\nWill retry later");
        if (auto at = message.find("%@"); at != std::string::npos) message.replace(at, 2, name);
        a.message = message;
        a.buttons = {platform::localized("Ok"), platform::localized("Don't show error again")};
        a.cancelIndex = 0;
        a.handler = [](int index, const std::string&) {
            if (index == 1) KDeviceSettings::addDontShowErrorAgain(kEmptyChecksumErrorCode);
        };
        ui::AlertView::show(std::move(a));
    });
}

// ---- resets ----

void ChecksumQueue::performHardReset() {
    {
        // One step with the run's end (stopRunning), so a reset never stays pending
        // after the run it was meant for.
        std::lock_guard lock(CameraUploadMutex());
        if (running_) {
            stopped_ = true;
            hardreset_ = true;
            return;
        }
    }
    clearStore();
}

void ChecksumQueue::FileExistanceFailedForFile(const std::string& name, std::int64_t size,
                                               const std::optional<std::string>& /*checksum*/,
                                               const std::string& remotePath) {
    KLOG("File needs rechecksum or abort {}", remotePath);
    auto* self = this;
    auto context = GetContext();
    if (!context) return;
    context->perform([self, context, name, size, remotePath] {
        // The asset whose upload path is the given one. Same-named photos have distinct
        // paths, so only that path tells the row's asset: a same-named asset with another
        // path is another photo (one that replaced it, or one beside it), and taking it
        // would copy the wrong file for a row that then never finishes. With no asset on
        // the path the asset is gone.
        std::vector<std::shared_ptr<ListedAsset>> candidates;
        std::vector<platform::AssetPtr> all;
        auto failed = walkSavedPhotos(
            *self->library(), [&](const platform::GroupPtr& group, const platform::AssetPtr& asset, bool&) {
                all.push_back(asset);
                if (asset->defaultRepresentation()->filename() == name)
                    candidates.push_back(ListedAsset::CreateWithAsset(asset, group->persistentID()));
            });
        if (failed) {
            // An unreadable library tells nothing about the asset: the row stays. A check
            // is scheduled, whose pass's end has the uploader ask again: its next pass alone
            // may never come (nothing of it on its way).
            platform::log::system(fmt::format("Failed to add back to checksum queue {}", failed->description));
            self->bringBackLater();
            return;
        }
        std::shared_ptr<ListedAsset> found;
        if (!candidates.empty()) {
            auto claims = self->GetClaimedPaths(*context);
            ListedAsset::AssignDistinctPaths(candidates, all, claims);
            for (const auto& c : candidates)
                if (c->remotePath == remotePath) found = c;
        }
        if (found) {
            KLOG("Found asset {} - {} {}", name, size, found->Size);
            KLOG("Added file back to checksum queue so it will be recreated!");
            if (!self->GetAssetIdsInContext(*context).count(found->AssetID))
                context->insert<ChecksumItem>()->Update(*found);
            // An asset that could not be read waits for the next check: going on now
            // would only fail it again, and again at the end of that loop.
            if (!self->skippedUntilNextCheck(found->AssetID)) self->Continue();
        } else if (auto delegate = self->connectedDelegate()) {
            delegate->AssetHasGoneMissingSoCancel(remotePath);
        }
        saveCameraUploadStore(*context, "CM");
    });
}

void ChecksumQueue::reset(std::set<std::string> names, std::function<void(const std::set<std::string>&)> invalidBlock) {
    if (running()) return;
    auto* self = this;
    queue_->async([self, names = std::move(names), invalidBlock = std::move(invalidBlock)]() mutable {
        std::vector<std::string> forget;
        auto failed =
            walkSavedPhotos(*self->library(), [&](const platform::GroupPtr&, const platform::AssetPtr& asset, bool&) {
                auto rep = asset->defaultRepresentation();
                if (names.erase(rep->filename())) forget.push_back(knownAssetKey(rep->url(), rep->filename()));
            });
        if (failed) {
            // The uploader asks for a reset only once it has nothing on its way: dropped,
            // its unfinished files would wait for ever. The check scheduled instead ends
            // its pass by having the uploader ask for them again.
            platform::log::system(fmt::format("Error enumerating {}", failed->description));
            self->bringBackLater();
            return;
        }
        platform::log::system(fmt::format("Found {} assets actually missing", names.size()));
        if (invalidBlock) invalidBlock(names);
        auto context = self->GetContext();
        if (!context) return self->Check([](bool) {});
        context->perform([self, context, forget = std::move(forget)] {
            for (const auto& key : forget) self->setUnknown(key, *context);
            platform::log::system(fmt::format("reset Set {} to unknown", forget.size()));
            saveCameraUploadStore(*context, "CM");
            self->queue_->async([self] { self->Check([](bool) {}); });
        });
    });
}

}  // namespace kavlo
