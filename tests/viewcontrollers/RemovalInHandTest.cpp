// The person's Remove in every state an upload can be in, against the fake service: a
// removal whose folder can no longer be read ends and says so; no question comes back for
// a removal in hand; once Remove is handled nothing more of the upload is sent; every way
// an upload ends takes its question down; a camera photo stored into a deleted folder stays
// on the device; "Log out?" names a removal in hand as one.
#include "viewcontrollers/MenuViewController.h"
#include "viewcontrollers/UploadTriesFixture.h"

using namespace addingtest;

namespace {

class RemovalInHandTest : public UploadTriesTest {
protected:
    // Hands `name` over into `folder` (on display) and lets the service store its body
    // (`stored`) or hold it unread, with no reply: the client gives the try up.
    void bodyUnheard(RootViewController& screen, const std::string& folder, const std::string& name,
                     const std::string& content, bool stored) {
        fake->addFault(
            {.host = Host::Upload, .kind = "upload", .times = 1, .hold = !stored, .holdAfterServing = stored});
        screen.StartUploading(handedOver(lastPathComponent(folder) + "/" + name, content));
        ASSERT_TRUE(until([&] { return fake->heldCount() == 1; }));
        ASSERT_NO_FATAL_FAILURE(giveUp(folder));
        ASSERT_EQ(fake->heldCount(), 1u);
    }
    // Moves the clock on in steps of the back-off until no upload is left (or ten steps).
    bool uploadsEnd() {
        for (int i = 0; i < 10 && !Uploader::engine()->Uploads.empty(); ++i) {
            clock->advance(Uploader::kRetryDelay + 1s);
            waitFor([] { return Uploader::engine()->Uploads.empty(); }, 300ms);
        }
        return until([] { return Uploader::engine()->Uploads.empty(); });
    }
    // The person taps the row and answers the question with `button`.
    bool tapAndAnswer(const std::string& name, const std::string& button) {
        dismissAlerts();
        if (!driver.tap(name)) return false;
        driver.settle();
        return driver.answerAlert(button);
    }
};

// A body went whole and its reply never came; then the folder's owner takes the person off
// the share (its listing is refused 403 from then on). The person's Remove cannot learn
// whether the service holds the file: the removal ends, and says the file may be there.
TEST_F(RemovalInHandTest, ARemovalWhoseFolderCanNoLongerBeReadEndsAndSaysTheFileMayBeThere) {
    const std::string folder = std::string(kFolder) + "/Share";
    ASSERT_TRUE(fake->addFolder(folder));
    auto screen = showFolder(0, folder);
    ASSERT_NO_FATAL_FAILURE(bodyUnheard(*screen, folder, "todo.txt", "the shared list", true));
    fake->addFault({.host = Host::FileSystem,
                    .method = "GET",
                    .path = "/kfs" + folder,
                    .status = 403,
                    .body = errorBody(403, "Forbidden")});
    const auto since = ui::AlertCenter::shared().history().size();
    ASSERT_TRUE(tapAndAnswer("todo.txt", "Remove")) << driver.lastError();
    ASSERT_TRUE(uploadsEnd()) << text(folder + "/todo.txt");
    EXPECT_EQ(alertsSaying("todo.txt may have been uploaded to Share; you no longer have access to it.", since), 1u);
    EXPECT_EQ(Uploader::engine()->notUploaded(), 0u);
    EXPECT_TRUE(UploadQueue::GetAllUploads(*ctx).empty()) << "nothing of it comes back at the next start";
    // Asked once, not every 30 s for ever.
    const auto listings = counts(folder).listings;
    clock->advance(10min);
    waitFor([] { return false; }, 200ms);
    EXPECT_EQ(counts(folder).listings, listings);
    fake->release();
}

// A body went unheard (the service holds it unread); the person removes the upload, and the
// removal's listing is answered 500: it waits to ask again. Meanwhile another device puts its
// own todo.txt there, and the person pulls: the row is that file's (drawn as stored, a tap
// opens it), not the removal's. The service then stores the body it held at that name: the
// removal, moved aside, still asks about it, and the person is told.
TEST_F(RemovalInHandTest, ARemovalInHandLeavesItsPathToAnotherDevicesFile) {
    const std::string folder = std::string(kFolder) + "/Taken";
    ASSERT_TRUE(fake->addFolder(folder));
    auto screen = showFolder(0, folder);
    const std::string path = folder + "/todo.txt";
    ASSERT_NO_FATAL_FAILURE(bodyUnheard(*screen, folder, "todo.txt", "this device's list", false));
    const int refusal = fake->addFault({.host = Host::FileSystem,
                                        .method = "GET",
                                        .path = "/kfs" + folder,
                                        .status = 500,
                                        .body = errorBody(500, "Injected failure")});
    const auto since = ui::AlertCenter::shared().history().size();
    const auto listings = counts(folder).listings;
    ASSERT_TRUE(tapAndAnswer("todo.txt", "Remove")) << driver.lastError();
    ASSERT_TRUE(until([&] { return counts(folder).listings > listings && idle(folder); }));
    ASSERT_EQ(Uploader::engine()->Uploads.size(), 1u) << "nothing was read: the removal waits";
    fake->removeFault(refusal);
    ASSERT_FALSE(fake->addFile(path, {"the other device's list"}).empty());
    ASSERT_TRUE(driver.pullToRefresh()) << driver.lastError();
    ASSERT_TRUE(until([&] { return idle(folder); }));
    driver.settle();
    EXPECT_TRUE(KftpState::sharedManager().isIdle(remote(path))) << text(path);
    EXPECT_EQ(Uploader::engine()->tapAnswer(remote(path)), Uploader::TapAnswer::NotAnUpload)
        << "a tap on the other device's file opens it";
    EXPECT_EQ(Uploader::engine()->Uploads.size(), 1u) << "the removal goes on";
    // "Log out?" names it as the person knew it.
    auto menu = MenuViewController::create(nullptr, {}, {}, {});
    const auto said = logOutSays(*menu);
    EXPECT_NE(said.find("todo.txt"), std::string::npos) << said;
    EXPECT_EQ(said.find("todo(1).txt"), std::string::npos) << said;
    fake->release();
    ASSERT_TRUE(until([&] { return fake->content(path) == "this device's list"; }))
        << "the service stores the body it held";
    ASSERT_TRUE(uploadsEnd());
    EXPECT_EQ(alertsSaying("todo.txt was uploaded before it could be removed.", since), 1u);
}

// A file stored into its folder deleted meanwhile; the person answers Remove, and while the
// removal's listing is on its way the person leaves the app and comes back: no question
// about it comes again (its removal is in hand), and the removal says what it found.
TEST_F(RemovalInHandTest, NoQuestionComesBackForAnUploadWhoseRemovalIsInHand) {
    const std::string folder = std::string(kFolder) + "/Trip";
    ASSERT_TRUE(fake->addFolder(folder));
    ASSERT_FALSE(fake->addFile(folder + "/plan.txt", {"train at nine"}).empty());
    auto screen = showFolder(1, folder);
    fake->addFault({.host = Host::Upload, .kind = "upload", .times = 1, .hold = true});
    screen->StartUploading(handedOver("trip/todo.txt", "this device's list"));
    ASSERT_TRUE(until([&] { return fake->heldCount() == 1; }));
    ASSERT_TRUE(fake->trash(folder));
    fake->release();
    ASSERT_TRUE(until([&] { return refused(folder + "/todo.txt") && idle(folder); }));
    fake->addFault({.host = Host::FileSystem, .method = "GET", .path = "/kfs" + folder, .times = 1, .hold = true});
    ASSERT_TRUE(tapAndAnswer("todo.txt", "Remove")) << driver.lastError();
    ASSERT_TRUE(until([&] { return fake->heldCount() == 1; }));
    const auto since = ui::AlertCenter::shared().history().size();
    Uploader::pause();
    Uploader::resume();
    driver.settle();
    EXPECT_EQ(questionsUp("todo.txt"), 0u);
    EXPECT_EQ(told("todo.txt", "the folder has been deleted", since), 0u);
    EXPECT_EQ(Uploader::engine()->waitingForPerson().size(), 0u);
    fake->release();
    ASSERT_TRUE(until([] { return Uploader::engine()->Uploads.empty(); }));
    EXPECT_EQ(alertsSaying("todo.txt was uploaded before it could be removed.", since), 1u);
}

// A body went unheard (the service holds it unread); the same content lies elsewhere in the
// account. The person answers Remove while the next try's checksum pass runs: the pass's
// result is dropped, no pre-check goes (the service would copy the content by its hash),
// and the folder's listing finds nothing of it there.
TEST_F(RemovalInHandTest, ARemoveDuringTheChecksumPassSendsNothingMore) {
    const std::string folder = std::string(kFolder) + "/Big";
    ASSERT_TRUE(fake->addFolder(folder));
    auto screen = showFolder(0, folder);
    const std::string content(16 * 1024 * 1024, 'b');
    ASSERT_NO_FATAL_FAILURE(bodyUnheard(*screen, folder, "big.bin", content, false));
    ASSERT_FALSE(fake->addFile(std::string(kFolder) + "/Elsewhere/big.bin", {content}).empty());
    const auto engine = Uploader::engine();
    ASSERT_EQ(engine->Uploads.size(), 1u);
    const auto path = engine->Uploads.begin()->first;
    const auto before = counts(folder);
    clock->advance(Uploader::kRetryDelay + 1s);
    ASSERT_TRUE(until([&] { return engine->ChecksummingFile != nullptr; }));
    Uploader::removeUpload(path);
    const auto since = ui::AlertCenter::shared().history().size();
    ASSERT_TRUE(until([&] { return engine->Uploads.empty() && idle(folder); }));
    waitFor([] { return false; }, 100ms);
    EXPECT_EQ(counts(folder).checks, before.checks);
    EXPECT_EQ(counts(folder).bodies, before.bodies);
    EXPECT_FALSE(fake->node(folder + "/big.bin"));
    EXPECT_EQ(alertsSaying("big.bin was uploaded before it could be removed.", since), 0u);
}

// The account is full and the question about the file is up; meanwhile its copy leaves the
// device, so the back-off's try ends the upload: the question goes with it.
TEST_F(RemovalInHandTest, AnUploadWhoseCopyIsGoneTakesItsQuestionDown) {
    const std::string folder = std::string(kFolder) + "/Full";
    ASSERT_TRUE(fake->addFolder(folder));
    auto screen = showFolder(0, folder);
    fake->addFault(
        {.host = Host::Upload, .kind = "upload", .times = 1, .status = 507, .body = errorBody(507, "Account full")});
    screen->StartUploading(handedOver("full/todo.txt", "no room for it"));
    ASSERT_TRUE(until([&] { return refused(folder + "/todo.txt") && idle(folder) && questionsUp("todo.txt") == 1; }));
    const auto copy = Uploader::engine()->Uploads.begin()->second->url();
    ASSERT_TRUE(copy);
    fs::remove(*copy);
    clock->advance(Uploader::kRetryDelay + 1s);
    ASSERT_TRUE(until([] { return Uploader::engine()->Uploads.empty(); }));
    driver.settle();
    EXPECT_EQ(questionsUp("todo.txt"), 0u);
}

// A photo taken with the app's camera is stored into its folder deleted meanwhile; the
// person answers Remove. Its only copy on the service lies in a deleted folder, lost once
// that folder is removed for good: the photo stays on the device, in the camera roll, and
// the person is told where it went.
TEST_F(RemovalInHandTest, ACameraPhotoStoredIntoADeletedFolderIsKeptWhenRemoved) {
    const std::string folder = std::string(kFolder) + "/Photos";
    ASSERT_TRUE(fake->addFolder(folder));
    auto screen = showFolder(0, folder);
    fake->addFault({.host = Host::Upload, .kind = "upload", .times = 1, .hold = true});
    const std::string jpeg = picture(90);
    ASSERT_NO_FATAL_FAILURE(startNewUpload(Way::Camera, *screen, "IphoneImage.jpg", "", jpeg));
    ASSERT_TRUE(until([&] { return fake->heldCount() == 1; }));
    const auto copy = Uploader::engine()->Uploads.begin()->second->url();
    ASSERT_TRUE(copy);
    const std::string photo = testsupport::readFile(*copy);
    ASSERT_TRUE(fake->trash(folder));
    fake->release();
    ASSERT_TRUE(until([&] { return refused(folder + "/IphoneImage.jpg") && idle(folder); }));
    const auto since = ui::AlertCenter::shared().history().size();
    ASSERT_TRUE(tapAndAnswer("IphoneImage.jpg", "Remove")) << driver.lastError();
    ASSERT_TRUE(until([] { return Uploader::engine()->Uploads.empty(); }));
    EXPECT_EQ(alertsSaying("IphoneImage.jpg was uploaded into a folder that has been deleted. The photo is kept in "
                           "the camera roll.",
                           since),
              1u);
    EXPECT_EQ(alertsSaying("IphoneImage.jpg was uploaded before it could be removed.", since), 0u);
    const std::string kept = platform::PhotoLibrary::root() + "/IphoneImage.jpg";
    ASSERT_TRUE(fs::exists(kept));
    EXPECT_EQ(testsupport::readFile(kept), photo);
}

// A file stored into its folder deleted meanwhile (the body's reply said so); the person
// answers Remove, and the folder's listing is answered 404; then another device restores the
// folder, the file in it. What the service said of the body stands: the person is told the
// file was uploaded (a camera photo: into a deleted folder, and it is kept in the camera roll).
TEST_F(RemovalInHandTest, ARemovalOfAFileStoredIntoADeletedFolderSaysSoWhenTheFolderIsNotFound) {
    const struct {
        Way way;
        std::string name, said;
    } cases[] = {
        {Way::Camera, "IphoneImage.jpg",
         "IphoneImage.jpg was uploaded into a folder that has been deleted. The photo is kept in the camera roll."},
        {Way::HandOver, "todo.txt", "todo.txt was uploaded before it could be removed."},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = std::string(kFolder) + "/Gone" + std::to_string(++n);
        ASSERT_TRUE(fake->addFolder(folder));
        auto screen = showFolder(0, folder);
        fake->addFault({.host = Host::Upload, .kind = "upload", .times = 1, .hold = true});
        ASSERT_NO_FATAL_FAILURE(startNewUpload(c.way, *screen, c.name, "the list of " + c.name, picture(40 + n)));
        ASSERT_TRUE(until([&] { return fake->heldCount() == 1; }));
        ASSERT_TRUE(fake->trash(folder));
        fake->release();
        ASSERT_TRUE(until([&] { return refused(folder + "/" + c.name) && idle(folder); }));
        fake->addFault({.host = Host::FileSystem,
                        .method = "GET",
                        .path = "/kfs" + folder,
                        .times = 1,
                        .status = 404,
                        .body = errorBody(404, "No such folder")});
        const auto since = ui::AlertCenter::shared().history().size();
        ASSERT_TRUE(tapAndAnswer(c.name, "Remove")) << driver.lastError();
        ASSERT_TRUE(until([] { return Uploader::engine()->Uploads.empty(); }));
        ASSERT_TRUE(fake->restore(folder));
        driver.settle();
        EXPECT_EQ(alertsSaying(c.said, since), 1u);
        ASSERT_TRUE(fake->node(folder + "/" + c.name));
        EXPECT_FALSE(fake->node(folder + "/" + c.name)->inTrash);
        if (c.way == Way::Camera) {
            EXPECT_TRUE(fs::exists(platform::PhotoLibrary::root() + "/" + c.name));
        }
    }
}

// The account is full: the question about Home's report.pdf is up while the back-off's try
// sends it again, and the person answers Remove once its body went whole; Work's report.pdf
// was refused for good (410). "Log out?" names each upload by what it is, the two of one
// name with their folders: the removal in hand as being removed, neither offered Retry or
// Remove nor said to upload; Work's as waiting for the person, with why. No photo waits:
// nothing is said of the camera roll. Once Work's is removed too, only the removal is named.
TEST_F(RemovalInHandTest, LogOutNamesARemovalInHandAsBeingRemoved) {
    const std::string work = std::string(kFolder) + "/Work", home = std::string(kFolder) + "/Home";
    for (const auto& f : {work, home}) ASSERT_TRUE(fake->addFolder(f));
    auto menu = MenuViewController::create(nullptr, {}, {}, {});
    const auto logOutSays = [&] {
        dismissAlerts();
        return UploadTriesTest::logOutSays(*menu);
    };
    fake->addFault({.host = Host::Upload,
                    .path = "/kfs" + work + "/*",
                    .kind = "upload",
                    .times = 1,
                    .status = 410,
                    .body = errorBody(410, "")});
    auto screen = showFolder(0, work);
    screen->StartUploading(handedOver("work/report.pdf", "the report of work"));
    ASSERT_TRUE(until([&] { return refused(work + "/report.pdf") && idle(work); }));
    dismissAlerts();

    fake->addFault({.host = Host::Upload,
                    .path = "/kfs" + home + "/*",
                    .kind = "upload",
                    .times = 1,
                    .status = 507,
                    .body = errorBody(507, "Account full")});
    fake->addFault({.host = Host::Upload, .path = "/kfs" + home + "/*", .kind = "upload", .times = 1, .hold = true});
    screen = showFolder(0, home);
    screen->StartUploading(handedOver("home/report.pdf", "the report of home"));
    ASSERT_TRUE(until([&] { return questionsUp("Home/report.pdf") == 1 && idle(home); }));
    clock->advance(Uploader::kRetryDelay + 1s);
    const auto inHome = remote(home + "/report.pdf");
    ASSERT_TRUE(until([&] {
        const auto* r = Uploader::engine()->record(inHome);
        return fake->heldCount() == 1 && r && r->phase == UploadPhase::ReplyAwaited;
    }));
    ASSERT_TRUE(answerTold("Home/report.pdf", "Remove")) << driver.lastError();
    driver.settle();
    ASSERT_TRUE(Uploader::engine()->record(inHome));
    ASSERT_EQ(Uploader::engine()->record(inHome)->phase, UploadPhase::Removing);

    EXPECT_EQ(logOutSays(),
              "1 file has not been uploaded yet. Waiting for you to retry or remove: Work/report.pdf (HTTP 410). "
              "Being removed: Home/report.pdf (whether it reached the service is checked when you log in again).");

    Uploader::removeUpload(remote(work + "/report.pdf"));
    ASSERT_TRUE(until([] { return Uploader::engine()->Uploads.size() == 1; }));
    EXPECT_EQ(logOutSays(),
              "Being removed: report.pdf (whether it reached the service is checked when you log in again).");

    const auto since = ui::AlertCenter::shared().history().size();
    fake->release();
    ASSERT_TRUE(until([] { return Uploader::engine()->Uploads.empty(); }));
    EXPECT_EQ(alertsSaying("report.pdf was uploaded before it could be removed.", since), 1u);
    EXPECT_EQ(logOutSays(), "(not asked)");
}

}  // namespace
