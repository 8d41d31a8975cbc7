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
    static constexpr auto kRetryDelay = std::chrono::seconds(30);
    static constexpr auto kLongestRetryDelay = std::chrono::hours(1);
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
    // Every upload that has not reached the service, and of those the ones that wait for
    // the person (path and reason), by path.
    std::size_t notUploaded() const;
    struct WaitingUpload {
        std::string path;
        std::string reason;
    };
    std::vector<WaitingUpload> waitingForPerson() const;
    // The engine, or none before Initialize.
    static std::shared_ptr<Uploader> engine();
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
    // The account session of the checksum pass under way (its result comes only to it).
    std::uint64_t checksumSession_ = 0;

    // What failed uploads left, by path, until one succeeds or the entry goes.
    struct Refusal {
        int failures = 0;    // failed uploads in a row
        long status = 0;     // the last one's HTTP status; 0 without a reply
        std::string reason;  // the service's words, else "HTTP <status>"
        bool final = false;  // cannot change by waiting: not tried again unasked
        bool asks = false;   // its row says "Not uploaded: <reason>"; a tap offers Retry / Remove
        platform::MonoTime notBefore{};
    };
    const Refusal* refusal(const std::string& path) const;

private:
    // Whether the entry is queued or running in any stage (a start pass leaves it alone).
    bool inFlight(const UploadFile::Ptr& entry) const;
    std::size_t uploadsQueuedOrRunning() const;
    void checksumFinished(const UploadFile::Ptr& entry, const platform::OptError& error);
    void retry();
    // Ends the entry's try as judged (not done): it leaves every queue and is named again
    // before its next try; it waits on the back-off, or for the person, or is named again
    // at once (its path was taken), and its row says why.
    void endTry(const UploadFile::Ptr& entry, const TryVerdict& verdict, long status);
    // Ends the entry's try without a verdict (its sign-in ended): it waits, unnamed, for
    // the next start pass.
    void restartTry(const UploadFile::Ptr& entry);
    // Takes the entry out of the checksum, pre-check and upload queues (not a step running).
    void dequeue(const UploadFile::Ptr& entry);
    // Whether the entry is to be named before its next step: a new upload not named in
    // this try yet, or named in a sign-in that has ended.
    bool needsNaming(const UploadFile::Ptr& entry) const;
    // Carries out the person's removal of the entry once no step of it is on its way;
    // false when nothing was removed (a camera photo the camera roll could not take).
    bool finishRemoval(const UploadFile::Ptr& entry);
    // Ends what the engine keeps of an entry that has ended (done, or removed): its record
    // of every kind, its path's state and its store entry. Its row is the caller's.
    void forget(const UploadFile::Ptr& entry, const std::string& path);
    // A step of an entry the person removed while it was on its way has ended (and left
    // its running map): when the service holds the file, the person is told so; otherwise
    // the removal is carried out, or, when nothing could be removed, the try ends as judged
    // (`verdict`, when the step had one).
    void removedStepEnded(const UploadFile::Ptr& entry, const std::string& path, bool stored,
                          const TryVerdict* verdict = nullptr, long status = 0);
    // The person removed an entry whose file the service holds (at `held`, in its folder
    // or its folder's Trash): the entry ends, and the person is told the file was uploaded.
    void removedButHeld(const UploadFile::Ptr& entry, const std::string& path, const std::string& held);
    // Tells the person, once, that an upload stopped to wait for them (wherever they are):
    // gathered for a turn of the main loop, one alert per reason with Retry and Remove.
    void tellStopped(const UploadFile::Ptr& entry);
    void showStopped();
    // The question about stopped uploads, in its one form wherever it is asked: "Not
    // uploaded", "<names>: <reason>", "Later" / "Retry" / "Remove", answered for each of
    // them. An upload whose question is up is never asked again beside it.
    void ask(const std::vector<UploadFile::Ptr>& entries, const std::string& reason);
    // The name a question gives the upload: its file name, with its folder's when another
    // upload waits under the same name.
    std::string askedName(const std::string& path) const;
    // Takes down the questions whose uploads ended (stored, or removed) while they were
    // up; the other uploads a question named are asked again without them.
    void takeDownEnded();
    // The person's Remove left the entry (a camera photo the roll could not take): it goes
    // on as it was. A step the removal waited for ends as judged (`verdict`, when it had
    // one); otherwise its back-off is armed again and its row says what it said before.
    void goOnAfterKept(const UploadFile::Ptr& entry, const TryVerdict* verdict, long status);
    // Writes the row's state of an entry with no step on its way from what its tries left:
    // "Not uploaded: <reason>", "Waiting to upload... (<reason>)" or "Waiting to upload...".
    // Nothing while its naming listing is on its way.
    void writeRow(const UploadFile::Ptr& entry);
    // Resumed: offers again the uploads that wait for the person (all of them when the
    // uploader was paused), and tells of those stopped meanwhile.
    void offerAgain(bool wasPaused);
    // Whether a start pass leaves the path for now (backed off or refused for good).
    bool waitsForRetry(const std::string& path) const;
    // One start pass when the earliest backed-off upload is due.
    void retryLater();
    // Counts a failure of the path and backs it off: kRetryDelay doubling to kLongestRetryDelay.
    Refusal& backOff(const std::string& path);
    // Stops the path until the person asks; its row says why.
    void refuseForGood(const std::string& path, long status, const std::string& reason);
    // A start pass, with the back-off started over, whenever the network comes back from none.
    void watchNetwork();
    bool networkDown_ = false;
    // Ends an entry that can never upload (its local copy is gone): off the queue and out
    // of the store, its row told, the person shown the error.
    void abandon(const UploadFile::Ptr& entry, const platform::Error& error);
    // After a step of an upload whose entry is no longer the one of its path: the old row
    // goes (its bytes may be the new entry's); the caller queues the new one.
    bool supersede(const std::shared_ptr<Upload>& upload);
    // Content the service confirmed holding, by MD5, and when each path's pre-check went
    // out, in confirmations heard. An upload whose MD5 was confirmed after its pre-check
    // went out is pre-checked again before its body goes: the service copies by hash.
    void confirmed(const std::shared_ptr<Upload>& upload);
    bool confirmedSinceCheck(const std::shared_ptr<Upload>& upload) const;
    std::uint64_t confirmations_ = 0;
    std::map<std::string, std::uint64_t> confirmedAt_;  // MD5 -> confirmations_ when heard
    std::map<std::string, std::uint64_t> checkedAt_;    // path -> confirmations_ at its pre-check

    // The naming stage: an entry made with a wanted name (a camera photo, a library pick,
    // a handed-over file) is named against a listing of its folder before every try (the
    // first, a retry, a back-off's try, the first after a sign-in or a start), before its
    // checksum pass; its row shows "Waiting to upload..." meanwhile. The wanted name is
    // kept for the entry's life. One listing names every such entry of a folder whose path
    // this device did not change after the listing was asked (a listing does not read such
    // a path); the others wait for the next listing, asked once it ends. How a listing that
    // does not name them ends their try is judged as every reply is. Nothing
    // is named while the uploader is paused (signed out), and the next sign-in of the same
    // account names what is left.
    void nameEntries();
    void listForNaming(const std::string& folder);
    void namedIn(const std::string& folder, const ListingEnd& listing);
    void nameEntry(const UploadFile::Ptr& entry, File& folder, std::uint64_t listedAt);
    std::set<std::string> naming_;  // folders whose naming listing is on its way
    // Entries named for the try under way, with the sign-in they were named in.
    std::map<UploadFile::Ptr, std::uint64_t> named_;
    // Names the service answered 409 for (something else holds them), folded, by entry:
    // never chosen for it again.
    std::map<UploadFile::Ptr, std::set<std::string>> conflicts_;
    // Removed by the person while a step was on its way (marked in their records too).
    std::set<UploadFile::Ptr> removeAsked_;
    // Entries one of whose bodies was handed over whole with no reply heard: the service
    // may hold the file, so a removal of one asks the service first (see checkRemoval).
    // Marked in their records too: the next start of the app reads them back.
    std::set<UploadFile::Ptr> unheard_;
    std::set<UploadFile::Ptr> checking_;  // their removal's listing is on its way
    // A removal of an entry whose body may have reached the service unheard: its folder is
    // listed; when the service holds the file (under its last try's name or the wanted
    // one) the person is told it was uploaded, else the removal is carried out. Without a
    // listing (paused, or it failed) the removal stays in hand and is checked again on
    // resume or after kRetryDelay.
    void checkRemoval(const UploadFile::Ptr& entry);
    // Every removal in hand that waits to learn whether the service holds its file (on
    // resume, and at a sign-in).
    void checkRemovals();
    // The person's Remove is in hand until a reply or a listing tells whether the service
    // holds the file. The entry's record says so too, so that the next start of the app
    // goes on with the removal instead of uploading the file.
    void holdRemoval(const UploadFile::Ptr& entry);
    void removalChecked(const UploadFile::Ptr& entry, const ListingEnd& listing);
    // Marks the waiting entry at `path` (its record) as held by the service in its folder's
    // Trash, for as long as the entry lasts.
    void storedInTrash(const std::string& path);
    // Whether the service may hold the entry's file: a body of it went whole with no reply
    // heard, or its last try stored it into its folder deleted meanwhile.
    bool mayBeHeld(const UploadFile::Ptr& entry) const;
    // The node of `folder` holding the entry's content under its last try's name or its
    // wanted name, if the store knows one (`trashed`: a node in the Trash counts too).
    File::Ptr heldOnService(const UploadFile::Ptr& entry, File& folder, bool trashed = false) const;
    std::vector<std::weak_ptr<UploadFile>> toTell_;
    std::set<UploadFile::Ptr> told_;  // told of the wait they are in
    // The question up (not answered yet) about each upload; one alert may ask about several.
    std::map<UploadFile::Ptr, std::shared_ptr<ui::AlertView>> questions_;
    bool tellArmed_ = false;
    std::map<std::string, Refusal> refusals_;
    std::optional<platform::MonoTime> retryAt_;  // when the armed start pass runs
    std::uint64_t retryTimer_ = 0;               // the armed one's number: older ones do nothing
    std::shared_ptr<platform::Reachability> reachability_;
};

}  // namespace kavlo
