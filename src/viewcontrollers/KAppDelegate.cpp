#include "viewcontrollers/KAppDelegate.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "client/KAccountSettings.h"
#include "client/KAnalytics.h"
#include "client/KDeviceSettings.h"
#include "client/KSettings.h"
#include "client/KWebRequests.h"
#include "client/KavloUtil.h"
#include "client/KftpManager.h"
#include "client/Whitelabel.h"
#include "files/KFS.h"
#include "files/KFileDownloadCache.h"
#include "files/KThumbnailCache.h"
#include "files/MainStore.h"
#include "files/SharedFolder.h"
#include "numberlogin/CameraUploadControls.h"
#include "numberlogin/LoginViewController.h"
#include "platform/Application.h"
#include "platform/Device.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/Log.h"
#include "platform/PhotoLibrary.h"
#include "platform/UserDefaults.h"
#include "platform/ui/Window.h"
#include "upload/AUSimpleUploader.h"
#include "upload/ChecksumQueue.h"
#include "upload/LocalNotificationManager.h"
#include "upload/UploadQueueStats.h"
#include "upload/Uploader.h"

namespace kavlo {

namespace fs = std::filesystem;
namespace store = platform::store;

namespace {

constexpr const char* kStoreFileName = "KAVLO_SQLLITE_DATABASE_NAME.db";
constexpr const char* kStoreSeed = "KAVLO_SQLLITE_DATABASE_NAME";
constexpr const char* kModelUpdateTime = "modelupdatetime";
constexpr const char* kAssertPrefix = "AssertMacros:";

std::string baseUrl() {
    return platform::Config::value("FileSystemBaseUrl");
}
std::string storedUser() {
    return KAccountSettings::Username().value_or("");
}

// Asks for background fetches as often as the system allows, when the system lets this
// application fetch in the background at all.
void allowBackgroundFetch() {
    auto& app = platform::Application::shared();
    if (app.backgroundRefreshStatus() == platform::BackgroundRefreshStatus::Available)
        app.setMinimumBackgroundFetchInterval(platform::Application::kFetchIntervalMinimum);
}

std::string upperCased(const std::string& text) {
    std::string out;
    icu::UnicodeString::fromUTF8(text).toUpper(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

// The automatic login's receiver: passes the reply on unless a logout came after the
// request was sent, so that a late reply never undoes a logout.
class AccountRootReceiver : public KFTPRequestReceiver {
public:
    AccountRootReceiver(std::weak_ptr<KAppDelegate> app, std::function<bool()> current)
        : app_(std::move(app)), current_(std::move(current)) {}
    void receiveFile(const File::Ptr& file, const platform::OptError& error) override {
        auto app = app_.lock();
        if (!app) return;
        if (!current_()) {
            KLOG("account root reply after a logout dropped");
            return;
        }
        app->receiveFile(file, error);
    }

private:
    std::weak_ptr<KAppDelegate> app_;
    std::function<bool()> current_;
};

// The two camera-upload stages as the login screen drives them after a login.
class EngineControl : public CameraUploadEngineControl {
public:
    void setPaused(bool paused) override { AUSimpleUploader::sharedUploader()->setPaused(paused); }
};
class QueueControl : public ChecksumQueueControl {
public:
    void setStopped(bool stopped) override { ChecksumQueue::sharedQueue().setStopped(stopped); }
    void Continue() override { ChecksumQueue::sharedQueue().Continue(); }
};

// The process's standard error as it was before the filter.
FILE* gKeptStderr = nullptr;

ssize_t filterWrite(void*, const char* buf, size_t n) {
    return stderrFilter(
        [](const char* b, std::size_t len) -> long { return static_cast<long>(std::fwrite(b, 1, len, gKeptStderr)); },
        buf, n);
}

}  // namespace

long stderrFilter(const StderrWrite& keep, const char* buf, std::size_t n) {
    const std::size_t prefix = std::strlen(kAssertPrefix);
    // Only a write that is long enough is compared: a shorter one never reads past its end.
    if (n >= prefix && std::memcmp(buf, kAssertPrefix, prefix) == 0) return static_cast<long>(n);
    return keep(buf, n);
}

void installStderrFilter() {
    if (gKeptStderr) return;
    int fd = dup(fileno(stderr));
    if (fd < 0) return;
    gKeptStderr = fdopen(fd, "w");
    if (!gKeptStderr) return;
    std::setvbuf(gKeptStderr, nullptr, _IONBF, 0);
    cookie_io_functions_t io{};
    io.write = filterWrite;
    if (FILE* filtered = fopencookie(nullptr, "w", io)) {
        std::setvbuf(filtered, nullptr, _IONBF, 0);
        stderr = filtered;
    }
}

std::shared_ptr<KAppDelegate> KAppDelegate::create() {
    return std::shared_ptr<KAppDelegate>(new KAppDelegate());
}

std::string KAppDelegate::root(const std::string& username) const {
    return fmt::format("{}/kfs/{}", baseUrl(), username);
}

// ---- main store ----

const std::string& KAppDelegate::persistentStorePath() {
    if (!persistentStorePath_) persistentStorePath_ = platform::Sandbox::documents() + "/" + kStoreFileName;
    return *persistentStorePath_;
}

std::string KAppDelegate::applicationUploadCacheDirectory() const {
    return platform::Sandbox::caches() + "/uploadcachedata";
}

void KAppDelegate::openStore() {
    const auto& path = persistentStorePath();
    // The store mirrors the service and the upload queue, both recoverable: a damaged
    // file is kept aside for inspection and a fresh one started.
    auto opened = store::Store::open(path, mainStoreModel(), {.seedResource = kStoreSeed, .renewDamaged = true});
    preparedOk_ = static_cast<bool>(opened);
    if (!opened) {
        KSYSLOG("{} main store cannot be created: {}", __func__, opened.error().description);
        return;
    }
    store_ = *opened;
    context_ = store::Context::make(store_, store::Context::Kind::Main, "main");
}

const KAppDelegate::Context& KAppDelegate::managedObjectContext() {
    if (!context_ && !store_) openStore();
    return context_;
}

void KAppDelegate::saveContext() {
    if (!context_ || !context_->hasChanges()) return;
    if (auto saved = context_->save(); !saved)
        KSYSLOG("Unresolved error {}, {}", saved.error().description, saved.error().domain);
}

// ---- launch ----

bool KAppDelegate::didFinishLaunching() {
    auto self = shared_from_this();
    auto user = KAccountSettings::Username();
    auto& reporting = platform::Reporting::shared();
    reporting.record({"user", "crashreporter", {{"identifier", user.value_or("")}}});
    reporting.record({"user", "crashreporter2", {{"identifier", user.value_or("")}}});
    KAnalytics::setup();

    KLOG("Running on IOS {} on model '{}'", platform::Device::systemVersion(), platform::Device::model());
    KLOG("App version {}", KSettings::getPrintableVersion());
    KLOG("User agent {}", KAccountSettings::UserAgent());
    KLOG("NSLocaleLanguageCode {} NSLocaleCountryCode {}", platform::Locale::languageCode(),
         platform::Locale::countryCode());

    KftpManager::sharedManager().setCredentials(shellCredentialsBlock);
    KftpManager::sharedManager().setUserAgent(shellUserAgentBlock);

    // One fresh main store per installation of this model generation.
    auto& defaults = platform::UserDefaults::standard();
    if (!defaults.objectForKey(kModelUpdateTime)) {
        defaults.setObject(platform::Value::text("add_counter"), kModelUpdateTime);
        defaults.synchronize();
        store::Store::destroy(persistentStorePath());
    }

    auto context = managedObjectContext();
    if (context) KFTP::instance().setContext(context);
    if (preparedOk_) {
        Uploader::Initialize(context);
        KFileDownloadCache::Load(context);
    }

    auto deviceName = KDeviceSettings::AutoUploadDeviceName();
    if (KDeviceSettings::AutoUpload() && (!deviceName || deviceName->empty())) {
        KDeviceSettings::SetAutoUpload(false);
        ChecksumQueue::sharedQueue().performHardReset();
        AUSimpleUploader::sharedUploader()->performHardReset();
    }

    // The two camera-upload stages work together whether or not this launch signs in;
    // connected before any screen is built, so the status model the camera-upload screen
    // starts reaches both (and watches the camera roll when camera upload is on).
    connectCameraUploadStages();

    revealController_ = SbRevealViewController::create();
    revealController_->view()->backgroundColor = KavloColor::sidebarBackgroundColor();
    std::weak_ptr<SbRevealViewController> weakReveal = revealController_;
    revealBlock_ = [weakReveal] {
        if (auto r = weakReveal.lock()) r->toggleSidebar(!r->isSidebarShowing(), 0.25);
    };

    SETUPVIEWS(storedUser());
    std::weak_ptr<KAppDelegate> weak = self;
    menuController_->setLogoutBlock([weak] {
        if (auto app = weak.lock()) app->logoutButtonBlock();
    });
    menuController_->setPhotosBlock([weak] {
        if (auto app = weak.lock()) app->photosButtonBlock();
    });
    (void)KSettings::instance();

    bool userNotifications = platform::Device::compareVersions(platform::Device::systemVersion(), "8.0") >= 0;
    reporting.record(
        {"notifications", userNotifications ? "user" : "remote", {{"types", userNotifications ? "5" : "7"}}});

    window_ = std::make_shared<ui::Window>(ui::Screen::bounds());
    window_->setRootViewController(revealController_);
    window_->makeKeyAndVisible();

    if (context) {
        if (auto trash = KFS::getFile(fmt::format("{}/kfs/{}/Kavlo/Trash", baseUrl(), storedUser()), *context))
            trash->removeAll(*context);
    }
    ui::AppUI::shared().statusBarStyle = ui::StatusBarStyle::LightContent;

    CameraUploadControls::install(std::make_shared<EngineControl>(), std::make_shared<QueueControl>());
    allowBackgroundFetch();

    if (!KAccountSettings::loggedOut() && KAccountSettings::HasUserInfo()) {
        GetLinksForUser::loadPhotosUrl();
        if (KDeviceSettings::AutoLogin()) {
            KLOG("Getting user for login {}", storedUser());
            requestAccountRoot(storedUser());
        } else {
            // Without automatic login the stored account is still asked for its password.
            launchLoginView(true);
        }
    } else {
        KLOG("{}", KAccountSettings::HasUserInfo() ? "No autologin" : "No user");
        KLOG("Username: {}", storedUser());
        launchLoginView(false);
    }

    UploadQueueStats::sharedStats().setCreateDeviceBlock(
        [weak](const std::string&, const std::string&, const std::string& name) {
            platform::MainLoop::main().post([weak, name] {
                if (auto app = weak.lock()) app->createDeviceFolder(name);
            });
        });
    LocalNotificationManager::sharedNotificationManager().resetNotifications();
    logoutObserver_ = platform::NotificationCenter::defaultCenter().addObserver("LogOutUserNotification",
                                                                                [weak](const platform::Notification&) {
                                                                                    if (auto app = weak.lock())
                                                                                        app->logout();
                                                                                });

    // Camera upload of a launch that is not signed in waits for the login (as after the
    // menu's logout), so the stored work is not sent without the account's password.
    if (KDeviceSettings::AutoUpload() && KAccountSettings::loggedOut()) {
        AUSimpleUploader::sharedUploader()->setPaused(true);
        ChecksumQueue::sharedQueue().setStopped(true);
    }
    // The application object tells this delegate of its lifecycle from now on.
    platform::Application::shared().setDelegate(std::weak_ptr<platform::ApplicationDelegate>(self));
    // A launch in the foreground becomes active once it has finished.
    if (platform::Application::shared().applicationState() == platform::ApplicationState::Active) {
        platform::MainLoop::main().post([weak] {
            if (auto app = weak.lock()) app->applicationDidBecomeActive();
        });
    }
    return true;
}

void KAppDelegate::requestAccountRoot(const std::string& username) {
    std::weak_ptr<KAppDelegate> weak = shared_from_this();
    // A reply asked before a logout never comes here (the listing belongs to the
    // account session of this moment).
    auto receiver = std::make_shared<AccountRootReceiver>(weak, [weak] {
        auto app = weak.lock();
        return app && !KAccountSettings::loggedOut();
    });
    KFTP::instance().GETUser(username, receiver);
}

void KAppDelegate::connectCameraUploadStages() {
    auto engine = AUSimpleUploader::sharedUploader();
    auto& queue = ChecksumQueue::sharedQueue();
    // The checksum queue lives for the process: the engine's reference to it owns nothing.
    engine->setReadyForMoreDelegate(std::shared_ptr<AUSimpleUploaderReadyDelegate>(std::shared_ptr<void>(), &queue));
    queue.setFilesReadyDelegate(engine);
}

void KAppDelegate::createDeviceFolder(const std::string& deviceName) {
    if (!context_) return;
    auto rootNode = KFS::getFile(root(storedUser()), *context_);
    if (!rootNode) return;
    // A name that is not one path component would make a row elsewhere in the tree; the
    // account-root listing skips such device names too.
    if (deviceName.empty() || deviceName.find('/') != std::string::npos || deviceName == "." || deviceName == "..") {
        KLOG("Not making a device folder named {}", deviceName);
        return;
    }
    // The raw name, as the account-root listing stores its devices.
    auto device = KFS::getOrCreateFile(root(storedUser()) + "/" + deviceName, *context_);
    if (!device) return;
    device->set(File::kKindOfFile, std::int64_t{kKindDevice});
    rootNode->addChild(device);
    device->setParent(rootNode);
    SaveShit(*context_);
}

// ---- screens and menu ----

std::shared_ptr<KavloNavController> KAppDelegate::wrap(const ui::ViewControllerPtr& vc, bool tapGesture) {
    std::weak_ptr<SbRevealViewController> weakReveal = revealController_;
    return KavloNavController::initWithRootVC(vc, revealBlock_, tapGesture, [weakReveal](ui::GestureRecognizer& g) {
        if (auto r = weakReveal.lock()) r->dragContentView(g);
    });
}

std::shared_ptr<RootViewController> KAppDelegate::createWithUrl(const std::string& url, const std::string&,
                                                                const std::string&, std::int32_t kindOfFile,
                                                                const std::string&) {
    // The row of the path, whatever the menu calls it; none without a path (no user yet).
    auto node = context_ && !url.empty() ? KFS::getOrCreateFile(url, *context_) : nullptr;
    if (node) node->set(File::kKindOfFile, std::int64_t{kindOfFile});
    return RootViewController::initWithFile(node, context_, false);
}

std::shared_ptr<RootViewController> KAppDelegate::addItemWithUrl(const std::string& url, const std::string& title,
                                                                 const std::string& name, std::int32_t kindOfFile,
                                                                 const std::string& iconName) {
    auto screen = createWithUrl(url, title, name, kindOfFile, iconName);
    if (menuController_) menuController_->addCustomFolder(title, iconName, wrap(screen, true), 0);
    return screen;
}

void KAppDelegate::SETUPVIEWS(const std::string& username) {
    auto self = shared_from_this();
    auto popToRoot = [](const ui::ViewControllerPtr& screen) {
        if (auto nav = std::dynamic_pointer_cast<ui::NavigationController>(screen->parentViewController()))
            nav->popToRootViewController(false);
    };
    if (shared_) {
        shared_->reset();
        popToRoot(shared_);
    } else {
        shared_ = KSharedFoldersViewController::initWithNibName(context_);
    }
    if (settings_)
        settings_->reset();
    else
        settings_ = std::make_shared<KSettingsViewController>();
    if (!uploadQueue_) {
        uploadQueue_ = UploadQueueViewController::init();
        uploadQueue_->setNothanksDelegate(std::weak_ptr<UploadQueueViewControllerNothanksDeletegate>(self));
        std::weak_ptr<KAppDelegate> weak = self;
        uploadQueue_->setShowUploadQueueViewBlock([weak] {
            if (auto app = weak.lock()) app->selectRowOf(app->uploadQueue_);
        });
    }
    if (trash_) {
        popToRoot(trash_);
        trash_->loadTrash();
    } else {
        trash_ = RootViewController::initWithViewType(RootViewTypeTrash, context_);
    }
    // No row is made before a user is known (the screens get their rows at the sign-in).
    auto resetRoot = [&](std::shared_ptr<RootViewController>& screen, const std::string& url, std::int32_t kind,
                         const std::string& name, const std::string& icon) {
        if (screen) {
            auto node = context_ && !username.empty() ? KFS::getOrCreateFile(url, *context_) : nullptr;
            screen->resetWithFile(node, kind);
            return false;
        }
        screen = createWithUrl(username.empty() ? std::string() : url, name, name, kind, icon);
        return true;
    };
    resetRoot(archive_, root(username) + "/Kavlo/Archive", 0, platform::localized("Archive"), "menu-files");
    if (resetRoot(kavlocloud_, root(username) + "/Kavlo/Sync", 4, platform::localized("Sync folder"), "menu-sync"))
        kavlocloud_->setIsSyncFolder(true);
    resetRoot(backup_, root(username), 3, platform::localized("Backup"), "menu-files");
    if (!logout_) logout_ = std::make_shared<KLogoutButtonController>();
    if (!photos_) photos_ = std::make_shared<KPhotosButtonController>();
    // Files handed over to this account that a user change kept aside go up now.
    resumeKeptHandOvers(username);
    if (menuController_) return;

    std::vector<std::optional<std::string>> headers{upperCased(Whitelabel::ShortName()),
                                                    platform::localized("SETTINGS")};
    struct Row {
        ui::ViewControllerPtr screen;
        const char* text;
        const char* icon;
    };
    std::vector<std::vector<Row>> rows{{{uploadQueue_, "Camera Upload", "menu-camera-upload"},
                                        {kavlocloud_, "Sync folder", "menu-sync"},
                                        {backup_, "Backup", "menu-backup"},
                                        {archive_, "Archive", "menu-files"},
                                        {shared_, "Shared folders", "menu-share"},
                                        {trash_, "Trash", "menu-trash"}},
                                       {{settings_, "Settings", "menu-settings"}, {logout_, "Logout", "menu-logout"}}};
    MenuViewController::Sections controllers(2);
    MenuViewController::CellInfos infos(2);
    for (std::size_t s = 0; s < rows.size(); ++s) {
        for (const auto& r : rows[s]) {
            controllers[s].push_back(wrap(r.screen, r.screen == shared_));
            infos[s].push_back({platform::localized(r.text), platform::Image::named(r.icon), nullptr});
        }
    }
    if (Whitelabel::hasPhotosButton()) {
        controllers[0].insert(controllers[0].begin() + 1, wrap(photos_, false));
        infos[0].insert(infos[0].begin() + 1, {Whitelabel::PhotosName(), Whitelabel::PhotosIcon(), nullptr});
    }
    menuController_ =
        MenuViewController::create(revealController_, std::move(headers), std::move(controllers), std::move(infos));
}

void KAppDelegate::selectRowOf(const ui::ViewControllerPtr& screen) {
    if (!menuController_ || !screen) return;
    const auto& sections = menuController_->controllers();
    for (std::size_t s = 0; s < sections.size(); ++s) {
        for (std::size_t r = 0; r < sections[s].size(); ++r) {
            auto nav = std::dynamic_pointer_cast<ui::NavigationController>(sections[s][r]);
            if (sections[s][r] == screen ||
                (nav && !nav->viewControllers().empty() && nav->viewControllers()[0] == screen)) {
                menuController_->selectRowAtIndexPath({static_cast<int>(s), static_cast<int>(r)}, false,
                                                      ui::ScrollPosition::Middle);
                return;
            }
        }
    }
}

void KAppDelegate::nothanks() {
    selectRowOf(kavlocloud_);
}

// ---- login ----

void KAppDelegate::receiveFile(const File::Ptr& file, const platform::OptError& error) {
    KLOG("{}", error ? error->description : std::string("(null)"));
    if (error && error->domain == platform::Error::kURLDomain && error->code == 401 && !loginView_) {
        logout();
        return;
    }
    auto node = file;
    if (error && error->code == -1009) {
        node = context_ ? KFS::getFile(root(storedUser()), *context_) : nullptr;
        KavloUtil::warningWithTitle(error->description, "");
    }
    // The login screen closes only for a login: a failed reply leaves it up.
    if (loginView_ && !error) {
        std::weak_ptr<SbRevealViewController> weakReveal = revealController_;
        std::weak_ptr<KAppDelegate> weakApp = shared_from_this();
        loginView_->completed(true, [weakReveal, weakApp](bool) {
            // A hand-over that came while the login screen was up shows once it has gone.
            if (auto r = weakReveal.lock())
                r->dismissViewController(true, [weakApp] {
                    if (auto app = weakApp.lock()) app->launch();
                });
        });
    }
    ui::AppUI::shared().statusBarStyle = ui::StatusBarStyle::LightContent;
    if (error && node && error->code != -1009) return;

    if (context_) SharedFolderList::load(KFS::getSharedFolderList(*context_));
    KFTP::instance().GETSharedFolderList(nullptr);
    // Signed in: the manual uploader, paused by a logout, goes on.
    if (!KAccountSettings::loggedOut())
        Uploader::resumeAfter(2.0);
    else
        Uploader::pushQueuedUploadsAfter(2.0);

    bool localCheck = loginView_ && loginView_->checkLocally;
    if (!node && !localCheck) {
        launch();
        return;
    }
    if (KDeviceSettings::AutoUpload() &&
        platform::PhotoLibrary::authorizationStatus() == platform::AuthorizationStatus::Denied)
        KavloUtil::presentAccessToPhotosDeniedPrompt();

    bool full = localCheck ? loginView_->resetUser : true;
    if (error && loginView_) return;  // the login screen stays for the user to try again
    loginView_ = nullptr;
    if (!full) return;

    allowBackgroundFetch();
    connectCameraUploadStages();
    // Signed in again: camera upload goes on with what it holds (the login screen has
    // un-paused the engine and continued the checksum queue).
    if (KDeviceSettings::AutoUpload()) AUSimpleUploader::sharedUploader()->Continue();
    if (node) {
        KAccountSettings::SetAccountUsage(node->usage());
        KAccountSettings::setAccountCapacity(node->capacity());
    }
    if (backup_) backup_->receiveFile(node, std::nullopt);
    KLOG("atend");
}

}  // namespace kavlo
