#pragma once
// The actions of a list row's drawer (CellActionFlag bits) as the drawer and the option
// lists show them: localized titles, icon names, usage-event labels, and which actions
// get one of the drawer's two buttons.
#include <cstdint>
#include <string>
#include <vector>

#include "files/File.h"

namespace kavlo {

// The drawer's options button and the cancel entry of an option list.
inline constexpr std::int64_t kActionMoreOptions = 2048;
inline constexpr std::int64_t kActionCancelEntry = 999;
inline constexpr std::int64_t kActionMove = 64;

class CellAction {
public:
    // The localized title under which an option list names the action; "Cancel" for
    // restore, delete permanently, the options button, 999 and every unknown value.
    static std::string getTitleForAction(std::int64_t action);
    // The usage-event label of a drawer button ("Unknown" outside the table).
    static std::string eventLabel(std::int64_t action);
    // The icon resource of the action's drawer button ("" outside the table).
    static std::string iconName(std::int64_t action);
    // The order in which actions claim the two buttons.
    static const std::vector<std::int64_t>& choiceOrder();
    // The left-to-right order of the buttons in the strip (options last).
    static const std::vector<std::int64_t>& placeOrder();
};

// Which of a mask's actions get buttons, in the order they were chosen, and which go
// behind the options button.
struct DrawerPlan {
    std::vector<std::int64_t> buttons;  // chosen actions, then 2048 when anything overflowed
    std::int64_t optionsMask = 0;
    int overflowCount = 0;
    int slotCount = 0;  // getButtonCountFromTypes: set bits 1..1024, at most 2

    static DrawerPlan forMask(std::int64_t mask);
};

}  // namespace kavlo
