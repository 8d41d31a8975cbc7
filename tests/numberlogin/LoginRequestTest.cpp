// The login check on the file-system interface and what its reply does outside the
// screen: the request on the wire, the change-of-user decision, what is stored and
// the order of the calls to the application delegate and camera upload.
#include <gtest/gtest.h>

#include <atomic>

#include "client/KAccountSettings.h"
#include "client/KDeviceSettings.h"
#include "client/KFTP.h"
#include "numberlogin/LoginHandOver.h"
#include "numberlogin/LoginRequest.h"
#include "numberlogin/Recorders.h"
#include "platform/Crypto.h"
#include "platform/Environment.h"
#include "platform/Log.h"
#include "support/ServiceFixture.h"

using namespace kavlo;
using namespace std::chrono_literals;
using fakeservice::Fault;
using fakeservice::Host;
using testsupport::CallLog;

namespace {

// Drives a login in two halves against the fake service: send() makes the request and waits for
// its callback, then succeed() passes the kept reply to LoginHandOver, and the tests look at the
// settings, rows, events and calls that result. The delegate, the upload engine and the checksum
// queue are recorders sharing one CallLog, so log->calls() shows the order across all three.
// Settings and reporting events are reached through static calls, so a test that loops over cases
// has to set or clear them itself.
class LoginRequestTest : public testsupport::ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        KFTP::instance().setContext(ctx);
        fake->setEmail(testsupport::kUser, "a@b.c");
        log = std::make_shared<CallLog>();
        delegate = std::make_shared<testsupport::RecordingLoginDelegate>(log);
        CameraUploadControls::install(std::make_shared<testsupport::RecordingEngine>(log),
                                      std::make_shared<testsupport::RecordingChecksumQueue>(log));
    }
    // CameraUploadControls is reached statically and would otherwise keep this test's recorders
    // beyond its end.
    void TearDown() override {
        CameraUploadControls::install(nullptr, nullptr);
        ServiceFixture::TearDown();
    }

    // The status starts at -1 so that a callback that never ran cannot be mistaken for the 0 of a
    // dropped connection.
    struct Reply {
        int status = -1;
        std::optional<platform::Bytes> body;
        LoginAttempt attempt;
    };
    // Makes the asynchronous request blocking. The name must be one whose encoded form address()
    // accepts, since the result is dereferenced; "[v6]" is not such a name.
    Reply send(const std::string& name, const std::string& password) {
        auto address = LoginRequest::address(LoginRequest::hostEncoded(name));
        EXPECT_TRUE(address);
        auto reply = std::make_shared<Reply>();
        std::atomic<bool> done{false};
        LoginRequest::send(*address, name, password, [&, reply](int status, std::optional<platform::Bytes> body) {
            reply->status = status;
            reply->body = std::move(body);
            // Set last, so that status and body are complete once the waiting test sees the flag.
            done = true;
        });
        EXPECT_TRUE(waitFor([&] { return done.load(); }));
        // The third member holds the plus form of a phone login. It stays empty here, so a
        // successful login is reported under "Username".
        reply->attempt = {name, password, std::nullopt, *address};
        return *reply;
    }
    // The two results answer different questions: the return value tells whether the body named a
    // usable account, resetUser whether the device must be reset for another user.
    bool succeed(const Reply& reply, bool firstLogin, bool& resetUser) {
        return LoginHandOver::succeed(reply.attempt, reply.body, firstLogin, delegate, resetUser);
    }
    // Keeps the order of recording and returns copies, so callers can index the attributes with []
    // without touching the recorded events.
    std::vector<platform::ReportEvent> events(const std::string& kind) {
        std::vector<platform::ReportEvent> out;
        for (auto& e : platform::Reporting::shared().events())
            if (e.kind == kind) out.push_back(e);
        return out;
    }

    std::shared_ptr<CallLog> log;
    std::shared_ptr<testsupport::RecordingLoginDelegate> delegate;
};

TEST_F(LoginRequestTest, NamesAreEncodedWithTheHostSet) {
    // Escaping works on bytes, not characters: the single letter made of C3 A6 becomes two
    // escapes. "@", "/", "?", "#" and the space are escaped, while ":" and signs such as "$" and
    // "&" pass unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"a@b.c", "a%40b.c"},   {"+4712345678", "+4712345678"}, {"Kari Nordmann", "Kari%20Nordmann"},
        {"\xC3\xA6", "%C3%A6"}, {"a/b?c#d", "a%2Fb%3Fc%23d"},   {"x!$&'()*,;=:~", "x!$&'()*,;=:~"},
        {"[v6]", "[v6]"},
    };
    for (auto& [name, encoded] : cases) EXPECT_EQ(LoginRequest::hostEncoded(name), encoded) << name;
    // "[" and "]" are kept by the set but cannot stand in a path.
    EXPECT_FALSE(LoginRequest::address("[v6]"));
    // address() expects a name that is already encoded and must not escape it again, which would
    // turn %40 into %2540.
    EXPECT_EQ(LoginRequest::address("a%40b.c"), url(Host::FileSystem) + "/kfs/a%40b.c");
}

TEST_F(LoginRequestTest, MobileNumbersGetTheirPlusFormAndLookupNumber) {
    // The locale supplies the country code for numbers typed without one; sv_SE gives 46.
    platform::Locale::setIdentifier("sv_SE");
    struct Case {
        const char* typed;
        const char* plus;
        const char* lookup;
    };
    // A leading 00 becomes "+", a number with "+" stays, and anything else gets the country code
    // in front, even *123#. The lookup number then writes "+" as 00, so 004712345678 passes
    // through +4712345678 and comes back unchanged.
    const Case cases[] = {
        {"12345678", "+4612345678", "004612345678"},
        {"004712345678", "+4712345678", "004712345678"},
        {"+4712345678", "+4712345678", "004712345678"},
        {"*123#", "+46*123#", "0046*123#"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LoginRequest::plusForm(c.typed), c.plus);
        EXPECT_EQ(LoginRequest::lookupNumber(LoginRequest::plusForm(c.typed)), c.lookup);
    }
    // The identifier is set statically, so the Swedish one must not stay in force for later tests.
    platform::Locale::setIdentifier("en_US");
}

TEST_F(LoginRequestTest, RequestCarriesTheTypedCredentials) {
    auto reply = send("a@b.c", "secret");
    EXPECT_EQ(reply.status, 200);
    auto r = fake->requests(Host::FileSystem).back();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/kfs/a%40b.c");
    // The header carries the name as typed, not the percent-encoded form used in the path.
    EXPECT_EQ(r.header("Authorization"), "Basic " + platform::crypto::base64Encode("a@b.c:secret"));
    EXPECT_EQ(r.header("User-Agent"), KAccountSettings::UserAgent());
    // The service answers with the account's own user name although the e-mail address was typed;
    // this is the name the hand-over stores.
    EXPECT_EQ(LoginRequest::accountName(reply.body), std::optional<std::string>(testsupport::kUser));

    EXPECT_EQ(send("a@b.c", "wrong").status, 401);
    fake->addFault({.host = Host::FileSystem, .drop = true});
    auto dropped = send("a@b.c", "secret");
    // Status 0 means that no HTTP answer arrived, which keeps a lost connection apart from the 401
    // of a wrong password.
    EXPECT_EQ(dropped.status, 0);
}

TEST_F(LoginRequestTest, AccountNameIsReadOnlyFromAnAccountRoot) {
    auto bytes = [](const std::string& s) {
        return std::optional<platform::Bytes>(platform::Bytes(s.begin(), s.end()));
    };
    EXPECT_EQ(LoginRequest::accountName(bytes("<user><username>Kari</username></user>")),
              std::optional<std::string>("Kari"));
    // The last three bodies contain text where a name could be looked for or read, yet give none:
    // the root must be a user element and the document must be complete.
    for (const char* body : {"", "<user/>", "<user><username></username></user>", "<error><code>1</code></error>",
                             "<device><username>x</username></device>", "not xml", "<user><username>x"})
        EXPECT_FALSE(LoginRequest::accountName(bytes(body))) << body;
    EXPECT_FALSE(LoginRequest::accountName(std::nullopt));
}

TEST_F(LoginRequestTest, SuccessStoresTheAccountAndHandsItOverInOrder) {
    // The starting values differ from the expected ones, so the checks below prove a write and not
    // a leftover.
    KAccountSettings::setLoggedOut(true);
    KAccountSettings::SetPassword(std::string("old"));
    KDeviceSettings::SetAutoUpload(true);
    auto reply = send("A@B.C", "secret");
    ASSERT_EQ(reply.status, 200);
    bool resetUser = false;
    ASSERT_TRUE(succeed(reply, false, resetUser));
    EXPECT_FALSE(resetUser);
    // The views are set up before the root is handed over, and camera upload is released only
    // after both: unpaused, then no longer stopped, then continued.
    EXPECT_EQ(log->calls(), (std::vector<std::string>{"SETUPVIEWS:user1", "receiveFile:user1", "setPaused:NO",
                                                      "setStopped:NO", "Continue"}));
    EXPECT_EQ(KAccountSettings::Username(), std::optional<std::string>("user1"));
    EXPECT_EQ(KAccountSettings::Password(), "secret");
    EXPECT_FALSE(KAccountSettings::loggedOut());
    ASSERT_TRUE(delegate->received);
    EXPECT_EQ(delegate->received->remotePath(), url(Host::FileSystem) + "/kfs/user1");

    auto logins = events("login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].name, "Username");
    EXPECT_EQ(logins[0].attributes,
              (std::map<std::string, std::string>{
                  {"success", "YES"}, {"username", "A@B.C"}, {"new_user", "no"}, {"should_reset", "no"}}));
    auto users = events("user");
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].name, "user1");
    // The photos address is fetched for the account.
    EXPECT_TRUE(waitFor([&] { return KAccountSettings::photosUrl().has_value(); }));
}

TEST_F(LoginRequestTest, OnlyARealChangeOfUserResetsTheDevice) {
    ASSERT_TRUE(fake->addAccount("kari", "secret2"));
    struct Case {
        bool firstLogin;
        std::optional<std::string> stored;
        const char* name;
        const char* password;
        bool reset;
        const char* newUser;
    };
    const Case cases[] = {
        {false, "user1", "a@b.c", "secret", false, "no"},  // e-mail address of the stored account
        {false, "user1", "USER1", "secret", false, "no"},  // other letter case
        {false, "User1", "user1", "secret", false, "no"},
        {false, "user1", "kari", "secret2", true, "yes"},  // another account
        {false, std::nullopt, "user1", "secret", true, "yes"},
        {true, "user1", "kari", "secret2", false, "yes"},  // a first login never resets
        {true, std::nullopt, "user1", "secret", false, "yes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " stored " + c.stored.value_or("none") + (c.firstLogin ? " first" : ""));
        // Needed in each round, because the previous successful login stored its own account name.
        KAccountSettings::SetUsername(c.stored);
        KDeviceSettings::SetAutoUpload(true);
        // Clearing lets each round expect exactly one login event. The call log is not cleared;
        // its length is noted instead, and only the calls after that point are examined.
        platform::Reporting::shared().clear();
        auto before = log->calls().size();
        auto reply = send(c.name, c.password);
        ASSERT_EQ(reply.status, 200);
        bool resetUser = false;
        ASSERT_TRUE(succeed(reply, c.firstLogin, resetUser));
        EXPECT_EQ(resetUser, c.reset);
        auto calls = log->calls();
        std::vector<std::string> mine(calls.begin() + static_cast<long>(before), calls.end());
        // front() and back() below need at least one call.
        ASSERT_FALSE(mine.empty());
        // Comparing two booleans checks both directions: the notice of a new user must come first
        // when a reset is due and must not come first otherwise.
        EXPECT_EQ(mine.front() == std::string("HANDLE_NEW_USER:") + c.name, c.reset);
        // Camera upload restarts only when the user did not change.
        EXPECT_EQ(mine.back() == "Continue", !c.reset);
        auto logins = events("login");
        ASSERT_EQ(logins.size(), 1u);
        EXPECT_EQ(logins[0].attributes["new_user"], c.newUser);
        EXPECT_EQ(logins[0].attributes["should_reset"], c.reset ? "yes" : "no");
    }
}

TEST_F(LoginRequestTest, EveryLoginNameOfAnAccountMergesIntoOneRootRow) {
    bool resetUser = false;
    ASSERT_TRUE(succeed(send("user1", "secret"), false, resetUser));
    auto first = delegate->received;
    ASSERT_TRUE(succeed(send("a@b.c", "secret"), false, resetUser));
    // Comparing addresses proves that the second login reused the existing row; equal values alone
    // could also come from a duplicate.
    EXPECT_EQ(delegate->received.get(), first.get());
    EXPECT_EQ(first->remotePath(), url(Host::FileSystem) + "/kfs/user1");
}

TEST_F(LoginRequestTest, CameraUploadStaysAloneWhenSwitchedOff) {
    KDeviceSettings::SetAutoUpload(false);
    bool resetUser = false;
    ASSERT_TRUE(succeed(send("user1", "secret"), false, resetUser));
    // Only the pause, stop and continue calls fall away; the views and the account root are handed
    // over regardless of the switch.
    EXPECT_EQ(log->calls(), (std::vector<std::string>{"SETUPVIEWS:user1", "receiveFile:user1"}));
}

TEST_F(LoginRequestTest, AReplyWithoutAccountStoresAndCallsNothing) {
    // A successful login would overwrite both values, so the checks after the loop reveal an
    // unwanted store.
    KAccountSettings::setLoggedOut(true);
    KAccountSettings::SetUsername(std::string("someone"));
    // No account either: a user name that is not one path component of an item name's
    // length, or not UTF-8 (the settings could not keep it as text).
    auto named = [](const std::string& name) {
        // Apart from the name this is a filled-in account root, so a refusal can only be due to
        // the name.
        return "<user><username>" + name + "</username><capacity>1</capacity><usage>1</usage><devices/></user>";
    };
    // Each body arrives with status 200, as a proxy's own page may, so the status alone must not
    // count as a login.
    const std::string bodies[] = {"",
                                  "<html><body>Proxy</body></html>",
                                  "<user><capacity>1</capacity></user>",
                                  named("."),
                                  named(".."),
                                  named("user1/Laptop"),
                                  named(std::string(5000, 'u')),
                                  named("user\xff")};
    for (const auto& body : bodies) {
        // Removes the previous round's fault, so that this round's body is the one served.
        fake->clearFaults();
        fake->addFault({.host = Host::FileSystem, .status = 200, .body = body});
        auto reply = send("user1", "secret");
        ASSERT_EQ(reply.status, 200);
        bool resetUser = false;
        // The message is cut to 60 bytes because one body holds a name of 5000 letters.
        EXPECT_FALSE(succeed(reply, false, resetUser)) << body.substr(0, 60);
        EXPECT_FALSE(resetUser);
    }
    // No account-root row was merged for any of them.
    auto roots = ctx->fetch(platform::store::Fetch<File>().where(File::kKindOfFile == std::int64_t{kKindAccountRoot}));
    // A failed fetch must not pass for an empty result.
    ASSERT_TRUE(roots.ok());
    EXPECT_TRUE(roots->empty());
    // One check after the loop is enough, since a call caused by any of the bodies would still be
    // in the log.
    EXPECT_TRUE(log->calls().empty());
    EXPECT_EQ(KAccountSettings::Username(), std::optional<std::string>("someone"));
    EXPECT_EQ(KAccountSettings::Password(), "secret");  // as the fixture stored it
    EXPECT_TRUE(KAccountSettings::loggedOut());
    EXPECT_TRUE(events("login").empty());
}

TEST_F(LoginRequestTest, FailureEventNamesTheMethod) {
    LoginHandOver::recordFailure({"a@b.c", "pw", std::nullopt, ""});
    // The plus form decides the event's name: with one it is "Phone", without one "Username".
    LoginHandOver::recordFailure({"004712345678", "pw", "+4712345678", ""});
    auto logins = events("login");
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(logins[0].name, "Username");
    EXPECT_EQ(logins[1].name, "Phone");
    // The whole map is compared, so the password cannot be among the attributes, and the number
    // appears as typed and not in its plus form.
    EXPECT_EQ(logins[1].attributes,
              (std::map<std::string, std::string>{{"success", "NO"}, {"username", "004712345678"}}));
}

}  // namespace
