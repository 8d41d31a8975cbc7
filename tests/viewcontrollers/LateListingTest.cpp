// A folder's listing asked for before the user changes the folder and answered after
// (the reply shows the folder as it was): the changes stand in the store and on screen.
// Against the fake service, driven through the list screen.
#include <gtest/gtest.h>

#include <algorithm>

#include "client/KftpManager.h"
#include "client/KftpState.h"
#include "files/FileText.h"
#include "support/Photos.h"
#include "support/ScreenFixture.h"
#include "upload/UploadFile.h"
#include "upload/Uploader.h"
#include "viewcontrollers/CellAction.h"
#include "viewcontrollers/FileCell.h"
#include "viewcontrollers/ListScreenFixture.h"

using namespace kavlo;
using namespace std::chrono_literals;
using fakeservice::Host;

namespace {

constexpr const char* kFolder = "/user1/Laptop/C/Docs";

class LateListingTest : public listtest::ListScreenTest {
protected:
    void SetUp() override {
        ListScreenTest::SetUp();
        testsupport::resetUiLayer();
        ASSERT_FALSE(fake->addFile(std::string(kFolder) + "/a.txt", {"a"}).empty());
        ASSERT_FALSE(fake->addFile(std::string(kFolder) + "/b.txt", {"b"}).empty());
        Uploader::Initialize(ctx);
    }
    void TearDown() override {
        testsupport::resetUiLayer();
        ListScreenTest::TearDown();
    }

    // The folder's listing as the service answers it now.
    platform::Bytes listingNow() {
        std::optional<platform::Bytes> body;
        bool done = false;
        KftpManager::sharedManager().GETWithStatus(
            remote(kFolder), std::nullopt,
            [&](const std::string&, std::optional<platform::Bytes> b, long, const platform::OptError&) {
                platform::MainLoop::main().post([&, b] {
                    body = b;
                    done = true;
                });
            });
        EXPECT_TRUE(waitFor([&] { return done; }));
        return body.value_or(platform::Bytes());
    }
    bool postsDone() {
        auto& k = KFTP::instance();
        return k.runningPostRequests().empty() && k.queuedPostRequests().empty();
    }
    std::vector<std::string> liveChildren(File& folder) const {
        std::vector<std::string> names;
        for (const auto& c : folder.get(File::kChildren)) names.push_back(c->fileName());
        std::sort(names.begin(), names.end());
        return names;
    }
    bool onScreen(const std::string& name) const {
        auto r = rows();
        return std::any_of(r.begin(), r.end(), [&](const std::string& t) { return t.find(name) != std::string::npos; });
    }
};

TEST_F(LateListingTest, AListingAskedBeforeADeleteACreateFolderAndAnUploadUndoesNoneOfThem) {
    auto folder = row(kFolder, kKindFolder);
    folder->setFileName("Docs");
    auto screen = RootViewController::initWithFile(folder, ctx, false);
    show(screen);
    ASSERT_TRUE(until([&] { return screen->Root->count() == 2 && !KFTP::instance().isListing(folder->remotePath()); }));

    // A pull whose reply is the folder as it is now, held until the changes are made.
    const auto before = listingNow();
    ASSERT_FALSE(before.empty());
    fake->addFault({.host = Host::FileSystem,
                    .path = "/kfs" + std::string(kFolder),
                    .times = 1,
                    .status = 200,
                    .body = std::string(before.begin(), before.end()),
                    .hold = true});
    ASSERT_TRUE(driver.pullToRefresh()) << driver.lastError();
    ASSERT_TRUE(fake->waitForHeld(1, 5s));

    // b.txt deleted to the Trash.
    auto b = KFS::getFile(remote(std::string(kFolder) + "/b.txt"), *ctx);
    ASSERT_TRUE(b);
    driver.settle();
    auto p = screen->create_index(*b);
    ASSERT_TRUE(p);
    auto cell = std::dynamic_pointer_cast<FileCell>(screen->tableView()->cellForRow(*p));
    ASSERT_TRUE(cell);
    screen->buttonClicked(kActionDeleteToTrash, *cell);
    driver.settle();
    ASSERT_TRUE(driver.answerAlert("Delete")) << driver.lastError();
    ASSERT_TRUE(until([&] { return postsDone() && !screen->Root->hasChild(*b); }));

    // A folder made.
    ASSERT_TRUE(driver.tap("add") && driver.answerAlert("Create Folder")) << driver.lastError();
    driver.settle();
    ASSERT_TRUE(driver.typeInAlert(1, "New") && driver.answerAlert("Ok")) << driver.lastError();
    ASSERT_TRUE(until([&] { return postsDone() && fake->node(std::string(kFolder) + "/New"); }));

    // A photo uploaded and confirmed (its row made as the screen makes it).
    const std::string jpeg = testsupport::makeJpeg(std::nullopt);
    const std::string copy = uploadCacheDirectory() + "/camera-late.jpg";
    ASSERT_TRUE(testsupport::writeFile(copy, jpeg));
    auto photo = KFS::getOrCreateFile(remote(std::string(kFolder) + "/IphoneImage.jpg"), *ctx);
    photo->setFileName("IphoneImage.jpg");
    photo->setKindOfFile(kKindFile);
    screen->Root->addChild(photo);
    KftpState::sharedManager().setState(kStateChecksumming, photo->remotePath());
    SaveShit(*ctx);
    Uploader::startUploadWithLocal({photo, copy, platform::clock().now(), static_cast<std::int64_t>(jpeg.size())});
    // Its pre-check waits for the listing of its folder on its way: its name is checked
    // against what that listing shows first.
    ASSERT_TRUE(until([] { return !Uploader::engine()->QueuedForPost.empty(); }));
    driver.settle();
    for (const auto& r : fake->requests(Host::Upload)) EXPECT_NE(r.kind, "cphash") << "a pre-check went meanwhile";

    const std::vector<std::string> expected = {"IphoneImage.jpg", "New", "a.txt"};
    ASSERT_EQ(liveChildren(*screen->Root), expected);

    // The late reply arrives: the newer state stands, and the upload goes on.
    fake->release();
    ASSERT_TRUE(until([&] { return !KFTP::instance().isListing(folder->remotePath()); }));
    EXPECT_EQ(liveChildren(*screen->Root), expected);
    ASSERT_TRUE(until([] { return Uploader::engine()->Uploads.empty(); }));
    ASSERT_TRUE(fake->content(std::string(kFolder) + "/IphoneImage.jpg"));
    EXPECT_EQ(liveChildren(*screen->Root), expected);
    EXPECT_TRUE(onScreen("IphoneImage.jpg") && onScreen("New") && onScreen("a.txt")) << driver.screen();
    EXPECT_FALSE(onScreen("b.txt")) << driver.screen();

    // A listing asked for now shows what the service holds, which is the same.
    ASSERT_TRUE(driver.pullToRefresh()) << driver.lastError();
    ASSERT_TRUE(until([&] { return !KFTP::instance().isListing(folder->remotePath()); }));
    EXPECT_EQ(liveChildren(*screen->Root), expected);
    EXPECT_FALSE(onScreen("b.txt")) << driver.screen();
}

// A pull while a listing asked before another device put a file there is still on its way:
// the screen draws that listing, then asks its own, which shows the file.
TEST_F(LateListingTest, APullWhileAnEarlierListingIsOnItsWayShowsWhatWasPutSince) {
    auto folder = row(kFolder, kKindFolder);
    folder->setFileName("Docs");
    auto first = RootViewController::initWithFile(folder, ctx, false);
    show(first);
    ASSERT_TRUE(until([&] { return first->Root->count() == 2 && !KFTP::instance().isListing(folder->remotePath()); }));

    fake->addFault(
        {.host = Host::FileSystem, .path = "/kfs" + std::string(kFolder), .times = 1, .holdAfterServing = true});
    ASSERT_TRUE(driver.pullToRefresh()) << driver.lastError();
    ASSERT_TRUE(fake->waitForHeld(1, 5s));
    ASSERT_FALSE(fake->addFile(std::string(kFolder) + "/c.txt", {"c"}).empty());
    const auto asked = fake->requests(Host::FileSystem).size();

    // The person goes back and opens the folder again, and pulls.
    auto again = RootViewController::initWithFile(folder, ctx, false);
    show(again);
    ASSERT_TRUE(driver.pullToRefresh()) << driver.lastError();
    fake->release();
    ASSERT_TRUE(until([&] { return !KFTP::instance().isListing(folder->remotePath()) && onScreen("c.txt"); }))
        << driver.screen();
    EXPECT_TRUE(onScreen("a.txt") && onScreen("b.txt")) << driver.screen();
    // Two listings answered since: the one held and the screen's own.
    EXPECT_EQ(fake->requests(Host::FileSystem).size(), asked + 2);
}

}  // namespace
