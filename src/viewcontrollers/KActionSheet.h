#pragma once
// The option list of a row's overflow actions on systems before 8.0: an action sheet
// that knows the action bit of each entry, the file it was opened for and what its
// owner runs when it closes.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "files/File.h"
#include "platform/ui/Alerts.h"

namespace kavlo {

class KActionSheet : public ui::ActionSheet {
public:
    // One entry per set bit among the first `forMaxOptions` bit positions, in rising
    // order, titled by CellAction; then the cancel entry (999), the last index.
    KActionSheet(File::Ptr file, std::int64_t andOption, int forMaxOptions);

    // The index is the cancel entry or beyond it.
    bool wasCancelled(int index) const { return index >= static_cast<int>(answers.size()) - 1; }
    void finish() {
        if (block) block();
    }

    File::Ptr file;
    std::int64_t option = 0;
    std::vector<std::int64_t> answers;
    std::function<void()> block;
};

}  // namespace kavlo
