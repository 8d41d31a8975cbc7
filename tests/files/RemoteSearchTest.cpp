// Remote search through KFTP's search queue, against the fake service.
#include <gtest/gtest.h>

#include "client/KFTP.h"
#include "files/Search.h"
#include "platform/HttpConnection.h"
#include "platform/Log.h"
#include "support/ServiceFixture.h"

using namespace kavlo;
using fakeservice::Fault;
using fakeservice::Host;

namespace {

// Each test starts from the same three stored files and drives the shared KFTP instance through
// search(), which only queues, or run(), which also waits for the answer.
class RemoteSearchTest : public testsupport::ServiceFixture {
protected:
    // The base set-up goes first because ctx and fake are used right after it. KFTP::instance()
    // outlives a single test, so it has to be pointed at this test's context before anything is
    // queued. Two of the three names hold "report", one of them with a capital R.
    void SetUp() override {
        ServiceFixture::SetUp();
        KFTP::instance().setContext(ctx);
        fake->addFile("/user1/Laptop/C/Report 2014.pdf", {"a"});
        fake->addFile("/user1/Laptop/C/docs/report-final.txt", {"bb"});
        fake->addFile("/user1/Laptop/C/other.txt", {"ccc"});
    }

    // Shared by pointer with both blocks, because they can run after the function that queued the
    // search has returned. calls() adds both counters, so a wait ends on success or failure and a
    // block run twice shows up as 2.
    struct Outcome {
        int ok = 0;
        int failed = 0;
        File::Ptr root;
        platform::OptError error;
        int calls() const { return ok + failed; }
    };

    // Queues a search for the text; answers what GETSearch answered.
    bool search(const std::string& text, const std::shared_ptr<Outcome>& out) {
        auto row = Search::GetExact(text, ctx);
        EXPECT_TRUE(row);
        // False means the query was not queued, and then neither block runs for it; callers that
        // expect an answer must check this result first.
        return KFTP::instance().GETSearch(
            row,
            [out](const Search::Ptr&, const File::Ptr& root) {
                ++out->ok;
                out->root = root;
            },
            [out](const Search::Ptr&, const platform::Error& e) {
                ++out->failed;
                out->error = e;
            });
    }
    // Queues one search and blocks until it has ended either way, so callers can look at ok or
    // error straight away.
    std::shared_ptr<Outcome> run(const std::string& text) {
        auto out = std::make_shared<Outcome>();
        EXPECT_TRUE(search(text, out));
        EXPECT_TRUE(waitFor([&] { return out->calls() > 0; }));
        // One more turn of the main loop gives a second, unwanted callback the chance to arrive
        // before the count is compared with 1.
        platform::MainLoop::main().pump();
        EXPECT_EQ(out->calls(), 1);
        return out;
    }
    static std::vector<std::string> names(const std::vector<File::Ptr>& rows) {
        std::vector<std::string> out;
        for (auto& r : rows) out.push_back(r->fileName());
        // Sorted so that the order of the rows doesn't matter to the comparison. The order is by
        // byte, which puts "Report 2014.pdf" before "report-final.txt".
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(RemoteSearchTest, SendsItsParametersAndReturnsItsRows) {
    auto out = run("report");
    EXPECT_FALSE(out->error);
    ASSERT_TRUE(out->root);
    EXPECT_EQ(names(out->root->visibleChildren()), (std::vector<std::string>{"Report 2014.pdf", "report-final.txt"}));
    auto row = Search::GetExact("report", ctx);  // (clears the results it had)
    // The result root carries the query row's url as its remote path, which ties the hits to the
    // query that found them.
    EXPECT_EQ(out->root->remotePath(), row->url());

    auto reqs = fake->requests(Host::FileSystem);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].kind, "search");
    EXPECT_EQ(reqs[0].method, "GET");
    // The request goes to the user's top folder, and the text travels only as a parameter.
    EXPECT_EQ(reqs[0].path, "/kfs/user1");
    EXPECT_EQ(reqs[0].user, testsupport::kUser);
    EXPECT_EQ(reqs[0].param("max"), std::optional<std::string>("50"));
    EXPECT_EQ(reqs[0].param("search"), std::optional<std::string>("report"));
    EXPECT_EQ(reqs[0].param("sort"), std::optional<std::string>("asc"));
    EXPECT_EQ(reqs[0].param("web"), std::optional<std::string>("true"));
}

// What a person searches for is theirs: no log line holds it, raw or escaped, from the
// query row to the request, its reply and a run of the same query again.
TEST_F(RemoteSearchTest, TheSearchTextStaysOutOfTheLog) {
    // Capturing starts before the first run so that creating the query row is covered too. The
    // searched word comes before the space, so looking for "Qzx7" finds the text whichever way the
    // space is escaped.
    platform::log::Capture log;
    auto first = run("Qzx7 tax");
    EXPECT_FALSE(first->error);
    auto again = run("Qzx7 tax");
    ASSERT_TRUE(again->root);
    EXPECT_TRUE(again->root->visibleChildren().empty());
    // Without this check the loop below would also pass if nothing had been logged at all.
    EXPECT_TRUE(log.contains("GET Search")) << "the request is still logged, without its query";
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("Qzx7"), std::string::npos) << line;
}

TEST_F(RemoteSearchTest, RunningAQueryAgainKeepsOnlyTheNewHits) {
    auto first = run("report");
    auto row = Search::GetExact("report", ctx);
    // Removed between the two runs, so a hit left over from the first one would show as a second
    // name.
    ASSERT_TRUE(fake->remove("/user1/Laptop/C/docs/report-final.txt"));
    auto out = std::make_shared<Outcome>();
    // Called directly instead of through search(), because the test needs the same row afterwards
    // to read its results.
    KFTP::instance().GETSearch(
        row, [out](const Search::Ptr&, const File::Ptr& root) { ++out->ok, out->root = root; },
        [out](const Search::Ptr&, const platform::Error&) { ++out->failed; });
    ASSERT_TRUE(waitFor([&] { return out->calls() > 0; }));
    ASSERT_TRUE(out->root);
    EXPECT_EQ(names(out->root->visibleChildren()), std::vector<std::string>{"Report 2014.pdf"});
    ASSERT_EQ(row->results().size(), 1u);
    EXPECT_EQ(row->results()[0]->filename(), "Report 2014.pdf");
    // A fetch without conditions returns one row after two runs: asking for the same text again
    // reuses the query row instead of adding another.
    auto all = ctx->fetch(platform::store::Fetch<Search>());
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all->size(), 1u);
}

TEST_F(RemoteSearchTest, ASecondSearchWaitsForTheFirst) {
    // The held reply keeps the first search running for as long as the test needs, so the later
    // calls meet a busy queue.
    Fault hold;
    hold.kind = "search";
    hold.hold = true;
    fake->addFault(hold);
    auto a = std::make_shared<Outcome>();
    auto b = std::make_shared<Outcome>();
    auto b2 = std::make_shared<Outcome>();
    auto a2 = std::make_shared<Outcome>();
    EXPECT_TRUE(search("report", a));
    EXPECT_TRUE(search("other", b));
    EXPECT_FALSE(search("other", b2));  // the same query is already waiting
    EXPECT_TRUE(search("report", a2));  // the running one is not compared
    ASSERT_TRUE(fake->waitForHeld(1, std::chrono::seconds(10)));
    // Gives the queue an opportunity to start a second request too early; the held count must
    // still be 1 after it.
    platform::MainLoop::main().pump();
    EXPECT_EQ(fake->heldCount(), 1u);
    // Of the four calls, "report" is running, the second "other" was turned down, and "other" and
    // the later "report" are waiting, which makes 2.
    EXPECT_EQ(KFTP::instance().queuedSearches().size(), 2u);

    // The fault is cleared before the release; in the other order the next search could start
    // while it still applies and be held as well.
    fake->clearFaults();
    fake->release();
    // a2 is last in the queue, so once it has answered, a and b have ended too.
    ASSERT_TRUE(waitFor([&] { return a2->calls() > 0; }));
    EXPECT_EQ(a->ok, 1);
    EXPECT_EQ(b->ok, 1);
    EXPECT_EQ(b2->calls(), 0);
    EXPECT_EQ(a2->ok, 1);
    EXPECT_EQ(fake->maxInFlight(Host::FileSystem), 1u);
    auto reqs = fake->requests(Host::FileSystem);
    ASSERT_EQ(reqs.size(), 3u);
    // Sorting by sequence number lets the indexes below stand for the order of sending: report,
    // other, report.
    std::sort(reqs.begin(), reqs.end(), [](auto& x, auto& y) { return x.seq < y.seq; });
    EXPECT_EQ(reqs[0].param("search"), std::optional<std::string>("report"));
    EXPECT_EQ(reqs[1].param("search"), std::optional<std::string>("other"));
    EXPECT_EQ(reqs[2].param("search"), std::optional<std::string>("report"));
}

TEST_F(RemoteSearchTest, FailuresEndInTheErrorBlockAndTheQueueMovesOn) {
    Fault status500;
    status500.kind = "search";
    status500.status = 500;
    // Limited to one request, so this fault doesn't reach the searches that follow.
    status500.times = 1;
    fake->addFault(status500);
    auto failed = run("report");
    ASSERT_TRUE(failed->error);
    EXPECT_EQ(failed->error->code, 1344);
    // The HTTP status appears only at the end of the description; the code is 1344, not 500.
    EXPECT_EQ(failed->error->description, "Invalid response for post request 500");

    // A lost connection ends the search; the one queued behind it still runs.
    Fault dropped;
    dropped.kind = "search";
    dropped.drop = true;
    fake->addFault(dropped);
    auto lost = std::make_shared<Outcome>();
    auto fine = std::make_shared<Outcome>();
    auto row = Search::GetExact("other", ctx);
    // Written out instead of using search(), because the failure block has to lift the fault
    // itself. Doing that after the wait would be too late for "final", which starts as soon as
    // this search has ended.
    KFTP::instance().GETSearch(
        row, [lost](const Search::Ptr&, const File::Ptr&) { ++lost->ok; },
        [lost, this](const Search::Ptr&, const platform::Error& e) {
            ++lost->failed;
            lost->error = e;
            fake->clearFaults();  // before the next search starts
        });
    search("final", fine);
    ASSERT_TRUE(waitFor([&] { return fine->calls() > 0; }));
    EXPECT_EQ(lost->failed, 1);
    ASSERT_TRUE(lost->error);
    EXPECT_EQ(lost->error->domain, platform::Error::kURLDomain);
    EXPECT_EQ(fine->ok, 1);

    platform::HttpConnection::setRefuseStartsForTesting(true);
    auto refused = std::make_shared<Outcome>();
    search("never", refused);
    // The switch is static, so it is turned off before any assertion can leave the test and carry
    // it into later ones.
    platform::HttpConnection::setRefuseStartsForTesting(false);
    // There is no wait here: a refused start has already run the failure block by the time
    // GETSearch returns.
    EXPECT_EQ(refused->failed, 1);
    ASSERT_TRUE(refused->error);
    EXPECT_EQ(refused->error->code, 239847295);
    EXPECT_EQ(refused->error->description, "Failed to start http request");
    // A search that could not start must not stay the current one, or those queued later would
    // wait behind it.
    EXPECT_FALSE(KFTP::instance().currentSearch());
}

TEST_F(RemoteSearchTest, AReplyWithoutHitsEndsWithoutAResultRoot) {
    Fault empty;
    empty.kind = "search";
    empty.status = 200;
    empty.body = "<searchresult/>";
    fake->addFault(empty);
    auto out = run("report");
    // A reply without hits counts as success, so the success block must be ready for a null root.
    EXPECT_EQ(out->ok, 1);
    EXPECT_FALSE(out->root);
}

TEST_F(RemoteSearchTest, EarlierQueriesAreOfferedIgnoringCaseAndAccents) {
    // GetExact stores a row for a text it hasn't seen, so these three calls build the history that
    // Get looks through. No search is sent.
    ASSERT_TRUE(Search::GetExact("Årsrapport", ctx));
    ASSERT_TRUE(Search::GetExact("budget", ctx));
    ASSERT_TRUE(Search::GetExact("50%_off", ctx));
    auto found = Search::Get("ARSRAP", ctx);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]->query(), "Årsrapport");
    // Read as wildcards, "%_" would match all three queries; as plain characters it occurs only in
    // "50%_off".
    EXPECT_EQ(Search::Get("%_", ctx).size(), 1u);  // taken literally
    EXPECT_TRUE(Search::Get("x", ctx).empty());
}

}  // namespace
