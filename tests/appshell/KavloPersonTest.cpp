// kavlo as a person uses it, end to end against the fake service: a large folder
// scrolled to its last file, searches with a field that is emptied and typed again, the
// list's labels unchanged with the menu open, the Trash's next page reached below the
// fold, and scripts that fail ending with status 1 and the reason on standard error.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "KavloProgramTest.h"
#include "support/TestEnv.h"

namespace {

class KavloPersonTest : public KavloProgramTest {
protected:
    void SetUp() override {
        startService();
        if (HasFatalFailure()) return;
        fake.addDevice("/demouser/Laptop", "PC");
        fake.addDevice("/demouser/Office PC", "PC");
        fake.addFolder("/demouser/Office PC/C/Scans");
        for (int i = 1; i <= 120; ++i)
            ASSERT_FALSE(fake.addFile(fmt::format("/demouser/Office PC/C/Scans/scan-{}.txt", 1000 + i),
                                      fakeservice::FileSpec{fmt::format("scan {}\n", i)})
                             .empty());
        ASSERT_TRUE(fake.writeConfig(dir.file("config.json")));
    }

    // A script (or commands piped in) that fails at `line`: the run must end there with
    // status 1, the reason on standard error only, the last screen drawn after it.
    struct FailingCase {
        const char* what;
        std::string commands;
        bool piped;
        int line;
        std::string failing, reason;
    };
    void expectEndsAtTheFailingLine(const FailingCase& c) {
        SCOPED_TRACE(c.what);
        const std::string script = c.commands + "type \"Email or mobile\" never-reached\n";
        EXPECT_EQ(c.piped ? runPiped(script) : run(script), 1) << output << errors;
        EXPECT_NE(errors.find(fmt::format("line {}: {}: ", c.line, c.failing)), std::string::npos) << errors;
        EXPECT_NE(errors.find(c.reason), std::string::npos) << errors;
        EXPECT_EQ(output.find(c.reason), std::string::npos) << output;
        EXPECT_EQ(output.find("never-reached"), std::string::npos);
        EXPECT_NE(output.rfind("<Log In>"), std::string::npos);
        EXPECT_GT(output.rfind("<Log In>"), output.rfind("> " + c.failing));
    }

    // The queries of the searches the service received, in order.
    std::vector<std::string> searches() const {
        std::vector<std::string> out;
        for (const auto& r : fake.requests(fakeservice::Host::FileSystem))
            if (auto q = r.param("search")) out.push_back(*q);
        return out;
    }
};

const char* const kSignIn = R"(type "Email or mobile" demouser
type Password demopass
tap "Log In"
expect "Turn on camera upload"
)";

TEST_F(KavloPersonTest, BrowsesALargeFolderSearchesTwiceAndKeepsLabelsWithTheMenuOpen) {
    ASSERT_EQ(run(R"(type "Email or mobile" demo user
type "Email or mobile" demouser
type Password demopass
tap "Log In"
expect "Turn on camera upload"
menu
tap Backup
expect "Office PC" Laptop
tap "Office PC"
tap C
tap Scans
expect scan-1001.txt
tap scan-1120.txt
expect "scan 120"
tap Done
type Search scan-1120
return Search
expect "Search result: scan-1120"
back
clear Search
type Search scan-1007
return Search
expect "Search result: scan-1007"
back
scroll top
show
menu
quit
)"),
              0)
        << output << errors;
    EXPECT_EQ(errors, "");

    // Two words typed into a field are its text; typing again replaces them.
    EXPECT_NE(after("type \"Email or mobile\" demo user").find("[demo user]"), std::string::npos) << output;
    EXPECT_NE(after("type \"Email or mobile\" demouser").find("[demouser]"), std::string::npos) << output;

    // The 120th file lay below the fold: tapping it scrolled there and opened it.
    EXPECT_EQ(after("tap Scans").find("scan-1120.txt"), std::string::npos);
    EXPECT_NE(after("tap Scans").find("(more rows below)"), std::string::npos);
    EXPECT_NE(after("expect \"scan 120\"").find("[done] Done"), std::string::npos);

    // The second search sent its own query, not one added to the first.
    EXPECT_EQ(searches(), (std::vector<std::string>{"scan-1120", "scan-1007"}));
    EXPECT_NE(after("clear Search").find("Search: [Search_]"), std::string::npos);

    // With the menu open, the list keeps its labels; the menu's rows have their own.
    const auto closed = after("show"), open = after("menu", 2);
    for (const auto& row : {"[r0.0] scan-1001.txt", "[r0.1] scan-1002.txt", "[c1] Search: [scan-1007]"}) {
        EXPECT_NE(closed.find(row), std::string::npos) << row << "\n" << closed;
        EXPECT_NE(open.find(row), std::string::npos) << row << "\n" << open;
    }
    EXPECT_NE(open.find("[m0.3] Backup"), std::string::npos) << open;
    EXPECT_EQ(open.find("[r0.3] Backup"), std::string::npos) << open;
}

TEST_F(KavloPersonTest, TheTrashsNextPageIsReachedBelowTheFold) {
    for (int i = 0; i < 30; ++i) {
        fakeservice::FileSpec spec{"gone " + std::to_string(i)};
        spec.deleted = true;
        ASSERT_FALSE(fake.addFile(fmt::format("/demouser/Laptop/C/t{:02}.txt", i), spec).empty());
    }
    ASSERT_EQ(run(std::string(kSignIn) + R"(menu
tap Trash
expect t00.txt
tap "Load more..."
scroll bottom
expect t29.txt
swipe down
)"),
              0)
        << output << errors;
    EXPECT_EQ(after("tap Trash").find("t24.txt"), std::string::npos);  // the first page's end is below the fold
    EXPECT_NE(after("swipe down").find("(more rows below)"), std::string::npos);
    auto pages = fake.requests(fakeservice::Host::FileSystem);
    EXPECT_TRUE(std::any_of(pages.begin(), pages.end(), [](const auto& r) { return r.param("first") == "25"; }));
}

TEST_F(KavloPersonTest, AScriptEndsAtALineItCannotRun) {
    const FailingCase cases[] = {
        {"an unknown command", "show\nfrobnicate\n", false, 2, "frobnicate", "unknown command \"frobnicate\""},
        {"an argument too many", "tap Log In\n", true, 1, "tap Log In", "tap takes one argument"},
        {"an argument to a command that takes none", "back now\n", false, 1, "back now", "back takes no arguments"},
        {"a quote left open", "tap \"Log In\n", false, 1, "tap \"Log In", "a double quote is not closed"},
    };
    for (const auto& c : cases) expectEndsAtTheFailingLine(c);
}

TEST_F(KavloPersonTest, AScriptEndsAtACommandTheScreenOrTheRollRefuses) {
    ASSERT_TRUE(testsupport::writeFile(dir.file("notes.txt"), "not a photo\n"));
    std::filesystem::create_directories(dir.file("Pictures"));
    const FailingCase cases[] = {
        {"nothing to tap", "# a comment\n\ntap Nothing\nfrobnicate\n", false, 3, "tap Nothing",
         "nothing on screen is called \"Nothing\""},
        {"a missing expect", "expect -t 0.5 \"Log In\" \"A screen that is not there\"\n", false, 1,
         "expect -t 0.5 \"Log In\" \"A screen that is not there\"", "\"A screen that is not there\" did not show"},
        {"a missing expect, piped", "show\nexpect -t 0.5 Nowhere\n", true, 2, "expect -t 0.5 Nowhere",
         "\"Nowhere\" did not show within 0.5 s"},
        {"a text file as a photo", "photo '" + dir.file("notes.txt") + "'\n", false, 1,
         "photo '" + dir.file("notes.txt") + "'", "the camera roll takes only photos and videos"},
        {"a folder as a photo", "photo " + dir.file("Pictures") + "\n", true, 1, "photo " + dir.file("Pictures"),
         "is a folder"},
    };
    for (const auto& c : cases) expectEndsAtTheFailingLine(c);
    // Nothing was added to the camera roll.
    EXPECT_FALSE(std::filesystem::exists(dir.file("roll/notes.txt")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("roll/Pictures")));
}

}  // namespace
