// The kavlo program end to end: after signing in, a person deletes a file, finds it in
// the Trash and restores it, as at the terminal.
#include "KavloProgramTest.h"

namespace {

class KavloActionsScriptTest : public KavloProgramTest {
protected:
    void SetUp() override { startServiceWithLaptopDocuments(); }
};

TEST_F(KavloActionsScriptTest, DeletesAFileFindsItInTheTrashAndRestoresIt) {
    ASSERT_EQ(run(kLogInAndOpenLaptopDrive + R"(tap Documents
expect readme.txt
swipe readme.txt right
tap "Soft delete"
expect "Really delete file?"
alert Delete
expect notes.txt
menu
tap Trash
expect readme.txt
swipe readme.txt right
tap Restore
menu
tap Backup
expect readme.txt
quit
)"),
              0)
        << output << errors;

    // The delete asks first, then the row goes; the Trash lists the file and restoring
    // it empties the Trash and brings the file back to its folder.
    auto asked = after("tap \"Soft delete\"");
    EXPECT_NE(asked.find("[a2] Delete"), std::string::npos) << asked;
    auto deleted = after("alert Delete");
    EXPECT_EQ(deleted.find("readme.txt"), std::string::npos) << deleted;
    EXPECT_NE(deleted.find("notes.txt"), std::string::npos) << deleted;
    auto trash = after("expect readme.txt", 2);
    EXPECT_NE(trash.find("Trash"), std::string::npos) << trash;
    auto restored = after("tap Restore");
    EXPECT_EQ(restored.find("readme.txt"), std::string::npos) << restored;
    EXPECT_EQ(restored.find("Load more"), std::string::npos) << restored;
    auto back = after("expect readme.txt", 3);
    EXPECT_NE(back.find("notes.txt"), std::string::npos) << back;
    EXPECT_NE(back.find("readme.txt"), std::string::npos) << back;
    auto node = fake.node("/demouser/Laptop/C/Documents/readme.txt");
    ASSERT_TRUE(node);
    EXPECT_FALSE(node->inTrash);
}

}  // namespace
