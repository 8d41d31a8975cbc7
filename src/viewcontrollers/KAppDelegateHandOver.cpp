// The application delegate's side of a file another application hands over (copy into
// the upload cache, the upload-location chooser, the chosen folder's screen and its
// upload) and the menu's photos entry.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "client/KAccountSettings.h"
#include "client/KFTP.h"
#include "client/KWebRequests.h"
#include "client/KavloUtil.h"
#include "files/FileText.h"
#include "files/KFS.h"
#include "files/SharedFolder.h"
#include "files/UploadRows.h"
#include "numberlogin/LoginRequest.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Url.h"
#include "platform/UserDefaults.h"
#include "platform/store/Fold.h"
#include "platform/ui/Window.h"
#include "upload/CameraRollKeep.h"
#include "upload/UploadFile.h"
#include "upload/Uploader.h"
#include "viewcontrollers/KAppDelegate.h"
#include "viewcontrollers/KSharedFoldersViewController.h"

namespace kavlo {

namespace fs = std::filesystem;

namespace {

// The local path of a file address; none for any other address.
std::optional<std::string> localPathOf(const std::string& url) {
    auto parsed = platform::Url::parse(url);
    if (!parsed || parsed->scheme() != "file") return std::nullopt;
    if (!parsed->host().empty() && parsed->host() != "localhost") return std::nullopt;
    auto path = parsed->fileSystemPath();
    if (path.empty() || path.front() != '/') return std::nullopt;
    return path;
}

// A handed-over name must be one path component of its own.
bool acceptableName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::string lastComponent(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The node lies in the tree of the root: the root itself, or below it.
bool inTree(const std::string& path, const std::string& root) {
    if (root.empty() || path.size() < root.size()) return false;
    if (!platform::store::equalsIgnoringCase(std::string_view(path).substr(0, root.size()), root)) return false;
    return path.size() == root.size() || path[root.size()] == '/';
}

// The text before the last "/"; none when no "/" is left to cut at.
std::optional<std::string> parentPath(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return std::nullopt;
    return path.substr(0, slash);
}

// The paths from just below `above` down to `path` (which lies in its tree); none when
// the walk runs out of "/" first.
std::optional<std::vector<std::string>> pathsBelow(const std::string& above, const std::string& path) {
    std::vector<std::string> chain;
    std::string current = path;
    while (!platform::store::equalsIgnoringCase(above, current)) {
        chain.push_back(current);
        auto up = parentPath(current);
        if (!up) return std::nullopt;
        current = *up;
    }
    std::reverse(chain.begin(), chain.end());
    return chain;
}

void warnHandOver(const std::string& message) {
    KavloUtil::warningWithTitle(platform::localized("Error"), message);
}

}  // namespace

bool KAppDelegate::openURL(const std::string& url, const std::string&) {
    if (!prepareLaunch(url)) return false;
    launch();
    return true;
}

bool KAppDelegate::prepareLaunch(const std::string& url) {
    auto source = localPathOf(url);
    if (!source) {
        KSYSLOG("Refused a hand-over that is not a local file: {}", url);
        warnHandOver(platform::localized("Only files can be uploaded."));
        return false;
    }
    const auto name = lastComponent(*source);
    if (!acceptableName(name)) {
        KSYSLOG("Refused a hand-over named '{}'", name);
        warnHandOver(platform::localized("Only files can be uploaded."));
        return false;
    }
    // Each hand-over has a folder of its own, so that a second file of the same name
    // never replaces one that still waits for its upload.
    const auto cache = uploadCacheDirectory();
    if (!KFS::doesFileExist(cache) && !KFS::createDirsForPath(cache + "/" + name))
        KSYSLOG("Failed to create dir {}", cache);
    std::string folderTemplate = cache + "/handover-XXXXXX";
    if (!mkdtemp(folderTemplate.data())) {
        KSYSLOG("Failed to create dir {}", folderTemplate);
        warnHandOver(fmt::format("{} could not be copied.", name));
        return false;
    }
    const auto target = folderTemplate + "/" + name;
    // Kept from the sweep of unqueued copies before the copy starts, until its upload is
    // queued.
    Uploader::holdLocalFile(target);
    std::error_code ec;
    if (!fs::is_regular_file(*source, ec) || !fs::copy_file(*source, target, ec) || ec) {
        KSYSLOG("Failed to copy {} to {}: {}", *source, target, ec ? ec.message() : std::string("not a file"));
        Uploader::releaseLocalFile(target);
        fs::remove_all(folderTemplate, ec);
        warnHandOver(fmt::format("{} could not be copied.", name));
        return false;
    }
    // A previous copy that was never queued is no longer the one shown: the sweep may
    // take it.
    if (heldCopy_) Uploader::releaseLocalFile(*heldCopy_);
    heldCopy_ = target;
    launchURL = platform::Url::fileUrl(target).absoluteString();
    handOverPending_ = true;
    return true;
}

void KAppDelegate::launch() {
    if (!handOverPending_ || !launchURL) {
        KLOG("No file handed over: no upload-location chooser");
        return;
    }
    if (!revealController_) return;
    if (auto shown = revealController_->presentedViewController()) {
        // The login screen or another chooser is up: the chooser shows once it has gone.
        KLOG("The upload-location chooser waits for the screen shown now");
        if (shown->isBeingDismissed()) launchAfterTransition();
        return;
    }
    handOverPending_ = false;
    // The copy may have gone meanwhile (removed with the upload cache): nothing could
    // upload, so no chooser is offered for it, and the person is told.
    if (auto copy = localPathOf(*launchURL); !copy || !KFS::doesFileExist(*copy)) {
        KSYSLOG("The handed-over copy {} is gone", copy.value_or(*launchURL));
        if (heldCopy_) Uploader::releaseLocalFile(*heldCopy_);
        heldCopy_.reset();
        warnHandOver(fmt::format("{} could not be found.", lastComponent(copy.value_or(*launchURL))));
        return;
    }
    choseFolderViewController_ = ChoseFolderViewControllerWrapper::initWithUrl(
        *launchURL, std::weak_ptr<ChoseFolderDelegate>(shared_from_this()), context_);
    auto nav = ui::NavigationController::withRoot(choseFolderViewController_);
    revealController_->presentViewController(nav, true);
}

void KAppDelegate::launchAfterTransition() {
    std::weak_ptr<KAppDelegate> weak = shared_from_this();
    ui::afterTransition(true, [weak] {
        if (auto app = weak.lock()) app->launch();
    });
}

std::shared_ptr<RootViewController> KAppDelegate::getViewControllerForFile(const File::Ptr& file) const {
    return file ? rootScreenForPath(file->remotePath()) : nullptr;
}

std::shared_ptr<RootViewController> KAppDelegate::rootScreenForPath(const std::string& path) const {
    for (const auto* screen : {&kavlocloud_, &archive_, &backup_}) {
        if (!*screen) continue;
        auto root = (*screen)->Path();
        if (root && inTree(path, *root)) return *screen;
    }
    return nullptr;
}

std::optional<KAppDelegate::Destination> KAppDelegate::destinationFor(const std::string& folderPath) {
    if (!context_) return std::nullopt;
    Destination d;
    std::string above;
    // Below the account root the first level holds devices and the second their mount
    // points; everywhere else a node on the way is a folder.
    int deviceDepth = -1;
    if (auto root = rootScreenForPath(folderPath); root && root->Path()) {
        d.root = root;
        d.nav = root->navigationController();
        above = *root->Path();
        if (root == backup_) deviceDepth = 1;
    } else {
        // A shared folder, the user's own or another user's: its screen goes on the
        // shared-folders screen, as when the person opens it there.
        SharedFolder::Ptr holder;
        for (const auto& folder : KFS::getSharedFolderList(*context_))
            if (folder && !folder->path().empty() &&
                inTree(folderPath, KSharedFoldersViewController::nodePath(*folder)))
                holder = folder;
        if (!holder || !shared_) return std::nullopt;
        auto up = parentPath(KSharedFoldersViewController::nodePath(*holder));
        if (!up) return std::nullopt;
        above = *up;
        d.nav = shared_->navigationController();
        d.root = shared_;
    }
    auto chain = pathsBelow(above, folderPath);
    if (!chain) return std::nullopt;
    // Each node on the way, from the store or made as the sign-in makes Sync and Archive
    // (its screen's listing then brings its real name and kind).
    File::Ptr parent = KFS::getFile(above, *context_);
    for (std::size_t i = 0; i < chain->size(); ++i) {
        const auto& path = (*chain)[i];
        auto step = KFS::getFile(path, *context_);
        if (!step || step->fileName().empty()) {
            if (!step) step = KFS::getOrCreateFile(path, *context_);
            if (!step) return std::nullopt;
            KLOG("Made the folder {} on the way to {}", path, folderPath);
            if (step->fileName().empty()) step->setFileName(lastComponent(path));
            const int depth = static_cast<int>(i) + 1;
            step->setKindOfFile(depth == deviceDepth       ? kKindDevice
                                : depth == deviceDepth + 1 ? kKindMountPoint
                                                           : kKindFolder);
            if (parent && !step->parent()) parent->addChild(step);
        }
        d.nodes.push_back(step);
        parent = step;
    }
    SaveShit(*context_);
    return d;
}

std::shared_ptr<RootViewController> KAppDelegate::screenOfFolder(const Destination& destination) {
    auto nav = destination.nav;
    std::shared_ptr<RootViewController> last = std::dynamic_pointer_cast<RootViewController>(destination.root);
    // The screens already on the stack that show the way to the folder stay: the folder on
    // display is the one that takes the file, an ancestor on the stack is popped to, and
    // only what lies below the last of them is pushed. No folder gets a second screen.
    std::size_t kept = 0;
    if (nav) {
        const auto& stack = nav->viewControllers();
        auto at = std::find(stack.begin(), stack.end(), destination.root);
        if (at != stack.end()) {
            for (auto next = at + 1; next != stack.end() && kept < destination.nodes.size(); ++next, ++kept) {
                auto shown = std::dynamic_pointer_cast<RootViewController>(*next);
                const auto& node = destination.nodes[kept];
                if (!shown || !shown->Root || !node ||
                    !platform::store::equalsIgnoringCase(shown->Root->remotePath(), node->remotePath()))
                    break;
                last = shown;
            }
            if (last && nav->topViewController() != last) nav->popToViewController(last, false);
        }
    }
    for (std::size_t i = kept; i < destination.nodes.size(); ++i) {
        last = RootViewController::initWithFile(destination.nodes[i], context_, false);
        if (nav) nav->pushViewController(last, false);
    }
    return last;
}

void KAppDelegate::HandleFolderChoiceForUrl(const std::string& fileUrl, const std::optional<std::string>& folderPath,
                                            bool didCancel, const std::optional<platform::Value::Dict>&) {
    choseFolderViewController_.reset();
    // A file handed over while this choice was open has its own choice next.
    const bool newerHandOver = handOverPending_;
    if (newerHandOver) launchAfterTransition();
    if (didCancel || !folderPath) return;
    auto destination = destinationFor(*folderPath);
    if (!destination) {
        // Nothing is shown as if it had worked: the person is told, and chooses again
        // for the same copy (unless a newer file already waits for its choice).
        KLOG("No screen can hold {}", *folderPath);
        if (!newerHandOver) {
            launchURL = fileUrl;
            handOverPending_ = true;
            launch();
        }
        warnHandOver(replaceAll(platform::localized("The file cannot be uploaded to %@. Choose another folder."), "%@",
                                lastComponent(*folderPath)));
        return;
    }
    auto nav = destination->nav;
    if (nav) revealController_->setContentViewController(nav);
    auto last = screenOfFolder(*destination);
    if (!last) return;
    // Queuing the upload ends the copy's hold: its entry keeps it from now on.
    last->StartUploading(fileUrl);
    if (heldCopy_ && localPathOf(fileUrl) == heldCopy_) heldCopy_.reset();
}

namespace {

constexpr const char* kKeptNote = "kept.json";
constexpr const char* kKeptUser = "user";
constexpr const char* kKeptPath = "path";
constexpr const char* kKeptModified = "modified";
constexpr const char* kKeptSize = "size";
constexpr const char* kKeptName = "name";
constexpr const char* kKeptMd5 = "md5";
// The marks of its record: a body that went unheard (its reply lost at the user change,
// say) or a file stored into the Trash; back in, its removal asks the service first.
constexpr const char* kKeptMarks = "marks";
// Where the copy is queued from: written before the copy is made there, so that after a
// kill an entry naming it shows the kept file was queued already.
constexpr const char* kKeptCopy = "copy";
// A removal in hand, kept as a note alone (no copy: the previous account's files do not
// stay on the device): the marks of its entry's record.
constexpr const char* kKeptRemoval = "removal";

std::string keptUploadsDirectory() {
    return platform::Sandbox::caches() + "/keptuploads";
}

// A new folder of its own under the parent ("<prefix>XXXXXX"); none when it cannot be made.
std::optional<std::string> newFolderIn(const std::string& parent, const char* prefix) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    std::string folder = parent + "/" + prefix + "XXXXXX";
    if (!mkdtemp(folder.data())) return std::nullopt;
    return folder;
}

}  // namespace

void KAppDelegate::keepHandOversForTheirAccount() {
    auto engine = Uploader::engine();
    const auto user = KAccountSettings::Username();
    if (!engine || !user || user->empty()) return;
    for (const auto& [remotePath, entry] : engine->Uploads) {
        if (!entry || entry->isDeleted()) continue;
        const auto as = engine->keptAs(remotePath);
        if (as == "removal") {
            // The person removed it and the service may hold the file (its removal waited
            // for a reply or a listing): the account learns which when it signs in again,
            // and the person is told if the file is there. Nothing of it is queued again.
            keepRemovalForTheirAccount(*user, remotePath, *entry);
            continue;
        }
        if (as != "hand-over") continue;
        const std::string copy = entry->localPath();
        std::error_code ec;
        if (copy.empty() || isCameraPhotoCopy(copy) || !fs::is_regular_file(copy, ec)) continue;
        auto folder = newFolderIn(keptUploadsDirectory(), "kept-");
        const std::string kept = folder ? *folder + "/" + lastComponent(copy) : "";
        platform::Value::Dict note{
            {kKeptUser, platform::Value::text(*user)},
            {kKeptPath, platform::Value::text(remotePath)},
            {kKeptName, platform::Value::text(entry->wantedName().value_or(lastComponent(remotePath)))},
            {kKeptSize, platform::Value::integer(entry->filesize())}};
        if (auto modified = entry->modified()) note[kKeptModified] = platform::Value::date(*modified);
        // Its body may have reached the service (the reply lost): back in, it is checked first.
        if (auto md5 = entry->checksum(); md5 && !md5->empty()) note[kKeptMd5] = platform::Value::text(*md5);
        if (const auto marks = entry->state() & (UploadFileStateUnheard | UploadFileStateInTrash))
            note[kKeptMarks] = platform::Value::integer(marks);
        if (!folder || !platform::files::writeAtomically(*folder + "/" + kKeptNote, platform::valueDictToJson(note)) ||
            platform::files::moveFile(copy, kept)) {
            KSYSLOG("The handed-over file {} could not be kept for {}", copy, *user);
            if (folder) fs::remove_all(*folder, ec);
            continue;
        }
        removeEmptyUploadCacheFolder(fs::path(copy).parent_path().string());
        KLOG("Kept the handed-over file {} for {} until it signs in again", remotePath, *user);
    }
}

void KAppDelegate::keepRemovalForTheirAccount(const std::string& user, const std::string& remotePath,
                                              const UploadFile& entry) {
    auto folder = newFolderIn(keptUploadsDirectory(), "kept-");
    platform::Value::Dict note{{kKeptUser, platform::Value::text(user)},
                               {kKeptPath, platform::Value::text(remotePath)},
                               {kKeptRemoval, platform::Value::integer(entry.state() & kUploadFileMarks)}};
    if (auto md5 = entry.checksum(); md5 && !md5->empty()) note[kKeptMd5] = platform::Value::text(*md5);
    // Its removal asks about its wanted name too (the name its last body went to, for a
    // removal that another file's path moved aside).
    if (auto wanted = entry.wantedName(); wanted && !wanted->empty()) note[kKeptName] = platform::Value::text(*wanted);
    if (!folder || !platform::files::writeAtomically(*folder + "/" + kKeptNote, platform::valueDictToJson(note))) {
        KSYSLOG("The removal of {} could not be kept for {}", remotePath, user);
        std::error_code ec;
        if (folder) fs::remove_all(*folder, ec);
        return;
    }
    KLOG("Kept the removal of {} for {} until it signs in again", remotePath, user);
}

namespace {

// Whether a stored upload entry names the local copy (one whose save failed would not
// name it after a kill).
bool queuedFrom(const std::string& copy) {
    auto engine = Uploader::engine();
    if (!engine || copy.empty()) return false;
    for (const auto& [path, entry] : engine->Uploads)
        if (entry && !entry->isDeleted() && !entry->isInserted() && entry->localPath() == copy) return true;
    return false;
}

}  // namespace

void KAppDelegate::resumeKeptHandOvers(const std::string& username) {
    auto engine = Uploader::engine();
    if (!context_ || username.empty() || !engine || !engine->Context) return;
    std::error_code ec;
    const auto root = keptUploadsDirectory();
    if (!fs::is_directory(root, ec)) return;
    std::vector<fs::path> folders;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_directory()) folders.push_back(it->path());
    // At every step a kill can fall on, the file is named: by its note until its entry is
    // stored, by both until the kept folder goes. Nothing is deleted before that.
    for (const auto& folder : folders) {
        platform::Value::Dict note;
        std::ifstream in(folder / kKeptNote, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.empty() || !platform::valueDictFromJson(text, note)) continue;
        auto field = [&](const char* key) { return note.count(key) && note[key] ? note[key] : nullptr; };
        const auto user = field(kKeptUser), path = field(kKeptPath);
        if (!user || !path || !LoginRequest::sameAccount(user->textValue(), username)) continue;
        if (auto removal = field(kKeptRemoval)) {
            // Its removal goes on: the note goes once the entry that carries it on is stored.
            const auto md5 = field(kKeptMd5) ? field(kKeptMd5)->textValue() : std::string();
            if (!Uploader::removalKept(path->textValue()))
                Uploader::resumeRemoval(path->textValue(), md5, static_cast<std::int32_t>(removal->intValue()),
                                        field(kKeptName) ? field(kKeptName)->textValue() : std::string());
            if (Uploader::removalKept(path->textValue())) fs::remove_all(folder, ec);
            continue;
        }
        if (auto queued = field(kKeptCopy); queued && queuedFrom(queued->textValue())) {
            // Queued before a kill took the process: only the kept folder is left to go.
            fs::remove_all(folder, ec);
            continue;
        }
        std::optional<fs::path> file;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            if (it->is_regular_file() && it->path().filename() != kKeptNote) file = it->path();
        if (!file) continue;
        const auto target = newFolderIn(uploadCacheDirectory(), "handover-");
        if (!target) continue;
        const std::string copy = *target + "/" + file->filename().string();
        note[kKeptCopy] = platform::Value::text(copy);
        if (!platform::files::writeAtomically((folder / kKeptNote).string(), platform::valueDictToJson(note))) {
            fs::remove_all(*target, ec);
            continue;
        }
        // A second name of the kept file (a copy where no link can be made): the kept one
        // stays until the entry naming this one is stored.
        fs::create_hard_link(*file, copy, ec);
        if (ec) {
            ec.clear();
            fs::copy_file(*file, copy, ec);
        }
        if (ec) {
            KSYSLOG("The kept file {} could not be queued: {}", file->string(), ec.message());
            fs::remove_all(*target, ec);
            continue;
        }
        // A note without a date (or with one that does not read) takes the time it is queued.
        auto modified = platform::clock().now();
        if (auto kept = field(kKeptModified))
            if (auto date = kept->asDate()) modified = *date;
        const auto size = field(kKeptSize) ? field(kKeptSize)->intValue() : 0;
        // Its row in its folder under a provisional name no other row or upload holds:
        // named again against a listing asked now (another device may have put a file
        // under the name it had while the account was away).
        std::string rowPath = path->textValue();
        if (auto parent = parentPath(rowPath))
            if (auto holder = KFS::getFile(*parent, *context_))
                rowPath = *parent + "/" + Uploader::freeUploadName(*holder, *context_, lastComponent(rowPath));
        auto node = keptUploadRow(*context_, rowPath, size, modified);
        if (!node) {
            fs::remove_all(*target, ec);
            continue;
        }
        SaveShit(*context_);
        KLOG("Queued again the handed-over file {} kept for {}", path->textValue(), username);
        const auto name = field(kKeptName) ? field(kKeptName)->textValue() : lastComponent(path->textValue());
        const auto md5 = field(kKeptMd5) ? std::optional<std::string>(field(kKeptMd5)->textValue()) : std::nullopt;
        const auto marks = field(kKeptMarks) ? static_cast<std::int32_t>(field(kKeptMarks)->intValue()) : 0;
        Uploader::startUploadWithLocal(LocalUploadItem{
            node, copy, modified, size, name.empty() ? lastComponent(path->textValue()) : name, md5, marks});
        if (queuedFrom(copy)) fs::remove_all(folder, ec);
    }
}

void KAppDelegate::photosButtonBlock() {
    // An opening of the signed-in screens: the page opens only for the sign-in that asked,
    // while those screens are on display (not under the login screen), and only for the
    // latest tap.
    if (!revealController_) return;
    if (!openings_) openings_ = Openings::forScreen(revealController_);
    auto opening = openings_->begin();
    KFTP::instance().GETTokenWithBlock(
        [opening](const std::optional<std::string>& token, const platform::OptError& error) {
            std::optional<std::string> t;
            if (error || !token || token->empty())
                KLOG("No token for the photos page");
            else
                t = *token;
            platform::MainLoop::main().post([t, opening] {
                if (!opening->finish() || !t) return;
                // Only an HTTPS photos address is opened, with the token added to its query.
                if (auto url = GetLinksForUser::photosUrlWithToken(*t))
                    ui::AppUI::shared().openURL(*url);
                else
                    KLOG("No photos address to open");
            });
        });
}

}  // namespace kavlo
