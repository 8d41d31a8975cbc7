/*
 * Reports whether camera-upload stores can be saved and runs a stage's retry once writing may work
 * again. Arming a StoreRetry starts a chain of timed checks, each scheduling the next until one
 * calls the retry. The chain carries its own path, deadline and callback, and shares only the
 * armed flag, under a mutex, with the StoreRetry.
 */
#include "upload/StoreWrites.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>

#include "files/File.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "upload/UploadQueueStats.h"

namespace kavlo {

bool saveCameraUploadStore(platform::store::Context& context, const char* which) {
    const bool saved = SaveShit(context);
    // Reported after successes too, so a later good save clears the mark for this store.
    UploadQueueStats::sharedStats().setStoreUnwritable(which, !saved);
    return saved;
}

bool storeWritable(const std::string& storePath) {
    const std::string folder = std::filesystem::path(storePath).parent_path().string();
    const std::string probe = folder + "/.kavlo-write-check";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // Opening may succeed on a full disk, so a byte is really written.
    const bool written = ::write(fd, "k", 1) == 1;
    ::close(fd);
    ::unlink(probe.c_str());
    if (!written) return false;
    // A missing store file counts as writable, since the folder has just accepted a new file.
    return ::access(storePath.c_str(), F_OK) != 0 || ::access(storePath.c_str(), W_OK) == 0;
}

struct StoreRetry::State {
    std::mutex mu;
    bool armed = false;
};

StoreRetry::StoreRetry() : state_(std::make_shared<State>()) {}

bool StoreRetry::armed() const {
    std::lock_guard lock(state_->mu);
    return state_->armed;
}

namespace {

platform::Duration secondsOf(double s) {
    return std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(s));
}

// One write check; the next is armed until the retry runs.
void check(const std::shared_ptr<StoreRetry::State>& state, std::string path, platform::MonoTime due,
           bool sawUnwritable, std::function<void()> retry);

}  // namespace

void StoreRetry::arm(const std::string& storePath, int failures, std::function<void()> retry) {
    {
        std::lock_guard lock(state_->mu);
        // While one retry waits, a further call is dropped whole: its callback, path and failure
        // count are not used.
        if (state_->armed) return;
        state_->armed = true;
    }
    // Failures 1, 2, 3 give 2, 4, 8 s; from 6 on it stays at 64 s. Capping the shift at 10 keeps
    // it within an int for long runs.
    const int n = std::max(failures, 1);
    const double backoff = std::min(kFirstRetry * static_cast<double>(1 << std::min(n - 1, 10)), kLongestRetry);
    KLOG("{} cannot be written: trying again once it can (at most {} s)", storePath, backoff);
    check(state_, storePath, platform::clock().monotonic() + secondsOf(backoff), false, std::move(retry));
}

namespace {

void check(const std::shared_ptr<StoreRetry::State>& state, std::string path, platform::MonoTime due,
           bool sawUnwritable, std::function<void()> retry) {
    platform::after(secondsOf(StoreRetry::kWriteCheck),
                    [state, path = std::move(path), due, sawUnwritable, retry = std::move(retry)]() mutable {
                        const bool writable = storeWritable(path);
                        // Before the deadline only a change from unwritable to writable counts; a
                        // folder that looked writable all along has to wait for it.
                        if (writable && (sawUnwritable || platform::clock().monotonic() >= due)) {
                            {
                                // Disarmed, and the lock released, before the retry runs, because
                                // a retry that fails again may call arm, which takes this mutex.
                                std::lock_guard lock(state->mu);
                                state->armed = false;
                            }
                            retry();
                            return;
                        }
                        // Once seen unwritable, the flag stays set for the rest of the chain.
                        check(state, std::move(path), due, sawUnwritable || !writable, std::move(retry));
                    });
}

}  // namespace

}  // namespace kavlo
