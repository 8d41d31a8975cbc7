// "Up to date!" on the status strip against the whole camera upload: never while the roll
// holds photos the service does not have, neither behind the alerts of switching on, nor
// after switching on failed, nor at a start before the roll is checked; and said once
// every photo is stored.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/Device.h"
#include "platform/ui/Alerts.h"
#include "upload/CameraUploadFixture.h"
#include "viewcontrollers/UploadQueueProgressView.h"

using namespace kavlo;
using fakeservice::Fault;

namespace {

constexpr const char* kUpToDate = "Up to date!";

class CameraUploadUpToDateTest : public testsupport::CameraUploadFixture {
protected:
    void SetUp() override {
        CameraUploadFixture::SetUp();
        ui::AlertCenter::shared().clear();
        platform::Device::setName("Office iPhone");
        // Every post, with whether the service held the whole roll when it was made (the
        // service only gains photos here, so a later look could only hide a fault).
        token = platform::NotificationCenter::defaultCenter().addObserver(
            kAutoUploadQueueChanged, [this](const platform::Notification& n) {
                const bool stored = allStored();
                std::lock_guard lk(mu);
                posts.push_back({AutoUploadStatusInfo::fromUserInfo(n.userInfo), stored});
            });
    }
    void TearDown() override {
        while (ui::AlertCenter::shared().answer(0)) {
        }
        token.reset();
        CameraUploadFixture::TearDown();
    }

    // Shows the posts made since the last call on a strip, in order, noting in `faults`
    // each that said "Up to date!" while photos were missing; answers the last text.
    std::string show() {
        if (!strip) strip = UploadQueueProgressView::initWithFrame(ui::Rect(0, 0, 320, 60), true);
        std::vector<std::pair<AutoUploadStatusInfo, bool>> seen;
        {
            std::lock_guard lk(mu);
            seen = std::exchange(posts, {});
        }
        for (const auto& [s, stored] : seen) {
            strip->update(s.remaining, s.remainingbytes, s.total, s.totalbytes, 0, 0, s.checking, s.accountfull,
                          s.accountlocked, s.enabled, s.starting, s.nowifi, s.freespaceproblem, s.nonetworkconnection);
            if (strip->remainingText()->text() == kUpToDate && !stored)
                faults += " [remaining " + std::to_string(s.remaining) + " of " + std::to_string(s.total) + "]";
        }
        return strip->remainingText()->text();
    }
    // Pumps the main loop (and the virtual clock) for a while.
    void pump(std::chrono::milliseconds d = std::chrono::milliseconds(1500)) {
        runUntil([] { return false; }, d);
    }
    static bool alertTitled(const std::string& title) {
        auto a = ui::AlertCenter::shared().visible();
        return a && a->alertTitle() == title;
    }

    std::mutex mu;
    std::vector<std::pair<AutoUploadStatusInfo, bool>> posts;
    platform::NotificationCenter::Token token;
    std::shared_ptr<UploadQueueProgressView> strip;
    std::string faults;  // the posts shown as "Up to date!" while photos were missing
};

struct SwitchOnCase {
    const char* label;
    // The conflicts name the device "Phone", as the account's camera-upload device is named.
    std::function<void(fakeservice::FakeService&)> arrange;
    const char* alert;  // the alert that waits for the user
    int answer;         // the button pressed
    bool on;            // camera upload is on afterwards
};

void PrintTo(const SwitchOnCase& c, std::ostream* os) {
    *os << c.label;
}

class CameraUploadUpToDateSwitchOnTest : public CameraUploadUpToDateTest,
                                         public ::testing::WithParamInterface<SwitchOnCase> {};

// Each case runs in a process of its own: the model and the stages live for the process.
TEST_P(CameraUploadUpToDateSwitchOnTest, NeverBehindTheAlertsOfSwitchingOnNorAfterItFailed) {
    const auto& c = GetParam();
    addCameraRoll(6);
    KDeviceSettings::setAutoUploadDeviceName("");  // registered anew, as after a login
    c.arrange(*fake);
    switchOn();
    ASSERT_TRUE(runUntil([&] { return alertTitled(c.alert); }, std::chrono::seconds(20))) << describe();
    pump();
    show();
    EXPECT_EQ(faults, "") << "behind \"" << c.alert << "\"";
    ASSERT_TRUE(ui::AlertCenter::shared().answer(c.answer));
    ASSERT_TRUE(runUntil([&] { return !UploadQueueStats::sharedStats().DeviceCheckRunning(); }));
    EXPECT_EQ(KDeviceSettings::AutoUpload(), c.on);
    std::string last;
    if (c.on) {
        EXPECT_TRUE(runUntil([&] {
            last = show();
            return finished() && last == kUpToDate;
        })) << describe()
            << " last text: " << last;
    } else {
        pump();
        show();
    }
    EXPECT_EQ(faults, "") << "after \"" << c.alert << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    Routes, CameraUploadUpToDateSwitchOnTest,
    ::testing::Values(SwitchOnCase{"ConflictCancelled", [](auto&) { platform::Device::setName("Phone"); },
                                   "Device conflict", 0, false},
                      SwitchOnCase{"RegistrationFailedCancelled",
                                   [](auto& f) { f.addFault(Fault{.kind = "createDevice", .status = 500}); },
                                   "Failed to start autoupload", 0, false},
                      SwitchOnCase{"ConflictThisDeviceUsed", [](auto&) { platform::Device::setName("Phone"); },
                                   "Device conflict", 1, true}),
    [](const ::testing::TestParamInfo<SwitchOnCase>& i) { return std::string(i.param.label); });

// A start with camera upload on and photos of the roll not yet on the service: the
// counters of the uploader say nothing until the checksum queue has checked the roll.
TEST_F(CameraUploadUpToDateTest, AStartSaysCheckingUntilTheRollIsCheckedThenUpToDateOnceAllIsStored) {
    addCameraRoll(6);
    KDeviceSettings::SetAutoUpload(true);  // stored before the model exists, as at a start
    uploader = AUSimpleUploader::sharedUploader();
    UploadQueueStats::sharedStats().initialize();
    pump(std::chrono::milliseconds(300));
    std::string last = show();
    EXPECT_EQ(faults, "");
    EXPECT_NE(last, kUpToDate);
    ChecksumQueue::sharedQueue().Check([](bool) {});  // as when the application becomes active
    EXPECT_TRUE(runUntil([&] {
        last = show();
        return finished() && last == kUpToDate;
    })) << describe()
        << " last text: " << last;
    EXPECT_EQ(faults, "");
}

}  // namespace
