// Camera upload through the application shell: a refused login on an upload, and a
// logout and login by the same user, against the fake service with a folder camera roll.
#include <gtest/gtest.h>

#include "client/KAccountSettings.h"
#include "client/KDeviceSettings.h"
#include "client/KSettings.h"
#include "platform/Http.h"
#include "platform/ui/Alerts.h"
#include "platform/ui/Driver.h"
#include "upload/CameraUploadFixture.h"
#include "viewcontrollers/KAppDelegate.h"
#include "viewcontrollers/MenuViewController.h"

using namespace kavlo;

namespace {

class CameraUploadShellTest : public testsupport::CameraUploadFixture {
protected:
    void SetUp() override {
        CameraUploadFixture::SetUp();
        (void)KSettings::instance();
        KDeviceSettings::SetAutoLogin(true);
        KAccountSettings::setLoggedOut(false);
    }
    void TearDown() override {
        platform::Network::setPath(platform::NetworkPath::WiFi);
        CameraUploadFixture::TearDown();
        app.reset();
        ui::AlertCenter::shared().clear();
    }
    // Launches signed in (automatic login) and waits for the account root.
    void launchSignedIn() {
        app = KAppDelegate::create();
        ASSERT_TRUE(app->didFinishLaunching());
        ASSERT_TRUE(runUntil([&] { return app->backup()->Root && !app->loginView(); }, std::chrono::seconds(20)));
    }
    // Logs in on the shown login screen as the user does.
    void logIn() {
        ASSERT_TRUE(app->loginView());
        ui::Driver d;
        d.settle();
        ASSERT_TRUE(d.type("Email or mobile", testsupport::kUser)) << d.lastError();
        ASSERT_TRUE(d.type("Password", testsupport::kPassword)) << d.lastError();
        ASSERT_TRUE(d.tap("Log In")) << d.lastError();
        ASSERT_TRUE(runUntil([&] { return !app->loginView() && !KAccountSettings::loggedOut(); },
                             std::chrono::seconds(20)))
            << d.screen();
    }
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
    std::size_t uploaderRows() {
        std::size_t n = 0;
        uploader->onStoreQueue([&] { n = rows(*uploader->managedObjectContext(), AutoFile::entity()); });
        return n;
    }

    std::shared_ptr<KAppDelegate> app;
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
