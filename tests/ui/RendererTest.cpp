// The text renderer's drawing of a screen, and the driver acting through it.
#include "UiTestSupport.h"
#include "platform/ui/Alerts.h"
#include "platform/ui/Modals.h"
#include "platform/ui/TableView.h"

using namespace uitest;

namespace {

// A settings-like screen: a label, a switch, segments, a field, a button, and a table
// of three rows with a refresh control.
class Demo : public ui::TableViewController {
public:
    // What the handlers heard, in order. A test compares the whole list, so a handler that ran
    // twice or out of turn shows up.
    std::vector<std::string> log;
    // These three are members because the handlers read them or a test reaches for them; the label
    // and the button stay local to viewDidLoad.
    std::shared_ptr<ui::Switch> toggle;
    std::shared_ptr<ui::SegmentedControl> segments;
    std::shared_ptr<ui::TextField> field;
    void viewDidLoad() override {
        setTitle("Settings");
        // The handlers are stored in controls that this controller owns, so a strong capture would
        // form a cycle and it would never be freed. shared_from_this needs an owning shared_ptr to
        // exist already, which the tests provide with make_shared.
        std::weak_ptr<Demo> weak = std::static_pointer_cast<Demo>(shared_from_this());
        navigationItem().setRightBarButtonItem(
            ui::BarButtonItem::withTitle("Done", ui::BarButtonItem::Style::Plain, [weak] {
                if (auto s = weak.lock()) s->log.push_back("done");
            }));
        auto header = ui::View::make(ui::Rect(0, 0, 320, 200));
        auto label = ui::View::make<ui::Label>(ui::Rect(10, 0, 300, 20));
        label->setText("Camera upload");
        toggle = ui::View::make<ui::Switch>(ui::Rect(10, 30, 50, 30));
        toggle->accessibilityLabel = "Upload";
        toggle->addTarget(ui::ControlEvent::ValueChanged, [weak] {
            // The state is read when the event arrives, so the log tells what the switch changed
            // to.
            if (auto s = weak.lock()) s->log.push_back(s->toggle->on() ? "on" : "off");
        });
        segments = std::make_shared<ui::SegmentedControl>(std::vector<std::string>{"WIFI only", "WIFI & Cellular"},
                                                          ui::Rect(10, 70, 300, 30));
        // The first segment is chosen before the target is added, so this cannot reach the log. A
        // later tap on the second one logs "segment 1".
        segments->setSelectedSegmentIndex(0);
        segments->addTarget(ui::ControlEvent::ValueChanged, [weak] {
            if (auto s = weak.lock())
                s->log.push_back("segment " + std::to_string(s->segments->selectedSegmentIndex()));
        });
        field = ui::View::make<ui::TextField>(ui::Rect(10, 110, 300, 30));
        field->placeholder = "Name";
        auto button = std::make_shared<ui::Button>(ui::Button::Type::System, ui::Rect(10, 150, 300, 40));
        button->setTitle("Clear cache");
        button->addTarget(ui::ControlEvent::TouchUpInside,
                          [] { ui::AlertView::show("Clear?", "", "Cancel", {"Clear"}, nullptr); });
        // Added from the bottom up on purpose for the checks below: control labels follow this
        // order, giving the button c1, the field c2, the segments c3 and the switch c4, while the
        // drawing goes by position. Changing the order here changes the labels that the tests tap.
        for (ui::ViewPtr v : std::vector<ui::ViewPtr>{button, field, segments, toggle, label}) header->addSubview(v);
        tableView()->setTableHeaderView(header);
        auto refresh = std::make_shared<ui::RefreshControl>();
        refresh->addTarget(ui::ControlEvent::ValueChanged, [weak] {
            if (auto s = weak.lock()) s->log.push_back("refresh");
        });
        setRefreshControl(refresh);
    }
    int numberOfRows(ui::TableView&, int) override { return 3; }
    std::optional<std::string> titleForHeader(ui::TableView&, int) override { return "Storage"; }
    ui::TableViewCellPtr cellForRow(ui::TableView& t, ui::IndexPath p) override {
        // Dequeuing may give nothing, and then a new cell is made. The texts and the accessory are
        // set on every call, because a reused cell still carries those of its earlier row. Row 1
        // becomes "Row 1" with "10 MB".
        auto c = t.dequeueReusableCell("Cell");
        if (!c) c = std::make_shared<ui::TableViewCell>(ui::CellStyle::Value1, "Cell");
        c->textLabel()->setText("Row " + std::to_string(p.row));
        c->detailTextLabel()->setText(std::to_string(p.row * 10) + " MB");
        c->accessoryType = ui::CellAccessory::DisclosureIndicator;
        return c;
    }
    void didSelectRow(ui::TableView&, ui::IndexPath p) override { log.push_back("row " + std::to_string(p.row)); }
};

}  // namespace

TEST_F(UiTest, TheDrawingNamesEveryElementWithAStableLabel) {
    auto demo = std::make_shared<Demo>();
    auto nav = ui::NavigationController::withRoot(demo);
    show(nav);
    auto text = driver.screen();
    // Status bar, navigation bar, content in order, rows with their section.
    EXPECT_NE(text.find("Settings"), std::string::npos);
    EXPECT_NE(text.find("[R1] Done"), std::string::npos);
    // In c3.1 the part after the dot is the segment's index, and in r0.1 the numbers are section
    // and row, all from 0. The star marks the chosen segment. The switch is named by its
    // accessibilityLabel, since it has no text of its own.
    for (auto piece :
         {"Camera upload", "[c1] <Clear cache>", "[c2] [Name_]", "[c3.0] (*) WIFI only", "[c3.1] ( ) WIFI & Cellular",
          "[c4] [off] Upload", "[pull] refresh", "-- Storage --", "[r0.1] Row 1  10 MB  >"})
        EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n" << text;
    EXPECT_LT(text.find("Camera upload"), text.find("[c4]"));  // top to bottom
    EXPECT_LT(text.find("[c4]"), text.find("[c3.0]"));
    EXPECT_LT(text.find("[c3.0]"), text.find("[r0.0]"));
    // Takes the text line by line and holds each to 80 bytes. The text has to end with a newline:
    // start then lands on its size and the loop stops, whereas a failed find gives npos, and
    // adding 1 to that wraps to 0.
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        EXPECT_LE(nl - start, 80u) << text.substr(start, nl - start);
        start = nl + 1;
    }
    // Labels stay put when an element hides.
    demo->toggle->setHidden(true);
    EXPECT_EQ(driver.screen().find("[c4]"), std::string::npos);
    EXPECT_NE(driver.screen().find("[c2] [Name_]"), std::string::npos);
}

TEST_F(UiTest, TheDriverActsThroughTheFingersPaths) {
    auto demo = std::make_shared<Demo>();
    show(ui::NavigationController::withRoot(demo));
    EXPECT_TRUE(driver.tap("Upload"));  // a switch by its name
    EXPECT_TRUE(driver.tap("c3.1"));    // a segment by label
    EXPECT_TRUE(driver.tap("Row 2"));   // a row by its text
    EXPECT_TRUE(driver.tap("Done"));    // a bar item
    // The handler only writes to the log and never ends the refreshing, so the control is still
    // busy when the second pull comes.
    EXPECT_TRUE(driver.pullToRefresh());
    EXPECT_FALSE(driver.pullToRefresh());  // already refreshing
    // The empty field is found by its placeholder. Typing goes through focus, so the field is left
    // as first responder.
    EXPECT_TRUE(driver.type("Name", "Kari"));
    EXPECT_EQ(demo->field->text, "Kari");
    EXPECT_TRUE(demo->field->isFirstResponder());
    // The log follows the order of the taps. The single "refresh" shows that the refused pull did
    // not reach the handler.
    EXPECT_EQ(demo->log, (std::vector<std::string>{"on", "segment 1", "row 2", "done", "refresh"}));
    EXPECT_TRUE(driver.shows("*[r0.2] Row 2"));

    // An alert on top: drawn last, and nothing under it can be reached.
    EXPECT_TRUE(driver.tap("Clear cache"));
    // The alert numbers its buttons under its own letter: a1 is Cancel and a2 is Clear, so they do
    // not clash with the screen's labels.
    auto text = driver.screen();
    EXPECT_GT(text.find("[a2] Clear"), text.find("[r0.2]"));
    EXPECT_FALSE(driver.tap("Row 1"));
    EXPECT_NE(driver.lastError().find("alert is in the way"), std::string::npos);
    EXPECT_TRUE(driver.tap("a1"));
    // The same tap that was refused a moment ago succeeds, so answering the alert gave the screen
    // back.
    EXPECT_TRUE(driver.tap("Row 1"));
    EXPECT_FALSE(driver.tap("Nothing like this"));
}

TEST_F(UiTest, HudShowsOnTopForItsMinimumTime) {
    auto root = screen("Root");
    show(root);
    auto hud = ui::ProgressHUD::showHUDAddedTo(root->view(), true);
    hud->detailsLabelText = "Clearing cache...";
    hud->minShowTime = 1.0;
    EXPECT_TRUE(driver.shows("Clearing cache..."));
    // Hiding is asked for with no time passed on the clock since the HUD was shown, so the full
    // minShowTime of one second is still to run. The request is kept and takes effect once the
    // clock has moved on.
    ui::ProgressHUD::hideAllHUDsForView(root->view(), true);
    EXPECT_TRUE(driver.shows("Clearing cache..."));  // not before a second has passed
    clock->advance(std::chrono::seconds(1));
    EXPECT_FALSE(driver.shows("Clearing cache..."));
    // Being undrawn is not enough: the HUD must also have left the view, or it would still be
    // listed here.
    EXPECT_TRUE(ui::ProgressHUD::allHUDsForView(root->view()).empty());
}

TEST_F(UiTest, AViewUnderAnOpaqueSiblingIsNotDrawn) {
    struct Case {
        const char* what;
        ui::Rect frame;
        // The first two flags are the ways the upper view can come to cover the label;
        // undersideShows is the expected result.
        bool opaqueBackground, childScreen, undersideShows;
    };
    // The label spans x from 0 to 262. The frame moved aside starts at exactly 262, so it touches
    // the label without overlapping it, and the label must still be drawn. The last case covers
    // the label completely but has nothing opaque, so coverage by frame alone does not hide it.
    const Case cases[] = {
        {"opaque, over all of it", ui::Rect(0, 0, 320, 480), true, false, false},
        {"a screen's view, over all of it", ui::Rect(0, 0, 320, 480), false, true, false},
        {"moved aside", ui::Rect(262, 0, 320, 480), true, false, true},
        {"clear", ui::Rect(0, 0, 320, 480), false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto root = screen("Root");
        show(root);
        auto under = ui::View::make<ui::Label>(ui::Rect(0, 0, 262, 40));
        under->setText("Menu row");
        root->view()->addSubview(under);
        auto above = ui::View::make(c.frame);
        if (c.opaqueBackground) above->backgroundColor = platform::Color::white();
        auto child = screen("Child");
        if (c.childScreen) {
            // The child screen's view fills the upper view, which has no background set in that
            // case, so the covering comes from the screen's view.
            child->view()->setFrame(above->bounds());
            above->addSubview(child->view());
        }
        auto text = ui::View::make<ui::Label>(ui::Rect(0, 100, 300, 20));
        text->setText("Content");
        above->addSubview(text);
        // Added after the label and therefore stacked over it. Adding it first would leave the
        // label on top in every case.
        root->view()->addSubview(above);
        EXPECT_EQ(driver.shows("Menu row"), c.undersideShows);
        // This text sits inside the upper view, above the child's view if there is one, so it must
        // show in all four cases. It guards against hiding too much.
        EXPECT_TRUE(driver.shows("Content"));
    }
}

TEST_F(UiTest, BackTakesAScreensOwnBackItem) {
    auto first = screen("First");
    auto nav = ui::NavigationController::withRoot(first);
    show(nav);
    // With only the root on the stack there is nothing to go back to, so the driver reports
    // failure.
    EXPECT_FALSE(driver.back());
    auto second = screen("Second");
    // The handler ends up inside an item of a screen that the navigation controller holds. A
    // strong capture would close that ring and keep them all alive.
    std::weak_ptr<ui::NavigationController> weakNav = nav;
    // Builds two items that differ only in the image name. Since the button, the container and the
    // handler are the same, a different answer from the driver can come only from the image.
    auto item = [&](const char* image) {
        auto container = ui::View::make(ui::Rect(0, 0, 40, 40));
        auto button = std::make_shared<ui::Button>(ui::Button::Type::Custom, ui::Rect(0, 0, 37, 37));
        button->setImage(platform::Image::named(image));
        button->addTarget(ui::ControlEvent::TouchUpInside, [weakNav] {
            if (auto n = weakNav.lock()) n->popViewController(true);
        });
        container->addSubview(button);
        return ui::BarButtonItem::withCustomView(container);
    };
    second->navigationItem().setLeftBarButtonItem(item("header-menu"));
    nav->pushViewController(second, false);
    driver.settle();
    EXPECT_FALSE(driver.back());  // a left item that is not a back item
    EXPECT_EQ(driver.lastError(), "there is no back button");
    second->navigationItem().setLeftBarButtonItem(item("header-back"));
    EXPECT_TRUE(driver.back());
    // The pop is animated, yet the stack already has the first screen on top when back returns.
    EXPECT_EQ(nav->topViewController(), first);
}
