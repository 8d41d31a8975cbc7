/*
 * Runs the login screen: checks the typed name and password, turns a mobile number into a login
 * name through a lookup, sends the login and acts on the reply. Each login is an attempt held as
 * an Opening; replies arrive on other queues, are posted to the main loop and count only while
 * their attempt has not ended. Starting the sign-up ends the attempt first. The controls are
 * locked by setBusy for as long as an attempt runs, and a successful login leaves them locked
 * until completed is called.
 */
#include "numberlogin/LoginViewController.h"

#include "client/Dialogs.h"
#include "client/KAccountSettings.h"
#include "client/KAnalytics.h"
#include "client/Whitelabel.h"
#include "numberlogin/LoginRequest.h"
#include "numberlogin/NumberLoginStoryboard.h"
#include "numberlogin/PhoneService.h"
#include "numberlogin/SignupNavigationController.h"
#include "numberlogin/Utilities.h"
#include "platform/Console.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/ui/Alerts.h"

namespace kavlo {

// Gives null when the storyboard's scene is not a LoginViewController.
LoginViewController::Ptr LoginViewController::create() {
    return std::dynamic_pointer_cast<LoginViewController>(
        NumberLoginStoryboard::instantiate(NumberLoginStoryboard::kLoginScene));
}

// Works only while a shared pointer owns the screen, so it must not be called from a constructor.
LoginViewController::Ptr LoginViewController::self() {
    return std::static_pointer_cast<LoginViewController>(shared_from_this());
}

void LoginViewController::loadView() {
    NumberLoginStoryboard::buildLoginScene(*this);
}

void LoginViewController::viewDidLoad() {
    KeyboardAwareViewController::viewDidLoad();
    // firstLogin becomes true only when no user name is stored and the account is not marked as
    // logged out. LoginHandOver::succeed then does not treat the login as a change of user.
    if (checkLocally) {
        firstLogin = false;
    } else {
        const auto stored = KAccountSettings::Username();
        if (!stored || stored->empty())
            firstLogin = !KAccountSettings::loggedOut();
        else
            firstLogin = false;
    }
    setupViews();
}

void LoginViewController::setupViews() {
    view()->backgroundColor = Whitelabel::WhitelabelHeaderColor();
    // The controls are held weakly, so each is locked before use and a missing one is skipped.
    if (auto box = loginContainer.lock()) cornerRadius(*box, 4);
    std::weak_ptr<ui::TextFieldDelegate> delegate = self();
    if (auto field = usernameField.lock()) {
        field->delegate = delegate;
        field->font = ui::Font::system(18);
        field->placeholder = localized("Email or mobile");
    }
    if (auto field = passwordField.lock()) {
        field->delegate = delegate;
        field->font = ui::Font::system(18);
        field->placeholder = localized("Password");
        field->returnKeyType = ui::ReturnKeyType::Done;
    }
    if (auto button = loginBtn.lock()) {
        button->backgroundColor = ui::Color::white(0.2);
        button->setTitle(localized("Log In"));
        button->titleFont = ui::Font::system(18);
        cornerRadius(*button, 4);
    }
    if (auto button = forgotPwBtn.lock()) {
        button->setTitle(localized("Forgot password?"));
        button->titleFont = ui::Font::system(14);
    }
    if (auto button = goToSignupBtn.lock()) button->setTitle(localized("Register a new user"));
    canShowSignup = Whitelabel::CanCreateAccount();
    if (!Whitelabel::CanCreateAccount())
        if (auto button = goToSignupBtn.lock()) button->setHidden(true);
}

void LoginViewController::viewWillAppear(bool animated) {
    KeyboardAwareViewController::viewWillAppear(animated);
    // Clearing canShowSignup makes this a one-time step: when the sign-up is closed and this
    // screen appears again, it does not open once more.
    if (!KAccountSettings::HasUserInfo() && canShowSignup && Whitelabel::startWithSignup()) {
        canShowSignup = false;
        // A screen cannot present while its own appearance is under way: the flow
        // covers it, without animation, the moment that ends.
        signupPending_ = true;
    }
}

void LoginViewController::viewDidAppear(bool animated) {
    KeyboardAwareViewController::viewDidAppear(animated);
    KAnalytics::registerScreenWithName(ScreenName::Login);
    if (signupPending_) {
        // Cleared before presenting, so the next appearance does not present the sign-up again.
        signupPending_ = false;
        endSignInAttempt("the sign-up began");
        presentViewController(SignupNavigationController::createWithLoginViewController(self()), false);
    }
}

void LoginViewController::keyboardShown(double keyboardTop, double animationDuration) {
    // Places the box halfway into the space left above the keyboard: a top edge of 500 and an
    // offset of 200, for example, would give 150.
    if (auto constraint = loginBoxTopConstraint.lock()) constraint->setConstant((keyboardTop - kKeyboardBoxOffset) / 2);
    auto root = view();
    // The constraint already has its new constant; running the layout inside the block is what
    // makes the move animate.
    ui::View::animate(animationDuration, [root] { root->layoutIfNeeded(); });
}

void LoginViewController::keyboardHidden(double animationDuration) {
    if (auto constraint = loginBoxTopConstraint.lock()) constraint->setConstant(kRestingBoxTop);
    auto root = view();
    ui::View::animate(animationDuration, [root] { root->layoutIfNeeded(); });
}

// Return in the name field moves on to the password, and in the password field starts the login.
// The fields are told apart by address, not by content.
bool LoginViewController::textFieldShouldReturn(ui::TextField& field) {
    auto user = usernameField.lock();
    auto password = passwordField.lock();
    if (user && &field == user.get()) {
        if (password) password->becomeFirstResponder();
    } else if (password && &field == password.get()) {
        login();
    }
    return true;
}

void LoginViewController::textFieldDidEndEditing(ui::TextField& field) {
    field.resignFirstResponder();
    field.layoutIfNeeded();
}

// Whoever passes true relies on a later false: it comes from loginFailed, endsShown, completed or
// the attempt's ended block in login.
void LoginViewController::setBusy(bool busy) {
    if (auto button = loginBtn.lock()) {
        button->setTitle(localized(busy ? "Logging in..." : "Log In"));
        button->userInteractionEnabled = !busy;
    }
    if (auto field = usernameField.lock()) field->userInteractionEnabled = !busy;
    if (auto field = passwordField.lock()) field->userInteractionEnabled = !busy;
}

void LoginViewController::login() {
    auto user = usernameField.lock();
    auto password = passwordField.lock();
    if (!user || !password) return;
    const std::string name = user->text;
    // Needs at least five characters: "anna" is refused here without a request, "annab" goes on.
    // The password below needs six, and both refusals show the same text and differ only in which
    // field gets the focus.
    if (userCharacterCount(name) <= 4) {
        Dialogs::alertView(localized("Login failed"), localized("Unknown username or password"), localized("Ok"));
        user->becomeFirstResponder();
        return;
    }
    const std::string typedPassword = password->text;
    if (userCharacterCount(typedPassword) <= 5) {
        Dialogs::alertView(localized("Login failed"), localized("Unknown username or password"), localized("Ok"));
        password->becomeFirstResponder();
        return;
    }
    dismissKeyboard();
    setBusy(true);
    auto attempt = beginSignInAttempt(*openings());
    // Ended without its reply (another attempt, a sign-up, a sign-in): the screen can be
    // used again.
    std::weak_ptr<LoginViewController> weak = self();
    attempt->whenEnded([weak](const Opening& o) {
        // Only a cancelled attempt unlocks the controls here; one that finished with its reply is
        // left to the success or failure steps.
        if (auto s = weak.lock(); s && o.cancelled()) s->setBusy(false);
    });
    // A name that is no phone number needs no lookup and is sent as typed, with no number
    // attached.
    if (!isValidPhoneNumber(name)) {
        loginWithUsername(name, typedPassword, std::nullopt, attempt);
        return;
    }
    // A typed "0045123" gives "+45123" here, and lookupNumber turns that back into "0045123" for
    // the request.
    const std::string plus = LoginRequest::plusForm(name);
    auto screen = self();
    // The number's lookup is a step of the attempt: the login goes only while it is waited for.
    auto then = [screen, typedPassword, plus, attempt](const std::string& loginName) {
        platform::MainLoop::main().post([screen, typedPassword, plus, attempt, loginName] {
            // Checked after the hop to the main loop, so an attempt that ended during the lookup
            // sends no login.
            if (attempt->waited()) screen->loginWithUsername(loginName, typedPassword, plus, attempt);
        });
    };
    // Both outcomes go on to the login: a lookup that fails or finds no user name falls back to
    // the typed text, so it never fails the login by itself.
    PhoneService::find(
        LoginRequest::lookupNumber(plus), Whitelabel::brand(),
        [then, name](const FindResponse& found) { then(found.username.value_or(name)); },
        [then, name](int) { then(name); });
}

const std::shared_ptr<Openings>& LoginViewController::openings() {
    // Created on first use, because shared_from_this() needs an owned screen; later attempts share
    // the same object.
    if (!openings_) openings_ = Openings::forScreen(shared_from_this());
    return openings_;
}

void LoginViewController::showSignup() {
    // Ended before the sign-up is presented, so a login reply that comes later changes no account
    // behind it.
    endSignInAttempt("the sign-up began");
    presentViewController(SignupNavigationController::createWithLoginViewController(self()), true);
}

void LoginViewController::loginWithUsername(const std::string& name, const std::string& password,
                                            const std::optional<std::string>& number,
                                            std::shared_ptr<Opening> attempt) {
    KLog::log("Username: " + name, __FILE__, "loginWithUsername(_:password:number:)", __LINE__);
    const std::string encoded = LoginRequest::hostEncoded(name);
    KLog::log("Encoded username: " + encoded, __FILE__, "loginWithUsername(_:password:number:)", __LINE__);
    auto screen = self();
    const auto address = LoginRequest::address(encoded);
    if (!address) {
        // A name that forms no address cannot be checked: the login fails as without a reply.
        LoginAttempt login{name, password, number, ""};
        platform::console::writeLine("Login status code: 0");
        // Posted instead of called directly, so this failure arrives after the method has returned
        // and passes endsShown, just like one from a reply.
        platform::MainLoop::main().post([screen, login, attempt] {
            if (screen->endsShown(attempt)) screen->loginFailed(login);
        });
        return;
    }
    LoginAttempt login{name, password, number, *address};
    // The encoded name is used only in the address; the credentials take the name as it is. The
    // block holds the screen, which therefore lives at least until the reply has been handled.
    LoginRequest::send(*address, name, password,
                       [screen, login, attempt](int status, std::optional<platform::Bytes> body) {
                           platform::console::writeLine("Login status code: " + std::to_string(status));
                           platform::MainLoop::main().post([screen, login, attempt, status, body = std::move(body)] {
                               if (!screen->endsShown(attempt)) return;
                               if (status == 200)
                                   screen->loginSucceeded(login, body);
                               else
                                   screen->loginFailed(login);
                           });
                       });
}

bool LoginViewController::endsShown(const std::shared_ptr<Opening>& attempt) {
    // finish() decides whether this reply still counts; a null attempt is treated like one that
    // has ended.
    if (attempt && attempt->finish()) return true;
    // A reply of an attempt that has ended (or whose screen has gone from display)
    // changes no account and says nothing; the screen can be used again.
    KLOG("A login reply of an earlier attempt: nothing changes");
    setBusy(false);
    return false;
}

void LoginViewController::loginSucceeded(const LoginAttempt& attempt, const std::optional<platform::Bytes>& body) {
    // A status of 200 is not yet a login: when the body holds no usable account root, the user
    // sees the ordinary failure.
    if (!LoginHandOver::succeed(attempt, body, firstLogin, loginDelegate, resetUser)) loginFailed(attempt);
}

void LoginViewController::loginFailed(const LoginAttempt& attempt) {
    Dialogs::alertView(localized("Login failed"), localized("Please try again"), localized("Ok"));
    setBusy(false);
    LoginHandOver::recordFailure(attempt);
    // After a login by number the field shows the "+" form, so "0045123" becomes "+45123".
    // plusForm leaves that unchanged, and a retry looks up the same number.
    if (attempt.number)
        if (auto user = usernameField.lock()) user->text = *attempt.number;
}

void LoginViewController::completed(bool, std::function<void(bool finished)> completion) {
    setBusy(false);
    // Locked into shared pointers up front, so the views last through the animation; missing ones
    // stay null and are skipped.
    std::vector<std::shared_ptr<ui::View>> faded = {appLogo.lock(), loginContainer.lock(), loginBtn.lock(),
                                                    forgotPwBtn.lock(), goToSignupBtn.lock()};
    ui::View::animate(
        0.5,
        [faded] {
            for (auto& v : faded)
                if (v) v->setAlpha(0);
        },
        [completion = std::move(completion)](bool finished) {
            // The completion may be empty, and runs only after the half-second fade, with the
            // animation's own finished flag.
            if (completion) completion(finished);
        });
}

}  // namespace kavlo
