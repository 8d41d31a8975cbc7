// The camera-roll scan and the checksum loop on a real camera-roll folder and a real
// checksum store, with a recording uploader in place of the camera uploader.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "client/KAccountSettings.h"
#include "client/KDeviceSettings.h"
#include "files/File.h"
#include "platform/Application.h"
#include "platform/Crypto.h"
#include "platform/Device.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/PhotoLibrary.h"
#include "support/TestEnv.h"
#include "upload/AssetUtil.h"
#include "upload/ChecksumQueue.h"
#include "upload/UploadQueueStats.h"

namespace fs = std::filesystem;
using namespace kavlo;

namespace {

// Stands in for the camera uploader: records the rows it was told of, the hand-overs,
// and keeps every handed-over file queued until the test finishes them.
class RecordingUploader : public ChecksumQueueFilesReadyDelegate {
public:
    void QueueCreated(const std::vector<std::shared_ptr<ListedAsset>>& assets) override {
        std::lock_guard lock(mu);
        ++queueCreatedCalls;
        for (const auto& a : assets) recorded.insert(a->remotePath);
    }
    void InvalidateFileWithAssetID(const std::string&, const std::string& remotePath) override {
        std::lock_guard lock(mu);
        invalidated.push_back(remotePath);
    }
    void InvalidateFileWithAssetID(const ProcessedAsset& item) override {
        std::lock_guard lock(mu);
        invalidated.push_back(item.remotePath);
        recorded.erase(item.remotePath);
    }
    std::int64_t FilesReady(const std::optional<std::vector<std::shared_ptr<ProcessedAsset>>>& files) override {
        std::lock_guard lock(mu);
        if (!files) {
            ++passesEnded;
            return 0;
        }
        for (const auto& f : *files) {
            // A file the uploader holds no row for would be counted as done unsent.
            if (!recorded.count(f->remotePath)) unrecordedHandOvers.push_back(f->remotePath);
        }
        batches.push_back(*files);
        if (holdFiles) queued += static_cast<std::int64_t>(files->size());
        if (onFilesReady) onFilesReady();
        return queued;
    }
    void MovePaths(const std::map<std::string, std::string>&) override {}
    void AssetHasGoneMissingSoCancel(const std::string& remotePath) override {
        std::lock_guard lock(mu);
        cancelled.push_back(remotePath);
    }
    void Continue() override {}

    std::vector<std::string> handedNames() {
        std::lock_guard lock(mu);
        std::vector<std::string> names;
        for (const auto& b : batches)
            for (const auto& f : b) names.push_back(f->name);
        return names;
    }

    std::mutex mu;
    int queueCreatedCalls = 0;
    std::set<std::string> recorded;
    std::vector<std::vector<std::shared_ptr<ProcessedAsset>>> batches;
    std::vector<std::string> unrecordedHandOvers, invalidated, cancelled;
    int passesEnded = 0;
    std::int64_t queued = 0;
    bool holdFiles = true;  // handed-over files stay queued until the test clears `queued`
    std::function<void()> onFilesReady;
};

class ChecksumQueueTest : public testsupport::TestEnv {
protected:
    void SetUp() override {
        TestEnv::SetUp();
        platform::Config::set("UploadBaseUrl", "https://up.example");
        KAccountSettings::SetUsername("anna");
        KDeviceSettings::setAutoUploadDeviceName("Phone");
        roll = platform::PhotoLibrary::root();
        fs::create_directories(roll);
        queue = &ChecksumQueue::sharedQueue();
        uploader = std::make_shared<RecordingUploader>();
    }
    void TearDown() override {
        settle();
        TestEnv::TearDown();
    }

    // A photo of `size` bytes whose date orders it after the earlier ones.
    std::string addPhoto(const std::string& name, std::size_t size) {
        const auto path = roll + "/" + name;
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + name.size()) % 26);
        testsupport::writeFile(path, bytes);
        fs::last_write_time(
            path, fs::file_time_type::clock::now() - std::chrono::hours(1000) + std::chrono::minutes(++photos));
        return path;
    }

    // Waits until no check or loop runs and the queues are idle.
    void settle() {
        for (int i = 0; i < 1000; ++i) {
            queue->queue().sync([] {});
            queue->GetContext()->performAndWait([] {});
            queue->queue().sync([] {});
            if (!queue->running()) return;
        }
        FAIL() << "the checksum queue did not come to rest";
    }

    bool check() {
        std::optional<bool> answer;
        queue->Check([&](bool nothingNew) { answer = nothingNew; });
        settle();
        EXPECT_TRUE(answer.has_value());
        return answer.value_or(true);
    }

    std::size_t waitingRows() {
        std::size_t n = 0;
        auto ctx = queue->GetContext();
        ctx->performAndWait([&] { n = queue->GetAssetIdsInContext(*ctx).size(); });
        return n;
    }

    std::size_t knownAssets() {
        std::size_t n = 0;
        auto ctx = queue->GetContext();
        ctx->performAndWait([&] { n = AssetUtil::GetCache(*ctx).size(); });
        return n;
    }

    std::string roll;
    int photos = 0;
    ChecksumQueue* queue = nullptr;
    std::shared_ptr<RecordingUploader> uploader;
};

std::string md5Of(const std::string& bytes) {
    platform::crypto::Md5 md5;
    md5.update(bytes.data(), bytes.size());
    return md5.finishHex();
}

TEST_F(ChecksumQueueTest, NewPhotosAreRecordedHandedOverInPairsAndPauseAtFourQueued) {
    for (int i = 0; i < 20; ++i) addPhoto("IMG_" + std::to_string(1000 + i) + ".JPG", 1000 + 37 * i);
    queue->setFilesReadyDelegate(uploader);

    EXPECT_FALSE(check());  // new assets found
    EXPECT_EQ(uploader->recorded.size(), 20u);
    // Two pairs handed over, then the uploader holds 4 and the loop waits.
    ASSERT_EQ(uploader->batches.size(), 2u);
    for (const auto& b : uploader->batches) EXPECT_EQ(b.size(), 2u);
    EXPECT_TRUE(queue->aborted());
    EXPECT_EQ(waitingRows(), 16u);
    EXPECT_EQ(knownAssets(), 4u);

    // Each handed-over file lies in the upload cache under its MD5.
    for (const auto& f : uploader->batches[0]) {
        const auto copy = platform::Sandbox::caches() + "/uploadcache/" + f->checksum;
        EXPECT_EQ(md5Of(testsupport::readFile(copy)), f->checksum);
        EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(copy)), f->size);
        EXPECT_EQ(f->remotePath, "https://up.example/kfs/anna/Phone/Camera uploads/" + f->name);
    }

    // The uploader works off its queue and asks for more until everything is handed over.
    for (int round = 0; round < 20 && uploader->passesEnded == 0; ++round) {
        uploader->queued = 0;
        queue->ReadyForMore(0);
        settle();
    }
    EXPECT_EQ(uploader->passesEnded, 1);
    EXPECT_EQ(uploader->handedNames().size(), 20u);
    EXPECT_TRUE(uploader->unrecordedHandOvers.empty());
    EXPECT_EQ(waitingRows(), 0u);
    EXPECT_EQ(knownAssets(), 20u);

    // Nothing new the second time; a photo added later is found by the next check.
    EXPECT_TRUE(check());
    addPhoto("IMG_2000.JPG", 500);
    EXPECT_FALSE(check());
    auto names = uploader->handedNames();
    EXPECT_EQ(names.size(), 21u);
    EXPECT_EQ(names.back(), "IMG_2000.JPG");
}

TEST_F(ChecksumQueueTest, SelectionTakesSmallFilesFirstByTheSizePasses) {
    struct Case {
        std::vector<std::int64_t> sizes;  // rows in store order
        std::vector<std::vector<std::int64_t>> batches;
    };
    const std::vector<Case> cases = {
        {{50000000, 300000000, 40000000, 2000000000}, {{50000000, 40000000}, {300000000, 2000000000}}},
        {{100000000}, {{100000000}}},  // exactly 100 MB waits for the second pass
        {{600000000, 99999999, 499999999}, {{99999999, 499999999}, {600000000}}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        auto ctx = queue->GetContext();
        std::vector<std::vector<std::int64_t>> got;
        ctx->performAndWait([&] {
            queue->delete_all_the_things(*ctx);
            int n = 0;
            for (auto size : c.sizes) {
                ListedAsset a;
                a.Name = "F" + std::to_string(n);
                a.AssetID = "assets-library://asset/asset.JPG?id=" + std::to_string(n++) + "&ext=JPG";
                a.Size = size;
                ctx->insert<ChecksumItem>()->Update(a);
            }
            SaveShit(*ctx);
            for (;;) {
                auto batch = queue->getFiles(ChecksumQueue::kRowsPerBatch, *ctx);
                if (batch.empty()) break;
                std::vector<std::int64_t> sizes;
                for (const auto& row : batch) {
                    sizes.push_back(row->size());
                    ctx->deleteObject(row);
                }
                std::sort(sizes.begin(), sizes.end());
                got.push_back(sizes);
            }
        });
        for (auto& b : const_cast<Case&>(c).batches) std::sort(b.begin(), b.end());
        EXPECT_EQ(got, c.batches);
    }
}

// Each stop rule ends the loop with every remaining file kept; once the condition has
// passed, Continue goes on from there.
TEST_F(ChecksumQueueTest, BatteryBackgroundTimeAndFreeSpaceStopTheLoopUntilContinue) {
    struct Rule {
        const char* name;
        std::function<void()> impose, lift;
        const char* logLine;
    };
    const std::vector<Rule> rules = {
        {"battery at 5 % unplugged", [] { platform::Device::setBattery(platform::BatteryState::Unplugged, 0.05f); },
         [] { platform::Device::setBattery(platform::BatteryState::Charging, 0.05f); }, nullptr},
        {"background time too short for the next file",
         [this] {
             // 15 s left: enough to start, too little for a 1 kB file at 1 kB/s (1.1 s + 20 s).
             platform::Application::shared().setBackgroundTimeBudget(std::chrono::seconds(15));
             platform::Application::shared().setApplicationState(platform::ApplicationState::Background);
             queue->setCopyRate(1000, 1);
         },
         [] { platform::Application::shared().setApplicationState(platform::ApplicationState::Active); }, nullptr},
        {"disk nearly full", [] { platform::files::setFreeSpaceOverride(10 * 1000 * 1000); },
         [] { platform::files::setFreeSpaceOverride(std::nullopt); }, "Not enough free space"},
    };
    for (int i = 0; i < 4; ++i) addPhoto("P" + std::to_string(i) + ".JPG", 1000 + i);
    queue->setFilesReadyDelegate(uploader);
    uploader->holdFiles = false;

    for (const auto& rule : rules) {
        SCOPED_TRACE(rule.name);
        platform::log::Capture log;
        rule.impose();
        const auto before = uploader->handedNames().size();
        check();
        queue->Continue();
        settle();
        EXPECT_TRUE(queue->aborted());
        EXPECT_EQ(uploader->handedNames().size(), before);
        if (rule.logLine) {
            EXPECT_TRUE(log.contains(rule.logLine));
        }

        rule.lift();
        queue->Continue();
        settle();
        EXPECT_EQ(uploader->handedNames().size(), 4u);
        EXPECT_EQ(uploader->passesEnded, 1);
        EXPECT_FALSE(queue->aborted());

        // Start the next rule with the same four photos waiting again.
        auto ctx = queue->GetContext();
        ctx->performAndWait([&] { queue->delete_all_the_things(*ctx); });
        uploader->batches.clear();
        uploader->passesEnded = 0;
        uploader->queued = 0;
        queue->setCopyRate(0, 0);
    }
}

TEST_F(ChecksumQueueTest, FreeSpaceShortfallIsReportedWithoutWrappingRound) {
    addPhoto("A.JPG", 15 * 1024 * 1024);
    queue->setFilesReadyDelegate(uploader);
    platform::files::setFreeSpaceOverride(60 * 1024 * 1024);
    platform::log::Capture log;
    check();
    EXPECT_TRUE(log.contains("Not enough free space 5.24 MB missing")) << log.all();
    EXPECT_TRUE(queue->nofreespace());
    EXPECT_TRUE(UploadQueueStats::sharedStats().freespaceproblem());
    // Below the reserve itself: the margin is negative, never a huge unsigned number.
    platform::files::setFreeSpaceOverride(1024);
    queue->Continue();
    settle();
    EXPECT_TRUE(uploader->batches.empty());
    EXPECT_EQ(waitingRows(), 1u);
    platform::files::setFreeSpaceOverride(std::nullopt);
}

// The uploader asks for more as each of its requests ends. One that asks while the loop
// is still at its hand-over is refused (the loop is on); the loop, stopping for the
// backlog the uploader answered, must not then wait for a request that already ended.
TEST_F(ChecksumQueueTest, AskingForMoreDuringAHandOverIsNotLost) {
    for (int i = 0; i < 10; ++i) addPhoto("R" + std::to_string(i) + ".JPG", 300 + i);
    queue->setFilesReadyDelegate(uploader);
    bool asked = false;
    uploader->onFilesReady = [&] {
        if (uploader->queued >= 4 && !asked) {
            asked = true;
            queue->ReadyForMore(0);
        }
    };
    EXPECT_FALSE(check());
    EXPECT_TRUE(asked);
    // The second pair filled the uploader as it asked: the loop went on with a third.
    EXPECT_EQ(uploader->batches.size(), 3u);
    EXPECT_EQ(knownAssets(), 6u);
}

// A camera roll larger than one part is recorded and announced part by part, every
// asset of it, and each part is saved.
TEST_F(ChecksumQueueTest, ALargeCameraRollIsRecordedAndAnnouncedInParts) {
    const std::size_t n = ChecksumQueue::kAssetsPerSave * 2 + 10;
    for (std::size_t i = 0; i < n; ++i) addPhoto("L" + std::to_string(10000 + i) + ".JPG", 100);
    queue->setFilesReadyDelegate(uploader);
    EXPECT_FALSE(check());
    EXPECT_EQ(uploader->recorded.size(), n);
    EXPECT_EQ(static_cast<std::size_t>(uploader->queueCreatedCalls), 3 + uploader->batches.size());
    EXPECT_EQ(waitingRows(), n - 4);
    EXPECT_EQ(knownAssets(), 4u);
    // Written to the file: another connection sees every waiting row.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(queue->persistentStorePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM \"ChecksumItem\"", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(static_cast<std::size_t>(sqlite3_column_int64(st, 0)), n - 4);
    sqlite3_finalize(st);
    sqlite3_close(db);
}

// The loop saves its hand-overs together, yet whichever way it ends, every file it
// handed over is saved as known: stopped part-way, then through to the end of the roll.
TEST_F(ChecksumQueueTest, HandOversAreSavedWheneverTheLoopEnds) {
    const std::size_t n = ChecksumQueue::kFilesPerSave * 2 + 9;
    for (std::size_t i = 0; i < n; ++i) addPhoto("S" + std::to_string(10000 + i) + ".JPG", 64);
    uploader->holdFiles = false;  // takes every file at once: nothing pauses the loop
    // Stopped once it handed over a number of files that falls between two saves.
    const std::size_t stopAt = ChecksumQueue::kFilesPerSave + 5;
    std::size_t handed = 0;
    uploader->onFilesReady = [&] {
        handed += uploader->batches.back().size();
        if (handed == stopAt + 1) queue->setStopped(true);
    };
    queue->setFilesReadyDelegate(uploader);
    // What another connection reads from the file.
    auto onDisk = [&](const char* table) {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open_v2(queue->persistentStorePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        std::size_t rows = 0;
        if (sqlite3_prepare_v2(db, (std::string("SELECT COUNT(*) FROM \"") + table + "\"").c_str(), -1, &st, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            rows = static_cast<std::size_t>(sqlite3_column_int64(st, 0));
        sqlite3_finalize(st);
        sqlite3_close(db);
        return rows;
    };

    EXPECT_FALSE(check());
    ASSERT_EQ(handed, stopAt + 1);
    EXPECT_EQ(onDisk("ChecksumItem"), n - handed);
    EXPECT_EQ(onDisk("KnownAsset"), handed);

    queue->setStopped(false);
    queue->Continue();
    settle();
    EXPECT_EQ(uploader->handedNames().size(), n);
    EXPECT_EQ(uploader->passesEnded, 1);
    EXPECT_EQ(onDisk("ChecksumItem"), 0u);
    EXPECT_EQ(onDisk("KnownAsset"), n);
}

TEST_F(ChecksumQueueTest, ScanWithoutUploaderLeavesEveryAssetForLater) {
    for (int i = 0; i < 3; ++i) addPhoto("N" + std::to_string(i) + ".JPG", 300 + i);
    EXPECT_FALSE(check());
    EXPECT_EQ(waitingRows(), 3u);
    EXPECT_EQ(knownAssets(), 0u);

    // Connected later: every file is announced before it is handed over.
    queue->setFilesReadyDelegate(uploader);
    queue->Continue();
    settle();
    EXPECT_EQ(uploader->handedNames().size(), 3u);
    EXPECT_TRUE(uploader->unrecordedHandOvers.empty());
    EXPECT_EQ(knownAssets(), 3u);
}

TEST_F(ChecksumQueueTest, ScanConnectsTheUploaderThroughItsConnector) {
    auto recorder = uploader;
    ChecksumQueue::installUploaderConnector(
        [recorder](ChecksumQueue&) -> std::shared_ptr<ChecksumQueueFilesReadyDelegate> { return recorder; });
    for (int i = 0; i < 3; ++i) addPhoto("C" + std::to_string(i) + ".JPG", 300 + i);
    EXPECT_FALSE(check());
    EXPECT_EQ(queue->FilesReadyDelegate(), recorder);
    EXPECT_EQ(uploader->recorded.size(), 3u);
    EXPECT_EQ(uploader->handedNames().size(), 3u);
    EXPECT_TRUE(uploader->unrecordedHandOvers.empty());
    ChecksumQueue::installUploaderConnector(nullptr);
}

TEST_F(ChecksumQueueTest, VanishedFileIsSkippedAndFoundAgainLater) {
    addPhoto("Keep.JPG", 100);
    const auto gone = addPhoto("Gone.JPG", 200);
    queue->setFilesReadyDelegate(uploader);
    queue->setStopped(true);  // the check records the rows; the loop does not start
    check();
    EXPECT_EQ(waitingRows(), 2u);

    const auto content = testsupport::readFile(gone);
    fs::remove(gone);
    queue->setStopped(false);
    platform::log::Capture log;
    queue->Continue();
    settle();
    EXPECT_EQ(uploader->handedNames(), std::vector<std::string>{"Keep.JPG"});
    EXPECT_EQ(uploader->invalidated.size(), 1u);
    EXPECT_TRUE(log.contains("Gone.JPG")) << log.all();
    EXPECT_EQ(uploader->passesEnded, 1);  // the loop ran to its end
    EXPECT_EQ(waitingRows(), 0u);

    testsupport::writeFile(gone, content);
    EXPECT_FALSE(check());
    EXPECT_EQ(uploader->handedNames().back(), "Gone.JPG");
}

TEST_F(ChecksumQueueTest, ChecksRefusedAnswerNothingNewAtOnce) {
    addPhoto("R.JPG", 10);
    platform::PhotoLibrary::setAuthorizationStatus(platform::AuthorizationStatus::Denied);
    EXPECT_TRUE(check());
    EXPECT_EQ(waitingRows(), 0u);
    platform::PhotoLibrary::setAuthorizationStatus(platform::AuthorizationStatus::NotDetermined);
    queue->setRunning(true);  // a check or loop under way
    std::optional<bool> answer;
    queue->Check([&](bool nothingNew) { answer = nothingNew; });
    EXPECT_EQ(answer, std::optional<bool>(true));  // at once, on the caller's thread
    queue->setRunning(false);
    EXPECT_EQ(waitingRows(), 0u);
    EXPECT_FALSE(check());
}

TEST_F(ChecksumQueueTest, HardResetDuringTheLoopClearsTheStoreAtTheNextFile) {
    for (int i = 0; i < 6; ++i) addPhoto("H" + std::to_string(i) + ".JPG", 100 + i);
    queue->setFilesReadyDelegate(uploader);
    uploader->onFilesReady = [this] { queue->performHardReset(); };
    check();
    EXPECT_EQ(uploader->batches.size(), 1u);
    EXPECT_EQ(waitingRows(), 0u);
    EXPECT_EQ(knownAssets(), 0u);
    EXPECT_TRUE(queue->stopped());
    EXPECT_FALSE(queue->hardreset());
}

// A reset asked for while a check is still scanning (the loop has not started) waits for
// that run to end. Left pending, it would empty the store at the next run's first file,
// after that run had recorded and announced its assets, and they would never go over.
TEST_F(ChecksumQueueTest, HardResetDuringACheckIsCarriedOutWhenTheRunEnds) {
    for (int i = 0; i < 3; ++i) addPhoto("R" + std::to_string(i) + ".JPG", 200 + i);
    queue->setFilesReadyDelegate(uploader);
    platform::Semaphore gate;
    queue->queue().async([&] { gate.wait(); });  // holds the scan back
    queue->Check([](bool) {});
    queue->performHardReset();
    gate.signal();
    settle();
    EXPECT_FALSE(queue->hardreset());
    EXPECT_EQ(waitingRows(), 0u);
    EXPECT_TRUE(uploader->batches.empty());

    // Started again: every photo is listed and handed over.
    queue->setStopped(false);
    EXPECT_FALSE(check());
    auto names = uploader->handedNames();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"R0.JPG", "R1.JPG", "R2.JPG"}));
    EXPECT_EQ(knownAssets(), 3u);
}

// A check asked for while the copy loop runs (the retry strip, a library change, a new
// login) answers at once but is not lost: the roll is scanned once that run is over.
TEST_F(ChecksumQueueTest, CheckRefusedWhileTheLoopRunsScansOnceTheRunEnds) {
    for (int i = 0; i < 2; ++i) addPhoto("C" + std::to_string(i) + ".JPG", 300 + i);
    queue->setFilesReadyDelegate(uploader);
    platform::Semaphore gate;
    queue->queue().async([&] { gate.wait(); });  // holds the loop back
    queue->Continue();
    std::optional<bool> answer;
    queue->Check([&](bool nothingNew) { answer = nothingNew; });
    EXPECT_EQ(answer, std::optional<bool>(true)) << "a refused check answers at once";
    gate.signal();
    settle();
    settle();
    auto names = uploader->handedNames();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"C0.JPG", "C1.JPG"}));

    // Switched off meanwhile: the refused check is dropped with the run.
    addPhoto("C2.JPG", 302);
    queue->queue().async([&] { gate.wait(); });
    queue->Continue();
    queue->Check([](bool) {});
    queue->setStopped(true);
    gate.signal();
    settle();
    settle();
    EXPECT_EQ(uploader->handedNames().size(), 2u);
    EXPECT_EQ(waitingRows(), 0u);
}

TEST_F(ChecksumQueueTest, LostFileIsAddedBackOrCancelled) {
    addPhoto("L.JPG", 400);
    queue->setFilesReadyDelegate(uploader);
    check();
    ASSERT_EQ(uploader->handedNames().size(), 1u);
    const auto remotePath = uploader->batches[0][0]->remotePath;

    queue->FileExistanceFailedForFile("L.JPG", 400, std::nullopt, remotePath);
    settle();
    EXPECT_EQ(uploader->handedNames().size(), 2u);

    queue->FileExistanceFailedForFile("Nowhere.JPG", 1, std::nullopt, "https://up.example/x/Nowhere.JPG");
    settle();
    EXPECT_EQ(uploader->cancelled, std::vector<std::string>{"https://up.example/x/Nowhere.JPG"});
}

// Only the asset on the row's upload path is the row's asset. A same-named photo on
// another path (one beside it, or one that replaced it) is another photo: taking it
// would copy the wrong file for a row that then never finishes.
TEST_F(ChecksumQueueTest, LostFileWithNoAssetOnItsPathIsCancelled) {
    addPhoto("100/S.JPG", 100);
    addPhoto("101/S.JPG", 120);
    addPhoto("T.JPG", 140);
    queue->setFilesReadyDelegate(uploader);
    check();
    std::map<std::string, std::string> pathOf;  // by size: 100, 120, 140
    for (const auto& b : uploader->batches)
        for (const auto& f : b) pathOf[std::to_string(f->size)] = f->remotePath;
    ASSERT_EQ(pathOf.size(), 3u);
    const std::string plainS = "https://up.example/kfs/anna/Phone/Camera uploads/S.JPG";
    const std::string plainT = "https://up.example/kfs/anna/Phone/Camera uploads/T.JPG";
    EXPECT_EQ(pathOf["100"], plainS);
    EXPECT_NE(pathOf["120"], plainS);
    EXPECT_EQ(pathOf["140"], plainT);
    const auto knownRows = [&] {
        std::size_t n = 0;
        auto ctx = queue->GetContext();
        ctx->performAndWait([&] {
            auto counted = ctx->count(platform::store::Fetch<KnownAsset>());
            n = counted ? *counted : 0;
        });
        return n;
    };
    ASSERT_EQ(knownRows(), 3u);

    // The older S.JPG is deleted; the other S.JPG stays. T.JPG is replaced by a new photo.
    fs::remove(roll + "/100/S.JPG");
    testsupport::writeFile(roll + "/T.JPG", "a new photo under an old name");
    fs::last_write_time(roll + "/T.JPG", fs::file_time_type::clock::now());
    // Repeated, as the uploader's passes repeat it for a row that does not finish.
    for (int pass = 0; pass < 2; ++pass) {
        queue->FileExistanceFailedForFile("S.JPG", 100, std::nullopt, plainS);
        queue->FileExistanceFailedForFile("T.JPG", 140, std::nullopt, plainT);
        settle();
    }
    EXPECT_EQ(uploader->cancelled, (std::vector<std::string>{plainS, plainT, plainS, plainT}));
    EXPECT_EQ(uploader->handedNames().size(), 3u) << "no other photo is copied for the lost rows";
    EXPECT_EQ(waitingRows(), 0u);
    EXPECT_EQ(knownRows(), 3u);

    // The new T.JPG is a photo of its own: the next check lists it, on a path of its own.
    EXPECT_FALSE(check());
    ASSERT_EQ(uploader->handedNames().size(), 4u);
    const auto& replaced = uploader->batches.back().back();
    EXPECT_EQ(replaced->name, "T.JPG");
    EXPECT_EQ(replaced->checksum, md5Of("a new photo under an old name"));
    EXPECT_NE(replaced->remotePath, plainT);

    // An unreadable library tells nothing: the row is neither cancelled nor added back.
    platform::PhotoLibrary::setAuthorizationStatus(platform::AuthorizationStatus::Denied);
    queue->FileExistanceFailedForFile("S.JPG", 120, std::nullopt, pathOf["120"]);
    settle();
    platform::PhotoLibrary::setAuthorizationStatus(platform::AuthorizationStatus::Authorized);
    EXPECT_EQ(uploader->cancelled.size(), 4u);
    EXPECT_EQ(uploader->handedNames().size(), 4u);
}

TEST_F(ChecksumQueueTest, ResetWalkForgetsFoundAssetsAndReportsTheMissingOnes) {
    addPhoto("W1.JPG", 40);
    queue->setFilesReadyDelegate(uploader);
    check();
    ASSERT_EQ(knownAssets(), 1u);

    std::optional<std::set<std::string>> missing;
    queue->reset({"W1.JPG", "W2.JPG"}, [&](const std::set<std::string>& names) { missing = names; });
    settle();
    settle();
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(*missing, std::set<std::string>{"W2.JPG"});
    // The forgotten asset is listed and handed over again by the check that follows.
    EXPECT_EQ(uploader->handedNames(), (std::vector<std::string>{"W1.JPG", "W1.JPG"}));

    // Dropped while a loop runs.
    queue->setRunning(true);
    missing.reset();
    queue->reset({"W2.JPG"}, [&](const std::set<std::string>& names) { missing = names; });
    queue->queue().sync([] {});
    EXPECT_FALSE(missing.has_value());
    queue->setRunning(false);
}

}  // namespace
