// The camera uploader on its own against the fake service: files handed over as the
// checksum queue hands them, reply decisions, retries, recovery at start and resets.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "CameraUploadFixture.h"
#include "platform/Http.h"
#include "platform/Log.h"
#include "upload/AssetRecords.h"

using namespace kavlo;
using fakeservice::Fault;
using fakeservice::Host;

namespace {

class RecordingQueue : public AUSimpleUploaderReadyDelegate {
public:
    void ReadyForMore(std::int64_t size) override {
        std::lock_guard lock(mu);
        sizes.push_back(size);
    }
    void FileExistanceFailedForFile(const std::string&, std::int64_t, const std::optional<std::string>&,
                                    const std::string& remotePath) override {
        std::lock_guard lock(mu);
        again.push_back(remotePath);
    }
    std::vector<std::int64_t> readySizes() {
        std::lock_guard lock(mu);
        return sizes;
    }
    std::vector<std::string> copiesAskedFor() {
        std::lock_guard lock(mu);
        return again;
    }

private:
    std::mutex mu;
    std::vector<std::int64_t> sizes;
    std::vector<std::string> again;
};

// Stands in for the test's queue while a file is listed and handed over: replies still
// reach the test's queue, and a pass of the uploader that asks for copies of the rows it
// does not wait for (which would take the new row for a file to copy again) asks nobody.
// The uploader always has a queue to ask: with none, a reply that ends meanwhile would
// connect the real checksum queue, which drops the rows of files the camera roll lacks.
class HandOverWindow : public AUSimpleUploaderReadyDelegate {
public:
    explicit HandOverWindow(std::shared_ptr<AUSimpleUploaderReadyDelegate> queue) : queue_(std::move(queue)) {}
    void ReadyForMore(std::int64_t size) override {
        if (queue_) queue_->ReadyForMore(size);
    }
    void FileExistanceFailedForFile(const std::string&, std::int64_t, const std::optional<std::string>&,
                                    const std::string&) override {}

private:
    std::shared_ptr<AUSimpleUploaderReadyDelegate> queue_;
};

class AUSimpleUploaderTest : public testsupport::CameraUploadFixture {
protected:
    void start() {
        uploader = AUSimpleUploader::sharedUploader();
        uploader->setReadyForMoreDelegate(queue);
    }

    // Lists, copies into the upload cache and hands over one file, as the checksum
    // queue does: in one step of that queue, so no pass of the uploader that asks for
    // copies comes between the row and its hand-over.
    std::shared_ptr<ProcessedAsset> handOver(const std::string& name, const std::string& bytes) {
        const auto asking = uploader->ReadyForMoreDelegate();
        uploader->setReadyForMoreDelegate(std::make_shared<HandOverWindow>(asking));
        const std::string md5 = testsupport::md5Hex(bytes);
        expected[name] = md5;
        EXPECT_TRUE(testsupport::writeFile(AutoFile::basepath() + "/" + md5, bytes));
        auto listed = std::make_shared<ListedAsset>();
        listed->Name = name;
        listed->Size = static_cast<std::int64_t>(bytes.size());
        listed->Date = platform::clock().now();
        listed->remotePath = ListedAsset::RemotePathForName(name);
        uploader->QueueCreated({listed});
        auto done = std::make_shared<ProcessedAsset>();
        done->name = name;
        done->checksum = md5;
        done->size = listed->Size;
        done->lastmodified = listed->Date;
        done->remotePath = listed->remotePath;
        uploader->FilesReady(std::vector{done});
        uploader->setReadyForMoreDelegate(asking);
        return done;
    }

    std::string state(const std::string& name) {
        std::string s = "(none)";
        uploader->onStoreQueue([&] {
            if (auto f = AutoFile::getFile(ListedAsset::RemotePathForName(name), *uploader->managedObjectContext()))
                s = f->state();
        });
        return s;
    }

    // Pumps the main loop while the virtual clock moves on, until the condition holds or
    // `span` of virtual time has passed. Spans of minutes go in steps of a second.
    bool runVirtual(
        std::chrono::milliseconds span, const std::function<bool()>& pred = [] { return false; }) {
        const std::chrono::milliseconds step(span >= std::chrono::minutes(2) ? 1000 : 250);
        const auto steps = span / step;
        for (std::int64_t n = 0; n < steps; ++n) {
            quietTransport();
            clock->advance(step);
            if (waitFor(pred, std::chrono::milliseconds(5))) return true;
        }
        return pred();
    }
    std::string pathOf(const std::string& name) const { return std::string(kFolder) + "/" + name; }

    // The rows of the store file as the next start would read them; -1 when unreadable.
    static std::int64_t rowsInStoreFile(const std::string& path) {
        sqlite3* db = nullptr;
        sqlite3_stmt* s = nullptr;
        std::int64_t rows = -1;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(db, "SELECT count(*) FROM \"AutoFile\"", -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW)
            rows = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
        sqlite3_close(db);
        return rows;
    }

    bool stored(const std::string& name) const {
        auto n = fake->node(pathOf(name));
        return n && n->current() && n->current()->md5 == expected.at(name);
    }

    std::size_t uploadsOf(const std::string& name) const {
        std::size_t n = 0;
        for (const auto& r : fake->requests(Host::Upload)) n += r.kind == "upload" && r.path == "/kfs" + pathOf(name);
        return n;
    }

    // Every file is stored and the service has recorded the requests that stored them:
    // it stores a body's content before it records the request, so a test that counts
    // requests as soon as the content is there may miss the last one.
    bool allStoredAndRecorded() const { return allStored() && fake->inFlight(Host::Upload) == 0; }

    std::size_t requestsOf(const std::string& kind) const {
        std::size_t n = 0;
        for (const auto& r : fake->requests(Host::Upload)) n += r.kind == kind;
        return n;
    }

    std::shared_ptr<RecordingQueue> queue = std::make_shared<RecordingQueue>();
};

// One file from hand-over to "completed", by what the service answers.
TEST_F(AUSimpleUploaderTest, RepliesLeadEachFileToTheServiceWithTheRequestsItNeeds) {
    struct Case {
        const char* what;
        std::function<void(fakeservice::FakeService&, const std::string& content)> arrange;
        std::size_t prechecks, uploads;
    };
    const std::string corrupt =
        "<file><currentRevision><state>CORRUPT</state></currentRevision><latestRevision><state>COMPLETED</state>"
        "</latestRevision></file>";
    const std::string incomplete = "<file><latestRevision><state>INCOMPLETE</state></latestRevision></file>";
    const std::vector<Case> cases = {
        {"unknown content: pre-check 404, then the upload", [](auto&, auto&) {}, 1, 1},
        {"content already on the service: no upload",
         [](auto& f, auto& content) { f.addFile("/user1/Phone/Other/old.jpg", {content}); }, 1, 0},
        {"pre-check CORRUPT: the upload follows",
         [&](auto& f, auto&) { f.addFault({.kind = "cphash", .times = 1, .status = 200, .body = corrupt}); }, 1, 1},
        {"pre-check INCOMPLETE with an error status: pre-check again",
         [&](auto& f, auto&) { f.addFault({.kind = "cphash", .times = 1, .status = 500, .body = incomplete}); }, 2, 1},
        {"pre-check INCOMPLETE: the upload follows",
         [&](auto& f, auto&) { f.addFault({.kind = "cphash", .times = 1, .status = 200, .body = incomplete}); }, 1, 1},
        {"pre-check failed without a body: pre-check again",
         [](auto& f, auto&) { f.addFault({.kind = "cphash", .times = 1, .status = 500, .body = ""}); }, 2, 1},
        {"upload failed after its whole body: pre-checked, then sent again after its delay",
         [](auto& f, auto&) { f.addFault({.kind = "upload", .times = 2, .status = 500}); }, 3, 3},
        {"device gone: re-created on the service, then uploaded",
         [](auto& f, auto&) {
             f.remove("/user1/Phone");
             f.addFault({.kind = "cphash", .times = 1, .status = 404});
         },
         1, 2},
    };
    start();
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake->clearRequests();
        expected.clear();
        const std::string name = fmt::format("IMG_{}.JPG", i);
        std::string content = fmt::format("photo {} ", i++) + std::string(5000, 'x');
        c.arrange(*fake, content);
        handOver(name, content);
        ASSERT_TRUE(runUntil([&] { return state(name) == "(none)" && allStored(); }));
        EXPECT_EQ(requestsOf("cphash"), c.prechecks);
        EXPECT_EQ(requestsOf("upload"), c.uploads);
        fake->clearFaults();
        EXPECT_TRUE(uploadCacheEmpty());
    }
    auto dev = fake->node("/user1/Phone");
    ASSERT_TRUE(dev.has_value());
    EXPECT_EQ(dev->deviceType, "IPHONE");
}

TEST_F(AUSimpleUploaderTest, FullAccountStopsTheRunAndKeepsTheFileFirstInLine) {
    start();
    fake->setAccountFull(testsupport::kUser, true);
    handOver("IMG_1.JPG", std::string(3000, 'a'));
    ASSERT_TRUE(runUntil([] { return UploadQueueStats::sharedStats().AccountIsFull(); }));
    auto s = uploader->snapshot();
    EXPECT_EQ(s.uploads + s.posts, 0u);
    EXPECT_EQ(s.queuedUploads, 1u);
    EXPECT_EQ(state("IMG_1.JPG"), "posted");
    // Nothing starts while the account is full; room and a tap let it go on.
    handOver("IMG_2.JPG", std::string(3000, 'b'));
    runUntil([] { return false; }, std::chrono::milliseconds(200));
    for (const auto& r : fake->requests(Host::Upload)) EXPECT_EQ(r.path.find("IMG_2"), std::string::npos);
    fake->setAccountFull(testsupport::kUser, false);
    UploadQueueStats::sharedStats().retryUploads();
    ASSERT_TRUE(runUntil([&] { return allStoredAndRecorded(); }));
    EXPECT_EQ(fake->requests(Host::Upload).back().kind, "upload");

    // A full account refuses the pre-check of content the service already holds (the
    // body of an upload whose reply was lost): the file waits for its pre-check, and once
    // there is room the pre-check confirms it; its body is not sent again.
    const std::string held(3000, 'c');
    // The last upload's reply has ended in full (its clean-up, its ask for more) before
    // the next file is made.
    uploader->onStoreQueue([] {});
    ASSERT_TRUE(runUntil([] { return !ChecksumQueue::sharedQueue().running(); }));
    fake->addFile("/user1/Phone/Other/held.jpg", {held});
    fake->setAccountFull(testsupport::kUser, true);
    fake->clearRequests();
    handOver("IMG_3.JPG", held);
    ASSERT_TRUE(runUntil([&] {
        const auto sent = fake->requests(Host::Upload);
        return std::any_of(sent.begin(), sent.end(), [](auto& r) { return r.kind == "cphash" && r.status == 507; });
    }));
    ASSERT_TRUE(runUntil([] { return UploadQueueStats::sharedStats().AccountIsFull(); }));
    EXPECT_EQ(state("IMG_3.JPG"), "checksummed");
    fake->setAccountFull(testsupport::kUser, false);
    UploadQueueStats::sharedStats().retryUploads();
    ASSERT_TRUE(runUntil([&] { return state("IMG_3.JPG") == "(none)" && allStored(); }));
    EXPECT_EQ(requestsOf("upload"), 0u);
    EXPECT_TRUE(fake->bodiesAfterConfirmation().empty());
}

TEST_F(AUSimpleUploaderTest, RefusedCredentialsLogOutAndStillLetTheQueueGoOn) {
    start();
    std::atomic<int> logouts{0};
    auto token = platform::NotificationCenter::defaultCenter().addObserver(
        "LogOutUserNotification", [&](const platform::Notification&) { ++logouts; });
    fake->unauthorizedAfter(0);
    handOver("IMG_1.JPG", std::string(3000, 'a'));
    ASSERT_TRUE(runUntil([&] { return logouts.load() == 1 && !queue->readySizes().empty(); }));
    EXPECT_EQ(queue->readySizes().back(), 0);
    EXPECT_EQ(state("IMG_1.JPG"), "posting");
    EXPECT_EQ(uploader->snapshot().posts, 1u) << "the request stays in its list";
}

// A file that failed kRetryCap times in a row is parked. It stops nothing else, and it
// goes again with no Continue when a few minutes have passed, the network comes back or
// the application becomes active (the shell's become-active step releases parked files).
TEST_F(AUSimpleUploaderTest, ParkedFilesGoAgainByThemselves) {
    start();
    struct Case {
        const char* what;
        std::function<void()> release;
        std::chrono::seconds within;
    };
    const std::vector<Case> cases = {
        {"a few minutes pass", [] {}, std::chrono::minutes(10)},
        {"the network comes back",
         [&] {
             platform::Network::setPath(platform::NetworkPath::None);
             runVirtual(std::chrono::seconds(2));
             platform::Network::setPath(platform::NetworkPath::WiFi);
         },
         std::chrono::seconds(20)},
        {"the application becomes active", [&] { uploader->releaseParked(); }, std::chrono::seconds(20)},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++i;
        const std::string name = fmt::format("IMG_{}.JPG", i), other = fmt::format("OTHER_{}.JPG", i);
        fake->addFault(
            {.path = "/kfs" + pathOf(name), .kind = "upload", .times = AUSimpleUploader::kRetryCap, .status = 500});
        handOver(name, fmt::format("photo {} ", i) + std::string(3000, 'p'));
        ASSERT_TRUE(runVirtual(std::chrono::minutes(5), [&] { return uploader->snapshot().held == 1; })) << describe();
        EXPECT_EQ(uploadsOf(name), static_cast<std::size_t>(AUSimpleUploader::kRetryCap));
        EXPECT_EQ(state(name), "checksummed") << "kept, neither deleted nor done, its pre-check first";
        // The rest of the roll goes on meanwhile.
        handOver(other, fmt::format("other {} ", i) + std::string(3000, 'o'));
        ASSERT_TRUE(runVirtual(std::chrono::seconds(30), [&] { return stored(other); })) << describe();
        if (i == 1) {
            runVirtual(std::chrono::seconds(60));
            EXPECT_EQ(uploadsOf(name), static_cast<std::size_t>(AUSimpleUploader::kRetryCap))
                << "a parked file waits minutes, not seconds";
        }
        c.release();
        ASSERT_TRUE(runVirtual(c.within, [&] { return allStoredAndRecorded(); })) << describe();
        EXPECT_EQ(uploadsOf(name), static_cast<std::size_t>(AUSimpleUploader::kRetryCap) + 1);
        // The run ends (its clean-up empties the upload cache) before this test, standing
        // in for the checksum queue, puts the next copy there.
        ASSERT_TRUE(runVirtual(std::chrono::seconds(10), [&] { return uploaderIdle(); })) << describe();
    }
}

// Released, a file that fails again goes on with its back-off (it does not start again
// from the shortest delay), however many other files pass meanwhile; once the service
// takes it, it is sent by itself.
TEST_F(AUSimpleUploaderTest, AReleasedFileThatFailsAgainResumesItsBackOff) {
    start();
    const auto cap = static_cast<std::size_t>(AUSimpleUploader::kRetryCap);
    fake->addFault({.path = "/kfs" + pathOf("IMG_1.JPG"), .kind = "upload", .status = 500});
    handOver("IMG_1.JPG", std::string(3000, 'a'));
    ASSERT_TRUE(runVirtual(std::chrono::minutes(5), [&] { return uploader->snapshot().held == 1; })) << describe();
    platform::Network::setPath(platform::NetworkPath::None);
    runVirtual(std::chrono::seconds(2));
    platform::Network::setPath(platform::NetworkPath::WiFi);
    ASSERT_TRUE(runVirtual(std::chrono::seconds(20), [&] { return uploadsOf("IMG_1.JPG") == cap + 1; }));
    for (int i = 2; i <= 4; ++i) handOver(fmt::format("IMG_{}.JPG", i), std::string(3000, static_cast<char>('a' + i)));
    runVirtual(std::chrono::seconds(30));
    EXPECT_EQ(uploadsOf("IMG_1.JPG"), cap + 1) << "tried again at the shortest delays";
    for (int i = 2; i <= 4; ++i) EXPECT_TRUE(stored(fmt::format("IMG_{}.JPG", i)));
    fake->clearFaults();
    ASSERT_TRUE(runVirtual(std::chrono::minutes(5), [&] { return allStored(); })) << describe();
}

TEST_F(AUSimpleUploaderTest, StartPutsUnfinishedRowsBackAndPreChecksBeforeAnyBodyIsSentAgain) {
    // A store left by an earlier run.
    {
        auto opened = platform::store::Store::open(
            platform::Sandbox::documents() + "/" + AUSimpleUploader::kStoreFileName, autoFileStoreModel());
        ASSERT_TRUE(opened.ok());
        auto ctx = platform::store::Context::make(*opened, platform::store::Context::Kind::Main);
        auto row = [&](const std::string& name, const char* st, const std::string& path) {
            auto f = ctx->insert<AutoFile>();
            f->set(AutoFile::kName, name);
            f->set(AutoFile::kRemotePath, path);
            f->set(AutoFile::kSize, std::int64_t{10});
            f->set(AutoFile::kChecksum, testsupport::md5Hex(name));
            f->setState(st);
        };
        for (const char* st : {"checksummed", "posting", "posted", "uploading"})
            row(st, st, ListedAsset::RemotePathForName(st));
        row("broken", "checksummed", ListedAsset::RemotePathForName("x//broken"));
        row("corrupt", "existsError", ListedAsset::RemotePathForName("corrupt"));
        row("listed", "checksumming", ListedAsset::RemotePathForName("listed"));
        row("done", "completed", ListedAsset::RemotePathForName("done"));
        ASSERT_TRUE(ctx->save().ok());
    }
    // No request may start yet: everything pauses until the test looks. The checksum
    // store waits too, or its search for the "corrupt" file (not in the camera roll)
    // would drop that row while the test looks.
    fake->addFault({.host = Host::Upload, .hold = true});
    auto checksumStore = std::make_shared<platform::Semaphore>();
    ChecksumQueue::sharedQueue().GetContext()->perform([checksumStore] { checksumStore->wait(); });
    uploader = AUSimpleUploader::sharedUploader();
    std::map<std::string, std::string> states;
    uploader->onStoreQueue([&] {
        auto rows = uploader->managedObjectContext()->fetch(platform::store::Fetch<AutoFile>());
        for (const auto& f : *rows) states[f->name()] = f->state();
    });
    const std::map<std::string, std::string> want = {{"checksummed", "checksummed"}, {"posting", "checksummed"},
                                                     {"posted", "checksummed"},      {"uploading", "checksummed"},
                                                     {"corrupt", "initial"},         {"listed", "checksumming"},
                                                     {"done", "completed"}};
    EXPECT_EQ(states, want);
    auto s = uploader->snapshot();
    EXPECT_EQ(s.queuedPosts, 4u);
    EXPECT_EQ(s.queuedUploads, 0u);
    EXPECT_EQ(uploader->total(), 7);
    EXPECT_EQ(uploader->completed(), 1);
    checksumStore->signal();
    fake->release();
}

// Rows a killed run left "uploading" or "posted" may have their content on the service
// already. Their pre-checks at start that fail (5xx, with an error document or a revision
// still incomplete) are made again, never replaced by the upload: the content is
// confirmed without its body going again. A row whose content is not there is uploaded
// once the pre-check says so.
TEST_F(AUSimpleUploaderTest, FailedPreChecksAtStartAreMadeAgainNotReplacedByTheUpload) {
    struct Left {
        const char* name;
        const char* state;
        bool onService;
        Fault fault;
        std::size_t prechecks, uploads;
    };
    const std::string incomplete = "<file><latestRevision><state>INCOMPLETE</state></latestRevision></file>";
    const std::vector<Left> rows = {
        {"SENT.JPG", "uploading", true, {.kind = "cphash", .times = 2, .status = 500}, 3, 0},
        {"SEEN.JPG", "posted", true, {.kind = "cphash", .times = 1, .status = 503, .body = incomplete}, 2, 0},
        {"NEVER.JPG", "posting", false, {.kind = "cphash", .times = 1, .status = 500}, 2, 1},
    };
    {
        auto opened = platform::store::Store::open(
            platform::Sandbox::documents() + "/" + AUSimpleUploader::kStoreFileName, autoFileStoreModel());
        ASSERT_TRUE(opened.ok());
        auto ctx = platform::store::Context::make(*opened, platform::store::Context::Kind::Main);
        for (const auto& left : rows) {
            const std::string content = std::string(left.name) + std::string(4000, 'z');
            const std::string md5 = testsupport::md5Hex(content);
            expected[left.name] = md5;
            ASSERT_TRUE(testsupport::writeFile(AutoFile::basepath() + "/" + md5, content));
            if (left.onService) fake->addFile(pathOf(left.name), {content});
            auto f = ctx->insert<AutoFile>();
            f->set(AutoFile::kName, std::string(left.name));
            f->set(AutoFile::kRemotePath, ListedAsset::RemotePathForName(left.name));
            f->set(AutoFile::kSize, static_cast<std::int64_t>(content.size()));
            f->set(AutoFile::kChecksum, md5);
            f->set(AutoFile::kLastmodified, platform::clock().now());
            f->setState(left.state);
            Fault fault = left.fault;
            fault.path = "/kfs" + pathOf(left.name);
            fake->addFault(fault);
        }
        ASSERT_TRUE(ctx->save().ok());
    }
    start();
    uploader->Continue();
    ASSERT_TRUE(runVirtual(std::chrono::minutes(2), [&] { return allStoredAndRecorded() && uploaderIdle(); }))
        << describe();
    for (const auto& left : rows) {
        SCOPED_TRACE(left.name);
        std::size_t prechecks = 0;
        for (const auto& r : fake->requests(Host::Upload))
            prechecks += r.kind == "cphash" && r.path == "/kfs" + pathOf(left.name);
        EXPECT_EQ(prechecks, left.prechecks);
        EXPECT_EQ(uploadsOf(left.name), left.uploads);
    }
    EXPECT_TRUE(fake->bodiesAfterConfirmation().empty());
}

TEST_F(AUSimpleUploaderTest, HandOverCountsCreatesOrSkipsByWhatTheRowsSay) {
    start();
    auto processed = [&](const std::string& path) {
        auto p = std::make_shared<ProcessedAsset>();
        p->name = std::filesystem::path(path).filename().string();
        p->checksum = testsupport::md5Hex(path);
        p->size = 10;
        p->remotePath = path;
        return p;
    };
    fake->addFault({.host = Host::Upload, .hold = true});
    // A file of this device's folder without a row is recorded and uploaded, not taken as done.
    uploader->FilesReady(std::vector{processed(ListedAsset::RemotePathForName("new.jpg"))});
    EXPECT_EQ(state("new.jpg"), "posting");
    EXPECT_EQ(uploader->total(), 1);
    EXPECT_EQ(uploader->completed(), 0);
    // Outside the folder it is no file of this run: no row, and nothing counted (counted
    // done, it would leave fewer than no files to upload).
    uploader->FilesReady(std::vector{processed(ListedAsset::RemotePathForName("") + "../elsewhere.jpg")});
    uploader->FilesReady(std::vector{processed("https://other.example/kfs/x/y/Camera uploads/z.jpg")});
    EXPECT_EQ(uploader->total(), 1);
    EXPECT_EQ(uploader->completed(), 0);
    // Listed before a hard reset and handed over after it: the row stays gone.
    auto listed = std::make_shared<ListedAsset>();
    listed->Name = "old.jpg";
    listed->Size = 10;
    listed->remotePath = ListedAsset::RemotePathForName("old.jpg");
    uploader->QueueCreated({listed});
    uploader->QueueCreated({listed});
    EXPECT_EQ(uploader->total(), 2) << "a listed file with a row is not counted twice";
    uploader->performHardReset();
    uploader->FilesReady(std::vector{processed(listed->remotePath)});
    EXPECT_EQ(state("old.jpg"), "(none)");
    EXPECT_EQ(uploader->completed(), 0);
    EXPECT_EQ(uploader->FilesReady(std::vector<std::shared_ptr<ProcessedAsset>>{}), 0);
    // Copied at another size than it was listed with: the bytes to upload are the copy's.
    listed->Name = "grown.jpg";
    listed->remotePath = ListedAsset::RemotePathForName("grown.jpg");
    uploader->QueueCreated({listed});
    auto grown = processed(listed->remotePath);
    grown->size = 25;
    uploader->FilesReady(std::vector{grown});
    EXPECT_EQ(uploader->totalBytes(), 25);
    fake->clearFaults();
    fake->release();
}

TEST_F(AUSimpleUploaderTest, CleanHouseKeepsTheStoreWhileAnyFileIsUnfinished) {
    start();
    auto listed = std::make_shared<ListedAsset>();
    listed->Name = "waiting.jpg";
    listed->Size = 10;
    listed->remotePath = ListedAsset::RemotePathForName("waiting.jpg");
    uploader->QueueCreated({listed});
    ASSERT_TRUE(testsupport::writeFile(AutoFile::basepath() + "/somecopy", "bytes"));
    bool cleaned = true;
    uploader->onStoreQueue([&] {
        // Counters that drifted to equal must not empty a store with a waiting row.
        uploader->FilesReady(std::vector{std::make_shared<ProcessedAsset>()});
        cleaned = uploader->CleanHouse();
    });
    EXPECT_FALSE(cleaned);
    EXPECT_EQ(state("waiting.jpg"), "checksumming");
    EXPECT_FALSE(uploadCacheEmpty());
}

// A damaged upload-queue store is kept aside once and a new store made in its place in
// Documents, so that the next start finds the rows of this one.
TEST_F(AUSimpleUploaderTest, ADamagedStoreIsKeptAsideAndMadeAnewInPlace) {
    const std::string path = platform::Sandbox::documents() + "/" + AUSimpleUploader::kStoreFileName;
    const std::string garbage(8192, 'Z');
    ASSERT_TRUE(testsupport::writeFile(path, garbage));
    platform::log::Capture logs;
    start();
    EXPECT_EQ(uploader->persistentStorePath(), path);
    auto listed = std::make_shared<ListedAsset>();
    listed->Name = "kept.jpg";
    listed->Size = 10;
    listed->remotePath = ListedAsset::RemotePathForName("kept.jpg");
    uploader->QueueCreated({listed});
    EXPECT_EQ(state("kept.jpg"), "checksumming");

    std::vector<std::string> aside;
    for (const auto& e : std::filesystem::directory_iterator(platform::Sandbox::documents()))
        if (e.path().string().rfind(path + ".unreadable-", 0) == 0) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(testsupport::readFile(aside[0]), garbage);
    EXPECT_TRUE(logs.contains("kept aside as " + aside[0]));
    EXPECT_FALSE(std::filesystem::exists(platform::Sandbox::tmp() + "/" + AUSimpleUploader::kStoreFileName));
    EXPECT_EQ(rowsInStoreFile(path), 1);
}

TEST_F(AUSimpleUploaderTest, HardResetEmptiesAStoreOfManyRowsForGood) {
    start();
    std::vector<std::shared_ptr<ListedAsset>> listed;
    for (int i = 0; i < 1300; ++i) {
        auto a = std::make_shared<ListedAsset>();
        a->Name = fmt::format("IMG_{}.JPG", i);
        a->Size = 10;
        a->remotePath = ListedAsset::RemotePathForName(a->Name);
        listed.push_back(a);
    }
    uploader->QueueCreated(listed);
    ASSERT_EQ(uploader->total(), 1300);
    uploader->performHardReset();
    EXPECT_EQ(uploader->total(), 0);
    // What the file holds, as the next start would read it.
    EXPECT_EQ(rowsInStoreFile(uploader->persistentStorePath()), 0);
}

TEST_F(AUSimpleUploaderTest, HardResetAfterTheBackgroundTimeEndedLeavesNothingStuck) {
    start();
    fake->addFault({.host = Host::Upload, .kind = "cphash", .times = 2, .hold = true});
    platform::Application::shared().setApplicationState(platform::ApplicationState::Background);
    handOver("IMG_1.JPG", std::string(3000, 'a'));
    handOver("IMG_2.JPG", std::string(3000, 'b'));
    ASSERT_TRUE(fake->waitForHeld(2, std::chrono::seconds(10)));
    platform::Application::shared().expireBackgroundTime();
    ASSERT_TRUE(runUntil([&] { return uploader->snapshot().stopping == 2; }));
    uploader->performHardReset();
    fake->release();
    platform::Application::shared().setApplicationState(platform::ApplicationState::Active);
    uploader->Continue();
    runUntil([] { return false; }, std::chrono::milliseconds(300));
    auto s = uploader->snapshot();
    EXPECT_EQ(s.stopping + s.posts + s.uploads + s.queuedPosts, 0u);
    // New files go through at once.
    expected.clear();
    handOver("IMG_3.JPG", std::string(3000, 'c'));
    ASSERT_TRUE(runUntil([&] { return allStored(); }));
}

TEST_F(AUSimpleUploaderTest, TogglingSettingsWhileARunEndsDoesNotDeadlock) {
    start();
    for (int i = 0; i < 6; ++i) handOver(fmt::format("IMG_{}.JPG", i), std::string(2000 + i, 'a' + i));
    bool on = false;
    // The main loop flips the switches (holding the settings monitor) while replies end
    // the run and the clean-up reads the settings on the store queue.
    ASSERT_TRUE(runUntil(
        [&] {
            on = !on;
            KDeviceSettings::SetWifiAndCellular(on);
            KDeviceSettings::SetAutoUpload(true);
            return allStored() && uploader->snapshot().posts == 0 && uploader->total() == 0;
        },
        std::chrono::seconds(30)));
    UploadQueueStats::sharedStats().drainStageCalls();
}

}  // namespace
