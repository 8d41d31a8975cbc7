// Test entry: every test process binds the main loop to its own main thread.
#include <gtest/gtest.h>

#include "platform/Dispatch.h"

int main(int argc, char** argv) {
    platform::MainLoop::main().bindToCurrentThread();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
