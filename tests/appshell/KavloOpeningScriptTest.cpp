// The kavlo program end to end: after signing in, a script opens a document in the
// preview, a photo in the photo browser and a song in the stream player, and closes
// each again, as a person at the terminal would.
#include "KavloProgramTest.h"
#include "support/Photos.h"

namespace {

class KavloOpeningScriptTest : public KavloProgramTest {
protected:
    void SetUp() override {
        startService();
        if (HasFatalFailure()) return;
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
};

TEST_F(KavloOpeningScriptTest, OpensADocumentAPhotoAndASongAndClosesEach) {
    ASSERT_EQ(run(kLogInAndOpenLaptopDrive + R"(tap Documents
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
        << output << errors;

    // The preview covers the list: its Done, the document's name and its text, drawn
    // when the tap returns.
    EXPECT_NE(after("tap readme.txt").find("Welcome to Kavlocloud."), std::string::npos) << output;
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
