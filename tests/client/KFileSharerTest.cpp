// Public file links against the fake service.
#include <gtest/gtest.h>

#include "client/KFileSharer.h"
#include "support/ServiceFixture.h"

using namespace kavlo;
using fakeservice::Fault;
using fakeservice::Host;

namespace {

// Each test starts shares through share(), runs the main loop until the blocks have been called,
// and compares what they heard with the requests the fake recorded.
class KFileSharerTest : public testsupport::ServiceFixture {
protected:
    // What one StartFileShare call heard.
    struct Answer {
        // Successes and failures are counted, not just flagged, so a block called twice or both
        // blocks called for one request can be seen.
        int ok = 0;
        int failed = 0;
        FileShareInfo info;
        platform::OptError error;
        int calls() const { return ok + failed; }
    };

    // No listing runs in these tests, so the row is filled by hand. The checksum comes from the
    // fake, and the name is what follows the last slash: /user1/Laptop/C/a.txt gives a.txt.
    File::Ptr fileRow(const std::string& kfsPath, const std::string& content) {
        std::string md5 = fake->addFile(kfsPath, {content});
        auto f = row(kfsPath, kKindFile);
        f->setMd5(md5);
        f->setFileName(kfsPath.substr(kfsPath.rfind('/') + 1));
        return f;
    }

    // Both blocks hold the Answer by shared_ptr, so it outlives a caller that throws the result
    // away. It may already be filled on return, since a refused file is reported during the call.
    std::shared_ptr<Answer> share(const File::Ptr& file) {
        auto a = std::make_shared<Answer>();
        KFileSharer::instance()->StartFileShare(
            file,
            [a](const File::Ptr&, const FileShareInfo& info) {
                ++a->ok;
                a->info = info;
            },
            [a](const File::Ptr&, const platform::Error& e) {
                ++a->failed;
                a->error = e;
            });
        return a;
    }

    static int enableShareRequests(fakeservice::FakeService& f) {
        int n = 0;
        for (auto& r : f.requests(Host::FileSystem)) n += r.kind == "enableShare";
        return n;
    }
};

TEST_F(KFileSharerTest, PublicLinkArrivesOncePerRequest) {
    auto file = fileRow("/user1/Laptop/C/a.txt", "hello");
    auto answer = share(file);
    ASSERT_TRUE(waitFor([&] { return answer->calls() > 0; }));
    // One more run of the loop after the first answer gives a second, unwanted one the chance to
    // be counted.
    platform::MainLoop::main().pump();
    EXPECT_EQ(answer->ok, 1);
    EXPECT_EQ(answer->failed, 0);
    EXPECT_EQ(answer->info.publicURI, fake->node("/user1/Laptop/C/a.txt")->publicUri);
    EXPECT_EQ(answer->info.filename, "a.txt");
    // The size is that of the content "hello", five bytes.
    EXPECT_EQ(answer->info.formattedSize, "5 bytes");

    auto reqs = fake->requests(Host::FileSystem);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].path, "/kfs/user1/Laptop/C/a.txt");
    EXPECT_EQ(reqs[0].param("mode"), std::optional<std::string>("enableShare"));
    EXPECT_EQ(reqs[0].user, testsupport::kUser);
    EXPECT_EQ(reqs[0].header("User-Agent"), KAccountSettings::UserAgent());
}

TEST_F(KFileSharerTest, TwoFilesWithTheSameContentEachGetOneAnswer) {
    auto first = fileRow("/user1/Laptop/C/a.txt", "same");
    auto second = fileRow("/user1/Laptop/C/b.txt", "same");
    // The point of the test: with equal checksums, requests told apart by checksum alone would
    // count as one, and the second caller would get no answer or the wrong file name.
    ASSERT_EQ(first->md5(), second->md5());
    auto a = share(first);
    auto b = share(second);
    ASSERT_TRUE(waitFor([&] { return a->calls() > 0 && b->calls() > 0; }));
    platform::MainLoop::main().pump();
    EXPECT_EQ(a->ok, 1);
    EXPECT_EQ(b->ok, 1);
    EXPECT_EQ(a->info.filename, "a.txt");
    EXPECT_EQ(b->info.filename, "b.txt");
    EXPECT_EQ(KFileSharer::instance()->runningCount(), 0u);
}

TEST_F(KFileSharerTest, FailingRepliesReachTheFailureBlock) {
    auto file = fileRow("/user1/Laptop/C/a.txt", "hello");
    struct Case {
        const char* name;
        int status;
        std::optional<std::string> body;
        long code;
        std::string text;
    };
    // A bad status gives 1344 with the number in the text. A readable reply with status 200 but no
    // share information gives 1342, so the two failures can be told apart.
    for (const Case& c : {Case{"404", 404, std::nullopt, 1344, "Invalid response for post request 404"},
                          Case{"500", 500, std::nullopt, 1344, "Invalid response for post request 500"},
                          Case{"200 without share information", 200, std::string("<file name=\"a.txt\"/>"), 1342,
                               "Invalid result for query"}}) {
        SCOPED_TRACE(c.name);
        Fault f;
        f.kind = "enableShare";
        f.status = c.status;
        f.body = c.body;
        // This fault has no limit on its use, so its id is kept and it is removed after the round;
        // otherwise it would also catch the next case.
        int id = fake->addFault(f);
        auto answer = share(file);
        ASSERT_TRUE(waitFor([&] { return answer->calls() > 0; }));
        platform::MainLoop::main().pump();
        fake->removeFault(id);
        EXPECT_EQ(answer->ok, 0);
        EXPECT_EQ(answer->failed, 1);
        ASSERT_TRUE(answer->error);
        EXPECT_EQ(answer->error->domain, "Kavlo");
        EXPECT_EQ(answer->error->code, c.code);
        EXPECT_EQ(answer->error->description, c.text);
    }
}

TEST_F(KFileSharerTest, FileWithoutMd5IsRefusedWithAnError) {
    auto file = row("/user1/Laptop/C/nomd5.txt", kKindFile);
    auto answer = share(file);
    // Checked without running the loop: the refusal comes before StartFileShare returns.
    EXPECT_EQ(answer->failed, 1);
    EXPECT_EQ(answer->ok, 0);
    ASSERT_TRUE(answer->error);
    EXPECT_EQ(answer->error->code, 1341);
    auto none = share(nullptr);
    EXPECT_EQ(none->failed, 1);
    // Neither the row without a checksum nor the null file got as far as a request.
    EXPECT_EQ(fake->requestCount(), 0u);
}

TEST_F(KFileSharerTest, FiveRunTheRestWaitAndCancelEndsEitherAsCancelled) {
    Fault hold;
    hold.kind = "enableShare";
    hold.hold = true;
    fake->addFault(hold);
    std::vector<File::Ptr> files;
    std::vector<std::shared_ptr<Answer>> answers;
    // Seven files with different contents: five requests run and two, for f5 and f6, wait.
    for (int i = 0; i < 7; ++i) {
        files.push_back(fileRow("/user1/Laptop/C/f" + std::to_string(i) + ".txt", "content " + std::to_string(i)));
        answers.push_back(share(files.back()));
    }
    auto sharer = KFileSharer::instance();
    ASSERT_TRUE(fake->waitForHeld(5, std::chrono::seconds(10)));
    EXPECT_EQ(sharer->runningCount(), 5u);
    EXPECT_EQ(sharer->waitingCount(), 2u);

    // A second request for a file whose request runs is ignored.
    auto duplicate = share(files[0]);
    EXPECT_EQ(sharer->waitingCount(), 2u);

    // Cancelling a waiting request drops it (its caller hears it ended); a file with no
    // request answers NO.
    EXPECT_TRUE(sharer->Cancel(files[6]));
    // Two waited and f6 is gone, which leaves f5. Asking again finds no request for f6 and answers
    // false.
    EXPECT_EQ(sharer->waitingCount(), 1u);
    EXPECT_FALSE(sharer->Cancel(files[6]));

    // Cancelling a running one ends it as cancelled and lets the waiting one start.
    EXPECT_TRUE(sharer->Cancel(files[0]));
    // The slot of f0 is taken by f5 within the Cancel call, so five still run and none wait.
    EXPECT_EQ(sharer->runningCount(), 5u);
    EXPECT_EQ(sharer->waitingCount(), 0u);
    ASSERT_TRUE(fake->waitForHeld(6, std::chrono::seconds(10)));  // the cancelled one is still held there

    // The fault is cleared before the release, so a late request would not be held anew.
    fake->clearFaults();
    fake->release();
    ASSERT_TRUE(waitFor([&] { return sharer->runningCount() == 0; }));
    platform::MainLoop::main().pump();
    // A cancelled request ends once for its caller, as cancelled (-999), whatever its
    // reply does after; the ignored duplicate was never a request.
    for (int i : {0, 6}) {
        EXPECT_EQ(answers[i]->ok, 0) << i;
        EXPECT_EQ(answers[i]->failed, 1) << i;
        EXPECT_TRUE(answers[i]->error &&
                    answers[i]->error->is(platform::Error::kURLDomain, platform::Error::kCancelled))
            << i;
    }
    EXPECT_EQ(duplicate->calls(), 0);
    // f5 began as a waiting request and still succeeds, along with f1 to f4, which ran from the
    // start.
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(answers[i]->ok, 1) << i;
}

TEST_F(KFileSharerTest, ARequestStartedFromACompletionBlockWaitsItsTurn) {
    // The request for f1 fits this fault and the holding one below. It has to fail and not be
    // held, so this one is added first.
    Fault broken;
    broken.path = "/kfs/user1/Laptop/C/f1.txt";
    broken.status = 500;
    fake->addFault(broken);
    Fault hold;
    hold.kind = "enableShare";
    hold.hold = true;
    fake->addFault(hold);
    std::vector<File::Ptr> files;
    for (int i = 0; i < 7; ++i)
        files.push_back(fileRow("/user1/Laptop/C/f" + std::to_string(i) + ".txt", "content " + std::to_string(i)));
    auto sharer = KFileSharer::instance();
    // A pointer to a pointer: the inner one is empty until the failure block runs and puts the new
    // request's Answer there, which is what the wait below looks for.
    auto again = std::make_shared<std::shared_ptr<Answer>>();
    // f0 to f4 fill the five slots and f5 waits. When f1 fails, its block asks for f6 while f5 is
    // still owed a turn.
    for (int i = 0; i < 6; ++i) {
        if (i != 1) {
            share(files[static_cast<std::size_t>(i)]);
            continue;
        }
        // The failing request starts another one from its failure block.
        sharer->StartFileShare(
            files[1], [](const File::Ptr&, const FileShareInfo&) {},
            [this, again, next = files[6]](const File::Ptr&, const platform::Error&) { *again = share(next); });
    }
    ASSERT_TRUE(waitFor([&] { return *again != nullptr; }));
    platform::MainLoop::main().pump();
    // f0, f2, f3 and f4 are held and one more has taken f1's slot, which makes five; the other of
    // f5 and f6 waits. A sixth running here would mean that the slot was given out twice.
    EXPECT_EQ(sharer->runningCount(), 5u);
    EXPECT_EQ(sharer->waitingCount(), 1u);
    ASSERT_TRUE(fake->waitForHeld(5, std::chrono::seconds(10)));
    // A check that nothing comes, so it uses up its full 300 ms; a sixth request reaching the
    // service in that time fails it.
    EXPECT_FALSE(fake->waitForHeld(6, std::chrono::milliseconds(300)));
    fake->clearFaults();
    fake->release();
    ASSERT_TRUE(waitFor([&] { return sharer->runningCount() == 0; }));
    platform::MainLoop::main().pump();
    // The request started inside the block is not lost: it gets its turn once the held ones
    // finish.
    EXPECT_EQ((*again)->ok, 1);
}

}  // namespace
