// Adding folders and files from the list screen, against the fake service and driven
// through the UI: the plus menu, create folder with its name checks and both replies,
// camera photos, photos picked from the library, and handed-over files.
#include "viewcontrollers/AddingFixture.h"

using namespace addingtest;

namespace {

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
    ASSERT_TRUE(uploadsDone());
    EXPECT_EQ(fake->content(std::string(kFolder) + "/report.pdf"), "old");
    EXPECT_EQ(fake->content(std::string(kFolder) + "/report(1).pdf"), "first");
    EXPECT_EQ(fake->content(std::string(kFolder) + "/Report(2).PDF"), "second");
}

// While its upload runs, a row opens no drawer and refuses a delete from a drawer that
// was open before; once the upload has ended, the delete is offered and done.
TEST_F(AddingTest, ARowWhoseUploadIsUnderWayOffersNoDelete) {
    auto screen = showFolder(0);
    fake->addFault({.host = Host::Upload, .kind = "upload", .times = 1, .hold = true});
    screen->StartUploading(handedOver("big.txt", "a large file"));
    clock->advance(2s);
    ASSERT_TRUE(until([&] { return fake->heldCount() == 1; }));
    auto cellOf = [&] {
        driver.settle();
        auto p = screen->create_index(*screen->fileAtRow(0));
        return p ? std::dynamic_pointer_cast<FileCell>(screen->tableView()->cellForRow(*p)) : nullptr;
    };
    auto cell = cellOf();
    ASSERT_TRUE(cell);
    EXPECT_FALSE(cell->panAllowed);
    screen->buttonClicked(kActionDeleteToTrash, *cell);
    driver.settle();
    EXPECT_EQ(ui::AlertCenter::shared().visible() ? ui::AlertCenter::shared().visible()->alertTitle() : "", "Ops");
    ASSERT_TRUE(driver.answerAlert("Ok :/"));

    fake->release();
    ASSERT_TRUE(until([] { return Uploader::engine()->Uploads.empty(); }));
    cell = cellOf();
    ASSERT_TRUE(cell);
    EXPECT_TRUE(cell->panAllowed);
    screen->buttonClicked(kActionDeleteToTrash, *cell);
    driver.settle();
    ASSERT_TRUE(driver.answerAlert("Delete")) << driver.lastError();
    ASSERT_TRUE(until([&] { return screen->Root->count() == 0; }));
    EXPECT_EQ(requestsOfKind("dl"), 1u);
    EXPECT_TRUE(fake->node(std::string(kFolder) + "/big.txt")->deleted);
    EXPECT_EQ(ui::AlertCenter::shared().history().size(), 2u);  // "Ops" and the confirmation
}

// Two devices upload one name at once, the other one last: the reply of this upload
// already names the other file, so the folder is listed again, the row shows what the
// service holds and opening it shows that file.
TEST_F(AddingTest, AfterAnUploadTheRowShowsTheFileTheServiceHolds) {
    KFileDownloadCache::Load(ctx);
    auto screen = showFolder(0);
    const std::string theirs = "the other";
    const auto theirMd5 = platform::crypto::md5Hex(theirs);
    const std::string reply = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<file name=\"report.txt\"><abspath>" +
                              std::string(kFolder) +
                              "</abspath><currentRevision><number>2</number><size>9</size>"
                              "<state>COMPLETED</state><md5>" +
                              theirMd5 +
                              "</md5><modified>2026-01-01-T10:00:00Z</modified><updated>2026-01-01-T10:00:00Z"
                              "</updated><mime>text/plain</mime></currentRevision></file>\n";
    fake->addFault(
        {.host = Host::Upload, .kind = "upload", .times = 1, .status = 200, .body = reply, .passThrough = true});
    const auto listings = requestsFor(kFolder);
    screen->StartUploading(handedOver("report.txt", "this device's thirty-five byte text"));
    // Named against the listing asked once it was stored.
    ASSERT_TRUE(until([&] {
        return requestsFor(kFolder) == listings + 1 && !KFTP::instance().isListing(screen->Root->remotePath());
    }));
    // The listing after the upload waits until the other device has written its file.
    fake->addFault(
        {.host = Host::FileSystem, .path = "/kfs" + std::string(kFolder), .kind = "folder", .times = 1, .hold = true});
    clock->advance(2s);
    ASSERT_TRUE(until([&] { return fake->heldCount() == 1; }));
    EXPECT_EQ(fake->addFile(std::string(kFolder) + "/report.txt", {theirs}), theirMd5);
    fake->release();
    ASSERT_TRUE(until([&] {
        return requestsFor(kFolder) == listings + 2 && !KFTP::instance().isListing(screen->Root->remotePath());
    }));
    ASSERT_EQ(screen->Root->count(), 1u);
    auto file = screen->fileAtRow(0);
    EXPECT_EQ(file->fileSize(), 9);
    EXPECT_EQ(file->md5(), theirMd5);

    ASSERT_TRUE(driver.tap("report.txt")) << driver.screen();
    ASSERT_TRUE(until([] {
        auto d = ui::DocumentInteractionController::current();
        return d && d->isPreviewing();
    }));
    auto shown = platform::Url::parse(ui::DocumentInteractionController::current()->url);
    ASSERT_TRUE(shown);
    EXPECT_EQ(testsupport::readFile(shown->fileSystemPath()), theirs);
    ui::DocumentInteractionController::current()->endPreview();
}

// A row shows its upload until the upload ends, whatever comes meanwhile: a pull (a new
// listing of the folder) while a handed-over file uploads, and a photo of the app's camera
// from the moment it is taken, as a library pick does.
TEST_F(AddingTest, ARowShowsItsUploadToItsEnd) {
    const auto rowOf = [&](const std::string& name) {
        driver.settle();
        for (const auto& r : rows())
            if (r.rfind(name, 0) == 0) return r;
        return std::string("(no row)");
    };
    // Under way: a progress bar or a busy mark, never the bare name.
    const auto showsUpload = [&](const std::string& name) {
        const auto r = rowOf(name);
        return r != "(no row)" && r != name &&
               (r.find("(busy)") != std::string::npos || r.find("%]") != std::string::npos);
    };
    auto screen = showFolder(0);
    fake->addFault({.host = Host::Upload, .kind = "upload", .hold = true});
    screen->StartUploading(handedOver("report.pdf", "quarterly figures"));
    clock->advance(2s);
    ASSERT_TRUE(until([&] { return fake->heldCount() == 1; }));
    EXPECT_TRUE(showsUpload("report.pdf")) << rowOf("report.pdf");
    const auto listings = requestsFor(kFolder);
    ASSERT_TRUE(driver.pullToRefresh()) << driver.lastError();
    ASSERT_TRUE(until(
        [&] { return requestsFor(kFolder) > listings && !KFTP::instance().isListing(screen->Root->remotePath()); }));
    EXPECT_TRUE(showsUpload("report.pdf")) << rowOf("report.pdf");
    screen->viewWillAppear(false);  // a reload as the screen shows again
    EXPECT_TRUE(showsUpload("report.pdf")) << rowOf("report.pdf");

    // A photo of the app's camera: its row shows its upload from the start, also while it
    // waits for its turn (the uploader paused, as while the application is not active).
    Uploader::pause();
    ASSERT_TRUE(driver.tap("add") && driver.answerAlert("Upload from camera")) << driver.lastError();
    driver.settle();
    const std::string jpeg = picture(90);
    ASSERT_TRUE(driver.takePicture(platform::Bytes(jpeg.begin(), jpeg.end()))) << driver.lastError();
    ASSERT_TRUE(until([&] { return rowOf("IphoneImage.jpg") != "(no row)"; }));
    EXPECT_TRUE(showsUpload("IphoneImage.jpg")) << rowOf("IphoneImage.jpg");
    Uploader::resume();
    EXPECT_TRUE(showsUpload("IphoneImage.jpg")) << rowOf("IphoneImage.jpg");
    clock->advance(2s);
    ASSERT_TRUE(until([&] { return fake->heldCount() == 1 && requestsOfKind("cphash") >= 2; }));
    EXPECT_TRUE(showsUpload("IphoneImage.jpg")) << rowOf("IphoneImage.jpg");

    // Each upload ends: the rows are at rest, with their sizes and dates.
    fake->clearFaults();
    fake->release();
    ASSERT_TRUE(uploadsDone());
    ASSERT_TRUE(until([&] { return !showsUpload("report.pdf") && !showsUpload("IphoneImage.jpg"); }))
        << rowOf("report.pdf") << " / " << rowOf("IphoneImage.jpg");
    EXPECT_NE(rowOf("report.pdf"), "report.pdf");
    EXPECT_NE(rowOf("IphoneImage.jpg"), "IphoneImage.jpg");
}

TEST_F(AddingTest, CreateFolderPostsAndKeepsTheRowOrTakesItAwayOnFailure) {
    auto screen = showFolder(0);
    ASSERT_TRUE(driver.shows("This folder is empty") || screen->Root->count() == 0);
    ASSERT_TRUE(createFolder("New Stuff")) << driver.lastError();
    EXPECT_EQ(childNames(*screen), std::vector<std::string>{"New Stuff"});
    ASSERT_TRUE(until([&] { return fake->node(std::string(kFolder) + "/New Stuff").has_value(); }));
    ASSERT_TRUE(until([&] { return KFTP::instance().runningPostRequests().empty(); }));
    EXPECT_TRUE(overlaysGone(*screen));
    EXPECT_EQ(requestsOfKind("mkDir"), 1u);
    auto made = fake->node(std::string(kFolder) + "/New Stuff");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->kind, fakeservice::NodeKind::Folder);
    EXPECT_EQ(childNames(*screen), std::vector<std::string>{"New Stuff"});
    EXPECT_EQ(rows().size(), 1u);
    EXPECT_TRUE(ui::AlertCenter::shared().queued().empty());

    // The refusal waits until the placeholder has been seen.
    fake->addFault({.host = Host::Upload, .kind = "mkDir", .times = 1, .status = 500, .hold = true});
    ASSERT_TRUE(createFolder("Broken"));
    EXPECT_EQ(childNames(*screen), (std::vector<std::string>{"Broken", "New Stuff"}));
    ASSERT_TRUE(fake->waitForHeld(1, 10s));
    fake->release();
    ASSERT_TRUE(until([&] { return requestsOfKind("mkDir") == 2 && ui::AlertCenter::shared().visible(); }));
    EXPECT_EQ(ui::AlertCenter::shared().visible()->alertMessage().rfind("An error occurred: ", 0), 0u);
    EXPECT_EQ(childNames(*screen), std::vector<std::string>{"New Stuff"});
    EXPECT_FALSE(KFS::getFile(remote(std::string(kFolder) + "/Broken"), *ctx));
    EXPECT_FALSE(fake->node(std::string(kFolder) + "/Broken"));
}

TEST_F(AddingTest, ANameHeldByAFolderInTheTrashReusesItsRowAndAStaleRowGoes) {
    ASSERT_TRUE(fake->addFolder(std::string(kFolder) + "/Old", true));
    auto screen = showFolder(0);
    // Rows of the store under the folder's path that are not its children.
    auto trashed = row(std::string(kFolder) + "/Old", kKindFolder);
    trashed->setFileName("Old");
    trashed->setDeleted(true);
    auto stale = row(std::string(kFolder) + "/Stale", kKindFile);
    stale->setFileName("Stale");
    ASSERT_TRUE(ctx->save());
    auto count = [&](const std::string& name) {
        auto rows = ctx->fetch(
            platform::store::Fetch<File>().where(File::kRemotePath == remote(std::string(kFolder) + "/" + name)));
        return rows ? rows->size() : 0u;
    };

    ASSERT_TRUE(createFolder("Old"));
    EXPECT_EQ(screen->fileAtRow(0), trashed);
    EXPECT_EQ(count("Old"), 1u);
    // The service answers with the folder in the Trash: the screen offers to restore it.
    ASSERT_TRUE(until([&] {
        auto alert = ui::AlertCenter::shared().visible();
        return alert && alert->alertTitle() == "Restore folder?";
    }));
    ASSERT_TRUE(driver.answerAlert("Yes"));
    ASSERT_TRUE(until([&] {
        return KFTP::instance().runningPostRequests().empty() && requestsOfKind("mkDir") == 1 &&
               requestsOfKind("rsDir") == 1;
    }));
    EXPECT_EQ(count("Old"), 1u);

    ASSERT_TRUE(createFolder("Stale"));
    EXPECT_EQ(count("Stale"), 1u);
    EXPECT_NE(screen->fileAtRow(1), stale);
    EXPECT_TRUE(stale->isDeleted());
    EXPECT_EQ(screen->fileAtRow(1)->kindOfFile(), kKindFolder);
}

TEST_F(AddingTest, ADeviceOffersOnlyCreateFolder) {
    auto screen = showFolder(1, "/user1/Laptop", kKindDevice);
    ASSERT_TRUE(driver.tap("add")) << driver.lastError();
    auto sheet = ui::AlertCenter::shared().visible();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->buttonTitles(), (std::vector<std::string>{"Create Folder", "Cancel"}));
    ASSERT_TRUE(driver.answerAlert("Cancel"));
    driver.settle();

    auto folder = showFolder(0);
    ASSERT_TRUE(driver.tap("add")) << driver.lastError();
    EXPECT_EQ(ui::AlertCenter::shared().visible()->buttonTitles(),
              (std::vector<std::string>{"Create Folder", "Upload", "Upload from camera", "Cancel"}));
}

TEST_F(AddingTest, BeforeSystem8ThePlusMenuIsOneActionSheetAtATime) {
    platform::Device::setSystemVersion("7.1");
    auto screen = showFolder(0);
    ASSERT_TRUE(driver.tap("add")) << driver.lastError();
    screen->addFileOrFolder();  // a second tap while the sheet is open
    EXPECT_EQ(ui::AlertCenter::shared().history().size(), 1u);
    ASSERT_TRUE(std::dynamic_pointer_cast<ui::ActionSheet>(ui::AlertCenter::shared().visible()));
    ASSERT_TRUE(driver.answerAlert("Create Folder"));
    driver.settle();
    ASSERT_TRUE(driver.typeInAlert(1, "Old Style") && driver.answerAlert("Ok")) << driver.lastError();
    driver.settle();
    EXPECT_EQ(childNames(*screen), std::vector<std::string>{"Old Style"});
    ASSERT_TRUE(until([&] { return fake->node(std::string(kFolder) + "/Old Style").has_value(); }));
    ASSERT_TRUE(until([&] { return KFTP::instance().runningPostRequests().empty(); }));
    EXPECT_TRUE(overlaysGone(*screen));
    ASSERT_TRUE(driver.tap("add")) << driver.lastError();
    EXPECT_EQ(ui::AlertCenter::shared().history().size(), 3u);  // sheet, prompt, sheet again
}

TEST_F(AddingTest, OnATabletThePlusMenuPointsFromThePlusButton) {
    platform::Device::setIdiom(platform::Idiom::Pad);
    auto screen = showFolder(0);
    ASSERT_TRUE(driver.tap("add")) << driver.lastError();
    auto list = std::dynamic_pointer_cast<ui::AlertController>(ui::AlertCenter::shared().visible());
    ASSERT_TRUE(list);
    ASSERT_TRUE(screen->rightHeaderButton);
    EXPECT_EQ(list->popoverSourceView, screen->rightHeaderButton);
    EXPECT_EQ(list->popoverSourceRect, screen->rightHeaderButton->bounds());
    ASSERT_TRUE(driver.answerAlert("Cancel"));
    driver.settle();

    // Before 8.0 the action sheet shows from the plus bar item.
    platform::Device::setSystemVersion("7.1");
    ASSERT_TRUE(driver.tap("add")) << driver.lastError();
    auto sheet = std::dynamic_pointer_cast<ui::ActionSheet>(ui::AlertCenter::shared().visible());
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(sheet->shownFromBarButtonItem());
    EXPECT_EQ(sheet->shownFromBarButtonItem(), screen->navigationItem().rightBarButtonItem());
    EXPECT_EQ(sheet->shownFromBarButtonItem()->customView, screen->plussButtonView);
    ASSERT_TRUE(driver.answerAlert("Cancel"));
    EXPECT_FALSE(ui::AlertCenter::shared().visible());
}

TEST_F(AddingTest, CameraPhotosInTwoFoldersUploadAsTwoDistinctFiles) {
    const std::string other = "/user1/Laptop/C/Other";
    ASSERT_TRUE(fake->addFolder(other));
    const std::string first = picture(40);
    const std::string second = picture(200);
    // Nothing goes up until both photos are taken, so both copies wait side by side.
    fake->addFault({.host = Host::Upload, .hold = true});
    auto takePhoto = [&](const std::string& folder, const std::string& jpeg, std::size_t rowsAfter) {
        auto screen = showFolder(0, folder);
        ASSERT_TRUE(driver.tap("add") && driver.answerAlert("Upload from camera")) << driver.lastError();
        driver.settle();
        ASSERT_TRUE(driver.takePicture(platform::Bytes(jpeg.begin(), jpeg.end()))) << driver.lastError();
        ASSERT_TRUE(until([&] { return screen->Root->count() == rowsAfter; }));
        EXPECT_EQ(childNames(*screen).front(), "IphoneImage.jpg");
    };
    takePhoto(kFolder, first, 1);
    takePhoto(other, second, 1);
    fake->clearFaults();
    fake->release();
    ASSERT_TRUE(uploadsDone());
    auto a = fake->content(std::string(kFolder) + "/IphoneImage.jpg");
    auto b = fake->content(other + "/IphoneImage.jpg");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    // Each is the camera's picture as a JPEG (the encoder's bytes, not the picker's).
    EXPECT_EQ(a->substr(0, 3), std::string("\xFF\xD8\xFF"));
}

TEST_F(AddingTest, TwoCameraPhotosInOneFolderGetFreeNamesAndSurviveTheCacheCleaning) {
    auto screen = showFolder(0);
    const std::string jpeg = testsupport::makeJpeg(std::nullopt);
    for (int i = 0; i < 2; ++i) {
        // Its upload waits, so the copy is there to look at however fast the rest goes.
        const int held = fake->addFault({.host = Host::Upload, .hold = true});
        ASSERT_TRUE(driver.tap("add") && driver.answerAlert("Upload from camera")) << driver.lastError();
        driver.settle();
        ASSERT_TRUE(driver.takePicture(platform::Bytes(jpeg.begin(), jpeg.end())));
        // The copy is written off the main thread; the cache cleaning runs before the
        // main thread hears of it, or after.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        auto copies = [] {
            std::size_t n = 0;
            std::error_code ec;
            for (auto it = fs::directory_iterator(uploadCacheDirectory(), ec); !ec && it != fs::directory_iterator();
                 ++it)
                ++n;
            return n;
        };
        while (copies() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        ASSERT_EQ(copies(), 1u);
        Uploader::engine()->sanity();
        ASSERT_EQ(copies(), 1u);
        fake->removeFault(held);
        fake->release();
        ASSERT_TRUE(until([&] { return screen->Root->count() == static_cast<std::uint64_t>(i + 1); }));
        ASSERT_TRUE(uploadsDone());
    }
    EXPECT_EQ(childNames(*screen), (std::vector<std::string>{"IphoneImage(1).jpg", "IphoneImage.jpg"}));
    EXPECT_TRUE(fake->content(std::string(kFolder) + "/IphoneImage.jpg"));
    EXPECT_TRUE(fake->content(std::string(kFolder) + "/IphoneImage(1).jpg"));
}

// The account ends (another user, a forced logout) while a camera photo is written: it is
// not uploaded for the next account and not lost, it is in the device's camera roll.
TEST_F(AddingTest, ACameraPhotoWhoseAccountEndsWhileItIsWrittenIsKeptInTheCameraRoll) {
    auto screen = showFolder(0);
    const std::string jpeg = testsupport::makeJpeg(std::nullopt);
    ASSERT_TRUE(driver.tap("add") && driver.answerAlert("Upload from camera")) << driver.lastError();
    driver.settle();
    // The picture is handed over and the account ends in one turn of the main loop, so
    // the photo is still being written when it ends: its hop to the main thread, which
    // would make its entry, waits for the next turn.
    auto picker = std::dynamic_pointer_cast<ui::ImagePickerController>(window->visibleViewController());
    ASSERT_TRUE(picker);
    picker->pick(platform::Bytes(jpeg.begin(), jpeg.end()));
    platform::AccountSession::end();
    const std::string kept = platform::PhotoLibrary::root() + "/IphoneImage.jpg";
    ASSERT_TRUE(until([&] { return fs::exists(kept); }));
    EXPECT_EQ(testsupport::readFile(kept).substr(0, 3), std::string("\xFF\xD8\xFF"));
    EXPECT_TRUE(Uploader::engine()->Uploads.empty());
    EXPECT_EQ(screen->Root->count(), 0u);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(uploadCacheDirectory(), ec);
         !ec && it != fs::recursive_directory_iterator(); ++it)
        EXPECT_FALSE(it->is_regular_file()) << it->path();
}

TEST_F(AddingTest, ACameraPhotoThatCannotBeWrittenMakesNoRowAndSaysWhy) {
    auto screen = showFolder(0);
    // A file where the cache folder should be: no copy can be written.
    fs::create_directories(platform::Sandbox::caches());
    std::ofstream(uploadCacheDirectory()) << "in the way";
    const std::string jpeg = testsupport::makeJpeg(std::nullopt);
    ASSERT_TRUE(driver.tap("add") && driver.answerAlert("Upload from camera"));
    driver.settle();
    ASSERT_TRUE(driver.takePicture(platform::Bytes(jpeg.begin(), jpeg.end())));
    ASSERT_TRUE(until([] { return ui::AlertCenter::shared().visible() != nullptr; }));
    auto alert = ui::AlertCenter::shared().visible();
    EXPECT_EQ(alert->alertTitle(), "Error");
    EXPECT_NE(alert->alertMessage().find("could not be saved"), std::string::npos);
    EXPECT_EQ(screen->Root->count(), 0u);
    EXPECT_TRUE(Uploader::engine()->Uploads.empty());
    EXPECT_TRUE(overlaysGone(*screen));
}

TEST_F(AddingTest, SameNamedLibraryPicksGetFreeNamesAndTheListIsNotRefreshed) {
    const std::string jpeg = testsupport::makeJpeg(std::nullopt);
    const auto date = platform::Date(std::chrono::seconds(1600000000));
    for (const char* dir : {"100", "101", "102"})
        ASSERT_TRUE(
            testsupport::writePhoto(platform::PhotoLibrary::root() + "/DCIM/" + dir + "/IMG_0001.JPG", jpeg, date));
    fake->addFile(std::string(kFolder) + "/a.txt", {"a"});
    auto screen = showFolder(1);
    const auto listings = requestsFor(std::string(kFolder));
    ASSERT_TRUE(driver.tap("add") && driver.answerAlert("Upload")) << driver.lastError();
    ASSERT_TRUE(until([&] { return driver.shows("p3"); })) << driver.screen();
    EXPECT_TRUE(screen->imagepicking);
    // The listing grows stale while the picker is up; coming back from it still fetches nothing.
    clock->advance(3700s);
    ASSERT_TRUE(driver.tap("p2") && driver.tap("p1") && driver.tap("p3") && driver.tap("done")) << driver.lastError();
    ASSERT_TRUE(until([&] { return screen->Root->count() == 4; }));
    EXPECT_EQ(childNames(*screen),
              (std::vector<std::string>{"a.txt", "IMG_0001(1).JPG", "IMG_0001(2).JPG", "IMG_0001.JPG"}));
    EXPECT_FALSE(screen->imagepicking);
    ASSERT_TRUE(uploadsDone());
    for (const char* name : {"IMG_0001.JPG", "IMG_0001(1).JPG", "IMG_0001(2).JPG"})
        EXPECT_EQ(fake->content(std::string(kFolder) + "/" + name), jpeg) << name;
    // One listing names the picks against what the service holds now; the return from
    // the picker fetches nothing more.
    EXPECT_EQ(requestsFor(std::string(kFolder)), listings + 1);
}

// Another device puts a file of the wanted name into the folder a moment after this
// device listed it (or before it ever did): each way of adding a file stores its upload,
// then lists the folder and names the upload against that listing, so that file stays
// and the upload takes a free name.
TEST_F(AddingTest, AnUploadIsNamedAgainstWhatTheServiceHoldsNow) {
    const std::string jpeg = libraryPhoto();
    ASSERT_FALSE(HasFailure());
    struct Case {
        Way way;
        bool neverListed;  // a hand-over into a folder this device never listed
        std::string folder;
        std::string wanted;
        std::string freeName;
    };
    const Case cases[] = {
        {Way::HandOver, false, "/hand", "todo.txt", "todo(1).txt"},
        {Way::HandOver, true, "/never", "todo.txt", "todo(1).txt"},
        {Way::Camera, false, "/camera", "IphoneImage.jpg", "IphoneImage(1).jpg"},
        {Way::Library, false, "/library", "IMG_0001.JPG", "IMG_0001(1).JPG"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::string folder = std::string(kFolder) + c.folder;
        ASSERT_TRUE(fake->addFolder(folder));
        std::shared_ptr<RootViewController> screen;
        if (c.neverListed) {
            // The screen a hand-over builds for a folder this device never listed.
            auto node = row(folder, kKindFolder);
            node->setFileName(lastPathComponent(folder));
            screen = RootViewController::initWithFile(node, ctx, false);
            fake->addFile(folder + "/" + c.wanted, {"the other device's"});
        } else {
            screen = showFolder(0, folder);
            fake->addFile(folder + "/" + c.wanted, {"the other device's"});
        }
        const auto listings = requestsFor(folder);
        ASSERT_NO_FATAL_FAILURE(startNewUpload(c.way, *screen, c.wanted, "mine", jpeg));
        // What the service must hold of this device's file: the photo as the picker encodes
        // it is not known here.
        const std::string mine = c.way == Way::HandOver ? "mine" : c.way == Way::Library ? jpeg : "";
        ASSERT_TRUE(until([&] { return screen->Root->count() == 2; }));
        auto names = childNames(*screen);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{c.freeName, c.wanted}));
        // At least the one asked once the file was stored (the return from the camera
        // lists the folder too, as it shows no rows).
        EXPECT_GE(requestsFor(folder), listings + 1);
        ASSERT_TRUE(uploadsDone());
        EXPECT_EQ(fake->content(folder + "/" + c.wanted), "the other device's");
        ASSERT_TRUE(fake->content(folder + "/" + c.freeName));
        if (!mine.empty()) {
            EXPECT_EQ(*fake->content(folder + "/" + c.freeName), mine);
        }
        EXPECT_TRUE(overlaysGone(*screen));
    }
}

// A new upload named against a listing that brings a node of the wanted name, put there
// by another device after the screen was drawn: a file, a folder, a folder whose name
// differs only in letter case, or a file in the Trash. That node keeps its name and its
// row; the upload reaches the service once, under a free name; the list draws every child
// of the folder at every step without a pull, also when the folder is shown again.
TEST_F(AddingTest, ANodeOfTheWantedNameKeepsItsRowAndTheUploadTakesAFreeName) {
    const std::string jpeg = libraryPhoto();
    ASSERT_FALSE(HasFailure());
    enum class Taker { Nothing, File, Folder, OtherCaseFolder, FileInTrash };
    struct WayCase {
        Way way;
        std::string wanted, upper, freeName;
    };
    const WayCase ways[] = {{Way::Camera, "IphoneImage.jpg", "IPHONEIMAGE.JPG", "IphoneImage(1).jpg"},
                            {Way::Library, "IMG_0001.JPG", "img_0001.jpg", "IMG_0001(1).JPG"},
                            {Way::HandOver, "todo.txt", "TODO.TXT", "todo(1).txt"}};
    const Taker takers[] = {Taker::Nothing, Taker::File, Taker::Folder, Taker::OtherCaseFolder, Taker::FileInTrash};
    int n = 0;
    for (const auto& w : ways) {
        for (const auto taker : takers) {
            const std::string folder = std::string(kFolder) + "/case" + std::to_string(++n);
            SCOPED_TRACE(folder + " " + w.wanted + " taker " + std::to_string(static_cast<int>(taker)));
            ASSERT_TRUE(fake->addFolder(folder));
            auto screen = showFolder(0, folder);
            // What another device puts there once this screen has drawn the folder empty.
            std::string other;  // its name, "" when none is a visible child
            switch (taker) {
                case Taker::Nothing:
                    break;
                case Taker::File:
                    ASSERT_FALSE(fake->addFile(folder + "/" + w.wanted, {"the other device's"}).empty());
                    other = w.wanted;
                    break;
                case Taker::Folder:
                    ASSERT_TRUE(fake->addFolder(folder + "/" + w.wanted));
                    other = w.wanted;
                    break;
                case Taker::OtherCaseFolder:
                    ASSERT_TRUE(fake->addFolder(folder + "/" + w.upper));
                    other = w.upper;
                    break;
                case Taker::FileInTrash:
                    ASSERT_FALSE(
                        fake->addFile(folder + "/" + w.wanted, {.content = "trashed", .deleted = true}).empty());
                    break;
            }
            const std::string freeName = taker == Taker::Nothing ? w.wanted : w.freeName;
            fake->clearRequests();
            ASSERT_NO_FATAL_FAILURE(startNewUpload(w.way, *screen, w.wanted, "mine " + std::to_string(n), jpeg));
            std::vector<std::string> expected{freeName};
            if (!other.empty()) expected.push_back(other);
            std::sort(expected.begin(), expected.end());
            // Every child drawn, once named and once uploaded.
            auto drawnInFull = [&](const std::shared_ptr<RootViewController>& s) {
                driver.settle();
                auto names = childNames(*s);
                std::sort(names.begin(), names.end());
                const auto drawn = rows();
                EXPECT_EQ(names, expected);
                EXPECT_EQ(drawn.size(), names.size()) << driver.screen();
                for (const auto& name : names)
                    EXPECT_TRUE(
                        std::any_of(drawn.begin(), drawn.end(),
                                    [&](const std::string& r) { return r == name || r.rfind(name + " ", 0) == 0; }))
                        << name << "\n"
                        << driver.screen();
            };
            // Named (and perhaps uploaded already).
            ASSERT_TRUE(until([&] {
                auto e = Uploader::engine();
                if (!e || screen->Root->count() != expected.size()) return false;
                return std::none_of(e->Uploads.begin(), e->Uploads.end(),
                                    [](const auto& u) { return u.second->wantedName().has_value(); });
            })) << driver.screen();
            drawnInFull(screen);
            ASSERT_TRUE(uploadsDone());
            drawnInFull(screen);
            drawnInFull(showFolder(expected.size(), folder));
            // The other node keeps its name, kind and place.
            if (taker != Taker::Nothing) {
                auto node = KFS::getFile(remote(folder + "/" + (other.empty() ? w.wanted : other)), *ctx);
                ASSERT_TRUE(node);
                EXPECT_EQ(node->fileName(), other.empty() ? w.wanted : other);
                EXPECT_EQ(node->kindOfFile(),
                          taker == Taker::File || taker == Taker::FileInTrash ? kKindFile : kKindFolder);
                EXPECT_EQ(node->deleted(), taker == Taker::FileInTrash);
            }
            auto stored = fake->node(folder + "/" + (other.empty() ? w.wanted : other));
            if (taker != Taker::Nothing) {
                ASSERT_TRUE(stored);
                EXPECT_EQ(stored->kind, taker == Taker::File || taker == Taker::FileInTrash
                                            ? fakeservice::NodeKind::File
                                            : fakeservice::NodeKind::Folder);
            }
            ASSERT_TRUE(fake->content(folder + "/" + freeName));
            // Once, and nothing sent for any other path.
            std::size_t bodies = 0;
            for (const auto& r : fake->requests(Host::Upload)) {
                if (r.kind != "upload" && r.kind != "cphash") continue;
                EXPECT_EQ(lastPathComponent(r.path), freeName) << r.kind << " " << r.path;
                bodies += r.kind == "upload";
            }
            EXPECT_LE(bodies, 1u);
            EXPECT_TRUE(fake->bodiesAfterConfirmation().empty());
            EXPECT_TRUE(overlaysGone(*screen));
        }
    }
}

// The listing that names a new upload fails (a 500, then a dropped connection): the file
// is stored and waits on the back-off, its row says why, and nothing is named against the
// rows known before; once a listing comes, the file takes a free name beside the other
// device's.
TEST_F(AddingTest, ANamingListingThatFailsIsAskedAgainAndNothingIsReplaced) {
    auto screen = showFolder(0);
    fake->addFile(std::string(kFolder) + "/report.pdf", {"the other device's"});
    const auto listings = requestsFor(std::string(kFolder));
    const std::string listed = std::string("/kfs") + kFolder;
    fake->addFault({.host = Host::FileSystem, .method = "GET", .path = listed, .times = 1, .status = 500});
    // Dropped twice: the transport sends a GET again by itself once when a kept-alive
    // connection closes without a reply.
    fake->addFault({.host = Host::FileSystem, .method = "GET", .path = listed, .times = 2, .drop = true});
    screen->StartUploading(handedOver("report.pdf", "mine"));
    ASSERT_TRUE(Uploader::engine()->Uploads.size() == 1) << "stored before it is named";
    const std::string waiting = screen->Root->remotePath() + "/report.pdf";
    // The row says why it waits: a reply that lists nothing, then no reply at all.
    const char* const why[] = {"the folder could not be listed", "the service could not be reached"};
    for (std::size_t failed = 1; failed <= 2; ++failed) {
        ASSERT_TRUE(until([&] {
            return requestsFor(std::string(kFolder)) >= listings + failed &&
                   !KFTP::instance().isListing(screen->Root->remotePath());
        }));
        driver.settle();
        EXPECT_EQ(KftpState::sharedManager().stateforkey(waiting), kStateWaitingToUpload);
        EXPECT_TRUE(driver.shows(std::string("Waiting to upload... (") + why[failed - 1] + ")")) << driver.screen();
        EXPECT_EQ(screen->Root->count(), 1u);
        EXPECT_EQ(requestsOfKind("upload"), 0u);
        // Not asked again before its back-off: 30 s after the first failure, 60 s after the second.
        const auto backOff = Uploader::kRetryDelay * (1 << (failed - 1));
        const auto seen = requestsFor(std::string(kFolder));
        clock->advance(backOff - 1s);
        waitFor([] { return false; }, 50ms);
        EXPECT_EQ(requestsFor(std::string(kFolder)), seen) << "asked again before its back-off";
        clock->advance(2s);
    }
    // The next listing that comes names it (a second drop may cost one more wait).
    for (int wait = 0; wait < 3 && screen->Root->count() != 2; ++wait) {
        until([&] { return screen->Root->count() == 2; });
        clock->advance(Uploader::kRetryDelay * 4 + 1s);
    }
    ASSERT_EQ(screen->Root->count(), 2u);
    auto names = childNames(*screen);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"report(1).pdf", "report.pdf"}));
    ASSERT_TRUE(uploadsDone());
    EXPECT_EQ(fake->content(std::string(kFolder) + "/report.pdf"), "the other device's");
    EXPECT_EQ(fake->content(std::string(kFolder) + "/report(1).pdf"), "mine");
    EXPECT_EQ(requestsOfKind("upload"), 1u);
}

// The folder a new upload goes into is gone when it is named: removed for good on another
// device (its listing a 404), or moved to the Trash (nothing goes into the Trash unseen).
// Each way of adding a file ends its wait at once: its row says why, the person is told
// once, the folder is not asked again and no body goes for 20 minutes, nor does it count as
// a file that goes by itself; a tap offers Retry and Remove. Retried once the folder is back, it is sent once; a camera
// photo removed is kept in the camera roll.
TEST_F(AddingTest, AnUploadIntoAFolderThatIsGoneSaysSoAndWaitsForThePerson) {
    const std::string jpeg = libraryPhoto();
    ASSERT_FALSE(HasFailure());
    struct Case {
        Way way;
        bool trashed;  // else removed for good
        const char* folder;
        const char* name;
        const char* answer;
    };
    const Case cases[] = {
        {Way::HandOver, false, "/hand-removed", "todo.txt", "Retry"},
        {Way::HandOver, true, "/hand-trashed", "todo.txt", "Retry"},
        {Way::Camera, false, "/camera-removed", "IphoneImage.jpg", "Remove"},
        {Way::Camera, true, "/camera-trashed", "IphoneImage.jpg", "Retry"},
        {Way::Library, false, "/library-removed", "IMG_0001.JPG", "Retry"},
        {Way::Library, true, "/library-trashed", "IMG_0001.JPG", "Remove"},
    };
    auto& alerts = ui::AlertCenter::shared();
    auto dismissAlerts = [&] {
        while (auto a = alerts.visible())
            if (!driver.answerAlert("Ok") && !driver.answerAlert("Later")) break;
        driver.settle();
    };
    // The alerts that told the person the file stopped to wait for them.
    auto told = [&](const std::string& name, std::size_t since) {
        std::size_t n = 0;
        const auto history = alerts.history();
        for (auto i = since; i < history.size(); ++i)
            n += history[i]->alertTitle() == "Not uploaded" &&
                 history[i]->alertMessage() == name + ": the folder has been deleted";
        return n;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::string folder = std::string(kFolder) + c.folder;
        ASSERT_TRUE(fake->addFolder(folder));
        auto screen = showFolder(0, folder);
        ASSERT_TRUE(c.trashed ? fake->trash(folder) : fake->remove(folder));
        fake->clearRequests();
        const auto since = alerts.history().size();
        ASSERT_NO_FATAL_FAILURE(startNewUpload(c.way, *screen, c.name, std::string("mine in ") + c.folder, jpeg));
        const std::string path = screen->Root->remotePath() + "/" + c.name;
        auto& states = KftpState::sharedManager();
        ASSERT_TRUE(until([&] {
            clock->advance(1s);
            return states.stateforkey(path) == kStateNotUploaded;
        }));
        EXPECT_EQ(states.textForPath(path), "Not uploaded: the folder has been deleted");
        const auto listings = requestsFor(folder);
        EXPECT_GE(listings, 1u);
        // 20 minutes in steps shorter than any retry, each one's work done before the next.
        const std::string listed = screen->Root->remotePath();
        for (int step = 0; step < 20 * 60 / 5; ++step) {
            clock->advance(5s);
            waitFor([] { return false; }, 1ms);
            ASSERT_TRUE(waitFor([&] { return !KFTP::instance().isListing(listed) && fake->heldCount() == 0; }));
        }
        EXPECT_EQ(requestsFor(folder), listings) << "the folder was asked again";
        EXPECT_EQ(requestsOfKind("upload"), 0u);
        EXPECT_EQ(states.textForPath(path), "Not uploaded: the folder has been deleted");
        EXPECT_EQ(Uploader::engine()->stillToGo(), 0u);
        ASSERT_EQ(Uploader::engine()->Uploads.size(), 1u);
        EXPECT_EQ(told(c.name, since), 1u) << "told once, wherever the person is";

        // The folder is back; the person answers on the row. No listing read the folder since
        // they were told: the question says when it was seen deleted.
        ASSERT_TRUE(c.trashed ? fake->restore(folder) : fake->addFolder(folder));
        dismissAlerts();
        ASSERT_TRUE(driver.tap(c.name)) << driver.lastError() << driver.screen();
        ASSERT_TRUE(until([&] { return alerts.visible() != nullptr; }));
        EXPECT_EQ(alerts.visible()->alertMessage(), c.name + std::string(": the folder was deleted when last checked"));
        ASSERT_TRUE(driver.answerAlert(c.answer)) << driver.lastError();
        ASSERT_TRUE(uploadsDone());
        const bool removed = std::string(c.answer) == "Remove";
        EXPECT_EQ(requestsOfKind("upload"), removed ? 0u : 1u);
        EXPECT_EQ(fake->content(folder + "/" + c.name).has_value(), !removed);
        if (c.way == Way::Camera && removed) {
            const std::string kept = platform::PhotoLibrary::root() + "/" + c.name;
            ASSERT_TRUE(fs::exists(kept)) << "the photo has no other copy";
            EXPECT_EQ(testsupport::readFile(kept).substr(0, 3), std::string("\xFF\xD8\xFF"));
            fs::remove(kept);
        }
        EXPECT_TRUE(states.isIdle(path));
        dismissAlerts();
    }
}

// A folder screen drawn while its folder was empty draws the rows of a listing another
// screen asked for (the chooser, an upload's naming), on display or once shown again.
TEST_F(AddingTest, AFolderScreenDrawsEveryListingOfItsFolderWhoeverAskedForIt) {
    auto screen = showFolder(0);
    EXPECT_TRUE(rows().empty());
    fake->addFile(std::string(kFolder) + "/a.txt", {"a"});
    KFTP::instance().GETPath(screen->Root->remotePath(), nullptr);
    ASSERT_TRUE(until([&] { return rows().size() == 1; })) << driver.screen();
    EXPECT_NE(rows().front().find("a.txt"), std::string::npos);

    // Not on display: another screen covers it while its folder is listed.
    ASSERT_TRUE(fake->addFolder("/user1/Laptop/C/Other"));
    auto other = row("/user1/Laptop/C/Other", kKindFolder);
    other->setFileName("Other");
    nav->pushViewController(RootViewController::initWithFile(other, ctx, false), false);
    driver.settle();
    fake->addFile(std::string(kFolder) + "/b.txt", {"b"});
    KFTP::instance().GETPath(screen->Root->remotePath(), nullptr);
    ASSERT_TRUE(until([&] { return !KFTP::instance().isListing(screen->Root->remotePath()); }));
    nav->popViewController(false);
    driver.settle();
    EXPECT_EQ(rows().size(), 2u) << driver.screen();
}

// A wait for a listing is answered exactly once: by the listing, or, when its sign-in ends
// first (the listing is dropped with it, without a notice), by that end, as a failure.
TEST_F(AddingTest, AListingWaitIsAnsweredOnceAlsoWhenItsSignInEnds) {
    const std::string folder = row(kFolder, kKindFolder)->remotePath();
    const int held = fake->addFault(
        {.host = Host::FileSystem, .method = "GET", .path = std::string("/kfs") + kFolder, .times = 1, .hold = true});
    std::vector<bool> answers, later;
    whenListed(folder, [&](const ListingEnd& end) { answers.push_back(end.ok); });
    ASSERT_TRUE(until([&] { return fake->heldCount() == 1; }));
    EXPECT_TRUE(answers.empty());
    platform::AccountSession::endSignIn();
    EXPECT_EQ(answers, std::vector<bool>{false});
    fake->release();
    fake->removeFault(held);
    // The next sign-in's wait is its listing's.
    whenListed(folder, [&](const ListingEnd& end) { later.push_back(end.ok); });
    ASSERT_TRUE(until([&] { return !later.empty(); }));
    EXPECT_EQ(later, std::vector<bool>{true});
    EXPECT_EQ(answers, std::vector<bool>{false});
}

TEST_F(AddingTest, DeniedPhotoAccessShowsThePromptAndNoPicker) {
    platform::PhotoLibrary::setAuthorizationStatus(platform::AuthorizationStatus::Denied);
    auto screen = showFolder(0);
    ASSERT_TRUE(driver.tap("add") && driver.answerAlert("Upload"));
    driver.settle();
    auto alert = ui::AlertCenter::shared().visible();
    ASSERT_TRUE(alert);
    EXPECT_NE(alert->alertTitle().find("needs access to Photos"), std::string::npos);
    EXPECT_FALSE(screen->imagepicking);
    EXPECT_FALSE(screen->presentedViewController());
    platform::PhotoLibrary::setAuthorizationStatus(platform::AuthorizationStatus::Authorized);
}

}  // namespace
