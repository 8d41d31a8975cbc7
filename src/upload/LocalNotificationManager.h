#pragma once
// The local notifications of camera upload: one announcement per stay in background
// (a stop, a full or locked account, a finished camera roll, a low battery) and a series
// of reminders while camera upload is on, so that a user who has not opened the
// application for a while is asked to.
#include <atomic>
#include <string>

namespace kavlo {

enum class CameraUploadMessageType : int {
    UploadStopped = 0,
    AccountLocked = 1,
    AccountFull = 2,
    UploadComplete = 3,
    BatteryLow = 4,
};

class LocalNotificationManager {
public:
    static LocalNotificationManager& sharedNotificationManager();

    // Schedules the code's text 1 second from now, only in background and only once
    // until setReady(true) re-arms it.
    void PushMessageType(CameraUploadMessageType code);
    // Cancels every scheduled notification and, with camera upload on, schedules the
    // reminders at 3, 7, 14, 21, 28 and 60 days (moved out of the night).
    void resetNotifications();

    bool background() const { return background_; }
    void setBackground(bool b) { background_ = b; }
    bool ready() const { return ready_; }
    void setReady(bool r) { ready_ = r; }

    // The announcement texts, with the edition's short name filled in.
    std::string UploadStoppedMessage() const;
    std::string AccountLockedMessage() const;
    std::string AccountFullMessage() const;
    std::string UploadCompleteMessage() const;
    std::string BatteryLowMessage() const;
    std::string ReminderMessage() const;

private:
    LocalNotificationManager() = default;
    std::atomic<bool> background_{false};
    std::atomic<bool> ready_{true};
};

}  // namespace kavlo
