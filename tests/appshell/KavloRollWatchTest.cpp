// The kavlo program watches its camera-roll folder as a phone's library announces its
// changes: a photo added, one written over and one renamed while the program runs are
// uploaded within seconds, with no command.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "KavloProgramTest.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class KavloRollWatchTest : public KavloProgramTest {
protected:
    void SetUp() override {
        startService();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(fake.writeConfig(dir.file("config.json")));
        fs::create_directories(dir.file("roll"));
    }

    static std::string content(const std::string& seed, std::size_t size) {
        std::string bytes(size, '\0');
        auto x = static_cast<std::uint32_t>(std::hash<std::string>{}(seed));
        for (auto& c : bytes) {
            x = x * 1664525u + 1013904223u;
            c = static_cast<char>(x >> 24);
        }
        return bytes;
    }

    // The MD5s the service holds in "Camera uploads" folders.
    std::set<std::string> storedContents() const {
        std::set<std::string> out;
        std::function<void(const std::string&)> walk = [&](const std::string& path) {
            for (const auto& n : fake.list(path)) {
                if (n.kind != fakeservice::NodeKind::File)
                    walk(n.kfsPath);
                else if (n.current() && fs::path(n.kfsPath).parent_path().filename() == "Camera uploads")
                    out.insert(n.current()->md5);
            }
        };
        walk("/demouser");
        return out;
    }

    bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (done()) return true;
            if (ended()) return done();
            std::this_thread::sleep_for(20ms);
        }
        return done();
    }
};

TEST_F(KavloRollWatchTest, PhotosAddedWrittenOverAndRenamedWhileItRunsAreUploadedWithNoCommand) {
    const std::string first = content("first", 300 * 1000), second = content("second", 200 * 1000);
    ASSERT_TRUE(testsupport::writeFile(dir.file("roll") + "/IMG_0001.JPG", first));
    ASSERT_TRUE(testsupport::writeFile(dir.file("roll") + "/IMG_0002.JPG", second));
    std::string script =
        "type \"Email or mobile\" demouser\ntype Password demopass\ntap \"Log In\"\n"
        "tap \"Turn on camera upload\"\n";
    for (int i = 0; i < 90; ++i) script += "wait 1\n";
    start(script);
    ASSERT_TRUE(waitUntil([&] { return storedContents().size() == 2; }, 60s)) << drawnSoFar();

    // Added, written in pieces as a camera writes it.
    const std::string added = content("added", 400 * 1000);
    {
        std::ofstream out(dir.file("roll") + "/IMG_0003.JPG", std::ios::binary);
        for (std::size_t at = 0; at < added.size(); at += 100 * 1000) {
            out.write(added.data() + at, 100 * 1000);
            out.flush();
            std::this_thread::sleep_for(50ms);
        }
    }
    ASSERT_TRUE(waitUntil([&] { return storedContents().count(fakeservice::md5Hex(added)) > 0; }, 20s)) << drawnSoFar();

    // Written over in place.
    const std::string over = content("over", 250 * 1000);
    ASSERT_TRUE(testsupport::writeFile(dir.file("roll") + "/IMG_0001.JPG", over));
    ASSERT_TRUE(waitUntil([&] { return storedContents().count(fakeservice::md5Hex(over)) > 0; }, 20s)) << drawnSoFar();

    // Renamed into place from a name the library does not take.
    const std::string renamed = content("renamed", 150 * 1000);
    ASSERT_TRUE(testsupport::writeFile(dir.file("roll") + "/IMG_0004.part", renamed));
    fs::rename(dir.file("roll") + "/IMG_0004.part", dir.file("roll") + "/IMG_0004.JPG");
    ASSERT_TRUE(waitUntil([&] { return storedContents().count(fakeservice::md5Hex(renamed)) > 0; }, 20s))
        << drawnSoFar();

    // Nothing half written went up.
    for (const auto& r : fake.requests(fakeservice::Host::Upload)) {
        if (r.kind == "upload" && fs::path(r.path).filename() == "IMG_0003.JPG") {
            EXPECT_EQ(r.formFileMd5, fakeservice::md5Hex(added));
        }
    }
    EXPECT_EQ(fake.bodiesAfterConfirmation().size(), 0u);
    killProgram();
}

// A large video copied into the roll in pieces while camera upload is on: the strip says
// "Up to date!" only once the whole video is on the service, in one copy under its name.
TEST_F(KavloRollWatchTest, AVideoCopiedInPiecesEndsUpToDateWithOneWholeCopy) {
    const std::string video = content("video", 8 * 1000 * 1000);
    const std::string path = dir.file("roll") + "/MOV_0001.MOV";
    start(
        "type \"Email or mobile\" demouser\ntype Password demopass\ntap \"Log In\"\n"
        "tap \"Turn on camera upload\"\nwait 5\nexpect -t 120 \"Up to date!\"\n");
    // Opened once the program runs (it must not inherit the writer's descriptor), as
    // camera upload comes on; the copy goes on, a piece every half second.
    std::ofstream out(path, std::ios::binary);
    const std::size_t piece = 500 * 1000;
    out.write(video.data(), piece);
    out.flush();
    for (std::size_t at = piece; at < video.size(); at += piece) {
        std::this_thread::sleep_for(500ms);
        out.write(video.data() + at, static_cast<std::streamsize>(std::min(piece, video.size() - at)));
        out.flush();
    }
    out.close();
    ASSERT_TRUE(waitUntil([&] { return ended(); }, 100s)) << drawnSoFar();
    EXPECT_EQ(errors.find("did not show"), std::string::npos) << errors;
    EXPECT_EQ(storedContents(), std::set<std::string>{fakeservice::md5Hex(video)});
    for (const auto& r : fake.requests(fakeservice::Host::Upload)) {
        if (r.kind != "upload" && r.kind != "cphash") continue;
        EXPECT_EQ(fs::path(r.path).filename().string(), "MOV_0001.MOV");
        EXPECT_EQ(r.header("KMd5"), fakeservice::md5Hex(video)) << r.kind << " of part of the video";
    }
}

}  // namespace
