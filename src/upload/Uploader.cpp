#include "upload/Uploader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <utility>

#include "client/KFTP.h"
#include "client/KavloChallenge.h"
#include "client/KavloText.h"
#include "client/KavloUtil.h"
#include "client/KftpState.h"
#include "files/CurrentListing.h"
#include "files/File.h"
#include "files/FileText.h"
#include "files/KFS.h"
#include "files/UploadRows.h"
#include "platform/AccountSession.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Notifications.h"
#include "platform/PhotoLibrary.h"
#include "platform/store/Fold.h"
#include "platform/ui/Alerts.h"
#include "platform/ui/MainThread.h"
#include "upload/AUSimpleReplyRules.h"
#include "upload/CameraRollKeep.h"

namespace kavlo {

namespace {

std::shared_ptr<Uploader>& theEngine() {
    static std::shared_ptr<Uploader> engine;
    return engine;
}

void setState(std::uint64_t code, const std::string& path) {
    KftpState::sharedManager().setState(code, path);
}

platform::Duration seconds(double s) {
    return std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(std::max(0.0, s)));
}

std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// How a listing of the upload's folder read, for the verdict of a try's naming stage.
TryReply listingReply(const ListingEnd& listing, const File::Ptr& folder) {
    TryReply reply;
    reply.stage = TryStage::Naming;
    reply.status = listing.status;
    reply.error = listing.error;
    reply.read = folder != nullptr;
    reply.inTrash = folder && folder->deleted();
    return reply;
}

// Names of upload-cache files held for uploads being prepared (main thread only).
std::multiset<std::string>& heldLocalFiles() {
    ui::checkMain("Uploader held files");
    static std::multiset<std::string> held;
    return held;
}

// Of those, the camera photos being written: file name -> the name the person knows it by,
// and the account it was taken for (one taken before a user change is not the next
// account's: it goes to the camera roll once written).
struct PhotoBeingWritten {
    std::string name;
    std::uint64_t account = 0;
};
std::multimap<std::string, PhotoBeingWritten>& photosBeingWritten() {
    ui::checkMain("Uploader photos being written");
    static std::multimap<std::string, PhotoBeingWritten> photos;
    return photos;
}

std::size_t photosBeingWrittenNow() {
    return static_cast<std::size_t>(
        std::count_if(photosBeingWritten().begin(), photosBeingWritten().end(),
                      [](const auto& p) { return platform::AccountSession::isCurrent(p.second.account); }));
}

}  // namespace

// ---- class operations ----

std::shared_ptr<Uploader> Uploader::engine() {
    return theEngine();
}

namespace {

// What kind of upload an entry is: its record's constant part.
UploadRecord recordOfEntry(const UploadFile& entry) {
    const bool asset = entry.isAssetFile();
    const auto url = entry.url();
    const bool camera = !asset && url && isCameraPhotoCopy(*url);
    return recordFromStore(entry.state() & kUploadFileMarks, entry.wantedName().has_value(), camera,
                           !asset && !camera && url.has_value());
}

}  // namespace

void Uploader::Initialize(std::shared_ptr<store::Context> context) {
    auto& engine = theEngine();
    if (!engine) {
        engine = std::make_shared<Uploader>();
        engine->Context = context;
        if (context) engine->Uploads = UploadQueue::GetAllUploads(*context);
        // Entries of an earlier run have not reached the service: their rows say so, and
        // a listing keeps them until the service has the file (an entry still to be named
        // too: its provisional row stays until it is named). Their records come back from
        // the marks they carry: one the person had asked to remove stays being removed,
        // and its folder's listing at the sign-in tells whether the service holds the file.
        for (const auto& [path, entry] : engine->Uploads) {
            if (!entry || entry->isDeleted()) continue;
            setState(kStateWaitingToUpload, path);
            engine->records_[entry] = recordOfEntry(*entry);
        }
        // They go on at the app's first start pass or resume (the login's, or the next
        // upload the person starts).
        engine->awaitsStart_ = !engine->records_.empty();
        engine->watchNetwork();
        std::weak_ptr<Uploader> weak = engine;
        engine->listingObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
            kListingFinishedNotification, [weak](const platform::Notification& n) {
                auto self = weak.lock();
                if (!self) return;
                Scope scope(*self);
                auto saved = n.userInfo.find("saved");
                auto path = n.userInfo.find("path");
                if (saved == n.userInfo.end() || !saved->second || !saved->second->boolValue() ||
                    path == n.userInfo.end() || !path->second)
                    return;
                std::optional<std::uint64_t> askedAt;
                if (auto asked = n.userInfo.find("askedat"); asked != n.userInfo.end() && asked->second)
                    askedAt = static_cast<std::uint64_t>(asked->second->intValue());
                self->folderListed(path->second->textValue(), askedAt);
            });
    }
    engine->XmlParser.setRootURI(platform::Config::value("WebBaseUrl"));
    engine->XmlParser.setContext(engine->Context);
    engine->sanity();
}

void Uploader::startUploadWith(const std::vector<AssetUploadItem>& items) {
    auto engine = theEngine();
    if (!engine || !engine->Context) return;
    Scope scope(*engine);
    for (const auto& item : items) {
        if (!item.file || !item.asset) continue;
        const std::string path = item.file->remotePath();
        if (engine->Uploads.count(path)) {
            KLOG("Duplicate start upload request for {}", path);
            continue;
        }
        setState(item.wantedName ? kStateWaitingToUpload : kStateQueuedForChecksum, path);
        auto row = engine->Context->insert<UploadFile>();
        row->setDataForFile(path, *item.asset);
        row->setWantedName(item.wantedName);
        engine->Uploads[path] = row;
        engine->records_[row] = recordOfEntry(*row);
        engine->UploadFileObjects[path] = item.file;
    }
    // Stored before any step runs: a process killed while the entries wait still has them
    // at the next start (the cache cleaning keeps only the copies of stored entries).
    engine->saveContext();
    // Picks to be named ask for their folder's listing now; the checksums start after the delay.
    engine->nameWaiting();
    engine->schedulePass(kAssetStartDelay);
}

void Uploader::holdLocalFile(const std::string& path) {
    heldLocalFiles().insert(lastPathComponent(path));
}

void Uploader::releaseLocalFile(const std::string& path) {
    auto& held = heldLocalFiles();
    if (auto it = held.find(lastPathComponent(path)); it != held.end()) held.erase(it);
    auto& photos = photosBeingWritten();
    if (auto it = photos.find(lastPathComponent(path)); it != photos.end()) photos.erase(it);
}

void Uploader::holdCameraPhoto(const std::string& path, const std::string& name) {
    holdLocalFile(path);
    photosBeingWritten().emplace(lastPathComponent(path),
                                 PhotoBeingWritten{name, platform::AccountSession::currentAccount()});
}

void Uploader::startUploadWithLocal(const LocalUploadItem& item) {
    releaseLocalFile(item.url);
    auto engine = theEngine();
    if (!engine || !engine->Context) return;
    Scope scope(*engine);
    auto row = engine->Context->insert<UploadFile>();
    row->initWithArrayOfData(item);
    auto path = row->remotePath().value_or("");
    if (engine->Uploads.count(path)) {
        // An entry's path is its own: a file started for a path another upload holds
        // (kept, queued or running) is a new upload under a free name of that folder, and
        // the other one goes on with its copy.
        const auto folderPath = folderOf(path);
        auto folder = KFS::getFile(folderPath, *engine->Context);
        if (!folder) folder = KFS::getOrCreateFile(folderPath, *engine->Context);
        const auto wanted = item.wantedName.value_or(lastPathComponent(path));
        const auto name = freeUploadName(*folder, *engine->Context, wanted, row);
        KLOG("{} is another upload's: the new file waits as {}", path, name);
        makeUploadRow(*folder, *engine->Context, name, item.size, item.modified);
        path = folderPath + "/" + name;
        row->setRemotePath(path);
        // Named against a listing like every new upload.
        row->setWantedName(wanted);
    }
    engine->Uploads[path] = row;
    engine->records_[row] = recordOfEntry(*row);
    // Its row shows the upload from the start, as a library pick's does, also while the
    // entry waits for its turn (or for the uploader to run again); one still to be named
    // waits for its folder's listing.
    setState(item.wantedName ? kStateWaitingToUpload : kStateQueuedForChecksum, path);
    // Stored before its checksum or any request: the copy (a camera photo may have no
    // other) is then never taken for an unclaimed one after a kill.
    engine->saveContext();
    engine->startQueuedUploads();
}

void Uploader::resumeRemoval(const std::string& path, const std::string& md5, std::int32_t marks,
                             const std::string& wanted) {
    auto engine = theEngine();
    if (!engine || !engine->Context || path.empty()) return;
    Scope scope(*engine);
    auto row = engine->Context->insert<UploadFile>();
    std::string key = path;
    if (engine->Uploads.count(key)) {
        // Another upload holds the path now: the removal is known under a name of its own,
        // and its wanted name is the one whose file it asks the service about.
        auto folder = KFS::getFile(folderOf(path), *engine->Context);
        if (!folder) folder = KFS::getOrCreateFile(folderOf(path), *engine->Context);
        key = folderOf(path) + "/" + freeUploadName(*folder, *engine->Context, lastPathComponent(path), row);
        row->setWantedName(lastPathComponent(path));
    } else if (!wanted.empty() && wanted != lastPathComponent(path)) {
        row->setWantedName(wanted);
    }
    row->setRemotePath(key);
    if (!md5.empty()) row->setChecksum(md5);
    row->setUploadState(UploadFileStateWaitingUpload);
    for (auto mark : {UploadFileStateRemoving, UploadFileStateUnheard, UploadFileStateInTrash})
        if (marks & mark) row->setMarked(mark, true);
    row->setMarked(UploadFileStateRemoving, true);
    engine->Uploads[key] = row;
    auto record = recordOfEntry(*row);
    record.wantsName = false;  // never named nor sent: only its removal goes on
    engine->records_[row] = record;
    KLOG("The removal of {} goes on for this account", path);
    engine->saveContext();
    // Its folder's listing is asked once the uploader runs (at the sign-in).
    engine->handle(row, {UploadEventKind::RemovalDue});
}

bool Uploader::removalKept(const std::string& path) {
    auto engine = theEngine();
    if (!engine) return false;
    for (const auto& [key, entry] : engine->Uploads) {
        const auto* r = engine->recordOf(entry);
        if (r && r->phase == UploadPhase::Removing && !entry->isInserted() &&
            (key == path || folderOf(key) + "/" + entry->wantedName().value_or("") == path))
            return true;
    }
    return false;
}

void Uploader::pause() {
    auto engine = theEngine();
    if (!engine) return;
    engine->paused = true;
    if (!engine->Uploads.empty()) KLOG("Pausing {} uploads", engine->Uploads.size());
}

void Uploader::resume() {
    auto engine = theEngine();
    if (!engine) return;
    Scope scope(*engine);
    const bool wasPaused = std::exchange(engine->paused, false);
    if (engine->Uploads.empty()) return;
    KLOG("Resuming {} uploads", engine->Uploads.size());
    engine->resumeRecords(wasPaused);
    engine->startQueuedUploads();
}

void Uploader::resumeRecords(bool wasPaused) {
    Scope scope(*this);
    awaitsStart_ = false;
    std::vector<UploadFile::Ptr> entries;
    for (const auto& [entry, record] : records_) entries.push_back(entry);
    UploadEvent e{UploadEventKind::Resume};
    e.wasPaused = wasPaused;
    for (const auto& entry : entries) handle(entry, e);
    // Those that wait for the person are asked at once.
    showStopped();
}

void Uploader::clearAll(std::shared_ptr<store::Context> context) {
    auto engine = theEngine();
    if (!engine) return;
    KLOG("Forgetting {} uploads", engine->Uploads.size());
    for (const auto& [path, entry] : engine->Uploads) setState(kStateClear, path);
    engine->Uploads.clear();
    engine->records_.clear();
    engine->QueuedForChecksum.clear();
    engine->ChecksummingFile.reset();
    ++engine->checksumPass_;
    engine->QueuedForPost.clear();
    engine->RunningPosts.clear();
    engine->QueuedForUpload.clear();
    engine->RunningUploads.clear();
    engine->UploadFileObjects.clear();
    engine->naming_.clear();
    engine->awaitingListing_.clear();
    engine->relistWanted_.clear();
    // Their questions go with them.
    for (const auto& [question, alert] : std::exchange(engine->questions_, {}))
        if (alert && alert->isShown()) alert->dismissWithClickedButtonIndex(alert->cancelButtonIndex(), false);
    engine->confirmedAt_.clear();
    if (context) {
        engine->Context = std::move(context);
        engine->XmlParser.setContext(engine->Context);
    }
}

void Uploader::discardForTesting() {
    clearAll(nullptr);
    if (auto engine = theEngine()) engine->listingObserver_.reset();
    theEngine().reset();
}

void Uploader::pushQueuedUploadsAfter(double delay) {
    auto engine = theEngine();
    if (!engine) return;
    engine->schedulePass(seconds(delay));
}

void Uploader::resumeAfter(double delay) {
    auto engine = theEngine();
    if (!engine) return;
    Scope scope(*engine);
    engine->resumeRecords(std::exchange(engine->paused, false));
    pushQueuedUploadsAfter(delay);
}

void Uploader::RegisterForUpdates(const std::string& remotePath, std::weak_ptr<UploadProgessDelegate> delegate) {
    auto engine = theEngine();
    if (!engine) return;
    auto it = engine->Uploads.find(remotePath);
    if (it != engine->Uploads.end() && it->second) it->second->progressDelegate = std::move(delegate);
}

void Uploader::retryUpload(const std::string& path) {
    auto engine = theEngine();
    if (!engine) return;
    Scope scope(*engine);
    if (auto entry = engine->entryAt(path)) {
        KLOG("Retry of {} asked for", path);
        engine->handle(entry, {UploadEventKind::Retry});
    }
}

void Uploader::removeUpload(const std::string& path) {
    auto engine = theEngine();
    if (!engine) return;
    Scope scope(*engine);
    if (auto entry = engine->entryAt(path)) {
        KLOG("Upload of {} removed", path);
        engine->handle(entry, {UploadEventKind::Remove});
    }
}

// ---- what brings the next event ----

namespace {

Uploader::UnbackedHandler& unbackedHandler() {
    static Uploader::UnbackedHandler handler;
    return handler;
}

}  // namespace

void Uploader::setUnbackedHandler(UnbackedHandler handler) {
    unbackedHandler() = std::move(handler);
}

Uploader::Scope::~Scope() {
    if (--engine_.scopes_ == 0) engine_.verifyBacked();
}

void Uploader::schedulePass(platform::Duration delay) {
    const auto at = platform::clock().monotonic() + delay;
    passesDue_.insert(at);
    auto self = shared_from_this();
    platform::MainLoop::main().after(delay, [self, at] {
        if (auto it = self->passesDue_.find(at); it != self->passesDue_.end()) self->passesDue_.erase(it);
        self->startQueuedUploads();
    });
}

// Whether the processing step will run again by itself: while paused its resume runs it;
// otherwise the end of a step under way, a listing it waits for, or a pass or step due.
bool Uploader::queueRuns() const {
    return paused || awaitsStart_ || ChecksummingFile || !RunningPosts.empty() || !RunningUploads.empty() ||
           !awaitingListing_.empty() || !relistWanted_.empty() || !naming_.empty() || !passesDue_.empty() ||
           processingDue_ > 0;
}

std::string Uploader::missingFor(const UploadFile::Ptr& entry, const UploadRecord& r) const {
    const auto path = entry->remotePath().value_or("");
    const auto folder = folderOf(path);
    const auto running = [&](const std::map<std::string, std::shared_ptr<Upload>>& steps) {
        return std::any_of(steps.begin(), steps.end(),
                           [&](const auto& s) { return s.second && s.second->entry == entry; });
    };
    const auto queued = [&](const std::deque<std::shared_ptr<Upload>>& q) {
        return std::any_of(q.begin(), q.end(), [&](const auto& u) { return u && u->entry == entry; });
    };
    // What a queue needs to go on: a step of it under way (its end runs the queue), its
    // folder's listing that holds it back, or the processing step due for another reason.
    const auto queueGoesOn = [&](bool stepRunning) {
        return stepRunning || awaitingListing_.count(folder) || relistWanted_.count(folder) || queueRuns();
    };
    const bool passDue = paused || awaitsStart_ || !passesDue_.empty();
    switch (r.phase) {
        case UploadPhase::Idle:
            return passDue ? "" : "no start pass is due";
        case UploadPhase::Naming:
            return naming_.count(folder) ? "" : "no naming listing of its folder is asked";
        case UploadPhase::ChecksumQueued:
            if (std::find(QueuedForChecksum.begin(), QueuedForChecksum.end(), entry) == QueuedForChecksum.end())
                return "it is not in the checksum queue";
            return queueGoesOn(ChecksummingFile != nullptr || uploadsQueuedOrRunning() > kMaxChecksumWhileUploads)
                       ? ""
                       : "nothing runs the checksum queue";
        case UploadPhase::Checksumming:
            return ChecksummingFile == entry ? "" : "its checksum pass is not running";
        case UploadPhase::PreCheckQueued:
            if (!queued(QueuedForPost)) return "it is not in the pre-check queue";
            return queueGoesOn(!RunningPosts.empty()) ? "" : "nothing runs the pre-check queue";
        case UploadPhase::BodyQueued:
            if (!queued(QueuedForUpload)) return "it is not in the upload queue";
            return queueGoesOn(!RunningUploads.empty()) ? "" : "nothing runs the upload queue";
        case UploadPhase::PreChecking:
            return running(RunningPosts) ? "" : "no pre-check of it is on its way";
        case UploadPhase::Sending:
        case UploadPhase::ReplyAwaited:
            return running(RunningUploads) ? "" : "no body of it is on its way";
        case UploadPhase::BackingOff: {
            if (paused || awaitsStart_) return "";
            const auto now = platform::clock().monotonic();
            // Its time has come: the next pass takes it. Not yet: a timer or a pass is due by then.
            const auto by = r.refusal ? r.refusal->notBefore : now;
            const bool timer = retryAt_ && *retryAt_ <= std::max(by, now);
            const bool pass = !passesDue_.empty() && (by <= now || *passesDue_.begin() <= by);
            if (timer || pass) return "";
            const auto in = [&](platform::MonoTime t) {
                return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t - now).count()) + " s";
            };
            return "no timer or pass is due by its back-off (due in " + in(by) + "; the timer " +
                   (retryAt_ ? "in " + in(*retryAt_) : std::string("not armed")) + ")";
        }
        case UploadPhase::Asked:
            // The person: its question up, or a tap on its row that asks.
            return r.refusal && r.refusal->asks ? "" : "it waits for the person with nothing to ask";
        case UploadPhase::Removing:
            switch (r.waits) {
                case RemovalWait::Now:
                    return "its removal was neither carried out nor sent back";
                case RemovalWait::Step:
                    return running(RunningPosts) || running(RunningUploads) ? ""
                                                                            : "the step its removal waits for is gone";
                case RemovalWait::Checksum:
                    return ChecksummingFile == entry ? "" : "the checksum pass its removal waits for is gone";
                case RemovalWait::Listing:
                    return removalListings_.count(entry) ? ""
                                                         : "no listing of its folder is on its way for its removal";
                case RemovalWait::Later:
                    return paused || awaitsStart_ || removalTimers_.count(entry)
                               ? ""
                               : "nothing asks its folder's listing again";
            }
            return "";
        case UploadPhase::Kept:
        case UploadPhase::Ended:
            return "it has ended and is still held";
    }
    return "";
}

std::vector<std::string> Uploader::checkBacked() const {
    std::vector<std::string> out;
    for (const auto& [entry, r] : records_) {
        if (!entry || entry->isDeleted()) continue;
        const auto missing = missingFor(entry, r);
        if (missing.empty()) continue;
        std::string line = entry->remotePath().value_or("?") + " (" + phaseName(r.phase);
        if (r.phase == UploadPhase::Removing) {
            static const char* const waits[] = {"now", "step", "checksum", "listing", "later"};
            line += std::string(", waits ") + waits[static_cast<int>(r.waits)];
        }
        out.push_back(line + "): " + missing);
    }
    return out;
}

std::string Uploader::describeQueues(const std::string& folder) const {
    const auto paths = [](const auto& steps) {
        std::string out;
        for (const auto& step : steps) {
            if constexpr (requires { step.first; })
                out += " " + lastPathComponent(step.first);
            else
                out += " " + (step ? lastPathComponent(step->Path) : std::string("(none)"));
        }
        return out.empty() ? std::string(" none") : out;
    };
    const auto folders = [](const std::set<std::string>& set) {
        std::string out;
        for (const auto& f : set) out += " " + lastPathComponent(f);
        return out.empty() ? std::string(" none") : out;
    };
    const auto& client = KFTP::instance();
    return "pre-checks running:" + paths(RunningPosts) + "; queued:" + paths(QueuedForPost) +
           "; bodies running:" + paths(RunningUploads) + "; queued:" + paths(QueuedForUpload) +
           "; listings awaited:" + folders(awaitingListing_) + "; asked again:" + folders(relistWanted_) +
           "; naming:" + folders(naming_) + "; " + lastPathComponent(folder) +
           (client.isListing(folder)   ? " is listed"
            : client.isTelling(folder) ? " is being told"
                                       : " is not listed") +
           "; the client's listings " + std::to_string(client.runningRequests().size()) + " running, " +
           std::to_string(client.queuedRequests().size()) + " queued; its POSTs " +
           std::to_string(client.runningPostRequests().size()) + " running, " +
           std::to_string(client.queuedPostRequests().size()) + " queued" + (paused ? "; paused" : "");
}

void Uploader::verifyBacked() {
    auto lines = checkBacked();
    if (lines.empty()) return;
    if (auto& handler = unbackedHandler()) return handler(lines);
#ifndef NDEBUG
    for (const auto& line : lines) std::fprintf(stderr, "Upload not backed: %s\n", line.c_str());
    std::fflush(stderr);
    std::abort();
#else
    if (!std::exchange(unbackedSaid_, true))
        for (const auto& line : lines) KSYSLOG("Upload not backed: {}", line);
    // A pass takes up what it can; one at a time, and not in a loop when it cannot.
    if (passesDue_.empty()) schedulePass(kRetryDelay);
#endif
}

// ---- the records ----

UploadRecord* Uploader::recordOf(const UploadFile::Ptr& entry) {
    auto it = entry ? records_.find(entry) : records_.end();
    return it == records_.end() ? nullptr : &it->second;
}

const UploadRecord* Uploader::record(const std::string& path) const {
    auto it = Uploads.find(path);
    if (it == Uploads.end() || !it->second) return nullptr;
    auto r = records_.find(it->second);
    return r == records_.end() ? nullptr : &r->second;
}

UploadFile::Ptr Uploader::entryAt(const std::string& path) const {
    auto it = Uploads.find(path);
    if (it == Uploads.end() || !it->second || it->second->isDeleted() || !records_.count(it->second)) return nullptr;
    return it->second;
}

std::string Uploader::presentNameOf(const UploadFile::Ptr& entry) const {
    return platform::store::fold(lastPathComponent(entry->remotePath().value_or("")),
                                 platform::store::kCaseInsensitive);
}

const Uploader::Refusal* Uploader::refusal(const std::string& path) const {
    const auto* r = record(path);
    return r && r->refusal ? &*r->refusal : nullptr;
}

std::string Uploader::keptAs(const std::string& path) const {
    const auto* r = record(path);
    if (!r) return "";
    for (const auto& a : transition(*r, {UploadEventKind::UserChange}).actions)
        if (a.kind == UploadActionKind::Keep) return a.text;
    return "";
}

void Uploader::handle(const UploadFile::Ptr& entry, UploadEvent e) {
    auto* r = recordOf(entry);
    if (!r) return;
    Scope scope(*this);
    e.now = platform::clock().monotonic();
    e.paused = paused;
    e.passRuns = ChecksummingFile && ChecksummingFile == entry;
    if (e.presentName.empty()) e.presentName = presentNameOf(entry);
    ++depth_;
    const auto t = transition(*r, e);
    *r = t.next;
    // The stored record carries the marks before anything follows (a body's mark before it goes).
    if (const auto marks = storedMarks(t.next); !entry->isDeleted() && (entry->state() & kUploadFileMarks) != marks) {
        for (auto mark : {UploadFileStateRemoving, UploadFileStateUnheard, UploadFileStateInTrash})
            entry->setMarked(mark, (marks & mark) != 0);
        saveContext();
    }
    for (const auto& action : t.actions) apply(entry, action);
    if (--depth_ == 0) {
        // What the events asked for, once: a start pass runs the processing step too.
        if (std::exchange(passWanted_, false)) {
            processWanted_ = false;
            startQueuedUploads();
        } else if (std::exchange(processWanted_, false)) {
            processRequests();
        }
    }
}

void Uploader::apply(const UploadFile::Ptr& entry, const UploadAction& a) {
    using A = UploadActionKind;
    const std::string path = entry->remotePath().value_or("");
    switch (a.kind) {
        case A::ListForNaming:
            if (!paused && naming_.insert(folderOf(path)).second) listForNaming(folderOf(path));
            break;
        case A::Rename:
            renameTo(entry, a.text.empty() ? lastPathComponent(path) : a.text);
            break;
        case A::MoveRemovalAside:
            moveRemovalAside(entry, a.text);
            break;
        case A::SetWantedName:
            entry->setWantedName(lastPathComponent(path));
            break;
        case A::State:
            setState(a.code, path);
            break;
        case A::WriteRow:
            writeRow(entry);
            break;
        case A::Dequeue:
            dequeue(entry);
            break;
        case A::QueueChecksum:
            entry->setUploadState(UploadFileStateQueuedChecksum);
            if (a.text == "first")
                QueuedForChecksum.push_front(entry);
            else
                QueuedForChecksum.push_back(entry);
            processWanted_ = true;
            break;
        case A::RetryChecksum:
            QueuedForChecksum.push_back(entry);
            retry();
            break;
        case A::ChecksumInvalid:
            KLOG("Invalid metadata {}", path);
            break;
        case A::QueuePreCheck: {
            UploadFileMetadata metadata(*entry);
            auto upload = Upload::initWithFile(metadata, weak_from_this(), entry->progressDelegate, entry->localPath());
            upload->entry = entry;
            QueuedForPost.push_back(upload);
            saveContext();
            processWanted_ = true;
            break;
        }
        case A::QueueBody:
            entry->setUploadState(UploadFileStateWaitingUpload);
            if (ending_.upload) QueuedForUpload.push_back(ending_.upload);
            processWanted_ = true;
            break;
        case A::BackToPreCheck:
            for (auto it = QueuedForUpload.begin(); it != QueuedForUpload.end(); ++it)
                if ((*it)->entry == entry) {
                    KLOG("Content of {} was confirmed since its pre-check: checking again", path);
                    QueuedForPost.push_front(*it);
                    QueuedForUpload.erase(it);
                    break;
                }
            break;
        case A::CancelBody:
            if (auto up = RunningUploads.find(path);
                up != RunningUploads.end() && up->second->entry == entry && up->second->cancel()) {
                // Its body had not been handed over whole: the service stores nothing of it.
                RunningUploads.erase(up);
                processWanted_ = true;
                handle(entry, {UploadEventKind::BodyCancelled});
            }
            break;
        case A::ArmBackOff:
            retryLater();
            break;
        case A::StartPass:
            passWanted_ = true;
            break;
        case A::ProcessRequests:
            processWanted_ = true;
            break;
        case A::Confirmed:
            confirmed(entry);
            break;
        case A::Tell:
            armTelling();
            break;
        case A::Ask: {
            const auto* r = recordOf(entry);
            ask({entry}, r && r->refusal && !r->refusal->reason.empty() ? askedReason(*r->refusal)
                                                                        : platform::localized("waiting to upload"));
            break;
        }
        case A::TakeDownQuestion:
            if (const auto* r = recordOf(entry); r && r->question) takeDown(r->question, entry);
            break;
        case A::ListForRemoval:
            checkRemoval(entry);
            break;
        case A::ListForRemovalLater: {
            std::weak_ptr<Uploader> weak = weak_from_this();
            KLOG("Whether the removed {} reached the service is asked again in {} s", path,
                 std::chrono::duration_cast<std::chrono::seconds>(kRetryDelay).count());
            removalTimers_.insert(entry);
            platform::MainLoop::main().after(kRetryDelay, [weak, entry] {
                auto self = weak.lock();
                if (!self) return;
                Scope scope(*self);
                if (auto it = self->removalTimers_.find(entry); it != self->removalTimers_.end())
                    self->removalTimers_.erase(it);
                self->handle(entry, {UploadEventKind::RemovalDue});
            });
            break;
        }
        case A::RelistFolder:
            relist(folderOf(path));
            break;
        case A::PutRowAmongDeleted:
            if (Context)
                if (auto folder = KFS::getFile(folderOf(path), *Context))
                    if (auto own = KFS::getFile(path, *Context)) folder->addTo(File::kDeletedChildren, own);
            break;
        case A::Done: {
            const auto folder = folderOf(path);
            forget(entry, path);
            if (a.text == "naming") {
                KLOG("The service holds {} already: its upload is done", path);
                if (Context) endUploadRow(*Context, path);
            } else if (a.text == "pre-check") {
                if (ending_.upload && ending_.upload->Path != path) {
                    // Its row had moved to a free name while the pre-check was on its way (a
                    // listing showed another node at its path): the service holds the file
                    // under the path the pre-check named, so the moved row goes and the folder
                    // is listed to show what it holds there.
                    if (Context) endUploadRow(*Context, path);
                    KFTP::instance().GETPath(folder, nullptr);
                } else if (auto row = entry->progressDelegate.lock()) {
                    row->UploadCompletedForFile({path, nullptr}, std::nullopt);
                }
            } else {
                // The reply names the file the service holds under the path now. When that
                // is not this upload's content (another device wrote the file meanwhile), the
                // folder is listed again, so that the row shows the file as it is.
                const auto& node = ending_.node;
                const auto own = ending_.upload ? ending_.upload->file.Checksum() : std::nullopt;
                if (node && own && !platform::store::equalsIgnoringCase(node->md5(), *own)) {
                    KLOG("{} holds another file than this upload's: listing its folder again", path);
                    KFTP::instance().GETPath(folder, nullptr);
                }
                if (node) {
                    if (auto row = ending_.upload ? ending_.upload->progressDelegate.lock() : nullptr)
                        row->UploadCompletedForFile({path, node}, std::nullopt);
                } else {
                    KLOG("File (null) is nil: {}", path);
                }
            }
            tellFolderRows(folder);
            break;
        }
        case A::CarryOutRemoval:
            if (!finishRemoval(entry, a)) {
                handle(entry, {UploadEventKind::RollRefused});
                keepRowAfterRemovalRefused(entry);
            }
            break;
        case A::HeldWhenRemoved:
            removedButHeld(entry, path);
            break;
        case A::Abandon:
            abandon(entry, a.text);
            break;
        case A::Keep:
            break;  // the application keeps it (see keptAs)
    }
}

// ---- the person ----

Uploader::TapAnswer Uploader::tapAnswer(const std::string& path) const {
    const auto* r = record(path);
    auto it = Uploads.find(path);
    if (!r || it == Uploads.end() || !it->second || it->second->isDeleted()) return TapAnswer::NotAnUpload;
    auto now = *r;
    // A question that no longer shows (gone with the screens) stands for nothing.
    if (auto q = questions_.find(now.question); now.question && (q == questions_.end() || !q->second->isShown()))
        now.question = 0;
    switch (tapOutcome(now)) {
        case 1:
            return TapAnswer::Asks;
        case 2:
            return TapAnswer::InHand;
        default:
            return TapAnswer::OnItsWay;
    }
}

bool Uploader::offerRetryOrRemove(const std::string& path) {
    auto engine = theEngine();
    if (!engine) return false;
    Scope scope(*engine);
    engine->forgetGoneQuestions();
    switch (engine->tapAnswer(path)) {
        case TapAnswer::NotAnUpload:
        case TapAnswer::OnItsWay:
            return false;
        case TapAnswer::InHand:
            return true;
        case TapAnswer::Asks:
            break;
    }
    engine->handle(engine->entryAt(path), {UploadEventKind::Tap});
    return true;
}

std::string Uploader::askedReason(const Refusal& refusal) {
    // A reason about the folder that no listing has read since the person was last asked
    // may no longer hold (the folder restored on another device, the person let in again):
    // the question says when it was seen. A Retry then finds out.
    if (!refusal.aboutFolder || refusal.folderSeen) return refusal.reason;
    if (refusal.reason == platform::localized("the folder has been deleted"))
        return platform::localized("the folder was deleted when last checked");
    if (refusal.reason == platform::localized("you no longer have access to this folder"))
        return platform::localized("you had no access to this folder when last checked");
    return refusal.reason + " " + platform::localized("(when last checked)");
}

std::string Uploader::askedName(const std::string& path) const {
    const auto name = lastPathComponent(path);
    for (const auto& [other, entry] : Uploads)
        if (other != path && entry && !entry->isDeleted() &&
            platform::store::equalsIgnoringCase(lastPathComponent(other), name))
            return lastPathComponent(folderOf(path)) + "/" + name;
    return name;
}

void Uploader::ask(const std::vector<UploadFile::Ptr>& entries, const std::string& reason) {
    std::string names;
    std::vector<std::weak_ptr<UploadFile>> asked;
    for (const auto& entry : entries) {
        names += (names.empty() ? "" : ", ") + askedName(entry->remotePath().value_or(""));
        asked.push_back(entry);
    }
    const auto question = ++lastQuestion_;
    ui::AlertRequest request;
    request.title = platform::localized("Not uploaded");
    request.message = names + ": " + reason;
    request.buttons = {platform::localized("Later"), platform::localized("Retry"), platform::localized("Remove")};
    request.cancelIndex = 0;
    // Answered for the uploads as they are then (a retry elsewhere may have renamed one).
    std::weak_ptr<Uploader> engine = weak_from_this();
    request.handler = [asked, engine, question](int index, const std::string&) {
        auto self = engine.lock();
        if (!self) return;
        Scope scope(*self);
        self->questions_.erase(question);
        UploadEvent down{UploadEventKind::QuestionDown};
        down.question = question;
        const UploadEventKind answer = index == 1   ? UploadEventKind::Retry
                                       : index == 2 ? UploadEventKind::Remove
                                                    : UploadEventKind::Later;
        for (const auto& weak : asked)
            if (auto entry = weak.lock()) {
                self->handle(entry, down);
                self->handle(entry, {answer});
            }
    };
    auto alert = ui::AlertView::show(std::move(request));
    questions_[question] = alert;
    UploadEvent up{UploadEventKind::QuestionUp};
    up.question = question;
    for (const auto& entry : entries) handle(entry, up);
}

void Uploader::takeDown(std::uint64_t question, const UploadFile::Ptr& entry) {
    auto it = questions_.find(question);
    auto alert = it == questions_.end() ? nullptr : it->second;
    if (it != questions_.end()) questions_.erase(it);
    // The other uploads it named, still waiting for the person, are asked again without it.
    std::vector<UploadFile::Ptr> named;
    for (const auto& [other, r] : records_)
        if (r.question == question) named.push_back(other);
    for (const auto& other : named) {
        UploadEvent down{UploadEventKind::QuestionDown};
        down.question = question;
        down.again = other != entry;
        handle(other, down);
    }
    if (alert && alert->isShown()) alert->dismissWithClickedButtonIndex(alert->cancelButtonIndex(), false);
}

void Uploader::forgetGoneQuestions() {
    for (auto it = questions_.begin(); it != questions_.end();) {
        if (it->second && it->second->isShown()) {
            ++it;
            continue;
        }
        const auto question = it->first;
        it = questions_.erase(it);
        for (const auto& [entry, r] : std::map<UploadFile::Ptr, UploadRecord>(records_))
            if (r.question == question) {
                UploadEvent down{UploadEventKind::QuestionDown};
                down.question = question;
                handle(entry, down);
            }
    }
}

std::size_t Uploader::stillToGo() const {
    std::size_t n = 0;
    for (const auto& [path, entry] : Uploads) {
        const auto* r = refusal(path);
        n += entry && !entry->isDeleted() && !(r && r->asks);
    }
    return n;
}

std::size_t Uploader::notUploaded() const {
    return photosBeingWrittenNow() +
           static_cast<std::size_t>(std::count_if(Uploads.begin(), Uploads.end(),
                                                  [](const auto& u) { return u.second && !u.second->isDeleted(); }));
}

std::vector<Uploader::WaitingUpload> Uploader::waitingForPerson() const {
    std::vector<WaitingUpload> out;
    for (const auto& [path, entry] : Uploads)
        if (const auto* r = record(path);
            entry && !entry->isDeleted() && r && r->phase != UploadPhase::Removing && r->refusal && r->refusal->asks)
            out.push_back({path, r->refusal->reason});
    return out;
}

std::vector<Uploader::UploadStatus> Uploader::statuses() const {
    using Kind = UploadStatus::Kind;
    std::vector<UploadStatus> out;
    for (const auto& [path, entry] : Uploads) {
        const auto* r = record(path);
        if (!r || !entry || entry->isDeleted()) continue;
        // A removal moved aside is named as the person knew it.
        const auto known = r->movedAside && entry->wantedName() ? folderOf(path) + "/" + *entry->wantedName() : path;
        UploadStatus s{path, askedName(known), Kind::UnderWay, "", r->cameraPhoto};
        switch (r->phase) {
            case UploadPhase::Removing:
            case UploadPhase::Kept:
            case UploadPhase::Ended:
                s.kind = Kind::BeingRemoved;
                break;
            case UploadPhase::Sending:
            case UploadPhase::ReplyAwaited:
                s.kind = Kind::Sending;
                break;
            case UploadPhase::Idle:
            case UploadPhase::BackingOff:
            case UploadPhase::Asked:
                // Named by what the next sign-in does with it: one refused for good waits for
                // the person (asked again); one on its back-off (a full account's too, whose
                // question may be up) goes on by itself.
                if (r->phase == UploadPhase::Asked)
                    s.kind = Kind::WaitsForPerson;
                else if (r->refusal)
                    s.kind = Kind::WaitsForService;
                if (r->refusal) s.reason = r->refusal->reason;
                break;
            case UploadPhase::Naming:
            case UploadPhase::ChecksumQueued:
            case UploadPhase::Checksumming:
            case UploadPhase::PreCheckQueued:
            case UploadPhase::PreChecking:
            case UploadPhase::BodyQueued:
                break;  // a try on its way, which the next sign-in carries on
        }
        out.push_back(std::move(s));
    }
    // A photo taken here whose copy is still being written has no entry yet; it is on its
    // way all the same.
    for (const auto& [file, photo] : photosBeingWritten())
        if (platform::AccountSession::isCurrent(photo.account))
            out.push_back({"", photo.name, Kind::UnderWay, "", true});
    return out;
}

void Uploader::armTelling() {
    if (std::exchange(tellArmed_, true)) return;
    std::weak_ptr<Uploader> weak = weak_from_this();
    platform::MainLoop::main().post([weak] {
        if (auto self = weak.lock()) {
            self->tellArmed_ = false;
            self->showStopped();
        }
    });
}

void Uploader::showStopped() {
    // Signed out: told once a user of the account is back.
    if (paused) return;
    Scope scope(*this);
    forgetGoneQuestions();
    // The uploads that still wait for the person, one question for those of one reason.
    std::map<std::string, std::vector<UploadFile::Ptr>> byReason;
    std::vector<UploadFile::Ptr> passed;
    for (const auto& [entry, r] : records_) {
        if (!r.toTell) continue;
        const bool waits =
            r.phase == UploadPhase::Idle || r.phase == UploadPhase::BackingOff || r.phase == UploadPhase::Asked;
        // One question at a time for an upload: one still up stands.
        if (r.question || !waits || !r.refusal || !r.refusal->asks ||
            entryAt(entry->remotePath().value_or("")) != entry)
            passed.push_back(entry);
        else
            byReason[askedReason(*r.refusal)].push_back(entry);
    }
    for (const auto& entry : passed) handle(entry, {UploadEventKind::Told});
    for (const auto& [reason, entries] : byReason) ask(entries, reason);
}

std::shared_ptr<platform::AssetsLibrary> Uploader::loadLibrary() {
    auto engine = theEngine();
    if (!engine) return nullptr;
    if (!engine->assetsLibrary) engine->assetsLibrary = platform::AssetsLibrary::create();
    return engine->assetsLibrary;
}

// ---- endings ----

void Uploader::forget(const UploadFile::Ptr& entry, const std::string& path) {
    const auto* r = recordOf(entry);
    const auto question = r ? r->question : 0;
    records_.erase(entry);
    dequeue(entry);
    if (auto it = Uploads.find(path); it != Uploads.end() && it->second == entry) Uploads.erase(it);
    UploadFileObjects.erase(path);
    setState(kStateClear, path);
    if (!entry->isDeleted() && Context) UploadQueue::RemoveUpload(entry, *Context);
    // Every way an upload ends takes its question down.
    if (question) takeDown(question, entry);
}

bool Uploader::finishRemoval(const UploadFile::Ptr& entry, const UploadAction& told) {
    const auto path = entry->remotePath().value_or("");
    // A photo taken with the app's camera has no other copy: it goes into the camera roll,
    // and when the roll cannot take it, the upload stays with its copy.
    if (auto url = !entry->isDeleted() ? entry->url() : std::nullopt; url && isCameraPhotoCopy(*url)) {
        std::string why;
        if (!keepInCameraRoll(*url, lastPathComponent(path), &why)) {
            // The file system's words (and the app's paths) go to the log; the person is
            // told in plain words.
            KLOG("Upload of {} not removed: its photo could not be kept: {}", path, why);
            KavloUtil::warningWithTitle(
                platform::localized("Not removed"),
                platform::localized("The photo could not be saved to the camera roll: the camera roll cannot be "
                                    "written. It stays on this device and waits to be uploaded."));
            return false;
        }
        platform::PhotoLibrary::notifyChanged();
    }
    const auto name = told.code == kRemovalKeptPhoto ? heldName(entry) : lastPathComponent(path);
    forget(entry, path);
    // Its row goes too, unless the service holds a file of that path.
    if (Context) endUploadRow(*Context, path);
    saveContext();
    sanity();  // its copy goes with it
    if (told.code == kRemovalKeptPhoto) {
        KLOG("{} lies in a deleted folder: its photo is kept in the camera roll", path);
        KavloUtil::warningWithTitle(
            platform::localized("Uploaded"),
            replaceAll(platform::localized("%@ was uploaded into a folder that has been deleted. The photo is kept "
                                           "in the camera roll."),
                       "%@", name));
    } else if (told.code == kRemovalMayBeHeld) {
        const auto reason = told.status == 403 ? platform::localized("you no longer have access to it") : told.text;
        KLOG("{} could not be read ({}): the removed {} may be there", folderOf(path), told.status, path);
        auto message = platform::localized("%1 may have been uploaded to %2; %3.");
        message = replaceAll(message, "%1", name);
        message = replaceAll(message, "%2", lastPathComponent(folderOf(path)));
        message = replaceAll(message, "%3", reason);
        KavloUtil::warningWithTitle(platform::localized("Removed"), message);
    }
    return true;
}

void Uploader::keepRowAfterRemovalRefused(const UploadFile::Ptr& entry) {
    // The upload goes on: its row is among its folder's rows again (a listing read while its
    // removal was in hand may have left it out) and says what its record says.
    const auto path = entry->remotePath().value_or("");
    if (!Context || entryAt(path) != entry) return;
    if (auto folder = KFS::getFile(folderOf(path), *Context)) {
        auto own = KFS::getFile(path, *Context);
        if (!own)
            makeUploadRow(*folder, *Context, lastPathComponent(path), entry->filesize(),
                          entry->modified().value_or(platform::clock().now()));
        else
            keepUploadRowInSight(*folder, *Context, path);
    }
    writeRow(entry);
    saveContext();
}

std::string Uploader::heldName(const UploadFile::Ptr& entry) const {
    const auto path = entry->remotePath().value_or("");
    if (Context)
        if (auto folder = KFS::getFile(folderOf(path), *Context))
            if (auto there = heldOnService(entry, *folder, true); there && !there->fileName().empty())
                return there->fileName();
    return lastPathComponent(path);
}

void Uploader::removedButHeld(const UploadFile::Ptr& entry, const std::string& path) {
    // Told by the name the service holds it under (a removal moved aside by another file
    // asks about the name its last body went to).
    const auto name = heldName(entry);
    forget(entry, path);
    if (Context) endUploadRow(*Context, path);
    tellFolderRows(folderOf(path));
    saveContext();
    sanity();
    KLOG("{} reached the service before its removal", path);
    std::string message = platform::localized("%@ was uploaded before it could be removed.");
    message.replace(message.find("%@"), 2, name);
    KavloUtil::warningWithTitle(platform::localized("Uploaded"), message);
}

void Uploader::abandon(const UploadFile::Ptr& entry, const std::string& why) {
    const auto path = entry->remotePath().value_or("");
    KLOG("Upload of {} ended: {}", path, why);
    if (ChecksummingFile == entry) ChecksummingFile.reset();
    auto delegate = entry->progressDelegate.lock();
    forget(entry, path);
    if (delegate) delegate->UploadCompletedForFile({path, nullptr}, ending_.error);
    if (Context) endUploadRow(*Context, path);
    platform::NotificationCenter::defaultCenter().post(kUploadCompletedNotification, nullptr,
                                                       {{kUploadSuccessKey, platform::Value::boolean(false)}});
    KavloUtil::warningWithTitle(platform::localized("Error"), why);
    saveContext();
    processWanted_ = true;
}

void Uploader::writeRow(const UploadFile::Ptr& entry) {
    const auto* r = recordOf(entry);
    if (!r) return;
    const auto path = entry->remotePath().value_or("");
    // A step on its way writes its own state; its own naming listing on its way must find
    // the path as it was when it was asked. An upload that waits (for the person or on its
    // back-off) is named by no listing on its way: its row says why it waits.
    if (r->phase == UploadPhase::Removing) {
        // The person removed it: a row no step marks any more (its step dropped with its
        // sign-in) would be drawn as a stored file the service may not hold. It leaves its
        // folder while its removal asks the service (a roll that refuses the photo brings it
        // back).
        if ((r->waits == RemovalWait::Later || r->waits == RemovalWait::Listing) && Context &&
            KftpState::sharedManager().isIdle(path))
            endUploadRow(*Context, path);
        return;
    }
    if (onItsWay(*r) || r->phase == UploadPhase::Kept || r->phase == UploadPhase::Ended) return;
    const bool named = r->namedIn && platform::AccountSession::isCurrent(*r->namedIn);
    const bool waits = r->phase == UploadPhase::Asked || r->phase == UploadPhase::BackingOff;
    if (r->wantsName && !named && !waits && naming_.count(folderOf(path))) return;
    if (!r->refusal) {
        setState(kStateWaitingToUpload, path);
        return;
    }
    TryVerdict said{r->refusal->final ? TryEnd::Ask : TryEnd::BackOff, r->refusal->reason, r->refusal->asks};
    KftpState::sharedManager().setState(r->refusal->asks ? kStateNotUploaded : kStateWaitingToUpload, path,
                                        waitingText(said));
}

// ---- removals ----

void Uploader::checkRemoval(const UploadFile::Ptr& entry) {
    const auto path = entry->remotePath().value_or("");
    if (entryAt(path) != entry) return;
    // A listing already on its way may have been asked before the service stored the
    // file: a new one is asked once it ends.
    const bool earlier = KFTP::instance().isListing(folderOf(path));
    KLOG("Listing {} to learn whether the removed {} reached the service", folderOf(path), path);
    std::weak_ptr<Uploader> weak = weak_from_this();
    removalListings_.insert(entry);
    whenListed(folderOf(path), [weak, entry, earlier](const ListingEnd& end) {
        auto self = weak.lock();
        if (!self) return;
        Scope scope(*self);
        if (auto it = self->removalListings_.find(entry); it != self->removalListings_.end())
            self->removalListings_.erase(it);
        if (earlier && end.ok) return self->checkRemoval(entry);
        self->removalChecked(entry, end);
    });
}

void Uploader::removalChecked(const UploadFile::Ptr& entry, const ListingEnd& listing) {
    const auto path = entry->remotePath().value_or("");
    if (entryAt(path) != entry) return;
    auto folder = listing.ok && Context ? KFS::getFile(folderOf(path), *Context) : nullptr;
    UploadEvent e{UploadEventKind::RemovalListed};
    e.ok = folder != nullptr;
    e.status = listing.status;
    e.verdict = judgeTry(listingReply(listing, folder));
    if (folder)
        if (auto there = heldOnService(entry, *folder, true))
            e.held = there->deleted() || folder->deleted() ? HeldWhere::Trash : HeldWhere::Folder;
    if (!folder) KLOG("{} not listed ({}) for the removal of {}", folderOf(path), listing.status, path);
    handle(entry, e);
}

File::Ptr Uploader::heldOnService(const UploadFile::Ptr& entry, File& folder, bool trashed) const {
    const auto md5 = entry->checksum();
    if (!md5 || md5->empty() || !Context) return nullptr;
    const auto path = entry->remotePath().value_or("");
    for (const auto& name : {lastPathComponent(path), entry->wantedName().value_or(lastPathComponent(path))}) {
        auto there = KFS::getFile(folder.remotePath() + "/" + name, *Context);
        if (there && there->kindOfFile() == kKindFile && (trashed || !there->deleted()) &&
            platform::store::equalsIgnoringCase(there->md5(), *md5))
            return there;
    }
    return nullptr;
}

// ---- stages ----

std::size_t Uploader::uploadsQueuedOrRunning() const {
    return QueuedForPost.size() + QueuedForUpload.size() + RunningPosts.size() + RunningUploads.size();
}

void Uploader::startQueuedUploads() {
    Scope scope(*this);
    awaitsStart_ = false;
    ++depth_;
    forgetGoneQuestions();
    if (!Uploads.empty() && !assetsLibrary) assetsLibrary = platform::AssetsLibrary::create();
    for (auto it = Uploads.begin(); it != Uploads.end(); ++it) {
        const auto& entry = it->second;
        if (!entry || entry->isDeleted() || !entry->remotePath() || !records_.count(entry)) {
            KLOG("{} Invalid upload found and skipped", "startQueuedUploads");
            if (entry) records_.erase(entry);
            Uploads.erase(it);
            schedulePass(kInvalidEntryDelay);
            --depth_;
            return;
        }
    }
    // Each upload begins a try when it can: named first, or queued for its checksum. One on
    // its way is left where it is (a second checksum pass would rewrite the copy its upload
    // may be reading), one backed off waits for its time, one refused for the person.
    std::vector<UploadFile::Ptr> entries;
    for (const auto& [path, entry] : Uploads) entries.push_back(entry);
    for (const auto& entry : entries) {
        const auto* r = recordOf(entry);
        if (!r) continue;
        UploadEvent e{UploadEventKind::StartPass};
        e.named = r->namedIn && platform::AccountSession::isCurrent(*r->namedIn);
        handle(entry, e);
    }
    passWanted_ = false;
    processWanted_ = false;
    --depth_;
    processRequests();
}

// ---- naming ----

void Uploader::nameWaiting() {
    if (paused) return;
    Scope scope(*this);
    std::set<std::string> folders;
    for (const auto& [entry, r] : records_)
        if (r.phase == UploadPhase::Naming) folders.insert(folderOf(entry->remotePath().value_or("")));
    for (const auto& folder : folders)
        if (naming_.insert(folder).second) listForNaming(folder);
    // Uploads to be named that no pass has begun yet (picks just made) begin now.
    for (const auto& [path, entry] : std::map<std::string, UploadFile::Ptr>(Uploads)) {
        const auto* r = recordOf(entry);
        if (!r || r->phase != UploadPhase::Idle || !r->wantsName || r->refusal) continue;
        UploadEvent e{UploadEventKind::StartPass};
        e.named = r->namedIn && platform::AccountSession::isCurrent(*r->namedIn);
        if (!e.named) handle(entry, e);
    }
}

void Uploader::listForNaming(const std::string& folder) {
    // A listing already on its way was asked before this try began: what it brings may
    // lack a file another device put there since. Once it ends, a new one is asked. The
    // listing names only the entries whose path did not change after it was asked (see
    // namedIn); the others are named by the next one.
    const bool earlier = KFTP::instance().isListing(folder);
    KLOG("Listing {} to name its new uploads", folder);
    std::weak_ptr<Uploader> weak = weak_from_this();
    whenListed(folder, [weak, folder, earlier](const ListingEnd& end) {
        auto self = weak.lock();
        if (!self) return;
        Scope scope(*self);
        if (self->paused) {
            // Signed out meanwhile: the next sign-in names them.
            self->naming_.erase(folder);
            std::vector<UploadFile::Ptr> waiting;
            for (const auto& [entry, r] : self->records_)
                if (r.phase == UploadPhase::Naming && folderOf(entry->remotePath().value_or("")) == folder)
                    waiting.push_back(entry);
            for (const auto& entry : waiting) self->handle(entry, {UploadEventKind::NamingDropped});
            return;
        }
        if (earlier && end.ok) return self->listForNaming(folder);
        self->namedIn(folder, end);
    });
}

void Uploader::namedIn(const std::string& folder, const ListingEnd& listing) {
    Scope scope(*this);
    naming_.erase(folder);
    ++depth_;
    std::vector<UploadFile::Ptr> waiting;
    // Entries whose path this device changed after the listing was asked (made, retried,
    // or their last try ended meanwhile: every state written counts) are named by a
    // listing asked after that: this one did not read their path, which may hold another
    // device's node that their own row would then stand in for.
    bool later = false;
    for (const auto& [entry, r] : records_) {
        const auto path = entry->remotePath().value_or("");
        if (r.phase != UploadPhase::Naming || folderOf(path) != folder) continue;
        if (listing.ok && KftpState::sharedManager().changedSince(path, listing.askedAt))
            later = true;
        else
            waiting.push_back(entry);
    }
    if (later) KLOG("{} changed since its listing was asked: listed again to name its new uploads", folder);
    // Never named against rows known to be stale: only a listing read and saved names.
    auto row = listing.ok && Context ? KFS::getFile(folder, *Context) : nullptr;
    const auto reply = listingReply(listing, row);
    const auto verdict = judgeTry(reply);
    if (!waiting.empty() && verdict.end != TryEnd::Next)
        KLOG("The listing of {} names none of its {} new uploads ({}): {}", folder, waiting.size(), listing.status,
             verdict.reason);
    for (const auto& entry : waiting) {
        UploadEvent e{UploadEventKind::NamingListed};
        e.verdict = verdict;
        e.status = listing.status;
        e.inTrash = reply.inTrash;
        e.signIn = platform::AccountSession::current();
        if (verdict.end == TryEnd::Next) {
            const auto path = entry->remotePath().value_or("");
            const auto present = lastPathComponent(path);
            if (heldOnService(entry, *row)) e.held = HeldWhere::Folder;
            e.presentFree =
                folderOf(path) == folder && freeUploadName(*row, *Context, present, entry, listing.askedAt) == present;
            e.chosenName =
                freeUploadName(*row, *Context, entry->wantedName().value_or(present), entry, listing.askedAt);
        } else if (reply.inTrash && heldOnService(entry, *row, true)) {
            e.held = HeldWhere::Trash;
        } else if (reply.inTrash) {
            // Its path holds another node of the deleted folder (another device's file): its
            // row is drawn beside that node under the free name, never for it.
            const auto path = entry->remotePath().value_or("");
            if (auto at = KFS::getFile(path, *Context); at && !isOwnUploadRow(*at, path))
                e.chosenName = freeUploadName(*row, *Context, entry->wantedName().value_or(lastPathComponent(path)),
                                              entry, listing.askedAt);
        }
        handle(entry, e);
    }
    if (!waiting.empty()) {
        if (reply.inTrash) tellFolderRows(folder);
        saveContext();
    }
    --depth_;
    if (later) nameWaiting();
    startQueuedUploads();
}

void Uploader::rekey(const UploadFile::Ptr& entry, const std::string& path, const std::string& target) {
    if (auto it = Uploads.find(path); it != Uploads.end() && it->second == entry) Uploads.erase(it);
    UploadFileObjects.erase(path);
    entry->setRemotePath(target);
    Uploads[target] = entry;
}

void Uploader::renameTo(const UploadFile::Ptr& entry, const std::string& name) {
    const std::string path = entry->remotePath().value_or("");
    if (!Context) return;
    auto folder = KFS::getFile(folderOf(path), *Context);
    if (!folder) return;
    const std::string target = folder->remotePath() + "/" + name;
    if (target != path) {
        KLOG("New upload {} is named {}", path, name);
        rekey(entry, path, target);
        // Its row's state goes with it, whatever writes it next (a row left with no state
        // would be drawn as a stored file, and a listing would take it away): the old path
        // holds another node now.
        auto& states = KftpState::sharedManager();
        if (const auto code = states.stateforkey(path); code != kStateIdle)
            states.setState(static_cast<std::uint64_t>(code), target, states.textForPath(path));
        setState(kStateClear, path);
    }
    renameUploadRow(*folder, *Context, path, name, entry->filesize(),
                    entry->modified().value_or(platform::clock().now()));
}

void Uploader::moveRemovalAside(const UploadFile::Ptr& entry, const std::string& name) {
    const std::string path = entry->remotePath().value_or("");
    const std::string target = folderOf(path) + "/" + name;
    if (target == path || Uploads.count(target)) return;
    KLOG("The removal of {} goes on as {}: another file holds its path", path, target);
    // Its removal still asks about the name its last body went to (the wanted name is what
    // the removal's listing reads besides its own).
    entry->setWantedName(lastPathComponent(path));
    rekey(entry, path, target);
    // The path's row is the other node's: nothing of the removal is drawn on it, and no row
    // is made for a removal under its new name.
    setState(kStateClear, path);
    saveContext();
}

void Uploader::folderListed(const std::string& folder, std::optional<std::uint64_t> askedAt) {
    if (!Context) return;
    Scope scope(*this);
    auto row = KFS::getFile(folder, *Context);
    // A listing may show a folder gone to the Trash or back from it (its own, its parent's,
    // the Trash's): every upload's row stays in the set of children its folder's screen
    // draws now.
    std::map<std::string, File::Ptr> folders;
    for (const auto& [entry, r] : records_) {
        const auto path = entry->remotePath().value_or("");
        if (r.phase == UploadPhase::Kept || r.phase == UploadPhase::Ended) continue;
        auto [at, added] = folders.try_emplace(folderOf(path));
        if (added) at->second = KFS::getFile(at->first, *Context);
        if (at->second) keepUploadRowInSight(*at->second, *Context, path);
    }
    std::vector<UploadFile::Ptr> here;
    for (const auto& [entry, r] : records_)
        if (folderOf(entry->remotePath().value_or("")) == folder && r.phase != UploadPhase::Naming &&
            (r.phase != UploadPhase::Removing || r.waits == RemovalWait::Later || r.waits == RemovalWait::Listing) &&
            r.phase != UploadPhase::Kept && r.phase != UploadPhase::Ended)
            here.push_back(entry);
    if (here.empty() || !row) return;
    ++depth_;
    for (const auto& entry : here) {
        const auto path = entry->remotePath().value_or("");
        UploadEvent e{UploadEventKind::FolderListed};
        e.live = !row->deleted();
        if (auto at = KFS::getFile(path, *Context)) e.otherAtName = !isOwnUploadRow(*at, path);
        // Its path changed here after the listing was asked (its state written by the try
        // under way): the listing left that path's row as it was, so it tells nothing of it.
        e.unread = askedAt && KftpState::sharedManager().changedSince(path, *askedAt);
        // In a folder in the Trash its content may lie there too (a try that stored it as the
        // folder went): that node is its own, not another's.
        if (heldOnService(entry, *row, !e.live)) e.held = e.live ? HeldWhere::Folder : HeldWhere::Trash;
        if (e.otherAtName)
            e.chosenName = freeUploadName(*row, *Context, entry->wantedName().value_or(lastPathComponent(path)), entry);
        handle(entry, e);
    }
    saveContext();
    --depth_;
    startQueuedUploads();
}

std::string Uploader::freeUploadName(File& folder, store::Context& context, const std::string& wanted,
                                     const UploadFile::Ptr& entry, std::optional<std::uint64_t> listedAt) {
    const auto engine = theEngine();
    const std::string own = entry ? entry->remotePath().value_or("") : "";
    auto ownRow = own.empty() ? nullptr : KFS::getFile(own, context);
    if (ownRow && !isOwnUploadRow(*ownRow, own)) ownRow.reset();
    const UploadRecord* record = nullptr;
    if (engine && entry)
        if (auto it = engine->records_.find(entry); it != engine->records_.end()) record = &it->second;
    return freeChildName(folder, wanted, ownRow.get(), [&](const std::string& n) {
        if (record && record->conflicts.count(platform::store::fold(n, platform::store::kCaseInsensitive))) return true;
        const std::string path = folder.remotePath() + "/" + n;
        if (engine)
            for (const auto& [held, other] : engine->Uploads)
                if (other && other != entry && !other->isDeleted() && platform::store::equalsIgnoringCase(held, path))
                    return true;
        // A path changed here after the listing was asked: what the service holds there
        // was not read.
        if (listedAt && KftpState::sharedManager().changedSince(path, *listedAt)) return true;
        // A row of the path out of the folder's list (a node in the Trash, a kept upload's).
        auto row = KFS::getFile(path, context);
        return row && row != ownRow;
    });
}

void Uploader::processRequests() {
    if (paused) return;
    Scope scope(*this);
    ++depth_;
    // A checksum pass of a sign-in that has ended (a forced logout) gives nothing; a step
    // queued for a name chosen in a sign-in that has ended does not start: it is named again.
    if (ChecksummingFile && !platform::AccountSession::isCurrent(checksumSession_)) {
        auto entry = std::exchange(ChecksummingFile, nullptr);
        ++checksumPass_;
        const auto* r = recordOf(entry);
        UploadEvent e{UploadEventKind::SignInEnded};
        e.named = r && r->namedIn && platform::AccountSession::isCurrent(*r->namedIn);
        handle(entry, e);
    }
    std::vector<UploadFile::Ptr> stale;
    for (const auto& e : QueuedForChecksum) stale.push_back(e);
    for (const auto* q : {&QueuedForPost, &QueuedForUpload})
        for (const auto& u : *q) stale.push_back(u->entry);
    for (const auto& entry : stale) {
        const auto* r = recordOf(entry);
        if (!r || !r->wantsName || (r->namedIn && platform::AccountSession::isCurrent(*r->namedIn))) continue;
        UploadEvent e{UploadEventKind::SignInEnded};
        handle(entry, e);
    }
    // Uploads go on after the screen that shows their rows is drawn: the interface does
    // not wait for their checksums and requests (their rows show how far they are).
    platform::BackgroundWork background;
    if (!QueuedForChecksum.empty() && !ChecksummingFile && uploadsQueuedOrRunning() <= kMaxChecksumWhileUploads) {
        auto entry = QueuedForChecksum.front();
        QueuedForChecksum.pop_front();
        if (!entry->remotePath()) {
            retry();
        } else {
            ChecksummingFile = entry;
            checksumSession_ = platform::AccountSession::currentAccount();
            const auto pass = ++checksumPass_;
            handle(entry, {UploadEventKind::ChecksumStarted});
            auto self = shared_from_this();
            entry->startChecksummingWithAssetLibrary(
                assetsLibrary, [self, pass](const UploadFile::Ptr& e, const platform::OptError& error) {
                    self->checksumFinished(e, error, pass);
                });
        }
    }
    bool started = false;
    // A queued upload whose content the service confirmed since its pre-check is checked again.
    for (const auto& upload : std::deque<std::shared_ptr<Upload>>(QueuedForUpload)) {
        auto md5 = upload->file.Checksum();
        auto heard = md5 ? confirmedAt_.find(*md5) : confirmedAt_.end();
        const auto* r = recordOf(upload->entry);
        if (heard == confirmedAt_.end() || !r || (r->checkedAt && *r->checkedAt >= heard->second)) continue;
        handle(upload->entry, {UploadEventKind::ConfirmedSinceCheck});
    }
    // No pre-check or body goes while a listing of its folder is on its way: the name it was
    // given is checked against that listing first (a listing that shows it taken names the
    // upload again), so that a file another device put there meanwhile is never replaced.
    const auto next = [this](std::deque<std::shared_ptr<Upload>>& queue) -> std::shared_ptr<Upload> {
        for (auto it = queue.begin(); it != queue.end(); ++it) {
            const auto folder = folderOf((*it)->Path);
            if (relistWanted_.count(folder)) continue;  // asked once the last one has ended
            if (KFTP::instance().isListing(folder)) {
                if (awaitingListing_.insert(folder).second) {
                    std::weak_ptr<Uploader> weak = weak_from_this();
                    whenListed(folder, [weak, folder](const ListingEnd&) {
                        if (auto self = weak.lock()) {
                            Scope scope(*self);
                            self->awaitingListing_.erase(folder);
                            self->processRequests();
                        }
                    });
                }
                continue;
            }
            if (KFTP::instance().isTelling(folder)) {
                // Its listing has ended and is being told: the engine reads it (a name it
                // shows taken names the upload again) before anything of the folder goes.
                if (awaitingListing_.insert(folder).second) {
                    std::weak_ptr<Uploader> weak = weak_from_this();
                    platform::MainLoop::main().post([weak, folder] {
                        if (auto self = weak.lock()) {
                            Scope scope(*self);
                            self->awaitingListing_.erase(folder);
                            self->processRequests();
                        }
                    });
                }
                continue;
            }
            auto upload = *it;
            queue.erase(it);
            return upload;
        }
        return nullptr;
    };
    while (RunningPosts.size() < kMaxRunningPosts && !QueuedForPost.empty()) {
        auto upload = next(QueuedForPost);
        if (!upload) break;
        RunningPosts[upload->Path] = upload;
        UploadEvent e{UploadEventKind::PreCheckStarted};
        e.confirmations = confirmations_;
        handle(upload->entry, e);
        upload->startPosting();
        started = true;
    }
    while (RunningUploads.size() < kMaxRunningUploads && !QueuedForUpload.empty()) {
        auto upload = next(QueuedForUpload);
        if (!upload) break;
        RunningUploads[upload->Path] = upload;
        // Until its reply is heard, the service may hold the file: the entry's record says
        // so before the body goes, so that a start after the process ended mid-body knows it.
        handle(upload->entry, {UploadEventKind::BodyStarted});
        upload->startUploading();
        started = true;
    }
    if (started) saveContext();
    --depth_;
    const bool pass = std::exchange(passWanted_, false);
    processWanted_ = false;
    if (pass) startQueuedUploads();
}

void Uploader::relist(const std::string& folder) {
    if (!relistWanted_.insert(folder).second) return;
    std::weak_ptr<Uploader> weak = weak_from_this();
    platform::MainLoop::main().post([weak, folder] {
        auto self = weak.lock();
        if (!self || !self->relistWanted_.count(folder)) return;
        Scope scope(*self);
        // Asked now, or joined to the listing of the folder on its way. The folder holds its
        // pre-checks and bodies back until it ends. Failed, nothing read the path: the
        // uploads that waited for it are named again. Read, the engine reads it as every
        // listing, in the same telling (before or after this wait): once the telling is
        // over, a path it did not read either (asked before that path changed) has the
        // folder listed again, and the folder goes on otherwise.
        whenListed(folder, [weak, folder](const ListingEnd& end) {
            auto self = weak.lock();
            if (!self || !self->relistWanted_.count(folder)) return;
            Scope scope(*self);
            if (!end.ok) {
                self->relistWanted_.erase(folder);
                return self->relistFailed(folder);
            }
            platform::MainLoop::main().post([weak, folder] {
                auto self = weak.lock();
                if (!self) return;
                Scope scope(*self);
                if (!self->relistWanted_.erase(folder)) return;
                if (!self->unreadIn(folder).empty()) return self->relist(folder);
                self->processRequests();
            });
        });
    });
}

std::vector<UploadFile::Ptr> Uploader::unreadIn(const std::string& folder) const {
    std::vector<UploadFile::Ptr> out;
    for (const auto& [entry, r] : records_)
        if (waitsForRelist(r) && folderOf(entry->remotePath().value_or("")) == folder) out.push_back(entry);
    return out;
}

void Uploader::relistFailed(const std::string& folder) {
    Scope scope(*this);
    const auto waiting = unreadIn(folder);
    if (!waiting.empty()) {
        KLOG("{} not listed again: its {} uploads whose path no listing read are named again", folder, waiting.size());
        ++depth_;
        for (const auto& entry : waiting) handle(entry, {UploadEventKind::RelistFailed});
        saveContext();
        --depth_;
    }
    startQueuedUploads();
}

void Uploader::dequeue(const UploadFile::Ptr& entry) {
    std::erase(QueuedForChecksum, entry);
    std::erase_if(QueuedForPost, [&](const auto& u) { return u->entry == entry; });
    std::erase_if(QueuedForUpload, [&](const auto& u) { return u->entry == entry; });
}

void Uploader::retryLater() {
    // Uploads whose time has come are queued by the pass that runs now, or in flight.
    const auto now = platform::clock().monotonic();
    std::optional<platform::MonoTime> due;
    for (const auto& [entry, r] : records_)
        if (r.phase == UploadPhase::BackingOff && r.refusal && !r.refusal->final && r.refusal->notBefore > now &&
            (!due || r.refusal->notBefore < *due))
            due = r.refusal->notBefore;
    // A timer armed no later stands, also one already due whose turn on the main loop has
    // not come: it runs the pass for the uploads whose time has come and arms the next.
    if (!due || (retryAt_ && *retryAt_ <= *due)) return;
    retryAt_ = due;
    const auto timer = ++retryTimer_;
    std::weak_ptr<Uploader> weak = weak_from_this();
    const auto wait = std::chrono::duration_cast<platform::Duration>(*due - now);
    platform::MainLoop::main().after(wait, [weak, timer] {
        auto self = weak.lock();
        if (!self || self->retryTimer_ != timer) return;
        Scope scope(*self);
        self->retryAt_.reset();
        self->startQueuedUploads();
        self->retryLater();  // the next one still backed off
    });
}

void Uploader::watchNetwork() {
    reachability_ = platform::Reachability::reachabilityForInternetConnection();
    networkDown_ = !reachability_->isReachable();
    std::weak_ptr<Uploader> weak = weak_from_this();
    // The handlers run on the reachability thread; the engine lives on the main thread.
    reachability_->unreachableBlock = [weak](const std::shared_ptr<platform::Reachability>&) {
        platform::MainLoop::main().post([weak] {
            if (auto self = weak.lock()) self->networkDown_ = true;
        });
    };
    reachability_->reachableBlock = [weak](const std::shared_ptr<platform::Reachability>&) {
        platform::MainLoop::main().post([weak] {
            auto self = weak.lock();
            // A move between working networks (Wi-Fi and cellular) is no news about the
            // service: the back-off goes on. Only a network back from none starts over.
            if (!self || !std::exchange(self->networkDown_, false) || self->Uploads.empty()) return;
            Scope scope(*self);
            KLOG("Network back: {} uploads go again", self->Uploads.size());
            std::vector<UploadFile::Ptr> entries;
            for (const auto& [entry, r] : self->records_) entries.push_back(entry);
            ++self->depth_;
            for (const auto& entry : entries) self->handle(entry, {UploadEventKind::NetworkBack});
            --self->depth_;
            self->startQueuedUploads();
        });
    };
    reachability_->startNotifier();
}

void Uploader::retry() {
    retried_ = true;
    ChecksummingFile.reset();
    auto self = shared_from_this();
    ++processingDue_;
    platform::MainLoop::main().after(kRetryDelay, [self] {
        Scope scope(*self);
        --self->processingDue_;
        self->processRequests();
    });
}

void Uploader::checksumFinished(const UploadFile::Ptr& entry, const platform::OptError& error, std::uint64_t pass) {
    if (pass != checksumPass_) return;
    Scope scope(*this);  // a pass whose result went with its sign-in or its upload
    if (ChecksummingFile == entry) ChecksummingFile.reset();
    const auto path = entry->remotePath().value_or("");
    if (entry->isDeleted() || entryAt(path) != entry) {
        // The entry left the queue while its checksum ran.
        processRequests();
        return;
    }
    UploadEvent e{UploadEventKind::ChecksumEnded};
    const bool emptyForSize =
        !error && entry->checksum() == std::string("d41d8cd98f00b204e9800998ecf8427e") && entry->filesize() >= 1;
    if (emptyForSize)
        KLOG("Error checksumming. {} is not valid for size {}", entry->checksum().value_or(""), entry->filesize());
    if (error && !entry->isAssetFile() && error->domain == platform::files::kDomain && error->userInfo.count("errno") &&
        error->userInfo.at("errno") && error->userInfo.at("errno")->intValue() == ENOENT) {
        // The local copy is gone (removed with the upload cache, say): no later pass can
        // bring it back, so the upload ends here, with a message, instead of coming back
        // every retry for ever.
        e.checksum = ChecksumOutcome::CopyGone;
        e.text = error->description;
        ending_.error = error;
    } else if (error || emptyForSize) {
        if (error) KLOG("Error checksumming {} :: {}", path, error->description);
        e.checksum = ChecksumOutcome::Failed;
    } else if (!UploadFileMetadata(*entry).Valid()) {
        e.checksum = ChecksumOutcome::Invalid;
    }
    retried_ = false;
    handle(entry, e);
    ending_ = {};
    // A failed or invalid pass runs the processing step again only after its delay.
    if (!std::exchange(retried_, false)) processRequests();
}

void Uploader::postDropped(const std::shared_ptr<Upload>& upload) {
    Scope scope(*this);
    const std::string& path = upload->Path;
    auto running = RunningPosts.find(path);
    if (running == RunningPosts.end() || running->second != upload) return;
    RunningPosts.erase(running);
    // No answer is no reason to send the body: the try starts over once the uploader runs
    // again (paused while no user is signed in), named again first.
    KLOG("Pre-check without an answer: {} is tried again", path);
    UploadEvent e{UploadEventKind::PreCheckEnded};
    e.dropped = true;
    handle(upload->entry, e);
    processRequests();
}

void Uploader::postFinished(const std::shared_ptr<Upload>& upload, const platform::OptError& error, bool needsUpload) {
    Scope scope(*this);
    const std::string& path = upload->Path;
    auto running = RunningPosts.find(path);
    if (running == RunningPosts.end() || running->second != upload) {
        KLOG("Error. No such running post {}", path);
        return;
    }
    RunningPosts.erase(running);
    if (supersede(upload)) {
        startQueuedUploads();
        return;
    }
    const auto entry = upload->entry;
    if (!entry || !recordOf(entry)) {
        KLOG("No uf for upl {}", path);
        processRequests();
        return;
    }
    TryReply reply;
    reply.stage = TryStage::PreCheck;
    reply.status = upload->postStatus;
    reply.error = error;
    reply.read = !error && !needsUpload && upload->postFile;
    reply.inTrash = reply.read && upload->postFile->deleted();
    reply.body = upload->postData;
    UploadEvent e{UploadEventKind::PreCheckEnded};
    e.verdict = judgeTry(reply);
    e.status = reply.status;
    e.inTrash = reply.inTrash;
    e.ok = !error;
    // Refused (or its challenge cancelled) once a logout had cleared the password: no
    // answer about the content, never taken as "needs upload".
    e.signInEnded = error && !signInGoesOn(upload->signIn);
    // No reply at all (timed out, the network cut): it may have reached the service.
    e.unheardReply = error && reply.status == 0 && !e.signInEnded;
    const std::size_t before = Uploads.size();
    ending_ = {upload, nullptr, std::nullopt};
    handle(entry, e);
    ending_ = {};
    if (before == 1 && Uploads.empty()) sanity();
    saveContext();
    processRequests();
}

void Uploader::bodyWentWhole(const std::shared_ptr<Upload>& upload) {
    if (auto running = RunningUploads.find(upload->Path); running != RunningUploads.end() && running->second == upload)
        handle(upload->entry, {UploadEventKind::BodyWentWhole});
}

void Uploader::uploadFinished(const std::shared_ptr<Upload>& upload, const platform::OptError& error) {
    Scope scope(*this);
    const std::string& path = upload->Path;
    auto running = RunningUploads.find(path);
    if (running == RunningUploads.end() || running->second != upload) {
        KLOG("Error. No such running upload {}", path);
        return;
    }
    if (supersede(upload)) {
        RunningUploads.erase(path);
        startQueuedUploads();
        return;
    }
    // Out of the running uploads first: an upload left there is under way for ever.
    RunningUploads.erase(running);
    const auto entry = upload->entry && recordOf(upload->entry) ? upload->entry : nullptr;

    // Only a 200 or 201 whose reply reads as the file completes the upload, and only when
    // the file is not in the Trash. Anything else keeps the entry and its local copy.
    File::Ptr node;
    const bool accepted = !error && (upload->statusCode == 200 || upload->statusCode == 201);
    if (accepted)
        node = XmlParser.ParseFileDate(platform::Bytes(upload->Data.begin(), upload->Data.end()), path, nullptr);
    TryReply reply;
    reply.stage = TryStage::Upload;
    reply.status = error ? 0 : upload->statusCode;
    reply.error = error;
    reply.read = node != nullptr;
    reply.inTrash = node && node->deleted();
    reply.body = upload->Data;
    UploadEvent e{UploadEventKind::BodyEnded};
    e.verdict = judgeTry(reply);
    e.status = reply.status;
    e.inTrash = reply.inTrash;
    e.ok = reply.read;
    const bool success = e.verdict.end == TryEnd::Done;
    // Its last byte went and no reply came: the service may hold the file.
    e.unheardReply = !success && reply.status == 0 && upload->bodySent();
    if (!success && !error) {
        KLOG("Upload of {} not accepted: status {}", path, upload->statusCode);
        // A refusal is the user's to answer only while the sign-in it was sent in goes
        // on: after a plain logout the entry just waits for the next sign-in.
        if (upload->statusCode == 401 && signInGoesOn(upload->signIn))
            platform::NotificationCenter::defaultCenter().post(kLogOutUserNotification);
    }
    if (reply.inTrash) KLOG("{} was stored in the Trash: its folder was deleted", path);
    if (entry) {
        ending_ = {upload, node, std::nullopt};
        handle(entry, e);
        ending_ = {};
    } else {
        if (success) confirmed(upload->entry);
        setState(kStateClear, path);
    }
    platform::NotificationCenter::defaultCenter().post(kUploadCompletedNotification,
                                                       success ? std::static_pointer_cast<const void>(node) : nullptr,
                                                       {{kUploadSuccessKey, platform::Value::boolean(success)}});
    saveContext();
    processRequests();
}

bool Uploader::supersede(const std::shared_ptr<Upload>& upload) {
    auto own = upload->entry;
    auto it = Uploads.find(upload->Path);
    if (!own || it == Uploads.end() || it->second == own) return false;
    KLOG("Upload of {} was replaced by a newer file", upload->Path);
    if (!own->isDeleted()) Context->deleteObject(own);
    saveContext();
    return true;
}

void Uploader::confirmed(const UploadFile::Ptr& entry) {
    if (!entry) return;
    if (auto md5 = entry->checksum(); md5 && !md5->empty()) confirmedAt_[*md5] = ++confirmations_;
}

bool Uploader::isUploading(const std::string& path) const {
    if (RunningUploads.count(path)) return true;
    return std::any_of(QueuedForUpload.begin(), QueuedForUpload.end(), [&](const auto& u) { return u->Path == path; });
}

bool Uploader::isPosting(const std::string& path) const {
    if (RunningPosts.count(path)) return true;
    return std::any_of(QueuedForPost.begin(), QueuedForPost.end(), [&](const auto& u) { return u->Path == path; });
}

std::shared_ptr<Upload> Uploader::getUploadForKey(const std::string& path) const {
    if (auto it = RunningPosts.find(path); it != RunningPosts.end()) return it->second;
    if (auto it = RunningUploads.find(path); it != RunningUploads.end()) return it->second;
    for (const auto& u : QueuedForPost)
        if (u->Path == path) return u;
    for (const auto& u : QueuedForUpload)
        if (u->Path == path) return u;
    return nullptr;
}

// ---- cache ----

std::vector<std::string> Uploader::listAllLocalFiles() const {
    std::vector<std::string> out;
    (void)platform::files::walk(uploadCacheDirectory(), [&](const platform::files::Entry& e) {
        if (e.type != platform::files::EntryType::Directory) out.push_back(e.path);
    });
    return out;
}

void Uploader::sanity() {
    // Every entry's copy stays: a library entry's under its asset identifier, a local
    // entry's under its own name (a camera photo or a handed-over file has no other copy).
    std::set<std::string> keep(heldLocalFiles().begin(), heldLocalFiles().end());
    for (const auto& [path, entry] : Uploads) {
        if (!entry || entry->isDeleted()) continue;
        if (auto id = entry->get_internal_id())
            keep.insert(*id);
        else if (auto url = entry->url())
            keep.insert(lastPathComponent(*url));
    }
    std::size_t kept = 0;
    for (const auto& file : listAllLocalFiles()) {
        if (keep.count(lastPathComponent(file))) continue;
        if (isCameraPhotoCopy(file)) {
            // A photo of the app's camera has no other copy: with no entry to upload it
            // (the store that named it was set aside, say) it goes into the camera roll,
            // never away. One that cannot be moved stays for a later pass.
            if (keepInCameraRoll(file, "")) ++kept;
            continue;
        }
        if (auto err = platform::files::removeItem(file)) KLOG("Error deleting file {} -- {}", file, err->description);
        removeEmptyUploadCacheFolder(stringByDeletingLastURLStringComponent(file));
    }
    if (kept) platform::PhotoLibrary::notifyChanged();
    // Hand-over folders whose file went some other way.
    std::error_code ec;
    for (std::filesystem::directory_iterator it(uploadCacheDirectory(), ec), end; !ec && it != end; it.increment(ec))
        removeEmptyUploadCacheFolder(it->path().string());
}

bool Uploader::saveContext() {
    if (!Context) return false;
    auto saved = Context->save();
    if (!saved) KLOG("Error saving context {}", saved.error().description);
    return saved.ok();
}

}  // namespace kavlo
