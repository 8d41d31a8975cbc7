// Camera upload in the kavlo program, killed (SIGKILL) at three points of a roll's upload
// and started again on the same sandbox, the camera-upload switch left as it was: every
// photo reaches the service, no content the service confirmed is sent again, and the
// status strip says "Up to date!" only once the service holds the whole roll. A photo
// added after a completed run and a restart is uploaded too.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "KavloProgramTest.h"

namespace {

namespace fs = std::filesystem;
using fakeservice::Host;
using namespace std::chrono_literals;

constexpr const char* kUpToDate = "Up to date!";

class KavloCameraUploadRestartTest : public KavloProgramTest {
protected:
    void SetUp() override {
        startService();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(fake.writeConfig(dir.file("config.json")));
        // Photos large enough that a body the service stops reading part way is not all
        // in the sockets' buffers when the program dies (a few MB on loopback).
        for (int i = 1; i <= 5; ++i)
            expected[fmt::format("IMG_{:04}.JPG", i)] =
                writePhoto(dir.file("roll"), fmt::format("IMG_{:04}.JPG", i), 4000 * 1000 + 1000 * i);
    }

    // A file of its own content; answers its MD5.
    static std::string writePhoto(const std::string& folder, const std::string& name, std::size_t size) {
        std::string bytes(size, '\0');
        auto x = static_cast<std::uint32_t>(std::hash<std::string>{}(name));
        for (auto& c : bytes) {
            x = x * 1664525u + 1013904223u;
            c = static_cast<char>(x >> 24);
        }
        EXPECT_TRUE(testsupport::writeFile(folder + "/" + name, bytes));
        return fakeservice::md5Hex(bytes);
    }

    static std::string waits(int seconds) {
        std::string s;
        for (int i = 0; i < seconds; ++i) s += "wait 1\n";
        return s;
    }

    // How many photos of `expected` the service keeps in a "Camera uploads" folder with
    // their content.
    std::size_t storedCount() const {
        std::map<std::string, std::string> stored;
        std::function<void(const std::string&)> walk = [&](const std::string& path) {
            for (const auto& n : fake.list(path)) {
                if (n.kind != fakeservice::NodeKind::File)
                    walk(n.kfsPath);
                else if (n.current() && fs::path(n.kfsPath).parent_path().filename() == "Camera uploads")
                    stored[n.name] = n.current()->md5;
            }
        };
        walk("/demouser");
        std::size_t n = 0;
        for (const auto& [name, md5] : expected) n += stored.count(name) && stored[name] == md5;
        return n;
    }
    bool allStored() const { return storedCount() == expected.size(); }

    std::size_t confirmations() const {
        std::size_t n = 0;
        for (const auto& r : fake.requests(Host::Upload)) n += !r.confirmedMd5.empty();
        return n;
    }

    // The last screen the program drew.
    // The last whole drawing: what follows the last command, or, while that command
    // still runs (a `wait` draws when it ends), what followed the one before it.
    std::string lastDrawing() const {
        const std::string drawn = drawnSoFar();
        const auto at = drawn.rfind("\n> ");
        if (at == std::string::npos) return drawn;
        const auto lineEnd = drawn.find('\n', at + 1);
        if (lineEnd != std::string::npos && drawn.find("====", lineEnd) != std::string::npos)
            return drawn.substr(lineEnd + 1);
        const auto before = at == 0 ? std::string::npos : drawn.rfind("\n> ", at - 1);
        const auto from = before == std::string::npos ? 0 : drawn.find('\n', before + 1) + 1;
        return drawn.substr(from, at - from);
    }

    void launch(const std::string& script) {
        ++run_;
        seen_ = 0;
        start(script);
    }

    // Lets the program run until `done` holds, then kills it; answers whether `done` held
    // in time. Meanwhile every drawing that says "Up to date!" must come when the service
    // holds the whole roll (it is checked as soon as it is seen, so a late look can only
    // miss a fault, never invent one).
    bool watch(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        bool held = false;
        for (;;) {
            checkUpToDate();
            if (done()) {
                held = true;
                break;
            }
            if (ended() || std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(2ms);
        }
        killProgram();
        checkUpToDate();
        // What the dead program had sent is answered before the next start.
        fake.release();
        const auto quiet = std::chrono::steady_clock::now() + 5s;
        while ((fake.inFlight(Host::Upload) > 0 || fake.heldCount() > 0) && std::chrono::steady_clock::now() < quiet)
            std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(200ms);
        return held;
    }

    void checkUpToDate() {
        if (!strict_) return;
        const std::string drawn = drawnSoFar();
        for (auto at = drawn.find(kUpToDate, seen_); at != std::string::npos; at = drawn.find(kUpToDate, seen_)) {
            seen_ = at + std::strlen(kUpToDate);
            if (const auto n = storedCount(); n != expected.size() && flagged_ != run_) {
                flagged_ = run_;
                falseUpToDate_ += fmt::format(" [start {}: {} of {} stored]", run_, n, expected.size());
            }
        }
    }

    std::string sentAgain() const {
        std::string out;
        for (const auto& r : fake.requests(Host::Upload))
            if (r.afterConfirmation) out += " " + fs::path(r.path).filename().string();
        return out;
    }

    std::map<std::string, std::string> expected;  // name -> MD5
    bool strict_ = true;                          // the Up-to-date check is on
    std::string falseUpToDate_;

private:
    int run_ = 0, flagged_ = 0;  // flagged_: the start whose false "Up to date!" is noted
    std::size_t seen_ = 0;
};

TEST_F(KavloCameraUploadRestartTest, KilledThreeTimesMidRollEveryPhotoIsStoredOnce) {
    // First start: sign in and switch camera upload on; killed while the service holds
    // the third pre-check (the first two go through).
    fake.addFault({.host = Host::Upload, .kind = "cphash", .times = 2});
    fake.addFault({.host = Host::Upload, .kind = "cphash", .times = 1, .hold = true});
    launch(R"(type "Email or mobile" demouser
type Password demopass
tap "Log In"
tap "Turn on camera upload"
)" + waits(60));
    ASSERT_TRUE(watch([&] { return fake.heldCount() == 1; })) << output;

    // Started again: killed while the service reads an upload body.
    fake.addFault({.host = Host::Upload, .kind = "upload", .times = 1, .holdAfterBodyBytes = 64 * 1024});
    launch(waits(60));
    ASSERT_TRUE(watch([&] { return fake.heldCount() == 1; })) << "a start resumes the roll: " << storedCount() << " of "
                                                              << expected.size() << " stored;" << falseUpToDate_ << "\n"
                                                              << output;

    // Started again: killed as soon as the service has confirmed one more photo.
    const auto before = confirmations();
    launch(waits(60));
    ASSERT_TRUE(watch([&] { return confirmations() > before; }))
        << storedCount() << " of " << expected.size() << " stored;" << falseUpToDate_ << "\n"
        << output;

    // Started again: runs to the end, while the service closes the connection right
    // after storing two bodies (before any byte of its reply): the transport must not
    // send them again, the pre-check confirms them.
    fake.addFault({.host = Host::Upload, .kind = "upload", .times = 2, .dropAfterServing = true});
    launch(waits(60));
    EXPECT_TRUE(watch([&] { return allStored() && lastDrawing().find(kUpToDate) != std::string::npos; }, 60s))
        << storedCount() << " of " << expected.size() << " stored; last drawing:\n"
        << lastDrawing();
    EXPECT_TRUE(fake.bodiesAfterConfirmation().empty()) << "sent again after confirmation:" << sentAgain();
    EXPECT_EQ(falseUpToDate_, "") << "\"Up to date!\" while photos were missing";

    // After the completed run, a start and a photo added while the program runs.
    strict_ = false;
    const std::string added = "IMG_0100.JPG";
    expected[added] = writePhoto(dir.file("new"), added, 200 * 1000);
    launch(fmt::format("wait 2\nphoto \"{}/{}\"\n", dir.file("new"), added) + waits(60));
    EXPECT_TRUE(watch([&] {
        return allStored() && drawnSoFar().find("> photo") != std::string::npos &&
               lastDrawing().find(kUpToDate) != std::string::npos;
    })) << storedCount()
        << " of " << expected.size() << " stored\n"
        << output;
    EXPECT_TRUE(fake.bodiesAfterConfirmation().empty()) << "sent again after confirmation:" << sentAgain();
}

}  // namespace
