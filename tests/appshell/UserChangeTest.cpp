// A change of user leaves nothing of the previous account: every kind of request of the
// first user is held by the service while the first user leaves (menu logout or forced
// logout), then let go while the login screen is up or once the second user has signed
// in. Its reply reaches no row, cache, setting, file or screen (neither the login screen
// nor the second user's), and nothing of the first user's is sent with the second
// user's credentials. A file handed over while the login screen is up survives the
// change; a copy that has gone is reported, never uploaded in a loop.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "AppShellFixture.h"
#include "client/KAccountSettings.h"
#include "client/KDeviceSettings.h"
#include "client/KFTP.h"
#include "client/KSettings.h"
#include "client/KWebRequests.h"
#include "client/KftpState.h"
#include "files/CurrentListing.h"
#include "files/KFileDownloadCache.h"
#include "files/KThumbnailLoader.h"
#include "files/SharedFolder.h"
#include "files/UploadRows.h"
#include "numberlogin/LoginViewController.h"
#include "platform/Environment.h"
#include "platform/Http.h"
#include "platform/Notifications.h"
#include "platform/PhotoLibrary.h"
#include "platform/Url.h"
#include "platform/UserDefaults.h"
#include "platform/ui/Alerts.h"
#include "platform/ui/Content.h"
#include "platform/ui/Driver.h"
#include "support/Photos.h"
#include "upload/AssetRecords.h"
#include "upload/AssetUtil.h"
#include "upload/Uploader.h"
#include "viewcontrollers/KAppDelegate.h"
#include "viewcontrollers/MenuViewController.h"

using namespace kavlo;
namespace fs = std::filesystem;
using fakeservice::Host;

namespace {

constexpr const char* kSecondUser = "user2";
constexpr const char* kSecondPassword = "second1";

// Hears a POST's end.
struct PostReceiver : KFTPPostReceivingDelegate {
    int calls = 0;
    int cancels = 0;  // ends as cancelled (-999)
    void receiverPostRequestCompleted(const std::shared_ptr<KPostRequest>&, const platform::OptError& e) override {
        ++calls;
        if (e && e->is(platform::Error::kURLDomain, platform::Error::kCancelled)) ++cancels;
    }
    // A POST of the previous account ends for its receiver once, as cancelled: nothing of
    // its reply reaches it.
    bool endedOnceAsCancelled() const { return calls == 1 && cancels == 1; }
};

struct ThumbReceiver : KThumbnailLoaded {
    int calls = 0;
    void receivedImage(const std::shared_ptr<const ThumbnailImage>&, const std::string&, int) override { ++calls; }
};

// Whether any file below the folder holds exactly this content.
bool anyFileHolds(const std::string& folder, const std::string& content) {
    std::error_code ec;
    if (!fs::exists(folder, ec)) return false;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file(ec) || it->file_size(ec) != content.size()) continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        if (s.str() == content) return true;
    }
    return false;
}

class UserChangeTest : public testsupport::AppShellFixture {
protected:
    void SetUp() override {
        AppShellFixture::SetUp();
        ASSERT_TRUE(fake->addAccount(kSecondUser, kSecondPassword));
        ASSERT_TRUE(fake->addDevice(std::string("/") + kSecondUser + "/Tablet", "PC"));
        fake->addDevice("/user1/Laptop", "PC");
        fake->addMountPoint("/user1/Laptop/C");
        notesMd5 = fake->addFile("/user1/Laptop/C/notes.txt", {kNotes});
        photoMd5 = fake->addFile("/user1/Laptop/C/beach.jpg", {testsupport::makeJpeg(std::nullopt)});
        fake->addFile("/user1/Laptop/C/old.txt", {"old\n"});
        fake->shareFolder("/user1/Laptop/C", {"friend"}, "C");
    }
    void TearDown() override {
        fake->release();
        AppShellFixture::TearDown();
    }

    void launchSignedIn() {
        AppShellFixture::launchSignedIn();
        copy = app->applicationUploadCacheDirectory() + "/camera-0123456789abcdef.jpg";
        settle();
    }
    // Logged in once the account root is the user's.
    void logIn(const std::string& user, const std::string& password) {
        AppShellFixture::logIn(user, password);
        ASSERT_TRUE(runUntil([&] { return app->backup()->Root && app->backup()->Root->fileName() == user; }));
        settle();
    }
    // Lets whatever is on its way arrive.
    void settle(std::chrono::milliseconds quiet = std::chrono::milliseconds(400)) {
        runUntil([] { return false; }, quiet);
    }
    File::Ptr rowOf(const std::string& kfsPath) { return KFS::getFile(remote(kfsPath), *app->managedObjectContext()); }
    // The list screen of the Laptop's C, listed.
    std::shared_ptr<RootViewController> laptopScreen() {
        auto laptop = KFS::getOrCreateFile(remote("/user1/Laptop/C"), *app->managedObjectContext());
        laptop->setKindOfFile(kKindMountPoint);
        EXPECT_TRUE(laptop);
        if (!laptop) return nullptr;
        auto screen = RootViewController::initWithFile(laptop, app->managedObjectContext(), false);
        screen->getUpdate();
        EXPECT_TRUE(runUntil([&] { return rowOf("/user1/Laptop/C/notes.txt") && rowOf("/user1/Laptop/C/old.txt"); }));
        settle();
        return screen;
    }

    // Hands a file over into Sync, as the chooser's "Upload here" does.
    void handOverIntoSync(const std::string& name, const std::string& content) {
        const std::string source = platform::Sandbox::root() + "/" + name;
        ASSERT_TRUE(testsupport::writeFile(source, content));
        ASSERT_TRUE(app->openURL(platform::Url::fileUrl(source).absoluteString()));
        ASSERT_TRUE(runUntil([&] { return app->choseFolderViewController() != nullptr; }));
        app->revealController()->presentedViewController()->dismissViewController(false);
        app->HandleFolderChoiceForUrl(*app->launchURL, remote("/user1/Kavlo/Sync"), false, std::nullopt);
    }
    // Hands one file over into Sync and waits until its first try has had its answer (the
    // tests refuse it) and nothing of it is on the wire: the one upload waits to be tried again.
    void handOverTriedOnce(const std::string& name, const std::string& content) {
        ASSERT_NO_FATAL_FAILURE(handOverIntoSync(name, content));
        ASSERT_TRUE(runUntil([&] {
            auto e = Uploader::engine();
            return e->Uploads.size() == 1 && e->RunningUploads.empty() && e->RunningPosts.empty() &&
                   !fake->requests(Host::Upload).empty();
        }));
    }
    // Log Out with the first user's uploads waiting, the second user in and out, then
    // `meanwhile`, and the first user back.
    void awayAndBack(const std::function<void()>& meanwhile) {
        ui::Driver d;
        app->menuController()->confirmLogout();
        d.settle();
        ASSERT_TRUE(d.answerAlert("Log Out")) << d.lastError();
        ASSERT_TRUE(runUntil([&] { return app->loginView() != nullptr; }));
        logIn(kSecondUser, kSecondPassword);
        app->menuController()->LogoutBlock()();
        ASSERT_TRUE(runUntil([&] { return app->loginView() && app->loginView()->presentingViewController(); }));
        meanwhile();
        logIn(testsupport::kUser, testsupport::kPassword);
    }
    // The names of the Sync screen's children, and whether the table draws as many rows.
    std::vector<std::string> syncRows() {
        std::vector<std::string> names;
        auto sync = app->kavlocloud();
        if (!sync || !sync->Root) return names;
        for (const auto& c : sync->Root->visibleChildren()) names.push_back(c->fileName());
        std::sort(names.begin(), names.end());
        if (sync->isViewLoaded()) {
            EXPECT_EQ(sync->tableView()->numberOfRows(0), static_cast<int>(names.size()));
        }
        return names;
    }

    // A photo taken with the camera (not the one the service holds), its upload held by
    // the service.
    void cameraPhotoHeld() {
        fake->addFault({.host = Host::Upload, .kind = "upload", .hold = true});
        ASSERT_TRUE(testsupport::writeFile(copy, jpeg));
        auto node = KFS::getOrCreateFile(remote("/user1/Laptop/C/IphoneImage.jpg"), *app->managedObjectContext());
        node->setKindOfFile(kKindFile);
        Uploader::startUploadWithLocal(
            {node, copy, std::chrono::system_clock::from_time_t(1451642400), static_cast<std::int64_t>(jpeg.size())});
        ASSERT_TRUE(runUntil([&] { return fake->heldCount() == 1; }, std::chrono::seconds(20)));
    }

    static constexpr const char* kNotes = "notes of the first user\n";
    const std::string jpeg = testsupport::makeJpeg(std::string("2020:02:02 10:20:30"));
    std::string copy;  // the camera photo's copy, once the app has its upload cache
    std::string notesMd5, photoMd5;
};

TEST_F(UserChangeTest, NoReplyOfThePreviousAccountReachesTheNextUser) {
    struct Kind {
        const char* name;
        fakeservice::Fault hold;
        std::function<void()> ask;    // the first user's request
        std::function<void()> check;  // after the reply was let go, the second user signed in
        bool atLeave = false;         // work with no request to hold: asked as the user leaves
    };
    struct Change {
        const char* name;
        std::function<void()> leave;  // the first user leaves
        bool posted;                  // the leaving runs on a later turn of the main loop
        bool releaseBeforeLogin;      // the held replies come while the login screen is up
    };
    const Change changes[] = {
        {"menu logout, let go after the next login", [&] { app->menuController()->LogoutBlock()(); }, false, false},
        {"forced logout, let go after the next login", [&] { app->logout(); }, true, false},
        {"menu logout, let go before the next login", [&] { app->menuController()->LogoutBlock()(); }, false, true},
        {"forced logout, let go before the next login", [&] { app->logout(); }, true, true},
    };

    std::shared_ptr<RootViewController> screen;
    std::shared_ptr<PostReceiver> deleted, created;
    std::shared_ptr<ThumbReceiver> thumbs, cachedThumbs;
    const ThumbKey cachedKey("0123456789abcdef0123456789abcdef", remote("/user1/Laptop/C/cached.jpg"), 10);
    std::map<std::string, std::shared_ptr<PostReceiver>> posted;
    std::optional<SharedFolderRows> listed;
    bool listAnswered = false;
    std::string cameraPath;
    const std::string kSentinel = "https://photos.example/second/";

    const std::vector<Kind> kinds = {
        {"download for a preview",
         {.host = Host::Download, .kind = "bin", .times = 1, .hold = true},
         [&] { screen->openFileIn(rowOf("/user1/Laptop/C/notes.txt"), true); },
         [&] {
             EXPECT_FALSE(ui::DocumentInteractionController::current());
             EXPECT_TRUE(KFileDownloadCache::instance()->Checksums().empty());
             EXPECT_FALSE(anyFileHolds(KFileDownloadCache::RootDirectory(), kNotes));
             EXPECT_FALSE(anyFileHolds(platform::Sandbox::root(), kNotes));
         }},
        {"thumbnail",
         {.host = Host::Download, .kind = "thumb", .times = 1, .hold = true},
         [&] {
             thumbs = std::make_shared<ThumbReceiver>();
             KThumbnailLoader::instance()->loadImage(ThumbKey(photoMd5, remote("/user1/Laptop/C/beach.jpg"), 10), 32,
                                                     thumbs);
         },
         [&] {
             EXPECT_EQ(thumbs->calls, 0);
             std::error_code ec;
             const auto dir = KThumbnailCache::RootDirectory();
             if (!fs::exists(dir, ec)) return;
             for (const auto& e : fs::recursive_directory_iterator(dir, ec))
                 EXPECT_FALSE(e.is_regular_file()) << e.path();
         }},
        {"thumbnail from the disk cache",
         {},
         [&] {
             // Read and decoded on the pool: the image comes back after the user has left.
             cachedThumbs = std::make_shared<ThumbReceiver>();
             KThumbnailLoader::instance()->loadImage(cachedKey, 32, cachedThumbs);
         },
         [&] {
             EXPECT_EQ(cachedThumbs->calls, 0);
             EXPECT_FALSE(KThumbnailLoader::instance()->image(cachedKey, 32));
         },
         true},
        {"shared-folder list",
         {.host = Host::Web, .kind = "listFolderShares", .times = 1, .hold = true},
         [&] {
             KFTP::instance().GETSharedFolderListwithBlock(
                 [&](const std::optional<SharedFolderRows>& rows, const platform::OptError&) {
                     listAnswered = true;
                     listed = rows;
                 });
         },
         [&] {
             EXPECT_FALSE(listAnswered && listed && !listed->empty());
             auto rows = SharedFolderList::GetSharedFoldersFromContext(*app->managedObjectContext());
             ASSERT_TRUE(rows);
             for (const auto& f : *rows) EXPECT_EQ(f->path().find("/user1"), std::string::npos) << f->path();
             EXPECT_FALSE(SharedFolderList::MatchesSharedFolder(remote("/user1/Laptop/C")));
         }},
        {"delete to the Trash",
         {.host = Host::Upload, .kind = "dl", .times = 1, .hold = true},
         [&] {
             deleted = std::make_shared<PostReceiver>();
             KFTP::instance().POSTPath(remote("/user1/Laptop/C/old.txt"), KFTPDeleteFileToTrash,
                                       {{"dl", platform::Value::text("true")}}, deleted);
         },
         [&] { EXPECT_TRUE(deleted->endedOnceAsCancelled()) << deleted->calls; }},
        {"create a folder",
         {.host = Host::Upload, .kind = "mkDir", .times = 1, .hold = true},
         [&] {
             created = std::make_shared<PostReceiver>();
             KFTP::instance().POSTPath(remote("/user1/Laptop/C/New folder"), KFTPCreateFolder,
                                       {{"mkDir", platform::Value::text("true")}}, created);
         },
         [&] { EXPECT_TRUE(created->endedOnceAsCancelled()) << created->calls; }},
        // At most six POSTs run at once: the last of these waits in the queue, and must
        // never be sent.
        {"the other POST operations",
         {.host = Host::Upload, .method = "POST", .path = "/kfs/user1/Laptop/C/op*", .times = 4, .hold = true},
         [&] {
             const std::pair<std::uint64_t, const char*> ops[] = {{KFTPDeleteFolderToTrash, "dlDir"},
                                                                  {KFTPRestoreFolder, "rsDir"},
                                                                  {KFTPRestoreFile, "rs"},
                                                                  {KFTPRemoveFile, "rm"},
                                                                  {KFTPRemoveFolder, "rmDir"}};
             for (const auto& [type, key] : ops) {
                 posted[key] = std::make_shared<PostReceiver>();
                 KFTP::instance().POSTPath(remote(std::string("/user1/Laptop/C/op ") + key), type,
                                           {{key, platform::Value::text("true")}}, posted[key]);
             }
         },
         [&] {
             for (const auto& [key, receiver] : posted)
                 EXPECT_TRUE(receiver->endedOnceAsCancelled()) << key << " " << receiver->calls;
         }},
        {"settings usage",
         {.host = Host::FileSystem, .path = "/kfs/user1", .times = 1, .hold = true},
         [&] { app->settings()->doRefresh(); },
         [&] { EXPECT_NE(KAccountSettings::AccountUsage().value_or(-1), 4242); }},
        {"links and photos address",
         {.host = Host::Web, .kind = "linksByUsername", .times = 2, .hold = true},
         [&] {
             app->settings()->loadLinks();
             GetLinksForUser::loadPhotosUrl();
         },
         [&] { EXPECT_EQ(KAccountSettings::photosUrl().value_or(""), kSentinel); }},
        {"camera-upload hand-over",
         {},
         [&] { cameraPath = ListedAsset::RemotePathForName("IMG_0001.JPG"); },
         [&] {
             auto asset = std::make_shared<ListedAsset>();
             asset->Name = "IMG_0001.JPG";
             asset->Size = 100;
             asset->remotePath = cameraPath;
             AUSimpleUploader::sharedUploader()->QueueCreated({asset});
             EXPECT_EQ(uploaderRows(), 0u);
         }},
    };

    fake->setUsage("user1", 4242);
    launchSignedIn();
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        if (app->backup()->Root->fileName() != testsupport::kUser) {
            app->menuController()->LogoutBlock()();
            logIn(testsupport::kUser, testsupport::kPassword);
        }
        screen = laptopScreen();
        ASSERT_TRUE(screen);
        ASSERT_GT(rowsOf(testsupport::kUser), 0u);
        KDeviceSettings::setAutoUploadDeviceName("Phone");
        std::size_t heldWanted = 0;
        std::vector<int> faults;
        for (const auto& k : kinds) {
            if (!k.hold.hold) continue;
            faults.push_back(fake->addFault(k.hold));
            heldWanted += static_cast<std::size_t>(k.hold.times);
        }
        for (const auto& k : kinds)
            if (!k.atLeave) k.ask();
        ASSERT_TRUE(fake->waitForHeld(heldWanted, std::chrono::seconds(20))) << fake->heldCount();
        fake->clearRequests();
        const auto jpeg = testsupport::makeJpeg(std::nullopt);
        KThumbnailLoader::instance()->updateImageData(cachedKey, 32, platform::Bytes(jpeg.begin(), jpeg.end()));

        // The disk-cache read is asked in the same turn as the leaving takes effect.
        auto askAtLeave = [&] {
            for (const auto& k : kinds)
                if (k.atLeave) k.ask();
        };
        if (!change.posted) askAtLeave();
        change.leave();
        if (change.posted) askAtLeave();
        ASSERT_TRUE(runUntil([&] { return app->loginView() != nullptr; }));
        auto letGo = [&] {
            fake->release();
            for (int id : faults) fake->removeFault(id);
            settle(std::chrono::milliseconds(1500));
        };
        if (change.releaseBeforeLogin) {
            letGo();
            // The signed-out app still shows the login screen, with nothing drawn over it.
            ASSERT_TRUE(app->loginView());
            EXPECT_TRUE(app->loginView()->presentingViewController());
            EXPECT_FALSE(ui::DocumentInteractionController::current());
        }
        logIn(kSecondUser, kSecondPassword);
        // The second user's own photos address comes first (its login asks for it): the
        // sentinel stands for it, so that only a reply of the first user could change it.
        ASSERT_TRUE(runUntil([&] {
            for (const auto& r : fake->requests(Host::Web))
                if (r.kind == "linksByUsername" && r.path.size() >= std::strlen(kSecondUser) &&
                    r.path.compare(r.path.size() - std::strlen(kSecondUser), std::string::npos, kSecondUser) == 0)
                    return true;
            return false;
        }));
        settle();
        KAccountSettings::setPhotosUrl(kSentinel);
        if (!change.releaseBeforeLogin) letGo();

        EXPECT_EQ(rowsOf(testsupport::kUser), 0u);
        EXPECT_FALSE(ui::AlertCenter::shared().visible());
        for (const auto& k : kinds) {
            SCOPED_TRACE(k.name);
            k.check();
        }
        // Nothing of the first account went out with the second account's credentials.
        for (const auto& r : fake->requests())
            EXPECT_FALSE(r.user == kSecondUser && r.path.find("/user1") != std::string::npos) << r.path;
        ui::AlertCenter::shared().clear();
    }
}

}  // namespace

TEST_F(UserChangeTest, AFileHandedOverWhileTheLoginScreenIsUpIsOfferedToWhoeverSignsIn) {
    struct Case {
        const char* name;
        const char* user;
        const char* password;
    };
    const Case cases[] = {{"another user", kSecondUser, kSecondPassword},
                          {"the same user", testsupport::kUser, testsupport::kPassword}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        launchSignedIn();
        if (app->backup()->Root->fileName() != testsupport::kUser) {
            app->menuController()->LogoutBlock()();
            logIn(testsupport::kUser, testsupport::kPassword);
        }
        app->menuController()->LogoutBlock()();
        ASSERT_TRUE(runUntil([&] { return app->loginView() != nullptr; }));
        const std::string source = platform::Sandbox::root() + "/report.pdf";
        ASSERT_TRUE(testsupport::writeFile(source, "quarterly"));
        ASSERT_TRUE(app->openURL(platform::Url::fileUrl(source).absoluteString()));
        EXPECT_FALSE(app->choseFolderViewController());
        logIn(c.user, c.password);
        ASSERT_TRUE(runUntil([&] { return app->choseFolderViewController() != nullptr; }));
        ASSERT_TRUE(app->launchURL);
        auto copy = platform::Url::parse(*app->launchURL)->fileSystemPath();
        EXPECT_TRUE(fs::exists(copy)) << copy;
        EXPECT_FALSE(ui::AlertCenter::shared().visible());
        app->HandleFolderChoiceForUrl(*app->launchURL, std::nullopt, true, std::nullopt);
        app.reset();
    }
}

// A hand-over the service could not take yet, then Log Out (the alert says it uploads at
// the next login), another account logs in and out, and the first user logs in again: the
// file uploads then, for its own account, once; nothing of it goes with the other account.
TEST_F(UserChangeTest, AHandOverPendingAtAUserChangeUploadsWhenItsOwnUserSignsInAgain) {
    launchSignedIn();
    app->applicationDidBecomeActive();  // the manual uploader runs while the app is active
    // The service takes nothing of the first user's for now.
    const int refused = fake->addFault({.host = Host::Upload, .path = "/kfs/user1/*", .status = 503});
    const std::string source = platform::Sandbox::root() + "/report.pdf";
    ASSERT_TRUE(testsupport::writeFile(source, "quarterly"));
    ASSERT_TRUE(app->openURL(platform::Url::fileUrl(source).absoluteString()));
    ASSERT_TRUE(runUntil([&] { return app->choseFolderViewController() != nullptr; }));
    const auto sync = remote("/user1/Kavlo/Sync");
    app->revealController()->presentedViewController()->dismissViewController(false);
    app->HandleFolderChoiceForUrl(*app->launchURL, sync, false, std::nullopt);
    ASSERT_TRUE(
        runUntil([&] { return Uploader::engine()->Uploads.size() == 1 && !fake->requests(Host::Upload).empty(); }));

    ui::Driver d;
    app->menuController()->confirmLogout();
    d.settle();
    auto alert = ui::AlertCenter::shared().visible();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->alertMessage().rfind("1 file has not been uploaded yet.", 0), 0u) << alert->alertMessage();
    ASSERT_TRUE(d.answerAlert("Log Out")) << d.lastError();
    ASSERT_TRUE(runUntil([&] { return app->loginView() != nullptr; }));
    logIn(kSecondUser, kSecondPassword);
    EXPECT_TRUE(Uploader::engine()->Uploads.empty()) << "the other account's queue holds nothing of it";
    app->menuController()->LogoutBlock()();
    ASSERT_TRUE(runUntil([&] { return app->loginView() && app->loginView()->presentingViewController(); }));

    // Meanwhile another device of the first user puts a file of that name there: the kept
    // file is named again when it goes, and replaces nothing.
    ASSERT_FALSE(fake->addFile("/user1/Kavlo/Sync/report.pdf", {"the other device's"}).empty());
    fake->removeFault(refused);
    logIn(testsupport::kUser, testsupport::kPassword);
    ASSERT_TRUE(runUntil([&] { return fake->content("/user1/Kavlo/Sync/report(1).pdf").has_value(); },
                         std::chrono::seconds(60)));
    EXPECT_EQ(*fake->content("/user1/Kavlo/Sync/report(1).pdf"), "quarterly");
    ASSERT_TRUE(runUntil([&] { return Uploader::engine()->Uploads.empty(); }));
    EXPECT_EQ(*fake->content("/user1/Kavlo/Sync/report.pdf"), "the other device's");
    EXPECT_EQ(fake->node("/user1/Kavlo/Sync/report.pdf")->revisions.size(), 1u);
    EXPECT_EQ(fake->node("/user1/Kavlo/Sync/report(1).pdf")->revisions.size(), 1u);
    for (const auto& r : fake->requests(Host::Upload)) EXPECT_NE(r.user, kSecondUser) << r.target;
    EXPECT_FALSE(fake->node(std::string("/") + kSecondUser + "/Kavlo/Sync/report.pdf"));
}

// A kept hand-over whose body reached the service while its reply was lost (the service
// stored it and answered 503): Log Out, another user in and out, the owner back. The
// service holds its content under its name: it is done, and never sent as report(1).pdf.
TEST_F(UserChangeTest, AKeptHandOverTheServiceStoredIsDoneOnceWhenItsOwnerIsBack) {
    launchSignedIn();
    app->applicationDidBecomeActive();
    const int lost = fake->addFault(
        {.host = Host::Upload, .path = "/kfs/user1/*", .kind = "upload", .status = 503, .passThrough = true});
    handOverIntoSync("report.pdf", "quarterly");
    ASSERT_TRUE(runUntil([&] {
        auto e = Uploader::engine();
        return fake->content("/user1/Kavlo/Sync/report.pdf") == "quarterly" && e->Uploads.size() == 1 &&
               e->RunningUploads.empty();
    }));
    awayAndBack([&] {
        fake->removeFault(lost);
        fake->clearRequests();
    });
    ASSERT_TRUE(runUntil([&] { return Uploader::engine()->Uploads.empty(); }));
    settle();
    EXPECT_EQ(fake->content("/user1/Kavlo/Sync/report.pdf"), "quarterly");
    EXPECT_FALSE(fake->node("/user1/Kavlo/Sync/report(1).pdf"));
    EXPECT_EQ(fake->list("/user1/Kavlo/Sync").size(), 1u);
    for (const auto& r : fake->requests(Host::Upload)) EXPECT_NE(r.kind, "upload") << r.target;
    auto row = rowOf("/user1/Kavlo/Sync/report.pdf");
    ASSERT_TRUE(row);
    EXPECT_FALSE(rowOf("/user1/Kavlo/Sync/report(1).pdf"));
}

// A kept hand-over queued again when its owner is back, while another device put a node
// of its name into Sync meanwhile: nothing, a file, a folder, a folder whose name differs
// only in letter case, a file in the Trash. That node keeps its name and its row; the
// kept file reaches the service once, under a free name, and the Sync screen draws every
// child of Sync without a pull.
TEST_F(UserChangeTest, AKeptHandOverTakesAFreeNameBesideWhatAnotherDevicePutThereMeanwhile) {
    enum class Taker { Nothing, File, Folder, OtherCaseFolder, FileInTrash };
    const Taker takers[] = {Taker::Nothing, Taker::File, Taker::Folder, Taker::OtherCaseFolder, Taker::FileInTrash};
    launchSignedIn();
    app->applicationDidBecomeActive();
    std::vector<std::string> expected;  // Sync's visible children
    int n = 0;
    for (const auto taker : takers) {
        const std::string wanted = "report" + std::to_string(++n) + ".pdf";
        const std::string upper = "REPORT" + std::to_string(n) + ".PDF";
        const std::string freeName = "report" + std::to_string(n) + "(1).pdf";
        const std::string sync = "/user1/Kavlo/Sync/";
        SCOPED_TRACE(wanted);
        const int refused = fake->addFault({.host = Host::Upload, .path = "/kfs/user1/*", .status = 503});
        fake->clearRequests();
        ASSERT_NO_FATAL_FAILURE(handOverTriedOnce(wanted, "mine " + std::to_string(n)));
        std::string other;  // a visible child of that name, "" when none
        awayAndBack([&] {
            fake->removeFault(refused);
            switch (taker) {
                case Taker::Nothing:
                    break;
                case Taker::File:
                    ASSERT_FALSE(fake->addFile(sync + wanted, {"the other device's"}).empty());
                    other = wanted;
                    break;
                case Taker::Folder:
                    ASSERT_TRUE(fake->addFolder(sync + wanted));
                    other = wanted;
                    break;
                case Taker::OtherCaseFolder:
                    ASSERT_TRUE(fake->addFolder(sync + upper));
                    other = upper;
                    break;
                case Taker::FileInTrash:
                    ASSERT_FALSE(fake->addFile(sync + wanted, {.content = "trashed", .deleted = true}).empty());
                    break;
            }
            fake->clearRequests();
        });
        ASSERT_TRUE(runUntil([&] { return Uploader::engine()->Uploads.empty(); }, std::chrono::seconds(60)));
        settle();
        const std::string name = taker == Taker::Nothing ? wanted : freeName;
        EXPECT_EQ(fake->content(sync + name), "mine " + std::to_string(n));
        std::size_t bodies = 0;
        for (const auto& r : fake->requests(Host::Upload)) {
            if (r.kind != "upload" && r.kind != "cphash") continue;
            EXPECT_EQ(fs::path(r.path).filename().string(), name) << r.kind << " " << r.path;
            bodies += r.kind == "upload";
        }
        EXPECT_EQ(bodies, 1u);
        if (taker != Taker::Nothing) {
            auto node = rowOf(sync + (other.empty() ? wanted : other));
            ASSERT_TRUE(node);
            EXPECT_EQ(node->fileName(), other.empty() ? wanted : other);
            EXPECT_EQ(node->kindOfFile(),
                      taker == Taker::File || taker == Taker::FileInTrash ? kKindFile : kKindFolder);
            EXPECT_EQ(node->deleted(), taker == Taker::FileInTrash);
        }
        expected.push_back(name);
        if (!other.empty()) expected.push_back(other);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(syncRows(), expected);
    }
}

// A hand-over into Sync whose pre-check is on its way at a menu logout. While nobody is
// signed in another device puts its own report.pdf into Sync, or nobody does, and the
// pre-check's reply comes. The same account back: the file is named against Sync as it is
// then and reaches the service once; the other device's report.pdf stays as it was.
TEST_F(UserChangeTest, AHandOverWhosePreCheckWasOnItsWayAtALogoutIsNamedAgainAtTheNextSignIn) {
    struct Case {
        const char* name;
        bool otherDevicePutsOne;
        const char* stored;  // where the hand-over ends
    };
    const Case cases[] = {{"another device put one", true, "report(1).pdf"}, {"nobody did", false, "report.pdf"}};
    const std::string sync = "/user1/Kavlo/Sync";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        launchSignedIn();
        app->applicationDidBecomeActive();
        const int held = fake->addFault({.host = Host::Upload, .kind = "cphash", .times = 1, .hold = true});
        ASSERT_NO_FATAL_FAILURE(handOverIntoSync("report.pdf", "quarterly"));
        ASSERT_TRUE(runUntil([&] { return fake->heldCount() == 1; }, std::chrono::seconds(20)));
        app->menuController()->LogoutBlock()();
        ASSERT_TRUE(runUntil([&] { return app->loginView() != nullptr; }));

        if (c.otherDevicePutsOne) {
            ASSERT_FALSE(fake->addFile(sync + "/report.pdf", {"the other device's"}).empty());
        }
        fake->release();
        fake->removeFault(held);
        ASSERT_TRUE(runUntil([&] {
            for (const auto& r : fake->requests(Host::Upload))
                if (r.kind == "cphash") return true;
            return false;
        }));
        settle();
        fake->clearRequests();

        logIn(testsupport::kUser, testsupport::kPassword);
        ASSERT_TRUE(runUntil([&] { return Uploader::engine()->Uploads.empty(); }, std::chrono::seconds(60)));
        settle();
        auto mine = fake->node(sync + "/" + c.stored);
        ASSERT_TRUE(mine);
        EXPECT_EQ(mine->revisions.size(), 1u);
        EXPECT_EQ(fake->content(sync + "/" + c.stored), "quarterly");
        std::size_t bodies = 0;
        for (const auto& r : fake->requests(Host::Upload)) {
            if (r.kind != "upload" && r.kind != "cphash") continue;
            EXPECT_EQ(fs::path(r.path).filename().string(), c.stored) << r.kind << " " << r.path;
            bodies += r.kind == "upload";
        }
        EXPECT_EQ(bodies, 1u);
        if (c.otherDevicePutsOne) {
            auto theirs = fake->node(sync + "/report.pdf");
            ASSERT_TRUE(theirs);
            EXPECT_EQ(theirs->revisions.size(), 1u);
            EXPECT_EQ(fake->content(sync + "/report.pdf"), "the other device's");
        }
        EXPECT_EQ(fake->list(sync).size(), c.otherDevicePutsOne ? 2u : 1u);
        // The next case starts from an empty Sync.
        for (const auto& n : fake->list(sync)) ASSERT_TRUE(fake->remove(n.kfsPath));
        app.reset();
    }
}

// A second hand-over of one name while a kept one waits to be tried again: each has a
// path of its own, both reach the service, nothing of either is deleted, and the Sync
// screen draws both rows (the kept one's from the moment it is queued again).
TEST_F(UserChangeTest, ASecondHandOverOfOneNameWhileAKeptOneWaitsLeavesBothToReachTheService) {
    launchSignedIn();
    app->applicationDidBecomeActive();
    const int refused = fake->addFault({.host = Host::Upload, .path = "/kfs/user1/*", .status = 503});
    ASSERT_NO_FATAL_FAILURE(handOverTriedOnce("report.pdf", "quarterly"));
    awayAndBack([] {});
    // Back in, the kept one is queued again and refused again: it waits for its retry.
    ASSERT_TRUE(runUntil([&] {
        auto e = Uploader::engine();
        return e->Uploads.size() == 1 && e->refusal(e->Uploads.begin()->first) && e->RunningUploads.empty() &&
               e->RunningPosts.empty();
    }));
    settle();
    EXPECT_EQ(syncRows(), std::vector<std::string>{"report.pdf"});
    handOverIntoSync("report.pdf", "annual");
    ASSERT_TRUE(runUntil([&] { return Uploader::engine()->Uploads.size() == 2; }));
    fake->removeFault(refused);
    ASSERT_TRUE(runUntil([&] { return Uploader::engine()->Uploads.empty(); }, std::chrono::seconds(60)));
    settle();
    std::multiset<std::string> stored;
    for (const auto& name : {"report.pdf", "report(1).pdf"})
        if (auto c = fake->content(std::string("/user1/Kavlo/Sync/") + name)) stored.insert(*c);
    EXPECT_EQ(stored, (std::multiset<std::string>{"annual", "quarterly"}));
    EXPECT_EQ(syncRows(), (std::vector<std::string>{"report(1).pdf", "report.pdf"}));
}

// A kill while a kept hand-over is queued again, once its entry is stored and before its
// kept folder went (the folder and its note, which records the copy queued, are still
// there at the next start): the next start removes only the kept folder; the file goes
// once, under one entry, never twice.
TEST_F(UserChangeTest, AKeptHandOverQueuedAgainJustBeforeAKillGoesOnceAtTheNextStart) {
    launchSignedIn();
    app->applicationDidBecomeActive();
    const int refused = fake->addFault({.host = Host::Upload, .path = "/kfs/user1/*", .status = 503});
    ASSERT_NO_FATAL_FAILURE(handOverTriedOnce("report.pdf", "quarterly"));
    const std::string kept = platform::Sandbox::caches() + "/keptuploads";
    const std::string aside = platform::Sandbox::root() + "/kept-aside";
    awayAndBack([&] {
        std::error_code ec;
        fs::copy(kept, aside, fs::copy_options::recursive, ec);
        ASSERT_FALSE(ec) << ec.message();
    });
    ASSERT_TRUE(runUntil([&] { return Uploader::engine()->Uploads.size() == 1; }));
    settle();
    // What a kill just before the kept folder's removal leaves: the folder, its note naming
    // the copy the stored entry uploads.
    const auto entry = Uploader::engine()->Uploads.begin()->second;
    std::error_code ec;
    fs::copy(aside, kept, fs::copy_options::recursive, ec);
    ASSERT_FALSE(ec) << ec.message();
    std::size_t notes = 0;
    for (const auto& folder : fs::directory_iterator(kept)) {
        platform::Value::Dict note;
        std::ifstream in(folder.path() / "kept.json");
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_TRUE(platform::valueDictFromJson(text, note));
        note["copy"] = platform::Value::text(entry->localPath());
        ASSERT_TRUE(testsupport::writeFile((folder.path() / "kept.json").string(), platform::valueDictToJson(note)));
        ++notes;
    }
    ASSERT_EQ(notes, 1u);

    // The next start, signed in as the owner: nothing is queued twice.
    app.reset();
    launchSignedIn();
    app->applicationDidBecomeActive();
    settle();
    EXPECT_EQ(Uploader::engine()->Uploads.size(), 1u);
    EXPECT_TRUE(fs::is_empty(kept, ec));
    fake->removeFault(refused);
    fake->clearRequests();
    ASSERT_TRUE(runUntil([&] { return Uploader::engine()->Uploads.empty(); }, std::chrono::seconds(60)));
    settle();
    EXPECT_EQ(fake->content("/user1/Kavlo/Sync/report.pdf"), "quarterly");
    EXPECT_EQ(fake->list("/user1/Kavlo/Sync").size(), 1u);
    std::size_t bodies = 0;
    for (const auto& r : fake->requests(Host::Upload)) bodies += r.kind == "upload";
    EXPECT_EQ(bodies, 1u);
}

TEST_F(UserChangeTest, ACopyThatHasGoneIsReportedAndNeverUploadedInALoop) {
    launchSignedIn();
    // A hand-over whose copy is gone by the time the chooser would show.
    app->menuController()->LogoutBlock()();
    ASSERT_TRUE(runUntil([&] { return app->loginView() != nullptr; }));
    const std::string source = platform::Sandbox::root() + "/gone.pdf";
    ASSERT_TRUE(testsupport::writeFile(source, "gone"));
    ASSERT_TRUE(app->openURL(platform::Url::fileUrl(source).absoluteString()));
    ASSERT_TRUE(app->launchURL);
    fs::remove(platform::Url::parse(*app->launchURL)->fileSystemPath());
    logIn(kSecondUser, kSecondPassword);
    ASSERT_TRUE(runUntil([&] { return ui::AlertCenter::shared().visible() != nullptr; }));
    EXPECT_NE(ui::AlertCenter::shared().visible()->alertMessage().find("gone.pdf"), std::string::npos);
    EXPECT_FALSE(app->choseFolderViewController());
    ASSERT_TRUE(ui::AlertCenter::shared().answer(0));

    // A queued upload whose local file has gone ends with a message, once.
    fake->clearRequests();
    const std::string missing = app->applicationUploadCacheDirectory() + "/missing.txt";
    auto node = KFS::getOrCreateFile(remote(std::string("/") + kSecondUser + "/Tablet/missing.txt"),
                                     *app->managedObjectContext());
    node->setKindOfFile(2);
    Uploader::startUploadWithLocal({node, missing, std::chrono::system_clock::from_time_t(1451642400), 20});
    ASSERT_TRUE(runUntil([&] { return ui::AlertCenter::shared().visible() != nullptr; }));
    EXPECT_NE(ui::AlertCenter::shared().visible()->alertMessage().find("missing.txt"), std::string::npos);
    auto engine = Uploader::engine();
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->Uploads.count(node->remotePath()), 0u);
    EXPECT_TRUE(KftpState::sharedManager().isIdle(node->remotePath()));
    settle(std::chrono::milliseconds(300));
    std::size_t told = 0;
    for (const auto& a : ui::AlertCenter::shared().history())
        told += a->alertMessage().find("missing.txt") != std::string::npos;
    EXPECT_EQ(told, 1u);
    EXPECT_TRUE(fake->requests(Host::Upload).empty());
}

TEST_F(UserChangeTest, TheSameUserLoggingOutAndInAgainFinishesAManualUploadOnce) {
    launchSignedIn();
    const std::string file = app->applicationUploadCacheDirectory() + "/kept.txt";
    ASSERT_TRUE(testsupport::writeFile(file, "kept across the logout\n"));
    app->applicationDidBecomeActive();  // the manual uploader runs while the app is active
    int held = fake->addFault({.host = Host::Upload, .kind = "upload", .times = 1, .hold = true});
    auto node = KFS::getOrCreateFile(remote("/user1/Laptop/C/kept.txt"), *app->managedObjectContext());
    node->setKindOfFile(2);
    Uploader::startUploadWithLocal({node, file, std::chrono::system_clock::from_time_t(1451642400), 23});
    ASSERT_TRUE(runUntil([&] { return fake->heldCount() == 1; }, std::chrono::seconds(20)));
    app->menuController()->LogoutBlock()();
    logIn(testsupport::kUser, testsupport::kPassword);
    fake->release();
    fake->removeFault(held);
    ASSERT_TRUE(runUntil([&] { return fake->content("/user1/Laptop/C/kept.txt") == "kept across the logout\n"; }));
    ASSERT_TRUE(runUntil([&] { return Uploader::engine()->Uploads.empty(); }));
    settle();
    std::size_t uploads = 0;
    for (const auto& r : fake->requests(Host::Upload)) uploads += r.kind == "upload";
    EXPECT_EQ(uploads, 1u);
}

// A handed-over file the person removed while its pre-check was on its way (the removal
// waits for that reply) is not kept aside at a user change: when its account is back,
// nothing of it is queued or sent again.
TEST_F(UserChangeTest, AHandOverRemovedWhileItsPreCheckWasOnItsWayIsNotKeptForItsAccount) {
    launchSignedIn();
    app->applicationDidBecomeActive();
    const int held = fake->addFault({.host = Host::Upload, .kind = "cphash", .times = 1, .hold = true});
    ASSERT_NO_FATAL_FAILURE(handOverIntoSync("report.pdf", "quarterly"));
    ASSERT_TRUE(runUntil([&] { return fake->heldCount() == 1; }, std::chrono::seconds(20)));
    const auto path = Uploader::engine()->Uploads.begin()->first;
    Uploader::removeUpload(path);
    ASSERT_EQ(Uploader::engine()->tapAnswer(path), Uploader::TapAnswer::InHand);
    awayAndBack([&] {
        fake->release();
        fake->removeFault(held);
    });
    settle();
    EXPECT_TRUE(Uploader::engine()->Uploads.empty());
    EXPECT_FALSE(fake->node("/user1/Kavlo/Sync/report.pdf"));
    std::size_t bodies = 0;
    for (const auto& r : fake->requests(Host::Upload)) bodies += r.kind == "upload";
    EXPECT_EQ(bodies, 0u);
}

// The service stores a handed-over file and holds its reply; the person removes the file
// (the removal waits for that reply), logs out, and another account signs in and out
// before the person is back. The removal outlives the user change as a note for its
// account (no copy of the file stays): once the person is back, a listing tells that the
// service holds the file, and the person is told it was uploaded before it could be removed.
TEST_F(UserChangeTest, ARemovalInHandAtAUserChangeIsDecidedWhenItsAccountIsBack) {
    launchSignedIn();
    app->applicationDidBecomeActive();
    const int held = fake->addFault({.host = Host::Upload, .kind = "upload", .times = 1, .holdAfterServing = true});
    ASSERT_NO_FATAL_FAILURE(handOverIntoSync("report.pdf", "quarterly, removed"));
    ASSERT_TRUE(runUntil([&] { return fake->heldCount() == 1; }, std::chrono::seconds(20)));
    ASSERT_EQ(fake->content("/user1/Kavlo/Sync/report.pdf"), "quarterly, removed");
    const auto path = Uploader::engine()->Uploads.begin()->first;
    Uploader::removeUpload(path);
    ASSERT_EQ(Uploader::engine()->tapAnswer(path), Uploader::TapAnswer::InHand);
    const auto since = ui::AlertCenter::shared().history().size();
    awayAndBack([&] {
        fake->release();
        fake->removeFault(held);
    });
    ASSERT_TRUE(runUntil([] { return Uploader::engine()->Uploads.empty(); }, std::chrono::seconds(20)));
    settle();
    std::size_t said = 0;
    const auto history = ui::AlertCenter::shared().history();
    for (auto i = since; i < history.size(); ++i)
        said += history[i]->alertMessage() == "report.pdf was uploaded before it could be removed.";
    EXPECT_EQ(said, 1u);
    ASSERT_TRUE(fake->node("/user1/Kavlo/Sync/report.pdf"));
    EXPECT_EQ(fake->list("/user1/Kavlo/Sync").size(), 1u) << "nothing of it was sent again";
    EXPECT_TRUE(fs::is_empty(platform::Sandbox::caches() + "/keptuploads")) << "its note went once it was decided";
}

// The service stores a handed-over file, and the reply is cut when another account signs in:
// the file is kept aside for its account with what its record knew (the service may hold
// it). When the account is back, the folder can no longer be read (403), and the person
// removes the file: the removal asks the service first, and says the file may be there.
TEST_F(UserChangeTest, AKeptHandOverWhoseReplyWasCutIsRemovedOnlyOnceTheServiceIsAsked) {
    launchSignedIn();
    app->applicationDidBecomeActive();
    fake->addFault({.host = Host::Upload, .kind = "upload", .times = 1, .holdAfterServing = true});
    ASSERT_NO_FATAL_FAILURE(handOverIntoSync("report.pdf", "quarterly, kept"));
    ASSERT_TRUE(runUntil([&] { return fake->heldCount() == 1; }, std::chrono::seconds(20)));
    ASSERT_EQ(fake->content("/user1/Kavlo/Sync/report.pdf"), "quarterly, kept");
    const auto since = ui::AlertCenter::shared().history().size();
    awayAndBack([&] {
        fake->release();
        fake->addFault({.host = Host::FileSystem,
                        .method = "GET",
                        .path = "/kfs/user1/Kavlo/Sync",
                        .status = 403,
                        .body = "<?xml version=\"1.0\"?><error><message>Forbidden</message></error>"});
    });
    ui::Driver d;
    ASSERT_TRUE(runUntil([&] { return d.shows("you no longer have access to this folder"); }, std::chrono::seconds(20)))
        << d.screen();
    ASSERT_TRUE(d.answerAlert("Remove")) << d.lastError();
    ASSERT_TRUE(runUntil([] { return Uploader::engine()->Uploads.empty(); }, std::chrono::seconds(20)));
    settle();
    std::size_t said = 0;
    const auto history = ui::AlertCenter::shared().history();
    for (auto i = since; i < history.size(); ++i)
        said +=
            history[i]->alertMessage() == "report.pdf may have been uploaded to Sync; you no longer have access to it.";
    EXPECT_EQ(said, 1u);
}

// A manual upload whose pre-check or body is on the wire at a menu logout and then refused
// with a challenge (the password is gone by then): no forced logout, the entry waits, and
// the same user's next sign-in stores the file once.
TEST_F(UserChangeTest, AManualUploadRefusedAfterAMenuLogoutWaitsForTheSameUser) {
    launchSignedIn();
    app->applicationDidBecomeActive();  // the manual uploader runs while the app is active
    int logouts = 0;
    auto token = platform::NotificationCenter::defaultCenter().addObserver(
        kLogOutUserNotification, [&](const platform::Notification&) { ++logouts; });
    for (const std::string step : {"cphash", "upload"}) {
        SCOPED_TRACE(step);
        const std::string name = step + ".txt", content = "sent after the " + step + " was refused\n";
        const std::string file = app->applicationUploadCacheDirectory() + "/" + name;
        ASSERT_TRUE(testsupport::writeFile(file, content));
        fake->addFault({.host = Host::Upload, .kind = step, .times = 1, .status = 401, .hold = true});
        auto node = KFS::getOrCreateFile(remote("/user1/Laptop/C/" + name), *app->managedObjectContext());
        node->setKindOfFile(kKindFile);
        Uploader::startUploadWithLocal({node, file, std::chrono::system_clock::from_time_t(1451642400),
                                        static_cast<std::int64_t>(content.size())});
        ASSERT_TRUE(runUntil([&] { return fake->heldCount() == 1; }, std::chrono::seconds(20)));
        ui::Driver().settle();
        app->menuController()->LogoutBlock()();
        fake->release();
        ASSERT_TRUE(runUntil([&] {
            for (const auto& r : fake->requests(Host::Upload))
                if (r.kind == step && r.status == 401) return true;
            return false;
        }));
        settle();
        EXPECT_EQ(logouts, 0);
        EXPECT_EQ(Uploader::engine()->Uploads.count(node->remotePath()), 1u);
        ASSERT_TRUE(runUntil([&] { return app->loginView() && app->loginView()->presentingViewController(); }));
        logIn(testsupport::kUser, testsupport::kPassword);
        ASSERT_TRUE(
            runUntil([&] { return fake->content("/user1/Laptop/C/" + name) == content; }, std::chrono::seconds(60)));
        ASSERT_TRUE(runUntil([&] { return Uploader::engine()->Uploads.empty(); }));
        EXPECT_EQ(fake->node("/user1/Laptop/C/" + name)->revisions.size(), 1u);
    }
    EXPECT_EQ(logouts, 0);
    EXPECT_TRUE(fake->bodiesAfterConfirmation().empty());
}

TEST_F(UserChangeTest, AForcedLogoutWithAPreCheckInFlightSendsNothingUntilTheSameUserIsBack) {
    launchSignedIn();
    const std::string file = app->applicationUploadCacheDirectory() + "/checked.txt";
    ASSERT_TRUE(testsupport::writeFile(file, "checked across the forced logout\n"));
    app->applicationDidBecomeActive();  // the manual uploader runs while the app is active
    int held = fake->addFault({.host = Host::Upload, .kind = "cphash", .times = 1, .hold = true});
    auto node = KFS::getOrCreateFile(remote("/user1/Laptop/C/checked.txt"), *app->managedObjectContext());
    node->setKindOfFile(2);
    Uploader::startUploadWithLocal({node, file, std::chrono::system_clock::from_time_t(1451642400), 33});
    ASSERT_TRUE(runUntil([&] { return fake->heldCount() == 1; }, std::chrono::seconds(20)));
    fake->clearRequests();

    app->logout();
    ASSERT_TRUE(runUntil([&] { return app->loginView() != nullptr; }));
    fake->release();
    fake->removeFault(held);
    app->applicationDidBecomeActive();  // coming back to the app does not start it either
    settle(std::chrono::milliseconds(1500));
    // While nobody is signed in nothing goes out without credentials, and no body at all
    // (the held pre-check is heard of as it is let go).
    for (const auto& r : fake->requests()) {
        EXPECT_FALSE(r.user.empty()) << r.kind << " " << r.path;
        EXPECT_NE(r.kind, "upload") << r.path;
    }
    ASSERT_TRUE(app->loginView());

    logIn(testsupport::kUser, testsupport::kPassword);
    ASSERT_TRUE(
        runUntil([&] { return fake->content("/user1/Laptop/C/checked.txt") == "checked across the forced logout\n"; },
                 std::chrono::seconds(20)));
    ASSERT_TRUE(runUntil([&] { return Uploader::engine()->Uploads.empty(); }));
    settle();
    std::size_t bodies = 0;
    for (const auto& r : fake->requests(Host::Upload)) {
        bodies += r.kind == "upload";
        EXPECT_EQ(r.user, testsupport::kUser) << r.kind;
    }
    EXPECT_EQ(bodies, 1u);
}

TEST_F(UserChangeTest, TheNextUserStartsWhereAFirstLoginStartsWithTheMenuClosed) {
    launchSignedIn();
    auto menu = app->menuController();
    ASSERT_TRUE(menu);
    // Where a first login lands: the menu's first row, the camera-upload screen.
    const ui::IndexPath first{0, 0};
    ASSERT_EQ(menu->currentController(), menu->controllers()[0][0]);
    // The first user goes to Backup, opens the menu and taps Logout.
    for (std::size_t r = 0; r < menu->controllers()[0].size(); ++r) {
        auto nav = std::dynamic_pointer_cast<ui::NavigationController>(menu->controllers()[0][r]);
        if (nav && !nav->viewControllers().empty() && nav->viewControllers()[0] == app->backup())
            menu->selectRowAtIndexPath({0, static_cast<int>(r)}, false, ui::ScrollPosition::Middle);
    }
    ASSERT_NE(menu->currentController(), menu->controllers()[0][0]);
    app->revealController()->toggleSidebar(true, 0);
    ui::Driver d;
    d.settle();
    ASSERT_TRUE(d.tap("Logout")) << d.lastError();
    ASSERT_TRUE(runUntil([&] { return app->loginView() != nullptr; }));

    logIn(kSecondUser, kSecondPassword);
    EXPECT_EQ(menu->currentController(), menu->controllers()[0][0]);
    ASSERT_TRUE(menu->menuTableView());
    EXPECT_EQ(menu->menuTableView()->indexPathForSelectedRow(), std::optional<ui::IndexPath>(first));
    EXPECT_FALSE(app->revealController()->isSidebarShowing());
}

TEST_F(UserChangeTest, ALogoutWithACameraPhotoNotUploadedAsksFirstAndAnotherUserLeavesItInTheCameraRoll) {
    launchSignedIn();
    app->applicationDidBecomeActive();  // the manual uploader runs while the app is active
    ASSERT_NO_FATAL_FAILURE(cameraPhotoHeld());

    // The logout asks first, naming the file count; Cancel keeps everything.
    ui::Driver d;
    app->menuController()->confirmLogout();
    d.settle();
    auto alert = ui::AlertCenter::shared().visible();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->alertTitle(), "Log out?");
    EXPECT_EQ(alert->alertMessage().rfind("1 file has not been uploaded yet.", 0), 0u) << alert->alertMessage();
    ASSERT_TRUE(d.answerAlert("Cancel")) << d.lastError();
    settle();
    EXPECT_FALSE(app->loginView());
    EXPECT_FALSE(KAccountSettings::loggedOut());
    EXPECT_EQ(Uploader::engine()->Uploads.size(), 1u);
    EXPECT_TRUE(fs::exists(copy));

    // Logged out after all, and another user signs in: the photo is in the camera roll.
    app->menuController()->confirmLogout();
    d.settle();
    ASSERT_TRUE(d.answerAlert("Log Out")) << d.lastError();
    ASSERT_TRUE(runUntil([&] { return app->loginView() != nullptr; }));
    logIn(kSecondUser, kSecondPassword);
    EXPECT_TRUE(Uploader::engine()->Uploads.empty());
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_EQ(testsupport::readFile(platform::PhotoLibrary::root() + "/IphoneImage.jpg"), jpeg);
    fake->clearFaults();
    fake->release();
}

TEST_F(UserChangeTest, ACameraPhotoTheCameraRollRefusesAtAUserChangeStaysUntilTheRollTakesIt) {
    launchSignedIn();
    app->applicationDidBecomeActive();
    ASSERT_NO_FATAL_FAILURE(cameraPhotoHeld());
    app->menuController()->LogoutBlock()();
    ASSERT_TRUE(runUntil([&] { return app->loginView() != nullptr; }));
    const auto roll = platform::Config::get("CameraRollPath").value_or("");
    const std::string notAFolder = platform::Sandbox::root() + "/roll-is-a-file";
    ASSERT_TRUE(testsupport::writeFile(notAFolder, "not a folder"));
    platform::Config::set("CameraRollPath", notAFolder);
    logIn(kSecondUser, kSecondPassword);
    // Its only copy is not deleted with the previous account's upload cache, nor uploaded
    // for the next user.
    EXPECT_TRUE(Uploader::engine()->Uploads.empty());
    EXPECT_EQ(testsupport::readFile(copy), jpeg);
    fake->clearFaults();
    fake->release();
    // The cache's next cleaning (the next start) moves it into the roll, which takes it now.
    platform::Config::set("CameraRollPath", roll);
    Uploader::Initialize(app->managedObjectContext());
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_EQ(testsupport::readFile(platform::PhotoLibrary::root() + "/camera-0123456789abcdef.jpg"), jpeg);
}

// A camera photo, a library pick and a handed-over file are stored as uploads when made, then wait for
// the listing that names them; the sign-in ends while that listing is held. The same user
// back: each is named against the folder (the other device's files of those names stay)
// and goes up once. Another user after a menu or forced logout: nothing goes up for that
// user, and the photo, which has no other copy, is in the camera roll.
TEST_F(UserChangeTest, NewUploadsWaitingForTheirNamingListingAtALogoutAreNeitherLostNorSentForAnother) {
    enum class End { MenuLogoutSameUser, ForcedLogoutAnotherUser, MenuLogoutAnotherUser };
    const End ends[] = {End::MenuLogoutSameUser, End::ForcedLogoutAnotherUser, End::MenuLogoutAnotherUser};
    const std::string folder = "/user1/Laptop/C";
    fake->addFile(folder + "/IphoneImage.jpg", {"the other device's photo"});
    fake->addFile(folder + "/todo.txt", {"the other device's list"});
    fake->addFile(folder + "/IMG_0001.JPG", {"the other device's pick"});
    int round = 0;
    for (auto end : ends) {
        SCOPED_TRACE(static_cast<int>(end));
        launchSignedIn();
        if (app->backup()->Root->fileName() != testsupport::kUser) {
            app->menuController()->LogoutBlock()();
            logIn(testsupport::kUser, testsupport::kPassword);
        }
        app->applicationDidBecomeActive();  // the manual uploader runs while the app is active
        // What an earlier round kept aside for this account (its handed-over file, when
        // another user signed in) goes up first: this round counts and watches its own.
        ASSERT_TRUE(runUntil([&] { return Uploader::engine()->Uploads.empty(); }, std::chrono::seconds(30)));
        auto& ctx = *app->managedObjectContext();
        auto node = KFS::getOrCreateFile(remote(folder), ctx);
        node->setKindOfFile(kKindMountPoint);
        ++round;
        const std::string jpeg = testsupport::makeJpeg("2020:02:0" + std::to_string(round) + " 10:20:30");
        const std::string list = "this device's list " + std::to_string(round);
        const std::string photo =
            app->applicationUploadCacheDirectory() + "/camera-00000000000000" + std::to_string(round) + "0.jpg";
        const std::string handed =
            app->applicationUploadCacheDirectory() + "/handover-" + std::to_string(round) + "/todo.txt";
        ASSERT_TRUE(testsupport::writeFile(photo, jpeg));
        ASSERT_TRUE(testsupport::writeFile(handed, list));
        // The naming listing is held by the service.
        const int held = fake->addFault(
            {.host = Host::FileSystem, .method = "GET", .path = "/kfs" + folder, .times = 1, .hold = true});
        const auto date = std::chrono::system_clock::from_time_t(1451642400);
        const std::tuple<std::string, std::string, std::size_t> made[] = {{photo, "IphoneImage.jpg", jpeg.size()},
                                                                          {handed, "todo.txt", list.size()}};
        for (const auto& [copy, wanted, size] : made) {
            auto row = makeUploadRow(*node, ctx, freeChildName(*node, wanted), static_cast<std::int64_t>(size), date);
            Uploader::startUploadWithLocal({row, copy, date, static_cast<std::int64_t>(size), wanted});
        }
        // A photo picked from the library.
        const std::string picked = testsupport::makeJpeg("2021:06:1" + std::to_string(round) + " 10:20:30");
        const std::string roll = platform::PhotoLibrary::root() + "/DCIM/100/IMG_0001.JPG";
        fs::remove(roll);
        ASSERT_TRUE(testsupport::writePhoto(roll, picked, std::chrono::system_clock::from_time_t(1600000000)));
        platform::AssetPtr asset;
        for (const auto& a :
             AssetUtil::FilesForAssetGroup(AssetUtil::CameraRollForAssetLibrary(platform::AssetsLibrary::create()), 10))
            if (a && a->defaultRepresentation() && a->defaultRepresentation()->filename() == "IMG_0001.JPG") asset = a;
        ASSERT_TRUE(asset);
        auto pickRow = makeUploadRow(*node, ctx, freeChildName(*node, "IMG_0001.JPG"),
                                     static_cast<std::int64_t>(picked.size()), date);
        Uploader::startUploadWith({{pickRow, asset, std::string("IMG_0001.JPG")}});
        EXPECT_EQ(Uploader::engine()->Uploads.size(), 3u) << "stored before they are named";
        ASSERT_TRUE(runUntil([&] { return fake->heldCount() == 1; }, std::chrono::seconds(20)));
        fake->clearRequests();

        const bool sameUser = end == End::MenuLogoutSameUser;
        if (end == End::ForcedLogoutAnotherUser)
            app->logout();
        else
            app->menuController()->LogoutBlock()();
        ASSERT_TRUE(runUntil([&] { return app->loginView() != nullptr; }));
        fake->release();
        fake->removeFault(held);
        settle();
        if (sameUser) {
            logIn(testsupport::kUser, testsupport::kPassword);
            ASSERT_TRUE(runUntil([&] { return Uploader::engine()->Uploads.empty(); }, std::chrono::seconds(30)));
            settle();
            EXPECT_EQ(fake->content(folder + "/IphoneImage.jpg"), "the other device's photo");
            EXPECT_EQ(fake->content(folder + "/todo.txt"), "the other device's list");
            EXPECT_EQ(fake->content(folder + "/IphoneImage(1).jpg"), jpeg);
            EXPECT_EQ(fake->content(folder + "/todo(1).txt"), list);
            EXPECT_EQ(fake->content(folder + "/IMG_0001.JPG"), "the other device's pick");
            EXPECT_EQ(fake->content(folder + "/IMG_0001(1).JPG"), picked);
            std::size_t bodies = 0;
            for (const auto& r : fake->requests(Host::Upload)) bodies += r.kind == "upload";
            EXPECT_EQ(bodies, 3u);
            // Gone from the service again for the next round.
            for (const char* name : {"/IphoneImage(1).jpg", "/todo(1).txt", "/IMG_0001(1).JPG"})
                fake->remove(folder + name);
        } else {
            logIn(kSecondUser, kSecondPassword);
            settle(std::chrono::milliseconds(1500));
            EXPECT_TRUE(Uploader::engine()->Uploads.empty());
            for (const auto& r : fake->requests(Host::Upload)) EXPECT_NE(r.kind, "upload") << r.path;
            EXPECT_FALSE(fs::exists(photo));
            EXPECT_TRUE(anyFileHolds(platform::PhotoLibrary::root(), jpeg)) << "the photo is in the camera roll";
        }
        app.reset();
    }
}
