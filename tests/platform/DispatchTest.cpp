/*
 * Drives the main loop's timers, the serial queue and the notification center. Timers follow the
 * fixture's virtual clock, so advancing it fires whatever has fallen due without real waiting. The
 * queue tests use real threads and wait on a semaphore, a join or the main loop. Those waits also
 * order the unlocked vectors: a test reads one only after the blocks that fill it have run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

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
    // No pump follows, so due callbacks have run by the time advance returns. The first second
    // passes the 500ms timer only; the next lands exactly on 2s, which already counts as due.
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
    // Queued last, so the 50 pushes are over when it runs. The flag is set by a main-loop post, so
    // the test must run that loop to see it.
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

TEST_F(DispatchTest, ClosedSerialQueueFinishesItsWorkThenDropsWhatComesLater) {
    SerialQueue q("test.closing");
    Semaphore gate;
    std::vector<std::string> ran;
    std::atomic<bool> closed{false};
    q.async([&] {
        // Keeps this block running until the closer thread has had time to enter close() with
        // "queued" still pending.
        gate.wait();
        ran.push_back("running");
        // Accepted although a close is waiting, and placed behind "queued", hence third in the
        // expected order.
        q.async([&] { ran.push_back("queued by running work"); });
    });
    q.async([&] { ran.push_back("queued"); });
    std::thread closer([&] {
        q.close();
        closed = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(closed.load()) << "close waits for the running work";
    gate.signal();
    closer.join();
    EXPECT_EQ(ran, (std::vector<std::string>{"running", "queued", "queued by running work"}));

    // Later work is dropped; a sync call returns instead of waiting for ever.
    bool later = false;
    q.async([&] { later = true; });
    q.sync([&] { later = true; });
    q.close();  // twice is fine
    EXPECT_FALSE(later);
}

TEST_F(DispatchTest, SerialQueueClosedFromItsOwnWorkStopsTakingWork) {
    SerialQueue q("test.selfclose");
    std::vector<int> ran;
    Semaphore gate, finished;
    q.async([&] {
        // Holds the close back until the block that pushes 3 is in the queue; otherwise that block
        // could be dropped too.
        gate.wait();
        q.close();  // cannot wait for itself
        // Dropped, unlike work queued by a running block while another thread closes the queue:
        // here close() has already returned.
        q.async([&] { ran.push_back(2); });
        ran.push_back(1);
    });
    q.async([&] {  // queued before the close: runs
        ran.push_back(3);
        finished.signal();
    });
    gate.signal();
    finished.wait();
    q.close();
    EXPECT_EQ(ran, (std::vector<int>{1, 3}));
}

TEST_F(DispatchTest, ObserverIsNotCalledAfterItsTokenIsGone) {
    int calls = 0;
    auto token = NotificationCenter::defaultCenter().addObserver("x", [&](const Notification&) { ++calls; });
    NotificationCenter::defaultCenter().post("x");
    NotificationCenter::defaultCenter().post("y");
    // The token holds the registration. Of the three posts only the first counts: "y" has another
    // name and the last "x" comes after this reset.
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
        // If the block were called after the reset, this fails the test and returns before the
        // null pointer is dereferenced.
        ASSERT_TRUE(second);
        ++*second;
    });
    NotificationCenter::defaultCenter().post("x");
    // Shows that the first block did run; a post that called nobody would leave the pointer set.
    EXPECT_FALSE(second);
}
