// Opening rows of the list screen against the fake service, driven through the UI:
// the viewer choice, previews from the download cache or after a download behind the
// overlay, cancel and refusal, streaming with a token, the photo browser, folder taps,
// and the two player screens.
#include <gtest/gtest.h>

#include <filesystem>

#include "client/KftpState.h"
#include "files/KFileDownloadCache.h"
#include "files/KThumbnailLoader.h"
#include "files/LocalChecksum.h"
#include "platform/Environment.h"
#include "platform/Http.h"
#include "platform/Log.h"
#include "platform/Notifications.h"
#include "platform/Url.h"
#include "platform/ui/Alerts.h"
#include "platform/ui/Content.h"
#include "platform/ui/Media.h"
#include "support/ScreenFixture.h"
#include "viewcontrollers/CellAction.h"
#include "viewcontrollers/FileActionHandler.h"
#include "viewcontrollers/KActionSheet.h"
#include "viewcontrollers/KImage.h"
#include "viewcontrollers/KPlayerViewController.h"
#include "viewcontrollers/ListScreenFixture.h"

using namespace kavlo;
using namespace std::chrono_literals;
using fakeservice::Host;
namespace fs = std::filesystem;

namespace {

// Most tests list this folder. Its last part, "Docs", becomes the row name in showFolder and the
// title of the folder-removed alert, and the download host serves its files under "/kfs" plus this
// path.
constexpr const char* kFolder = "/user1/Laptop/C/Docs";

// The shared alert centre and the document controller outlive a single test, so the helpers here
// read global state: a test that leaves a preview or an alert open changes what the next check
// sees.
class OpeningFilesTest : public listtest::ListScreenTest {
protected:
    void SetUp() override {
        ListScreenTest::SetUp();
        // Loading needs the store context inherited from the base fixture, so the base SetUp has
        // to come first.
        KFileDownloadCache::Load(ctx);
        // alerts() counts the history of this shared centre, and several tests expect an absolute
        // 0 or 1, so it has to start empty.
        ui::AlertCenter::shared().clear();
    }

    // A folder screen on the fake's folder, once its rows are in.
    std::shared_ptr<RootViewController> showFolder(std::size_t expectedRows, const std::string& path = kFolder) {
        // The row name is whatever follows the last slash: "/user1/Laptop/C/Docs" gives "Docs". A
        // path with no slash would be used whole, because npos + 1 wraps to 0.
        auto folder = row(path, kKindFolder);
        folder->setFileName(path.substr(path.rfind('/') + 1));
        auto screen = RootViewController::initWithFile(folder, ctx, false);
        show(screen);
        // The listing arrives asynchronously, so Root is tested for null before its rows are
        // counted. This is EXPECT because ASSERT cannot be used in a function that returns a
        // value; on a timeout the failure is recorded and the screen is still returned.
        EXPECT_TRUE(until([&] { return screen->Root && screen->Root->count() == expectedRows; }));
        return screen;
    }
    // Walks the rows in display order and gives null when no name matches. Several callers
    // dereference the result directly, so they must name a row that showFolder has already waited
    // for.
    File::Ptr child(RootViewController& s, const std::string& name) {
        for (std::int64_t i = 0; i < static_cast<std::int64_t>(s.Root->count()); ++i)
            if (s.fileAtRow(static_cast<int>(i))->fileName() == name) return s.fileAtRow(static_cast<int>(i));
        return nullptr;
    }
    // Thumbnails are fetched from the same host with kind "thumb", so the filter on "bin" keeps
    // them out of the count of file downloads.
    std::size_t downloads() const {
        std::size_t n = 0;
        for (auto& r : fake->requests(Host::Download))
            if (r.kind == "bin") ++n;
        return n;
    }
    // Counts answered alerts as well as the visible one. A test that has already raised alerts
    // must compare with a count taken earlier, as in before + 1.
    std::size_t alerts() const { return ui::AlertCenter::shared().history().size(); }
    // A controller may exist while it shows the open-in menu instead of a preview, so its presence
    // alone proves nothing; both conditions are needed.
    bool previewShown() const {
        auto d = ui::DocumentInteractionController::current();
        return d && d->isPreviewing();
    }
};

// The four questions are asked independently for each row, so a file can answer yes to more than
// one: an mp3 wants the audio player and the media player, a mov just the media player.
TEST_F(OpeningFilesTest, ViewerChoiceByNameAndMimeType) {
    struct Case {
        std::string name, mime;
        std::int32_t kind;
        bool image, document, audio, media;
    };
    // The psd row carries a generic MIME type, so its name has to decide. The zip matches no
    // viewer, and the last row shows that a folder is refused even with the name and type of a
    // song.
    const Case cases[] = {
        {"song.mp3", "audio/mpeg", kKindFile, false, false, true, true},
        {"clip.mov", "video/quicktime", kKindFile, false, false, false, true},
        {"report.pdf", "application/pdf", kKindFile, false, true, false, false},
        {"notes.txt", "text/plain", kKindFile, false, true, false, false},
        {"photo.psd", "application/octet-stream", kKindFile, true, false, false, false},
        {"beach.jpg", "image/jpeg", kKindRecentFile, true, false, false, false},
        {"archive.zip", "application/zip", kKindFile, false, false, false, false},
        {"song.mp3", "audio/mpeg", kKindFolder, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " kind " + std::to_string(c.kind));
        // The kind number goes into the path so that the two song.mp3 cases get different paths.
        // The file name is set separately, so the digits do not reach the name being judged.
        auto f = row(std::string("/user1/Laptop/C/") + std::to_string(c.kind) + c.name, c.kind);
        f->setFileName(c.name);
        f->set(File::kMime, std::string(c.mime));
        EXPECT_EQ(FileActionHandler::wantsImageViewerForFile(*f), c.image);
        EXPECT_EQ(FileActionHandler::wantsDocumentViewerForFile(*f), c.document);
        EXPECT_EQ(FileActionHandler::wantsAudioPlayerForFile(*f), c.audio);
        EXPECT_EQ(FileActionHandler::wantsMediaPlayerForFile(*f), c.media);
    }
}

TEST_F(OpeningFilesTest, UncachedDocumentDownloadsBehindTheOverlayThenACachedOneOpensAtOnce) {
    // The size matches the total passed to FileDownloadProgress below, which makes the expected
    // fraction easy to check.
    const std::string content(200000, 'x');
    const auto md5 = fake->addFile(std::string(kFolder) + "/report.pdf", {content, "application/pdf"});
    auto screen = showFolder(1);
    // Holding one reply freezes the download halfway, so the overlay can be examined without
    // racing the end of the transfer.
    fake->addFault({.host = Host::Download, .kind = "bin", .times = 1, .hold = true});

    ASSERT_TRUE(driver.tap("report.pdf"));
    // Returns once the request has reached the fake. Checking the overlay before that would depend
    // on timing.
    ASSERT_TRUE(fake->waitForHeld(1, 5s));
    driver.settle();
    EXPECT_TRUE(driver.shows("(( 0% Tap to cancel ))")) << driver.screen();
    EXPECT_EQ(screen->CurrentDownload, child(*screen, "report.pdf"));
    EXPECT_EQ(ui::ProgressHUD::allHUDsForView(screen->tableView()).size(), 1u);  // one overlay per download
    // Progress is fed by hand through the screen's own callback, since the held reply delivers no
    // bytes: 50000 of 200000 is 0.25, which a float holds exactly.
    screen->FileDownloadProgress(KDownloadMetaData::initWithFile(*screen->CurrentDownload), 50000, 200000);
    EXPECT_FLOAT_EQ(screen->progressHUD()->progress, 0.25f);

    fake->release();
    ASSERT_TRUE(until([&] { return previewShown(); }));
    EXPECT_FALSE(driver.shows("Tap to cancel"));
    EXPECT_TRUE(child(*screen, "report.pdf")->isLocal());
    EXPECT_EQ(screen->preferredStatusBarStyle(), ui::StatusBarStyle::Default);
    // The download must not leave the device's idle timer switched off after it ends.
    EXPECT_FALSE(ui::AppUI::shared().idleTimerDisabled);

    // The end of the preview gives the light status bar back.
    ui::DocumentInteractionController::current()->endPreview();
    EXPECT_FALSE(screen->documentInteractionController);
    EXPECT_EQ(screen->preferredStatusBarStyle(), ui::StatusBarStyle::LightContent);

    // Now cached: opens with no request and no overlay, and the entry counts as used now.
    clock->advance(1000s);
    // The clock was moved on 1000 seconds first, so a timestamp left over from the download cannot
    // equal this one. It is read before the tap, and the test clock does not move in between.
    const auto tappedAt =
        std::chrono::duration_cast<std::chrono::seconds>(platform::clock().now().time_since_epoch()).count();
    ASSERT_TRUE(driver.tap("report.pdf"));
    // Checked straight after the tap, with no wait or settling: a cached file has to open within
    // the tap itself.
    EXPECT_TRUE(previewShown());
    // The count covers the whole test, so 1 means the first tap's download and nothing for the
    // second.
    EXPECT_EQ(downloads(), 1u);
    EXPECT_TRUE(ui::ProgressHUD::allHUDsForView(screen->tableView()).empty());
    // The cache entry is found by content checksum, the value addFile returned, and not by path or
    // name.
    auto entry = *ctx->fetchFirst(platform::store::Fetch<LocalChecksum>().where(LocalChecksum::kChecksum == md5));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->timestamp(), tappedAt);
    ui::DocumentInteractionController::current()->endPreview();
}

// The two halves share one screen, and alerts() must still be 0 after the cancel, so that the
// single alert counted at the end belongs to the refusal.
TEST_F(OpeningFilesTest, CancelEndsQuietlyAndARefusalShowsOneAlert) {
    const auto md5 = fake->addFile(std::string(kFolder) + "/a.bin", {std::string(100000, 'a')});
    fake->addFile(std::string(kFolder) + "/b.bin", {"gone"});
    auto screen = showFolder(2);

    fake->addFault({.host = Host::Download, .kind = "bin", .times = 1, .hold = true});
    ASSERT_TRUE(driver.tap("a.bin"));
    ASSERT_TRUE(fake->waitForHeld(1, 5s));
    driver.settle();
    // The overlay's own text is the tap target, and the overlay must be gone as soon as the tap
    // returns, while the service is still holding the reply.
    ASSERT_TRUE(driver.tap("Tap to cancel"));
    EXPECT_FALSE(driver.shows("Tap to cancel"));
    fake->release();
    // There is no event to wait for when nothing should happen. Running the main loop 20 times
    // gives a late reply the chance to show an alert or preview before the checks.
    for (int i = 0; i < 20; ++i) platform::MainLoop::main().pump();
    driver.settle();
    EXPECT_EQ(alerts(), 0u);
    // The cache path is derived from the checksum, so a missing file there shows that the
    // cancelled content was not stored.
    EXPECT_FALSE(fs::exists(KFileDownloadCache::instance()->pathForChecksum(md5)));
    EXPECT_FALSE(child(*screen, "a.bin")->isLocal());
    EXPECT_FALSE(ui::DocumentInteractionController::current());

    fake->addFault({.host = Host::Download, .kind = "bin", .status = 500});
    ASSERT_TRUE(driver.tap("b.bin"));
    // Waits for both effects, as the alert and the removal of the overlay need not come in the
    // same turn. The extra turns afterwards would let a second alert appear before the count.
    ASSERT_TRUE(until([&] { return alerts() > 0 && !driver.shows("Tap to cancel"); }));
    for (int i = 0; i < 10; ++i) platform::MainLoop::main().pump();
    driver.settle();
    ASSERT_EQ(alerts(), 1u);
    EXPECT_EQ(ui::AlertCenter::shared().visible()->alertTitle(), "Sorry");
    EXPECT_EQ(ui::AlertCenter::shared().visible()->alertMessage(),
              "The file could not be downloaded due to a problem on the server");
    EXPECT_TRUE(driver.answerAlert("Close"));
    EXPECT_FALSE(child(*screen, "b.bin")->isLocal());
    EXPECT_FALSE(ui::DocumentInteractionController::current());
}

// The folder on display was removed for good on another device: its listing is a 404,
// which takes its rows away and is said once. A tap on one of its files says "The file
// has been deleted" and nothing more (the folder's end goes without a second alert); a
// listing of it asked by anyone says the folder has been deleted, once.
TEST_F(OpeningFilesTest, TheRowsOfAFolderRemovedElsewhereGoAndItsEndIsSaidOnce) {
    struct Case {
        const char* name;
        bool tapAFile;  // else the folder is listed again
        const char* alert;
    };
    const Case cases[] = {
        {"tap on a file", true, "Error downloading file / The file has been deleted"},
        {"listing", false, "Docs / The folder has been deleted"},
    };
    auto alertText = [] {
        auto a = ui::AlertCenter::shared().visible();
        return a ? a->alertTitle() + " / " + a->alertMessage() : std::string();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder and its files are made again for each case, because the previous case removed
        // them from the service.
        ASSERT_TRUE(fake->addFolder(kFolder));
        ASSERT_FALSE(fake->addFile(std::string(kFolder) + "/a.txt", {"a"}).empty());
        ASSERT_FALSE(fake->addFile(std::string(kFolder) + "/b.txt", {"b"}).empty());
        auto screen = showFolder(2);
        ASSERT_TRUE(fake->remove(kFolder));
        // The alert history grows over both cases, so each one measures from its own starting
        // count.
        const auto before = alerts();
        const auto remotePath = screen->Root->remotePath();
        // True whenever no listing of the path is running, which includes the time before one has
        // begun. The first wait therefore also requires the rows to be gone.
        auto listed = [&] { return !KFTP::instance().isListing(remotePath); };
        if (c.tapAFile)
            ASSERT_TRUE(driver.tap("a.txt"));
        else
            KFTP::instance().GETPath(remotePath, nullptr);
        // Both routes end here: the tap has to discover the missing folder through its failed
        // download, while the other case asks for the listing directly.
        ASSERT_TRUE(until([&] { return screen->Root->count() == 0 && listed(); })) << driver.screen();
        EXPECT_EQ(alerts(), before + 1);
        EXPECT_EQ(alertText(), c.alert);
        EXPECT_FALSE(driver.shows("a.txt")) << driver.screen();
        ASSERT_TRUE(driver.answerAlert("Ok"));
        // Asked again, the folder is still gone: nothing more is said.
        KFTP::instance().GETPath(remotePath, nullptr);
        ASSERT_TRUE(until(listed));
        EXPECT_EQ(alerts(), before + 1);
        // Drops this case's navigation stack, so the next case starts with a fresh screen and not
        // on top of a removed folder.
        nav.reset();
        driver.settle();
    }
}

TEST_F(OpeningFilesTest, UnknownTypeGoesToTheOpenInMenuAndABusyRowIgnoresTaps) {
    fake->addFile(std::string(kFolder) + "/data.zip", {"zip bytes"});
    auto screen = showFolder(1);
    auto zip = child(*screen, "data.zip");

    // While this state is set for the path, a tap must start no download and raise no overlay;
    // once it is changed to 99, the same row responds again.
    KftpState::sharedManager().setState(4, zip->remotePath());
    ASSERT_TRUE(driver.tap("data.zip"));
    EXPECT_EQ(downloads(), 0u);
    EXPECT_TRUE(ui::ProgressHUD::allHUDsForView(screen->tableView()).empty());
    KftpState::sharedManager().setState(99, zip->remotePath());

    // The icon acts as the row.
    auto cell = std::dynamic_pointer_cast<FileCell>(screen->tableView()->cellForRow({0, 0}));
    ASSERT_TRUE(cell);
    screen->iconPressedForCell(*cell);
    // The download has to finish before the menu can appear. The test asks for a showing menu in
    // particular, because a file with no viewer must not end in a preview.
    ASSERT_TRUE(until([&] {
        auto d = ui::DocumentInteractionController::current();
        return d && d->isShowingMenu();
    }));
    auto menu = ui::DocumentInteractionController::current();
    // The menu is handed the cached copy, whose path is built from the file name and its md5,
    // written as a file URL.
    EXPECT_EQ(menu->url, "file://" + KFileDownloadCache::instance()->pathForfile("data.zip", zip->md5()));
    EXPECT_FALSE(previewShown());
    menu->dismissMenu(false);
    EXPECT_FALSE(screen->documentInteractionController);
}

TEST_F(OpeningFilesTest, AudioAndVideoStreamWithATokenAndTheirEnds) {
    fake->addFile(std::string(kFolder) + "/clip 1.mov", {"movie", "video/quicktime"});
    fake->addFile(std::string(kFolder) + "/song.mp3", {"music", "audio/mpeg"});
    auto screen = showFolder(2);
    (void)ui::AudioSession::shared().setCategory("AVAudioSessionCategorySoloAmbient");
    // Capturing starts before the tap, so the later search for the token covers the token request
    // as well as the start of the player.
    platform::log::Capture log;

    ASSERT_TRUE(driver.tap("song.mp3"));
    // The player appears after the token reply, so both the player and its presentation are
    // awaited.
    ASSERT_TRUE(until([&] { return screen->streamPlayer && nav->presentedViewController(); }));
    EXPECT_EQ(ui::AudioSession::shared().category, "AVAudioSessionCategorySoloAmbient");  // audio leaves it alone
    auto tokens = fake->tokens("user1");
    ASSERT_EQ(tokens.size(), 1u);
    // This reference keeps the player alive after the screen lets go of its own, so its stopped
    // state can still be read at the end.
    auto player = screen->streamPlayer;
    const std::string base = url(Host::Download) + "/kfs/user1/Laptop/C/Docs/song.mp3?";
    // This must be an ASSERT: the next line calls substr at this length, which throws if the
    // address is shorter.
    ASSERT_EQ(player->contentURL.substr(0, base.size()), base);
    auto query = player->contentURL.substr(base.size());
    // The order of the two query parameters is left open; their names, values and number are not.
    EXPECT_TRUE(query == "mode=stream&authToken=" + tokens[0] || query == "authToken=" + tokens[0] + "&mode=stream")
        << query;
    EXPECT_EQ(player->movieSourceType, ui::MoviePlayer::SourceType::Streaming);
    EXPECT_EQ(player->controlStyle, ui::MoviePlayer::ControlStyle::Fullscreen);
    EXPECT_EQ(player->playbackState, ui::MoviePlayer::PlaybackState::Playing);
    EXPECT_FALSE(log.contains(tokens[0]));  // the token never reaches a log

    // A natural end keeps the player up; leaving it closes it and restores mixing.
    player->finish(0);
    driver.settle();
    EXPECT_TRUE(nav->presentedViewController());
    // The category was still solo ambient while the song played, so it is the end of playback that
    // sets it to playback with mixing.
    EXPECT_EQ(ui::AudioSession::shared().category, ui::kAudioSessionCategoryPlayback);
    EXPECT_EQ(ui::AudioSession::shared().options, unsigned{ui::AudioSession::MixWithOthers});
    // Playing again first means the second ending is that of a running player, as when the user
    // leaves in the middle.
    player->play();
    player->finish(2);
    driver.settle();
    EXPECT_FALSE(nav->presentedViewController());
    EXPECT_FALSE(screen->streamPlayer);
    EXPECT_FALSE(screen->streamPlayerController);
    EXPECT_EQ(player->playbackState, ui::MoviePlayer::PlaybackState::Stopped);

    // A video ducks other audio while it plays; an error closes it with an alert.
    ASSERT_TRUE(driver.tap("clip 1.mov"));
    ASSERT_TRUE(until([&] { return screen->streamPlayer && nav->presentedViewController(); }));
    // Ducking is set at the start of a video, unlike for audio, where the session is touched at
    // the end.
    EXPECT_EQ(ui::AudioSession::shared().options, unsigned{ui::AudioSession::DuckOthers});
    // The space in the file name must be escaped in the address: "clip 1.mov" becomes
    // "clip%201.mov".
    EXPECT_NE(screen->streamPlayer->contentURL.find("/Docs/clip%201.mov?"), std::string::npos);
    screen->streamPlayer->finish(1, platform::makeError("Media", 7, "The stream went away"));
    driver.settle();
    EXPECT_FALSE(nav->presentedViewController());
    ASSERT_TRUE(ui::AlertCenter::shared().visible());
    EXPECT_EQ(ui::AlertCenter::shared().visible()->alertTitle(), "Mediaplayer playback error");
    EXPECT_EQ(ui::AlertCenter::shared().visible()->alertMessage(), "The stream went away");
    EXPECT_TRUE(driver.answerAlert("Ok"));
    EXPECT_FALSE(screen->streamPlayer);
}

// A reply can be useless in two ways: a success whose token is empty, and a server error. Both
// must end without a player and without an alert.
TEST_F(OpeningFilesTest, NoTokenNoPlayer) {
    fake->addFile(std::string(kFolder) + "/song.mp3", {"music", "audio/mpeg"});
    auto screen = showFolder(1);
    const struct {
        int status;
        std::string body;
    } replies[] = {{200, "<token/>"}, {500, "<error/>"}};
    for (const auto& r : replies) {
        SCOPED_TRACE(r.status);
        // Clearing the faults keeps the first case's reply from answering the second, and clearing
        // the requests makes the count of 1 below mean this tap's request.
        fake->clearFaults();
        fake->clearRequests();
        fake->addFault({.host = Host::Web, .kind = "createToken", .status = r.status, .body = r.body});
        ASSERT_TRUE(driver.tap("song.mp3"));
        // The waits go in order: the request has been sent, its reply has arrived, then the main
        // loop runs so any handler can act. Checking for no player earlier would pass for the
        // wrong reason.
        ASSERT_TRUE(until([&] { return fake->requests(Host::Web).size() == 1; }));
        ASSERT_TRUE(until([] { return platform::HttpActivity::awaited() == 0; }));  // the reply is in
        for (int i = 0; i < 20; ++i) platform::MainLoop::main().pump();
        driver.settle();
        EXPECT_FALSE(screen->streamPlayer);
        EXPECT_FALSE(nav->presentedViewController());
        EXPECT_EQ(alerts(), 0u);
    }
}

TEST_F(OpeningFilesTest, PhotoBrowserOpensAtTheTappedImage) {
    // The names mix upper and lower case and include a text file, so the expected photo list shows
    // that case does not affect the order and that non-images are left out.
    for (auto name : {"b.jpg", "A.png", "notes.txt", "c.gif", "d.jpeg"})
        fake->addFile(std::string(kFolder) + "/" + name, {std::string("bytes of ") + name});
    ASSERT_TRUE(fake->addFolder(std::string(kFolder) + "/Sub"));
    // Five files and one folder make six rows, though just four of them are photos.
    auto screen = showFolder(6);

    ASSERT_TRUE(driver.tap("c.gif"));
    auto browser = std::dynamic_pointer_cast<ui::PhotoBrowser>(nav->topViewController());
    ASSERT_TRUE(browser);
    std::vector<std::string> captions;
    for (auto& p : screen->Photos) captions.push_back(p->caption());
    EXPECT_EQ(captions, (std::vector<std::string>{"A.png", "b.jpg", "c.gif", "d.jpeg"}));  // kind and name order
    // The index counts photos, not rows: A.png is 0, b.jpg 1 and c.gif 2, whatever the folder and
    // the text file do to the row numbers.
    EXPECT_EQ(browser->currentIndex(), 2u);
    EXPECT_EQ(screen->numberOfPhotos(*browser), 4u);
    EXPECT_TRUE(browser->displayNavArrows);
    EXPECT_TRUE(browser->displayActionButton);
    // The browser asked the photo for its image, and it arrives from the service.
    ASSERT_TRUE(until([&] { return screen->Photos[2]->heldImage() != nullptr; }));
}

TEST_F(OpeningFilesTest, FolderTapsPushAScreenThatInheritsTheSyncFlag) {
    ASSERT_TRUE(fake->addFolder("/user1/Kavlo/Sync/Work"));
    ASSERT_TRUE(fake->addFolder(std::string(kFolder) + "/Plain"));
    auto sync = row("/user1/Kavlo/Sync", kKindMountPoint);
    sync->setFileName("Sync");
    auto screen = RootViewController::initWithFile(sync, ctx, false);
    // The flag is set before the screen is shown, so it is in place by the time a tap builds the
    // next screen.
    screen->setIsSyncFolder(true);
    show(screen);
    ASSERT_TRUE(until([&] { return screen->Root->count() == 1; }));
    ASSERT_TRUE(driver.tap("Work"));
    auto pushed = std::dynamic_pointer_cast<RootViewController>(nav->topViewController());
    // If the tap pushed nothing, the top would still be the first screen, so being different from
    // it is part of the check.
    ASSERT_TRUE(pushed && pushed != screen);
    EXPECT_EQ(pushed->title(), "Work");
    EXPECT_TRUE(pushed->isChildOfKavlocloudFolder());

    // The counterpart: a screen without the flag must push one without it, which rules out a value
    // that is simply always true.
    auto plain = showFolder(1);
    ASSERT_TRUE(driver.tap("Plain"));
    auto other = std::dynamic_pointer_cast<RootViewController>(nav->topViewController());
    ASSERT_TRUE(other && other != plain);
    EXPECT_FALSE(other->isChildOfKavlocloudFolder());
}

TEST_F(OpeningFilesTest, PhotoObjectPrefersTheLargeCachedThumbnailAndAsksForSmallOnce) {
    const std::string path = std::string(kFolder) + "/beach.jpg";
    fake->addFile(path, {"beach bytes"});
    auto screen = showFolder(1);
    auto file = child(*screen, "beach.jpg");
    auto image = KImage::initWithFile(file);
    EXPECT_EQ(image->caption(), "beach.jpg");

    std::vector<platform::Notification> posts;
    auto token = platform::NotificationCenter::defaultCenter().addObserver(
        ui::kPhotoLoadingDidEndNotification, [&](const platform::Notification& n) { posts.push_back(n); });
    // Nothing has been loaded yet, so asking for the image gives null; it is the load call that
    // starts the work and posts the notification.
    EXPECT_FALSE(image->underlyingImage());
    image->loadUnderlyingImageAndNotify();
    ASSERT_TRUE(until([&] { return posts.size() == 1; }));
    EXPECT_EQ(posts[0].object.get(), static_cast<const void*>(image.get()));
    std::size_t thumbs = 0;
    // Adds 1 for each thumbnail request. Having neither size cached, the first load must ask for
    // exactly one.
    for (auto& r : fake->requests(Host::Download)) thumbs += r.kind == "thumb";
    EXPECT_EQ(thumbs, 1u);

    // Dropped and asked again with both sizes cached: the size-128 entry is read and decoded
    // away from the main thread, then announced; nothing is fetched.
    auto loader = KThumbnailLoader::instance();
    auto key = ThumbKey::Create(*file);
    ASSERT_TRUE(loader->hasImage(key, 64));
    // Stores the bytes of the 64 entry again under size 128, so a large entry exists without any
    // request to the service.
    ASSERT_TRUE(loader->addImageData(*loader->imageData(key, 64), key.Key(), 128));
    platform::log::Capture log;
    image->unloadUnderlyingImage();
    EXPECT_FALSE(image->heldImage());
    EXPECT_FALSE(image->underlyingImage()) << "decoded on the caller's thread";
    image->loadUnderlyingImageAndNotify();
    ASSERT_TRUE(until([&] { return posts.size() == 2; }));
    EXPECT_TRUE(image->underlyingImage());
    // Comparing with the loader's size-128 image shows that the large entry was chosen although
    // the 64 one is cached too.
    EXPECT_EQ(image->heldImage(), loader->image(key, 128));
    EXPECT_TRUE(log.contains("Got large"));
    image->unloadUnderlyingImage();
    image->loadUnderlyingImageAndNotify();  // decoded before: announced at once
    // No wait here: the third notification must have been posted before the load call returned.
    EXPECT_EQ(posts.size(), 3u);
    // Takes the same requests off again: 1 - 1 is 0 if nothing more was fetched. A second request
    // would wrap the unsigned count to a huge value and fail the check just as well.
    for (auto& r : fake->requests(Host::Download)) thumbs -= r.kind == "thumb";
    EXPECT_EQ(thumbs, 0u);

    // Saving would put a thumbnail in place of the original: it is refused and said so.
    image->Dirty = true;
    // A refused save still posts a notification, the fourth, with its success value false. The
    // photo must also stop reporting that it needs saving, and nothing may reach the upload host.
    EXPECT_FALSE(image->save());
    EXPECT_FALSE(image->needsSave());
    ASSERT_EQ(posts.size(), 4u);
    EXPECT_FALSE(posts[3].userInfo.at(kSaveSuccessKey)->boolValue());
    EXPECT_EQ(fake->requests(Host::Upload).size(), 0u);
}

TEST_F(OpeningFilesTest, DownloadKindsAndTheRowOptionsSheet) {
    fake->addFile(std::string(kFolder) + "/pic.bin", {"content"});
    auto screen = showFolder(1);
    auto file = child(*screen, "pic.bin");
    auto meta = KDownloadMetaData::initWithFile(*file);

    // A download started for sharing ends in the share sheet, with the row stored locally.
    auto data = std::make_shared<KDownloadRequestData>();
    // This value travels with the request and decides how the completion ends: with it, the file
    // goes to the share sheet and not to a viewer.
    data->values["GENERICOPEN"] = platform::Value::boolean(true);
    // The completion is called directly, with no transfer behind it, so this checks the handling
    // of the result alone.
    screen->FileDownloadCompleted(meta, data);
    driver.settle();
    EXPECT_TRUE(file->isLocal());
    ASSERT_TRUE(screen->activityView);
    EXPECT_EQ(nav->presentedViewController(), screen->activityView);
    EXPECT_EQ(screen->activityView->activityItems, (std::vector<std::string>{"file://" + file->localPath()}));
    screen->activityView->finish("", false);
    driver.settle();

    // A download for a path that is not a row here changes nothing.
    platform::log::Capture log;
    // Adding "x" to the path gives one that matches no row, while the checksum and request data
    // stay valid, so the path alone causes the refusal.
    screen->FileDownloadCompleted(KDownloadMetaData(meta.RemotePath + "x", meta.Checksum, 1), data);
    EXPECT_TRUE(log.contains("Unable to find file"));

    // The row-options sheet runs its completion for every button and re-dispatches the bit.
    int finished = 0;
    auto sheet = std::make_shared<KActionSheet>(file, kActionDeleteToTrash, 12);
    sheet->tag = 2;
    sheet->block = [&] { ++finished; };
    // Buttons are matched to action bits by position, so this confirms that index 0 means the
    // delete before it is pressed below.
    ASSERT_EQ(sheet->answers.front(), kActionDeleteToTrash);
    // The last button carries no action: the completion runs, but no confirmation appears.
    screen->actionSheetClickedButton(*sheet, sheet->numberOfButtons() - 1);
    driver.settle();
    EXPECT_EQ(finished, 1);
    EXPECT_FALSE(ui::AlertCenter::shared().visible());
    // The delete is passed on to the normal action path, which asks first. Answering Cancel leaves
    // the file in place.
    screen->actionSheetClickedButton(*sheet, 0);
    driver.settle();
    EXPECT_EQ(finished, 2);
    ASSERT_TRUE(ui::AlertCenter::shared().visible());
    EXPECT_EQ(ui::AlertCenter::shared().visible()->alertTitle(), "Really delete file?");
    EXPECT_TRUE(driver.answerAlert("Cancel"));
}

TEST_F(OpeningFilesTest, SampleStreamPlayerAndRotatingScreen) {
    // Set before the player screen is created, so the address is there whenever the screen reads
    // it.
    platform::Config::set("SampleStreamUrl", "http://127.0.0.1:9/sample/index.m3u8");
    auto player = std::make_shared<KPlayerViewController>();
    // Uses its own navigation controller as the window's root, because the test checks which
    // controller ends up presenting the player.
    auto plainNav = ui::NavigationController::withRoot(std::make_shared<ui::ViewController>());
    window->setRootViewController(plainNav);
    driver.settle();
    plainNav->pushViewController(player, false);
    driver.settle();
    ASSERT_TRUE(player->streamPlayer);
    EXPECT_EQ(player->presentedViewController(), nullptr);  // presented from the outermost parent
    EXPECT_EQ(plainNav->presentedViewController(), player->playerScreen);
    EXPECT_EQ(player->streamPlayer->contentURL, "http://127.0.0.1:9/sample/index.m3u8");
    // The controls stay hidden until the stream reports a change of load state, and then switch to
    // fullscreen.
    EXPECT_EQ(player->streamPlayer->controlStyle, ui::MoviePlayer::ControlStyle::None);
    EXPECT_TRUE(player->streamPlayer->allowsAirPlay);
    EXPECT_EQ(player->streamPlayer->playbackState, ui::MoviePlayer::PlaybackState::Playing);
    player->streamPlayer->loadStateChanged();
    EXPECT_EQ(player->streamPlayer->controlStyle, ui::MoviePlayer::ControlStyle::Fullscreen);
    player->streamPlayer->finish(0);
    driver.settle();
    EXPECT_TRUE(plainNav->presentedViewController());
    EXPECT_EQ(player->supportedInterfaceOrientations(), unsigned{ui::OrientationMask::All});

    auto view = std::make_shared<ui::View>();
    auto rotating = RotatingUIViewController::initWithView(view);
    EXPECT_EQ(rotating->view(), view);
    // Rotation is off unless switched on, and the answer follows the flag each time it is asked.
    EXPECT_FALSE(rotating->shouldAutorotate());
    rotating->setRotate(true);
    EXPECT_TRUE(rotating->shouldAutorotate());
}

}  // namespace

namespace {

// Adds helpers for downloads that end after the user has moved on. The tests hold one reply, do
// something else, release it and then look at the cache, which is where such a download leaves its
// trace.
class LateOpeningTest : public OpeningFilesTest {
protected:
    // Holds the next download of that file until release.
    void holdDownloadOf(const std::string& name) {
        fake->addFault({.host = Host::Download,
                        .path = "/kfs" + std::string(kFolder) + "/" + name + "*",
                        .kind = "bin",
                        .times = 1,
                        .hold = true});
    }
    // Moves the test clock on by 2 seconds before looking, so an overlay that goes on a timer has
    // had its time. Both the view's overlays and the drawn text are checked; "((" is how the
    // driver's screen text begins an overlay.
    bool overlaysGone(RootViewController& s) {
        clock->advance(2s);
        driver.settle();
        return ui::ProgressHUD::allHUDsForView(s.tableView()).empty() && !driver.shows("((");
    }
    // Looks the file up by name and the md5 its row holds now, so a row that is missing or lists
    // different content counts as not cached.
    bool cached(RootViewController& s, const std::string& name) {
        auto file = child(s, name);
        return file && KFileDownloadCache::instance()->containsFile(name, file->md5());
    }
};

}  // namespace

// A download whose opening the user left (another file tapped, another screen shown)
// ends in the cache with nothing shown and no overlay left; the next tap opens it at once.
TEST_F(LateOpeningTest, ALateDownloadOpensNothingAndLeavesNoOverlay) {
    for (auto name : {"todo.txt", "shopping.txt", "later.txt"})
        fake->addFile(std::string(kFolder) + "/" + name, {name});
    auto screen = showFolder(3);

    // Another file tapped meanwhile: its preview opens and closes; the late one never shows.
    holdDownloadOf("todo.txt");
    ASSERT_TRUE(driver.tap("todo.txt"));
    ASSERT_TRUE(fake->waitForHeld(1, 5s));
    // This second tap is the later opening and takes over from the held one; its own download is
    // not held and runs to its preview.
    ASSERT_TRUE(driver.tap("shopping.txt"));
    ASSERT_TRUE(until([&] { return previewShown(); }));
    ui::DocumentInteractionController::current()->endPreview();
    driver.settle();
    fake->release();
    // With nothing to be shown, arrival in the cache is the sign that the late download has
    // finished. The turns after it would let an unwanted preview appear.
    ASSERT_TRUE(until([&] { return cached(*screen, "todo.txt"); }));
    for (int i = 0; i < 10; ++i) platform::MainLoop::main().pump();
    EXPECT_FALSE(previewShown());
    EXPECT_TRUE(overlaysGone(*screen)) << driver.screen();
    EXPECT_EQ(alerts(), 0u);

    // The screen left for another one: nothing opens over that one, and coming back
    // shows the list with no overlay.
    holdDownloadOf("later.txt");
    ASSERT_TRUE(driver.tap("later.txt"));
    ASSERT_TRUE(fake->waitForHeld(1, 5s));
    auto elsewhere = std::make_shared<ui::ViewController>();
    // The list screen stays alive underneath, so the reply still has somewhere to go and the test
    // can see that it opens nothing over the new page.
    nav->pushViewController(elsewhere, false);
    driver.settle();
    fake->release();
    ASSERT_TRUE(until([&] { return cached(*screen, "later.txt"); }));
    for (int i = 0; i < 10; ++i) platform::MainLoop::main().pump();
    EXPECT_FALSE(previewShown());
    EXPECT_FALSE(nav->presentedViewController());
    nav->popViewController(false);
    driver.settle();
    EXPECT_TRUE(overlaysGone(*screen)) << driver.screen();

    // Tapped again, the cached file opens at once.
    const auto before = downloads();
    // The late download was not wasted: the preview is up as soon as the tap returns, and the
    // request count does not change.
    ASSERT_TRUE(driver.tap("todo.txt"));
    EXPECT_TRUE(previewShown());
    EXPECT_EQ(downloads(), before);
    ui::DocumentInteractionController::current()->endPreview();
}

// Another device replaced the file after this one listed it: the download does not
// match the row, so the folder is listed again and the file as it is now opens.
TEST_F(LateOpeningTest, AFileReplacedElsewhereOpensAsTheServiceHoldsItNow) {
    fake->addFile(std::string(kFolder) + "/report.txt", {"this device's thirty-five byte text"});
    auto screen = showFolder(1);
    // Replaced after the listing, so the row still holds the size and md5 of the 35-byte text
    // while the service now sends 9 bytes.
    fake->addFile(std::string(kFolder) + "/report.txt", {"the other"});
    const auto listings = requestsFor(kFolder);

    ASSERT_TRUE(driver.tap("report.txt"));
    ASSERT_TRUE(until([&] { return previewShown(); })) << driver.screen();
    // Exactly one more listing: the mismatch causes a single refresh and not a loop of them.
    EXPECT_EQ(requestsFor(kFolder), listings + 1);
    auto file = child(*screen, "report.txt");
    EXPECT_EQ(file->fileSize(), 9);
    EXPECT_EQ(file->md5(), fake->node(std::string(kFolder) + "/report.txt")->current()->md5);
    auto shown = platform::Url::parse(ui::DocumentInteractionController::current()->url);
    ASSERT_TRUE(shown);
    // Reads the bytes the preview was given, since a refreshed row alone would not prove that the
    // new content is what opened.
    EXPECT_EQ(testsupport::readFile(shown->fileSystemPath()), "the other");
    EXPECT_EQ(alerts(), 0u);
    EXPECT_TRUE(overlaysGone(*screen));
    ui::DocumentInteractionController::current()->endPreview();
}

// Every overlay goes with the reply of the request that raised it: a row action's
// message overlay and a download's overlay up at once each stay until their own reply,
// whichever comes first.
TEST_F(LateOpeningTest, EachOverlayGoesWithItsOwnReplyWhateverTheOrder) {
    enum class Action { Delete, ShareFolder };
    struct Case {
        const char* name;
        Action action;
        bool downloadLast;  // the download's reply comes after the action's
        const char* message;
    };
    const Case cases[] = {
        {"a delete answered during a download", Action::Delete, true, "Deleting..."},
        {"a download answered during a delete", Action::Delete, false, "Deleting..."},
        {"a folder share answered during a download", Action::ShareFolder, true, "Sharing.."},
    };
    // Each case gets its own report and its own file to delete, so no case finds a download
    // already cached or a row already gone.
    for (int i = 0; i < 3; ++i) {
        const auto n = std::to_string(i);
        fake->addFile(std::string(kFolder) + "/report" + n + ".txt", {"report " + n});
        fake->addFile(std::string(kFolder) + "/gone" + n + ".txt", {"gone " + n});
    }
    ASSERT_TRUE(fake->addFolder(std::string(kFolder) + "/Sub"));
    // Three reports, three files to delete and the folder Sub make seven rows.
    auto screen = showFolder(7);
    // Gathers the labels of the overlays still showing and skips any that are attached to the
    // table but already hidden.
    auto overlaysUp = [&] {
        std::vector<std::string> up;
        for (auto& h : ui::ProgressHUD::allHUDsForView(screen->tableView()))
            if (h->isShown()) up.push_back(h->labelText);
        return up;
    };
    // A request may be waiting its turn, so the running list and the queue must both be empty
    // before an action counts as answered.
    auto postsDone = [] {
        auto& k = KFTP::instance();
        return k.runningPostRequests().empty() && k.queuedPostRequests().empty();
    };

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const auto report = "report" + std::to_string(i) + ".txt";
        auto target = child(*screen, c.action == Action::Delete ? "gone" + std::to_string(i) + ".txt" : "Sub");
        ASSERT_TRUE(target);
        // The row position is looked up on each call, because earlier deletes shift the rows. An
        // ASSERT in here leaves just the lambda, and the test goes on to its next wait.
        auto act = [&] {
            auto p = screen->create_index(*target);
            ASSERT_TRUE(p);
            auto cell = std::dynamic_pointer_cast<FileCell>(screen->tableView()->cellForRow(*p));
            ASSERT_TRUE(cell);
            if (c.action == Action::Delete) {
                screen->buttonClicked(kActionDeleteToTrash, *cell);
                driver.settle();
                ASSERT_TRUE(driver.answerAlert("Delete"));
            } else {
                screen->buttonClicked(kActionShareFolder, *cell);
            }
            driver.settle();
        };
        const auto pages = nav->viewControllers().size();
        const auto alertsBefore = alerts();
        // An empty request list is not enough, as the screen may not have reacted yet: a delete
        // must also have removed its row, and a share must have pushed a page.
        auto answered = [&] {
            return postsDone() && (c.action == Action::Delete ? !screen->Root->hasChild(*target)
                                                              : nav->viewControllers().size() > pages);
        };

        // The held request decides the order: either the download waits while the action is
        // answered, or the action waits while the download completes.
        if (c.downloadLast) {
            holdDownloadOf(report);
            ASSERT_TRUE(driver.tap(report));
            ASSERT_TRUE(fake->waitForHeld(1, 5s));
            act();
            ASSERT_TRUE(until(answered));
            clock->advance(2s);
            driver.settle();
            if (c.action == Action::Delete) {
                // The action's reply took its own overlay only: the download's stays.
                EXPECT_EQ(overlaysUp(), std::vector<std::string>{"Tap to cancel"});
                fake->release();
                ASSERT_TRUE(until([&] { return previewShown(); })) << driver.screen();
            } else {
                // The share opens a page, so it is the later opening: the download's
                // overlay went when it began, and the download only lands in the cache.
                EXPECT_EQ(overlaysUp(), std::vector<std::string>{});
                // The list is back on top before the reply is released, so it is the lost claim to
                // open, not a covered screen, that keeps the preview away.
                nav->popViewController(false);
                driver.settle();
                fake->release();
                ASSERT_TRUE(until([&] { return cached(*screen, report); })) << driver.screen();
                for (int k = 0; k < 10; ++k) platform::MainLoop::main().pump();
                EXPECT_FALSE(previewShown());
            }
        } else {
            // Holds the action's POST on the upload host; the download uses another host and
            // passes freely.
            fake->addFault({.host = Host::Upload, .method = "POST", .times = 1, .hold = true});
            act();
            ASSERT_TRUE(fake->waitForHeld(1, 5s));
            ASSERT_TRUE(driver.tap(report));
            ASSERT_TRUE(until([&] { return previewShown(); })) << driver.screen();
            // The preview is closed first, so what remains on the list is the action's overlay
            // alone.
            ui::DocumentInteractionController::current()->endPreview();
            clock->advance(2s);
            driver.settle();
            // The download's end took its own overlay only: the action's stays.
            EXPECT_EQ(overlaysUp(), std::vector<std::string>{c.message});
            EXPECT_TRUE(driver.shows(c.message)) << driver.screen();
            fake->release();
            ASSERT_TRUE(until(answered));
        }
        // In the case where the download came last after a delete, its preview is still open here;
        // in the others there is none to end.
        if (auto d = ui::DocumentInteractionController::current(); d && d->isPreviewing()) d->endPreview();
        EXPECT_TRUE(overlaysGone(*screen)) << driver.screen();
        // The table must scroll again once the last overlay has gone, whichever reply came last.
        EXPECT_TRUE(screen->tableView()->scrollEnabled);
        EXPECT_EQ(alerts(), alertsBefore + (c.action == Action::Delete ? 1u : 0u));  // the confirmation only
    }
}
