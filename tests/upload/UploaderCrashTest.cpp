// The manual uploader killed with SIGKILL at each point of its road and started again:
// a child process makes six upload entries for camera photos (their copies in the upload
// cache are their only bytes) and is killed when its entries are made, while a checksum
// runs, while checksums wait behind five uploads, during a pre-check and during a body;
// a second child starts from what the first left on disk. Every photo must end on the
// service whole, its body sent whole at most once, and the upload cache empty.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "client/KFTP.h"
#include "files/KFS.h"
#include "platform/Crypto.h"
#include "support/ChildProcess.h"
#include "support/ServiceFixture.h"
#include "upload/Uploader.h"

namespace fs = std::filesystem;
using fakeservice::Fault;
using fakeservice::Host;
using kavlo::Uploader;

namespace {

constexpr const char* kChildRoot = "KAVLO_UPLOAD_CHILD_ROOT";
constexpr const char* kChildConfig = "KAVLO_UPLOAD_CHILD_CONFIG";
constexpr const char* kChildFolder = "KAVLO_UPLOAD_CHILD_FOLDER";
constexpr const char* kChildKill = "KAVLO_UPLOAD_CHILD_KILL";  // "" = make nothing, resume
constexpr const char* kChildTest = "UploaderChild.Run";
constexpr int kPhotos = 6;

std::string photoName(int i) {
    return "IphoneImage(" + std::to_string(i) + ").jpg";
}

// A photo's bytes: its own content (in each folder: a pre-check of content the service
// holds elsewhere would make the file there).
std::string photoBytes(const std::string& folder, int i) {
    std::string bytes(384 * 1024 + 1000 * i, '\0');
    std::uint32_t x =
        static_cast<std::uint32_t>(std::hash<std::string>{}(folder)) + 2654435761u * static_cast<std::uint32_t>(i + 1);
    for (auto& c : bytes) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

class UploaderCrashTest : public testsupport::ServiceFixture {
protected:
    // Runs a child on the sandbox `root`: with a kill point it makes the six entries and
    // kills itself there ("run": it goes on to the end); without one it resumes what is
    // stored. With `parentKill` the child is killed as soon as that holds. Answers
    // whether the child ended by itself with success.
    bool runChild(const std::string& root, const std::string& folder, const std::string& killAt,
                  const std::function<bool()>& parentKill = nullptr) {
        const std::string config = home->file("service.json");
        EXPECT_TRUE(fake->writeConfig(config));
        return testsupport::runChildTest(
                   kChildTest,
                   {{kChildRoot, root}, {kChildConfig, config}, {kChildFolder, folder}, {kChildKill, killAt}},
                   parentKill, std::chrono::seconds(90))
            .succeeded;
    }
};

// The kill points: where the child kills itself ("run": it does not), the service's
// faults meanwhile, and when the test kills it instead.
struct KillPoint {
    const char* name;
    const char* childKill;
    std::vector<Fault> faults;
    std::function<bool(fakeservice::FakeService&)> parentKill;
};
const Fault kHoldChecks{.host = Host::Upload, .kind = "cphash", .hold = true};
const std::vector<KillPoint> kKillPoints = {
    {"made", "made", {}, nullptr},
    {"checksumming", "checksumming", {kHoldChecks}, nullptr},
    {"queued", "queued", {kHoldChecks}, nullptr},
    {"precheck", "run", {kHoldChecks}, [](auto& f) { return f.heldCount() >= 2; }},
    {"body",
     "run",
     {Fault{.host = Host::Upload, .kind = "upload", .holdAfterBodyBytes = 64 * 1024}},
     [](auto& f) { return f.heldCount() >= 1; }},
};

class UploaderKillTest : public UploaderCrashTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(UploaderKillTest, EveryPhotoEndsOnTheServiceWhole) {
    {
        const auto& c = kKillPoints[GetParam()];
        const std::string root = home->file(std::string("run-") + c.name);
        const std::string folder = std::string("/user1/Phone/Camera/") + c.name;
        ASSERT_TRUE(fake->addFolder(folder));
        fake->clearFaults();
        for (const auto& f : c.faults) fake->addFault(f);
        auto parentKill = c.parentKill ? std::function<bool()>([&] { return c.parentKill(*fake); }) : nullptr;
        EXPECT_FALSE(runChild(root, folder, c.childKill, parentKill)) << "the first run is killed";
        // What the dead child had sent is answered before the next start.
        fake->clearFaults();
        fake->release();
        const auto quiet = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (fake->inFlight(Host::Upload) > 0 && std::chrono::steady_clock::now() < quiet)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));

        EXPECT_TRUE(runChild(root, folder, "")) << "the next start uploads what was left";
        for (int i = 1; i <= kPhotos; ++i) {
            const auto node = fake->node(folder + "/" + photoName(i));
            ASSERT_TRUE(node) << photoName(i) << " never reached the service";
            EXPECT_EQ(fake->content(folder + "/" + photoName(i)), photoBytes(folder, i)) << photoName(i);
            // Its body reached the service whole at most once. (A body the killed run had
            // sent whole is stored when the service reads it; the next run's pre-check then
            // finds the content there and sends nothing.)
            std::size_t bodies = 0;
            for (const auto& r : fake->requests(Host::Upload))
                bodies += r.kind == "upload" && r.formFileMd5 == platform::crypto::md5Hex(photoBytes(folder, i));
            EXPECT_LE(bodies, 1u) << photoName(i);
            for (const auto& rev : node->revisions)
                EXPECT_EQ(rev.md5, node->revisions.front().md5) << photoName(i) << " holds other content";
        }
        std::error_code ec;
        const auto cache = root + "/Library/Caches/" + kavlo::kUploadCacheFolder;
        EXPECT_TRUE(!fs::exists(cache, ec) || fs::is_empty(cache, ec)) << "copies left in " << cache;
    }
}

INSTANTIATE_TEST_SUITE_P(KillPoints, UploaderKillTest, ::testing::Range<std::size_t>(0, kKillPoints.size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return std::string(kKillPoints[info.param].name);
                         });

// The program side of the test above: runs only in the child process it starts.
class UploaderChild : public testsupport::TestEnv {};

TEST_F(UploaderChild, Run) {
    const char* root = getenv(kChildRoot);
    if (!root) GTEST_SKIP() << "runs inside the crash test";
    platform::Sandbox::setRoot(root);
    platform::Config::loadFile(getenv(kChildConfig));
    platform::MainLoop::main().bindToCurrentThread();
    kavlo::KAccountSettings::SetUsername(std::string(testsupport::kUser));
    kavlo::KAccountSettings::SetPassword(std::string(testsupport::kPassword));
    kavlo::KftpManager::sharedManager().setCredentials(kavlo::shellCredentialsBlock);
    kavlo::KftpManager::sharedManager().setUserAgent(kavlo::shellUserAgentBlock);
    auto opened =
        platform::store::Store::open(platform::Sandbox::documents() + "/Kavlo.sqlite", kavlo::mainStoreModel());
    if (!opened) _exit(4);
    auto ctx = platform::store::Context::make(*opened, platform::store::Context::Kind::Main);
    kavlo::KFTP::instance().setContext(ctx);
    Uploader::Initialize(ctx);
    auto engine = Uploader::engine();
    const std::string killAt = getenv(kChildKill);
    auto die = [] { ::kill(::getpid(), SIGKILL); };

    if (!killAt.empty()) {
        // Each photo as the camera screen makes it: the copy written (held from the
        // cache cleaning), its row, then its upload.
        const std::string kfsFolder = getenv(kChildFolder);
        const std::string folder = platform::Config::value("FileSystemBaseUrl") + "/kfs" + kfsFolder;
        for (int i = 1; i <= kPhotos; ++i) {
            const std::string copy = kavlo::uploadCacheDirectory() + "/camera-" + std::to_string(i) + ".jpg";
            Uploader::holdLocalFile(copy);
            if (!testsupport::writeFile(copy, photoBytes(kfsFolder, i))) _exit(5);
            auto node = kavlo::KFS::getOrCreateFile(folder + "/" + photoName(i), *ctx);
            node->setKindOfFile(kavlo::kKindFile);
            kavlo::SaveShit(*ctx);
            Uploader::startUploadWithLocal(
                {node, copy, platform::clock().now(), static_cast<std::int64_t>(photoBytes(kfsFolder, i).size())});
        }
        if (killAt == "made") die();
    } else {
        // As the application does after the account root's reply.
        Uploader::pushQueuedUploadsAfter(2);
    }
    auto posts = [&] {
        return engine->QueuedForPost.size() + engine->RunningPosts.size() + engine->QueuedForUpload.size() +
               engine->RunningUploads.size();
    };
    const bool finished = platform::MainLoop::main().runUntil(
        [&] {
            if (killAt == "checksumming" && engine->ChecksummingFile && posts() >= 1) die();
            if (killAt == "queued" && posts() >= 5 && !engine->QueuedForChecksum.empty()) die();
            clock->advance(std::chrono::milliseconds(50));
            return engine->Uploads.empty();
        },
        std::chrono::seconds(80));
    _exit(finished ? 0 : 3);
}

}  // namespace
