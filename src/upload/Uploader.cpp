#include "upload/Uploader.h"

#include <algorithm>
#include <cerrno>
#include <set>

#include "client/KFTP.h"
#include "client/KavloUtil.h"
#include "client/KftpState.h"
#include "files/File.h"
#include "files/FileText.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Notifications.h"
#include "platform/store/Fold.h"
#include "platform/ui/MainThread.h"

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
        setState(kStateQueuedForChecksum, path);
        auto row = engine->Context->insert<UploadFile>();
        row->setDataForFile(path, *item.asset);
        engine->Uploads[path] = row;
        engine->UploadFileObjects[path] = item.file;
    }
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
    if (auto old = engine->Uploads.find(path);
        old != engine->Uploads.end() && old->second && !engine->inFlight(old->second)) {
        // The new entry replaces the old one of that path, whose row would otherwise stay
        // in the store for good (its bytes are left: a new copy may have taken its name).
        engine->Context->deleteObject(old->second);
    }
    engine->Uploads[path] = row;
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
    engine->paused = false;
    if (engine->Uploads.empty()) return;
    KLOG("Resuming {} uploads", engine->Uploads.size());
    engine->startQueuedUploads();
}

void Uploader::clearAll(std::shared_ptr<store::Context> context) {
    auto engine = theEngine();
    if (!engine) return;
    KLOG("Forgetting {} uploads", engine->Uploads.size());
    engine->Uploads.clear();
    engine->QueuedForChecksum.clear();
    engine->ChecksummingFile.reset();
    engine->QueuedForPost.clear();
    engine->RunningPosts.clear();
    engine->QueuedForUpload.clear();
    engine->RunningUploads.clear();
    engine->UploadFileObjects.clear();
    if (context) {
        engine->Context = std::move(context);
        engine->XmlParser.setContext(engine->Context);
    }
}

void Uploader::pushQueuedUploadsAfter(double delay) {
    auto engine = theEngine();
    if (!engine) return;
    platform::MainLoop::main().after(seconds(delay), [engine] { engine->startQueuedUploads(); });
}

void Uploader::RegisterForUpdates(const std::string& remotePath, std::weak_ptr<UploadProgessDelegate> delegate) {
    auto engine = theEngine();
    if (!engine) return;
    auto it = engine->Uploads.find(remotePath);
    if (it != engine->Uploads.end() && it->second) it->second->progressDelegate = std::move(delegate);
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
        // rewrite the copy that its upload may be reading.
        if (inFlight(entry)) continue;
        entry->setUploadState(UploadFileStateQueuedChecksum);
        QueuedForChecksum.push_back(entry);
    }
    processRequests();
}

void Uploader::processRequests() {
    if (paused) return;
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
        auto self = shared_from_this();
        ChecksummingFile->startChecksummingWithAssetLibrary(
            assetsLibrary, [self](const UploadFile::Ptr& entry, const platform::OptError& error) {
                self->checksumFinished(entry, error);
            });
    }
    bool started = false;
    while (RunningPosts.size() < kMaxRunningPosts && !QueuedForPost.empty()) {
        auto upload = QueuedForPost.front();
        QueuedForPost.pop_front();
        RunningPosts[upload->Path] = upload;
        upload->startPosting();
        started = true;
    }
    while (RunningUploads.size() < kMaxRunningUploads && !QueuedForUpload.empty()) {
        auto upload = QueuedForUpload.front();
        QueuedForUpload.pop_front();
        RunningUploads[upload->Path] = upload;
        setState(kStateUploading, upload->Path);
        upload->startUploading();
        started = true;
    }
    if (started) saveContext();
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
    if (error && !entry->isAssetFile() && error->domain == platform::files::kDomain &&
        error->userInfo.count("errno") && error->userInfo.at("errno") &&
        error->userInfo.at("errno")->intValue() == ENOENT) {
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
    if (Context) UploadQueue::RemoveUpload(entry, *Context);
    platform::NotificationCenter::defaultCenter().post(kUploadCompletedNotification, nullptr,
                                                       {{kUploadSuccessKey, platform::Value::boolean(false)}});
    KavloUtil::warningWithTitle(platform::localized("Error"), error.description);
    saveContext();
    processRequests();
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
    const std::size_t before = Uploads.size();
    if (error || needsUpload) {
        entry->setUploadState(UploadFileStateWaitingUpload);
        if (!error) setState(kStateUploadNeeded, path);
        QueuedForUpload.push_back(upload);
    } else {
        setState(kStateClear, path);
        Uploads.erase(it);
        if (auto row = upload->progressDelegate.lock()) row->UploadCompletedForFile({path, nullptr}, std::nullopt);
        UploadQueue::RemoveUpload(entry, *Context);
    }
    if (before == 1 && Uploads.empty()) sanity();
    saveContext();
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
    setState(kStateClear, path);

    // Only a 200 or 201 whose reply reads as the file completes the upload. Anything
    // else keeps the entry and its local copy for the next start pass.
    File::Ptr node;
    const bool accepted = !error && (upload->statusCode == 200 || upload->statusCode == 201);
    if (accepted)
        node = XmlParser.ParseFileDate(platform::Bytes(upload->Data.begin(), upload->Data.end()), path, nullptr);
    const bool success = accepted && node;
    if (success) {
        if (entry) {
            Uploads.erase(it);
            UploadQueue::RemoveUpload(entry, *Context);
        }
        setState(kStateClear, path);
        // The reply names the file the service holds under the path now. When that is not
        // this upload's content (another device wrote the file meanwhile), the folder is
        // listed again, so that the row shows the file as it is rather than this one.
        const auto& own = upload->file.Checksum();
        if (own && !platform::store::equalsIgnoringCase(node->md5(), *own)) {
            KLOG("{} holds another file than this upload's: listing its folder again", path);
            KFTP::instance().GETPath(path.substr(0, path.rfind('/')), nullptr);
        }
        if (entry && node) {
            if (auto row = upload->progressDelegate.lock()) row->UploadCompletedForFile({path, node}, std::nullopt);
        } else {
            KLOG("File ({}) is nil: {}", node ? node->remotePath() : "(null)", path);
        }
    } else if (!error) {
        KLOG("Upload of {} not accepted: status {}", path, upload->statusCode);
        if (upload->statusCode == 401) platform::NotificationCenter::defaultCenter().post(kLogOutUserNotification);
    }

    platform::NotificationCenter::defaultCenter().post(kUploadCompletedNotification,
                                                       success ? std::static_pointer_cast<const void>(node) : nullptr,
                                                       {{kUploadSuccessKey, platform::Value::boolean(success)}});
    saveContext();
    RunningUploads.erase(path);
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
    for (const auto& file : listAllLocalFiles()) {
        if (keep.count(lastPathComponent(file))) continue;
        if (auto err = platform::files::removeItem(file)) KLOG("Error deleting file {} -- {}", file, err->description);
    }
}

bool Uploader::saveContext() {
    if (!Context) return false;
    auto saved = Context->save();
    if (!saved) KLOG("Error saving context {}", saved.error().description);
    return saved.ok();
}

}  // namespace kavlo
