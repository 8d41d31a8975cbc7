// The kavlo program end to end with names the service's XML must escape: a person
// creates a folder under such a name in Sync, uploads a file of such a name into it,
// opens it, sends its link, shares the folder, searches for it, deletes both to the Trash
// and restores them. The service's own listing then holds exactly that folder with that
// file, and every request named them as the person did.
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "KavloProgramTest.h"

namespace {

// A word of a kavlo script that reads as exactly `text`.
std::string word(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

constexpr const char* kSync = "/demouser/Kavlo/Sync";

struct Name {
    const char* label;
    const char* name;  // of the folder
    const char* file;
};

class KavloNamesScriptTest : public KavloProgramTest, public ::testing::WithParamInterface<Name> {
protected:
    void SetUp() override {
        startService();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(fake.writeConfig(dir.file("config.json")));
    }
};

TEST_P(KavloNamesScriptTest, AFolderAndAFileReachTheServiceAndComeBackUnderTheUsersName) {
    const std::string name = GetParam().name;
    const std::string file = GetParam().file;
    const std::string content = "Notes of " + name + "\n";  // 14 bytes and the name
    ASSERT_TRUE(testsupport::writeFile(dir.file("hand-over/" + file), content));
    const std::string size = std::to_string(content.size()) + " Bytes";
    const std::string N = word(name), F = word(file);
    // The preview draws the text without the blanks at its end.
    std::string shown = content;
    while (!shown.empty() && (shown.back() == '\n' || shown.back() == ' ')) shown.pop_back();

    ASSERT_EQ(run(fmt::format(R"(type "Email or mobile" demouser
type Password demopass
tap "Log In"
expect "Turn on camera upload"
menu
tap "Sync folder"
tap R1
alert "Create Folder"
type f1 {N}
alert Ok
expect {N}
open {path}
expect "Choose upload location"
tap "Sync folder"
tap {N}
tap "Upload here"
expect -t 20 {uploaded}
tap {F}
expect {content}
tap Done
swipe {F} right
tap "Send link"
expect "A file has been shared with you"
tap Send
swipe {F} right
tap "Soft delete"
alert Delete
menu
tap Trash
expect {F}
swipe {F} right
tap Restore
menu
tap "Sync folder"
expect {uploaded}
back
swipe {N} right
tap Share
expect -t 10 newFolderShare
back
menu
tap "Sync folder"
swipe {N} right
tap "Soft delete"
alert Delete
menu
tap Trash
expect {N}
swipe {N} right
tap Restore
menu
tap "Sync folder"
tap {N}
expect {uploaded}
type Search {F}
return Search
expect {found} {F}
quit
)",
                              fmt::arg("N", N), fmt::arg("F", F), fmt::arg("path", word(dir.file("hand-over/" + file))),
                              fmt::arg("uploaded", word(file + "  " + size)), fmt::arg("content", word(shown)),
                              fmt::arg("found", word("Search result: " + file)))),
              0)
        << output << errors;

    // The service holds the one folder, under the person's name, with the one file.
    auto sync = fake.list(kSync);
    ASSERT_EQ(sync.size(), 1u) << output;
    EXPECT_EQ(sync[0].name, name);
    EXPECT_EQ(sync[0].kind, fakeservice::NodeKind::Folder);
    EXPECT_FALSE(sync[0].inTrash);
    EXPECT_FALSE(sync[0].shareUuid.empty()) << "the folder shared is this one";
    auto inside = fake.list(std::string(kSync) + "/" + name);
    ASSERT_EQ(inside.size(), 1u);
    EXPECT_EQ(inside[0].name, file);
    EXPECT_FALSE(inside[0].inTrash);
    EXPECT_FALSE(inside[0].publicUri.empty()) << "the link sent is this file's";
    EXPECT_EQ(fake.content(std::string(kSync) + "/" + name + "/" + file), content);

    // Every request below Sync named the folder or its file exactly; each action reached
    // its own item.
    const std::string folderPath = "/kfs" + std::string(kSync) + "/" + name;
    const std::string filePath = folderPath + "/" + file;
    std::map<std::string, std::vector<std::string>> byKind;
    for (const auto& r : fake.requests()) {
        std::string path = r.path;
        if (path.size() > 1 && path.back() == '/') path.pop_back();
        if (path.rfind("/kfs" + std::string(kSync) + "/", 0) != 0) continue;
        EXPECT_TRUE(path == folderPath || path == filePath) << r.kind << " " << r.path;
        byKind[r.kind].push_back(path);
    }
    const std::pair<const char*, std::string> acted[] = {
        {"mkDir", folderPath}, {"upload", filePath}, {"bin", filePath},     {"enableShare", filePath},
        {"dl", filePath},      {"rs", filePath},     {"dlDir", folderPath}, {"rsDir", folderPath},
    };
    for (const auto& [kind, path] : acted) {
        ASSERT_FALSE(byKind[kind].empty()) << kind;
        for (const auto& p : byKind[kind]) EXPECT_EQ(p, path) << kind;
    }
    bool searched = false;
    for (const auto& r : fake.requests(fakeservice::Host::FileSystem))
        if (r.kind == "search") searched = r.param("search") == std::optional<std::string>(file);
    EXPECT_TRUE(searched);
    // The rows and titles the person saw: the name, never its escaped form (the link's
    // mail is HTML, where escaping belongs).
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("[r") == std::string::npos && line.find("header-") == std::string::npos) continue;
        for (const std::string escaped : {"&quot;", "&apos;", "&amp;", "&lt;", "&gt;", "&#233;"}) {
            if (name.find(escaped) == std::string::npos) {
                EXPECT_EQ(line.find(escaped), std::string::npos) << line;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, KavloNamesScriptTest,
    ::testing::Values(Name{"QuotesAndApostrophe", "He said \"hi\" it's", "q\"uote.txt"},
                      Name{"Apostrophe", "it's", "it's.txt"}, Name{"Ampersand", "a&b", "a&b.txt"},
                      Name{"AngleBrackets", "<b>", "<b>.txt"}, Name{"BeyondAscii", "caf\xC3\xA9", "caf\xC3\xA9.txt"},
                      Name{"AReferenceAsText", "caf&#233;", "caf&#233;.txt"},
                      Name{"Backslash", "back\\slash", "a\\b.txt"},
                      Name{"EveryEscapeAndABackslash", "100% #1 ?x=y+z \\back", "50% #2 ?a=b+c \\.txt"},
                      Name{"SpacesAtBothEnds", " both ends ", " both ends .txt"}),
    [](const ::testing::TestParamInfo<Name>& info) { return std::string(info.param.label); });

}  // namespace
