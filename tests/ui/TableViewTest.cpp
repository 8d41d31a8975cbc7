// Table views: cells reused by identifier, updates checked against the data source's
// counts, selection through the delegate, scrolling and the refresh control.
#include "UiTestSupport.h"
#include "platform/ui/MainThread.h"
#include "platform/ui/TableView.h"

using namespace uitest;

namespace {

// One object plays both data source and delegate, so a test can compare what the table asked for
// with what it got. Each cellForRow call raises `asked`, while `created` rises only when the reuse
// queue had nothing to give; the difference between them is the number of reused cells.
class Rows : public ui::TableViewDataSource, public ui::TableViewDelegate {
public:
    std::vector<std::string> items;
    int created = 0;
    int asked = 0;
    std::vector<ui::IndexPath> selected;
    bool refuseSelection = false;
    int numberOfRows(ui::TableView&, int) override { return static_cast<int>(items.size()); }
    ui::TableViewCellPtr cellForRow(ui::TableView& t, ui::IndexPath p) override {
        ++asked;
        // This identifier has to match the one given to the new cell below. With two different
        // ones no cell would come back from the pool, and `created` would grow with each scroll.
        auto c = t.dequeueReusableCell("Row");
        if (!c) {
            ++created;
            c = std::make_shared<ui::TableViewCell>(ui::CellStyle::Default, "Row");
        }
        // Runs for new and reused cells alike, since a reused cell may still carry the text of the
        // row it showed before.
        c->textLabel()->setText(items[p.row]);
        return c;
    }
    std::optional<ui::IndexPath> willSelectRow(ui::TableView&, ui::IndexPath p) override {
        // An empty result vetoes the selection; returning the path unchanged accepts it.
        if (refuseSelection) return std::nullopt;
        return p;
    }
    void didSelectRow(ui::TableView&, ui::IndexPath p) override { selected.push_back(p); }
};

// Each text holds the row's original index, so a test can tell which item a cell shows after
// scrolling: rowsOf(3) gives "item 0", "item 1" and "item 2".
std::shared_ptr<Rows> rowsOf(int n) {
    auto r = std::make_shared<Rows>();
    for (int i = 0; i < n; ++i) r->items.push_back("item " + std::to_string(i));
    return r;
}

}  // namespace

TEST_F(UiTest, CellsAreMadeOnlyForVisibleRowsAndReusedWhenScrolling) {
    auto rows = rowsOf(100);
    auto t = std::make_shared<ui::TableView>(ui::Rect(0, 0, 320, 440));  // ten rows of 44
    t->dataSource = rows;
    t->delegate = rows;
    t->reloadData();
    EXPECT_EQ(t->visibleCells().size(), 10u);
    EXPECT_EQ(rows->created, 10);
    auto first = t->cellForRow({0, 0});
    ASSERT_TRUE(first);

    t->scrollToRow({0, 50}, ui::ScrollPosition::Top, false);
    auto visible = t->indexPathsForVisibleRows();
    ASSERT_EQ(visible.front(), (ui::IndexPath{0, 50}));
    EXPECT_EQ(rows->created, 10);  // all from the reuse pool
    // Row 0 is off screen now, so the lookup yields null instead of building a cell.
    EXPECT_EQ(t->cellForRow({0, 0}), nullptr);
    EXPECT_EQ(t->cellForRow({0, 50})->textLabel()->text(), "item 50");

    // Near the end the offset stops at the last full screen.
    t->scrollToRow({0, 99}, ui::ScrollPosition::Top, false);
    EXPECT_EQ(t->indexPathsForVisibleRows().back(), (ui::IndexPath{0, 99}));
    // 4400 - 440 = 3960, whereas row 99 at the very top would need an offset of 99 * 44 = 4356.
    EXPECT_EQ(t->contentOffset().y, 100 * 44 - 440);
}

TEST_F(UiTest, UpdatesKeepCellsOfUntouchedRowsAndShiftThem) {
    auto rows = rowsOf(3);
    auto t = std::make_shared<ui::TableView>(ui::Rect(0, 0, 320, 440));
    t->dataSource = rows;
    t->reloadData();
    // Kept to compare by pointer later: the same pointer at a new index means that the cell was
    // moved.
    auto c0 = t->cellForRow({0, 0});
    auto c2 = t->cellForRow({0, 2});
    int asked = rows->asked;

    // The data changes before the table is told, because the table checks the new count against
    // the update: 3 rows + 1 inserted = 4.
    rows->items.insert(rows->items.begin(), "new");
    t->insertRows({{0, 0}});
    EXPECT_EQ(t->numberOfRows(0), 4);
    EXPECT_EQ(t->cellForRow({0, 1}), c0);  // moved down, not rebuilt
    EXPECT_EQ(t->cellForRow({0, 3}), c2);
    EXPECT_EQ(rows->asked, asked + 1);  // only the new row was asked for

    rows->items[1] = "changed";
    t->reloadRows({{0, 1}});
    EXPECT_EQ(t->cellForRow({0, 1})->textLabel()->text(), "changed");

    t->beginUpdates();
    // Erased from the back so that the first erase does not shift the second. The deleted indexes
    // count from before the batch: of "new", "changed", "item 1" and "item 2", rows 0 and 3 go and
    // two stay.
    rows->items.erase(rows->items.begin() + 3);
    rows->items.erase(rows->items.begin());
    t->deleteRows({{0, 0}, {0, 3}});
    t->endUpdates();
    EXPECT_EQ(t->numberOfRows(0), 2);
    EXPECT_TRUE(ui::faults().empty());
}

TEST_F(UiTest, AnUpdateWhoseCountsDoNotAddUpFailsLoudlyAndReloads) {
    struct Case {
        const char* name;
        int rowsAfter;
        std::function<void(ui::TableView&)> update;
        const char* message;
    };
    // The first two cases fail on the count: 3 - 1 is not 3, and a reload adds nothing to explain
    // 4. In the last two the counts do add up (3 + 1 = 4, 3 - 1 = 2), so the row index has to be
    // checked on its own.
    std::vector<Case> cases = {
        {"delete without removing the row", 3,
         [](ui::TableView& t) {
             t.deleteRows({{0, 1}});
         },
         "invalid number of rows in section 0"},
        {"data changed without an update", 4,
         [](ui::TableView& t) {
             t.reloadRows({{0, 0}});
         },
         "(4) must be equal to the number of rows contained in that section before the update (3)"},
        {"insert past the end", 4,
         [](ui::TableView& t) {
             t.insertRows({{0, 7}});
         },
         "attempt to insert row 7"},
        {"delete a row that never was", 2,
         [](ui::TableView& t) {
             t.deleteRows({{0, 5}});
         },
         "attempt to delete row 5"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto rows = rowsOf(3);
        auto t = std::make_shared<ui::TableView>(ui::Rect(0, 0, 320, 440));
        t->dataSource = rows;
        t->reloadData();
        t->visibleCells();
        // Grows the list with "x" or cuts it from the end; at 3 the data stays as it was.
        rows->items.resize(c.rowsAfter, "x");
        c.update(*t);
        // Taken rather than just read, since each case expects exactly one fault and must not see
        // those of the case before.
        auto faults = ui::takeFaults();
        ASSERT_EQ(faults.size(), 1u);
        EXPECT_NE(faults[0].find(c.message), std::string::npos) << faults[0];
        // The table shows what the data source has, never a stale row.
        EXPECT_EQ(t->numberOfRows(0), c.rowsAfter);
        EXPECT_EQ(int(t->visibleCells().size()), c.rowsAfter);
    }
}

TEST_F(UiTest, SelectionGoesThroughTheDelegate) {
    auto rows = rowsOf(5);
    auto t = std::make_shared<ui::TableView>(ui::Rect(0, 0, 320, 440));
    t->dataSource = rows;
    t->delegate = rows;
    // No reloadData comes first, so the tap itself has to find the five rows.
    EXPECT_TRUE(t->tapRow({0, 2}));
    EXPECT_EQ(rows->selected, (std::vector<ui::IndexPath>{{0, 2}}));
    EXPECT_TRUE(t->cellForRow({0, 2})->selected);
    rows->refuseSelection = true;
    // Row 3 exists but willSelectRow turns it down; row 9 lies beyond the five rows. Neither
    // attempt may disturb the earlier selection of row 2.
    EXPECT_FALSE(t->tapRow({0, 3}));
    EXPECT_FALSE(t->tapRow({0, 9}));
    EXPECT_EQ(t->indexPathForSelectedRow(), (ui::IndexPath{0, 2}));
    // Deleting the selected row drops the selection.
    rows->items.erase(rows->items.begin() + 2);
    t->deleteRows({{0, 2}});
    EXPECT_FALSE(t->indexPathForSelectedRow());
}

TEST_F(UiTest, ADataSourceGoneLeavesAnEmptyTable) {
    auto t = std::make_shared<ui::TableView>(ui::Rect(0, 0, 320, 440));
    {
        // This block holds the one strong reference to the data source, so the object dies at the
        // closing brace while the table lives on.
        auto rows = rowsOf(5);
        t->dataSource = rows;
        t->reloadData();
        EXPECT_EQ(t->visibleCells().size(), 5u);
    }
    t->reloadData();  // held weakly, as on the platform
    EXPECT_EQ(t->numberOfSections(), 0);
    EXPECT_TRUE(t->visibleCells().empty());
}
