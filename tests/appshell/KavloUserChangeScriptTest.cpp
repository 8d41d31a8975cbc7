// The kavlo program end to end: demouser opens a document whose download the service
// holds and logs out through the menu; the download is let go while the login screen is
// up, or once demouser2 has signed in. Nothing of demouser's document reaches the login
// screen, demouser2's screens or the download cache.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "KavloProgramTest.h"

namespace {

constexpr const char* kDocument = "Minutes of the first user's meeting.\n";

class KavloUserChangeScriptTest : public KavloProgramTest {
protected:
    void SetUp() override {
        startService();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(fake.addAccount("demouser2", "demopass2"));
        fakeservice::addSecondDemoTree(fake, "demouser2");
        fake.addDevice("/demouser/Laptop", "PC");
        fake.addMountPoint("/demouser/Laptop/C");
        fakeservice::FileSpec spec;
        spec.content = kDocument;
        ASSERT_FALSE(fake.addFile("/demouser/Laptop/C/minutes.txt", spec).empty());
        ASSERT_TRUE(fake.writeConfig(dir.file("config.json")));
    }
    // Whether a file below the program's home holds the document.
    bool homeHoldsTheDocument() const {
        namespace fs = std::filesystem;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(dir.file("home"), ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (!it->is_regular_file(ec)) continue;
            std::ifstream in(it->path(), std::ios::binary);
            std::stringstream s;
            s << in.rdbuf();
            if (s.str().find(kDocument) != std::string::npos) return true;
        }
        return false;
    }

    // Runs the script; the held download is let go while the script waits at "wait 3".
    void runLettingGoAtTheWait(const std::string& script) {
        fake.addFault({.host = fakeservice::Host::Download, .kind = "bin", .times = 1, .hold = true});
        start(kLogInAndOpenLaptopDrive + script);
        ASSERT_FALSE(HasFatalFailure());
        releaseHeldAfter("> wait 3");
    }
    // Nothing of demouser's after demouser2's login.
    void expectNothingOfTheFirstUserAfterTheSwitch() {
        const auto second = output.find("> tap \"Log In\"", output.find("demouser2"));
        ASSERT_NE(second, std::string::npos) << output << errors;
        const auto afterSwitch = output.substr(second);
        // demouser2 starts where a first login starts, and finds its own devices.
        EXPECT_NE(after("tap \"Log In\"", 2).find("Turn on camera upload"), std::string::npos) << afterSwitch;
        EXPECT_NE(after("expect Tablet").find("[r0.0] Tablet"), std::string::npos) << afterSwitch;
        for (const char* first : {"minutes.txt", "Minutes of the first user", "Laptop", "[done] Done"})
            EXPECT_EQ(afterSwitch.find(first), std::string::npos) << first << "\n" << afterSwitch;
        EXPECT_FALSE(homeHoldsTheDocument());
        // demouser's document went out once, with demouser's own credentials.
        for (const auto& r : fake.requests())
            EXPECT_FALSE(r.user == "demouser2" && r.path.find("/demouser/") != std::string::npos) << r.path;
    }
};

TEST_F(KavloUserChangeScriptTest, ADownloadLetGoWhileTheLoginScreenIsUpShowsNothingOfTheFirstUser) {
    runLettingGoAtTheWait(R"(tap minutes.txt
menu
tap Logout
expect "Log In"
wait 3
expect "Log In"
type "Email or mobile" demouser2
type Password demopass2
tap "Log In"
expect "Turn on camera upload"
menu
tap Backup
expect Tablet
show
quit
)");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(exitCode, 0) << output << errors;
    // The signed-out app kept its login screen, with nothing of the document over it.
    const auto loggedOut = after("wait 3") + after("expect \"Log In\"", 2);
    for (const char* first : {"minutes.txt", "Minutes of the first user", "[done] Done"})
        EXPECT_EQ(loggedOut.find(first), std::string::npos) << first << "\n" << loggedOut;
    expectNothingOfTheFirstUserAfterTheSwitch();
}

TEST_F(KavloUserChangeScriptTest, ADownloadHeldAcrossALogoutAndAnotherUsersLoginShowsNothingOfTheFirstUser) {
    // The download is let go once demouser2's devices show.
    runLettingGoAtTheWait(R"(tap minutes.txt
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
wait 3
show
quit
)");
    ASSERT_FALSE(HasFatalFailure());
    expectNothingOfTheFirstUserAfterTheSwitch();
}

}  // namespace
