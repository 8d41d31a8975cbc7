// The kavlo program end to end: a person asks for a file's public link on the Sync
// screen, the service holds the reply, the person logs out from the menu and signs in
// again as the same user. The Sync screen outlives the logout: it shows no "Preparing
// link..." and no mail composer, before or after the held reply comes, and the link can
// be asked for again.
#include <chrono>
#include <thread>

#include "KavloProgramTest.h"

namespace {

class KavloActionEndsScriptTest : public KavloProgramTest {
protected:
    void SetUp() override {
        startService();
        if (HasFatalFailure()) return;
        fakeservice::FileSpec spec;
        spec.content = "Plan for the week.\n";
        ASSERT_FALSE(fake.addFile("/demouser/Kavlo/Sync/plan.txt", spec).empty());
        ASSERT_TRUE(fake.writeConfig(dir.file("config.json")));
    }
};

TEST_F(KavloActionEndsScriptTest, ALinkHeldAcrossALogoutLeavesNothingOnTheScreenAfterTheSameLogin) {
    fake.addFault({.host = fakeservice::Host::FileSystem, .kind = "enableShare", .times = 1, .hold = true});
    start(R"(type "Email or mobile" demouser
type Password demopass
tap "Log In"
expect "Turn on camera upload"
menu
tap Sync
expect plan.txt
swipe plan.txt right
tap "Send link"
menu
tap Logout
expect "Log In"
type "Email or mobile" demouser
type Password demopass
tap "Log In"
expect plan.txt
wait 3
show
quit
)");
    ASSERT_FALSE(HasFatalFailure());
    // The held reply is let go once the same user is back on the Sync screen.
    releaseHeldAfter("> wait 3");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(exitCode, 0) << output << errors;

    const auto asked = after("tap \"Send link\"");
    EXPECT_NE(asked.find("Preparing link..."), std::string::npos) << asked;
    // Back as the same user, before and after the reply: the list as it was, usable.
    for (const auto& shown : {after("expect plan.txt", 2), after("wait 3") + after("show")}) {
        EXPECT_NE(shown.find("plan.txt"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("Preparing link..."), std::string::npos) << shown;
        EXPECT_EQ(shown.find("A file has been shared with you"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("Sorry"), std::string::npos) << shown;
    }
}

}  // namespace
