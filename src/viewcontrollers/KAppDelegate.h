#pragma once
// The application delegate: the launch sequence, the main store, the content screens
// and the sidebar menu, and the account-root reply that completes a sign-in.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/KFTP.h"
#include "platform/Application.h"
#include "platform/Notifications.h"
#include "platform/store/Store.h"
#include "viewcontrollers/ChoseFolderViewController.h"
#include "viewcontrollers/ContentScreens.h"
#include "viewcontrollers/KSettingsViewController.h"
#include "viewcontrollers/KavloNavController.h"
#include "viewcontrollers/LoginDelegate.h"
#include "viewcontrollers/MenuViewController.h"
#include "viewcontrollers/Opening.h"
#include "viewcontrollers/RootViewController.h"
#include "viewcontrollers/SbRevealViewController.h"

namespace kavlo {

class LoginViewController;
class UploadFile;

// Writes to standard error that begin with "AssertMacros:" are dropped; everything else
// goes to `keep`. Answers the bytes consumed (all of them for a dropped write).
using StderrWrite = std::function<long(const char* buf, std::size_t n)>;
long stderrFilter(const StderrWrite& keep, const char* buf, std::size_t n);
// Puts the filter in front of the process's standard error.
void installStderrFilter();

class KAppDelegate : public LoginDelegate,
                     public KFTPRequestReceiver,
                     public UploadQueueViewControllerNothanksDeletegate,
                     public ChoseFolderDelegate,
                     public platform::ApplicationDelegate,
                     public std::enable_shared_from_this<KAppDelegate> {
public:
    using Context = std::shared_ptr<platform::store::Context>;

    static std::shared_ptr<KAppDelegate> create();
    ~KAppDelegate() override = default;

    bool willFinishLaunching() { return true; }
    bool didFinishLaunching();

    // Main store.
    const std::string& persistentStorePath();
    const Context& managedObjectContext();
    bool preparedOk() const { return preparedOk_; }
    void saveContext();
    std::string applicationUploadCacheDirectory() const;

    // LoginDelegate (receiveFile is also the automatic login's receiver).
    void receiveFile(const File::Ptr& file, const platform::OptError& error) override;
    void DELETEALLTHETHINGS() override;
    void HANDLE_NEW_USER(const std::string& username, std::function<void(bool)> with) override;
    void SETUPVIEWS(const std::string& username) override;

    void launchLoginView(bool checkLocally);
    void nothanks() override;
    // The menu's Logout row: marks the account logged out, halts camera upload (both
    // stages keep their work for the same user's next login), clears the password and
    // shows the login screen.
    void logoutButtonBlock();
    // The forced logout (the service refused the stored credentials): on the main loop,
    // switches camera upload off, hard-resets both camera-upload stages, then runs the
    // logout block. Any thread.
    void logout();
    // Lifecycle (the application object calls them on the main thread). Becoming active
    // (also right after the launch): camera upload, when on for a signed-in account,
    // resumes what it holds and checks the camera roll.
    void applicationWillResignActive() override;
    void applicationDidEnterBackground() override;
    void applicationWillEnterForeground() override;
    void applicationDidBecomeActive() override;
    void applicationWillTerminate() override;
    // One camera-roll check in background time; the completion gets "no data" at once
    // when camera upload is off.
    void performFetch(std::function<void(int result)> completion) override;
    void didReceiveLocalNotification(const platform::LocalNotification& n) override;
    // A tap on the status bar scrolls the shown list to its top.
    void touchesBegan(double x, double y) override;
    // Shows the upload-location chooser for a file handed over by another application;
    // nothing without one.
    void launch();

    // ---- file hand-over (KAppDelegateHandOver.cpp) ----
    // Another application hands over a file: copy it, then show the chooser. NO when
    // the address was refused or the copy failed (the person is told).
    bool openURL(const std::string& url, const std::string& sourceApplication = "");
    // Copies the file at the file address into its own folder of the upload cache,
    // keeping its name, and marks the hand-over pending. NO, with nothing copied, for
    // an address that is not a local file, a name that is not one path component, or a
    // failed copy.
    bool prepareLaunch(const std::string& url);
    bool handOverPending() const { return handOverPending_; }
    void HandleFolderChoiceForUrl(const std::string& fileUrl, const std::optional<std::string>& folderPath,
                                  bool didCancel, const std::optional<platform::Value::Dict>& options) override;
    // The root list screen (Sync, Archive, then Backup) whose tree holds the node.
    std::shared_ptr<RootViewController> getViewControllerForFile(const File::Ptr& file) const;
    std::shared_ptr<RootViewController> rootScreenForPath(const std::string& path) const;
    // The menu's photos entry: a fresh token, then the photos page in the browser.
    void photosButtonBlock();
    const std::shared_ptr<ChoseFolderViewControllerWrapper>& choseFolderViewController() const {
        return choseFolderViewController_;
    }

    std::shared_ptr<RootViewController> createWithUrl(const std::string& url, const std::string& title,
                                                      const std::string& name, std::int32_t kindOfFile,
                                                      const std::string& iconName);
    std::shared_ptr<RootViewController> addItemWithUrl(const std::string& url, const std::string& title,
                                                       const std::string& name, std::int32_t kindOfFile,
                                                       const std::string& iconName);
    // Runs the upload status model's device-folder work for a new device.
    void createDeviceFolder(const std::string& deviceName);

    // State, for the front end and tests.
    const std::shared_ptr<ui::Window>& window() const { return window_; }
    const std::shared_ptr<SbRevealViewController>& revealController() const { return revealController_; }
    const std::shared_ptr<MenuViewController>& menuController() const { return menuController_; }
    const std::shared_ptr<LoginViewController>& loginView() const { return loginView_; }
    const std::shared_ptr<UploadQueueViewController>& uploadQueue() const { return uploadQueue_; }
    const std::shared_ptr<RootViewController>& backup() const { return backup_; }
    const std::shared_ptr<RootViewController>& archive() const { return archive_; }
    const std::shared_ptr<RootViewController>& kavlocloud() const { return kavlocloud_; }
    const std::shared_ptr<RootViewController>& trash() const { return trash_; }
    const std::shared_ptr<KSharedFoldersViewController>& shared() const { return shared_; }
    const std::shared_ptr<KSettingsViewController>& settings() const { return settings_; }
    const std::function<void()>& revealBlock() const { return revealBlock_; }
    std::optional<std::string> launchURL;

private:
    KAppDelegate() = default;
    std::string root(const std::string& username) const;
    void openStore();
    void connectCameraUploadStages();
    std::shared_ptr<KavloNavController> wrap(const ui::ViewControllerPtr& vc, bool tapGesture);
    void selectRowOf(const ui::ViewControllerPtr& screen);
    void requestAccountRoot(const std::string& username);
    void launchAfterTransition();
    // Where a chosen folder's screen goes: the navigation controller and the screen
    // (a root list screen, or the shared-folders screen for a folder in a shared folder)
    // and the nodes to push on it down to the folder, made where the store lacks them.
    // None when no screen can hold the folder.
    struct Destination {
        std::shared_ptr<ui::NavigationController> nav;
        ui::ViewControllerPtr root;
        std::vector<File::Ptr> nodes;
    };
    std::optional<Destination> destinationFor(const std::string& folderPath);
    // The chosen folder's screen on its navigation stack: the screens on the way that are
    // shown already are kept (popping to the last of them), the rest pushed.
    std::shared_ptr<RootViewController> screenOfFolder(const Destination& destination);
    // Presents the login screen once nothing else is presented (a preview, a player, a
    // share sheet is closed first); gives the screen up when it cannot be shown.
    void presentLoginView();
    // Empties the main store; when the rows cannot be deleted, makes the store file anew
    // under the same context. Answers whether the store ends empty.
    bool wipeMainStore();
    // The user reset's removal of "uploadcachedata": everything but the folder of a
    // hand-over whose chooser is still to show.
    void removeUploadCacheButPendingHandOver();
    // Handed-over files the user asked to upload and that have not gone yet belong to the
    // account they were handed to: at a user change they are kept aside for it ("<Caches>/
    // keptuploads", each in a folder of its own with a note of the account and the path it
    // uploads to), and when that account signs in again they are queued as they were.
    void keepHandOversForTheirAccount();
    void keepRemovalForTheirAccount(const std::string& user, const std::string& remotePath, const UploadFile& entry);
    void resumeKeptHandOvers(const std::string& username);

    std::optional<std::string> persistentStorePath_;
    bool preparedOk_ = false;
    std::shared_ptr<platform::store::Store> store_;
    Context context_;

    std::shared_ptr<KLogoutButtonController> logout_;
    std::shared_ptr<KPhotosButtonController> photos_;
    std::shared_ptr<UploadQueueViewController> uploadQueue_;
    std::shared_ptr<KSharedFoldersViewController> shared_;
    std::shared_ptr<RootViewController> trash_, archive_, kavlocloud_, backup_;
    std::shared_ptr<KSettingsViewController> settings_;
    std::shared_ptr<LoginViewController> loginView_;
    std::shared_ptr<ui::Window> window_;
    std::shared_ptr<SbRevealViewController> revealController_;
    // The openings of the signed-in screens as a whole (Opening.h): the photos entry.
    std::shared_ptr<Openings> openings_;
    std::shared_ptr<MenuViewController> menuController_;
    std::function<void()> revealBlock_;
    platform::NotificationCenter::Token logoutObserver_;
    // The login screen waits for another presented screen to go.
    bool loginPending_ = false;
    int loginAttempts_ = 0;
    // File hand-over.
    std::shared_ptr<ChoseFolderViewControllerWrapper> choseFolderViewController_;
    bool handOverPending_ = false;
    std::optional<std::string> heldCopy_;  // copied, not queued yet
};

}  // namespace kavlo
