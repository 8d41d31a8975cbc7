/*
 * Fills an action sheet from a bit mask, keeping answers parallel to the buttons added here.
 */
#include "viewcontrollers/KActionSheet.h"

#include "viewcontrollers/CellAction.h"

namespace kavlo {

KActionSheet::KActionSheet(File::Ptr f, std::int64_t andOption, int forMaxOptions)
    : ui::ActionSheet(""), file(std::move(f)), option(andOption) {
    // Stopping at 62 keeps the shift within a signed 64-bit value.
    for (int pos = 0; pos < forMaxOptions && pos < 62; ++pos) {
        std::int64_t bit = std::int64_t{1} << pos;
        if (!(andOption & bit)) continue;
        addButton(CellAction::getTitleForAction(bit));
        answers.push_back(bit);
    }
    cancelButtonIndex = addButton(CellAction::getTitleForAction(kActionCancelEntry));
    // Must stay last, because wasCancelled() compares against the final index.
    answers.push_back(kActionCancelEntry);
}

}  // namespace kavlo
