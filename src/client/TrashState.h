#pragma once
// Whether the account's Trash still holds a node, as the service says now. A list of the
// Trash may be stale: another device may have restored an item since, or deleted it for
// good. The service's `rm` and `rmDir` have no "only while in the Trash" form, so a delete
// for good asks this first and sends nothing for a node the Trash no longer holds.
//
// The Trash is read as one listing (the service may page it anyway: further pages are
// asked until its total is read); nothing of it is merged into the store. A node is held
// when it is an item of the Trash or lies below one (a file of a deleted folder).
// Main thread only; the block runs once, on the main thread.
#include <functional>
#include <optional>
#include <string>

#include "platform/Error.h"

namespace kavlo {

// `holds`: the answer, or none when the Trash could not be read (the error says why).
using TrashHoldsBlock = std::function<void(std::optional<bool> holds, const platform::OptError& error)>;

void askTrashHolds(const std::string& remotePath, TrashHoldsBlock block);

}  // namespace kavlo
