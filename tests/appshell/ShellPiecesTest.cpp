// The reveal container's drag, the sidebar menu's rows, added rows and badge, the
// padded label and the standard-error filter.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/Device.h"
#include "platform/Dispatch.h"
#include "platform/Notifications.h"
#include "platform/ui/Driver.h"
#include "platform/ui/Window.h"
#include "support/TestEnv.h"
#include "upload/UploadQueueStats.h"
#include "viewcontrollers/KAppDelegate.h"
#include "viewcontrollers/MenuViewController.h"
#include "viewcontrollers/SbRevealViewController.h"

using namespace kavlo;

namespace {

// These tests drive small pieces of the app shell directly, without launching the app, and compare
// the resulting state. The fixture builds a reveal controller around a plain content controller on
// the current thread. The menu tests then build a menu on that same reveal controller, so choosing
// a row shows up as a change of its content. Tests that move the sidebar expect a phone unless
// they set the Pad idiom, which is process-wide state and is put back in TearDown. The label and
// standard-error filter tests at the end need none of this and run without the fixture.
class ShellPiecesTest : public testsupport::TestEnv {
protected:
    void SetUp() override {
        TestEnv::SetUp();
        platform::MainLoop::main().bindToCurrentThread();
        reveal = SbRevealViewController::create();
        reveal->view();
        content = std::make_shared<ui::ViewController>();
        reveal->setContentViewController(content);
    }
    void TearDown() override {
        platform::Device::setIdiom(platform::Idiom::Phone);
        TestEnv::TearDown();
    }
    // Plays a whole pan, with the same translation and velocity in all three states, through a
    // recognizer attached to the reveal view. By the time it returns the recognizer is detached,
    // so repeated calls don't pile up handlers, and the UI has settled, so frames can be read at
    // once.
    void drag(double translation, double velocity) {
        // A lambda cannot capture a member by name; the local copy also lets the handler hold the
        // controller itself rather than the fixture.
        auto target = reveal;
        auto pan = ui::GestureRecognizer::pan([target](ui::GestureRecognizer& g) { target->dragContentView(g); });
        reveal->view()->addGestureRecognizer(pan);
        for (auto s : {ui::GestureState::Began, ui::GestureState::Changed, ui::GestureState::Ended})
            pan->fire(s, {translation, 0}, {velocity, 0});
        reveal->view()->removeGestureRecognizer(pan);
        ui::Driver().settle();
    }
    std::shared_ptr<SbRevealViewController> reveal;
    ui::ViewControllerPtr content;
};

TEST_F(ShellPiecesTest, DragEndDecidesByVelocityThenByHalfTheSidebar) {
    struct Case {
        double translation, velocity;
        bool revealed;
    };
    // The sidebar is 262 wide, so half is 131. At 300 the velocity doesn't decide: 140 reveals,
    // while exactly 131 does not. At 1200 either way the velocity wins, so 20 reveals and 200 at
    // -1200 hides.
    const Case cases[] = {{140, 300, true}, {131, 300, false}, {20, 1200, true}, {200, -1200, false}, {300, 0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.translation << " at " << c.velocity);
        // Each case starts hidden; otherwise a case that revealed the sidebar would shift the
        // starting point of the next.
        reveal->toggleSidebar(false, 0);
        drag(c.translation, c.velocity);
        EXPECT_EQ(reveal->isSidebarShowing(), c.revealed);
        EXPECT_EQ(reveal->contentLayer()->frame().x, c.revealed ? 262 : 0);
    }
}

TEST_F(ShellPiecesTest, ADragPastTheSidebarPinsTheContentBeforeTheFingerLifts) {
    // The handler is empty because the test calls dragContentView itself; the recognizer only
    // carries the state and translation. No Ended is fired, so the result must come from the
    // Changed step alone: 300 is past 262, and the content stops at 262.
    auto pan = ui::GestureRecognizer::pan([](ui::GestureRecognizer&) {});
    reveal->view()->addGestureRecognizer(pan);
    pan->fire(ui::GestureState::Changed, {300, 0}, {});
    reveal->dragContentView(*pan);
    EXPECT_TRUE(reveal->isSidebarShowing());
    EXPECT_EQ(reveal->contentLayer()->frame().x, 262);
}

TEST_F(ShellPiecesTest, TabletNarrowsOnceAndWidensOnce) {
    platform::Device::setIdiom(platform::Idiom::Pad);
    double width = reveal->contentLayer()->frame().width;
    reveal->toggleSidebar(true, 0);
    // The repeated call must not narrow the content again: the width lost is 262, not 524.
    reveal->toggleSidebar(true, 0);
    EXPECT_EQ(reveal->contentLayer()->frame().width, width - 262);
    // On a tablet the content stays usable beside the sidebar, so no tap-to-hide recognizer is
    // attached; the phone test expects the opposite.
    EXPECT_TRUE(reveal->tapRecognizer()->view() == nullptr);
    reveal->toggleSidebar(false, 0);
    reveal->toggleSidebar(false, 0);
    EXPECT_EQ(reveal->contentLayer()->frame().width, width);
}

TEST_F(ShellPiecesTest, PhoneRevealTakesTouchesFromTheContentUntilATapHides) {
    bool called = false;
    reveal->toggleSidebar(true, 0, [&](bool finished) { called = finished; });
    // Checked without settling first, so the completion must have run before toggleSidebar
    // returned.
    EXPECT_TRUE(called);
    EXPECT_FALSE(content->view()->userInteractionEnabled);
    EXPECT_EQ(reveal->tapRecognizer()->view(), reveal->contentLayer());
    reveal->hideSidebar();
    ui::Driver().settle();
    EXPECT_FALSE(reveal->isSidebarShowing());
    EXPECT_TRUE(content->view()->userInteractionEnabled);
}

TEST_F(ShellPiecesTest, MenuRowsSwitchContentRunBlocksAndFollowTheBadge) {
    auto screenA = ui::NavigationController::withRoot(std::make_shared<ui::ViewController>());
    auto screenB = ui::NavigationController::withRoot(std::make_shared<ui::ViewController>());
    auto logout = ui::NavigationController::withRoot(std::make_shared<KLogoutButtonController>());
    auto menu = MenuViewController::create(reveal, {"KAVLO", std::nullopt}, {{screenA, screenB}, {logout}},
                                           {{{"A", {}, nullptr}, {"B", {}, nullptr}}, {{"Logout", {}, nullptr}}});
    int logouts = 0;
    menu->setLogoutBlock([&] { ++logouts; });
    // Asking for the view is what makes the menu install its first row's screen as content, so it
    // has to precede the check.
    menu->view();
    EXPECT_EQ(reveal->contentViewController(), screenA);

    reveal->toggleSidebar(true, 0);
    menu->didSelectRow(*menu->menuTableView(), {0, 1});
    ui::Driver().settle();
    EXPECT_EQ(reveal->contentViewController(), screenB);
    EXPECT_FALSE(reveal->isSidebarShowing());

    // The logout row runs its block and leaves the content at screenB.
    menu->didSelectRow(*menu->menuTableView(), {1, 0});
    EXPECT_EQ(logouts, 1);
    EXPECT_EQ(reveal->contentViewController(), screenB);

    menu->selectRowAtIndexPath({2, 0}, false, ui::ScrollPosition::Middle);  // no such section
    EXPECT_EQ(reveal->contentViewController(), screenB);

    // The checks follow each post directly, so the menu has to update its count during the post,
    // not on a later turn.
    auto post = [](std::int64_t remaining, bool enabled) {
        platform::NotificationCenter::defaultCenter().post(
            kAutoUploadQueueChanged, nullptr,
            {{"remaining", platform::Value::integer(remaining)}, {"enabled", platform::Value::boolean(enabled)}});
    };
    post(5, true);
    EXPECT_EQ(menu->cameraUploadQueueCount(), 5);
    auto cell = std::dynamic_pointer_cast<SidebarMenuCell>(menu->menuTableView()->cellForRow({0, 0}));
    ASSERT_TRUE(cell && cell->Label);
    EXPECT_EQ(cell->Label->text(), " 5 ");
    // Five files remain, but with uploading disabled the count shown drops to 0.
    post(5, false);
    EXPECT_EQ(menu->cameraUploadQueueCount(), 0);
}

TEST_F(ShellPiecesTest, OnATabletAMenuChoiceLeavesTheSidebarOpenBesideTheNarrowedContent) {
    platform::Device::setIdiom(platform::Idiom::Pad);
    auto screenA = ui::NavigationController::withRoot(std::make_shared<ui::ViewController>());
    auto screenB = ui::NavigationController::withRoot(std::make_shared<ui::ViewController>());
    auto menu = MenuViewController::create(reveal, {"KAVLO", std::nullopt}, {{screenA, screenB}},
                                           {{{"A", {}, nullptr}, {"B", {}, nullptr}}});
    menu->view();
    // Measured before the sidebar opens, as the full width that the later checks subtract 262
    // from.
    const double width = reveal->contentLayer()->frame().width;
    reveal->toggleSidebar(true, 0);
    menu->didSelectRow(*menu->menuTableView(), {0, 1});
    ui::Driver().settle();
    EXPECT_EQ(reveal->contentViewController(), screenB);
    EXPECT_TRUE(reveal->isSidebarShowing());
    EXPECT_EQ(reveal->contentLayer()->frame().x, 262);
    EXPECT_EQ(reveal->contentLayer()->frame().width, width - 262);
    EXPECT_TRUE(screenB->view()->userInteractionEnabled);
}

TEST_F(ShellPiecesTest, AddedRowsKeepTheirOwnScreens) {
    auto nav = [] { return ui::NavigationController::withRoot(std::make_shared<ui::ViewController>()); };
    auto upload = nav(), settings = nav(), logout = nav();
    auto menu = MenuViewController::create(
        reveal, {"KAVLO", "SETTINGS"}, {{upload}, {settings, logout}},
        {{{"Camera Upload", {}, nullptr}}, {{"Settings", {}, nullptr}, {"Logout", {}, nullptr}}});
    menu->view();
    // Pairs each row's text with the screen at the same index. The menu keeps these in parallel
    // arrays, so an insertion or sort that moved only one would show here as a wrong pair.
    auto rows = [&](int section) {
        std::vector<std::pair<std::string, ui::ViewControllerPtr>> out;
        for (std::size_t i = 0; i < menu->cellInfos()[section].size(); ++i)
            out.emplace_back(menu->cellInfos()[section][i].CellText, menu->controllers()[section][i]);
        return out;
    };

    // Computers join the second section in the order of their texts, each with its screen.
    auto zeta = nav(), alpha = nav();
    // Added in reverse of their sorted order, so appending alone would fail. The section's
    // original rows are sorted too: Logout ends up before Settings.
    menu->addComputer("Zeta laptop", "menu-files", zeta);
    menu->addComputer("Alpha desktop", "menu-files", alpha);
    using Rows = std::vector<std::pair<std::string, ui::ViewControllerPtr>>;
    EXPECT_EQ(rows(1),
              (Rows{{"Alpha desktop", alpha}, {"Logout", logout}, {"Settings", settings}, {"Zeta laptop", zeta}}));
    EXPECT_EQ(menu->menuTableView()->numberOfRows(1), 4);
    // Row 3 is Zeta laptop after sorting; selection has to follow the reordered arrays.
    menu->didSelectRow(*menu->menuTableView(), {1, 3});
    ui::Driver().settle();
    EXPECT_EQ(reveal->contentViewController(), zeta);

    // A custom folder comes and goes; a section that does not exist changes nothing.
    auto folder = nav();
    menu->addCustomFolder("Photos 2020", "menu-files", folder, 0);
    menu->addCustomFolder("Lost", "menu-files", nav(), 5);
    EXPECT_EQ(rows(0), (Rows{{"Camera Upload", upload}, {"Photos 2020", folder}}));
    // The folder is identified by its screen and section, not by its text.
    menu->resetCustomFolders(folder, 0);
    EXPECT_EQ(rows(0), (Rows{{"Camera Upload", upload}}));
    EXPECT_EQ(menu->menuTableView()->numberOfRows(0), 1);
}

TEST(PaddedLabel, DrawsItsTextInsideTheInsets) {
    PaddedLabel label(ui::Rect(10, 10, 100, 40));
    EXPECT_EQ(label.edgeInsets(), ui::EdgeInsets{});
    EXPECT_EQ(label.textRect(), ui::Rect(0, 0, 100, 40));
    // Insets run top, left, bottom, right. From 100 by 40, the text starts at x 5, y 2 and is 100
    // - 5 - 7 = 88 wide and 40 - 2 - 3 = 35 high. The label's own origin of 10, 10 plays no part.
    label.setEdgeInsets({2, 5, 3, 7});
    EXPECT_EQ(label.textRect(), ui::Rect(5, 2, 88, 35));
}

TEST(StderrFilter, DropsOnlyWritesThatBeginWithTheMarker) {
    struct Case {
        std::string text;
        bool passes;
    };
    // The marker counts only at the very start: a leading space lets the text through, as does a
    // text that is merely a beginning of the marker.
    const Case cases[] = {{"AssertMacros: x != 0", false}, {" AssertMacros: x", true}, {"Assert", true}, {"", true},
                          {"AssertMacros:", false},        {"hello\n", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string written;
        auto keep = [&](const char* b, std::size_t n) -> long {
            written.append(b, n);
            return static_cast<long>(n);
        };
        // A copy on the heap of exactly the text's size, so that a read past it is caught.
        auto buf = std::make_unique<char[]>(c.text.size());
        std::memcpy(buf.get(), c.text.data(), c.text.size());
        // The full size is returned for dropped text as well, so a caller sees a complete write
        // and has no remainder to retry.
        EXPECT_EQ(stderrFilter(keep, buf.get(), c.text.size()), static_cast<long>(c.text.size()));
        EXPECT_EQ(written, c.passes ? c.text : "");
    }
}

}  // namespace
