// Camera upload through the application shell: a refused login on an upload, and a
// logout and login by the same user, against the fake service with a folder camera roll.
#include <gtest/gtest.h>

#include "AppShellFixture.h"
#include "client/KAccountSettings.h"
#include "client/KDeviceSettings.h"
#include "client/KSettings.h"
#include "platform/Http.h"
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

}  // namespace
