// The application delegate's lifecycle handlers, the background fetch, the status-bar
// tap, the two logouts and the reset that wipes a previous user's local data.
#include <fmt/format.h>

#include <filesystem>

#include "client/KAccountSettings.h"
#include "client/KDeviceSettings.h"
#include "files/KFileDownloadCache.h"
#include "files/KThumbnailCache.h"
#include "files/KThumbnailLoader.h"
#include "files/MainStore.h"
#include "numberlogin/LoginViewController.h"
#include "platform/AccountSession.h"
#include "platform/Application.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/Log.h"
#include "platform/PhotoLibrary.h"
#include "platform/ui/Content.h"
#include "platform/ui/Window.h"
#include "upload/AUSimpleUploader.h"
#include "upload/ChecksumQueue.h"
#include "upload/LocalNotificationManager.h"
#include "upload/Uploader.h"
#include "viewcontrollers/CameraPhoto.h"
#include "viewcontrollers/KAppDelegate.h"
#include "viewcontrollers/KavloNavController.h"

namespace kavlo {

namespace fs = std::filesystem;
namespace store = platform::store;

// ---- lifecycle ----

void KAppDelegate::applicationWillResignActive() {
    KLOG("");
    LocalNotificationManager::sharedNotificationManager().resetNotifications();
    Uploader::pause();
    // Without automatic login the user is asked for the password on return.
    if (!KDeviceSettings::AutoLogin()) launchLoginView(true);
}

void KAppDelegate::applicationDidEnterBackground() {
    KLOG("");
    auto& notifications = LocalNotificationManager::sharedNotificationManager();
    notifications.setBackground(true);
    notifications.resetNotifications();
    if (uploadQueue_) uploadQueue_->setBackground(true);
}

void KAppDelegate::applicationWillEnterForeground() {
    KLOG("");
}

void KAppDelegate::applicationDidBecomeActive() {
    KLOG("");
    if (uploadQueue_) uploadQueue_->setBackground(false);
    // Signed out, the manual uploader waits for the login (the logout paused it): nothing
    // goes out for an account nobody is signed in to.
    if (!KAccountSettings::loggedOut() && KAccountSettings::HasUserInfo()) Uploader::resume();
    auto& notifications = LocalNotificationManager::sharedNotificationManager();
    notifications.setBackground(false);
    notifications.setReady(true);
    if (!KDeviceSettings::AutoUpload()) return;
    // Signed out, camera upload waits for the login: the engine's pause is the logout's.
    if (KAccountSettings::loggedOut() || !KAccountSettings::HasUserInfo()) return;
    auto engine = AUSimpleUploader::sharedUploader();
    auto& queue = ChecksumQueue::sharedQueue();
    // Files parked after repeated failures, and requests put aside when the background
    // time ended, go again.
    engine->releaseParked();
    const bool pausedBefore = engine->paused();
    if (queue.aborted()) {
        queue.Continue();
        if (engine->paused()) engine->Continue();
    } else {
        std::weak_ptr<AUSimpleUploader> weakEngine = engine;
        queue.Check([weakEngine, pausedBefore](bool) {
            if (pausedBefore) return;
            if (auto e = weakEngine.lock()) e->Continue();
        });
    }
}

void KAppDelegate::applicationWillTerminate() {
    KLOG("");
    LocalNotificationManager::sharedNotificationManager().resetNotifications();
    saveContext();
}

void KAppDelegate::performFetch(std::function<void(int)> completion) {
    KLOG("");
    const double minutes = KDeviceSettings::TimeSinceLastBackgroundTime();
    KLOG("Time since last BG time: {:f} min", minutes);
    KDeviceSettings::SetLastBackgroundTimeNow();
    if (auto user = KAccountSettings::Username(); minutes != -1 && user) {
        platform::Reporting::shared().record(
            {"event",
             "App wakeup in background",
             {{"Minutes since last wakeup", fmt::format("{}", minutes)},
              {"Allocated background time (seconds)",
               fmt::format("{}", platform::Application::shared().backgroundTimeRemaining())},
              {"User", *user}}});
    }
    if (uploadQueue_) uploadQueue_->setBackground(true);
    if (!KDeviceSettings::AutoUpload()) {
        completion(platform::Application::kFetchResultNoData);
        return;
    }
    KLOG("Checking the camera roll in background time");
    ChecksumQueue::sharedQueue().Check([completion = std::move(completion)](bool noData) {
        completion(noData ? platform::Application::kFetchResultNoData : platform::Application::kFetchResultNewData);
    });
}

void KAppDelegate::didReceiveLocalNotification(const platform::LocalNotification& n) {
    KLOG("{}", n.alertBody);
}

void KAppDelegate::touchesBegan(double, double y) {
    if (ui::AppUI::shared().statusBarHidden || y < 0 || y >= platform::Application::kStatusBarHeight) return;
    if (!menuController_) return;
    auto nav = std::dynamic_pointer_cast<KavloNavController>(menuController_->currentController());
    if (nav && nav->snapBlock()) nav->snapBlock()();
}

// ---- logout ----

void KAppDelegate::logoutButtonBlock() {
    // Nothing a screen of the signed-out account asked for (downloads, previews,
    // thumbnails, listings, searches, POSTs, settings and links) changes a screen, the
    // store or a cache from now on: its sign-in ends. Uploads already under way belong
    // to the account and finish; nothing new starts until a user signs in.
    platform::AccountSession::endSignIn();
    Uploader::pause();
    // The steps run at once; the animation only animates the view changes they cause.
    ui::View::animate(0.25, [this] {
        KAccountSettings::setLoggedOut(true);
        AUSimpleUploader::sharedUploader()->setPaused(true);
        ChecksumQueue::sharedQueue().setStopped(true);
        KAccountSettings::SetPassword(std::nullopt);
        launchLoginView(false);
    });
}

void KAppDelegate::logout() {
    std::weak_ptr<KAppDelegate> weak = shared_from_this();
    // Entered from any thread (the camera-upload engine posts from its own queue): the
    // work, and the login screen above all, happens on the main loop.
    platform::MainLoop::main().post([weak] {
        auto app = weak.lock();
        if (!app) return;
        KLOG("Forced logout because of 401 from backend");
        // Nothing asked for the refused account comes back into the store, a cache or a
        // screen: its requests still running are cancelled, later replies are dropped.
        platform::AccountSession::end();
        platform::Reporting::shared().record(
            {"event", "Forced logout (401)", {{"Username", KAccountSettings::Username().value_or("Unknown")}}});
        KDeviceSettings::SetAutoUpload(false);
        ChecksumQueue::sharedQueue().performHardReset();
        AUSimpleUploader::sharedUploader()->performHardReset();
        if (app->menuController_ && app->menuController_->LogoutBlock())
            app->menuController_->LogoutBlock()();
        else
            app->logoutButtonBlock();
    });
}

void KAppDelegate::launchLoginView(bool checkLocally) {
    // A login screen that somebody else took away is no longer held.
    if (loginView_ && !loginPending_ && !loginView_->presentingViewController()) loginView_ = nullptr;
    if (loginView_) return;
    loginView_ = LoginViewController::create();
    loginView_->modalTransitionStyle = ui::ModalTransitionStyle::CrossDissolve;
    loginView_->loginDelegate = shared_from_this();
    loginView_->checkLocally = checkLocally;
    loginView_->firstLogin = !KAccountSettings::HasUserInfo();
    loginAttempts_ = 0;
    presentLoginView();
}

void KAppDelegate::presentLoginView() {
    constexpr int kMostAttempts = 20;
    loginPending_ = false;
    auto login = loginView_;
    if (!login || login->presentingViewController()) return;
    ui::ViewControllerPtr root = window_ && window_->rootViewController()
                                     ? window_->rootViewController()
                                     : std::static_pointer_cast<ui::ViewController>(revealController_);
    if (!root) {
        loginView_ = nullptr;
        return;
    }
    // A preview or an open-in menu covers everything: it closes first.
    if (auto doc = ui::DocumentInteractionController::current()) {
        doc->endPreview();
        doc->dismissMenu(false);
    }
    auto presented = root->presentedViewController();
    const bool moving = root->isBeingPresented() || root->isBeingDismissed() ||
                        (presented && (presented->isBeingPresented() || presented->isBeingDismissed()));
    if (presented || moving) {
        // A player, a share sheet or another screen is up: it goes, then the login comes.
        if (++loginAttempts_ > kMostAttempts) {
            KSYSLOG("{} the login screen could not be presented", __func__);
            loginView_ = nullptr;
            return;
        }
        if (presented && !moving) root->dismissViewController(false);
        loginPending_ = true;
        std::weak_ptr<KAppDelegate> weak = shared_from_this();
        ui::afterTransition(moving, [weak] {
            if (auto app = weak.lock()) app->presentLoginView();
        });
        return;
    }
    root->presentViewController(login, false);
    // Refused (no window yet, say): not held, so the next logout tries again.
    if (!login->presentingViewController()) loginView_ = nullptr;
}

// ---- user reset ----

bool KAppDelegate::wipeMainStore() {
    if (!context_ || !store_) return false;
    bool failed = false;
    for (const auto* entity : store_->model().entities()) {
        auto rows = context_->fetchObjects(store::FetchRequest(*entity));
        if (!rows) {
            KSYSLOG("Error for entity listing {}", rows.error().description);
            failed = true;
            continue;
        }
        for (const auto& o : *rows) context_->deleteObject(o);
    }
    if (auto saved = context_->save(); !saved) {
        KSYSLOG("Error saving context after delete... wtf.... ");
        failed = true;
    }
    if (!failed) return true;
    // The previous account's rows must not survive: the file is made anew, and the
    // context everybody holds moves to it.
    KSYSLOG("{} making the main store file anew", __func__);
    const auto path = persistentStorePath();
    context_->disconnect();
    store_->close();
    if (!store::Store::destroy(path)) KSYSLOG("{} the old main store file stays", __func__);
    auto fresh = store::Store::open(path, mainStoreModel());
    if (!fresh) {
        KSYSLOG("{} a new main store cannot be made: {}", __func__, fresh.error().description);
        return false;
    }
    store_ = *fresh;
    if (auto moved = context_->moveToStore(store_); !moved) {
        KSYSLOG("{} the main context cannot use the new store: {}", __func__, moved.error().description);
        return false;
    }
    return true;
}

void KAppDelegate::DELETEALLTHETHINGS() {
    wipeMainStore();
    std::error_code ec;
    fs::remove_all(KThumbnailCache::RootDirectory(), ec);
    fs::remove_all(KFileDownloadCache::RootDirectory(), ec);
}

void KAppDelegate::removeUploadCacheButPendingHandOver() {
    const auto uploadCache = applicationUploadCacheDirectory();
    std::error_code ec;
    if (!fs::exists(uploadCache, ec)) return;
    // A file handed over while the login screen was up belongs to the person at the
    // device, not to the previous account: its folder stays, and the chooser offers it
    // after the login. A photo of the app's camera still here is one the camera roll did
    // not take (keepUnsentCameraPhotos): the copy is its only one, so it stays too, and the
    // upload cache's cleaning moves it into the roll once the roll takes it.
    std::optional<fs::path> keep;
    if (handOverPending_ && heldCopy_) keep = fs::path(*heldCopy_).parent_path();
    bool kept = false;
    for (fs::directory_iterator it(uploadCache, ec), end; !ec && it != end; it.increment(ec)) {
        if ((keep && it->path() == *keep) || isCameraPhotoCopy(it->path().string())) {
            kept = true;
            continue;
        }
        std::error_code rm;
        fs::remove_all(it->path(), rm);
        if (rm) KSYSLOG("Failed to delete file {}", it->path().string());
    }
    if (ec) KSYSLOG("Failed to delete file {}", uploadCache);
    if (!kept) fs::remove(uploadCache, ec);
}

namespace {

// Photos taken with the app's camera that have not reached the service: their copy in the
// upload cache is their only one, and the previous account's queue is about to go. They
// stay on the device, in the camera roll, under the name they were to have.
void keepUnsentCameraPhotos() {
    auto engine = Uploader::engine();
    if (!engine) return;
    std::size_t kept = 0;
    for (const auto& [remotePath, entry] : engine->Uploads) {
        if (!entry || entry->isDeleted() || entry->isAssetFile()) continue;
        const std::string copy = entry->localPath();
        if (isCameraPhotoCopy(copy) && keepInCameraRoll(copy, fs::path(remotePath).filename().string())) ++kept;
    }
    // A photo no entry names yet (still being written, or waiting for its name) goes too,
    // under its own name, rather than with the cache.
    for (const auto& copy : engine->listAllLocalFiles())
        if (isCameraPhotoCopy(copy) && keepInCameraRoll(copy, "")) ++kept;
    if (kept) platform::PhotoLibrary::notifyChanged();
}

}  // namespace

void KAppDelegate::HANDLE_NEW_USER(const std::string&, std::function<void(bool)> with) {
    KLOG(" -- Started user reset -- ");
    // Nothing the previous account asked for comes back into the store, a cache, a
    // setting, a file or a screen: its account session ends here.
    platform::AccountSession::end();
    ChecksumQueue::sharedQueue().performHardReset();
    AUSimpleUploader::sharedUploader()->performHardReset();
    KDeviceSettings::setAutoUploadDeviceName("");
    KDeviceSettings::SetAutoUpload(false);
    if (shared_) shared_->reset();
    if (settings_) settings_->reset();
    if (auto loader = KThumbnailLoader::instance()) loader->ResetCache();
    // The manual uploader's records are rows of the store about to be emptied; a photo
    // of the app's camera among them is kept first.
    Uploader::pause();
    keepUnsentCameraPhotos();
    keepHandOversForTheirAccount();
    Uploader::clearAll(context_);
    DELETEALLTHETHINGS();
    if (auto cache = KFileDownloadCache::instance()) cache->resetCache();
    removeUploadCacheButPendingHandOver();
    KDeviceSettings::SetAutoUploadViewShownOnce(false);
    KDeviceSettings::SetAutoUploadCompletedOnce(false);
    if (uploadQueue_) uploadQueue_->reset();
    // The next user starts where a first login starts: on the menu's first row, with the
    // menu closed, not on the previous user's section with its Logout row marked.
    if (menuController_) {
        menuController_->selectRowAtIndexPath({0, 0}, false, ui::ScrollPosition::Top);
        if (revealController_) revealController_->toggleSidebar(false, 0);
    }
    KLOG(" -- Completed user reset -- ");
    if (context_) SaveShit(*context_);
    Uploader::resume();
    if (with) with(true);
}

}  // namespace kavlo
