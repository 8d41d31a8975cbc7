#pragma once
// The application shell against the fake service with a folder camera roll, signed in by
// automatic login: launches it, logs in on its login screen as a person does, and leaves
// no preview, alert or network change behind for the next test.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "client/KAccountSettings.h"
#include "client/KDeviceSettings.h"
#include "client/KSettings.h"
#include "files/File.h"
#include "platform/Http.h"
#include "platform/ui/Alerts.h"
#include "platform/ui/Content.h"
#include "platform/ui/Driver.h"
#include "upload/AUSimpleUploader.h"
#include "upload/AutoFile.h"
#include "upload/CameraUploadFixture.h"
#include "viewcontrollers/KAppDelegate.h"

namespace testsupport {

class AppShellFixture : public CameraUploadFixture {
protected:
    void SetUp() override {
        CameraUploadFixture::SetUp();
        (void)kavlo::KSettings::instance();
        kavlo::KDeviceSettings::SetAutoLogin(true);
        kavlo::KAccountSettings::setLoggedOut(false);
    }
    void TearDown() override {
        platform::Network::setPath(platform::NetworkPath::WiFi);
        if (auto doc = ui::DocumentInteractionController::current()) doc->endPreview();
        CameraUploadFixture::TearDown();
        app.reset();
        ui::AlertCenter::shared().clear();
    }
    // Launches signed in and waits for the account root and its rows.
    void launchSignedIn() {
        app = kavlo::KAppDelegate::create();
        ASSERT_TRUE(app->didFinishLaunching());
        ASSERT_TRUE(runUntil(
            [&] { return app->backup()->Root && !app->backup()->Root->visibleChildren().empty() && !app->loginView(); },
            std::chrono::seconds(20)));
    }
    // Logs in on the shown login screen and waits until the login is through.
    void logIn(const std::string& user, const std::string& password) {
        ASSERT_TRUE(app->loginView());
        ui::Driver d;
        d.settle();
        ASSERT_TRUE(d.replaceText("Email or mobile", user)) << d.lastError();
        ASSERT_TRUE(d.replaceText("Password", password)) << d.lastError();
        ASSERT_TRUE(d.tap("Log In")) << d.lastError();
        ASSERT_TRUE(runUntil([&] { return !app->loginView() && !kavlo::KAccountSettings::loggedOut(); },
                             std::chrono::seconds(20)))
            << d.screen();
    }
    // Rows of the main store whose path lies in the account's tree.
    std::size_t rowsOf(const std::string& user) {
        auto files = app->managedObjectContext()->fetch(platform::store::Fetch<kavlo::File>());
        if (!files) return 9999;
        std::size_t n = 0;
        for (const auto& f : *files) n += f->remotePath().find("/kfs/" + user) != std::string::npos;
        return n;
    }
    // Rows of the camera uploader's store.
    std::size_t uploaderRows() {
        std::size_t n = 0;
        auto engine = kavlo::AUSimpleUploader::sharedUploader();
        engine->onStoreQueue([&] {
            auto r = engine->managedObjectContext()->count(platform::store::FetchRequest(kavlo::AutoFile::entity()));
            n = r ? *r : 0;
        });
        return n;
    }

    std::shared_ptr<kavlo::KAppDelegate> app;
};

}  // namespace testsupport
