// The kavlo program end to end: uploads under way when the person logs out through the menu
// go on once the same person signs in again, wherever the person is in the app.
#include <chrono>
#include <string>

#include "KavloProgramTest.h"

namespace {

class KavloSignInAgainScriptTest : public KavloProgramTest {
protected:
    void SetUp() override {
        startService();
        if (HasFatalFailure()) return;
        fake.addDevice("/demouser/Laptop", "PC");
        fake.addMountPoint("/demouser/Laptop/C");
        ASSERT_TRUE(fake.writeConfig(dir.file("config.json")));
    }
};

// Three files handed over into Sync while the service is slow to answer bodies, so two wait
// their turn. The person goes to Backup, logs out through the menu ("They go on when you
// log in again"), signs in again and stays where the login leaves them: all three are
// stored, each once, without the person opening Sync or leaving the app.
TEST_F(KavloSignInAgainScriptTest, UploadsWaitingTheirTurnGoOnAfterTheSameSignIn) {
    const std::string sync = "/demouser/Kavlo/Sync";
    std::string script = R"(type "Email or mobile" demouser
type Password demopass
tap "Log In"
expect "Turn on camera upload"
)";
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
        ASSERT_TRUE(testsupport::writeFile(dir.file(name), std::string(20000, name[0])));
        script += fmt::format(R"(open '{}'
expect "Choose upload location"
tap "Sync folder"
tap "Upload here"
)",
                              dir.file(name));
    }
    fake.addFault({.host = fakeservice::Host::Upload, .kind = "upload", .delay = std::chrono::milliseconds(3000)});
    ASSERT_NO_FATAL_FAILURE(startFed(script + R"(menu
tap Backup
expect Laptop
menu
tap Logout
expect "Log out?" "Uploading: a.bin, b.bin, c.bin. They go on"
alert "Log Out"
expect "Log In"
type "Email or mobile" demouser
type Password demopass
tap "Log In"
)"));
    const auto stored = [&] {
        for (const char* name : {"a.bin", "b.bin", "c.bin"})
            if (fake.content(sync + "/" + name) != std::string(20000, name[0])) return false;
        return true;
    };
    // Each body takes the service 3 s: well within a minute once the sign-in is back.
    ASSERT_TRUE(waitUntil([&] {
        return drawnSoFar().find("> tap \"Log In\"", drawnSoFar().find("alert \"Log Out\"")) != std::string::npos;
    })) << drawnSoFar();
    EXPECT_TRUE(waitUntil(stored)) << drawnSoFar();
    ASSERT_TRUE(feed("quit\n"));
    endFeed();
    ASSERT_TRUE(waitUntil([&] { return ended(); }));
    EXPECT_EQ(exitCode, 0) << output << errors;
    EXPECT_EQ(after("quit"), "") << "nothing left to upload";
    std::size_t bodies = 0;
    for (const auto& r : fake.requests(fakeservice::Host::Upload)) bodies += r.kind == "upload";
    EXPECT_EQ(bodies, 3u);
}

}  // namespace
