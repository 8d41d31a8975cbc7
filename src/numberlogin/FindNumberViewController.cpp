// The first screen of the phone sign-up flow: the country and the mobile number, the
// lookup, and either the login screen (a known number) or an SMS code and the
// verification-code screen.
#include "client/Dialogs.h"
#include "client/KAnalytics.h"
#include "client/Whitelabel.h"
#include "numberlogin/LoginViewController.h"
#include "numberlogin/NumberLoginStoryboard.h"
#include "numberlogin/PhoneFlowScreens.h"
#include "numberlogin/PhoneService.h"
#include "numberlogin/SignupNavigationController.h"
#include "numberlogin/Utilities.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/ui/WeakAction.h"

namespace kavlo {

namespace {

// The PhoneService callbacks below go through this before they touch a view or the opening.
void onMain(std::function<void()> work) {
    platform::MainLoop::main().post(std::move(work));
}

}  // namespace

// Replaces only the first "%@"; a format without one comes back unchanged and the value is
// dropped. The inserted value is not searched again, so a "%@" inside it stays as text.
std::string fillFormat(const std::string& format, const std::string& value) {
    const auto at = format.find("%@");
    if (at == std::string::npos) return format;
    return format.substr(0, at) + value + format.substr(at + 2);
}

// The status is put in brackets: 500 fills the untranslated format as "An error occurred: [500]".
std::string statusErrorMessage(int status) {
    return fillFormat(localized("An error occurred: %@"), "[" + std::to_string(status) + "]");
}

// Needs the screen to be owned by a shared_ptr already, so it cannot be used from a constructor.
std::shared_ptr<FindNumberViewController> FindNumberViewController::self() {
    return std::static_pointer_cast<FindNumberViewController>(shared_from_this());
}

void FindNumberViewController::loadView() {
    NumberLoginStoryboard::buildFindNumberScene(*this);
}

void FindNumberViewController::viewDidLoad() {
    KeyboardAwareViewController::viewDidLoad();
    setupViews();
}

void FindNumberViewController::viewDidAppear(bool animated) {
    KeyboardAwareViewController::viewDidAppear(animated);
    KAnalytics::registerScreenWithName(ScreenName::SignupPhoneNumber);
}

// The outlets are weak pointers, so each one is locked before use and a view the scene did not
// supply is simply skipped.
void FindNumberViewController::setupViews() {
    view()->backgroundColor = Whitelabel::WhitelabelHeaderColor();
    if (auto title = welcomeTitle.lock()) {
        title->font = ui::Font::boldSystem(16);
        title->setText(fillFormat(localized("Welcome to %@"), Whitelabel::ShortName()));
    }
    if (auto text = welcomeText.lock()) {
        text->font = ui::Font::system(14);
        text->setText(localized("Please enter your phone number to get started"));
    }
    if (auto box = phoneNumberContainer.lock()) cornerRadius(*box, 4);
    if (auto country = countryCodeContainer.lock()) {
        // The country view belongs to this screen and keeps the recognizer, so a strong capture
        // would form a cycle and the screen would never be released.
        std::weak_ptr<ui::ViewController> weak = weak_from_this();
        country->addGestureRecognizer(ui::GestureRecognizer::tap([weak](ui::GestureRecognizer& g) {
            if (g.state() != ui::GestureState::Ended) return;
            if (auto screen = std::dynamic_pointer_cast<FindNumberViewController>(weak.lock()))
                screen->showCountryCodeSelector();
        }));
        country->userInteractionEnabled = true;
    }
    if (auto field = phoneNumberField.lock()) field->placeholder = localized("Mobile number");
    if (auto button = nextBtn.lock()) {
        button->backgroundColor = ui::Color::white(0.2);
        button->setTitle(localized("Next"));
        button->titleFont = ui::Font::system(18);
        cornerRadius(*button, 4);
    }
    if (auto button = goToLoginBtn.lock()) button->setTitle(localized("I am already a user"));
    // Sets countryCode as well as the two labels, so findPhoneNumber has a dialling prefix even if
    // the user never opens the country list.
    countryCodeSelected(PhoneCountryCodeManager::defaultCountry());
}

void FindNumberViewController::countryCodeSelected(PhoneCountryCode country) {
    if (auto label = countryCodeLabel.lock()) label->setText(country.countryCode);
    if (auto label = numberPrefixLabel.lock()) label->setText("+" + country.phoneExtension);
    // Moved last because the labels above still read from country.
    countryCode = std::move(country);
}

// The scene must be a navigation controller with the country list as its first screen; with any
// other shape nothing is presented.
void FindNumberViewController::showCountryCodeSelector() {
    auto navigation = std::dynamic_pointer_cast<ui::NavigationController>(
        NumberLoginStoryboard::instantiate(NumberLoginStoryboard::kCountryCodeScene));
    if (!navigation || navigation->viewControllers().empty()) return;
    auto picker = std::dynamic_pointer_cast<PhoneCountryCodeViewController>(navigation->viewControllers().front());
    if (!picker) return;
    picker->delegate = self();
    presentViewController(navigation, true);
}

void FindNumberViewController::keyboardShown(double keyboardTop, double animationDuration) {
    // Half of what remains above the keyboard after 60 is taken off: a keyboard top of 500 gives a
    // constant of 220.
    if (auto c = topSpaceConstraint.lock()) c->setConstant((keyboardTop - 60) / 2);
    if (auto c = descConstraint.lock()) c->setConstant(20);
    if (auto c = titleConstraint.lock()) c->setConstant(6);
    auto root = view();
    // The constraints already hold their new values; running the layout pass inside the animation
    // is what makes the views glide there instead of jumping.
    ui::View::animate(animationDuration, [root] { root->layoutIfNeeded(); });
}

// Sets fixed distances instead of restoring the ones keyboardShown replaced, so it gives the same
// layout however often either is called.
void FindNumberViewController::keyboardHidden(double animationDuration) {
    if (auto c = topSpaceConstraint.lock()) c->setConstant(280);
    if (auto c = descConstraint.lock()) c->setConstant(40);
    if (auto c = titleConstraint.lock()) c->setConstant(14);
    auto root = view();
    ui::View::animate(animationDuration, [root] { root->layoutIfNeeded(); });
}

// The title and the touch lock change together, so the button cannot start a second lookup while
// one is running. Each path that ends a lookup but stays on this screen has to call this with
// false.
void FindNumberViewController::setBusy(bool busy) {
    if (auto button = nextBtn.lock()) {
        button->setTitle(localized(busy ? "Loading..." : "Next"));
        button->userInteractionEnabled = !busy;
    }
}

// Takes the untranslated text, since it looks the message up itself, and frees the button so that
// the user can try again.
void FindNumberViewController::showError(const std::string& message) {
    Dialogs::alertView("", localized(message), localized("Ok"));
    setBusy(false);
}

void FindNumberViewController::findPhoneNumber() {
    auto field = phoneNumberField.lock();
    // A missing field reads as empty text and so ends in the invalid-number message below.
    const std::string typed = field ? field->text : std::string();
    auto screen = self();
    if (typed.empty() || !isValidPhoneNumber(typed)) {
        onMain([screen] { screen->showError("Invalid phone number"); });
        return;
    }
    setBusy(true);
    // The number is sent in international form with "00": extension "49" and typed "1701234567"
    // give "00491701234567".
    const std::string number = "00" + countryCode.phoneExtension + typed;
    // What the replies show (the login screen filled in, the code screen, an error) shows
    // only while this screen is on display and the opening was not ended.
    if (!openings_) openings_ = Openings::forScreen(screen);
    auto opening = openings_->begin();
    // Shared by the two replies that mean the number has no account. It asks waited and not
    // finish, because the same opening goes on to requestCode, which finishes it when its own
    // reply arrives.
    auto thenRequestCode = [screen, number, opening] {
        onMain([screen, number, opening] {
            if (opening->waited())
                screen->requestCode(number, opening);
            else
                screen->setBusy(false);
        });
    };
    PhoneService::find(
        number, Whitelabel::brand(),
        [screen, number, opening, thenRequestCode](const FindResponse& found) {
            // A successful reply without a user name is handled like a 404: the number goes on to
            // the SMS code.
            if (!found.username) return thenRequestCode();
            onMain([screen, number, opening] {
                if (!opening->finish()) return screen->setBusy(false);
                auto container = std::dynamic_pointer_cast<SignupNavigationController>(screen->navigationController());
                // Only the container knows the login screen to hand the number to.
                if (!container) return screen->setBusy(false);
                if (container->loginVC)
                    if (auto user = container->loginVC->usernameField.lock())
                        user->text = replacePrefix("00", "+", number);
                container->dismissViewController(true);
            });
        },
        [screen, opening, thenRequestCode](int status) {
            // Here 404 is an answer and not a failure. Of the other statuses, 400 blames the
            // number and the rest show their code.
            if (status == 404) return thenRequestCode();
            const std::string message =
                status == 400 ? std::string("Invalid phone number") : statusErrorMessage(status);
            onMain([screen, message, opening] {
                if (!opening->finish()) return screen->setBusy(false);
                screen->showError(message);
            });
        });
}

// Second step of the lookup, entered on the main thread with the button still busy and the opening
// still waiting. Both replies finish that opening before they show anything; when finish answers
// false they only free the button.
void FindNumberViewController::requestCode(const std::string& number, const std::shared_ptr<Opening>& opening) {
    auto screen = self();
    // Keeps the language part of the locale, "en" from "en_US"; an identifier shorter than two
    // characters is passed as it is.
    const std::string language = platform::Locale::identifier().substr(0, 2);
    PhoneService::verify(
        number, Whitelabel::brand(), language,
        [screen, number, opening](const std::string& verificationId) {
            // verificationId arrives by reference and is copied into the block, because the block
            // may run after the callback has returned.
            onMain([screen, number, verificationId, opening] {
                if (!opening->finish()) return screen->setBusy(false);
                screen->dismissKeyboard();
                auto next = ValidateCodeViewController::create();
                if (next) {
                    // Both values are set before the push, so the code screen has them by the time
                    // it appears.
                    next->phoneNumber = number;
                    next->verificationId = verificationId;
                    if (auto navigation = screen->navigationController()) navigation->pushViewController(next, true);
                }
                // Runs even if the code screen could not be created, and also leaves the button
                // usable when the user comes back from that screen.
                screen->setBusy(false);
            });
        },
        [screen, opening](int status) {
            // Unlike in the lookup, a 400 gets no wording of its own here and shows as "[400]".
            const std::string message = statusErrorMessage(status);
            onMain([screen, message, opening] {
                if (!opening->finish()) return screen->setBusy(false);
                screen->showError(message);
            });
        });
}

// Dismisses the whole sign-up flow, not just this screen; outside a navigation controller it does
// nothing.
void FindNumberViewController::showLogin() {
    if (auto navigation = navigationController()) navigation->dismissViewController(true);
}

}  // namespace kavlo
