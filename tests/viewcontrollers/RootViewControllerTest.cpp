// The list screen against the fake service: construction by kind of list, listings on
// appearance and their freshness, pull-to-refresh, Trash paging, failed listings, the
// progress overlay and the content navigation controller.
#include <gtest/gtest.h>

#include <algorithm>

#include "client/KAccountSettings.h"
#include "client/Whitelabel.h"
#include "files/KFS.h"
#include "platform/Application.h"
#include "platform/Log.h"
#include "platform/Notifications.h"
#include "platform/ui/Modals.h"
#include "upload/Uploader.h"
#include "viewcontrollers/ListScreenFixture.h"

using namespace kavlo;
using listtest::ListScreenTest;
using namespace std::chrono_literals;
using fakeservice::Host;

namespace {

// Gives the image name on the left header button, or an empty text when the item or the button is
// missing, so a screen built without one fails the comparison with a readable difference. A button
// that is there must have an image, since the image is read without a check.
std::string leftImage(RootViewController& s) {
    auto item = s.navigationItem().leftBarButtonItem();
    return item && s.leftHeaderButton ? s.leftHeaderButton->imageForState()->name : "";
}

// Each case builds a screen from a hand-made row and reads its header straight after construction.
// Nothing is shown or fetched, so the checks cover only what the initialisers set up.
TEST_F(ListScreenTest, ConstructionFollowsTheKindOfList) {
    struct Case {
        std::string kfsPath;
        std::int32_t kind;
        bool isSearch;
        std::string title, left;
        bool plus, search;
    };
    // The kind alone does not settle the left button: Archive and Laptop are both kKindDevice, yet
    // the one under /user1/Kavlo gets the menu and the other gets the back arrow. Likewise the
    // Sync row's title is not its bare file name.
    const Case cases[] = {
        {"/user1", kKindAccountRoot, false, "user1", "header-menu", false, true},
        {"/user1/Kavlo/Sync", kKindMountPoint, false, "Sync folder", "header-menu", true, true},
        {"/user1/Kavlo/Archive", kKindDevice, false, "Archive", "header-menu", true, true},
        {"/user1/Kavlo/Sync/Docs", kKindFolder, false, "Docs", "header-back", true, true},
        {"/user1/Laptop", kKindDevice, false, "Laptop", "header-back", true, true},
        {"/user1/hits", kKindSearchRoot, true, "Search result: x", "header-back", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kfsPath);
        auto f = row(c.kfsPath, c.kind);
        // The file name is the last part of the path: in "/user1/Laptop" the last slash is at
        // index 6, so the name is the text from index 7, "Laptop". The search row is named by hand
        // because its title is not in its path.
        f->setFileName(c.kfsPath == "/user1/hits" ? "Search result: x" : c.kfsPath.substr(c.kfsPath.rfind('/') + 1));
        auto s = RootViewController::initWithFile(f, ctx, c.isSearch);
        EXPECT_EQ(s->title(), c.title);
        EXPECT_EQ(leftImage(*s), c.left);
        EXPECT_EQ(s->plussButtonView != nullptr, c.plus);
        EXPECT_EQ(s->navigationItem().rightBarButtonItem() != nullptr, c.plus);
        EXPECT_EQ(s->searchBar != nullptr, c.search);
        // This holds for the search results too: they have no search bar, so their table must have
        // no header view either, and the two null pointers compare equal.
        EXPECT_EQ(s->tableView()->tableHeaderView() == s->searchBar, true);
        EXPECT_TRUE(std::dynamic_pointer_cast<KTableView>(s->tableView()));
        EXPECT_EQ(s->viewType, RootViewTypeFolder);
        EXPECT_FALSE(s->CanLoadMore());  // a folder never pages, whatever metaMax says
        EXPECT_EQ(s->Path(), f->remotePath());
    }

    // A Trash list starts without a Root, the row its listing fills. Until then it has no path and
    // draws no rows, not even the one for loading more, although CanLoadMore already answers true.
    auto trash = RootViewController::initWithViewType(RootViewTypeTrash, ctx);
    EXPECT_EQ(trash->title(), "Trash");
    EXPECT_EQ(leftImage(*trash), "header-menu");
    EXPECT_FALSE(trash->plussButtonView);
    EXPECT_TRUE(trash->searchBar);
    EXPECT_FALSE(trash->Root);
    EXPECT_FALSE(trash->Path());
    EXPECT_TRUE(trash->CanLoadMore());
    EXPECT_EQ(trash->numberOfRows(*trash->tableView(), 0), 0);
    EXPECT_EQ(RootViewController::initWithViewType(RootViewTypeRecentChanges, ctx)->title(), "Recent changes");

    // The two flags depend on each other in one direction: marking the sync folder makes the
    // screen count as a child of it as well, while clearing the child flag leaves the sync flag
    // set.
    trash->setIsSyncFolder(true);
    EXPECT_TRUE(trash->isChildOfKavlocloudFolder());
    trash->setIsChildOfKavlocloudFolder(false);
    EXPECT_TRUE(trash->isSyncFolder());
}

// Goes down from the account to a device, then to a mount point, building each screen from the row
// the previous one listed. The paths and kinds of the lower screens therefore come from the
// service's replies and not from rows made by hand.
TEST_F(ListScreenTest, AccountDeviceAndFolderListingsAsDrawn) {
    ASSERT_TRUE(fake->addDevice("/user1/Laptop", "LAPTOP"));
    ASSERT_TRUE(fake->addMountPoint("/user1/Laptop/C"));
    ASSERT_TRUE(fake->addMountPoint("/user1/Laptop/D"));
    ASSERT_TRUE(fake->addFolder("/user1/Laptop/C/Music"));
    ASSERT_TRUE(fake->addFolder("/user1/Laptop/C/docs"));
    // 17:04:09 UTC on 5 March 2014, the date looked for in the row of b.txt below. Its content
    // "hello" gives the 5 bytes of the same text.
    auto when = std::chrono::system_clock::from_time_t(1394039049);
    ASSERT_FALSE(fake->addFile("/user1/Laptop/C/b.txt", {"hello", "text/plain", when, when}).empty());
    ASSERT_FALSE(fake->addFile("/user1/Laptop/C/A.pdf", {"%PDF-1.4 twelve", "application/pdf", when, when}).empty());

    auto root = row("/user1", kKindAccountRoot);
    root->setFileName("user1");
    auto screen = RootViewController::initWithFile(root, ctx, false);
    show(screen);
    // Root is tested before its count because the wait runs its condition repeatedly, also before
    // the listing has come in.
    ASSERT_TRUE(until([&] { return screen->Root && screen->Root->count() > 0; }));
    EXPECT_EQ(rows(), (std::vector<std::string>{"Laptop"}));  // the built-in device is never listed
    EXPECT_FALSE(driver.shows("Kavlo"));

    auto laptop = screen->fileAtRow(0);
    auto device = RootViewController::initWithFile(laptop, ctx, false);
    nav->pushViewController(device, false);
    ASSERT_TRUE(until([&] { return device->Root->count() == 2; }));
    EXPECT_EQ(rows(), (std::vector<std::string>{"C", "D"}));

    auto c = device->fileAtRow(0);
    auto folder = RootViewController::initWithFile(c, ctx, false);
    nav->pushViewController(folder, false);
    ASSERT_TRUE(until([&] { return folder->Root->count() == 4; }));
    std::vector<std::string> expected;
    for (int i = 0; i < 4; ++i) {
        auto f = folder->fileAtRow(i);
        // A file is drawn as its name, two spaces and its size and date; a folder as its name
        // alone. These texts come from the screen's own rows, so comparing them with the drawn
        // ones shows only that both agree. The fixed names checked below are what tie the order to
        // known values.
        expected.push_back(f->isFile() ? f->fileName() + "  " + f->getFormattedLastModified() : f->fileName());
    }
    // The folder pair is what proves that case is ignored: by character code "Music" would come
    // before "docs", whereas A.pdf comes before b.txt under either rule.
    EXPECT_EQ(expected[0], "docs");  // folders first, names ignoring case
    EXPECT_EQ(expected[1], "Music");
    EXPECT_EQ(folder->fileAtRow(2)->fileName(), "A.pdf");
    EXPECT_NE(expected[3].find("b.txt  5 Bytes, modified 2014-03-05"), std::string::npos) << expected[3];
    EXPECT_EQ(rows(), expected);
    EXPECT_EQ(folder->heightForRow(*folder->tableView(), {0, 0}), 60);
    EXPECT_FALSE(NavigationBarUtil::hasSpinner(folder->navigationItem()));
}

// Time moves only through the test's clock, so the age of the listing is exact. The count of
// requests the service got for the path tells whether an appearance asked again.
TEST_F(ListScreenTest, FreshnessOnAppearanceAndPullToRefresh) {
    ASSERT_TRUE(fake->addDevice("/user1/Laptop"));
    ASSERT_TRUE(fake->addMountPoint("/user1/Laptop/C"));
    auto device = row("/user1/Laptop", kKindDevice);
    auto screen = RootViewController::initWithFile(device, ctx, false);
    show(screen);
    ASSERT_TRUE(until([&] { return screen->Root->count() == 1; }));
    ASSERT_EQ(requestsFor("/user1/Laptop"), 1u);

    // The age becomes 3600 seconds here and 3601 after the next step, one on each side of the
    // limit. Calling viewWillAppear directly stands for coming back to the screen.
    clock->advance(std::chrono::seconds(3600));
    screen->viewWillAppear(false);
    driver.settle();
    EXPECT_EQ(requestsFor("/user1/Laptop"), 1u);  // exactly an hour old is still fresh
    clock->advance(std::chrono::seconds(1));
    screen->viewWillAppear(false);
    ASSERT_TRUE(until([&] { return requestsFor("/user1/Laptop") == 2; }));
    // The service counts a request before the client has handled its reply. Waiting for the client
    // to be idle keeps this listing apart from the pull that follows, which would otherwise find
    // it still running.
    ASSERT_TRUE(until([&] { return KFTP::instance().runningRequests().empty(); }));

    // A pull keeps a background task and the spinner until the reply ends it.
    fakeservice::Fault hold;
    hold.host = Host::FileSystem;
    hold.hold = true;
    fake->addFault(hold);
    ASSERT_TRUE(driver.pullToRefresh()) << driver.lastError();
    // Once the service holds the request, the pull is certainly under way and cannot end, so the
    // spinner and the background task can be checked without a race.
    ASSERT_TRUE(fake->waitForHeld(1, 10s));
    EXPECT_TRUE(screen->refreshControl()->isRefreshing());
    EXPECT_EQ(platform::Application::shared().backgroundTasks().size(), 1u);
    EXPECT_TRUE(NavigationBarUtil::hasSpinner(screen->navigationItem()));
    ASSERT_TRUE(driver.pullToRefresh() || true);  // a second pull starts no second task
    EXPECT_LE(platform::Application::shared().backgroundTasks().size(), 1u);
    // The fault goes before the release, so that it cannot catch a request sent after the held
    // reply is let out.
    fake->clearFaults();
    fake->release();
    ASSERT_TRUE(until([&] { return !screen->refreshControl()->isRefreshing(); }));
    EXPECT_TRUE(platform::Application::shared().backgroundTasks().empty());
    EXPECT_FALSE(NavigationBarUtil::hasSpinner(screen->navigationItem()));
    // The absence of a spinner is not enough: the right bar item must carry the plus button again,
    // or the person could not add anything after a refresh.
    EXPECT_EQ(screen->navigationItem().rightBarButtonItem()->customView, screen->plussButtonView);
    ASSERT_TRUE(screen->refreshControl()->attributedTitle);
    EXPECT_EQ(screen->refreshControl()->attributedTitle->text, screen->Root->getFormattedLastUpdated());
}

// With 60 deleted files and pages of 25, the first listing gives 25 rows and the tap on the last
// row brings 50. Ten remain on the service, so the row for loading more is still there at the end.
TEST_F(ListScreenTest, TrashPagesThroughTheLoadMoreRow) {
    ASSERT_TRUE(fake->addDevice("/user1/Laptop"));
    ASSERT_TRUE(fake->addMountPoint("/user1/Laptop/C"));
    for (int i = 0; i < 60; ++i) {
        fakeservice::FileSpec spec{"gone " + std::to_string(i)};
        // Marks the file as deleted, which is what brings it into the Trash listing although its
        // path is in an ordinary mount point.
        spec.deleted = true;
        ASSERT_FALSE(fake->addFile(fmt::format("/user1/Laptop/C/t{:02}.txt", i), spec).empty());
    }
    auto trash = RootViewController::initWithViewType(RootViewTypeTrash, ctx);
    show(trash);
    ASSERT_TRUE(until([&] { return trash->Root && trash->Root->count() == 25; }));
    auto first = fake->requests(Host::FileSystem).back();
    EXPECT_EQ(first.path, "/kfs/user1/Kavlo/Trash");
    auto params = first.params;
    // The order of the parameters does not matter, so they are sorted before the comparison.
    // Comparing the whole list also proves that the first page is asked without a "first"
    // parameter.
    std::sort(params.begin(), params.end());
    EXPECT_EQ(params, (std::vector<std::pair<std::string, std::string>>{
                          {"asc", "true"}, {"max", "25"}, {"sort", "name"}, {"web", "true"}}));
    EXPECT_EQ(trash->Root->metaMax(), 60);
    auto table = trash->tableView();
    // 25 files and the row for loading more, since the service reports 60 in all.
    EXPECT_EQ(trash->numberOfRows(*table, 0), 26);

    fakeservice::Fault hold;
    hold.host = Host::FileSystem;
    hold.hold = true;
    fake->addFault(hold);
    ASSERT_TRUE(driver.scrollTo("Load more...")) << driver.lastError();
    ASSERT_TRUE(driver.tap("Load more...")) << driver.lastError();
    ASSERT_TRUE(fake->waitForHeld(1, 10s));
    EXPECT_TRUE(driver.shows("Loading more..."));
    // Rows count from 0, so row 25 is the one after the 25 files, the row for loading more.
    EXPECT_FALSE(table->tapRow({0, 25}));  // refused while the page is on its way
    fake->clearFaults();
    fake->release();
    ASSERT_TRUE(until([&] { return trash->Root->count() == 50; }));
    auto pages = fake->requests(Host::FileSystem);
    // Only requests for a further page carry "first". Exactly one of them shows that the refused
    // tap sent nothing.
    auto asked = std::count_if(pages.begin(), pages.end(), [](auto& r) { return r.param("first").has_value(); });
    EXPECT_EQ(asked, 1);
    // The offset is the number of rows already held: rows 0 to 24 are there, so the next page
    // starts at 25.
    EXPECT_EQ(pages.back().param("first"), "25");
    EXPECT_EQ(pages.back().param("max"), "25");
    // The 50 files now held and the row for loading more, because 50 is still below 60.
    EXPECT_EQ(trash->numberOfRows(*table, 0), 51);
}

// Covers two failures that must look different: one on a list that has rows, which stay in view,
// and one on a list with nothing to show, where the message takes the place of the rows.
TEST_F(ListScreenTest, FailedListings) {
    ASSERT_TRUE(fake->addDevice("/user1/Laptop"));
    ASSERT_TRUE(fake->addMountPoint("/user1/Laptop/C"));
    ASSERT_TRUE(fake->addFolder("/user1/Laptop/C/Empty"));
    ASSERT_FALSE(fake->addFile("/user1/Laptop/C/a.txt", {"a"}).empty());

    // A 500 keeps the rows that were there.
    auto mount = row("/user1/Laptop/C", kKindMountPoint);
    auto screen = RootViewController::initWithFile(mount, ctx, false);
    show(screen);
    ASSERT_TRUE(until([&] { return screen->Root->count() == 2; }));
    fakeservice::Fault error;
    error.host = Host::FileSystem;
    error.status = 500;
    // One reply only, so the listing of the other folder further down meets the changed password
    // and not this error.
    error.times = 1;
    fake->addFault(error);
    // Asks directly, because the list was fetched a moment ago and appearing again would count it
    // as fresh.
    screen->getUpdate();
    ASSERT_TRUE(until([&] { return requestsFor("/user1/Laptop/C") == 2; }));
    // The second request being counted says only that it reached the service. The rows are checked
    // once the client has dealt with the failure, or they would pass merely because nothing had
    // happened yet.
    ASSERT_TRUE(until([&] { return KFTP::instance().runningRequests().empty(); }));
    EXPECT_EQ(rows().size(), 2u);
    EXPECT_FALSE(screen->loadingListView()->superview());

    // A 401 on an empty folder: unable to load, and the application is told to log out.
    int logouts = 0;
    // Counts the notices and checks that each comes without a sender and without user info.
    auto token = platform::NotificationCenter::defaultCenter().addObserver(kLogOutUserNotification,
                                                                           [&](const platform::Notification& n) {
                                                                               EXPECT_FALSE(n.object);
                                                                               EXPECT_TRUE(n.userInfo.empty());
                                                                               ++logouts;
                                                                           });
    auto empty = row("/user1/Laptop/C/Empty", kKindFolder);
    // The password changes on the service alone, after the first listing has succeeded. The client
    // goes on signing in with the old one, and the next listing is refused.
    fake->setPassword("user1", "changed elsewhere");
    auto folder = RootViewController::initWithFile(empty, ctx, false);
    nav->pushViewController(folder, false);
    ASSERT_TRUE(until([&] { return logouts == 1; }));
    EXPECT_TRUE(folder->loadingListView()->superview());
    EXPECT_EQ(folder->loadingListView()->textLabel()->text(), "Unable to get data. \n Please try again later");
    EXPECT_EQ(rows().size(), 0u);
}

// The listing on its way was asked before the pull: the screen draws it, then asks its own,
// and the pull ends with that one.
TEST_F(ListScreenTest, APullWhileAnotherListingIsOnItsWayWaitsForItAndAsksItsOwn) {
    ASSERT_TRUE(fake->addDevice("/user1/Laptop"));
    ASSERT_TRUE(fake->addMountPoint("/user1/Laptop/C"));
    auto device = row("/user1/Laptop", kKindDevice);
    // Marks the folder as fresh, so that showing the screen asks for nothing. The two requests
    // counted at the end are then the other screen's and the pull's own.
    device->setLastupdated(platform::clock().now());
    auto screen = RootViewController::initWithFile(device, ctx, false);
    auto other = RootViewController::initWithFile(device, ctx, false);
    // Loads the other screen's view without showing it, so that it can ask for a listing while
    // never being the screen the driver acts on.
    other->view();
    fakeservice::Fault hold;
    hold.host = Host::FileSystem;
    hold.hold = true;
    fake->addFault(hold);
    other->getUpdate();  // another screen's listing of the same folder is on its way
    ASSERT_TRUE(fake->waitForHeld(1, 10s));
    show(screen);
    ASSERT_TRUE(driver.pullToRefresh()) << driver.lastError();
    EXPECT_TRUE(screen->refreshControl()->isRefreshing());
    // Needed before the release: the pull's own request goes out only after the held reply is in,
    // and would be held as well if the fault were still set.
    fake->clearFaults();
    fake->release();
    ASSERT_TRUE(until([&] { return !screen->refreshControl()->isRefreshing(); }));
    EXPECT_EQ(requestsFor("/user1/Laptop"), 2u);
    EXPECT_TRUE(platform::Application::shared().backgroundTasks().empty());
    EXPECT_EQ(rows(), (std::vector<std::string>{"C"}));
}

// The first half tries the two path tests on their own; the second posts notifications and watches
// the folder's last-updated time, whose absence makes the next appearance fetch again.
TEST_F(ListScreenTest, PathTestsAndNotifications) {
    auto folder = row("/user1/Laptop/C/Docs", kKindFolder);
    folder->setFileName("Docs");
    folder->setLastupdated(platform::clock().now());
    auto screen = RootViewController::initWithFile(folder, ctx, false);
    const auto mine = folder->remotePath();
    EXPECT_TRUE(screen->matches(mine + "Old/x.txt"));  // a plain prefix test
    // The same path in lower case still matches, so the prefix test ignores case. The parent
    // folder does not match, as it is shorter than the screen's own path.
    EXPECT_TRUE(screen->matches(fake->remotePath("/user1/laptop/c/docs/a")));
    EXPECT_FALSE(screen->matches(fake->remotePath("/user1/Laptop/C")));
    EXPECT_FALSE(screen->matches(std::nullopt));
    // Unlike matches, this one finds the screen's path anywhere in the text, here after a leading
    // "x".
    EXPECT_TRUE(screen->matchesPath("x" + mine + "/y"));

    auto post = [](const char* name, const char* key, const std::string& value) {
        platform::NotificationCenter::defaultCenter().post(name, nullptr, {{key, platform::Value::text(value)}});
    };
    // An item restored under another mount point must leave this folder fresh; the one posted next
    // lies inside it and clears the time.
    post(kTrashPoppedNotification, kTrashPoppedItemKey, fake->remotePath("/user1/Laptop/D/x"));
    EXPECT_TRUE(folder->lastupdated());
    post(kTrashPoppedNotification, kTrashPoppedItemKey, mine + "/restored.txt");
    EXPECT_FALSE(folder->lastupdated());  // fetched again at the next appearance
    EXPECT_EQ(screen->loadingListView()->textLabel()->text(), "Loading...");

    auto trash = RootViewController::initWithViewType(RootViewTypeTrash, ctx);
    // The Root is set by hand, since a Trash list has none before its first listing and there
    // would be no time to clear.
    trash->Root = row("/user1/Kavlo/Trash", kKindMountPoint);
    trash->Root->setLastupdated(platform::clock().now());
    // The notice names no file: a deletion anywhere makes the Trash out of date.
    platform::NotificationCenter::defaultCenter().post(kDeletedFileNotification);
    EXPECT_FALSE(trash->Root->lastupdated());
}

// Each overlay turns off the idle timer when it starts, and each way of ending it must turn the
// timer on again, or the device would never go to sleep. Scrolling is stopped and restored along
// with it.
TEST_F(ListScreenTest, ProgressOverlayKeepsTheDeviceAwakeOnlyWhileShown) {
    // A fresh folder with a row: nothing is fetched while the overlay is tested.
    auto folder = row("/user1/Laptop/C", kKindMountPoint);
    folder->setLastupdated(platform::clock().now());
    auto file = row("/user1/Laptop/C/a.txt", kKindFile);
    folder->addChild(file);
    auto screen = RootViewController::initWithFile(folder, ctx, false);
    show(screen);
    auto& app = ui::AppUI::shared();
    auto table = screen->tableView();

    screen->startDownloadHud(file);
    EXPECT_TRUE(app.idleTimerDisabled);
    EXPECT_FALSE(table->scrollEnabled);
    auto huds = ui::ProgressHUD::allHUDsForView(table);
    ASSERT_EQ(huds.size(), 1u);
    EXPECT_EQ(huds[0]->labelText, "Tap to cancel");
    screen->stopDownloadHud();
    // Lets pending work run before the end of the overlay is checked.
    driver.settle();
    EXPECT_FALSE(app.idleTimerDisabled);
    EXPECT_TRUE(table->scrollEnabled);
    EXPECT_FALSE(screen->CurrentDownload);

    screen->startRequestHud(file);
    EXPECT_EQ(ui::ProgressHUD::allHUDsForView(table).back()->labelText, "");
    screen->stopDownloadHud();

    auto message = screen->showProgressHUDWithMessage("Deleting...");
    EXPECT_TRUE(app.idleTimerDisabled);
    EXPECT_EQ(message->zPosition, 99);
    // With a closing text the overlay stays up for a moment so that it can be read, and the device
    // is kept awake until it goes. Moving the clock by 1.1 seconds is enough to end it.
    screen->showProgressHUDCompleteMessage(message, std::string("Copied!"));
    EXPECT_TRUE(message->isShown());
    EXPECT_TRUE(app.idleTimerDisabled);
    clock->advance(std::chrono::milliseconds(1100));
    driver.settle();
    EXPECT_FALSE(app.idleTimerDisabled);

    message = screen->showProgressHUDWithMessage("Deleting...");
    // Without a closing text there is nothing to read, so the overlay's hold on the idle timer
    // ends at once, with no clock step and no settling.
    screen->showProgressHUDCompleteMessage(message, std::nullopt);
    EXPECT_FALSE(app.idleTimerDisabled);
    message = screen->showProgressHUDWithMessage("Deleting...");
    screen->hideOverlay(message);
    EXPECT_FALSE(app.idleTimerDisabled);
    EXPECT_TRUE(table->scrollEnabled);
}

TEST_F(ListScreenTest, NavigationBarAndItsPan) {
    auto folder = row("/user1", kKindAccountRoot);
    folder->setLastupdated(platform::clock().now());
    folder->addChild(row("/user1/Laptop", kKindDevice));  // fresh and listed: nothing is fetched
    auto screen = RootViewController::initWithFile(folder, ctx, false);
    show(screen);
    EXPECT_EQ(nav->navigationBar.barTintColor, Whitelabel::WhitelabelHeaderColor());
    EXPECT_EQ(nav->navigationBar.titleColor, ui::Color::white());
    EXPECT_EQ(nav->navigationBar.titleFont, (ui::Font{"Helvetica-Bold", 16, true}));
    EXPECT_FALSE(nav->navigationBar.translucent);
    // One toggle per gesture, however many movements it reports.
    auto pan = nav->barPanGesture();
    pan->fire(ui::GestureState::Began);
    for (int i = 0; i < 5; ++i) pan->fire(ui::GestureState::Changed, {double(i * 10), 0});
    // The whole gesture is one start, five movements from 0 to 40 points and an end at 50.
    // Toggling on every movement would open and close the menu repeatedly and leave it in a state
    // that depends on their number.
    pan->fire(ui::GestureState::Ended, {50, 0});
    EXPECT_EQ(reveals, 1);
    // The menu button feeds the same counter as the pan, so the total of 2 is one toggle from
    // each.
    ASSERT_TRUE(driver.tap("menu")) << driver.lastError();
    EXPECT_EQ(reveals, 2);
    // The status-bar tap's block is installed when the screen appears.
    EXPECT_TRUE(nav->snapBlock());
}

}  // namespace
