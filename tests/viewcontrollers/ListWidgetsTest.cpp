// The list widgets: the loading overlay's frames and states, the load-more row, the
// refresh control and the navigation-bar spinner.
#include <gtest/gtest.h>

#include "platform/ui/TableView.h"
#include "support/TestEnv.h"
#include "viewcontrollers/ListWidgets.h"

using namespace kavlo;

namespace {

// Checks the small widgets of the list screens directly, without a service or a navigation stack.
// Each test builds its widget through the factory or utility call the screens would use, drives it
// through its states and reads back texts, frames and flags. The order of calls inside a test
// matters, because a state is judged against the one set before it.
class ListWidgetsTest : public testsupport::TestEnv {};

TEST_F(ListWidgetsTest, OverlayFrameFromItsParent) {
    struct Case {
        ui::Rect parent, expected;
    };
    // x is a quarter of the parent's width, y 0.4 of its height, the width a half and the height a
    // fifth, with 150 as the least. A height of 480 gives 96, raised to 150, while 1000 gives 200
    // and stays.
    const Case cases[] = {
        {ui::Rect(0, 0, 320, 480), ui::Rect(80, 192, 160, 150)},
        {ui::Rect(0, 0, 320, 300), ui::Rect(80, 120, 160, 150)},  // the inset height 60 is raised to 150
        {ui::Rect(0, 0, 768, 1000), ui::Rect(192, 400, 384, 200)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LoadingListView::frameFromParent(c.parent), c.expected) << c.parent.describe();
        auto v = LoadingListView::make(c.parent);
        EXPECT_EQ(v->frame(), c.expected);
        // The label keeps 10 points free at each side and 25 above it. For the 160 by 150 overlay
        // that makes a label of 140 by 80.
        EXPECT_EQ(v->labelFrame(), ui::Rect(10, 25, c.expected.width - 20, c.expected.height - 70));
    }
}

TEST_F(ListWidgetsTest, OverlayStates) {
    auto table = std::make_shared<ui::TableView>(ui::Rect(0, 0, 320, 480));
    auto v = LoadingListView::addToTableView(table, true, std::string("No folders"));
    EXPECT_EQ(v->superview(), table);
    EXPECT_EQ(v->textLabel()->text(), "");  // no state set yet
    v->startReloading();
    EXPECT_EQ(v->textLabel()->text(), "Loading...");
    v->setEmpty(false);
    EXPECT_EQ(v->textLabel()->text(), "No folders");
    v->setUnableToLoad();
    EXPECT_EQ(v->textLabel()->text(), "Unable to get data. \n Please try again later");
    auto f = v->textLabel()->frame();
    EXPECT_EQ(f.x, 10);
    EXPECT_EQ(f.y, 25);
    // The label may come out narrower than its slot after the text is set, so the width is checked
    // as an upper bound and not as an exact value.
    EXPECT_LE(f.width, v->labelFrame().width);
    v->Hide();
    EXPECT_FALSE(v->superview());

    auto empty = LoadingListView::addToTableView(table, false, std::nullopt);
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(empty->textLabel()->text(), "No files or folders");
}

TEST_F(ListWidgetsTest, LoadMoreRowTextsAndSpinner) {
    auto cell = LoadMoreCell::make();
    EXPECT_EQ(cell->reuseIdentifier(), "LoadMoreCellCellIdentifier");
    cell->setActive(false);
    EXPECT_EQ(cell->TextLabel()->text(), "Load more...");
    EXPECT_TRUE(cell->Spinner()->hidden());
    cell->setActive(true);
    // The second call repeats the active state on purpose: the text and the running spinner have
    // to survive it.
    cell->setActive(true);
    EXPECT_EQ(cell->TextLabel()->text(), "Loading more...");
    EXPECT_TRUE(cell->Spinner()->isAnimating());
    cell->prepareForReuse();
    EXPECT_FALSE(cell->Active());
    EXPECT_EQ(cell->TextLabel()->text(), "Load more");
    EXPECT_FALSE(cell->Spinner()->isAnimating());
    // Reuse leaves the text without dots, while the inactive state showed "Load more..." above.
    // The missing dots after this call prove that the label was not written again.
    cell->setActive(false);  // already inactive: nothing changes
    EXPECT_EQ(cell->TextLabel()->text(), "Load more");
}

TEST_F(ListWidgetsTest, RefreshControlAndNavigationSpinner) {
    auto screen = std::make_shared<ui::TableViewController>();
    screen->view();
    int pulls = 0;
    auto control = TableViewUtil::SetupRefreshControlForTableView(
        *screen, [&] { ++pulls; }, std::string("today"));
    EXPECT_EQ(screen->refreshControl(), control);
    ASSERT_TRUE(control->attributedTitle);
    EXPECT_EQ(control->attributedTitle->text, "Last updated on today");
    EXPECT_TRUE(control->pull());
    EXPECT_EQ(pulls, 1);
    auto untitled = std::make_shared<ui::TableViewController>();
    untitled->view();
    EXPECT_FALSE(TableViewUtil::SetupRefreshControlForTableView(
                     *untitled, [] {}, std::nullopt)
                     ->attributedTitle);

    ui::NavigationItem item;
    item.setRightBarButtonItem(ui::BarButtonItem::withTitle("Edit", ui::BarButtonItem::Style::Plain, nullptr));
    // The bar ends up with two items, the first of them 10 points wide. Removing the spinner
    // empties the list, so the Edit button set before does not come back by itself.
    NavigationBarUtil::addSpinnerToNavigationItem(item);
    ASSERT_EQ(item.rightBarButtonItems.size(), 2u);
    EXPECT_EQ(item.rightBarButtonItems[0]->width, 10);
    EXPECT_TRUE(NavigationBarUtil::hasSpinner(item));
    NavigationBarUtil::removeSpinnerFromNavigationItem(item);
    EXPECT_TRUE(item.rightBarButtonItems.empty());
}

}  // namespace
