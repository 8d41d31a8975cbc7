// The request runner against the fake service over real HTTP on 127.0.0.1.
#include <gtest/gtest.h>

#include "client/KAccountSettings.h"
#include "client/KftpManager.h"
#include "client/KftpObjects.h"
#include "fakeservice/FakeService.h"
#include "platform/Crypto.h"
#include "platform/Device.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/Log.h"
#include "support/TestEnv.h"

using namespace kavlo;
using namespace std::chrono_literals;
using fakeservice::FakeService;
using fakeservice::Host;

namespace {

// Holds what a completion delivered, so that the test thread can look at it afterwards. onMain
// starts as true, so a check that the completion ran off the main thread cannot pass when it never
// ran.
struct Reply {
    std::string path;
    std::optional<platform::Bytes> body;
    platform::OptError error;
    bool onMain = true;
    std::string text() const { return body ? std::string(body->begin(), body->end()) : "<none>"; }
};

// Gives each test a running fake service with one account, and points the shared manager's
// settings and credentials at it. Tests that install their own credentials block rely on SetUp
// putting the usual one back for the next test.
class KftpManagerTest : public testsupport::TestEnv {
protected:
    void SetUp() override {
        TestEnv::SetUp();
        ASSERT_TRUE(fake.start());
        for (auto& [key, value] : fake.config()) platform::Config::set(key, value);
        // The password holds a colon and a space on purpose. In Basic credentials only the first
        // colon separates user from password, so "user1:pa:ss w0rd" must still be read as user1.
        ASSERT_TRUE(fake.addAccount("user1", "pa:ss w0rd"));
        KAccountSettings::SetUsername("user1");
        KAccountSettings::SetPassword("pa:ss w0rd");
        // As the application does at start-up, before the first request.
        KftpManager::sharedManager().setCredentials(shellCredentialsBlock);
        KftpManager::sharedManager().setUserAgent(shellUserAgentBlock);
    }
    void TearDown() override {
        // One test takes the network away. It is restored here, so later tests do not start
        // offline even if that test stopped early.
        platform::Network::setPath(platform::NetworkPath::WiFi);
        TestEnv::TearDown();
    }

    // Sends one data GET and waits for its completion.
    Reply get(const std::string& path, const std::optional<KftpParams>& params = std::nullopt) {
        // The reply and the semaphore are shared with the block by value. A completion that comes
        // after the timeout below then still writes to live objects, not to a stack frame that is
        // gone.
        auto out = std::make_shared<Reply>();
        auto done = std::make_shared<platform::Semaphore>();
        KftpManager::sharedManager().GET(path, params, KftpDataBlock([out, done](auto& p, auto& body, auto& error) {
                                             out->path = p;
                                             out->body = body;
                                             out->error = error;
                                             out->onMain = platform::MainLoop::main().isMainThread();
                                             done->signal();
                                         }));
        // This blocks the calling thread without running the main loop, so it depends on data
        // completions being delivered on another thread.
        EXPECT_TRUE(done->waitFor(10s)) << path;
        return *out;
    }

    std::string fs() const { return fake.baseUrl(Host::FileSystem); }

    FakeService fake;
};

TEST_F(KftpManagerTest, MutatorsSetCredentialsThenUserAgent) {
    platform::log::Capture logs;
    auto r = get("/kfs/user1");
    ASSERT_FALSE(r.error) << r.error->description;
    EXPECT_EQ(r.path, "/kfs/user1");
    EXPECT_NE(r.text().find("<username>user1</username>"), std::string::npos);
    EXPECT_FALSE(r.onMain);

    auto reqs = fake.requests(Host::FileSystem);
    ASSERT_EQ(reqs.size(), 1u);
    // Built by hand from the raw user name and password, so the expected header does not come from
    // the code under test.
    std::string basic = "Basic " + platform::crypto::base64Encode(std::string_view("user1:pa:ss w0rd"));
    EXPECT_EQ(reqs[0].header("Authorization"), basic);
    EXPECT_EQ(reqs[0].header("User-Agent"), KAccountSettings::UserAgent());
    // The agent text is spelled out as well. The comparison above takes both sides from
    // UserAgent() and would not notice a change in its format.
    EXPECT_EQ(reqs[0].header("User-Agent"),
              "IOS " + platform::Device::model() + " - " + platform::Device::systemVersion() + " - 3.1 (42)");
    EXPECT_EQ(reqs[0].user, "user1");

    // The order on the request as handed to the HTTP layer: credentials first.
    auto task = KftpTask::initGet("/kfs/user1", KftpDataBlock(), std::nullopt);
    // Applies the mutators in the order of the list and builds the request without sending it, so
    // the headers can be seen before the HTTP layer adds its own.
    platform::HttpRequest request = task->requestWithMutators({shellCredentialsBlock, shellUserAgentBlock}, fs());
    EXPECT_EQ(request.allHTTPHeaderFields(),
              (platform::HeaderList{{"Authorization", basic}, {"User-Agent", KAccountSettings::UserAgent()}}));
    // The user-agent mutator replaces a value already there.
    platform::HttpRequest preset(fs());
    preset.setValue("other", "User-Agent");
    shellUserAgentBlock(preset);
    EXPECT_EQ(preset.allHTTPHeaderFields(), (platform::HeaderList{{"User-Agent", KAccountSettings::UserAgent()}}));

    // No Authorization value (nor the password) reaches any log.
    EXPECT_TRUE(logs.contains("GET " + fs() + "/kfs/user1"));
    EXPECT_TRUE(logs.contains("GOT [200] " + fs() + "/kfs/user1"));
    // substr(6) drops the six characters of "Basic ", so the encoded credentials are searched for
    // on their own and would be found even if logged without the scheme.
    EXPECT_FALSE(logs.contains(basic.substr(6)));
    EXPECT_FALSE(logs.contains("pa:ss w0rd"));
}

TEST_F(KftpManagerTest, RequestsLeaveInTheOrderOfTheCalls) {
    std::mutex mu;
    std::vector<std::string> order;
    std::vector<std::string> queues;
    auto& manager = KftpManager::sharedManager();
    // The credentials mutator serves as the observation point: it sees every request as it is
    // prepared, along with the queue it runs on. It still calls shellCredentialsBlock, since the
    // requests would otherwise leave without an Authorization header. The lock is needed because
    // it runs on the manager's queue while the vectors belong to the test thread.
    manager.setCredentials([&](platform::HttpRequest& r) {
        std::lock_guard lk(mu);
        order.push_back(r.url());
        queues.push_back(platform::SerialQueue::currentLabel());
        shellCredentialsBlock(r);
    });
    // Atomic because completions may run on other threads while the main loop polls the count.
    std::atomic<int> done{0};
    std::vector<std::string> expected;
    for (int i = 0; i < 12; ++i) {
        fake.addFolder("/user1/Laptop/C/f" + std::to_string(i));
        std::string path = "/kfs/user1/Laptop/C/f" + std::to_string(i);
        expected.push_back(fs() + path);
        manager.GET(path, std::nullopt, KftpDataBlock([&](auto&, auto&, auto&) { ++done; }));
    }
    // All twelve completions must be in before the test ends, as the blocks refer to its local
    // variables.
    ASSERT_TRUE(platform::MainLoop::main().runUntil([&] { return done == 12; }));
    std::lock_guard lk(mu);
    // This is the order in which requests were prepared. The order in which replies came back is
    // not checked.
    EXPECT_EQ(order, expected);
    for (auto& q : queues) EXPECT_EQ(q, "KavloKftpManagerQueue");
    EXPECT_EQ(fake.requests(Host::FileSystem).size(), 12u);
}

TEST_F(KftpManagerTest, PlusAndQuestionMarkInANameAreEscapedBeforeTheQuery) {
    fakeservice::FileSpec spec;
    spec.content = "hello";
    ASSERT_FALSE(fake.addFile("/user1/Laptop/C/a+b?c d.txt", spec).empty());
    // The parameters are given as web, max but leave as max, web, because they are written in key
    // order.
    auto r = get("/kfs/user1/Laptop/C/a+b?c d.txt", KftpParams{{"web", "true"}, {"max", "25"}});
    ASSERT_FALSE(r.error);
    EXPECT_NE(r.text().find("name=\"a+b?c d.txt\""), std::string::npos) << r.text();
    // A full address is used as it stands, without the base in front, and the completion gets back
    // the same unescaped text that was passed in.
    r = get(fs() + "/kfs/user1/Laptop/C/a+b?c d.txt");  // a full address, no parameters
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.path, fs() + "/kfs/user1/Laptop/C/a+b?c d.txt");

    auto reqs = fake.requests(Host::FileSystem);
    ASSERT_EQ(reqs.size(), 2u);
    // target is the raw request line and path its decoded form. Comparing both shows that the name
    // was escaped once and that the service reads the original name again.
    EXPECT_EQ(reqs[0].target, "/kfs/user1/Laptop/C/a%2Bb%3Fc%20d.txt?max=25&web=true");
    EXPECT_EQ(reqs[0].path, "/kfs/user1/Laptop/C/a+b?c d.txt");
    EXPECT_EQ(reqs[0].rawQuery, "max=25&web=true");
    EXPECT_EQ(reqs[1].target, "/kfs/user1/Laptop/C/a%2Bb%3Fc%20d.txt");
    EXPECT_EQ(reqs[1].status, 200);
}

TEST_F(KftpManagerTest, AddressesOfTasks) {
    auto url = [](const std::string& path, std::optional<KftpParams> params = std::nullopt) {
        auto t = KftpTask::initGet(path, KftpDataBlock(), params);
        return t->urlWithBase("http://127.0.0.1:8080").value_or("<none>");
    };
    EXPECT_EQ(url("/kfs/u/a b"), "http://127.0.0.1:8080/kfs/u/a%20b");
    EXPECT_EQ(url("https://h.example/kfs/u/x+y"), "https://h.example/kfs/u/x%2By");
    // Empty parameters still add the ?, while passing none, as in the lines above, does not.
    EXPECT_EQ(url("/kfs/u/x?y", KftpParams{}), "http://127.0.0.1:8080/kfs/u/x%3Fy?");
    EXPECT_EQ(url("/kfs/u/x", KftpParams{{"q", "a b/c?&="}, {"ts", "IOS2"}}),
              "http://127.0.0.1:8080/kfs/u/x?q=a%20b%2Fc%3F%26%3D&ts=IOS2");
    EXPECT_EQ(url("/kfs/u/\xC3\xA5#1"), "http://127.0.0.1:8080/kfs/u/%C3%A5%231");
    // A backslash is escaped once, like any other character a path cannot hold.
    EXPECT_EQ(url("/kfs/u/a\\b c"), "http://127.0.0.1:8080/kfs/u/a%5Cb%20c");
    EXPECT_EQ(url("kfs/u"), "<none>") << "a relative path needs its leading /";

    auto t = KftpTask::initGet("/p", KftpDataBlock(), KftpParams{{"first", "25"}, {"max", "25"}});
    // The key joins method, path and each parameter in brackets, so the same path with other
    // parameters gets another key.
    EXPECT_EQ(t->key, "GET - /p[first:25][max:25]");
    EXPECT_EQ(KftpTask::initPost("/p", KftpResultBlock())->key, "POST - /p");
    EXPECT_EQ(KftpTask::initPost("/p", KftpResultBlock())->requestWithMutators({}, "http://h").method(), "POST");
}

TEST_F(KftpManagerTest, OnlyA401BecomesAnErrorAndEveryBodyIsDelivered) {
    fake.addFolder("/user1/Laptop/C/missing");
    fake.addFolder("/user1/Laptop/C/broken");
    fakeservice::Fault notFound;
    notFound.path = "/kfs/user1/Laptop/C/missing";
    notFound.status = 404;
    notFound.body = "<error><code>404</code></error>";
    fake.addFault(notFound);
    fakeservice::Fault broken;
    broken.path = "/kfs/user1/Laptop/C/broken";
    broken.status = 500;
    broken.body = "<error>server on fire \xC3\xA5</error>";
    fake.addFault(broken);

    platform::log::Capture logs;
    auto missing = get("/kfs/user1/Laptop/C/missing");
    // A 404 or a 500 comes through with no error set and no status passed along, so a caller can
    // recognise the failure only from the body.
    EXPECT_FALSE(missing.error);
    EXPECT_EQ(missing.text(), "<error><code>404</code></error>");
    auto fire = get("/kfs/user1/Laptop/C/broken");
    EXPECT_FALSE(fire.error);
    EXPECT_EQ(fire.text(), "<error>server on fire \xC3\xA5</error>");
    // The body of the 500 is logged, that of the 404 is not.
    EXPECT_TRUE(logs.contains("GOT [500] " + fs() + "/kfs/user1/Laptop/C/broken"));
    EXPECT_TRUE(logs.contains("$ <error>server on fire \xC3\xA5</error>"));
    EXPECT_FALSE(logs.contains("<error><code>404</code></error>"));

    // Changes the password on the service only. The client keeps sending the old one, which is now
    // refused.
    fake.setPassword("user1", "changed");
    auto refused = get("/kfs/user1");
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->domain, "NSURLErrorDomain");
    EXPECT_EQ(refused.error->code, 401);
    EXPECT_TRUE(refused.error->userInfo.empty());
    EXPECT_NE(refused.text().find("<error"), std::string::npos) << "the 401 body still arrives";
    EXPECT_TRUE(logs.contains("Status 401: /kfs/user1"));
    EXPECT_TRUE(logs.contains("Datablock called for /kfs/user1"));
    // The three are missing, broken and refused. Answering the 401 with a second attempt would
    // have made four.
    EXPECT_EQ(fake.requests(Host::FileSystem).size(), 3u) << "the runner answers no challenge itself";

    // With no network path the request fails without a reply: the body is absent, not empty, and
    // the status is logged as 0.
    platform::Network::setPath(platform::NetworkPath::None);
    auto offline = get("/kfs/user1");
    ASSERT_TRUE(offline.error);
    EXPECT_EQ(offline.error->code, -1009);
    EXPECT_FALSE(offline.body);
    EXPECT_TRUE(logs.contains("GOT [0] " + fs() + "/kfs/user1"));
    EXPECT_FALSE(logs.contains("Basic "));
}

TEST_F(KftpManagerTest, DeliveryTurnsA401IntoTheOnlyError) {
    platform::log::Capture logs;
    const platform::Bytes body{'<', 'e', '/', '>'};
    auto lost = platform::urlError(-1005);
    struct Case {
        long status;
        platform::OptError error;
        long expected;  // 0: no error
    };
    // A 401 wins over a transport error: {401, lost} reports 401, not -1005. Other statuses add no
    // error of their own, so 500 alone gives none and {0, lost} passes -1005 through.
    const Case cases[] = {{401, lost, 401}, {401, std::nullopt, 401}, {500, std::nullopt, 0}, {0, lost, -1005}};
    for (auto& c : cases) {
        platform::OptError seen;
        std::optional<platform::Bytes> got;
        auto task = KftpTask::initGet("/kfs/u", KftpDataBlock([&](auto&, auto& b, auto& e) {
                                          got = b;
                                          seen = e;
                                      }));
        // Hands the task a finished reply directly. The block has run by the time this returns,
        // which is why its results can be read without waiting.
        task->handle(body, c.status, c.error);
        EXPECT_EQ(seen ? seen->code : 0, c.expected) << c.status;
        EXPECT_EQ(got, body) << "the body is passed on even with an error";
    }
    // Starts out set, so finding it empty afterwards proves that the block was called with a null
    // result.
    std::shared_ptr<KftpObject> result = std::make_shared<KftpObject>();
    platform::OptError error;
    // The body "<e/>" is well-formed XML, so the null result comes from the 401 and not from a
    // failed parse.
    KftpTask::initGet("/kfs/u", KftpResultBlock([&](auto r, auto& e) {
                          result = r;
                          error = e;
                      }))
        ->handle(body, 401, std::nullopt);
    EXPECT_FALSE(result);
    EXPECT_EQ(error->code, 401);
    EXPECT_TRUE(logs.contains("block2 called for /kfs/u"));
}

TEST_F(KftpManagerTest, ParsedRequestsReadTheLegacyModel) {
    fake.addDevice("/user1/Laptop", "PC");
    fake.addMountPoint("/user1/Laptop/C");
    std::shared_ptr<KftpObject> result;
    platform::OptError error;
    platform::Semaphore done;
    // This overload takes no parameters. Its block gets the parsed object in place of the raw
    // bytes.
    KftpManager::sharedManager().GET(fs() + "/kfs/user1/Laptop", KftpResultBlock([&](auto r, auto& e) {
                                         result = r;
                                         error = e;
                                         done.signal();
                                     }));
    ASSERT_TRUE(done.waitFor(10s));
    ASSERT_FALSE(error);
    ASSERT_TRUE(result && result->device);
    EXPECT_EQ(result->device->name, "Laptop");
    EXPECT_EQ(result->device->type, "PC");
    ASSERT_EQ(result->device->mountpoints.size(), 1u);
    // Paths of children are built from the requested path, so asking with a full address gives
    // full addresses below it.
    EXPECT_EQ(result->device->mountpoints[0]->remotePath, fs() + "/kfs/user1/Laptop/C");

    fake.setPassword("user1", "changed");
    KftpManager::sharedManager().GET("/kfs/user1", std::nullopt, KftpResultBlock([&](auto r, auto& e) {
                                         result = r;
                                         error = e;
                                         done.signal();
                                     }));
    ASSERT_TRUE(done.waitFor(10s));
    // result still held the Laptop object from the first request, so it must have been replaced by
    // null.
    EXPECT_FALSE(result);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 401);
}

// Has a fixture of its own because the service must be started with https, while KftpManagerTest
// starts a plain one in SetUp.
class KftpManagerTlsTest : public testsupport::TestEnv {};

TEST_F(KftpManagerTlsTest, ServiceOverHttpsNeedsItsCertificateTrusted) {
    fakeservice::Options options;
    options.https = true;
    FakeService fake(options);
    ASSERT_TRUE(fake.start());
    // CAFile is left out, so the client does not yet know the certificate authority that the
    // service uses.
    for (auto& [key, value] : fake.config())
        if (key != "CAFile") platform::Config::set(key, value);
    fake.addAccount("user1", "pw");
    KAccountSettings::SetUsername("user1");
    KAccountSettings::SetPassword("pw");
    auto& manager = KftpManager::sharedManager();
    manager.setCredentials(shellCredentialsBlock);
    manager.setUserAgent(shellUserAgentBlock);

    auto fetch = [&] {
        auto out = std::make_shared<Reply>();
        auto done = std::make_shared<platform::Semaphore>();
        manager.GET("/kfs/user1", std::nullopt, KftpDataBlock([out, done](auto&, auto& body, auto& error) {
                        out->body = body;
                        out->error = error;
                        done->signal();
                    }));
        EXPECT_TRUE(done->waitFor(10s));
        return *out;
    };
    auto refused = fetch();
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->code, -1202);
    // The connection is refused before a request is sent, so the Authorization header has not left
    // the client either.
    EXPECT_EQ(fake.requestCount(), 0u);

    // The same manager succeeds from here on, so the setting takes effect for later requests
    // without a new manager or a restarted service.
    platform::Config::set("CAFile", fake.caFile());
    auto trusted = fetch();
    ASSERT_FALSE(trusted.error) << trusted.error->description;
    EXPECT_NE(trusted.text().find("<username>user1</username>"), std::string::npos);
}

}  // namespace
