#include "viewcontrollers/KavloNavController.h"

namespace kavlo {

std::shared_ptr<KavloNavController> KavloNavController::withRoot(const ui::ViewControllerPtr& root) {
    auto n = std::make_shared<KavloNavController>();
    if (root) n->setViewControllers({root}, false);
    return n;
}

void KavloNavController::reveal() {
    if (revealBlock) {
        auto b = revealBlock;  // the block may replace itself
        b();
    }
}

}  // namespace kavlo
