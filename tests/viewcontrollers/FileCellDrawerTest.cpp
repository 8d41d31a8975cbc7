// The action drawer under a list row: which actions get buttons, the overflow mask
// behind the options button, slot geometry, taps, and the overflow sheet's entries.
#include <gtest/gtest.h>

#include "platform/Environment.h"
#include "platform/Log.h"
#include "support/TestEnv.h"
#include "viewcontrollers/CellAction.h"
#include "viewcontrollers/FileCellDrawer.h"
#include "viewcontrollers/KActionSheet.h"

using namespace kavlo;

namespace {

// Follows a row's actions from their mask to a tap. A mask adds up one bit per action; DrawerPlan
// splits it into the actions that get a button and those left behind the options button,
// FileCellDrawer lays the buttons out and reports taps to its delegate, and KActionSheet lists a
// mask's actions with a closing Cancel. The tests share their numbers: a file's mask 440 leaves
// 416 behind the options button, and 416 is then given to the sheet.
class FileCellDrawerTest : public testsupport::TestEnv {};

TEST_F(FileCellDrawerTest, ButtonsAndOverflowFollowTheChoiceOrder) {
    struct Case {
        std::int64_t mask;
        std::vector<std::int64_t> buttons;  // in choice order, options last
        std::int64_t optionsMask;
        int overflow;
    };
    // Two actions fit as they are; from three on, the first two keep their buttons and 2048 stands
    // for the rest. 440 is 8+16+32+128+256, so 8 and 16 stay and 32+128+256 = 416 overflows.
    // Choice order is not numeric order: 1538 is 2+512+1024, yet it is the 2 that overflows.
    const Case cases[] = {
        {0, {}, 0, 0},
        {16, {16}, 0, 0},
        {18, {2, 16}, 0, 0},
        {20, {4, 16}, 0, 0},                      // shared-folder row
        {440, {8, 16, 2048}, 32 | 128 | 256, 3},  // a file
        {1536, {512, 1024}, 0, 0},                // a deleted file
        {1538, {512, 1024, 2048}, 2, 1},          // a deleted folder
        {256 | 128, {128, 256}, 0, 0},            // print among the first two
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        auto plan = DrawerPlan::forMask(c.mask);
        EXPECT_EQ(plan.buttons, c.buttons);
        EXPECT_EQ(plan.optionsMask, c.optionsMask);
        EXPECT_EQ(plan.overflowCount, c.overflow);
    }
}

TEST_F(FileCellDrawerTest, TitlesAndLabelsOfActions) {
    // "Delete" is left out of the table on purpose, to show that a text without a translation
    // comes back in English.
    platform::setLocalizedTable({{"Cancel", "Avbryt"}, {"Open in", "Åpne i"}});
    EXPECT_EQ(CellAction::getTitleForAction(32), "Åpne i");
    EXPECT_EQ(CellAction::getTitleForAction(16), "Delete");
    // The first three are real drawer actions, yet they share the Cancel title with unknown values
    // and with 3, which is two bits at once. A title therefore does not identify an action.
    for (std::int64_t v : {512, 1024, 2048, 999, 3, 4096}) EXPECT_EQ(CellAction::getTitleForAction(v), "Avbryt") << v;
    EXPECT_EQ(CellAction::eventLabel(1024), "Hard delete");
    // The reporting label stays English and keeps its dots although the table translates the title
    // of the same action.
    EXPECT_EQ(CellAction::eventLabel(32), "Open in...");
    EXPECT_EQ(CellAction::eventLabel(7), "Unknown");
}

}  // namespace

namespace {

using kavlo::FileCellDrawer;

class Recorder : public kavlo::FileCellDrawerDelegate {
public:
    void buttonClicked(std::int64_t action) override { clicks.push_back(action); }
    std::vector<std::int64_t> clicks;
};

TEST_F(FileCellDrawerTest, ButtonsShareTheWidthLessTheVisibleStripAndStandInPlaceOrder) {
    // 320 wide: 258 points for the buttons.
    auto one = FileCellDrawer::make(ui::Rect(0, 0, 320, 60), 16);
    one->layoutSubviews();
    EXPECT_EQ(one->buttonFor(16)->frame(), ui::Rect(0, 0, 258, 60));
    EXPECT_EQ(one->backgroundColor, platform::Color::rgb(220, 220, 220));
    EXPECT_EQ(FileCellDrawer::make(ui::Rect(0, 0, 320, 60), 0)->subviews().size(), 0u);

    auto file = FileCellDrawer::make(ui::Rect(0, 0, 320, 60), 440);
    file->layoutSubviews();
    ASSERT_EQ(file->buttonCount(), 3);
    EXPECT_EQ(file->optionsMask(), 416);
    EXPECT_EQ(file->overflowCount(), 3);
    // 258 / 3 is 86, so the buttons start at 0, 86 and 172.
    const double w = 258.0 / 3;
    EXPECT_EQ(file->buttonFor(8)->frame(), ui::Rect(0, 0, w, 60));
    EXPECT_EQ(file->buttonFor(16)->frame(), ui::Rect(w, 0, w, 60));
    EXPECT_EQ(file->buttonFor(2048)->frame(), ui::Rect(2 * w, 0, w, 60));
    EXPECT_EQ(file->buttonFor(2048)->name(), "list-option-option.png");
    // Lines follow the frame; only the first button built has no left line.
    EXPECT_FALSE(file->buttonFor(8)->leftline());
    ASSERT_TRUE(file->buttonFor(16)->leftline());
    // The line is half a point high and starts at 59.5, so it ends on the button's lower edge at
    // 60.
    EXPECT_EQ(file->buttonFor(16)->bottomline()->frame(), ui::Rect(0, 59.5, w, 0.5));

    // Restore is chosen first but placed after delete permanently's neighbours.
    auto deleted = FileCellDrawer::make(ui::Rect(0, 0, 320, 60), 1538);
    deleted->layoutSubviews();
    EXPECT_LT(deleted->buttonFor(512)->frame().x, deleted->buttonFor(1024)->frame().x);
    EXPECT_LT(deleted->buttonFor(1024)->frame().x, deleted->buttonFor(2048)->frame().x);
}

TEST_F(FileCellDrawerTest, ATapIsRecordedAndReachesTheRow) {
    platform::log::Capture logs;
    auto drawer = FileCellDrawer::make(ui::Rect(0, 0, 320, 60), 256 | 128 | 32 | 8);
    auto row = std::make_shared<Recorder>();
    drawer->delegate = row;
    EXPECT_FALSE(drawer->buttonFor(kActionPrint));  // behind the options button
    // The options button sends its own value, 2048, and not the mask of the actions behind it.
    drawer->buttonFor(2048)->button()->sendActions(ui::ControlEvent::TouchUpInside);
    drawer->buttonFor(8)->button()->sendActions(ui::ControlEvent::TouchUpInside);
    EXPECT_EQ(row->clicks, (std::vector<std::int64_t>{2048, 8}));
    auto events = platform::Reporting::shared().events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, "event");
    EXPECT_EQ(events[0].name, "File button clicked (drawer)");
    EXPECT_EQ(events[0].attributes.at("Action"), "Options");
    EXPECT_EQ(events[1].attributes.at("Action"), "Send link");
    EXPECT_TRUE(logs.contains("Button clicked: Send link"));
}

TEST_F(FileCellDrawerTest, OverflowSheetListsTheMaskThenCancel) {
    struct Case {
        std::int64_t mask;
        std::vector<std::string> titles;
        std::vector<std::int64_t> answers;
    };
    // In the last case 512 is titled "Cancel" like the real one after it; the answers, 512 and
    // 999, are what tells the two apart.
    const Case cases[] = {
        {0, {"Cancel"}, {999}},
        {416, {"Open in", "Copy", "Print", "Cancel"}, {32, 128, 256, 999}},
        {512 | 2048 | 4096, {"Cancel", "Cancel"}, {512, 999}},  // 2048 and above lie beyond 11 positions
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        kavlo::KActionSheet sheet(nullptr, c.mask, 11);
        EXPECT_EQ(sheet.buttonTitles(), c.titles);
        EXPECT_EQ(sheet.answers, c.answers);
        const int last = static_cast<int>(c.answers.size()) - 1;
        EXPECT_EQ(sheet.cancelButtonIndex, last);
        EXPECT_TRUE(sheet.wasCancelled(last));
        // An index beyond the last entry counts as a cancel too.
        EXPECT_TRUE(sheet.wasCancelled(last + 3));
        // With mask 0 Cancel is the single entry at index 0, and there is no entry before it to
        // check.
        if (last > 0) {
            EXPECT_FALSE(sheet.wasCancelled(last - 1));
        }
    }
    int finished = 0;
    kavlo::KActionSheet sheet(nullptr, 8, 11);
    // Finishing before a block is set must do nothing, and must not be made up for later: the
    // count of 1 comes from the second call.
    sheet.finish();
    sheet.block = [&] { ++finished; };
    sheet.finish();
    EXPECT_EQ(finished, 1);
}

}  // namespace
