#pragma once
// The manual uploader: the one engine behind every upload the user starts by hand. It
// keeps the unfinished UploadFile entries, runs each through three stages (checksum,
// pre-check, upload) with fixed limits (one checksum pass; while at most 4 uploads are
// queued or running, two pre-checks, one upload), writes each path's progress to
// KftpState so the list rows show it, removes what is finished and cleans the
// manual-upload cache. Reached through class operations, which do nothing before
// Initialize (except Initialize itself). Everything runs on the main thread.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/KFTP.h"
#include "platform/Clock.h"
#include "platform/Reachability.h"
#include "upload/Upload.h"
#include "upload/UploadEnds.h"
#include "upload/UploadFile.h"
#include "upload/UploadLife.h"

namespace ui {
class AlertView;
}

namespace kavlo {

struct ListingEnd;

// Posted after every upload step with the parsed File node as object (none after a
// failure) and {"UPLOAD_SUCCESS": boolean}.
inline constexpr const char* kUploadCompletedNotification = "KAVLO_UPLOAD_COMPLETED_WOOHOO";
inline constexpr const char* kUploadSuccessKey = "UPLOAD_SUCCESS";
// Posted when the service refuses the stored credentials; the application delegate logs out.
inline constexpr const char* kLogOutUserNotification = "LogOutUserNotification";

class Uploader : public UploadCompleter, public std::enable_shared_from_this<Uploader> {
public:
    static constexpr std::size_t kMaxChecksumWhileUploads = 4;
    static constexpr std::size_t kMaxRunningPosts = 2;
    static constexpr std::size_t kMaxRunningUploads = 1;
    // How each try ends is decided by judgeTry (upload/UploadEnds.h): a failed try is
    // tried again after kRetryDelay, twice as long after each failure in a row, up to
    // kLongestRetryDelay; the network coming back from none (not a move between working
    // networks) and the person's retry start over. A refusal waiting cannot change (any
    // 4xx but 401, 408, 409 and 429, a folder that is gone) is not tried again until the
    // person asks: its row says "Not uploaded: <reason>". A full account (507) is tried
    // again on the back-off, and its row says so meanwhile. A tap on the row of any upload
    // with no try on its way offers Retry and Remove, and the person is told once,
    // wherever they are, when an upload starts to wait for them.
    static constexpr auto kRetryDelay = kUploadRetryDelay;
    static constexpr auto kLongestRetryDelay = kUploadLongestRetryDelay;
    static constexpr auto kAssetStartDelay = std::chrono::seconds(1);
    static constexpr auto kInvalidEntryDelay = std::chrono::seconds(10);

    // ---- class operations ----
    static void Initialize(std::shared_ptr<store::Context> context);
    static void startUploadWith(const std::vector<AssetUploadItem>& items);
    static void startUploadWithLocal(const LocalUploadItem& item);
    // Paused (the app left, or signed out), nothing new starts; resumed, the uploads that
    // wait for the person are offered again (one whose folder is gone has no row in sight).
    static void pause();
    static void resume();
    static void pushQueuedUploadsAfter(double seconds);
    // A user has signed in: new work may start again (a logout paused it), and a start
    // pass runs after the delay.
    static void resumeAfter(double seconds);
    // Keeps a file of the upload cache (by its name) from the cache cleaning while an
    // upload that will name it is being prepared (a camera photo being written, a
    // handed-over copy): until startUploadWithLocal takes a file of that name, or
    // releaseLocalFile lets it go. Holds are counted; they work before Initialize too.
    static void holdLocalFile(const std::string& path);
    static void releaseLocalFile(const std::string& path);
    // The same hold for a photo taken with the app's camera whose copy is being written:
    // it is the account's upload from the moment it was taken, so it counts among the
    // files not uploaded yet (and is named `name`) until its entry is made or it is let go.
    static void holdCameraPhoto(const std::string& path, const std::string& name);
    // Forgets every record and every queued or running step (another user signed in:
    // the records' rows go with the main store), and works over the context from now
    // on. A step still running ends unheard.
    static void clearAll(std::shared_ptr<store::Context> context);
    // For a test that ends the process and starts it again in one process: the engine
    // forgets everything it holds in memory (nothing of it is sent or stored after), and
    // the next Initialize makes a new one from the store, as a new process does.
    static void discardForTesting();
    static void RegisterForUpdates(const std::string& remotePath, std::weak_ptr<UploadProgessDelegate> delegate);
    static std::shared_ptr<platform::AssetsLibrary> loadLibrary();
    // The person's answer to a waiting or refused upload (its row tapped, or the alert that
    // told of it): tried again at once (named again against a fresh listing), or removed
    // with its copy. A retry of an upload on its way does nothing. A removal ends a step
    // on its way whose body has not been handed over whole; a pre-check, or a body handed
    // over whole, is waited for, and when the service holds the file by then the person is
    // told that it was uploaded. A photo taken with the app's camera goes into the camera
    // roll; when the roll cannot take it, nothing is removed, the person is told why, and
    // the upload goes on as it was (its row and its back-off as before). Main thread.
    static void retryUpload(const std::string& path);
    static void removeUpload(const std::string& path);
    // A tap on an upload's row: an upload not on the service with no try on its way
    // (refused, or waiting on the back-off) is asked about ("Later", "Retry", "Remove"),
    // unless its question is up already. True when the path is such an upload's (the tap
    // is answered), false when the row is not one or its try is on its way.
    static bool offerRetryOrRemove(const std::string& path);
    // What that tap does now: nothing (not an upload's row, or its try is on its way), the
    // question asked, or nothing new as its question is up or its removal is in hand.
    enum class TapAnswer { NotAnUpload, OnItsWay, Asks, InHand };
    TapAnswer tapAnswer(const std::string& path) const;
    // The entries that still go by themselves (a later pass or sign-in sends them): not
    // those whose row says "Not uploaded".
    std::size_t stillToGo() const;
    // Every upload that has not reached the service (a camera photo whose copy is being
    // written among them), and of those the ones that wait for the person (path and
    // reason), by path.
    std::size_t notUploaded() const;
    struct WaitingUpload {
        std::string path;
        std::string reason;
    };
    std::vector<WaitingUpload> waitingForPerson() const;
    // What each upload that has not reached the service is now, as "Log out?" and the quit
    // warning name it: waiting for the person (and why), waiting for the network or the
    // service (its back-off), under way (its body going out, or an earlier step), or being
    // removed (its removal waits to learn whether the service holds the file). `name` is the
    // name a question gives it ("<folder>/<file>" when another upload has its file name).
    struct UploadStatus {
        enum class Kind { WaitsForPerson, WaitsForService, UnderWay, Sending, BeingRemoved };
        std::string path;
        std::string name;
        Kind kind = Kind::UnderWay;
        std::string reason;  // why it waits (the person, or the service), if known
        bool cameraPhoto = false;
    };
    std::vector<UploadStatus> statuses() const;
    // The engine, or none before Initialize.
    static std::shared_ptr<Uploader> engine();

    // Every upload's phase is a promise of what brings its next event: its checksum pass
    // running, the queue it is in and what will run that queue, its naming listing, its
    // request on its way, the timer of its back-off, the person (a question up, or a tap on
    // its row that asks), what its removal waits for (its step, its pass, its folder's
    // listing, the timer or the resume that asks it again). One line per upload whose
    // phase nothing backs: the upload, its phase and what is missing (none when all hold).
    std::vector<std::string> checkBacked() const;
    // What the pre-check and upload queues hold and what holds them back, for a report on
    // an upload that does not move on: the steps running and queued, the folders whose
    // listing is awaited or asked again, and what the listing client says of `folder`.
    std::string describeQueues(const std::string& folder) const;
    // Called with those lines after an event of the engine has been carried out whole,
    // when some upload is not backed. By default a debug build prints them and stops the
    // process; a release build logs them once and runs a start pass after kRetryDelay
    // (unless one is due), which takes up what it can. Tests may take them instead
    // (nullptr: the default again).
    using UnbackedHandler = std::function<void(const std::vector<std::string>&)>;
    static void setUnbackedHandler(UnbackedHandler handler);
    // The folder's free name for a new upload wanting `wanted` (see freeChildName): one
    // that no visible child, no other row of the store (a node in the Trash) and no
    // other upload's entry holds in any letter case. The entry's own row (see
    // isOwnUploadRow) does not count against it. An entry's path is its own: a new upload
    // never takes the path of another, kept or queued.
    // With `listedAt` (the change mark when the folder's naming listing was asked), a name
    // whose path this device changed after it counts as taken: the listing did not read it.
    static std::string freeUploadName(File& folder, store::Context& context, const std::string& wanted,
                                      const UploadFile::Ptr& entry = nullptr,
                                      std::optional<std::uint64_t> listedAt = std::nullopt);

    // ---- inside the engine ----
    void startQueuedUploads();
    void processRequests();
    void sanity();
    std::vector<std::string> listAllLocalFiles() const;
    bool saveContext();
    void postFinished(const std::shared_ptr<Upload>& upload, const platform::OptError& error,
                      bool needsUpload) override;
    void uploadFinished(const std::shared_ptr<Upload>& upload, const platform::OptError& error) override;
    void postDropped(const std::shared_ptr<Upload>& upload) override;
    void bodyWentWhole(const std::shared_ptr<Upload>& upload) override;
    bool isUploading(const std::string& path) const;
    bool isPosting(const std::string& path) const;
    std::shared_ptr<Upload> getUploadForKey(const std::string& path) const;

    std::shared_ptr<store::Context> Context;
    std::map<std::string, UploadFile::Ptr> Uploads;
    std::deque<UploadFile::Ptr> QueuedForChecksum;
    UploadFile::Ptr ChecksummingFile;
    std::deque<std::shared_ptr<Upload>> QueuedForPost;
    std::map<std::string, std::shared_ptr<Upload>> RunningPosts;
    std::deque<std::shared_ptr<Upload>> QueuedForUpload;
    std::map<std::string, std::shared_ptr<Upload>> RunningUploads;
    KFTPXmlParser XmlParser;
    std::shared_ptr<platform::AssetsLibrary> assetsLibrary;
    std::map<std::string, std::shared_ptr<File>> UploadFileObjects;  // kept, never read
    bool paused = false;

    using Refusal = kavlo::Refusal;
    // What failed tries of the upload at `path` left, if any.
    const Refusal* refusal(const std::string& path) const;
    // The record of the upload at `path` (none when no upload holds it).
    const UploadRecord* record(const std::string& path) const;
    // What the upload at `path` becomes when another account signs in (see UploadLife.h's
    // Keep): "hand-over", "removal", "camera", "library"; "" for none.
    std::string keptAs(const std::string& path) const;
    // A removal in hand that another account's sign-in kept aside for this account: made an
    // upload again, with no copy, whose removal goes on (its folder's listing at the sign-in
    // tells whether the service holds the file: carried out, or said).
    // `wanted`: the other name its removal asks about (its wanted one), when it had one.
    static void resumeRemoval(const std::string& path, const std::string& md5, std::int32_t marks,
                              const std::string& wanted = {});
    // Whether a stored upload carries on the removal of `path` (resumeRemoval made it).
    static bool removalKept(const std::string& path);

private:
    // ---- what brings the next event ----
    // Every way into the engine (a class operation, a reply, a listing, a timer, the person)
    // holds a scope; once the outermost ends, the engine is at rest, and every upload's
    // phase is checked against what backs it (checkBacked).
    class Scope {
    public:
        explicit Scope(Uploader& engine) : engine_(engine) { ++engine_.scopes_; }
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        Uploader& engine_;
    };
    int scopes_ = 0;
    void verifyBacked();
    bool unbackedSaid_ = false;
    // Start passes and processing steps scheduled on the main loop, by when they are due.
    std::multiset<platform::MonoTime> passesDue_;
    int processingDue_ = 0;
    void schedulePass(platform::Duration delay);
    // Entries read back at the app's start wait for its first pass or resume (the login's).
    bool awaitsStart_ = false;
    // Removals whose folder's listing is on its way, and those whose listing is asked again
    // by a timer.
    std::multiset<UploadFile::Ptr> removalListings_;
    std::multiset<UploadFile::Ptr> removalTimers_;
    // What backs one record now; "" when it is backed.
    std::string missingFor(const UploadFile::Ptr& entry, const UploadRecord& r) const;
    bool queueRuns() const;

    // ---- the records ----
    // Every upload's record, by its entry: everything the engine knows of it beside the
    // queues and maps above, which its transitions keep in step.
    std::map<UploadFile::Ptr, UploadRecord> records_;
    UploadRecord* recordOf(const UploadFile::Ptr& entry);
    // Feeds the event to the upload's record (the engine's state filled in) and carries
    // out the actions its transition answers. Nothing for an entry with no record.
    void handle(const UploadFile::Ptr& entry, UploadEvent event);
    void apply(const UploadFile::Ptr& entry, const UploadAction& action);
    // Events handled inside an event ask for a start pass or a processing step once the
    // outermost one is done.
    int depth_ = 0;
    bool passWanted_ = false;
    bool processWanted_ = false;
    // The step whose end is being handled: the Upload it ended and the node its reply named.
    struct Ending {
        std::shared_ptr<Upload> upload;
        std::shared_ptr<File> node;
        platform::OptError error;
    };
    Ending ending_;
    std::string presentNameOf(const UploadFile::Ptr& entry) const;
    UploadFile::Ptr entryAt(const std::string& path) const;

    void checksumFinished(const UploadFile::Ptr& entry, const platform::OptError& error, std::uint64_t pass);
    std::uint64_t checksumPass_ = 0;
    // The account session of the checksum pass under way (its result comes only to it).
    std::uint64_t checksumSession_ = 0;
    void retry();
    bool retried_ = false;  // the processing step waits for retry's delay
    std::size_t uploadsQueuedOrRunning() const;
    // Takes the entry out of the checksum, pre-check and upload queues (not a step running).
    void dequeue(const UploadFile::Ptr& entry);
    // Carries out the person's removal; false when nothing was removed (a camera photo the
    // camera roll could not take): the person is told why.
    bool finishRemoval(const UploadFile::Ptr& entry, const UploadAction& told);
    // Ends what the engine keeps of an upload that has ended (done, removed, abandoned): its
    // record, its question, its path's state and its store entry. Its row is the caller's.
    void forget(const UploadFile::Ptr& entry, const std::string& path);
    // A removal the camera roll refused: the upload goes on, its row back among its folder's.
    void keepRowAfterRemovalRefused(const UploadFile::Ptr& entry);
    // The person removed an upload whose file the service holds: it ends, and they are told.
    void removedButHeld(const UploadFile::Ptr& entry, const std::string& path);
    // The telling: the uploads that begin to wait for the person in one turn of the main
    // loop are asked in one question per reason; signed out, once a user is back.
    void armTelling();
    void showStopped();
    // The question, in its one form wherever it is asked: "Not uploaded", "<names>:
    // <reason>", "Later" / "Retry" / "Remove", answered for each upload it names.
    void ask(const std::vector<UploadFile::Ptr>& entries, const std::string& reason);
    std::string askedName(const std::string& path) const;
    // The reason a question gives: as it stands now, or, about a folder no listing read
    // since the person was last asked, as it was when last checked.
    static std::string askedReason(const Refusal& refusal);
    // Takes the question down: the other uploads it named are asked again without `entry`.
    void takeDown(std::uint64_t question, const UploadFile::Ptr& entry);
    // A question that no longer shows (dismissed with the screens at a restart, say) is
    // forgotten, so that a tap asks again.
    void forgetGoneQuestions();
    std::map<std::uint64_t, std::shared_ptr<ui::AlertView>> questions_;  // by question, not by upload
    std::uint64_t lastQuestion_ = 0;
    bool tellArmed_ = false;
    // Writes the row's state from the record: "Not uploaded: <reason>", "Waiting to
    // upload... (<reason>)" or "Waiting to upload...". Nothing while a try is on its way.
    void writeRow(const UploadFile::Ptr& entry);
    void resumeRecords(bool wasPaused);
    // One start pass when the earliest backed-off upload is due.
    void retryLater();
    std::optional<platform::MonoTime> retryAt_;  // when the armed start pass runs
    std::uint64_t retryTimer_ = 0;               // the armed one's number: older ones do nothing
    // A start pass, with the back-off started over, whenever the network comes back from none.
    void watchNetwork();
    bool networkDown_ = false;
    std::shared_ptr<platform::Reachability> reachability_;
    void abandon(const UploadFile::Ptr& entry, const std::string& why);
    bool supersede(const std::shared_ptr<Upload>& upload);
    // Content the service confirmed holding, by MD5, in confirmations heard: an upload whose
    // content was confirmed after its pre-check went out is pre-checked again before its
    // body goes (the service copies by hash).
    void confirmed(const UploadFile::Ptr& entry);
    std::uint64_t confirmations_ = 0;
    std::map<std::string, std::uint64_t> confirmedAt_;  // MD5 -> confirmations_ when heard

    // ---- naming ----
    // An upload made with a wanted name is named against a listing of its folder before
    // every try, before its checksum pass. One listing names every such upload of a folder
    // whose path this device did not change after the listing was asked (a listing does not
    // read such a path); the others wait for the next listing, asked once it ends. Nothing
    // is named while the uploader is paused.
    void listForNaming(const std::string& folder);
    void namedIn(const std::string& folder, const ListingEnd& listing);
    void nameWaiting();
    std::set<std::string> naming_;  // folders whose naming listing is on its way
    // Folders whose listing on its way holds back a pre-check or a body (see processRequests).
    std::set<std::string> awaitingListing_;
    // Folders to be listed again once the listing whose end is being told has ended (or
    // joined to the one on its way); they hold back a pre-check or a body until that
    // listing has ended and the engine has read it.
    std::set<std::string> relistWanted_;
    void relist(const std::string& folder);
    void relistFailed(const std::string& folder);
    // The uploads of the folder whose path no listing read since they were named.
    std::vector<UploadFile::Ptr> unreadIn(const std::string& folder) const;
    // The entry's key and path move from `path` to `target` (its row and state stay).
    void rekey(const UploadFile::Ptr& entry, const std::string& path, const std::string& target);
    void renameTo(const UploadFile::Ptr& entry, const std::string& name);
    // A removal in hand whose path another node holds now goes on under the free `name`.
    void moveRemovalAside(const UploadFile::Ptr& entry, const std::string& name);
    // The name the service holds a removed upload's file under (its own when none is read).
    std::string heldName(const UploadFile::Ptr& entry) const;

    // ---- removals ----
    // Lists the upload's folder to learn whether the service holds its file (under its
    // last try's name or the wanted one, in the folder or its Trash).
    void checkRemoval(const UploadFile::Ptr& entry);
    void removalChecked(const UploadFile::Ptr& entry, const ListingEnd& listing);
    // The node of `folder` holding the entry's content under its last try's name or its
    // wanted name, if the store knows one (`trashed`: a node in the Trash counts too).
    File::Ptr heldOnService(const UploadFile::Ptr& entry, File& folder, bool trashed = false) const;
    // Every listing of a folder read: its waiting uploads learn what it holds now.
    void folderListed(const std::string& folder, std::optional<std::uint64_t> askedAt);
    std::shared_ptr<void> listingObserver_;
};

}  // namespace kavlo
