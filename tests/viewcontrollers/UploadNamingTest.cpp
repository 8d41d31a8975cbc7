// How a new upload is named and what its folder's screen shows, against the fake service
// and driven through the list screen: the name is chosen against what the service holds,
// whatever this device changes in the folder while the naming listing is on its way; a
// folder that went to the Trash and came back is listed when it is opened, whatever uploads
// wait in it.
#include "platform/Reachability.h"
#include "viewcontrollers/AddingFixture.h"

using namespace addingtest;

namespace {

const std::string kDeleted = "Not uploaded: the folder has been deleted";

class UploadNamingTest : public AddingTest {
protected:
    void TearDown() override {
        platform::Network::setPath(platform::NetworkPath::WiFi);
        AddingTest::TearDown();
    }
    // Holds the next listing of the folder until fake->release().
    void holdNextListing(const std::string& folder) {
        fake->addFault({.host = Host::FileSystem, .method = "GET", .path = "/kfs" + folder, .times = 1, .hold = true});
    }
};

// A new upload comes into a folder one of five ways: a hand-over alone, two hand-overs in
// one turn, a photo taken with the app's camera while the first hand-over's naming listing
// is on its way, the person's Retry of a file the account had no room for while the
// back-off's naming listing is on its way, and the back-off's try alone. Another device
// put a file of the wanted name there after this device listed the folder, or nobody did.
// The other device's file keeps its content and its one revision; this device's file is
// stored once, under a free name when the name was taken.
TEST_F(UploadNamingTest, ANewUploadIsNamedAgainstWhatTheServiceHoldsWhateverComesMeanwhile) {
    enum class How { Alone, TwoInOneTurn, CameraWhileListed, RetryWhileListed, BackOffAlone };
    struct Case {
        How how;
        std::string wanted, freeName;
    };
    const Case cases[] = {
        {How::Alone, "todo.txt", "todo(1).txt"},
        {How::TwoInOneTurn, "notes.txt", "notes(1).txt"},
        {How::CameraWhileListed, "IphoneImage.jpg", "IphoneImage(1).jpg"},
        {How::RetryWhileListed, "todo.txt", "todo(1).txt"},
        {How::BackOffAlone, "todo.txt", "todo(1).txt"},
    };
    const std::string jpeg = picture(200);
    int n = 0;
    for (const auto& c : cases) {
        for (const bool other : {true, false}) {
            const std::string folder = std::string(kFolder) + "/named" + std::to_string(++n);
            SCOPED_TRACE(folder + " " + c.wanted + (other ? " another device's file there" : " nobody's"));
            ASSERT_TRUE(fake->addFolder(folder));
            auto screen = showFolder(0, folder);
            const std::string theirs = "the other device's " + c.wanted;
            // Content of its own in each case: the service copies content it holds already.
            const std::string mine = "this device's " + c.wanted + " " + std::to_string(n);
            const auto otherPuts = [&] {
                if (other) {
                    ASSERT_FALSE(fake->addFile(folder + "/" + c.wanted, {theirs}).empty());
                }
            };
            std::size_t files = 1;
            switch (c.how) {
                case How::Alone:
                    otherPuts();
                    screen->StartUploading(handedOver("todo.txt", mine));
                    break;
                case How::TwoInOneTurn:
                    otherPuts();
                    screen->StartUploading(handedOver("todo.txt", "this device's list " + std::to_string(n)));
                    screen->StartUploading(handedOver("notes.txt", mine));
                    files = 2;
                    break;
                case How::CameraWhileListed:
                    otherPuts();
                    holdNextListing(folder);
                    screen->StartUploading(handedOver("todo.txt", "this device's list " + std::to_string(n)));
                    ASSERT_TRUE(until([&] { return fake->heldCount() == 1; }));
                    ASSERT_NO_FATAL_FAILURE(startNewUpload(Way::Camera, *screen, c.wanted, "", jpeg));
                    ASSERT_TRUE(until([] { return Uploader::engine()->Uploads.size() == 2; }));
                    fake->release();
                    files = 2;
                    break;
                case How::RetryWhileListed:
                case How::BackOffAlone: {
                    fake->addFault({.host = Host::Upload,
                                    .path = "/kfs" + folder + "/*",
                                    .kind = "upload",
                                    .times = 1,
                                    .status = 507});
                    screen->StartUploading(handedOver("todo.txt", mine));
                    ASSERT_TRUE(until([&] { return refused(folder + "/todo.txt"); }));
                    dismissAlerts();
                    otherPuts();
                    if (c.how == How::RetryWhileListed) holdNextListing(folder);
                    clock->advance(Uploader::kRetryDelay + 1s);
                    if (c.how == How::RetryWhileListed) {
                        ASSERT_TRUE(until([&] { return fake->heldCount() == 1; }));
                        ASSERT_TRUE(driver.tap("todo.txt")) << driver.lastError();
                        driver.settle();
                        ASSERT_TRUE(driver.answerAlert("Retry")) << driver.lastError();
                        driver.settle();
                        fake->release();
                    }
                    break;
                }
            }
            ASSERT_TRUE(uploadsDone());
            if (other) {
                EXPECT_EQ(fake->content(folder + "/" + c.wanted), theirs);
                ASSERT_TRUE(fake->node(folder + "/" + c.wanted));
                EXPECT_EQ(fake->node(folder + "/" + c.wanted)->revisions.size(), 1u);
            }
            const std::string stored = folder + "/" + (other ? c.freeName : c.wanted);
            const auto content = fake->content(stored);
            EXPECT_TRUE(content) << stored;
            if (!content) {
                // The other cases still run.
            } else if (c.how == How::CameraWhileListed) {
                EXPECT_EQ(content->substr(0, 2), std::string("\xFF\xD8"));
            } else {
                EXPECT_EQ(*content, mine);
            }
            if (content) {
                EXPECT_EQ(fake->node(stored)->revisions.size(), 1u);
            }
            if (!other) {
                EXPECT_FALSE(fake->node(folder + "/" + c.freeName));
            }
            if (files == 2) {
                EXPECT_EQ(fake->content(folder + "/todo.txt"), "this device's list " + std::to_string(n));
            }
            // Nothing else: each of this device's files is stored once.
            EXPECT_EQ(fake->list(folder).size(), files + (other ? 1u : 0u));
            dismissAlerts();
        }
    }
}

// Two hand-overs wait without a network in Trip, which holds plan.txt. Another device puts
// Trip in the Trash (this device learns it: the uploads stop, the folder has been deleted),
// then restores it. The person goes back, pulls the folder above and opens Trip again: Trip
// is listed, and its screen shows plan.txt beside the two waiting rows.
TEST_F(UploadNamingTest, AFolderBackFromTheTrashIsListedWhenOpenedAndShowsWhatTheServiceHolds) {
    const std::string trip = std::string(kFolder) + "/Trip";
    ASSERT_TRUE(fake->addFolder(trip));
    ASSERT_FALSE(fake->addFile(trip + "/plan.txt", {"train at nine"}).empty());
    showFolder(1);
    ASSERT_TRUE(driver.tap("Trip")) << driver.lastError();
    ASSERT_TRUE(until([&] { return driver.shows("plan.txt") && !KFTP::instance().isListing(remote(trip)); }))
        << driver.screen();
    auto screen = std::dynamic_pointer_cast<RootViewController>(nav->topViewController());
    ASSERT_TRUE(screen);
    platform::Network::setPath(platform::NetworkPath::None);
    screen->StartUploading(handedOver("todo.txt", "this device's list"));
    screen->StartUploading(handedOver("notes.txt", "this device's notes"));
    const std::string unreached = "Waiting to upload... (the service could not be reached)";
    ASSERT_TRUE(until([&] { return text(trip + "/todo.txt") == unreached && text(trip + "/notes.txt") == unreached; }))
        << text(trip + "/todo.txt");
    ASSERT_TRUE(fake->trash(trip));
    platform::Network::setPath(platform::NetworkPath::WiFi);
    ASSERT_TRUE(until([&] {
        return refused(trip + "/todo.txt") && refused(trip + "/notes.txt") && !KFTP::instance().isListing(remote(trip));
    })) << text(trip + "/todo.txt");
    dismissAlerts();
    ASSERT_TRUE(fake->restore(trip));

    ASSERT_TRUE(driver.back()) << driver.lastError();
    driver.settle();
    const auto listings = requestsFor(trip);
    ASSERT_TRUE(driver.pullToRefresh()) << driver.lastError();
    ASSERT_TRUE(until([&] { return !KFTP::instance().isListing(remote(kFolder)); }));
    dismissAlerts();
    ASSERT_TRUE(driver.tap("Trip")) << driver.lastError();
    ASSERT_TRUE(until([&] { return !KFTP::instance().isListing(remote(trip)); }));
    driver.settle();
    EXPECT_EQ(requestsFor(trip), listings + 1);
    EXPECT_TRUE(driver.shows("plan.txt")) << driver.screen();
    EXPECT_TRUE(driver.shows("todo.txt  " + kDeleted)) << driver.screen();
    EXPECT_TRUE(driver.shows("notes.txt  " + kDeleted)) << driver.screen();
    auto shown = std::dynamic_pointer_cast<RootViewController>(nav->topViewController());
    ASSERT_TRUE(shown && shown->Root);
    EXPECT_EQ(shown->Root->count(), 3u);
}

}  // namespace
