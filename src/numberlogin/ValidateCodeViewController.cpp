// The second screen of the phone sign-up flow: the SMS code in two fields of three
// characters, its check with the service, then the sign-up data screen.
#include "client/Dialogs.h"
#include "client/KAnalytics.h"
#include "client/Whitelabel.h"
#include "numberlogin/NumberLoginStoryboard.h"
#include "numberlogin/PhoneFlowScreens.h"
#include "numberlogin/PhoneService.h"
#include "numberlogin/Utilities.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"

namespace kavlo {

std::shared_ptr<ValidateCodeViewController> ValidateCodeViewController::create() {
    // The dynamic cast answers null when the storyboard hands back an object of another class, so
    // a caller has to test the result before using it.
    return std::dynamic_pointer_cast<ValidateCodeViewController>(
        NumberLoginStoryboard::instantiate(NumberLoginStoryboard::kValidateCodeScene));
}

// Works only once a shared_ptr owns the screen, so not from its constructor: shared_from_this()
// throws std::bad_weak_ptr before that.
std::shared_ptr<ValidateCodeViewController> ValidateCodeViewController::self() {
    return std::static_pointer_cast<ValidateCodeViewController>(shared_from_this());
}

void ValidateCodeViewController::loadView() {
    NumberLoginStoryboard::buildValidateCodeScene(*this);
}

void ValidateCodeViewController::viewDidLoad() {
    KeyboardAwareViewController::viewDidLoad();
    setupViews();
}

void ValidateCodeViewController::viewDidAppear(bool animated) {
    KeyboardAwareViewController::viewDidAppear(animated);
    KAnalytics::registerScreenWithName(ScreenName::SignupValidateCode);
}

void ValidateCodeViewController::setupViews() {
    view()->backgroundColor = Whitelabel::WhitelabelHeaderColor();
    // Only the displayed copy changes: "0049151" is shown as "+49151", while phoneNumber keeps its
    // "00" form, which is also what the events below record.
    const std::string shown = replacePrefix("00", "+", phoneNumber.value_or(""));
    if (auto text = welcomeText.lock()) {
        text->font = ui::Font::system(14);
        text->setText(fillFormat(localized("Please enter the verification code sent by SMS to %@"), shown));
    }
    if (auto box = codeContainer.lock()) cornerRadius(*box, 4);
    // Held weakly by the fields: the screen's view tree must not keep the screen itself alive.
    std::weak_ptr<ui::TextFieldDelegate> delegate = self();
    auto first = codeField1.lock();
    auto second = codeField2.lock();
    // The keyboard comes up at once (as soon as the screen is in a window).
    if (first && !first->becomeFirstResponder()) {
        std::weak_ptr<ui::TextField> weakFirst = first;
        // A refused request is repeated once, on a later turn of the main loop. The field is
        // captured weakly, so nothing happens if it has gone by then.
        platform::MainLoop::main().post([weakFirst] {
            if (auto f = weakFirst.lock()) f->becomeFirstResponder();
        });
    }
    if (first) first->delegate = delegate;
    if (second) second->delegate = delegate;
    if (auto button = nextBtn.lock()) {
        button->backgroundColor = ui::Color::white(0.2);
        button->setTitle(localized("Next"));
        button->titleFont = ui::Font::system(18);
        cornerRadius(*button, 4);
    }
    if (auto button = cancelBtn.lock()) {
        button->setTitle(localized("Cancel"));
        button->titleFont = ui::Font::system(14);
    }
    if (auto button = goToLoginBtn.lock()) button->setTitle(localized("I am already a user"));
}

void ValidateCodeViewController::keyboardShown(double keyboardTop, double animationDuration) {
    // A keyboard top at 400 gives (400 - 100) / 2 = 150. The new constant only takes effect at the
    // next layout, which is why the layout pass runs inside the animation block: the move is then
    // animated along with the keyboard.
    if (auto c = topSpaceConstraint.lock()) c->setConstant((keyboardTop - 100) / 2);
    auto root = view();
    ui::View::animate(animationDuration, [root] { root->layoutIfNeeded(); });
}

void ValidateCodeViewController::keyboardHidden(double animationDuration) {
    // A fixed value, not one saved by keyboardShown, so repeated keyboard notices cannot make the
    // position drift.
    if (auto c = topSpaceConstraint.lock()) c->setConstant(250);
    auto root = view();
    ui::View::animate(animationDuration, [root] { root->layoutIfNeeded(); });
}

bool ValidateCodeViewController::textFieldShouldChangeCharacters(ui::TextField& field, ui::TextRange range,
                                                                 const std::string& replacement) {
    // Judges the text as it would stand after the edit, so deleting, or replacing a character in a
    // full field, still passes. "12" plus "3" makes three and is accepted; "123" plus "4" makes
    // four and is refused. A longer paste is refused whole, not cut to fit.
    return userCharacterCount(ui::replaceUtf16Range(field.text, range, replacement)) < 4;
}

void ValidateCodeViewController::codeField1Changed() {
    auto first = codeField1.lock();
    // Counted in user characters like the limit above, so the focus moves on exactly when the
    // first field is full.
    if (!first || userCharacterCount(first->text) != 3) return;
    if (auto second = codeField2.lock()) second->becomeFirstResponder();
}

void ValidateCodeViewController::textFieldDidEndEditing(ui::TextField& field) {
    field.resignFirstResponder();
    field.layoutIfNeeded();
}

// Blocks a second tap while a check is under way. Each way out of submitCode after setBusy(true)
// has to come back here with false, or the button stays dead on "Loading...".
void ValidateCodeViewController::setBusy(bool busy) {
    if (auto button = nextBtn.lock()) {
        button->setTitle(localized(busy ? "Loading..." : "Next"));
        button->userInteractionEnabled = !busy;
    }
}

void ValidateCodeViewController::submitCode() {
    auto first = codeField1.lock();
    auto second = codeField2.lock();
    // A field that no longer exists counts as empty, so the length check below deals with it.
    const std::string code = (first ? first->text : std::string()) + (second ? second->text : std::string());
    // The strong reference travels in the callbacks and keeps the screen alive until the reply has
    // been handled.
    auto screen = self();
    if (userCharacterCount(code) != kCodeLength) {
        platform::MainLoop::main().post([screen] { screen->showError("Invalid code. Try again!"); });
        return;
    }
    setBusy(true);
    const std::string number = phoneNumber.value_or("");
    // The next screen or the error shows only while this screen is on display.
    if (!openings_) openings_ = Openings::forScreen(screen);
    auto opening = openings_->begin();
    PhoneService::validateCode(
        verificationId.value_or(""), code,
        [screen, opening] {
            // The reply may come on another thread; views and the opening are touched on the main
            // loop only.
            platform::MainLoop::main().post([screen, opening] {
                // A false answer means the screen is no longer on display: nothing is pushed, but
                // the button is released in case the user comes back to it.
                if (!opening->finish()) return screen->setBusy(false);
                screen->showSignupScreen();
            });
        },
        [screen, number, opening](int) {
            platform::MainLoop::main().post([screen, opening] {
                if (!opening->finish()) return screen->setBusy(false);
                screen->showError("Invalid code. Try again!");
            });
            // Recorded outside the hop, so a failed check is reported even when its error is not
            // shown. The number was copied before the request began.
            platform::Reporting::shared().record({"event", "Invalid code validation", {{"Number", number}}});
        });
}

void ValidateCodeViewController::showSignupScreen() {
    if (auto next = SignupViewController::create()) {
        // Set before the push, so that the value is in place by the time the next screen appears.
        next->verificationId = verificationId;
        if (auto navigation = navigationController()) navigation->pushViewController(next, true);
    }
    // This screen stays in the navigation stack under the new one, so its button must work again
    // on return.
    setBusy(false);
}

// Takes the English key, not translated text: the lookup happens here.
void ValidateCodeViewController::showError(const std::string& message) {
    Dialogs::alertView("", localized(message), localized("Ok"));
    setBusy(false);
}

void ValidateCodeViewController::backToNumberInput() {
    platform::Reporting::shared().record({"event", "Cancel code validation", {{"Number", phoneNumber.value_or("")}}});
    if (auto navigation = navigationController()) navigation->popViewController(true);
}

// Dismisses through the navigation controller instead of popping, so it leaves the whole sign-up
// flow and not just this screen.
void ValidateCodeViewController::showLogin() {
    if (auto navigation = navigationController()) navigation->dismissViewController(true);
}

}  // namespace kavlo
