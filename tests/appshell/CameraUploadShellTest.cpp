// Camera upload through the application shell: a refused login on an upload, and a
// logout and login by the same user, against the fake service with a folder camera roll.
#include <gtest/gtest.h>

#include <atomic>

#include "AppShellFixture.h"
#include "client/KAccountSettings.h"
#include "client/KDeviceSettings.h"
#include "client/KSettings.h"
#include "numberlogin/LoginViewController.h"
#include "platform/Http.h"
#include "platform/Notifications.h"
#include "platform/ui/Alerts.h"
#include "platform/ui/Driver.h"
#include "viewcontrollers/KAppDelegate.h"
#include "viewcontrollers/MenuViewController.h"

using namespace kavlo;

namespace {

class CameraUploadShellTest : public testsupport::AppShellFixture {
protected:
    // Launches signed in (automatic login) and waits for the account root.
    void launchSignedIn() {
        app = KAppDelegate::create();
        ASSERT_TRUE(app->didFinishLaunching());
        ASSERT_TRUE(runUntil([&] { return app->backup()->Root && !app->loginView(); }, std::chrono::seconds(20)));
    }
    void logIn() { AppShellFixture::logIn(testsupport::kUser, testsupport::kPassword); }
    static std::size_t rows(platform::store::Context& ctx, const platform::store::Entity& entity) {
        auto n = ctx.count(platform::store::FetchRequest(entity));
        return n ? *n : 0;
    }
    std::size_t checksumRows() {
        std::size_t n = 0;
        auto ctx = ChecksumQueue::sharedQueue().GetContext();
        ctx->performAndWait([&] { n = rows(*ctx, ChecksumItem::entity()) + rows(*ctx, KnownAsset::entity()); });
        return n;
    }
};

TEST_F(CameraUploadShellTest, ARefusedUploadSwitchesCameraUploadOffEmptyAndASecondStartStoresEveryPhotoOnce) {
    addCameraRoll(8);
    launchSignedIn();
    switchOn();
    ASSERT_TRUE(runUntil([&] {
        int stored = 0;
        for (const auto& [name, md5] : expected) {
            auto n = fake->node(std::string(kFolder) + "/" + name);
            stored += n && n->current() && n->current()->md5 == md5;
        }
        return stored >= 2;
    })) << describe();
    fake->unauthorizedAfter(0);
    ASSERT_TRUE(runUntil([&] { return !KDeviceSettings::AutoUpload() && KAccountSettings::loggedOut(); }))
        << describe();
    ASSERT_TRUE(runUntil([&] {
        auto s = uploader->snapshot();
        return s.posts + s.uploads + s.queuedPosts + s.queuedUploads + s.delayed + s.held + s.stopping == 0 &&
               uploaderRows() == 0 && checksumRows() == 0 && !ChecksumQueue::sharedQueue().running();
    })) << describe();

    // The password is accepted again; the user logs in and switches camera upload on.
    fake->unauthorizedAfter(-1);
    logIn();
    switchOn();
    ASSERT_TRUE(runUntil([&] { return finished(); }, std::chrono::seconds(120))) << describe();
    expectStoredOnce();
}

TEST_F(CameraUploadShellTest, APhotoQueuedOfflineIsUploadedAfterALogoutAndALoginByTheSameUser) {
    addCameraRoll(2);
    launchSignedIn();
    switchOn();
    ASSERT_TRUE(runUntil([&] { return finished(); })) << describe();

    platform::Network::setPath(platform::NetworkPath::None);
    addAsset("IMG_9000.JPG", 5000);
    platform::NotificationCenter::defaultCenter().post(platform::PhotoLibrary::kChangedNotification);
    ASSERT_TRUE(runUntil([&] { return uploaderRows() == 1 && uploader->snapshot().queuedPosts == 1; })) << describe();
    app->menuController()->LogoutBlock()();
    ASSERT_TRUE(app->loginView());
    platform::Network::setPath(platform::NetworkPath::WiFi);
    runUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_FALSE(allStored()) << "sent while logged out";

    logIn();
    ASSERT_TRUE(runUntil([&] { return finished(); })) << describe();
    expectStoredOnce();
}

// A menu logout while camera-upload pre-checks are on the wire: the service refuses them
// with a challenge only once the logout has cleared the password (held replies make the
// race of the field certain). The refusal is the logout's, not the account's: camera upload
// stays on with its queue, and the same user's next sign-in stores every photo once. Two
// rounds: at the first upload, and again right after a sign-in.
TEST_F(CameraUploadShellTest, ALogoutWhilePreChecksAreOnTheWireNeverTurnsCameraUploadOff) {
    addCameraRoll(10);
    launchSignedIn();
    std::atomic<int> logouts{0};
    auto token = platform::NotificationCenter::defaultCenter().addObserver(
        "LogOutUserNotification", [&](const platform::Notification&) { ++logouts; });
    const auto preChecksHeldThenRefused = [&] {
        fake->clearFaults();
        fake->addFault({.host = fakeservice::Host::Upload, .kind = "cphash", .times = 2, .status = 401, .hold = true});
    };
    preChecksHeldThenRefused();
    switchOn();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(fake->waitForHeld(2, std::chrono::seconds(30))) << describe();
        const std::size_t queued = uploaderRows();
        ui::Driver().settle();  // the last login screen has gone
        app->menuController()->LogoutBlock()();
        ASSERT_TRUE(app->loginView());
        fake->release();
        // Both refusals heard: the files are back in their waiting lists, none in flight.
        ASSERT_TRUE(runUntil([&] {
            auto s = uploader->snapshot();
            return s.posts + s.uploads == 0 && s.queuedPosts + s.queuedUploads >= 2;
        })) << describe();
        runUntil([] { return false; }, std::chrono::milliseconds(300));
        EXPECT_EQ(logouts.load(), 0);
        EXPECT_TRUE(KDeviceSettings::AutoUpload());
        EXPECT_EQ(uploaderRows(), queued) << "the camera-upload queue is kept";
        // Nothing was sent without the password.
        for (const auto& r : fake->requests(fakeservice::Host::Upload))
            EXPECT_FALSE(r.user.empty() && r.status != 401) << r.target;

        if (round == 0)
            preChecksHeldThenRefused();  // the next round holds the first two after the sign-in
        else
            fake->clearFaults();
        // The login screen comes once the one of the last round has gone.
        ASSERT_TRUE(runUntil([&] { return app->loginView() && app->loginView()->presentingViewController(); }))
            << ui::Driver().screen();
        logIn();
        ASSERT_FALSE(HasFatalFailure());
    }
    ASSERT_TRUE(runUntil([&] { return finished(); }, std::chrono::seconds(120))) << describe();
    expectStoredOnce();
    EXPECT_TRUE(fake->bodiesAfterConfirmation().empty());
    EXPECT_EQ(logouts.load(), 0);
}

}  // namespace
