// The kavlo program against the demo account: a command waits for what the screen on
// display waits for and nothing else (a download of a screen left behind goes on), a
// piece of a name that rows beyond the fold also hold is refused with them, an access
// token is drawn masked on a web page, and the run commands tell their options.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "KavloProgramTest.h"
#include "platform/ui/TextRenderer.h"
#include "support/TestEnv.h"

#ifndef KAVLO_SOURCE_DIR
#error "the tests need the project's folder"
#endif

namespace {

using fakeservice::Host;

const std::string kSignIn = R"(type "Email or mobile" demouser
type Password demopass
tap "Log In"
expect "Turn on camera upload"
)";

class KavloWaitingScriptTest : public KavloProgramTest {
protected:
    void SetUp() override {
        startService();
        if (HasFatalFailure()) return;
        fakeservice::addDemoTree(fake, "demouser");
        ASSERT_TRUE(fake.writeConfig(dir.file("config.json")));
    }

    // Whether the service has answered a request of the path (or is it still at it).
    bool answered(const std::string& piece) const {
        for (const auto& r : fake.requests())
            if (r.path.find(piece) != std::string::npos) return true;
        return false;
    }
};

TEST_F(KavloWaitingScriptTest, CommandsGoOnWhileADownloadOfAScreenLeftBehindIsHeld) {
    // The service sits on the document's download far longer than the commands after
    // its tap take, unless each of them waited for it as long as a command may.
    fake.addFault({.host = Host::Download,
                   .path = "/kfs/demouser/Laptop/C/Documents/readme.txt*",
                   .delay = std::chrono::seconds(20)});
    start(kLogInAndOpenLaptopDrive + R"(tap Documents
tap readme.txt
back
tap Music
type Search song
menu
tap "Sync folder"
menu
tap Logout
type "Email or mobile" demouser2
wait 600
)");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (drawnSoFar().find("> wait 600") == std::string::npos && !ended() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Every command before the wait has returned: the download is still under way.
    ASSERT_NE(drawnSoFar().find("> wait 600"), std::string::npos) << drawnSoFar() << errors;
    EXPECT_GE(fake.inFlight(Host::Download), 1u);
    EXPECT_FALSE(answered("readme.txt")) << "the commands waited for the held download";
    killProgram();

    // The tapped list shows the download's progress; each later screen is drawn whole.
    const struct {
        const char* command;
        int nth;  // of the script's lines that read so
        const char* shown;
    } drawn[] = {
        {"tap readme.txt", 1, "Tap to cancel"}, {"back", 1, "Music"},
        {"tap Music", 1, "summer song.mp3"},    {"type Search song", 1, "[song]"},
        {"menu", 2, "Camera Upload"},           {"tap \"Sync folder\"", 1, "todo.txt"},
        {"tap Logout", 1, "<Log In>"},          {"type \"Email or mobile\" demouser2", 1, "[demouser2]"},
    };
    for (const auto& d : drawn)
        EXPECT_NE(after(d.command, d.nth).find(d.shown), std::string::npos) << d.command << ":\n"
                                                                            << after(d.command, d.nth);
}

TEST_F(KavloWaitingScriptTest, APieceThatRowsBeyondTheFoldHoldIsRefusedWithThem) {
    EXPECT_EQ(run(kSignIn + R"(menu
tap Backup
tap "Office PC"
tap C
tap Scans
tap scan-1100.txt
expect "scan 100"
tap Done
scroll top
tap scan-11
)"),
              1)
        << output << errors;
    // A whole name opens its file, a piece that 21 rows hold opens none.
    EXPECT_NE(after("tap scan-1100.txt").find("scan-1100.txt"), std::string::npos) << output;
    EXPECT_NE(errors.find("tap scan-11: \"scan-11\" is in 21 texts: "), std::string::npos) << errors;
    EXPECT_NE(errors.find("\"scan-1100.txt  "), std::string::npos) << errors;
    EXPECT_NE(errors.find(" and 13 more; name one by its label or whole text"), std::string::npos) << errors;
}

TEST_F(KavloWaitingScriptTest, TheSharedOptionsPageIsDrawnWithItsTokenMasked) {
    ASSERT_EQ(run(kSignIn + R"(menu
tap "Shared folders"
swipe Projects
tap "Shared options"
expect "(web page"
quit
)"),
              0)
        << output << errors;
    const auto page = after("tap \"Shared options\"");
    EXPECT_NE(page.find("/share/edit?authToken=***&uuid="), std::string::npos) << page;
    ASSERT_FALSE(fake.tokens("demouser").empty());
    EXPECT_EQ(output.find(fake.tokens("demouser").back()), std::string::npos) << output;
    EXPECT_EQ(errors.find(fake.tokens("demouser").back()), std::string::npos) << errors;
}

// What a command printed and its status.
struct Printed {
    int status = -1;
    std::string out, err;
};

Printed runCommand(const testsupport::TempDir& dir, const std::string& command) {
    const auto cmd = fmt::format("{} > '{}' 2> '{}' < /dev/null", command, dir.file("out"), dir.file("err"));
    const int status = std::system(cmd.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testsupport::readFile(dir.file("out")),
            testsupport::readFile(dir.file("err"))};
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size();) {
        const auto nl = text.find('\n', at);
        out.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
        at = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
}

TEST(KavloRunCommands, TellTheirOptionsWithin80ColumnsAndRefuseAnUnknownOneAtOnce) {
    testsupport::TempDir dir;
    const auto service = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "kavlo-fakeservice").string();
    const std::string run = fmt::format("bash '{}/scripts/run.sh'", KAVLO_SOURCE_DIR);

    const auto serviceHelp = runCommand(dir, "'" + service + "' --help");
    EXPECT_EQ(serviceHelp.status, 0) << serviceHelp.err;
    EXPECT_NE(serviceHelp.out.find("--delay PATH MS"), std::string::npos) << serviceHelp.out;
    EXPECT_NE(serviceHelp.out.find("\"*\""), std::string::npos) << "how a path matches: " << serviceHelp.out;
    const auto runHelp = runCommand(dir, run + " --help");
    EXPECT_EQ(runHelp.status, 0) << runHelp.err;
    for (const auto* help : {&serviceHelp, &runHelp})
        for (const auto& line : linesOf(help->out)) EXPECT_LE(ui::displayWidth(line), 80u) << line;

    // Refused before anything starts: the usage, and no service banner.
    for (const auto& [command, refused] :
         {std::pair{run + " --bogus", "unknown option --bogus"}, std::pair{run + " --script", "--script needs a value"},
          std::pair{"'" + service + "' --bogus", "usage: kavlo-fakeservice"}}) {
        const auto p = runCommand(dir, command);
        EXPECT_EQ(p.status, 2) << command;
        EXPECT_NE(p.err.find(refused), std::string::npos) << command << ": " << p.err;
        EXPECT_NE(p.err.find("usage: "), std::string::npos) << command << ": " << p.err;
        EXPECT_EQ(p.out.find("Demo accounts"), std::string::npos) << command << ": " << p.out;
    }
}

}  // namespace
