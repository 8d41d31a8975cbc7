// The application delegate against the fake service: the launch sequence and its
// decisions, the main store's reset marker, the content screens for two users, and
// the outcomes of the account-root reply.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "client/KAccountSettings.h"
#include "client/KDeviceSettings.h"
#include "client/KSettings.h"
#include "client/Whitelabel.h"
#include "numberlogin/CameraUploadControls.h"
#include "numberlogin/LoginViewController.h"
#include "platform/Application.h"
#include "platform/Environment.h"
#include "platform/Http.h"
#include "platform/Log.h"
#include "platform/PhotoLibrary.h"
#include "platform/UserDefaults.h"
#include "platform/ui/Alerts.h"
#include "platform/ui/Driver.h"
#include "platform/ui/Window.h"
#include "support/Photos.h"
#include "support/ServiceFixture.h"
#include "upload/AUSimpleUploader.h"
#include "upload/AssetRecords.h"
#include "upload/ChecksumQueue.h"
#include "upload/UploadFile.h"
#include "viewcontrollers/KAppDelegate.h"

using namespace kavlo;
namespace fs = std::filesystem;

namespace {

// Launches a real application delegate over the base fixture's fake service and sandbox, then
// reads the outcome from the delegate, the shared singletons and the fake's request log. Settings,
// store files and service faults that are to steer the launch have to be in place before launch(),
// because the launch decides from them. One delegate is kept in `app`; a test that launches again
// over the same sandbox drops the old one first, so the new one starts from what was stored.
class AppDelegateTest : public testsupport::ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        // Gives the account root a child in the fake service. Several tests take a non-empty
        // visibleChildren() as the sign that the root's reply has been taken in.
        fake->addDevice(std::string("/") + testsupport::kUser + "/Laptop", "PC");
        (void)KSettings::instance();  // the settings' first start, before a test sets any
    }
    // The delegate goes while the base fixture still stands. The alert centre is shared by the
    // whole process, and the offline test expects exactly one alert in its history, so alerts must
    // not carry over.
    void TearDown() override {
        app.reset();
        ui::AlertCenter::shared().clear();
        ServiceFixture::TearDown();
    }
    // Uses EXPECT_TRUE because gtest's fatal assertions need a void function. A previous delegate
    // is released only when the new one is assigned, so call app.reset() first if the old one must
    // be gone before the new one exists.
    std::shared_ptr<KAppDelegate> launch() {
        app = KAppDelegate::create();
        EXPECT_TRUE(app->didFinishLaunching());
        return app;
    }
    // Compares the whole path, so a request for the account root counts and one for a folder below
    // it, such as the root's path plus "/Laptop", does not.
    std::size_t rootRequests() const {
        std::size_t n = 0;
        for (const auto& r : fake->requests(fakeservice::Host::FileSystem))
            if (r.path == std::string("/kfs/") + testsupport::kUser) ++n;
        return n;
    }
    // Stands in for an account root left by an earlier reply. Needs a launched app, since the row
    // goes into the delegate's own context; the save puts it in the store as well.
    File::Ptr cachedRoot(std::int64_t usage) {
        auto ctx = app->managedObjectContext();
        auto node =
            KFS::getOrCreateFile(platform::Config::value("FileSystemBaseUrl") + "/kfs/" + testsupport::kUser, *ctx);
        node->setKindOfFile(3);
        node->setUsage(usage);
        EXPECT_TRUE(ctx->save());
        return node;
    }

    std::shared_ptr<KAppDelegate> app;
};

// Launches twice over one sandbox. The first launch finds no marker, removes the stale files and
// writes "add_counter"; the second finds the marker and must keep the row with usage 7. Of the
// companions, the -journal file is the one checked for absence, because a fresh SQLite store at
// the same path can bring its own -wal and -shm.
TEST_F(AppDelegateTest, StoreResetMarkerDeletesTheStoreWithItsCompanionsOnlyOnce) {
    auto path = platform::Sandbox::documents() + "/KAVLO_SQLLITE_DATABASE_NAME.db";
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) testsupport::writeFile(path + suffix, "stale");
    launch();
    EXPECT_TRUE(app->preparedOk());
    EXPECT_EQ(platform::UserDefaults::standard().objectForKey("modelupdatetime")->textValue(), "add_counter");
    EXPECT_FALSE(fs::exists(path + "-journal"));
    // Saved and released with its delegate before the second launch, so the 7 read later comes
    // from the store file and not from a context still in memory.
    cachedRoot(7);
    app->saveContext();
    app.reset();

    launch();  // second launch: the marker is there, the rows stay
    auto root = KFS::getFile(platform::Config::value("FileSystemBaseUrl") + "/kfs/" + testsupport::kUser,
                             *app->managedObjectContext());
    ASSERT_TRUE(root);
    EXPECT_EQ(root->usage(), 7);
}

TEST_F(AppDelegateTest, AStoreThatCannotBeOpenedIsMovedAsideAndReplaced) {
    // With the marker already set, the launch skips the reset. Without this line the damaged file
    // would be deleted as an old store, and there would be nothing to move aside.
    platform::UserDefaults::standard().setObject(platform::Value::text("add_counter"), "modelupdatetime");
    auto path = platform::Sandbox::documents() + "/KAVLO_SQLLITE_DATABASE_NAME.db";
    // A block of 4096 'x' lacks the SQLite file header, so opening it as a database fails.
    testsupport::writeFile(path, std::string(4096, 'x'));
    launch();
    EXPECT_TRUE(app->preparedOk());
    bool aside = false;
    // The rest of the name after "unreadable-" is left open, so just the start is compared: rfind
    // with position 0 can match at the beginning alone. The |= keeps a hit when later entries do
    // not match.
    for (const auto& e : fs::directory_iterator(platform::Sandbox::documents()))
        aside |= e.path().filename().string().rfind("KAVLO_SQLLITE_DATABASE_NAME.db.unreadable-", 0) == 0;
    EXPECT_TRUE(aside);
}

TEST_F(AppDelegateTest, PhotosOfTheAppsCameraNamedOnlyByAStoreSetAsideGoIntoTheCameraRoll) {
    // A run whose main store named three photos of the app's camera, still queued, and a
    // library copy; the store is then found damaged at the next launch.
    platform::UserDefaults::standard().setObject(platform::Value::text("add_counter"), "modelupdatetime");
    testsupport::writeFile(platform::Sandbox::documents() + "/KAVLO_SQLLITE_DATABASE_NAME.db", std::string(4096, 'x'));
    const std::string cache = kavlo::uploadCacheDirectory();
    std::map<std::string, std::string> photos;
    for (const char* name :
         {"camera-00000000000000010000000000000001.jpg", "camera-00000000000000020000000000000002.jpg",
          "camera-00000000000000030000000000000003.jpg"}) {
        // name[22] is the last digit of the first group of sixteen after "camera-": 1, 2 and 3 for
        // the three names. The pictures are thus dated 2021:03:01, 02 and 03, and the comparison
        // of bytes below can tell them apart.
        photos[name] = testsupport::makeJpeg(std::string("2021:03:0") + name[22] + " 10:20:30");
        ASSERT_TRUE(testsupport::writeFile(cache + "/" + name, photos[name]));
    }
    ASSERT_TRUE(testsupport::writeFile(cache + "/ASSET-LIBRARY-COPY", "a copy of a library photo"));

    launch();
    ASSERT_TRUE(app->preparedOk());
    // No copy of a photo is lost for want of an entry: each is in the camera roll, whole.
    for (const auto& [name, bytes] : photos) {
        // The two checks together ask for a move: the cached file is gone, and the same bytes
        // stand under the same name in the library.
        EXPECT_FALSE(fs::exists(cache + "/" + name)) << name;
        EXPECT_EQ(testsupport::readFile(platform::PhotoLibrary::root() + "/" + name), bytes) << name;
    }
    // Copies the library still holds go as before.
    EXPECT_FALSE(fs::exists(cache + "/ASSET-LIBRARY-COPY"));
}

TEST_F(AppDelegateTest, TheCameraUploadStagesAreConnectedAtStartUp) {
    // Without a user the launch ends at the login screen, so the connections checked here cannot
    // depend on a sign-in.
    KAccountSettings::SetUsername(std::nullopt);
    launch();
    auto engine = AUSimpleUploader::sharedUploader();
    auto& queue = ChecksumQueue::sharedQueue();
    // The two stages point at each other. The cast takes the address of the delegate base within
    // the queue, which is what the engine holds; with several bases it may differ from the queue's
    // own address.
    EXPECT_EQ(engine->ReadyForMoreDelegate().get(), static_cast<AUSimpleUploaderReadyDelegate*>(&queue));
    EXPECT_EQ(queue.FilesReadyDelegate(), engine);
    // The login screen reaches both stages after a login by the same user.
    ASSERT_TRUE(CameraUploadControls::engine() && CameraUploadControls::checksumQueue());
    // Setting the state through the controls and reading it from the singletons shows that both
    // reach the same objects.
    CameraUploadControls::engine()->setPaused(true);
    EXPECT_TRUE(engine->paused());
    CameraUploadControls::checksumQueue()->setStopped(true);
    EXPECT_TRUE(queue.stopped());
}

// Rows of both camera-upload stores, for the launch guard.
struct CameraUploadRows {
    // `known` counts the checksum queue's KnownAsset rows, `files` the uploader's AutoFile rows.
    // The two live in separate stores.
    std::size_t known = 0, files = 0;
    // Each store is read on its own queue. The blocks write to the local `n` by reference, so the
    // counting relies on both calls returning after their block has run.
    static CameraUploadRows count() {
        CameraUploadRows n;
        auto ctx = ChecksumQueue::sharedQueue().GetContext();
        ctx->performAndWait([&] { n.known = ctx->fetch(platform::store::Fetch<KnownAsset>())->size(); });
        auto engine = AUSimpleUploader::sharedUploader();
        engine->onStoreQueue(
            [&] { n.files = engine->managedObjectContext()->fetch(platform::store::Fetch<AutoFile>())->size(); });
        return n;
    }
};

// Launches with camera upload on as an earlier run left it, and a row in each
// camera-upload store. The setting is written to the settings store as it stands:
// switching it on through the status model would register a device and store its name.
CameraUploadRows launchWithCameraUploadOn(const std::optional<std::string>& deviceName,
                                          const std::function<void()>& launch) {
    // No value leaves the stored name alone, whereas an empty string is written as the name. The
    // test without a device name uses the second.
    if (deviceName) KDeviceSettings::setAutoUploadDeviceName(*deviceName);
    KSettings::instance().setValue(platform::Value::boolean(true), SettingsKey::AutoUpload);
    auto ctx = ChecksumQueue::sharedQueue().GetContext();
    ctx->performAndWait([&] {
        ChecksumQueue::sharedQueue().setKnown("assets-library://x?id=A&ext=JPG IMG_1.JPG", *ctx);
        EXPECT_TRUE(ctx->save().ok());
    });
    auto engine = AUSimpleUploader::sharedUploader();
    engine->setPaused(true);  // the kept row stays as it is
    // The uploader's context is used on its store queue here as in count(). The row is saved
    // before the launch, so a later count of 0 means that something removed it.
    engine->onStoreQueue([&] {
        auto& au = *engine->managedObjectContext();
        auto row = au.insert<AutoFile>();
        row->set(AutoFile::kName, std::string("IMG_1.JPG"));
        row->setRemotePath("/u/Phone/IMG_1.JPG");
        row->setState(AutoFileState::checksummed);
        EXPECT_TRUE(au.save().ok());
    });
    // Passed in as a callable because this is a free function, and the fixture's launch() is a
    // protected member it cannot call.
    launch();
    return CameraUploadRows::count();
}

// An empty device name with the setting on is the state under test: the launch must turn the
// setting off and clear both stores. The rows are counted straight after the launch, without
// polling.
TEST_F(AppDelegateTest, CameraUploadWithoutADeviceNameIsSwitchedOffAndBothStagesReset) {
    auto rows = launchWithCameraUploadOn("", [this] { launch(); });
    EXPECT_FALSE(KDeviceSettings::AutoUpload());
    EXPECT_EQ(rows.known, 0u);
    EXPECT_EQ(rows.files, 0u);
}

// Differs from the test above in the device name alone, which ties the emptied stores there to the
// missing name.
TEST_F(AppDelegateTest, CameraUploadWithADeviceNameKeepsItsRows) {
    auto rows = launchWithCameraUploadOn("Phone", [this] { launch(); });
    EXPECT_TRUE(KDeviceSettings::AutoUpload());
    EXPECT_EQ(rows.known, 1u);
    EXPECT_EQ(rows.files, 1u);
}

TEST_F(AppDelegateTest, TheForcedLogoutSwitchesCameraUploadOffAndEmptiesBothStages) {
    KAccountSettings::setLoggedOut(false);
    // With automatic login off the launch sends no account-root request, so no reply can mix with
    // the logouts below.
    KDeviceSettings::SetAutoLogin(false);
    launchWithCameraUploadOn("Phone", [this] { launch(); });
    // Two refusals in a row: two forced logouts on the main loop, one login screen.
    app->logout();
    app->logout();
    ASSERT_TRUE(waitFor([&] { return !KDeviceSettings::AutoUpload() && KAccountSettings::loggedOut(); }));
    // A check of the roll under way at the logout (the launch's) empties its store as it ends.
    CameraUploadRows rows;
    // `rows` is declared outside the predicate so that a timeout can print the last counts seen.
    EXPECT_TRUE(waitFor([&] {
        rows = CameraUploadRows::count();
        return rows.known == 0 && rows.files == 0;
    })) << rows.known
        << " known assets, " << rows.files << " files left";
    ASSERT_TRUE(app->loginView());
    // The screen presented on the root is the delegate's own login view, also after the second
    // logout.
    EXPECT_EQ(app->window()->rootViewController()->presentedViewController(), app->loginView());
    EXPECT_TRUE(KAccountSettings::Password().empty());
    // The deletion reached the store file: a new start finds no row either.
    AUSimpleUploader::sharedUploader()->onStoreQueue([] {});
    // The empty block above returns once work queued earlier on the store queue is done. The file
    // is then opened as a second store, so the count comes from disk and not from the engine's
    // context.
    auto reopened =
        platform::store::Store::open(AUSimpleUploader::sharedUploader()->persistentStorePath(), autoFileStoreModel());
    ASSERT_TRUE(reopened);
    auto ctx = platform::store::Context::make(*reopened, platform::store::Context::Kind::Main, "check");
    EXPECT_EQ(ctx->fetch(platform::store::Fetch<AutoFile>())->size(), 0u);
}

// The counterpart of the forced logout: both stages halt, but the setting stays on and each store
// keeps its one row, ready for the next sign-in.
TEST_F(AppDelegateTest, TheMenuLogoutHaltsCameraUploadAndKeepsItsWork) {
    KAccountSettings::setLoggedOut(false);
    KDeviceSettings::SetAutoLogin(false);
    launchWithCameraUploadOn("Phone", [this] { launch(); });
    // The first pair of parentheses fetches the block, the second runs it. Its effects are checked
    // without a wait, unlike those of logout(), which come through the main loop.
    app->menuController()->LogoutBlock()();
    EXPECT_TRUE(KAccountSettings::loggedOut());
    EXPECT_TRUE(AUSimpleUploader::sharedUploader()->paused());
    EXPECT_TRUE(ChecksumQueue::sharedQueue().stopped());
    EXPECT_TRUE(KDeviceSettings::AutoUpload());
    auto rows = CameraUploadRows::count();
    EXPECT_EQ(rows.known, 1u);
    EXPECT_EQ(rows.files, 1u);
    ASSERT_TRUE(app->loginView());
}

// Runs one launch per row of a table: three stored settings go in; the login screen, its
// checkLocally flag, the number of root requests and a log line come out.
TEST_F(AppDelegateTest, LaunchDecidesBetweenLoginScreenAndAutomaticLogin) {
    struct Case {
        const char* name;
        bool storeUser, loggedOut, autoLogin;
        bool loginShown, checkLocally;
        std::size_t requests;
        const char* logLine;
    };
    // In the second row both loggedOut and autoLogin are true and the login screen still comes, so
    // a logout outweighs automatic login. The third row sends one request and shows no login
    // screen. The fourth shows it with checkLocally set and sends nothing; its null log line means
    // that none is looked for.
    const Case cases[] = {
        {"no user", false, false, true, true, false, 0, "No user"},
        {"logged out", true, true, true, true, false, 0, "No autologin"},
        {"automatic login", true, false, true, false, false, 1, "Getting user for login user1"},
        {"automatic login off", true, false, false, true, true, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The number of requests is compared exactly, so those of the previous row must be gone.
        fake->clearRequests();
        KAccountSettings::SetUsername(c.storeUser ? std::optional<std::string>(testsupport::kUser) : std::nullopt);
        KAccountSettings::setLoggedOut(c.loggedOut);
        KDeviceSettings::SetAutoLogin(c.autoLogin);
        // Set up before the launch so that the lines logged during it are caught.
        platform::log::Capture capture;
        launch();
        // Rows that expect no request satisfy the predicate at once; the automatic login waits up
        // to five seconds for the root's children. The result is not used, because the checks
        // below judge the outcome.
        waitFor(
            [&] { return c.requests == 0 || (app->backup()->Root && !app->backup()->Root->visibleChildren().empty()); },
            std::chrono::seconds(5));
        // Fatal on purpose: the checks that follow dereference the login view.
        ASSERT_EQ(app->loginView() != nullptr, c.loginShown);
        if (c.loginShown) {
            EXPECT_EQ(app->loginView()->checkLocally, c.checkLocally);
            EXPECT_EQ(app->window()->rootViewController()->presentedViewController(), app->loginView());
        }
        EXPECT_EQ(rootRequests(), c.requests);
        if (c.logLine) {
            EXPECT_TRUE(capture.contains(c.logLine)) << capture.all();
        }
        // Holds for each row, including the one that really sends the credentials.
        EXPECT_FALSE(capture.contains(testsupport::kPassword));
        app.reset();
    }
}

// Before any sign-in no user is known: the menu's screens are made without rows, and the
// store holds none for an empty user name. The first sign-in gives them their rows (one
// per path, never a row per menu title), their titles and their menu buttons.
TEST_F(AppDelegateTest, AFirstLaunchMakesNoRowBeforeAUserSignsIn) {
    KAccountSettings::SetUsername(std::nullopt);
    launch();
    ASSERT_TRUE(app->loginView());
    auto ctx = app->managedObjectContext();
    auto all = ctx->fetch(store::Fetch<File>());
    ASSERT_TRUE(all.ok());
    // Reports each row with its path instead of a bare count, so a failure names the screen's path
    // that got a row too early.
    for (const auto& f : *all) ADD_FAILURE() << "a row before any sign-in: " << f->remotePath();
    EXPECT_FALSE(app->kavlocloud()->Root);

    ui::Driver d;
    d.settle();
    ASSERT_TRUE(d.type("Email or mobile", testsupport::kUser) && d.type("Password", testsupport::kPassword) &&
                d.tap("Log In"))
        << d.lastError();
    // Waits for the children of the account root, which come with the service's reply, and not
    // just for the login screen to close.
    ASSERT_TRUE(waitFor([&] { return app->backup()->Root && !app->backup()->Root->visibleChildren().empty(); },
                        std::chrono::seconds(20)));
    const std::string base = platform::Config::value("FileSystemBaseUrl") + "/kfs/" + testsupport::kUser;
    const std::pair<std::shared_ptr<RootViewController>, std::string> screens[] = {
        {app->kavlocloud(), base + "/Kavlo/Sync"}, {app->archive(), base + "/Kavlo/Archive"}, {app->backup(), base}};
    for (const auto& [screen, path] : screens) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(screen->Root);
        EXPECT_EQ(screen->Root->remotePath(), path);
        // Compares pointers: the screen must hold the very object the context finds for the path,
        // not a second row with an equal path.
        EXPECT_EQ(screen->Root, KFS::getFile(path, *ctx));
        EXPECT_FALSE(screen->title().empty());
        ASSERT_TRUE(screen->navigationItem().leftBarButtonItem());
        ASSERT_TRUE(screen->leftHeaderButton);
        EXPECT_EQ(screen->leftHeaderButton->accessibilityLabel, "menu");
    }
    EXPECT_EQ(app->kavlocloud()->title(), "Sync folder");
    EXPECT_FALSE(app->backup()->navigationItem().rightBarButtonItem()) << "no plus on the account root";
    auto after = ctx->fetch(store::Fetch<File>());
    ASSERT_TRUE(after.ok());
    // A path built with an empty user name shows itself by a double slash, as in
    // "/kfs//Kavlo/Sync".
    for (const auto& f : *after)
        EXPECT_EQ(f->remotePath().find("/kfs//"), std::string::npos) << "a row of no user: " << f->remotePath();
}

TEST_F(AppDelegateTest, AutomaticLoginSendsTheStoredCredentialsAndFillsBackup) {
    KDeviceSettings::SetAutoLogin(true);
    launch();
    ASSERT_TRUE(waitFor([&] { return (app->backup()->Root && !app->backup()->Root->visibleChildren().empty()); }));
    auto reqs = fake->requests(fakeservice::Host::FileSystem);
    ASSERT_FALSE(reqs.empty());
    // The first request on the file-system host is the one the launch made, so it shows whether
    // the stored user and User-Agent were used.
    EXPECT_EQ(reqs[0].user, testsupport::kUser);
    EXPECT_EQ(reqs[0].header("User-Agent"), KAccountSettings::UserAgent());
    // Has a wait of its own, so the test does not assume that the usage is stored before the
    // children appear.
    EXPECT_TRUE(waitFor([&] { return KAccountSettings::AccountUsage().has_value(); }));
}

// The menu of an edition with the photos row and of one without.
struct Edition {
    // Also serves as the suffix of the test's name, so it has to keep to the letters, digits and
    // underscores gtest accepts there, and differ between editions.
    const char* bundleName;
    // Seven with the photos row, six without; the second section has two rows in both editions.
    std::size_t firstSectionRows;
};

class AppDelegateEditionTest : public AppDelegateTest, public testing::WithParamInterface<Edition> {
protected:
    void SetUp() override {
        AppDelegateTest::SetUp();
        // Set before the test body launches, since the menu built during the launch depends on the
        // bundle's name.
        platform::Bundle::setInfo("CFBundleName", GetParam().bundleName);
    }
};

INSTANTIATE_TEST_SUITE_P(Editions, AppDelegateEditionTest,
                         testing::Values(Edition{"kavloMobile", 7}, Edition{"DalvethMobile", 6}),
                         [](const auto& info) { return std::string(info.param.bundleName); });

// Starts without a user, checks the menu, then calls SETUPVIEWS for "second". The roots must move
// to that user's paths while the menu object and its number of rows stay as they were.
TEST_P(AppDelegateEditionTest, SetupViewsForASecondUserKeepsTheMenuAndMovesTheRoots) {
    KAccountSettings::SetUsername(std::nullopt);
    launch();
    ASSERT_EQ(Whitelabel::hasPhotosButton(), GetParam().firstSectionRows == 7);
    auto menu = app->menuController();
    ASSERT_TRUE(menu);
    ASSERT_EQ(menu->controllers().size(), 2u);
    ASSERT_EQ(menu->controllers()[0].size(), GetParam().firstSectionRows);
    ASSERT_EQ(menu->cellInfos()[0].size(), GetParam().firstSectionRows);
    EXPECT_EQ(menu->controllers()[1].size(), 2u);
    EXPECT_EQ(menu->currentController(), menu->controllers()[0][0]);
    // Each row opens the screen its text names, whichever rows the edition has.
    const std::map<std::string, ui::ViewControllerPtr> screens{{"Camera Upload", app->uploadQueue()},
                                                               {"Sync folder", app->kavlocloud()},
                                                               {"Backup", app->backup()},
                                                               {"Archive", app->archive()},
                                                               {"Trash", app->trash()}};
    for (std::size_t r = 0; r < menu->cellInfos()[0].size(); ++r) {
        auto it = screens.find(menu->cellInfos()[0][r].CellText);
        // Rows whose text is not in the map are passed over, which lets one loop serve both
        // editions although their row numbers differ.
        if (it == screens.end()) continue;
        auto nav = std::dynamic_pointer_cast<ui::NavigationController>(menu->controllers()[0][r]);
        ASSERT_TRUE(nav);
        // Each of these rows holds a navigation controller, and index 0 is the bottom of its
        // stack: the screen the row opens, whatever may be pushed on top later.
        EXPECT_EQ(nav->viewControllers()[0], it->second) << it->first;
    }

    app->SETUPVIEWS("second");
    // Compares the object itself, so a menu rebuilt with the same rows would fail here.
    EXPECT_EQ(app->menuController(), menu);
    EXPECT_EQ(menu->controllers()[0].size(), GetParam().firstSectionRows);
    auto base = platform::Config::value("FileSystemBaseUrl") + "/kfs/second";
    EXPECT_EQ(app->archive()->Root->remotePath(), base + "/Kavlo/Archive");
    EXPECT_EQ(app->archive()->Root->kindOfFile(), 0);
    EXPECT_EQ(app->kavlocloud()->Root->kindOfFile(), 4);
    EXPECT_EQ(app->backup()->Root->remotePath(), base);
    EXPECT_EQ(app->backup()->Root->kindOfFile(), 3);
}

TEST_P(AppDelegateEditionTest, DecliningCameraUploadOpensTheSyncFolder) {
    KAccountSettings::SetUsername(std::nullopt);
    launch();
    app->nothanks();
    auto nav = std::dynamic_pointer_cast<ui::NavigationController>(app->menuController()->currentController());
    ASSERT_TRUE(nav);
    EXPECT_EQ(nav->viewControllers()[0], app->kavlocloud());
    // The block held by the upload screen leads back the other way. The current controller has to
    // be fetched again afterwards, because `nav` still points at the sync folder's.
    app->uploadQueue()->showUploadQueueViewBlock()();
    nav = std::dynamic_pointer_cast<ui::NavigationController>(app->menuController()->currentController());
    EXPECT_EQ(nav->viewControllers()[0], app->uploadQueue());
}

TEST_F(AppDelegateTest, ARefusedReplyWithTheLoginScreenUpLeavesTheScreenForAnotherTry) {
    KAccountSettings::setLoggedOut(true);
    launch();
    ASSERT_TRUE(app->loginView());
    // Hands the refusal straight to the reply handler, so no request is needed. A 401 that arrives
    // with no login screen up is covered by RefusedAutomaticLoginLogsOut, where it brings the
    // screen up.
    app->receiveFile(nullptr, platform::Error{platform::Error::kURLDomain, 401, "refused", {}});
    EXPECT_TRUE(app->loginView());
    EXPECT_EQ(app->window()->rootViewController()->presentedViewController(), app->loginView());
}

// Launch and every full sign-in ask for background fetches only when the system
// allows them.
TEST_F(AppDelegateTest, TheFetchIntervalIsSetOnlyWhenBackgroundRefreshIsAvailable) {
    using platform::BackgroundRefreshStatus;
    auto& application = platform::Application::shared();
    application.setBackgroundRefreshStatus(BackgroundRefreshStatus::Denied);
    // Keeps the launch at the login screen, so the first interval checked is the launch's own and
    // the sign-ins below are those the test makes.
    KAccountSettings::setLoggedOut(true);
    launch();
    EXPECT_EQ(application.minimumBackgroundFetchInterval(), platform::Application::kFetchIntervalNever);
    ASSERT_TRUE(app->loginView());

    const struct {
        BackgroundRefreshStatus status;
        double interval;
    } cases[] = {{BackgroundRefreshStatus::Available, platform::Application::kFetchIntervalMinimum},
                 {BackgroundRefreshStatus::Denied, platform::Application::kFetchIntervalNever},
                 {BackgroundRefreshStatus::Restricted, platform::Application::kFetchIntervalNever}};
    auto root = cachedRoot(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.status));
        application.setBackgroundRefreshStatus(c.status);
        // Undoes the round before. The first round leaves the minimum interval, and without this
        // line it would still be there when the denied round expects "never".
        application.setMinimumBackgroundFetchInterval(platform::Application::kFetchIntervalNever);
        // A root without an error counts as a full sign-in. The first round closes the login
        // screen; later rounds run with it already closed.
        app->receiveFile(root, std::nullopt);
        EXPECT_FALSE(app->loginView());
        EXPECT_EQ(application.minimumBackgroundFetchInterval(), c.interval);
        EXPECT_EQ(app->backup()->Root, root);  // the sign-in itself went through
    }
}

TEST_F(AppDelegateTest, RefusedAutomaticLoginLogsOut) {
    // Makes the file-system host answer the automatic login with 401.
    fake->addFault(fakeservice::Fault{.host = fakeservice::Host::FileSystem, .status = 401});
    KAccountSettings::setLoggedOut(false);
    KDeviceSettings::SetAutoLogin(true);
    launch();
    // The refusal has not been handled yet when the launch returns, so the login screen appears
    // only during the wait below.
    ASSERT_FALSE(app->loginView());
    ASSERT_TRUE(waitFor([&] { return app->loginView() != nullptr; }));
    EXPECT_TRUE(KAccountSettings::loggedOut());
}

TEST_F(AppDelegateTest, OfflineReplyWarnsAndSignsInOverTheCachedRoot) {
    // Holds back the real reply for three seconds, so the offline error handed in below is dealt
    // with first.
    fake->addFault(fakeservice::Fault{.host = fakeservice::Host::FileSystem, .delay = std::chrono::seconds(3)});
    KAccountSettings::setLoggedOut(false);
    KDeviceSettings::SetAutoLogin(true);
    launch();
    ASSERT_FALSE(app->loginView());
    auto root = cachedRoot(1234);
    app->receiveFile(
        nullptr,
        platform::Error{platform::Error::kURLDomain, -1009, "The Internet connection appears to be offline.", {}});
    auto shown = ui::AlertCenter::shared().history();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]->alertTitle(), "The Internet connection appears to be offline.");
    // The 1234 comes from the cached row, as the service has not answered: offline, the stored
    // root takes the place of the reply.
    EXPECT_EQ(KAccountSettings::AccountUsage(), 1234);
    EXPECT_EQ(app->backup()->Root, root);
}

TEST_F(AppDelegateTest, AnAccountRootReplyRequestedBeforeALogoutIsDropped) {
    // A delay of 300 ms lets the logout below run before an answer to the launch's request can
    // arrive.
    fake->addFault(fakeservice::Fault{.host = fakeservice::Host::FileSystem, .delay = std::chrono::milliseconds(300)});
    KDeviceSettings::SetAutoLogin(true);
    launch();
    EXPECT_FALSE(app->loginView());
    app->logoutButtonBlock();
    ASSERT_TRUE(app->loginView());
    // Asked before the logout, the account root may already be on its way or never go
    // out at all (it belongs to the sign-in that ended); it is not asked again.
    waitFor([] { return false; }, std::chrono::milliseconds(1200));
    // The predicate of the wait above is never true, so it lasts its full 1200 ms, four times the
    // reply's delay, and a late reply has time to come in.
    EXPECT_LE(rootRequests(), 1);
    // The late reply neither closed the login screen nor undid the logout.
    ASSERT_TRUE(app->loginView());
    EXPECT_EQ(app->window()->rootViewController()->presentedViewController(), app->loginView());
    EXPECT_TRUE(KAccountSettings::loggedOut());
}

TEST_F(AppDelegateTest, DeviceFolderBlockAddsTheDeviceUnderAStoredRootOnly) {
    KAccountSettings::SetUsername(std::string(testsupport::kUser));
    KDeviceSettings::SetAutoLogin(false);
    launch();
    auto ctx = app->managedObjectContext();
    auto base = platform::Config::value("FileSystemBaseUrl") + "/kfs/" + testsupport::kUser;
    // This user has no root row in the store. The folder is looked for under the user set here, so
    // creating "Pixel" must leave no row behind.
    KAccountSettings::SetUsername(std::string("someone"));
    app->createDeviceFolder("Pixel");
    EXPECT_FALSE(KFS::getFile(platform::Config::value("FileSystemBaseUrl") + "/kfs/someone/Pixel", *ctx));
    KAccountSettings::SetUsername(std::string(testsupport::kUser));
    // Now the current user has a root row, which is what the device folder needs as its parent.
    auto root = cachedRoot(0);
    app->createDeviceFolder("Pixel 7");
    auto device = KFS::getFile(base + "/Pixel 7", *ctx);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->kindOfFile(), 0);
    // The new row is linked to the stored root object itself, besides having a path below it.
    EXPECT_EQ(device->get(File::kParent), root);
}

}  // namespace
