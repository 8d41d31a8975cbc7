#pragma once
// The checks a new folder's name passes before anything is made: not empty, no "/", not
// "." or "..", and no child of the parent with that name in any letter case. Both the
// list screen's create-folder and the destination picker's run them before they touch
// a row or the table.
#include <memory>
#include <optional>
#include <string>

#include "files/File.h"

namespace ui {
class ViewController;
}

namespace kavlo {

// Why no folder of this name can be made in `parent`, as the "Error" alert's message;
// none when it can. Nothing is changed.
std::optional<std::string> folderNameRefusal(File& parent, const std::string& name, store::Context& context);

// Runs the checks and, when the name is refused, shows the "Error" alert with the reason
// from `presenter`. True when the name was refused.
bool refuseFolderName(File& parent, const std::string& name, store::Context& context,
                      const std::shared_ptr<ui::ViewController>& presenter);

}  // namespace kavlo
