// Camera-upload announcements and reminders, on the virtual clock.
#include <gtest/gtest.h>

#include "client/KDeviceSettings.h"
#include "platform/Application.h"
#include "platform/Environment.h"
#include "platform/Format.h"
#include "support/TestEnv.h"
#include "upload/KUtil.h"
#include "upload/LocalNotificationManager.h"

using namespace kavlo;
using platform::Application;
using platform::Date;

namespace {

class LocalNotificationTest : public testsupport::TestEnv {
protected:
    void SetUp() override {
        TestEnv::SetUp();
        // Tokyo keeps one offset from UTC all year, so a reminder a whole number of 24-hour days
        // ahead falls at the same local clock time as now, before padding.
        platform::Locale::setTimeZone("Asia/Tokyo");
        Application::shared().reset();
        auto& m = LocalNotificationManager::sharedNotificationManager();
        m.setBackground(false);
        m.setReady(true);
    }
    void TearDown() override {
        platform::Locale::setTimeZone("UTC");
        Application::shared().reset();
        TestEnv::TearDown();
    }
    // The parse result is dereferenced unchecked, so the text has to match the pattern exactly.
    static Date local(const char* text) { return *platform::parseDate(text, "yyyy-MM-dd HH:mm:ss"); }
    static std::vector<platform::LocalNotification> scheduled() {
        return Application::shared().scheduledLocalNotifications();
    }
    LocalNotificationManager& manager = LocalNotificationManager::sharedNotificationManager();
};

// Times from 09:00 to 22:59 stay as they are. 23:10:05 moves back to 22:30:05 of the same day,
// while times after midnight and before 09:00 go to 22:00 of the day before, so 05:40:12 on the
// 10th fires at 22:00:12 on the 9th. The seconds are carried over in each case.
TEST_F(LocalNotificationTest, PadDateMovesNightTimesToTheEveningBefore) {
    struct Case {
        const char* due;
        const char* fires;
    } cases[] = {
        {"2024-03-10 23:10:05", "2024-03-10 22:30:05"}, {"2024-03-10 05:40:12", "2024-03-09 22:00:12"},
        {"2024-03-10 08:59:00", "2024-03-09 22:00:00"}, {"2024-03-10 00:00:07", "2024-03-09 22:00:07"},
        {"2024-03-10 09:00:00", "2024-03-10 09:00:00"}, {"2024-03-10 22:59:00", "2024-03-10 22:59:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(KUtil::padDate(local(c.due)), local(c.fires)) << c.due;
}

TEST_F(LocalNotificationTest, EachAnnouncementHasItsTextAndFiresAfterOneSecond) {
    struct Case {
        CameraUploadMessageType code;
        const char* text;
    } cases[] = {
        {CameraUploadMessageType::UploadStopped, "iOS has paused Camera Upload. To resume, open Kavlocloud."},
        {CameraUploadMessageType::AccountLocked, "Camera Upload has paused because your account is locked."},
        {CameraUploadMessageType::AccountFull,
         "Camera Upload has paused because your Kavlocloud account is full. Please upgrade."},
        {CameraUploadMessageType::UploadComplete,
         "All photos and videos in the Camera Roll have been uploaded to Kavlocloud."},
        {CameraUploadMessageType::BatteryLow,
         "Camera Upload has paused because the battery of the iphone has dropped below 10%"},
    };
    manager.setBackground(true);
    for (const auto& c : cases) {
        // An announcement uses up the latch and stays scheduled. Without clearing the list the
        // second case would find two entries, and without setting the latch again it would find
        // none.
        Application::shared().cancelAllLocalNotifications();
        manager.setReady(true);
        manager.PushMessageType(c.code);
        auto n = scheduled();
        ASSERT_EQ(n.size(), 1u);
        EXPECT_EQ(n[0].alertBody, c.text);
        EXPECT_EQ(n[0].fireDate, clock->now() + std::chrono::seconds(1));
    }
}

TEST_F(LocalNotificationTest, OneAnnouncementPerStayInBackground) {
    manager.PushMessageType(CameraUploadMessageType::AccountFull);  // foreground: dropped
    EXPECT_TRUE(scheduled().empty());
    // A message dropped in the foreground must not use up the latch, or the first one sent from
    // the background below would be lost.
    EXPECT_TRUE(manager.ready());

    manager.setBackground(true);
    manager.PushMessageType(CameraUploadMessageType::AccountFull);
    manager.PushMessageType(CameraUploadMessageType::UploadStopped);
    EXPECT_EQ(scheduled().size(), 1u);
    EXPECT_FALSE(manager.ready());

    // Active again, then back in background: one more.
    manager.setBackground(false);
    manager.setReady(true);
    manager.setBackground(true);
    manager.PushMessageType(static_cast<CameraUploadMessageType>(5));  // unknown: clears the latch only
    manager.PushMessageType(CameraUploadMessageType::BatteryLow);
    // The single entry is still the AccountFull announcement of the first stay. The unknown code
    // schedules nothing yet clears the latch, so BatteryLow is dropped after it.
    EXPECT_EQ(scheduled().size(), 1u);
}

TEST_F(LocalNotificationTest, ResetLeavesExactlyTheSixRemindersWhileCameraUploadIsOn) {
    manager.setBackground(true);
    manager.PushMessageType(CameraUploadMessageType::UploadStopped);
    // Scheduled behind the manager's back, so the reset has to clear entries the manager did not
    // make itself.
    Application::shared().scheduleLocalNotification({.alertBody = "old", .fireDate = clock->now()});

    KDeviceSettings::SetAutoUpload(false);
    manager.resetNotifications();
    EXPECT_TRUE(scheduled().empty());

    KDeviceSettings::SetAutoUpload(true);
    // Called twice on purpose: the second reset has to replace the first set, since adding to it
    // would give twelve entries.
    manager.resetNotifications();
    manager.resetNotifications();
    auto n = scheduled();
    ASSERT_EQ(n.size(), 6u);
    int i = 0;
    // The index follows the list, so the reminders are also expected in order of rising delay.
    for (int days : {3, 7, 14, 21, 28, 60}) {
        EXPECT_EQ(n[static_cast<std::size_t>(i)].alertBody,
                  "It's been a while since Kavlocloud backed up your pictures. Click to check now");
        EXPECT_EQ(n[static_cast<std::size_t>(i)].fireDate,
                  KUtil::padDate(clock->now() + std::chrono::hours(24 * days)));
        ++i;
    }
}

}  // namespace
