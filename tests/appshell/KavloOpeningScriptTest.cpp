// The kavlo program end to end: after signing in, a script opens a document in the
// preview, a photo in the photo browser and a song in the stream player, and closes
// each again, as a person at the terminal would.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>

#include "fakeservice/FakeService.h"
#include "support/Photos.h"
#include "support/TestEnv.h"

namespace fs = std::filesystem;

namespace {

class KavloOpeningScriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(program())) << program();
        ASSERT_TRUE(fake.start());
        ASSERT_TRUE(fake.addAccount("demouser", "demopass"));
        fake.addDevice("/demouser/Laptop", "PC");
        fake.addMountPoint("/demouser/Laptop/C");
        auto add = [&](const std::string& path, const std::string& content, const std::string& mime = "") {
            fakeservice::FileSpec spec;
            spec.content = content;
            spec.mime = mime;
            return !fake.addFile("/demouser/Laptop/C/" + path, spec).empty();
        };
        ASSERT_TRUE(add("Documents/readme.txt", "Welcome to Kavlocloud.\nYour files, everywhere.\n"));
        ASSERT_TRUE(add("Documents/notes.txt", "Shopping: milk, bread.\n"));
        auto jpeg = testsupport::makeJpeg(std::nullopt);
        ASSERT_FALSE(jpeg.empty());
        ASSERT_TRUE(add("Pictures/beach.jpg", jpeg, "image/jpeg"));
        ASSERT_TRUE(add("Pictures/sunset.jpg", jpeg + "sunset", "image/jpeg"));
        ASSERT_TRUE(add("Music/summer song.mp3", std::string(4096, 'm'), "audio/mpeg"));
        ASSERT_TRUE(fake.writeConfig(dir.file("config.json")));
    }
    void TearDown() override { fake.stop(); }

    static std::string program() { return (fs::read_symlink("/proc/self/exe").parent_path() / "kavlo").string(); }

    // Runs kavlo on the script; answers its exit status and keeps its output.
    int run(const std::string& script) {
        testsupport::writeFile(dir.file("script.txt"), script);
        auto cmd = fmt::format("KAVLO_LOG=off '{}' --home '{}' --config '{}' --script '{}' > '{}' 2>&1", program(),
                               dir.file("home"), dir.file("config.json"), dir.file("script.txt"), dir.file("out.txt"));
        int status = std::system(cmd.c_str());
        output = testsupport::readFile(dir.file("out.txt"));
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // What the program drew after the n-th (from 1) script line that reads `command`.
    std::string after(const std::string& command, int n = 1) const {
        std::size_t at = 0;
        for (int i = 0; i < n; ++i) {
            at = output.find("> " + command + "\n", at);
            if (at == std::string::npos) return "";
            at += command.size() + 3;
        }
        auto end = output.find("\n> ", at);
        return output.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }

    testsupport::TempDir dir;
    fakeservice::FakeService fake;
    std::string output;
};

TEST_F(KavloOpeningScriptTest, OpensADocumentAPhotoAndASongAndClosesEach) {
    ASSERT_EQ(run(R"(type "Email or mobile" demouser
type c3 demopass
tap "Log In"
expect "Turn on camera upload"
menu
tap Backup
tap Laptop
tap C
tap Documents
tap readme.txt
expect "Your files, everywhere."
tap Done
expect notes.txt
tap L1
tap Pictures
tap sunset.jpg
expect {photo}
tap Previous
back
expect sunset.jpg
tap L1
tap Music
tap "summer song.mp3"
expect (playing)
tap Done
expect "summer song.mp3  4.10 KB"
quit
)"),
              0)
        << output;

    // The preview covers the list: its Done, the document's name and its text.
    auto preview = after("expect \"Your files, everywhere.\"");
    EXPECT_NE(preview.find("[done] Done"), std::string::npos) << preview;
    EXPECT_NE(preview.find("readme.txt"), std::string::npos) << preview;
    EXPECT_NE(preview.find("Welcome to Kavlocloud."), std::string::npos) << preview;
    EXPECT_EQ(preview.find("notes.txt"), std::string::npos) << preview;
    auto closed = after("tap Done");
    EXPECT_NE(closed.find("readme.txt  "), std::string::npos) << closed;
    EXPECT_EQ(closed.find("Welcome"), std::string::npos) << closed;

    // The browser opens at the tapped photo, the second of the folder's two.
    auto photo = after("expect {photo}");
    EXPECT_NE(photo.find("2 of 2"), std::string::npos) << photo;
    EXPECT_NE(photo.find("sunset.jpg"), std::string::npos) << photo;
    EXPECT_NE(photo.find("[prev] <Previous>"), std::string::npos) << photo;
    EXPECT_EQ(photo.find("[next]"), std::string::npos) << photo;
    auto previous = after("tap Previous");
    EXPECT_NE(previous.find("1 of 2"), std::string::npos) << previous;
    EXPECT_NE(previous.find("beach.jpg"), std::string::npos) << previous;
    auto list = after("back");
    EXPECT_NE(list.find("[pull] refresh"), std::string::npos) << list;
    EXPECT_EQ(list.find("{photo}"), std::string::npos) << list;

    // The player names the song; the stream's token never reaches the screen.
    auto player = after("expect (playing)");
    EXPECT_NE(player.find("summer song.mp3"), std::string::npos) << player;
    EXPECT_NE(player.find("[done] Done"), std::string::npos) << player;
    EXPECT_EQ(output.find("authToken"), std::string::npos);
    ASSERT_FALSE(fake.tokens("demouser").empty());
    EXPECT_EQ(output.find(fake.tokens("demouser").back()), std::string::npos);
    auto left = after("tap Done", 2);
    EXPECT_EQ(left.find("(playing)"), std::string::npos) << left;
}

}  // namespace
