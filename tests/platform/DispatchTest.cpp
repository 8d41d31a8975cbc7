#include <gtest/gtest.h>

#include <atomic>

#include "platform/Dispatch.h"
#include "platform/Notifications.h"
#include "support/TestEnv.h"

using namespace platform;
using namespace std::chrono_literals;

class DispatchTest : public testsupport::TestEnv {};

TEST_F(DispatchTest, VirtualClockFiresTimersWithoutSleeping) {
    std::vector<int> fired;
    after(2s, [&] { fired.push_back(2); });
    after(500ms, [&] { fired.push_back(1); });
    MainLoop::main().pump();
    EXPECT_TRUE(fired.empty());
    clock->advance(1s);
    EXPECT_EQ(fired, std::vector<int>{1});
    clock->advance(1s);
    EXPECT_EQ(fired, (std::vector<int>{1, 2}));
}

TEST_F(DispatchTest, CancelledTimerNeverFires) {
    bool fired = false;
    auto id = after(1s, [&] { fired = true; });
    MainLoop::main().cancel(id);
    clock->advance(5s);
    EXPECT_FALSE(fired);
}

TEST_F(DispatchTest, SerialQueueRunsInOrderAndPostsBackToMain) {
    SerialQueue q("test.queue");
    std::vector<int> order;
    std::atomic<bool> done{false};
    for (int i = 0; i < 50; ++i)
        q.async([&, i] {
            EXPECT_EQ(SerialQueue::currentLabel(), "test.queue");
            order.push_back(i);
        });
    q.async([&] {
        MainLoop::main().post([&] {
            EXPECT_TRUE(MainLoop::main().isMainThread());
            done = true;
        });
    });
    ASSERT_TRUE(MainLoop::main().runUntil([&] { return done.load(); }));
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST_F(DispatchTest, ObserverIsNotCalledAfterItsTokenIsGone) {
    int calls = 0;
    auto token = NotificationCenter::defaultCenter().addObserver("x", [&](const Notification&) { ++calls; });
    NotificationCenter::defaultCenter().post("x");
    NotificationCenter::defaultCenter().post("y");
    token.reset();
    NotificationCenter::defaultCenter().post("x");
    EXPECT_EQ(calls, 1);
}

TEST_F(DispatchTest, ObserverDroppedDuringAPostIsNotCalledByIt) {
    // The first observer's block ends the second observer's owner while the post that
    // already picked both is under way; the second block must not run.
    auto second = std::make_shared<int>(0);
    NotificationCenter::Token secondToken;
    auto first = NotificationCenter::defaultCenter().addObserver("x", [&](const Notification&) {
        secondToken.reset();
        second.reset();
    });
    secondToken = NotificationCenter::defaultCenter().addObserver("x", [&](const Notification&) {
        ASSERT_TRUE(second);
        ++*second;
    });
    NotificationCenter::defaultCenter().post("x");
    EXPECT_FALSE(second);
}
