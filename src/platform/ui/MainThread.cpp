/*
 * Checks that UI calls come from the main thread and keeps faults in one process-wide list. A
 * mutex guards the list, because a call from a wrong thread records its fault from that very
 * thread.
 */
#include "platform/ui/MainThread.h"

#include <mutex>

#include "platform/Dispatch.h"
#include "platform/Log.h"

namespace ui {

namespace {
std::mutex& faultMutex() {
    static std::mutex m;
    return m;
}
std::vector<std::string>& faultList() {
    static std::vector<std::string> v;
    return v;
}
}  // namespace

bool checkMain(const char* what) {
    if (platform::MainLoop::main().isMainThread()) return true;
    reportFault(std::string("UI called off the main thread: ") + what);
    return false;
}

void reportFault(const std::string& message) {
    platform::log::system("UI fault: " + message);
    std::lock_guard lk(faultMutex());
    faultList().push_back(message);
}

std::vector<std::string> takeFaults() {
    std::lock_guard lk(faultMutex());
    std::vector<std::string> out;
    // Swapping empties the list and hands over its contents under a single lock.
    out.swap(faultList());
    return out;
}

std::vector<std::string> faults() {
    std::lock_guard lk(faultMutex());
    return faultList();
}

}  // namespace ui
