#pragma once
// One platform background task held by its owner (the camera uploader derives from
// this): begin, end, the time left, and the owner's clean-up block when the platform
// takes the time away. AutoUploadDeviceState holds the battery rule of camera upload.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace kavlo {

// Owned by a shared_ptr: the expiry handler reaches the object only while it lives.
class BGObject : public std::enable_shared_from_this<BGObject> {
public:
    BGObject() = default;
    virtual ~BGObject() = default;

    std::uint64_t taskIdentifier() const { return taskIdentifier_; }
    bool backgroundTaskStarted() const { return backgroundTaskStarted_; }
    bool backgrounded() const { return backgrounded_; }
    void setBackgrounded(bool b) { backgrounded_ = b; }
    std::string OwnerIdentifier() const;
    void setOwnerIdentifier(const std::string& owner);
    // Run on the main thread when the platform ends the background time.
    void setCleanupBloc(std::function<void()> block);

    // Callers begin a task only when none is held (backgroundTaskStarted is false).
    void beginBackgroundUpdateTask();
    void endBackgroundUpdateTask();
    // Ends a held task: the status model hears that the uploader stopped, the platform
    // that the task ended. Without a held task only the log line is written.
    void endBackgroundUpdateTaskInternal();
    // Seconds of background time left; 0.0 in the foreground (unbounded there).
    double remainingTime() const;
    bool inBackground() const;

    // Installed by the upload status model: told `true` whenever a held task ends.
    static void installUploaderStoppedHook(std::function<void(bool)> hook);

private:
    void expired();

    std::atomic<std::uint64_t> taskIdentifier_{0};
    std::atomic<bool> backgroundTaskStarted_{false};
    std::atomic<bool> backgrounded_{false};
    mutable std::mutex mu_;
    std::string owner_;
    std::function<void()> cleanup_;
};

class AutoUploadDeviceState {
public:
    // On battery only a level above 10 % is good; charging, full and unknown are good.
    static bool BatteryStateOk();
};

}  // namespace kavlo
