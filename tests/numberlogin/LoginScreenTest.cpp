// The login screen through the UI test driver, against the fake service: its texts
// and looks, the firstLogin rule, the sign-up container, the keyboard, the fade-out
// and the whole login with its hand-over to a recording application delegate.
#include <gtest/gtest.h>

#include "client/KAccountSettings.h"
#include "client/KDeviceSettings.h"
#include "client/KFTP.h"
#include "client/Whitelabel.h"
#include "numberlogin/LoginViewController.h"
#include "numberlogin/PhoneFlowScreens.h"
#include "numberlogin/Recorders.h"
#include "numberlogin/SignupNavigationController.h"
#include "platform/Crypto.h"
#include "platform/Environment.h"
#include "platform/Log.h"
#include "platform/ui/Alerts.h"
#include "platform/ui/Driver.h"
#include "platform/ui/Window.h"
#include "support/ServiceFixture.h"

using namespace kavlo;
using namespace std::chrono_literals;
using fakeservice::Fault;
using fakeservice::Host;
using testsupport::CallLog;

namespace {

// Puts a real LoginViewController in a window, drives it as a user would and checks what it shows,
// sends and stores while a fake service answers. SetUp builds the window and an empty root
// controller, present() puts the login screen on it, and logIn() fills in and taps. The recording
// delegate and the recording camera upload controls write to one CallLog, so a test can compare
// the order of calls across them. Replies come later than the tap, so tests wait for an effect,
// such as an alert or delegate->received, before they assert. Account settings are static, so a
// test that depends on them sets them before it presents the screen.
class LoginScreenTest : public testsupport::ServiceFixture {
protected:
    // The base SetUp has to run first because fake and ctx come from it. Bundle name and locale
    // follow before any screen exists, so a screen sees the right edition and region from its
    // creation on.
    void SetUp() override {
        ServiceFixture::SetUp();
        // An empty name leaves the bundle as it is. The virtual call reaches the override of the
        // edition tests because gtest runs SetUp after the fixture is fully constructed.
        if (!GetParamBundleName().empty()) platform::Bundle::setInfo("CFBundleName", GetParamBundleName());
        // The region decides the prefix of a number typed without one: under nb_NO "12345678" is
        // looked up as 004712345678, the number registered two lines below.
        platform::Locale::setIdentifier("nb_NO");
        KFTP::instance().setContext(ctx);
        fake->setEmail(testsupport::kUser, "a@b.c");
        fake->setPhoneNumber(testsupport::kUser, "004712345678");
        log = std::make_shared<CallLog>();
        delegate = std::make_shared<testsupport::RecordingLoginDelegate>(log);
        CameraUploadControls::install(std::make_shared<testsupport::RecordingEngine>(log),
                                      std::make_shared<testsupport::RecordingChecksumQueue>(log));
        window = std::make_shared<ui::Window>();
        window->makeKeyAndVisible();
        root = std::make_shared<ui::ViewController>();
        window->setRootViewController(root);
        driver.settle();
    }
    // The alert, the installed upload controls and the locale are not members of the fixture and
    // would outlive it. An unanswered alert, for example, would be the first thing alert() finds
    // in the next test.
    void TearDown() override {
        ui::AlertCenter::shared().clear();
        CameraUploadControls::install(nullptr, nullptr);
        platform::Locale::setIdentifier("en_US");
        ServiceFixture::TearDown();
    }
    virtual std::string GetParamBundleName() const { return ""; }

    // What the application delegate does: create, configure and present, not animated.
    LoginViewController::Ptr present(bool checkLocally = false, bool withDelegate = true) {
        auto screen = LoginViewController::create();
        // EXPECT and not ASSERT: a failing ASSERT returns without a value, which does not compile
        // in a helper that returns one.
        EXPECT_TRUE(screen);
        screen->modalTransitionStyle = ui::ModalTransitionStyle::CrossDissolve;
        if (withDelegate) screen->loginDelegate = delegate;
        // This and the delegate are set before the screen is presented, because presenting loads
        // the view and firstLogin is fixed at that moment.
        screen->checkLocally = checkLocally;
        root->presentViewController(screen, false);
        // Settling also finishes what the screen starts by itself on appearing; the edition tests
        // look for the sign-up container right after this call.
        driver.settle();
        return screen;
    }

    // Types the credentials and taps "Log In".
    void logIn(const std::string& name, const std::string& password) {
        // The driver finds a field by the text it shows, here the placeholder, so both fields must
        // be empty; a test that logs in twice clears them first. A failed ASSERT leaves only this
        // helper, and the calling test goes on.
        ASSERT_TRUE(driver.type("Email or mobile", name)) << driver.lastError();
        ASSERT_TRUE(driver.type("Password", password)) << driver.lastError();
        ASSERT_TRUE(driver.tap("Log In")) << driver.lastError();
    }

    // idle() and busy() each ask for the title and all three interaction flags together. A screen
    // that has switched only in part satisfies neither, so !idle() does not mean busy().
    bool idle(const LoginViewController& screen) {
        // The outlets are weak pointers into the view tree, so the screen must be alive and its
        // view loaded before either helper is called.
        auto button = screen.loginBtn.lock();
        return button->titleForState() == "Log In" && button->userInteractionEnabled &&
               screen.usernameField.lock()->userInteractionEnabled &&
               screen.passwordField.lock()->userInteractionEnabled;
    }
    bool busy(const LoginViewController& screen) {
        auto button = screen.loginBtn.lock();
        return button->titleForState() == "Logging in..." && !button->userInteractionEnabled &&
               !screen.usernameField.lock()->userInteractionEnabled &&
               !screen.passwordField.lock()->userInteractionEnabled;
    }
    // The visible alert's title and message, "" when none shows.
    std::string alert() {
        auto a = ui::AlertCenter::shared().visible();
        return a ? a->alertTitle() + " / " + a->alertMessage() : "";
    }
    // Settles on every poll, so that UI work queued by a reply that has just arrived runs before
    // the alert is looked for. alert() joins title and message with " / " and is therefore
    // non-empty for a visible alert even if both texts are empty.
    bool waitForAlert() {
        return waitFor([&] {
            driver.settle();
            return !alert().empty();
        });
    }

    std::shared_ptr<CallLog> log;
    std::shared_ptr<testsupport::RecordingLoginDelegate> delegate;
    std::shared_ptr<ui::Window> window;
    // Stays the window's root for the whole test. The login screen is presented on it, so
    // root->presentedViewController() tells whether the login screen is still up.
    ui::ViewControllerPtr root;
    ui::Driver driver;
};

TEST_F(LoginScreenTest, CreatedScreenShowsItsTextsAndStyles) {
    // The capture has to begin before present(), since the screen name is logged while the screen
    // comes up.
    platform::log::Capture capture;
    auto screen = present();
    EXPECT_TRUE(driver.shows("Email or mobile"));
    EXPECT_TRUE(driver.shows("Password"));
    EXPECT_TRUE(driver.shows("Log In"));
    EXPECT_TRUE(driver.shows("Forgot password?"));
    EXPECT_TRUE(driver.shows("Register a new user"));

    EXPECT_EQ(screen->view()->backgroundColor, Whitelabel::WhitelabelHeaderColor());
    auto box = screen->loginContainer.lock();
    EXPECT_EQ(box->cornerRadius, 4);
    EXPECT_TRUE(box->masksToBounds);
    auto user = screen->usernameField.lock();
    auto password = screen->passwordField.lock();
    EXPECT_EQ(user->font, ui::Font::system(18));
    EXPECT_EQ(password->font, ui::Font::system(18));
    EXPECT_EQ(password->returnKeyType, ui::ReturnKeyType::Done);
    // Both fields report to the screen itself, which is how Return can move the focus and start
    // the login. The cast matters because the TextFieldDelegate part of the object may have
    // another address than the object as a whole.
    EXPECT_EQ(user->delegate.lock().get(), static_cast<ui::TextFieldDelegate*>(screen.get()));
    EXPECT_EQ(password->delegate.lock().get(), static_cast<ui::TextFieldDelegate*>(screen.get()));
    auto login = screen->loginBtn.lock();
    EXPECT_EQ(login->backgroundColor, ui::Color::white(0.2));
    EXPECT_EQ(login->titleFont, ui::Font::system(18));
    EXPECT_EQ(login->cornerRadius, 4);
    EXPECT_EQ(screen->forgotPwBtn.lock()->titleFont, ui::Font::system(14));
    EXPECT_FALSE(screen->goToSignupBtn.lock()->hidden());
    // Still true because this edition may create accounts and the sign-up flow has not opened by
    // itself; the edition test sees it false once that has happened.
    EXPECT_TRUE(screen->canShowSignup);
    EXPECT_FALSE(screen->resetUser);
    EXPECT_EQ(screen->supportedInterfaceOrientations(), ui::OrientationMask::Portrait);
    EXPECT_TRUE(capture.contains("Registered screen name: Login"));
    // The stored name is not filled in.
    EXPECT_TRUE(user->text.empty());
}

// Three conditions must hold together: no stored name, where an empty one counts as none, no
// earlier logout, and checkLocally off. The third, fifth and sixth rows each break just one of
// them, so each condition is shown to matter by itself.
TEST_F(LoginScreenTest, FirstLoginOnlyOnADeviceThatNeverHeldAnAccount) {
    struct Case {
        std::optional<std::string> stored;
        bool loggedOut;
        bool checkLocally;
        bool firstLogin;
    };
    const Case cases[] = {
        {std::nullopt, false, false, true},          {std::string(""), false, false, true},
        {std::nullopt, true, false, false},          {std::string("user1"), true, false, false},  // after a logout
        {std::string("user1"), false, false, false}, {std::nullopt, false, true, false},          // local-check mode
    };
    for (const auto& c : cases) {
        KAccountSettings::SetUsername(c.stored);
        KAccountSettings::setLoggedOut(c.loggedOut);
        auto screen = LoginViewController::create();
        screen->checkLocally = c.checkLocally;
        // Asking for the view loads it, and firstLogin is worked out then. The settings and
        // checkLocally must be in place before this line, and the screen need not be presented.
        screen->view();
        EXPECT_EQ(screen->firstLogin, c.firstLogin)
            << c.stored.value_or("none") << " " << c.loggedOut << " " << c.checkLocally;
        // Fixed when the view loads.
        screen->checkLocally = !c.checkLocally;
        EXPECT_EQ(screen->firstLogin, c.firstLogin);
    }
}

TEST_F(LoginScreenTest, RegisterButtonOpensANewContainerEveryTime) {
    auto screen = present();
    // The second round shows that closing the flow leaves the button working and that the next tap
    // starts at the number screen again.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(driver.tap("Register a new user")) << driver.lastError();
        auto container = std::dynamic_pointer_cast<SignupNavigationController>(screen->presentedViewController());
        ASSERT_TRUE(container);
        EXPECT_EQ(container->modalTransitionStyle, ui::ModalTransitionStyle::FlipHorizontal);
        EXPECT_EQ(container->loginVC, screen);
        ASSERT_TRUE(std::dynamic_pointer_cast<FindNumberViewController>(container->topViewController()));
        EXPECT_TRUE(container->shouldAutorotate());
        EXPECT_EQ(container->supportedInterfaceOrientations(), ui::OrientationMask::Portrait);
        // "I am already a user" closes the flow.
        EXPECT_TRUE(driver.tap("I am already a user"));
        driver.settle();
        EXPECT_FALSE(screen->presentedViewController());
    }
}

// The login screen presents the container, and the container points back to it through loginVC, so
// the pair could keep each other alive. Dismissing has to break that ring, and the two weak
// pointers show whether it does.
TEST_F(LoginScreenTest, DismissingTheLoginScreenReleasesItWithItsContainer) {
    std::weak_ptr<LoginViewController> login;
    std::weak_ptr<ui::ViewController> container;
    {
        // The test's own strong pointer ends with this block; held any longer, it would keep the
        // screen alive and the weak pointer could not expire.
        auto screen = present();
        ASSERT_TRUE(driver.tap("Register a new user"));
        login = screen;
        container = screen->presentedViewController();
        ASSERT_FALSE(container.expired());
    }
    // Dismissing from the root takes away the login screen together with the container that lies
    // on top of it.
    root->dismissViewController(true);
    driver.settle();
    // One more turn of the main loop, so that closures queued by the dismissal, which may hold a
    // controller, run and are destroyed before the check.
    platform::MainLoop::main().pump();
    EXPECT_TRUE(login.expired());
    EXPECT_TRUE(container.expired());
}

TEST_F(LoginScreenTest, KeyboardMovesTheLoginBoxAndBack) {
    auto screen = present();
    auto box = screen->loginContainer.lock();
    // The keyboard's top is at 352 and its height is 216, so it ends at 568, as the later one does
    // with 300 + 268. The box goes up from 187 to 100, which is 87 points, and the button's frame
    // then starts at 200.
    ui::postKeyboardWillShow(ui::Rect(0, 352, 320, 216), 0.25);
    driver.settle();
    // The constraint's constant is the cause and the frame is the result after layout. Both are
    // checked because a new constant without a layout pass would leave the box where it was.
    EXPECT_EQ(screen->loginBoxTopConstraint.lock()->constant(), 100);
    EXPECT_EQ(box->frame().y, 100);
    EXPECT_EQ(screen->loginBtn.lock()->frame().y, 200);
    ui::postKeyboardWillHide(ui::Rect(0, 352, 320, 216), 0.25);
    driver.settle();
    EXPECT_EQ(screen->loginBoxTopConstraint.lock()->constant(), 187);
    EXPECT_EQ(box->frame().y, 187);

    // Covered by the sign-up container, the screen does not follow another keyboard.
    ASSERT_TRUE(driver.tap("Register a new user"));
    ui::postKeyboardWillShow(ui::Rect(0, 300, 320, 268), 0.25);
    driver.settle();
    EXPECT_EQ(screen->loginBoxTopConstraint.lock()->constant(), 187);
}

TEST_F(LoginScreenTest, TapOnTheScreenEndsEditing) {
    auto screen = present();
    auto user = screen->usernameField.lock();
    // Without the focus here the last check would hold even if the tap did nothing.
    ASSERT_TRUE(user->becomeFirstResponder());
    auto tap = screen->view()->gestureRecognizers();
    // Guards the access to tap[0] below and also pins that the screen's view carries a single
    // recognizer.
    ASSERT_EQ(tap.size(), 1u);
    EXPECT_TRUE(tap[0]->fire(ui::GestureState::Ended));
    EXPECT_FALSE(user->isFirstResponder());
}

TEST_F(LoginScreenTest, CompletedFadesOutAndEndsTheBusyState) {
    auto screen = present();
    logIn("nobody", "x");  // refused locally: stays idle
    ASSERT_TRUE(waitForAlert());
    driver.answerAlert("Ok");
    // The optional tells "not called yet" from "called with false". The block runs when the fade
    // ends and not inside completed(), so it is still empty right after the call and filled once
    // the driver has settled.
    std::optional<bool> finished;
    screen->completed(false, [&](bool f) { finished = f; });
    EXPECT_FALSE(finished);
    driver.settle();
    ASSERT_TRUE(finished);
    EXPECT_TRUE(*finished);
    for (auto v : std::vector<std::shared_ptr<ui::View>>{screen->appLogo.lock(), screen->loginContainer.lock(),
                                                         screen->loginBtn.lock(), screen->forgotPwBtn.lock(),
                                                         screen->goToSignupBtn.lock()})
        EXPECT_EQ(v->alpha(), 0);
    EXPECT_TRUE(idle(*screen));
}

// A name needs five characters and a password six. The second name is six bytes and five code
// points, but the accent joins the "e" and leaves four visible characters, so counting bytes or
// code points would let it pass. The focus goes to the field that was refused, and in the third
// row the name is long enough, so that is the password.
TEST_F(LoginScreenTest, ShortNameOrPasswordIsRefusedWithoutARequest) {
    auto screen = present();
    struct Case {
        const char* name;
        const char* password;
        bool nameFocused;
    };
    const Case cases[] = {
        {"abcd", "secret", true},
        {"abce\xCC\x81", "secret", true},  // four characters as the user sees them
        {"abcde", "12345", false},
    };
    for (const auto& c : cases) {
        // Written directly because the fields still hold the previous case's text, while logIn()
        // looks for the placeholders of empty fields.
        screen->usernameField.lock()->text = c.name;
        screen->passwordField.lock()->text = c.password;
        screen->login();
        // No waiting here: the refusal is decided inside login(), before anything is sent, so the
        // alert is already up.
        EXPECT_EQ(alert(), "Login failed / Unknown username or password");
        EXPECT_EQ(screen->usernameField.lock()->isFirstResponder(), c.nameFocused) << c.name;
        EXPECT_EQ(screen->passwordField.lock()->isFirstResponder(), !c.nameFocused) << c.name;
        EXPECT_TRUE(idle(*screen));
        driver.answerAlert("Ok");
    }
    EXPECT_TRUE(fake->requests(Host::FileSystem).empty());
}

TEST_F(LoginScreenTest, EmailLoginHandsTheAccountOverInOrder) {
    KDeviceSettings::SetAutoUpload(true);
    // The stored name is "user1" while the user types an e-mail address. The screen therefore has
    // to compare the account name the service returns, not the typed text, or this login would
    // count as a change of user.
    KAccountSettings::SetUsername(std::string("user1"));
    KAccountSettings::setLoggedOut(true);
    auto screen = present();
    EXPECT_FALSE(screen->firstLogin);
    // Acts as the application delegate would: on receiving the account it lets the screen fade
    // out, and the end of the fade dismisses it. It must be set before logIn(), since the
    // hand-over follows the reply directly.
    delegate->onReceive = [&] { screen->completed(true, [this](bool) { root->dismissViewController(true); }); };
    logIn("a@b.c", "secret");
    EXPECT_TRUE(busy(*screen));
    EXPECT_TRUE(driver.shows("Logging in..."));
    ASSERT_TRUE(waitFor([&] { return delegate->received != nullptr; }));
    // delegate->received is set before the fade has run; settling carries out the fade and the
    // dismissal that the checks below rely on.
    driver.settle();

    auto r = fake->requests(Host::FileSystem).front();
    EXPECT_EQ(r.target, "/kfs/a%40b.c");
    // The path carries the address percent-encoded, "@" as %40, but the credentials are built from
    // the text as typed.
    EXPECT_EQ(r.header("Authorization"), "Basic " + platform::crypto::base64Encode("a@b.c:secret"));
    // The same account by its e-mail address: no reset, camera upload resumes.
    EXPECT_EQ(log->calls(), (std::vector<std::string>{"SETUPVIEWS:user1", "receiveFile:user1", "setPaused:NO",
                                                      "setStopped:NO", "Continue"}));
    EXPECT_FALSE(screen->resetUser);
    EXPECT_EQ(KAccountSettings::Username(), std::optional<std::string>("user1"));
    EXPECT_EQ(KAccountSettings::Password(), "secret");
    EXPECT_FALSE(KAccountSettings::loggedOut());
    EXPECT_FALSE(root->presentedViewController());
    EXPECT_TRUE(idle(*screen));
}

// The log must begin with HANDLE_NEW_USER, so that the old account is dealt with before SETUPVIEWS
// runs for the new one. Automatic upload is switched on, yet the list has none of the resume calls
// that a login to the same account produces.
TEST_F(LoginScreenTest, ChangeOfUserResetsFirstAndIsReported) {
    ASSERT_TRUE(fake->addAccount("karin", "secret2"));
    KAccountSettings::SetUsername(std::string("user1"));
    KDeviceSettings::SetAutoUpload(true);
    auto screen = present(true);
    logIn("karin", "secret2");
    ASSERT_TRUE(waitFor([&] { return delegate->received != nullptr; }));
    EXPECT_EQ(log->calls(),
              (std::vector<std::string>{"HANDLE_NEW_USER:karin", "SETUPVIEWS:karin", "receiveFile:karin"}));
    EXPECT_TRUE(screen->resetUser);
    EXPECT_EQ(KAccountSettings::Username(), std::optional<std::string>("karin"));
}

TEST_F(LoginScreenTest, FailedLoginsShowTheSameAlertAndEndTheBusyState) {
    auto screen = present();
    struct Case {
        const char* password;
        bool drop;
    };
    // A refused password and a dropped connection look the same to the user: one alert text, the
    // idle state again and the name kept in its field for another try.
    for (const Case& c : {Case{"wrong-password", false}, Case{"secret", true}}) {
        fake->clearFaults();
        if (c.drop) fake->addFault({.host = Host::FileSystem, .drop = true});
        // Clearing the events makes events().back() below belong to this round and not to the one
        // before.
        platform::Reporting::shared().clear();
        screen->usernameField.lock()->text = "";
        screen->passwordField.lock()->text = "";
        logIn("user1", c.password);
        ASSERT_TRUE(waitForAlert());
        EXPECT_EQ(alert(), "Login failed / Please try again");
        EXPECT_TRUE(idle(*screen));
        EXPECT_EQ(screen->usernameField.lock()->text, "user1");
        auto events = platform::Reporting::shared().events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().kind, "login");
        EXPECT_EQ(events.back().attributes.at("success"), "NO");
        driver.answerAlert("Ok");
    }
    EXPECT_TRUE(log->calls().empty());
    // A failed login must leave the stored account as it was.
    EXPECT_EQ(KAccountSettings::Username(), std::optional<std::string>(testsupport::kUser));
}

TEST_F(LoginScreenTest, MobileNumberIsLookedUpFirst) {
    auto screen = present();
    logIn("12345678", "secret");
    ASSERT_TRUE(waitFor([&] { return delegate->received != nullptr; }));
    auto lookups = fake->requests(Host::PublicApi);
    ASSERT_EQ(lookups.size(), 1u);
    EXPECT_EQ(lookups[0].target, "/opin/public/phone/find/004712345678?brand=" + Whitelabel::brand());
    // The lookup's user name is the name of the request.
    EXPECT_EQ(fake->requests(Host::FileSystem).front().target, "/kfs/user1");
    // Each login event overwrites the flag, so after the loop it tells whether the last one was
    // named "Phone".
    bool phone = false;
    for (auto& e : platform::Reporting::shared().events())
        if (e.kind == "login") phone = e.name == "Phone";
    EXPECT_TRUE(phone);
}

TEST_F(LoginScreenTest, UnknownNumberFallsBackToTheTypedText) {
    auto screen = present();
    // The number brings its own country code, so no 0047 is put in front. It belongs to no
    // account: the lookup answers 404, the login goes on with the typed text as its name, and that
    // is refused in turn, which raises the alert.
    logIn("0046701234567", "secret");
    ASSERT_TRUE(waitForAlert());
    EXPECT_EQ(fake->requests(Host::PublicApi).front().status, 404);
    EXPECT_EQ(fake->requests(Host::FileSystem).front().target, "/kfs/0046701234567");
    EXPECT_EQ(alert(), "Login failed / Please try again");
    // The field now shows the "+" form of the number.
    EXPECT_EQ(screen->usernameField.lock()->text, "+46701234567");
}

TEST_F(LoginScreenTest, ReturnMovesToThePasswordThenLogsIn) {
    auto screen = present();
    ASSERT_TRUE(driver.type("Email or mobile", "user1"));
    // The field is found by the text it now shows, "user1", since its placeholder is gone.
    ASSERT_TRUE(driver.pressReturn("user1"));
    EXPECT_TRUE(screen->passwordField.lock()->isFirstResponder());
    // Return in the name field may only move the focus; a request here would mean that a login had
    // started without a password.
    EXPECT_TRUE(fake->requests(Host::FileSystem).empty());
    ASSERT_TRUE(driver.type("Password", "secret"));
    ASSERT_TRUE(screen->passwordField.lock()->pressReturn());
    EXPECT_TRUE(busy(*screen));
    ASSERT_TRUE(waitFor([&] { return delegate->received != nullptr; }));
}

TEST_F(LoginScreenTest, WithoutADelegateSuccessStoresAndStaysBusy) {
    // Cleared so that a stored name can only come from this login; its appearance is the signal
    // that the login has succeeded.
    KAccountSettings::SetUsername(std::nullopt);
    auto screen = present(false, false);
    logIn("user1", "secret");
    ASSERT_TRUE(waitFor([&] { return KAccountSettings::Username().has_value(); }));
    driver.settle();
    // The busy state ends on success when the delegate calls completed(), and the dismissal is the
    // delegate's work as well. With no delegate neither happens, although the account is already
    // stored.
    EXPECT_TRUE(busy(*screen));
    EXPECT_EQ(root->presentedViewController(), screen);
}

TEST_F(LoginScreenTest, NameThatFormsNoAddressFailsWithoutARequest) {
    testing::internal::CaptureStdout();
    auto screen = present();
    // With seven characters the name passes the length check, so the failure comes from forming
    // the address. The alert shows the difference: "Please try again" and not "Unknown username or
    // password".
    logIn("[user1]", "secret");
    ASSERT_TRUE(waitForAlert());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(alert(), "Login failed / Please try again");
    EXPECT_TRUE(idle(*screen));
    EXPECT_TRUE(fake->requests(Host::FileSystem).empty());
    // With no reply there is no HTTP status, and the log line shows 0 in its place.
    EXPECT_NE(out.find("Login status code: 0"), std::string::npos);
}

TEST_F(LoginScreenTest, NoPasswordOrCredentialsInAnyLogLine) {
    platform::log::Capture capture;
    testing::internal::CaptureStdout();
    auto screen = present();
    logIn("a@b.c", "secret");
    ASSERT_TRUE(waitFor([&] { return delegate->received != nullptr; }));
    // Console output and platform log are joined, so the checks cover both. The three lines that
    // must be present come first, because they prove that the capture worked; without them the
    // missing password would prove nothing. The Base64 form is looked for too, as it can be turned
    // back into the password.
    const std::string out = testing::internal::GetCapturedStdout() + capture.all();
    EXPECT_NE(out.find("Username: a@b.c"), std::string::npos);
    EXPECT_NE(out.find("Encoded username: a%40b.c"), std::string::npos);
    EXPECT_NE(out.find("Login status code: 200"), std::string::npos);
    EXPECT_EQ(out.find("secret"), std::string::npos);
    EXPECT_EQ(out.find(platform::crypto::base64Encode("a@b.c:secret")), std::string::npos);
}

// Editions: which may create accounts and which start with the sign-up flow.
class LoginScreenEditionTest : public LoginScreenTest, public ::testing::WithParamInterface<const char*> {
protected:
    // SetUp calls this and sets the result as the bundle name, so the edition is in force before
    // the screen is created.
    std::string GetParamBundleName() const override { return GetParam(); }
};

TEST_P(LoginScreenEditionTest, SignupOpensByItselfOnceWhereTheEditionStartsWithIt) {
    // The flow opens by itself only when no account is stored, and the fixture stores one, so the
    // name has to be cleared before present().
    KAccountSettings::SetUsername(std::nullopt);
    auto screen = present();
    // The expectations are derived from the Whitelabel answers and not listed per edition. The
    // test thus checks that the screen follows those answers, whichever they are.
    const bool starts = Whitelabel::CanCreateAccount() && Whitelabel::startWithSignup();
    EXPECT_EQ(screen->goToSignupBtn.lock()->hidden(), !Whitelabel::CanCreateAccount());
    auto container = std::dynamic_pointer_cast<SignupNavigationController>(screen->presentedViewController());
    EXPECT_EQ(container != nullptr, starts);
    // False in two cases: the edition cannot create accounts, or the flow has just opened by
    // itself and must not do so again.
    EXPECT_EQ(screen->canShowSignup, Whitelabel::CanCreateAccount() && !starts);
    if (!container) return;
    EXPECT_EQ(container->modalTransitionStyle, ui::ModalTransitionStyle::FlipHorizontal);
    // "I am already a user" shows the login screen, which does not open the flow again.
    ASSERT_TRUE(driver.tap("I am already a user")) << driver.lastError();
    driver.settle();
    EXPECT_FALSE(screen->presentedViewController());
    EXPECT_TRUE(driver.shows("Log In"));
}

TEST_P(LoginScreenEditionTest, StoredAccountKeepsTheLoginScreen) {
    // The fixture's stored user name is left in place here, and that alone must keep the flow
    // closed, even in an edition that starts with it.
    auto screen = present();
    EXPECT_FALSE(screen->presentedViewController());
}

// The two parameterized tests run once for each of the four names, eight runs in all. The TEST_F
// tests of the base class are not repeated per edition.
INSTANTIATE_TEST_SUITE_P(Editions, LoginScreenEditionTest,
                         ::testing::Values("kavloMobile", "morvendaMobile", "DalvethMobile", "BrisaneMobile"));

}  // namespace
