// The application delegate's side of a file another application hands over (copy into
// the upload cache, the upload-location chooser, the chosen folder's screen and its
// upload) and the menu's photos entry.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "client/KFTP.h"
#include "client/KWebRequests.h"
#include "client/KavloUtil.h"
#include "files/KFS.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/Log.h"
#include "platform/Url.h"
#include "platform/store/Fold.h"
#include "platform/ui/Window.h"
#include "upload/UploadFile.h"
#include "upload/Uploader.h"
#include "viewcontrollers/KAppDelegate.h"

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
    if (!file) return nullptr;
    for (const auto* screen : {&kavlocloud_, &archive_, &backup_}) {
        if (!*screen) continue;
        auto root = (*screen)->Path();
        if (root && inTree(file->remotePath(), *root)) return *screen;
    }
    return nullptr;
}

void KAppDelegate::HandleFolderChoiceForUrl(const std::string& fileUrl, const std::optional<std::string>& folderPath,
                                            bool didCancel, const std::optional<platform::Value::Dict>&) {
    choseFolderViewController_.reset();
    // A file handed over while this choice was open has its own choice next.
    if (handOverPending_) launchAfterTransition();
    if (didCancel || !folderPath || !context_) return;
    auto node = KFS::getFile(*folderPath, *context_);
    auto root = getViewControllerForFile(node);
    if (!root || !root->Path()) {
        KLOG("No screen holds {}", *folderPath);
        return;
    }
    // The folders from just below the root down to the chosen one.
    std::vector<std::string> chain;
    std::string current = *folderPath;
    while (!platform::store::equalsIgnoringCase(*root->Path(), current)) {
        chain.push_back(current);
        auto slash = current.rfind('/');
        if (slash == std::string::npos || slash == 0) {
            KLOG("{} does not lie below {}", *folderPath, *root->Path());
            return;
        }
        current.erase(slash);
    }
    std::reverse(chain.begin(), chain.end());
    std::vector<File::Ptr> nodes;
    for (const auto& path : chain) {
        auto step = KFS::getFile(path, *context_);
        if (!step) {
            KLOG("No folder {} on the way to {}", path, *folderPath);
            return;
        }
        nodes.push_back(step);
    }
    auto nav = root->navigationController();
    if (nav) revealController_->setContentViewController(nav);
    std::shared_ptr<RootViewController> last = root;
    for (const auto& step : nodes) {
        last = RootViewController::initWithFile(step, context_, false);
        if (nav) nav->pushViewController(last, false);
    }
    // Queuing the upload ends the copy's hold: its entry keeps it from now on.
    last->StartUploading(fileUrl);
    if (heldCopy_ && localPathOf(fileUrl) == heldCopy_) heldCopy_.reset();
}

void KAppDelegate::photosButtonBlock() {
    KFTP::instance().GETTokenWithBlock([](const std::optional<std::string>& token, const platform::OptError& error) {
        if (error || !token || token->empty()) {
            KLOG("No token for the photos page");
            return;
        }
        auto t = *token;
        platform::MainLoop::main().post([t] {
            // Only an HTTPS photos address is opened, with the token added to its query.
            if (auto url = GetLinksForUser::photosUrlWithToken(t))
                ui::AppUI::shared().openURL(*url);
            else
                KLOG("No photos address to open");
        });
    });
}

}  // namespace kavlo
