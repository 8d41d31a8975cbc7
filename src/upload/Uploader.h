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
#include "upload/UploadFile.h"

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
    // A failed upload is tried again after kRetryDelay, twice as long after each failure
    // in a row, up to kLongestRetryDelay; the network coming back from none (not a move
    // between working networks) and the person's retry start over. A refusal waiting
    // cannot change (403 refused, 413 too large, 404: its folder is gone) is not tried
    // again until the person asks: its row says "Not uploaded: <reason>". A full account
    // (507) is tried again on the back-off, and its row says so meanwhile; a tap on either
    // offers Retry and Remove.
    static constexpr auto kRetryDelay = std::chrono::seconds(30);
    static constexpr auto kLongestRetryDelay = std::chrono::hours(1);
    static constexpr auto kAssetStartDelay = std::chrono::seconds(1);
    static constexpr auto kInvalidEntryDelay = std::chrono::seconds(10);
    // After a failed naming listing, how long the entries of its folder wait before it is
    // asked again (the network coming back asks at once); one the service did not answer
    // in time is asked again on the back-off.
    static constexpr auto kNamingRetryDelay = std::chrono::seconds(10);

    // ---- class operations ----
    static void Initialize(std::shared_ptr<store::Context> context);
    static void startUploadWith(const std::vector<AssetUploadItem>& items);
    static void startUploadWithLocal(const LocalUploadItem& item);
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
    static void RegisterForUpdates(const std::string& remotePath, std::weak_ptr<UploadProgessDelegate> delegate);
    static std::shared_ptr<platform::AssetsLibrary> loadLibrary();
    // The person's answer to a waiting or refused upload (its row tapped): tried again at
    // once, or removed with its copy. An upload on its way is left alone. Main thread.
    static void retryUpload(const std::string& path);
    static void removeUpload(const std::string& path);
    // Asks the person, for a refused upload, whether to retry or remove it.
    static void offerRetryOrRemove(const std::string& path);
    // The entries that still go by themselves (a later pass or sign-in sends them): not
    // those whose row says "Not uploaded".
    std::size_t stillToGo() const;
    // The engine, or none before Initialize.
    static std::shared_ptr<Uploader> engine();
    // The folder's free name for a new upload wanting `wanted` (see freeChildName): one
    // that no visible child, no other row of the store (a node in the Trash) and no
    // other upload's entry holds in any letter case. The entry's own row (see
    // isOwnUploadRow) does not count against it. An entry's path is its own: a new upload
    // never takes the path of another, kept or queued.
    static std::string freeUploadName(File& folder, store::Context& context, const std::string& wanted,
                                      const UploadFile::Ptr& entry = nullptr);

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
    // Records a failed upload of the entry's path: backs it off, or, refused for good,
    // stops it and has its row say why.
    void failed(const std::shared_ptr<Upload>& upload, const platform::OptError& error);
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
    // After a step of an upload whose entry a newer start request for its path replaced:
    // the old row goes (its bytes may be the new entry's); the caller queues the new one.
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
    // a handed-over file) is named against a listing of its folder asked after it was
    // made, before its checksum pass; its row shows "Waiting to upload..." meanwhile. One
    // listing names every such entry of a folder; a failed one is asked again after
    // kNamingRetryDelay, one the service did not answer in time on the back-off. A
    // folder that is gone (its listing a 404, or it lies in the Trash) ends the wait: its
    // entries are refused for good, nothing goes into the Trash unseen. Nothing is named
    // while the uploader is paused (signed out), and the next sign-in of the same account
    // names what is left.
    void nameEntries();
    void listForNaming(const std::string& folder);
    void namedIn(const std::string& folder, const ListingEnd& listing);
    void nameEntry(const UploadFile::Ptr& entry, File& folder);
    std::set<std::string> naming_;  // folders whose naming listing is on its way
    bool namingRetryArmed_ = false;
    std::map<std::string, Refusal> refusals_;
    std::optional<platform::MonoTime> retryAt_;  // when the armed start pass runs
    std::uint64_t retryTimer_ = 0;               // the armed one's number: older ones do nothing
    std::shared_ptr<platform::Reachability> reachability_;
};

}  // namespace kavlo
