// The shared-folders screen against the fake service: the list and its refreshes, the
// membership texts, opening a folder, delete or leave, the options page and the list a
// list screen announces.
#include <gtest/gtest.h>

#include "client/KAccountSettings.h"
#include "files/KFS.h"
#include "platform/ui/Alerts.h"
#include "platform/ui/Content.h"
#include "platform/ui/Modals.h"
#include "viewcontrollers/KSharedFoldersViewController.h"
#include "viewcontrollers/ListScreenFixture.h"

using namespace kavlo;
using listtest::ListScreenTest;

namespace {

// Starts each test with one folder the signed-in user1 owns (Docs) and one owned by alice that
// user1 only belongs to (Pics), so both deleting and leaving can be tried. Tests call open, act
// through the driver, then compare the rows, the screen's Folders, the stored list and the
// requests the service received.
class SharedFoldersScreenTest : public ListScreenTest {
protected:
    void SetUp() override {
        ListScreenTest::SetUp();
        // The accounts and folders have to exist before they can be shared. Docs gets one member
        // and Pics two; the owner is not among them, which gives the "1 member" and "2 members" of
        // the rows.
        ASSERT_TRUE(fake->addAccount("alice", "pw"));
        ASSERT_TRUE(fake->addAccount("bob", "pw"));
        ASSERT_TRUE(fake->addFolder("/user1/Laptop/Docs"));
        ASSERT_TRUE(fake->addFolder("/alice/Mac/Pics"));
        docsUuid = fake->shareFolder("/user1/Laptop/Docs", {"bob"}, "Docs");
        picsUuid = fake->shareFolder("/alice/Mac/Pics", {"user1", "bob"}, "Pics");
        ASSERT_FALSE(docsUuid.empty());
        ASSERT_FALSE(picsUuid.empty());
    }
    void TearDown() override {
        // The screen and the shared alerts go before the base fixture takes down the service and
        // context they were used with.
        screen.reset();
        ui::AlertCenter::shared().clear();
        ListScreenTest::TearDown();
    }
    // Returns once both folders are listed, so it suits only tests where the first list succeeds.
    // The callback given to the navigation controller counts its calls in reveals.
    void open() {
        screen = KSharedFoldersViewController::initWithNibName(ctx);
        nav = KavloNavController::initWithRootVC(
            screen, [this] { ++reveals; }, false);
        window->setRootViewController(nav);
        driver.settle();
        ASSERT_TRUE(until([&] { return screen->Folders.size() == 2; })) << driver.screen();
    }
    // Counts every list request recorded so far, not just the new ones, so tests compare it with a
    // running total or with a count taken earlier.
    std::size_t listRequests() const {
        std::size_t n = 0;
        for (auto& r : fake->requests(fakeservice::Host::Web))
            if (r.kind == "listFolderShares") ++n;
        return n;
    }
    // Null when the cell is not a shared-folder cell, so an index must be known to be listed
    // before the result is used.
    std::shared_ptr<SharedFolderCellController> row(int i) {
        return std::dynamic_pointer_cast<SharedFolderCellController>(screen->tableView()->cellForRow({0, i}));
    }

    // Reads the list kept in the context, apart from the screen's own Folders, so a test can tell
    // whether the two agree. No stored list at all gives the same empty result as an empty one.
    std::vector<std::string> storedTitles() const {
        std::vector<std::string> out;
        auto stored = SharedFolderList::GetSharedFoldersFromContext(*ctx);
        for (auto& f : stored.value_or(std::vector<SharedFolder::Ptr>{})) out.push_back(f->title());
        return out;
    }
    // Swiping right opens the row's drawer, and "Soft delete" there raises the alert answered
    // here. It returns without waiting for the reply, which lets twoDeletes have two requests open
    // together.
    void confirmDelete(const std::string& name) {
        ASSERT_TRUE(driver.swipe(name, ui::SwipeDirection::Right)) << driver.lastError() << driver.screen();
        ASSERT_TRUE(driver.tap("Soft delete")) << driver.lastError();
        ASSERT_TRUE(driver.answerAlert("Delete"));
    }
    // Deletes Docs, then leaves Pics, both requests under way at once; the reply of the
    // first confirmed comes first or last.
    void twoDeletes(bool firstAnsweredFirst) {
        open();
        const std::string early = firstAnsweredFirst ? "Docs" : "Pics";
        const std::string late = firstAnsweredFirst ? "Pics" : "Docs";
        // The path begins with the owner's account, so leaving Pics is sent to alice's folder
        // although user1 asks for it.
        auto pathOf = [](const std::string& name) {
            return std::string(name == "Docs" ? "/kfs/user1/Laptop/Docs" : "/kfs/alice/Mac/Pics");
        };
        // The late one is held; the first confirmed one, when answered first, is only
        // slow enough for the second request to be under way too.
        int held = fake->addFault(
            {.host = fakeservice::Host::Upload, .path = pathOf(late), .kind = "dlDir", .times = 1, .hold = true});
        if (firstAnsweredFirst)
            fake->addFault({.host = fakeservice::Host::Upload,
                            .path = pathOf(early),
                            .kind = "dlDir",
                            .times = 1,
                            .delay = std::chrono::milliseconds(1000)});
        // Docs is confirmed first in both variants. With true, Docs is answered after a second and
        // Pics is held; with false, Docs is held and Pics is answered without delay.
        confirmDelete("Docs");
        confirmDelete("Pics");
        // Makes sure the late request has really reached the service before the early reply is
        // judged.
        ASSERT_TRUE(fake->waitForHeld(1, std::chrono::seconds(5)));
        // The early reply must take its own folder out of the rows, the Folders list and the
        // stored list, and leave the other in all three. Removing the folder confirmed first, or
        // the one confirmed last, would fail in one of the two variants.
        ASSERT_TRUE(until([&] { return !driver.shows(early); })) << driver.screen();
        EXPECT_TRUE(driver.shows(late)) << driver.screen();
        ASSERT_EQ(screen->Folders.size(), 1u);
        EXPECT_EQ(screen->Folders[0]->title(), late);
        EXPECT_EQ(storedTitles(), std::vector<std::string>{late});
        // The fault is removed before the release; the held request then gets its ordinary answer.
        fake->removeFault(held);
        fake->release();
        ASSERT_TRUE(until([&] { return !driver.shows(late); })) << driver.screen();
        EXPECT_TRUE(screen->Folders.empty());
        EXPECT_TRUE(storedTitles().empty());
        // With both replies in, no folder may still be marked as being deleted and no overlay may
        // remain on the table.
        EXPECT_TRUE(screen->deletingFolders.empty());
        EXPECT_TRUE(ui::ProgressHUD::allHUDsForView(screen->tableView()).empty());
    }

    std::shared_ptr<KSharedFoldersViewController> screen;
    std::string docsUuid, picsUuid;
};

TEST_F(SharedFoldersScreenTest, ListsByPathAndReloadsOnlyWhenTheListChanged) {
    open();
    // The order follows the path, not the title: "/alice/Mac/Pics" comes before
    // "/user1/Laptop/Docs".
    EXPECT_EQ(rows(), (std::vector<std::string>{"Pics  alice's shared folder. 2 members",
                                                "Docs  Your shared folder. 1 member"}));
    EXPECT_EQ(listRequests(), 1u);

    // The same list again: only the refresh title changes. A row marked here would be
    // redrawn by a reload.
    row(0)->deviceName()->setText("not reloaded");
    ASSERT_TRUE(driver.pullToRefresh());
    // Both conditions are needed: a request is counted when the service receives it, while the
    // refreshing ends only after the reply has been handled.
    ASSERT_TRUE(until([&] { return listRequests() == 2 && !screen->refreshControl()->isRefreshing(); }));
    EXPECT_EQ(row(0)->deviceName()->text(), "not reloaded");
    ASSERT_TRUE(screen->refreshControl()->attributedTitle);
    // Only the beginning is compared, because a changing date follows it.
    EXPECT_EQ(screen->refreshControl()->attributedTitle->text.rfind("Last updated on ", 0), 0u);

    // A new member changes the list.
    ASSERT_TRUE(fake->addMember(docsUuid, "alice"));
    ASSERT_TRUE(driver.pullToRefresh());
    ASSERT_TRUE(until([&] { return listRequests() == 3 && !screen->refreshControl()->isRefreshing(); }));
    // Docs now has bob and alice. The first row reads "Pics" again instead of the mark set above,
    // which shows that the table was reloaded.
    EXPECT_EQ(rows(), (std::vector<std::string>{"Pics  alice's shared folder. 2 members",
                                                "Docs  Your shared folder. 2 members"}));

    // A failed refresh keeps the rows and ends the refreshing.
    fake->addFault({.host = fakeservice::Host::Web, .kind = "listFolderShares", .status = 500});
    ASSERT_TRUE(driver.pullToRefresh());
    ASSERT_TRUE(until([&] { return listRequests() == 4 && !screen->refreshControl()->isRefreshing(); }));
    EXPECT_EQ(rows().size(), 2u);
    EXPECT_EQ(screen->Folders.size(), 2u);
}

TEST_F(SharedFoldersScreenTest, ChecksumSeparatesFieldsAndIgnoresMemberOrder) {
    // Sets only the path and the members, so any difference between two checksums comes from those
    // or from the order of the folders.
    auto make = [&](const std::string& path, std::vector<std::string> members) {
        auto f = ctx->insert<SharedFolder>();
        f->setPath(path);
        for (auto& m : members) {
            auto member = KFS::getOrCreateSharedFolderMember(m, *ctx);
            f->add(SharedFolder::kMembers, member);
        }
        return f;
    };
    // The same bytes run together, split differently.
    EXPECT_NE(KSharedFoldersViewController::folderChecksum({make("/a/b", {"c"})}),
              KSharedFoldersViewController::folderChecksum({make("/a/", {"bc"})}));
    // The order in which members were added must not count, or a refresh could redraw the table
    // with nothing changed.
    EXPECT_EQ(KSharedFoldersViewController::folderChecksum({make("/x", {"ann", "ben"})}),
              KSharedFoldersViewController::folderChecksum({make("/x", {"ben", "ann"})}));
    auto one = make("/p", {});
    auto two = make("/q", {});
    // The order of the folders does count: the same two folders swapped must give another
    // checksum, so a reordered list is drawn again.
    EXPECT_NE(KSharedFoldersViewController::folderChecksum({one, two}),
              KSharedFoldersViewController::folderChecksum({two, one}));
}

TEST_F(SharedFoldersScreenTest, MembershipTexts) {
    struct Case {
        std::string owner;
        std::vector<std::string> members;
        std::string text;
    };
    // The signed-in user is user1. Zero is worded differently for an own folder ("no members") and
    // for another's ("0 members"); one member is singular in both.
    const std::vector<Case> cases{
        {"user1", {}, "Your shared folder. no members"},
        {"user1", {"a"}, "Your shared folder. 1 member"},
        {"user1", {"a", "b", "c"}, "Your shared folder. 3 members"},
        {"alice", {}, "alice's shared folder. 0 members"},
        {"alice", {"a"}, "alice's shared folder. 1 member"},
        {"alice", {"a", "b"}, "alice's shared folder. 2 members"},
        // The row compares the owner with case; the drawer's delete does not.
        {"USER1", {"a"}, "USER1's shared folder. 1 member"},
    };
    for (const auto& c : cases) {
        auto f = ctx->insert<SharedFolder>();
        f->setOwner(c.owner);
        for (auto& m : c.members) f->add(SharedFolder::kMembers, KFS::getOrCreateSharedFolderMember(m, *ctx));
        EXPECT_EQ(SharedFolderCellController::membershipText(*f), c.text) << c.owner << " " << c.members.size();
    }
}

TEST_F(SharedFoldersScreenTest, OpeningAFolderPushesItsListScreen) {
    open();
    // The pushed screen's Root is checked by its remote path as well as its name, since the name
    // alone would not tell which account or device the folder belongs to.
    ASSERT_TRUE(driver.tap("Docs")) << driver.lastError();
    auto top = std::dynamic_pointer_cast<RootViewController>(nav->topViewController());
    ASSERT_TRUE(top);
    ASSERT_TRUE(top->Root);
    EXPECT_EQ(top->Root->remotePath(), remote("/user1/Laptop/Docs"));
    EXPECT_EQ(top->Root->fileName(), "Docs");
}

TEST_F(SharedFoldersScreenTest, DeleteOrLeaveConfirmsWithTheOwnersOrTheMembersTexts) {
    struct Case {
        std::string name, title, message, kfsPath;
    };
    const std::vector<Case> cases{
        {"Docs", "Really delete shared folder?", "Any folder members will loose access to your files",
         "/user1/Laptop/Docs"},
        {"Pics", "Really leave shared folder?", "You will not be able to access the folder anymore", "/alice/Mac/Pics"},
    };
    open();
    // The owner is compared ignoring case here.
    KAccountSettings::SetUsername(std::string("User1"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(driver.swipe(c.name, ui::SwipeDirection::Right)) << driver.lastError();
        ASSERT_TRUE(driver.tap("Soft delete")) << driver.lastError() << driver.screen();
        EXPECT_TRUE(driver.shows(c.title)) << driver.screen();
        EXPECT_TRUE(driver.shows(c.message));
        ASSERT_TRUE(driver.answerAlert("Delete"));
        ASSERT_TRUE(until([&] { return !driver.shows(c.name); })) << driver.screen();
        // Deleting and leaving send the same kind of request, told apart only by the folder's
        // path. Exactly one per folder means the confirmation was not sent twice.
        std::size_t posts = 0;
        for (auto& r : fake->requests(fakeservice::Host::Upload))
            if (r.kind == "dlDir" && r.path == "/kfs" + c.kfsPath) ++posts;
        EXPECT_EQ(posts, 1u);
        EXPECT_TRUE(screen->deletingFolders.empty());
    }
    EXPECT_TRUE(screen->Folders.empty());
    // Dereferencing needs a stored list to be there: after the last folder goes, the list must be
    // kept as an empty one, not be missing.
    EXPECT_TRUE(SharedFolderList::GetSharedFoldersFromContext(*ctx)->empty());
}

// Two delete-or-leave requests at once: each reply takes away only the folder its
// request named, whichever comes first.
TEST_F(SharedFoldersScreenTest, EachOfTwoDeleteRepliesRemovesItsOwnFolderWhenTheFirstIsAnsweredFirst) {
    twoDeletes(true);
}

TEST_F(SharedFoldersScreenTest, EachOfTwoDeleteRepliesRemovesItsOwnFolderWhenTheSecondIsAnsweredFirst) {
    twoDeletes(false);
}

TEST_F(SharedFoldersScreenTest, AFailedFirstListStillOffersAPullThatFetchesAgain) {
    // Fails only the first list; the pull below gets the service's real answer.
    fake->addFault({.host = fakeservice::Host::Web, .kind = "listFolderShares", .times = 1, .status = 500});
    // The screen is built by hand because open waits for two folders, which cannot arrive while
    // the first list fails.
    screen = KSharedFoldersViewController::initWithNibName(ctx);
    nav = KavloNavController::initWithRootVC(
        screen, [this] { ++reveals; }, false);
    window->setRootViewController(nav);
    driver.settle();
    // The refresh control has to be there even though nothing was listed, as the pull further down
    // depends on it.
    ASSERT_TRUE(until([&] { return listRequests() == 1 && screen->refreshControl(); })) << driver.screen();
    EXPECT_TRUE(screen->Folders.empty());
    EXPECT_FALSE(screen->refreshControl()->isRefreshing());
    ASSERT_TRUE(driver.pullToRefresh());
    ASSERT_TRUE(until([&] { return screen->Folders.size() == 2; })) << driver.screen();
    EXPECT_EQ(listRequests(), 2u);
}

TEST_F(SharedFoldersScreenTest, AFailedDeleteKeepsTheRowAndSaysWhy) {
    open();
    // No path and no limit on uses are given, so the fault is not tied to Docs or to a single
    // attempt.
    fake->addFault({.host = fakeservice::Host::Upload, .kind = "dlDir", .status = 500});
    ASSERT_TRUE(driver.swipe("Docs", ui::SwipeDirection::Right));
    ASSERT_TRUE(driver.tap("Soft delete"));
    ASSERT_TRUE(driver.answerAlert("Delete"));
    ASSERT_TRUE(until([&] { return driver.shows("Error deleting shared folder"); })) << driver.screen();
    ASSERT_TRUE(driver.answerAlert("Ok"));
    // The folder has to stay both in the screen's list and in the drawing, as the service still
    // has it.
    EXPECT_EQ(screen->Folders.size(), 2u);
    EXPECT_TRUE(driver.shows("Docs"));
}

TEST_F(SharedFoldersScreenTest, OptionsPageLoadsWithATokenAndNoCredentials) {
    open();
    ASSERT_TRUE(driver.swipe("Pics", ui::SwipeDirection::Right));
    ASSERT_TRUE(driver.tap("Shared options")) << driver.lastError();
    ASSERT_TRUE(until([&] { return nav->viewControllers().size() == 2; }));
    auto web = std::dynamic_pointer_cast<ui::WebView>(nav->topViewController()->view());
    ASSERT_TRUE(web);
    auto request = web->request();
    ASSERT_TRUE(request);
    auto tokens = fake->tokens("user1");
    // Exactly one token was made for the user, so the one in the address below must be it.
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(request->url.rfind(url(fakeservice::Host::Web) + "/share/edit?", 0), 0u) << request->url;
    EXPECT_NE(request->url.find("uuid=" + picsUuid), std::string::npos) << request->url;
    EXPECT_NE(request->url.find("authToken=" + tokens.back()), std::string::npos) << request->url;
    // The token in the address is what identifies the user here; the request itself must carry no
    // Authorization header.
    EXPECT_FALSE(request->valueForField("Authorization"));
    EXPECT_EQ(request->valueForField("Content-Type"), "application/octet-stream");
    // Set while the options page is open, since folders may be changed there; it is what makes the
    // list load again on the way back.
    EXPECT_TRUE(screen->refreshOnAppear);

    // Back from the page the list is fetched again.
    const auto before = listRequests();
    ASSERT_TRUE(driver.back());
    ASSERT_TRUE(until([&] { return listRequests() == before + 1; }));
}

TEST_F(SharedFoldersScreenTest, AnAnnouncedListReplacesTheRowsWithoutAFetch) {
    open();
    // Counted before the announcement; the same number at the end shows that the new rows did not
    // come from a request.
    const auto before = fake->requestCount();
    // A list screen deleted Docs to the Trash and announces what is left.
    auto left = std::make_shared<SharedFolderRows>();
    // Reuses the folder objects already on screen and leaves out Docs alone.
    for (auto& f : screen->Folders)
        if (f->title() != "Docs") left->push_back(f);
    // The rows travel as the notification's object and their paths in its details, so the two have
    // to describe the same folders: here only Pics.
    platform::NotificationCenter::defaultCenter().post(
        kSharedFoldersChangedNotification, left,
        {{kSharedFolderListKey, platform::Value::list({platform::Value::text("/alice/Mac/Pics")})}});
    driver.settle();
    EXPECT_EQ(rows(), (std::vector<std::string>{"Pics  alice's shared folder. 2 members"}));
    EXPECT_EQ(fake->requestCount(), before);
}

TEST_F(SharedFoldersScreenTest, ResetEmptiesTheListAndTheNextAppearanceFetches) {
    open();
    // Puts a second screen on the stack, so that reset has something to take off besides emptying
    // the list.
    ASSERT_TRUE(driver.tap("Docs"));
    screen->reset();
    // These checks follow reset directly, before the run loop gets a turn; the fetch that comes
    // next fills the list again.
    EXPECT_TRUE(screen->Folders.empty());
    EXPECT_EQ(nav->viewControllers().size(), 1u);
    EXPECT_EQ(screen->tableView()->numberOfRows(0), 0);
    // Back on screen with an empty list, it asks again.
    ASSERT_TRUE(until([&] { return listRequests() == 2 && screen->Folders.size() == 2; }));
}

}  // namespace
