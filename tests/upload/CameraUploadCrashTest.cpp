// A run of camera upload killed with SIGKILL at several points and started again: a
// child process runs the program's camera upload until the fake service has answered
// a number of requests and is killed there; the next child starts from what the first
// left on disk. Nothing may be lost, and no content the service confirmed may be sent
// again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "CameraUploadFixture.h"
#include "client/KAccountSettings.h"
#include "support/ChildProcess.h"
#include "upload/AssetUtil.h"

using namespace kavlo;
using fakeservice::Host;

namespace {

constexpr const char* kChildRoot = "KAVLO_CRASH_CHILD_ROOT";
constexpr const char* kChildConfig = "KAVLO_CRASH_CHILD_CONFIG";
constexpr const char* kChildAssets = "KAVLO_CRASH_CHILD_ASSETS";
constexpr const char* kChildTest = "CameraUploadChild.RunFromDisk";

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

// The program side of the test above: runs only in the child process it starts, on
// the sandbox and service of the parent, until every asset is known and uploaded.
class CameraUploadChild : public testsupport::TestEnv {};

TEST_F(CameraUploadChild, RunFromDisk) {
    const char* root = getenv(kChildRoot);
    if (!root) GTEST_SKIP() << "runs inside the crash test";
    platform::Sandbox::setRoot(root);
    platform::Config::loadFile(getenv(kChildConfig));
    platform::MainLoop::main().bindToCurrentThread();
    KAccountSettings::SetUsername(std::string(testsupport::kUser));
    KAccountSettings::SetPassword(std::string(testsupport::kPassword));
    KDeviceSettings::setAutoUploadDeviceName("Phone");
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

}  // namespace
