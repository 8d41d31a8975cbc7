// The kavlo program end to end: a script against the fake service signs in, browses
// every screen of the menu and a folder, and a second start on the same sandbox signs
// in by itself; camera upload sends a photo added to the camera roll; a file handed
// over with `open` is uploaded into the folder the person chooses (also a shared folder
// chosen through "Shared folders"); a person sends the app to the background and back,
// logs out and signs in as another user.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "KavloProgramTest.h"
#include "support/Photos.h"
#include "support/TestEnv.h"

namespace {

class KavloScriptTest : public KavloProgramTest {
protected:
    void SetUp() override {
        startService();
        if (HasFatalFailure()) return;
        fake.addDevice("/demouser/Laptop", "PC");
        fake.addMountPoint("/demouser/Laptop/C");
        fake.addFolder("/demouser/Laptop/C/Documents");
        fake.addDevice("/demouser/Office PC", "PC");
        fake.shareFolder("/demouser/Laptop/C/Documents", {}, "Documents");
        ASSERT_TRUE(fake.writeConfig(dir.file("config.json")));
    }
};

TEST_F(KavloScriptTest, SignsInBrowsesTheMenuAndSignsInAgainAtTheNextStart) {
    ASSERT_EQ(run(R"(expect "Log In"
type "Email or mobile" demouser
type Password wrongpass
tap "Log In"
expect "Please try again"
alert Ok
type Password demopass
tap "Log In"
expect "Turn on camera upload"
menu
tap Backup
expect Laptop
expect "Office PC"
tap Laptop
expect "[r0.0] C"
tap r0.0
expect Documents
back
expect "Laptop"
expect "[r0.0] C"
back
expect "Office PC"
menu
tap "Sync folder"
menu
tap Archive
menu
tap "Shared folders"
expect "Documents  Your shared folder. no members"
menu
tap Trash
menu
tap Settings
expect Username demouser Usage "Local cache used" "Clear cache" AutoLogin
menu
tap "Camera Upload"
expect "Turn on camera upload"
quit
)"),
              0)
        << output << errors;

    ASSERT_EQ(run("menu\ntap Backup\nexpect Laptop\n"), 0) << output;
    EXPECT_EQ(output.find("Log In"), std::string::npos) << output;
}

// One program at a time on a sandbox: a second start while the first runs ends at once
// with status 2 and a message naming the folder; the first keeps it for its whole life,
// and once it is killed (SIGKILL, no clean end) the folder is free again.
TEST_F(KavloScriptTest, ASecondProgramOnTheSameSandboxEndsAtOnce) {
    std::string holding = "expect \"Log In\"\n";
    for (int i = 0; i < 60; ++i) holding += "wait 1\n";
    start(holding);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (drawnSoFar().find("Log In") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(drawnSoFar().find("Log In"), std::string::npos);

    // The second program's script, output and errors are files of its own: the first
    // still reads and writes the usual ones.
    testsupport::writeFile(dir.file("second.txt"), "expect \"Log In\"\n");
    auto second = [&] {
        const auto cmd = fmt::format(
            "KAVLO_LOG=off KAVLO_CameraRollPath='{}' '{}' --home '{}' --config '{}' --script '{}' > '{}' 2> '{}'",
            dir.file("roll"), kavloProgram(), dir.file("home"), dir.file("config.json"), dir.file("second.txt"),
            dir.file("second.out"), dir.file("second.err"));
        const int status = std::system(cmd.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(second(), 2);
    const std::string refused = testsupport::readFile(dir.file("second.err"));
    EXPECT_NE(refused.find(dir.file("home")), std::string::npos) << refused;
    EXPECT_NE(refused.find("in use"), std::string::npos) << refused;
    EXPECT_EQ(testsupport::readFile(dir.file("second.out")), "") << "the second program drew nothing";
    EXPECT_FALSE(ended()) << "the first program runs on";

    killProgram();
    EXPECT_EQ(second(), 0) << testsupport::readFile(dir.file("second.err"));
}

TEST_F(KavloScriptTest, CameraUploadSendsAPhotoAddedToTheCameraRoll) {
    auto photo = testsupport::makeJpeg(std::nullopt);
    ASSERT_TRUE(testsupport::writeFile(dir.file("beach.jpg"), photo));
    // The upload waits until the status has been seen with the file in it.
    int held = fake.addFault({.host = fakeservice::Host::Upload, .kind = "upload", .times = 1, .hold = true});
    std::thread releaser([&] {
        if (!fake.waitForHeld(1, std::chrono::seconds(60))) return;
        // The strip's own text, not the echo of the command that waits for it.
        for (int i = 0;
             i < 600 && testsupport::readFile(dir.file("out.txt")).find("Uploading: 1 left") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        fake.release();
    });
    int status = run(fmt::format(R"(type "Email or mobile" demouser
type Password demopass
tap "Log In"
expect "Turn on camera upload"
tap "Turn on camera upload"
expect "Up to date!"
photo "{}"
expect "1 left"
expect "Up to date!"
)",
                                 dir.file("beach.jpg")));
    releaser.join();
    fake.removeFault(held);
    ASSERT_EQ(status, 0) << output;

    // The photo is in a folder of the phone's device on the service.
    std::vector<std::string> found;
    std::function<void(const std::string&)> walk = [&](const std::string& path) {
        for (const auto& n : fake.list(path)) {
            if (n.kind == fakeservice::NodeKind::File && n.name == "beach.jpg") found.push_back(n.kfsPath);
            if (n.kind != fakeservice::NodeKind::File) walk(n.kfsPath);
        }
    };
    walk("/demouser");
    ASSERT_EQ(found.size(), 1u) << output;
    EXPECT_EQ(fake.content(found[0]), photo);
}

TEST_F(KavloScriptTest, OpenHandsAFileOverAndUploadsItIntoTheChosenFolder) {
    ASSERT_TRUE(testsupport::writeFile(dir.file("report.pdf"), "quarterly"));
    ASSERT_EQ(run(fmt::format(R"(expect "Log In"
type "Email or mobile" demouser
type Password demopass
tap "Log In"
expect "Turn on camera upload"
open {}
expect "Choose upload location" "Special folders" "Your computers"
tap Laptop
tap C
tap Documents
tap "Upload here"
expect -t 10 report.pdf
wait 3
quit
)",
                              dir.file("report.pdf"))),
              0)
        << output << errors;
    EXPECT_EQ(fake.content("/demouser/Laptop/C/Documents/report.pdf"), std::optional<std::string>("quarterly"));
}

TEST_F(KavloScriptTest, OpenUploadsIntoASharedFolderChosenThroughSharedFolders) {
    ASSERT_TRUE(testsupport::writeFile(dir.file("notes.txt"), "shared notes"));
    ASSERT_EQ(run(fmt::format(R"(expect "Log In"
type "Email or mobile" demouser
type Password demopass
tap "Log In"
expect "Turn on camera upload"
menu
tap "Shared folders"
expect "Documents  Your shared folder. no members"
open {}
expect "Choose upload location"
tap "Shared folders"
expect "Choose destination folder"
tap Documents
expect "Upload here"
tap "Upload here"
expect -t 10 notes.txt
wait 3
quit
)",
                              dir.file("notes.txt"))),
              0)
        << output << errors;
    EXPECT_EQ(fake.content("/demouser/Laptop/C/Documents/notes.txt"), std::optional<std::string>("shared notes"));
}

TEST_F(KavloScriptTest, AnotherUserAfterALogoutSeesNoneOfTheFirstUsersFiles) {
    ASSERT_TRUE(fake.addAccount("demouser2", "demopass2"));
    fakeservice::addSecondDemoTree(fake, "demouser2");
    ASSERT_EQ(run(R"(type "Email or mobile" demouser
type Password demopass
tap "Log In"
expect "Turn on camera upload"
background
foreground
fetch
menu
tap Backup
expect Laptop "Office PC"
tap status
menu
tap Logout
expect "Log In"
type "Email or mobile" demouser2
type Password demopass2
tap "Log In"
expect "Turn on camera upload"
menu
tap Backup
expect Tablet
menu
tap "Sync folder"
expect ideas.txt
menu
tap Settings
expect demouser2
quit
)"),
              0)
        << output << errors;
    EXPECT_NE(output.find("Background fetch: no data."), std::string::npos) << output;
    // Nothing of the first account shows once the second has signed in.
    const auto second = output.find("demouser2");
    ASSERT_NE(second, std::string::npos);
    for (const char* first : {"Laptop", "Office PC", "todo.txt", "shopping.txt"})
        EXPECT_EQ(output.find(first, second), std::string::npos) << first << "\n" << output.substr(second);
}

}  // namespace
