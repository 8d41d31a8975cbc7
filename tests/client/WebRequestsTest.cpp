// The web host's requests against the fake service: access token, links by user name
// and the photos address.
#include <gtest/gtest.h>

#include "client/KAccountSettings.h"
#include "client/KWebRequests.h"
#include "client/Whitelabel.h"
#include "platform/HttpConnection.h"
#include "support/ServiceFixture.h"

using namespace kavlo;
using fakeservice::Fault;
using fakeservice::Host;

namespace {

// Each helper below starts one request, waits for its answer and returns a record of it. Tests
// change the account, the links or the faults beforehand and then judge the record together with
// the requests the service has logged.
class WebRequestsTest : public testsupport::ServiceFixture {
protected:
    struct TokenAnswer {
        int calls = 0;
        std::optional<std::string> token;
        platform::OptError error;
    };
    // The record is shared with the completion block, so it outlives a wait that times out. After
    // the first call the loop is pumped once more to let a repeated call show up in the counter.
    std::shared_ptr<TokenAnswer> requestToken() {
        auto answer = std::make_shared<TokenAnswer>();
        KTokenRequest::initWithCompleter([answer](const std::optional<std::string>& t, const platform::OptError& e) {
            ++answer->calls;
            answer->token = t;
            answer->error = e;
        })->start();
        EXPECT_TRUE(waitFor([&] { return answer->calls > 0; }));
        platform::MainLoop::main().pump();
        return answer;
    }

    // Links and error are kept separately because one answer can carry both, as it does for a
    // readable body with an error status.
    struct LinksAnswer {
        int calls = 0;
        std::optional<LinksInfo> links;
        platform::OptError error;
    };
    std::shared_ptr<LinksAnswer> requestLinks() {
        auto answer = std::make_shared<LinksAnswer>();
        GetLinksForUser::create()->startWithCompleteBlock(
            [answer](const std::optional<LinksInfo>& l, const platform::OptError& e) {
                ++answer->calls;
                answer->links = l;
                answer->error = e;
            });
        EXPECT_TRUE(waitFor([&] { return answer->calls > 0; }));
        platform::MainLoop::main().pump();
        return answer;
    }
};

TEST_F(WebRequestsTest, TokenArrivesWithTheRequestHeaders) {
    auto answer = requestToken();
    ASSERT_EQ(answer->calls, 1);
    EXPECT_FALSE(answer->error);
    ASSERT_TRUE(answer->token);
    EXPECT_EQ(fake->tokens(testsupport::kUser), std::vector<std::string>{*answer->token});

    auto reqs = fake->requests(Host::Web);
    // Exactly one request means the credentials went out with the first attempt, without a
    // challenge and a second round.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].kind, "createToken");
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].user, testsupport::kUser);
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(reqs[0].header("User-Agent"), KAccountSettings::UserAgent());
}

TEST_F(WebRequestsTest, EveryTokenFailureReachesTheBlockAsAnError) {
    struct Case {
        const char* name;
        Fault fault;
        // 0 marks a failure of the connection itself. It is then checked by the platform's error
        // domain alone, and the text is not compared.
        long code;
        std::string text;
    };
    Fault status500;
    status500.kind = "createToken";
    status500.status = 500;
    Fault noToken;
    noToken.kind = "createToken";
    noToken.status = 200;
    // Well-formed XML with status 200 but no token element: the status alone does not make the
    // request succeed.
    noToken.body = "<r><other>x</other></r>";
    Fault dropped;
    dropped.kind = "createToken";
    dropped.drop = true;
    for (const Case& c :
         {Case{"500", status500, 1344, "Invalid response for post request 500"},
          Case{"200 without token", noToken, 1342, "Invalid result for query"}, Case{"dropped", dropped, 0, ""}}) {
        SCOPED_TRACE(c.name);
        int id = fake->addFault(c.fault);
        auto answer = requestToken();
        // Removed before the assertions and the next round, so that two faults on the same kind of
        // request never overlap.
        fake->removeFault(id);
        EXPECT_EQ(answer->calls, 1);
        EXPECT_FALSE(answer->token);
        ASSERT_TRUE(answer->error);
        if (c.code) {
            EXPECT_EQ(answer->error->domain, "Kavlo");
            EXPECT_EQ(answer->error->code, c.code);
            EXPECT_EQ(answer->error->description, c.text);
        } else {
            EXPECT_EQ(answer->error->domain, platform::Error::kURLDomain);
        }
    }
}

TEST_F(WebRequestsTest, TokenWithStatus201IsAcceptedAndAStartFailureGives1345) {
    Fault created;
    created.kind = "createToken";
    created.status = 201;
    // Keeps the service's own body and changes just the status, so a real token is there to be
    // read.
    created.passThrough = true;
    created.times = 1;
    fake->addFault(created);
    auto answer = requestToken();
    EXPECT_FALSE(answer->error);
    EXPECT_TRUE(answer->token);

    // Even when the connection cannot start, the block is called once with an error. That is why
    // the helper can wait for it as usual. The global switch is reset before any check can end the
    // test.
    platform::HttpConnection::setRefuseStartsForTesting(true);
    auto refused = requestToken();
    platform::HttpConnection::setRefuseStartsForTesting(false);
    EXPECT_EQ(refused->calls, 1);
    ASSERT_TRUE(refused->error);
    EXPECT_EQ(refused->error->code, 1345);
    EXPECT_EQ(refused->error->description, "Could not start get token request");
}

TEST_F(WebRequestsTest, UserNameIsOnePathSegmentInEveryWebAddress) {
    // The name holds the characters that would break an address: a slash would split the segment,
    // a question mark would begin the query and a number sign the fragment. Encoded they become
    // %2F, %3F and %23, and the blank becomes %20.
    KAccountSettings::SetUsername(std::string("a/b?c #d"));
    requestToken();
    requestLinks();
    // (The fake knows no such user and cannot route the decoded path, so the token
    // request is challenged: every attempt must carry the same single segment.)
    int tokens = 0, links = 0;
    for (auto& r : fake->requests(Host::Web)) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. Whatever is not a token request must be a links request and is checked as one.
        if (r.target.rfind("/rest/token/", 0) == 0) {
            ++tokens;
            EXPECT_EQ(r.target, "/rest/token/a%2Fb%3Fc%20%23d/createToken");
        } else {
            ++links;
            EXPECT_EQ(r.target.rfind("/rest/info/linksByUsername/a%2Fb%3Fc%20%23d?", 0), 0u) << r.target;
        }
    }
    // Without these two checks the loop would also pass if no request had been logged. The lower
    // bound leaves room for repeated attempts after a challenge.
    EXPECT_GE(tokens, 1);
    EXPECT_GE(links, 1);
}

TEST_F(WebRequestsTest, LinksCarryTheApiKeyAndVersionButNoCredentials) {
    auto answer = requestLinks();
    ASSERT_EQ(answer->calls, 1);
    EXPECT_FALSE(answer->error);
    ASSERT_TRUE(answer->links);
    EXPECT_EQ(answer->links->at("photosHost"), "/web/photos/");
    EXPECT_EQ(answer->links->at("faqLink"), url(Host::Web) + "/faq");

    auto reqs = fake->requests(Host::Web);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].kind, "linksByUsername");
    // The links request identifies itself by the key in its query. The user name and password must
    // not go along, although both are stored in the settings at this point.
    EXPECT_FALSE(reqs[0].hasHeader("Authorization"));
    EXPECT_EQ(reqs[0].header("Accept"), "application/xml");
    EXPECT_EQ(reqs[0].header("User-Agent"), KAccountSettings::UserAgent());
    EXPECT_EQ(reqs[0].param("APIKEY"), std::optional<std::string>(testsupport::kLinksKey));
    EXPECT_EQ(reqs[0].param("links_request_version"), std::optional<std::string>("42"));
}

// An error status does not discard the body here: the caller receives the links that could be read
// and, beside them, the error for status 500.
TEST_F(WebRequestsTest, LinksReplyWithAnErrorStatusIsStillRead) {
    Fault f;
    f.kind = "linksByUsername";
    f.status = 500;
    f.body = "<links><faqLink>https://a.example/faq</faqLink><faqLink>https://b.example/faq</faqLink></links>";
    fake->addFault(f);
    auto answer = requestLinks();
    ASSERT_TRUE(answer->links);
    EXPECT_EQ(answer->links->at("faqLink"), "https://b.example/faq");  // the later element wins
    ASSERT_TRUE(answer->error);
    EXPECT_EQ(answer->error->code, 1344);
    EXPECT_EQ(answer->error->description, "Invalid response for post request 500");
}

TEST_F(WebRequestsTest, UnreadableLinksRepliesGiveNoDictionary) {
    // Three ways to have no usable document: no bytes, a prolog and a comment without any element,
    // and a closing tag that does not match. In the last one the text "x" read before the mismatch
    // is not handed out as a partial result.
    for (const char* body : {"", "<?xml version=\"1.0\"?><!-- nothing -->", "<links><a>x</links>"}) {
        SCOPED_TRACE(body);
        Fault f;
        f.kind = "linksByUsername";
        f.status = 200;
        f.body = body;
        int id = fake->addFault(f);
        auto answer = requestLinks();
        fake->removeFault(id);
        EXPECT_EQ(answer->calls, 1);
        EXPECT_FALSE(answer->links);
        ASSERT_TRUE(answer->error);
        EXPECT_EQ(answer->error->code, 293874457);
    }
}

TEST_F(WebRequestsTest, PhotosAddressFollowsTheDefaultHostAndHttpsRules) {
    // Stored whenever the reply yields no https address for the photos.
    const std::string fallback = Whitelabel::HomeUrl() + "/web/photos/";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;
        std::string stored;
    };
    for (const Case& c : std::vector<Case>{
             {"no photosHost", {{"faqLink", "https://x.example/faq"}}, fallback},
             {"relative with https host",
              {{"host", "https://h.example"}, {"photosHost", "/p/"}},
              "https://h.example/p/"},
             {"relative without host", {{"photosHost", "/p/"}}, fallback},
             {"absolute https", {{"photosHost", "https://photos.example/a?x=1"}}, "https://photos.example/a?x=1"},
             {"plain http", {{"photosHost", "http://photos.example/a"}}, fallback},
             {"relative with http host", {{"host", "http://h.example"}, {"photosHost", "/p/"}}, fallback},
         }) {
        SCOPED_TRACE(c.name);
        // The wait below ends as soon as an address is present. Without this reset the address
        // from the previous round would end it at once, and the old value would be compared.
        KAccountSettings::setPhotosUrl(std::nullopt);
        fake->setLinks(c.links);
        GetLinksForUser::loadPhotosUrl();
        ASSERT_TRUE(waitFor([] { return KAccountSettings::photosUrl().has_value(); }));
        EXPECT_EQ(*KAccountSettings::photosUrl(), c.stored);
    }

    // Without a usable reply the default is stored.
    KAccountSettings::setPhotosUrl(std::nullopt);
    Fault broken;
    broken.kind = "linksByUsername";
    broken.drop = true;
    // Added after the loop, since it stays active and would drop the links replies that the cases
    // above depend on.
    fake->addFault(broken);
    GetLinksForUser::loadPhotosUrl();
    ASSERT_TRUE(waitFor([] { return KAccountSettings::photosUrl().has_value(); }));
    EXPECT_EQ(*KAccountSettings::photosUrl(), fallback);
}

TEST_F(WebRequestsTest, PhotosAddressTakesTheTokenIntoItsQuery) {
    KAccountSettings::setPhotosUrl(std::string("https://photos.example/web/photos/"));
    // The token starts a query with "?" if the address has none and is appended with "&" if it has
    // one, so "lang=no" in the next case is kept.
    EXPECT_EQ(GetLinksForUser::photosUrlWithToken("T1"), "https://photos.example/web/photos/?token=T1");
    KAccountSettings::setPhotosUrl(std::string("https://photos.example/p?lang=no"));
    EXPECT_EQ(GetLinksForUser::photosUrlWithToken("T1"), "https://photos.example/p?lang=no&token=T1");
    KAccountSettings::setPhotosUrl(Whitelabel::HomeUrl() + "/web/photos/");  // the edition's own address
    // The token is encoded before it is added. A bare "a&b" would end the token at "a" and begin
    // another parameter named "b".
    EXPECT_EQ(GetLinksForUser::photosUrlWithToken("a&b"), Whitelabel::HomeUrl() + "/web/photos/?token=a%26b");
    KAccountSettings::setPhotosUrl(std::string("http://photos.example/p"));  // an older, unchecked address
    // The scheme is checked again when the address is used, not just when it is stored, so the
    // token is not put into a plain http address. A missing address likewise gives no result
    // rather than the default.
    EXPECT_FALSE(GetLinksForUser::photosUrlWithToken("T1"));
    KAccountSettings::setPhotosUrl(std::nullopt);
    EXPECT_FALSE(GetLinksForUser::photosUrlWithToken("T1"));
}

}  // namespace
