// The kavlo program signs up a new mobile number against the fake service program,
// as a person does: the code the service printed is typed on the verification-code
// screen; "I am already a user" returns to the login screen on the way.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "SpawnedProgramsTest.h"
#include "support/TestEnv.h"

namespace {

using namespace std::chrono_literals;

using KavloSignupScriptTest = SpawnedProgramsTest;

TEST_F(KavloSignupScriptTest, SignsUpANewNumberWithTheCodeTheServicePrinted) {
    startService();
    if (HasFatalFailure()) return;
    startKavlo();
    if (HasFatalFailure()) return;

    send(R"(expect "Log In"
tap "Register a new user"
expect "Mobile number"
tap "I am already a user"
expect "Log In" "Forgot password?"
tap "Register a new user"
type "Mobile number" 99887766
tap Next
expect "verification code" 99887766
)");
    const std::string code = smsCode("99887766");
    ASSERT_EQ(code.size(), 6u) << drawn() << kavloErrors();
    send(fmt::format(R"(type c1 {}
type c2 {}
tap Next
expect "Please fill out"
tap "terms and conditions"
type Name Kari Nordmann
type Email kari@example.com
type Password secret7
tap Start
expect -t 15 "Turn on camera upload"
menu
tap Settings
expect Links Facebook
menu
tap Backup
expect Search
quit
)",
                     code.substr(0, 3), code.substr(3)));
    const int status = finishKavlo(60s);
    ASSERT_EQ(status, 0) << drawn() << kavloErrors();
    // The terms open in the browser, which is not here: kavlo says where they went.
    EXPECT_NE(drawn().find("(opened in the browser: http"), std::string::npos);
}

}  // namespace
