#include "upload/Uploader.h"

#include <algorithm>
#include <cerrno>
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

// Names of upload-cache files held for uploads being prepared (main thread only).
std::multiset<std::string>& heldLocalFiles() {
    ui::checkMain("Uploader held files");
    static std::multiset<std::string> held;
    return held;
}

}  // namespace

// ---- class operations ----

std::shared_ptr<Uploader> Uploader::engine() {
    return theEngine();
}

void Uploader::Initialize(std::shared_ptr<store::Context> context) {
    auto& engine = theEngine();
    if (!engine) {
        engine = std::make_shared<Uploader>();
        engine->Context = context;
        if (context) engine->Uploads = UploadQueue::GetAllUploads(*context);
        // Entries of an earlier run have not reached the service: their rows say so, and
        // a listing keeps them until the service has the file (an entry still to be named
        // too: its provisional row stays until it is named). One the person had asked to
        // remove stays being removed; the reply of its last step was never heard, so its
        // folder's listing tells whether the service holds the file (at the sign-in).
        for (const auto& [path, entry] : engine->Uploads) {
            if (!entry || entry->isDeleted()) continue;
            setState(kStateWaitingToUpload, path);
            if (entry->marked(UploadFileStateUnheard)) engine->unheard_.insert(entry);
            if (entry->marked(UploadFileStateRemoving)) {
                engine->removeAsked_.insert(entry);
                engine->unheard_.insert(entry);
            }
        }
        engine->watchNetwork();
    }
    engine->XmlParser.setRootURI(platform::Config::value("WebBaseUrl"));
    engine->XmlParser.setContext(engine->Context);
    engine->sanity();
}

void Uploader::startUploadWith(const std::vector<AssetUploadItem>& items) {
    auto engine = theEngine();
    if (!engine || !engine->Context) return;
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
        engine->UploadFileObjects[path] = item.file;
    }
    // Stored before any step runs: a process killed while the entries wait still has them
    // at the next start (the cache cleaning keeps only the copies of stored entries).
    engine->saveContext();
    // Picks to be named ask for their folder's listing now; the checksums start after the delay.
    engine->nameEntries();
    platform::MainLoop::main().after(kAssetStartDelay, [engine] { engine->startQueuedUploads(); });
}

void Uploader::holdLocalFile(const std::string& path) {
    heldLocalFiles().insert(lastPathComponent(path));
}

void Uploader::releaseLocalFile(const std::string& path) {
    auto& held = heldLocalFiles();
    if (auto it = held.find(lastPathComponent(path)); it != held.end()) held.erase(it);
}

void Uploader::startUploadWithLocal(const LocalUploadItem& item) {
    releaseLocalFile(item.url);
    auto engine = theEngine();
    if (!engine || !engine->Context) return;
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
    engine->refusals_.erase(path);  // another file for the path: nothing refused it yet
    // Its row shows the upload from the start, as a library pick's does, also while the
    // entry waits for its turn (or for the uploader to run again); one still to be named
    // waits for its folder's listing.
    setState(item.wantedName ? kStateWaitingToUpload : kStateQueuedForChecksum, path);
    // Stored before its checksum or any request: the copy (a camera photo may have no
    // other) is then never taken for an unclaimed one after a kill.
    engine->saveContext();
    engine->startQueuedUploads();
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
    const bool wasPaused = std::exchange(engine->paused, false);
    if (engine->Uploads.empty()) return;
    KLOG("Resuming {} uploads", engine->Uploads.size());
    engine->offerAgain(wasPaused);
    engine->checkRemovals();
    engine->startQueuedUploads();
}

void Uploader::checkRemovals() {
    for (const auto& entry : std::set<UploadFile::Ptr>(removeAsked_))
        if (mayBeHeld(entry)) checkRemoval(entry);
}

void Uploader::holdRemoval(const UploadFile::Ptr& entry) {
    removeAsked_.insert(entry);
    entry->setMarked(UploadFileStateRemoving, true);
    saveContext();
}

void Uploader::offerAgain(bool wasPaused) {
    // Back in the app: the uploads that wait for the person are offered again, so that
    // one whose folder is gone (no screen shows its row) can always be answered; those
    // stopped while it was paused are told of now.
    if (wasPaused)
        for (const auto& [path, entry] : Uploads)
            if (const auto* r = refusal(path); r && r->asks && entry) toTell_.push_back(entry);
    if (!toTell_.empty()) showStopped();
}

void Uploader::clearAll(std::shared_ptr<store::Context> context) {
    auto engine = theEngine();
    if (!engine) return;
    KLOG("Forgetting {} uploads", engine->Uploads.size());
    for (const auto& [path, entry] : engine->Uploads) setState(kStateClear, path);
    engine->Uploads.clear();
    engine->QueuedForChecksum.clear();
    engine->ChecksummingFile.reset();
    engine->QueuedForPost.clear();
    engine->RunningPosts.clear();
    engine->QueuedForUpload.clear();
    engine->RunningUploads.clear();
    engine->UploadFileObjects.clear();
    engine->naming_.clear();
    engine->named_.clear();
    engine->conflicts_.clear();
    engine->removeAsked_.clear();
    engine->unheard_.clear();
    engine->checking_.clear();
    engine->toTell_.clear();
    engine->told_.clear();
    // Their questions go with them.
    for (const auto& [entry, alert] : std::exchange(engine->questions_, {}))
        if (alert && alert->isShown()) alert->dismissWithClickedButtonIndex(alert->cancelButtonIndex(), false);
    engine->confirmedAt_.clear();
    engine->checkedAt_.clear();
    engine->refusals_.clear();
    if (context) {
        engine->Context = std::move(context);
        engine->XmlParser.setContext(engine->Context);
    }
}

void Uploader::discardForTesting() {
    clearAll(nullptr);
    theEngine().reset();
}

void Uploader::pushQueuedUploadsAfter(double delay) {
    auto engine = theEngine();
    if (!engine) return;
    platform::MainLoop::main().after(seconds(delay), [engine] { engine->startQueuedUploads(); });
}

void Uploader::resumeAfter(double delay) {
    auto engine = theEngine();
    if (!engine) return;
    engine->offerAgain(std::exchange(engine->paused, false));
    engine->checkRemovals();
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
    auto it = engine->Uploads.find(path);
    if (it == engine->Uploads.end() || !it->second) return;
    const auto entry = it->second;
    // Already on its way (an earlier answer retried it), or being removed.
    if (engine->inFlight(entry) || engine->removeAsked_.count(entry)) return;
    KLOG("Retry of {} asked for", path);
    engine->refusals_.erase(path);
    engine->told_.erase(entry);
    engine->named_.erase(entry);  // named again against what the service holds now
    setState(kStateWaitingToUpload, path);
    engine->startQueuedUploads();
}

void Uploader::removeUpload(const std::string& path) {
    auto engine = theEngine();
    if (!engine) return;
    auto it = engine->Uploads.find(path);
    if (it == engine->Uploads.end() || !it->second || engine->removeAsked_.count(it->second)) return;
    const auto entry = it->second;
    KLOG("Upload of {} removed", path);
    // The steps not started yet go; a checksum pass under way is let be (its result is
    // dropped with the entry).
    engine->dequeue(entry);
    if (auto post = engine->RunningPosts.find(path); post != engine->RunningPosts.end()) {
        // The pre-check's reply says whether the service holds the file already; no body
        // follows it.
        engine->holdRemoval(entry);
        return;
    }
    if (auto up = engine->RunningUploads.find(path); up != engine->RunningUploads.end()) {
        if (!up->second->cancel()) {
            // Its last byte was handed to the connection: the service may hold the file,
            // and its reply tells.
            engine->holdRemoval(entry);
            return;
        }
        // Its body had not been handed over whole: the upload ends here, and the service
        // stores nothing.
        engine->RunningUploads.erase(up);
        entry->setMarked(UploadFileStateUnheard, engine->unheard_.count(entry) > 0);
        platform::MainLoop::main().post([engine] { engine->processRequests(); });
    }
    // An earlier body of it went whole and its reply was never heard, or its last try
    // stored it into its folder deleted meanwhile: the service may hold the file (a restore
    // brings a deleted folder back), and only a listing of its folder tells.
    if (engine->mayBeHeld(entry)) {
        engine->holdRemoval(entry);
        engine->checkRemoval(entry);
        return;
    }
    if (!engine->finishRemoval(entry)) engine->goOnAfterKept(entry, nullptr, 0);
}

void Uploader::checkRemoval(const UploadFile::Ptr& entry) {
    const auto path = entry->remotePath().value_or("");
    if (auto it = Uploads.find(path); it == Uploads.end() || it->second != entry) return;
    // Asked on resume (a listing while signed out would be refused), or already asked.
    if (paused || inFlight(entry) || !checking_.insert(entry).second) return;
    // A listing already on its way may have been asked before the service stored the
    // file: a new one is asked once it ends.
    const bool earlier = KFTP::instance().isListing(folderOf(path));
    KLOG("Listing {} to learn whether the removed {} reached the service", folderOf(path), path);
    std::weak_ptr<Uploader> weak = weak_from_this();
    whenListed(folderOf(path), [weak, entry, earlier](const ListingEnd& end) {
        auto self = weak.lock();
        if (!self) return;
        self->checking_.erase(entry);
        if (earlier && end.ok) return self->checkRemoval(entry);
        self->removalChecked(entry, end);
    });
}

void Uploader::forget(const UploadFile::Ptr& entry, const std::string& path) {
    if (auto it = Uploads.find(path); it != Uploads.end() && it->second == entry) Uploads.erase(it);
    UploadFileObjects.erase(path);
    refusals_.erase(path);
    named_.erase(entry);
    conflicts_.erase(entry);
    told_.erase(entry);
    unheard_.erase(entry);
    setState(kStateClear, path);
    if (!entry->isDeleted() && Context) UploadQueue::RemoveUpload(entry, *Context);
}

void Uploader::removalChecked(const UploadFile::Ptr& entry, const ListingEnd& listing) {
    const auto path = entry->remotePath().value_or("");
    if (auto it = Uploads.find(path); it == Uploads.end() || it->second != entry || !removeAsked_.count(entry)) return;
    auto folder = listing.ok && Context ? KFS::getFile(folderOf(path), *Context) : nullptr;
    if (!folder && !listing.ok && listing.status == 404) {
        // The folder is gone from the service, and with it whatever of this upload reached
        // it: nothing of it is held, and the removal is carried out.
        KLOG("{} is gone: the removal of {} is carried out", folderOf(path), path);
        if (!finishRemoval(entry)) goOnAfterKept(entry, nullptr, 0);
        return;
    }
    if (!folder) {
        // Nothing read: the removal stays in hand and asks again.
        KLOG("{} not listed ({}): whether the removed {} reached the service is asked again", folderOf(path),
             listing.status, path);
        std::weak_ptr<Uploader> weak = weak_from_this();
        platform::MainLoop::main().after(kRetryDelay, [weak, entry] {
            if (auto self = weak.lock()) self->checkRemoval(entry);
        });
        return;
    }
    // A copy in the folder's Trash counts: a restore brings it back.
    if (auto there = heldOnService(entry, *folder, true)) return removedButHeld(entry, path, there->remotePath());
    if (!finishRemoval(entry)) goOnAfterKept(entry, nullptr, 0);
}

void Uploader::removedButHeld(const UploadFile::Ptr& entry, const std::string& path, const std::string& held) {
    forget(entry, path);
    if (Context) endUploadRow(*Context, path);
    tellFolderRows(folderOf(path));
    saveContext();
    sanity();
    takeDownEnded();
    removedStepEnded(entry, held, true);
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

bool Uploader::finishRemoval(const UploadFile::Ptr& entry) {
    const auto path = entry->remotePath().value_or("");
    removeAsked_.erase(entry);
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
            if (entry->marked(UploadFileStateRemoving)) {
                entry->setMarked(UploadFileStateRemoving, false);
                saveContext();
            }
            return false;
        }
        platform::PhotoLibrary::notifyChanged();
    }
    forget(entry, path);
    // Its row goes too, unless the service holds a file of that path.
    if (Context) endUploadRow(*Context, path);
    saveContext();
    sanity();  // its copy goes with it
    takeDownEnded();
    return true;
}

void Uploader::goOnAfterKept(const UploadFile::Ptr& entry, const TryVerdict* verdict, long status) {
    const auto path = entry->remotePath().value_or("");
    if (auto it = Uploads.find(path); it == Uploads.end() || it->second != entry) return;
    const bool judged = verdict && (verdict->end == TryEnd::BackOff || verdict->end == TryEnd::Ask ||
                                    verdict->end == TryEnd::NameAgain);
    if (judged) {
        // The step's reply says how its try ends, as it would have without the Remove.
        endTry(entry, *verdict, status);
    } else {
        // The try the removal ended is named again before the next one.
        dequeue(entry);
        named_.erase(entry);
        // A back-off's try the removal ended counts as one more failure: the back-off is
        // armed again, with the reason and the question it had.
        if (auto it = refusals_.find(path);
            it != refusals_.end() && !it->second.final && it->second.notBefore <= platform::clock().monotonic()) {
            const auto kept = it->second;
            auto& r = backOff(path);
            r.status = kept.status;
            r.reason = kept.reason;
            r.asks = kept.asks;
        }
        writeRow(entry);
    }
    retryLater();
    startQueuedUploads();
}

void Uploader::writeRow(const UploadFile::Ptr& entry) {
    const auto path = entry->remotePath().value_or("");
    // A step on its way writes its own state; a naming listing on its way must find the
    // path as it was when it was asked.
    if (inFlight(entry) || (needsNaming(entry) && naming_.count(folderOf(path)))) return;
    const auto* r = refusal(path);
    if (!r) {
        setState(kStateWaitingToUpload, path);
        return;
    }
    TryVerdict said{r->final ? TryEnd::Ask : TryEnd::BackOff, r->reason, r->asks};
    KftpState::sharedManager().setState(r->asks ? kStateNotUploaded : kStateWaitingToUpload, path, waitingText(said));
}

void Uploader::removedStepEnded(const UploadFile::Ptr& entry, const std::string& path, bool stored,
                                const TryVerdict* verdict, long status) {
    if (!stored) {
        // No reply to a body handed over whole (or to an earlier one) says nothing either
        // way: the service is asked.
        if (mayBeHeld(entry)) return checkRemoval(entry);
        if (!finishRemoval(entry)) goOnAfterKept(entry, verdict, status);
        return;
    }
    removeAsked_.erase(entry);
    KLOG("{} reached the service before its removal", path);
    std::string message = platform::localized("%@ was uploaded before it could be removed.");
    message.replace(message.find("%@"), 2, lastPathComponent(path));
    KavloUtil::warningWithTitle(platform::localized("Uploaded"), message);
}

Uploader::TapAnswer Uploader::tapAnswer(const std::string& path) const {
    auto it = Uploads.find(path);
    if (it == Uploads.end() || !it->second || it->second->isDeleted()) return TapAnswer::NotAnUpload;
    const auto& entry = it->second;
    // Being removed: its step's reply ends it. Its question up: nothing is asked beside it.
    if (removeAsked_.count(entry)) return TapAnswer::InHand;
    if (auto q = questions_.find(entry); q != questions_.end() && q->second && q->second->isShown())
        return TapAnswer::InHand;
    // A try on its way has no question yet. Its naming listing commits nothing: the row
    // still says why the last try stopped, and an answer then names it by a later listing.
    if (inFlight(entry)) return TapAnswer::OnItsWay;
    return TapAnswer::Asks;
}

bool Uploader::offerRetryOrRemove(const std::string& path) {
    auto engine = theEngine();
    if (!engine) return false;
    switch (engine->tapAnswer(path)) {
        case TapAnswer::NotAnUpload:
        case TapAnswer::OnItsWay:
            return false;
        case TapAnswer::InHand:
            return true;
        case TapAnswer::Asks:
            break;
    }
    const auto* r = engine->refusal(path);
    engine->ask({engine->Uploads[path]},
                r && !r->reason.empty() ? r->reason : platform::localized("waiting to upload"));
    return true;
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
    ui::AlertRequest request;
    request.title = platform::localized("Not uploaded");
    request.message = names + ": " + reason;
    request.buttons = {platform::localized("Later"), platform::localized("Retry"), platform::localized("Remove")};
    request.cancelIndex = 0;
    // The alert shown, known to its handler, so that the answer clears only its own question.
    auto shown = std::make_shared<std::weak_ptr<ui::AlertView>>();
    // Answered for the entries as they are then (a retry elsewhere may have renamed one).
    std::weak_ptr<Uploader> engine = weak_from_this();
    request.handler = [asked, engine, shown](int index, const std::string&) {
        if (auto self = engine.lock())
            for (const auto& weak : asked)
                if (auto entry = weak.lock()) {
                    auto q = self->questions_.find(entry);
                    if (q != self->questions_.end() && q->second == shown->lock()) self->questions_.erase(q);
                }
        for (const auto& weak : asked) {
            auto entry = weak.lock();
            const auto path = entry && !entry->isDeleted() ? entry->remotePath() : std::nullopt;
            if (!path) continue;
            if (index == 1) retryUpload(*path);
            if (index == 2) removeUpload(*path);
        }
    };
    auto alert = ui::AlertView::show(std::move(request));
    *shown = alert;
    for (const auto& entry : entries) questions_[entry] = alert;
}

void Uploader::takeDownEnded() {
    const auto ended = [this](const UploadFile::Ptr& e) {
        auto it = e && !e->isDeleted() && e->remotePath() ? Uploads.find(*e->remotePath()) : Uploads.end();
        return it == Uploads.end() || it->second != e;
    };
    std::set<std::shared_ptr<ui::AlertView>> down;
    for (auto it = questions_.begin(); it != questions_.end();) {
        if (!it->second || !it->second->isShown()) {
            it = questions_.erase(it);
            continue;
        }
        if (ended(it->first)) down.insert(it->second);
        ++it;
    }
    if (down.empty()) return;
    // The uploads still waiting that a question taken down named are asked again.
    for (auto it = questions_.begin(); it != questions_.end();) {
        if (!down.count(it->second)) {
            ++it;
            continue;
        }
        if (!ended(it->first)) toTell_.push_back(it->first);
        it = questions_.erase(it);
    }
    for (const auto& alert : down) alert->dismissWithClickedButtonIndex(alert->cancelButtonIndex(), false);
    if (!toTell_.empty()) showStopped();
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
    return static_cast<std::size_t>(std::count_if(Uploads.begin(), Uploads.end(),
                                                  [](const auto& u) { return u.second && !u.second->isDeleted(); }));
}

std::vector<Uploader::WaitingUpload> Uploader::waitingForPerson() const {
    std::vector<WaitingUpload> out;
    for (const auto& [path, entry] : Uploads)
        if (const auto* r = refusal(path); entry && !entry->isDeleted() && r && r->asks)
            out.push_back({path, r->reason});
    return out;
}

void Uploader::tellStopped(const UploadFile::Ptr& entry) {
    // Once for each wait (a network coming back, which starts the back-off over, tells nothing new).
    if (!told_.insert(entry).second) return;
    toTell_.push_back(entry);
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
    // The uploads that still wait for the person, one alert for those of one reason.
    std::map<std::string, std::vector<std::string>> byReason;
    std::set<UploadFile::Ptr> seen;
    for (const auto& weak : std::exchange(toTell_, {})) {
        auto entry = weak.lock();
        // One question at a time for an upload: one still up (not answered yet) stands.
        if (!entry || entry->isDeleted() || !seen.insert(entry).second) continue;
        if (auto q = questions_.find(entry); q != questions_.end()) {
            if (q->second && q->second->isShown()) continue;
            questions_.erase(q);
        }
        const auto path = entry->remotePath().value_or("");
        const auto* r = refusal(path);
        if (auto it = Uploads.find(path); it == Uploads.end() || it->second != entry || !r || !r->asks) continue;
        byReason[r->reason].push_back(path);
    }
    for (const auto& [reason, paths] : byReason) {
        std::vector<UploadFile::Ptr> entries;
        for (const auto& path : paths) entries.push_back(Uploads[path]);
        ask(entries, reason);
    }
}

std::shared_ptr<platform::AssetsLibrary> Uploader::loadLibrary() {
    auto engine = theEngine();
    if (!engine) return nullptr;
    if (!engine->assetsLibrary) engine->assetsLibrary = platform::AssetsLibrary::create();
    return engine->assetsLibrary;
}

// ---- stages ----

bool Uploader::inFlight(const UploadFile::Ptr& entry) const {
    if (!entry) return false;
    if (ChecksummingFile == entry) return true;
    if (std::find(QueuedForChecksum.begin(), QueuedForChecksum.end(), entry) != QueuedForChecksum.end()) return true;
    auto path = entry->remotePath();
    return path && (isPosting(*path) || isUploading(*path));
}

std::size_t Uploader::uploadsQueuedOrRunning() const {
    return QueuedForPost.size() + QueuedForUpload.size() + RunningPosts.size() + RunningUploads.size();
}

void Uploader::startQueuedUploads() {
    std::erase_if(refusals_, [this](const auto& entry) { return !Uploads.count(entry.first); });
    // What is kept by entry, of entries that have ended.
    const auto ended = [this](const UploadFile::Ptr& e) {
        auto it = e && !e->isDeleted() && e->remotePath() ? Uploads.find(*e->remotePath()) : Uploads.end();
        return it == Uploads.end() || it->second != e;
    };
    std::erase_if(told_, ended);
    takeDownEnded();
    std::erase_if(named_, [&](const auto& n) { return ended(n.first); });
    std::erase_if(conflicts_, [&](const auto& c) { return ended(c.first); });
    if (Uploads.empty()) return;
    if (!assetsLibrary) assetsLibrary = platform::AssetsLibrary::create();
    for (auto it = Uploads.begin(); it != Uploads.end(); ++it) {
        const auto& entry = it->second;
        if (!entry || entry->isDeleted() || !entry->remotePath()) {
            KLOG("{} Invalid upload found and skipped", "startQueuedUploads");
            Uploads.erase(it);
            auto self = shared_from_this();
            platform::MainLoop::main().after(kInvalidEntryDelay, [self] { self->startQueuedUploads(); });
            return;
        }
        // An entry already on its way is left where it is: a second checksum pass would
        // rewrite the copy that its upload may be reading. One whose upload failed waits
        // for its back-off, one refused for good for the person.
        if (inFlight(entry) || waitsForRetry(it->first) || removeAsked_.count(entry)) continue;
        if (needsNaming(entry)) continue;  // named first
        entry->setUploadState(UploadFileStateQueuedChecksum);
        QueuedForChecksum.push_back(entry);
    }
    nameEntries();
    processRequests();
}

// ---- naming ----

bool Uploader::needsNaming(const UploadFile::Ptr& entry) const {
    if (!entry || entry->isDeleted() || !entry->wantedName()) return false;
    // Named in a sign-in that has ended (a logout since): named again.
    auto it = named_.find(entry);
    return it == named_.end() || !platform::AccountSession::isCurrent(it->second);
}

void Uploader::nameEntries() {
    if (paused) return;
    std::set<std::string> folders;
    for (const auto& [path, entry] : Uploads)
        if (needsNaming(entry) && !waitsForRetry(path) && !inFlight(entry) && !removeAsked_.count(entry))
            folders.insert(folderOf(path));
    for (const auto& folder : folders)
        if (naming_.insert(folder).second) listForNaming(folder);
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
        if (self->paused) {
            // Signed out meanwhile: the next sign-in names them.
            self->naming_.erase(folder);
            return;
        }
        if (earlier && end.ok) return self->listForNaming(folder);
        self->namedIn(folder, end);
    });
}

void Uploader::namedIn(const std::string& folder, const ListingEnd& listing) {
    naming_.erase(folder);
    std::vector<UploadFile::Ptr> waiting;
    // Entries whose path this device changed after the listing was asked (made, retried,
    // or their last try ended meanwhile: every state written counts) are named by a
    // listing asked after that: this one did not read their path, which may hold another
    // device's node that their own row would then stand in for.
    bool later = false;
    for (const auto& [path, entry] : Uploads) {
        if (!needsNaming(entry) || folderOf(path) != folder || waitsForRetry(path) || inFlight(entry) ||
            removeAsked_.count(entry))
            continue;
        if (listing.ok && KftpState::sharedManager().changedSince(path, listing.askedAt))
            later = true;
        else
            waiting.push_back(entry);
    }
    if (later) KLOG("{} changed since its listing was asked: listed again to name its new uploads", folder);
    if (waiting.empty()) {
        if (later) nameEntries();
        return;
    }
    // Never named against rows known to be stale: only a listing read and saved names.
    auto row = listing.ok && Context ? KFS::getFile(folder, *Context) : nullptr;
    TryReply reply;
    reply.stage = TryStage::Naming;
    reply.status = listing.status;
    reply.error = listing.error;
    reply.read = row != nullptr;
    reply.inTrash = row && row->deleted();
    const auto verdict = judgeTry(reply);
    if (verdict.end == TryEnd::Next) {
        for (const auto& entry : waiting) nameEntry(entry, *row, listing.askedAt);
        saveContext();
        // The later ones' listing is asked here too.
        startQueuedUploads();
        return;
    }
    KLOG("The listing of {} names none of its {} new uploads ({}): {}", folder, waiting.size(), listing.status,
         verdict.reason);
    for (const auto& entry : waiting) {
        // A folder in the Trash shows the rows it held when it went there: the file's row
        // is among them, where the person can answer it.
        if (reply.inTrash)
            if (auto own = KFS::getFile(entry->remotePath().value_or(""), *Context))
                row->addTo(File::kDeletedChildren, own);
        const bool held = reply.inTrash && heldOnService(entry, *row, true);
        endTry(entry, verdict, listing.status);
        if (held) storedInTrash(entry->remotePath().value_or(""));
    }
    if (reply.inTrash) tellFolderRows(folder);
    saveContext();
    if (later) nameEntries();
}

void Uploader::nameEntry(const UploadFile::Ptr& entry, File& folder, std::uint64_t listedAt) {
    const std::string path = entry->remotePath().value_or("");
    const std::string wanted = entry->wantedName().value_or(lastPathComponent(path));
    // An upload whose content is known (a kept one, or one tried before, whose body may
    // have reached the service with its reply lost) and that the service holds under its
    // name of the last try, or under the wanted name, is done: it is never sent again,
    // nor under a second name.
    if (auto there = heldOnService(entry, folder)) {
        KLOG("The service holds {} already: its upload is done", there->remotePath());
        forget(entry, path);
        endUploadRow(*Context, path);
        tellFolderRows(folder.remotePath());
        return;
    }
    // A node the listing brought under the wanted name (any letter case, a file or a
    // folder, in the Trash or not) is someone else's and keeps its name and its row; so
    // is a name the service said something else holds (409), and one the listing did not
    // read (changed here since it was asked).
    // A body of it went whole under its present name and no reply was heard: the service
    // may still store that body there. While nothing else holds the name, the upload keeps
    // it, so that a late store and the next body meet at one path instead of making two
    // copies under two names.
    const std::string present = lastPathComponent(path);
    const bool keep = unheard_.count(entry) && folderOf(path) == folder.remotePath() &&
                      freeUploadName(folder, *Context, present, entry, listedAt) == present;
    const std::string name = keep ? present : freeUploadName(folder, *Context, wanted, entry, listedAt);
    const std::string target = folder.remotePath() + "/" + name;
    named_[entry] = platform::AccountSession::current();
    if (target != path) {
        KLOG("New upload {} is named {}", path, name);
        if (auto it = Uploads.find(path); it != Uploads.end() && it->second == entry) Uploads.erase(it);
        UploadFileObjects.erase(path);
        entry->setRemotePath(target);
        Uploads[target] = entry;
        // What its tries so far left (the back-off reached) goes with it.
        if (auto r = refusals_.extract(path)) {
            r.key() = target;
            refusals_.insert(std::move(r));
        }
        setState(kStateClear, path);
    }
    renameUploadRow(folder, *Context, path, name, entry->filesize(),
                    entry->modified().value_or(platform::clock().now()));
    setState(kStateQueuedForChecksum, target);
}

std::string Uploader::freeUploadName(File& folder, store::Context& context, const std::string& wanted,
                                     const UploadFile::Ptr& entry, std::optional<std::uint64_t> listedAt) {
    const auto engine = theEngine();
    const std::string own = entry ? entry->remotePath().value_or("") : "";
    auto ownRow = own.empty() ? nullptr : KFS::getFile(own, context);
    if (ownRow && !isOwnUploadRow(*ownRow, own)) ownRow.reset();
    const std::set<std::string>* refused = nullptr;
    if (engine && entry)
        if (auto it = engine->conflicts_.find(entry); it != engine->conflicts_.end()) refused = &it->second;
    return freeChildName(folder, wanted, ownRow.get(), [&](const std::string& n) {
        if (refused && refused->count(platform::store::fold(n, platform::store::kCaseInsensitive))) return true;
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
    if (ChecksummingFile && !platform::AccountSession::isCurrent(checksumSession_)) {
        // Its result went with a forced logout: the entry is checksummed again.
        QueuedForChecksum.push_front(ChecksummingFile);
        ChecksummingFile.reset();
    }
    // A step queued for a name chosen in a sign-in that has ended (a logout and a sign-in
    // since) does not start: the entry is named again first.
    std::vector<UploadFile::Ptr> stale;
    for (const auto& e : QueuedForChecksum)
        if (needsNaming(e)) stale.push_back(e);
    for (const auto* q : {&QueuedForPost, &QueuedForUpload})
        for (const auto& u : *q)
            if (needsNaming(u->entry)) stale.push_back(u->entry);
    for (const auto& e : stale) restartTry(e);
    if (!stale.empty()) nameEntries();
    // Uploads go on after the screen that shows their rows is drawn: the interface does
    // not wait for their checksums and requests (their rows show how far they are).
    platform::BackgroundWork background;
    if (!QueuedForChecksum.empty() && !ChecksummingFile && uploadsQueuedOrRunning() <= kMaxChecksumWhileUploads) {
        ChecksummingFile = QueuedForChecksum.front();
        QueuedForChecksum.pop_front();
        auto path = ChecksummingFile->remotePath();
        if (!path) {
            retry();
            return;
        }
        setState(kStateChecksumming, *path);
        checksumSession_ = platform::AccountSession::currentAccount();
        auto self = shared_from_this();
        ChecksummingFile->startChecksummingWithAssetLibrary(
            assetsLibrary, [self](const UploadFile::Ptr& entry, const platform::OptError& error) {
                self->checksumFinished(entry, error);
            });
    }
    bool started = false;
    // A queued upload whose content the service confirmed since its pre-check is checked again.
    for (auto it = QueuedForUpload.begin(); it != QueuedForUpload.end();) {
        if (!confirmedSinceCheck(*it)) {
            ++it;
            continue;
        }
        KLOG("Content of {} was confirmed since its pre-check: checking again", (*it)->Path);
        QueuedForPost.push_front(*it);
        it = QueuedForUpload.erase(it);
    }
    while (RunningPosts.size() < kMaxRunningPosts && !QueuedForPost.empty()) {
        auto upload = QueuedForPost.front();
        QueuedForPost.pop_front();
        RunningPosts[upload->Path] = upload;
        checkedAt_[upload->Path] = confirmations_;
        upload->startPosting();
        started = true;
    }
    while (RunningUploads.size() < kMaxRunningUploads && !QueuedForUpload.empty()) {
        auto upload = QueuedForUpload.front();
        QueuedForUpload.pop_front();
        RunningUploads[upload->Path] = upload;
        setState(kStateUploading, upload->Path);
        // Until its reply is heard, the service may hold the file: the entry's record says
        // so before the body goes, so that a start after the process ended mid-body knows it.
        if (upload->entry && !upload->entry->marked(UploadFileStateUnheard)) {
            upload->entry->setMarked(UploadFileStateUnheard, true);
            saveContext();
        }
        upload->startUploading();
        started = true;
    }
    if (started) saveContext();
}

const Uploader::Refusal* Uploader::refusal(const std::string& path) const {
    auto it = refusals_.find(path);
    return it == refusals_.end() ? nullptr : &it->second;
}

bool Uploader::waitsForRetry(const std::string& path) const {
    const auto* r = refusal(path);
    return r && (r->final || r->notBefore > platform::clock().monotonic());
}

void Uploader::dequeue(const UploadFile::Ptr& entry) {
    std::erase(QueuedForChecksum, entry);
    std::erase_if(QueuedForPost, [&](const auto& u) { return u->entry == entry; });
    std::erase_if(QueuedForUpload, [&](const auto& u) { return u->entry == entry; });
}

void Uploader::restartTry(const UploadFile::Ptr& entry) {
    const auto queued = [&](const auto& q) {
        return std::any_of(q.begin(), q.end(), [&](const auto& u) { return u->entry == entry; });
    };
    const bool started =
        std::find(QueuedForChecksum.begin(), QueuedForChecksum.end(), entry) != QueuedForChecksum.end() ||
        queued(QueuedForPost) || queued(QueuedForUpload);
    // One still waiting for its naming is left alone: a state written now would make the
    // listing on its way skip its path (a path changed after a listing was asked is not read).
    const bool wasNamed = named_.erase(entry) > 0;
    if (entry->wantedName() && !wasNamed && !started) return;
    dequeue(entry);
    const auto path = entry->remotePath().value_or("");
    if (const auto* r = refusal(path); !r || !r->asks) setState(kStateWaitingToUpload, path);
}

void Uploader::endTry(const UploadFile::Ptr& entry, const TryVerdict& verdict, long status) {
    const std::string path = entry->remotePath().value_or("");
    dequeue(entry);
    // Whatever follows is a new try, named against what the service holds then.
    named_.erase(entry);
    const auto* before = refusal(path);
    const bool wasAsking = before && before->asks;
    switch (verdict.end) {
        case TryEnd::Ask:
            refuseForGood(path, status, verdict.reason);
            break;
        case TryEnd::BackOff: {
            auto& r = backOff(path);
            r.status = status;
            r.reason = verdict.reason;
            r.asks = verdict.asks;
            KftpState::sharedManager().setState(verdict.asks ? kStateNotUploaded : kStateWaitingToUpload, path,
                                                waitingText(verdict));
            retryLater();
            break;
        }
        case TryEnd::NameAgain: {
            if (unheard_.count(entry)) {
                // An earlier body of it went whole under this name with no reply heard: the
                // service may be storing it there still, which this answer may be about. The
                // name is kept; the next try, on the back-off, is named against a listing
                // then (which renames it only if another node holds the name).
                auto& r = backOff(path);
                r.status = status;
                r.reason = verdict.reason;
                KftpState::sharedManager().setState(kStateWaitingToUpload, path, waitingText(verdict));
                retryLater();
                break;
            }
            // The service says something else holds the path (another device made a folder
            // there, say): the name is never chosen for this upload again, and it is named
            // at once against a fresh listing; a second such answer in a row waits on the
            // back-off, so that a service that keeps answering so is not asked in a loop.
            conflicts_[entry].insert(platform::store::fold(lastPathComponent(path), platform::store::kCaseInsensitive));
            if (!entry->wantedName()) entry->setWantedName(lastPathComponent(path));
            const bool again = before && before->status == 409;
            auto& r = again ? backOff(path) : refusals_[path];
            r.status = status;
            r.reason = verdict.reason;
            r.final = r.asks = false;
            if (!again) r.notBefore = platform::clock().monotonic();
            KftpState::sharedManager().setState(kStateWaitingToUpload, path, waitingText(verdict));
            if (again) retryLater();
            break;
        }
        case TryEnd::Next:
        case TryEnd::Done:
            break;
    }
    if (const auto* r = refusal(path); r && r->asks && !wasAsking) tellStopped(entry);
}

Uploader::Refusal& Uploader::backOff(const std::string& path) {
    auto& r = refusals_[path];
    r.final = r.asks = false;
    ++r.failures;
    const auto delay = std::min<platform::Duration>(
        std::chrono::duration_cast<platform::Duration>(kRetryDelay) * (1LL << std::min(r.failures - 1, 20)),
        std::chrono::duration_cast<platform::Duration>(kLongestRetryDelay));
    r.notBefore = platform::clock().monotonic() + delay;
    KLOG("{} failed {} times in a row: tried again in {} s", path, r.failures,
         std::chrono::duration_cast<std::chrono::seconds>(delay).count());
    return r;
}

bool Uploader::mayBeHeld(const UploadFile::Ptr& entry) const {
    return unheard_.count(entry) || entry->marked(UploadFileStateInTrash);
}

void Uploader::storedInTrash(const std::string& path) {
    // The entry's, not its try's: a later try that stores nothing (its folder's listing
    // refused, say) does not take the file out of the Trash.
    if (auto it = Uploads.find(path);
        it != Uploads.end() && it->second && !it->second->marked(UploadFileStateInTrash)) {
        it->second->setMarked(UploadFileStateInTrash, true);
        saveContext();
    }
}

void Uploader::refuseForGood(const std::string& path, long status, const std::string& reason) {
    auto& r = refusals_[path];
    r.status = status;
    r.reason = reason;
    r.final = r.asks = true;
    KLOG("Upload of {} refused for good ({}): {}", path, status, reason);
    std::string text = platform::localized("Not uploaded: %@");
    text.replace(text.find("%@"), 2, reason);
    KftpState::sharedManager().setState(kStateNotUploaded, path, text);
}

void Uploader::retryLater() {
    // Uploads whose time has come are queued by the pass that runs now, or in flight.
    const auto now = platform::clock().monotonic();
    std::optional<platform::MonoTime> due;
    for (const auto& [path, r] : refusals_)
        if (!r.final && r.notBefore > now && Uploads.count(path) && (!due || r.notBefore < *due)) due = r.notBefore;
    if (!due || (retryAt_ && *retryAt_ <= *due)) return;
    retryAt_ = due;
    const auto timer = ++retryTimer_;
    std::weak_ptr<Uploader> weak = weak_from_this();
    const auto wait = std::chrono::duration_cast<platform::Duration>(*due - now);
    platform::MainLoop::main().after(wait, [weak, timer] {
        auto self = weak.lock();
        if (!self || self->retryTimer_ != timer) return;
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
            KLOG("Network back: {} uploads go again", self->Uploads.size());
            // Failures so far say nothing of this network: the back-off starts over. A
            // refusal for good stays until the person asks.
            std::erase_if(self->refusals_, [](const auto& entry) { return !entry.second.final; });
            self->startQueuedUploads();
        });
    };
    reachability_->startNotifier();
}

void Uploader::retry() {
    ChecksummingFile.reset();
    auto self = shared_from_this();
    platform::MainLoop::main().after(kRetryDelay, [self] { self->processRequests(); });
}

void Uploader::checksumFinished(const UploadFile::Ptr& entry, const platform::OptError& error) {
    auto path = entry->remotePath().value_or("");
    auto tracked = Uploads.find(path);
    if (entry->isDeleted() || tracked == Uploads.end() || tracked->second != entry) {
        // The entry left the queue while its checksum ran.
        if (ChecksummingFile == entry) ChecksummingFile.reset();
        processRequests();
        return;
    }
    bool emptyForSize =
        !error && entry->checksum() == std::string("d41d8cd98f00b204e9800998ecf8427e") && entry->filesize() >= 1;
    if (emptyForSize)
        KLOG("Error checksumming. {} is not valid for size {}", entry->checksum().value_or(""), entry->filesize());
    if (error && !entry->isAssetFile() && error->domain == platform::files::kDomain && error->userInfo.count("errno") &&
        error->userInfo.at("errno") && error->userInfo.at("errno")->intValue() == ENOENT) {
        // The local copy is gone (removed with the upload cache, say): no later pass can
        // bring it back, so the upload ends here, with a message, instead of coming back
        // every retry for ever.
        abandon(entry, *error);
        return;
    }
    if (error || emptyForSize) {
        if (error) KLOG("Error checksumming {} :: {}", path, error->description);
        QueuedForChecksum.push_back(entry);
        retry();
        return;
    }
    UploadFileMetadata metadata(*entry);
    if (!metadata.Valid()) {
        KLOG("Invalid metadata {}", path);
        retry();
        return;
    }
    setState(kStatePreparingToUpload, path);
    ChecksummingFile.reset();
    auto upload = Upload::initWithFile(metadata, weak_from_this(), entry->progressDelegate, entry->localPath());
    upload->entry = entry;
    QueuedForPost.push_back(upload);
    saveContext();
    processRequests();
}

void Uploader::abandon(const UploadFile::Ptr& entry, const platform::Error& error) {
    const auto path = entry->remotePath().value_or("");
    KLOG("Upload of {} ended: {}", path, error.description);
    if (ChecksummingFile == entry) ChecksummingFile.reset();
    if (auto it = Uploads.find(path); it != Uploads.end() && it->second == entry) Uploads.erase(it);
    UploadFileObjects.erase(path);
    setState(kStateClear, path);
    if (auto row = entry->progressDelegate.lock()) row->UploadCompletedForFile({path, nullptr}, error);
    if (Context) {
        UploadQueue::RemoveUpload(entry, *Context);
        endUploadRow(*Context, path);
    }
    platform::NotificationCenter::defaultCenter().post(kUploadCompletedNotification, nullptr,
                                                       {{kUploadSuccessKey, platform::Value::boolean(false)}});
    KavloUtil::warningWithTitle(platform::localized("Error"), error.description);
    saveContext();
    processRequests();
}

void Uploader::postDropped(const std::shared_ptr<Upload>& upload) {
    const std::string& path = upload->Path;
    auto running = RunningPosts.find(path);
    if (running == RunningPosts.end() || running->second != upload) return;
    RunningPosts.erase(running);
    auto it = Uploads.find(path);
    if (it == Uploads.end() || it->second != upload->entry) return;
    if (removeAsked_.count(upload->entry)) return removedStepEnded(upload->entry, path, false, nullptr);
    // No answer is no reason to send the body: the try starts over once the uploader runs
    // again (paused while no user is signed in), named again first.
    KLOG("Pre-check without an answer: {} is tried again", path);
    restartTry(upload->entry);
    startQueuedUploads();
}

void Uploader::postFinished(const std::shared_ptr<Upload>& upload, const platform::OptError& error, bool needsUpload) {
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
    auto it = Uploads.find(path);
    if (it == Uploads.end()) {
        KLOG("No uf for upl {}", path);
        processRequests();
        return;
    }
    auto entry = it->second;
    TryReply reply;
    reply.stage = TryStage::PreCheck;
    reply.status = upload->postStatus;
    reply.error = error;
    reply.read = !error && !needsUpload && upload->postFile;
    reply.inTrash = reply.read && upload->postFile->deleted();
    reply.body = upload->postData;
    const auto verdict = judgeTry(reply);
    // Removed while it was on its way: no body follows it; a pre-check that found the
    // content ends it as done, and the person is told so.
    const bool removing = removeAsked_.count(entry) > 0;
    if (removing && reply.inTrash) {
        removedButHeld(entry, path, path);
        processRequests();
        return;
    }
    if (removing && verdict.end != TryEnd::Done) {
        removedStepEnded(entry, path, false, &verdict, reply.status);
        processRequests();
        return;
    }
    if (error && !signInGoesOn(upload->signIn)) {
        // Refused (or its challenge cancelled) once a logout had cleared the password: no
        // answer about the content. The try starts over once a user signs in (the uploader
        // is paused until then), never taken as "needs upload".
        KLOG("Pre-check of {} ended with its sign-in: tried again", path);
        restartTry(entry);
        if (!paused) startQueuedUploads();
        return;
    }
    const std::size_t before = Uploads.size();
    switch (verdict.end) {
        case TryEnd::Next:
            entry->setUploadState(UploadFileStateWaitingUpload);
            if (!error) setState(kStateUploadNeeded, path);
            QueuedForUpload.push_back(upload);
            break;
        case TryEnd::Done:
            confirmed(upload);
            setState(kStateClear, path);
            refusals_.erase(path);
            named_.erase(entry);
            conflicts_.erase(entry);
            unheard_.erase(entry);
            Uploads.erase(it);
            if (removing)
                removedStepEnded(entry, path, true);
            else if (auto row = upload->progressDelegate.lock())
                row->UploadCompletedForFile({path, nullptr}, std::nullopt);
            UploadQueue::RemoveUpload(entry, *Context);
            tellFolderRows(folderOf(path));
            takeDownEnded();
            break;
        default:
            endTry(entry, verdict, reply.status);
            // The service copied the content into a folder deleted meanwhile: the folder's
            // rows are read again (see uploadFinished).
            if (reply.inTrash) {
                storedInTrash(path);
                KFTP::instance().GETPath(folderOf(path), nullptr);
            }
            break;
    }
    if (before == 1 && Uploads.empty()) sanity();
    saveContext();
    if (verdict.end == TryEnd::NameAgain)
        startQueuedUploads();
    else
        processRequests();
}

void Uploader::uploadFinished(const std::shared_ptr<Upload>& upload, const platform::OptError& error) {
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
    auto it = Uploads.find(path);
    UploadFile::Ptr entry = it != Uploads.end() ? it->second : nullptr;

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
    const auto verdict = judgeTry(reply);
    const bool success = verdict.end == TryEnd::Done;
    if (success || reply.read) confirmed(upload);
    // Its last byte went and no reply came: the service may hold the file.
    if (entry && !success && reply.status == 0 && upload->bodySent()) {
        unheard_.insert(entry);
    } else if (entry && !success && !unheard_.count(entry) && entry->marked(UploadFileStateUnheard)) {
        // Its reply was heard, or its body never went whole: the service holds nothing of
        // it unsaid.
        entry->setMarked(UploadFileStateUnheard, false);
        saveContext();
    }
    if (success) {
        if (entry) {
            unheard_.erase(entry);
            Uploads.erase(it);
            named_.erase(entry);
            conflicts_.erase(entry);
            UploadQueue::RemoveUpload(entry, *Context);
        }
        refusals_.erase(path);
        setState(kStateClear, path);
        // The reply names the file the service holds under the path now. When that is not
        // this upload's content (another device wrote the file meanwhile), the folder is
        // listed again, so that the row shows the file as it is rather than this one.
        const auto& own = upload->file.Checksum();
        if (own && !platform::store::equalsIgnoringCase(node->md5(), *own)) {
            KLOG("{} holds another file than this upload's: listing its folder again", path);
            KFTP::instance().GETPath(folderOf(path), nullptr);
        }
        tellFolderRows(folderOf(path));
        takeDownEnded();
        if (entry && removeAsked_.count(entry)) {
            removedStepEnded(entry, path, true);
        } else if (entry && node) {
            if (auto row = upload->progressDelegate.lock()) row->UploadCompletedForFile({path, node}, std::nullopt);
        } else {
            KLOG("File ({}) is nil: {}", node ? node->remotePath() : "(null)", path);
        }
    } else {
        if (!error) {
            KLOG("Upload of {} not accepted: status {}", path, upload->statusCode);
            // A refusal is the user's to answer only while the sign-in it was sent in goes
            // on: after a plain logout the entry just waits for the next sign-in.
            if (upload->statusCode == 401 && signInGoesOn(upload->signIn))
                platform::NotificationCenter::defaultCenter().post(kLogOutUserNotification);
        }
        // The file has not reached the service (or lies in its Trash): its row waits (and
        // stays through a listing) and says why; the try's end is judged.
        if (entry && removeAsked_.count(entry)) {
            // Out of the running uploads first: an upload left there is under way for ever.
            if (auto own = RunningUploads.find(path); own != RunningUploads.end() && own->second == upload)
                RunningUploads.erase(own);
            if (reply.inTrash) {
                removedButHeld(entry, path, path);
            } else {
                removedStepEnded(entry, path, false, &verdict, reply.status);
            }
        } else if (entry) {
            endTry(entry, verdict, reply.status);
            if (reply.inTrash) storedInTrash(path);
        } else {
            setState(kStateClear, path);
        }
        if (reply.inTrash) {
            // Stored into a folder deleted meanwhile: the rows of its folder are read again
            // (asked once the row's state is written: a path changed after a listing was
            // asked is not read), so that a screen showing it learns it lies in the Trash.
            KLOG("{} was stored in the Trash: its folder was deleted", path);
            KFTP::instance().GETPath(folderOf(path), nullptr);
        }
    }

    platform::NotificationCenter::defaultCenter().post(kUploadCompletedNotification,
                                                       success ? std::static_pointer_cast<const void>(node) : nullptr,
                                                       {{kUploadSuccessKey, platform::Value::boolean(success)}});
    saveContext();
    if (auto own = RunningUploads.find(path); own != RunningUploads.end() && own->second == upload)
        RunningUploads.erase(own);
    if (verdict.end == TryEnd::NameAgain)
        startQueuedUploads();
    else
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

void Uploader::confirmed(const std::shared_ptr<Upload>& upload) {
    checkedAt_.erase(upload->Path);
    if (auto md5 = upload->file.Checksum(); md5 && !md5->empty()) confirmedAt_[*md5] = ++confirmations_;
}

bool Uploader::confirmedSinceCheck(const std::shared_ptr<Upload>& upload) const {
    auto md5 = upload->file.Checksum();
    auto heard = md5 ? confirmedAt_.find(*md5) : confirmedAt_.end();
    if (heard == confirmedAt_.end()) return false;
    auto checked = checkedAt_.find(upload->Path);
    return checked == checkedAt_.end() || checked->second < heard->second;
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
