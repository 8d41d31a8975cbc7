#pragma once
// The login screen the application presents: e-mail address, user name or mobile
// number and password; the password reset and the phone sign-up flow start here. A
// successful login is handed to the application delegate through LoginDelegate.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "numberlogin/KeyboardAwareViewController.h"
#include "numberlogin/LoginHandOver.h"
#include "platform/ui/Alerts.h"
#include "platform/ui/LayoutConstraint.h"
#include "platform/ui/View.h"
#include "viewcontrollers/LoginDelegate.h"
#include "viewcontrollers/Opening.h"

namespace kavlo {

class LoginViewController : public KeyboardAwareViewController,
                            public ui::TextFieldDelegate,
                            public ui::AlertViewDelegate {
public:
    using Ptr = std::shared_ptr<LoginViewController>;

    // Outlets (the view hierarchy owns the views).
    std::weak_ptr<ui::LayoutConstraint> loginBoxTopConstraint;
    std::weak_ptr<ui::ImageView> appLogo;
    std::weak_ptr<ui::View> loginContainer;
    std::weak_ptr<ui::TextField> usernameField;
    std::weak_ptr<ui::TextField> passwordField;
    std::weak_ptr<ui::Button> loginBtn;
    std::weak_ptr<ui::Button> forgotPwBtn;
    std::weak_ptr<ui::Button> goToSignupBtn;

    // The next login is the first on this device: never a change of user.
    bool firstLogin = true;
    // Local-check mode, set by the application delegate before presenting.
    bool checkLocally = false;
    // YES after a successful login that changed the user.
    bool resetUser = false;
    std::shared_ptr<LoginDelegate> loginDelegate;
    // The sign-up flow may still open by itself.
    bool canShowSignup = true;

    // The scene "LoginViewController" of the storyboard "NumberLogin".
    static Ptr create();

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    void setupViews();
    void keyboardShown(double keyboardTop, double animationDuration) override;
    void keyboardHidden(double animationDuration) override;
    bool textFieldShouldReturn(ui::TextField& field) override;
    void textFieldDidEndEditing(ui::TextField& field) override;

    // Actions of the scene's buttons.
    void login();
    void forgotPassword();
    void showSignup();

    // The password-reset dialog of systems before 8.0 (an alert view with this tag):
    // "Send" (any button but Cancel, index 0) sends the typed address.
    static constexpr int kForgotPasswordTag = 123412;
    void alertViewClickedButton(ui::AlertView& alertView, int index) override;
    // Asks the public account interface to send a password-reset e-mail to the address
    // (sent as typed, even empty), without credentials; the outcome shows in an alert
    // over the presenter.
    static void sendForgotPasswordEmail(const std::string& email, const std::shared_ptr<ui::ViewController>& presenter);

    // Logs in with a name and password for the sign-in attempt (beginSignInAttempt, on
    // the main thread); the outcome shows on the screen and reaches the delegate only
    // while the attempt's `finish` says so: an attempt ended meanwhile (another one, a
    // sign-up, a sign-in that succeeded) changes no account and shows nothing. Callable
    // from any thread (it touches no view, and the attempt only on the main thread).
    void loginWithUsername(const std::string& name, const std::string& password,
                           const std::optional<std::string>& number, std::shared_ptr<Opening> attempt);
    // The openings of this screen (Opening.h): its login attempts and password resets.
    const std::shared_ptr<Openings>& openings();

    // The end of a login on screen: the controls fade out, then the block runs with
    // the animation's finished flag. The Boolean has no effect.
    void completed(bool success, std::function<void(bool finished)> completion);

    static constexpr double kKeyboardBoxOffset = 152;
    static constexpr double kRestingBoxTop = 187;

private:
    void loginSucceeded(const LoginAttempt& attempt, const std::optional<platform::Bytes>& body);
    void loginFailed(const LoginAttempt& attempt);
    void setBusy(bool busy);
    // The attempt's reply may change the account and show its outcome (Opening::finish).
    bool endsShown(const std::shared_ptr<Opening>& attempt);
    Ptr self();
    bool signupPending_ = false;
    std::shared_ptr<Openings> openings_;
};

}  // namespace kavlo
