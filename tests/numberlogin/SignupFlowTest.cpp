// The phone sign-up flow through the UI test driver, against the fake service: the
// password reset of the login screen, the brand links, the country picker, the
// phone-number, verification-code and sign-up data screens with their error tables,
// and the whole road from the login screen to the application shell's devices.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/KAccountSettings.h"
#include "client/KAnalytics.h"
#include "client/KFTP.h"
#include "client/Whitelabel.h"
#include "numberlogin/LinksService.h"
#include "numberlogin/LoginViewController.h"
#include "numberlogin/PhoneFlowScreens.h"
#include "numberlogin/Recorders.h"
#include "numberlogin/SignupNavigationController.h"
#include "platform/Device.h"
#include "platform/Environment.h"
#include "platform/Http.h"
#include "platform/Log.h"
#include "platform/ui/Alerts.h"
#include "platform/ui/Driver.h"
#include "platform/ui/Window.h"
#include "support/ServiceFixture.h"
#include "viewcontrollers/KAppDelegate.h"

using namespace kavlo;
using fakeservice::Fault;
using fakeservice::Host;
using testsupport::CallLog;

namespace {

// The attributes must match as a whole: an event with one more or one fewer does not count. The
// search covers all that the shared Reporting holds, so a test that repeats an event has to clear
// it between rounds.
bool hasEvent(const std::string& kind, const std::string& name, const std::map<std::string, std::string>& attributes) {
    for (const auto& e : platform::Reporting::shared().events())
        if (e.kind == kind && e.name == name && e.attributes == attributes) return true;
    return false;
}

// Holds the screens in layers: an empty root in a window, the login screen presented on it, and
// the sign-up container presented on the login screen. The open helpers build on each other,
// number screen, code screen, data screen, and each leaves its screen in front for the test to
// continue from.
class SignupFlowTest : public testsupport::ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        // Makes Norway the preset country, so "99887766" typed in a test goes out as 004799887766.
        platform::Locale::setIdentifier("nb_NO");
        KFTP::instance().setContext(ctx);
        fake->setPhoneNumber(testsupport::kUser, "004712345678");
        fake->setEmail(testsupport::kUser, "a@b.c");
        log = std::make_shared<CallLog>();
        delegate = std::make_shared<testsupport::RecordingLoginDelegate>(log);
        window = std::make_shared<ui::Window>();
        window->makeKeyAndVisible();
        root = std::make_shared<ui::ViewController>();
        // A bare controller below the login screen. Dismissing from it removes the login screen
        // and whatever is presented above, which is how the tests with several rounds start again.
        window->setRootViewController(root);
        driver.settle();
    }
    void TearDown() override {
        // Alerts and locale are shared by the whole process; left alone they would reach the next
        // test.
        ui::AlertCenter::shared().clear();
        platform::Locale::setIdentifier("en_US");
        ServiceFixture::TearDown();
    }

    LoginViewController::Ptr presentLogin() {
        // Makes a new screen on each call and replaces the member. A test that calls this again
        // first dismisses the old one from root.
        login = LoginViewController::create();
        login->loginDelegate = delegate;
        root->presentViewController(login, false);
        driver.settle();
        return login;
    }
    // The login screen, then "Register a new user": the phone-number screen.
    std::shared_ptr<FindNumberViewController> openSignup(bool presentFirst = true) {
        // With false the login screen already in front is kept, as needed when one of its requests
        // is still held at the service.
        if (presentFirst) presentLogin();
        EXPECT_TRUE(driver.tap("Register a new user")) << driver.lastError();
        driver.settle();
        container = std::dynamic_pointer_cast<SignupNavigationController>(login->presentedViewController());
        // Googletest allows ASSERT only in functions returning void, so the helper records the
        // failure and returns null for the caller to check.
        EXPECT_TRUE(container);
        return container ? std::dynamic_pointer_cast<FindNumberViewController>(container->topViewController())
                         : nullptr;
    }
    // Number, 404, verify: the verification-code screen.
    std::shared_ptr<ValidateCodeViewController> openCodeScreen(const std::string& typed = "99887766",
                                                               bool presentFirst = true) {
        // The typed number must belong to no account. The lookup then answers 404 and the screen
        // goes on to ask for a code; a known number would lead back to the login screen and the
        // wait below would run out.
        openSignup(presentFirst);
        EXPECT_TRUE(driver.type("Mobile number", typed)) << driver.lastError();
        EXPECT_TRUE(driver.tap("Next")) << driver.lastError();
        // Each poll settles the driver first, so that work waiting for the main loop is done
        // before the top screen is looked at.
        EXPECT_TRUE(waitFor([&] {
            driver.settle();
            return std::dynamic_pointer_cast<ValidateCodeViewController>(container->topViewController()) != nullptr;
        }));
        driver.settle();
        return std::dynamic_pointer_cast<ValidateCodeViewController>(container->topViewController());
    }
    // The code the fake sent, typed and accepted: the sign-up data screen.
    std::shared_ptr<SignupViewController> openDataScreen(const std::string& typed = "99887766",
                                                         bool presentFirst = true) {
        auto code = openCodeScreen(typed, presentFirst);
        if (!code) return nullptr;
        // The fake keeps the code it sent under the verification id that the code screen got with
        // the reply, so no code is fixed in the tests.
        const std::string sent = fake->verificationCode(code->verificationId.value_or("")).value_or("");
        // Split as the screen has it: "123456" becomes "123" and "456". The code needs at least
        // three characters, since substr(3) throws on a shorter string.
        code->codeField1.lock()->text = sent.substr(0, 3);
        code->codeField2.lock()->text = sent.substr(3);
        EXPECT_TRUE(driver.tap("Next")) << driver.lastError();
        EXPECT_TRUE(waitFor([&] {
            driver.settle();
            return std::dynamic_pointer_cast<SignupViewController>(container->topViewController()) != nullptr;
        }));
        driver.settle();
        return std::dynamic_pointer_cast<SignupViewController>(container->topViewController());
    }

    // The visible alert as "title / message", "" when none shows.
    std::string alert() {
        auto a = ui::AlertCenter::shared().visible();
        // An alert with no title still gives " / " and its message, which is what the error tables
        // expect. The separator also keeps any visible alert apart from "", the sign for none.
        return a ? a->alertTitle() + " / " + a->alertMessage() : "";
    }
    // Waits for an alert, answers it and tells what it said.
    std::string nextAlert() {
        // If no alert comes in time the result is "", so the caller's comparison fails and shows
        // the text that was expected.
        if (!waitFor([&] {
                driver.settle();
                return !alert().empty();
            }))
            return "";
        // Read before the button is tapped, since afterwards this alert is no longer the visible
        // one. Tapping it away matters: left open, it would be taken for the next case's answer.
        std::string said = alert();
        ui::AlertCenter::shared().visible()->tapButton(0);
        driver.settle();
        return said;
    }
    std::size_t count(Host host, const std::string& kind) {
        std::size_t n = 0;
        // The comparison adds 1 or 0. The requests are those since the last clearRequests(), over
        // all rounds of a test that does not clear them.
        for (const auto& r : fake->requests(host)) n += r.kind == kind;
        return n;
    }

    // Shared with the delegate. An empty log at the end shows that the application was told
    // nothing.
    std::shared_ptr<CallLog> log;
    std::shared_ptr<testsupport::RecordingLoginDelegate> delegate;
    std::shared_ptr<ui::Window> window;
    ui::ViewControllerPtr root;
    LoginViewController::Ptr login;
    // Set by openSignup() and kept after the container is dismissed, so a test can still count the
    // screens on its stack.
    SignupNavigationController::Ptr container;
    ui::Driver driver;
};

// ---- password reset ----

TEST_F(SignupFlowTest, PasswordResetSendsItsGetWithoutCredentialsAndTellsTheOutcome) {
    // Each row makes the service answer the same reset in another way and gives the alert that
    // must follow.
    presentLogin();
    struct Case {
        Fault fault;
        const char* alert;
    };
    // The common part of the faults. The path ends in a wildcard because the address typed by the
    // user is its last piece.
    const Fault reset{.host = Host::PublicApi, .path = "/opin/public/forgot_password/*"};
    // Copies the common fault and fills in the answer. A dropped connection has no status, hence
    // with(0, true).
    auto with = [&](int status, bool drop = false) {
        Fault f = reset;
        f.status = status;
        f.drop = drop;
        f.body = "{}";
        f.contentType = "application/json";
        return f;
    };
    // Only 404 has a text of its own. A 401 is reported like a 500, and so is a lost connection.
    const Case cases[] = {
        {with(200), "Email sent! / "},
        {with(404), "No such email registered / "},
        {with(500), "There was a problem / The server could not perform the request"},
        {with(401), "There was a problem / The server could not perform the request"},
        {with(0, true), "There was a problem / The server could not perform the request"},
    };
    for (const auto& c : cases) {
        // Faults and requests are cleared for each row, so that the answer and sent[0] below
        // belong to this row.
        fake->clearFaults();
        fake->clearRequests();
        fake->addFault(c.fault);
        ASSERT_TRUE(driver.tap("Forgot password?")) << driver.lastError();
        auto dialog = ui::AlertCenter::shared().visible();
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->alertTitle(), "Forgot password?");
        ASSERT_EQ(dialog->alertTextFields().size(), 1u);
        EXPECT_EQ(dialog->alertTextFields()[0]->placeholder, "Enter email");
        EXPECT_EQ(dialog->alertTextFields()[0]->keyboardType, ui::KeyboardType::EmailAddress);
        ASSERT_TRUE(driver.typeInAlert(1, "a+b@x.c")) << driver.lastError();
        ASSERT_TRUE(driver.answerAlert("Send")) << driver.lastError();
        EXPECT_EQ(nextAlert(), c.alert);
        auto sent = fake->requests(Host::PublicApi);
        // A dropped connection may be tried again by the session; each try is the same request.
        ASSERT_FALSE(sent.empty());
        if (!c.fault.drop) {
            ASSERT_EQ(sent.size(), 1u);
        }
        EXPECT_EQ(sent[0].method, "GET");
        // The at sign escaped, the plus sign as typed; an account is stored, yet no credentials go.
        EXPECT_EQ(sent[0].target, "/opin/public/forgot_password/a+b%40x.c");
        EXPECT_EQ(sent[0].header("User-Agent"), KAccountSettings::UserAgent());
        EXPECT_FALSE(sent[0].hasHeader("Authorization"));
    }
    // A reset is not a login: no outcome may reach the application delegate.
    EXPECT_TRUE(log->calls().empty());
}

TEST_F(SignupFlowTest, PasswordResetCancelSendsNothingInEitherDialog) {
    // One version from each side of the change in dialogs; below 8 the reset asks through an
    // AlertView.
    for (const char* version : {"8.1", "7.1"}) {
        platform::Device::setSystemVersion(version);
        presentLogin();
        ASSERT_TRUE(driver.tap("Forgot password?"));
        ASSERT_TRUE(ui::AlertCenter::shared().visible());
        ASSERT_TRUE(driver.answerAlert("Cancel"));
        driver.settle();
        EXPECT_TRUE(alert().empty()) << version;
        // Takes the first round's login screen away, so the second can be presented on root.
        root->dismissViewController(false);
        driver.settle();
    }
    // Nothing is cleared between the rounds, so this covers both versions.
    EXPECT_TRUE(fake->requests(Host::PublicApi).empty());
}

TEST_F(SignupFlowTest, PasswordResetBefore8IsAnAlertViewRecognisedByItsTag) {
    platform::Device::setSystemVersion("7.1");
    fake->addFault({.host = Host::PublicApi, .path = "/opin/public/forgot_password/*", .status = 200, .body = "{}"});
    presentLogin();
    ASSERT_TRUE(driver.tap("Forgot password?"));
    // The cast succeeds only for the older AlertView, so it also proves which dialog was chosen.
    auto view = std::dynamic_pointer_cast<ui::AlertView>(ui::AlertCenter::shared().visible());
    ASSERT_TRUE(view);
    EXPECT_EQ(view->tag, LoginViewController::kForgotPasswordTag);
    EXPECT_EQ(view->alertMessage(), "Enter email");
    EXPECT_EQ(view->alertViewStyle(), ui::AlertViewStyle::PlainTextInput);
    // Another alert view's "Send" is not the reset's.
    view->tag = 1;
    view->textFieldAtIndex(0)->text = "a@b.c";
    // Calls the handler directly, as if "Send" were pressed in an alert with tag 1. The proof that
    // nothing was sent is the single request counted at the end; a reaction here would make it
    // two.
    login->alertViewClickedButton(*view, 1);
    // The real tag is put back, otherwise the answer below would be ignored in the same way.
    view->tag = LoginViewController::kForgotPasswordTag;
    ASSERT_TRUE(ui::AlertCenter::shared().answer(1, "a@b.c"));
    EXPECT_EQ(nextAlert(), "Email sent! / ");
    ASSERT_EQ(fake->requests(Host::PublicApi).size(), 1u);
    // The at sign goes out as %40 from this dialog too.
    EXPECT_EQ(fake->requests(Host::PublicApi)[0].target, "/opin/public/forgot_password/a%40b.c");
}

// ---- brand links ----

TEST_F(SignupFlowTest, TermsAddressIsTheEditionsAtOnceAndTheServicesLater) {
    // The address built into the edition, expected first in each row.
    const std::string fallback = Whitelabel::HomeUrl() + "/terms";
    const std::string brand = Whitelabel::brand();
    // No fault means the fake's own reply. The addresses are those reported, in order, and failure
    // is the status given to the error callback, empty if it must not be called.
    struct Case {
        std::optional<Fault> fault;
        std::vector<std::string> addresses;
        std::optional<int> failure;
    };
    const Fault links{.host = Host::Web, .path = "/rest/info/linksByBrand/*", .contentType = "application/json"};
    auto reply = [&](int status, std::string body) {
        Fault f = links;
        f.status = status;
        f.body = std::move(body);
        return f;
    };
    Fault dropped = links;
    dropped.drop = true;
    // A 200 whose termsURL is a number, or whose body is no JSON, is not a failure: the edition's
    // address is reported a second time. A 404 ends with one address and its status, and a lost
    // connection is reported as 400.
    const Case cases[] = {
        {std::nullopt, {fallback, url(Host::Web) + "/terms/" + brand}, std::nullopt},
        {reply(200, R"({"termsURL": 5})"), {fallback, fallback}, std::nullopt},
        {reply(200, "not json"), {fallback, fallback}, std::nullopt},
        {reply(404, "{}"), {fallback}, 404},
        {dropped, {fallback}, 400},
    };
    // The lookup has to work with no user stored.
    KAccountSettings::SetUsername(std::nullopt);
    for (const auto& c : cases) {
        fake->clearFaults();
        fake->clearRequests();
        if (c.fault) fake->addFault(*c.fault);
        // The callbacks copy these shared pointers, so one that comes after the test has returned
        // on a failed assertion still writes to living memory.
        auto addresses = std::make_shared<std::vector<std::string>>();
        auto failure = std::make_shared<std::optional<int>>();
        auto ended = std::make_shared<std::atomic<bool>>(false);
        auto mu = std::make_shared<std::mutex>();
        LinksService::getTermsUrl(
            brand,
            [=](const std::string& address) {
                std::lock_guard lock(*mu);
                addresses->push_back(address);
                // The first address comes at once and is not the end. The second one ends a lookup
                // that got a usable reply; otherwise the error callback does.
                if (addresses->size() == 2) *ended = true;
            },
            [=](int status) {
                std::lock_guard lock(*mu);
                *failure = status;
                *ended = true;
            });
        {
            // The lock must be gone before the wait below. The callbacks take the same mutex, so
            // holding it would keep them from ever setting ended.
            std::lock_guard lock(*mu);
            ASSERT_EQ(addresses->size(), 1u);  // before anything was sent
        }
        ASSERT_TRUE(waitFor([&] { return ended->load(); }));
        std::lock_guard lock(*mu);
        EXPECT_EQ(*addresses, c.addresses);
        EXPECT_EQ(*failure, c.failure);
        auto sent = fake->requests(Host::Web);
        ASSERT_FALSE(sent.empty());
        if (!c.fault || !c.fault->drop) {
            ASSERT_EQ(sent.size(), 1u);
        }
        // The brand is part of the path and the key goes in the query, not in a header.
        EXPECT_EQ(sent[0].target, "/rest/info/linksByBrand/" + brand + "?APIKEY=" + testsupport::kLinksKey);
        EXPECT_FALSE(sent[0].hasHeader("Authorization"));
    }
}

// ---- country picker ----

TEST_F(SignupFlowTest, PickerFiltersWithoutRegardToCaseAndReportsTheChosenCountry) {
    // English names are needed, as the test searches for "Norway".
    platform::Locale::setIdentifier("en_US");
    // Started before the picker opens, so that it catches the log line of each opening.
    platform::log::Capture capture;
    auto screen = openSignup();
    ASSERT_TRUE(screen);
    // Typed before the country is chosen, to show further down that the choice leaves the number
    // alone.
    ASSERT_TRUE(driver.type("Mobile number", "99887766"));
    screen->showCountryCodeSelector();
    driver.settle();
    auto navigation = std::dynamic_pointer_cast<ui::NavigationController>(container->presentedViewController());
    ASSERT_TRUE(navigation);
    auto picker = std::dynamic_pointer_cast<PhoneCountryCodeViewController>(navigation->topViewController());
    ASSERT_TRUE(picker);
    // The cast gives the address of the screen's delegate part, which can differ from the address
    // of the screen itself.
    EXPECT_EQ(picker->delegate.get(), static_cast<PhoneCountryCodeDelegate*>(screen.get()));
    EXPECT_EQ(picker->searchBar->placeholder, "Search");
    EXPECT_EQ(picker->navigationItem().titleView, picker->searchBar);
    EXPECT_EQ(picker->shown(), PhoneCountryCodeManager::allCountries());
    EXPECT_EQ(picker->supportedInterfaceOrientations(), ui::OrientationMask::Portrait);

    auto names = [&] {
        std::vector<std::string> out;
        for (const auto& c : picker->shown()) out.push_back(c.name);
        return out;
    };
    picker->searchBar->setText("nor", true);
    const auto lower = names();
    EXPECT_NE(std::find(lower.begin(), lower.end(), "Norway"), lower.end());
    picker->searchBar->setText("NOR", true);
    EXPECT_EQ(names(), lower);
    // The filter looks at names only: a dialling code finds nothing.
    picker->searchBar->setText("47", true);
    EXPECT_TRUE(names().empty());
    // A space is searched for as it is and not trimmed away. The check for a non-empty list
    // belongs to it, since the loop would pass on no names at all.
    picker->searchBar->setText(" ", true);
    for (const auto& n : names()) EXPECT_NE(n.find(' '), std::string::npos) << n;
    EXPECT_FALSE(names().empty());
    // Emptying the search brings the whole list back.
    picker->searchBar->setText("", true);
    EXPECT_EQ(picker->shown().size(), picker->countries.size());

    // Chosen so that at least three countries match and row 2 exists.
    picker->searchBar->setText("an", true);
    ASSERT_GE(picker->shown().size(), 3u);
    // A copy, since the list closes with the picker while the country is compared until the end of
    // the test. Row 2 has to mean the third filtered country, for the cell's text as well as for
    // the selection.
    const PhoneCountryCode third = picker->shown()[2];
    auto row = std::dynamic_pointer_cast<PhoneCountryCodeTableviewCell>(
        picker->cellForRow(*picker->tableView(), ui::IndexPath{0, 2}));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->codeLabel.lock()->text(), "+" + third.phoneExtension);
    picker->didSelectRow(*picker->tableView(), ui::IndexPath{0, 2});
    driver.settle();
    // Selecting a row also closes the picker; the test does not dismiss it.
    EXPECT_FALSE(container->presentedViewController());
    EXPECT_EQ(screen->countryCode, third);
    EXPECT_EQ(screen->countryCodeLabel.lock()->text(), third.countryCode);
    EXPECT_EQ(screen->numberPrefixLabel.lock()->text(), "+" + third.phoneExtension);
    EXPECT_EQ(screen->phoneNumberField.lock()->text, "99887766");

    // Cancel reports nothing; the chosen country stays.
    screen->showCountryCodeSelector();
    driver.settle();
    ASSERT_TRUE(driver.tap("Cancel")) << driver.lastError();
    driver.settle();
    EXPECT_FALSE(container->presentedViewController());
    EXPECT_EQ(screen->countryCode, third);
    std::size_t views = 0;
    // Counts the matching lines, adding 1 or 0 for each.
    for (const auto& line : capture.lines())
        views +=
            line.find(std::string("Registered screen name: ") + ScreenName::SignupCountryCode) != std::string::npos;
    // One for each opening. Going back to the number screen, by choice or by "Cancel", must not
    // add another.
    EXPECT_EQ(views, 2u);
}

// ---- phone-number screen ----

TEST_F(SignupFlowTest, PhoneNumberScreenErrorTable) {
    // Goes through what can stop the number screen, first in the field, then in the lookup, then
    // in the request for a code. After each row the same screen must be ready for another try.
    auto screen = openSignup();
    ASSERT_TRUE(screen);
    EXPECT_TRUE(driver.shows("Welcome to " + Whitelabel::ShortName()));
    EXPECT_EQ(screen->countryCodeLabel.lock()->text(), "NO");
    EXPECT_EQ(screen->numberPrefixLabel.lock()->text(), "+47");
    struct Case {
        // Lookups are "find" requests and verifies are "verify" requests, so a row also shows how
        // far the attempt came.
        const char* typed;
        std::optional<Fault> fault;
        const char* message;
        std::size_t lookups, verifies;
        bool dropped = false;  // the session may try a dropped request again
    };
    // An empty, a short and a spaced number are refused on the device, with no request. A lookup
    // answered 400 or cut off also reads "Invalid phone number", while 500 shows its status. In
    // the last two rows the lookup finds no account, so the code is asked for; a 200 with "{}"
    // still counts as an error, because the reply carries nothing to go on with.
    const Case cases[] = {
        {"", std::nullopt, "Invalid phone number", 0, 0},
        {"12", std::nullopt, "Invalid phone number", 0, 0},
        {"998 877", std::nullopt, "Invalid phone number", 0, 0},
        {"99887766", Fault{.host = Host::PublicApi, .kind = "find", .status = 400}, "Invalid phone number", 1, 0},
        {"99887766", Fault{.host = Host::PublicApi, .kind = "find", .drop = true}, "Invalid phone number", 1, 0, true},
        {"99887766", Fault{.host = Host::PublicApi, .kind = "find", .status = 500}, "An error occurred: [500]", 1, 0},
        {"99887766", Fault{.host = Host::PublicApi, .kind = "verify", .status = 400}, "An error occurred: [400]", 1, 1},
        {"99887766", Fault{.host = Host::PublicApi, .kind = "verify", .status = 200, .body = "{}"},
         "An error occurred: [200]", 1, 1},
    };
    for (const auto& c : cases) {
        fake->clearFaults();
        fake->clearRequests();
        if (c.fault) fake->addFault(*c.fault);
        // For the empty row the result of replaceText does not matter; the next line empties the
        // field directly.
        ASSERT_TRUE(driver.replaceText("Mobile number", c.typed) || std::string(c.typed).empty());
        if (std::string(c.typed).empty()) screen->phoneNumberField.lock()->text.clear();
        ASSERT_TRUE(driver.tap("Next"));
        EXPECT_EQ(nextAlert(), std::string(" / ") + c.message) << c.typed;
        if (c.dropped) {
            EXPECT_GE(count(Host::PublicApi, "find"), c.lookups);
        } else {
            EXPECT_EQ(count(Host::PublicApi, "find"), c.lookups) << c.typed;
        }
        EXPECT_EQ(count(Host::PublicApi, "verify"), c.verifies) << c.typed;
        // The button must have its title back and accept taps, and the typed text must still be
        // there to correct.
        auto next = screen->nextBtn.lock();
        EXPECT_EQ(next->titleForState(), "Next");
        EXPECT_TRUE(next->userInteractionEnabled);
        EXPECT_EQ(screen->phoneNumberField.lock()->text, c.typed);
    }
    // None of the rows may have pushed another screen.
    EXPECT_EQ(container->topViewController(), screen);
}

TEST_F(SignupFlowTest, KnownNumberFillsTheLoginFieldAndSendsNoSms) {
    // The number of the stored account needs no sign-up, so the flow hands it to the login screen
    // and closes.
    auto screen = openSignup();
    ASSERT_TRUE(driver.type("Mobile number", "12345678"));
    ASSERT_TRUE(driver.tap("Next"));
    // Looked at right after the tap, before the driver settles: while the lookup is on its way the
    // button says so and takes no second tap.
    EXPECT_EQ(screen->nextBtn.lock()->titleForState(), "Loading...");
    EXPECT_FALSE(screen->nextBtn.lock()->userInteractionEnabled);
    // The container closing is the sign that the number was recognised.
    ASSERT_TRUE(waitFor([&] {
        driver.settle();
        return !login->presentedViewController();
    }));
    // Country prefix and typed number in the form with a plus sign, not in the 0047 form that the
    // service knows.
    EXPECT_EQ(login->usernameField.lock()->text, "+4712345678");
    // Only the name is filled in; the password is left to the user.
    EXPECT_TRUE(login->passwordField.lock()->text.empty());
    EXPECT_EQ(count(Host::PublicApi, "verify"), 0u);
    EXPECT_TRUE(driver.shows("Log In"));
}

TEST_F(SignupFlowTest, NumberEndingInHashReachesTheServiceEscaped) {
    auto screen = openSignup();
    ASSERT_TRUE(driver.type("Mobile number", "123#"));
    ASSERT_TRUE(driver.tap("Next"));
    // No account has this number, so the lookup is followed by the request for a code. Once that
    // has arrived, both requests can be examined.
    ASSERT_TRUE(waitFor([&] { return count(Host::PublicApi, "verify") == 1; }));
    auto sent = fake->requests(Host::PublicApi);
    ASSERT_EQ(sent.size(), 2u);
    // The "#" is part of the number, not the start of a fragment: the brand still goes.
    EXPECT_EQ(sent[0].target, "/opin/public/phone/find/0047123%23?brand=" + Whitelabel::brand());
    // The target is what was sent, with %23, and the path is what the service reads from it.
    // Unescaped, the "#" would have cut off the rest of the address.
    EXPECT_EQ(sent[0].path, "/opin/public/phone/find/0047123#");
    EXPECT_EQ(sent[1].path, "/opin/public/phone/verify/0047123#");
}

// Checks that the number screen makes room for the keyboard and later returns to exactly the
// distances it started with.
TEST_F(SignupFlowTest, KeyboardOfAFieldMovesTheFormAndBack) {
    auto screen = openSignup();
    // The window's own keyboard: 216 points along the bottom of a 568-point screen.
    ASSERT_TRUE(screen->phoneNumberField.lock()->becomeFirstResponder());
    driver.settle();
    // All three distances shrink while the keyboard is up: 280 to 146, 40 to 20 and 14 to 6.
    EXPECT_EQ(screen->topSpaceConstraint.lock()->constant(), 146);
    EXPECT_EQ(screen->descConstraint.lock()->constant(), 20);
    EXPECT_EQ(screen->titleConstraint.lock()->constant(), 6);
    // The resting values must come back exactly; a remainder would add up each time the keyboard
    // opens.
    screen->dismissKeyboard();
    driver.settle();
    EXPECT_EQ(screen->topSpaceConstraint.lock()->constant(), 280);
    EXPECT_EQ(screen->descConstraint.lock()->constant(), 40);
    EXPECT_EQ(screen->titleConstraint.lock()->constant(), 14);
}

TEST_F(SignupFlowTest, AlreadyAUserReturnsToTheLoginScreenFromEveryScreen) {
    // The depth is the number of screens pushed after the number screen: 0 is the number screen
    // itself, 1 the code screen, 2 the data screen. The stack therefore holds depth + 1 screens.
    for (int depth = 0; depth < 3; ++depth) {
        fake->clearRequests();
        if (depth == 0) openSignup();
        if (depth == 1) openCodeScreen();
        if (depth == 2) openDataScreen();
        ASSERT_TRUE(container);
        ASSERT_EQ(container->viewControllers().size(), static_cast<std::size_t>(depth + 1));
        // The same button has to close the whole container from each of them, not just step back
        // by one.
        ASSERT_TRUE(driver.tap("I am already a user")) << driver.lastError();
        driver.settle();
        EXPECT_FALSE(login->presentedViewController()) << depth;
        EXPECT_TRUE(driver.shows("Log In"));
        // The next round presents a login screen of its own, so this one has to go first.
        root->dismissViewController(false);
        driver.settle();
    }
    // Leaving by this button is not a cancelled validation, even from the code screen; only
    // "Cancel" there records the event.
    EXPECT_FALSE(hasEvent("event", "Cancel code validation", {{"Number", "004799887766"}}));
}

// ---- verification-code screen ----

TEST_F(SignupFlowTest, CodeFieldsTakeThreeCharactersAndMoveOn) {
    // Follows the two half-code fields key by key: what they accept, when the focus moves, and
    // that a code that is too short stays on the device.
    auto screen = openCodeScreen();
    ASSERT_TRUE(screen);
    // Kept in the 0047 form for the service, while the text on the screen shows it with +47.
    EXPECT_EQ(screen->phoneNumber, std::optional<std::string>("004799887766"));
    EXPECT_TRUE(driver.shows("Please enter the verification code sent by SMS to +4799887766"));
    auto first = screen->codeField1.lock();
    auto second = screen->codeField2.lock();
    // The code can be typed at once, with no tap into the field.
    EXPECT_TRUE(first->isFirstResponder());
    EXPECT_TRUE(first->insertText("1"));
    EXPECT_FALSE(first->insertText("2345"));  // a paste past 3 is refused whole
    EXPECT_EQ(first->text, "1");
    // Two characters are in, so the focus must not move yet.
    EXPECT_TRUE(first->insertText("2"));
    EXPECT_TRUE(first->isFirstResponder());
    // The field now holds "12" and an accented letter: five bytes and four code points, but three
    // characters. Counting either of the others would refuse the letter or move on too early.
    EXPECT_TRUE(first->insertText("e\xCC\x81"));  // one character of two code points
    EXPECT_TRUE(second->isFirstResponder());
    // A full field refuses more, even when it is addressed directly after the focus has left it.
    EXPECT_FALSE(first->insertText("4"));
    // Deleting must still work in a full field, or a wrong digit could not be corrected.
    EXPECT_TRUE(first->deleteBackward());
    // Five characters: refused without a request.
    first->text = "123";
    second->text = "45";
    ASSERT_TRUE(driver.tap("Next"));
    EXPECT_EQ(nextAlert(), " / Invalid code. Try again!");
    // The length of both halves together, 3 + 2, is checked before anything is sent.
    EXPECT_EQ(count(Host::PublicApi, "validateCode"), 0u);
    EXPECT_EQ(screen->nextBtn.lock()->titleForState(), "Next");
}

TEST_F(SignupFlowTest, RefusedCodeAlertsAndRecordsTheNumberThenCancelGoesBack) {
    // A lost connection and a wrong code have to look the same to the user, and the code screen
    // has to remain usable after both.
    auto screen = openCodeScreen();
    ASSERT_TRUE(screen);
    for (Fault f : {Fault{.host = Host::PublicApi, .kind = "validateCode", .times = 1, .drop = true}}) {
        // Applies once, so the next tap reaches the fake's own check of the code.
        fake->addFault(f);
        screen->codeField1.lock()->text = "000";
        screen->codeField2.lock()->text = "000";
        ASSERT_TRUE(driver.tap("Next"));
        EXPECT_EQ(nextAlert(), " / Invalid code. Try again!");
    }
    // A wrong code.
    ASSERT_TRUE(driver.tap("Next"));
    EXPECT_EQ(nextAlert(), " / Invalid code. Try again!");
    // At least one request for each tap; the dropped one may have been repeated.
    EXPECT_GE(count(Host::PublicApi, "validateCode"), 2u);
    // Waited for, since the event need not be recorded yet when the alert shows.
    EXPECT_TRUE(waitFor([&] { return hasEvent("event", "Invalid code validation", {{"Number", "004799887766"}}); }));
    EXPECT_EQ(screen->codeField1.lock()->text, "000");
    EXPECT_TRUE(screen->nextBtn.lock()->userInteractionEnabled);
    ASSERT_TRUE(driver.tap("Cancel"));
    driver.settle();
    EXPECT_TRUE(hasEvent("event", "Cancel code validation", {{"Number", "004799887766"}}));
    // "Cancel" takes back one screen, from the code screen to the number screen, and leaves the
    // container open.
    EXPECT_EQ(container->viewControllers().size(), 1u);
    EXPECT_TRUE(driver.shows("Next"));
}

// ---- sign-up data screen ----

TEST_F(SignupFlowTest, SignupDataErrorTable) {
    // First the three checks made on the device, then the refusals of the service. No row leaves
    // the data screen.
    auto screen = openDataScreen();
    ASSERT_TRUE(screen);
    EXPECT_EQ(container->viewControllers().size(), 3u);
    // Here focused is the field that must get the focus after a check on the device, null if the
    // service refused. The event is the message recorded for a refusal, and it also marks the rows
    // that send a request.
    struct Case {
        const char *name, *email, *password;
        std::optional<Fault> fault;
        const char* message;
        std::shared_ptr<ui::TextField> focused;
        std::optional<std::string> event;
    };
    // Locked once and kept, because the rows point to these fields.
    auto name = screen->nameField.lock(), email = screen->emailField.lock(), password = screen->passwordField.lock();
    const Case cases[] = {
        {"", "bad", "secret", std::nullopt, "Name required", name, std::nullopt},
        {" ", "a+b@x.com", "secret", std::nullopt, "Invalid email", email, std::nullopt},
        {"Kari", "kari@x.no", "1234e\xCC\x81", std::nullopt, "Password too short. Must be 6 characters or more",
         password, std::nullopt},
        {"Kari", "a@b.c", "123456", std::nullopt, "Email already in use", nullptr, "Email already in use"},
        {"Kari", "kari@x.no", "123456", Fault{.host = Host::PublicApi, .kind = "signup", .status = 500},
         "An error occurred: [500]", nullptr, "An error occurred: 500"},
        {"Kari", "kari@x.no", "123456", Fault{.host = Host::PublicApi, .kind = "signup", .drop = true},
         "An error occurred: [400]", nullptr, "An error occurred: 400"},
    };
    std::size_t sent = 0;
    for (const auto& c : cases) {
        fake->clearFaults();
        if (c.fault) fake->addFault(*c.fault);
        // Otherwise an event of an earlier row could satisfy the check for this one.
        platform::Reporting::shared().clear();
        name->text = c.name;
        email->text = c.email;
        password->text = c.password;
        screen->signup();
        if (c.focused) {
            EXPECT_TRUE(c.focused->isFirstResponder()) << c.message;
        }
        EXPECT_EQ(nextAlert(), std::string(" / ") + c.message);
        // The running total grows only for rows that reach the service: 0, 0, 0, 1, 2, 3. The last
        // row loses its connection and still counts once, so a sign-up must not be sent again by
        // itself.
        sent += c.event.has_value();
        EXPECT_EQ(count(Host::PublicApi, "signup"), sent) << c.message;
        if (c.event) {
            // Recorded on the reply's queue after the alert was handed to the main loop.
            EXPECT_TRUE(waitFor([&] {
                return hasEvent("signup", "Phone", {{"success", "NO"}, {"Error message", *c.event}});
            })) << c.message;
        }
        EXPECT_EQ(screen->signupBtn.lock()->titleForState(), "Start");
        EXPECT_TRUE(screen->signupBtn.lock()->userInteractionEnabled);
        // What was typed stays after an error, so only the wrong part has to be changed.
        EXPECT_EQ(email->text, c.email);
    }
    // No failed sign-up may reach the application delegate.
    EXPECT_TRUE(log->calls().empty());
}

TEST_F(SignupFlowTest, SignupDataScreenTermsReturnKeysAndKeyboard) {
    // Holds the links reply, so that the time before it can be examined.
    fake->addFault({.host = Host::Web, .path = "/rest/info/linksByBrand/*", .hold = true});
    auto screen = openDataScreen();
    ASSERT_TRUE(screen);
    EXPECT_TRUE(driver.shows("By signing up you are accepting our terms and conditions"));
    auto terms = screen->termsLabel.lock()->attributedText();
    ASSERT_TRUE(terms);
    // The position where the link starts within the sentence. The underline has to be there and
    // not at the beginning of the text.
    const auto at = terms->text.find("terms and conditions");
    EXPECT_TRUE(terms->attributesAt(at).underline);
    EXPECT_FALSE(terms->attributesAt(0).underline);
    // Before the links reply: the edition's address.
    EXPECT_EQ(screen->termsUrl, Whitelabel::HomeUrl() + "/terms");
    ASSERT_TRUE(driver.tap("terms and conditions") ||
                driver.tap("By signing up you are accepting our terms and conditions"))
        << driver.lastError();
    EXPECT_EQ(ui::AppUI::shared().openedURLs().back(), Whitelabel::HomeUrl() + "/terms");
    // The request must have arrived before it is released; otherwise there would be no held reply
    // to let go.
    ASSERT_TRUE(fake->waitForHeld(1, std::chrono::seconds(5)));
    fake->release();
    const std::string brands = url(Host::Web) + "/terms/" + Whitelabel::brand();
    ASSERT_TRUE(waitFor([&] { return screen->termsUrl == brands; }));
    // The address is read when the link is used, so the same link now opens the one from the
    // service.
    screen->showTerms();
    EXPECT_EQ(ui::AppUI::shared().openedURLs().back(), brands);

    // Return moves on, and in the password field starts the sign-up.
    ASSERT_TRUE(screen->nameField.lock()->becomeFirstResponder()) << driver.screen() << alert();
    driver.settle();
    // The form moves up from 160 to 46 while the keyboard is open.
    EXPECT_EQ(screen->topSpaceConstraint.lock()->constant(), 46);
    ASSERT_TRUE(screen->nameField.lock()->pressReturn());
    EXPECT_TRUE(screen->emailField.lock()->isFirstResponder());
    ASSERT_TRUE(screen->emailField.lock()->pressReturn());
    EXPECT_TRUE(screen->passwordField.lock()->isFirstResponder());
    ASSERT_TRUE(screen->passwordField.lock()->pressReturn());
    // Nothing was entered, so this alert proves that Return in the last field started the sign-up.
    EXPECT_EQ(nextAlert(), " / Name required");
    screen->dismissKeyboard();
    driver.settle();
    EXPECT_EQ(screen->topSpaceConstraint.lock()->constant(), 160);
}

// The login after a sign-up is the container's part. A data screen used elsewhere must create the
// account, stop there and be ready again.
TEST_F(SignupFlowTest, OutsideTheContainerASignupStartsNoLogin) {
    auto code = openCodeScreen();
    ASSERT_TRUE(code);
    // Taken while the code screen still has it. The code is then entered in the usual way, so that
    // the service holds the number as verified when the second screen signs up with this id.
    const std::string id = code->verificationId.value_or("");
    const std::string sent = fake->verificationCode(id).value_or("");
    code->codeField1.lock()->text = sent.substr(0, 3);
    code->codeField2.lock()->text = sent.substr(3);
    ASSERT_TRUE(driver.tap("Next"));
    ASSERT_TRUE(waitFor([&] {
        driver.settle();
        return container->viewControllers().size() == 3;
    }));
    // The same verified number, on a screen of its own.
    auto screen = SignupViewController::create();
    screen->verificationId = id;
    // A plain navigation controller in place of the sign-up container, so there is no login screen
    // to pass the new account to.
    auto holder = std::make_shared<ui::NavigationController>();
    holder->setViewControllers({screen});
    container->presentViewController(holder, false);
    driver.settle();
    screen->nameField.lock()->text = "Kari";
    screen->emailField.lock()->text = "kari@x.no";
    screen->passwordField.lock()->text = "secret";
    screen->signup();
    // The recorded success shows that the account was made; only then does it mean something that
    // no login follows.
    ASSERT_TRUE(waitFor([&] { return hasEvent("signup", "Phone", {{"success", "YES"}}); }));
    // The condition is never true, so this is a plain pause of 200 ms, in which a login started by
    // mistake would show itself.
    waitFor([] { return false; }, std::chrono::milliseconds(200));
    // The attempt ends there: the screen is not left waiting for a login that never comes.
    EXPECT_EQ(screen->signupBtn.lock()->titleForState(), "Start");
    EXPECT_TRUE(screen->signupBtn.lock()->userInteractionEnabled);
    // Logins go to the file system host, so no request there means that none was tried.
    EXPECT_TRUE(fake->requests(Host::FileSystem).empty());
}

// ---- attempts ----

// A login held at the service while the person starts another attempt ("Register a new
// user", and the sign-up that signs the new account in), or signs in meanwhile: its late
// reply, accepted or refused, changes no account and says nothing; the login screen can
// be used again.
TEST_F(SignupFlowTest, ALateReplyOfAnEarlierAttemptChangesNoAccountAndSaysNothing) {
    struct Case {
        const char* name;
        int status;   // of the held login, 0: accepted
        bool signUp;  // the sign-up is gone through to its sign-in
    };
    const Case cases[] = {
        {"accepted, after a sign-up signed a new user in", 0, true},
        {"refused, after a sign-up signed a new user in", 401, true},
        {"refused, while the sign-up is open", 401, false},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string n = std::to_string(round++);
        // The waits below look for a received file, so the one from the round before must not be
        // there.
        delegate->received.reset();
        // A round with a sign-up leaves the new user stored; each round has to begin with the old
        // one.
        KAccountSettings::SetUsername(std::string(testsupport::kUser));
        presentLogin();
        // Holds only the next login of user1. The new account's login has another path and passes,
        // which is what lets it overtake the held one.
        const int id = fake->addFault(
            {.host = Host::FileSystem, .path = "/kfs/user1", .times = 1, .status = c.status, .hold = true});
        ASSERT_TRUE(driver.type("Email or mobile", "user1"));
        ASSERT_TRUE(driver.type("Password", c.status ? "wrong-password" : testsupport::kPassword));
        ASSERT_TRUE(driver.tap("Log In"));
        // The login must be waiting at the service before the next attempt starts, or it would not
        // be the earlier one.
        ASSERT_TRUE(waitFor([&] { return fake->heldCount() == 1; }));
        std::string newUser;
        if (c.signUp) {
            // False keeps the login screen whose request is held; a new one would have no earlier
            // attempt to forget.
            auto data = openDataScreen("9988776" + n, false);
            ASSERT_TRUE(data);
            data->nameField.lock()->text = "Kari";
            data->emailField.lock()->text = "kari" + n + "@x.no";
            data->passwordField.lock()->text = "secret7";
            data->signup();
            // The sign-up signs the new account in by itself, and the file handed over carries the
            // new user's name.
            ASSERT_TRUE(waitFor([&] { return delegate->received != nullptr; })) << driver.screen();
            newUser = delegate->received->fileName();
            ASSERT_NE(newUser, testsupport::kUser);
        } else {
            openSignup(false);
            ASSERT_TRUE(container);
        }
        // Taken just before the release, so that any call added by the late reply shows as a
        // difference.
        const auto calls = log->calls();
        fake->release();
        // First the reply has to be taken in, then the pause and the settling give its handlers
        // time to run. Checking sooner would pass even if an alert were about to come.
        ASSERT_TRUE(waitFor([&] { return platform::HttpActivity::inFlight() == 0; }));
        waitFor([] { return false; }, std::chrono::milliseconds(100));
        driver.settle();
        fake->removeFault(id);
        EXPECT_EQ(alert(), "");
        EXPECT_EQ(log->calls(), calls);
        EXPECT_EQ(KAccountSettings::Username(),
                  std::optional<std::string>(c.signUp ? newUser : std::string(testsupport::kUser)));
        if (!c.signUp) {
            // Back on the login screen, a login works.
            container->dismissViewController(false);
            driver.settle();
            // The held attempt had changed the button; it must be back although no alert ever
            // closed that attempt.
            EXPECT_EQ(login->loginBtn.lock()->titleForState(), "Log In");
            // Emptied first, so that the second try does not depend on what the first one left in
            // the fields.
            login->usernameField.lock()->text = "";
            login->passwordField.lock()->text = "";
            ASSERT_TRUE(driver.type("Email or mobile", "user1"));
            ASSERT_TRUE(driver.type("Password", testsupport::kPassword));
            ASSERT_TRUE(driver.tap("Log In"));
            ASSERT_TRUE(waitFor([&] { return delegate->received != nullptr; })) << driver.screen();
            EXPECT_EQ(delegate->received->fileName(), testsupport::kUser);
        }
        root->dismissViewController(false);
        driver.settle();
        ui::AlertCenter::shared().clear();
    }
}

// A password reset answered once the person has signed in: nothing is said over the
// signed-in screens.
TEST_F(SignupFlowTest, ALatePasswordResetSaysNothingOnceSignedIn) {
    // Both the good and the bad outcome have a text of their own, and neither may appear.
    for (int status : {200, 500}) {
        SCOPED_TRACE(status);
        presentLogin();
        // Does what the application would do after a login: closes the login screen that asked for
        // the reset.
        delegate->onReceive = [&] { root->dismissViewController(false); };
        const int id = fake->addFault({.host = Host::PublicApi,
                                       .path = "/opin/public/forgot_password/*",
                                       .times = 1,
                                       .status = status,
                                       .body = "{}",
                                       .contentType = "application/json",
                                       .hold = true});
        ASSERT_TRUE(driver.tap("Forgot password?")) << driver.lastError();
        ASSERT_TRUE(driver.typeInAlert(1, "a@b.c")) << driver.lastError();
        ASSERT_TRUE(driver.answerAlert("Send")) << driver.lastError();
        // The reset is now waiting at the service, and the login below has to work in the
        // meantime.
        ASSERT_TRUE(waitFor([&] { return fake->heldCount() == 1; }));
        driver.settle();
        ASSERT_TRUE(driver.type("Email or mobile", "user1"));
        ASSERT_TRUE(driver.type("Password", testsupport::kPassword));
        ASSERT_TRUE(driver.tap("Log In"));
        // Both are needed: the file has arrived and no screen is left above root. Only then does
        // the late answer meet a user who is signed in.
        ASSERT_TRUE(waitFor([&] {
            driver.settle();
            return delegate->received != nullptr && !root->presentedViewController();
        }));
        fake->release();
        ASSERT_TRUE(waitFor([&] { return platform::HttpActivity::inFlight() == 0; }));
        waitFor([] { return false; }, std::chrono::milliseconds(100));
        driver.settle();
        fake->removeFault(id);
        EXPECT_EQ(alert(), "");
        // The next round waits for a file of its own.
        delegate->received.reset();
        delegate->onReceive = nullptr;
    }
}

// A step of the sign-up answered once the person has left it ("I am already a user"):
// the known number fills no login field, no code or data screen is pushed, no error is
// said; the login screen is as the person left it.
TEST_F(SignupFlowTest, ALateSignupStepShowsNothingOnceTheSignupIsLeft) {
    // The held request is the step that the user does not wait for. If it has no status, the fake
    // gives its usual answer, only later.
    struct Case {
        const char* name;
        const char* typed;
        Fault held;
        bool onCodeScreen;  // else on the number screen
    };
    const Case cases[] = {
        {"known number", "12345678", {.host = Host::PublicApi, .kind = "find"}, false},
        {"unknown number, its code sent", "99887766", {.host = Host::PublicApi, .kind = "verify"}, false},
        {"number refused", "99887766", {.host = Host::PublicApi, .kind = "find", .status = 500}, false},
        {"code refused", "99887766", {.host = Host::PublicApi, .kind = "validateCode", .status = 400}, true},
        {"code accepted", "99887766", {.host = Host::PublicApi, .kind = "validateCode"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, since the rows are const; each is turned into a fault that holds exactly one
        // request.
        auto held = c.held;
        held.times = 1;
        held.hold = true;
        int id = -1;
        if (c.onCodeScreen) {
            // The earlier steps run before the fault is added, so the request held is the one made
            // by the tap below.
            auto code = openCodeScreen(c.typed);
            ASSERT_TRUE(code);
            id = fake->addFault(held);
            code->codeField1.lock()->text = "123";
            code->codeField2.lock()->text = "456";
            ASSERT_TRUE(driver.tap("Next"));
        } else {
            openSignup();
            id = fake->addFault(held);
            ASSERT_TRUE(driver.type("Mobile number", c.typed));
            ASSERT_TRUE(driver.tap("Next"));
        }
        ASSERT_TRUE(waitFor([&] { return fake->heldCount() == 1; }));
        // Closes the sign-up while the reply is still held; the release comes only after that.
        container->dismissViewController(false);
        driver.settle();
        fake->release();
        ASSERT_TRUE(waitFor([&] { return platform::HttpActivity::inFlight() == 0; }));
        waitFor([] { return false; }, std::chrono::milliseconds(100));
        driver.settle();
        fake->removeFault(id);
        EXPECT_EQ(alert(), "");
        EXPECT_FALSE(login->presentedViewController());
        // The fixture still holds the closed container, so its stack can be counted: 1 for the
        // number screen, 2 with the code screen. One more would mean that the late reply pushed a
        // screen.
        EXPECT_EQ(container->viewControllers().size(), c.onCodeScreen ? 2u : 1u);
        // For the known number, this field would have been filled had the user stayed.
        EXPECT_TRUE(login->usernameField.lock()->text.empty());
        root->dismissViewController(false);
        driver.settle();
        ui::AlertCenter::shared().clear();
    }
}

// ---- the whole road, with the application shell ----

class SignupRoadTest : public SignupFlowTest {};

TEST_F(SignupRoadTest, NewNumberSignsUpAndLogsInToTheAccountsDevices) {
    // With a stored account the shell could sign in by itself; the road has to begin at the login
    // screen.
    KAccountSettings::SetUsername(std::nullopt);
    KAccountSettings::SetPassword("");
    auto app = KAppDelegate::create();
    ASSERT_TRUE(app->didFinishLaunching());
    // The shell makes its own window, which takes the place of the fixture's, and its login screen
    // likewise replaces the one presentLogin() would make.
    window = app->window();
    driver.settle();
    login = app->loginView();
    ASSERT_TRUE(login);
    ASSERT_TRUE(driver.tap("Register a new user")) << driver.lastError();
    driver.settle();
    container = std::dynamic_pointer_cast<SignupNavigationController>(login->presentedViewController());
    ASSERT_TRUE(container);
    ASSERT_TRUE(driver.type("Mobile number", "99887766"));
    ASSERT_TRUE(driver.tap("Next"));
    ASSERT_TRUE(waitFor([&] {
        driver.settle();
        return container->viewControllers().size() == 2;
    }));
    auto code = std::dynamic_pointer_cast<ValidateCodeViewController>(container->topViewController());
    const std::string sent = fake->verificationCode(code->verificationId.value_or("")).value_or("");
    // Exactly two fields of three characters, as the loop below relies on.
    ASSERT_EQ(sent.size(), 6u);
    // Each digit goes to the field that has the focus at that moment. The first three fill one
    // field and the rest reach the other only if the focus moves by itself.
    for (char c : sent)
        ASSERT_TRUE(window->firstResponder() &&
                    std::static_pointer_cast<ui::TextField>(window->firstResponder())->insertText(std::string(1, c)));
    ASSERT_TRUE(driver.tap("Next"));
    ASSERT_TRUE(waitFor([&] {
        driver.settle();
        return container->viewControllers().size() == 3;
    }));
    ASSERT_TRUE(driver.type("Name", "Kari Nordmann")) << driver.lastError() << driver.screen();
    ASSERT_TRUE(driver.type("Email", "kari@x.no"));
    ASSERT_TRUE(driver.type("Password", "secret7"));
    // The new account's first device comes while its login is on the way.
    fake->addFault({.host = Host::FileSystem, .kind = "root", .times = 1, .hold = true});
    ASSERT_TRUE(driver.tap("Start"));
    // Only after this request has come in is the login known to be under way.
    ASSERT_TRUE(waitFor([&] { return fake->heldCount() == 1; }));
    ASSERT_TRUE(fake->addDevice("/kari/Laptop", "PC"));
    fake->release();
    // The shell has dropped its login screen and nothing is presented any more, so the login is
    // complete.
    ASSERT_TRUE(waitFor([&] {
        driver.settle();
        return !app->loginView() && !window->rootViewController()->presentedViewController();
    }));
    EXPECT_TRUE(fake->hasAccount("kari"));
    EXPECT_EQ(KAccountSettings::Username(), std::optional<std::string>("kari"));
    // The first request there is already for the new account; no login with another name came
    // before it.
    EXPECT_EQ(fake->requests(Host::FileSystem).front().target, "/kfs/kari");
    ASSERT_TRUE(driver.tap("header-menu")) << driver.lastError() << driver.screen();
    ASSERT_TRUE(driver.tap("Backup")) << driver.lastError() << driver.screen();
    // The device was added after the sign-up had started, so seeing it shows that the list came
    // from the service with this login.
    ASSERT_TRUE(waitFor([&] {
        driver.settle();
        return driver.shows("Laptop");
    })) << driver.screen();
    EXPECT_TRUE(hasEvent("signup", "Phone", {{"success", "YES"}}));
}

}  // namespace
