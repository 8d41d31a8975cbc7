/*
 * Answers what an action bit looks like and how a mask of such bits is laid out as buttons. One
 * constant table supplies the icon, label and title as well as the place order, while a second,
 * separate order decides which actions get a button first. The drawer plan walks that second order
 * and gathers what does not fit behind a "more options" button.
 */
#include "viewcontrollers/CellAction.h"

#include <algorithm>

#include "platform/Environment.h"

namespace kavlo {

namespace {

struct ActionInfo {
    std::int64_t bit;
    const char* icon;
    const char* label;
    const char* title;  // looked up in "all"
};

// Indexed by place: share, shared options, public link, delete, restore, destroy, open
// in, move, copy, print, options.
constexpr ActionInfo kActions[] = {
    {kActionShareFolder, "list-option-share.png", "Share", "Share folder"},
    {kActionSharedFolderOptions, "list-option-settings.png", "Shared options", "Shared folder options"},
    {kActionPublicLink, "list-option-message.png", "Send link", "Create public uri"},
    {kActionDeleteToTrash, "list-option-trash.png", "Soft delete", "Delete"},
    {kActionRestore, "list-option-restore.png", "Restore", "Cancel"},
    {kActionDeletePermanently, "list-option-remove.png", "Hard delete", "Cancel"},
    {kActionOpenIn, "list-sharing-iphone.png", "Open in...", "Open in"},
    {kActionMove, "list-option-move.png", "Move", "Move"},
    {kActionCopyToPasteboard, "list-option-copy.png", "Copy", "Copy"},
    {kActionPrint, "list-option-printer.png", "Print", "Print"},
    {kActionMoreOptions, "list-option-option.png", "Options", "Cancel"},
};

// Compares for equality, so it expects exactly one bit: zero, or a mask of several, finds nothing
// and the callers below use their fallbacks.
const ActionInfo* find(std::int64_t bit) {
    for (const auto& a : kActions)
        if (a.bit == bit) return &a;
    return nullptr;
}

}  // namespace

std::string CellAction::getTitleForAction(std::int64_t action) {
    const auto* a = find(action);
    return platform::localized(a ? a->title : "Cancel");
}

// Returned as written in the table, without the localization that titles go through.
std::string CellAction::eventLabel(std::int64_t action) {
    const auto* a = find(action);
    return a ? a->label : "Unknown";
}

std::string CellAction::iconName(std::int64_t action) {
    const auto* a = find(action);
    return a ? a->icon : "";
}

const std::vector<std::int64_t>& CellAction::choiceOrder() {
    static const std::vector<std::int64_t> order = {kActionRestore,          kActionDeletePermanently,
                                                    kActionShareFolder,      kActionSharedFolderOptions,
                                                    kActionPublicLink,       kActionDeleteToTrash,
                                                    kActionOpenIn,           kActionMove,
                                                    kActionCopyToPasteboard, kActionPrint};
    return order;
}

const std::vector<std::int64_t>& CellAction::placeOrder() {
    // Built once from the table, so moving a row there also changes this order.
    static const std::vector<std::int64_t> order = [] {
        std::vector<std::int64_t> o;
        for (const auto& a : kActions) o.push_back(a.bit);
        return o;
    }();
    return order;
}

DrawerPlan DrawerPlan::forMask(std::int64_t mask) {
    DrawerPlan plan;
    // Counts set bits from 1 to 1024 without asking whether they are known actions, and stops at
    // 2.
    for (std::int64_t bit = 1; bit <= 1024; bit <<= 1)
        if ((mask & bit) && plan.slotCount < 2) ++plan.slotCount;
    // The first two actions present get buttons and the rest go to optionsMask. With restore,
    // delete permanently, share and print set, the buttons are restore, delete permanently and
    // more options, and overflowCount is 2.
    for (auto bit : CellAction::choiceOrder()) {
        if (!(mask & bit)) continue;
        if (plan.buttons.size() < 2) {
            plan.buttons.push_back(bit);
        } else {
            plan.optionsMask |= bit;
            ++plan.overflowCount;
        }
    }
    // Added past the limit of two, so buttons holds at most three entries.
    if (plan.overflowCount > 0) plan.buttons.push_back(kActionMoreOptions);
    return plan;
}

}  // namespace kavlo
