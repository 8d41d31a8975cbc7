// The file row: its drawer by place in the tree, panning, the second line and progress
// driven by the operation state of its path, thumbnails, upload completion and the
// report of a missing file.
#include <gtest/gtest.h>

#include <thread>

#include "client/KftpState.h"
#include "client/Whitelabel.h"
#include "files/FilesFixture.h"
#include "files/KFS.h"
#include "files/KThumbnailLoader.h"
#include "files/SharedFolder.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "support/Photos.h"
#include "viewcontrollers/FileCell.h"

using namespace kavlo;

namespace {

// Builds file rows in a table and checks what they show while the state around them changes.
// file() completes a stored node with name, size and a fixed date, and cellFor() turns a node into
// a laid-out row. From then on the row is driven by KftpState under the node's remotePath, by
// thumbnails, by upload completions and by taps. A state set on the test's own thread can show at
// once, while one set on another thread waits until the main loop is pumped.
class FileCellTest : public filestest::FilesTest {
protected:
    void SetUp() override {
        FilesTest::SetUp();
        // Makes the test's thread the main thread, so that states set here can reach a row
        // directly and pump() can run here what other threads left for the main loop.
        platform::MainLoop::main().bindToCurrentThread();
        table = std::make_shared<ui::TableView>(ui::Rect(0, 0, 320, 480));
    }
    // Sizes the row and lays it out by hand, because the tests compare exact frames. `inSync`
    // tells the row that the node lies in the sync tree, which changes its drawer's actions.
    std::shared_ptr<FileCell> cellFor(const File::Ptr& f, bool inSync = false) {
        auto cell = FileCell::addToTableView(table, f, {}, inSync);
        cell->setFrame(ui::Rect(0, 0, 320, 60));
        cell->contentView()->setFrame(ui::Rect(0, 0, 320, 60));
        cell->layoutSubviews();
        return cell;
    }
    // The file name is what follows the last slash, so "/Laptop/C/a.txt" becomes "a.txt". An empty
    // md5 leaves the field unset; the thumbnail tests pass one, because images are matched by it.
    File::Ptr file(const std::string& path, const std::string& md5 = "") {
        auto f = row(path, kKindFile);
        f->setFileName(path.substr(path.rfind('/') + 1));
        f->setFileSize(2048);
        if (!md5.empty()) f->setMd5(md5);
        f->setLastModified(std::chrono::system_clock::from_time_t(1394039049));
        return f;
    }
    // Both halves are needed: the flag can block a row that has its recognizer, and a row without
    // the recognizer cannot pan whatever the flag says.
    static bool pans(FileCell& c) {
        auto& g = c.gestureRecognizers();
        return c.panAllowed && std::find(g.begin(), g.end(), c.panRecognizer()) != g.end();
    }
    std::shared_ptr<ui::TableView> table;
};

TEST_F(FileCellTest, DrawerMaskDependsOnTheSyncTreeAndSharedFolders) {
    auto inSync = row("/Kavlo/Sync/Docs", kKindFolder);
    inSync->setFileName("Docs");
    auto c = cellFor(inSync, true);
    ASSERT_TRUE(c->drawer());
    EXPECT_TRUE(c->drawer()->buttonFor(kActionShareFolder));
    EXPECT_TRUE(c->drawer()->buttonFor(kActionDeleteToTrash));
    EXPECT_EQ(c->frame().height, 60);

    auto shared = KFS::getOrCreateSharedFolder("uuid-1", *ctx);
    shared->setPath(std::string("/user1/Kavlo/Sync"));
    // The shared folder is the parent of Docs, so Docs now lies inside a share and loses its own
    // share button but keeps delete. The list is loaded before the next row is built, and a new
    // row is made for the same node to pick it up.
    SharedFolderList::load({shared});
    auto below = cellFor(inSync, true);
    EXPECT_FALSE(below->drawer()->buttonFor(kActionShareFolder));
    EXPECT_TRUE(below->drawer()->buttonFor(kActionDeleteToTrash));

    auto outside = row("/Laptop/C/Docs", kKindFolder);
    outside->setFileName("Docs");
    auto o = cellFor(outside, false);
    // Outside the sync tree, delete is the one action left for a folder.
    EXPECT_EQ(o->drawer()->buttonCount(), 1);
    EXPECT_TRUE(o->drawer()->buttonFor(kActionDeleteToTrash));
}

TEST_F(FileCellTest, DevicesDoNotPanAndAReusedRowPansAgain) {
    auto device = row("/Laptop", kKindDevice);
    device->setFileName("Laptop");
    // This test configures the cell itself, so that one and the same cell can go through several
    // reuses.
    auto cell = FileCell::make();
    cell->configure(device, {}, false);
    EXPECT_FALSE(cell->drawer());
    EXPECT_TRUE(cell->gestureRecognizers().empty());

    auto f = file("/Laptop/C/a.txt");
    // Each reuse calls prepareForReuse() before configure(). The device left the cell with no
    // drawer and no recognizer, so configuring it for a file has to bring both back.
    cell->prepareForReuse();
    cell->configure(f, {}, false);
    ASSERT_TRUE(cell->drawer());
    EXPECT_TRUE(pans(*cell));
    EXPECT_EQ(cell->drawerView()->subviews().size(), 1u);

    // A pending action on the node blocks panning until its state returns to idle.
    f->setUsage(6);
    // The usage was changed on the node alone, so the row is configured again to take notice of
    // it.
    cell->prepareForReuse();
    cell->configure(f, {}, false);
    EXPECT_FALSE(cell->panAllowed);
    // No new configure() follows: the idle state of the node's path is enough to lift the block.
    KftpState::sharedManager().setState(kStateIdle, f->remotePath());
    EXPECT_TRUE(cell->panAllowed);

    // The icon while the drawer is open only closes it.
    struct Delegate : FileCellDelegate {
        void buttonClicked(std::int64_t a, FileCell&) override { actions.push_back(a); }
        void iconPressedForCell(FileCell&) override { ++icons; }
        std::vector<std::int64_t> actions;
        int icons = 0;
    };
    auto d = std::make_shared<Delegate>();
    cell->actionDelegate = d;
    cell->setRevealed(true, false);
    cell->deviceIcon()->sendActions(ui::ControlEvent::TouchUpInside);
    EXPECT_FALSE(cell->revealed());
    EXPECT_EQ(d->icons, 0);
    cell->deviceIcon()->sendActions(ui::ControlEvent::TouchUpInside);
    EXPECT_EQ(d->icons, 1);
    // The tap passes through two delegates: the drawer tells the cell, and the cell hands the
    // action on to its own delegate.
    cell->drawer()->buttonFor(kActionDeleteToTrash)->button()->sendActions(ui::ControlEvent::TouchUpInside);
    EXPECT_EQ(d->actions, (std::vector<std::int64_t>{kActionDeleteToTrash}));
}

TEST_F(FileCellTest, StateChangesDriveTheSecondLineAndProgressOnTheMainLoop) {
    auto f = file("/Laptop/C/a.txt");
    auto c = cellFor(f);
    const auto idleText = f->getFormattedLastModified();
    EXPECT_EQ(c->deviceDescription()->text(), idleText);
    EXPECT_EQ(c->deviceName()->frame(), ui::Rect(64, 11, 227, 20));
    EXPECT_EQ(c->deviceDescription()->frame(), ui::Rect(64, 32, 227, 20));

    // Set from another thread: the row changes only when the main loop runs.
    std::thread([&] { KftpState::sharedManager().setState(kStateChecksumming, f->remotePath()); }).join();
    // The thread has been joined, so the state is certainly set; the old text shows that the row
    // waits for the main loop and not that the thread was late.
    EXPECT_EQ(c->deviceDescription()->text(), idleText);
    platform::MainLoop::main().pump();
    EXPECT_EQ(c->deviceDescription()->text(), "Checksumming...");
    EXPECT_TRUE(c->spinner()->isAnimating());

    KftpState::sharedManager().setState(kStateUploading, f->remotePath());
    EXPECT_FALSE(c->uploadProgress()->hidden());
    // The bar takes over the place and width of the second line, two points lower, which is why
    // that line's text is emptied meanwhile.
    EXPECT_EQ(c->uploadProgress()->frame(), ui::Rect(64, 34, 227, 20));
    EXPECT_EQ(c->deviceDescription()->text(), "");
    c->UploadProgressUpdateForFileProgress(0.5);
    EXPECT_EQ(c->uploadProgress()->progress(), 0.5f);
    EXPECT_NE(c->displayText().find("[50%]"), std::string::npos) << c->displayText();

    KftpState::sharedManager().setState(kStateIdle, f->remotePath());
    EXPECT_TRUE(c->uploadProgress()->hidden());
    EXPECT_FALSE(c->spinner()->isAnimating());
    EXPECT_EQ(c->deviceDescription()->text(), idleText);
}

TEST_F(FileCellTest, AWatcherOfAnEarlierPathMovesOnlyFolderRows) {
    auto f = file("/Laptop/C/a.txt");
    auto folder = row("/Laptop/C/Docs", kKindFolder);
    folder->setFileName("Docs");
    // The row starts to watch this file's path and goes on hearing it after the reuse below, so
    // states of two paths now reach one row.
    auto c = cellFor(f);
    c->prepareForReuse();
    c->configure(folder, {}, false);
    KftpState::sharedManager().setState(kStateCreating, folder->remotePath());
    platform::MainLoop::main().pump();
    // An upload on the path shown earlier must not disturb the folder's spinner or its
    // "Creating..." text.
    KftpState::sharedManager().setState(kStateUploading, f->remotePath());  // the old watcher
    EXPECT_TRUE(c->spinner()->isAnimating());
    EXPECT_EQ(c->deviceDescription()->text(), "Creating...");
    EXPECT_FALSE(c->deviceDescription()->hidden());
    // The folder done, the old watcher going idle hides the folder's second line.
    KftpState::sharedManager().setState(kStateIdle, folder->remotePath());
    KftpState::sharedManager().setState(kStateIdle, f->remotePath());
    platform::MainLoop::main().pump();
    EXPECT_TRUE(c->deviceDescription()->hidden());
    // The row reused for a file again shows its size and date.
    c->prepareForReuse();
    // Configuring for a file has to undo the hiding that the folder's time in this row left
    // behind.
    c->configure(f, {}, false);
    EXPECT_FALSE(c->deviceDescription()->hidden());
    EXPECT_EQ(c->deviceDescription()->text(), f->getFormattedLastModified());
    EXPECT_NE(c->displayText().find(f->getFormattedLastModified()), std::string::npos) << c->displayText();

    auto g = file("/Laptop/C/b.txt");
    auto fileRow = cellFor(g);
    auto h = file("/Laptop/C/c.txt");
    fileRow->prepareForReuse();
    fileRow->configure(h, {}, false);
    // Now the reused row holds a file, and a state of the earlier path must leave its text alone.
    KftpState::sharedManager().setState(kStateChecksumming, g->remotePath());
    EXPECT_EQ(fileRow->deviceDescription()->text(), h->getFormattedLastModified());
}

TEST_F(FileCellTest, ThumbnailsUploadsAndMissingFiles) {
    auto f = file("/Laptop/C/photo.jpg", "0123456789abcdef0123456789abcdef");
    auto c = cellFor(f);
    EXPECT_EQ(c->deviceIcon()->imageForState()->name, KFS::iconNameFromFile(f.get()));
    auto image = std::make_shared<const ThumbnailImage>(platform::Bytes{0xFF, 0xD8}, 32, 32);
    c->receivedImage(image, "ffffffffffffffffffffffffffffffff", 32);  // for a file shown before
    EXPECT_FALSE(c->thumbnail());
    // The md5 sent with an image says which content it belongs to. An image that comes late for
    // the file shown before differs there and is dropped; this one matches the row's file and is
    // taken.
    c->receivedImage(image, f->md5(), 32);
    EXPECT_EQ(c->thumbnail(), image);

    auto other = file("/Laptop/C/other.txt");
    auto reply = file("/Laptop/C/photo2.jpg");
    // Three completions follow: another path, the row's own path with an error, and the row's own
    // path without one. Just the last replaces the row's file with the node from the reply.
    UploadCompletedInfo elsewhere{other->remotePath(), reply};
    c->UploadCompletedForFile(elsewhere, std::nullopt);
    EXPECT_EQ(c->file(), f);
    c->UploadCompletedForFile({f->remotePath(), reply}, platform::Error{"Kavlo", 1, "failed", {}});
    EXPECT_EQ(c->file(), f);
    c->UploadCompletedForFile({f->remotePath(), reply}, std::nullopt);
    EXPECT_EQ(c->file(), reply);

    // Cleared so that the single event counted below must come from setFile().
    platform::Reporting::shared().clear();
    // A null file is reported and otherwise ignored, so the row keeps the file it had.
    c->setFile(nullptr);
    EXPECT_EQ(c->file(), reply);
    auto events = platform::Reporting::shared().events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "nonfatal");
    EXPECT_EQ(events[0].name, "FileCell");
    EXPECT_EQ(events[0].attributes.at("FileCell.setFile"), "had nil file");
    EXPECT_EQ(events[0].attributes.at("whitelabel"), Whitelabel::ShortName());
    // A node fresh from the store has no remote path yet, which gets a report text of its own.
    auto nameless = ctx->insert<File>();
    c->setFile(nameless);
    EXPECT_EQ(platform::Reporting::shared().events().back().attributes.at("FileCell.setFile"),
              "had nil file.remotePath");

    auto unnamed = row("/Laptop/C/x", kKindFile);
    // This node has a path but no name; the row accepts it and shows an error text in place of the
    // name.
    unnamed->setFileName(std::nullopt);
    c->setFile(unnamed);
    EXPECT_EQ(c->mainText(), "Loading error");
}

TEST_F(FileCellTest, ACachedThumbnailIsDecodedOnceForEveryShowingOfItsRow) {
    auto f = file("/Laptop/C/photo.jpg", "0123456789abcdef0123456789abcdef");
    auto loader = KThumbnailLoader::instance();
    const auto key = ThumbKey::Create(*f);
    const std::string jpeg = testsupport::makeJpeg(std::nullopt);
    // Puts the picture into the cache under size 32, so the row finds it there. The decoded image
    // is 16 wide all the same, since 32 is the size it is filed under.
    loader->updateImageData(key, 32, platform::Bytes(jpeg.begin(), jpeg.end()));
    // The first showing decodes it away from the main thread; the row gets it then.
    auto first = cellFor(f);
    ASSERT_TRUE(
        platform::MainLoop::main().runUntil([&] { return first->thumbnail() != nullptr; }, std::chrono::seconds(10)));
    auto shown = first->thumbnail();
    EXPECT_EQ(shown->width(), 16);

    // The file changes behind the cache's back: a row showing the thumbnail again takes the
    // image decoded before, without reading the file or decoding anything.
    ASSERT_TRUE(testsupport::writeFile(loader->pathForFile(key, 32), "not a picture"));
    for (int i = 0; i < 3; ++i) {
        auto again = cellFor(f);
        // This compares pointers: the same image object must come back, and at once, with no run
        // of the main loop. A new decoding would give another object, and the file's present
        // content could not be decoded.
        EXPECT_EQ(again->thumbnail(), shown);
        EXPECT_EQ(again->deviceIcon()->imageForState()->name, "thumbnail 16x16");
    }
    // An invalidated entry is forgotten with its image.
    loader->invalidateData(key, 32);
    EXPECT_FALSE(loader->image(key, 32));
}

}  // namespace
