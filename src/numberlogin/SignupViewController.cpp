// The last screen of the phone sign-up flow: name, e-mail address and password, the
// account's creation and the new account's login through the login screen that opened
// the flow; the terms sentence opens the brand's terms in the browser.
#include "client/Dialogs.h"
#include "client/KAnalytics.h"
#include "client/Whitelabel.h"
#include "numberlogin/LinksService.h"
#include "numberlogin/LoginViewController.h"
#include "numberlogin/NumberLoginStoryboard.h"
#include "numberlogin/PhoneFlowScreens.h"
#include "numberlogin/PhoneService.h"
#include "numberlogin/SignupNavigationController.h"
#include "numberlogin/Utilities.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/ui/Window.h"

namespace kavlo {

namespace {

// The map is taken by value, so adding "success" leaves the caller's map alone; a "success" entry
// passed in would be overwritten.
void recordSignup(bool success, std::map<std::string, std::string> attributes) {
    attributes["success"] = success ? "YES" : "NO";
    platform::Reporting::shared().record({"signup", "Phone", std::move(attributes)});
}

}  // namespace

std::shared_ptr<SignupViewController> SignupViewController::create() {
    // Null when the scene yields a screen of another class.
    return std::dynamic_pointer_cast<SignupViewController>(
        NumberLoginStoryboard::instantiate(NumberLoginStoryboard::kSignupDataScene));
}

std::shared_ptr<SignupViewController> SignupViewController::self() {
    // Works only while a shared_ptr owns the screen, so it must not be called from a constructor.
    return std::static_pointer_cast<SignupViewController>(shared_from_this());
}

void SignupViewController::loadView() {
    NumberLoginStoryboard::buildSignupDataScene(*this);
}

void SignupViewController::viewDidLoad() {
    KeyboardAwareViewController::viewDidLoad();
    setupViews();
    getTermsUrl();
}

void SignupViewController::viewDidAppear(bool animated) {
    KeyboardAwareViewController::viewDidAppear(animated);
    KAnalytics::registerScreenWithName(ScreenName::SignupUserData);
}

void SignupViewController::setupViews() {
    view()->backgroundColor = Whitelabel::WhitelabelHeaderColor();
    if (auto text = signupDescription.lock()) {
        text->font = ui::Font::system(14);
        text->setText(fillFormat(localized("Please fill out the information below to get started with %@"),
                                 Whitelabel::ShortName()));
    }
    if (auto box = signupContainer.lock()) cornerRadius(*box, 4);
    // Held weakly, so that the fields do not keep the screen alive that owns their views.
    std::weak_ptr<ui::TextFieldDelegate> delegate = self();
    auto setUp = [&](const std::weak_ptr<ui::TextField>& weak, const char* placeholder, ui::Autocorrection correction,
                     ui::Autocapitalization capitals, ui::KeyboardType keyboard, ui::ReturnKeyType returnKey) {
        auto field = weak.lock();
        if (!field) return;
        field->delegate = delegate;
        field->font = ui::Font::system(18);
        field->placeholder = localized(placeholder);
        field->autocorrectionType = correction;
        field->autocapitalizationType = capitals;
        field->keyboardType = keyboard;
        field->returnKeyType = returnKey;
    };
    setUp(nameField, "Name", ui::Autocorrection::Default, ui::Autocapitalization::Words, ui::KeyboardType::Default,
          ui::ReturnKeyType::Next);
    setUp(emailField, "Email", ui::Autocorrection::Default, ui::Autocapitalization::None,
          ui::KeyboardType::EmailAddress, ui::ReturnKeyType::Next);
    setUp(passwordField, "Password", ui::Autocorrection::No, ui::Autocapitalization::None, ui::KeyboardType::Default,
          ui::ReturnKeyType::Done);
    if (auto field = passwordField.lock()) field->secureTextEntry = true;
    if (auto button = signupBtn.lock()) {
        button->backgroundColor = ui::Color::white(0.2);
        button->setTitle(localized("Start"));
        button->titleFont = ui::Font::system(18);
        cornerRadius(*button, 4);
    }
    if (auto label = termsLabel.lock()) {
        label->font = ui::Font::system(13);
        ui::AttributedString sentence;
        sentence.text = localized("By signing up you are accepting our terms and conditions");
        const std::string link = localized("terms and conditions");
        // The link text must occur letter for letter in the translated sentence. When a
        // translation words or capitalizes it differently, the sentence shows without an
        // underline; the tap still works, since it belongs to the whole label.
        const auto at = sentence.text.find(link);
        // Searching for an empty text succeeds at position 0, so that case is ruled out
        // separately.
        if (!link.empty() && at != std::string::npos) {
            ui::AttributedString::Run underlined;
            underlined.underline = true;
            sentence.setAttributes(at, link.size(), underlined);
        }
        label->setAttributedText(std::move(sentence));
        // The label keeps the recognizer and with it this block; a strong pointer here would make
        // the screen keep itself alive through its own view.
        std::weak_ptr<ui::ViewController> weak = weak_from_this();
        label->addGestureRecognizer(ui::GestureRecognizer::tap([weak](ui::GestureRecognizer& g) {
            if (g.state() != ui::GestureState::Ended) return;
            if (auto screen = std::dynamic_pointer_cast<SignupViewController>(weak.lock())) screen->showTerms();
        }));
        label->userInteractionEnabled = true;
    }
    if (auto button = goToLoginBtn.lock()) button->setTitle(localized("I am already a user"));
}

void SignupViewController::getTermsUrl() {
    // The success block holds the screen, so it outlives the wait for the service's address even
    // if the user has left the flow.
    auto screen = self();
    LinksService::getTermsUrl(
        Whitelabel::brand(),
        [screen](const std::string& url) {
            // The first address comes at once on the main thread; the service's later, on
            // the session's queue.
            platform::onMain([screen, url] { screen->termsUrl = url; });
        },
        [](int status) {
            // A failure only leaves a log line: termsUrl keeps whatever address it already has.
            KLog::log("Failed to get terms url. Status code: " + std::to_string(status), __FILE__, "getTermsUrl()",
                      __LINE__);
        });
}

void SignupViewController::keyboardShown(double keyboardTop, double animationDuration) {
    // Half of what remains above the keyboard after taking off 260: a keyboard top of 460 gives
    // 100. A top below 260 gives a negative constant.
    if (auto c = topSpaceConstraint.lock()) c->setConstant((keyboardTop - 260) / 2);
    auto root = view();
    // The constant is set beforehand and the layout runs inside the animation; that is what makes
    // the move gradual instead of a jump.
    ui::View::animate(animationDuration, [root] { root->layoutIfNeeded(); });
}

void SignupViewController::keyboardHidden(double animationDuration) {
    // Goes back to the fixed 160, whatever keyboardShown had worked out.
    if (auto c = topSpaceConstraint.lock()) c->setConstant(160);
    auto root = view();
    ui::View::animate(animationDuration, [root] { root->layoutIfNeeded(); });
}

// The three fields share this delegate and are told apart by address. Return leads from name to
// e-mail to password, and on the password it does the same as "Start".
bool SignupViewController::textFieldShouldReturn(ui::TextField& field) {
    auto name = nameField.lock();
    auto email = emailField.lock();
    auto password = passwordField.lock();
    if (name && &field == name.get()) {
        if (email) email->becomeFirstResponder();
    } else if (email && &field == email.get()) {
        if (password) password->becomeFirstResponder();
    } else if (password && &field == password.get()) {
        signup();
    }
    return true;
}

void SignupViewController::textFieldDidEndEditing(ui::TextField& field) {
    field.resignFirstResponder();
    field.layoutIfNeeded();
}

void SignupViewController::signup() {
    auto name = nameField.lock();
    auto email = emailField.lock();
    auto password = passwordField.lock();
    auto screen = self();
    // Puts the cursor into the offending field at once and shows the alert in a later turn of the
    // main loop. The posted block copies the screen pointer, because the reference captured here
    // ends with signup.
    auto refuse = [&screen](const std::shared_ptr<ui::TextField>& field, std::string message) {
        if (field) field->becomeFirstResponder();
        platform::MainLoop::main().post([screen, message = std::move(message)] { screen->showError(message); });
    };
    // The checks follow the order of the fields, so the first bad one gets the cursor, and nothing
    // is sent or disabled until all three pass. A name of spaces only is not empty and passes.
    if (!name || name->text.empty()) return refuse(name, "Name required");
    if (!email || !isValidEmail(email->text)) return refuse(email, "Invalid email");
    // Counts characters as the user sees them, not bytes: "pässe" is 6 bytes in UTF-8 but 5
    // characters, and is refused. The message below spells out the 6, so it has to change together
    // with kMinimumPasswordLength.
    if (!password || userCharacterCount(password->text) < kMinimumPasswordLength)
        return refuse(password, "Password too short. Must be 6 characters or more");
    if (auto button = signupBtn.lock()) {
        button->setTitle(localized("Loading..."));
        button->userInteractionEnabled = false;
    }
    // Made on the first sign-up that passes the checks and reused by later ones, so that all
    // attempts of this screen belong to the same set.
    if (!openings_) openings_ = Openings::forScreen(screen);
    auto attempt = beginSignInAttempt(*openings_);
    // Ended without its reply (another attempt, a sign-in): "Start" can be used again.
    std::weak_ptr<SignupViewController> weak = screen;
    // Only a cancelled attempt is handled here; one that fails by its reply readies the button
    // through showError. The weak pointer keeps the attempt from holding the screen through this
    // block.
    attempt->whenEnded([weak](const Opening& o) {
        if (auto s = weak.lock(); s && o.cancelled()) s->setStartIdle();
    });
    // Copied now, because the field can be edited while the request runs and the login must use
    // the password the account was created with.
    const std::string typedPassword = password->text;
    PhoneService::signup(
        verificationId.value_or(""), name->text, email->text, typedPassword, Whitelabel::brand(),
        [screen, typedPassword, attempt](const std::string& username) {
            // Recorded on the session's queue as soon as the reply is in, whether or not the
            // attempt still counts: the account exists either way.
            recordSignup(true, {});
            platform::MainLoop::main().post([screen, username, typedPassword, attempt] {
                // The account is made; its login is the attempt's next step.
                if (attempt->waited()) screen->loginNewUser(username, typedPassword, attempt);
            });
        },
        [screen, attempt](int status) {
            // The 409 text is a key that showError translates; any other status arrives there
            // already worded in the user's language.
            const std::string message = status == 409 ? "Email already in use" : statusErrorMessage(status);
            platform::MainLoop::main().post([screen, message, attempt] {
                // Ends the attempt, and only one that still counted shows its error. Otherwise the
                // button is readied without an alert, so a late reply does not disturb what came
                // after it.
                if (attempt->finish())
                    screen->showError(message);
                else
                    screen->setStartIdle();
            });
            // The recorded text is built from fixed English words, "An error occurred: 500" for
            // example, so it is the same in every language, unlike the alert.
            recordSignup(false, {{"Error message", status == 409 ? std::string("Email already in use")
                                                                 : "An error occurred: " + std::to_string(status)}});
        });
}

void SignupViewController::loginNewUser(const std::string& username, const std::string& password,
                                        const std::shared_ptr<Opening>& attempt) {
    // The login runs on the screen kept by the container, so this screen must still be inside it.
    // Without it the attempt is cancelled, which readies "Start" through the whenEnded block set
    // in signup.
    auto container = std::dynamic_pointer_cast<SignupNavigationController>(navigationController());
    if (!container || !container->loginVC) return attempt->cancel("the sign-up's login screen is gone");
    // The new account is never the stored one: its login counts as a change of user.
    container->loginVC->firstLogin = false;
    // The same attempt is passed on rather than a new one begun, so account creation and login end
    // as one. The button stays disabled from signup on; only its title changes below.
    container->loginVC->loginWithUsername(username, password, std::nullopt, attempt);
    if (auto button = signupBtn.lock()) button->setTitle(localized("Logging in..."));
}

// Also serves input refused before anything was sent; the button is ready then already, and
// setting it again changes nothing. Main thread.
void SignupViewController::showError(const std::string& message) {
    Dialogs::alertView("", localized(message), localized("Ok"));
    setStartIdle();
}

// Undoes both "Loading..." and "Logging in...", and is the one place that enables the button
// again.
void SignupViewController::setStartIdle() {
    if (auto button = signupBtn.lock()) {
        button->setTitle(localized("Start"));
        button->userInteractionEnabled = true;
    }
}

void SignupViewController::showLogin() {
    // Dismisses the whole flow, not just this screen, which uncovers the login screen that
    // presented it.
    if (auto navigation = navigationController()) navigation->dismissViewController(true);
}

void SignupViewController::showTerms() {
    // A tap before the first address has arrived does nothing.
    if (termsUrl) ui::AppUI::shared().openURL(*termsUrl);
}

}  // namespace kavlo
