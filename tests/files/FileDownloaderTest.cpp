// The file downloader against the fake service over real HTTP, with the download cache
// on real files: the request it sends, cache hits, the limit of five, shared transfers,
// checked contents, failures that leave nothing behind, and cancelling.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "client/KAccountSettings.h"
#include "fakeservice/FakeService.h"
#include "files/File.h"
#include "files/KFileDownloadCache.h"
#include "files/KFileDownloader.h"
#include "files/LocalChecksum.h"
#include "files/MainStore.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/Http.h"
#include "platform/HttpConnection.h"
#include "platform/Log.h"
#include "platform/store/Context.h"
#include "support/ServiceFixture.h"

namespace fs = std::filesystem;
using fakeservice::FakeService;
using fakeservice::Fault;
using fakeservice::Host;
using kavlo::KDownloadError;
using kavlo::KDownloadMetaData;
using kavlo::KFileDownloadCache;
using kavlo::KFileDownloader;
using platform::MainLoop;
using testsupport::readFile;

namespace {

// Records everything a screen would hear: delegate callbacks and the one block.
struct Recorder : kavlo::KFileDownloaderDelegate {
    std::vector<std::string> events;
    void FileDownloadStarted(const KDownloadMetaData& m) override { events.push_back("started " + m.FileName()); }
    void FileDownloadProgress(const KDownloadMetaData& m, std::int64_t received, std::int64_t expected) override {
        lastProgress = {received, expected};
        (void)m;
    }
    void FileDownloadCompleted(const KDownloadMetaData& m,
                               const std::shared_ptr<kavlo::KDownloadRequestData>&) override {
        events.push_back("completed " + m.FileName());
    }
    void FileDownloadCompletedButError(const KDownloadMetaData& m, const platform::OptError&) override {
        events.push_back("butError " + m.FileName());
    }
    std::pair<std::int64_t, std::int64_t> lastProgress{-1, -1};
};

struct Answers {
    std::vector<std::string> paths;          // completion
    std::vector<platform::OptError> errors;  // error
    int cancels = 0;
    std::size_t total() const { return paths.size() + errors.size() + static_cast<std::size_t>(cancels); }
};
// Kept alive by the blocks, which may outlive a failed test.
using AnswersPtr = std::shared_ptr<Answers>;
AnswersPtr answers() {
    return std::make_shared<Answers>();
}

class FileDownloaderTest : public testsupport::ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        context = ctx;
        KFileDownloadCache::Load(context);
        cache = KFileDownloadCache::instance();
        downloader = KFileDownloader::instance();
    }

    // A file on the service; answers its metadata as a screen builds it from the row.
    KDownloadMetaData addFile(const std::string& kfsPath, const std::string& content) {
        std::string md5 = fake->addFile(kfsPath, {content});
        return KDownloadMetaData(fake->remotePath(kfsPath), md5, static_cast<std::int64_t>(content.size()));
    }
    void start(const KDownloadMetaData& meta, const AnswersPtr& a, std::shared_ptr<Recorder> recorder = nullptr,
               std::function<void()> onAnswer = nullptr) {
        downloader->StartFileDownload(
            meta, nullptr, recorder,
            [a, onAnswer](const KDownloadMetaData&, const std::string& path) {
                if (onAnswer) onAnswer();
                a->paths.push_back(path);
            },
            [a, onAnswer](const KDownloadMetaData&, const platform::OptError& e) {
                if (onAnswer) onAnswer();
                a->errors.push_back(e);
            },
            [a](const KDownloadMetaData&) { ++a->cancels; });
    }
    bool waitFor(const std::function<bool()>& pred) {
        return MainLoop::main().runUntil(pred, std::chrono::seconds(20));
    }
    std::size_t downloads() { return fake->requests(Host::Download).size(); }

    std::shared_ptr<platform::store::Context> context;
    std::shared_ptr<KFileDownloadCache> cache;
    std::shared_ptr<KFileDownloader> downloader;
};

ino_t inode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(FileDownloaderTest, DownloadLandsInTheCacheAndFurtherNamesAreLinks) {
    std::string body(300000, 'q');
    auto meta = addFile("/user1/Laptop/C/Docs/report 1+1.txt", body);
    auto recorder = std::make_shared<Recorder>();
    auto a = answers();
    start(meta, a, recorder);
    ASSERT_TRUE(waitFor([&] { return a->total() == 1; }));
    ASSERT_EQ(a->paths.size(), 1u);
    EXPECT_EQ(a->paths[0], cache->pathForfile("report 1+1.txt", meta.Checksum));
    EXPECT_EQ(readFile(a->paths[0]), body);
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"started report 1+1.txt", "completed report 1+1.txt"}));
    EXPECT_EQ(recorder->lastProgress, (std::pair<std::int64_t, std::int64_t>(300000, 300000)));

    auto reqs = fake->requests(Host::Download);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].kind, "bin");
    EXPECT_EQ(reqs[0].target, "/kfs/user1/Laptop/C/Docs/report%201%2B1.txt/?mode=bin");
    EXPECT_EQ(reqs[0].user, "user1");
    EXPECT_EQ(reqs[0].header("User-Agent"), kavlo::KAccountSettings::UserAgent());
    EXPECT_EQ(reqs[0].header("Authorization"), kavlo::KAccountSettings::BasicAuthHeader());

    // The same content under another name: answered before the call returns, as a
    // hard link, with no request and no delegate callback.
    auto copy = KDownloadMetaData(fake->remotePath("/user1/Laptop/C/copy.txt"), meta.Checksum, meta.Size);
    auto quiet = std::make_shared<Recorder>();
    auto b = answers();
    start(copy, b, quiet);
    ASSERT_EQ(b->paths.size(), 1u);
    EXPECT_EQ(inode(b->paths[0]), inode(a->paths[0]));
    EXPECT_TRUE(quiet->events.empty());

    // And the first name again, after a while: from the cache, with a fresh last use.
    clock->advance(std::chrono::seconds(100));
    auto c = answers();
    start(meta, c, quiet);
    ASSERT_EQ(c->paths, a->paths);
    auto row = *context->fetchFirst(
        platform::store::Fetch<kavlo::LocalChecksum>().where(kavlo::LocalChecksum::kChecksum == meta.Checksum));
    EXPECT_EQ(row->timestamp(),
              std::chrono::duration_cast<std::chrono::seconds>(clock->now().time_since_epoch()).count());
    EXPECT_EQ(downloads(), 1u);
    EXPECT_EQ(cache->TotalUseage(), 300000);
}

TEST_F(FileDownloaderTest, SixDownloadsKeepFiveInFlight) {
    fake->addFault(Fault{.host = Host::Download, .kind = "bin", .hold = true});
    std::vector<KDownloadMetaData> metas;
    std::vector<AnswersPtr> all;
    for (int i = 0; i < 6; ++i)
        metas.push_back(addFile("/user1/Laptop/C/f" + std::to_string(i), "content " + std::to_string(i)));
    // What the downloader looks like whenever a block runs.
    auto seen = std::make_shared<std::vector<std::pair<std::size_t, std::size_t>>>();
    auto dl = downloader;
    for (int i = 0; i < 6; ++i) {
        all.push_back(answers());
        start(metas[i], all.back(), nullptr, [seen, dl] { seen->emplace_back(dl->runningCount(), dl->queuedCount()); });
    }
    EXPECT_EQ(downloader->runningCount(), 5u);
    EXPECT_EQ(downloader->queuedCount(), 1u);
    ASSERT_TRUE(waitFor([&] { return fake->heldCount() == 5; }));

    fake->release(1);
    ASSERT_TRUE(waitFor([&] { return !seen->empty(); }));
    // The sixth started when the first one ended, before that one's block ran.
    EXPECT_EQ(seen->front(), (std::pair<std::size_t, std::size_t>(5, 0)));
    ASSERT_TRUE(waitFor([&] { return fake->heldCount() == 5; }));  // the sixth is on the wire
    fake->release();
    ASSERT_TRUE(waitFor([&] {
        for (auto& a : all)
            if (a->total() != 1) return false;
        return true;
    }));
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(all[i]->paths.size(), 1u) << i;
        EXPECT_EQ(readFile(all[i]->paths[0]), "content " + std::to_string(i));
    }
    EXPECT_EQ(fake->maxInFlight(Host::Download), 5u);
}

TEST_F(FileDownloaderTest, TheSameContentAskedForAgainSharesOneTransfer) {
    fake->addFault(Fault{.host = Host::Download, .kind = "bin", .hold = true});
    auto meta = addFile("/user1/Laptop/C/song.mp3", std::string(100000, 's'));
    auto other = KDownloadMetaData(fake->remotePath("/user1/Phone/song copy.mp3"), meta.Checksum, meta.Size);
    auto r1 = std::make_shared<Recorder>();
    auto r2 = std::make_shared<Recorder>();
    auto a = answers(), b = answers(), c = answers();
    start(meta, a, r1);
    ASSERT_TRUE(waitFor([&] { return fake->heldCount() == 1; }));
    start(meta, b, r2);  // tapped twice
    start(other, c);     // same content, another name
    fake->release();
    ASSERT_TRUE(waitFor([&] { return a->total() + b->total() + c->total() == 3; }));
    for (int i = 0; i < 20; ++i) MainLoop::main().pump();
    EXPECT_EQ(a->paths.size(), 1u);
    EXPECT_EQ(b->paths.size(), 1u);
    ASSERT_EQ(c->paths.size(), 1u);
    EXPECT_EQ(a->paths, b->paths);
    EXPECT_EQ(inode(c->paths[0]), inode(a->paths[0]));
    EXPECT_EQ(downloads(), 1u);
    EXPECT_EQ(r2->events, (std::vector<std::string>{"started song.mp3", "completed song.mp3"}));
}

TEST_F(FileDownloaderTest, BadTransfersLeaveNothingBehindAndReachTheErrorBlock) {
    struct Case {
        const char* name;
        Fault fault;
        long domainCode;  // 1: the URL domain
    } cases[] = {
        {"wrong body", Fault{.host = Host::Download, .kind = "bin", .status = 200, .body = std::string("not it")},
         KDownloadError::kChecksumMismatch},
        {"dropped", Fault{.host = Host::Download, .kind = "bin", .dropAfterBytes = 5000}, 1},
        {"not found", Fault{.host = Host::Download, .kind = "bin", .status = 404}, KDownloadError::kRefused},
    };
    int n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake->clearFaults();
        fake->addFault(c.fault);
        auto meta = addFile("/user1/Laptop/C/bad" + std::to_string(n++), std::string(200000, 'b') + c.name);
        auto recorder = std::make_shared<Recorder>();
        auto a = answers();
        start(meta, a, recorder);
        ASSERT_TRUE(waitFor([&] { return a->total() == 1; }));
        ASSERT_EQ(a->errors.size(), 1u);
        if (c.domainCode == KDownloadError::kRefused) {
            // A refusal carries the status, so that a caller can tell a missing file.
            ASSERT_TRUE(a->errors[0].has_value());
            EXPECT_TRUE(a->errors[0]->is(KDownloadError::kDomain, KDownloadError::kRefused));
            auto status = a->errors[0]->userInfo.find("status");
            ASSERT_NE(status, a->errors[0]->userInfo.end());
            EXPECT_EQ(status->second->intValue(), 404);
            EXPECT_EQ(recorder->events.back(), "butError " + meta.FileName());
        } else if (c.domainCode == 1) {
            ASSERT_TRUE(a->errors[0].has_value());
            EXPECT_EQ(a->errors[0]->domain, platform::Error::kURLDomain);
        } else {
            ASSERT_TRUE(a->errors[0].has_value());
            EXPECT_TRUE(a->errors[0]->is(KDownloadError::kDomain, c.domainCode));
        }
        for (const auto& e : recorder->events) EXPECT_NE(e.rfind("completed", 0), 0u) << e;
        EXPECT_FALSE(fs::exists(cache->pathForChecksum(meta.Checksum)));
        EXPECT_FALSE(cache->containsChecksum(meta.Checksum));
        EXPECT_EQ(downloader->runningCount(), 0u);
    }
    EXPECT_EQ(cache->TotalUseage(), 0);
    EXPECT_EQ(context->fetch(platform::store::Fetch<kavlo::LocalChecksum>())->size(), 0u);

    // A content that cannot be written (here its folder is taken by a file, as a full
    // disk would refuse it): the transfer stops with an error, nothing is kept.
    fake->clearFaults();
    auto unwritable = addFile("/user1/Laptop/C/unwritable", std::string(400000, 'u'));
    std::string blocker = fs::path(cache->pathForChecksum(unwritable.Checksum)).parent_path().parent_path().string();
    ASSERT_TRUE(testsupport::writeFile(blocker, "in the way"));
    auto stuck = answers();
    start(unwritable, stuck);
    ASSERT_TRUE(waitFor([&] { return stuck->total() == 1; }));
    ASSERT_EQ(stuck->errors.size(), 1u);
    EXPECT_TRUE(stuck->errors[0]->is(KDownloadError::kDomain, KDownloadError::kStoreFailed));
    EXPECT_FALSE(cache->containsChecksum(unwritable.Checksum));
    EXPECT_EQ(downloader->runningCount(), 0u);
    fs::remove(blocker);

    // A download that could not even start: one error, and the screen is not told it finished.
    fake->clearFaults();
    platform::HttpConnection::setRefuseStartsForTesting(true);
    auto meta = addFile("/user1/Laptop/C/never", "never");
    auto recorder = std::make_shared<Recorder>();
    auto a = answers();
    start(meta, a, recorder);
    platform::HttpConnection::setRefuseStartsForTesting(false);
    ASSERT_EQ(a->errors.size(), 1u);
    EXPECT_TRUE(a->errors[0]->is(KDownloadError::kDomain, KDownloadError::kStartFailed));
    EXPECT_EQ(a->errors[0]->description, "Failed to start file download reqeust");
    EXPECT_EQ(recorder->events, std::vector<std::string>{"started never"});
}

TEST_F(FileDownloaderTest, NamesAndChecksumsThatWouldLeaveTheCacheAreRefused) {
    std::string docs = platform::Sandbox::documents();
    auto good = addFile("/user1/Laptop/C/x", "x");
    KDownloadMetaData cases[] = {
        KDownloadMetaData(fake->remotePath("/user1/Laptop/C/.."), good.Checksum, 1),
        KDownloadMetaData(good.RemotePath, "../../x", 1),
        KDownloadMetaData(good.RemotePath, "", 1),
    };
    for (const auto& meta : cases) {
        auto a = answers();
        start(meta, a);
        ASSERT_EQ(a->errors.size(), 1u);
        EXPECT_TRUE(a->errors[0]->is(KDownloadError::kDomain, KDownloadError::kInvalidRequest));
    }
    for (int i = 0; i < 5; ++i) MainLoop::main().pump();
    EXPECT_EQ(downloads(), 0u);
    EXPECT_FALSE(fs::exists(docs + "/x"));
    EXPECT_FALSE(fs::exists(fs::path(docs).parent_path() / "x"));
}

TEST_F(FileDownloaderTest, CancellingAnswersOnlyTheCancelBlock) {
    fake->addFault(Fault{.host = Host::Download, .kind = "bin", .hold = true});
    std::vector<KDownloadMetaData> metas;
    for (int i = 0; i < 6; ++i)
        metas.push_back(addFile("/user1/Laptop/C/c" + std::to_string(i), std::string(50000, 'c') + std::to_string(i)));
    std::vector<AnswersPtr> answers6;
    for (int i = 0; i < 6; ++i) answers6.push_back(answers());
    for (int i = 0; i < 6; ++i) start(metas[i], answers6[i]);
    ASSERT_TRUE(waitFor([&] { return fake->heldCount() == 5; }));

    auto row = context->insert<kavlo::File>();  // the screen cancels with the row it shows
    row->setRemotePath(metas[5].RemotePath);
    downloader->Cancel(*row);  // queued: never reaches the network
    EXPECT_EQ(answers6[5]->cancels, 1);
    downloader->Cancel(metas[0].RemotePath);  // running: aborted
    EXPECT_EQ(answers6[0]->cancels, 1);
    EXPECT_FALSE(fs::exists(cache->pathForChecksum(metas[0].Checksum)));
    platform::log::Capture logs;
    downloader->Cancel(fake->remotePath("/user1/Laptop/C/nothing"));
    EXPECT_TRUE(logs.contains("Warning :: No download to cancel"));

    fake->release();
    ASSERT_TRUE(waitFor([&] {
        return answers6[1]->total() + answers6[2]->total() + answers6[3]->total() + answers6[4]->total() == 4;
    }));
    for (int i = 0; i < 20; ++i) MainLoop::main().pump();
    for (int i : {0, 5}) {
        EXPECT_EQ(answers6[i]->total(), 1u);
        EXPECT_FALSE(cache->containsChecksum(metas[i].Checksum));
    }
    EXPECT_EQ(downloads(), 5u);
}

TEST_F(FileDownloaderTest, CancellingMidTransferRemovesThePartialFile) {
    auto meta = addFile("/user1/Laptop/C/big.bin", std::string(3000000, 'g'));
    // Cancels from the progress callback once a chunk has been written.
    struct Canceller : Recorder {
        std::function<void()> cancel;
        int chunks = 0;
        bool sawPartialFile = false;
        std::string path;
        void FileDownloadProgress(const KDownloadMetaData& m, std::int64_t r, std::int64_t e) override {
            Recorder::FileDownloadProgress(m, r, e);
            if (++chunks == 2) {
                sawPartialFile = fs::exists(path);
                cancel();
            }
        }
    };
    auto canceller = std::make_shared<Canceller>();
    canceller->path = cache->partialPathForChecksum(meta.Checksum);
    canceller->cancel = [dl = downloader, path = meta.RemotePath] { dl->Cancel(path); };
    auto a = answers();
    start(meta, a, canceller);
    ASSERT_TRUE(waitFor([&] { return a->total() == 1; }));
    EXPECT_TRUE(canceller->sawPartialFile);
    EXPECT_EQ(a->cancels, 1);
    EXPECT_FALSE(fs::exists(canceller->path));
    EXPECT_FALSE(fs::exists(cache->pathForChecksum(meta.Checksum)));
    for (int i = 0; i < 10; ++i) MainLoop::main().pump();
    EXPECT_EQ(a->total(), 1u);
    EXPECT_EQ(downloader->runningCount(), 0u);
}

// The body's temporary file stays open for the whole body. When the cache loses it
// meanwhile (a reset removes it, or another file takes its place), what was written is
// not the content: the download fails, registers nothing, puts nothing at the content's
// path and leaves the other file alone.
TEST_F(FileDownloaderTest, AContentFileLostDuringItsTransferIsNotRegistered) {
    struct Case {
        const char* name;
        bool replace;  // else removed
    } cases[] = {{"removed", false}, {"replaced", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto meta = addFile(std::string("/user1/Laptop/C/lost-") + c.name, std::string(3000000, c.replace ? 'r' : 'm'));
        struct Remover : Recorder {
            std::string path;
            bool replace = false;
            int chunks = 0;
            void FileDownloadProgress(const KDownloadMetaData& m, std::int64_t r, std::int64_t e) override {
                Recorder::FileDownloadProgress(m, r, e);
                if (++chunks != 2) return;
                fs::remove(path);
                if (replace) testsupport::writeFile(path, "another file");
            }
        };
        auto remover = std::make_shared<Remover>();
        remover->path = cache->partialPathForChecksum(meta.Checksum);
        remover->replace = c.replace;
        auto a = answers();
        start(meta, a, remover);
        ASSERT_TRUE(waitFor([&] { return a->total() == 1; }));
        ASSERT_GE(remover->chunks, 2);
        ASSERT_EQ(a->errors.size(), 1u);
        ASSERT_TRUE(a->errors[0].has_value());
        EXPECT_TRUE(a->errors[0]->is(KDownloadError::kDomain, KDownloadError::kStoreFailed));
        EXPECT_FALSE(cache->containsChecksum(meta.Checksum));
        EXPECT_FALSE(fs::exists(cache->pathForChecksum(meta.Checksum)));
        if (c.replace)
            EXPECT_EQ(readFile(remover->path), "another file");
        else
            EXPECT_FALSE(fs::exists(remover->path));
        EXPECT_EQ(downloader->runningCount(), 0u);
    }
}

TEST_F(FileDownloaderTest, OneCallerLeavingASharedTransferLeavesTheOthers) {
    fake->addFault(Fault{.host = Host::Download, .kind = "bin", .hold = true});
    auto meta = addFile("/user1/Laptop/C/shared.bin", std::string(70000, 'z'));
    auto other = KDownloadMetaData(fake->remotePath("/user1/Laptop/C/other.bin"), meta.Checksum, meta.Size);
    auto a = answers(), b = answers();
    start(meta, a);
    start(other, b);
    ASSERT_TRUE(waitFor([&] { return fake->heldCount() == 1; }));
    downloader->Cancel(meta.RemotePath);
    EXPECT_EQ(a->cancels, 1);
    fake->release();
    ASSERT_TRUE(waitFor([&] { return b->total() == 1; }));
    ASSERT_EQ(b->paths.size(), 1u);
    EXPECT_EQ(readFile(b->paths[0]), std::string(70000, 'z'));
    EXPECT_EQ(a->total(), 1u);
}

TEST_F(FileDownloaderTest, ACallerLeavingFromItsStartedCallbackLeavesTheOthersAnswered) {
    // The callers of one content joined while it waited behind five transfers; the first
    // one cancels itself as soon as it hears that the transfer started.
    struct Leaver : Recorder {
        std::function<void()> onStarted;
        void FileDownloadStarted(const KDownloadMetaData& m) override {
            Recorder::FileDownloadStarted(m);
            if (auto f = std::exchange(onStarted, nullptr)) f();
        }
    };
    fake->addFault(Fault{.host = Host::Download, .kind = "bin", .hold = true});
    std::vector<AnswersPtr> busy;
    for (int i = 0; i < 5; ++i) {
        busy.push_back(answers());
        start(addFile("/user1/Laptop/C/busy" + std::to_string(i), "busy " + std::to_string(i)), busy.back());
    }
    auto meta = addFile("/user1/Laptop/C/movie.mov", std::string(50000, 'm'));
    auto other = KDownloadMetaData(fake->remotePath("/user1/Laptop/C/movie copy.mov"), meta.Checksum, meta.Size);
    auto leaver = std::make_shared<Leaver>();
    auto stayer = std::make_shared<Recorder>();
    auto a = answers(), b = answers();
    auto dl = downloader;
    leaver->onStarted = [dl, path = meta.RemotePath] { dl->Cancel(path); };
    start(meta, a, leaver);
    start(other, b, stayer);
    EXPECT_EQ(downloader->queuedCount(), 1u);
    ASSERT_TRUE(waitFor([&] { return fake->heldCount() == 5; }));
    fake->release(1);
    ASSERT_TRUE(waitFor([&] { return a->cancels == 1; }));
    ASSERT_TRUE(waitFor([&] { return fake->heldCount() == 5; }));  // the shared one is on the wire
    fake->release();
    ASSERT_TRUE(waitFor([&] { return b->total() == 1; }));
    ASSERT_EQ(b->paths.size(), 1u);
    EXPECT_EQ(readFile(b->paths[0]), std::string(50000, 'm'));
    EXPECT_EQ(a->total(), 1u);
    EXPECT_EQ(stayer->events, (std::vector<std::string>{"started movie copy.mov", "completed movie copy.mov"}));
}

TEST_F(FileDownloaderTest, ACallerLeavingFromACompletedCallbackLeavesTheLaterNamesStored) {
    struct Leaver : Recorder {
        std::function<void()> onCompleted;
        void FileDownloadCompleted(const KDownloadMetaData& m,
                                   const std::shared_ptr<kavlo::KDownloadRequestData>& d) override {
            Recorder::FileDownloadCompleted(m, d);
            if (auto f = std::exchange(onCompleted, nullptr)) f();
        }
    };
    fake->addFault(Fault{.host = Host::Download, .kind = "bin", .hold = true});
    auto first = addFile("/user1/Laptop/C/one.jpg", std::string(40000, 'j'));
    auto second = KDownloadMetaData(fake->remotePath("/user1/Laptop/C/two.jpg"), first.Checksum, first.Size);
    auto third = KDownloadMetaData(fake->remotePath("/user1/Laptop/C/three.jpg"), first.Checksum, first.Size);
    auto leaver = std::make_shared<Leaver>();
    auto a = answers(), b = answers(), c = answers();
    auto dl = downloader;
    // The second caller's screen cancels the first name once its own name is stored.
    leaver->onCompleted = [dl, path = first.RemotePath] { dl->Cancel(path); };
    start(first, a);
    start(second, b, leaver);
    start(third, c);
    ASSERT_TRUE(waitFor([&] { return fake->heldCount() == 1; }));
    fake->release();
    ASSERT_TRUE(waitFor([&] { return b->total() == 1 && c->total() == 1; }));
    EXPECT_EQ(a->total(), 1u);
    ASSERT_EQ(c->paths.size(), 1u);
    EXPECT_TRUE(readFile(c->paths[0]) == std::string(40000, 'j')) << c->paths[0];
    EXPECT_TRUE(cache->containsFile("three.jpg", first.Checksum));
}

TEST_F(FileDownloaderTest, ARepeatedChallengeIsCancelled) {
    kavlo::KAccountSettings::SetPassword("wrong");
    auto meta = addFile("/user1/Laptop/C/locked.txt", "locked");
    auto a = answers();
    start(meta, a);
    ASSERT_TRUE(waitFor([&] { return a->total() == 1; }));
    ASSERT_EQ(a->errors.size(), 1u);
    ASSERT_TRUE(a->errors[0].has_value());
    EXPECT_TRUE(a->errors[0]->is(platform::Error::kURLDomain, platform::Error::kCancelled));
    EXPECT_FALSE(fs::exists(cache->pathForChecksum(meta.Checksum)));
}

}  // namespace
