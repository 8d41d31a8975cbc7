// The camera-upload status model: the reports and their posts, the badge, and the switch
// with its device check against the fake service.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>

#include "client/KDeviceSettings.h"
#include "client/KSettings.h"
#include "platform/Application.h"
#include "platform/Device.h"
#include "platform/Log.h"
#include "platform/Notifications.h"
#include "upload/DeviceFixture.h"
#include "upload/LocalNotificationManager.h"
#include "upload/UploadQueueStats.h"

using namespace kavlo;
using fakeservice::Fault;
using fakeservice::Host;
using testsupport::kUser;

namespace {

// Ties the shared status model to two recorders: a notification observer that turns each queue
// post into an `AutoUploadStatusInfo`, and hooks that write down what the model asks of the
// checksum stage, the uploader and the device creation. Tests report to the model or flip the
// setting, then take the recorded posts and calls and compare them with the expected lists. Taking
// a list empties it, so each expectation covers just what came since the last take, and a
// forgotten take shifts the next comparison. Device checks run against the fake service and need
// the main loop pumped to finish.
class UploadQueueStatsTest : public testsupport::DeviceFixture {
protected:
    void SetUp() override {
        DeviceFixture::SetUp();
        platform::Application::shared().reset();
        token = platform::NotificationCenter::defaultCenter().addObserver(
            kAutoUploadQueueChanged, [rec = record](const platform::Notification& n) {
                std::lock_guard lk(rec->mu);
                // The count is checked on the raw map, because comparing the converted structs
                // alone would not show an extra key.
                EXPECT_EQ(n.userInfo.size(), 13u);
                rec->posts.push_back(AutoUploadStatusInfo::fromUserInfo(n.userInfo));
            });
    }
    void TearDown() override {
        // The observer is dropped before the base teardown runs, so nothing posted from there on
        // is recorded for this test.
        token.reset();
        DeviceFixture::TearDown();
    }

    UploadQueueStats& stats() { return UploadQueueStats::sharedStats(); }

    // Records what the model asks of the two stages, and the created devices. The model
    // outlives the test, and its stages' queue may still call a hook as the test ends: the
    // hooks hold the record, not the test.
    void recordStages() {
        // Each hook below copies `note` and with it a share of the record, so a late call still
        // locks a live mutex and appends to a live list.
        auto note = [rec = record](std::string call) {
            std::lock_guard lk(rec->mu);
            rec->stageCalls.push_back(std::move(call));
        };
        // The two flags read in opposite directions: true stops the checksum stage in the first
        // hook but turns library observing on in the third.
        stats().installChecksumQueueHooks({
            [note](bool on) { note(on ? "checksum stopped" : "checksum running"); },
            [note] { note("check"); },
            [note](bool on) { note(on ? "observe library" : "ignore library"); },
            [note] { note("checksum resume"); },
        });
        stats().installUploaderHooks({
            [note] { note("push"); },
            [note] { note("continue"); },
            [note](bool on) { note(on ? "paused" : "unpaused"); },
            [note](bool on) { note(on ? "cellular allowed" : "wifi only"); },
            [note] { note("uploader resume"); },
        });
        // The block only writes down its arguments, in the order path, type, name; tests index the
        // inner vector by that order.
        stats().setCreateDeviceBlock(
            [rec = record](const std::string& path, const std::string& type, const std::string& name) {
                std::lock_guard lk(rec->mu);
                rec->created.push_back({path, type, name});
            });
    }
    // Draining has to come before the lock. The queued hooks take the same mutex, so waiting for
    // them while holding it would deadlock.
    std::vector<std::string> takeStageCalls() {
        stats().drainStageCalls();
        std::lock_guard lk(mu);
        return std::exchange(stageCalls, {});
    }
    // Unlike the stage calls, posts are not drained first: a test that takes them right after a
    // report relies on the post having been delivered before the report returned.
    std::vector<AutoUploadStatusInfo> takePosts() {
        std::lock_guard lk(mu);
        return std::exchange(posts, {});
    }
    size_t postCount() {
        std::lock_guard lk(mu);
        return posts.size();
    }
    static std::int64_t badge() { return platform::Application::shared().applicationIconBadgeNumber(); }

    // Switches camera upload on as the screen does and waits for the device check to end.
    void switchOnAndSettle() {
        KDeviceSettings::SetAutoUpload(true);
        // A fatal assertion in a helper leaves only the helper, so after a timeout the calling
        // test still runs its next lines.
        ASSERT_TRUE(settled());
    }
    // Pumps the main loop until the device check has ended.
    bool settled() {
        return waitFor([&] { return !stats().DeviceCheckRunning(); });
    }
    // A default-built status is what the model is expected to post once camera upload is off: not
    // enabled, no flags, all counters zero.
    static AutoUploadStatusInfo off() { return {}; }

    // One mutex guards the lists, since reports, and so their posts, may come from several threads
    // while the test thread reads.
    struct Record {
        std::mutex mu;
        std::vector<AutoUploadStatusInfo> posts;
        std::vector<std::string> stageCalls;
        std::vector<std::vector<std::string>> created;
    };
    std::shared_ptr<Record> record = std::make_shared<Record>();
    // Members are initialized in declaration order, so these references must stay below `record`.
    // They also stay bound to the first record: assigning a new one to `record` would leave them
    // behind.
    std::mutex& mu = record->mu;
    std::vector<AutoUploadStatusInfo>& posts = record->posts;
    std::vector<std::string>& stageCalls = record->stageCalls;
    std::vector<std::vector<std::string>>& created = record->created;
    platform::NotificationCenter::Token token;
};

// Walks one model through a chain of reports and checks after each whether it posted, what the
// post held and what the badge shows.
TEST_F(UploadQueueStatsTest, ReportsPostTheThirteenKeysAndSetTheBadge) {
    KDeviceSettings::SetAutoUpload(true);  // stored before the model exists: nothing runs
    recordStages();
    // Raises a flag that `initialize` has to clear: the first expected status has `accountfull`
    // false, so a leftover would fail the first comparison. The post this causes is thrown away.
    stats().setAccountIsFull(true);
    takePosts();
    stats().initialize();  // reads the switch, clears the account flags, has the uploader push
    EXPECT_EQ(takeStageCalls(), (std::vector<std::string>{"observe library", "push"}));

    // `s` is the running expectation. Each step edits it in place and later steps build on it, so
    // steps can't be reordered or removed without adjusting those after them.
    AutoUploadStatusInfo s;
    s.enabled = true;
    s.checking = true;  // on, and the roll not yet checked through
    // A null `change` and an empty lambda mean different things: null expects no post at all,
    // while an empty lambda expects a post equal to the one before.
    struct Step {
        const char* label;
        std::function<void()> report;
        std::function<void(AutoUploadStatusInfo&)> change;  // none: no post expected
    };
    // The counters trace as 10 - 3 = 7 files and 1000 - 300 = 700 bytes. The current file's 50
    // bytes bring that to 650; the reset to 0, 0 posts nothing, so 700 shows up only with the next
    // step's post. Four files done leave 6 and 600. Repeats differ by setter: checking and a full
    // account post again, waiting for Wi-Fi does not. Going from 5% to 4% battery changes no flag
    // and stays silent.
    const std::vector<Step> steps = {
        {"the roll checked through", [&] { stats().setRollChecked(true); }, [](auto& e) { e.checking = false; }},
        {"counters", [&] { stats().updateQueue(10, 1000, 3, 300); },
         [](auto& e) { e.remaining = 7, e.remainingbytes = 700, e.total = 10, e.totalbytes = 1000; }},
        {"bytes of the current file", [&] { stats().SetSingleFileState(50, 100); },
         [](auto& e) { e.remainingbytes = 650; }},
        {"a task ended", [&] { stats().SetSingleFileState(0, 0); }, nullptr},
        {"checking", [&] { stats().setChecking(true); }, [](auto& e) { e.remainingbytes = 700, e.checking = true; }},
        {"checking again posts again", [&] { stats().setChecking(true); }, [](auto&) {}},
        {"waiting for Wi-Fi", [&] { stats().setCellularOnly(true); }, [](auto& e) { e.nowifi = true; }},
        {"waiting for Wi-Fi again", [&] { stats().setCellularOnly(true); }, nullptr},
        {"free space", [&] { stats().setFreespaceproblem(true); }, [](auto& e) { e.freespaceproblem = true; }},
        {"no network", [&] { stats().setNoNetworkConnection(true); }, [](auto& e) { e.nonetworkconnection = true; }},
        {"account full", [&] { stats().setAccountIsFull(true); }, [](auto& e) { e.accountfull = true; }},
        {"account full again", [&] { stats().setAccountIsFull(true); }, [](auto&) {}},
        {"account locked", [&] { stats().setAccountLocked(true); }, [](auto& e) { e.accountlocked = true; }},
        {"uploader stopped", [&] { stats().setUploaderStopped(true); }, nullptr},
        {"checksummer stopped", [&] { stats().setChecksummerStopped(true); }, nullptr},
        {"one more done", [&] { stats().updateQueue(10, 1000, 4, 400); },
         [](auto& e) { e.remaining = 6, e.remainingbytes = 600; }},
        {"battery low", [] { platform::Device::setBattery(platform::BatteryState::Unplugged, 0.05f); },
         [](auto& e) { e.batterylow = true; }},
        {"battery lower still", [] { platform::Device::setBattery(platform::BatteryState::Unplugged, 0.04f); },
         nullptr},
    };
    // `initialize` itself posts exactly once. Taking that post here keeps it out of the first
    // step's result.
    ASSERT_EQ(takePosts(), (std::vector<AutoUploadStatusInfo>{s}));
    for (const auto& step : steps) {
        SCOPED_TRACE(step.label);
        step.report();
        auto got = takePosts();
        if (!step.change) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        step.change(s);
        // Comparing with a list of one also fails a step that posts twice.
        EXPECT_EQ(got, (std::vector<AutoUploadStatusInfo>{s}));
        EXPECT_EQ(badge(), s.remaining);
    }
    // Both account flags are still set from the steps above; the retry further down has to clear
    // them.
    EXPECT_TRUE(stats().AccountBlockedUpload());
    EXPECT_EQ(stats().remainingFiles(), 6);
    // Both stages were reported stopped and the battery ran low with 6 files left, yet none of
    // these reports may ask anything of a stage.
    EXPECT_TRUE(takeStageCalls().empty());
    // On the charger the rule holds again: a post, and both stages go on at once.
    platform::Device::setBattery(platform::BatteryState::Charging, 0.04f);
    // The level is still 4%, so it is the charger alone that clears the flag.
    s.batterylow = false;
    EXPECT_EQ(takePosts(), (std::vector<AutoUploadStatusInfo>{s}));
    EXPECT_EQ(takeStageCalls(), (std::vector<std::string>{"uploader resume", "checksum resume"}));

    // The retry lifts the account flags without a post and restarts both stages.
    stats().retryUploads();
    EXPECT_FALSE(stats().AccountBlockedUpload());
    EXPECT_TRUE(takePosts().empty());
    EXPECT_EQ(takeStageCalls(), (std::vector<std::string>{"checksum running", "continue", "check"}));
}

// The checksum stage and the uploader report from their own threads at once: whatever the
// interleaving, the last post and the badge say what the counters ended in. A snapshot taken
// before another's but posted after it left the strip and the badge counting a file that
// was done already, until the next change.
TEST_F(UploadQueueStatsTest, ReportsFromTwoThreadsEndOnTheLastState) {
    KDeviceSettings::SetAutoUpload(true);
    recordStages();
    stats().initialize();
    stats().setRollChecked(true);
    // The interleaving differs from run to run, so the race is tried many times, with fresh
    // threads each round.
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        std::thread uploader([&] {
            // Ends on 8 of 8 files done, which is why the last post and the badge must both say 0.
            for (int done = 0; done <= 8; ++done) stats().updateQueue(8, 800, done, done * 100);
        });
        std::thread checker([&] {
            // The count has to be odd: the last call is i = 8, which is even and sets the flag.
            // With eight calls it would end on i = 7 and leave the flag false.
            for (int i = 0; i < 9; ++i) stats().setFreespaceproblem(i % 2 == 0);
        });
        uploader.join();
        checker.join();
        // Both threads are joined by now, so the list is complete and its last entry is the last
        // post delivered.
        const auto got = takePosts();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().remaining, 0);
        EXPECT_TRUE(got.back().freespaceproblem);
        EXPECT_EQ(badge(), 0);
        if (HasFailure()) break;
        // Puts the counters back to zero for the next round and drops the post. The free space
        // flag stays set.
        stats().updateQueue(0, 0, 0, 0);
        takePosts();
    }
}

// A stop is announced at the moment the second of the two stages stops, and the message depends on
// the battery, the account and the files left at that moment.
TEST_F(UploadQueueStatsTest, BothStagesStoppedWithFilesLeftAnnounceOneStop) {
    auto& notes = LocalNotificationManager::sharedNotificationManager();
    notes.setBackground(true);
    // Returns the text of the one scheduled notice, or an empty string if there is none, and
    // cancels it so that the next call sees only what was scheduled since.
    auto announced = [&] {
        auto scheduled = platform::Application::shared().scheduledLocalNotifications();
        platform::Application::shared().cancelAllLocalNotifications();
        notes.setReady(true);
        EXPECT_LE(scheduled.size(), 1u);
        return scheduled.empty() ? std::string() : scheduled[0].alertBody;
    };
    struct Case {
        const char* label;
        float battery;  // unplugged at this level
        bool accountFull;
        std::int64_t completed;  // of 5 files
        std::string expected;
    };
    // With 2 of 5 files done, 3 are left and a stop is worth announcing; with 5 of 5 nothing is
    // left and even a low battery stays silent. A level of 0.1 already counts as low, 0.5 does
    // not.
    const std::vector<Case> cases = {
        {"queue stop", 0.5f, false, 2, notes.UploadStoppedMessage()},
        {"battery low", 0.1f, false, 2, notes.BatteryLowMessage()},
        {"battery low wins over a full account", 0.05f, true, 2, notes.BatteryLowMessage()},
        {"a full account is no queue stop", 0.5f, true, 2, ""},
        {"nothing left", 0.05f, false, 5, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Lifts a full account left by the case before, which would otherwise silence the queue
        // stop of a later one.
        stats().retryUploads();
        // Both flags must go back to false, or setting them below would be no change and no
        // decision would be made.
        stats().setChecksummerStopped(false);
        stats().setUploaderStopped(false);
        platform::Device::setBattery(platform::BatteryState::Unplugged, c.battery);
        stats().updateQueue(5, 500, c.completed, c.completed * 100);
        if (c.accountFull) {
            stats().setAccountIsFull(true);
            // The full account has its own notice when the flag is first set, taken here so that
            // it can't be mistaken for the stop notice below.
            EXPECT_EQ(announced(), notes.AccountFullMessage());
            stats().setAccountIsFull(true);  // posts again, announces nothing
            EXPECT_EQ(announced(), "");
        }
        stats().setChecksummerStopped(true);
        EXPECT_EQ(announced(), "");  // one stage still running
        stats().setUploaderStopped(true);
        EXPECT_EQ(announced(), c.expected);
        stats().setUploaderStopped(true);  // no change: no second decision
        EXPECT_EQ(announced(), "");
    }
    // Charging counts as a good battery whatever the level.
    stats().setUploaderStopped(false);
    // The last case ended with 5 of 5 done, so files have to be left again for a stop to count.
    stats().updateQueue(5, 500, 2, 200);
    platform::Device::setBattery(platform::BatteryState::Charging, 0.05f);
    // The checksummer is still stopped from the last case, so this one change completes the pair.
    stats().setUploaderStopped(true);
    EXPECT_EQ(announced(), notes.UploadStoppedMessage());
}

// 5 - 1 = 4 files are left, but the post and the badge show 0 while camera upload is off; the
// bytes left, 500 - 100 = 400, and the total are posted as they are.
TEST_F(UploadQueueStatsTest, WhileOffAPostShowsNoRemainingFilesButKeepsTheCounters) {
    stats().updateQueue(5, 500, 1, 100);
    auto got = takePosts();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].enabled);
    EXPECT_EQ(got[0].remaining, 0);
    EXPECT_EQ(got[0].remainingbytes, 400);
    EXPECT_EQ(got[0].total, 5);
    EXPECT_EQ(badge(), 0);
    // Nor does a low battery show, and a charger resumes nothing.
    recordStages();
    platform::Device::setBattery(platform::BatteryState::Unplugged, 0.05f);
    platform::Device::setBattery(platform::BatteryState::Charging, 0.05f);
    got = takePosts();
    // Both battery changes post even while off; the first entry belongs to the unplugged 5% level,
    // which would count as low if the switch were on.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_FALSE(got[0].batterylow);
    EXPECT_TRUE(takeStageCalls().empty());
}

TEST_F(UploadQueueStatsTest, SwitchingOnWithAFreeNameRegistersTheDevice) {
    recordStages();
    switchOnAndSettle();
    EXPECT_TRUE(KDeviceSettings::AutoUpload());
    EXPECT_TRUE(stats().AutoUploadEnabled());
    EXPECT_EQ(KDeviceSettings::AutoUploadDeviceName(), "Office iPhone");
    EXPECT_EQ(deviceType(*fake, "/user1/Office iPhone"), "IPHONE");
    // The check has ended, so the creation must have been reported by now, and only once.
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0], (std::vector<std::string>{remote("/user1/Office iPhone"), "IPHONE", "Office iPhone"}));
    bool event = false;
    for (auto& e : platform::Reporting::shared().events())
        if (e.kind == "event" && e.name == "Device created") {
            event = true;
            EXPECT_EQ(e.attributes, (std::map<std::string, std::string>{
                                        {"type", "IPHONE"}, {"Conflict", "no"}, {"Device name", "Office iPhone"}}));
        }
    EXPECT_TRUE(event);
    EXPECT_EQ(platform::Application::shared().minimumBackgroundFetchInterval(),
              platform::Application::kFetchIntervalMinimum);
    // The order matters: the last three calls start the stages, checksum stage first and the
    // library check last.
    EXPECT_EQ(takeStageCalls(),
              (std::vector<std::string>{"push", "observe library", "checksum running", "continue", "check"}));
    // The counters are zeroed and posted, then the starting status.
    auto got = takePosts();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].enabled);
    EXPECT_FALSE(got[0].starting);
    EXPECT_TRUE(got[1].enabled && got[1].starting);
    EXPECT_TRUE(ui::AlertCenter::shared().history().empty());

    // Switching on again does nothing; off stops both stages and posts "enabled" NO.
    KDeviceSettings::SetAutoUpload(true);
    EXPECT_TRUE(takePosts().empty());
    KDeviceSettings::SetAutoUpload(false);
    // The counters have to be zero as well, since the whole status is compared with a default one.
    EXPECT_EQ(takePosts(), (std::vector<AutoUploadStatusInfo>{off()}));
    EXPECT_EQ(takeStageCalls(), (std::vector<std::string>{"ignore library", "checksum stopped", "paused"}));
    EXPECT_EQ(platform::Application::shared().minimumBackgroundFetchInterval(),
              platform::Application::kFetchIntervalNever);
    KDeviceSettings::SetAutoUpload(false);
    EXPECT_TRUE(takePosts().empty());
}

TEST_F(UploadQueueStatsTest, ATakenNameAsksForAnotherAndUsesTheTypedName) {
    recordStages();
    // The name differs from the phone's only in case and must still count as taken.
    ASSERT_TRUE(fake->addDevice("/user1/office iphone", "IPHONE"));
    // One device exists and the limit is 2, so there is room for another and the third button
    // offers to create it. With a limit of 1 that button becomes "Upgrade account".
    fake->setDeviceLimits(kUser, 10, 2);
    // Not `switchOnAndSettle` here: the check stays open until the alert is answered, so waiting
    // for its end first would time out.
    KDeviceSettings::SetAutoUpload(true);

    auto conflict = nextAlert();
    ASSERT_TRUE(conflict);
    EXPECT_EQ(conflict->alertTitle(), "Device conflict");
    EXPECT_EQ(conflict->alertMessage(),
              "There already exists a device named Office iPhone. \n\n Use this device or create a new device");
    EXPECT_EQ(conflict->buttonTitles(), (std::vector<std::string>{"Cancel", "Use this device", "Create new device"}));
    // Answers are indexes into the button titles, so 2 is "Create new device".
    ui::AlertCenter::shared().answer(2);
    // The history keeps answered alerts too, so a size of 2 means the name prompt has followed the
    // conflict.
    ASSERT_TRUE(waitFor([] { return ui::AlertCenter::shared().history().size() == 2; }));
    EXPECT_EQ(ui::AlertCenter::shared().visible()->alertTitle(), "Choose device name");
    // The slash would split the name into two path parts; the device is expected as "Travel-Phone"
    // in the setting, on the service and in the creation call.
    ui::AlertCenter::shared().answer(1, "Travel/Phone");
    ASSERT_TRUE(settled());

    EXPECT_TRUE(KDeviceSettings::AutoUpload());
    EXPECT_EQ(KDeviceSettings::AutoUploadDeviceName(), "Travel-Phone");
    EXPECT_EQ(deviceType(*fake, "/user1/Travel-Phone"), "IPHONE");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0][2], "Travel-Phone");
}

TEST_F(UploadQueueStatsTest, UsingTheExistingDeviceRegistersItWithoutAnnouncingIt) {
    recordStages();
    ASSERT_TRUE(fake->addDevice("/user1/Office iPhone", "IPHONE"));
    // The one existing device fills the limit of 1, so no new device can be offered.
    fake->setDeviceLimits(kUser, 10, 1);
    KDeviceSettings::SetAutoUpload(true);
    auto alert = nextAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->alertMessage(),
              "There already exists a device named Office iPhone. \n\n Use this device or upgrade account");
    EXPECT_EQ(alert->buttonTitles(), (std::vector<std::string>{"Cancel", "Use this device", "Upgrade account"}));
    ui::AlertCenter::shared().answer(2);  // "Upgrade account" commits the existing device too
    ASSERT_TRUE(settled());
    EXPECT_TRUE(KDeviceSettings::AutoUpload());
    EXPECT_EQ(KDeviceSettings::AutoUploadDeviceName(), "Office iPhone");
    // The device was there before, so taking it over must not be reported as a creation.
    EXPECT_TRUE(created.empty());
}

TEST_F(UploadQueueStatsTest, CancellingTheConflictOrAFullDeviceListLeavesCameraUploadOff) {
    recordStages();
    ASSERT_TRUE(fake->addDevice("/user1/Office iPhone", "IPHONE"));
    fake->setDeviceLimits(kUser, 10, 2);
    KDeviceSettings::SetAutoUpload(true);
    ASSERT_TRUE(nextAlert());
    ui::AlertCenter::shared().answer(0);
    ASSERT_TRUE(settled());
    EXPECT_FALSE(KDeviceSettings::AutoUpload());
    EXPECT_FALSE(stats().AutoUploadEnabled());
    // Switching on posts too, so only the last post is compared.
    EXPECT_EQ(takePosts().back(), off());

    // Empties the alert history, so that the count of one below covers the second attempt alone.
    ui::AlertCenter::shared().clear();
    fake->setDeviceLimits(kUser, 10, 1);
    // The new name is free, which rules out a name conflict: this attempt can fail only on the
    // full device list.
    platform::Device::setName("Kitchen iPad");
    switchOnAndSettle();
    auto shown = ui::AlertCenter::shared().history();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]->alertTitle(), "Unable to start camera upload");
    EXPECT_EQ(shown[0]->alertMessage(), "You need to upgrade your account to continue");
    EXPECT_EQ(shown[0]->buttonTitles(), (std::vector<std::string>{"Ok"}));
    EXPECT_FALSE(KDeviceSettings::AutoUpload());
    EXPECT_EQ(takePosts().back(), off());
    EXPECT_FALSE(fake->node("/user1/Kitchen iPad"));
    EXPECT_TRUE(created.empty());
    // Switched off by the failed check: the stages were never started.
    for (auto& call : takeStageCalls()) EXPECT_NE(call, "continue");
}

// A check that can't reach a verdict must not be taken for a missing device: the stored name
// stays, nothing is registered and camera upload goes back to off.
TEST_F(UploadQueueStatsTest, AFailedDeviceCheckKeepsTheStoredDeviceAndReportsAnError) {
    recordStages();
    ASSERT_TRUE(fake->addDevice("/user1/My Phone", "IPHONE"));
    KDeviceSettings::setAutoUploadDeviceName("My Phone");
    // One failure is an error answer, the other a dropped connection; both must end in the same
    // message.
    const std::vector<Fault> failures = {
        Fault{.host = Host::FileSystem, .kind = "device", .status = 500},
        Fault{.host = Host::FileSystem, .kind = "device", .drop = true},
    };
    for (size_t i = 0; i < failures.size(); ++i) {
        SCOPED_TRACE(i);
        ui::AlertCenter::shared().clear();
        int id = fake->addFault(failures[i]);
        switchOnAndSettle();
        // Removed before the next round, so each failure acts alone and the final attempt gets a
        // real answer.
        fake->removeFault(id);
        EXPECT_EQ(KDeviceSettings::AutoUploadDeviceName(), "My Phone");
        EXPECT_FALSE(KDeviceSettings::AutoUpload());
        auto shown = ui::AlertCenter::shared().history();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0]->alertMessage(),
                  "There was a network problem when enabling camera upload. Please try again later");
        for (auto& r : fake->requests(Host::FileSystem)) EXPECT_NE(r.kind, "createDevice");
    }

    // Once the service answers, the stored device is confirmed and nothing is registered.
    fake->clearRequests();
    switchOnAndSettle();
    EXPECT_TRUE(KDeviceSettings::AutoUpload());
    auto requests = fake->requests(Host::FileSystem);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/kfs/user1/My Phone");
}

TEST_F(UploadQueueStatsTest, AStoredDeviceThatIsGoneIsRegisteredAnew) {
    recordStages();
    KDeviceSettings::setAutoUploadDeviceName("Old Phone");
    switchOnAndSettle();
    EXPECT_TRUE(KDeviceSettings::AutoUpload());
    // The stored name is given up for the phone's own once the service says that device is gone.
    EXPECT_EQ(KDeviceSettings::AutoUploadDeviceName(), "Office iPhone");
    EXPECT_EQ(created.size(), 1u);

    // A stored name shorter than 4 characters is not checked at all.
    KDeviceSettings::SetAutoUpload(false);
    KDeviceSettings::setAutoUploadDeviceName("Abc");
    // The name registered above has to be free again, or the check would stop at a conflict alert
    // that nobody answers.
    ASSERT_TRUE(fake->remove("/user1/Office iPhone"));
    fake->clearRequests();
    switchOnAndSettle();
    // With "Abc", three characters, the first request is already the root listing; a checked name
    // would have caused a "device" request before it.
    EXPECT_EQ(fake->requests(Host::FileSystem).at(0).kind, "root");
}

TEST_F(UploadQueueStatsTest, SwitchingOffDuringTheDeviceCheckKeepsTheStagesStopped) {
    recordStages();
    // Holding the first root request keeps the check open, so switching off is certain to fall in
    // the middle of it and not before or after.
    fake->addFault(Fault{.kind = "root", .times = 1, .hold = true});
    KDeviceSettings::SetAutoUpload(true);
    ASSERT_TRUE(fake->waitForHeld(1, std::chrono::seconds(10)));
    KDeviceSettings::SetAutoUpload(false);
    // The held answer arrives after the switch went off; the check may finish, but must not start
    // the stages.
    fake->release();
    ASSERT_TRUE(settled());
    EXPECT_FALSE(KDeviceSettings::AutoUpload());
    EXPECT_FALSE(stats().AutoUploadEnabled());
    for (auto& call : takeStageCalls()) EXPECT_NE(call, "continue");
}

TEST_F(UploadQueueStatsTest, TheSwitchNeverWaitsForABusyMainLoop) {
    recordStages();
    stats();  // installs the settings hooks
    // The main thread is busy (not pumping) while a worker toggles the settings, which
    // hold the settings monitor across the model's hooks.
    auto worker = offMain([] {
        KDeviceSettings::SetWifiAndCellular(true);
        KDeviceSettings::SetAutoUpload(true);
        KDeviceSettings::SetAutoUpload(false);
        KDeviceSettings::SetAutoUpload(true);
        return KDeviceSettings::AutoUpload();
    });
    // Waiting on the future does not pump the main loop, so a hook that waited for the main thread
    // would hang the worker. The time limit turns that hang into a failed test.
    ASSERT_EQ(worker.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(worker.get());
    EXPECT_TRUE(stats().WifiAndCellularEnabled());
    // The settings stay usable from the main thread while the device check runs.
    EXPECT_TRUE(KDeviceSettings::AutoUpload());
    ASSERT_TRUE(settled());
    auto calls = takeStageCalls();
    ASSERT_FALSE(calls.empty());
    // The cellular setting was changed first, so its call must lead the list.
    EXPECT_EQ(calls.front(), "cellular allowed");
    // Switched on again while the first check ran: one check decided, one device was made.
    EXPECT_TRUE(stats().AutoUploadEnabled());
    // Off and on again during the check must not lead to a second registration.
    EXPECT_EQ(created.size(), 1u);
    // "check" closes the start sequence, so the list ends with the stages running and not with a
    // late pause from the switch-off in between.
    EXPECT_EQ(calls.back(), "check");
    EXPECT_TRUE(ui::AlertCenter::shared().history().empty());
}

}  // namespace
