// The kavlo program end to end: a person creates a folder from the plus menu, takes a
// photo into it with the camera and picks one from the camera roll; both go up.
#include "KavloProgramTest.h"
#include "support/Photos.h"

namespace {

class KavloAddingScriptTest : public KavloProgramTest {
protected:
    void SetUp() override {
        startService();
        if (HasFatalFailure()) return;
        fake.addDevice("/demouser/Laptop", "PC");
        fake.addMountPoint("/demouser/Laptop/C");
        ASSERT_FALSE(fake.addFile("/demouser/Laptop/C/readme.txt", {"hello"}).empty());
        ASSERT_TRUE(fake.writeConfig(dir.file("config.json")));
        camera = testsupport::makeJpeg(std::nullopt);
        roll = testsupport::makeJpeg(std::string("2021:06:15 10:20:30"));
        testsupport::writeFile(dir.file("snap.jpg"), camera);
        testsupport::writeFile(dir.file("beach.jpg"), roll);
    }
    std::string camera, roll;
};

TEST_F(KavloAddingScriptTest, CreatesAFolderAndUploadsACameraPhotoAndAPickIntoIt) {
    ASSERT_EQ(run(kLogInAndOpenLaptopDrive + fmt::format(R"(expect readme.txt
tap R1
alert "Create Folder"
type f1 Holiday
alert Ok
expect Holiday
tap Holiday
tap R1
alert "Upload from camera"
camera '{}'
expect IphoneImage.jpg
photo '{}'
tap R1
alert Upload
expect beach.jpg
tap beach.jpg
tap done
expect beach.jpg IphoneImage.jpg
wait 3
quit
)",
                            dir.file("snap.jpg"), dir.file("beach.jpg"))),
              0)
        << output << errors;

    auto folder = fake.node("/demouser/Laptop/C/Holiday");
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->kind, fakeservice::NodeKind::Folder);
    EXPECT_EQ(fake.content("/demouser/Laptop/C/Holiday/beach.jpg"), roll);
    auto photo = fake.content("/demouser/Laptop/C/Holiday/IphoneImage.jpg");
    ASSERT_TRUE(photo);
    EXPECT_EQ(photo->substr(0, 2), std::string("\xFF\xD8"));
    // The picker listed the roll by name before the pick.
    auto picker = after("expect beach.jpg");
    EXPECT_NE(picker.find("[done]"), std::string::npos) << picker;
}

}  // namespace
