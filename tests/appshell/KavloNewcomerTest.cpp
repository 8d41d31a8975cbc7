// kavlo as a newcomer meets it with only the README: the README's table and the help
// name the same commands, the help fits 80 columns and names the README's variables,
// what keeps kavlo from starting is said at start (status 2), a row opens its drawer
// with the help's default swipe, an overlay is gone when its command returns, a piece
// that several texts hold is refused, and the client's console lines stay off the
// drawing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "Commands.h"
#include "KavloProgramTest.h"
#include "platform/ui/TextRenderer.h"
#include "support/TestEnv.h"

#ifndef KAVLO_SOURCE_DIR
#error "the tests need the project's folder"
#endif

namespace {

std::string readme() {
    return testsupport::readFile(std::string(KAVLO_SOURCE_DIR) + "/README.md");
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The commands the README's table names: the first word of each `...` in the first
// cell of the rows after "| command |".
std::set<std::string> readmeCommands() {
    std::set<std::string> names;
    bool inTable = false;
    for (const auto& line : linesOf(readme())) {
        if (line.rfind("| command |", 0) == 0) {
            inTable = true;
            continue;
        }
        if (!inTable) continue;
        if (line.rfind("|", 0) != 0) break;
        const auto cell = line.substr(1, line.find(" |", 1));
        static const std::regex code("`([a-z]+)[^`]*`");
        for (std::sregex_iterator it(cell.begin(), cell.end(), code), end; it != end; ++it) names.insert((*it)[1]);
    }
    return names;
}

TEST(KavloCommandTable, TheReadmesTableNamesTheCommandsOfTheTable) {
    std::set<std::string> table;
    for (const auto& c : kavloapp::Commands::table()) table.insert(c.name);
    const auto listed = readmeCommands();
    ASSERT_FALSE(listed.empty()) << "no command table in the README";
    EXPECT_EQ(listed, table);
    // The help lists each, in the table's order, within 80 columns.
    const auto help = kavloapp::Commands::help();
    std::size_t at = 0;
    for (const auto& c : kavloapp::Commands::table()) {
        at = help.find(std::string("  ") + c.usage, at);
        EXPECT_NE(at, std::string::npos) << c.usage << "\n" << help;
    }
    for (const auto& line : linesOf(help)) EXPECT_LE(ui::displayWidth(line), 80u) << line;
}

TEST(KavloCommandTable, AnAddressIsPrintedWithItsTokensMasked) {
    const struct {
        const char* opened;
        const char* printed;
    } cases[] = {
        {"http://127.0.0.1:5/web/photos/?token=abc123", "http://127.0.0.1:5/web/photos/?token=***"},
        {"https://x.test/a?lang=en&authToken=s%2Fecret&b=2#top", "https://x.test/a?lang=en&authToken=***&b=2#top"},
        {"https://x.test/terms/brand", "https://x.test/terms/brand"},
        {"https://x.test/a?token=&q=1", "https://x.test/a?token=&q=1"},
        // Addresses within a text (a mail's body, a log line), each masked.
        {"Open <http://h:1/share/edit?uuid=u&AUTHTOKEN=k9> or http://h:1/p?token=a b.",
         "Open <http://h:1/share/edit?uuid=u&AUTHTOKEN=***> or http://h:1/p?token=*** b."},
        {"GET /kfs/u/a%3Ftoken=x?mode=stream", "GET /kfs/u/a%3Ftoken=x?mode=stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(kavloapp::maskedAddress(c.opened), c.printed);
}

// kavlo started with its own arguments and environment, without a service.
class KavloStartTest : public ::testing::Test {
protected:
    int runKavlo(const std::string& prefix, const std::string& arguments) {
        testsupport::writeFile(dir.file("script.txt"), "quit\n");
        const auto program = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "kavlo").string();
        auto cmd = fmt::format("env -u KAVLO_HOME -u KAVLO_CONFIG {} '{}' {} > '{}' 2> '{}' < /dev/null", prefix,
                               program, arguments, dir.file("out.txt"), dir.file("err.txt"));
        int status = std::system(cmd.c_str());
        output = testsupport::readFile(dir.file("out.txt"));
        errors = testsupport::readFile(dir.file("err.txt"));
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    testsupport::TempDir dir;
    std::string output, errors;
};

TEST_F(KavloStartTest, HelpFitsEightyColumnsAndNamesEveryVariableOfTheReadme) {
    ASSERT_EQ(runKavlo("", "--help"), 0) << errors;
    for (const auto& line : linesOf(output)) EXPECT_LE(ui::displayWidth(line), 80u) << line;
    const auto text = readme();
    static const std::regex variable("`(KAVLO_[A-Za-z_]*[A-Za-z])");
    std::set<std::string> variables;
    for (std::sregex_iterator it(text.begin(), text.end(), variable), end; it != end; ++it) variables.insert((*it)[1]);
    ASSERT_TRUE(variables.count("KAVLO_HOME")) << "the README names KAVLO_HOME";
    // A script's own variable is in that script's help.
    const std::map<std::string, std::pair<std::string, std::string>> ofScripts = {
        {"KAVLO_JOBS", {"scripts/run.sh", "KAVLO_JOBS, else"}},
        {"KAVLO_TEST_BUILD_DIR", {"scripts/simulate.sh", "# KAVLO_TEST_BUILD_DIR, relative"}},
    };
    for (const auto& v : variables)
        if (const auto script = ofScripts.find(v); script != ofScripts.end())
            EXPECT_NE(testsupport::readFile(std::string(KAVLO_SOURCE_DIR) + "/" + script->second.first)
                          .find(script->second.second),
                      std::string::npos)
                << script->second.first << " --help names " << v;
        else
            EXPECT_NE(output.find(v), std::string::npos) << v << " is not in --help";
}

TEST_F(KavloStartTest, WhatKeepsItFromStartingIsSaidAtStartWithStatusTwo) {
    ASSERT_TRUE(testsupport::writeFile(dir.file("not-a-folder"), "a file\n"));
    ASSERT_TRUE(
        testsupport::writeFile(dir.file("broken.json"), "{\n  \"FileSystemBaseUrl\": \"http://127.0.0.1:1\",\n  \n"));
    ASSERT_TRUE(testsupport::writeFile(dir.file("list.json"), "[\"FileSystemBaseUrl\"]\n"));
    const struct {
        const char* what;
        std::string arguments;
        std::vector<std::string> said;
    } cases[] = {
        {"a sandbox that cannot be written",
         "--home '" + dir.file("not-a-folder/home") + "'",
         {"cannot write to the sandbox folder " + dir.file("not-a-folder/home"), "--home DIR or KAVLO_HOME"}},
        {"a configuration that is not JSON",
         "--home '" + dir.file("home") + "' --config '" + dir.file("broken.json") + "'",
         {"the configuration file " + dir.file("broken.json") + " is not valid JSON", "line 4"}},
        {"a configuration that is no object",
         "--home '" + dir.file("home") + "' --config '" + dir.file("list.json") + "'",
         {"the configuration file " + dir.file("list.json") + " holds no JSON object"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(runKavlo("", c.arguments + " --script '" + dir.file("script.txt") + "'"), 2) << output << errors;
        for (const auto& piece : c.said) EXPECT_NE(errors.find(piece), std::string::npos) << errors;
        EXPECT_EQ(output, "");  // nothing was drawn
    }
}

TEST_F(KavloStartTest, KavloHomeIsTheSandboxWhenNoHomeIsGiven) {
    ASSERT_EQ(
        runKavlo("KAVLO_LOG=off KAVLO_HOME='" + dir.file("chosen") + "'", "--script '" + dir.file("script.txt") + "'"),
        0)
        << errors;
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("chosen/Documents")));
    // --home wins over it.
    ASSERT_EQ(runKavlo("KAVLO_LOG=off KAVLO_HOME='" + dir.file("chosen2") + "'",
                       "--home '" + dir.file("given") + "' --script '" + dir.file("script.txt") + "'"),
              0)
        << errors;
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("given/Documents")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("chosen2")));
}

class KavloNewcomerTest : public KavloProgramTest {
protected:
    void SetUp() override { startServiceWithLaptopDocuments(); }
};

TEST_F(KavloNewcomerTest, ARowOpensWithTheDefaultSwipeAndTheOverlayIsGoneWhenTheCommandReturns) {
    ASSERT_EQ(run(kLogInAndOpenLaptopDrive + R"(tap Documents
expect readme.txt
swipe readme.txt
tap "Soft delete"
alert Delete
show
)"),
              0)
        << output << errors;
    EXPECT_EQ(errors, "");
    // The help's default swipe opened the drawer.
    EXPECT_NE(after("swipe readme.txt").find("Soft delete"), std::string::npos) << after("swipe readme.txt");
    // The delete's overlay ("Deleting...", then its end) was gone before the command returned.
    const auto deleted = after("alert Delete");
    EXPECT_EQ(deleted.find("Deleting"), std::string::npos) << deleted;
    EXPECT_EQ(deleted.find("readme.txt"), std::string::npos) << deleted;
    EXPECT_NE(deleted.find("notes.txt"), std::string::npos) << deleted;
    // The client's console lines (the login's status code) are not in the drawing.
    EXPECT_EQ(output.find("Login status code"), std::string::npos) << output;
}

TEST_F(KavloNewcomerTest, APieceOfSeveralTextsIsRefusedAndNamesThem) {
    EXPECT_EQ(run("tap e\n"), 1) << output << errors;
    EXPECT_NE(errors.find("line 1: tap e: \"e\" is in several texts: "), std::string::npos) << errors;
    EXPECT_NE(errors.find("name one by its label or whole text"), std::string::npos) << errors;
}

TEST_F(KavloNewcomerTest, AManualUploadShowsItsRowWhileItGoesOnAndTheFirstQuitWarns) {
    ASSERT_TRUE(testsupport::writeFile(dir.file("big.bin"), std::string(std::size_t{1} << 20, 'x')));
    // The upload's body stops after its first bytes until the program has ended.
    const int held =
        fake.addFault({.host = fakeservice::Host::Upload, .kind = "upload", .holdAfterBodyBytes = 64 * 1024});
    ASSERT_NO_FATAL_FAILURE(startFed(fmt::format(R"(type "Email or mobile" demouser
type Password demopass
tap "Log In"
expect "Turn on camera upload"
open '{}'
expect "Choose upload location"
tap Laptop
tap C
tap Documents
tap "Upload here"
)",
                                                 dir.file("big.bin"))));
    // The quits come while its body is going out.
    ASSERT_TRUE(waitUntil([&] { return fake.heldCount() == 1; })) << drawnSoFar();
    ASSERT_TRUE(feed("quit\nquit\n"));
    endFeed();
    ASSERT_TRUE(waitUntil([&] { return ended(); }));
    fake.release();
    fake.removeFault(held);
    ASSERT_EQ(exitCode, 0) << output << errors;
    // The command returned with the folder drawn, the new file's row in it.
    const auto uploading = after("tap \"Upload here\"");
    EXPECT_NE(uploading.find("notes.txt"), std::string::npos) << uploading;
    EXPECT_NE(uploading.find("big.bin"), std::string::npos) << uploading;
    // The first quit said the file was still uploading and what leaving does to it; the
    // second left.
    EXPECT_NE(after("quit").find("\"big.bin\" is still uploading and starts over at the next start; quit again to "
                                 "leave now, which stops it."),
              std::string::npos)
        << output;
    EXPECT_EQ(after("quit", 2), "");
}

TEST_F(KavloNewcomerTest, TheConsoleLinesGoToTheLogWhenItIsOn) {
    testsupport::writeFile(dir.file("script.txt"), R"(type "Email or mobile" demouser
type Password demopass
tap "Log In"
expect "Turn on camera upload"
)");
    const auto cmd = fmt::format(
        "KAVLO_LOG=on KAVLO_CameraRollPath='{}' '{}' --home '{}' --config '{}' --script '{}' > '{}' 2> '{}'",
        dir.file("roll"), kavloProgram(), dir.file("home"), dir.file("config.json"), dir.file("script.txt"),
        dir.file("out.txt"), dir.file("err.txt"));
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testsupport::readFile(dir.file("err.txt"));
    EXPECT_EQ(testsupport::readFile(dir.file("out.txt")).find("Login status code: 200"), std::string::npos);
    EXPECT_NE(testsupport::readFile(dir.file("err.txt")).find("Login status code: 200"), std::string::npos);
}

}  // namespace
