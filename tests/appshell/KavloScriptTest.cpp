// The kavlo program end to end: a script against the fake service signs in, browses
// every screen of the menu, and a second start on the same sandbox signs in by itself.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fmt/format.h>

#include "fakeservice/FakeService.h"
#include "support/TestEnv.h"

namespace fs = std::filesystem;

namespace {

std::string kavloProgram() { return (fs::read_symlink("/proc/self/exe").parent_path() / "kavlo").string(); }

class KavloScriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(kavloProgram())) << kavloProgram();
        ASSERT_TRUE(fake.start());
        ASSERT_TRUE(fake.addAccount("demouser", "demopass"));
        fake.addDevice("/demouser/Laptop", "PC");
        fake.addMountPoint("/demouser/Laptop/C");
        fake.addFolder("/demouser/Laptop/C/Documents");
        fake.addDevice("/demouser/Office PC", "PC");
        ASSERT_TRUE(fake.writeConfig(dir.file("config.json")));
    }
    void TearDown() override { fake.stop(); }

    // Runs kavlo on the script; answers its exit status and keeps its output.
    int run(const std::string& script) {
        testsupport::writeFile(dir.file("script.txt"), script);
        auto cmd = fmt::format("KAVLO_LOG=off '{}' --home '{}' --config '{}' --script '{}' > '{}' 2>&1", kavloProgram(),
                               dir.file("home"), dir.file("config.json"), dir.file("script.txt"), dir.file("out.txt"));
        int status = std::system(cmd.c_str());
        output = testsupport::readFile(dir.file("out.txt"));
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    testsupport::TempDir dir;
    fakeservice::FakeService fake;
    std::string output;
};

TEST_F(KavloScriptTest, SignsInBrowsesTheMenuAndSignsInAgainAtTheNextStart) {
    ASSERT_EQ(run(R"(expect "Log In"
type "Email or mobile" demouser
type c3 wrongpass
tap "Log In"
expect "Please try again"
alert Ok
clear c3
type c3 demopass
tap "Log In"
expect "Camera Upload"
menu
tap Backup
expect Laptop
expect "Office PC"
menu
tap "Sync folder"
menu
tap Archive
menu
tap "Shared folders"
expect "Shared folders come here."
menu
tap Trash
menu
tap Settings
expect "Settings come here."
menu
tap "Camera Upload"
expect "Turn on camera upload"
bogus command
tap "Nothing like this"
quit
)"),
              0)
        << output;
    EXPECT_NE(output.find("unknown command \"bogus\""), std::string::npos);
    EXPECT_NE(output.find("nothing on screen is called \"Nothing like this\""), std::string::npos);

    ASSERT_EQ(run("menu\ntap Backup\nexpect Laptop\n"), 0) << output;
    EXPECT_EQ(output.find("Log In"), std::string::npos) << output;
}

TEST_F(KavloScriptTest, AFailedExpectEndsTheScriptWithAnError) {
    EXPECT_EQ(run("expect \"A screen that is not there\"\ntype \"Email or mobile\" never-reached\n"), 1);
    EXPECT_EQ(output.find("never-reached"), std::string::npos);
}

}  // namespace
