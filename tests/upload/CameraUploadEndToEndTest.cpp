// The whole camera-upload road against the fake service: scan, copy and checksum, the
// pre-check and the raw upload, the status model and the clean-up; then the same under
// injected faults.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>

#include "CameraUploadFixture.h"
#include "upload/CameraUploadShutdown.h"

using namespace kavlo;
using fakeservice::Fault;
using fakeservice::Host;

namespace {

class CameraUploadEndToEndTest : public testsupport::CameraUploadFixture {};

TEST_F(CameraUploadEndToEndTest, CameraRollReachesTheServiceOnceAndEverythingIsCleanedUp) {
    addCameraRoll();
    // The service already holds one photo's content (elsewhere in the account).
    const std::string held = addAsset("IMG_HELD.JPG", 4321);
    ASSERT_FALSE(fake->addFile("/user1/Phone/Other/copy.jpg", {held}).empty());

    std::int64_t mostTotal = 0;
    AutoUploadStatusInfo last;
    auto token = platform::NotificationCenter::defaultCenter().addObserver(
        kAutoUploadQueueChanged, [&](const platform::Notification& n) {
            auto info = AutoUploadStatusInfo::fromUserInfo(n.userInfo);
            mostTotal = std::max(mostTotal, info.total);
            last = info;
        });

    switchOn();
    ASSERT_TRUE(runUntil([&] { return finished(); })) << describe();

    expectStoredOnce();
    auto uploads = uploadsByName();
    EXPECT_EQ(uploads.count("IMG_HELD.JPG"), 0u) << "content the service holds is not sent again";
    for (const auto& [name, n] : uploads) EXPECT_EQ(n, 1) << name;
    EXPECT_EQ(uploads.size(), expected.size() - 1);
    expectNoBodyAfterConfirmation();
    // Every upload carried the whole file as its body, announced by its metadata.
    for (const auto& r : fake->requests(Host::Upload)) {
        if (r.kind != "upload") continue;
        EXPECT_EQ(r.param("umode"), std::optional<std::string>("nomultipart"));
        EXPECT_FALSE(r.param("cphash").has_value());
        EXPECT_EQ(r.header("KMd5"), expected[std::filesystem::path(r.path).filename().string()]);
    }

    EXPECT_EQ(mostTotal, static_cast<std::int64_t>(expected.size()));
    EXPECT_EQ(last.remaining, 0);
    EXPECT_EQ(platform::Application::shared().applicationIconBadgeNumber(), 0);
    EXPECT_TRUE(uploadCacheEmpty());
}

TEST_F(CameraUploadEndToEndTest, FaultsCostRetriesButNeverADoubleOrALostFile) {
    // A smaller roll keeps the run within the suite's time limit on a busy machine.
    addCameraRoll(24);
    // Server errors, dropped connections and replies cut short, each a few times.
    fake->addFault(Fault{.host = Host::Upload, .kind = "upload", .times = 4, .status = 500});
    fake->addFault(Fault{.host = Host::Upload, .kind = "cphash", .times = 3, .status = 500, .body = ""});
    fake->addFault(Fault{.host = Host::Upload, .kind = "cphash", .times = 3, .drop = true});
    fake->addFault(Fault{.host = Host::Upload, .kind = "upload", .times = 2, .drop = true});
    // Bodies stored, then the connection closed before any byte of the reply.
    fake->addFault(Fault{.host = Host::Upload, .kind = "upload", .times = 2, .dropAfterServing = true});
    fake->addFault(
        Fault{.host = Host::Upload, .kind = "upload", .times = 2, .passThrough = false, .dropAfterBytes = 20});

    std::atomic<int> logouts{0};
    auto logout = platform::NotificationCenter::defaultCenter().addObserver(
        "LogOutUserNotification", [&](const platform::Notification&) { ++logouts; });

    switchOn();
    // Part way, the account is full: the run stops and says so.
    ASSERT_TRUE(runUntil([&] { return uploadsByName().size() >= 10; }));
    fake->setAccountFull(testsupport::kUser, true);
    ASSERT_TRUE(runUntil([&] { return UploadQueueStats::sharedStats().AccountIsFull(); }));
    const auto stoppedAt = fake->requests(Host::Upload).size();
    runUntil([] { return false; }, std::chrono::milliseconds(300));
    auto s = uploader->snapshot();
    EXPECT_EQ(s.uploads, 0u);
    EXPECT_LE(fake->requests(Host::Upload).size(), stoppedAt + 2) << "nothing new starts while the account is full";

    // The user makes room and taps the strip.
    fake->setAccountFull(testsupport::kUser, false);
    UploadQueueStats::sharedStats().retryUploads();

    // Once the credentials are refused: the user is logged out.
    fake->unauthorizedAfter(0);
    ASSERT_TRUE(runUntil([&] { return logouts.load() > 0; }));
    fake->unauthorizedAfter(-1);
    // The application's logout and login again: the engines forget their rows, the
    // camera roll is scanned again and content already stored costs only a pre-check.
    uploader->performHardReset();
    ChecksumQueue::sharedQueue().performHardReset();
    runUntil([] { return !ChecksumQueue::sharedQueue().running(); });
    ChecksumQueue::sharedQueue().performHardReset();
    UploadQueueStats::sharedStats().retryUploads();

    ASSERT_TRUE(runUntil([&] { return finished(); }, std::chrono::seconds(90))) << describe();
    expectStoredOnce();
    // A body whose reply was cut after the service stored it is confirmed by a pre-check,
    // never sent again.
    expectNoBodyAfterConfirmation();
    EXPECT_TRUE(uploadCacheEmpty());
    std::map<int, int> statuses;
    for (const auto& r : fake->requests(Host::Upload)) ++statuses[r.status];
    EXPECT_GE(statuses[500], 7) << "the injected faults were met";
    EXPECT_GE(statuses[0], 5);
    EXPECT_GE(statuses[507], 1);
}

// The camera's counter comes round: after a completed run, a new photo is saved under
// the name of an uploaded one. It is a photo of its own: it reaches the service under a
// name of its own ("<stem> (<8 characters of its identifier>)<.ext>", since the plain
// path belongs to the uploaded photo), and the uploaded photo keeps its content there.
TEST_F(CameraUploadEndToEndTest, PhotoSavedUnderAnUploadedPhotosNameIsUploadedToo) {
    addCameraRoll(6);
    switchOn();
    ASSERT_TRUE(runUntil([&] { return finished(); })) << describe();
    const auto firstUploads = uploadsByName();

    std::string bytes(5000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 31 + 7) % 251);
    const std::string md5 = testsupport::md5Hex(bytes);
    ASSERT_TRUE(testsupport::writeFile(roll + "/IMG_0003.JPG", bytes));  // written over the old file
    platform::PhotoLibrary::notifyChanged();                             // as the library does when files come and go

    std::string stored;  // the new photo's path on the service
    auto arrived = [&] {
        for (const auto& n : fake->list(kFolder))
            if (n.current() && n.current()->md5 == md5) stored = n.kfsPath;
        return !stored.empty() && uploaderIdle();
    };
    ASSERT_TRUE(runUntil(arrived)) << describe();

    const auto name = std::filesystem::path(stored).filename().string();
    EXPECT_TRUE(name.size() == std::string("IMG_0003 (12345678).JPG").size() && name.rfind("IMG_0003 (", 0) == 0 &&
                name.substr(18) == ").JPG")
        << name;
    EXPECT_EQ(fake->content(stored), std::optional<std::string>(bytes));
    expected[name] = md5;
    expectStoredOnce();  // the uploaded IMG_0003.JPG too, with its first content only

    // The body went to the service once, in full; nothing else was sent again.
    int bodies = 0;
    for (const auto& r : fake->requests(Host::Upload))
        if (r.kind == "upload" && r.formFileMd5 == md5 && r.formFileSize == std::int64_t(bytes.size()) &&
            (r.status == 200 || r.status == 201))
            ++bodies;
    EXPECT_EQ(bodies, 1);
    auto uploads = uploadsByName();
    EXPECT_EQ(uploads[name], 1);
    uploads.erase(name);
    EXPECT_EQ(uploads, firstUploads);
    EXPECT_TRUE(uploadCacheEmpty());
}

// The program's end: with a request held by the service and files still to copy, the
// engines stop and end their threads (a hang here fails the test by its time limit), and
// work handed to them afterwards neither runs nor keeps its caller waiting.
TEST_F(CameraUploadEndToEndTest, ShutdownEndsTheEnginesMidRunAndNothingWaitsForThemAfterwards) {
    addCameraRoll(20);
    fake->addFault(Fault{.host = Host::Upload, .hold = true});
    switchOn();
    ASSERT_TRUE(runUntil([&] { return fake->heldCount() >= 1; }));

    shutdownCameraUpload();
    bool ran = false;
    ChecksumQueue::sharedQueue().queue().sync([&] { ran = true; });
    uploader->onStoreQueue([&] { ran = true; });
    if (auto ctx = ChecksumQueue::sharedQueue().GetContext()) ctx->performAndWait([&] { ran = true; });
    UploadQueueStats::sharedStats().retryUploads();
    UploadQueueStats::sharedStats().drainStageCalls();
    EXPECT_FALSE(ran);
    fake->release();
    runUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(uploadsByName().size(), 0u) << "nothing is sent after the end";
}

}  // namespace
