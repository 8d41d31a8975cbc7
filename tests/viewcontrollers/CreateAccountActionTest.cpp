// The create-account request against the fake service: its exact form, the messages
// of a refused or failed creation, and an edition without a service API key.
#include <gtest/gtest.h>

#include "client/Whitelabel.h"
#include "fakeservice/Support.h"
#include "platform/Environment.h"
#include "platform/Log.h"
#include "support/ServiceFixture.h"
#include "viewcontrollers/CreateAccountAction.h"

using namespace kavlo;
using fakeservice::Fault;
using fakeservice::Host;

namespace {

// Runs account creation against the fake service and checks the request it sends, the message it
// keeps and the settings it is built from. SetUp chooses an edition with a key, the key itself and
// a Norwegian locale; a test then builds an action, calls attempt() and compares the outcome with
// what creations() finds in the fake's record. The last test stands outside the fixture and sets
// its own edition and base URL, so it has neither the fake nor these settings.
class CreateAccountActionTest : public testsupport::ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        platform::Bundle::setInfo("CFBundleName", "kavloMobile");  // an edition with a key
        // The '+' is there on purpose: sent raw it reads as a space under form decoding, so the
        // APIKEY check below tells an escaped key from a raw one.
        platform::Config::set("Edition1ApiKey", "KEY+1/2");
        platform::Locale::setIdentifier("nb_NO");
    }
    void TearDown() override {
        // The locale is set statically, so without this it would carry over into the next test of
        // the process.
        platform::Locale::setIdentifier("en_US");
        ServiceFixture::TearDown();
    }
    std::vector<fakeservice::RecordedRequest> creations() {
        std::vector<fakeservice::RecordedRequest> out;
        for (auto& r : fake->requests(Host::Web))
            if (r.kind == "createAccount") out.push_back(r);
        return out;
    }
};

TEST_F(CreateAccountActionTest, SendsTheFormWithTheKeyAndNoCredentials) {
    platform::log::Capture capture;
    // Every special character here has a meaning in form encoding. The typed "%20" must arrive as
    // those three characters; a space in its place would mean a missing escape or a second
    // decoding.
    const std::string password = "p&ss=w+rd%20 x";
    CreateAccountAction action("newuser", "New.User+x@Example.com", password);
    EXPECT_TRUE(action.attempt());
    EXPECT_TRUE(action.success());
    EXPECT_EQ(action.errorMessage(), "");

    auto sent = creations();
    ASSERT_EQ(sent.size(), 1u);
    const auto& r = sent[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/rest/mobile");
    EXPECT_EQ(r.param("APIKEY"), std::optional<std::string>("KEY+1/2"));
    EXPECT_EQ(r.header("User-Agent"), KAccountSettings::UserAgent());
    EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(r.header("Accept"), "application/xml");
    EXPECT_FALSE(r.hasHeader("Authorization"));
    // The four fields in order, each arriving unchanged once the form is decoded.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"username", "newuser"}, {"email", "New.User+x@Example.com"}, {"password", password}, {"countryCode", "NO"}};
    // Comparing ordered pairs makes a swapped, repeated or extra field fail as well as a wrong
    // value.
    EXPECT_EQ(fakeservice::detail::parseQuery(r.body), expected) << r.body;
    EXPECT_TRUE(fake->hasAccount("newuser"));
    EXPECT_FALSE(capture.contains(password));
    // "p%26ss" is how the password begins once its '&' is escaped, so this catches a logged form
    // body, which the check for the clear text would miss.
    EXPECT_FALSE(capture.contains("p%26ss"));
}

TEST_F(CreateAccountActionTest, RefusalsAndFailuresGiveTheirMessages) {
    struct Case {
        int status;
        std::optional<std::string> body;
        bool drop;
        std::string message;
    };
    // A 409 is searched for the username before the email, ignoring case, so a message naming both
    // gives the username text. Any other 409 text reports its length, such as 7 for "not xml", and
    // an empty one no length; other statuses report their code.
    const std::vector<Case> cases{
        {409, "<error><message>Username is taken</message></error>", false, "The username 'newuser' is in use"},
        {409, "<error><message>email and username both taken</message></error>", false,
         "The username 'newuser' is in use"},
        {409, "<error><message>EMAIL in use</message></error>", false, "The email 'n@example.com' is in use"},
        {409, "<error><code>9</code></error>", false, "Invalid response from server : Length 29"},
        {409, "<error><message>Taken</message></error>", false, "Invalid response from server : Length 39"},
        {409, "", false, "Invalid response from server"},
        {409, "not xml", false, "Invalid response from server : Length 7"},
        {500, std::nullopt, false, "Invalid response from server : Code 500"},
        {0, std::nullopt, true, "Invalid response from server : Code 0"},
    };
    for (const auto& c : cases) {
        Fault f;
        f.host = Host::Web;
        f.kind = "createAccount";
        f.times = c.drop ? -1 : 1;  // a dropped reused connection is retried once by the transport
        f.status = c.status;
        f.body = c.body;
        f.drop = c.drop;
        const int id = fake->addFault(f);
        CreateAccountAction action("newuser", "n@example.com", "secret1");
        EXPECT_FALSE(action.attempt()) << c.message;
        // The drop case uses -1 and is not used up by its tries, so without the removal it would
        // also break the creations after the loop.
        fake->removeFault(id);
        EXPECT_FALSE(action.success());
        EXPECT_EQ(action.errorMessage(), c.message);
    }
    // The service's own refusal of a taken name, and a later success keeps the message.
    CreateAccountAction taken(testsupport::kUser, "x@example.com", "secret1");
    EXPECT_FALSE(taken.attempt());
    EXPECT_EQ(taken.errorMessage(), "The username 'user1' is in use");
    // attempt() reads the username when called, not as it was constructed, so the same action can
    // succeed on a second try. Its old message stays, so callers must go by the result and not by
    // an empty message.
    taken.username = "freshname";
    EXPECT_TRUE(taken.attempt());
    EXPECT_EQ(taken.errorMessage(), "The username 'user1' is in use");
}

TEST_F(CreateAccountActionTest, ALocaleWithoutRegionSendsAnEmptyCountryCode) {
    platform::Locale::setIdentifier("en");
    CreateAccountAction action("noregion", "nr@example.com", "secret1");
    EXPECT_EQ(action.countrycode(), "");
    ASSERT_TRUE(action.attempt());
    auto sent = creations();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].body.find("&countryCode="), std::string::npos);
    // "&countryCode=" is 13 characters long, so finding exactly it in the last 13 shows that the
    // field comes last and has no value.
    EXPECT_EQ(sent[0].body.substr(sent[0].body.size() - 13), "&countryCode=");
}

TEST(CreateAccountActionEdition, AnEditionWithoutAKeyFailsWithAMessage) {
    platform::Bundle::setInfo("CFBundleName", "PomarelMobile");
    ASSERT_TRUE(Whitelabel::CanCreateAccount());
    EXPECT_FALSE(Whitelabel::hasApiKey());
    EXPECT_TRUE(Whitelabel::hasApiKey(1));
    platform::Config::set("WebBaseUrl", "http://127.0.0.1:9");  // nothing may be sent
    CreateAccountAction action("newuser", "n@example.com", "secret1");
    EXPECT_FALSE(action.attempt());
    // A request that was sent and got no answer would read "Code 0", as in the drop case above, so
    // this text shows that attempt() stopped before sending.
    EXPECT_EQ(action.errorMessage(), "Account creation is not available in this edition");
}

}  // namespace
