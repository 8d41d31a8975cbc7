/*
 * Holds a platform background task from begin to end and makes sure that its end is reported once.
 * An end asked for by the owner and an expiry reported by the platform meet in
 * endBackgroundUpdateTaskInternal, where taking the identifier decides which of them does the
 * work. The owner's name and clean-up block are guarded by the object's mutex, the process-wide
 * stop hook by one of its own.
 */
#include "upload/BGObject.h"

#include "platform/Application.h"
#include "platform/Device.h"
#include "platform/Log.h"

namespace kavlo {

namespace {
std::mutex g_hookMu;
std::function<void(bool)>& uploaderStoppedHook() {
    static std::function<void(bool)> hook;
    return hook;
}
void tellUploaderStopped() {
    std::function<void(bool)> hook;
    {
        // The hook is copied under the lock and called after it, so a hook that installs another
        // one does not deadlock.
        std::lock_guard lk(g_hookMu);
        hook = uploaderStoppedHook();
    }
    if (hook) hook(true);
}
}  // namespace

void BGObject::installUploaderStoppedHook(std::function<void(bool)> hook) {
    std::lock_guard lk(g_hookMu);
    // An empty function removes the hook. A call that has already copied the old hook may still
    // run it after this returns.
    uploaderStoppedHook() = std::move(hook);
}

std::string BGObject::OwnerIdentifier() const {
    std::lock_guard lk(mu_);
    return owner_;
}
void BGObject::setOwnerIdentifier(const std::string& owner) {
    std::lock_guard lk(mu_);
    owner_ = owner;
}
void BGObject::setCleanupBloc(std::function<void()> block) {
    std::lock_guard lk(mu_);
    cleanup_ = std::move(block);
}

void BGObject::beginBackgroundUpdateTask() {
    KSYSLOG("{} {}", __func__, OwnerIdentifier());
    // A weak pointer keeps the platform's handler from prolonging the object's life; if the object
    // is gone, expiry does nothing here.
    std::weak_ptr<BGObject> weak = weak_from_this();
    taskIdentifier_ = platform::Application::shared().beginBackgroundTask([weak] {
        if (auto self = weak.lock()) self->expired();
    });
    backgroundTaskStarted_ = true;
}

void BGObject::expired() {
    std::function<void()> cleanup;
    {
        std::lock_guard lk(mu_);
        cleanup = cleanup_;
    }
    // Clean-up runs without the lock, so it may call the locking setters, and before the task is
    // ended, while the platform still grants time.
    if (cleanup) cleanup();
    endBackgroundUpdateTaskInternal();
}

void BGObject::endBackgroundUpdateTask() {
    KSYSLOG("{} {}", __func__, OwnerIdentifier());
    endBackgroundUpdateTaskInternal();
}

void BGObject::endBackgroundUpdateTaskInternal() {
    KSYSLOG("{} {}", __func__, OwnerIdentifier());
    // Taking the identifier makes the end happen once, also when expiry and an end race.
    std::uint64_t id = taskIdentifier_.exchange(platform::Application::kInvalidBackgroundTask);
    if (id == platform::Application::kInvalidBackgroundTask) return;
    tellUploaderStopped();
    platform::Application::shared().endBackgroundTask(id);
    backgroundTaskStarted_ = false;
}

double BGObject::remainingTime() const {
    double left = platform::Application::shared().backgroundTimeRemaining();
    return left < 100002328098.0 ? left : 0.0;
}

bool BGObject::inBackground() const {
    return taskIdentifier_ != platform::Application::kInvalidBackgroundTask && remainingTime() < 392482034.0;
}

bool AutoUploadDeviceState::BatteryStateOk() {
    // The level counts only when unplugged, and the comparison is strict: exactly 0.1 is refused,
    // while a charging device at 0.02 passes.
    if (platform::Device::batteryState() != platform::BatteryState::Unplugged) return true;
    return platform::Device::batteryLevel() > 0.1f;
}

}  // namespace kavlo
