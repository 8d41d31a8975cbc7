// The kavlo program driven on its standard input: six photos taken with the camera into
// a folder while the service answers uploads only after two minutes, the program killed
// (SIGKILL) and started again on the same sandbox: all six photos reach the service.
#include <chrono>
#include <thread>

#include "KavloProgramTest.h"
#include "support/Photos.h"

namespace {

using namespace std::chrono_literals;

class KavloCameraPhotoRestartTest : public KavloProgramTest {
protected:
    void SetUp() override {
        startServiceWithLaptopDocuments();
        if (HasFatalFailure()) return;
        testsupport::writeFile(dir.file("snap.jpg"), testsupport::makeJpeg(std::nullopt));
    }

    // The camera photos the service holds in the laptop's drive C.
    std::size_t photosStored() const {
        std::size_t n = 0;
        for (const auto& node : fake.list("/demouser/Laptop/C")) {
            if (node.kind != fakeservice::NodeKind::File || node.name.rfind("IphoneImage", 0) != 0) continue;
            auto content = fake.content(node.kfsPath);
            n += content && content->size() > 2 && content->substr(0, 2) == "\xFF\xD8";
        }
        return n;
    }

    // Runs the program until `done` holds (or it ends, or the time is up), then kills it.
    bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        bool held = false;
        while (!(held = done()) && !ended() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        killProgram();
        return held;
    }
};

TEST_F(KavloCameraPhotoRestartTest, SixCameraPhotosSurviveAKillWhileUploadsAreHeld) {
    // As `kavlo-fakeservice --upload-delay 120000` does.
    const int delay = fake.addFault({.host = fakeservice::Host::Upload, .kind = "upload", .delay = 120s});
    std::string commands = kLogInAndOpenLaptopDrive + "expect Documents\n";
    for (int i = 0; i < 6; ++i)
        commands += fmt::format("tap R1\nalert \"Upload from camera\"\ncamera '{}'\n", dir.file("snap.jpg"));
    commands += "expect \"IphoneImage(5).jpg\"\nshow\n";
    for (int i = 0; i < 120; ++i) commands += "wait 1\n";
    start(commands, true);
    // Killed once the sixth photo shows and the first upload is held by the service.
    EXPECT_TRUE(runUntil(
        [&] {
            return drawnSoFar().find("> show") != std::string::npos && fake.inFlight(fakeservice::Host::Upload) > 0;
        },
        60s))
        << drawnSoFar();
    EXPECT_EQ(photosStored(), 0u);

    // Started again on the same sandbox, the service answering at once.
    fake.removeFault(delay);
    std::string waits;
    for (int i = 0; i < 120; ++i) waits += "wait 1\n";
    start(waits, true);
    EXPECT_TRUE(runUntil([&] { return photosStored() == 6; }, 55s)) << photosStored() << " of 6 photos stored\n"
                                                                    << drawnSoFar();
}

}  // namespace
