// The communicator and the public account client against the fake service over
// real HTTP: what goes on the wire, what each reply becomes, the activity indicator,
// the time-out and the console lines.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "client/KAccountSettings.h"
#include "numberlogin/Communicator.h"
#include "numberlogin/PhoneService.h"
#include "platform/Crypto.h"
#include "platform/ui/Window.h"
#include "support/ServiceFixture.h"

using namespace kavlo;
using namespace std::chrono_literals;
using fakeservice::Fault;
using fakeservice::Host;

namespace {

// What one call delivered, in whichever block.
struct Outcome {
    // Raised as the last step of every block, after the other fields are written, so a waiter that
    // sees it above zero may read them. Being a count and not a flag, it also shows a block that
    // ran twice.
    std::atomic<int> calls{0};
    std::mutex mu;
    bool success = false;
    // The code handed to the failure block; it stays 0 when the call succeeds.
    int status = 0;
    std::optional<std::string> text;  // identifier, user name or the lookup's user name
    // Filled by find() only; the other calls deliver at most a text.
    FindResponse found;
};

// The raw result from Communicator, before PhoneService gives it a meaning. An HTTP error such as
// 404 has a response and no error, while a request that was never sent has an error and no
// response. As with Outcome::calls, done is set last, after the fields it announces.
struct RawReply {
    std::atomic<bool> done{false};
    std::optional<platform::Bytes> body;
    std::optional<platform::HttpResponse> response;
    platform::OptError error;
};

class PhoneServiceTest : public testsupport::ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        fake->setPhoneNumber(testsupport::kUser, "004712345678");
    }

    std::string api() const { return url(Host::PublicApi); }

    // Waits for the one block call and for the main-thread bookkeeping after it.
    void settle(const std::shared_ptr<Outcome>& o) {
        ASSERT_TRUE(waitFor([&] { return o->calls.load() > 0; }));
        ASSERT_TRUE(waitFor([] { return Communicator::runningRequestCount() == 0; }));
        // Checked after both waits, so that a call which runs both of its blocks, or one of them
        // twice, is noticed.
        EXPECT_EQ(o->calls.load(), 1);
    }

    // The block holds its own shared pointer, so the Outcome stays valid even if a reply arrives
    // after the test has given up waiting.
    static PhoneService::Failure failureOf(const std::shared_ptr<Outcome>& o) {
        return [o](int status) {
            o->status = status;
            ++o->calls;
        };
    }
    static std::function<void(const std::string&)> textOf(const std::shared_ptr<Outcome>& o) {
        return [o](const std::string& text) {
            o->success = true;
            o->text = text;
            ++o->calls;
        };
    }

    std::shared_ptr<Outcome> find(const std::string& number, const std::string& brand = "CUST") {
        auto o = std::make_shared<Outcome>();
        PhoneService::find(
            number, brand,
            [o](const FindResponse& r) {
                o->success = true;
                o->found = r;
                ++o->calls;
            },
            failureOf(o));
        settle(o);
        return o;
    }
    std::shared_ptr<Outcome> verify(const std::string& number) {
        auto o = std::make_shared<Outcome>();
        PhoneService::verify(number, "CUST", "nb", textOf(o), failureOf(o));
        settle(o);
        return o;
    }
    // The success block of validateCode has no argument, so text stays empty even when the call
    // succeeds.
    std::shared_ptr<Outcome> validate(const std::string& id, const std::string& code) {
        auto o = std::make_shared<Outcome>();
        PhoneService::validateCode(
            id, code,
            [o] {
                o->success = true;
                ++o->calls;
            },
            failureOf(o));
        settle(o);
        return o;
    }
    // The password contains a space, "+", "&" and "=", which all have a meaning in a form body and
    // would change or split the field if sent as they are.
    std::shared_ptr<Outcome> signup(const std::string& id, const std::string& email = "new@example.com") {
        auto o = std::make_shared<Outcome>();
        PhoneService::signup(id, "Kari Nordmann", email, "pa ss+&=", "CUST", textOf(o), failureOf(o));
        settle(o);
        return o;
    }

    // Goes to Communicator directly, past PhoneService. The form is used for POST only, and the
    // wait also covers the request count, so the next request starts from zero.
    std::shared_ptr<RawReply> raw(const std::string& method, const std::string& address,
                                  const std::optional<Communicator::Form>& form = std::nullopt) {
        auto r = std::make_shared<RawReply>();
        auto done = [r](std::optional<platform::Bytes> body, std::optional<platform::HttpResponse> response,
                        platform::OptError error) {
            r->body = std::move(body);
            r->response = std::move(response);
            r->error = std::move(error);
            r->done = true;
        };
        if (method == "GET")
            Communicator::get(address, done);
        else
            Communicator::post(address, form, done);
        EXPECT_TRUE(waitFor([&] { return r->done.load() && Communicator::runningRequestCount() == 0; }));
        return r;
    }

    fakeservice::RecordedRequest last() {
        auto all = fake->requests(Host::PublicApi);
        // An ASSERT cannot leave a function that returns a value, so an empty list is reported
        // here and answered with a blank record.
        EXPECT_FALSE(all.empty());
        return all.empty() ? fakeservice::RecordedRequest{} : all.back();
    }

    static std::string basic(const std::string& text) { return "Basic " + platform::crypto::base64Encode(text); }
};

TEST_F(PhoneServiceTest, EachCallSendsItsMethodPathQueryHeadersAndBody) {
    const std::string agent = KAccountSettings::UserAgent();

    auto found = find("004712345678");
    EXPECT_TRUE(found->success);
    EXPECT_EQ(found->found.username, std::optional<std::string>(testsupport::kUser));
    auto r = last();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/opin/public/phone/find/004712345678?brand=CUST");
    EXPECT_EQ(r.header("User-Agent"), agent);
    // The header is present because the fixture has stored an account; without one it is left out.
    EXPECT_EQ(r.header("Authorization"), basic("user1:secret"));
    EXPECT_FALSE(r.hasHeader("Content-Type"));
    EXPECT_FALSE(r.hasHeader("Accept"));
    EXPECT_TRUE(r.body.empty());

    auto sent = verify("004799999999");
    ASSERT_TRUE(sent->success);
    r = last();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/opin/public/phone/verify/004799999999");
    EXPECT_EQ(r.body, "brand=CUST&language=nb");
    EXPECT_FALSE(r.hasHeader("Content-Type"));

    const std::string id = *sent->text;
    // The fake service hands out the code that a user would get by message. The steps build on
    // each other: verify() gives the id, validate() confirms it with the code, and signup() uses
    // the same id.
    auto code = fake->verificationCode(id);
    ASSERT_TRUE(code);
    EXPECT_TRUE(validate(id, *code)->success);
    r = last();
    EXPECT_EQ(r.target, "/opin/public/phone/validate_code/" + id);
    EXPECT_EQ(r.body, "verification_code=" + *code);

    auto created = signup(id);
    ASSERT_TRUE(created->success);
    EXPECT_EQ(created->text, std::optional<std::string>("new"));
    EXPECT_TRUE(fake->hasAccount("new"));
    r = last();
    EXPECT_EQ(r.target, "/opin/public/phone/signup/" + id);
    // The fields stand in alphabetical order and not in the order of the arguments. A space is
    // written as %20 and not as "+", while a real "+" becomes %2B.
    EXPECT_EQ(r.body, "brand=CUST&email=new%40example.com&name=Kari%20Nordmann&password=pa%20ss%2B%26%3D");
    EXPECT_EQ(r.header("User-Agent"), agent);

    // A second sign-up with the same address is refused by the service.
    auto again = verify("004788888888");
    ASSERT_TRUE(again->success);
    // The second number is verified in full as well, so that the refusal below concerns the e-mail
    // address and not an unconfirmed number.
    ASSERT_TRUE(validate(*again->text, *fake->verificationCode(*again->text))->success);
    auto taken = signup(*again->text);
    EXPECT_FALSE(taken->success);
    EXPECT_EQ(taken->status, 409);
}

TEST_F(PhoneServiceTest, OutsideInputIsEscapedInTheAddress) {
    // Unescaped, "#" would begin a fragment, and the rest of the address, with the brand, would
    // never reach the service.
    find("0047123#", "MY BRAND");
    auto r = last();
    EXPECT_EQ(r.target, "/opin/public/phone/find/0047123%23?brand=MY%20BRAND");
    EXPECT_EQ(r.param("brand"), std::optional<std::string>("MY BRAND"));

    // The slash and the question mark must stay inside one path segment; otherwise the id would
    // lead to another path and begin a query.
    validate("../x?y", "123456");
    EXPECT_EQ(last().target, "/opin/public/phone/validate_code/..%2Fx%3Fy");
}

// Each call reads a 200 reply in its own way. find() succeeds whatever the body holds and leaves
// the user name empty if it is unusable. verify() and signup() need a text from the body and fail
// with status 200 without it. validateCode() ignores the body. For verify() even 201 with a good
// id is a failure, and a dropped connection is reported as 400 in all four calls.
TEST_F(PhoneServiceTest, RepliesGiveTheOutcomesOfTheTable) {
    struct Case {
        const char* kind;
        int status;  // 0: the connection is dropped without a reply
        const char* body;
        bool success;
        int failureStatus;
        std::optional<std::string> text;  // verify/signup result, or the lookup's username
    };
    const Case cases[] = {
        {"find", 200, R"({"username":"kari","pre_subscription":"x"})", true, 0, "kari"},
        {"find", 200, R"({"username":5})", true, 0, std::nullopt},
        {"find", 200, "", true, 0, std::nullopt},
        {"find", 200, "not json", true, 0, std::nullopt},
        {"find", 200, R"("kari")", true, 0, std::nullopt},
        {"find", 404, R"({"username":"kari"})", false, 404, std::nullopt},
        {"find", 400, "", false, 400, std::nullopt},
        {"find", 0, "", false, 400, std::nullopt},
        {"verify", 200, R"({"verification_id":"abc"})", true, 0, "abc"},
        {"verify", 200, R"({})", false, 200, std::nullopt},
        {"verify", 200, "", false, 200, std::nullopt},
        {"verify", 200, R"({"verification_id":7})", false, 200, std::nullopt},
        {"verify", 201, R"({"verification_id":"abc"})", false, 201, std::nullopt},
        {"verify", 0, "", false, 400, std::nullopt},
        {"validateCode", 200, "", true, 0, std::nullopt},
        {"validateCode", 200, "<html>", true, 0, std::nullopt},
        {"validateCode", 403, "", false, 403, std::nullopt},
        {"validateCode", 0, "", false, 400, std::nullopt},
        {"signup", 200, R"({"username":"kari"})", true, 0, "kari"},
        {"signup", 200, R"({"name":"kari"})", false, 200, std::nullopt},
        {"signup", 409, R"({"username":"kari"})", false, 409, std::nullopt},
        {"signup", 500, "", false, 500, std::nullopt},
        {"signup", 0, "", false, 400, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.status) + " " + c.body);
        // Removes the previous row's fault, which would otherwise still be in place for this one.
        fake->clearFaults();
        Fault f{.host = Host::PublicApi, .kind = c.kind};
        if (c.status == 0)
            f.drop = true;
        else {
            f.status = c.status;
            f.body = c.body;
        }
        fake->addFault(f);
        std::shared_ptr<Outcome> o;
        const std::string kind = c.kind;
        if (kind == "find") o = find("004712345678");
        if (kind == "verify") o = verify("004712345678");
        // The id need not exist: the fault answers in place of the service's own logic.
        if (kind == "validateCode") o = validate("v1", "123456");
        if (kind == "signup") o = signup("v1");
        EXPECT_EQ(o->success, c.success);
        if (!c.success) {
            EXPECT_EQ(o->status, c.failureStatus);
        } else if (kind == "find") {
            EXPECT_EQ(o->found.username, c.text);
            // The expectation comes from the row's own body: preSubscription must be set just
            // where the key was sent.
            const bool pre = std::string(c.body).find("pre_subscription") != std::string::npos;
            EXPECT_EQ(o->found.preSubscription.has_value(), pre);
        } else {
            EXPECT_EQ(o->text, c.text);
        }
    }
}

TEST_F(PhoneServiceTest, CredentialsGoOnlyWithAStoredAccount) {
    struct Case {
        std::optional<std::string> user;
        std::optional<std::string> password;
        std::optional<std::string> authorization;
    };
    // Joined by a colon these make 40 + 1 + 30 = 71 bytes, or 96 characters in Base64. Some
    // encoders break lines at 76, and a line break would split the header, which the check for CR
    // and LF below rules out.
    const std::string longUser(40, 'u'), longPassword(30, 'p');
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        {"ab", "secret", std::nullopt},  // two characters do not make an account
        {"abc", std::nullopt, basic("abc:")},
        {longUser, longPassword, basic(longUser + ":" + longPassword)},
    };
    for (const auto& c : cases) {
        KAccountSettings::SetUsername(c.user);
        KAccountSettings::SetPassword(c.password);
        // Sent without PhoneService, to show that Communicator itself adds the headers.
        raw("GET", api() + "/opin/public/phone/find/0047?brand=CUST");
        auto r = last();
        EXPECT_EQ(r.header("User-Agent"), KAccountSettings::UserAgent());
        if (c.authorization) {
            EXPECT_EQ(r.header("Authorization"), *c.authorization);
            EXPECT_EQ(c.authorization->find_first_of("\r\n"), std::string::npos);
        } else {
            EXPECT_FALSE(r.hasHeader("Authorization"));
        }
    }
}

TEST_F(PhoneServiceTest, CommunicatorPassesRepliesOnAndWritesFormsAsTheyAre) {
    // A 404 is a complete reply for Communicator: the caller gets the response with its body and
    // no error, and PhoneService decides what it means.
    auto notFound = raw("GET", api() + "/opin/nothing");
    ASSERT_TRUE(notFound->response);
    EXPECT_EQ(notFound->response->statusCode, 404);
    EXPECT_TRUE(notFound->body && !notFound->body->empty());
    EXPECT_FALSE(notFound->error);

    raw("POST", api() + "/opin/x", std::nullopt);
    auto r = last();
    EXPECT_EQ(r.method, "POST");
    EXPECT_TRUE(r.body.empty());
    EXPECT_FALSE(r.hasHeader("Content-Type"));

    // An empty form must go out just like no form at all.
    raw("POST", api() + "/opin/x", Communicator::Form{});
    r = last();
    EXPECT_TRUE(r.body.empty());
    EXPECT_FALSE(r.hasHeader("Content-Type"));

    // Only the value is escaped: "1 2" becomes 1%202, but the key "a&b=c" goes out as it stands.
    // Callers must therefore use keys that need no escaping.
    raw("POST", api() + "/opin/x", Communicator::Form{{"a&b=c", "1 2"}});
    EXPECT_EQ(last().body, "a&b=c=1%202");

    // A value that is no valid text is never sent: the caller hears a failure without a response.
    const size_t before = fake->requestCount();
    // The three bytes would encode the surrogate U+D800, which is not allowed in UTF-8.
    auto invalid = raw("POST", api() + "/opin/x", Communicator::Form{{"k", "\xED\xA0\x80"}});
    EXPECT_FALSE(invalid->response);
    EXPECT_TRUE(invalid->error);
    EXPECT_EQ(fake->requestCount(), before);

    auto bad = raw("GET", "not an address");
    EXPECT_FALSE(bad->response);
    EXPECT_TRUE(bad->error);
}

TEST_F(PhoneServiceTest, IndicatorStaysOnUntilTheLastRequestEnds) {
    // A held reply stays back until release(), which keeps both requests open at the same time;
    // this one fault holds them both.
    fake->addFault({.host = Host::PublicApi, .kind = "find", .hold = true});
    auto a = std::make_shared<Outcome>();
    auto b = std::make_shared<Outcome>();
    for (auto& o : {a, b})
        PhoneService::find(
            "004712345678", "CUST", [o](const FindResponse&) { ++o->calls; }, [o](int) { ++o->calls; });
    // Started on the main thread, a request counts at once, so no wait is needed before this
    // check.
    EXPECT_EQ(Communicator::runningRequestCount(), 2);
    EXPECT_TRUE(platform::NetworkActivityIndicator::visible());
    ASSERT_TRUE(fake->waitForHeld(2, 10s));

    fake->release(1);
    // Either request may end first, so the test looks at the sum of the calls. One finished
    // request must lower the count to 1 without switching the indicator off.
    ASSERT_TRUE(waitFor([&] { return a->calls + b->calls == 1 && Communicator::runningRequestCount() == 1; }));
    EXPECT_TRUE(platform::NetworkActivityIndicator::visible());
    EXPECT_TRUE(ui::AppUI::shared().networkActivityIndicatorVisible);

    fake->release(1);
    ASSERT_TRUE(waitFor([&] { return a->calls + b->calls == 2 && Communicator::runningRequestCount() == 0; }));
    EXPECT_FALSE(platform::NetworkActivityIndicator::visible());
    EXPECT_FALSE(ui::AppUI::shared().networkActivityIndicatorVisible);
}

TEST_F(PhoneServiceTest, RequestStartedOffTheMainThreadCountsOnTheMainThread) {
    fake->addFault({.host = Host::PublicApi, .kind = "find", .hold = true});
    auto o = std::make_shared<Outcome>();
    std::thread([o] {
        // The thread is joined at once, so the request has surely been started when the count is
        // read. The count itself changes on the main thread, which gets to run that work only
        // during the waitFor below.
        PhoneService::find(
            "004712345678", "CUST", [o](const FindResponse&) { ++o->calls; }, [o](int) { ++o->calls; });
    }).join();
    EXPECT_EQ(Communicator::runningRequestCount(), 0);  // handed to the main thread, not yet run
    ASSERT_TRUE(waitFor([] { return Communicator::runningRequestCount() == 1; }));
    EXPECT_TRUE(platform::NetworkActivityIndicator::visible());
    ASSERT_TRUE(fake->waitForHeld(1, 10s));
    fake->release();
    settle(o);
    EXPECT_FALSE(platform::NetworkActivityIndicator::visible());
}

TEST_F(PhoneServiceTest, NoReplyWithinTwentySecondsIsAFailureWithoutResponse) {
    fake->addFault({.host = Host::PublicApi, .kind = "find", .hold = true});
    auto o = std::make_shared<Outcome>();
    PhoneService::find(
        "004712345678", "CUST", [o](const FindResponse&) { ++o->calls; }, failureOf(o));
    // The request must have reached the service before the clock moves, so that its time-out is
    // already running.
    ASSERT_TRUE(fake->waitForHeld(1, 10s));
    clock->advance(19s);
    // 19 seconds on the test clock are still within the limit of 20. The 300 ms of real time give
    // a time-out that fires too early a chance to show.
    EXPECT_FALSE(waitFor([&] { return o->calls.load() > 0; }, 300ms));
    // 19 + 2 = 21 seconds, just past the limit. The failure carries 400, the same as a dropped
    // connection.
    clock->advance(2s);
    settle(o);
    EXPECT_EQ(o->status, 400);
}

TEST_F(PhoneServiceTest, ConsoleShowsNoQueryFormBodyOrVerificationId) {
    testing::internal::CaptureStdout();
    find("004712345678");
    auto sent = verify("004799999999");
    ASSERT_TRUE(sent->success);
    const std::string id = *sent->text;
    validate(id, *fake->verificationCode(id));
    signup(id);
    const std::string out = testing::internal::GetCapturedStdout();

    // The line break directly after the number shows that the address was printed without its
    // query.
    EXPECT_NE(out.find("GET: " + api() + "/opin/public/phone/find/004712345678\n"), std::string::npos) << out;
    EXPECT_NE(out.find("POST: " + api() + "/opin/public/phone/verify/004799999999\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n200\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Username new\n"), std::string::npos) << out;
    // The password is looked for both as typed and as encoded in the body. The id is part of the
    // path in validate_code and signup requests, so those two addresses must not be printed in
    // full.
    for (const std::string& secret : {std::string("brand=CUST"), std::string("pa%20ss"), std::string("pa ss"), id})
        EXPECT_EQ(out.find(secret), std::string::npos) << secret << "\n" << out;
}

}  // namespace
