#pragma once
// The checksum queue: finds new camera-roll assets, copies each into the upload cache
// while computing its MD5 and hands them to the camera uploader. Its store is the file,
// the model and one private-queue context, made at first use and kept for the process.
// Rows are touched only on that context's queue.
//
// A check walks the camera roll, records every asset not yet handed to the uploader
// and announces it to the uploader; the checksum loop then copies the recorded assets
// into Caches/"uploadcache", two at a time and small files first, and hands each pair
// over. The loop stops early for short background time, a low battery, a nearly full
// disk or an uploader with enough work, and goes on when asked to continue; stopped for
// the disk, it looks again every kSpaceRecheck seconds and goes on by itself. An asset
// that cannot be read or copied keeps its row and is skipped until the next check,
// which every skip schedules (bringBackLater). Scanning, recording and copying run on
// the serial queue "md5queue". The flags are shared with the camera uploader's threads
// and guarded by the camera-upload mutex, one access at a time.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/Dispatch.h"
#include "platform/Notifications.h"
#include "platform/PhotoLibrary.h"
#include "platform/store/Store.h"
#include "upload/AssetRecords.h"
#include "upload/ChecksumItem.h"
#include "upload/ChecksumQueueDelegates.h"
#include "upload/StoreWrites.h"

namespace kavlo {

// The process-wide lock of the camera-upload flags, shared by the checksum queue and the
// camera uploader. Taken for one read or write at a time, never across a call.
std::mutex& CameraUploadMutex();

class ChecksumQueue : public AUSimpleUploaderReadyDelegate {
public:
    // Made once, kept for the process.
    static ChecksumQueue& sharedQueue();
    // The end of the process: stops the queue (the loop ends at its next file), lets the
    // work queued so far run, then ends the threads of the queue and of its store
    // context; later work is dropped. Nothing when the queue was never made.
    static void shutdown();
    // Hands a list of finished files (or none at the end of a pass) to the uploader and
    // answers its count of queued requests.
    using FilesReadyBlock =
        std::function<std::int64_t(const std::optional<std::vector<std::shared_ptr<ProcessedAsset>>>&)>;
    // Connects the camera uploader when none is connected yet: makes the queue its
    // ready-for-more delegate and answers it. Installed by the uploader.
    using UploaderConnector = std::function<std::shared_ptr<ChecksumQueueFilesReadyDelegate>(ChecksumQueue& queue)>;

    static constexpr const char* kStoreFileName = "KAVLO_SQLLITE_DATABASE_NAME_MD5.db";
    static constexpr const char* kModelName = "checksumModel";
    static constexpr const char* kSeedResource = "KAVLO_SQLLITE_DATABASE_NAME_AU.db";

    // ---- store ----
    std::string persistentStorePath() const;
    std::shared_ptr<const platform::store::Model> managedObjectModel();
    // Opens the store at first call; a file that cannot be opened is removed and the
    // store opened once more, empty. None when that fails too.
    std::shared_ptr<platform::store::Store> persistentStoreCoordinator();
    // The private-queue context (none without a store).
    std::shared_ptr<platform::store::Context> GetContext();

    // Inside the context's queue; not saved here. `remotePath` is the camera-upload
    // path chosen for the asset, kept with it.
    void setKnown(const std::string& key, platform::store::Context& context, const std::string& remotePath = "");
    // Deletes every KnownAsset whose key equals `key` ignoring case. Always true.
    bool setUnknown(const std::string& key, platform::store::Context& context);
    // These enter the context's queue themselves.
    std::unordered_set<std::string> GetAssetIdsInContext(platform::store::Context& context);
    std::size_t RemainingInContext(platform::store::Context& context);
    // The camera-upload paths held by known and waiting assets (a known asset of an
    // earlier version holds the plain path of its file name).
    std::vector<PathClaim> GetClaimedPaths(platform::store::Context& context);
    std::size_t GetTotalCount();
    // Inside the context's queue: deletes every row of every entity (not saved here).
    void delete_all_the_things(platform::store::Context& context);

    // ---- scan and loop ----
    static void installUploaderConnector(UploaderConnector connector);

    // Scans the camera roll unless photo access is denied, a check or loop is running or
    // the account blocks uploads. The completion gets true when nothing new was found or
    // the check did not run, false when new assets were found.
    void Check(std::function<void(bool)> completion);
    // The photo library changed.
    void assetsChanged();

    bool running() const;
    void setRunning(bool on);
    bool aborted() const;
    void setAborted(bool on);
    bool stopped() const;
    void setStopped(bool on);
    bool hardreset() const;
    void setHardreset(bool on);
    bool nofreespace() const;
    void setNofreespace(bool on);

    void setFilesReadyDelegate(std::shared_ptr<ChecksumQueueFilesReadyDelegate> delegate);
    std::shared_ptr<ChecksumQueueFilesReadyDelegate> FilesReadyDelegate() const;

    // Goes on with the loop when none runs.
    void Continue();
    // Starts the loop with a hand-over block.
    void ProcessQueue(FilesReadyBlock block);
    // Clears the checksum store now, or, while a check or the loop runs, at the loop's
    // next item or when the run ends, whichever comes first (and stops the queue).
    void performHardReset();
    void ReadyForMore(std::int64_t queueSize) override;
    void FileExistanceFailedForFile(const std::string& name, std::int64_t size,
                                    const std::optional<std::string>& checksum, const std::string& remotePath) override;
    // Forgets the known assets among the file names and checks again; the block gets the
    // names that belong to no asset of the camera roll. Dropped while the loop runs.
    void reset(std::set<std::string> names, std::function<void(const std::set<std::string>&)> invalidBlock);
    // Records the listed assets in the checksum store and announces them to the uploader.
    void AddAssets(std::vector<std::shared_ptr<ListedAsset>> assets, std::function<void()> completion);

    // Up to `max` waiting rows, chosen by the size passes (below 100 MB, below 500 MB,
    // any). Call on the store's queue.
    std::vector<ChecksumItem::Ptr> getFiles(std::size_t max, platform::store::Context& context);

    void beginBackgroundUpdateTask();
    void endBackgroundUpdateTask();
    double backgroundTimeRemaining() const;

    FilesReadyBlock DefaultFilesReadyBlock;
    std::int64_t numQueued() const { return numQueued_.load(); }
    double MBperSec() const { return 0; }
    // Copy-rate accounting: bytes copied and seconds taken since creation.
    double seconds() const;
    double bytes() const;
    // Replaces the copy-rate accounting (a measured rate carried over, and tests).
    void setCopyRate(double bytes, double seconds);

    platform::SerialQueue& queue() { return *queue_; }

    // Copies in the upload cache that the loop is making, or has made and not yet handed
    // over (by file name: the temporary name while copying, the checksum after). The
    // uploader's clean-ups delete through deleteCopyUnlessHeld, so a copy a file still
    // needs is never taken from under it.
    void holdCopy(const std::string& fileName);
    void releaseCopy(const std::string& fileName);
    bool holdsCopy(const std::string& fileName) const;
    // Deletes the file at `path` unless the loop holds a copy of its name. Answers
    // whether the file is gone (nothing there counts as gone); `held` tells why not.
    bool deleteCopyUnlessHeld(const std::string& path, bool* held = nullptr);

    // What the queue holds and what runs it next, for the camera uploader's outlook
    // (AUSimpleUploader::outlook). Reads the rows on the store's queue: call it from none
    // of the queue's own threads.
    struct Outlook {
        bool running = false;  // a check or the loop runs; its end asks the uploader for more
        bool stopped = false;  // camera upload was stopped (switched off, logged out)
        bool aborted = false;  // the loop stopped early (backlog, battery, background time)
        // The checks and loops a timer or a retry has scheduled, said in words.
        std::vector<std::string> scheduled;
        struct Waiting {
            std::string name, remotePath;
            bool skipped = false;  // its copy failed: it waits for the next check
        };
        std::vector<Waiting> waiting;  // rows waiting for their copy
    };
    Outlook outlook();
    // Waits until the work queued so far on the queue and on its store's queue has run.
    void waitForQueuedWork();

    void PatchAlbumNames() {}
    void DELETEALLTHETHINGS() {}

    static constexpr std::size_t kRowsPerBatch = 2;
    // Rows the loop reads ahead in one visit to the store at most, handed over
    // kRowsPerBatch at a time in the order the selection gives them.
    static constexpr std::size_t kRowsReadAhead = 512;
    // New assets a check records, announces and saves at a time.
    static constexpr std::size_t kAssetsPerSave = 256;
    // The loop saves its hand-overs together: once this many files were handed over
    // since the last save, once that many seconds went by, and whenever the loop ends.
    // One save (and one wake of the store's queue) per hand-over of two files costs a
    // large roll more than its copies. A process killed in between hands those files
    // over again at the next start; the uploader checks each with the service before
    // any body goes, so nothing is sent twice.
    static constexpr std::size_t kFilesPerSave = 512;
    static constexpr double kSecondsPerSave = 2;
    static constexpr std::int64_t kBacklogLimit = 4;
    static constexpr std::int64_t kFreeSpaceReserve = 52428800;
    static constexpr double kLeastBackgroundTime = 10;
    static constexpr double kForegroundTime = 10000000;
    static constexpr double kTimeMargin = 20;
    // Seconds between two looks at the free space while the loop waits for room.
    static constexpr double kSpaceRecheck = 30;
    static constexpr const char* kEmptyChecksum = "d41d8cd98f00b204e9800998ecf8427e";
    static constexpr long kEmptyChecksumErrorCode = 1;

private:
    ChecksumQueue();
    void CheckCameraRoll(std::function<void(bool)> completion, platform::MonoTime start);
    // The next part of a listing to record; empty at its end.
    using AssetParts = std::function<std::vector<std::shared_ptr<ListedAsset>>()>;
    // AddAssets for a listing made a part at a time, each part recorded, announced and
    // saved before the next is made.
    void recordAssets(AssetParts parts, std::function<void()> completion);
    void ChecksumLoop(const FilesReadyBlock& block);
    void carryOutHardReset();
    // Deletes every row of the store and saves.
    void clearStore();
    // Ends the loop: running NO (and aborted when `abort`), the background task ended.
    void endLoop(bool abort);
    // Running NO; carries out a hard reset that waited for the run to end. Answers
    // whether a check asked for during the run was queued.
    bool stopRunning();
    // The connected uploader, connecting one through the installed connector when none is.
    std::shared_ptr<ChecksumQueueFilesReadyDelegate> connectedDelegate();
    // Running YES unless a run is on; a Continue refused that way is remembered for a loop
    // that stops for the uploader's backlog.
    bool testAndSetRunning();
    // Running YES unless a run is on; a check refused that way is remembered for the run's end.
    bool testAndSetRunningForCheck();
    bool flag(const bool& f) const;
    void setFlag(bool& f, bool on);
    void showEmptyChecksumAlert(const std::string& name);
    // Whether the disk has room for a file of `size` beside the reserve. Short of room,
    // the free-space problem is reported and a look again armed; with room, a reported
    // problem is lifted.
    bool roomFor(std::int64_t size);
    void armSpaceRecheck();
    // Saves the checksum store (on its queue), keeping count of the failures in a row.
    bool saveStore(platform::store::Context& context);
    // After a failed save the loop stops and goes on once the store can be written again
    // (`StoreRetry`): a store that cannot be written must not have the same files handed
    // over again and again.
    void armSaveRetry();
    // The store cannot be opened: nothing of the roll is recorded or announced (so
    // nothing is sent), camera upload is paused with the person told why, and the check
    // is made again once the store can be written (`StoreRetry`).
    void storeUnavailable();
    // Assets that could not be read or copied in this check's loops, by asset id: their
    // rows wait for the next check, which this schedules (bringBackLater).
    void skipUntilNextCheck(const std::string& assetId);
    // Every photo the queue leaves for a reason that passes (its copy could not be
    // written, the camera roll could not be read) comes back through here: a check is
    // made once the upload cache can be written again after it could not, else after a
    // back-off that grows (2 s doubling to 64 s) with each retry that had to skip again,
    // so a photo that stays unreadable costs a check a minute, not a busy loop. Armed
    // once until it runs; a check refused because a run is on is made when that run ends.
    void bringBackLater();
    bool skippedUntilNextCheck(const std::string& assetId) const;
    std::size_t skippedCount() const;
    std::shared_ptr<platform::AssetsLibrary> library();

    bool running_ = false, aborted_ = false, stopped_ = false, hardreset_ = false, nofreespace_ = false;
    // A check was asked for while a run was on; it is made when that run ends.
    bool checkAgain_ = false;
    // The uploader asked for more (Continue) while the loop ran, since its last hand-over.
    bool continueAgain_ = false;
    bool spaceRecheckArmed_ = false;
    StoreRetry saveRetry_, storeRetry_, skipRetry_;
    // Retries of skipped photos that skipped again, since a loop pass skipped nothing.
    std::atomic<int> skipRounds_{0};
    std::atomic<bool> openFailed_{false};  // the last open of the store failed
    // The last scan left out files still being written into the roll: until a later scan
    // takes them, the roll does not count as checked through.
    std::atomic<bool> filesBeingWritten_{false};
    int openFailures_ = 0;                      // failed opens of the store in a row (storeMu_)
    std::optional<platform::Error> openError_;  // why the last open failed (storeMu_)
    std::atomic<int> saveFailures_{0};          // failed saves of the store in a row
    // Files the loop marked known since its last save (the store's queue only).
    std::size_t unsavedFiles_ = 0;
    mutable std::mutex skippedMu_;
    std::unordered_set<std::string> skipped_;
    std::atomic<std::int64_t> numQueued_{0};
    mutable std::mutex rateMu_;
    double seconds_ = 0, bytes_ = 0;

    mutable std::mutex delegateMu_;
    std::shared_ptr<ChecksumQueueFilesReadyDelegate> filesReadyDelegate_;

    std::mutex libraryMu_;
    std::shared_ptr<platform::AssetsLibrary> library_;
    platform::NotificationCenter::Token libraryObserver_;
    std::mutex storeMu_;
    std::shared_ptr<const platform::store::Model> model_;
    std::shared_ptr<platform::store::Store> coordinator_;
    std::shared_ptr<platform::store::Context> context_;
    std::atomic<std::uint64_t> backgroundUpdateTask_{0};
    std::unique_ptr<platform::SerialQueue> queue_;
    mutable std::mutex copiesMu_;
    std::multiset<std::string> heldCopies_;
};

}  // namespace kavlo
