// The HTTP layer against real servers on 127.0.0.1: what goes on the wire, what
// reaches the caller and on which thread, failures as URL errors, idle time-outs,
// cancel, challenges, redirects, TLS, downloads, uploads and the per-host limit.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "HttpTestServer.h"
#include "fakeservice/FakeService.h"
#include "platform/Crypto.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/HttpConnection.h"
#include "platform/HttpSession.h"
#include "support/TestEnv.h"

using namespace platform;
using httptest::Conn;
using httptest::RawRequest;
using httptest::RawServer;
using namespace std::chrono_literals;

namespace {

std::string text(const std::optional<Bytes>& b) {
    return b ? std::string(b->begin(), b->end()) : "<none>";
}
Bytes bytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

struct DataResult {
    std::optional<Bytes> body;
    std::optional<HttpResponse> response;
    OptError error;
    bool onMain = true;
    std::string queue;
};

// A request made for the account session of this moment.
HttpRequest req(std::string url) {
    HttpRequest request(std::move(url));
    request.setAccountSession(AccountSession::current());
    return request;
}

// Runs a data task to its end and answers what its completion handler saw.
DataResult runData(const std::shared_ptr<HttpSession>& session, HttpRequest request) {
    auto out = std::make_shared<DataResult>();
    auto done = std::make_shared<Semaphore>();
    auto task = session->dataTask(std::move(request), [out, done](auto body, auto response, auto error) {
        out->body = std::move(body);
        out->response = std::move(response);
        out->error = std::move(error);
        out->onMain = MainLoop::main().isMainThread();
        out->queue = SerialQueue::currentLabel();
        done->signal();
    });
    task->resume();
    EXPECT_TRUE(done->waitFor(10s));
    return *out;
}

// Records every connection event; answers challenges with the installed policy.
struct Recorder : ConnectionDelegate {
    std::vector<std::string> events;
    std::vector<long> statuses;
    std::string body;
    OptError error;
    bool finished = false;
    std::vector<std::pair<ProtectionSpace, long>> challenges;
    std::function<void(const std::shared_ptr<AuthenticationChallenge>&)> policy;
    bool allOnMain = true;

    bool done() const { return finished || error.has_value(); }
    void note(const std::string& e) {
        events.push_back(e);
        allOnMain = allOnMain && MainLoop::main().isMainThread();
    }
    void willSendRequestForAuthenticationChallenge(const std::shared_ptr<HttpConnection>&,
                                                   const std::shared_ptr<AuthenticationChallenge>& c) override {
        note("challenge");
        challenges.emplace_back(c->protectionSpace(), c->previousFailureCount());
        if (policy)
            policy(c);
        else
            c->performDefaultHandling();
    }
    void didReceiveResponse(const std::shared_ptr<HttpConnection>&, const HttpResponse& r) override {
        note("response");
        statuses.push_back(r.statusCode);
        body.clear();
    }
    void didReceiveData(const std::shared_ptr<HttpConnection>&, const Bytes& d) override {
        note("data");
        body.append(d.begin(), d.end());
    }
    void didFinishLoading(const std::shared_ptr<HttpConnection>&) override {
        note("finish");
        finished = true;
    }
    void didFailWithError(const std::shared_ptr<HttpConnection>&, const Error& e) override {
        note("fail");
        error = e;
    }
};

// A gate a held server handler waits on; opens for good when the server stops.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int open = 0;
    void release(int n = 1) {
        {
            std::lock_guard lk(mu);
            open += n;
        }
        cv.notify_all();
    }
    void pass(const RawServer* server) {
        std::unique_lock lk(mu);
        while (open == 0 && !(server && server->stopping())) cv.wait_for(lk, 10ms);
        if (open > 0) --open;
    }
};

class HttpTest : public testsupport::TestEnv {
protected:
    void TearDown() override {
        Network::setPath(NetworkPath::WiFi);
        HttpConnection::setRefuseStartsForTesting(false);
        TestEnv::TearDown();
    }
};

TEST_F(HttpTest, HeadersLeaveExactlyAsSetInTheirOrder) {
    RawServer server([](const RawRequest&, Conn& c) { c.reply(200, "ok"); });

    auto post = req(server.url("/kfs/a"));
    post.setHTTPMethod("POST");
    post.setValue("UA 1", "User-Agent");
    post.setValue("Basic abc", "Authorization");
    post.setValue("Phone - 3.1 (42)", "X-Kfs-DeviceName");
    post.setValue("Basic replaced", "authorization");  // replaces in place, keeps the position
    post.setHTTPBody(bytes("a=b"));
    auto r = runData(HttpSession::shared(), post);
    ASSERT_FALSE(r.error) << r.error->description;

    auto get = req(server.url("/kfs/b"));
    get.setValue("application/xml", "Accept");
    get.addValue("text/xml", "Accept");
    runData(HttpSession::shared(), get);

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    std::vector<std::pair<std::string, std::string>> sent;
    for (auto& h : reqs[0].headers)
        if (h.first != "Host" && h.first != "Content-Length") sent.push_back(h);
    EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{{"User-Agent", "UA 1"},
                                                                      {"Authorization", "Basic replaced"},
                                                                      {"X-Kfs-DeviceName", "Phone - 3.1 (42)"}}))
        << reqs[0].head;
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].header("Content-Length"), "3");
    EXPECT_EQ(reqs[0].body, "a=b");
    EXPECT_FALSE(reqs[0].has("Expect"));
    EXPECT_FALSE(reqs[0].has("Accept"));
    EXPECT_FALSE(reqs[0].has("Content-Type"));

    EXPECT_EQ(reqs[1].method, "GET");
    EXPECT_EQ(reqs[1].header("Accept"), "application/xml, text/xml");
    EXPECT_FALSE(reqs[1].has("Content-Type"));
}

// A request started by the main thread's work knows the screen it was started for: it
// is counted for that screen alone, its reply is delivered for it, and what the reply's
// handler hands on keeps it. One started for no screen is counted for none.
TEST_F(HttpTest, ARequestIsAwaitedByTheScreenItWasStartedFor) {
    Gate gate;
    RawServer* serverPtr = nullptr;
    RawServer server([&](const RawRequest&, Conn& c) {
        gate.pass(serverPtr);
        c.reply(200, "ok");
    });
    serverPtr = &server;
    auto screen = std::make_shared<int>(1);
    const void* const address = screen.get();
    auto seen = std::make_shared<std::vector<const void*>>();  // main thread only
    auto done = std::make_shared<std::atomic<int>>(0);
    auto completion = [seen, done](auto, auto, auto) {
        const void* now = ScreenWork::current().lock().get();
        MainLoop::main().post([seen, done, now] {
            seen->push_back(now);
            seen->push_back(ScreenWork::current().lock().get());
            ++*done;
        });
    };
    // A request belongs to the screen whose work starts it.
    auto forScreen = HttpSession::shared()->dataTask(req(server.url("/a")), completion);
    auto forNone = HttpSession::shared()->dataTask(req(server.url("/b")), completion);
    {
        ScreenWork work{std::shared_ptr<const void>(screen)};
        forScreen->resume();
    }
    forNone->resume();

    EXPECT_EQ(HttpActivity::awaited(), 2);
    EXPECT_EQ(HttpActivity::awaitedBy([&](const void* s) { return s == address; }), 1);
    EXPECT_EQ(HttpActivity::awaitedBy([](const void*) { return false; }), 0);
    EXPECT_EQ(HttpActivity::awaitedBy([](const void*) { return true; }), 1) << "none waits for the other";

    gate.release(2);
    ASSERT_TRUE(MainLoop::main().runUntil([&] { return *done == 2 && HttpActivity::awaited() == 0; }));
    // Each reply in the order it came: delivered for its request's screen, and so is what
    // its handler posted.
    ASSERT_EQ(seen->size(), 4u);
    EXPECT_EQ((std::multiset<const void*>{(*seen)[0], (*seen)[2]}), (std::multiset<const void*>{address, nullptr}));
    EXPECT_EQ((*seen)[1], (*seen)[0]);
    EXPECT_EQ((*seen)[3], (*seen)[2]);
    EXPECT_EQ(HttpActivity::awaitedBy([](const void*) { return true; }), 0);
}

TEST_F(HttpTest, EveryStatusReachesTheCallerOnTheSessionQueue) {
    RawServer server([](const RawRequest& r, Conn& c) {
        int status = std::stoi(r.target.substr(1));
        c.reply(status, "<error code=\"" + std::to_string(status) + "\"/>", {{"X-Reply", "yes"}});
    });
    for (int status : {200, 201, 401, 404, 500, 507}) {
        auto r = runData(HttpSession::shared(), req(server.url("/" + std::to_string(status))));
        ASSERT_FALSE(r.error) << status << " " << r.error->description;
        ASSERT_TRUE(r.response);
        EXPECT_EQ(r.response->statusCode, status);
        EXPECT_EQ(r.response->header("x-reply"), "yes");
        EXPECT_EQ(r.response->expectedContentLength, static_cast<std::int64_t>(text(r.body).size()));
        EXPECT_EQ(text(r.body), "<error code=\"" + std::to_string(status) + "\"/>");
        EXPECT_FALSE(r.onMain);
        EXPECT_EQ(r.queue, "platform.http.shared-session");
    }
}

TEST_F(HttpTest, AMalformedHeaderBlockIsReadNotFatal) {
    // A continuation line of blanks only, as a broken proxy may send.
    RawServer server([](const RawRequest&, Conn& c) {
        c.send("HTTP/1.1 200 OK\r\nX-A: one\r\n \t \r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    });
    auto r = runData(HttpSession::shared(), req(server.url("/")));
    ASSERT_FALSE(r.error) << r.error->description;
    EXPECT_EQ(r.response->header("X-A"), "one");
    EXPECT_EQ(text(r.body), "ok");
}

TEST_F(HttpTest, TransportFailuresAreUrlErrors) {
    // A port nobody listens on.
    int closedPort;
    {
        RawServer gone([](const RawRequest&, Conn&) {});
        closedPort = gone.port();
    }
    RawServer dropper([](const RawRequest&, Conn&) {});  // closes without a reply
    RawServer ok([](const RawRequest&, Conn& c) { c.reply(200, "ok"); });
    auto noCellular = SessionConfiguration::defaultSessionConfiguration();
    noCellular.allowsCellularAccess = false;
    auto wifiOnly = HttpSession::create(noCellular);

    struct Case {
        const char* name;
        NetworkPath path;
        std::shared_ptr<HttpSession> session;
        std::string url;
        long code;
        const char* description;
    };
    const Case cases[] = {
        {"refused", NetworkPath::WiFi, HttpSession::shared(), "http://127.0.0.1:" + std::to_string(closedPort) + "/",
         -1004, "Could not connect to the server."},
        {"dropped", NetworkPath::WiFi, HttpSession::shared(), dropper.url(), -1005, "The network connection was lost."},
        {"offline", NetworkPath::None, HttpSession::shared(), ok.url(), -1009,
         "The Internet connection appears to be offline."},
        {"cellular not allowed", NetworkPath::Cellular, wifiOnly, ok.url(), -1009,
         "The Internet connection appears to be offline."},
        {"not an address", NetworkPath::WiFi, HttpSession::shared(), "no address", -1000, "bad URL"},
    };
    for (auto& c : cases) {
        Network::setPath(c.path);
        auto r = runData(c.session, req(c.url));
        ASSERT_TRUE(r.error) << c.name;
        EXPECT_EQ(r.error->domain, "NSURLErrorDomain") << c.name;
        EXPECT_EQ(r.error->code, c.code) << c.name;
        EXPECT_EQ(r.error->description, c.description) << c.name;
        EXPECT_FALSE(r.body) << c.name;
    }
    Network::setPath(NetworkPath::Cellular);
    EXPECT_FALSE(runData(HttpSession::shared(), req(ok.url())).error) << "cellular allowed by default";
    wifiOnly->finishTasksAndInvalidate();
}

// Two time-outs, on the platform clock: silence (the request's idle interval) and the
// low-speed limit (under 1 KiB/s over 60 s). A reply that keeps coming above the rate
// runs as long as it needs; one that drips a byte now and then ends as timed out,
// though it is never silent for its interval.
TEST_F(HttpTest, TimeOutsCountSilenceAndSlownessNotTheWholeTransfer) {
    // The server sends its headers and a first piece, then one more piece per opening of
    // the target's gate, and ends after the last.
    constexpr int kSteadyPieces = 8;
    const std::string steadyPiece(64 << 10, 's');  // per 30 s: twice the lowest rate
    std::map<std::string, Gate> gates;
    for (const char* target : {"/steady", "/drip", "/patient", "/silent"}) gates[target];
    RawServer server([&](const RawRequest& r, Conn& c) {
        const std::string piece = r.target == "/steady" ? steadyPiece : "d";
        const int more = r.target == "/steady" ? kSteadyPieces - 1 : 2;
        auto chunk = [](const std::string& p) { return fmt::format("{:x}\r\n{}\r\n", p.size(), p); };
        c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + chunk(piece));
        for (int i = 0; i < more; ++i) {
            gates.at(r.target).pass(&server);
            if (server.stopping()) return;
            if (!c.send(chunk(piece))) return;
        }
        c.send("0\r\n\r\n");
    });

    auto steady = std::make_shared<Recorder>();
    ASSERT_TRUE(HttpConnection::start(req(server.url("/steady")), steady));  // default time-out: 60 s
    ASSERT_TRUE(MainLoop::main().runUntil([&] { return steady->body.size() == steadyPiece.size(); }));
    for (int i = 2; i <= kSteadyPieces; ++i) {
        clock->advance(30s);  // 210 s in all, far past any window
        gates["/steady"].release();
        ASSERT_TRUE(MainLoop::main().runUntil(
            [&] { return steady->body.size() == static_cast<std::size_t>(i) * steadyPiece.size(); }));
    }
    ASSERT_TRUE(MainLoop::main().runUntil([&] { return steady->done(); }));
    EXPECT_TRUE(steady->finished) << (steady->error ? steady->error->description : "");
    EXPECT_EQ(steady->body.size(), static_cast<std::size_t>(kSteadyPieces) * steadyPiece.size());

    // A byte each 30 s: never 60 s without one, yet far below the rate.
    auto dripping = std::make_shared<Recorder>();
    ASSERT_TRUE(HttpConnection::start(req(server.url("/drip")), dripping));
    ASSERT_TRUE(MainLoop::main().runUntil([&] { return dripping->body == "d"; }));
    clock->advance(30s);
    gates["/drip"].release();
    ASSERT_TRUE(MainLoop::main().runUntil([&] { return dripping->body == "dd"; }));
    clock->advance(30s);
    ASSERT_TRUE(MainLoop::main().runUntil([&] { return dripping->done(); }));
    ASSERT_TRUE(dripping->error);
    EXPECT_EQ(dripping->error->code, Error::kTimedOut);

    // A request allowed a longer silence is allowed as long to be slow.
    auto patient = std::make_shared<Recorder>();
    auto slow = req(server.url("/patient"));
    slow.setTimeoutInterval(120s);
    ASSERT_TRUE(HttpConnection::start(slow, patient));
    ASSERT_TRUE(MainLoop::main().runUntil([&] { return patient->body == "d"; }));
    clock->advance(60s);
    gates["/patient"].release();
    ASSERT_TRUE(MainLoop::main().runUntil([&] { return patient->body == "dd"; }));
    clock->advance(59s);
    gates["/patient"].release();
    ASSERT_TRUE(MainLoop::main().runUntil([&] { return patient->done(); }));
    EXPECT_TRUE(patient->finished) << (patient->error ? patient->error->description : "");
    EXPECT_EQ(patient->body, "ddd");

    auto silent = std::make_shared<Recorder>();
    auto quiet = req(server.url("/silent"));
    quiet.setTimeoutInterval(5s);
    ASSERT_TRUE(HttpConnection::start(quiet, silent));
    ASSERT_TRUE(MainLoop::main().runUntil([&] { return silent->body == "d"; }));
    clock->advance(5s);
    ASSERT_TRUE(MainLoop::main().runUntil([&] { return silent->done(); }));
    ASSERT_TRUE(silent->error);
    EXPECT_EQ(silent->error->code, -1001);
    EXPECT_EQ(silent->error->description, "The request timed out.");
    EXPECT_TRUE(silent->allOnMain && steady->allOnMain && dripping->allOnMain);
}

// A request body that leaves a piece at a time, at moments of the virtual clock: each
// piece after the first waits on libcurl's thread until the test lets it go.
struct DrippedBody {
    DrippedBody(std::size_t piece, int pieces) : piece(piece), pieces(pieces) {}
    const std::size_t piece;
    const int pieces;
    std::mutex mu;
    std::condition_variable cv;
    int allowed = 1;      // pieces let go
    int waitingFor = -1;  // the piece a read waits for, -1 when none does
    bool over = false;    // every wait gives up
    std::int64_t size() const { return static_cast<std::int64_t>(piece) * pieces; }
    int waiting() {
        std::lock_guard lk(mu);
        return waitingFor;
    }
    void allowNext() {
        std::lock_guard lk(mu);
        ++allowed;
        cv.notify_all();
    }
    void end() {
        std::lock_guard lk(mu);
        over = true;
        cv.notify_all();
    }
    struct Stream : HttpBodyStream {
        explicit Stream(std::shared_ptr<DrippedBody> b) : body(std::move(b)) {}
        std::int64_t read(std::uint8_t* buffer, std::size_t n) override {
            const std::int64_t at = sent / static_cast<std::int64_t>(body->piece);
            if (at >= body->pieces) return 0;
            {
                std::unique_lock lk(body->mu);
                body->waitingFor = static_cast<int>(at);
                body->cv.wait_for(lk, 10s, [&] { return body->over || body->allowed > at; });
                body->waitingFor = -1;
                if (body->allowed <= at) return -1;  // given up: the request fails
            }
            const auto inPiece = static_cast<std::size_t>(sent % static_cast<std::int64_t>(body->piece));
            const std::size_t take = std::min(n, body->piece - inPiece);
            std::memset(buffer, 'b', take);
            sent += static_cast<std::int64_t>(take);
            return static_cast<std::int64_t>(take);
        }
        std::shared_ptr<DrippedBody> body;
        std::int64_t sent = 0;
    };
    HttpBodyStreamFactory factory(const std::shared_ptr<DrippedBody>& self) {
        return [self]() -> std::unique_ptr<HttpBodyStream> { return std::make_unique<Stream>(self); };
    }
};

// The low-speed limit counts only while bytes are expected: as a body goes out, and once
// the reply has begun (its window starting with the reply's first byte). The wait for a
// reply to begin is the idle time-out's alone.
TEST_F(HttpTest, TheLowSpeedLimitCountsOnlyWhileBytesAreExpectedToMove) {
    std::map<std::string, Gate> gates;
    for (const char* target : {"/upload", "/late"}) gates[target];
    const std::string latePiece(64 << 10, 'l');  // per 30 s: twice the lowest rate
    RawServer server([&](const RawRequest& r, Conn& c) {
        if (r.target == "/upload") {  // the whole body is in: the service at work on it
            gates.at(r.target).pass(&server);
            c.reply(200, "stored " + std::to_string(r.body.size()));
            return;
        }
        if (r.target == "/late") {
            auto chunk = [](const std::string& p) { return fmt::format("{:x}\r\n{}\r\n", p.size(), p); };
            for (int i = 0; i < 3; ++i) {
                gates.at(r.target).pass(&server);
                if (server.stopping()) return;
                const std::string head =
                    i == 0 ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" : "";
                if (!c.send(head + chunk(latePiece))) return;
            }
            c.send("0\r\n\r\n");
            return;
        }
        c.reply(200, "took " + std::to_string(r.body.size()));  // "/slow-upload": cut before it ends
    });
    // Sends a body of `pieces` pieces, one each 10 s; answers the connection's recorder
    // once the body is sent or the request has ended.
    auto upload = [&](const std::string& target, std::size_t piece, int pieces) {
        auto body = std::make_shared<DrippedBody>(piece, pieces);
        HttpRequest request = req(server.url(target));
        request.setHTTPMethod("POST");
        request.setHTTPBodyStream(body->factory(body), body->size());
        auto rec = std::make_shared<Recorder>();
        EXPECT_TRUE(HttpConnection::start(request, rec));
        for (int next = 1; next < pieces; ++next) {
            EXPECT_TRUE(MainLoop::main().runUntil([&] { return body->waiting() == next || rec->done(); }));
            if (rec->done()) break;
            clock->advance(10s);
            body->allowNext();
        }
        body->end();
        return rec;
    };

    // 1.5 KiB/s for 80 s, then 45 s of silence before the reply (the idle time-out is
    // 60 s): a window over the silence would find 0.5 KiB/s.
    auto stored = upload("/upload", 15 << 10, 9);
    ASSERT_TRUE(MainLoop::main().runUntil([&] { return server.count() == 1 || stored->done(); }));
    ASSERT_FALSE(stored->done()) << (stored->error ? stored->error->description : "");
    clock->advance(45s);
    gates["/upload"].release();
    ASSERT_TRUE(MainLoop::main().runUntil([&] { return stored->done(); }));
    EXPECT_TRUE(stored->finished) << (stored->error ? stored->error->description : "");
    EXPECT_EQ(stored->body, "stored " + std::to_string(9 * (15 << 10)));

    // A reply that begins after 50 s and then comes at twice the rate.
    auto late = std::make_shared<Recorder>();
    ASSERT_TRUE(HttpConnection::start(req(server.url("/late")), late));
    ASSERT_TRUE(MainLoop::main().runUntil([&] { return server.count() == 2; }));
    for (int piece = 1; piece <= 3; ++piece) {
        clock->advance(piece == 1 ? 50s : 30s);
        gates["/late"].release();
        ASSERT_TRUE(
            MainLoop::main().runUntil([&] { return late->body.size() == piece * latePiece.size() || late->done(); }));
        ASSERT_FALSE(late->error) << late->error->description;
    }
    ASSERT_TRUE(MainLoop::main().runUntil([&] { return late->done(); }));
    EXPECT_TRUE(late->finished) << (late->error ? late->error->description : "");
    EXPECT_EQ(late->body.size(), 3 * latePiece.size());

    // A body below the rate (0.5 KiB/s) ends as timed out while it goes out.
    auto slow = upload("/slow-upload", 5 << 10, 20);
    ASSERT_TRUE(MainLoop::main().runUntil([&] { return slow->done(); }));
    ASSERT_TRUE(slow->error);
    EXPECT_EQ(slow->error->code, Error::kTimedOut);
    EXPECT_TRUE(stored->allOnMain && late->allOnMain && slow->allOnMain);
}

TEST_F(HttpTest, CancelEndsATaskWithMinus999AndSilencesAConnection) {
    Gate gate;
    RawServer server([&](const RawRequest& r, Conn& c) {
        if (r.target == "/hold") gate.pass(&server);
        c.reply(200, "late");
    });

    auto out = std::make_shared<DataResult>();
    Semaphore done;
    auto task = HttpSession::shared()->dataTask(req(server.url("/hold")), [&](auto body, auto, auto error) {
        out->body = body;
        out->error = error;
        done.signal();
    });
    task->resume();
    task->cancel();
    ASSERT_TRUE(done.waitFor(10s));
    ASSERT_TRUE(out->error);
    EXPECT_EQ(out->error->code, -999);
    EXPECT_EQ(out->error->description, "cancelled");
    EXPECT_EQ(task->state(), HttpTask::State::Completed);

    auto cancelled = std::make_shared<Recorder>();
    auto connection = HttpConnection::start(req(server.url("/hold")), cancelled);
    ASSERT_TRUE(connection);
    connection->cancel();
    auto later = std::make_shared<Recorder>();
    ASSERT_TRUE(HttpConnection::start(req(server.url("/fast")), later));
    ASSERT_TRUE(MainLoop::main().runUntil([&] { return later->done(); }));
    gate.release(2);
    MainLoop::main().pump();
    EXPECT_TRUE(cancelled->events.empty());
    EXPECT_EQ(cancelled.use_count(), 1) << "the connection lets its delegate go when cancelled";
}

TEST_F(HttpTest, ChallengesAreOfferedWithTheirFailureCount) {
    const std::string good = "Basic " + crypto::base64Encode(std::string_view("u:p"));
    RawServer server([&](const RawRequest& r, Conn& c) {
        if (r.header("Authorization") == good)
            c.reply(200, "welcome");
        else
            c.reply(401, "<error>no</error>", {{"WWW-Authenticate", "Basic realm=\"Kavlo \\\"Test\\\"\""}});
    });
    auto useThenCancel = [](const char* user) {
        return [user](const std::shared_ptr<AuthenticationChallenge>& c) {
            if (c->previousFailureCount() == 0)
                c->useCredential({user, "p", Credential::Persistence::None});
            else
                c->cancel();
        };
    };
    struct Case {
        const char* name;
        std::function<void(const std::shared_ptr<AuthenticationChallenge>&)> policy;
        size_t challenges;
        size_t requests;
        std::vector<long> statuses;
        std::string body;
        long errorCode;  // 0: finished
    };
    const Case cases[] = {
        {"answered", useThenCancel("u"), 1, 2, {200}, "welcome", 0},
        {"answered wrongly, then cancelled", useThenCancel("x"), 2, 2, {}, "", -999},
        {"default handling", nullptr, 1, 1, {401}, "<error>no</error>", 0},
    };
    for (auto& c : cases) {
        auto rec = std::make_shared<Recorder>();
        rec->policy = c.policy;
        auto before = server.count();
        ASSERT_TRUE(HttpConnection::start(req(server.url("/kfs/u")), rec));
        ASSERT_TRUE(MainLoop::main().runUntil([&] { return rec->done(); })) << c.name;
        EXPECT_EQ(rec->challenges.size(), c.challenges) << c.name;
        EXPECT_EQ(rec->statuses, c.statuses) << c.name;
        EXPECT_EQ(rec->body, c.body) << c.name;
        EXPECT_EQ(rec->error ? rec->error->code : 0, c.errorCode) << c.name;
        EXPECT_EQ(server.count() - before, c.requests) << c.name;
        for (size_t i = 0; i < rec->challenges.size(); ++i) {
            auto& [space, failures] = rec->challenges[i];
            EXPECT_EQ(failures, static_cast<long>(i));
            EXPECT_EQ(space.host, "127.0.0.1");
            EXPECT_EQ(space.port, server.port());
            EXPECT_EQ(space.protocol, "http");
            EXPECT_EQ(space.realm, "Kavlo \"Test\"");
            EXPECT_EQ(space.authenticationMethod, kAuthMethodHTTPBasic);
        }
    }
    // The retry carried the credential; nothing was stored, so a new request starts without it.
    auto reqs = server.requests();
    EXPECT_FALSE(reqs[0].has("Authorization"));
    EXPECT_EQ(reqs[1].header("Authorization"), good);
    EXPECT_FALSE(reqs.back().has("Authorization"));

    // Without a session delegate the 401 reply itself reaches the completion.
    auto r = runData(HttpSession::shared(), req(server.url("/kfs/u")));
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.response->statusCode, 401);
    EXPECT_EQ(text(r.body), "<error>no</error>");

    // A session delegate hears the challenge on the session's queue and may answer it.
    struct Answering : SessionDelegate {
        std::atomic<int> asked{0};
        std::atomic<bool> onQueue{false};
        void didReceiveChallenge(const std::shared_ptr<HttpSession>&, const std::shared_ptr<HttpTask>&,
                                 const std::shared_ptr<AuthenticationChallenge>& c) override {
            ++asked;
            onQueue = SerialQueue::currentLabel() == "test.answering";
            c->answer(AuthenticationChallenge::Disposition::UseCredential, Credential{"u", "p"});
        }
    };
    auto answering = std::make_shared<Answering>();
    auto session =
        HttpSession::create(SessionConfiguration::defaultSessionConfiguration(), answering, "test.answering");
    r = runData(session, req(server.url("/kfs/u")));
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.response->statusCode, 200);
    EXPECT_EQ(text(r.body), "welcome");
    EXPECT_EQ(answering->asked.load(), 1);
    EXPECT_TRUE(answering->onQueue.load());
    session->finishTasksAndInvalidate();
}

TEST_F(HttpTest, RedirectsAreFollowedButCredentialsStayWithTheirHost) {
    RawServer other([](const RawRequest&, Conn& c) { c.reply(200, "elsewhere"); });
    RawServer origin([&](const RawRequest& r, Conn& c) {
        if (r.target == "/away")
            c.reply(302, "", {{"Location", other.url("/landing")}});
        else if (r.target == "/here")
            c.reply(307, "", {{"Location", "/final"}});
        else
            c.reply(200, "home");
    });
    auto away = req(origin.url("/away"));
    away.setValue("Basic c2VjcmV0", "Authorization");
    auto r = runData(HttpSession::shared(), away);
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.response->statusCode, 200);
    EXPECT_EQ(r.response->url, other.url("/landing"));
    EXPECT_EQ(text(r.body), "elsewhere");
    ASSERT_EQ(other.count(), 1u);
    EXPECT_FALSE(other.requests()[0].has("Authorization"));

    auto here = req(origin.url("/here"));
    here.setValue("Basic c2VjcmV0", "Authorization");
    r = runData(HttpSession::shared(), here);
    EXPECT_EQ(text(r.body), "home");
    auto reqs = origin.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[2].target, "/final");
    EXPECT_EQ(reqs[2].header("Authorization"), "Basic c2VjcmV0");
}

TEST_F(HttpTest, PathsLeaveAsBuiltAndHttpsNeverFallsBackToPlainHttp) {
    RawServer plain([](const RawRequest&, Conn& c) { c.reply(200, "in the clear"); });
    runData(HttpSession::shared(), req(plain.url("/kfs/user1/a/../../../etc/x/./y")));
    ASSERT_EQ(plain.count(), 1u);
    EXPECT_EQ(plain.requests()[0].target, "/kfs/user1/a/../../../etc/x/./y");

    fakeservice::Options options;
    options.https = true;
    fakeservice::FakeService fake(options);
    ASSERT_TRUE(fake.start());
    Config::set("CAFile", fake.caFile());
    fakeservice::Fault down;
    down.status = 302;
    down.body = "";
    down.headers = {{"Location", plain.url("/landing")}};
    fake.addFault(down);
    auto secure = req(fake.baseUrl(fakeservice::Host::FileSystem) + "/kfs/user1");
    secure.setValue("Basic c2VjcmV0", "Authorization");
    auto r = runData(HttpSession::shared(), secure);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, Error::kSecureConnectionFailed);
    EXPECT_FALSE(r.body);
    EXPECT_EQ(plain.count(), 1u);  // nothing went out in the clear
}

TEST_F(HttpTest, AReplyBodyAboveTheSessionCapIsAnError) {
    const std::string big(5000, 'x');
    RawServer server([&](const RawRequest& r, Conn& c) {
        if (r.target == "/chunked") {
            // No announced length: the cap is checked as the bytes arrive.
            c.send("HTTP/1.1 200 X\r\nConnection: close\r\n\r\n" + big);
            return;
        }
        c.reply(200, r.target == "/small" ? big.substr(0, 1000) : big);
    });
    SessionConfiguration config;
    config.maximumInMemoryBodyBytes = 1000;
    auto session = HttpSession::create(config);
    auto small = runData(session, req(server.url("/small")));
    ASSERT_FALSE(small.error);
    EXPECT_EQ(small.body->size(), 1000u);
    for (const char* target : {"/big", "/chunked"}) {
        auto r = runData(session, req(server.url(target)));
        ASSERT_TRUE(r.error) << target;
        EXPECT_EQ(r.error->code, Error::kDataLengthExceedsMaximum) << target;
        EXPECT_FALSE(r.body) << target;
    }
}

// Every kind of task with a cap takes at most the cap: a reply announcing more is
// refused at its headers (the server sends no body at all, so nothing else would end it
// before its idle time-out), and one sending more unannounced ends at the cap.
TEST_F(HttpTest, ACappedTaskRefusesAnAnnouncedBodyAtItsHeadersAndStopsAnUnannouncedOneAtTheCap) {
    constexpr std::size_t kCap = 64 << 10;
    RawServer server([&](const RawRequest& r, Conn& c) {
        if (r.target == "/announced") {
            c.send("HTTP/1.1 200 X\r\nContent-Length: 1073741824\r\nConnection: close\r\n\r\n");
            while (!server.stopping()) std::this_thread::sleep_for(10ms);  // and no body
            return;
        }
        c.send("HTTP/1.1 200 X\r\nConnection: close\r\n\r\n");
        const std::string piece(16 << 10, 'x');
        const std::size_t length = r.target == "/exact" ? kCap : std::size_t{64} << 20;
        for (std::size_t sent = 0; sent < length && !server.stopping(); sent += piece.size())
            if (!c.send(piece.substr(0, std::min(piece.size(), length - sent)))) return;
    });

    struct Taker : SessionDelegate {
        std::mutex mu;
        std::int64_t taken = 0;  // body bytes handed to this delegate (data, or written to the file)
        OptError error;
        Semaphore ended;
        void didReceiveData(const std::shared_ptr<HttpSession>&, const std::shared_ptr<HttpTask>&,
                            const Bytes& d) override {
            std::lock_guard lk(mu);
            taken += static_cast<std::int64_t>(d.size());
        }
        void didWriteData(const std::shared_ptr<HttpSession>&, const std::shared_ptr<HttpTask>&, std::int64_t,
                          std::int64_t total, std::int64_t) override {
            std::lock_guard lk(mu);
            taken = total;
        }
        void didCompleteWithError(const std::shared_ptr<HttpSession>&, const std::shared_ptr<HttpTask>&,
                                  const OptError& e) override {
            error = e;
            ended.signal();
        }
    };
    auto delegate = std::make_shared<Taker>();
    SessionConfiguration config;
    config.maximumInMemoryBodyBytes = kCap;  // the cap of tasks with a completion handler
    auto session = HttpSession::create(config, delegate, "test.cap");

    enum class Kind { DataWithCompletion, DownloadWithCompletion, DownloadToDelegate, UploadToDelegate };
    struct Outcome {
        OptError error;
        long status = 0;
        std::int64_t taken = 0;
    };
    auto run = [&](Kind kind, const std::string& target) {
        auto out = std::make_shared<Outcome>();
        auto done = std::make_shared<Semaphore>();
        auto request = req(server.url(target));
        std::shared_ptr<HttpTask> task;
        {
            std::lock_guard lk(delegate->mu);
            delegate->taken = 0;
        }
        switch (kind) {
            case Kind::DataWithCompletion:
                task = session->dataTask(request, [out, done](auto body, auto, auto error) {
                    out->error = error;
                    out->taken = body ? static_cast<std::int64_t>(body->size()) : 0;
                    done->signal();
                });
                break;
            case Kind::DownloadWithCompletion:
                task = session->downloadTask(request, [out, done](auto location, auto, auto error) {
                    out->error = error;
                    if (location) out->taken = static_cast<std::int64_t>(std::filesystem::file_size(*location));
                    done->signal();
                });
                task->setMaximumBodyBytes(kCap);
                break;
            case Kind::DownloadToDelegate:
            case Kind::UploadToDelegate:
                request.setHTTPMethod("POST");
                task = kind == Kind::UploadToDelegate ? session->uploadTaskFromData(request, bytes("body"))
                                                      : session->downloadTask(request);
                task->setMaximumBodyBytes(kCap);
                break;
        }
        task->resume();
        if (kind == Kind::DataWithCompletion || kind == Kind::DownloadWithCompletion) {
            EXPECT_TRUE(done->waitFor(10s));
        } else {
            EXPECT_TRUE(delegate->ended.waitFor(10s));
            std::lock_guard lk(delegate->mu);
            out->error = delegate->error;
            out->taken = delegate->taken;
        }
        if (kind == Kind::DownloadWithCompletion) {
            std::lock_guard lk(delegate->mu);
            out->taken = std::max(out->taken, delegate->taken);  // what was written before the end
        }
        out->status = task->response() ? task->response()->statusCode : 0;
        EXPECT_LE(task->countOfBytesReceived(), static_cast<std::int64_t>(kCap));
        return *out;
    };

    for (Kind kind :
         {Kind::DataWithCompletion, Kind::DownloadWithCompletion, Kind::DownloadToDelegate, Kind::UploadToDelegate}) {
        SCOPED_TRACE(static_cast<int>(kind));
        auto announced = run(kind, "/announced");
        ASSERT_TRUE(announced.error);
        EXPECT_EQ(announced.error->code, Error::kDataLengthExceedsMaximum);
        EXPECT_EQ(announced.status, 200);  // the response came before the failure
        EXPECT_EQ(announced.taken, 0);

        auto streamed = run(kind, "/streamed");
        ASSERT_TRUE(streamed.error);
        EXPECT_EQ(streamed.error->code, Error::kDataLengthExceedsMaximum);
        EXPECT_LE(streamed.taken, static_cast<std::int64_t>(kCap));
        if (kind == Kind::DataWithCompletion) {
            EXPECT_EQ(streamed.taken, 0);  // no body with an error
        }

        auto exact = run(kind, "/exact");
        ASSERT_FALSE(exact.error) << exact.error->description;
        EXPECT_EQ(exact.taken, static_cast<std::int64_t>(kCap));
    }
    session->finishTasksAndInvalidate();
}

// While the receiver of a body (a session's delegate queue, the main loop of a
// connection) is behind, the transfer pauses and the rest waits on the sender's side:
// memory holds about one queue of chunks whatever the body. A paused transfer is not
// idle: it may wait past its time-out, and goes on intact.
TEST_F(HttpTest, ABodyWaitsAtTheSenderWhileItsReceiverIsBehind) {
    constexpr std::size_t kBody = std::size_t{48} << 20;
    // Byte i of the body is i % 251: a lost, doubled or misplaced chunk shows.
    std::string piece(251 * 256, '\0');
    for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i % 251);
    std::atomic<std::size_t> sent{0};
    RawServer server([&](const RawRequest&, Conn& c) {
        c.send("HTTP/1.1 200 X\r\nContent-Length: " + std::to_string(kBody) + "\r\nConnection: close\r\n\r\n");
        for (std::size_t off = 0; off < kBody && !server.stopping(); off += piece.size()) {
            if (!c.send(piece.substr(0, std::min(piece.size(), kBody - off)))) return;
            sent += std::min(piece.size(), kBody - off);
        }
    });
    // Waits until the server's sending has stood still for a while; answers what it sent.
    auto stalled = [&] {
        std::size_t last = sent.load();
        for (int quiet = 0, i = 0; quiet < 6 && i < 400; ++i) {
            std::this_thread::sleep_for(50ms);
            const std::size_t now = sent.load();
            quiet = now == last ? quiet + 1 : 0;
            last = now;
        }
        return last;
    };
    auto intact = [&](const std::string& body) {
        for (std::size_t off = 0; off < body.size(); off += piece.size())
            if (std::memcmp(body.data() + off, piece.data(), std::min(piece.size(), body.size() - off)) != 0)
                return false;
        return true;
    };

    struct Behind : SessionDelegate {
        Gate gate;
        bool first = true;
        std::string body;
        OptError error;
        Semaphore ended;
        void didReceiveData(const std::shared_ptr<HttpSession>&, const std::shared_ptr<HttpTask>&,
                            const Bytes& d) override {
            if (first) gate.pass(nullptr);  // the delegate queue is busy until the test opens the gate
            first = false;
            body.append(d.begin(), d.end());
        }
        void didCompleteWithError(const std::shared_ptr<HttpSession>&, const std::shared_ptr<HttpTask>&,
                                  const OptError& e) override {
            error = e;
            ended.signal();
        }
    };
    auto delegate = std::make_shared<Behind>();
    SessionConfiguration config;
    config.timeoutIntervalForRequest = 30s;
    auto session = HttpSession::create(config, delegate, "test.behind");
    session->dataTask(req(server.url("/queue")))->resume();
    const std::size_t whileBehind = stalled();
    EXPECT_LT(whileBehind, kBody / 3) << "the body piled up on the receiving side";
    clock->advance(120s);
    delegate->gate.release();
    ASSERT_TRUE(delegate->ended.waitFor(60s));
    EXPECT_FALSE(delegate->error) << delegate->error->description;
    EXPECT_EQ(delegate->body.size(), kBody);
    EXPECT_TRUE(intact(delegate->body));
    session->finishTasksAndInvalidate();

    // A connection while the main loop does not run.
    sent = 0;
    auto recorder = std::make_shared<Recorder>();
    auto request = req(server.url("/main"));
    request.setTimeoutInterval(30s);
    ASSERT_TRUE(HttpConnection::start(request, recorder));
    const std::size_t whileBlocked = stalled();
    EXPECT_LT(whileBlocked, kBody / 3) << "the body piled up on the receiving side";
    clock->advance(120s);
    ASSERT_TRUE(MainLoop::main().runUntil([&] { return recorder->done(); }, 60s));
    EXPECT_TRUE(recorder->finished);
    EXPECT_EQ(recorder->body.size(), kBody);
    EXPECT_TRUE(intact(recorder->body));
}

TEST_F(HttpTest, SelfSignedServerIsRefusedUnlessItsCaIsConfigured) {
    fakeservice::Options options;
    options.https = true;
    fakeservice::FakeService fake(options);
    ASSERT_TRUE(fake.start());
    auto url = fake.baseUrl(fakeservice::Host::FileSystem) + "/kfs/nobody";
    ASSERT_EQ(url.rfind("https://", 0), 0u);

    auto refused = runData(HttpSession::shared(), req(url));
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->code, -1202);
    EXPECT_NE(refused.error->description.find("\u201c127.0.0.1\u201d"), std::string::npos);
    EXPECT_EQ(fake.requestCount(), 0u);

    Config::set("CAFile", fake.caFile());
    auto trusted = runData(HttpSession::shared(), req(url));
    ASSERT_FALSE(trusted.error) << trusted.error->description;
    EXPECT_EQ(trusted.response->statusCode, 401);
}

struct ProgressDelegate : SessionDelegate {
    std::mutex mu;
    std::vector<std::int64_t> totals;
    std::int64_t expected = 0;
    OptError error;
    Semaphore ended;
    bool invalidated = false;
    void didSendBodyData(const std::shared_ptr<HttpSession>&, const std::shared_ptr<HttpTask>&, std::int64_t,
                         std::int64_t total, std::int64_t exp) override {
        std::lock_guard lk(mu);
        totals.push_back(total);
        expected = exp;
    }
    void didCompleteWithError(const std::shared_ptr<HttpSession>&, const std::shared_ptr<HttpTask>&,
                              const OptError& e) override {
        error = e;
        ended.signal();
    }
    void didBecomeInvalidWithError(const std::shared_ptr<HttpSession>&, const OptError&) override {
        invalidated = true;
        ended.signal();
    }
};

TEST_F(HttpTest, DownloadsToAFileAndUploadsFromOne) {
    RawServer server([](const RawRequest& r, Conn& c) {
        if (r.method == "POST")
            c.reply(201, "got " + std::to_string(r.body.size()));
        else
            c.reply(404, "missing but downloaded");
    });
    auto delegate = std::make_shared<ProgressDelegate>();
    auto session = HttpSession::create(SessionConfiguration::defaultSessionConfiguration(), delegate, "test.upload");

    std::string location, seen;
    long status = 0;
    Semaphore done;
    session
        ->downloadTask(req(server.url("/file")),
                       [&](auto loc, auto response, auto error) {
                           EXPECT_FALSE(error);
                           location = loc.value_or("");
                           seen = testsupport::readFile(location);
                           status = response ? response->statusCode : 0;
                           done.signal();
                       })
        ->resume();
    ASSERT_TRUE(done.waitFor(10s));
    EXPECT_EQ(seen, "missing but downloaded");
    EXPECT_EQ(status, 404);
    EXPECT_TRUE(MainLoop::main().runUntil([&] { return !std::filesystem::exists(location); }))
        << "the file is removed after the handler";

    std::string payload(300000, 'x');
    auto path = home->file("upload.bin");
    ASSERT_TRUE(testsupport::writeFile(path, payload));
    auto post = req(server.url("/up"));
    post.setHTTPMethod("POST");
    std::optional<Bytes> reply;
    session
        ->uploadTaskFromFile(post, path,
                             [&](auto body, auto response, auto) {
                                 reply = body;
                                 status = response->statusCode;
                                 done.signal();
                             })
        ->resume();
    ASSERT_TRUE(done.waitFor(10s));
    EXPECT_EQ(status, 201);
    EXPECT_EQ(text(reply), "got 300000");
    EXPECT_EQ(server.requests().back().body, payload);
    {
        std::lock_guard lk(delegate->mu);
        ASSERT_FALSE(delegate->totals.empty());
        EXPECT_EQ(delegate->totals.back(), 300000);
        EXPECT_EQ(delegate->expected, 300000);
    }

    // A file that is not there fails the task with -1100.
    auto missing = session->uploadTaskFromFile(post, home->file("nope"));
    missing->resume();
    ASSERT_TRUE(delegate->ended.waitFor(10s));
    ASSERT_TRUE(delegate->error);
    EXPECT_EQ(delegate->error->code, -1100);
    session->finishTasksAndInvalidate();
    ASSERT_TRUE(delegate->ended.waitFor(10s));
    EXPECT_TRUE(delegate->invalidated);
}

// The service read the whole body, then the connection broke before any reply: the task
// ends with an error and counts its body sent in full, so that a caller can tell a lost
// reply from a body cut short (the camera uploader checks the first before sending again).
TEST_F(HttpTest, ABodySentInFullCountsInFullWhenOnlyTheReplyIsLost) {
    RawServer server([](const RawRequest&, Conn&) {});  // reads the request, closes without a reply
    struct SentAtEnd : SessionDelegate {
        std::mutex mu;
        std::vector<std::int64_t> sent;
        bool failed = true;
        Semaphore ended;
        void didCompleteWithError(const std::shared_ptr<HttpSession>&, const std::shared_ptr<HttpTask>& task,
                                  const OptError& e) override {
            {
                std::lock_guard lk(mu);
                sent.push_back(task->countOfBytesSent());
                failed = failed && e.has_value();
            }
            ended.signal();
        }
    };
    auto delegate = std::make_shared<SentAtEnd>();
    auto session = HttpSession::create(SessionConfiguration::defaultSessionConfiguration(), delegate, "test.lost");
    const std::string payload(200000, 'y');
    auto path = home->file("body.bin");
    ASSERT_TRUE(testsupport::writeFile(path, payload));
    auto post = req(server.url("/up"));
    post.setHTTPMethod("POST");
    // Several, since the count once depended on when the progress callback last ran.
    constexpr int kTries = 8;
    for (int i = 0; i < kTries; ++i) {
        session->uploadTaskFromFile(post, path)->resume();
        ASSERT_TRUE(delegate->ended.waitFor(10s));
    }
    std::lock_guard lk(delegate->mu);
    EXPECT_TRUE(delegate->failed);
    EXPECT_EQ(delegate->sent, std::vector<std::int64_t>(kTries, static_cast<std::int64_t>(payload.size())));
    session->invalidateAndCancel();
}

// libcurl sends a request again by itself, on a new connection, when the kept-alive
// connection it reused closes before any reply byte. The server may have taken the body
// and acted on it, so a request with a body ends instead, as the connection was lost,
// and its body reaches the server once; a request without one is still sent again.
TEST_F(HttpTest, ABodyIsNeverSentAgainByTheEngineItself) {
    std::mutex mu;
    std::map<std::string, int> seen;  // requests per target
    RawServer server([&](const RawRequest& r, Conn& c) {
        if (r.target == "/warm") {  // answered on a connection kept for the next request
            c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
            c.keepOpen = true;
            return;
        }
        int copy;
        {
            std::lock_guard lk(mu);
            copy = ++seen[r.target];
        }
        if (copy > 1) c.reply(200, "again");
        // the first copy: read whole, then the connection closes with no reply
    });
    auto session = HttpSession::create(SessionConfiguration::defaultSessionConfiguration());
    auto viaKeptConnection = [&](HttpRequest request) {
        auto warm = runData(session, req(server.url("/warm")));
        EXPECT_FALSE(warm.error);
        return runData(session, std::move(request));
    };

    const std::string photo(100000, 'p');
    auto upload = req(server.url("/upload"));
    upload.setHTTPMethod("POST");
    upload.setHTTPBody(bytes(photo));
    ASSERT_FALSE(runData(session, req(server.url("/warm"))).error);
    auto ended = std::make_shared<Semaphore>();
    OptError postError;
    auto post = session->dataTask(upload, [&postError, ended](auto, auto, auto e) {
        postError = e;
        ended->signal();
    });
    post->resume();
    ASSERT_TRUE(ended->waitFor(10s));
    ASSERT_TRUE(postError);
    EXPECT_EQ(postError->code, Error::kNetworkConnectionLost);
    // Sent in full once, and counted so: the caller can tell its reply alone was lost.
    EXPECT_EQ(post->countOfBytesSent(), static_cast<std::int64_t>(photo.size()));

    auto fetched = viaKeptConnection(req(server.url("/fetch")));
    ASSERT_FALSE(fetched.error) << fetched.error->description;
    EXPECT_EQ(text(fetched.body), "again");

    std::lock_guard lk(mu);
    EXPECT_EQ(seen["/upload"], 1);
    EXPECT_EQ(seen["/fetch"], 2);
    for (auto& r : server.requests()) {
        if (r.target == "/upload") {
            EXPECT_EQ(r.body.size(), photo.size());
        }
    }
    session->invalidateAndCancel();
}

// A reply that states two different lengths cannot be framed: it is refused whole. The
// same length stated twice is one length.
TEST_F(HttpTest, AReplyWithTwoDifferentLengthsIsRefused) {
    RawServer server([](const RawRequest& r, Conn& c) {
        const std::string lengths = r.target == "/two"    ? "Content-Length: 5\r\nContent-Length: 6\r\n"
                                    : r.target == "/list" ? "Content-Length: 5, 6\r\n"
                                    : r.target == "/same" ? "Content-Length: 5\r\nContent-Length: 5\r\n"
                                                          : "Content-Length: 5, 5\r\n";
        c.send("HTTP/1.1 200 OK\r\n" + lengths + "Connection: close\r\n\r\nhello!");
    });
    for (const char* target : {"/two", "/list"}) {
        auto r = runData(HttpSession::shared(), req(server.url(target)));
        ASSERT_TRUE(r.error) << target;
        EXPECT_EQ(r.error->code, Error::kBadServerResponse) << target;
        EXPECT_FALSE(r.body) << target;
    }
    for (const char* target : {"/same", "/samelist"}) {
        auto r = runData(HttpSession::shared(), req(server.url(target)));
        ASSERT_FALSE(r.error) << target << ": " << r.error->description;
        EXPECT_EQ(text(r.body), "hello") << target;
    }
}

// A body kept in memory with no stated length is held as it grows: a reply streaming
// without end (1 GiB, no Content-Length) is refused at the session's smaller cap for such
// replies, and the task has taken no more than that cap.
TEST_F(HttpTest, AnUnannouncedBodyInMemoryStopsAtItsOwnCap) {
    RawServer server([&](const RawRequest&, Conn& c) {
        c.send("HTTP/1.1 200 X\r\nConnection: close\r\n\r\n");
        const std::string piece(64 << 10, 'x');
        for (std::size_t sent = 0; sent < (std::size_t{1} << 30) && !server.stopping(); sent += piece.size())
            if (!c.send(piece)) return;
    });
    const SessionConfiguration config;
    ASSERT_LT(config.maximumInMemoryUnannouncedBodyBytes, std::int64_t{64} << 20);
    auto session = HttpSession::create(config);
    auto done = std::make_shared<Semaphore>();
    OptError error;
    auto task = session->dataTask(req(server.url("/listing")), [&, done](auto body, auto, auto e) {
        error = e;
        EXPECT_FALSE(body);
        done->signal();
    });
    task->resume();
    ASSERT_TRUE(done->waitFor(60s));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, Error::kDataLengthExceedsMaximum);
    EXPECT_LE(task->countOfBytesReceived(), config.maximumInMemoryUnannouncedBodyBytes);
    EXPECT_GT(task->countOfBytesReceived(), config.maximumInMemoryUnannouncedBodyBytes / 2);
    session->finishTasksAndInvalidate();
}

TEST_F(HttpTest, SessionKeepsToItsConnectionsPerHost) {
    Gate gate;
    std::atomic<int> inFlight{0}, most{0};
    RawServer server([&](const RawRequest&, Conn& c) {
        int now = ++inFlight;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        gate.pass(&server);
        --inFlight;
        c.reply(200, "ok");
    });
    auto config = SessionConfiguration::defaultSessionConfiguration();
    config.HTTPMaximumConnectionsPerHost = 2;
    auto delegate = std::make_shared<ProgressDelegate>();
    auto session = HttpSession::create(config, delegate);
    for (int i = 0; i < 5; ++i) session->dataTask(req(server.url("/" + std::to_string(i))))->resume();
    ASSERT_TRUE(MainLoop::main().runUntil([&] { return server.count() == 2 && inFlight.load() == 2; }));
    for (int i = 0; i < 5; ++i) {
        gate.release();
        ASSERT_TRUE(delegate->ended.waitFor(10s));
    }
    EXPECT_EQ(most.load(), 2);
    EXPECT_EQ(server.count(), 5u);

    // Invalidating with tasks running cancels them, then the delegate hears the end.
    session->dataTask(req(server.url("/held")))->resume();
    ASSERT_TRUE(MainLoop::main().runUntil([&] { return server.count() == 6; }));
    session->invalidateAndCancel();
    ASSERT_TRUE(delegate->ended.waitFor(10s));
    ASSERT_TRUE(delegate->error);
    EXPECT_EQ(delegate->error->code, -999);
    ASSERT_TRUE(delegate->ended.waitFor(10s));
    EXPECT_TRUE(delegate->invalidated);
    gate.release();
}

TEST_F(HttpTest, AConnectionThatCannotStartAnswersNone) {
    auto rec = std::make_shared<Recorder>();
    EXPECT_FALSE(HttpConnection::start(req("no address at all"), rec));
    EXPECT_FALSE(HttpConnection::start(req("ftp://127.0.0.1/x"), rec));
    HttpConnection::setRefuseStartsForTesting(true);
    EXPECT_FALSE(HttpConnection::start(req("http://127.0.0.1:1/"), rec));
    MainLoop::main().pump();
    EXPECT_TRUE(rec->events.empty());
    EXPECT_EQ(rec.use_count(), 1);
}

// A streamed body over a string, counting how often the connection opened it.
struct CountingStream : HttpBodyStream {
    CountingStream(std::string b, size_t cut) : body(std::move(b)), cut(cut) {}
    std::int64_t read(std::uint8_t* buffer, std::size_t n) override {
        size_t take = std::min(n, std::min(cut, body.size()) - at);
        std::memcpy(buffer, body.data() + at, take);
        at += take;
        return static_cast<std::int64_t>(take);
    }
    std::string body;
    size_t cut;
    size_t at = 0;
};

TEST_F(HttpTest, AStreamedBodyIsRebuiltFromTheStartForEverySend) {
    const std::string good = "Basic " + crypto::base64Encode(std::string_view("u:p"));
    RawServer server([&](const RawRequest& r, Conn& c) {
        if (r.target == "/start")
            c.reply(307, "", {{"Location", "/final"}});
        else if (r.header("Authorization") != good)
            c.reply(401, "", {{"WWW-Authenticate", "Basic realm=\"k\""}});
        else
            c.reply(200, "stored " + std::to_string(r.body.size()));
    });
    std::string body(300000, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    auto opened = std::make_shared<std::atomic<int>>(0);
    auto streamOf = [&](size_t cut) {
        return [=]() -> std::unique_ptr<HttpBodyStream> {
            ++*opened;
            return std::make_unique<CountingStream>(body, cut);
        };
    };

    // A redirect and an answered challenge each send the whole body again from a new stream.
    auto request = req(server.url("/start"));
    request.setHTTPMethod("POST");
    request.setHTTPBodyStream(streamOf(body.size()), static_cast<std::int64_t>(body.size()));
    auto rec = std::make_shared<Recorder>();
    rec->policy = [](const std::shared_ptr<AuthenticationChallenge>& c) { c->useCredential({"u", "p"}); };
    ASSERT_TRUE(HttpConnection::start(request, rec));
    ASSERT_TRUE(MainLoop::main().runUntil([&] { return rec->done(); }));
    ASSERT_FALSE(rec->error) << rec->error->description;
    EXPECT_EQ(rec->body, "stored 300000");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 4u) << "redirect, challenge, then both again with the credential";
    for (auto& r : reqs) {
        EXPECT_EQ(r.body, body) << r.target;
        EXPECT_EQ(r.header("Content-Length"), "300000");
    }
    EXPECT_GE(opened->load(), 4);

    // A stream that ends before its announced length fails the request; one that cannot
    // be opened fails it before anything is sent.
    for (auto [cut, factory] : {std::pair<size_t, bool>{1000, true}, {0, false}}) {
        auto shortBody = req(server.url("/final"));
        shortBody.setHTTPMethod("POST");
        if (factory)
            shortBody.setHTTPBodyStream(streamOf(cut), static_cast<std::int64_t>(body.size()));
        else
            shortBody.setHTTPBodyStream([]() -> std::unique_ptr<HttpBodyStream> { return nullptr; }, 10);
        auto failed = std::make_shared<Recorder>();
        ASSERT_TRUE(HttpConnection::start(shortBody, failed));
        ASSERT_TRUE(MainLoop::main().runUntil([&] { return failed->done(); }));
        EXPECT_TRUE(failed->error) << cut;
        EXPECT_FALSE(failed->finished);
    }
}

}  // namespace

namespace {

TEST_F(HttpTest, ARequestOfAnEndedAccountSessionIsNeverSentAndItsCallerHearsOnlyACancel) {
    Gate gate;
    std::atomic<int> held{0}, late{0}, fresh{0};
    RawServer server([&](const RawRequest& r, Conn& c) {
        if (r.target == "/held") {
            ++held;
            gate.pass(&server);
        }
        if (r.target == "/late") ++late;
        if (r.target == "/fresh") ++fresh;
        c.reply(200, "reply of " + r.target);
    });

    // Running when the session ends: a task and a connection are cancelled.
    auto out = std::make_shared<DataResult>();
    Semaphore done;
    auto task = HttpSession::shared()->dataTask(req(server.url("/held")), [&](auto body, auto, auto error) {
        out->body = body;
        out->error = error;
        done.signal();
    });
    task->resume();
    auto connection = std::make_shared<Recorder>();
    ASSERT_TRUE(HttpConnection::start(req(server.url("/held")), connection));
    // Made in this session, sent after it ended.
    auto waiting = HttpSession::shared()->dataTask(req(server.url("/late")), [&](auto body, auto, auto error) {
        EXPECT_FALSE(body);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, -999);
        done.signal();
    });
    auto waitingConnection = req(server.url("/late"));
    ASSERT_TRUE(MainLoop::main().runUntil([&] { return held.load() == 2; }));

    AccountSession::end();
    ASSERT_TRUE(done.waitFor(10s));
    ASSERT_TRUE(out->error);
    EXPECT_EQ(out->error->code, -999);
    EXPECT_FALSE(out->body);
    ASSERT_TRUE(MainLoop::main().runUntil([&] { return connection->done(); }));
    EXPECT_EQ(connection->events, std::vector<std::string>{"fail"});
    ASSERT_TRUE(connection->error);
    EXPECT_EQ(connection->error->code, -999);

    waiting->resume();
    ASSERT_TRUE(done.waitFor(10s));
    auto refused = std::make_shared<Recorder>();
    ASSERT_TRUE(HttpConnection::start(waitingConnection, refused));
    ASSERT_TRUE(MainLoop::main().runUntil([&] { return refused->done(); }));
    EXPECT_EQ(refused->events, std::vector<std::string>{"fail"});

    // The new session's requests go as ever; the held replies, let go, reach nobody.
    auto now = runData(HttpSession::shared(), req(server.url("/fresh")));
    EXPECT_EQ(text(now.body), "reply of /fresh");
    gate.release(2);
    MainLoop::main().runUntil([] { return false; }, 200ms);
    EXPECT_EQ(connection->events, std::vector<std::string>{"fail"});
    EXPECT_EQ(late.load(), 0) << "a request of the ended session went out";
    EXPECT_EQ(fresh.load(), 1);
}

// Whom a request is for decides what ends it: a logout ends the sign-in's work, a user
// change the account's too; a request of no account is never fenced, and one that names
// no session at all is refused before anything is sent.
TEST_F(HttpTest, WhatARequestIsMadeForDecidesWhichLogoutEndsIt) {
    struct Case {
        const char* name;
        std::function<std::uint64_t()> session;  // taken before the ending
        std::function<void()> ending;
        bool replied;  // else it ends as cancelled
    };
    const Case cases[] = {
        {"the sign-in's work, a logout", [] { return AccountSession::current(); }, [] { AccountSession::endSignIn(); },
         false},
        {"the account's work, a logout", [] { return AccountSession::currentAccount(); },
         [] { AccountSession::endSignIn(); }, true},
        {"the account's work, a user change", [] { return AccountSession::currentAccount(); },
         [] { AccountSession::end(); }, false},
        {"no account's work, a user change", [] { return AccountSession::kNoAccount; }, [] { AccountSession::end(); },
         true},
    };
    // A gate of its own for each case's request ("/work/<case>"): a release meant for one
    // case is never taken by the handler of another that is still running.
    std::array<Gate, std::size(cases)> gates;
    std::atomic<int> held{0};
    RawServer server([&](const RawRequest& r, Conn& c) {
        ++held;
        if (r.target.rfind("/work/", 0) == 0) gates.at(std::stoul(r.target.substr(6))).pass(&server);
        c.reply(200, "reply of " + r.target);
    });
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        held = 0;
        const std::string work = "/work/" + std::to_string(i);
        HttpRequest request(server.url(work));
        request.setAccountSession(c.session());
        auto connection = std::make_shared<Recorder>();
        ASSERT_TRUE(HttpConnection::start(request, connection));
        ASSERT_TRUE(MainLoop::main().runUntil([&] { return held.load() == 1; }));
        c.ending();
        // What is made for the session of this moment after the ending goes as ever.
        auto after = runData(HttpSession::shared(), req(server.url("/after")));
        gates[i].release();
        ASSERT_TRUE(MainLoop::main().runUntil([&] { return connection->done(); }));
        EXPECT_EQ(text(after.body), "reply of /after");
        if (c.replied) {
            EXPECT_EQ(connection->events.back(), "finish");
            EXPECT_EQ(connection->body, "reply of " + work);
        } else {
            EXPECT_EQ(connection->events, std::vector<std::string>{"fail"});
            ASSERT_TRUE(connection->error);
            EXPECT_EQ(connection->error->code, -999);
        }
    }

    // Named for no session: refused, nothing is sent, and the caller hears a failure.
    held = 0;
    auto forgotten = runData(HttpSession::shared(), HttpRequest(server.url("/forgotten")));
    ASSERT_TRUE(forgotten.error);
    EXPECT_EQ(forgotten.error->code, Error::kUnknown);
    EXPECT_EQ(held.load(), 0);
}

// A hand-over to the main thread bound to a session runs only while it is current.
TEST_F(HttpTest, ASessionBoundHopOfAnEndedSessionDoesNothing) {
    int ran = 0;
    const auto signIn = AccountSession::current();
    const auto account = AccountSession::currentAccount();
    std::thread([&] {
        platform::onMain(signIn, [&] { ++ran; });
        platform::onMain(account, [&] { ran += 10; });
    }).join();
    AccountSession::endSignIn();
    MainLoop::main().runUntil([] { return false; }, 50ms);
    EXPECT_EQ(ran, 10) << "the sign-in's hop ran after its logout";
    platform::onMain(account, [&] { ran += 100; });  // on the main thread: at once
    EXPECT_EQ(ran, 110);
    AccountSession::end();
    platform::onMain(account, [&] { ran += 1000; });
    MainLoop::main().runUntil([] { return false; }, 50ms);
    EXPECT_EQ(ran, 110);
}

}  // namespace
