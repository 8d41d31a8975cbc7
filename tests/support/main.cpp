// Test entry: every test process binds the main loop to its own main thread. A test
// that leaves a UI fault behind (a UI call off the main thread, a table update whose
// counts do not add up, ...) fails: the faults are printed with the test's name and
// the process ends non-zero. Tests that provoke one on purpose take it with
// ui::takeFaults().
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "platform/Dispatch.h"
#include "platform/ui/MainThread.h"

namespace {

class UiFaultListener : public ::testing::EmptyTestEventListener {
public:
    bool failed = false;
    void OnTestEnd(const ::testing::TestInfo& info) override {
        auto faults = ui::takeFaults();
        for (auto& f : faults)
            std::fprintf(stderr, "%s.%s left a UI fault: %s\n", info.test_suite_name(), info.name(), f.c_str());
        if (!faults.empty()) failed = true;
    }
};

}  // namespace

int main(int argc, char** argv) {
    platform::MainLoop::main().bindToCurrentThread();
    ::testing::InitGoogleTest(&argc, argv);
    auto* listener = new UiFaultListener;
    ::testing::UnitTest::GetInstance()->listeners().Append(listener);
    int rc = RUN_ALL_TESTS();
    if (listener->failed) rc = 1;
        // The process-wide engines (camera upload, store checkpoints, HTTP) keep their queue
        // threads until the process ends, as on the phone, where the system ends the app and
        // no static is destroyed under a running queue. Tearing statics down here would only
        // race those threads, so the test process checks for leaks and then ends as the app
        // does.
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(rc);
}
