#pragma once
// The navigation controller that wraps each sidebar content screen. `reveal` toggles
// the sidebar; the sidebar container installs what that does.
#include <functional>

#include "platform/ui/ViewController.h"

namespace kavlo {

class KavloNavController : public ui::NavigationController {
public:
    static std::shared_ptr<KavloNavController> withRoot(const ui::ViewControllerPtr& root);
    void reveal();
    std::function<void()> revealBlock;
};

}  // namespace kavlo
