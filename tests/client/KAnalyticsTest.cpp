/*
 * Checks which events KAnalytics leaves in the platform's Reporting object and which lines it
 * logs. The fixture empties Reporting before each test, and each test opens a log Capture ahead of
 * the screen calls it wants to read back. The tests differ in whether a tracking id is configured
 * when setup runs: with one, a tracker event comes first and the screens follow it; without one,
 * screens reach the log only.
 */
#include <gtest/gtest.h>

#include "client/KAnalytics.h"
#include "platform/Environment.h"
#include "platform/Log.h"
#include "support/TestEnv.h"

using kavlo::KAnalytics;

namespace {
class KAnalyticsTest : public testsupport::TestEnv {
protected:
    void SetUp() override {
        TestEnv::SetUp();
        // Reporting is shared, so events left by an earlier test would shift the indexes and
        // counts checked below.
        platform::Reporting::shared().clear();
    }
};
}  // namespace

TEST_F(KAnalyticsTest, SetupOnceThenEveryScreenSendsItsName) {
    platform::Config::set("AnalyticsTrackingId", "UA-1234567-1");
    KAnalytics::setup();
    // A repeated setup must add nothing: one tracker and two screens give the three events
    // expected below.
    KAnalytics::setup();
    platform::log::Capture logs;
    KAnalytics::registerScreenWithName(kavlo::ScreenName::CameraUpload);
    KAnalytics::registerScreenWithName(kavlo::ScreenName::SignupPhoneNumber);

    auto events = platform::Reporting::shared().events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, "tracker");
    EXPECT_EQ(events[0].attributes.at("trackingId"), "UA-1234567-1");
    EXPECT_EQ(events[0].attributes.at("&aip"), "1");
    EXPECT_EQ(events[0].attributes.at("trackUncaughtExceptions"), "1");
    EXPECT_EQ(events[1].kind, "screen");
    EXPECT_EQ(events[1].name, "Kameraopplasting");
    EXPECT_EQ(events[1].attributes.at("&cd"), "Kameraopplasting");
    EXPECT_EQ(events[2].name, "Signup - Telefonnummer");
    EXPECT_TRUE(logs.contains("B: registerScreenWithName line "));
    EXPECT_TRUE(logs.contains(" $ Registered screen name: Kameraopplasting"));
}

TEST_F(KAnalyticsTest, WithoutTrackerNoHitIsSentButTheScreenIsLogged) {
    platform::log::Capture logs;
    KAnalytics::registerScreenWithName(kavlo::ScreenName::Login);  // before setup
    KAnalytics::setup();                                           // no tracking id configured
    KAnalytics::registerScreenWithName(kavlo::ScreenName::Trash);
    EXPECT_TRUE(platform::Reporting::shared().events().empty());
    EXPECT_TRUE(logs.contains("Registered screen name: Login"));
    EXPECT_TRUE(logs.contains("Registered screen name: Papirkurv"));
}
