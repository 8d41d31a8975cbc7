// The status strip and the camera-upload screen driven through the status model.
#include <gtest/gtest.h>

#include <thread>

#include "client/KDeviceSettings.h"
#include "platform/Application.h"
#include "platform/Device.h"
#include "platform/Log.h"
#include "platform/PhotoLibrary.h"
#include "platform/ui/Alerts.h"
#include "platform/ui/Driver.h"
#include "upload/DeviceFixture.h"
#include "upload/UploadQueueStats.h"
#include "viewcontrollers/KavloNavController.h"
#include "viewcontrollers/UploadQueueViewController.h"

using namespace kavlo;
using fakeservice::Fault;
using fakeservice::Host;

namespace {

// Puts the process-wide state these tests share (application, photo permission, alert history,
// device idiom, screen bounds) into a known phone setup before each test and back afterwards. A
// test feeds the screen either by posting a status straight to its observers or by changing the
// shared stats or settings, then reads labels, alpha values or the driver's text drawing.
class CameraUploadScreenTest : public testsupport::DeviceFixture {
protected:
    void SetUp() override {
        DeviceFixture::SetUp();
        platform::Application::shared().reset();
        platform::PhotoLibrary::setAuthorizationStatus(platform::AuthorizationStatus::Authorized);
        // Several tests check the absolute size of the alert history, so alerts of an earlier test
        // must not be counted.
        ui::AlertCenter::shared().clear();
        // The clip must be there before a screen is built. The tests look at its name in the
        // drawing, so the bytes need not be a real video.
        testsupport::writeFile(resources->file("iPhone_animation.mov"), "clip");
        window = std::make_shared<ui::Window>();
        window->makeKeyAndVisible();
    }
    void TearDown() override {
        // Repeats until answer reports that nothing was left to answer, so stacked alerts do not
        // stay up for the next test.
        while (ui::AlertCenter::shared().answer(0)) {
        }
        // The tablet test changes idiom and bounds for the whole process; without this reset later
        // tests would lay their screens out for a tablet.
        platform::Device::setIdiom(platform::Idiom::Phone);
        ui::Screen::setBounds(ui::Rect(0, 0, 320, 568));
        DeviceFixture::TearDown();
    }
    // Camera upload on, with its device registered on the fake service.
    void switchOn() {
        // Switching on starts a device check that ends later, and a failed check switches the
        // setting off again. So the setting is read back only once the check has stopped running.
        KDeviceSettings::SetAutoUpload(true);
        ASSERT_TRUE(waitFor([] { return !UploadQueueStats::sharedStats().DeviceCheckRunning(); }));
        ASSERT_TRUE(KDeviceSettings::AutoUpload());
    }
    // The screen as the application shows it: inside its navigation controller.
    std::shared_ptr<UploadQueueViewController> showScreen() {
        // The controller is kept in the fixture's nav member, so a test can take the screen out of
        // the window and put the same one back. Settling lets the first appearance finish before
        // the test reads anything.
        auto s = UploadQueueViewController::init();
        nav = KavloNavController::withRoot(s);
        window->setRootViewController(nav);
        driver.settle();
        return s;
    }
    // Goes through the notification center and bypasses the stats model, so a test can show a
    // combination of flags without bringing the model into that state. Posted on the main thread,
    // the strip's text has changed by the time this returns.
    static void post(const AutoUploadStatusInfo& s) {
        platform::NotificationCenter::defaultCenter().post(kAutoUploadQueueChanged, nullptr, s.userInfo());
    }
    // The baseline for a case: enabled, with every other field at its default. Posted unchanged it
    // reads "Up to date!".
    static AutoUploadStatusInfo on() {
        AutoUploadStatusInfo s;
        s.enabled = true;
        return s;
    }
    std::shared_ptr<ui::Window> window;
    std::shared_ptr<KavloNavController> nav;
    ui::Driver driver;
};

// Checks the text of each status and also which flag wins when several are set: off comes before
// no network, no network before Wi-Fi, and Wi-Fi before battery. The waiting texts need at least
// one remaining file; with none, the low battery and no network flags still give "Up to date!".
TEST_F(CameraUploadScreenTest, EachStatusShowsItsText) {
    switchOn();
    auto screen = showScreen();
    auto strip = screen->ProgressView;
    struct Case {
        const char* label;
        std::function<void(AutoUploadStatusInfo&)> set;
        const char* text;
    };
    // Sizes are in units of 1024 * 1024 bytes: 2621440 / 1048576 = 2.5 and 1572864 / 1048576 =
    // 1.5. With no bytes left the parenthesis is dropped, as in "Uploading: 1 left".
    const std::vector<Case> cases = {
        {"starting", [](auto& s) { s.starting = true, s.enabled = false; }, "Enabling..."},
        {"off wins over the rest", [](auto& s) { s.enabled = false, s.remaining = 3, s.nowifi = s.accountfull = true; },
         "Disabling..."},
        {"no network wins over Wi-Fi", [](auto& s) { s.remaining = 3, s.nonetworkconnection = s.nowifi = true; },
         "3 files waiting for network"},
        {"one file, no network", [](auto& s) { s.remaining = 1, s.nonetworkconnection = true; },
         "1 file waiting for network"},
        {"waiting for Wi-Fi", [](auto& s) { s.remaining = 2, s.nowifi = true; }, "2 files waiting for wifi"},
        {"one file for Wi-Fi", [](auto& s) { s.remaining = 1, s.nowifi = true; }, "1 file waiting for wifi"},
        {"low battery", [](auto& s) { s.remaining = 2, s.remainingbytes = 2000, s.batterylow = true; },
         "2 files waiting for charging"},
        {"one file, low battery", [](auto& s) { s.remaining = 1, s.batterylow = true; }, "1 file waiting for charging"},
        {"Wi-Fi wins over the battery", [](auto& s) { s.remaining = 2, s.nowifi = s.batterylow = true; },
         "2 files waiting for wifi"},
        {"low battery without files", [](auto& s) { s.batterylow = true; }, "Up to date!"},
        {"no network without files", [](auto& s) { s.nonetworkconnection = true; }, "Up to date!"},
        {"checking", [](auto& s) { s.checking = true; }, "Checking..."},
        {"checking with files left", [](auto& s) { s.checking = true, s.remaining = 2, s.remainingbytes = 2621440; },
         "Uploading: 2 left (2.5 MB)"},
        {"free space", [](auto& s) { s.freespaceproblem = true; }, "Not enough free space on device"},
        {"locked", [](auto& s) { s.accountlocked = true; }, "Account is locked ( click to retry )"},
        {"up to date", [](auto&) {}, "Up to date!"},
        {"one file, no bytes left", [](auto& s) { s.remaining = 1; }, "Uploading: 1 left"},
        {"one file", [](auto& s) { s.remaining = 1, s.remainingbytes = 1572864; }, "Uploading: 1 left (1.5 MB)"},
        {"full", [](auto& s) { s.accountfull = true; }, "Account is full ( click to retry )"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        clock->advance(std::chrono::seconds(1));  // past the uploading text's refresh interval
        // Each case starts from a fresh baseline, so no flag carries over from the case before.
        auto s = on();
        c.set(s);
        post(s);
        EXPECT_EQ(strip->remainingText()->text(), c.text);
    }
    // The uploading text is bold up to the colon.
    post([] {
        // No clock step is needed here: the loop's last case, the full account, already moved the
        // clock a second past the previous uploading text.
        auto s = on();
        s.remaining = 4, s.remainingbytes = 4000000;
        return s;
    }());
    auto attributed = strip->remainingText()->attributedText();
    ASSERT_TRUE(attributed);
    EXPECT_TRUE(attributed->attributesAt(0).font->bold);
    // The index found is that of the colon itself, so the bold run must end right before it.
    EXPECT_FALSE(attributed->attributesAt(attributed->text.find(": ")).font->bold);
}

// Files the service refused are named on the screen with the service's reason while they
// wait for their retry, and no longer once they are gone.
TEST_F(CameraUploadScreenTest, RefusedFilesAreNamedWithTheirReason) {
    switchOn();
    auto screen = showScreen();
    EXPECT_TRUE(screen->RefusedLabel->hidden());
    // The list is set on the shared stats, not posted by the test; the label follows once the
    // driver has settled.
    UploadQueueStats::sharedStats().setRefusedFiles(
        {{"IMG_0003.JPG", "Content refused"}, {"MOV_0001.MOV", "HTTP 500"}});
    driver.settle();
    EXPECT_FALSE(screen->RefusedLabel->hidden());
    // One line per file, in the order of the list, joined by a line break with none at the end.
    EXPECT_EQ(screen->RefusedLabel->text(),
              "Not uploaded: IMG_0003.JPG (Content refused)\nNot uploaded: MOV_0001.MOV (HTTP 500)");
    // An empty list must hide the label, not just blank it. It also leaves no refused files behind
    // in the shared stats.
    UploadQueueStats::sharedStats().setRefusedFiles({});
    driver.settle();
    EXPECT_TRUE(screen->RefusedLabel->hidden());
}

TEST_F(CameraUploadScreenTest, TheBarFollowsTheBytesOfTheRun) {
    switchOn();
    auto strip = showScreen()->ProgressView;
    struct Case {
        std::int64_t remaining, total;
        bool shown;
        float progress;
    };
    // Progress is the share already sent: (1000 - 400) / 1000 = 0.6. The bar is hidden when
    // nothing has been sent yet (1000 of 1000), when nothing remains, and when the total is 0,
    // where the share has no value. The visible case runs first, so the next one has to hide the
    // bar.
    for (auto c :
         {Case{400, 1000, true, 0.6f}, Case{1000, 1000, false, 0}, Case{0, 1000, false, 0}, Case{0, 0, false, 0}}) {
        auto s = on();
        s.remaining = 2, s.remainingbytes = c.remaining, s.totalbytes = c.total;
        post(s);
        EXPECT_EQ(!strip->progressBar()->hidden(), c.shown) << c.remaining << "/" << c.total;
        if (c.shown) {
            EXPECT_FLOAT_EQ(strip->progressBar()->progress(), c.progress);
        }
    }
    // Other cases leave the bar as it was.
    auto s = on();
    s.remaining = 2, s.remainingbytes = 500, s.totalbytes = 1000;
    post(s);
    // With two files remaining this turns the status from uploading to waiting for Wi-Fi; the bar
    // shown for 500 of 1000 bytes must survive that change.
    s.nowifi = true;
    post(s);
    EXPECT_FALSE(strip->progressBar()->hidden());
}

// Camera upload is not switched on here, so the strip starts from the off text and any change must
// come from the thread's post.
TEST_F(CameraUploadScreenTest, APostFromAnotherThreadReachesTheStripOnTheMainThread) {
    auto strip = showScreen()->ProgressView;
    EXPECT_EQ(strip->remainingText()->text(), "Disabling...");  // the model's first post: off
    // Joining makes sure the post has returned before the strip is read. The old text right after
    // it proves that the posting thread did not touch the strip; the new one appears only while
    // the main thread waits.
    std::thread([] {
        auto s = on();
        s.checking = true;
        post(s);
    }).join();
    EXPECT_EQ(strip->remainingText()->text(), "Disabling...");
    ASSERT_TRUE(waitFor([&] { return strip->remainingText()->text() == "Checking..."; }));
}

TEST_F(CameraUploadScreenTest, AFullAccountAlertsOnceAndATapRetries) {
    switchOn();
    auto screen = showScreen();
    int shownQueue = 0;
    // The block runs when the alert's "Ok" is answered, which the counter shows further down.
    screen->setShowUploadQueueViewBlock([&] { ++shownQueue; });
    auto& stats = UploadQueueStats::sharedStats();
    stats.setAccountIsFull(true);  // the model posts it
    // Reporting the same condition twice must not raise a second alert; the history check below
    // expects exactly one.
    stats.setAccountIsFull(true);
    auto alerts = ui::AlertCenter::shared().history();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0]->alertTitle(), "Your account is full");
    EXPECT_EQ(alerts[0]->alertMessage(), "Your need to upgrade your account for camera upload to continue");
    EXPECT_TRUE(driver.answerAlert("Ok"));
    EXPECT_EQ(shownQueue, 1);

    // A tap on the stopped strip lifts the account flags and lets the next report alert again.
    EXPECT_TRUE(driver.tap("Account is full")) << driver.lastError() << driver.screen();
    // The tap has to clear both the model's flag and the strip's own copy of the condition. If
    // either stayed set, the next report could be taken for a repeat and raise no alert.
    EXPECT_FALSE(stats.AccountIsFull());
    EXPECT_FALSE(screen->ProgressView->accountCapacity());
    stats.setAccountIsFull(true);
    // The history keeps answered alerts too, so the second alert makes two.
    EXPECT_EQ(ui::AlertCenter::shared().history().size(), 2u);
    // A tap on a strip that is not stopped does nothing.
    ASSERT_TRUE(driver.answerAlert("Ok"));
    // Replaces the full status on the strip with a plain one, so the following tap meets a strip
    // that is not stopped. The count stays at two.
    post(on());
    EXPECT_TRUE(driver.tap("Up to date!"));
    EXPECT_EQ(ui::AlertCenter::shared().history().size(), 2u);
}

TEST_F(CameraUploadScreenTest, MissingPhotoAccessWaitsAndPromptsOnEveryStartAndTap) {
    switchOn();
    auto strip = showScreen()->ProgressView;
    // Permission is withdrawn after the screen is up: the strip has to look at it when a status
    // arrives, not only when it is created.
    platform::PhotoLibrary::setAuthorizationStatus(platform::AuthorizationStatus::Denied);
    auto s = on();
    s.starting = true;
    post(s);
    // Unlike the full account, missing access prompts for every post that reports starting, so two
    // equal posts give two alerts.
    post(s);
    EXPECT_EQ(strip->remainingText()->text(), "Waiting for access...");
    EXPECT_EQ(ui::AlertCenter::shared().history().size(), 2u);
    // Both prompts have to be gone before the tap, which then adds the third.
    while (ui::AlertCenter::shared().answer(0)) {
    }
    EXPECT_TRUE(driver.tap("Waiting for access..."));
    EXPECT_EQ(ui::AlertCenter::shared().history().size(), 3u);
    // Not yet asked: checking waits without a prompt.
    while (ui::AlertCenter::shared().answer(0)) {
    }
    platform::PhotoLibrary::setAuthorizationStatus(platform::AuthorizationStatus::NotDetermined);
    s.starting = false;
    // The permission text takes the place of "Checking..." as well, but the count stays at three.
    s.checking = true;
    post(s);
    EXPECT_EQ(strip->remainingText()->text(), "Waiting for access...");
    EXPECT_EQ(ui::AlertCenter::shared().history().size(), 3u);
}

TEST_F(CameraUploadScreenTest, CreatedWhileOnShowsTheOnLayoutAndTheDrawingNamesIt) {
    // Stored before the screen is built, because the segments take their first selection from the
    // setting; the drawing below marks the cellular one with (*).
    KDeviceSettings::SetWifiAndCellular(true);
    switchOn();
    auto screen = showScreen();
    // The on and off layouts are views of the same screen, swapped by alpha. Views at alpha 0 are
    // left out of the driver's drawing, which is why the "Turn on camera upload" text must not be
    // found in it.
    EXPECT_EQ(screen->EnabledButton->alpha(), 0);
    EXPECT_EQ(screen->NoThanksButton->alpha(), 0);
    EXPECT_EQ(screen->Control->alpha(), 1);
    EXPECT_EQ(screen->ProgressView->alpha(), 1);
    EXPECT_EQ(screen->ViewMessageLabel->text(), "We are uploading your photos. Remember to open the app regulary");
    auto text = driver.screen();
    for (auto piece : {"Camera upload", "Disable", "Keep your memories safe", "Allow uploads on", "( ) WIFI only",
                       "(*) WIFI & Cellular", "(video iPhone_animation.mov, playing)"})
        EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n" << text;
    EXPECT_EQ(text.find("Turn on camera upload"), std::string::npos);

    // The segments store the cellular choice.
    EXPECT_TRUE(driver.tap("WIFI only"));
    EXPECT_FALSE(KDeviceSettings::WifiAndCellular());
    EXPECT_TRUE(driver.tap("WIFI & Cellular"));
    EXPECT_TRUE(KDeviceSettings::WifiAndCellular());
    EXPECT_EQ(screen->shouldAutorotate(), false);
}

TEST_F(CameraUploadScreenTest, SwitchingOnRunsTheDeviceCheckAgainstTheService) {
    auto screen = showScreen();
    auto text = driver.screen();
    EXPECT_NE(text.find("<Turn on camera upload>"), std::string::npos) << text;
    EXPECT_NE(text.find("<No, thanks>"), std::string::npos);
    EXPECT_NE(text.find("(video iPhone_animation.mov, playing)"), std::string::npos);  // the intro loops
    EXPECT_EQ(text.find("Disable"), std::string::npos);

    EXPECT_TRUE(driver.tap("Turn on camera upload"));
    // The once-flag and the hidden decline button follow the tap at once. The setting and the
    // registered device are checked only after the device check has ended.
    EXPECT_TRUE(KDeviceSettings::AutoUploadViewShownOnce());
    EXPECT_TRUE(screen->NoThanksButton->hidden());
    ASSERT_TRUE(waitFor([] { return !UploadQueueStats::sharedStats().DeviceCheckRunning(); }));
    driver.settle();
    EXPECT_TRUE(KDeviceSettings::AutoUpload());
    EXPECT_EQ(deviceType(*fake, "/user1/Office iPhone"), "IPHONE");
    EXPECT_TRUE(driver.shows("Enabling..."));
    EXPECT_TRUE(driver.shows("[R1] Disable"));
    EXPECT_EQ(screen->EnabledButton->alpha(), 0);
    EXPECT_EQ(screen->Control->alpha(), 1);

    // "Disable" switches off without asking.
    EXPECT_TRUE(driver.tap("Disable"));
    EXPECT_FALSE(KDeviceSettings::AutoUpload());
    EXPECT_TRUE(driver.shows("<Turn on camera upload>"));
    EXPECT_FALSE(driver.shows("Disable"));
}

TEST_F(CameraUploadScreenTest, AFailedDeviceCheckBringsTheOffLayoutBack) {
    // The device already exists in the account under the name in the settings, and the fault then
    // answers the device request with a 500, so the check fails at the service.
    ASSERT_TRUE(fake->addDevice("/user1/My Phone", "IPHONE"));
    KDeviceSettings::setAutoUploadDeviceName("My Phone");
    auto screen = showScreen();
    fake->addFault(Fault{.host = Host::FileSystem, .kind = "device", .status = 500});
    EXPECT_TRUE(driver.tap("Turn on camera upload"));
    EXPECT_TRUE(driver.shows("Disable"));  // the on layout first
    ASSERT_TRUE(waitFor([] { return ui::AlertCenter::shared().visible() != nullptr; }));
    EXPECT_TRUE(driver.shows("There was a network problem when enabling camera upload"));
    EXPECT_TRUE(driver.answerAlert("Ok"));
    ASSERT_TRUE(waitFor([] { return !UploadQueueStats::sharedStats().DeviceCheckRunning(); }));
    // The screen's own flag is waited for separately from the end of the check, since the layout
    // goes back only when the screen has taken in the off status.
    ASSERT_TRUE(waitFor([&] { return !screen->enabled(); }));
    driver.settle();
    EXPECT_FALSE(KDeviceSettings::AutoUpload());
    EXPECT_EQ(screen->EnabledButton->alpha(), 1);
    EXPECT_EQ(screen->Control->alpha(), 0);
    EXPECT_FALSE(driver.shows("Disable"));
    EXPECT_TRUE(driver.shows("<Turn on camera upload>"));

    // A status without "enabled" changes nothing.
    platform::NotificationCenter::defaultCenter().post(kAutoUploadQueueChanged, nullptr, {});
    driver.settle();
    EXPECT_EQ(screen->EnabledButton->alpha(), 1);
}

TEST_F(CameraUploadScreenTest, OnATabletTheClipAndItsTextsTakeTheTabletLayout) {
    // Idiom, bounds and the tablet clip must all be in place before the screen is created, as it
    // picks its clip and layout from them.
    platform::Device::setIdiom(platform::Idiom::Pad);
    ui::Screen::setBounds(ui::Rect(0, 0, 768, 1024));
    testsupport::writeFile(resources->file("iPad_animation.mov"), "clip");
    auto screen = showScreen();
    EXPECT_EQ(screen->playerItemURL(), resources->file("iPad_animation.mov"));
    // The expected frames derive from the clip's real width. For a width of 768, u is 691.2 and h
    // is 768 * 55 / 112, about 377.1, so the title starts at x 311.0 and y 207.1.
    const double w = screen->VideoView->frame().width, u = 0.9 * w, h = w * 55 / 112;
    // Guards the sums below: a clip laid out for the 320-point phone would give expected frames
    // that are consistent but meaningless here.
    ASSERT_GT(w, 700);
    struct Case {
        const char* name;
        ui::Rect frame, expected;
        bool fitsItsText;  // sized to its text once set: only its place is fixed
    };
    for (const auto& c : {Case{"clip", screen->VideoView->frame(), {0, 20, w, h}, false},
                          Case{"title", screen->ViewTitleLabel->frame(), {0.45 * u, h - 170, 0.4 * u, 130}, false},
                          Case{"message", screen->ViewMessageLabel->frame(), {0.45 * u, h - 60, 0.4 * u, 130}, true},
                          Case{"turn on", screen->EnabledButton->frame(), {0.3 * u, h + 120, 0.5 * u, 50}, false},
                          Case{"network", screen->Control->frame(), {0.3 * u, h + 90, 0.5 * u, 100}, false}}) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(c.frame.x, c.expected.x, 0.01);
        EXPECT_NEAR(c.frame.y, c.expected.y, 0.01);
        if (c.fitsItsText) continue;
        EXPECT_NEAR(c.frame.width, c.expected.width, 0.01);
        EXPECT_NEAR(c.frame.height, c.expected.height, 0.01);
    }
    EXPECT_EQ(screen->ViewTitleLabel->font.size, 34);
    EXPECT_TRUE(screen->ViewTitleLabel->font.bold);
    EXPECT_EQ(screen->ViewMessageLabel->font.size, 18);
}

TEST_F(CameraUploadScreenTest, DeclineRevealAndTheVideoLifeCycle) {
    struct Delegate : UploadQueueViewControllerNothanksDeletegate {
        int calls = 0;
        void nothanks() override { ++calls; }
    };
    auto d = std::make_shared<Delegate>();
    auto screen = showScreen();
    screen->setNothanksDelegate(d);
    int reveals = 0;
    // The menu button and a swipe to the right lead to the same block, hence two calls.
    nav->setRevealBlock([&] { ++reveals; });
    EXPECT_TRUE(driver.tap("header-menu"));
    EXPECT_TRUE(driver.swipe("", ui::SwipeDirection::Right));
    EXPECT_EQ(reveals, 2);

    EXPECT_TRUE(driver.tap("No, thanks")) << driver.lastError() << driver.screen();
    EXPECT_EQ(d->calls, 1);
    EXPECT_TRUE(KDeviceSettings::AutoUploadViewShownOnce());
    EXPECT_FALSE(driver.shows("No, thanks"));

    // The user reset clears the once-flag: the button shows on the next appearance.
    KDeviceSettings::SetAutoUploadViewShownOnce(false);
    // Changing the flag does not redraw anything by itself. The screen is replaced by an empty
    // controller and brought back so that it appears again and reads the flag.
    window->setRootViewController(std::make_shared<ui::ViewController>());
    driver.settle();
    EXPECT_EQ(screen->avPlayer()->currentItem(), nullptr);  // stopped when it left
    window->setRootViewController(nav);
    driver.settle();
    EXPECT_TRUE(driver.shows("No, thanks"));
    // Has the same effect on flag and button as declining, but at once and without a new
    // appearance.
    screen->reset();
    EXPECT_TRUE(KDeviceSettings::AutoUploadViewShownOnce());
    EXPECT_FALSE(driver.shows("No, thanks"));

    // Background stops the clip once and keeps where it was; active resumes there.
    screen->enabledClicked();
    driver.settle();
    // The clip has to be running before its position is read, or moving the clock would not move
    // the clip.
    ASSERT_TRUE(waitFor([&] { return screen->avPlayer()->rate() > 0; }));
    double start = screen->avPlayer()->currentTime().toSeconds();
    clock->advance(std::chrono::seconds(3));
    screen->setBackground(true);
    auto stoppedAt = screen->currentPlayerTime();
    // The player follows the test clock, so three seconds on the clock are three seconds of the
    // clip.
    EXPECT_NEAR(stoppedAt.toSeconds(), start + 3.0, 0.01);
    // A repeated background call must not save the position again, because by then the clip has
    // already been stopped.
    screen->setBackground(true);
    EXPECT_EQ(screen->currentPlayerTime(), stoppedAt);
    screen->setBackground(false);
    driver.settle();
    EXPECT_NEAR(screen->avPlayer()->currentTime().toSeconds(), stoppedAt.toSeconds(), 0.01);
    // The clip (eight seconds) loops at its end.
    clock->advance(
        std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(8.5 - stoppedAt.toSeconds())));
    // The clock step brings the clip to 8.5 seconds in all. Stopped at 3.0, for instance, it moves
    // on by 5.5, passes the end at 8 and stands near 0.5.
    EXPECT_LT(screen->avPlayer()->currentTime().toSeconds(), 1.0);
    // The check begun by switching on may still be talking to the fake service, so it is left to
    // finish before the fixture is torn down.
    ASSERT_TRUE(waitFor([] { return !UploadQueueStats::sharedStats().DeviceCheckRunning(); }));
}

}  // namespace
