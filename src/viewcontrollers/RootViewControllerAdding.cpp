// Adding folders and files from the list screen: the plus menu, create folder, a camera
// photo, photos picked from the library, and a file another application handed over.
// Each addition is a placeholder row of Root first, then a create-folder POST or an
// upload of the manual uploader, which takes the row's state from there.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <random>

#include "client/Dialogs.h"
#include "client/KAnalytics.h"
#include "client/KPostRequest.h"
#include "client/KavloUtil.h"
#include "client/KftpState.h"
#include "files/CurrentListing.h"
#include "files/FileText.h"
#include "files/KFS.h"
#include "files/UploadRows.h"
#include "platform/AccountSession.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/Log.h"
#include "platform/PhotoLibrary.h"
#include "platform/Url.h"
#include "platform/store/Fold.h"
#include "upload/CameraRollKeep.h"
#include "upload/Uploader.h"
#include "viewcontrollers/CameraPhoto.h"
#include "viewcontrollers/FolderName.h"
#include "viewcontrollers/RootViewController.h"

namespace kavlo {

namespace {

constexpr const char* kCameraPhotoName = "IphoneImage.jpg";

std::string fill(const std::string& format, const std::string& value) {
    auto at = format.find("%@");
    return at == std::string::npos ? format : format.substr(0, at) + value + format.substr(at + 2);
}

// A name for a camera photo's local copy that no other copy has: the remote name may
// repeat across folders, and a queued upload reads its copy only when it runs.
std::string uniqueCameraFileName() {
    static std::mt19937_64 generator{std::random_device{}()};
    return fmt::format("{}{:016x}{:016x}.jpg", kCameraCopyPrefix, generator(), generator());
}

// A new file row of the folder (kind 2, checksumming, not on disk) under `name`.
File::Ptr placeholderIn(File& root, store::Context& ctx, const std::string& name, std::int64_t size,
                        platform::Date modified) {
    auto file = makeUploadRow(root, ctx, name, size, modified);
    KftpState::sharedManager().setState(kStateChecksumming, file->remotePath());
    return file;
}

// A new upload's row under a provisional name, free among the rows known now and the
// paths of every other upload; the uploader names it against a listing of the folder
// asked once the entry is stored.
File::Ptr provisionalRow(File& root, store::Context& ctx, const std::string& wanted, std::int64_t size,
                         platform::Date modified) {
    return makeUploadRow(root, ctx, Uploader::freeUploadName(root, ctx, wanted), size, modified);
}

std::string localPathOf(const std::string& url) {
    if (url.rfind("file:", 0) == 0)
        if (auto parsed = platform::Url::parse(url); parsed && parsed->isFileUrl()) return parsed->fileSystemPath();
    return url;
}

}  // namespace

// The screen's answers from the two pickers and to its create-folder POSTs, kept apart
// from the screen's other delegate roles.
class AddingDelegates : public ui::ImagePickerDelegate,
                        public ui::AssetsPickerDelegate,
                        public KFTPPostReceivingDelegate {
public:
    explicit AddingDelegates(std::weak_ptr<RootViewController> screen) : screen_(std::move(screen)) {}

    void didFinishPickingMedia(ui::ImagePickerController& picker, const platform::Value::Dict& info) override {
        if (auto s = screen_.lock()) s->imagePickerControllerDidFinishPickingMedia(picker, info);
    }
    void didCancel(ui::ImagePickerController&) override {
        if (auto s = screen_.lock()) s->dismissViewController(true);
    }
    void didFinishPickingAssets(ui::AssetsPickerController& picker, const std::vector<std::string>& assets) override {
        if (auto s = screen_.lock()) s->assetsPickerControllerDidFinishPicking(picker, assets);
    }
    void didCancel(ui::AssetsPickerController& picker) override {
        if (auto s = screen_.lock()) s->assetsPickerControllerDidCancel(picker);
    }

    // A create-folder POST's reply. A failure takes the placeholder away again and says
    // why; a success goes to the screen's own POST reply handling where it has one.
    void receiverPostRequestCompleted(const std::shared_ptr<KPostRequest>& request,
                                      const platform::OptError& error) override;

    // Placeholders of folders being created, by remote path; `reused` for a row that
    // stood for a folder in the Trash before (it stays, only leaves Root).
    struct Pending {
        std::weak_ptr<File> row;
        bool reused = false;
    };
    std::map<std::string, Pending> creating;

private:
    std::weak_ptr<RootViewController> screen_;
};

namespace {

std::shared_ptr<AddingDelegates> delegatesOf(RootViewController& screen) {
    if (!screen.addingDelegates)
        screen.addingDelegates =
            std::make_shared<AddingDelegates>(std::static_pointer_cast<RootViewController>(screen.shared_from_this()));
    return screen.addingDelegates;
}

}  // namespace

// ---- plus menu ----

void RootViewController::addFileOrFolder() {
    if (!Root) return;
    // An action sheet leaves the plus button tappable: one menu at a time. An alert
    // controller covers it, and may go without an answer (a popover tapped away), so
    // it never blocks the button.
    const bool sheet = !Dialogs::usesAlertControllers();
    if (sheet && addFileOrFolderSheet) return;
    using Choice = void (RootViewController::*)();
    std::vector<std::string> labels{platform::localized("Create Folder")};
    std::vector<Choice> choices{&RootViewController::doCreateFolder};
    if (!Root->isDevice()) {
        labels.push_back(platform::localized("Upload"));
        choices.push_back(&RootViewController::doUpload);
        // Without a camera the picker could not be shown.
        if (ui::ImagePickerController::isSourceTypeAvailable(ui::ImagePickerController::SourceType::Camera)) {
            labels.push_back(platform::localized("Upload from camera"));
            choices.push_back(&RootViewController::doUploadFromCamera);
        }
    }
    addFileOrFolderSheet = sheet;
    SheetAnchor anchor{rightHeaderButton, std::nullopt, navigationItem().rightBarButtonItem(), tableView()};
    std::weak_ptr<RootViewController> weak = std::static_pointer_cast<RootViewController>(shared_from_this());
    Dialogs::options("", labels, platform::localized("Cancel"), anchor, shared_from_this(),
                     [weak, choices](int chosen) {
                         auto s = weak.lock();
                         if (!s) return;
                         s->addFileOrFolderSheet = false;
                         if (chosen >= 0 && static_cast<std::size_t>(chosen) < choices.size())
                             ((*s).*choices[static_cast<std::size_t>(chosen)])();
                     });
}

// ---- create folder ----

void RootViewController::doCreateFolder() {
    std::weak_ptr<RootViewController> weak = std::static_pointer_cast<RootViewController>(shared_from_this());
    Dialogs::prompt(platform::localized("Chose folder name"), "", platform::localized("Cancel"),
                    platform::localized("Ok"), shared_from_this(), [weak](std::optional<std::string> name) {
                        auto s = weak.lock();
                        if (!s) return;
                        s->addFileOrFolderSheet = false;
                        if (name) s->createFolderNamed(*name);
                    });
}

void RootViewController::createFolderNamed(const std::string& name) {
    if (!Root || !managedObjectContext) return;
    auto& ctx = *managedObjectContext;
    if (refuseFolderName(*Root, name, ctx, shared_from_this())) return;
    const std::string path = Root->remotePath() + "/" + name;
    bool reused = false;
    if (auto found = KFS::getFile(path, ctx)) {
        if (found->deleted()) {
            reused = true;  // a folder of that name in the Trash: its row stands for the new one
        } else {
            ctx.deleteObject(found);
            SaveShit(ctx);
            KSYSLOG("Just cleaning up... don't mind me!");
        }
    }
    auto folder = KFS::getOrCreateFile(path, ctx);
    folder->setKindOfFile(kKindFolder);
    folder->setFileName(name);
    Root->addChild(folder);
    SaveShit(ctx);
    tableView()->reloadData();
    raisePostOverlay(path, platform::localized("Creating folder"));
    auto receiver = delegatesOf(*this);
    receiver->creating[path] = {folder, reused};
    KFTP::instance().POSTPath(path, KFTPCreateFolder, {{"mkDir", platform::Value::text("true")}}, receiver);
    if (Root->count() == 1) hideLoadingMessage();
}

void AddingDelegates::receiverPostRequestCompleted(const std::shared_ptr<KPostRequest>& request,
                                                   const platform::OptError& error) {
    Pending pending;
    if (auto it = creating.find(request->Path); it != creating.end()) {
        pending = it->second;
        creating.erase(it);
    }
    auto s = screen_.lock();
    if (!s) return;
    if (!error) {
        if (auto own = dynamic_cast<KFTPPostReceivingDelegate*>(s.get()))
            return own->receiverPostRequestCompleted(request, error);
        KftpState::sharedManager().setState(kStateClear, request->Path);
        s->tableView()->reloadData();
        s->endPostOverlays(request->Path);
    } else {
        // A request of an ended sign-in ends as cancelled: its placeholder goes quietly
        // (the next listing shows whether the folder was made); after a user change the
        // rows are the next account's and nothing is touched.
        const bool tell = s->endPostOverlays(request->Path) && !isCancelledEnd(error);
        if (!isCancelledEnd(error) || ofCurrentAccount(request->accountSession))
            s->createFolderFailed(request->Path, error, pending.row.lock(), pending.reused, tell);
        else
            KftpState::sharedManager().setState(kStateClear, request->Path);
    }
    if (s->Root && s->Root->count() == 0) {
        s->showLoadingMessage();
        s->hideLoadingMessage();
    }
    s->confirmPlussView();
}

void RootViewController::createFolderFailed(const std::string& path, const platform::OptError& error, File::Ptr row,
                                            bool reused, bool tell) {
    KftpState::sharedManager().setState(kStateClear, path);
    // Without a recorded placeholder, the folder row of that path in this list is it.
    if (!row && managedObjectContext) {
        auto node = KFS::getFile(path, *managedObjectContext);
        if (node && node->kindOfFile() == kKindFolder && Root && Root->hasChild(*node)) row = node;
    }
    if (row && Root && managedObjectContext) {
        Root->removeChild(row);
        if (!reused) managedObjectContext->deleteObject(row);
        SaveShit(*managedObjectContext);
    }
    tableView()->reloadData();
    if (!tell) return;
    Dialogs::alert(platform::localized("Unable to create folder"),
                   fill(platform::localized("An error occurred: %@"), error ? error->description : std::string()),
                   platform::localized("Ok"), shared_from_this());
}

// ---- file placeholders ----

File::Ptr RootViewController::addFilePlaceholder(const std::string& name, std::int64_t size, platform::Date modified) {
    if (!Root || !managedObjectContext) return nullptr;
    return placeholderIn(*Root, *managedObjectContext, name, size, modified);
}

// ---- handed-over file ----

void RootViewController::StartUploading(const std::string& url) {
    if (!Root || !managedObjectContext) return;
    const std::string path = localPathOf(url);
    // Its date and size, or now and 0 when they cannot be read.
    platform::Date modified = platform::clock().now();
    std::int64_t size = 0;
    if (struct stat st{}; ::stat(path.c_str(), &st) == 0) {
        size = static_cast<std::int64_t>(st.st_size);
        modified = platform::Date(std::chrono::duration_cast<platform::Date::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    }
    // Stored as an upload at once; its name is chosen against a listing of the folder
    // asked after that (a file another device put there keeps its name).
    const std::string wanted = lastPathComponent(path);
    auto file = provisionalRow(*Root, *managedObjectContext, wanted, size, modified);
    SaveShit(*managedObjectContext);
    Uploader::startUploadWithLocal(LocalUploadItem{file, path, modified, size, wanted});
    scrollToHere = create_index(*file);
    hideLoadingMessage();
    // The new row shows at once, with its upload's state and progress; the screen goes to
    // it now when on display, else when it is shown.
    if (isViewLoaded()) {
        tableView()->reloadData();
        if (isOnScreen() && scrollToHere) tableView()->scrollToRow(*scrollToHere, ui::ScrollPosition::Middle, true);
    }
    confirmPlussView();
}

// ---- camera photo ----

void RootViewController::doUploadFromCamera() {
    auto picker = std::make_shared<ui::ImagePickerController>();
    picker->sourceType = ui::ImagePickerController::SourceType::Camera;
    picker->pickerDelegate = delegatesOf(*this);
    presentViewController(picker, true);
}

void RootViewController::imagePickerControllerDidFinishPickingMedia(ui::ImagePickerController&,
                                                                    const platform::Value::Dict& info) {
    dismissViewController(true);
    platform::Bytes picture;
    if (auto it = info.find(ui::kImagePickerOriginalImage); it != info.end() && it->second && it->second->asData())
        picture = *it->second->asData();
    if (!Root || !managedObjectContext) return;
    // This photo's own overlay (no download or share of the screen's goes with it). Held
    // weakly: the photo's work off the main thread must not end the overlay's life.
    auto own = ui::ProgressHUD::showHUDAddedTo(tableView(), true);
    own->mode = ui::ProgressHUD::Mode::AnnularDeterminate;
    std::weak_ptr<ui::ProgressHUD> hud = holdOverlay(own);
    // The copy's name is its own (remote names repeat across folders and photos).
    const std::string localPath = uploadCacheDirectory() + "/" + uniqueCameraFileName();
    Uploader::holdCameraPhoto(localPath, kCameraPhotoName);
    std::weak_ptr<RootViewController> weak = std::static_pointer_cast<RootViewController>(shared_from_this());
    auto root = Root;
    auto ctx = managedObjectContext;
    // The photo is the account's upload from the moment it was taken: a plain logout
    // meanwhile does not stop it, a user change does (the folder it was meant for is gone).
    const auto session = platform::AccountSession::currentAccount();
    platform::ConcurrentPool::global().async([weak, root, ctx, localPath, hud, session, picture = std::move(picture)] {
        auto jpeg = encodePictureAsJpeg(picture);
        WrittenFile written;
        if (jpeg.error)
            written.error = jpeg.error;
        else
            written = writeNewFile(localPath, jpeg.data);
        platform::MainLoop::main().post([weak, root, ctx, localPath, written, hud, session] {
            if (!platform::AccountSession::isCurrent(session)) {
                // Its account ended while it was written: not uploaded for the next one,
                // and kept on the device, as the photos of that account's queue are.
                KLOG("A camera photo of an earlier account session is not added");
                if (!written.error && keepInCameraRoll(localPath, kCameraPhotoName))
                    platform::PhotoLibrary::notifyChanged();
                Uploader::releaseLocalFile(localPath);
                return;
            }
            if (written.error) {
                Uploader::releaseLocalFile(localPath);
                auto s = weak.lock();
                if (!s) return;
                s->hideOverlay(hud.lock());
                Dialogs::alert(platform::localized("Error"), written.error->description, platform::localized("Ok"), s);
                return;
            }
            // Stored as an upload at once (the copy is its only one); the name is chosen
            // against a listing of the folder asked after that.
            auto s = weak.lock();
            const auto now = platform::clock().now();
            auto file = provisionalRow(*root, *ctx, kCameraPhotoName, written.size, now);
            SaveShit(*ctx);
            // The photo goes up even when its screen has gone meanwhile: it has no other copy.
            Uploader::startUploadWithLocal(LocalUploadItem{file, localPath, now, written.size, kCameraPhotoName});
            if (!s) return;
            auto p = s->Root == root ? s->create_index(*file) : std::nullopt;
            s->hideOverlay(hud.lock());
            s->tableView()->reloadData();
            if (p) s->tableView()->scrollToRow(*p, ui::ScrollPosition::Middle, true);
            s->hideLoadingMessage();
            s->confirmPlussView();
        });
    });
}

// ---- photo library ----

void RootViewController::doUpload() {
    if (platform::PhotoLibrary::authorizationStatus() == platform::AuthorizationStatus::Denied) {
        KavloUtil::presentAccessToPhotosDeniedPrompt();
        return;
    }
    auto picker = std::make_shared<ui::AssetsPickerController>();
    picker->pickerDelegate = delegatesOf(*this);
    picker->allowsMultipleSelection = true;
    picker->showsNumberSelected = true;
    presentViewController(picker, true);
    imagepicking = true;
}

void RootViewController::assetsPickerControllerDidCancel(ui::AssetsPickerController&) {
    dismissViewController(true);
    imagepicking = false;
}

void RootViewController::assetsPickerControllerDidFinishPicking(ui::AssetsPickerController&,
                                                                const std::vector<std::string>& urls) {
    // This overlay goes with these picks; another one over the table stays with its own.
    std::weak_ptr<ui::ProgressHUD> overlay = ui::ProgressHUD::showHUDAddedTo(tableView(), true);
    const bool wasEmpty = !Root || Root->count() == 0;
    std::weak_ptr<RootViewController> weak = std::static_pointer_cast<RootViewController>(shared_from_this());
    // The assets are looked up while the picker goes; the rows are made, in the order of
    // selection, once both are done.
    struct Gather {
        std::vector<platform::AssetPtr> assets;
        std::size_t answered = 0;
        bool dismissed = false;
    };
    auto gather = std::make_shared<Gather>();
    gather->assets.resize(urls.size());
    auto root = Root;
    auto ctx = managedObjectContext;
    // The rows are stored as uploads at once; one listing of the folder, asked after
    // that, names them.
    auto place = [weak, gather, wasEmpty, root, ctx, overlay] {
        auto s = weak.lock();
        std::vector<AssetUploadItem> items;
        if (root && ctx) {
            for (const auto& asset : gather->assets) {
                if (!asset) continue;
                auto rep = asset->defaultRepresentation();
                const std::string wanted = rep ? rep->filename() : asset->info().filename;
                auto file = provisionalRow(*root, *ctx, wanted, rep ? rep->size() : asset->info().size, asset->date());
                items.push_back(AssetUploadItem{file, asset, wanted});
            }
            SaveShit(*ctx);
        }
        std::optional<ui::IndexPath> first;
        if (s && !items.empty() && s->Root == root) first = s->create_index(*items.front().file);
        // The picked photos go up even when their screen has gone meanwhile.
        if (!items.empty()) Uploader::startUploadWith(items);
        if (ctx) SaveShit(*ctx);
        if (!s) return;
        auto table = s->tableView();
        s->hideLoadingMessage();
        if (auto hud = overlay.lock()) hud->hide(true);
        table->reloadData();
        if (!wasEmpty && first) table->scrollToRow(*first, ui::ScrollPosition::Middle, true);
        s->confirmPlussView();
        s->imagepicking = false;
    };
    auto finish = [weak, gather, place, count = urls.size()] {
        if (!gather->dismissed || gather->answered < count) return;
        if (weak.expired()) return;
        place();
    };
    auto library = Uploader::loadLibrary();
    if (!library) library = platform::AssetsLibrary::create();
    for (std::size_t i = 0; i < urls.size(); ++i) {
        auto answer = [gather, finish, i](platform::AssetPtr asset) {
            platform::MainLoop::main().post([gather, finish, i, asset] {
                gather->assets[i] = asset;
                ++gather->answered;
                finish();
            });
        };
        library->assetForURL(urls[i], answer, [answer](const platform::Error& e) {
            KLOG("A picked photo could not be read: {}", e.description);
            answer(nullptr);
        });
    }
    dismissViewController(true, [gather, finish] {
        gather->dismissed = true;
        finish();
    });
}

}  // namespace kavlo
