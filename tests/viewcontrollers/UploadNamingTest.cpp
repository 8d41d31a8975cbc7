// How a new upload is named and what its folder's screen shows, against the fake service
// and driven through the list screen: the name is chosen against what the service holds,
// whatever this device changes in the folder while the naming listing is on its way; a
// folder that went to the Trash and came back is listed when it is opened, whatever uploads
// wait in it, and they go on; a listing that shows another device's file under a waiting
// upload's name shows both.
#include "viewcontrollers/UploadTriesFixture.h"

using namespace addingtest;

namespace {

class UploadNamingTest : public UploadTriesTest {
protected:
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
// is listed, its screen shows plan.txt beside the two uploads, and since the listing shows
// the folder back, the uploads go on by themselves and are stored: no row and no question
// says the folder has been deleted any more.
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
    ASSERT_TRUE(uploadsDone()) << text(trip + "/todo.txt");
    ASSERT_TRUE(until([&] { return !KFTP::instance().isListing(remote(trip)); }));
    EXPECT_GT(requestsFor(trip), listings);
    EXPECT_EQ(fake->content(trip + "/todo.txt"), "this device's list");
    EXPECT_EQ(fake->content(trip + "/notes.txt"), "this device's notes");
    EXPECT_EQ(fake->list(trip).size(), 3u);
    EXPECT_TRUE(driver.shows("plan.txt")) << driver.screen();
    EXPECT_TRUE(driver.shows("todo.txt  18 Bytes")) << driver.screen();
    EXPECT_TRUE(driver.shows("notes.txt  19 Bytes")) << driver.screen();
    EXPECT_EQ(driver.screen().find("deleted"), std::string::npos) << driver.screen();
    for (const auto& a : ui::AlertCenter::shared().queued())
        EXPECT_EQ(a->alertMessage().find("deleted"), std::string::npos) << a->alertMessage();
    auto shown = std::dynamic_pointer_cast<RootViewController>(nav->topViewController());
    ASSERT_TRUE(shown && shown->Root);
    EXPECT_EQ(shown->Root->count(), 3u);
}

// This device's report.pdf waits in Trip beside plan.txt: refused for good (410), stopped
// as its folder lay in the Trash (now restored), or backing off after a 500. Another device
// puts its own report.pdf into Trip, and the person pulls Trip (or, while the question about
// the refused file is up, something else lists Trip). The listing shows the name taken by
// other content: the waiting upload takes the name its next try would at once, so the
// screen shows the other device's file and the upload as two rows, also when Trip is opened
// again, and a question about it names it so. Retried (or going on by itself once its folder
// is back), the upload is stored under that free name, and the other device's file keeps
// its content and its one revision.
TEST_F(UploadNamingTest, AWaitingUploadAndAnotherDevicesFileOfItsNameAreTwoRowsAfterAListing) {
    enum class Waits { Refused410, FolderTrashedAndRestored, BackingOffAfter500 };
    struct Case {
        Waits waits;
        bool questionUp;      // its question stays up: the listing is not the person's pull
        std::string row;      // the waiting upload's row text under its new name
        bool goesOnByItself;  // the listing that shows its folder back lets it go on
    };
    const Case cases[] = {
        {Waits::Refused410, false, "report(1).pdf  Not uploaded: HTTP 410", false},
        {Waits::Refused410, true, "report(1).pdf  Not uploaded: HTTP 410", false},
        {Waits::FolderTrashedAndRestored, false, "report(1).pdf  Waiting to upload...", true},
        {Waits::BackingOffAfter500, false, "report(1).pdf  Waiting to upload... (Try again later)", false},
    };
    const std::string theirs = "the other device's report";
    int n = 0;
    for (const auto& c : cases) {
        const std::string trip = std::string(kFolder) + "/Trip" + std::to_string(++n);
        SCOPED_TRACE(trip + (c.questionUp ? " listed with its question up" : " pulled"));
        ASSERT_TRUE(fake->addFolder(trip));
        ASSERT_FALSE(fake->addFile(trip + "/plan.txt", {"train at nine"}).empty());
        auto screen = showFolder(1, trip);
        const std::string mine = "this device's report " + std::to_string(n);
        const std::string report = trip + "/report.pdf";
        switch (c.waits) {
            case Waits::Refused410:
            case Waits::BackingOffAfter500: {
                const int status = c.waits == Waits::Refused410 ? 410 : 500;
                fake->addFault({.host = Host::Upload,
                                .path = "/kfs" + trip + "/*",
                                .kind = "upload",
                                .times = 1,
                                .status = status,
                                .body = errorBody(status, status == 500 ? "Try again later" : "")});
                screen->StartUploading(handedOver("report.pdf", mine));
                ASSERT_TRUE(until([&] {
                    return (status == 410 ? refused(report)
                                          : text(report) == "Waiting to upload... (Try again later)") &&
                           idle(trip);
                })) << text(report);
                break;
            }
            case Waits::FolderTrashedAndRestored:
                platform::Network::setPath(platform::NetworkPath::None);
                screen->StartUploading(handedOver("report.pdf", mine));
                ASSERT_TRUE(until([&] {
                    return text(report) == "Waiting to upload... (the service could not be reached)";
                })) << text(report);
                ASSERT_TRUE(fake->trash(trip));
                platform::Network::setPath(platform::NetworkPath::WiFi);
                ASSERT_TRUE(until([&] { return refused(report) && idle(trip); })) << text(report);
                dismissAlerts();
                ASSERT_TRUE(fake->restore(trip));
                break;
        }
        if (c.questionUp) {
            ASSERT_TRUE(until([&] { return questionsUp("report.pdf") == 1; }));
        } else {
            dismissAlerts();
        }
        ASSERT_FALSE(fake->addFile(report, {theirs}).empty());

        // The listing is held, then let go; a naming listing that follows it is held until
        // the rows are read, so that they are the ones the listing left.
        const auto since = ui::AlertCenter::shared().history().size();
        fake->addFault({.host = Host::FileSystem, .method = "GET", .path = "/kfs" + trip, .times = 2, .hold = true});
        if (c.questionUp) {
            KFTP::instance().GETPath(remote(trip), nullptr);
        } else {
            ASSERT_TRUE(driver.pullToRefresh()) << driver.lastError();
        }
        ASSERT_TRUE(until([&] { return fake->heldRequests().size() == 1; }));
        const auto pulled = fake->heldRequests().front().id;
        ASSERT_TRUE(fake->releaseHeld(pulled));
        ASSERT_TRUE(until([&] {
            const auto held = fake->heldRequests();
            return (!held.empty() && held.front().id != pulled) || idle(trip);
        }));
        driver.settle();
        EXPECT_TRUE(driver.shows("report.pdf  25 Bytes")) << driver.screen();
        EXPECT_TRUE(driver.shows(c.row)) << driver.screen();
        EXPECT_TRUE(driver.shows("plan.txt")) << driver.screen();
        EXPECT_EQ(screen->Root->count(), 3u) << driver.screen();
        fake->clearFaults();
        fake->release();
        if (c.questionUp) {
            // The question up names it as it is now.
            ASSERT_TRUE(until([&] { return questionsUp("report(1).pdf") == 1; })) << driver.screen();
            EXPECT_EQ(told("report(1).pdf", "HTTP 410", since), 1u);
        }
        EXPECT_EQ(questionsUp("report.pdf"), 0u);
        ASSERT_TRUE(until([&] { return idle(trip); }));

        // Opened again: both rows, whatever the upload has come to meanwhile.
        dismissAlerts();
        auto again = showFolder(3, trip);
        EXPECT_TRUE(driver.shows("report.pdf  25 Bytes")) << driver.screen();
        EXPECT_TRUE(driver.shows("report(1).pdf")) << driver.screen();
        EXPECT_EQ(driver.screen().find("report.pdf  Not uploaded"), std::string::npos) << driver.screen();

        if (!c.goesOnByItself) {
            ASSERT_TRUE(driver.tap("report(1).pdf")) << driver.lastError();
            driver.settle();
            const auto asked = ui::AlertCenter::shared().visible();
            ASSERT_TRUE(asked);
            EXPECT_EQ(asked->alertMessage().rfind("report(1).pdf: ", 0), 0u) << asked->alertMessage();
            ASSERT_TRUE(driver.answerAlert("Retry")) << driver.lastError();
        }
        ASSERT_TRUE(uploadsDone()) << text(trip + "/report(1).pdf");
        EXPECT_EQ(fake->content(trip + "/report(1).pdf"), mine);
        EXPECT_EQ(fake->content(report), theirs);
        ASSERT_TRUE(fake->node(report));
        EXPECT_EQ(fake->node(report)->revisions.size(), 1u);
        EXPECT_EQ(fake->list(trip).size(), 3u);
        ASSERT_TRUE(until([&] { return driver.shows("report(1).pdf  " + std::to_string(mine.size()) + " Bytes"); }))
            << driver.screen();
        dismissAlerts();
    }
}

}  // namespace

namespace {

// A new upload was named against its folder's listing; before its body goes, another device
// puts a file of that name there, and a listing of the folder shows it: read while the
// upload's pre-check was on its way, or on its way itself when the body was due (the body
// waits for it). No body goes under the taken name: the upload is named again, and the
// other device's file keeps its content and its one revision. The engine is made anew first
// (as at a start of the app), so that others hear of a listing's end before it does.
TEST_F(UploadNamingTest, ANameTakenBeforeThePreCheckOrTheBodyIsNotUsed) {
    for (const bool listingOnItsWay : {false, true}) {
        SCOPED_TRACE(listingOnItsWay ? "the listing on its way when the body is due" : "the pre-check on its way");
        Uploader::discardForTesting();
        Uploader::Initialize(ctx);
        const std::string folder = std::string(kFolder) + (listingOnItsWay ? "/due" : "/checking");
        ASSERT_TRUE(fake->addFolder(folder));
        auto screen = showFolder(0, folder);
        fake->addFault({.host = Host::Upload, .kind = "cphash", .times = 1, .hold = true});
        const std::string mine = std::string("this device's list, ") + (listingOnItsWay ? "due" : "checking");
        screen->StartUploading(handedOver(lastPathComponent(folder) + "/todo.txt", mine));
        ASSERT_TRUE(until([&] { return fake->heldCount() == 1; }));
        const std::string theirs = "the other device's list";
        if (listingOnItsWay) {
            // A pull whose listing the service holds until the other device has put its file.
            holdNextListing(folder);
            ASSERT_TRUE(driver.pullToRefresh()) << driver.lastError();
            ASSERT_TRUE(until([&] { return fake->heldCount() == 2; }));
            const auto held = fake->heldRequests();
            ASSERT_EQ(held.front().kind, "cphash");
            fake->releaseHeld(held.front().id);
            // The pre-check is answered; its body waits for the listing.
            ASSERT_TRUE(until([&] { return !Uploader::engine()->QueuedForUpload.empty(); }));
            driver.settle();
            ASSERT_FALSE(fake->addFile(folder + "/todo.txt", {theirs}).empty());
        } else {
            ASSERT_FALSE(fake->addFile(folder + "/todo.txt", {theirs}).empty());
            ASSERT_TRUE(driver.pullToRefresh()) << driver.lastError();
            ASSERT_TRUE(until([&] { return !KFTP::instance().isListing(remote(folder)); }));
        }
        // The naming listing that follows is held: until it names the upload, the screen
        // shows the other device's file and the upload as two rows.
        std::uint64_t last = 0;
        for (const auto& h : fake->heldRequests()) last = std::max(last, h.id);
        holdNextListing(folder);
        fake->release();
        ASSERT_TRUE(until([&] {
            const auto held = fake->heldRequests();
            return held.size() == 1 && held.front().host == Host::FileSystem && held.front().id > last;
        }));
        driver.settle();
        EXPECT_TRUE(driver.shows("todo.txt  " + std::to_string(theirs.size()) + " Bytes")) << driver.screen();
        EXPECT_TRUE(driver.shows("todo(1).txt  Waiting to upload...")) << driver.screen();
        fake->release();
        ASSERT_TRUE(uploadsDone()) << text(folder + "/todo.txt");
        EXPECT_EQ(fake->content(folder + "/todo.txt"), theirs);
        ASSERT_TRUE(fake->node(folder + "/todo.txt"));
        EXPECT_EQ(fake->node(folder + "/todo.txt")->revisions.size(), 1u);
        EXPECT_EQ(fake->content(folder + "/todo(1).txt"), mine);
        EXPECT_EQ(fake->list(folder).size(), 2u);
        dismissAlerts();
        nav->popViewController(false);
        driver.settle();
    }
}

}  // namespace
