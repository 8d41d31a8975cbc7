// The challenge rule of the URL-connection requests and the "Kavlo" error values,
// against the fake service and raw servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "../platform/HttpTestServer.h"
#include "client/KAccountSettings.h"
#include "client/KavloChallenge.h"
#include "client/KavloError.h"
#include "fakeservice/FakeService.h"
#include "platform/AccountSession.h"
#include "platform/Crypto.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/HttpConnection.h"
#include "platform/Log.h"
#include "support/TestEnv.h"

using namespace kavlo;
using fakeservice::FakeService;
using fakeservice::Host;

namespace {

// A request delegate as the service client's request classes have it.
struct Request : platform::ConnectionDelegate {
    std::optional<std::uint64_t> uploadSignIn;  // answered by the uploads' rule for this sign-in
    // One entry per challenge, holding the failures counted before it: {0} means asked once, {0,
    // 1} means the first answer was refused and the question came again.
    std::vector<long> challengeCounts;
    std::vector<long> statuses;
    std::string body;
    platform::OptError error;
    bool finished = false;
    // A connection ends in one of two ways, loaded or failed, and run() stops waiting at either.
    bool done() const { return finished || error; }

    void willSendRequestForAuthenticationChallenge(
        const std::shared_ptr<platform::HttpConnection>&,
        const std::shared_ptr<platform::AuthenticationChallenge>& c) override {
        // Recorded before the rule is applied, so a challenge that ends up cancelled is counted
        // too.
        challengeCounts.push_back(c->previousFailureCount());
        if (uploadSignIn)
            answerUploadChallenge(c, *uploadSignIn);
        else
            answerAuthenticationChallenge(c);
    }
    void didReceiveResponse(const std::shared_ptr<platform::HttpConnection>&,
                            const platform::HttpResponse& r) override {
        statuses.push_back(r.statusCode);
        // A new response starts a new body, so `body` holds just the data that followed the last
        // status.
        body.clear();
    }
    void didReceiveData(const std::shared_ptr<platform::HttpConnection>&, const platform::Bytes& d) override {
        body.append(d.begin(), d.end());
    }
    void didFinishLoading(const std::shared_ptr<platform::HttpConnection>&) override { finished = true; }
    void didFailWithError(const std::shared_ptr<platform::HttpConnection>&, const platform::Error& e) override {
        error = e;
    }
};

// Sends one request and turns the main loop until it has loaded or failed. With a sign-in given,
// the request is treated as an upload: it is bound to the current account's session and its
// challenges are answered by the uploads' rule; otherwise the common rule applies.
std::shared_ptr<Request> run(const std::string& url, std::optional<std::uint64_t> uploadSignIn = std::nullopt) {
    auto r = std::make_shared<Request>();
    r->uploadSignIn = uploadSignIn;
    platform::HttpRequest request(url);
    // An upload's request belongs to the account, as the uploaders' do.
    request.setAccountSession(uploadSignIn ? platform::AccountSession::currentAccount()
                                           : platform::AccountSession::current());
    EXPECT_TRUE(platform::HttpConnection::start(std::move(request), r));
    EXPECT_TRUE(platform::MainLoop::main().runUntil([&] { return r->done(); }));
    return r;
}

class KavloChallengeTest : public testsupport::TestEnv {
protected:
    // The service is started before its configuration is read and copied into platform::Config.
    // The account and the client's stored credentials agree at first, so a test that needs a
    // refusal changes one side itself.
    void SetUp() override {
        TestEnv::SetUp();
        ASSERT_TRUE(fake.start());
        for (auto& [key, value] : fake.config()) platform::Config::set(key, value);
        ASSERT_TRUE(fake.addAccount("user1", "secret"));
        KAccountSettings::SetUsername("user1");
        KAccountSettings::SetPassword("secret");
    }
    void TearDown() override {
        // The table a test installs captures that test's local servers by reference, and they are
        // gone by now. It must not stay installed for the next test.
        setEditionWebAddresses(nullptr);
        TestEnv::TearDown();
    }
    FakeService fake;
    // The exact header value expected for user1 with the password "secret".
    const std::string basic = "Basic " + platform::crypto::base64Encode(std::string_view("user1:secret"));
};

TEST_F(KavloChallengeTest, FirstChallengeIsAnsweredForThisRequestOnly) {
    platform::log::Capture logs;
    auto url = fake.baseUrl(Host::Web) + "/rest/token/user1/createToken";
    // The second round would show a stored credential: if the first answer had been kept, the
    // request would carry the header at once and no challenge would come.
    for (int i = 0; i < 2; ++i) {
        auto r = run(url);
        EXPECT_TRUE(r->finished);
        EXPECT_EQ(r->challengeCounts, std::vector<long>{0});
        EXPECT_EQ(r->statuses, std::vector<long>{200});
        EXPECT_NE(r->body.find("<token"), std::string::npos) << r->body;
    }
    // Each connection starts without credentials: nothing was kept from the first answer.
    auto reqs = fake.requests(Host::Web);
    // Two rounds of two requests: even positions are the bare first tries, odd ones the answers to
    // the 401.
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_FALSE(reqs[0].hasHeader("Authorization"));
    EXPECT_EQ(reqs[1].header("Authorization"), basic);
    EXPECT_FALSE(reqs[2].hasHeader("Authorization"));
    EXPECT_EQ(reqs[3].header("Authorization"), basic);
    // "Basic " is six characters long, so substr(6) leaves the encoded credential alone. Neither
    // that nor the plain password may reach the log.
    EXPECT_FALSE(logs.contains(basic.substr(6)));
    EXPECT_FALSE(logs.contains("secret"));
}

TEST_F(KavloChallengeTest, RepeatedChallengeIsCancelledAndTheIndicatorHidden) {
    // Only the service learns the new password. The client still answers with "secret", which is
    // refused, and so the second challenge arrives with a failure count of 1.
    fake.setPassword("user1", "changed");
    // Switched on first, so that finding it hidden afterwards can only come from the cancelling.
    platform::NetworkActivityIndicator::setVisible(true);
    auto r = run(fake.baseUrl(Host::Upload) + "/kfs/user1/Laptop?mkDir=true");
    EXPECT_EQ(r->challengeCounts, (std::vector<long>{0, 1}));
    ASSERT_TRUE(r->error);
    EXPECT_EQ(r->error->domain, "NSURLErrorDomain");
    // -999 is the platform's code for a cancelled request. The refusing 401 itself is not
    // delivered, which is why no status was recorded.
    EXPECT_EQ(r->error->code, -999);
    EXPECT_TRUE(r->statuses.empty());
    EXPECT_FALSE(platform::NetworkActivityIndicator::visible());
    // The bare try and the one with the refused credentials; after the cancel nothing more goes
    // out.
    EXPECT_EQ(fake.requests(Host::Upload).size(), 2u);
}

// Cleared credentials are never sent: the common rule cancels a challenge while nobody is
// signed in, and the uploads' rule answers only for the sign-in its request was sent in.
TEST_F(KavloChallengeTest, AChallengeAfterALogoutIsCancelledNeverAnsweredWithClearedCredentials) {
    const auto url = fake.baseUrl(Host::Upload) + "/kfs/user1/Laptop?mkDir=true";
    // Ends the sign-in as well as clearing the password. Ending it is what makes a number taken
    // earlier by signInOfNow() stale, even if the same user returns.
    const auto logOut = [] {
        platform::AccountSession::endSignIn();
        KAccountSettings::setLoggedOut(true);
        KAccountSettings::SetPassword(std::nullopt);
    };
    // Restores the flag and the password. The user name was never cleared, so after this the
    // client holds the same credentials as before the logout.
    const auto logIn = [] {
        KAccountSettings::setLoggedOut(false);
        KAccountSettings::SetPassword(std::string("secret"));
    };
    struct Case {
        const char* what;
        // Runs after logIn() and before the request is sent, and brings about the logout the case
        // is about.
        std::function<std::optional<std::uint64_t>()> setUp;  // the upload's sign-in, none for the common rule
        bool answered;
    };
    const std::vector<Case> cases = {
        {"common rule, signed in", [] { return std::nullopt; }, true},
        {"common rule, logged out",
         [&] {
             logOut();
             return std::nullopt;
         },
         false},
        {"upload of this sign-in", [] { return signInOfNow(); }, true},
        {"upload whose sign-in a logout ended",
         [&] {
             const auto signIn = signInOfNow();
             logOut();
             return signIn;
         },
         false},
        {"upload of an ended sign-in, the same user back",
         [&] {
             // The number is taken before the logout. By the time of the challenge the same valid
             // credentials are back, yet the upload belongs to a sign-in that has ended and must
             // not be answered.
             const auto signIn = signInOfNow();
             logOut();
             logIn();
             return signIn;
         },
         false},
        {"upload sent while logged out, the user back",
         [&] {
             // Here the number is taken between logout and login, so it stands for a time when
             // nobody was signed in, and a later login must not make it valid.
             logOut();
             const auto signIn = signInOfNow();
             logIn();
             return signIn;
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A case may leave the client logged out, so each round begins signed in and with an empty
        // request list; the counts below then belong to this case alone.
        logIn();
        fake.clearRequests();
        // The argument is evaluated before run() begins, so the state is already changed when the
        // request is created.
        auto r = run(url, c.setUp());
        EXPECT_EQ(r->challengeCounts, std::vector<long>{0});
        if (c.answered) {
            EXPECT_TRUE(r->finished);
            EXPECT_EQ(fake.requests(Host::Upload).size(), 2u);
        } else {
            ASSERT_TRUE(r->error);
            EXPECT_EQ(r->error->code, -999);
            EXPECT_EQ(fake.requests(Host::Upload).size(), 1u) << "nothing is sent again";
        }
        // A cleared password read as empty text would give the credential "user1:". The comparison
        // makes sure that value was not sent, in the answered cases too.
        for (const auto& sent : fake.requests(Host::Upload))
            EXPECT_NE(sent.header("Authorization"),
                      "Basic " + platform::crypto::base64Encode(std::string_view("user1:")));
    }
}

TEST_F(KavloChallengeTest, OnlyServiceHostsGetThePassword) {
    // Builds a server that asks with the given scheme until a request carries an Authorization
    // header. A 200 from it therefore proves that a credential was sent.
    auto challenger = [](const std::string& scheme) {
        return [scheme](const httptest::RawRequest& r, httptest::Conn& c) {
            if (r.has("Authorization"))
                c.reply(200, "thanks");
            else
                c.reply(401, "<error/>", {{"WWW-Authenticate", scheme + " realm=\"elsewhere\""}});
        };
    };
    httptest::RawServer stranger(challenger("Basic"));
    httptest::RawServer digest(challenger("Digest"));
    // Makes the digest server's address a configured service address, so that its authentication
    // method is the one thing that speaks against it.
    platform::Config::set("AccountWebBaseUrl", "http://127.0.0.1:" + std::to_string(digest.port()));

    // A host that is not configured, and a configured host asking for another method:
    // the 401 reply arrives as it came, and no credential is sent.
    for (auto* server : {&stranger, &digest}) {
        auto r = run(server->url("/login"));
        EXPECT_TRUE(r->finished);
        // The rule is still asked once for these servers. It lets the load go on without a
        // credential instead of cancelling, so the request finishes with the 401 and has no error.
        EXPECT_EQ(r->challengeCounts, std::vector<long>{0});
        EXPECT_EQ(r->statuses, std::vector<long>{401});
        EXPECT_EQ(r->body, "<error/>");
        ASSERT_EQ(server->count(), 1u);
        EXPECT_FALSE(server->requests()[0].has("Authorization"));
    }

    // Each edition's web address counts as a service host once the table is installed.
    setEditionWebAddresses(
        [&] { return std::vector<std::string>{"http://127.0.0.1:" + std::to_string(stranger.port())}; });
    // The same server that was refused the password above now gets it; nothing but the installed
    // table has changed.
    auto r = run(stranger.url("/login"));
    EXPECT_EQ(r->statuses, std::vector<long>{200});
    // The server still holds the request from the loop, so the answered one is the last in its
    // list.
    EXPECT_EQ(stranger.requests().back().header("Authorization"), basic);
}

TEST_F(KavloChallengeTest, TheRunningEditionsWebAddressIsAServiceHost) {
    httptest::RawServer partner([](const httptest::RawRequest& r, httptest::Conn& c) {
        if (r.has("Authorization"))
            c.reply(200, "thanks");
        else
            c.reply(401, "", {{"WWW-Authenticate", "Basic realm=\"partner\""}});
    });
    // The bundle name selects the edition and the setting below gives that edition its home
    // address. Together they make the partner server a service host without a table from
    // setEditionWebAddresses().
    platform::Bundle::setInfo("CFBundleName", "morvendaMobile");  // edition 2
    platform::Config::set("Edition2HomeUrl", "http://127.0.0.1:" + std::to_string(partner.port()));
    auto r = run(partner.url("/rest/webrest/user1/action/initFolderShare"));
    EXPECT_EQ(r->statuses, std::vector<long>{200});
    EXPECT_EQ(partner.requests().back().header("Authorization"), basic);
}

TEST_F(KavloChallengeTest, ProtectionSpacesThatMayBeAnswered) {
    auto base = platform::urlOrigin(fake.baseUrl(Host::FileSystem));
    ASSERT_TRUE(base);
    // Describes who is asking. The host is the same throughout, so each check below differs from
    // the accepted one in a single point: protocol, port, method or proxy.
    auto space = [&](std::string protocol, int port, const char* method, bool proxy = false) {
        platform::ProtectionSpace s;
        s.host = "127.0.0.1";
        s.port = port;
        s.protocol = std::move(protocol);
        s.authenticationMethod = method;
        s.isProxy = proxy;
        return s;
    };
    EXPECT_TRUE(isServiceChallenge(space("http", base->port, platform::kAuthMethodHTTPBasic)));
    // The default method is accepted like Basic, whereas NTLM below is not.
    EXPECT_TRUE(isServiceChallenge(space("http", base->port, platform::kAuthMethodDefault)));
    EXPECT_FALSE(isServiceChallenge(space("https", base->port, platform::kAuthMethodHTTPBasic)));
    // The host alone is not enough: another port on the same machine is another server, which here
    // is not configured.
    EXPECT_FALSE(isServiceChallenge(space("http", 1, platform::kAuthMethodHTTPBasic)));
    EXPECT_FALSE(isServiceChallenge(space("http", base->port, platform::kAuthMethodNTLM)));
    // A proxy is refused even when its host, port and method all match, because it is not the
    // service that asks.
    EXPECT_FALSE(isServiceChallenge(space("http", base->port, platform::kAuthMethodHTTPBasic, true)));
}

// The codes alone do not identify a failure: 1345 stands for both the shared folder list and the
// token request, and 1344 covers any status passed in. The message therefore has to be compared as
// well.
TEST(KavloErrorTest, CodesAndMessages) {
    struct Case {
        platform::Error error;
        long code;
        const char* message;
    };
    const Case cases[] = {
        {invalidCphashParseError(), 1337, "Invalid parse of data for cphash"},
        {shareStartError(), 1341, "Failed to start share request"},
        {invalidShareResultError(), 1342, "Invalid result for query"},
        {invalidResponseError(500), 1344, "Invalid response for post request 500"},
        {invalidResponseError(404), 1344, "Invalid response for post request 404"},
        {sharedFolderListStartError(), 1345, "Failed to start GET Shared folder list request"},
        {tokenStartError(), 1345, "Could not start get token request"},
        {postLaunchError(), 234023, "Could not launch post request"},
        {httpStartError(), 239847295, "Failed to start http request"},
        {linksUnreadableError("Malformed XML"), 293874457, "Malformed XML"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(c.error.domain, "Kavlo");
        EXPECT_EQ(c.error.code, c.code);
        EXPECT_EQ(c.error.description, c.message);
    }
}

}  // namespace
