// Test entry: every test process binds the main loop to its own main thread. A test
// that leaves a UI fault behind (a UI call off the main thread, a table update whose
// counts do not add up, ...) fails: the faults are printed with the test's name and
// the process ends non-zero. Tests that provoke one on purpose take it with
// ui::takeFaults().
#include <gtest/gtest.h>

#include <cstdio>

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
    return listener->failed ? 1 : rc;
}
