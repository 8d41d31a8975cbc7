// A run of camera upload killed with SIGKILL at several points and started again: a
// child process runs the program's camera upload until the fake service has answered
// a number of requests and is killed there; the next child starts from what the first
// left on disk. Nothing may be lost, and no content the service confirmed may be sent
// again. A run killed right after a pre-check said "already stored" is started again in
// the test's own process, where the status strip is watched.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "CameraUploadFixture.h"
#include "client/KAccountSettings.h"
#include "client/KavloFormat.h"
#include "support/ChildProcess.h"
#include "upload/AssetUtil.h"
#include "viewcontrollers/UploadQueueProgressView.h"

using namespace kavlo;
using fakeservice::Host;

namespace {

constexpr const char* kChildRoot = "KAVLO_CRASH_CHILD_ROOT";
constexpr const char* kChildConfig = "KAVLO_CRASH_CHILD_CONFIG";
constexpr const char* kChildAssets = "KAVLO_CRASH_CHILD_ASSETS";
constexpr const char* kChildTest = "CameraUploadChild.RunFromDisk";
constexpr const char* kChildStored = "KAVLO_CRASH_CHILD_STORED";
constexpr const char* kKilledChildTest = "CameraUploadChild.KilledOnceFilesAreStored";

// Signs the child in on the sandbox and service of the parent; false when not in a child.
bool enterChild() {
    const char* root = getenv(kChildRoot);
    if (!root) return false;
    platform::Sandbox::setRoot(root);
    platform::Config::loadFile(getenv(kChildConfig));
    platform::MainLoop::main().bindToCurrentThread();
    KAccountSettings::SetUsername(std::string(testsupport::kUser));
    KAccountSettings::SetPassword(std::string(testsupport::kPassword));
    KDeviceSettings::setAutoUploadDeviceName("Phone");
    return true;
}

class CameraUploadCrashTest : public testsupport::CameraUploadFixture {
protected:
    // Runs camera upload in a new process of this program from the state on disk. With
    // a limit, the process is killed once the service has answered that many requests
    // in all; answers whether it finished the whole run by itself.
    bool runChild(std::optional<std::size_t> killAfter) {
        const std::string config = home->file("service.json");
        EXPECT_TRUE(fake->writeConfig(config));
        std::function<bool()> killWhen;
        if (killAfter) killWhen = [&] { return fake->requestCount() >= *killAfter; };
        return testsupport::runChildTest(kChildTest,
                                         {{kChildRoot, home->path()},
                                          {kChildConfig, config},
                                          {kChildAssets, std::to_string(expected.size())}},
                                         killWhen, killAfter ? std::optional(std::chrono::seconds(60)) : std::nullopt)
            .succeeded;
    }
};

TEST_F(CameraUploadCrashTest, KilledRunsLoseNothingAndNeverResendConfirmedContent) {
    addCameraRoll();
    // The service closes the connection right after storing a few bodies, before any byte
    // of its reply: a transport that sends such a request again is counted below.
    fake->addFault({.host = Host::Upload, .kind = "upload", .times = 3, .dropAfterServing = true});
    // Killed early (during the first copies and pre-checks), in the middle and late.
    int kills = 0;
    for (std::size_t at : {8u, 40u, 75u}) {
        if (runChild(at)) break;
        ++kills;
    }
    EXPECT_GE(kills, 2);
    ASSERT_TRUE(runChild(std::nullopt)) << "a start after the kills finishes the run";
    ASSERT_TRUE(allStored());
    expectStoredOnce();

    // Once the service confirmed a file's content (a pre-check answered COMPLETED, or an
    // upload stored even when the kill lost its reply), its body never went out again.
    expectNoBodyAfterConfirmation();
}

// The strip's text for a status, as a camera-upload screen opened at that moment shows it.
std::string stripText(const AutoUploadStatusInfo& s) {
    auto strip = UploadQueueProgressView::initWithFrame(ui::Rect(0, 0, 320, 60), true);
    strip->update(s.remaining, s.remainingbytes, s.total, s.totalbytes, 0, 0, s.checking, s.accountfull,
                  s.accountlocked, s.enabled, s.starting, s.nowifi, s.freespaceproblem, s.nonetworkconnection,
                  s.batterylow);
    return strip->remainingText()->text();
}

// Killed right after the first pre-check said "already stored", while the checksum queue
// had not yet saved that it handed that photo over (it saves its hand-overs in groups)
// and the next pre-check was on its way, then started again in this process: the start
// hands the stored photo over once more, or finds it gone from the camera roll by then.
// The strip counts it once: every text after the start has a size of 0 or more and
// counts every photo still on its way.
class StoredBeforeAKillTest : public CameraUploadCrashTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StoredBeforeAKillTest, ThePhotoIsCountedOnceAfterTheStart) {
    const bool goneFromTheRoll = GetParam();
    // The two newest photos, which the checksum queue hands over first, are on the service
    // already; the three older ones are not. The newest is the largest: taken off twice,
    // the bytes left would fall below zero.
    std::int64_t left = 0;
    for (int i = 1; i <= 3; ++i)
        left += static_cast<std::int64_t>(addAsset(fmt::format("IMG_{:04}.JPG", i), 100 * 1000 + 1000 * i).size());
    left += 200 * 1000;
    for (const auto& [name, size] : {std::pair{"IMG_0004.JPG", 200 * 1000}, std::pair{"IMG_0005.JPG", 1500 * 1000}})
        ASSERT_FALSE(fake->addFile(std::string(kFolder) + "/" + name, {addAsset(name, size)}).empty());

    // The first run: the service answers its first pre-check and holds the next one; the
    // run kills itself once it has taken in the answer.
    const int held = fake->addFault({.host = Host::Upload, .kind = "cphash", .hold = true});
    const std::string config = home->file("service.json");
    ASSERT_TRUE(fake->writeConfig(config));
    testsupport::ChildEnd killed;
    std::thread firstRun([&] {
        killed = testsupport::runChildTest(kKilledChildTest,
                                           {{kChildRoot, home->path()}, {kChildConfig, config}, {kChildStored, "1"}},
                                           nullptr, std::chrono::seconds(60));
    });
    const bool asked = fake->waitForHeld(1, std::chrono::seconds(30));
    fake->release(1);
    firstRun.join();
    ASSERT_TRUE(asked) << "no pre-check came";
    ASSERT_TRUE(killed.byItself && WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGKILL)
        << "the first run kills itself once a photo is stored (status " << killed.status << ")";
    // The held pre-check is answered to nobody; only the first run's first answer reached it.
    fake->release();
    const auto quiet = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (fake->inFlight(Host::Upload) > 0 && std::chrono::steady_clock::now() < quiet)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fake->clearRequests();

    // Every status posted from the start on, with the photos whose content the service had
    // not confirmed to the client when it came: none of those can be counted done.
    auto unconfirmed = [&] {
        std::set<std::string> confirmed = {expected["IMG_0005.JPG"]};
        for (const auto& r : fake->requests(Host::Upload))
            if (!r.confirmedMd5.empty()) confirmed.insert(r.confirmedMd5);
        std::size_t n = 0;
        for (const auto& [name, md5] : expected) n += !confirmed.count(md5);
        return n;
    };
    struct Seen {
        AutoUploadStatusInfo status;
        std::size_t onTheirWay;
    };
    std::mutex seenMu;
    std::vector<Seen> seen;
    auto token = platform::NotificationCenter::defaultCenter().addObserver(
        kAutoUploadQueueChanged, [&](const platform::Notification& n) {
            const Seen one{AutoUploadStatusInfo::fromUserInfo(n.userInfo), unconfirmed()};
            std::lock_guard lock(seenMu);
            seen.push_back(one);
        });
    auto last = [&] {
        std::lock_guard lock(seenMu);
        return seen.empty() ? AutoUploadStatusInfo{} : seen.back().status;
    };

    // The start, on what the killed run left: the newest photo stored, the next one's
    // pre-check to be made again, and all five waiting to be handed over.
    uploader = AUSimpleUploader::sharedUploader();
    auto& queue = ChecksumQueue::sharedQueue();
    auto waitingToHandOver = [&] { return queue.GetAssetIdsInContext(*queue.GetContext()).size(); };
    std::map<std::string, std::string> states;
    uploader->onStoreQueue([&] {
        auto rows = uploader->managedObjectContext()->fetch(platform::store::Fetch<AutoFile>());
        if (rows)
            for (const auto& row : *rows) states[row->name()] = row->state();
    });
    const std::map<std::string, std::string> leftByTheKill = {{"IMG_0001.JPG", "checksumming"},
                                                              {"IMG_0002.JPG", "checksumming"},
                                                              {"IMG_0003.JPG", "checksumming"},
                                                              {"IMG_0004.JPG", "checksummed"},
                                                              {"IMG_0005.JPG", "completed"}};
    ASSERT_EQ(states, leftByTheKill);
    ASSERT_EQ(waitingToHandOver(), 5u);
    if (goneFromTheRoll) {
        ASSERT_TRUE(std::filesystem::remove(roll + "/IMG_0005.JPG"));
    }

    // The pre-checks of this start wait until the whole roll has been handed over again.
    switchOn();
    ASSERT_TRUE(runUntil([&] {
        return fake->heldCount() == 2 && !queue.running() && waitingToHandOver() == 0 && !last().checking;
    })) << describe();
    EXPECT_EQ(stripText(last()), fmt::format("Uploading: 4 left ({})", toKavloMBSize(left)));
    fake->removeFault(held);
    fake->release();
    ASSERT_TRUE(runUntil([&] { return finished(); })) << describe();
    expectStoredOnce();
    expectNoBodyAfterConfirmation();
    ASSERT_TRUE(runUntil([&] { return !last().checking && last().remaining == 0; }));
    token.reset();

    const std::regex uploading(R"(Uploading: (\d+) left.*)");
    std::string wrong;
    std::lock_guard lock(seenMu);
    for (const auto& [status, onTheirWay] : seen) {
        const std::string text = stripText(status);
        std::smatch m;
        const bool counted = std::regex_match(text, m, uploading);
        if (status.remainingbytes < 0 || (counted && std::stoul(m[1]) < onTheirWay) ||
            (text == "Up to date!" && onTheirWay > 0))
            wrong += fmt::format("\n  \"{}\" ({} bytes) while {} photos were on their way", text, status.remainingbytes,
                                 onTheirWay);
    }
    EXPECT_EQ(wrong, "");
}

INSTANTIATE_TEST_SUITE_P(Roll, StoredBeforeAKillTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "StoredPhotoGoneMeanwhile" : "AsItWas");
                         });

// The program side of the test above: runs only in the child process it starts, on
// the sandbox and service of the parent, until every asset is known and uploaded.
class CameraUploadChild : public testsupport::TestEnv {};

TEST_F(CameraUploadChild, RunFromDisk) {
    if (!getenv(kChildAssets) || !enterChild()) GTEST_SKIP() << "runs inside the crash test";
    const std::size_t assets = std::stoul(getenv(kChildAssets));

    auto uploader = AUSimpleUploader::sharedUploader();
    KDeviceSettings::SetAutoUpload(true);
    auto& queue = ChecksumQueue::sharedQueue();
    auto done = [&] {
        auto s = uploader->snapshot();
        if (s.posts + s.uploads + s.queuedPosts + s.queuedUploads + s.delayed + s.held != 0) return false;
        if (queue.running()) return false;
        std::size_t rows = 1, known = 0, waiting = 1;
        uploader->onStoreQueue([&] {
            auto r = uploader->managedObjectContext()->count(platform::store::FetchRequest(AutoFile::entity()));
            rows = r ? *r : 1;
        });
        auto ctx = queue.GetContext();
        ctx->performAndWait([&] {
            known = AssetUtil::GetCache(*ctx).size();
            waiting = queue.GetAssetIdsInContext(*ctx).size();
        });
        return rows == 0 && waiting == 0 && known == assets;
    };
    const bool finished = platform::MainLoop::main().runUntil(
        [&] {
            clock->advance(std::chrono::milliseconds(50));
            return done();
        },
        std::chrono::seconds(90));
    _exit(finished ? 0 : 3);
}

// The program side of the test of photos stored just before a kill: the checksum queue
// stops for good right after its first hand-over, before it marks those files handed
// over, and the process kills itself as soon as the uploader has stored that many files.
TEST_F(CameraUploadChild, KilledOnceFilesAreStored) {
    if (!getenv(kChildStored) || !enterChild()) GTEST_SKIP() << "runs inside the crash test";
    const std::int64_t killAt = std::stoll(getenv(kChildStored));
    auto uploader = AUSimpleUploader::sharedUploader();
    auto& queue = ChecksumQueue::sharedQueue();
    auto handOver = queue.DefaultFilesReadyBlock;
    auto stopped = std::make_shared<platform::Semaphore>();
    auto first = std::make_shared<std::atomic<bool>>(true);
    queue.DefaultFilesReadyBlock = [handOver, stopped, first](const auto& files) {
        const auto queued = handOver(files);
        if (files && !files->empty() && first->exchange(false)) stopped->wait();  // never signalled
        return queued;
    };
    KDeviceSettings::SetAutoUpload(true);
    platform::MainLoop::main().runUntil(
        [&] {
            clock->advance(std::chrono::milliseconds(50));
            std::int64_t stored = 0;
            uploader->onStoreQueue([&] {
                auto r = uploader->managedObjectContext()->count(platform::store::Fetch<AutoFile>().where(
                    AutoFile::kState == std::string(AutoFileState::completed)));
                stored = r ? static_cast<std::int64_t>(*r) : 0;
            });
            if (stored >= killAt) ::kill(::getpid(), SIGKILL);
            return false;
        },
        std::chrono::seconds(50));
    _exit(3);
}

}  // namespace
