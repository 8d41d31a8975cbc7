// A download killed part way (SIGKILL of a child process while the service holds the
// rest of the body): nothing lies at the content's place, the next start removes what the
// transfer left, the cache's figure counts every byte on disk, and purging to nothing
// frees them all.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "client/KDeviceSettings.h"
#include "files/KFileDownloadCache.h"
#include "files/KFileDownloader.h"
#include "platform/Crypto.h"
#include "support/ChildProcess.h"
#include "support/ServiceFixture.h"

namespace fs = std::filesystem;
using fakeservice::Host;
using kavlo::KDownloadMetaData;
using kavlo::KFileDownloadCache;

namespace {

constexpr const char* kChildRoot = "KAVLO_DOWNLOAD_CHILD_ROOT";
constexpr const char* kChildConfig = "KAVLO_DOWNLOAD_CHILD_CONFIG";
constexpr const char* kChildTest = "DownloadChild.Run";
constexpr const char* kSmall = "/user1/Laptop/C/notes.txt";
constexpr const char* kLarge = "/user1/Laptop/C/film.mov";

std::string content(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    for (auto& c : bytes) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return bytes;
}
const std::string& small() {
    static const std::string s = content(23, 1);
    return s;
}
const std::string& large() {
    static const std::string s = content(8 * 1024 * 1024, 2);
    return s;
}

// The bytes the files below the folder take, a file with several names counted once.
std::int64_t bytesOnDisk(const std::string& folder) {
    std::set<std::pair<dev_t, ino_t>> seen;
    std::int64_t total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (seen.insert({st.st_dev, st.st_ino}).second) total += st.st_size;
    }
    return total;
}

class DownloadCrashTest : public testsupport::ServiceFixture {};

TEST_F(DownloadCrashTest, AKilledDownloadLeavesNothingTheNextStartDoesNotRemoveOrCount) {
    ASSERT_FALSE(fake->addFile(kSmall, {small()}).empty());
    ASSERT_FALSE(fake->addFile(kLarge, {large()}).empty());
    fake->addFault({.host = Host::Download,
                    .path = "/kfs" + std::string(kLarge) + "*",
                    .kind = "bin",
                    .holdAfterReplyBytes = 1 << 20});
    const std::string config = home->file("service.json");
    ASSERT_TRUE(fake->writeConfig(config));
    const std::string root = home->path();

    // The child downloads the small file, then the large one, and is killed once part of
    // the large one is on disk.
    const std::string partial = root + "/Documents/Files/.partial/" + platform::crypto::md5Hex(large());
    std::error_code ec;
    const auto child = testsupport::runChildTest(
        kChildTest, {{kChildRoot, root}, {kChildConfig, config}},
        [&] { return fake->heldCount() >= 1 && fs::exists(partial, ec) && fs::file_size(partial, ec) >= (512u << 10); },
        std::chrono::seconds(60));
    ASSERT_FALSE(child.byItself) << "the child ended by itself: " << child.status;
    fake->release();

    // What the kill left: the part of the large content, never at the content's place.
    const std::string files = KFileDownloadCache::RootDirectory();
    EXPECT_GT(bytesOnDisk(files), static_cast<std::int64_t>(small().size()));

    // The next start.
    KFileDownloadCache::Load(ctx);
    auto cache = KFileDownloadCache::instance();
    ASSERT_TRUE(cache);
    EXPECT_FALSE(fs::exists(partial, ec));
    EXPECT_FALSE(fs::exists(cache->pathForChecksum(platform::crypto::md5Hex(large())), ec));
    EXPECT_TRUE(cache->containsFile("notes.txt", platform::crypto::md5Hex(small())));
    EXPECT_EQ(cache->TotalUseage(), static_cast<std::int64_t>(small().size()));
    EXPECT_EQ(bytesOnDisk(files), cache->TotalUseage());
    EXPECT_EQ(kavlo::KDeviceSettings::CurrentDeviceBytesUsage(), cache->TotalUseage());

    // Emptied: no byte stays.
    cache->purgeFilesSoUsageDropsBelow(0);
    EXPECT_EQ(bytesOnDisk(files), 0);
    EXPECT_EQ(kavlo::KDeviceSettings::CurrentDeviceBytesUsage(), 0);
}

// The program side of the test above: runs only in the child process it starts.
class DownloadChild : public testsupport::TestEnv {};

TEST_F(DownloadChild, Run) {
    const char* root = getenv(kChildRoot);
    if (!root) GTEST_SKIP() << "runs inside the crash test";
    platform::Sandbox::setRoot(root);
    platform::Config::loadFile(getenv(kChildConfig));
    platform::MainLoop::main().bindToCurrentThread();
    kavlo::KAccountSettings::SetUsername(std::string(testsupport::kUser));
    kavlo::KAccountSettings::SetPassword(std::string(testsupport::kPassword));
    auto opened =
        platform::store::Store::open(platform::Sandbox::documents() + "/Kavlo.sqlite", kavlo::mainStoreModel());
    if (!opened) _exit(4);
    auto ctx = platform::store::Context::make(*opened, platform::store::Context::Kind::Main);
    KFileDownloadCache::Load(ctx);
    auto downloader = kavlo::KFileDownloader::instance();
    const std::string base = platform::Config::value("FileSystemBaseUrl") + "/kfs";
    int answered = 0;
    for (const auto& [path, bytes] : {std::pair{kSmall, &small()}, std::pair{kLarge, &large()}}) {
        KDownloadMetaData meta(base + path, platform::crypto::md5Hex(*bytes), static_cast<std::int64_t>(bytes->size()));
        downloader->StartFileDownload(
            meta, nullptr, nullptr, [&](const KDownloadMetaData&, const std::string&) { ++answered; },
            [&](const KDownloadMetaData&, const platform::OptError&) { ++answered; },
            [&](const KDownloadMetaData&) { ++answered; });
        const int before = answered;
        // The large one is held by the service until the kill.
        platform::MainLoop::main().runUntil([&] { return answered > before; }, std::chrono::seconds(60));
    }
    _exit(5);
}

}  // namespace
