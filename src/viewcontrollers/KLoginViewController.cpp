/*
 * Runs a login form and an account-creation form in one view, with setLoginShown placing and
 * fading both from two flags, LOGIN_SHOWN and keyboardVisible. A tap checks the input, starts a
 * sign-in attempt, sends the request from the concurrent pool and posts the reply to the main
 * loop, where the attempt's finish() must succeed before olderlogin::takeOver may change the
 * account. The resulting file reaches the delegate through commit. firstLogin_, set by
 * initWithLocal, decides whether a takeover may reset earlier data. The password reset runs apart
 * from this, under an opening of its own.
 */
#include "viewcontrollers/KLoginViewController.h"

#include "client/Dialogs.h"
#include "client/KAccountSettings.h"
#include "client/KAnalytics.h"
#include "client/KDeviceSettings.h"
#include "client/KavloUtil.h"
#include "client/ServiceRequest.h"
#include "client/Whitelabel.h"
#include "files/KFS.h"
#include "numberlogin/CameraUploadControls.h"
#include "numberlogin/Utilities.h"
#include "platform/Device.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/HttpSession.h"
#include "platform/Log.h"
#include "platform/ui/Alerts.h"
#include "platform/ui/Window.h"
#include "viewcontrollers/CreateAccountAction.h"
#include "viewcontrollers/OlderLogin.h"

namespace kavlo {

namespace {

bool atLeast(const std::string& version) {
    return platform::Device::compareVersions(platform::Device::systemVersion(), version) >= 0;
}

std::vector<platform::Image> icons(const char* active, const char* passive) {
    return {platform::Image::named(active), platform::Image::named(passive)};
}

ui::AttributedString underlinedWhite(const std::string& text) {
    ui::AttributedString a;
    a.text = text;
    ui::AttributedString::Run run;
    run.color = ui::Color::white();
    run.underline = true;
    a.setAttributes(0, text.size(), run);
    return a;
}

// Ties a button to a screen method without a cycle: the screen holds its buttons, so the handler
// keeps only a weak pointer and does nothing once the screen is gone. Actions get the screen as an
// argument and should not capture it themselves.
template <class F>
void onTouch(const std::shared_ptr<ui::Button>& button, std::weak_ptr<KLoginViewController> weak, F action) {
    button->addTarget(ui::ControlEvent::TouchUpInside, [weak, action] {
        if (auto screen = weak.lock()) action(*screen);
    });
}

// The map is taken by value because the outcome is added to it; a "success" entry passed in by a
// caller would be overwritten.
void recordLogin(bool success, std::map<std::string, std::string> attributes) {
    attributes["success"] = success ? "YES" : "NO";
    platform::Reporting::shared().record({"login", "Username", std::move(attributes)});
}

}  // namespace

// Sets the flags first and then asks for the view, so the layout is built before the caller gets
// the screen. The shared_ptr must exist by then, since build() uses self().
KLoginViewController::Ptr KLoginViewController::initWithLocal(bool checkLocally,
                                                              std::shared_ptr<LoginDelegate> loginDelegate) {
    auto screen = std::make_shared<KLoginViewController>();
    screen->checkLocally = checkLocally;
    screen->delegate = std::move(loginDelegate);
    if (checkLocally) {
        screen->firstLogin_ = false;
    } else {
        const auto stored = KAccountSettings::Username();
        // A first login means that no user name is stored and the user has not logged out. After a
        // logout the name may be missing, yet loggedOut() keeps this false, so the next takeover
        // may still reset the earlier data.
        screen->firstLogin_ = (!stored || stored->empty()) && !KAccountSettings::loggedOut();
    }
    screen->modalTransitionStyle = ui::ModalTransitionStyle::CrossDissolve;
    screen->view();
    return screen;
}

KLoginViewController::Ptr KLoginViewController::self() {
    return std::static_pointer_cast<KLoginViewController>(shared_from_this());
}

bool KLoginViewController::iPad() const {
    return KavloUtil::isIpad();
}

bool KLoginViewController::threefiddy() const {
    // Tests for a height other than 568, not for a smaller one: 480 and 667 both give true on a
    // phone, and both get the lower base line of 65% in the slot geometry.
    return !iPad() && ui::Screen::bounds().height != 568;
}

std::string KLoginViewController::backgroundImageName() const {
    return iPad() ? "start-bg-ipad.jpg" : "start-bg.png";
}

std::string KLoginViewController::logoImageName() const {
    return iPad() ? "start-logo-ipad" : "start-logo";
}

unsigned KLoginViewController::supportedInterfaceOrientations() {
    return ui::OrientationMask::Portrait;
}

void KLoginViewController::loadView() {
    // The view is set before build() runs, because build() and the geometry methods read its
    // bounds through view().
    setView(std::make_shared<ui::View>(ui::Screen::bounds()));
    build();
}

// Creates the controls of both forms once; switching forms later only moves and fades them. The
// frames given here are provisional, and the setLoginShown call at the end puts each control in
// its place.
void KLoginViewController::build() {
    auto root = view();
    std::weak_ptr<KLoginViewController> weak = self();
    auto background = std::make_shared<ui::ImageView>(platform::Image::named(backgroundImageName()),
                                                      ui::Rect(0, 0, root->bounds().width, root->bounds().height));
    root->addSubview(background);
    root->sendSubviewToBack(background);
    logoView = std::make_shared<ui::ImageView>(platform::Image::named(logoImageName()), getLogoRect(4));
    logoView->contentMode = ui::ContentMode::ScaleAspectFit;

    std::weak_ptr<KLoginTextFieldKeyboardAppeard> owner = self();
    auto row = [&](const char* placeholder, std::vector<platform::Image> images, ui::KeyboardType keyboard,
                   ui::ReturnKeyType returnKey, bool secure) {
        auto r = KLoginTextFieldView::make(getRect(0), platform::localized(placeholder), images);
        r->delegate = owner;
        r->textfield->keyboardType = keyboard;
        r->textfield->returnKeyType = returnKey;
        r->textfield->secureTextEntry = secure;
        return r;
    };
    createEmailView = row("Email", icons("email.png", "email_inactive.png"), ui::KeyboardType::EmailAddress,
                          ui::ReturnKeyType::Next, false);
    createUsernameView = row("Username", icons("user.png", "user_inactive.png"), ui::KeyboardType::EmailAddress,
                             ui::ReturnKeyType::Next, false);
    createPasswordView =
        row("Password", icons("pass.png", "pass_inactive.png"), ui::KeyboardType::Default, ui::ReturnKeyType::Go, true);
    // The login name field is labelled "Email", and createdAccountLoggedIn fills it with the
    // address; what is typed here is sent as the login name.
    loginUsernameView = row("Email", icons("user.png", "user_inactive.png"), ui::KeyboardType::EmailAddress,
                            ui::ReturnKeyType::Next, false);
    loginPasswordView =
        row("Password", icons("pass.png", "pass_inactive.png"), ui::KeyboardType::Default, ui::ReturnKeyType::Go, true);
    // Each form has its own chain, and its password row has no next field. Return there reaches
    // returnPressed, which picks the form to submit by LOGIN_SHOWN.
    createEmailView->next = createUsernameView->textfield;
    createUsernameView->next = createPasswordView->textfield;
    loginUsernameView->next = loginPasswordView->textfield;

    auto button = [&](const char* title) {
        auto b = std::make_shared<ui::Button>(ui::Button::Type::Custom, getRect(0));
        b->setTitle(platform::localized(title));
        return b;
    };
    createSubmitButton = button("Create account");
    createSubmitButton->backgroundColor = KavloColor::whiteLabelColor();
    onTouch(createSubmitButton, weak, [](KLoginViewController& s) { s.createButtonClicked(); });
    loginViewButton = button("Login to your account.");
    loginViewButton->backgroundColor = ui::Color::clear();
    loginViewButton->titleFont = ui::Font::system(14);
    loginViewButton->setAttributedTitle(underlinedWhite(platform::localized("Login to your account.")));
    onTouch(loginViewButton, weak, [](KLoginViewController& s) { s.loginClicked(); });
    loginSubmitButton = button("Log In");
    loginSubmitButton->backgroundColor = KavloColor::whiteLabelColor();
    loginSubmitButton->setTitleColor(Whitelabel::WhitelabelLoginButtonTextColor());
    onTouch(loginSubmitButton, weak, [](KLoginViewController& s) { s.loginButtonClicked(); });
    createViewButton = button("Create a free 5GB account.");
    createViewButton->backgroundColor = ui::Color::clear();
    createViewButton->titleFont = ui::Font::system(14);
    onTouch(createViewButton, weak, [](KLoginViewController& s) { s.CreateClicked(); });
    forgotitButton = button("Forgot password?");
    forgotitButton->backgroundColor = ui::Color::clear();
    forgotitButton->titleFont = ui::Font::system(14);
    onTouch(forgotitButton, weak, [](KLoginViewController& s) { s.forgotitClicked(); });
    // Below 6.0 these two buttons keep the plain titles that the button helper has set.
    if (atLeast("6.0")) {
        createViewButton->setAttributedTitle(underlinedWhite(platform::localized("Create a free 5GB account.")));
        forgotitButton->setAttributedTitle(underlinedWhite(platform::localized("Forgot password?")));
    }

    // Kept for setLoginShown, which uses it to choose the raised logo's slot, so it has to be set
    // before the first call.
    height = root->frame().height;
    auto tap = ui::GestureRecognizer::tap([weak](ui::GestureRecognizer&) {
        if (auto s = weak.lock()) s->resignKeyBoard();
    });
    tap->cancelsTouchesInView = true;
    root->addGestureRecognizer(tap);

    // Without account creation the button stays out of the view, but the object must still exist,
    // because setLoginShown and completed use it without a check.
    if (Whitelabel::CanCreateAccount()) root->addSubview(createViewButton);
    for (const ui::ViewPtr& v : std::vector<ui::ViewPtr>{
             loginUsernameView, loginPasswordView, loginSubmitButton, loginViewButton, createEmailView,
             createUsernameView, createPasswordView, createSubmitButton, logoView, forgotitButton})
        root->addSubview(v);
    setLoginShown(true, false);
}

// ---- geometry ----

ui::Rect KLoginViewController::getRect(double slot) const {
    const ui::Rect b = const_cast<KLoginViewController*>(this)->view()->bounds();
    const double w = iPad() ? 0.5 * b.width : 0.8 * b.width;
    const double c = componentHeight();
    return ui::Rect((b.width - w) / 2, 0.62 * b.height - c * slot, w, c - 2);
}

// Adds a column to the slot: position 0 is one control width left of the centre, 1 is the centre,
// and other values are one width to the right. On a phone 320 wide, w is 256 and x is -224, 32 or
// 288. A side column therefore still reaches 32 points into the screen, so the controls parked
// there must also have alpha 0.
ui::Rect KLoginViewController::getRectForVerticalSlot(double slot, int position) const {
    const ui::Rect b = const_cast<KLoginViewController*>(this)->view()->bounds();
    const double w = iPad() ? 0.5 * b.width : 0.8 * b.width;
    const double x0 = (b.width - w) / 2;
    const double c = componentHeight();
    const double f = threefiddy() ? 0.65 : 0.62;
    double y = f * b.height - c * slot;
    // Slot -2 lies below the base line, and subtracting lifts it by 25 points towards slot -1. The
    // exact comparison works because callers pass the literal -2.
    if (slot == -2) y -= 25;
    const double x = position == 0 ? x0 - w : position == 1 ? x0 : x0 + w;
    return ui::Rect(x, y, w, c - 2);
}

// Shares the column and base line of the controls on a phone, with a fixed height of 56. On iPad
// the base line is at 60% and the logo is 100 high.
ui::Rect KLoginViewController::getLogoRect(double slot) const {
    const ui::Rect b = const_cast<KLoginViewController*>(this)->view()->bounds();
    const double w = iPad() ? 0.5 * b.width : 0.8 * b.width;
    const double x0 = (b.width - w) / 2;
    const double c = componentHeight();
    if (iPad()) return ui::Rect(x0, 0.6 * b.height - c * slot, w, 100);
    const double f = threefiddy() ? 0.65 : 0.62;
    return ui::Rect(x0, f * b.height - c * slot, w, 56);
}

// Computes the whole layout from LOGIN_SHOWN and keyboardVisible, not from the current frames, so
// it can be repeated at will and be called inside an animation block. The keyboard handlers rely
// on this: they change their flag and pass LOGIN_SHOWN back in.
void KLoginViewController::setLoginShown(bool shown, bool) {
    LOGIN_SHOWN = shown;
    const bool k = keyboardVisible;
    if (iPad()) {
        // On iPad the logo keeps slot 7 in both forms, with or without the keyboard, and its alpha
        // is not touched.
        logoView->setFrame(getLogoRect(7));
    } else {
        logoView->setAlpha(shown ? 1 : 0);
        // With the keyboard up, a view 568 high uses slot 5.5 and one 480 high uses slot 5. In
        // creation mode the logo is only faded and keeps its last frame.
        if (shown) logoView->setFrame(getLogoRect(!k ? 4 : height > 550 ? 5.5 : 5));
    }
    const double createAlpha = shown ? 0 : 1, loginAlpha = shown ? 1 : 0;
    // Going to creation moves the login form from column 1 to 0 and the creation form from 2 to 1,
    // so both slide left; going back slides both right.
    const int createPos = shown ? 2 : 1, loginPos = shown ? 1 : 0;
    // `without` and `with` are the slots for a hidden and a visible keyboard. They lie two apart,
    // so a form rises as a block and its controls keep their spacing.
    auto place = [&](const ui::ViewPtr& v, double without, double with, int position, double alpha) {
        v->setFrame(getRectForVerticalSlot(k ? with : without, position));
        v->setAlpha(alpha);
    };
    place(createEmailView, 3, 5, createPos, createAlpha);
    place(createUsernameView, 2, 4, createPos, createAlpha);
    place(createPasswordView, 1, 3, createPos, createAlpha);
    place(createSubmitButton, 0, 2, createPos, createAlpha);
    place(loginViewButton, -1, 1, createPos, createAlpha);
    place(loginUsernameView, 2, 4, loginPos, loginAlpha);
    place(loginPasswordView, 1, 3, loginPos, loginAlpha);
    place(loginSubmitButton, 0, 2, loginPos, loginAlpha);
    place(createViewButton, -1, 1, loginPos, loginAlpha);
    // With account creation on offer the password link sits below the create link and does not
    // rise with the keyboard. Otherwise it takes over the create link's slots, -1 and 1, so that
    // no gap is left.
    if (Whitelabel::CanCreateAccount())
        place(forgotitButton, -2, -2, loginPos, loginAlpha);
    else
        place(forgotitButton, -1, 1, loginPos, loginAlpha);
}

// ---- modes, keyboard, life cycle ----

void KLoginViewController::loginClicked() {
    KSYSLOG("{} NSLocaleLanguageCode {} NSLocaleCountryCode {}", "-[KLoginViewController loginClicked]",
            platform::Locale::languageCode(), platform::Locale::countryCode());
    auto s = self();
    ui::View::animate(0.25, [s] { s->setLoginShown(true, false); });
}

void KLoginViewController::CreateClicked() {
    KSYSLOG("{} NSLocaleLanguageCode {} NSLocaleCountryCode {}", "-[KLoginViewController CreateClicked]",
            platform::Locale::languageCode(), platform::Locale::countryCode());
    auto s = self();
    ui::View::animate(0.25, [s] { s->setLoginShown(false, false); });
}

// Called at each start of editing, so the flag keeps a move between fields from animating again.
// resignKeyBoard clears it.
void KLoginViewController::keyboardAppeared() {
    if (keyboardVisible) return;
    keyboardVisible = true;
    auto s = self();
    ui::View::animate(0.25, [s] { s->setLoginShown(s->LOGIN_SHOWN, false); });
}

void KLoginViewController::returnPressed() {
    if (LOGIN_SHOWN)
        loginButtonClicked();
    else
        createButtonClicked();
}

// Runs on a tap on the background. Only one field can have the focus, hence the break; the layout
// is lowered even if none had it.
void KLoginViewController::resignKeyBoard() {
    for (auto& row : {loginUsernameView, loginPasswordView, createUsernameView, createPasswordView, createEmailView})
        if (row->textfield->isFirstResponder()) {
            row->textfield->resignFirstResponder();
            break;
        }
    keyboardVisible = false;
    auto s = self();
    ui::View::animate(0.25, [s] { s->setLoginShown(s->LOGIN_SHOWN, false); });
}

void KLoginViewController::viewWillAppear(bool animated) {
    ui::ViewController::viewWillAppear(animated);
    KAnalytics::registerScreenWithName(ScreenName::Login);
}

void KLoginViewController::viewDidAppear(bool animated) {
    ui::ViewController::viewDidAppear(animated);
}

// ---- login ----

std::string KLoginViewController::urlForUser(const std::string& username) const {
    return olderlogin::urlForUser(username);
}

bool KLoginViewController::validateEmail(const std::string& text) const {
    return KavloUtil::isEmailValid(text);
}

// `file` may be null: the local check in loginButtonClicked passes on whatever its lookup gives,
// and a null when there is no object context. The delegate has to accept that.
void KLoginViewController::commit(const File::Ptr& file) {
    if (delegate) delegate->receiveFile(file, std::nullopt);
}

// The error is kept until the next login that goes to the server clears it.
void KLoginViewController::setError(const platform::Error& error) {
    KSYSLOG("Error during login... {}", error.description);
    localerror = error;
}

// Locks only the login form's own fields and submit button; the create and password links keep
// working during a login.
void KLoginViewController::setLoginBusy(bool busy) {
    loginSubmitButton->setTitle(platform::localized(busy ? "Logging in..." : "Log In"));
    loginSubmitButton->userInteractionEnabled = !busy;
    loginUsernameView->textfield->userInteractionEnabled = !busy;
    loginPasswordView->textfield->userInteractionEnabled = !busy;
}

// Takes one of three ways: too short input is refused at once, credentials equal to the stored
// ones are accepted without the server if checkLocally is set, and anything else goes to the
// server.
void KLoginViewController::loginButtonClicked() {
    const std::string typed = loginUsernameView->textfield->text;
    const std::string password = loginPasswordView->textfield->text;
    // Counts characters of the name as typed. A name of 3 or a password of 5 gets the same answer
    // as unknown credentials, and no request is sent.
    if (userCharacterCount(typed) < 4 || userCharacterCount(password) < 6) {
        Dialogs::alert(platform::localized("Login failed"), platform::localized("Unknown username or password"),
                       platform::localized("Ok"), self());
        return;
    }
    const std::string name = olderlogin::lowerCased(typed);
    // The stored name is compared with the lower-cased input, so "NewUser" matches a stored
    // "newuser"; the password must match exactly. No attempt is begun and the form is not locked
    // on this way.
    if (checkLocally && KAccountSettings::Username() == std::optional<std::string>(name) &&
        KAccountSettings::Password() == password) {
        File::Ptr cached = managedObjectContext ? KFS::getFile(urlForUser(name), *managedObjectContext) : nullptr;
        commit(cached);
        return;
    }
    setLoginBusy(true);
    localerror.reset();
    auto s = self();
    auto attempt = beginSignInAttempt(*openings());
    std::weak_ptr<KLoginViewController> weak = s;
    // Covers an attempt that is cancelled before its reply arrives, so the form does not stay
    // locked until then. The screen is held weakly, as the attempt may outlive it.
    attempt->whenEnded([weak](const Opening& o) {
        if (auto me = weak.lock(); me && o.cancelled()) me->setLoginBusy(false);
    });
    // The request is made on the pool, and its reply is posted back because finish(), the account
    // change and the form belong on the main loop.
    platform::ConcurrentPool::global().async([s, name, password, attempt] {
        olderlogin::attemptLogin(
            name, password, [s, name, password, attempt](std::optional<platform::Bytes> body, int status) {
                platform::MainLoop::main().post([s, name, password, attempt, body = std::move(body), status] {
                    // A reply of an attempt that has ended changes no account and says nothing.
                    if (!attempt->finish()) return s->setLoginBusy(false);
                    if (status == 200)
                        s->loginSucceeded(name, password, body);
                    else
                        s->loginFailed(name);
                });
            });
    });
}

const std::shared_ptr<Openings>& KLoginViewController::openings() {
    if (!openings_) openings_ = Openings::forScreen(shared_from_this());
    return openings_;
}

// Expects an attempt that finish() has just ended, and runs on the main loop. The takeover comes
// first, since it yields the file to hand over and tells whether the user changed.
void KLoginViewController::loginSucceeded(const std::string& name, const std::string& password,
                                          const std::optional<platform::Bytes>& body) {
    const bool mayReset = !firstLogin_;
    auto taken = olderlogin::takeOver(name, password, body, mayReset, delegate.get());
    // Noted before the node is checked, so a change of user is remembered even if the reply turns
    // out to name no account.
    if (taken.changedUser) resetUser = true;
    if (!taken.node) {
        // A 200 that names no account is no login.
        loginFailed(name);
        return;
    }
    commit(taken.node);
    // Restarts camera uploads only for the same user with automatic upload switched on; after a
    // change of user they are left as they are. The engine and the queue are checked separately,
    // as either may be absent.
    if (!taken.changedUser && KDeviceSettings::AutoUpload()) {
        if (auto engine = CameraUploadControls::engine()) engine->setPaused(false);
        if (auto queue = CameraUploadControls::checksumQueue()) {
            queue->setStopped(false);
            queue->Continue();
        }
    }
    // "new_user": the account differs from the one stored before (a first login too).
    recordLogin(true, {{"username", name},
                       {"new_user", taken.changedUser || firstLogin_ ? "yes" : "no"},
                       {"should_reset", taken.changedUser ? "yes" : "no"}});
    // The name is read back from the settings, not taken from the input, so this has to follow the
    // takeover.
    platform::Reporting::shared().record({"user", KAccountSettings::Username().value_or(""), {}});
}

// The form stays locked until the alert is closed, while the failed login is recorded at once,
// without waiting for the user.
void KLoginViewController::loginFailed(const std::string& name) {
    std::weak_ptr<KLoginViewController> weak = self();
    Dialogs::alert(platform::localized("Login failed"), platform::localized("Please try again"),
                   platform::localized("Ok"), self(), [weak] {
                       if (auto s = weak.lock()) s->setLoginBusy(false);
                   });
    recordLogin(false, {{"username", name}});
}

// Labels the button of the form in use, drops its keyboard and fades everything but the background
// over half a second.
void KLoginViewController::completed(bool, std::function<void(bool finished)> completion) {
    if (LOGIN_SHOWN) {
        loginSubmitButton->setTitle(platform::localized("Logged in"));
        loginUsernameView->textfield->resignFirstResponder();
        loginPasswordView->textfield->resignFirstResponder();
    } else {
        createSubmitButton->setTitle(platform::localized("Logged in"));
        createUsernameView->textfield->resignFirstResponder();
        createPasswordView->textfield->resignFirstResponder();
        createEmailView->textfield->resignFirstResponder();
    }
    // A list of the views themselves, so the animation keeps them alive without holding the
    // screen.
    std::vector<ui::ViewPtr> faded = {createViewButton, loginUsernameView,  loginPasswordView,  loginSubmitButton,
                                      createEmailView,  createUsernameView, createPasswordView, createSubmitButton,
                                      loginViewButton,  logoView,           forgotitButton};
    ui::View::animate(
        0.5,
        [faded] {
            for (auto& v : faded) v->setAlpha(0);
        },
        [completion = std::move(completion)](bool finished) {
            if (completion) completion(finished);
        });
}

// ---- account creation ----

void KLoginViewController::setCreationBusy(bool busy, const std::string& title) {
    createSubmitButton->setTitle(platform::localized(title));
    for (const ui::ViewPtr& v : std::vector<ui::ViewPtr>{createSubmitButton, createEmailView->textfield,
                                                         createUsernameView->textfield, createPasswordView->textfield})
        v->userInteractionEnabled = !busy;
}

// Creates the account and logs it in under one attempt, hopping between the pool for requests and
// the main loop for decisions. A refused creation is not retried here: the alert unlocks the form,
// and the user submits again.
void KLoginViewController::createButtonClicked() {
    const std::string email = createEmailView->textfield->text;
    const std::string typedName = createUsernameView->textfield->text;
    const std::string password = createPasswordView->textfield->text;
    const char* problem = olderlogin::creationProblem(email, typedName, password);
    if (problem) {
        Dialogs::alert(platform::localized("Create account failed"), platform::localized(problem),
                       platform::localized("Ok"), self());
        return;
    }
    const std::string name = olderlogin::lowerCased(typedName);
    std::weak_ptr<KLoginViewController> weak = self();
    Dialogs::confirm(
        platform::localized("Creating account"),
        platform::localized(
            "By clicking Ok to create an account you are accepting our terms and conditions etc... tralalalal"),
        platform::localized("Cancel"), platform::localized("Ok"), self(), [weak, name, email, password](bool ok) {
            // The screen is held weakly while the question is open; once the user agrees, the
            // strong pointer passed along keeps it alive until the last reply.
            auto s = weak.lock();
            if (!ok || !s) return;
            s->setCreationBusy(true, "Creating...");
            // The creation and the login it ends in are one sign-in attempt.
            auto attempt = beginSignInAttempt(*s->openings());
            attempt->whenEnded([weak](const Opening& o) {
                if (auto me = weak.lock(); me && o.cancelled()) me->setCreationBusy(false, "Create account");
            });
            // The previous user's data stays until the new account has logged in: a
            // refused creation loses nothing.
            platform::ConcurrentPool::global().async([s, name, email, password, attempt] {
                CreateAccountAction action(name, email, password);
                const bool created = action.attempt();
                // Copied out now, because `action` is gone by the time the posted block runs.
                const std::string message = action.errorMessage();
                platform::MainLoop::main().post([s, created, message, name, email, password, attempt] {
                    // After a success the attempt is only looked at, as the login still has to
                    // finish it; after a refusal it ends here. Using finish() in both cases would
                    // make the login's own finish() below fail. If the attempt was already over,
                    // either test unlocks the form without an alert.
                    if (created ? !attempt->waited() : !attempt->finish())
                        return s->setCreationBusy(false, "Create account");
                    if (!created) {
                        std::weak_ptr<KLoginViewController> w = s;
                        Dialogs::alert(platform::localized("Create account failed"), message, platform::localized("Ok"),
                                       s, [w] {
                                           if (auto screen = w.lock()) screen->setCreationBusy(false, "Create account");
                                       });
                        return;
                    }
                    s->createSubmitButton->setTitle(platform::localized("Logging in..."));
                    // Back to the pool, so the login request does not hold the main loop.
                    platform::ConcurrentPool::global().async([s, name, email, password, attempt] {
                        olderlogin::attemptLogin(
                            name, password,
                            [s, name, email, password, attempt](std::optional<platform::Bytes> body, int status) {
                                platform::MainLoop::main().post(
                                    [s, name, email, password, attempt, body = std::move(body), status] {
                                        if (!attempt->finish()) return s->setCreationBusy(false, "Create account");
                                        s->createdAccountLoggedIn(name, email, password, body, status);
                                    });
                            });
                    });
                });
            });
        });
}

// Deals with the login's reply once its attempt is finished. A status other than 200 and a 200
// that names no account end in the same alert.
void KLoginViewController::createdAccountLoggedIn(const std::string& name, const std::string& email,
                                                  const std::string& password,
                                                  const std::optional<platform::Bytes>& body, int status) {
    if (status == 200) {
        auto taken = olderlogin::takeOver(name, password, body, !firstLogin_, delegate.get());
        if (taken.changedUser) resetUser = true;
        if (taken.node) {
            commit(taken.node);
            return;
        }
    }
    std::weak_ptr<KLoginViewController> weak = self();
    Dialogs::alert(platform::localized("Login failed"), platform::localized("Please try again"),
                   platform::localized("Ok"), self(), [weak, email, password] {
                       auto s = weak.lock();
                       if (!s) return;
                       // The account exists by now, so the user is taken to the login form with
                       // the new credentials filled in instead of creating it again.
                       s->loginPasswordView->textfield->text = password;
                       s->loginUsernameView->textfield->text = email;
                       s->createSubmitButton->setTitle(platform::localized("Create account"));
                       // The creation form is unlocked only after the slide, when it is out of
                       // sight.
                       ui::View::animate(
                           0.25, [s] { s->setLoginShown(true, false); },
                           [weak](bool) {
                               if (auto screen = weak.lock()) screen->setCreationBusy(false, "Create account");
                           });
                   });
}

// ---- password reset ----

void KLoginViewController::forgotitClicked() {
    std::weak_ptr<KLoginViewController> weak = self();
    auto send = [weak](const std::string& email) {
        if (auto s = weak.lock()) s->sendForgitItRequestWithEmail(email);
    };
    if (!Dialogs::usesAlertControllers()) {
        Dialogs::prompt(platform::localized("Forgot password?"), platform::localized("Enter email"),
                        platform::localized("Cancel"), platform::localized("Send"), self(),
                        [send](std::optional<std::string> typed) {
                            // An empty optional means that no address was entered, so no request
                            // goes out.
                            if (typed) send(*typed);
                        });
        return;
    }
    auto alert =
        ui::AlertController::make(platform::localized("Forgot password?"), "", ui::AlertController::Style::Alert);
    alert->addTextField([](ui::TextField& f) {
        f.keyboardType = ui::KeyboardType::EmailAddress;
        f.placeholder = platform::localized("Enter email");
    });
    // The alert owns its actions, so an action holding the alert strongly would keep both alive.
    std::weak_ptr<ui::AlertController> dialog = alert;
    alert->addAction(ui::AlertAction::make(platform::localized("Send"), ui::AlertAction::Style::Default,
                                           [send, dialog](ui::AlertAction&) {
                                               auto a = dialog.lock();
                                               send(a && !a->textFields().empty() ? a->textFields()[0]->text : "");
                                           }));
    alert->addAction(ui::AlertAction::make(platform::localized("Cancel"), ui::AlertAction::Style::Cancel, nullptr));
    alert->view()->tintColor = Whitelabel::WhitelabelMainDialogColor();
    presentViewController(alert, true);
}

// The address becomes part of the request path, so it is escaped first; otherwise a "/" or "?" in
// it would change the URL.
void KLoginViewController::sendForgitItRequestWithEmail(const std::string& email) {
    auto request = publicRequest(platform::Config::value("AccountWebBaseUrl") + "/opin/public/forgot_password/" +
                                 olderlogin::escaped(email));
    KLOG("Sending email reset request for : {}", email);
    // Sent without holding the main loop: the screen stays responsive, and the result
    // shows when the reply (or the failure) arrives.
    std::weak_ptr<KLoginViewController> weak = self();
    // An opening of this screen: the outcome shows only while the screen is on display.
    auto opening = openings()->begin({}, false);
    auto task = platform::HttpSession::shared()->dataTask(
        std::move(request), [weak, opening](std::optional<platform::Bytes>,
                                            std::optional<platform::HttpResponse> response, platform::OptError error) {
            if (error) KLOG("Error when logging in {}", error->description);
            // Without a response the status is 0, which matches neither 200 nor 404 and so shows
            // the general problem message.
            const int status = response ? static_cast<int>(response->statusCode) : 0;
            platform::MainLoop::main().post([weak, status, opening] {
                auto s = weak.lock();
                // The reply is dropped silently if the screen is gone or its opening has ended.
                if (!s || !opening->finish()) return;
                if (status == 200)
                    KavloUtil::warningWithTitle(platform::localized("Email sent!"), "", s);
                else if (status == 404)
                    KavloUtil::warningWithTitle(platform::localized("No such email registered"), "", s);
                else
                    KavloUtil::warningWithTitle(platform::localized("There was a problem"),
                                                platform::localized("The server could not perform the request"), s);
            });
        });
    task->resume();
}

}  // namespace kavlo
