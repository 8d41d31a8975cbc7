#pragma once
// A list screen on a folder of the fake service, and the ways a person adds a file to it
// there: a handed-over file, a photo taken with the camera, a photo picked from the
// library; with the waits the adding tests share.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client/KftpState.h"
#include "files/CurrentListing.h"
#include "files/FileText.h"
#include "files/KFileDownloadCache.h"
#include "platform/AccountSession.h"
#include "platform/Crypto.h"
#include "platform/Device.h"
#include "platform/Environment.h"
#include "platform/PhotoLibrary.h"
#include "platform/Url.h"
#include "platform/ui/Alerts.h"
#include "platform/ui/Content.h"
#include "support/Photos.h"
#include "support/ScreenFixture.h"
#include "upload/UploadFile.h"
#include "upload/Uploader.h"
#include "viewcontrollers/CellAction.h"
#include "viewcontrollers/FolderName.h"
#include "viewcontrollers/ListScreenFixture.h"

namespace addingtest {

using namespace kavlo;
using namespace std::chrono_literals;
using fakeservice::Host;
namespace fs = std::filesystem;

constexpr const char* kFolder = "/user1/Laptop/C/Docs";

// A 16 x 16 JPEG of one grey level.
inline std::string picture(unsigned char grey) {
    std::vector<unsigned char> pixels(16 * 16 * 3, grey);
    tjhandle h = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    std::string bytes;
    if (tjCompress2(h, pixels.data(), 16, 0, 16, TJPF_RGB, &out, &size, TJSAMP_444, 90, 0) == 0)
        bytes.assign(reinterpret_cast<char*>(out), size);
    if (out) tjFree(out);
    tjDestroy(h);
    return bytes;
}

class AddingTest : public listtest::ListScreenTest {
protected:
    void SetUp() override {
        ListScreenTest::SetUp();
        testsupport::resetUiLayer();
        ASSERT_TRUE(fake->addFolder(kFolder));
        Uploader::Initialize(ctx);
    }
    void TearDown() override {
        testsupport::resetUiLayer();
        platform::Device::setSystemVersion("8.1");
        platform::Device::setIdiom(platform::Idiom::Phone);
        ListScreenTest::TearDown();
    }

    // A folder screen on a folder of the fake, once its rows are in.
    std::shared_ptr<RootViewController> showFolder(std::size_t expectedRows, const std::string& path = kFolder,
                                                   std::int32_t kind = kKindFolder) {
        auto folder = row(path, kind);
        folder->setFileName(lastPathComponent(path));
        auto screen = RootViewController::initWithFile(folder, ctx, false);
        show(screen);
        // Once the listing is in, the plus button is back in place of the spinner.
        EXPECT_TRUE(until([&] {
            return screen->Root && screen->Root->lastupdated() && screen->Root->count() == expectedRows &&
                   !KFTP::instance().isListing(screen->Root->remotePath());
        }));
        return screen;
    }
    std::size_t requestsOfKind(const std::string& kind) const {
        std::size_t n = 0;
        for (auto& r : fake->requests(Host::Upload))
            if (r.kind == kind) ++n;
        return n;
    }
    std::vector<std::string> childNames(RootViewController& s) const {
        std::vector<std::string> out;
        for (int i = 0; i < static_cast<int>(s.Root->count()); ++i) out.push_back(s.fileAtRow(i)->fileName());
        return out;
    }
    // Lets the uploader's delayed start come, then pumps until every upload has ended.
    bool uploadsDone() {
        clock->advance(2s);
        return until([] { return Uploader::engine() && Uploader::engine()->Uploads.empty(); });
    }
    // Whether every overlay over the table has gone, once its shortest showing is over.
    bool overlaysGone(RootViewController& s) {
        clock->advance(2s);
        driver.settle();
        return ui::ProgressHUD::allHUDsForView(s.tableView()).empty();
    }
    // A file outside the upload cache, as another application hands it over.
    std::string handedOver(const std::string& name, const std::string& content) {
        const std::string path = platform::Sandbox::documents() + "/Inbox/" + name;
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    // The ways a person makes a new upload into the folder on display.
    enum class Way { HandOver, Camera, Library };
    // The library's one photo, IMG_0001.JPG ("p1" in its picker), as its bytes.
    std::string libraryPhoto() {
        const std::string jpeg = testsupport::makeJpeg(std::nullopt);
        EXPECT_TRUE(testsupport::writePhoto(platform::PhotoLibrary::root() + "/DCIM/100/IMG_0001.JPG", jpeg,
                                            platform::Date(std::chrono::seconds(1600000000))));
        return jpeg;
    }
    // Starts a new upload as the person would: `name` handed over with `content`, the
    // picture `jpeg` taken with the camera, or the library's photo picked.
    void startNewUpload(Way way, RootViewController& screen, const std::string& name, const std::string& content,
                        const std::string& jpeg) {
        switch (way) {
            case Way::HandOver:
                screen.StartUploading(handedOver(name, content));
                break;
            case Way::Camera:
                ASSERT_TRUE(driver.tap("add") && driver.answerAlert("Upload from camera")) << driver.lastError();
                driver.settle();
                ASSERT_TRUE(driver.takePicture(platform::Bytes(jpeg.begin(), jpeg.end())));
                break;
            case Way::Library:
                ASSERT_TRUE(driver.tap("add") && driver.answerAlert("Upload")) << driver.lastError();
                ASSERT_TRUE(until([&] { return driver.shows("p1"); })) << driver.screen();
                ASSERT_TRUE(driver.tap("p1") && driver.tap("done")) << driver.lastError();
                break;
        }
    }
    // Opens the plus menu and chooses "Create Folder", then types the name and answers Ok.
    bool createFolder(const std::string& name) {
        if (!driver.tap("add") || !driver.answerAlert("Create Folder")) return false;
        driver.settle();
        if (!driver.typeInAlert(1, name) || !driver.answerAlert("Ok")) return false;
        driver.settle();
        return true;
    }
    // The text of the row state of a path, and whether it says the upload stopped to wait
    // for the person.
    std::string text(const std::string& kfsPath) const {
        return KftpState::sharedManager().textForPath(remote(kfsPath));
    }
    bool refused(const std::string& kfsPath) const {
        return KftpState::sharedManager().stateforkey(remote(kfsPath)) == kStateNotUploaded;
    }
    // Answers every alert that only informs ("Ok") and every "Not uploaded" told of a stop
    // ("Later").
    void dismissAlerts() {
        auto& alerts = ui::AlertCenter::shared();
        while (alerts.visible())
            if (!driver.answerAlert("Ok") && !driver.answerAlert("Later")) break;
        driver.settle();
    }
    // The process ends, as far as the adding tests' parts go: every request is cut (the
    // service may still act on one it holds), the engine forgets what it held in memory,
    // and the alerts and screens go; the store stays on its file.
    void endProcess() {
        platform::AccountSession::end();
        Uploader::discardForTesting();
        nav.reset();
        testsupport::resetUiLayer();
    }
    // The next process starts on `context` (a store opened anew from its file): the engine
    // is made from it, and a key window is up for the screens.
    void startProcess(std::shared_ptr<platform::store::Context> context) {
        ctx = std::move(context);
        KFTP::instance().setContext(ctx);
        Uploader::Initialize(ctx);
        window = std::make_shared<ui::Window>();
        window->makeKeyAndVisible();
    }
    std::string lastAlertMessage() const {
        auto h = ui::AlertCenter::shared().history();
        return h.empty() ? "" : h.back()->alertMessage();
    }
};

}  // namespace addingtest
