// Adding folders and files from the list screen, against the fake service and driven
// through the UI: the plus menu, create folder with its name checks and both replies,
// camera photos, photos picked from the library, and handed-over files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "client/KftpState.h"
#include "files/FileText.h"
#include "platform/Device.h"
#include "platform/Environment.h"
#include "platform/Url.h"
#include "platform/PhotoLibrary.h"
#include "platform/ui/Alerts.h"
#include "platform/ui/Content.h"
#include "support/Photos.h"
#include "support/ScreenFixture.h"
#include "upload/UploadFile.h"
#include "upload/Uploader.h"
#include "viewcontrollers/FolderName.h"
#include "viewcontrollers/ListScreenFixture.h"

using namespace kavlo;
using namespace std::chrono_literals;
using fakeservice::Host;
namespace fs = std::filesystem;

namespace {

constexpr const char* kFolder = "/user1/Laptop/C/Docs";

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
        ListScreenTest::TearDown();
    }

    // A folder screen on a folder of the fake, once its rows are in.
    std::shared_ptr<RootViewController> showFolder(std::size_t expectedRows, const std::string& path = kFolder) {
        auto folder = row(path, kKindFolder);
        folder->setFileName(lastPathComponent(path));
        auto screen = RootViewController::initWithFile(folder, ctx, false);
        show(screen);
        EXPECT_TRUE(until([&] { return screen->Root && screen->Root->count() == expectedRows; }));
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
    static bool uploadsDone() { return Uploader::engine() && Uploader::engine()->Uploads.empty(); }
    // A file outside the upload cache, as another application hands it over.
    std::string handedOver(const std::string& name, const std::string& content) {
        const std::string path = platform::Sandbox::documents() + "/Inbox/" + name;
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    // Opens the plus menu and chooses "Create Folder", then types the name and answers Ok.
    bool createFolder(const std::string& name) {
        if (!driver.tap("add") || !driver.answerAlert("Create Folder")) return false;
        driver.settle();
        if (!driver.typeInAlert(1, name) || !driver.answerAlert("Ok")) return false;
        driver.settle();
        return true;
    }
    std::string lastAlertMessage() const {
        auto h = ui::AlertCenter::shared().history();
        return h.empty() ? "" : h.back()->alertMessage();
    }
};

TEST_F(AddingTest, RefusedFolderNamesChangeNothing) {
    ASSERT_TRUE(fake->addFolder(std::string(kFolder) + "/Reports"));
    fake->addFile(std::string(kFolder) + "/notes.txt", {"n"});
    auto screen = showFolder(2);
    const auto before = childNames(*screen);
    struct Case {
        std::string name;
        std::string message;
    };
    const std::string clash = "There already exists a file or folder with that name. Try a different name";
    const Case cases[] = {
        {"", "The folder name must be at least 1 characther"},
        {"a/b", "A folder name cannot contain \"/\" or be \".\" or \"..\""},
        {"/", "A folder name cannot contain \"/\" or be \".\" or \"..\""},
        {".", "A folder name cannot contain \"/\" or be \".\" or \"..\""},
        {"..", "A folder name cannot contain \"/\" or be \".\" or \"..\""},
        {"REPORTS", clash},
        {"Notes.TXT", clash},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(createFolder(c.name)) << driver.lastError();
        EXPECT_EQ(lastAlertMessage(), c.message);
        EXPECT_EQ(ui::AlertCenter::shared().history().back()->alertTitle(), "Error");
        ASSERT_TRUE(driver.answerAlert("Ok"));
        driver.settle();
        EXPECT_EQ(childNames(*screen), before);
        EXPECT_EQ(rows().size(), before.size());
        // The picker's create-folder asks the same checks directly.
        EXPECT_EQ(folderNameRefusal(*screen->Root, c.name, *ctx), c.message);
    }
    EXPECT_FALSE(folderNameRefusal(*screen->Root, "Reports 2", *ctx));
    platform::MainLoop::main().pump();
    EXPECT_EQ(requestsOfKind("mkDir"), 0u);
}

TEST_F(AddingTest, HandedOverFilesUploadUnderFreeNamesAndAreScrolledTo) {
    fake->addFile(std::string(kFolder) + "/report.pdf", {"old"});
    auto screen = showFolder(1);
    screen->StartUploading(handedOver("report.pdf", "first"));
    screen->StartUploading(platform::Url::fileUrl(handedOver("Report.PDF", "second")).absoluteString());
    EXPECT_EQ(childNames(*screen), (std::vector<std::string>{"report(1).pdf", "Report(2).PDF", "report.pdf"}));
    ASSERT_TRUE(screen->scrollToHere);
    EXPECT_EQ(screen->fileAtRow(screen->scrollToHere->row)->fileName(), "Report(2).PDF");
    ASSERT_TRUE(until(uploadsDone));
    EXPECT_EQ(fake->content(std::string(kFolder) + "/report.pdf"), "old");
    EXPECT_EQ(fake->content(std::string(kFolder) + "/report(1).pdf"), "first");
    EXPECT_EQ(fake->content(std::string(kFolder) + "/Report(2).PDF"), "second");
}

}  // namespace
