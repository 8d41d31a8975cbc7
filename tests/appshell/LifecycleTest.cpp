// The application delegate's lifecycle, logouts and user reset against the fake service:
// the become-active rules of camera upload, the background fetch, the status-bar tap,
// the menu's and the forced logout (from worker threads, over a preview or a player),
// and a change of user that leaves nothing of the previous one behind.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <thread>

#include "AppShellFixture.h"
#include "client/KAccountSettings.h"
#include "client/KDeviceSettings.h"
#include "client/KSettings.h"
#include "files/KFileDownloadCache.h"
#include "numberlogin/LoginViewController.h"
#include "platform/Application.h"
#include "platform/Http.h"
#include "platform/Log.h"
#include "platform/ui/Alerts.h"
#include "platform/ui/Content.h"
#include "platform/ui/Driver.h"
#include "platform/ui/MainThread.h"
#include "upload/Uploader.h"
#include "viewcontrollers/KAppDelegate.h"
#include "viewcontrollers/MenuViewController.h"

using namespace kavlo;
namespace fs = std::filesystem;

namespace {

// Each test drives an application delegate against the fake service and then reads the outcome
// from the settings, the database rows, the screens and the service's request log. Most tests
// start with launchSignedIn, add switchOn where camera upload matters, trigger one lifecycle event
// and wait with runUntil, since much of the work ends later. The checksum queue, the settings, the
// network state and the application object are process-wide, so a step must first bring them to a
// known state. A runUntil whose condition is constantly false is a plain timed wait, used to show
// that nothing further happens.
constexpr const char* kSecondUser = "user2";
constexpr const char* kSecondPassword = "second1";

class LifecycleTest : public testsupport::AppShellFixture {
protected:
    // The base set-up has to come first, because the fake service filled here belongs to the base
    // fixture. The Laptop gives the first user a device whose row and listing later tests rely on.
    void SetUp() override {
        AppShellFixture::SetUp();
        fake->addDevice(std::string("/") + testsupport::kUser + "/Laptop", "PC");
        fake->addFile(std::string("/") + testsupport::kUser + "/Laptop/notes.txt", {"notes\n"});
    }
    // The first half guards against a false yes: with no login screen made and nothing presented,
    // both sides of the comparison would be null and therefore equal.
    bool loginShown() const {
        return app->loginView() && app->window()->rootViewController()->presentedViewController() == app->loginView();
    }

    // The engine's own scheduling may start the checksum loop again just after it
    // ended (it asks for more when its lists run short): wait until the loop has
    // stayed idle a while, so that a step under test is not answered by a loop still
    // running ("nothing new") or the loop's flags set while it runs.
    bool loopSettled() {
        // Gives false as soon as one wait for the loop to end runs out, so callers assert on the
        // result.
        auto& queue = ChecksumQueue::sharedQueue();
        // Ten idle looks in a row, about 30 ms apart, make roughly 300 ms of calm. A look that
        // finds the loop running sets the count back to 0, so nine calm looks followed by a
        // restart count for nothing.
        for (int calm = 0; calm < 10;) {
            if (!runUntil([&] { return !queue.running(); })) return false;
            (void)runUntil([] { return false; }, std::chrono::milliseconds(30));
            calm = queue.running() ? 0 : calm + 1;
        }
        return true;
    }
};

TEST_F(LifecycleTest, BecomingActiveContinuesCameraUploadOnlyAsTheRulesSay) {
    struct Case {
        const char* name;
        bool loggedOut, aborted, paused;
        bool pausedAfter, abortedAfter;
    };
    // While logged out both flags stay as they were. While signed in, an early stop is what lifts
    // the pause: the first row goes from aborted and paused to neither, but the third, paused
    // without a stop, remains paused.
    const Case cases[] = {
        {"stopped early, engine paused", false, true, true, false, false},
        {"stopped early, engine running", false, true, false, false, false},
        {"not stopped, engine paused (a check runs, the engine stays paused)", false, false, true, true, false},
        {"logged out, stopped early, engine paused", true, true, true, true, true},
        {"logged out, engine paused", true, false, true, true, false},
    };
    launchSignedIn();
    switchOn();
    auto& queue = ChecksumQueue::sharedQueue();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(loopSettled());
        // All three inputs are set in every round because the flags outlive it: the fourth row
        // ends with the queue still aborted and the engine paused, which would otherwise leak into
        // the fifth.
        KAccountSettings::setLoggedOut(c.loggedOut);
        uploader->setPaused(c.paused);
        queue.setAborted(c.aborted);
        app->applicationDidBecomeActive();
        // Becoming active may start a check, so the flags are read after that loop has ended.
        ASSERT_TRUE(runUntil([&] { return !queue.running(); }));
        EXPECT_EQ(uploader->paused(), c.pausedAfter);
        EXPECT_EQ(queue.aborted(), c.abortedAfter);
    }
}

TEST_F(LifecycleTest, TheApplicationObjectCallsTheHandlersInThePlatformsOrder) {
    launchSignedIn();
    auto& application = platform::Application::shared();
    // With automatic login off, leaving the foreground would put up the login screen, and the
    // check after the return would fail.
    KDeviceSettings::SetAutoLogin(true);
    platform::log::Capture capture;
    // One change of state runs two handlers: going from active to background passes through
    // resigning active, and the way back enters the foreground before becoming active.
    application.setApplicationState(platform::ApplicationState::Background);
    application.setApplicationState(platform::ApplicationState::Active);
    const auto all = capture.all();
    std::size_t at = 0;
    for (const char* handler : {"applicationWillResignActive line", "applicationDidEnterBackground line",
                                "applicationWillEnterForeground line", "applicationDidBecomeActive line"}) {
        // The search resumes at the previous match, so a handler logged too early is not found and
        // the order is proved along with the presence.
        auto found = all.find(handler, at);
        ASSERT_NE(found, std::string::npos) << handler << "\n" << all;
        at = found;
    }
    EXPECT_FALSE(app->loginView()) << "automatic login on: no login on return";

    // Automatic login off: leaving the foreground asks for the password on return.
    KDeviceSettings::SetAutoLogin(false);
    application.setApplicationState(platform::ApplicationState::Inactive);
    ASSERT_TRUE(app->loginView());
    // The login made on leaving the foreground checks the password locally; the one after a menu
    // logout has this flag false.
    EXPECT_TRUE(app->loginView()->checkLocally);
    application.setApplicationState(platform::ApplicationState::Active);
}

TEST_F(LifecycleTest, BackgroundFetchWithCameraUploadOffAnswersNoDataAtOnce) {
    launchSignedIn();
    ASSERT_FALSE(KDeviceSettings::AutoUpload());
    auto& application = platform::Application::shared();
    std::vector<int> results;
    ASSERT_TRUE(application.performBackgroundFetch([&](int r) { results.push_back(r); }));
    // The results are compared without waiting, so the answer has to arrive before
    // performBackgroundFetch returns, and exactly once.
    ASSERT_EQ(results, std::vector<int>{platform::Application::kFetchResultNoData});
    EXPECT_FALSE(ChecksumQueue::sharedQueue().running());
    auto wakeups = [] {
        std::size_t n = 0;
        // The comparison adds 1 for a matching event and 0 for another.
        for (const auto& e : platform::Reporting::shared().events()) n += e.name == "App wakeup in background";
        return n;
    };
    // The first fetch only stored its time; the second reports the wake-up.
    EXPECT_EQ(wakeups(), 0u);
    EXPECT_GE(KDeviceSettings::TimeSinceLastBackgroundTime(), 0.0);
    ASSERT_TRUE(application.performBackgroundFetch());
    EXPECT_EQ(wakeups(), 1u);
}

TEST_F(LifecycleTest, BackgroundFetchWithCameraUploadOnReportsTheCheck) {
    launchSignedIn();
    switchOn();
    // The photo is added after the loop has settled, so a check already under way cannot take it
    // before the fetch does.
    ASSERT_TRUE(loopSettled());
    addAsset("IMG_0100.JPG", 3000);
    // Minus one stands for no answer yet, which lets the wait below end on any result from zero
    // up. It is atomic so that the answer may come from another thread.
    std::atomic<int> result{-1};
    ASSERT_TRUE(platform::Application::shared().performBackgroundFetch([&](int r) { result = r; }));
    ASSERT_TRUE(runUntil([&] { return result >= 0; }));
    EXPECT_EQ(result, platform::Application::kFetchResultNewData);
}

TEST_F(LifecycleTest, AStatusBarTapRunsTheShownListsSnapBlock) {
    launchSignedIn();
    ui::Driver d;
    d.settle();
    int snaps = 0;
    // The snap block is set on the navigation controller that the menu shows at this moment;
    // another controller would not get the tap.
    auto nav = std::dynamic_pointer_cast<KavloNavController>(app->menuController()->currentController());
    ASSERT_TRUE(nav);
    nav->setSnapBlock([&] { ++snaps; });
    ASSERT_TRUE(d.tap("status")) << d.lastError();
    EXPECT_EQ(snaps, 1);
    // A tap below the status bar, or a screen without a snap block, does nothing.
    platform::Application::shared().touchOutsideViews(100, 200);
    nav->setSnapBlock(nullptr);
    // The tap itself still succeeds without a block, and the unchanged count shows that the old
    // block was really dropped.
    ASSERT_TRUE(d.tap("status"));
    EXPECT_EQ(snaps, 1);
}

TEST_F(LifecycleTest, TheMenuLogoutKeepsTheUserAndCameraUploadAndAsksForTheLogin) {
    launchSignedIn();
    switchOn();
    // LogoutBlock returns a callable, and the second pair of parentheses runs it as the menu row
    // would.
    app->menuController()->LogoutBlock()();
    EXPECT_TRUE(KAccountSettings::loggedOut());
    // The password goes but the name and the user information stay, which is what lets the same
    // person sign in again without a user reset.
    EXPECT_TRUE(KAccountSettings::Password().empty());
    EXPECT_EQ(KAccountSettings::Username(), std::string(testsupport::kUser));
    EXPECT_TRUE(KAccountSettings::HasUserInfo());
    EXPECT_TRUE(KDeviceSettings::AutoUpload());
    ASSERT_TRUE(loginShown());
    EXPECT_FALSE(app->loginView()->checkLocally);
}

// A menu logout while the device check of a switch-on is on the wire: the check's reply
// then comes for a sign-in that has ended (refused, as the password is gone). That says
// nothing of the device: camera upload stays on, nothing is said, and the same user's
// next sign-in finds it on.
TEST_F(LifecycleTest, ALogoutDuringTheDeviceCheckLeavesCameraUploadOnWithoutAWord) {
    launchSignedIn();
    // The fault catches one GET of the device's path and holds its 401 back until release, so the
    // logout can be placed between the request and its reply. Later requests for the path are
    // answered normally.
    const int held = fake->addFault({.host = fakeservice::Host::FileSystem,
                                     .method = "GET",
                                     .path = std::string("/kfs") + kDevice,
                                     .times = 1,
                                     .status = 401,
                                     .hold = true});
    switchOn();
    // Without this wait the logout could come before the check was sent, and the late reply would
    // not be tested at all.
    ASSERT_TRUE(runUntil([&] { return fake->heldCount() == 1; }));
    app->menuController()->LogoutBlock()();
    fake->release();
    // The settings are read after the refused reply has been handled; reading them sooner would
    // pass even if that reply switched camera upload off.
    ASSERT_TRUE(runUntil([] { return !UploadQueueStats::sharedStats().DeviceCheckRunning(); }));
    fake->removeFault(held);
    EXPECT_TRUE(KDeviceSettings::AutoUpload());
    EXPECT_FALSE(UploadQueueStats::sharedStats().Starting());
    for (const auto& alert : ui::AlertCenter::shared().history())
        EXPECT_NE(alert->alertTitle(), "Unable to start camera upload") << alert->alertMessage();
    ASSERT_TRUE(loginShown());
}

TEST_F(LifecycleTest, ForcedLogoutsFromWorkerThreadsShowOneLoginScreenOnTheMainThread) {
    launchSignedIn();
    // Posted as the camera-upload engine posts it, from queues of its own; the test
    // entry fails any screen made or presented off the main thread.
    std::thread a([] { platform::NotificationCenter::defaultCenter().post(kLogOutUserNotification); });
    std::thread b([] { platform::NotificationCenter::defaultCenter().post(kLogOutUserNotification); });
    // The main thread is blocked in these joins, so a post that waited for the main thread would
    // hang here. The login screen can appear once runUntil takes over.
    a.join();
    b.join();
    ASSERT_TRUE(runUntil([&] { return loginShown(); }));
    auto login = app->loginView();
    runUntil([] { return false; }, std::chrono::milliseconds(300));
    // The same pointer after 300 ms shows that the second notification did not replace the screen
    // made for the first.
    EXPECT_EQ(app->loginView(), login);
    EXPECT_TRUE(loginShown());
    EXPECT_FALSE(KDeviceSettings::AutoUpload());
    EXPECT_TRUE(ui::takeFaults().empty());
}

TEST_F(LifecycleTest, AForcedLogoutOverAPreviewOrAPlayerEndsOnTheLoginScreen) {
    struct Case {
        const char* name;
        std::function<void(KAppDelegate&)> cover;
    };
    // Stands in for the screen that owns the preview: the controller asks its delegate where to
    // present, and gets the screen chosen by the case.
    struct PreviewOn : ui::DocumentInteractionDelegate {
        ui::ViewControllerPtr screen;
        ui::ViewControllerPtr viewControllerForPreview(ui::DocumentInteractionController&) override { return screen; }
    };
    // The delegate and the controller are held outside the cover function so that they outlive its
    // call and the preview is still up when the logout comes.
    auto previewer = std::make_shared<PreviewOn>();
    std::shared_ptr<ui::DocumentInteractionController> doc;
    const Case cases[] = {
        {"preview",
         [&](KAppDelegate& a) {
             previewer->screen = a.backup();
             doc = ui::DocumentInteractionController::withURL("file:///tmp/notes.txt");
             doc->delegate = previewer;
             // A failed assertion in here leaves just this lambda, not the test; the function must
             // return void for it to compile.
             ASSERT_TRUE(doc->presentPreview(true));
         }},
        {"presented screen",
         [](KAppDelegate& a) {
             a.window()->rootViewController()->presentViewController(std::make_shared<ui::ViewController>(), true);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake->clearRequests();
        // The previous round ended logged out, so the password and the flag are put back before
        // the next launch can count as signed in.
        KAccountSettings::SetPassword(std::string(testsupport::kPassword));
        KAccountSettings::setLoggedOut(false);
        launchSignedIn();
        c.cover(*app);
        app->logout();
        ASSERT_TRUE(runUntil([&] { return loginShown(); })) << ui::Driver().screen();
        // The preview has to be closed, not merely covered, so no document controller may remain
        // current.
        EXPECT_FALSE(ui::DocumentInteractionController::current());
        EXPECT_NE(ui::Driver().screen().find("Log In"), std::string::npos);
        // A second refusal changes nothing.
        auto login = app->loginView();
        app->logout();
        runUntil([] { return false; }, std::chrono::milliseconds(300));
        EXPECT_EQ(app->loginView(), login);
        EXPECT_TRUE(loginShown());
        // Letting go of the delegate ends the round, so that the next case does not start with
        // this one's login screen still held.
        app.reset();
    }
}

TEST_F(LifecycleTest, ALateListingOfThePreviousUserChangesNoScreenAndNoRow) {
    ASSERT_TRUE(fake->addAccount(kSecondUser, kSecondPassword));
    fake->addDevice(std::string("/") + kSecondUser + "/Tablet", "PC");
    launchSignedIn();
    // The first user's listing of the Laptop is held by the service across the switch.
    int held =
        fake->addFault({.host = fakeservice::Host::FileSystem, .path = "/kfs/user1/Laptop", .times = 1, .hold = true});
    // getFile looks up an existing row, so the assertion also proves that the sign-in had already
    // listed the Laptop.
    auto laptop =
        KFS::getFile(platform::Config::value("FileSystemBaseUrl") + "/kfs/user1/Laptop", *app->managedObjectContext());
    ASSERT_TRUE(laptop);
    auto screen = RootViewController::initWithFile(laptop, app->managedObjectContext(), false);
    screen->getUpdate();
    // The request must have reached the service before the user changes; otherwise there would be
    // no late reply to test.
    ASSERT_TRUE(fake->waitForHeld(1, std::chrono::seconds(10)));
    app->menuController()->LogoutBlock()();
    logIn(kSecondUser, kSecondPassword);
    ASSERT_TRUE(runUntil([&] { return app->backup()->Root && app->backup()->Root->fileName() == kSecondUser; }));
    // The count is taken before the release and again 500 ms after it. A first count of zero means
    // that rows found later could have come from the late listing alone.
    EXPECT_EQ(rowsOf(testsupport::kUser), 0u);
    fake->release();
    fake->removeFault(held);
    runUntil([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_EQ(rowsOf(testsupport::kUser), 0u);
    EXPECT_EQ(app->backup()->Root->fileName(), kSecondUser);
}

TEST_F(LifecycleTest, AnotherUserFindsNothingOfThePreviousOneAndUploadsAtOnce) {
    ASSERT_TRUE(fake->addAccount(kSecondUser, kSecondPassword));
    ASSERT_TRUE(fake->addDevice(std::string("/") + kSecondUser + "/Tablet", "PC"));
    ASSERT_TRUE(fake->addMountPoint(std::string("/") + kSecondUser + "/Tablet/C"));
    ASSERT_TRUE(fake->addFolder(std::string("/") + kSecondUser + "/Tablet/C/Inbox"));
    launchSignedIn();
    addAsset("IMG_0000.JPG", 4000);
    switchOn();
    // A finished first run gives the previous user a completed camera upload, so the cleared
    // settings checked further down had something to clear.
    ASSERT_TRUE(runUntil([&] { return finished(); })) << describe();
    // Camera-upload rows queued while offline, a downloaded file, a handed-over file.
    platform::Network::setPath(platform::NetworkPath::None);
    addAsset("IMG_0001.JPG", 5000);
    platform::NotificationCenter::defaultCenter().post(platform::PhotoLibrary::kChangedNotification);
    // Waits until the photo is both a database row and a queued post, because the switch has to
    // clear the stored and the in-memory copy.
    ASSERT_TRUE(runUntil([&] { return uploaderRows() == 1 && uploader->snapshot().queuedPosts == 1; })) << describe();
    // Emptied while the network is off, so the first user's finished uploads are not mistaken for
    // ones sent after the switch.
    fake->clearRequests();
    auto cache = KFileDownloadCache::instance();
    ASSERT_TRUE(cache);
    const std::string md5 = "0123456789abcdef0123456789abcdef";
    // The content is written under its checksum's path before the cache is asked for an entry, so
    // the entry has a file behind it.
    ASSERT_TRUE(testsupport::writeFile(cache->pathForChecksum(md5), "cached"));
    cache->getOrCreateFile("cached.txt", md5);
    ASSERT_TRUE(testsupport::writeFile(app->applicationUploadCacheDirectory() + "/handed.pdf", "pdf"));

    app->menuController()->LogoutBlock()();
    // The network returns before the second login, giving any upload left from the first user a
    // chance to be sent and so be caught by the request check below.
    platform::Network::setPath(platform::NetworkPath::WiFi);
    logIn(kSecondUser, kSecondPassword);

    EXPECT_FALSE(KDeviceSettings::AutoUpload());
    EXPECT_EQ(KDeviceSettings::AutoUploadDeviceName().value_or(""), "");
    EXPECT_FALSE(KDeviceSettings::AutoUploadCompletedOnce());
    EXPECT_EQ(rowsOf(testsupport::kUser), 0u);
    EXPECT_EQ(uploaderRows(), 0u);
    EXPECT_TRUE(cache->Checksums().empty());
    EXPECT_FALSE(fs::exists(app->applicationUploadCacheDirectory()));
    EXPECT_EQ(app->backup()->Root->remotePath(), platform::Config::value("FileSystemBaseUrl") + "/kfs/" + kSecondUser);
    runUntil([] { return false; }, std::chrono::milliseconds(500));
    for (const auto& r : fake->requests(fakeservice::Host::Upload))
        EXPECT_EQ(r.path.find("/user1/"), std::string::npos) << r.path;

    // An upload started right after the switch runs.
    const std::string file = app->applicationUploadCacheDirectory() + "/first.txt";
    ASSERT_TRUE(testsupport::writeFile(file, "first file of user2\n"));
    auto node = KFS::getOrCreateFile(remote(std::string("/") + kSecondUser + "/Tablet/C/Inbox/first.txt"),
                                     *app->managedObjectContext());
    node->setKindOfFile(2);
    // The last value equals the length of the text written above: 19 characters and a newline make
    // 20 bytes.
    Uploader::startUploadWithLocal({node, file, std::chrono::system_clock::from_time_t(1451642400), 20});
    ASSERT_TRUE(runUntil([&] {
        return fake->content(std::string("/") + kSecondUser + "/Tablet/C/Inbox/first.txt") == "first file of user2\n";
    }));
}

TEST_F(LifecycleTest, AUserResetWhoseWipeFailsStillLeavesAnEmptyWorkingStore) {
    launchSignedIn();
    // There must be rows to begin with, or the zero after the reset would prove nothing.
    ASSERT_GT(rowsOf(testsupport::kUser), 0u);
    // The file refuses every deletion of a node, as a damaged store might.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(app->persistentStorePath().c_str(), &db), SQLITE_OK);
    // The trigger is stored in the database file, so it also stops deletions made through the
    // application's own connection. Each attempt to delete a File row then fails with an error.
    ASSERT_EQ(sqlite3_exec(db, "CREATE TRIGGER keep BEFORE DELETE ON \"File\" BEGIN SELECT RAISE(ABORT, 'kept'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // This second connection is closed before the reset, so that the failure comes from the
    // trigger and not from a file still held open here.
    sqlite3_close(db);
    bool reported = false;
    app->HANDLE_NEW_USER(kSecondUser, [&](bool ok) { reported = ok; });
    EXPECT_TRUE(reported);
    // Row deletions cannot bring this to zero while the trigger stands, so the reset needs another
    // way to reach an empty store.
    EXPECT_EQ(rowsOf(testsupport::kUser), 0u);
    // Every holder of the main context goes on with it.
    app->SETUPVIEWS(kSecondUser);
    auto ctx = app->managedObjectContext();
    auto row = KFS::getOrCreateFile(platform::Config::value("FileSystemBaseUrl") + "/kfs/user2/Tablet", *ctx);
    ASSERT_TRUE(row);
    EXPECT_TRUE(ctx->save().ok());
    // The file-transfer singleton must hold the very context the delegate now uses; one kept from
    // before the reset would work on the abandoned store.
    EXPECT_EQ(KFTP::instance().managedObjectContext(), ctx);
    EXPECT_EQ(app->backup()->Root->remotePath(), platform::Config::value("FileSystemBaseUrl") + "/kfs/user2");
    app->saveContext();
}

TEST_F(LifecycleTest, WithoutAMainStoreTheTrashSaysItCannotLoadInsteadOfFailing) {
    // No store can be made where the documents belong (a full disk, say).
    const auto documents = platform::Sandbox::documents();
    std::error_code ec;
    fs::remove_all(documents, ec);
    // A plain file at the folder's path makes it impossible to create anything beneath it, the
    // database included.
    ASSERT_TRUE(testsupport::writeFile(documents, "not a folder"));
    app = KAppDelegate::create();
    ASSERT_TRUE(app->didFinishLaunching());
    // The launch itself succeeds, and the missing store shows in preparedOk alone, so the screens
    // have to cope without a context.
    EXPECT_FALSE(app->preparedOk());
    ui::Driver d;
    runUntil([] { return false; }, std::chrono::milliseconds(500));
    app->revealBlock()();
    d.settle();
    ASSERT_TRUE(d.tap("Trash")) << d.lastError() << d.screen();
    runUntil([] { return false; }, std::chrono::milliseconds(300));
    const auto screen = d.screen();
    EXPECT_NE(screen.find("Trash"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Unable to get data."), std::string::npos) << screen;
    // Takes the plain file away again, leaving the path free for a real folder; the error code
    // keeps a failed removal from throwing.
    fs::remove(documents, ec);
}

}  // namespace
