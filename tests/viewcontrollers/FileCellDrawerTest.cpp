// The action drawer under a list row: which actions get buttons, the overflow mask
// behind the options button, slot geometry, taps, and the overflow sheet's entries.
#include <gtest/gtest.h>

#include "platform/Environment.h"
#include "support/TestEnv.h"
#include "viewcontrollers/CellAction.h"

using namespace kavlo;

namespace {

class FileCellDrawerTest : public testsupport::TestEnv {};

TEST_F(FileCellDrawerTest, ButtonsAndOverflowFollowTheChoiceOrder) {
    struct Case {
        std::int64_t mask;
        std::vector<std::int64_t> buttons;  // in choice order, options last
        std::int64_t optionsMask;
        int overflow;
    };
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
    platform::setLocalizedTable({{"Cancel", "Avbryt"}, {"Open in", "Åpne i"}});
    EXPECT_EQ(CellAction::getTitleForAction(32), "Åpne i");
    EXPECT_EQ(CellAction::getTitleForAction(16), "Delete");
    for (std::int64_t v : {512, 1024, 2048, 999, 3, 4096}) EXPECT_EQ(CellAction::getTitleForAction(v), "Avbryt") << v;
    EXPECT_EQ(CellAction::eventLabel(1024), "Hard delete");
    EXPECT_EQ(CellAction::eventLabel(32), "Open in...");
    EXPECT_EQ(CellAction::eventLabel(7), "Unknown");
}

}  // namespace
