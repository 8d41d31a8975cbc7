// A waiting upload's row is its own on every screen, against the fake service with another
// device putting files: whichever listing renames it (another upload's naming on its
// back-off, the screen's own listing) its row says its state under its new name and stays
// among its folder's rows; a folder in the Trash draws another device's deleted file and the
// waiting upload as two rows; a pre-check on its way hides no other file; a question about a
// folder says what is known now; "Log out?" and the quit warning say what comes next.
#include "viewcontrollers/UploadTriesFixture.h"

using namespace addingtest;

namespace {

class UploadRowsOwnTest : public UploadTriesTest {
protected:
    // The rows of the list on display, one line each.
    std::string shown() { return driver.screen(); }
    bool showsRow(const std::string& start) { return driver.shows(start); }
    // A new folder on the service holding another device's plan.txt, opened from its
    // parent's screen; null when the service refused to make it.
    std::shared_ptr<RootViewController> openNewFolder(const std::string& folder) {
        const bool made = fake->addFolder(folder) && !fake->addFile(folder + "/plan.txt", {"train at nine"}).empty();
        EXPECT_TRUE(made);
        return made ? openFromParent(folder) : nullptr;
    }
    // Trip's screen, pushed over its parent's as the person opens it, once its listing is in.
    std::shared_ptr<RootViewController> openFromParent(const std::string& folder) {
        auto parent = row(kFolder, kKindFolder);
        parent->setFileName(lastPathComponent(kFolder));
        show(RootViewController::initWithFile(parent, ctx, false));
        EXPECT_TRUE(until([&] { return idle(kFolder); }));
        // Listed within the hour: the person pulls to see the folder made since.
        if (!driver.shows(lastPathComponent(folder))) {
            EXPECT_TRUE(driver.pullToRefresh()) << driver.lastError();
            EXPECT_TRUE(until([&] { return driver.shows(lastPathComponent(folder)) && idle(kFolder); })) << shown();
        }
        EXPECT_TRUE(driver.tap(lastPathComponent(folder))) << driver.lastError() << shown();
        EXPECT_TRUE(until([&] { return idle(folder); }));
        return std::dynamic_pointer_cast<RootViewController>(nav->topViewController());
    }
    // Whether a row of `name` is drawn as a stored file: its size and date.
    bool drawnStored(const std::string& name) {
        for (const auto& r : rows())
            if (r.rfind(name + "  ", 0) == 0 && r.find(" Bytes") != std::string::npos) return true;
        return false;
    }
};

// This device's scan-1001.txt waits on its back-off (a 500) and its report.pdf was refused
// (a 410) in Trip; another device puts its own Trip/report.pdf. The listing that renames the
// waiting report.pdf is not the person's: the back-off's naming listing of scan-1001.txt, or
// the screen's own when Trip is opened again. The row says "Not uploaded" under its new name,
// never a size and date, and stays among Trip's rows after a pull and on opening Trip again;
// a question about it names it so; retried, it is stored under the free name.
TEST_F(UploadRowsOwnTest, AWaitingUploadRenamedByAnyListingKeepsItsOwnRow) {
    enum class Lister { AnotherUploadsBackOff, ScreenOpened };
    int n = 0;
    for (const auto lister : {Lister::AnotherUploadsBackOff, Lister::ScreenOpened}) {
        const std::string trip = std::string(kFolder) + "/Trip" + std::to_string(++n);
        SCOPED_TRACE(trip);
        auto screen = openNewFolder(trip);
        ASSERT_TRUE(screen);
        const std::string report = trip + "/report.pdf";
        const std::string renamed = trip + "/report(1).pdf";
        const std::string scan = trip + "/scan-1001.txt";
        fake->addFault({.host = Host::Upload,
                        .path = "/kfs" + report,
                        .kind = "upload",
                        .times = 1,
                        .status = 410,
                        .body = errorBody(410, "Injected failure")});
        if (lister == Lister::AnotherUploadsBackOff)
            fake->addFault({.host = Host::Upload,
                            .path = "/kfs" + scan,
                            .kind = "upload",
                            .times = 1,
                            .status = 500,
                            .body = errorBody(500, "Injected failure")});
        const auto since = ui::AlertCenter::shared().history().size();
        const std::string mine = "this device's report " + std::to_string(n);
        screen->StartUploading(handedOver("report.pdf", mine));
        if (lister == Lister::AnotherUploadsBackOff)
            screen->StartUploading(handedOver("scan-1001.txt", "a scan " + std::to_string(n)));
        ASSERT_TRUE(until([&] {
            return refused(report) && idle(trip) &&
                   (lister != Lister::AnotherUploadsBackOff || text(scan) == "Waiting to upload... (Injected failure)");
        })) << text(report)
            << " " << text(scan);
        ASSERT_TRUE(until([&] { return questionsUp("report.pdf") == 1; }));
        ASSERT_FALSE(fake->addFile(report, {"the other device's report"}).empty());

        if (lister == Lister::AnotherUploadsBackOff) {
            // scan-1001.txt's back-off is due: its naming listing reads Trip.
            const auto listings = counts(trip).listings;
            clock->advance(Uploader::kRetryDelay + 5s);
            ASSERT_TRUE(until([&] { return counts(trip).listings > listings && idle(trip); }));
            ASSERT_TRUE(until([&] { return fake->content(scan).has_value() && idle(trip); }));
        } else {
            // Back to its parent, then Trip again over an hour later: its own listing reads Trip.
            dismissAlerts();
            ASSERT_TRUE(driver.back()) << driver.lastError();
            driver.settle();
            clock->advance(std::chrono::hours(2));
            ASSERT_TRUE(driver.tap(lastPathComponent(trip))) << driver.lastError() << shown();
            ASSERT_TRUE(until([&] { return idle(trip); }));
            screen = std::dynamic_pointer_cast<RootViewController>(nav->topViewController());
            ASSERT_TRUE(screen);
        }
        driver.settle();
        // A question still up comes again under its new name, over its own row.
        if (lister == Lister::AnotherUploadsBackOff) {
            ASSERT_TRUE(until([&] { return questionsUp("report(1).pdf: Injected failure") == 1; })) << shown();
            EXPECT_EQ(told("report(1).pdf", "Injected failure", since), 1u);
        }
        EXPECT_EQ(text(renamed), "Not uploaded: Injected failure");
        EXPECT_TRUE(showsRow("report(1).pdf  Not uploaded: Injected failure")) << shown();
        EXPECT_FALSE(drawnStored("report(1).pdf")) << shown();
        EXPECT_TRUE(drawnStored("report.pdf")) << shown();

        // Later, and a pull: both rows stay, and on opening Trip again.
        dismissAlerts();
        ASSERT_TRUE(driver.pullToRefresh()) << driver.lastError();
        ASSERT_TRUE(until([&] { return idle(trip); }));
        driver.settle();
        EXPECT_TRUE(showsRow("report(1).pdf  Not uploaded: Injected failure")) << shown();
        EXPECT_TRUE(drawnStored("report.pdf")) << shown();
        ASSERT_TRUE(driver.back()) << driver.lastError();
        driver.settle();
        clock->advance(std::chrono::hours(2));
        ASSERT_TRUE(driver.tap(lastPathComponent(trip))) << driver.lastError() << shown();
        ASSERT_TRUE(until([&] { return idle(trip); }));
        EXPECT_TRUE(showsRow("report(1).pdf  Not uploaded: Injected failure")) << shown();
        EXPECT_FALSE(drawnStored("report(1).pdf")) << shown();
        EXPECT_FALSE(fake->content(renamed).has_value());

        // Retried from its row: stored under the free name.
        ASSERT_TRUE(driver.tap("report(1).pdf")) << driver.lastError();
        driver.settle();
        ASSERT_TRUE(driver.answerAlert("Retry")) << driver.lastError();
        ASSERT_TRUE(uploadsDone());
        EXPECT_EQ(fake->content(renamed), mine);
        EXPECT_EQ(fake->content(report), "the other device's report");
        dismissAlerts();
        while (nav->viewControllers().size() > 1) nav->popViewController(false);
        driver.settle();
    }
}

}  // namespace

namespace {

// This device hands report.pdf over into Trip while offline; another device puts its own
// Trip/report.pdf and then puts Trip in the Trash. Back online, the upload stops ("the
// folder has been deleted"). Trip on screen (read in the Trash), and Trash › Trip opened and
// pulled, draw the other device's deleted report.pdf as a stored file and this device's
// upload as a row of its own under the free name: a tap on it asks about it, a tap on the
// other's asks nothing. Trip restored, the upload goes on and is stored under that name.
TEST_F(UploadRowsOwnTest, AFolderInTheTrashDrawsItsDeletedFilesBesideTheUploadsWaitingThere) {
    const std::string trip = std::string(kFolder) + "/Trip";
    auto screen = openNewFolder(trip);
    ASSERT_TRUE(screen);
    const std::string report = trip + "/report.pdf";
    const std::string renamed = trip + "/report(1).pdf";
    platform::Network::setPath(platform::NetworkPath::None);
    screen->StartUploading(handedOver("report.pdf", "this device's report"));
    ASSERT_TRUE(until([&] { return text(report) == "Waiting to upload... (the service could not be reached)"; }))
        << text(report);
    ASSERT_FALSE(fake->addFile(report, {"the other device's report"}).empty());
    ASSERT_TRUE(fake->trash(trip));
    platform::Network::setPath(platform::NetworkPath::WiFi);
    ASSERT_TRUE(until([&] { return (refused(report) || refused(renamed)) && idle(trip); })) << text(report);
    dismissAlerts();
    // Trip on screen, read in the Trash by the upload's naming listing.
    ASSERT_TRUE(until([&] { return driver.shows("report(1).pdf  " + kDeleted); })) << shown();
    EXPECT_TRUE(drawnStored("report.pdf")) << shown();
    EXPECT_TRUE(drawnStored("plan.txt")) << shown();

    // Trash › Trip, pulled.
    auto trash = RootViewController::initWithViewType(RootViewTypeTrash, ctx);
    show(trash);
    ASSERT_TRUE(until([&] { return driver.shows("Trip") && !KFTP::instance().isListing(trash->Root->remotePath()); }))
        << shown();
    ASSERT_TRUE(driver.tap("Trip")) << driver.lastError() << shown();
    ASSERT_TRUE(until([&] { return idle(trip); }));
    ASSERT_TRUE(driver.pullToRefresh()) << driver.lastError();
    ASSERT_TRUE(until([&] { return idle(trip); }));
    dismissAlerts();
    EXPECT_TRUE(drawnStored("plan.txt")) << shown();
    EXPECT_TRUE(drawnStored("report.pdf")) << shown();
    EXPECT_TRUE(driver.shows("report(1).pdf  " + kDeleted)) << shown();
    EXPECT_FALSE(drawnStored("report(1).pdf")) << shown();
    EXPECT_EQ(rows().size(), 3u) << shown();
    // A tap on the other device's file asks nothing about the upload; one on its row does.
    const auto before = ui::AlertCenter::shared().history().size();
    ASSERT_TRUE(driver.tap("report.pdf")) << driver.lastError();
    driver.settle();
    EXPECT_EQ(alertsTitled("Not uploaded", before), 0u);
    dismissAlerts();
    while (nav->viewControllers().size() > 2) nav->popViewController(false);
    driver.settle();
    ASSERT_TRUE(tapOffers("report(1).pdf")) << shown();

    // Trip restored and listed: the upload goes on, under the free name.
    ASSERT_TRUE(fake->restore(trip));
    clock->advance(std::chrono::hours(2));
    screen = openFromParent(trip);
    ASSERT_TRUE(uploadsDone()) << text(renamed);
    EXPECT_EQ(fake->content(renamed), "this device's report");
    EXPECT_EQ(fake->content(report), "the other device's report");
    ASSERT_TRUE(fake->node(report));
    EXPECT_EQ(fake->node(report)->revisions.size(), 1u);
}

}  // namespace

namespace {

// This device's report.pdf was refused (a 410) in Trip and waits for the person; another
// device puts Trip in the Trash, and a pull draws the row among Trip's deleted files. The
// other device restores Trip, and the pull that reads it back is Trip's own listing (its
// parent's has not shown it restored): the row stays on Trip's screen with its state, a tap
// on it asks about it, and retried it is stored.
TEST_F(UploadRowsOwnTest, AFolderBackFromTheTrashKeepsDrawingTheUploadsWaitingThere) {
    const std::string trip = std::string(kFolder) + "/Trip";
    auto screen = openNewFolder(trip);
    ASSERT_TRUE(screen);
    const std::string report = trip + "/report.pdf";
    const std::string refusedRow = "report.pdf  Not uploaded: Injected failure";
    fake->addFault({.host = Host::Upload,
                    .path = "/kfs" + report,
                    .kind = "upload",
                    .times = 1,
                    .status = 410,
                    .body = errorBody(410, "Injected failure")});
    screen->StartUploading(handedOver("report.pdf", "this device's report"));
    ASSERT_TRUE(until([&] { return refused(report) && idle(trip); })) << text(report);
    dismissAlerts();
    ASSERT_TRUE(showsRow(refusedRow)) << shown();

    // Trip in the Trash: its screen draws its deleted files and the waiting upload.
    ASSERT_TRUE(fake->trash(trip));
    ASSERT_TRUE(driver.pullToRefresh()) << driver.lastError();
    ASSERT_TRUE(until([&] { return idle(trip) && screen->Root->deleted(); }));
    dismissAlerts();
    EXPECT_TRUE(showsRow(refusedRow)) << shown();
    EXPECT_TRUE(drawnStored("plan.txt")) << shown();

    // Trip restored, read live by its own listing.
    ASSERT_TRUE(fake->restore(trip));
    ASSERT_TRUE(driver.pullToRefresh()) << driver.lastError();
    ASSERT_TRUE(until([&] { return idle(trip) && !screen->Root->deleted(); }));
    dismissAlerts();
    EXPECT_TRUE(showsRow(refusedRow)) << shown();
    EXPECT_TRUE(drawnStored("plan.txt")) << shown();
    EXPECT_EQ(rows().size(), 2u) << shown();
    ASSERT_TRUE(tapOffers("report.pdf")) << shown();

    // Retried from its row: stored under its name, and drawn so.
    ASSERT_TRUE(driver.tap("report.pdf")) << driver.lastError();
    driver.settle();
    ASSERT_TRUE(driver.answerAlert("Retry")) << driver.lastError();
    ASSERT_TRUE(uploadsDone()) << text(report);
    EXPECT_EQ(fake->content(report), "this device's report");
    ASSERT_TRUE(until([&] { return idle(trip) && drawnStored("report.pdf"); })) << shown();
    dismissAlerts();
}

}  // namespace

namespace {

// This device's report.pdf is named and its pre-check is on its way (the service slow to
// answer) when another device puts its own Trip/report.pdf and the person pulls. The pull
// draws the other device's file at once, beside the upload's row, which moves to the free
// name with its progress. The pre-check then answers that the content is new (the body
// follows under the free name), or copies the content the service holds elsewhere to the
// path it named (the other device's file gets this content as its newer revision: the
// moved row goes, and the folder shows what the service holds).
TEST_F(UploadRowsOwnTest, AListingDuringAPreCheckDrawsAnotherDevicesFileAtOnce) {
    int n = 0;
    for (const bool copied : {false, true}) {
        const std::string trip = std::string(kFolder) + "/Trip" + std::to_string(++n);
        SCOPED_TRACE(trip + (copied ? " the pre-check copies" : " the body follows"));
        ASSERT_TRUE(fake->addFolder(trip));
        ASSERT_FALSE(fake->addFile(trip + "/plan.txt", {"train at nine"}).empty());
        const std::string mine = "this device's report " + std::to_string(n);
        if (copied) {
            ASSERT_FALSE(fake->addFile(std::string(kFolder) + "/elsewhere.pdf", {mine}).empty());
        }
        auto screen = openFromParent(trip);
        ASSERT_TRUE(screen);
        const std::string report = trip + "/report.pdf";
        const std::string renamed = trip + "/report(1).pdf";
        fake->addFault({.host = Host::Upload, .kind = "cphash", .times = 1, .hold = true});
        screen->StartUploading(handedOver("report.pdf", mine));
        ASSERT_TRUE(until([&] { return fake->heldCount() == 1; }));
        ASSERT_FALSE(fake->addFile(report, {"the other device's report"}).empty());
        ASSERT_TRUE(driver.pullToRefresh()) << driver.lastError();
        ASSERT_TRUE(until([&] { return !KFTP::instance().isListing(remote(trip)); }));
        EXPECT_TRUE(driver.shows("report.pdf  25 Bytes")) << shown();
        EXPECT_TRUE(driver.shows("report(1).pdf  Preparing to upload")) << shown();
        EXPECT_EQ(rows().size(), 3u) << shown();
        fake->release();
        ASSERT_TRUE(uploadsDone()) << text(renamed);
        ASSERT_TRUE(until([&] { return idle(trip); }));
        driver.settle();
        if (copied) {
            EXPECT_EQ(fake->content(report), mine);
            EXPECT_FALSE(fake->content(renamed).has_value());
            EXPECT_TRUE(driver.shows("report.pdf  " + std::to_string(mine.size()) + " Bytes")) << shown();
            EXPECT_FALSE(driver.shows("report(1).pdf")) << shown();
            EXPECT_EQ(rows().size(), 2u) << shown();
        } else {
            EXPECT_EQ(fake->content(report), "the other device's report");
            EXPECT_EQ(fake->content(renamed), mine);
            EXPECT_TRUE(driver.shows("report.pdf  25 Bytes")) << shown();
            EXPECT_TRUE(driver.shows("report(1).pdf  " + std::to_string(mine.size()) + " Bytes")) << shown();
            EXPECT_EQ(rows().size(), 3u) << shown();
        }
        dismissAlerts();
    }
}

}  // namespace

namespace {

// Another device puts Trip in the Trash, so this device's report.pdf stops ("the folder has
// been deleted"); the person answers Later. The question asked again says what is known
// then: after the other device restored Trip with no listing since, coming back to the app
// or a tap on the row says when the folder was seen deleted, and a Retry sends the file; a
// pull that reads Trip still in the Trash makes the reason current again.
TEST_F(UploadRowsOwnTest, AQuestionAboutAFolderSaysWhatIsKnownNow) {
    enum class Then { LeaveAndComeBack, TapTheRow, TapAfterAPullInTheTrash };
    int n = 0;
    for (const auto then : {Then::LeaveAndComeBack, Then::TapTheRow, Then::TapAfterAPullInTheTrash}) {
        const std::string trip = std::string(kFolder) + "/Trip" + std::to_string(++n);
        SCOPED_TRACE(trip);
        auto screen = openNewFolder(trip);
        ASSERT_TRUE(screen);
        const std::string report = trip + "/report.pdf";
        const std::string mine = "this device's report " + std::to_string(n);
        platform::Network::setPath(platform::NetworkPath::None);
        screen->StartUploading(handedOver("report.pdf", mine));
        ASSERT_TRUE(until([&] { return text(report) == "Waiting to upload... (the service could not be reached)"; }))
            << text(report);
        ASSERT_TRUE(fake->trash(trip));
        const auto since = ui::AlertCenter::shared().history().size();
        platform::Network::setPath(platform::NetworkPath::WiFi);
        ASSERT_TRUE(until([&] { return refused(report) && idle(trip); })) << text(report);
        EXPECT_EQ(told("report.pdf", "the folder has been deleted", since), 1u);
        dismissAlerts();
        std::string expected = "report.pdf: the folder was deleted when last checked";
        if (then == Then::TapAfterAPullInTheTrash) {
            ASSERT_TRUE(driver.pullToRefresh()) << driver.lastError();
            ASSERT_TRUE(until([&] { return idle(trip); }));
            dismissAlerts();
            expected = "report.pdf: the folder has been deleted";
        } else {
            ASSERT_TRUE(fake->restore(trip));
        }
        if (then == Then::LeaveAndComeBack) {
            Uploader::pause();
            Uploader::resume();
        } else {
            ASSERT_TRUE(driver.tap("report.pdf")) << driver.lastError() << shown();
        }
        driver.settle();
        auto asked = ui::AlertCenter::shared().visible();
        ASSERT_TRUE(asked) << shown();
        EXPECT_TRUE(isQuestion(*asked));
        EXPECT_EQ(asked->alertMessage(), expected);
        if (then == Then::TapAfterAPullInTheTrash) {
            ASSERT_TRUE(fake->restore(trip));
        }
        ASSERT_TRUE(driver.answerAlert("Retry")) << driver.lastError();
        ASSERT_TRUE(uploadsDone()) << text(report);
        EXPECT_EQ(fake->content(report), mine);
        dismissAlerts();
    }
}

}  // namespace

namespace {

// "Log out?" says what the next sign-in does with each upload: one refused for good (410)
// and renamed by a pull beside another device's file waits for the person, and the sign-in
// asks about it again and sends nothing; one the account has no room for (507) waits on its
// back-off, and the sign-in lets it go on by itself.
TEST_F(UploadRowsOwnTest, LogOutSaysWhatTheNextSignInDoesWithEachUpload) {
    struct Case {
        int status;
        const char* says;
        bool sentAfterSignIn;
    };
    const Case cases[] = {
        {410, "1 file has not been uploaded yet. Waiting for you to retry or remove: report(1).pdf (Injected failure).",
         false},
        {507,
         "1 file has not been uploaded yet. Waiting for the network or the service: report.pdf (the account is "
         "full). It goes on when you log in again.",
         true},
    };
    auto menu = MenuViewController::create(nullptr, {}, {}, {});
    int n = 0;
    for (const auto& c : cases) {
        const std::string trip = std::string(kFolder) + "/Trip" + std::to_string(++n);
        SCOPED_TRACE(trip);
        ASSERT_TRUE(fake->addFolder(trip));
        auto screen = openFromParent(trip);
        ASSERT_TRUE(screen);
        const bool renamed = c.status == 410;
        const std::string file = trip + (renamed ? "/report(1).pdf" : "/report.pdf");
        fake->addFault({.host = Host::Upload,
                        .path = "/kfs" + trip + "/report.pdf",
                        .kind = "upload",
                        .times = 1,
                        .status = c.status,
                        .body = errorBody(c.status, c.status == 410 ? "Injected failure" : "")});
        const std::string mine = "this device's report " + std::to_string(n);
        screen->StartUploading(handedOver("report.pdf", mine));
        ASSERT_TRUE(until([&] { return refused(trip + "/report.pdf") && idle(trip); })) << text(trip + "/report.pdf");
        dismissAlerts();
        if (renamed) {
            ASSERT_FALSE(fake->addFile(trip + "/report.pdf", {"the other device's report"}).empty());
            ASSERT_TRUE(driver.pullToRefresh()) << driver.lastError();
            ASSERT_TRUE(until([&] { return idle(trip) && refused(file); })) << shown();
            dismissAlerts();
        }
        EXPECT_EQ(logOutSays(*menu), c.says);

        // Logged out, and in again.
        const auto bodies = counts(trip).bodies;
        const auto since = ui::AlertCenter::shared().history().size();
        platform::AccountSession::endSignIn();
        Uploader::pause();
        Uploader::resumeAfter(2.0);
        ASSERT_NO_FATAL_FAILURE(pass(std::chrono::seconds(renamed ? 60 : 120), trip));
        driver.settle();
        EXPECT_EQ(counts(trip).bodies > bodies, c.sentAfterSignIn);
        EXPECT_EQ(fake->content(file).has_value(), c.sentAfterSignIn);
        dismissAlerts();
        if (renamed) {
            EXPECT_EQ(told("report(1).pdf", "Injected failure", since), 1u);
            ASSERT_TRUE(tapOffers("report(1).pdf"));
            ASSERT_TRUE(driver.tap("report(1).pdf")) << driver.lastError();
            driver.settle();
            ASSERT_TRUE(driver.answerAlert("Remove")) << driver.lastError();
        }
        ASSERT_TRUE(uploadsDone());
        dismissAlerts();
    }
}

}  // namespace
