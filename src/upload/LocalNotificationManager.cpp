/*
 * Decides when camera upload speaks to the user and with which words. An announcement passes two
 * gates, the background flag and then the one-shot ready flag, before it is scheduled; the
 * reminders are instead rebuilt as a whole series, each time shifted out of the night by padDate.
 * Both kinds go into the application's one list of scheduled notifications, which a reset empties
 * first.
 */
#include "upload/LocalNotificationManager.h"

#include <chrono>
#include <cstdlib>

#include "client/KDeviceSettings.h"
#include "client/Whitelabel.h"
#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/Environment.h"
#include "platform/Format.h"
#include "platform/Log.h"
#include "upload/KUtil.h"

namespace kavlo {

namespace {

// A text of the table "all" with "%@" replaced by the edition's short name.
std::string text(const std::string& key) {
    std::string s = platform::localized(key);
    std::string name = Whitelabel::ShortName();
    // The search goes on behind the inserted name, so a name that itself held "%@" could not make
    // this loop forever.
    for (auto at = s.find("%@"); at != std::string::npos; at = s.find("%@", at + name.size())) s.replace(at, 2, name);
    return s;
}

constexpr int kReminderDays[] = {3, 7, 14, 21, 28, 60};

}  // namespace

// Works by subtracting minutes, so the result is never later than the input. 23:10 loses 10 + 30 =
// 40 minutes and becomes 22:30; 08:15 loses 8 * 60 + 15 + 120 = 615 and becomes 22:00 of the day
// before.
platform::Date KUtil::padDate(platform::Date date) {
    std::string hm = platform::formatDate(date, "H:m");
    auto colon = hm.find(':');
    int hour = std::atoi(hm.substr(0, colon).c_str());
    int minute = std::atoi(hm.substr(colon + 1).c_str());
    using std::chrono::minutes;
    if (hour == 23) return date - minutes(minute + 30);
    if (hour <= 8) return date - minutes(hour * 60 + minute + 120);
    return date;
}

LocalNotificationManager& LocalNotificationManager::sharedNotificationManager() {
    // Created on first use and never deleted, so it stays usable while other static objects are
    // destroyed at exit.
    static auto* m = new LocalNotificationManager();
    return *m;
}

std::string LocalNotificationManager::UploadStoppedMessage() const {
    return text("iOS has paused Camera Upload. To resume, open %@.");
}
std::string LocalNotificationManager::AccountLockedMessage() const {
    return text("Camera Upload has paused because your account is locked.");
}
std::string LocalNotificationManager::AccountFullMessage() const {
    return text("Camera Upload has paused because your %@ account is full. Please upgrade.");
}
std::string LocalNotificationManager::UploadCompleteMessage() const {
    return text("All photos and videos in the Camera Roll have been uploaded to %@.");
}
std::string LocalNotificationManager::BatteryLowMessage() const {
    return text("Camera Upload has paused because the battery of the iphone has dropped below 10%");
}
std::string LocalNotificationManager::ReminderMessage() const {
    return text("It's been a while since %@ backed up your pictures. Click to check now");
}

void LocalNotificationManager::PushMessageType(CameraUploadMessageType code) {
    // Tested before ready_ is touched: a call in the foreground must not use up the one
    // announcement.
    if (!background_) return;
    // One test-and-clear: of two announcements at once only one passes.
    if (!ready_.exchange(false)) return;
    std::string body;
    switch (code) {
        case CameraUploadMessageType::UploadStopped:
            body = UploadStoppedMessage();
            break;
        case CameraUploadMessageType::AccountLocked:
            body = AccountLockedMessage();
            break;
        case CameraUploadMessageType::AccountFull:
            body = AccountFullMessage();
            break;
        case CameraUploadMessageType::UploadComplete:
            body = UploadCompleteMessage();
            break;
        case CameraUploadMessageType::BatteryLow:
            body = BatteryLowMessage();
            break;
    }
    // A code outside the enum leaves the body empty; nothing is scheduled, though ready_ has been
    // spent by then.
    if (body.empty()) return;
    platform::LocalNotification n;
    n.alertBody = body;
    n.fireDate = platform::clock().now() + std::chrono::seconds(1);
    KSYSLOG("{} Pushing notification {}", __func__, body);
    platform::Application::shared().scheduleLocalNotification(n);
}

void LocalNotificationManager::resetNotifications() {
    auto& app = platform::Application::shared();
    KLOG("Resetting reminder notifications...");
    auto scheduled = app.scheduledLocalNotifications();
    KLOG("Delete {} scheduled local notifications", scheduled.size());
    // The list is not filtered, so an announcement still waiting for its second to pass is
    // cancelled with the old reminders.
    for (const auto& n : scheduled) app.cancelLocalNotification(n.identifier);
    // Checked after the cancelling, so that a reset with camera upload off still removes the old
    // reminders.
    if (!KDeviceSettings::AutoUpload()) {
        KLOG("Autoupload is not on. Aborting...");
        return;
    }
    std::string body = ReminderMessage();
    auto now = platform::clock().now();
    for (int days : kReminderDays) {
        platform::LocalNotification n;
        n.alertBody = body;
        // Days are counted as spans of 24 hours from now. padDate takes off at most 10 h 59 min
        // (from 08:59), so even the 3-day reminder stays more than two days ahead.
        n.fireDate = KUtil::padDate(now + std::chrono::hours(24 * days));
        app.scheduleLocalNotification(n);
    }
    auto after = app.scheduledLocalNotifications();
    KLOG("Scheduled {} new local notifications", after.size());
    if (!after.empty())
        KLOG("First notification scheduled: {}", platform::formatDate(after.front().fireDate, "yyyy-MM-dd HH:mm:ss Z"));
}

}  // namespace kavlo
