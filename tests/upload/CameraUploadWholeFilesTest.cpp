// Camera upload takes only whole files: photos and videos copied into the roll folder
// while camera upload runs, through the real folder watcher, reach the service once and
// whole under their own names; and content the service has confirmed is never sent again
// as a body, even when two photos of the roll share it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "CameraUploadFixture.h"
#include "upload/AssetUtil.h"
#include "upload/UploadQueueStats.h"
#include "viewcontrollers/UploadQueueProgressView.h"

using namespace kavlo;
using fakeservice::Host;

namespace {

namespace fs = std::filesystem;

class CameraUploadWholeFilesTest : public testsupport::CameraUploadFixture {
protected:
    void SetUp() override {
        CameraUploadFixture::SetUp();
        statusToken = platform::NotificationCenter::defaultCenter().addObserver(
            kAutoUploadQueueChanged, [this](const platform::Notification& n) {
                std::lock_guard lock(statusMu);
                status = AutoUploadStatusInfo::fromUserInfo(n.userInfo);
            });
    }
    void TearDown() override {
        for (auto& t : writers)
            if (t.joinable()) t.join();
        platform::PhotoLibrary::stopWatching();
        platform::PhotoLibrary::setSettleTime(platform::PhotoLibrary::kSettleTime);
        CameraUploadFixture::TearDown();
        statusToken.reset();
    }

    // The strip's text for the last status posted.
    std::string stripText() {
        if (!strip) strip = UploadQueueProgressView::initWithFrame(ui::Rect(0, 0, 320, 60), true);
        AutoUploadStatusInfo s;
        {
            std::lock_guard lock(statusMu);
            s = status;
        }
        strip->setRefusedCount(static_cast<std::int64_t>(UploadQueueStats::sharedStats().refusedFiles().size()));
        strip->update(s.remaining, s.remainingbytes, s.total, s.totalbytes, 0, 0, s.checking, s.accountfull,
                      s.accountlocked, s.enabled, s.starting, s.nowifi, s.freespaceproblem, s.nonetworkconnection);
        return strip->remainingText()->text();
    }

    static std::string content(const std::string& name, std::size_t size) {
        std::string bytes(size, '\0');
        std::uint32_t x = static_cast<std::uint32_t>(std::hash<std::string>{}(name));
        for (auto& c : bytes) {
            x = x * 1664525u + 1013904223u;
            c = static_cast<char>(x >> 24);
        }
        return bytes;
    }

    // Writes the file in `pieces` pieces with `gap` between them, kept open throughout,
    // as a copy into the folder does.
    void writeInPieces(const std::string& name, std::size_t size, int pieces, std::chrono::milliseconds gap) {
        const std::string bytes = content(name, size);
        expected[name] = testsupport::md5Hex(bytes);
        writers.emplace_back([path = roll + "/" + name, bytes, pieces, gap] {
            std::ofstream out(path, std::ios::binary);
            const std::size_t piece = bytes.size() / static_cast<std::size_t>(pieces) + 1;
            for (std::size_t at = 0; at < bytes.size(); at += piece) {
                if (at > 0) std::this_thread::sleep_for(gap);
                out.write(bytes.data() + at, static_cast<std::streamsize>(std::min(piece, bytes.size() - at)));
                out.flush();
            }
        });
    }

    // Writes the first half and closes the file; `gap` later appends the rest.
    void writeThenAppend(const std::string& name, std::size_t size, std::chrono::milliseconds gap) {
        const std::string bytes = content(name, size);
        expected[name] = testsupport::md5Hex(bytes);
        writers.emplace_back([path = roll + "/" + name, bytes, gap] {
            const std::size_t half = bytes.size() / 2;
            { std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(half)); }
            std::this_thread::sleep_for(gap);
            std::ofstream(path, std::ios::binary | std::ios::app)
                .write(bytes.data() + half, static_cast<std::streamsize>(bytes.size() - half));
        });
    }

    bool stored(const std::string& name) const {
        auto n = fake->node(std::string(kFolder) + "/" + name);
        return n && n->current() && n->current()->md5 == expected.at(name);
    }

    bool writersDone() {
        for (auto& t : writers)
            if (t.joinable()) t.join();
        return true;
    }

    // What the service got: no request for a file carried other content than the whole
    // file, and the camera-upload folder holds exactly the files of the roll.
    void expectOnlyWholeContent() {
        for (const auto& r : fake->requests(Host::Upload)) {
            if (r.kind != "upload" && r.kind != "cphash") continue;
            const auto name = fs::path(r.path).filename().string();
            ASSERT_TRUE(expected.count(name)) << "a file under another name: " << name;
            EXPECT_EQ(r.header("KMd5"), expected[name]) << r.kind << " of part of " << name;
            if (r.kind == "upload") {
                EXPECT_EQ(r.formFileMd5, expected[name]) << name;
            }
        }
        std::set<std::string> names;
        for (const auto& n : fake->list(kFolder)) names.insert(fs::path(n.kfsPath).filename().string());
        std::set<std::string> want;
        for (const auto& [name, md5] : expected) want.insert(name);
        EXPECT_EQ(names, want);
        expectStoredOnce();
    }

    std::vector<std::thread> writers;
    std::shared_ptr<UploadQueueProgressView> strip;
    std::mutex statusMu;
    AutoUploadStatusInfo status;
    platform::NotificationCenter::Token statusToken;
};

// Photos written in pieces with short and long pauses (up to one longer than the settle
// time and a whole upload together), and a video closed and then appended to a second
// later: each is taken once it is whole, never before.
TEST_F(CameraUploadWholeFilesTest, FilesCopiedIntoTheRollInPiecesAreUploadedOnceWhole) {
    addAsset("IMG_0001.JPG", 4000);  // already there
    switchOn();
    ASSERT_TRUE(runUntil([&] { return finished(); })) << describe();
    platform::PhotoLibrary::startWatching();

    using std::chrono::milliseconds;
    writeInPieces("IMG_0888.JPG", 300 * 1000, 10, milliseconds(100));
    writeInPieces("IMG_0889.JPG", 300 * 1000, 10, milliseconds(300));
    writeInPieces("IMG_0890.JPG", 200 * 1000, 8, milliseconds(1000));
    writeInPieces("IMG_0891.JPG", 200 * 1000, 4, milliseconds(3000));
    // A pause long enough for a whole upload in between.
    writeInPieces("IMG_0893.JPG", 200 * 1000, 3, milliseconds(6000));
    writeThenAppend("MOV_0892.MOV", 600 * 1000, milliseconds(1000));

    ASSERT_TRUE(runUntil([&] { return writersDone() && finished(); }, std::chrono::seconds(90))) << describe();
    expectOnlyWholeContent();
    expectNoBodyAfterConfirmation();
}

// A video recorded for 90 s (appended to every 0.5 s) while a photo is renamed into
// another folder of the roll 30 s in, with every time a tenth of that (the settle time
// too): the photo is stored within a few settle times, while the recording goes on, and
// the strip never says "Up to date!" while the video waits; the video goes once, whole,
// after its close, and nothing half written reaches the service.
TEST_F(CameraUploadWholeFilesTest, ARecordingHoldsBackOnlyItselfAndGoesWholeAfterItsClose) {
    using namespace std::chrono_literals;
    const auto scale = [](auto t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t) / 10; };
    platform::PhotoLibrary::setSettleTime(scale(platform::PhotoLibrary::kSettleTime));
    addAsset("IMG_0001.JPG", 4000);
    switchOn();
    ASSERT_TRUE(runUntil([&] { return finished(); })) << describe();
    platform::PhotoLibrary::startWatching();

    fs::create_directories(roll + "/100APPLE");
    fs::create_directories(roll + "/101APPLE");
    const std::string video = content("VID_0002.MOV", 180 * 8192);
    expected["VID_0002.MOV"] = testsupport::md5Hex(video);
    std::atomic<bool> closed{false};
    writers.emplace_back([&, path = roll + "/100APPLE/VID_0002.MOV", piece = scale(500ms)] {
        std::ofstream out(path, std::ios::binary);
        for (std::size_t at = 0; at < video.size(); at += 8192) {
            out.write(video.data() + at, 8192);
            out.flush();
            std::this_thread::sleep_for(piece);
        }
        out.close();
        closed = true;
    });
    std::this_thread::sleep_for(scale(30s));
    const std::string photo = content("IMG_0002.JPG", 30 * 1000);
    expected["IMG_0002.JPG"] = testsupport::md5Hex(photo);
    ASSERT_TRUE(testsupport::writeFile(roll + "/101APPLE/.IMG_0002.tmp", photo));
    fs::rename(roll + "/101APPLE/.IMG_0002.tmp", roll + "/101APPLE/IMG_0002.JPG");
    const auto renamed = std::chrono::steady_clock::now();
    ASSERT_TRUE(runUntil([&] { return stored("IMG_0002.JPG"); }, 30s)) << describe();
    EXPECT_FALSE(closed.load()) << "the photo waited for the recording";
    EXPECT_LT(std::chrono::steady_clock::now() - renamed, 10 * platform::PhotoLibrary::settleTime());
    // The video waits, counted as such.
    while (!closed) {
        ASSERT_TRUE(runUntil([] { return true; }));
        if (closed) break;
        EXPECT_FALSE(stored("VID_0002.MOV")) << "taken before its close";
        EXPECT_NE(stripText(), "Up to date!") << "while the video waits";
        std::this_thread::sleep_for(scale(1s));
    }
    ASSERT_TRUE(writersDone());
    ASSERT_TRUE(runUntil([&] { return finished(); }, 60s)) << describe();
    expectOnlyWholeContent();
    expectNoBodyAfterConfirmation();
}

// A file that changes after it was listed is not taken as it was: its copy is thrown
// away and the file is taken again as it is now (here without a watcher, so the change
// comes between the listing and the copy).
TEST_F(CameraUploadWholeFilesTest, AFileChangedAfterItWasListedIsTakenAgainAsItIsNow) {
    addCameraRoll(3);
    auto listed = platform::AssetsLibrary::create();
    platform::Semaphore done;
    platform::AssetPtr asset;
    listed->enumerateGroups(
        platform::AssetsGroup::kGroupSavedPhotos,
        [&](const platform::GroupPtr& g, bool*) {
            if (!g) return done.signal();
            g->enumerateAssets(false, [&](const platform::AssetPtr& a, std::size_t, bool*) {
                if (a->info().filename == "IMG_0001.JPG") asset = a;
            });
        },
        [&](const platform::Error&) { done.signal(); });
    done.wait();
    ASSERT_TRUE(asset);
    const std::string grown = content("IMG_0001.JPG", 9000);
    ASSERT_TRUE(testsupport::writeFile(roll + "/IMG_0001.JPG", grown));
    expected["IMG_0001.JPG"] = testsupport::md5Hex(grown);
    // The copy of the asset as listed fails: the file is no longer that asset.
    auto copy = AssetUtil::StreamAsset(*asset->defaultRepresentation(), platform::Sandbox::caches() + "/copy");
    EXPECT_FALSE(copy.ok);
    ASSERT_TRUE(copy.error);
    EXPECT_EQ(copy.error->code, platform::kAssetsLibraryAssetChanged);

    switchOn();
    ASSERT_TRUE(runUntil([&] { return finished(); })) << describe();
    expectOnlyWholeContent();
}

// Two photos of the same content whose pre-checks both find nothing: one body goes, and
// the second photo, pre-checked again once the first is confirmed, is copied by hash.
TEST_F(CameraUploadWholeFilesTest, TheSecondOfTwoPhotosOfOneContentIsStoredByHash) {
    const std::string bytes = addAsset("IMG_0100.JPG", 40 * 1000);
    ASSERT_TRUE(testsupport::writeFile(roll + "/IMG_0101.JPG", bytes));
    expected["IMG_0101.JPG"] = expected["IMG_0100.JPG"];
    // Both pre-checks are answered before either upload starts.
    const int hold = fake->addFault(fakeservice::Fault{.host = Host::Upload, .kind = "cphash", .hold = true});
    switchOn();
    ASSERT_TRUE(fake->waitForHeld(2, std::chrono::seconds(30))) << describe();
    fake->removeFault(hold);
    fake->release();
    ASSERT_TRUE(runUntil([&] { return finished(); })) << describe();
    expectStoredOnce();
    const auto uploads = uploadsByName();
    int bodies = 0;
    for (const auto& [name, n] : uploads) bodies += n;
    EXPECT_EQ(bodies, 1) << "one body for the content";
    expectNoBodyAfterConfirmation();
}

}  // namespace
