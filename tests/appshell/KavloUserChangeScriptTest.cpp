// The kavlo program end to end: demouser opens a document whose download the service
// holds, logs out, and demouser2 signs in before the download is let go. Nothing of
// demouser's document reaches demouser2's screens or the download cache.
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
};

TEST_F(KavloUserChangeScriptTest, ADownloadHeldAcrossALogoutAndAnotherUsersLoginShowsNothingOfTheFirstUser) {
    fake.addFault({.host = fakeservice::Host::Download, .kind = "bin", .times = 1, .hold = true});
    start(kLogInAndOpenLaptopDrive + R"(tap minutes.txt
menu
tap Logout
expect "Log In"
type "Email or mobile" demouser2
type Password demopass2
tap "Log In"
expect Tablet
wait 3
show
quit
)");
    ASSERT_FALSE(HasFatalFailure());
    // The download is let go once demouser2's devices show.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (drawnSoFar().find("> wait 3") == std::string::npos && !ended() &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(fake.heldCount(), 1u) << drawnSoFar();
    fake.release();
    while (!ended() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!ended()) killProgram();

    const auto second = output.find("> tap \"Log In\"", output.find("demouser2"));
    ASSERT_NE(second, std::string::npos) << output << errors;
    const auto afterSwitch = output.substr(second);
    EXPECT_NE(afterSwitch.find("Tablet"), std::string::npos) << afterSwitch;
    for (const char* first : {"minutes.txt", "Minutes of the first user", "Laptop", "[done] Done"})
        EXPECT_EQ(afterSwitch.find(first), std::string::npos) << first << "\n" << afterSwitch;
    EXPECT_FALSE(homeHoldsTheDocument());
    // demouser's document went out once, with demouser's own credentials.
    for (const auto& r : fake.requests())
        EXPECT_FALSE(r.user == "demouser2" && r.path.find("/demouser/") != std::string::npos) << r.path;
}

}  // namespace
