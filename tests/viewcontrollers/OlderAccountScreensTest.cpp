// The older account screens against the fake service: the login row, the older login
// screen (length checks, local check, a login by the same, a first and another user,
// failures, slot geometry), its account creation and password reset, and the
// stand-alone create-account screen with its retry loops.
#include <gtest/gtest.h>

#include "client/KAccountSettings.h"
#include "client/KAnalytics.h"
#include "client/KDeviceSettings.h"
#include "client/KFTP.h"
#include "client/Whitelabel.h"
#include "files/KFS.h"
#include "numberlogin/CameraUploadControls.h"
#include "numberlogin/Recorders.h"
#include "platform/Crypto.h"
#include "platform/Device.h"
#include "platform/Environment.h"
#include "platform/Http.h"
#include "platform/Log.h"
#include "platform/ui/Alerts.h"
#include "platform/ui/Driver.h"
#include "platform/ui/Window.h"
#include "support/ServiceFixture.h"
#include "viewcontrollers/KCreateAccountViewController.h"
#include "viewcontrollers/KLoginTextFieldView.h"
#include "viewcontrollers/KLoginViewController.h"
#include "viewcontrollers/OlderLogin.h"

using namespace kavlo;
using namespace std::chrono_literals;
using fakeservice::Fault;
using fakeservice::Host;
using testsupport::CallLog;

namespace {

using Calls = std::vector<std::string>;

// Drives the older login and create-account screens as a user would, with fakes at their edges.
// Requests go to the fake service, while the login delegate and the camera-upload recorders write
// into one shared CallLog, so a test can compare the order of calls across them. A test presents a
// screen on the root controller, types and taps through the driver, then pumps the main loop until
// an alert or enough calls have arrived. Account settings, the alert center and the upload
// controls are shared by the whole process, so the fixture sets them up and takes its recorders
// out again. The stored account at the start is user1.
class OlderScreensTest : public testsupport::ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        // The bundle name picks the edition. This one offers account creation, which the creation
        // tests need; OlderLoginEdition sets another name to get an edition without it.
        platform::Bundle::setInfo("CFBundleName", "kavloMobile");
        platform::Config::set("Edition1ApiKey", "KEY1");
        KFTP::instance().setContext(ctx);
        // With an address on file, user1 can log in by e-mail and can be found by a password
        // reset.
        fake->setEmail(testsupport::kUser, "u1@example.com");
        log = std::make_shared<CallLog>();
        delegate = std::make_shared<testsupport::RecordingLoginDelegate>(log);
        // Both recorders get the same log as the delegate, so the resume calls of camera upload
        // line up behind the delegate's calls in one list.
        CameraUploadControls::install(std::make_shared<testsupport::RecordingEngine>(log),
                                      std::make_shared<testsupport::RecordingChecksumQueue>(log));
        window = std::make_shared<ui::Window>();
        window->makeKeyAndVisible();
        // An empty controller stays at the bottom for the whole test, and the screens are
        // presented over it and dismissed from it.
        root = std::make_shared<ui::ViewController>();
        window->setRootViewController(root);
        driver.settle();
    }
    void TearDown() override {
        // The alert center is shared, so an alert left open by one test would be read by alert()
        // in the next one.
        ui::AlertCenter::shared().clear();
        // Takes the recorders out of the shared controls, so that later tests do not write into
        // this test's log.
        CameraUploadControls::install(nullptr, nullptr);
        ServiceFixture::TearDown();
    }

    KLoginViewController::Ptr presentLogin(bool checkLocally = false) {
        auto screen = KLoginViewController::initWithLocal(checkLocally, delegate);
        // The context is set before the screen is presented, so it is there for whatever the
        // screen does on appearing or at login.
        screen->managedObjectContext = ctx;
        root->presentViewController(screen, false);
        driver.settle();
        return screen;
    }
    void type(const std::string& field, const std::string& text) {
        // Fields are found by their placeholder. A failed ASSERT here leaves this helper but not
        // the calling test, which runs on with the failure recorded.
        ASSERT_TRUE(driver.replaceText(field, text)) << field << ": " << driver.lastError();
    }
    std::string alert() {
        auto a = ui::AlertCenter::shared().visible();
        // Title and message are joined by " / ", so an alert without a message reads "Email sent!
        // / " with the separator at its end. An empty string means that no alert is up.
        return a ? a->alertTitle() + " / " + a->alertMessage() : "";
    }
    bool waitForAlert() {
        // The UI is settled on each poll, so work started by a reply gets done before the alert is
        // looked at. An alert that is still open satisfies the wait at once, so it has to be
        // answered before waiting for the next.
        return waitFor([&] {
            driver.settle();
            return !alert().empty();
        });
    }
    bool waitForCalls(size_t n) {
        return waitFor([&] {
            driver.settle();
            // Returns as soon as n calls are there, though more may follow. Callers settle once
            // more and compare the whole list, which is what catches an extra call.
            return log->calls().size() >= n;
        });
    }
    size_t sent(const std::string& kind) {
        // Counts over all hosts of the fake by request kind. A login shows up here as "root",
        // since it is the request for the account's root folder.
        size_t n = 0;
        for (auto& r : fake->requests())
            if (r.kind == kind) ++n;
        return n;
    }

    // The delegate and the camera recorders hold this same log. A test that replaces it has to
    // replace them too, as the handover test does for each case.
    std::shared_ptr<CallLog> log;
    std::shared_ptr<testsupport::RecordingLoginDelegate> delegate;
    std::shared_ptr<ui::Window> window;
    ui::ViewControllerPtr root;
    ui::Driver driver;
};

// ---- the login row ----

struct RowOwner : KLoginTextFieldKeyboardAppeard {
    // Plain counters: one for a row gaining focus, one for Return pressed on a row that has no
    // next field.
    int appeared = 0, returned = 0;
    void keyboardAppeared() override { ++appeared; }
    void returnPressed() override { ++returned; }
};

// Follows the focus through two linked rows. The first row's next is the second row's field, and
// the second row has none, so Return means "go on" in the first and "done" in the second.
TEST_F(OlderScreensTest, LoginRowsChainTheFocusAndRestoreThePlaceholder) {
    auto owner = std::make_shared<RowOwner>();
    auto first = KLoginTextFieldView::make(ui::Rect(0, 0, 200, 56), "Email",
                                           {platform::Image::named("a"), platform::Image::named("b")});
    auto last = KLoginTextFieldView::make(ui::Rect(0, 60, 200, 56), "Password", {});
    first->delegate = owner;
    last->delegate = owner;
    first->next = last->textfield;
    window->addSubview(first);
    window->addSubview(last);

    // Gaining focus does two things: it tells the owner that the keyboard appeared, and it blanks
    // the placeholder until the field loses the focus again.
    ASSERT_TRUE(first->textfield->becomeFirstResponder());
    EXPECT_EQ(owner->appeared, 1);
    EXPECT_EQ(first->textfield->placeholder, "");
    // Return hands the focus to next. The owner therefore sees a second keyboardAppeared, from the
    // last row, but no returnPressed.
    first->textfield->pressReturn();
    EXPECT_TRUE(last->textfield->isFirstResponder());
    EXPECT_EQ(first->textfield->placeholder, "Email");
    ASSERT_TRUE(first->textfield->attributedPlaceholder);
    EXPECT_EQ(first->textfield->attributedPlaceholder->attributesAt(0).color, KLoginTextFieldView::placeholderColor());
    EXPECT_EQ(owner->appeared, 2);
    EXPECT_EQ(owner->returned, 0);
    // Without a next field, Return reports returnPressed to the owner and gives up the focus,
    // which also brings the placeholder back.
    last->textfield->pressReturn();
    EXPECT_EQ(owner->returned, 1);
    EXPECT_FALSE(first->textfield->isFirstResponder());
    EXPECT_FALSE(last->textfield->isFirstResponder());
    EXPECT_EQ(last->textfield->placeholder, "Password");

    // Any height keeps the icon 18 points and the field 5 points from the edges; the
    // text starts 20 points in and 10 down.
    for (double h : {56.0, 80.0}) {
        // At height 56 the icon is 20 high, the field 146 by 46 and its text 126 by 30; at 80 they
        // are 44, 70 and 54 high. The widths do not change with the height.
        first->setFrame(ui::Rect(0, 0, 200, h));
        first->layoutSubviews();
        EXPECT_EQ(first->iconView->frame(), ui::Rect(18, 18, 20, h - 36));
        EXPECT_EQ(first->textfield->frame(), ui::Rect(35, 5, 146, h - 10));
        EXPECT_EQ(first->textfield->textRectForBounds(first->textfield->bounds()), ui::Rect(20, 10, 126, h - 26));
    }
}

// ---- the older login screen ----

TEST_F(OlderScreensTest, TooShortNamesOrPasswordsAreRefusedWithoutARequest) {
    // The capture has to exist before the screen is presented, because the screen-name line is
    // logged while it comes up.
    platform::log::Capture capture;
    auto screen = presentLogin();
    EXPECT_TRUE(capture.contains("Registered screen name: Login"));
    EXPECT_EQ(screen->preferredStatusBarStyle(), ui::StatusBarStyle::LightContent);
    struct Case {
        std::string name, password;
        bool sent;
    };
    // The limits are four characters for the name and six for the password. "abc" and "12345" are
    // each one short, while "user" with "123456" sits exactly on both limits and goes out. The
    // wording of the alert tells a local refusal from one by the service.
    for (const Case& c :
         std::vector<Case>{{"abc", "secret", false}, {"user", "12345", false}, {"user", "123456", true}}) {
        // Clears the fake's record so that the request counts below belong to this case alone.
        fake->clearRequests();
        type("Email", c.name);
        type("Password", c.password);
        ASSERT_TRUE(driver.tap("Log In")) << driver.lastError();
        ASSERT_TRUE(waitForAlert());
        if (c.sent) {
            EXPECT_EQ(alert(), "Login failed / Please try again") << c.name;
            EXPECT_EQ(sent("root"), 1u);
        } else {
            EXPECT_EQ(alert(), "Login failed / Unknown username or password") << c.name;
            EXPECT_EQ(fake->requestCount(), 0u);
        }
        driver.answerAlert("Ok");
    }
    // Neither a local refusal nor one by the service may reach the delegate, since its calls set
    // up the views for an account.
    EXPECT_TRUE(log->calls().empty());
    EXPECT_EQ(screen->loginSubmitButton->currentTitle(), "Log In");
    EXPECT_TRUE(screen->loginSubmitButton->userInteractionEnabled);
}

TEST_F(OlderScreensTest, LocalCheckAcceptsTheStoredCredentialsWithoutARequest) {
    // With the local check on, the typed name and password are compared with the stored ones and
    // the service is left out. A stored user exists, so this does not count as a first login.
    auto screen = presentLogin(true);
    EXPECT_FALSE(screen->firstLogin());
    type("Email", "USER1");  // lower-cased before the comparison
    type("Password", testsupport::kPassword);
    ASSERT_TRUE(driver.tap("Log In"));
    // No row for the account root is cached yet. The login still succeeds, and the delegate is
    // called without a file.
    EXPECT_EQ(log->calls(), Calls{"receiveFile:none"});
    // With the account root cached, that row is handed over.
    row("/user1", 0)->setFileName("user1");
    // The screen is still up after the first success, so the same form can be submitted again. The
    // log now holds both calls, the second with the cached root row.
    ASSERT_TRUE(driver.tap("Log In"));
    EXPECT_EQ(log->calls(), (Calls{"receiveFile:none", "receiveFile:user1"}));
    EXPECT_EQ(fake->requestCount(), 0u);
}

TEST_F(OlderScreensTest, ALoginHandsTheAccountOverForTheSameAFirstAndAnotherUser) {
    // The second and third case need a real account other than user1; bob2 is tried once with no
    // user stored and once as a change from user1.
    ASSERT_TRUE(fake->addAccount("bob2", "password2"));
    struct Case {
        std::optional<std::string> stored;
        std::string typed, password;
        Calls calls;
        bool reset;
    };
    platform::log::Capture capture;
    // The expected calls are in order: a reset, if there is one, comes before the views are set
    // up, and these come before the root file is handed over. Resuming camera upload is last.
    const std::vector<Case> cases{
        // The same account by its e-mail address, in capitals: no reset.
        {"user1",
         "U1@Example.COM",
         "secret",
         {"SETUPVIEWS:user1", "receiveFile:user1", "setPaused:NO", "setStopped:NO", "Continue"},
         false},
        // A first login on the device.
        {std::nullopt,
         "bob2",
         "password2",
         {"SETUPVIEWS:bob2", "receiveFile:bob2", "setPaused:NO", "setStopped:NO", "Continue"},
         false},
        // Another user: the reset runs first, camera upload is not resumed.
        {"user1", "Bob2", "password2", {"HANDLE_NEW_USER:bob2", "SETUPVIEWS:bob2", "receiveFile:bob2"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        KAccountSettings::SetUsername(c.stored);
        // With a stored user the flag starts as true, so finding it false after the login shows
        // that the login cleared it. Without a stored user it starts as false, the state of a
        // device nobody has used.
        KAccountSettings::setLoggedOut(true);
        if (!c.stored) KAccountSettings::setLoggedOut(false);
        // Auto upload is on in each case, so the missing resume calls in the third one come from
        // the change of user and not from this setting.
        KDeviceSettings::SetAutoUpload(true);
        // Each case gets its own log and delegate. The recorders are installed again as well,
        // since the old ones still point to the previous log.
        log = std::make_shared<CallLog>();
        delegate = std::make_shared<testsupport::RecordingLoginDelegate>(log);
        CameraUploadControls::install(std::make_shared<testsupport::RecordingEngine>(log),
                                      std::make_shared<testsupport::RecordingChecksumQueue>(log));
        auto screen = presentLogin();
        type("Email", c.typed);
        type("Password", c.password);
        ASSERT_TRUE(driver.tap("Log In"));
        // Waiting for the expected number and then settling gives a surplus call time to arrive,
        // so the full comparison below would show it.
        ASSERT_TRUE(waitForCalls(c.calls.size()));
        driver.settle();
        EXPECT_EQ(log->calls(), c.calls);
        EXPECT_EQ(screen->resetUser, c.reset);
        EXPECT_FALSE(KAccountSettings::loggedOut());
        EXPECT_EQ(KAccountSettings::Username(), delegate->received->fileName());
        EXPECT_EQ(KAccountSettings::Password(), c.password);
        // The login event and the crash reporter's user.
        std::map<std::string, std::string> event;
        std::string user;
        // The reporter is shared and may still hold events of earlier cases, so the loop lets
        // later ones overwrite them and ends with the last of each kind.
        for (auto& e : platform::Reporting::shared().events()) {
            if (e.kind == "login") event = e.attributes;
            if (e.kind == "user") user = e.name;
        }
        // A first login counts as a new user but not as a reset. The three cases give no/no,
        // yes/no and yes/yes for new_user and should_reset.
        const bool firstOrChange = c.reset || !c.stored;
        EXPECT_EQ(event, (std::map<std::string, std::string>{{"username", olderlogin::lowerCased(c.typed)},
                                                             {"new_user", firstOrChange ? "yes" : "no"},
                                                             {"should_reset", c.reset ? "yes" : "no"},
                                                             {"success", "YES"}}));
        EXPECT_EQ(user, *KAccountSettings::Username());
        EXPECT_FALSE(capture.contains(c.password));
        // The log must not hold the password in its Basic authentication form either, where name
        // and password are joined by a colon and encoded in base64.
        EXPECT_FALSE(
            capture.contains(platform::crypto::base64Encode(olderlogin::lowerCased(c.typed) + ":" + c.password)));
        bool closed = false;
        // The login leaves the screen up, and completed plays its closing part: it fades the login
        // button to 0 and then runs the callback.
        screen->completed(true, [&](bool) { closed = true; });
        driver.settle();
        EXPECT_TRUE(closed);
        EXPECT_EQ(screen->loginSubmitButton->alpha(), 0);
        // The root has to be free again before the next case presents its own screen on it.
        root->dismissViewController(false);
        driver.settle();
    }
}

TEST_F(OlderScreensTest, AFailedLoginOrAReplyWithoutAnAccountChangesNothing) {
    auto screen = presentLogin();
    // The first round is an ordinary refusal of a wrong login. The second gets status 200 with a
    // body that names no account, which must end in the same alert: the status alone does not make
    // a login.
    for (bool noAccount : {false, true}) {
        if (noAccount) {
            Fault f;
            f.kind = "root";
            f.times = 1;
            f.status = 200;
            f.body = "<?xml version=\"1.0\"?><error/>";
            fake->addFault(f);
        }
        type("Email", "bob2");
        type("Password", noAccount ? testsupport::kPassword : "wrongpass");
        ASSERT_TRUE(driver.tap("Log In"));
        EXPECT_EQ(screen->loginSubmitButton->currentTitle(), "Logging in...");
        ASSERT_TRUE(waitForAlert());
        EXPECT_EQ(alert(), "Login failed / Please try again");
        // The button stays disabled while the alert is up. Answering it restores the title, the
        // button and the fields, which is what lets the second round type again.
        EXPECT_FALSE(screen->loginSubmitButton->userInteractionEnabled);
        driver.answerAlert("Ok");
        EXPECT_EQ(screen->loginSubmitButton->currentTitle(), "Log In");
        EXPECT_TRUE(screen->loginSubmitButton->userInteractionEnabled);
        EXPECT_TRUE(screen->loginUsernameView->textfield->userInteractionEnabled);
    }
    EXPECT_TRUE(log->calls().empty());
    // The typed bob2 must not replace the stored user1: name and password are saved after a good
    // reply and not when the request is sent.
    EXPECT_EQ(KAccountSettings::Username(), std::optional<std::string>("user1"));
    EXPECT_EQ(KAccountSettings::Password(), testsupport::kPassword);
}

TEST_F(OlderScreensTest, SlotGeometryFollowsTheDevice) {
    struct Case {
        platform::Idiom idiom;
        double screenHeight;
        double base;  // of the slots
    };
    // The slots start at 0.62 of the screen height, or at 0.65 on the 480-point phone. That puts
    // slot 0 at 352.16, 312 and 634.88 points.
    for (const Case& c : std::vector<Case>{{platform::Idiom::Phone, 568, 0.62},
                                           {platform::Idiom::Phone, 480, 0.65},
                                           {platform::Idiom::Pad, 1024, 0.62}}) {
        // The screen is checked without being presented, so idiom and bounds have to be set before
        // it is created; its frames are worked out from them.
        platform::Device::setIdiom(c.idiom);
        ui::Screen::setBounds(ui::Rect(0, 0, c.idiom == platform::Idiom::Pad ? 768 : 320, c.screenHeight));
        auto screen = KLoginViewController::initWithLocal(false, delegate);
        const double W = c.idiom == platform::Idiom::Pad ? 768 : 320;
        // A phone column takes 0.8 of the width, 256 of 320 with 32 at each side. A tablet column
        // takes half, 384 of 768 with 192 at each side.
        const double w = c.idiom == platform::Idiom::Pad ? W / 2 : 0.8 * W;
        const double x0 = (W - w) / 2, H = c.screenHeight;
        EXPECT_EQ(screen->loginSubmitButton->frame(), ui::Rect(x0, c.base * H, w, 56));
        // The creation form waits one column width to the right of the login form. Switching moves
        // both one width to the left: on a phone the create button goes from 288 to 32 and the
        // login button from 32 to -224.
        EXPECT_EQ(screen->createSubmitButton->frame(), ui::Rect(x0 + w, c.base * H, w, 56));
        // Slots are 58 points apart and 56 high. The reset link sits in slot 2 but 25 points
        // higher, so on the 480-point phone it is at 312 + 116 - 25 = 403.
        EXPECT_EQ(screen->forgotitButton->frame(), ui::Rect(x0, c.base * H + 2 * 58 - 25, w, 56));
        if (c.idiom == platform::Idiom::Pad) {
            // The tablet logo is 100 high and counts seven slots up from 0.6 of the height, not
            // from the slot base: 614.4 - 406 = 208.4. It stays visible in creation mode, where
            // the phone hides its logo.
            EXPECT_EQ(screen->logoView->frame(), ui::Rect(x0, 0.6 * H - 7 * 58, w, 100));
            screen->setLoginShown(false, false);
            EXPECT_EQ(screen->logoView->alpha(), 1);
        } else {
            EXPECT_EQ(screen->logoView->frame(), ui::Rect(x0, c.base * H - 4 * 58, w, 56));
            screen->setLoginShown(false, false);
            EXPECT_EQ(screen->logoView->alpha(), 0);
            EXPECT_EQ(screen->createSubmitButton->frame(), ui::Rect(x0, c.base * H, w, 56));
            EXPECT_EQ(screen->loginSubmitButton->frame(), ui::Rect(x0 - w, c.base * H, w, 56));
        }
    }
    EXPECT_EQ(KLoginViewController::initWithLocal(false, delegate)->supportedInterfaceOrientations(),
              ui::OrientationMask::Portrait);
}

// A plain TEST without the fixture: it needs no service or window, but it has to bind the main
// loop and set the screen size itself.
TEST(OlderLoginEdition, WithoutAccountCreationTheResetLinkTakesSlotMinusOne) {
    platform::Bundle::setInfo("CFBundleName", "DalvethMobile");  // edition 7
    ASSERT_FALSE(Whitelabel::CanCreateAccount());
    platform::MainLoop::main().bindToCurrentThread();
    ui::Screen::setBounds(ui::Rect(0, 0, 320, 568));
    auto screen = KLoginViewController::initWithLocal(false, nullptr);
    EXPECT_FALSE(screen->createViewButton->superview());
    // Without the creation link the reset link moves up into slot 1, at 352.16 + 58 = 410.16,
    // without the 25-point shift it has beside that link.
    EXPECT_EQ(screen->forgotitButton->frame(), ui::Rect(32, 0.62 * 568 + 58, 256, 56));
    // The flag is set by hand because no keyboard appears in this test. setLoginShown reads it
    // while placing the views, so it has to come first; the link then goes to 352.16 - 58 =
    // 294.16.
    screen->keyboardVisible = true;
    screen->setLoginShown(true, false);
    EXPECT_EQ(screen->forgotitButton->frame(), ui::Rect(32, 0.62 * 568 - 58, 256, 56));
}

// ---- account creation on the older login screen ----

TEST_F(OlderScreensTest, CreationChecksTheFormInOrderAndCancelSendsNothing) {
    auto screen = presentLogin();
    ASSERT_TRUE(driver.tap("Create a free 5GB account."));
    EXPECT_FALSE(screen->LOGIN_SHOWN);
    struct Case {
        std::string email, name, password, message;
    };
    // Each row mends the fault that the row before was refused for, which proves the order of the
    // checks. The first breaks all three rules and reports the address, the second breaks two and
    // reports the name, the third has just a short password.
    for (const Case& c :
         std::vector<Case>{{"not-an-address", "abc", "12345", "Invalid email"},
                           {"n@example.com", "abc", "12345", "Username too short. Must be 4 characters or more"},
                           {"n@example.com", "abcd", "12345", "Password too short. Must be 6 characters or more"}}) {
        type("Email", c.email);
        type("Username", c.name);
        type("Password", c.password);
        ASSERT_TRUE(driver.tap("Create account"));
        EXPECT_EQ(alert(), "Create account failed / " + c.message);
        driver.answerAlert("Ok");
    }
    screen->createPasswordView->textfield->text = "123456";  // the field in editing shows no placeholder
    ASSERT_TRUE(driver.tap("Create account"));
    // rfind with position 0 is a test for the start of the text, so the rest of the confirmation
    // can change without touching this test.
    EXPECT_EQ(alert().rfind("Creating account / By clicking Ok", 0), 0u) << alert();
    driver.answerAlert("Cancel");
    driver.settle();
    // The confirmation stands between a valid form and the request: nothing is sent until it is
    // answered with Ok, and Cancel leaves the form ready for use.
    EXPECT_EQ(fake->requestCount(), 0u);
    EXPECT_FALSE(screen->resetUser);
    EXPECT_TRUE(log->calls().empty());
    EXPECT_EQ(screen->createSubmitButton->currentTitle(), "Create account");
}

TEST_F(OlderScreensTest, ARefusedCreationWipesNothingAndAnAcceptedOneResetsAfterItsLogin) {
    auto screen = presentLogin();
    // A user is already stored, so creating an account under another name is a change of user and
    // must lead to a reset, though not before the new account has logged in.
    EXPECT_FALSE(screen->firstLogin());
    ASSERT_TRUE(driver.tap("Create a free 5GB account."));
    type("Email", "new@example.com");
    type("Username", "User1");  // taken
    type("Password", "newpass");
    ASSERT_TRUE(driver.tap("Create account"));
    driver.answerAlert("Ok");
    EXPECT_EQ(screen->createSubmitButton->currentTitle(), "Creating...");
    ASSERT_TRUE(waitForAlert());
    // The name goes out in lower case, so "User1" collides with user1 and the service's message
    // shows the lower-case form.
    EXPECT_EQ(alert(), "Create account failed / The username 'user1' is in use");
    driver.answerAlert("Ok");
    EXPECT_TRUE(log->calls().empty());  // the returning user's data stays
    EXPECT_FALSE(screen->resetUser);
    EXPECT_EQ(screen->createSubmitButton->currentTitle(), "Create account");
    EXPECT_TRUE(screen->createUsernameView->textfield->userInteractionEnabled);

    // The refused form keeps its address and password, so a new name is all that has to be typed
    // before trying again.
    type("Username", "NewBie");
    ASSERT_TRUE(driver.tap("Create account"));
    driver.answerAlert("Ok");
    ASSERT_TRUE(waitForCalls(3));
    driver.settle();
    // The creation is followed by a login of its own, which ends like any login of another user:
    // reset first, then the views, then the root file, and no resuming of camera upload.
    EXPECT_EQ(log->calls(), (Calls{"HANDLE_NEW_USER:newbie", "SETUPVIEWS:newbie", "receiveFile:newbie"}));
    EXPECT_TRUE(screen->resetUser);
    EXPECT_TRUE(fake->hasAccount("newbie"));
    EXPECT_EQ(KAccountSettings::Username(), std::optional<std::string>("newbie"));
    EXPECT_EQ(KAccountSettings::Password(), "newpass");
    EXPECT_FALSE(KAccountSettings::loggedOut());
}

TEST_F(OlderScreensTest, AFailedLoginAfterCreationFallsBackToLoginMode) {
    auto screen = presentLogin();
    Fault f;
    // The fault hits the login request and leaves createAccount alone, so the account exists at
    // the service while the device fails to log in to it.
    f.kind = "root";
    f.status = 500;
    fake->addFault(f);
    ASSERT_TRUE(driver.tap("Create a free 5GB account."));
    type("Email", "new@example.com");
    type("Username", "newbie");
    type("Password", "newpass");
    ASSERT_TRUE(driver.tap("Create account"));
    driver.answerAlert("Ok");
    ASSERT_TRUE(waitForAlert());
    EXPECT_EQ(alert(), "Login failed / Please try again");
    driver.answerAlert("Ok");
    driver.settle();
    // Creating again would now meet a taken name, so the screen changes to login mode and carries
    // address and password over. One tap on the login button is enough to try again.
    EXPECT_TRUE(screen->LOGIN_SHOWN);
    EXPECT_EQ(screen->loginUsernameView->textfield->text, "new@example.com");
    EXPECT_EQ(screen->loginPasswordView->textfield->text, "newpass");
    EXPECT_TRUE(screen->createSubmitButton->userInteractionEnabled);
    EXPECT_TRUE(fake->hasAccount("newbie"));
    EXPECT_TRUE(log->calls().empty());
    EXPECT_EQ(KAccountSettings::Username(), std::optional<std::string>("user1"));
}

// ---- password reset ----

// A login or a password reset answered once the person has gone on (the screen
// dismissed, or a screen presented over it): the reply changes no account and says
// nothing; the screen, shown again, logs in.
TEST_F(OlderScreensTest, ALateReplyChangesNoAccountAndSaysNothing) {
    // karin is a real account with this password, so the first case would switch the device to
    // another user if its late reply were acted on.
    ASSERT_TRUE(fake->addAccount("karin", "secret2"));
    struct Case {
        const char* name;
        const char* kind;  // the held request
        const char* password;
        bool reset;  // a password reset, else a login
    };
    const Case cases[] = {
        {"login of another user", "root", "secret2", false},
        {"refused login", "root", "wrongpass", false},
        {"password reset", "forgotPassword", "", true},
    };
    // Both ways of leaving are tried with each request: the screen taken off the root, and the
    // screen still in place but covered by another one.
    for (bool dismissed : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (dismissed ? ", screen dismissed" : ", a screen presented over"));
            // The log grows over the rounds because each one ends with a good login, so the count
            // is taken at the start and compared after the late reply.
            const auto calls = log->calls().size();
            auto screen = presentLogin();
            // The fake keeps back the reply to one request of this kind. The limit of one leaves
            // the login at the end of the round unheld.
            const int id = fake->addFault({.kind = c.kind, .times = 1, .hold = true});
            if (c.reset) {
                ASSERT_TRUE(driver.tap("Forgot password?"));
                ASSERT_TRUE(driver.typeInAlert(1, "u1@example.com"));
                ASSERT_TRUE(driver.answerAlert("Send"));
            } else {
                type("Email", "karin");
                type("Password", c.password);
                ASSERT_TRUE(driver.tap("Log In"));
            }
            // The request has to be at the service before the screen is left; otherwise the reply
            // might not be a late one.
            ASSERT_TRUE(waitFor([&] { return fake->heldCount() == 1; }));
            driver.settle();
            auto over = std::make_shared<ui::ViewController>();
            if (dismissed)
                root->dismissViewController(false);
            else
                screen->presentViewController(over, false);
            driver.settle();
            fake->release();
            ASSERT_TRUE(waitFor([] { return platform::HttpActivity::inFlight() == 0; }));
            // The condition is false by design, so this pumps the main loop for the full 100 ms.
            // The test expects nothing to happen, so there is no event to wait for, and a handler
            // that did act needs time to show it.
            waitFor([] { return false; }, std::chrono::milliseconds(100));
            driver.settle();
            fake->removeFault(id);
            EXPECT_EQ(alert(), "");
            EXPECT_EQ(log->calls().size(), calls);
            EXPECT_EQ(KAccountSettings::Username(), std::optional<std::string>("user1"));
            // Takes away whatever the root still presents, including the covering screen, so that
            // a new login screen can be shown.
            root->dismissViewController(false);
            driver.settle();
            // Shown again, it logs in.
            screen = presentLogin();
            type("Email", "user1");
            type("Password", testsupport::kPassword);
            ASSERT_TRUE(driver.tap("Log In"));
            ASSERT_TRUE(waitFor([&] { return delegate->received != nullptr; })) << driver.screen();
            EXPECT_EQ(delegate->received->fileName(), "user1");
            // Cleared so that the wait in the next round cannot be met by the file received in
            // this one.
            delegate->received.reset();
            root->dismissViewController(false);
            driver.settle();
        }
    }
}

TEST_F(OlderScreensTest, PasswordResetShowsTheServiceAnswerWithoutHoldingTheMainLoop) {
    platform::log::Capture capture;
    auto screen = presentLogin();
    struct Case {
        std::string email;
        int status;  // a fault's status; -1 none, 0 a dropped connection
        std::string shown;
    };
    // The first two rows show the service's own answers for a known and an unknown address. An
    // error status and a dropped connection both end in one general message, so the user is not
    // told which of them it was.
    for (const Case& c :
         std::vector<Case>{{"U1@example.com", -1, "Email sent! / "},
                           {"nobody@example.com", -1, "No such email registered / "},
                           {"u1@example.com", 500, "There was a problem / The server could not perform the request"},
                           {"u1@example.com", 0, "There was a problem / The server could not perform the request"}}) {
        SCOPED_TRACE(c.email);
        int id = -1;
        if (c.status >= 0) {
            Fault f;
            f.kind = "forgotPassword";
            f.status = c.status;
            f.drop = c.status == 0;
            id = fake->addFault(f);
        }
        ASSERT_TRUE(driver.tap("Forgot password?"));
        ASSERT_EQ(alert(), "Forgot password? / ");
        auto dialog = ui::AlertCenter::shared().visible();
        ASSERT_EQ(dialog->alertTextFields().size(), 1u);
        EXPECT_EQ(dialog->alertTextFields()[0]->placeholder, "Enter email");
        EXPECT_EQ(dialog->alertTextFields()[0]->keyboardType, ui::KeyboardType::EmailAddress);
        ASSERT_TRUE(driver.typeInAlert(1, c.email));
        ASSERT_TRUE(driver.answerAlert("Send"));
        ASSERT_TRUE(waitForAlert());
        EXPECT_EQ(alert(), c.shown);
        driver.answerAlert("Ok");
        // Faults are removed by their id, so the next case starts without this one; -1 means that
        // none was added.
        if (id >= 0) fake->removeFault(id);
    }
    auto last = fake->requests(Host::AccountWeb).back();
    // The address travels in the path. The user is not logged in at this point, so no credentials
    // may go along, while the app's User-Agent is still sent.
    EXPECT_EQ(last.path, "/opin/public/forgot_password/u1@example.com");
    EXPECT_FALSE(last.hasHeader("Authorization"));
    EXPECT_EQ(last.header("User-Agent"), KAccountSettings::UserAgent());

    // Before system 8.0 the dialog is an alert view asking for the address.
    platform::Device::setSystemVersion("7.1");
    // The version is read when the link is tapped, so the screen already on display switches to
    // the older dialog. There "Enter email" is the message and not a placeholder.
    ASSERT_TRUE(driver.tap("Forgot password?"));
    ASSERT_EQ(alert(), "Forgot password? / Enter email");
    EXPECT_EQ(ui::AlertCenter::shared().visible()->buttonTitles(), (std::vector<std::string>{"Cancel", "Send"}));
    ASSERT_TRUE(driver.typeInAlert(1, "u1@example.com"));
    ASSERT_TRUE(driver.answerAlert("Send"));
    ASSERT_TRUE(waitForAlert());
    EXPECT_EQ(alert(), "Email sent! / ");
    driver.answerAlert("Ok");
    // Goes back to a version from 8.0 on, so the steps below use the newer dialog again.
    platform::Device::setSystemVersion("8.1");

    // While the reply is held back the main loop runs on.
    Fault hold;
    hold.kind = "forgotPassword";
    hold.hold = true;
    fake->addFault(hold);
    ASSERT_TRUE(driver.tap("Forgot password?"));
    ASSERT_TRUE(driver.answerAlert("Send"));  // an empty address is still sent
    ASSERT_TRUE(fake->waitForHeld(1, 5s));
    bool ran = false;
    // A task posted while the reply is held runs only if the screen is not blocking the main
    // thread. If it waited there for the reply, the flag would stay false and the two-second wait
    // would fail.
    platform::MainLoop::main().post([&] { ran = true; });
    EXPECT_TRUE(waitFor([&] { return ran; }, 2s));
    EXPECT_EQ(alert(), "");
    // The fault goes before the held reply is released, so later requests are not held as well.
    fake->clearFaults();
    fake->release();
    ASSERT_TRUE(waitForAlert());
    EXPECT_EQ(alert(), "No such email registered / ");
    // An empty address leaves the path ending in its slash, and the service answers as it does for
    // an unknown address.
    EXPECT_EQ(fake->requests(Host::AccountWeb).back().target, "/opin/public/forgot_password/");
    EXPECT_FALSE(capture.contains(testsupport::kPassword));
}

// ---- the stand-alone create-account screen ----

class CreateAccountScreenTest : public OlderScreensTest {
protected:
    // Unlike presentLogin this sets no object context; the delegate is assigned before the screen
    // is presented.
    KCreateAccountViewController::Ptr present() {
        auto screen = KCreateAccountViewController::create();
        screen->delegate = delegate;
        root->presentViewController(screen, false);
        driver.settle();
        return screen;
    }
    // Fills the form and confirms the dialog, so the creation is under way when this returns. The
    // password is the same for each account, and a test that creates several has to pass other
    // names and addresses.
    void fill(const std::string& name, const std::string& email = "new@example.com") {
        type("Email", email);
        type("Username", name);
        type("Password", "newpass");
        ASSERT_TRUE(driver.tap("Create account"));
        ASSERT_EQ(alert().rfind("Creating account / ", 0), 0u);
        driver.answerAlert("Ok");
    }
};

// Two faults, each used once, make the first creation and the first login fail, so one run passes
// through both retry loops: creation 500, retry, created, login 401, retry, logged in.
TEST_F(CreateAccountScreenTest, CreationAndLoginRetryAtTheUsersRequest) {
    platform::log::Capture capture;
    auto screen = present();
    Fault once;
    once.kind = "createAccount";
    once.times = 1;
    once.status = 500;
    fake->addFault(once);
    Fault refused;
    refused.kind = "root";
    refused.times = 1;
    refused.status = 401;
    fake->addFault(refused);
    fill("NewBie");
    ASSERT_TRUE(waitForAlert());
    EXPECT_EQ(alert(), "Create account failed / Invalid response from server : Code 500");
    // The form stays in its busy state while the retry question is open, since the attempt is not
    // over until the user cancels.
    EXPECT_EQ(screen->createSubmitButton->currentTitle(), "Creating...");
    ASSERT_TRUE(driver.answerAlert("Retry?"));
    // The account is created; the first login is refused and reported.
    ASSERT_TRUE(waitForAlert());
    EXPECT_EQ(alert(), "Login error / There was a problem logging in");
    // Two requests: the one answered with 500 and its retry. The login that failed afterwards has
    // its own retry, so the account need not be created again.
    EXPECT_EQ(sent("createAccount"), 2u);
    EXPECT_TRUE(log->calls().empty());
    // The account exists at the service by now, but the stored user changes after the login and
    // not after the creation.
    EXPECT_EQ(KAccountSettings::Username(), std::optional<std::string>("user1"));
    ASSERT_TRUE(driver.answerAlert("Retry?"));
    ASSERT_TRUE(waitForCalls(3));
    driver.settle();
    EXPECT_EQ(log->calls(), (Calls{"HANDLE_NEW_USER:newbie", "SETUPVIEWS:newbie", "receiveFile:newbie"}));
    // After the successful login the root presents nothing any more, although the test has not
    // dismissed the screen itself.
    EXPECT_EQ(root->presentedViewController(), nullptr);
    EXPECT_EQ(KAccountSettings::Username(), std::optional<std::string>("newbie"));
    EXPECT_FALSE(KAccountSettings::loggedOut());
    EXPECT_FALSE(capture.contains("newpass"));
}

// The creation's login, or its refusal, answered once the screen was dismissed: no
// account changes, nothing is said and no retry is offered.
TEST_F(CreateAccountScreenTest, ALateReplyOfTheCreationChangesNoAccountAndSaysNothing) {
    struct Case {
        const char* name;
        const char* kind;
        int status;
    };
    // Status 0 leaves the reply as the fake would give it, just held back, so the middle case is a
    // login that succeeds too late. The other two would offer a retry if the screen were still up.
    const Case cases[] = {
        {"creation refused", "createAccount", 500},
        {"login accepted", "root", 0},
        {"login refused", "root", 401},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto calls = log->calls().size();
        present();
        const int id = fake->addFault({.kind = c.kind, .times = 1, .status = c.status, .hold = true});
        // Each round needs a name and an address of its own, because the two login cases do create
        // their accounts before the login is held.
        const auto n = std::to_string(round++);
        fill("newbie" + n, "new" + n + "@example.com");
        // In the login cases the creation has already gone through when this is met, so the screen
        // is dismissed between the two requests of one creation.
        ASSERT_TRUE(waitFor([&] { return fake->heldCount() == 1; }));
        root->dismissViewController(false);
        driver.settle();
        fake->release();
        ASSERT_TRUE(waitFor([] { return platform::HttpActivity::inFlight() == 0; }));
        // Pumps for the full time to let a handler that should stay quiet show itself; a retry
        // question would turn up in alert() below.
        waitFor([] { return false; }, std::chrono::milliseconds(100));
        driver.settle();
        fake->removeFault(id);
        EXPECT_EQ(alert(), "");
        EXPECT_EQ(log->calls().size(), calls);
        EXPECT_EQ(KAccountSettings::Username(), std::optional<std::string>("user1"));
    }
}

TEST_F(CreateAccountScreenTest, CancelReenablesTheFormAndACaseOnlyDifferenceWipesNothing) {
    auto screen = present();
    // Once raised, the layout stays raised after the keyboard goes.
    ASSERT_TRUE(screen->createEmailView->textfield->becomeFirstResponder());
    driver.settle();
    // Focus on a field raises the layout and puts the create button in slot 2. The same slot is
    // expected after the keyboard has gone.
    EXPECT_EQ(screen->createSubmitButton->frame(), screen->getRect(2));
    screen->resignKeyBoard();
    driver.settle();
    EXPECT_FALSE(screen->createEmailView->textfield->isFirstResponder());
    EXPECT_EQ(screen->createSubmitButton->frame(), screen->getRect(2));
    EXPECT_EQ(screen->logoView->alpha(), 0);

    Fault refused;
    refused.kind = "createAccount";
    // Used once, so the second try below reaches the service, and "someone" is still free because
    // the first creation was refused.
    refused.times = 1;
    refused.status = 503;
    fake->addFault(refused);
    fill("someone");
    ASSERT_TRUE(waitForAlert());
    ASSERT_TRUE(driver.answerAlert("Cancel"));
    // Waits for the title instead of checking it at once, since the form may be enabled again some
    // time after the alert was answered.
    ASSERT_TRUE(waitFor([&] {
        driver.settle();
        return screen->createSubmitButton->currentTitle() == "Create account";
    }));
    EXPECT_TRUE(screen->createSubmitButton->userInteractionEnabled);
    EXPECT_TRUE(screen->createPasswordView->textfield->userInteractionEnabled);

    // The stored name differs from the new one only in letter case.
    KAccountSettings::SetUsername(std::string("SOMEONE"));
    // The form still holds what was typed before the cancel, so the tap sends the same name,
    // address and password again.
    ASSERT_TRUE(driver.tap("Create account"));
    driver.answerAlert("Ok");
    ASSERT_TRUE(waitForCalls(2));
    driver.settle();
    // The missing HANDLE_NEW_USER is the point here. A reset would come first in the list, so
    // comparing the whole list would show it.
    EXPECT_EQ(log->calls(), (Calls{"SETUPVIEWS:someone", "receiveFile:someone"}));
}

}  // namespace
