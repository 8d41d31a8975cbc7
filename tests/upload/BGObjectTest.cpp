// Background time held by the uploader, and the battery rule.
#include <gtest/gtest.h>

#include "platform/Application.h"
#include "platform/Device.h"
#include "platform/Dispatch.h"
#include "support/TestEnv.h"
#include "upload/BGObject.h"

using namespace kavlo;
using platform::Application;
using platform::BatteryState;

namespace {

// Gives each test a new BGObject on a reset application and records every call of the stop hook,
// so that a test can check both that a stop was reported and how often.
class BGObjectTest : public testsupport::TestEnv {
protected:
    void SetUp() override {
        TestEnv::SetUp();
        platform::MainLoop::main().bindToCurrentThread();
        // The application object is shared by the whole process, so state, time budget and held
        // tasks are cleared before a test as well as after it.
        Application::shared().reset();
        BGObject::installUploaderStoppedHook([this](bool stopped) { stops.push_back(stopped); });
        bg = std::make_shared<BGObject>();
        bg->setOwnerIdentifier("Uploader");
    }
    void TearDown() override {
        // The hook captures this fixture, so it has to go before the fixture is destroyed.
        BGObject::installUploaderStoppedHook(nullptr);
        Application::shared().reset();
        TestEnv::TearDown();
    }
    // Hook arguments in call order. Comparing the whole vector also catches a stop reported twice.
    std::vector<bool> stops;
    std::shared_ptr<BGObject> bg;
};

// The limit itself counts as too low: 0.1 unplugged is refused and 0.11 passes. The level matters
// only when unplugged, so Unknown with -1.0 passes although it is below the limit.
TEST(AutoUploadDeviceStateTest, StopsAtTenPercentOnBatteryOnly) {
    struct Case {
        BatteryState state;
        float level;
        bool ok;
    } cases[] = {
        {BatteryState::Unplugged, 0.1f, false}, {BatteryState::Unplugged, 0.05f, false},
        {BatteryState::Unplugged, 0.11f, true}, {BatteryState::Charging, 0.05f, true},
        {BatteryState::Full, 1.0f, true},       {BatteryState::Unknown, -1.0f, true},
    };
    for (const auto& c : cases) {
        platform::Device::setBattery(c.state, c.level);
        EXPECT_EQ(AutoUploadDeviceState::BatteryStateOk(), c.ok) << static_cast<int>(c.state) << " " << c.level;
    }
    // The battery values are static and this test has no fixture to reset them, so they are
    // cleared by hand.
    platform::Device::clearBattery();
}

TEST_F(BGObjectTest, ForegroundHasNoRemainingTimeAndEndsOnce) {
    bg->beginBackgroundUpdateTask();
    EXPECT_TRUE(bg->backgroundTaskStarted());
    EXPECT_NE(bg->taskIdentifier(), Application::kInvalidBackgroundTask);
    // Zero here means that no limit applies in the foreground, not that the time has run out: the
    // task is held at this point.
    EXPECT_EQ(bg->remainingTime(), 0.0);

    Application::shared().setApplicationState(platform::ApplicationState::Background);
    EXPECT_DOUBLE_EQ(bg->remainingTime(), 180.0);
    EXPECT_TRUE(bg->inBackground());

    bg->endBackgroundUpdateTask();
    bg->endBackgroundUpdateTask();  // nothing held: only logged
    // Two calls to end, one report: the second finds no task and must not reach the hook.
    EXPECT_EQ(stops, std::vector<bool>{true});
    EXPECT_FALSE(bg->backgroundTaskStarted());
    EXPECT_EQ(bg->taskIdentifier(), Application::kInvalidBackgroundTask);
    EXPECT_TRUE(Application::shared().backgroundTasks().empty());
}

TEST_F(BGObjectTest, ExpiryRunsTheCleanUpThenEndsTheTask) {
    for (bool withCleanup : {true, false}) {
        stops.clear();
        int cleanups = 0;
        // The same object serves both passes, so passing nullptr must drop the first pass's block,
        // whose captured counter no longer exists.
        bg->setCleanupBloc(withCleanup ? std::function<void()>([&] {
            ++cleanups;
            EXPECT_TRUE(bg->backgroundTaskStarted());  // still held while the owner cleans up
        })
                                       : nullptr);
        // The first pass ends in the background, so the second must return to the foreground
        // before it begins its task.
        Application::shared().setApplicationState(platform::ApplicationState::Active);
        Application::shared().setBackgroundTimeBudget(std::chrono::seconds(30));
        bg->beginBackgroundUpdateTask();
        Application::shared().setApplicationState(platform::ApplicationState::Background);
        // Uses up exactly the 30 seconds of the budget; the main loop is then pumped so that the
        // expiry can run.
        clock->advance(std::chrono::seconds(30));
        platform::MainLoop::main().pump();
        EXPECT_EQ(cleanups, withCleanup ? 1 : 0);
        EXPECT_EQ(stops, std::vector<bool>{true});
        EXPECT_FALSE(bg->backgroundTaskStarted());
        EXPECT_TRUE(Application::shared().backgroundTasks().empty());
    }
}

}  // namespace
