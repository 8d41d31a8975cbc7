// The kavlo program on two devices of one person: device B's Trash lists old.txt; while
// B deletes it for good, device A restores it. B's delete removes nothing: old.txt stays
// in Documents, and B is told it is no longer in the Trash.
#include "KavloProgramTest.h"

namespace {

class KavloStaleTrashScriptTest : public KavloProgramTest {
protected:
    void SetUp() override {
        startServiceWithLaptopDocuments();
        if (HasFatalFailure()) return;
        fakeservice::FileSpec old;
        old.content = "An old letter.\n";
        old.deleted = true;
        ASSERT_FALSE(fake.addFile(kOld, old).empty());
    }
    static constexpr const char* kOld = "/demouser/Laptop/C/Documents/old.txt";
};

TEST_F(KavloStaleTrashScriptTest, ARestoreOnOneDeviceKeepsTheFileFromADeleteForGoodOnTheOther) {
    const std::string logIn = R"(type "Email or mobile" demouser
type Password demopass
tap "Log In"
expect "Turn on camera upload"
)";
    // B's question to the service whether the Trash still holds old.txt waits until A
    // has restored it (the screens list the Trash by pages; the question reads it whole).
    fake.addFault({.host = fakeservice::Host::FileSystem,
                   .path = "/kfs/demouser/Kavlo/Trash",
                   .kind = "mountpoint",
                   .times = 1,
                   .hold = true});
    sandbox = "device-b";
    start(logIn + R"(menu
tap Trash
expect old.txt
swipe old.txt right
tap "Hard delete"
expect "Delete file permanently?"
alert DELETE
expect -t 60 "old.txt is no longer in the Trash"
alert Ok
expect "No files or folders"
quit
)");
    ASSERT_TRUE(waitUntil([&] { return fake.heldCount() == 1; })) << drawnSoFar();

    ASSERT_EQ(runOther("device-a", logIn + R"(menu
tap Trash
expect old.txt
swipe old.txt right
tap Restore
expect "No files or folders"
menu
tap Backup
tap Laptop
tap C
tap Documents
expect old.txt
quit
)"),
              0)
        << otherOutput << otherErrors;
    fake.release();
    ASSERT_TRUE(waitUntil([&] { return ended(); })) << drawnSoFar();
    EXPECT_EQ(exitCode, 0) << output << errors;

    // Nothing was removed for good; old.txt is in Documents, as A left it.
    for (const auto& r : fake.requests(fakeservice::Host::Upload))
        EXPECT_TRUE(r.kind != "rm" && r.kind != "rmDir") << r.kind << " " << r.path;
    auto node = fake.node(kOld);
    ASSERT_TRUE(node);
    EXPECT_FALSE(node->inTrash);
    EXPECT_EQ(fake.content(kOld), "An old letter.\n");
    EXPECT_NE(output.find("old.txt is no longer in the Trash"), std::string::npos) << output;
    EXPECT_NE(otherOutput.find("old.txt"), std::string::npos) << otherOutput;
}

}  // namespace
