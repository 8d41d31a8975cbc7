// A file another application hands over, against the fake service: the copy in the
// upload cache, the upload-location chooser, the chosen folder's screens and its upload;
// refused addresses; the walk to a folder's screen (also in a shared folder), a folder no
// screen can hold; and the menu's photos entry.
#include <gtest/gtest.h>

#include <filesystem>

#include "client/KAccountSettings.h"
#include "client/KDeviceSettings.h"
#include "client/KSettings.h"
#include "files/KFS.h"
#include "platform/Environment.h"
#include "platform/Http.h"
#include "platform/Url.h"
#include "platform/ui/Alerts.h"
#include "platform/ui/Driver.h"
#include "platform/ui/Window.h"
#include "support/ScreenFixture.h"
#include "support/ServiceFixture.h"
#include "upload/UploadFile.h"
#include "upload/Uploader.h"
#include "viewcontrollers/KAppDelegate.h"

using namespace kavlo;
namespace fs = std::filesystem;

namespace {

class HandOverTest : public testsupport::ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        ASSERT_TRUE(fake->addFolder("/user1/Kavlo/Archive/Projects/2026"));
        ASSERT_TRUE(fake->addDevice("/user1/Laptop", "PC"));
        (void)KSettings::instance();
        KDeviceSettings::SetAutoLogin(true);
        app = KAppDelegate::create();
        ASSERT_TRUE(app->didFinishLaunching());
        ASSERT_TRUE(waitFor([&] { return app->backup()->Root && !app->backup()->Root->visibleChildren().empty(); }));
        driver.settle();
    }
    void TearDown() override {
        app.reset();
        testsupport::resetUiLayer();
        ServiceFixture::TearDown();
    }
    // A file of another application.
    std::string outside(const std::string& name, const std::string& content) {
        auto dir = platform::Sandbox::tmp() + "/other-app";
        fs::create_directories(dir);
        auto path = dir + "/" + name;
        EXPECT_TRUE(testsupport::writeFile(path, content));
        return platform::Url::fileUrl(path).absoluteString();
    }
    std::vector<std::string> copies() const {
        std::vector<std::string> out;
        std::error_code ec;
        if (!fs::exists(uploadCacheDirectory(), ec)) return out;
        for (auto& e : fs::recursive_directory_iterator(uploadCacheDirectory()))
            if (e.is_regular_file()) out.push_back(e.path().string());
        return out;
    }
    bool chooserShown() const {
        auto nav =
            std::dynamic_pointer_cast<ui::NavigationController>(app->revealController()->presentedViewController());
        return nav && !nav->viewControllers().empty() &&
               std::dynamic_pointer_cast<ChoseFolderViewControllerWrapper>(nav->viewControllers()[0]);
    }
    // Pumps and settles (transitions run on the virtual clock) until the condition holds.
    bool until(const std::function<bool()>& pred) {
        for (int i = 0; i < 50; ++i) {
            driver.settle();
            if (pred()) return true;
            if (platform::MainLoop::main().runUntil(pred, std::chrono::milliseconds(200))) {
                driver.settle();
                return true;
            }
        }
        return false;
    }
    // Taps the row that shows exactly this text.
    bool tapRow(const std::string& text) {
        for (auto& e : driver.drawing().elements)
            if (e.kind == ui::Element::Kind::Row && e.text == text) return driver.tap(e.label);
        return false;
    }
    // Goes down the chooser and the pickers by the names, then chooses "Upload here".
    void choose(const std::vector<std::string>& names) {
        for (const auto& name : names) {
            ASSERT_TRUE(until([&] { return tapRow(name); })) << name << "\n" << driver.screen();
            // The picker of that folder is on top.
            ASSERT_TRUE(until([&] {
                return driver.drawing().text.find(" " + name + " ") != std::string::npos &&
                       !driver.shows("Choose upload location");
            }));
        }
        ASSERT_TRUE(until([&] { return driver.shows("Upload here"); })) << driver.screen();
        ASSERT_TRUE(driver.tap("Upload here"));
    }
    std::shared_ptr<KAppDelegate> app;
    ui::Driver driver;
};

TEST_F(HandOverTest, AHandedOverFileIsCopiedChosenAndUploadedTwoLevelsBelowArchive) {
    ASSERT_TRUE(app->openURL(outside("report.pdf", "quarterly")));
    auto copied = copies();
    ASSERT_EQ(copied.size(), 1u);
    EXPECT_EQ(fs::path(copied[0]).filename(), "report.pdf");
    EXPECT_EQ(testsupport::readFile(copied[0]), "quarterly");
    ASSERT_TRUE(chooserShown());

    choose({"Archive", "Projects", "2026"});
    ASSERT_TRUE(until([&] { return !app->revealController()->presentedViewController(); }));
    // The Archive screen is the content, with the two folders pushed on it.
    auto nav = std::dynamic_pointer_cast<ui::NavigationController>(app->revealController()->contentViewController());
    ASSERT_TRUE(nav);
    ASSERT_EQ(nav->viewControllers().size(), 3u);
    EXPECT_EQ(nav->viewControllers()[0], app->archive());
    auto last = std::dynamic_pointer_cast<RootViewController>(nav->viewControllers()[2]);
    ASSERT_TRUE(last && last->Root);
    EXPECT_EQ(last->Root->remotePath(), remote("/user1/Kavlo/Archive/Projects/2026"));
    ASSERT_TRUE(until([&] { return fake->content("/user1/Kavlo/Archive/Projects/2026/report.pdf").has_value(); }));
    EXPECT_EQ(*fake->content("/user1/Kavlo/Archive/Projects/2026/report.pdf"), "quarterly");
    EXPECT_FALSE(app->choseFolderViewController());
}

TEST_F(HandOverTest, TwoFilesOfOneNameKeepTheirOwnCopiesAndBothUploadUnderThatName) {
    ASSERT_TRUE(app->openURL(outside("report.pdf", "first")));
    ASSERT_TRUE(app->openURL(outside("report.pdf", "second")));
    // The chooser of the first is up: the second waits for it.
    EXPECT_EQ(copies().size(), 2u);
    choose({"Sync folder"});
    // The pending second hand-over has its own chooser once the first has gone.
    ASSERT_TRUE(until([&] { return chooserShown(); }));
    choose({"Archive", "Projects"});
    ASSERT_TRUE(until([&] {
        return fake->content("/user1/Kavlo/Sync/report.pdf") &&
               fake->content("/user1/Kavlo/Archive/Projects/report.pdf");
    }));
    EXPECT_EQ(*fake->content("/user1/Kavlo/Sync/report.pdf"), "first");
    EXPECT_EQ(*fake->content("/user1/Kavlo/Archive/Projects/report.pdf"), "second");
}

TEST_F(HandOverTest, TheCopySurvivesTheCacheSweepWhileTheChooserIsOpen) {
    ASSERT_TRUE(app->openURL(outside("report.pdf", "kept")));
    ASSERT_TRUE(chooserShown());
    // The upload queue empties meanwhile: the sweep of unqueued copies runs.
    ASSERT_TRUE(Uploader::engine());
    Uploader::engine()->sanity();
    ASSERT_EQ(copies().size(), 1u);
    choose({"Sync folder"});
    ASSERT_TRUE(until([&] { return fake->content("/user1/Kavlo/Sync/report.pdf").has_value(); }));
    EXPECT_EQ(*fake->content("/user1/Kavlo/Sync/report.pdf"), "kept");
}

TEST_F(HandOverTest, CancelShowsNothingAndTheChooserShowsOnlyForAPendingHandOver) {
    // Without a hand-over (an account-root reply without a root calls this too).
    app->launch();
    driver.settle();
    EXPECT_FALSE(app->revealController()->presentedViewController());

    ASSERT_TRUE(app->openURL(outside("report.pdf", "x")));
    driver.settle();
    auto content = app->revealController()->contentViewController();
    ASSERT_TRUE(driver.tap("Cancel"));
    ASSERT_TRUE(until([&] { return !app->revealController()->presentedViewController(); }));
    EXPECT_EQ(app->revealController()->contentViewController(), content);
    EXPECT_TRUE(app->launchURL);
    EXPECT_EQ(copies().size(), 1u);
    app->launch();
    driver.settle();
    EXPECT_FALSE(app->revealController()->presentedViewController());
    EXPECT_TRUE(fake->requests(fakeservice::Host::Upload).empty());
}

TEST_F(HandOverTest, HostileAddressesAreRefusedBeforeAnythingIsCopied) {
    const auto dir = platform::Sandbox::tmp() + "/other-app";
    fs::create_directories(dir + "/folder");
    const std::vector<std::string> refused{
        "file://" + dir + "/",             // no name
        "file://" + dir + "/.",            // the folder itself
        "file://" + dir + "/folder/..",    // its parent
        "file://" + dir + "/missing.pdf",  // nothing there: the copy fails
        "file://" + dir + "/folder",       // a folder, not a file
        "https://example.com/report.pdf",  // not a local file
        "report.pdf",
    };
    for (const auto& url : refused) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(app->openURL(url));
        driver.settle();
        EXPECT_FALSE(chooserShown());
        EXPECT_FALSE(app->handOverPending());
        EXPECT_TRUE(copies().empty());
        ui::AlertCenter::shared().clear();
    }
    EXPECT_TRUE(fs::exists(platform::Sandbox::caches()));
}

TEST_F(HandOverTest, AFolderMatchesARootOnlyByWholePathComponents) {
    auto ctx = app->managedObjectContext();
    const auto base = platform::Config::value("FileSystemBaseUrl") + "/kfs/";
    auto other = KFS::getOrCreateFile(base + "user1x/Shared", *ctx);
    auto sync = KFS::getOrCreateFile(base + "user1/Kavlo/Sync", *ctx);
    auto archived = KFS::getOrCreateFile(base + "user1/Kavlo/Archive/Projects", *ctx);
    auto device = KFS::getOrCreateFile(base + "user1/Laptop", *ctx);
    EXPECT_FALSE(app->getViewControllerForFile(other));
    EXPECT_EQ(app->getViewControllerForFile(sync), app->kavlocloud());
    EXPECT_EQ(app->getViewControllerForFile(archived), app->archive());
    EXPECT_EQ(app->getViewControllerForFile(device), app->backup());

    // A chosen folder that no screen can hold (outside the roots and every shared
    // folder) is not taken as done: the person is told and chooses again for the same
    // copy, which then uploads.
    ASSERT_TRUE(app->openURL(outside("report.pdf", "again")));
    driver.settle();
    ASSERT_TRUE(chooserShown());
    const auto copy = *app->launchURL;
    auto content = app->revealController()->contentViewController();
    // "Upload here" dismisses the choice first, then reports it.
    app->revealController()->presentedViewController()->dismissViewController(true);
    app->HandleFolderChoiceForUrl(copy, other->remotePath(), false, std::nullopt);
    ASSERT_TRUE(until([&] {
        return app->choseFolderViewController() && chooserShown() && ui::AlertCenter::shared().visible();
    })) << driver.screen();
    EXPECT_EQ(ui::AlertCenter::shared().visible()->alertMessage(),
              "The file cannot be uploaded to Shared. Choose another folder.");
    EXPECT_EQ(app->revealController()->contentViewController(), content);
    EXPECT_TRUE(fake->requests(fakeservice::Host::Upload).empty());
    EXPECT_EQ(app->choseFolderViewController()->fileUrl, copy);
    EXPECT_EQ(std::dynamic_pointer_cast<ui::NavigationController>(app->revealController()->presentedViewController())
                  ->viewControllers()
                  .front(),
              app->choseFolderViewController());
    ASSERT_TRUE(driver.answerAlert("Ok"));
    choose({"Sync folder"});
    ASSERT_TRUE(until([&] { return fake->content("/user1/Kavlo/Sync/report.pdf").has_value(); }));
    EXPECT_EQ(*fake->content("/user1/Kavlo/Sync/report.pdf"), "again");
}

TEST_F(HandOverTest, UploadHereInASharedFolderUploadsIntoTheUsersOwnAndAnotherUsersFolder) {
    // The user's own shared folder, two levels below a device whose mount point the
    // store has never listed, and a folder alice shares with the user.
    ASSERT_TRUE(fake->addMountPoint("/user1/Laptop/D"));
    ASSERT_TRUE(fake->addFolder("/user1/Laptop/D/Projects"));
    ASSERT_FALSE(fake->shareFolder("/user1/Laptop/D/Projects", {}, "Projects").empty());
    ASSERT_TRUE(fake->addAccount("alice", "pw"));
    ASSERT_TRUE(fake->addFolder("/alice/Mac/Pics/2025"));
    ASSERT_FALSE(fake->shareFolder("/alice/Mac/Pics", {"user1"}, "Pics").empty());
    auto ctx = app->managedObjectContext();
    app->shared()->doRefresh();
    ASSERT_TRUE(until([&] { return KFS::getSharedFolderList(*ctx).size() == 2; }));
    ASSERT_FALSE(KFS::getFile(remote("/user1/Laptop/D"), *ctx));

    struct Case {
        std::string file, folder, kfsPath;
        std::vector<std::string> below;  // the folders to go down into in the folder's picker
        std::function<ui::ViewControllerPtr()> content;
        std::size_t screens;
    };
    const std::vector<Case> cases{
        // Shown where the Backup screen holds it: Laptop, D and Projects pushed.
        {"mine.txt", "Projects", "/user1/Laptop/D/Projects", {}, [&] { return app->backup(); }, 4},
        // Shown as the shared-folders screen opens it: Pics, then 2025.
        {"theirs.txt", "Pics", "/alice/Mac/Pics/2025", {"2025"}, [&] { return app->shared(); }, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        ASSERT_TRUE(app->openURL(outside(c.file, c.file)));
        ASSERT_TRUE(until([&] { return chooserShown() && tapRow("Shared folders"); })) << driver.screen();
        ASSERT_TRUE(until([&] { return driver.shows("Choose destination folder"); })) << driver.screen();
        ASSERT_TRUE(driver.tap(c.folder)) << driver.lastError();
        for (const auto& name : c.below) {
            ASSERT_TRUE(until([&] { return tapRow(name); })) << driver.screen();
            ASSERT_TRUE(until([&] { return driver.drawing().text.find(" " + name + " ") != std::string::npos; }));
        }
        ASSERT_TRUE(until([&] { return driver.shows("Upload here"); })) << driver.screen();
        ASSERT_TRUE(driver.tap("Upload here"));
        ASSERT_TRUE(until([&] { return fake->content(c.kfsPath + "/" + c.file).has_value(); })) << driver.screen();
        EXPECT_EQ(*fake->content(c.kfsPath + "/" + c.file), c.file);
        auto nav =
            std::dynamic_pointer_cast<ui::NavigationController>(app->revealController()->contentViewController());
        ASSERT_TRUE(nav);
        EXPECT_EQ(nav->viewControllers().front(), c.content());
        ASSERT_EQ(nav->viewControllers().size(), c.screens);
        auto last = std::dynamic_pointer_cast<RootViewController>(nav->viewControllers().back());
        ASSERT_TRUE(last && last->Root);
        EXPECT_EQ(last->Root->remotePath(), remote(c.kfsPath));
        EXPECT_FALSE(ui::AlertCenter::shared().visible());
    }
}

// The chosen folder is on display, or an ancestor of the folder on display is chosen: the
// file lands on the folder's one screen (the one shown, or the one popped to), never on a
// second screen of the same folder, and that screen shows its row. For each root screen.
TEST_F(HandOverTest, AHandOverLandsOnTheOneScreenOfTheChosenFolder) {
    ASSERT_TRUE(fake->addFolder("/user1/Kavlo/Sync/Big/Inner"));
    ASSERT_TRUE(fake->addFolder("/user1/Kavlo/Archive/Projects/2026/Q1"));
    ASSERT_TRUE(fake->addFolder("/user1/Laptop/C/Docs/Old"));
    struct Case {
        const char* what;
        std::shared_ptr<RootViewController> root;
        std::vector<std::string> shown;   // the rows tapped from the root screen
        std::vector<std::string> chosen;  // the chooser's rows
        const char* folder;               // the chosen folder, below the account
    };
    const std::vector<Case> cases = {
        {"Sync, on display", app->kavlocloud(), {"Big"}, {"Sync folder", "Big"}, "/user1/Kavlo/Sync/Big"},
        {"Sync, an ancestor", app->kavlocloud(), {"Big", "Inner"}, {"Sync folder", "Big"}, "/user1/Kavlo/Sync/Big"},
        {"Sync root, an ancestor", app->kavlocloud(), {"Big"}, {"Sync folder"}, "/user1/Kavlo/Sync"},
        {"Archive, on display",
         app->archive(),
         {"Projects", "2026"},
         {"Archive", "Projects", "2026"},
         "/user1/Kavlo/Archive/Projects/2026"},
        {"Archive, an ancestor",
         app->archive(),
         {"Projects", "2026", "Q1"},
         {"Archive", "Projects"},
         "/user1/Kavlo/Archive/Projects"},
        {"Backup, on display", app->backup(), {"Laptop", "C", "Docs"}, {"Laptop", "C", "Docs"}, "/user1/Laptop/C/Docs"},
        {"Backup, an ancestor", app->backup(), {"Laptop", "C", "Docs", "Old"}, {"Laptop", "C"}, "/user1/Laptop/C"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto nav = c.root->navigationController();
        ASSERT_TRUE(nav);
        app->revealController()->setContentViewController(nav);
        nav->popToRootViewController(false);
        driver.settle();
        for (const auto& name : c.shown) {
            ASSERT_TRUE(until([&] { return tapRow(name); })) << name << "\n" << driver.screen();
            ASSERT_TRUE(until([&] {
                auto top = std::dynamic_pointer_cast<RootViewController>(nav->topViewController());
                return top && top->Root && top->Root->fileName() == name;
            }));
        }
        const auto stack = nav->viewControllers();
        const std::size_t depth = c.chosen.size() - (c.root == app->backup() ? 0 : 1);
        ASSERT_GT(stack.size(), depth);
        const auto screen = stack[depth];  // the chosen folder's screen, as the person opened it

        const std::string name = "note-" + std::to_string(++n) + ".txt";
        ASSERT_TRUE(app->openURL(outside(name, c.what)));
        ASSERT_TRUE(until([&] { return chooserShown(); }));
        choose(c.chosen);
        ASSERT_TRUE(until([&] { return !app->revealController()->presentedViewController(); }));
        // One screen per folder: the folder's own screen is on top, nothing pushed twice.
        EXPECT_EQ(app->revealController()->contentViewController().get(), nav.get());
        EXPECT_EQ(nav->viewControllers().size(), depth + 1);
        EXPECT_EQ(nav->topViewController().get(), screen.get());
        auto top = std::dynamic_pointer_cast<RootViewController>(nav->topViewController());
        ASSERT_TRUE(top && top->Root);
        EXPECT_EQ(top->Root->remotePath(), remote(c.folder));
        // It shows the new row, and the file reaches the service.
        EXPECT_TRUE(until([&] { return driver.shows(name); })) << driver.screen();
        ASSERT_TRUE(until([&] { return fake->content(std::string(c.folder) + "/" + name).has_value(); }));
        EXPECT_TRUE(until([&] { return driver.shows(name); })) << driver.screen();
    }
}

TEST_F(HandOverTest, ThePhotosEntryOpensTheHttpsPhotosAddressWithAToken) {
    const auto before = ui::AppUI::shared().openedURLs().size();
    KAccountSettings::setPhotosUrl(std::string("https://photos.example/web/photos/"));
    app->photosButtonBlock();
    ASSERT_TRUE(until([&] { return ui::AppUI::shared().openedURLs().size() == before + 1; }));
    auto tokens = fake->tokens(testsupport::kUser);
    ASSERT_FALSE(tokens.empty());
    EXPECT_EQ(ui::AppUI::shared().openedURLs().back(), "https://photos.example/web/photos/?token=" + tokens.back());

    KAccountSettings::setPhotosUrl(std::string("http://photos.example/web/photos/"));
    app->photosButtonBlock();
    ASSERT_TRUE(until([&] { return fake->tokens(testsupport::kUser).size() == tokens.size() + 1; }));
    platform::MainLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(ui::AppUI::shared().openedURLs().size(), before + 1);
}

// The photos page opens for the latest tap, while the signed-in screens are on display:
// a token that comes once a screen is presented over them, or for an earlier tap, opens
// nothing; the entry, tried again, works.
TEST_F(HandOverTest, ALatePhotosTokenOpensNothing) {
    KAccountSettings::setPhotosUrl(std::string("https://photos.example/web/photos/"));
    for (bool presentedOver : {true, false}) {
        SCOPED_TRACE(presentedOver ? "a screen presented over" : "tapped again");
        const auto before = ui::AppUI::shared().openedURLs().size();
        const int id =
            fake->addFault({.host = fakeservice::Host::Web, .kind = "createToken", .times = 1, .hold = true});
        app->photosButtonBlock();
        ASSERT_TRUE(until([&] { return fake->heldCount() == 1; }));
        auto over = std::make_shared<ui::ViewController>();
        if (presentedOver) {
            app->revealController()->presentViewController(over, false);
            driver.settle();
        } else {
            app->photosButtonBlock();
        }
        fake->release();
        ASSERT_TRUE(until([] { return platform::HttpActivity::inFlight() == 0; }));
        platform::MainLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(100));
        fake->removeFault(id);
        EXPECT_EQ(ui::AppUI::shared().openedURLs().size(), before + (presentedOver ? 0 : 1));
        if (presentedOver) {
            app->revealController()->dismissViewController(false);
            driver.settle();
            app->photosButtonBlock();
            ASSERT_TRUE(until([&] { return ui::AppUI::shared().openedURLs().size() == before + 1; }));
        }
    }
}

}  // namespace
