/*
 * Builds the phone sign-up container from its storyboard scene and ties it to the login screen
 * that opens it. Its orientations are asked of the screen on view at each call, so they change
 * with that screen.
 */
#include "numberlogin/SignupNavigationController.h"

#include "numberlogin/LoginViewController.h"
#include "numberlogin/NumberLoginStoryboard.h"

namespace kavlo {

unsigned SignupNavigationController::supportedInterfaceOrientations() {
    if (auto visible = visibleViewController()) return visible->supportedInterfaceOrientations();
    return ui::OrientationMask::Portrait;
}

SignupNavigationController::Ptr SignupNavigationController::createWithLoginViewController(
    const std::shared_ptr<LoginViewController>& login) {
    auto container = std::dynamic_pointer_cast<SignupNavigationController>(
        NumberLoginStoryboard::instantiate(NumberLoginStoryboard::kSignupScene));
    // The cast gives null for a scene of another type too, so callers must check the result.
    if (!container) return nullptr;
    container->modalTransitionStyle = ui::ModalTransitionStyle::FlipHorizontal;
    container->loginVC = login;
    return container;
}

}  // namespace kavlo
