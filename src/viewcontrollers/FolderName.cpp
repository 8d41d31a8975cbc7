#include "viewcontrollers/FolderName.h"

#include "client/Dialogs.h"
#include "files/FileText.h"
#include "files/KFS.h"
#include "platform/Environment.h"
#include "platform/Log.h"
#include "platform/store/Fold.h"

namespace kavlo {

std::optional<std::string> folderNameRefusal(File& parent, const std::string& name, store::Context& context) {
    if (name.empty()) return platform::localized("The folder name must be at least 1 characther");
    // The name becomes one component of the new folder's path: anything else would make
    // a row deeper (or higher) than the folder it is shown in.
    if (name.find('/') != std::string::npos || name == "." || name == "..")
        return platform::localized("A folder name cannot contain \"/\" or be \".\" or \"..\"");
    const std::string clash =
        platform::localized("There already exists a file or folder with that name. Try a different name");
    for (const auto& child : parent.visibleChildren()) {
        if (child->has(File::kFileName) && platform::store::equalsIgnoringCase(child->fileName(), name)) return clash;
        if (child->has(File::kRemotePath) &&
            platform::store::equalsIgnoringCase(lastPathComponent(child->remotePath()), name))
            return clash;
    }
    // The store finds paths in any letter case.
    if (auto found = KFS::getFile(parent.remotePath() + "/" + name, context); found && parent.hasChild(*found)) {
        KSYSLOG("WAIT {}", found->remotePath());
        return clash;
    }
    return std::nullopt;
}

bool refuseFolderName(File& parent, const std::string& name, store::Context& context,
                      const std::shared_ptr<ui::ViewController>& presenter) {
    auto refusal = folderNameRefusal(parent, name, context);
    if (!refusal) return false;
    Dialogs::alert(platform::localized("Error"), *refusal, platform::localized("Ok"), presenter);
    return true;
}

}  // namespace kavlo
