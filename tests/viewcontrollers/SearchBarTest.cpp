// The search field and the list screen hosting it, against the fake service: earlier
// searches as suggestions, the search request, the hits screen, no hits, errors and
// cancelling, and the table that lets only buttons and fields take touches.
#include <gtest/gtest.h>

#include "client/Whitelabel.h"
#include "files/Search.h"
#include "platform/ui/Alerts.h"
#include "platform/ui/Modals.h"
#include "viewcontrollers/ListScreenFixture.h"

using namespace kavlo;
using fakeservice::Host;
using listtest::ListScreenTest;
using namespace std::chrono_literals;

namespace {

// Keeps the delegate calls in the order they arrive, so a test can compare the whole history and
// notice a call made twice. One instance fills both owner arguments of SearchBar::make, which is
// why it is a view controller and a delegate at once.
class Owner : public ui::ViewController, public kavlo::SearchBarDelegate {
public:
    void searchIsActive(bool a) override { active.push_back(a); }
    void searchInitiated(const std::string& q) override { initiated.push_back(q); }
    // Nothing is kept here; the test reads the suggestions from the bar's own searches.
    void searchHasPreviousQueries(const std::vector<Search::Ptr>&, std::function<void(const Search::Ptr&)>) override {}
    void searchCompleted(const std::string& q, const File::Ptr& r) override { completed.emplace_back(q, r); }
    void update() override { ++updates; }
    std::vector<bool> active;
    std::vector<std::string> initiated;
    std::vector<std::pair<std::string, File::Ptr>> completed;
    int updates = 0;
};

// Works in three steps: addFiles fills the service, accountScreen shows a screen over a root row
// built by hand, and search types into that screen's field as a person would.
class SearchBarTest : public ListScreenTest {
protected:
    // Parents go in before children: device, mount point, then files. A failed ASSERT leaves only
    // this helper, not the test that called it.
    void addFiles() {
        ASSERT_TRUE(fake->addDevice("/user1/Laptop"));
        ASSERT_TRUE(fake->addMountPoint("/user1/Laptop/C"));
        ASSERT_FALSE(fake->addFile("/user1/Laptop/C/report.pdf", {"%PDF"}).empty());
        ASSERT_FALSE(fake->addFile("/user1/Laptop/C/notes.txt", {"notes"}).empty());
    }
    // The account root's screen, already listed.
    std::shared_ptr<RootViewController> accountScreen() {
        auto root = row("/user1", kKindAccountRoot);
        root->setFileName("user1");
        // The current time and a child put in by hand make the root look freshly listed, so the
        // screen has its content at once.
        root->setLastupdated(platform::clock().now());
        root->addChild(row("/user1/Laptop", kKindDevice));
        auto screen = RootViewController::initWithFile(root, ctx, false);
        show(screen);
        return screen;
    }
    // Return starts the search, but nothing here waits for the reply; the caller has to wait for
    // the hits screen, the alert or the held request. The field is emptied first so text from an
    // earlier search does not mix with the new one.
    void search(RootViewController& screen, const std::string& text) {
        screen.searchBar->searchBar->setText("");
        // The field is the first control of the screen, "c1" in the drawing.
        ASSERT_TRUE(driver.type("c1", text)) << driver.lastError() << driver.screen();
        ASSERT_TRUE(driver.pressReturn("c1")) << driver.lastError();
    }
};

TEST_F(SearchBarTest, EarlierSearchesAreSuggestedWhileTyping) {
    // Both queries must be in the context before typing starts, since the suggestions are found
    // among them: "re" leads to "report" and "mu" to "music".
    ASSERT_TRUE(Search::GetExact("report", ctx));
    ASSERT_TRUE(Search::GetExact("music", ctx));
    auto owner = std::make_shared<Owner>();
    auto bar = SearchBar::make(ui::Rect(0, 0, 320, 48), owner, owner, ctx);
    auto field = bar->searchBar;
    EXPECT_EQ(field->placeholder, "Search");

    ASSERT_TRUE(field->becomeFirstResponder());
    EXPECT_EQ(owner->active, (std::vector<bool>{true}));
    EXPECT_TRUE(field->showsCancelButton);
    // "re" brings in "report" for the first update, and "mu" replaces it with "music" for the
    // second.
    for (auto text : {"re", "rep", "", "mu"}) field->setText(text, true);
    EXPECT_EQ(owner->updates, 2);  // "rep" finds the same row; an empty text changes nothing
    ASSERT_EQ(bar->searches.size(), 1u);
    EXPECT_EQ(bar->searches[0]->query(), "music");

    ASSERT_TRUE(field->tapCancel());
    // The whole history is compared, so cancelling must report the end of the search exactly once.
    EXPECT_EQ(owner->active, (std::vector<bool>{true, false}));
    EXPECT_FALSE(field->isFirstResponder());
    EXPECT_FALSE(field->showsCancelButton);

    // The clear button while not editing raises no keyboard; the next tap works.
    field->setText("", true);
    // Just one attempt is refused. It reports nothing, so the history stays at two entries, and
    // the second attempt adds the third.
    EXPECT_FALSE(field->becomeFirstResponder());
    EXPECT_EQ(owner->active.size(), 2u);
    EXPECT_TRUE(field->becomeFirstResponder());
    EXPECT_EQ(owner->active.back(), true);

    EXPECT_TRUE(SearchBar::compareArray({}, {}));
    EXPECT_FALSE(SearchBar::compareArray(bar->searches, {}));
}

TEST_F(SearchBarTest, HitsOpenAResultScreenAndNoHitsAnAlert) {
    addFiles();
    auto screen = accountScreen();
    auto field = screen->searchBar->searchBar;
    ASSERT_TRUE(field->becomeFirstResponder());
    // Focus alone, before any text, puts the screen into search mode: shadow, changed title and a
    // table that limits touches.
    EXPECT_TRUE(screen->shadowView);
    EXPECT_EQ(screen->title(), "Search " + Whitelabel::ShortName());
    EXPECT_TRUE(std::static_pointer_cast<KTableView>(screen->tableView())->active);
    ASSERT_TRUE(field->resignFirstResponder());

    // Holding the reply keeps the search under way for as long as the overlay is being checked; a
    // quick reply could take it away first.
    fakeservice::Fault hold;
    hold.host = Host::FileSystem;
    hold.kind = "search";
    hold.hold = true;
    fake->addFault(hold);
    // The file is named in lower case. The request must carry the text as typed and the hit must
    // still be found.
    search(*screen, "REPORT");
    // Each try blocks for a millisecond at most and leaves the repeating to until.
    ASSERT_TRUE(until([&] { return fake->waitForHeld(1, 1ms); }));
    EXPECT_EQ(ui::ProgressHUD::allHUDsForView(screen->view()).size(), 1u);
    EXPECT_EQ(ui::ProgressHUD::allHUDsForView(screen->view())[0]->labelText, "Cancel search");
    // Both calls are needed: clearing the fault keeps later searches from being held, and release
    // lets go of the one already waiting.
    fake->clearFaults();
    fake->release();

    ASSERT_TRUE(until([&] { return nav->viewControllers().size() == 2; }));
    // Takes the latest file-system request, so it has to be read before anything else asks that
    // host. The path is "/kfs" followed by the path of the screen's root, here "/user1".
    auto request = fake->requests(Host::FileSystem).back();
    EXPECT_EQ(request.path, "/kfs/user1");
    EXPECT_EQ(request.param("max"), "50");
    EXPECT_EQ(request.param("search"), "REPORT");
    EXPECT_EQ(request.param("sort"), "asc");
    EXPECT_EQ(request.param("web"), "true");
    EXPECT_FALSE(request.header("Authorization").empty());
    auto results = std::dynamic_pointer_cast<RootViewController>(nav->topViewController());
    ASSERT_TRUE(results);
    EXPECT_TRUE(results->isSearchResult);
    EXPECT_EQ(results->title(), "Search result: REPORT");
    EXPECT_FALSE(results->searchBar);
    // Opening the hits also ends search mode on the screen underneath, which gets its own title
    // back.
    EXPECT_FALSE(screen->shadowView);
    EXPECT_EQ(screen->title(), "user1");
    EXPECT_TRUE(driver.shows("Search result: REPORT"));
    ASSERT_EQ(rows().size(), 1u);
    // rfind from position 0 tests for a prefix; the row's text may go on after the file name.
    EXPECT_EQ(rows()[0].rfind("report.pdf", 0), 0u) << rows()[0];
    EXPECT_FALSE(results->refreshControl());  // never refreshed

    // The account screen must be on top again before the next search, because "c1" means the first
    // control of whatever is drawn.
    ASSERT_TRUE(driver.tap("header-back")) << driver.lastError();
    EXPECT_EQ(nav->viewControllers().size(), 1u);
    // Neither file name contains "zzz", so the alert comes up and the stack stays at one screen.
    search(*screen, "zzz");
    ASSERT_TRUE(until([&] { return ui::AlertCenter::shared().visible() != nullptr; }));
    auto alert = ui::AlertCenter::shared().visible();
    EXPECT_EQ(alert->alertTitle(), "Search Complete");
    EXPECT_EQ(alert->alertMessage(), "No files found");
    EXPECT_TRUE(driver.answerAlert("Ok"));
    EXPECT_EQ(nav->viewControllers().size(), 1u);
}

TEST_F(SearchBarTest, ErrorsAndCancelledSearches) {
    addFiles();
    auto screen = accountScreen();
    fakeservice::Fault error;
    error.host = Host::FileSystem;
    error.kind = "search";
    error.status = 500;
    // One use only, so the second search below is not answered with the same 500.
    error.times = 1;
    fake->addFault(error);
    search(*screen, "report");
    ASSERT_TRUE(until([&] { return ui::AlertCenter::shared().visible() != nullptr; }));
    auto alert = ui::AlertCenter::shared().visible();
    EXPECT_EQ(alert->alertTitle(), "Error searching");
    EXPECT_EQ(alert->alertMessage(), "Invalid response for post request 500");
    EXPECT_TRUE(driver.answerAlert("Ok"));
    // The answered alert still counts in the history. This 1 is the base for the last check, where
    // a cancelled search must add no alert.
    EXPECT_EQ(ui::AlertCenter::shared().history().size(), 1u);
    EXPECT_TRUE(ui::ProgressHUD::allHUDsForView(screen->view()).empty());
    // The field is no longer editing but its cancel button still works.
    auto field = screen->searchBar->searchBar;
    EXPECT_FALSE(field->isFirstResponder());
    EXPECT_TRUE(field->tapCancel());
    EXPECT_FALSE(screen->shadowView);

    // A tap on the overlay cancels: nothing opens when the search later ends.
    fakeservice::Fault hold;
    hold.host = Host::FileSystem;
    hold.kind = "search";
    hold.hold = true;
    fake->addFault(hold);
    search(*screen, "report");
    ASSERT_TRUE(until([&] { return fake->waitForHeld(1, 1ms); }));
    auto huds = ui::ProgressHUD::allHUDsForView(screen->view());
    ASSERT_EQ(huds.size(), 1u);
    ASSERT_FALSE(huds[0]->gestureRecognizers().empty());
    // The recognizer is fired directly in its final state, which stands for a completed tap on the
    // overlay.
    huds[0]->gestureRecognizers()[0]->fire(ui::GestureState::Ended);
    driver.settle();
    EXPECT_TRUE(ui::ProgressHUD::allHUDsForView(screen->view()).empty());
    EXPECT_FALSE(screen->shadowView);
    // The service still holds the cancelled search. Letting it go now makes its reply arrive after
    // the cancel, the case under test.
    fake->clearFaults();
    fake->release();
    // Without waiting for the search queue to run empty, the two checks below could pass simply
    // because the late reply had not been handled yet.
    ASSERT_TRUE(until([&] { return !KFTP::instance().currentSearch() && KFTP::instance().queuedSearches().empty(); }));
    EXPECT_EQ(nav->viewControllers().size(), 1u);
    EXPECT_EQ(ui::AlertCenter::shared().history().size(), 1u);
}

TEST_F(SearchBarTest, AnActiveTableLetsOnlyButtonsAndFieldsTakeTouches) {
    auto table = std::make_shared<KTableView>();
    table->setFrame(ui::Rect(0, 0, 320, 480));
    // The three frames do not overlap: the button covers heights 0 to 50, the field 60 to 90 and
    // the plain view 100 to 150. Each point tested therefore belongs to one view at most.
    auto button = std::make_shared<ui::Button>(ui::Button::Type::Custom, ui::Rect(0, 0, 50, 50));
    auto field = std::make_shared<ui::TextField>(ui::Rect(0, 60, 50, 30));
    auto plain = std::make_shared<ui::View>(ui::Rect(0, 100, 50, 50));
    for (ui::ViewPtr v : std::initializer_list<ui::ViewPtr>{button, field, plain}) table->addSubview(v);
    // While the table is not active the plain view does take the touch, so the empty result
    // further down comes from the flag and not from the layout.
    EXPECT_EQ(table->hitTest({10, 110}), plain);
    table->active = true;
    EXPECT_EQ(table->hitTest({10, 10}), button);
    EXPECT_EQ(table->hitTest({10, 70}), field);
    EXPECT_FALSE(table->hitTest({10, 110}));
    // This point is on none of the three views, and the active table does not take the touch
    // itself either.
    EXPECT_FALSE(table->hitTest({200, 300}));

    auto overlay = std::make_shared<AlphaView>(ui::Rect());
    table->addSubview(overlay);
    table->layoutSubviews();
    // The overlay starts with an empty frame and gets its size from the table's layout: it leaves
    // the top 48 free and fills the rest, 480 - 48 = 432.
    EXPECT_EQ(overlay->frame(), ui::Rect(0, 48, 320, 432));
    EXPECT_EQ(overlay->backgroundColor, platform::Color::rgb(80, 80, 80, 0.7));
}

}  // namespace
