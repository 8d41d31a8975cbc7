/*
 * Builds a sign-up form and drives two chained network steps, creating an account and then logging
 * it in, from one submit tap. Requests and waits run on the concurrent pool, while the form, the
 * delegate and the sign-in attempt are handled on the main loop, reached by posting or through
 * onMainAndWait. One Opening travels through both steps: the work goes on while it is waited for,
 * and a successful finish() is what permits the account change. The rows must have been built by
 * loadView before the other form methods run, which create() sees to.
 */
#include "viewcontrollers/KCreateAccountViewController.h"

#include "client/Dialogs.h"
#include "client/KAccountSettings.h"
#include "client/KavloUtil.h"
#include "numberlogin/Utilities.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/Log.h"
#include "platform/ui/Window.h"
#include "upload/AlertWait.h"
#include "viewcontrollers/CreateAccountAction.h"
#include "viewcontrollers/OlderLogin.h"

namespace kavlo {

namespace {

// Runs the task on the main loop and waits for it (from a background thread).
void onMainAndWait(const std::function<void()>& task) {
    // Shared rather than kept on this stack, so the posted task can still complete its signal()
    // call after wait() has returned here. The caller is held until the task has run, which is why
    // tasks may capture the caller's locals by reference. Called on the main loop this would block
    // for good, as the loop could not reach the task it waits for.
    auto done = std::make_shared<platform::Semaphore>();
    platform::MainLoop::main().post([task, done] {
        task();
        done->signal();
    });
    done->wait();
}

}  // namespace

KCreateAccountViewController::Ptr KCreateAccountViewController::create() {
    auto screen = std::make_shared<KCreateAccountViewController>();
    // Asked for only to get the layout built now, so the rows and buttons exist for the caller.
    // This cannot move into a constructor: loadView uses self(), which needs a shared_ptr owner
    // already in place.
    screen->view();
    return screen;
}

KCreateAccountViewController::Ptr KCreateAccountViewController::self() {
    return std::static_pointer_cast<KCreateAccountViewController>(shared_from_this());
}

bool KCreateAccountViewController::iPad() const {
    return KavloUtil::isIpad();
}

std::string KCreateAccountViewController::backgroundImageName() const {
    return iPad() ? "start-bg-ipad.jpg" : "start-bg.png";
}

std::string KCreateAccountViewController::logoImageName() const {
    return iPad() ? "start-logo-ipad" : "start-logo";
}

// Slots count upwards from a base line at 62% of the height, 58 points apart; a row is 56 high,
// which leaves a gap of 2. On a 320 by 568 phone the width is 256 and x is 32: slot 0 sits at y
// 352.16, slot 3 at 178.16, and slot -1, below the base line, at 410.16.
ui::Rect KCreateAccountViewController::getRect(double slot) const {
    const ui::Rect b = const_cast<KCreateAccountViewController*>(this)->view()->bounds();
    const double w = iPad() ? 0.5 * b.width : 0.8 * b.width;
    return ui::Rect((b.width - w) / 2, 0.62 * b.height - 58 * slot, w, 56);
}

// Uses the same column as the rows, but on iPad the base line is at 60% and the logo is 100 high:
// in a view 1024 high, slot 4 gives y 614.4 - 232 = 382.4.
ui::Rect KCreateAccountViewController::getLogoRect(double slot) const {
    const ui::Rect b = const_cast<KCreateAccountViewController*>(this)->view()->bounds();
    const double w = iPad() ? 0.5 * b.width : 0.8 * b.width;
    if (iPad()) return ui::Rect((b.width - w) / 2, 0.6 * b.height - 58 * slot, w, 100);
    return ui::Rect((b.width - w) / 2, 0.62 * b.height - 58 * slot, w, 56);
}

void KCreateAccountViewController::loadView() {
    auto root = std::make_shared<ui::View>(ui::Screen::bounds());
    // Has to come before any frame is computed, because getRect and getLogoRect read the bounds
    // through view().
    setView(root);
    auto background = std::make_shared<ui::ImageView>(platform::Image::named(backgroundImageName()),
                                                      ui::Rect(0, 0, root->bounds().width, root->bounds().height));
    root->addSubview(background);
    root->sendSubviewToBack(background);
    logoView = std::make_shared<ui::ImageView>(platform::Image::named(logoImageName()), getLogoRect(4));
    logoView->contentMode = ui::ContentMode::ScaleAspectFit;

    std::weak_ptr<KLoginTextFieldKeyboardAppeard> owner = self();
    auto row = [&](const char* placeholder, const char* active, const char* passive, double slot,
                   ui::KeyboardType keyboard, ui::ReturnKeyType returnKey, bool secure) {
        auto r = KLoginTextFieldView::make(getRect(slot), platform::localized(placeholder),
                                           {platform::Image::named(active), platform::Image::named(passive)});
        r->delegate = owner;
        r->textfield->keyboardType = keyboard;
        r->textfield->returnKeyType = returnKey;
        r->textfield->secureTextEntry = secure;
        return r;
    };
    createEmailView = row("Email", "email.png", "email_inactive.png", 3, ui::KeyboardType::EmailAddress,
                          ui::ReturnKeyType::Next, false);
    createUsernameView = row("Username", "user.png", "user_inactive.png", 2, ui::KeyboardType::EmailAddress,
                             ui::ReturnKeyType::Next, false);
    createPasswordView =
        row("Password", "pass.png", "pass_inactive.png", 1, ui::KeyboardType::Default, ui::ReturnKeyType::Go, true);
    // The password row is left without a next field, and that is what makes its return key submit:
    // the row then calls returnPressed, which runs createClicked.
    createEmailView->next = createUsernameView->textfield;
    createUsernameView->next = createPasswordView->textfield;

    // The buttons and the tap recognizer live as long as the screen that holds them, so a handler
    // with a strong pointer to the screen would form a cycle and keep both alive.
    std::weak_ptr<KCreateAccountViewController> weak = self();
    createSubmitButton = std::make_shared<ui::Button>(ui::Button::Type::Custom, getRect(0));
    createSubmitButton->backgroundColor = ui::Color::rgb(132, 112, 255, 0.8);
    createSubmitButton->setTitle(platform::localized("Create account"));
    createSubmitButton->addTarget(ui::ControlEvent::TouchUpInside, [weak] {
        if (auto s = weak.lock()) s->createClicked();
    });
    auto tap = ui::GestureRecognizer::tap([weak](ui::GestureRecognizer&) {
        if (auto s = weak.lock()) s->resignKeyBoard();
    });
    tap->cancelsTouchesInView = true;
    root->addGestureRecognizer(tap);
    loginViewButton = std::make_shared<ui::Button>(ui::Button::Type::Custom, getRect(-1));
    loginViewButton->backgroundColor = ui::Color::clear();
    loginViewButton->titleFont = ui::Font::system(14);
    loginViewButton->setTitle(platform::localized("Login to your account."));
    loginViewButton->addTarget(ui::ControlEvent::TouchUpInside, [weak] {
        if (auto s = weak.lock()) s->loginClicked();
    });
    for (const ui::ViewPtr& v : std::vector<ui::ViewPtr>{loginViewButton, createEmailView, createUsernameView,
                                                         createPasswordView, createSubmitButton, logoView})
        root->addSubview(v);
}

bool KCreateAccountViewController::validateEmail(const std::string& text) const {
    return KavloUtil::isEmailValid(text);
}

// A row calls this whenever its editing starts, so moving from field to field arrives here again,
// and the flag lets only the first call animate. The rows and buttons rise by two slots, 116
// points: in a view 568 high the submit button goes from y 352.16 to 236.16. The logo is faded out
// instead of being moved.
void KCreateAccountViewController::keyboardAppeared() {
    if (keyboardVisible) return;
    keyboardVisible = true;
    auto s = self();
    ui::View::animate(0.25, [s] {
        s->createEmailView->setFrame(s->getRect(5));
        s->createUsernameView->setFrame(s->getRect(4));
        s->createPasswordView->setFrame(s->getRect(3));
        s->createSubmitButton->setFrame(s->getRect(2));
        s->loginViewButton->setFrame(s->getRect(1));
        s->logoView->setAlpha(0);
    });
}

void KCreateAccountViewController::returnPressed() {
    createClicked();
}

// Only one field can hold the focus, so the loop stops at the first hit; with no field focused
// nothing happens.
void KCreateAccountViewController::resignKeyBoard() {
    for (auto& row : {createUsernameView, createPasswordView, createEmailView})
        if (row->textfield->isFirstResponder()) {
            row->textfield->resignFirstResponder();
            break;
        }
}

void KCreateAccountViewController::loginClicked() {
    dismissViewController(true);
}

// Takes the untranslated title and localizes it here. The login button is not in the list, so the
// user can still leave the screen while a creation is running.
void KCreateAccountViewController::setBusy(bool busy, const std::string& title) {
    createSubmitButton->setTitle(platform::localized(title));
    for (const ui::ViewPtr& v : std::vector<ui::ViewPtr>{createSubmitButton, createEmailView->textfield,
                                                         createUsernameView->textfield, createPasswordView->textfield})
        v->userInteractionEnabled = !busy;
}

// Checks the form, asks for consent, hands the creation to the pool and returns to the main loop
// to start the login. The field texts are copied first, so later edits cannot change what is
// submitted. If creationProblem returns a text, it is shown and nothing is sent.
void KCreateAccountViewController::createClicked() {
    const std::string email = createEmailView->textfield->text;
    const std::string typedName = createUsernameView->textfield->text;
    const std::string password = createPasswordView->textfield->text;
    const char* problem = olderlogin::creationProblem(email, typedName, password);
    if (problem) {
        Dialogs::alert(platform::localized("Create account failed"), platform::localized(problem),
                       platform::localized("Ok"), self());
        return;
    }
    // The check above used the name as typed; creation and login both use the lower-cased one, so
    // "NewUser" is created and logged in as "newuser".
    const std::string name = olderlogin::lowerCased(typedName);
    std::weak_ptr<KCreateAccountViewController> weak = self();
    Dialogs::confirm(
        platform::localized("Creating account"),
        platform::localized(
            "By clicking Ok to create an account you are accepting our terms and conditions etc... tralalalal"),
        platform::localized("Cancel"), platform::localized("Ok"), self(), [weak, name, email, password](bool ok) {
            // The screen may go away while the dialog is open, as it is held weakly until here.
            // From this point the worker keeps it alive through `s`.
            auto s = weak.lock();
            if (!ok || !s) return;
            s->setBusy(true, "Creating...");
            // The creation and the login it ends in are one sign-in attempt.
            auto attempt = beginSignInAttempt(*s->openings());
            // Unlocks the form only for a cancelled attempt; one ended by finish() leaves the form
            // to the login's own outcome.
            attempt->whenEnded([weak](const Opening& o) {
                if (auto me = weak.lock(); me && o.cancelled()) me->setBusy(false, "Create account");
            });
            platform::ConcurrentPool::global().async([s, name, email, password, attempt] {
                CreateAccountAction action(name, email, password);
                bool created = false;
                // One action object serves every try, so a retry submits the same name, address
                // and password. The loop ends when the account is created, when the attempt is
                // over or the screen is off display (then without an alert), or when the user
                // picks Cancel.
                for (;;) {
                    if ((created = action.attempt())) break;
                    if (!s->stillAsked(attempt)) break;
                    ui::AlertRequest alert;
                    alert.title = platform::localized("Create account failed");
                    alert.message = action.errorMessage();
                    alert.buttons = {platform::localized("Cancel"), platform::localized("Retry?")};
                    alert.cancelIndex = 0;
                    if (showAlertAndWait(std::move(alert)).cancel) break;
                }
                platform::MainLoop::main().post([s, created, name, password, attempt] {
                    // Checked again here because the attempt may have ended between the server's
                    // answer and this block. An account that was created is then not logged in,
                    // and the form is unlocked.
                    if (created && attempt->waited()) {
                        s->createSubmitButton->setTitle(platform::localized("Logging in..."));
                        s->startLoginWithUsername(name, password, attempt);
                    } else {
                        KSYSLOG("{} Cancelled", "-[KCreateAccountViewController createClicked]_block");
                        attempt->cancel("the creation was called off");
                        s->setBusy(false, "Create account");
                    }
                });
            });
        });
}

bool KCreateAccountViewController::stillAsked(const std::shared_ptr<Opening>& attempt) {
    bool asked = false;
    // Both tests run in a single main-loop task, so they describe the same moment. The answer can
    // be outdated soon after, which is why later steps ask waited() or finish() again.
    onMainAndWait([&] { asked = attempt->waited() && isDisplayed(*this); });
    return asked;
}

const std::shared_ptr<Openings>& KCreateAccountViewController::openings() {
    // Made on first use, because shared_from_this() has no owner to work with during construction.
    if (!openings_) openings_ = Openings::forScreen(shared_from_this());
    return openings_;
}

void KCreateAccountViewController::startLoginWithUsername(const std::string& username, const std::string& password,
                                                          std::shared_ptr<Opening> attempt) {
    auto s = self();
    // The lambda is mutable because `attempt` is replaced after a reply that names no account.
    platform::ConcurrentPool::global().async([s, username, password, attempt]() mutable {
        for (;;) {
            // The callback writes to these locals by reference and they are read right after the
            // call, so attemptLogin has to call back before it returns. A status left at 0 counts
            // as a failed try.
            int status = 0;
            std::optional<platform::Bytes> body;
            olderlogin::attemptLogin(username, password, [&](std::optional<platform::Bytes> b, int st) {
                body = std::move(b);
                status = st;
            });
            if (status == 401) KSYSLOG("Login after account creation refused: {} for {}", status, username);
            // Only a 200 naming the account logs in; the previous user's data is reset
            // only then, and the screens are pointed at the new account.
            bool done = false;
            bool gone = false;
            if (status == 200) {
                // The worker is blocked while this runs, so the block can write `attempt`, `done`
                // and `gone` without a race.
                onMainAndWait([&] {
                    // An attempt that has ended (another one, a sign-in, the screen gone)
                    // changes no account.
                    if (!attempt->finish()) {
                        gone = true;
                        return;
                    }
                    auto taken = olderlogin::takeOver(username, password, body, true, s->delegate.get());
                    // A reply that names no account is told below, and may be tried again.
                    if (!taken.node) {
                        // The finish() above has already ended the old attempt, so a further try
                        // needs one that is still waited for; stillAsked below then tests the new
                        // one.
                        attempt = beginSignInAttempt(*s->openings());
                        return;
                    }
                    done = true;
                    auto node = taken.node;
                    s->dismissViewController(false);
                    // Posted rather than called directly, so the delegate gets the node in a later
                    // turn of the main loop, once dismissViewController has returned.
                    platform::MainLoop::main().post([s, node] {
                        if (s->delegate) s->delegate->receiveFile(node, std::nullopt);
                    });
                });
            }
            if (done) return;
            // With the attempt over or the screen off display nobody is there to answer, so the
            // form is unlocked without an alert.
            if (gone || !s->stillAsked(attempt)) {
                platform::MainLoop::main().post([s] { s->setBusy(false, "Create account"); });
                return;
            }
            // Reached after a status other than 200 and after a 200 without an account. "Retry?"
            // repeats the login alone; the account exists by now and is not created again.
            ui::AlertRequest alert;
            alert.title = platform::localized("Login error");
            alert.message = platform::localized("There was a problem logging in");
            alert.buttons = {platform::localized("Cancel"), platform::localized("Retry?")};
            alert.cancelIndex = 0;
            if (showAlertAndWait(std::move(alert)).cancel) return;
        }
    });
}

}  // namespace kavlo
