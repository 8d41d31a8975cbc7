#pragma once
// The navigation container of the phone sign-up flow. The login screen that opened it
// is kept as `loginVC`, so that the flow can hand a known number or a new account
// back to it.
#include <memory>

#include "platform/ui/ViewController.h"

namespace kavlo {

class LoginViewController;

class SignupNavigationController : public ui::NavigationController {
public:
    using Ptr = std::shared_ptr<SignupNavigationController>;

    // Held strongly; the cycle with the presenting login screen ends when the
    // container is dismissed.
    std::shared_ptr<LoginViewController> loginVC;

    bool shouldAutorotate() override { return true; }
    // What the screen on view allows.
    unsigned supportedInterfaceOrientations() override;

    // The scene "SignupNavigation" (rooted at the phone-number screen), with the
    // horizontal flip and the login screen as `loginVC`.
    static Ptr createWithLoginViewController(const std::shared_ptr<LoginViewController>& login);
};

}  // namespace kavlo
