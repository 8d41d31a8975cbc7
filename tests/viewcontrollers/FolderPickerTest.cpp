// The choice of a destination folder against the fake service: the destination-folder
// picker (listing, create folder, "Upload here" and Cancel), the shared-folder picker
// and the upload-location chooser.
#include <gtest/gtest.h>

#include "client/KFTP.h"
#include "client/KftpState.h"
#include "platform/AccountSession.h"
#include "platform/ui/Alerts.h"
#include "platform/ui/Modals.h"
#include "viewcontrollers/ChoseFolderViewController.h"
#include "viewcontrollers/ListScreenFixture.h"

using namespace kavlo;
using listtest::ListScreenTest;

namespace {

// Walks through the choice of a destination folder while the fake service answers, refuses, delays
// or holds replies. present() opens a screen in a navigation controller over `host`; the tests tap
// through the driver, wait with until(), and read the outcome from the Recorder, the stack of
// screens, the node store and the fake's record. Late replies follow one pattern: add a holding
// fault, start the request, wait until the fake holds it, change the screen, then release. That
// order fixes the sequence of events without relying on timing.
constexpr const char* kFileUrl = "file:///tmp/report.pdf";

// Records each end of the choice, and whether the choice was already on its way out.
struct Recorder : ChoseFolderDelegate {
    struct Call {
        std::string url;
        // Empty when the choice was cancelled, otherwise the remote path of the chosen folder.
        std::optional<std::string> path;
        bool cancelled;
        bool dismissing;
    };
    std::vector<Call> calls;
    // Held weakly, so that the recorder does not keep a dismissed choice alive.
    std::weak_ptr<ui::ViewController> choice;
    void HandleFolderChoiceForUrl(const std::string& url, const std::optional<std::string>& path, bool cancelled,
                                  const std::optional<platform::Value::Dict>&) override {
        // A choice that no longer exists counts as not being dismissed, so a true `dismissing`
        // means it was still there and on its way out when the call came.
        auto c = choice.lock();
        calls.push_back({url, path, cancelled, c && c->isBeingDismissed()});
    }
};

// Sets up one tree for all tests: C holds the folders Documents, with Old inside, and Music, and
// the file notes.txt. The file never appears in a picker's rows, but its name is taken, which the
// test of refused names relies on.
class FolderPickerTest : public ListScreenTest {
protected:
    void SetUp() override {
        ListScreenTest::SetUp();
        ASSERT_TRUE(fake->addFolder("/user1/Laptop/C/Music"));
        ASSERT_TRUE(fake->addFolder("/user1/Laptop/C/Documents/Old"));
        ASSERT_FALSE(fake->addFile("/user1/Laptop/C/notes.txt", {.content = "n"}).empty());
        host = std::make_shared<ui::ViewController>();
        window->setRootViewController(host);
        recorder = std::make_shared<Recorder>();
    }
    // The screens and any open alert go before the base class tears down what they may still use.
    // The alert center is shared, so an alert left open would also show up in the next test.
    void TearDown() override {
        choice.reset();
        host.reset();
        ui::AlertCenter::shared().clear();
        ListScreenTest::TearDown();
    }
    // Presents the screen as the root of the choice's navigation controller.
    void present(const ui::ViewControllerPtr& root) {
        choice = ui::NavigationController::withRoot(root);
        // Set anew for each presentation, since several tests open more than one choice with the
        // same recorder.
        recorder->choice = choice;
        host->presentViewController(choice, false);
        driver.settle();
    }
    std::shared_ptr<ChoseFolderViewController> pickerOn(const std::string& kfsPath, std::int32_t kind) {
        return ChoseFolderViewController::initWithUrl(kFileUrl, recorder, row(kfsPath, kind), ctx);
    }
    // Null while the top screen is not a folder picker, as with the chooser or the shared-folder
    // list. toolbar() needs a folder picker on top.
    std::shared_ptr<ChoseFolderViewController> top() const {
        return std::dynamic_pointer_cast<ChoseFolderViewController>(choice->topViewController());
    }
    // Counts what reached the service, so a 0 shows that a name was refused before anything was
    // sent, which the screen alone cannot tell.
    std::size_t posts(const std::string& kind) const {
        std::size_t n = 0;
        for (auto& r : fake->requests(fakeservice::Host::Upload))
            if (r.kind == kind) ++n;
        return n;
    }
    std::vector<std::string> toolbar() const {
        std::vector<std::string> out;
        // Spacers are left out, so the result is the titled items in their order.
        for (auto& item : top()->toolbarItems)
            if (!item->isSpace()) out.push_back(item->displayText());
        return out;
    }
    // The "No folders" overlay over the top picker's table.
    bool noFolders() const {
        // The overlay has to exist, be attached to a view and carry this text, so a listing still
        // under way does not pass for an empty folder.
        auto overlay = top() ? top()->loadingListView : nullptr;
        return overlay && overlay->superview() && overlay->textLabel()->text() == "No folders";
    }
    // Taps the row that shows exactly this text.
    bool tapRow(const std::string& text) {
        // Whole texts of rows are compared because a short name is ambiguous: "C" also occurs in
        // "Cancel" and "Create folder".
        for (auto& e : driver.drawing().elements)
            if (e.kind == ui::Element::Kind::Row && e.text == text) return driver.tap(e.label);
        return false;
    }
    // An empty name leaves the alert's field untouched and still presses Create. False means that
    // a step of the dialog could not be done, not that the name was refused.
    bool typeFolderName(const std::string& name) {
        if (!driver.tap("Create folder")) return false;
        if (!name.empty() && !driver.typeInAlert(1, name)) return false;
        return driver.answerAlert("Create");
    }

    std::shared_ptr<ui::ViewController> host;
    std::shared_ptr<ui::NavigationController> choice;
    std::shared_ptr<Recorder> recorder;
};

TEST_F(FolderPickerTest, ListsTheFoldersAndGoesDown) {
    present(pickerOn("/user1/Laptop/C", kKindMountPoint));
    ASSERT_TRUE(until([&] { return rows().size() == 2; })) << driver.screen();
    // notes.txt is missing because the picker lists folders alone.
    EXPECT_EQ(rows(), (std::vector<std::string>{"Documents", "Music"}));
    EXPECT_EQ(toolbar(), (std::vector<std::string>{"Create folder", "Upload here"}));
    EXPECT_FALSE(choice->toolbar.hidden);

    ASSERT_TRUE(driver.tap("Documents"));
    ASSERT_TRUE(until([&] { return rows() == std::vector<std::string>{"Old"}; })) << driver.screen();
    // The screen left behind is titled "Back" while another lies above it, and gets its folder's
    // name again on return, as checked for Documents at the end.
    EXPECT_EQ(choice->viewControllers().front()->title(), "Back");
    ASSERT_TRUE(driver.tap("Old"));
    // An empty folder says so.
    ASSERT_TRUE(until([&] { return noFolders(); })) << driver.screen();
    ASSERT_TRUE(driver.back());
    EXPECT_EQ(top()->title(), "Documents");
}

TEST_F(FolderPickerTest, ADeviceOffersNoUploadHere) {
    present(pickerOn("/user1/Laptop", kKindDevice));
    ASSERT_TRUE(until([&] { return rows() == std::vector<std::string>{"C"}; })) << driver.screen();
    // The kind of the folder decides the toolbar: the mount point C in the test above also offers
    // "Upload here", its device does not.
    EXPECT_EQ(toolbar(), (std::vector<std::string>{"Create folder"}));
}

TEST_F(FolderPickerTest, RefusedFolderNamesChangeNothing) {
    present(pickerOn("/user1/Laptop/C", kKindMountPoint));
    ASSERT_TRUE(until([&] { return rows().size() == 2; }));
    // The first four are invalid as names; the last two are taken. "music" meets the folder Music
    // and "NOTES.TXT" the file notes.txt, so the check ignores case and also counts files, which
    // the picker does not show.
    for (const std::string name : {"", "a/b", ".", "..", "music", "NOTES.TXT"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(typeFolderName(name)) << driver.lastError();
        EXPECT_TRUE(driver.shows("Error")) << driver.screen();
        ASSERT_TRUE(driver.answerAlert("Ok"));
        EXPECT_EQ(rows(), (std::vector<std::string>{"Documents", "Music"}));
    }
    EXPECT_EQ(posts("mkDir"), 0u);
    // A folder made at the file's path would have changed this node, so its kind is checked as
    // well as its existence.
    auto notes = KFS::getFile(remote("/user1/Laptop/C/notes.txt"), *ctx);
    ASSERT_TRUE(notes);
    EXPECT_EQ(notes->kindOfFile(), kKindFile);
}

TEST_F(FolderPickerTest, CreatesAFolderInPlaceAndMovesIntoIt) {
    present(pickerOn("/user1/Laptop/C", kKindMountPoint));
    ASSERT_TRUE(until([&] { return rows().size() == 2; }));
    // Holding the reply leaves time to look at the row, the state and the overlay that exist just
    // while the create is under way.
    int held = fake->addFault({.host = fakeservice::Host::Upload, .kind = "mkDir", .hold = true});
    ASSERT_TRUE(typeFolderName("Letters"));
    ASSERT_TRUE(fake->waitForHeld(1, std::chrono::seconds(5)));
    const auto path = remote("/user1/Laptop/C/Letters");
    EXPECT_EQ(KftpState::sharedManager().stateforkey(path), kStateCreating);
    // The new row stands at its sorted place before the service has answered.
    EXPECT_EQ(rows(), (std::vector<std::string>{"Documents", "Letters", "Music"}));
    EXPECT_TRUE(driver.shows("Creating folder"));
    // The fault goes before the release, so that it cannot hold a later request again.
    fake->removeFault(held);
    fake->release();
    // Two screens on the stack mean that the reply opened the new folder.
    ASSERT_TRUE(until([&] { return choice->viewControllers().size() == 2; })) << driver.screen();
    EXPECT_EQ(top()->file->remotePath(), path);
    EXPECT_TRUE(KftpState::sharedManager().isIdle(path));
    ASSERT_TRUE(fake->node("/user1/Laptop/C/Letters"));
    EXPECT_EQ(posts("mkDir"), 1u);
}

TEST_F(FolderPickerTest, TheCreateReplyMovesIntoTheFolderItMadeAfterTheListingMovedTheRows) {
    // The picker's listing comes after the create, before its reply.
    fake->addFault({.host = fakeservice::Host::FileSystem,
                    .path = "/kfs/user1/Laptop/C",
                    .times = 1,
                    .delay = std::chrono::milliseconds(1500)});
    int held = fake->addFault({.host = fakeservice::Host::Upload, .kind = "mkDir", .hold = true});
    present(pickerOn("/user1/Laptop/C", kKindMountPoint));
    ASSERT_TRUE(typeFolderName("Zeta"));
    ASSERT_EQ(rows(), (std::vector<std::string>{"Zeta"}));
    ASSERT_TRUE(fake->waitForHeld(1, std::chrono::seconds(5)));
    ASSERT_TRUE(until([&] { return rows().size() == 3; })) << driver.screen();
    // The listing moved Zeta from row 0 to row 2, and Documents now stands at row 0.
    EXPECT_EQ(rows(), (std::vector<std::string>{"Documents", "Music", "Zeta"}));
    fake->removeFault(held);
    fake->release();
    ASSERT_TRUE(until([&] { return choice->viewControllers().size() == 2; })) << driver.screen();
    // The reply therefore has to find its folder by what it is and not by its old row, which would
    // lead into Documents.
    EXPECT_EQ(top()->file->remotePath(), remote("/user1/Laptop/C/Zeta"));
}

// Two creates in a row: the earlier one is refused, the latest is made. Each reply acts
// on its own folder, whichever comes first.
// Two creates under way, answered one by one: each reply ends its own overlay only, the
// latest moves into the folder it made, and the refusal that comes once the person is
// back removes its own row and says so.
TEST_F(FolderPickerTest, OfTwoCreatesInARowEachReplyActsOnItsOwnFolder) {
    present(pickerOn("/user1/Laptop/C", kKindMountPoint));
    ASSERT_TRUE(until([&] { return rows().size() == 2; }));
    // The fault names Zeta's path, so Alpha's create is answered at once while Zeta's waits, to be
    // refused on release.
    int refused = fake->addFault({.host = fakeservice::Host::Upload,
                                  .path = "/kfs/user1/Laptop/C/Zeta",
                                  .kind = "mkDir",
                                  .status = 500,
                                  .hold = true});
    ASSERT_TRUE(typeFolderName("Zeta"));
    ASSERT_TRUE(fake->waitForHeld(1, std::chrono::seconds(5)));
    // The screen both creates start from (Alpha's reply may move into Alpha while its name
    // is still being typed in, on a loaded machine).
    auto first = top();
    ASSERT_TRUE(typeFolderName("Alpha"));
    // Counts the overlays still shown on the screen where both creates began, whichever screen is
    // on top by now.
    const auto overlays = [&] {
        std::size_t n = 0;
        for (auto& hud : ui::ProgressHUD::allHUDsForView(first->tableView()))
            if (hud->isShown()) ++n;
        return n;
    };
    ASSERT_TRUE(until([&] { return choice->viewControllers().size() == 2; })) << driver.screen();
    // Alpha's reply moved into it; Zeta's overlay still waits for its own reply.
    EXPECT_EQ(top()->file->remotePath(), remote("/user1/Laptop/C/Alpha"));
    EXPECT_TRUE(fake->node("/user1/Laptop/C/Alpha"));
    EXPECT_EQ(overlays(), 1u);
    // Documents, Music, Alpha and Zeta, whose row stays until its own reply comes.
    EXPECT_EQ(first->tableView()->numberOfRows(0), 4);
    // Back to the first picker before the refusal arrives, because the alert is shown just to a
    // person who is on that screen.
    choice->popViewController(false);
    driver.settle();
    fake->removeFault(refused);
    fake->release();
    // All three are awaited, since the path could become idle a moment before the alert is up.
    ASSERT_TRUE(until([&] {
        return posts("mkDir") == 2 && KftpState::sharedManager().isIdle(remote("/user1/Laptop/C/Zeta")) &&
               ui::AlertCenter::shared().visible();
    })) << driver.screen();
    driver.settle();
    // The refused one's row and node are gone, and the person is told.
    EXPECT_FALSE(fake->node("/user1/Laptop/C/Zeta"));
    EXPECT_FALSE(KFS::getFile(remote("/user1/Laptop/C/Zeta"), *ctx));
    // Zeta's row went and Alpha's stayed: Documents, Music and Alpha.
    EXPECT_EQ(first->tableView()->numberOfRows(0), 3);
    EXPECT_EQ(overlays(), 0u);
    ASSERT_TRUE(ui::AlertCenter::shared().visible());
    // rfind() with position 0 tests how the text begins and leaves the service's own part of the
    // message open.
    EXPECT_EQ(ui::AlertCenter::shared().visible()->alertMessage().rfind("An error occurred: ", 0), 0u);
}

// A create answered once the person has gone on: the row of a refused folder goes and
// its overlay with it, but nothing is said or opened over what the person is on; the
// same create, tried again, works.
TEST_F(FolderPickerTest, ALateCreateReplyShowsNothingOnceThePersonHasGoneOn) {
    // What the person does between the sending of the create and its reply.
    enum class Meanwhile { Cancelled, WentDeeper, PresentedOver, SignedOut };
    struct Case {
        const char* name;
        Meanwhile meanwhile;
        int status;
    };
    const Case cases[] = {
        {"refused after the choice was cancelled", Meanwhile::Cancelled, 500},
        {"made after the choice was cancelled", Meanwhile::Cancelled, 0},
        {"refused after going into another folder", Meanwhile::WentDeeper, 500},
        {"made after going into another folder", Meanwhile::WentDeeper, 0},
        {"refused under a screen presented over", Meanwhile::PresentedOver, 500},
        {"refused after a logout", Meanwhile::SignedOut, 500},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round has its own name, because the folders made in earlier rounds remain in the
        // service and would be refused as taken.
        const std::string name = "Late" + std::to_string(round++);
        const auto path = "/user1/Laptop/C/" + name;
        present(pickerOn("/user1/Laptop/C", kKindMountPoint));
        // Also waits until no post is running, so that nothing of the previous round mixes with
        // this one.
        ASSERT_TRUE(until([&] { return rows().size() >= 2 && KFTP::instance().runningPostRequests().empty(); }));
        // Kept for the overlay check at the end, when top() may be another screen or the choice
        // may be gone.
        auto picker = top();
        fakeservice::Fault held{.host = fakeservice::Host::Upload, .kind = "mkDir", .times = 1, .hold = true};
        // A status of 0 in the table means no refusal: the fault then just holds the request, and
        // the create succeeds on release.
        if (c.status) held.status = c.status;
        const int id = fake->addFault(held);
        ASSERT_TRUE(typeFolderName(name));
        ASSERT_TRUE(fake->waitForHeld(1, std::chrono::seconds(5)));
        std::shared_ptr<ui::ViewController> over;
        switch (c.meanwhile) {
            case Meanwhile::Cancelled:
                ASSERT_TRUE(driver.tap("Cancel"));
                break;
            case Meanwhile::WentDeeper:
                ASSERT_TRUE(tapRow("Music"));
                break;
            case Meanwhile::PresentedOver:
                over = std::make_shared<ui::ViewController>();
                choice->presentViewController(over, false);
                break;
            case Meanwhile::SignedOut:
                platform::AccountSession::endSignIn();
                break;
        }
        driver.settle();
        // Measured after the person has moved on and before the release, so a screen pushed by the
        // late reply would show as a difference.
        const auto depth = choice->viewControllers().size();
        fake->release();
        // An idle path is the sign that the reply has been dealt with; checking before that would
        // prove nothing.
        ASSERT_TRUE(until([&] { return KftpState::sharedManager().isIdle(remote(path)); })) << driver.screen();
        // Pumping and moving the clock on give a delayed alert or push its chance to appear, so
        // that its absence below means something.
        for (int i = 0; i < 5; ++i) platform::MainLoop::main().pump();
        clock->advance(std::chrono::seconds(3));
        driver.settle();
        fake->removeFault(id);
        EXPECT_FALSE(ui::AlertCenter::shared().visible()) << driver.screen();
        EXPECT_EQ(choice->viewControllers().size(), depth);
        for (auto& hud : ui::ProgressHUD::allHUDsForView(picker->tableView())) EXPECT_FALSE(hud->isShown());
        // Just a refused folder loses its node; one that was made keeps it, although nothing was
        // shown.
        if (c.status) {
            EXPECT_FALSE(KFS::getFile(remote(path), *ctx));
        }
        // The choice goes, with whatever is presented over it.
        host->dismissViewController(false);
        driver.settle();
        // The same create, tried again, moves into the folder it made.
        present(pickerOn("/user1/Laptop/C", kKindMountPoint));
        ASSERT_TRUE(until([&] { return rows().size() >= 2; }));
        // Another name, because in the rounds where the create went through the first one now
        // exists.
        const std::string again = name + "b";
        ASSERT_TRUE(typeFolderName(again));
        ASSERT_TRUE(until([&] { return choice->viewControllers().size() == 2; })) << driver.screen();
        EXPECT_EQ(top()->file->remotePath(), remote("/user1/Laptop/C/" + again));
        host->dismissViewController(false);
        driver.settle();
    }
}

TEST_F(FolderPickerTest, AFailedCreateRemovesTheRowAndTheNodeAndStays) {
    // Starts in an empty folder, so that removing the failed row must bring "No folders" back.
    present(pickerOn("/user1/Laptop/C/Documents/Old", kKindFolder));
    ASSERT_TRUE(until([&] { return noFolders(); }));
    fake->addFault({.host = fakeservice::Host::Upload, .kind = "mkDir", .status = 500});
    ASSERT_TRUE(typeFolderName("New"));
    ASSERT_TRUE(until([&] { return driver.shows("An error occurred:"); })) << driver.screen();
    ASSERT_TRUE(driver.answerAlert("Ok"));
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(noFolders());
    EXPECT_FALSE(KFS::getFile(remote("/user1/Laptop/C/Documents/Old/New"), *ctx));
    EXPECT_EQ(choice->viewControllers().size(), 1u);
    // A failed create does not end the choice, so the delegate hears nothing.
    EXPECT_TRUE(recorder->calls.empty());
}

TEST_F(FolderPickerTest, UploadHereDismissesFirstAndCancelReportsFirst) {
    present(pickerOn("/user1/Laptop/C", kKindMountPoint));
    // Tapped without waiting for the listing: the choice concerns the folder on display and needs
    // none of its rows.
    ASSERT_TRUE(driver.tap("Upload here"));
    ASSERT_EQ(recorder->calls.size(), 1u);
    EXPECT_EQ(recorder->calls[0].url, kFileUrl);
    EXPECT_EQ(recorder->calls[0].path, remote("/user1/Laptop/C"));
    EXPECT_FALSE(recorder->calls[0].cancelled);
    // The order differs between the two ends: here the dismissal has begun when the delegate is
    // called, while for Cancel below the call comes first. A delegate that presents or dismisses
    // screens depends on this.
    EXPECT_TRUE(recorder->calls[0].dismissing);
    EXPECT_FALSE(host->presentedViewController());

    present(pickerOn("/user1/Laptop/C", kKindMountPoint));
    ASSERT_TRUE(driver.tap("Cancel"));
    ASSERT_EQ(recorder->calls.size(), 2u);
    EXPECT_FALSE(recorder->calls[1].path);
    EXPECT_TRUE(recorder->calls[1].cancelled);
    EXPECT_FALSE(recorder->calls[1].dismissing);
    EXPECT_FALSE(host->presentedViewController());
}

TEST_F(FolderPickerTest, ChooserShowsTheSpecialFoldersThenTheDevicesAndCancelsOnce) {
    fake->addDevice("/user1/Office PC", "PC");
    // The account root's listing brings the devices into the store.
    struct Sink : KFTPRequestReceiver {
        bool done = false;
        void receiveFile(const File::Ptr&, const platform::OptError&) override { done = true; }
    };
    auto sink = std::make_shared<Sink>();
    // The device was added to the service alone; the chooser shows devices from the store, so it
    // is opened after this listing has arrived.
    KFTP::instance().GETUser("user1", sink);
    ASSERT_TRUE(until([&] { return sink->done; }));

    present(ChoseFolderViewControllerWrapper::initWithUrl(kFileUrl, recorder, ctx));
    // The three special folders come first, then the devices, under the two headings checked next.
    EXPECT_EQ(rows(), (std::vector<std::string>{"Shared folders", "Sync folder", "Archive", "Laptop", "Office PC"}));
    EXPECT_TRUE(driver.shows("Special folders"));
    EXPECT_TRUE(driver.shows("Your computers"));
    // The chooser is not a folder itself, so it has no create or upload buttons to show.
    EXPECT_TRUE(choice->toolbar.hidden);

    // Cancel deep down ends the whole choice with one call.
    ASSERT_TRUE(tapRow("Laptop"));
    ASSERT_TRUE(until([&] { return rows() == std::vector<std::string>{"C"}; })) << driver.screen();
    ASSERT_TRUE(tapRow("C"));
    ASSERT_TRUE(until([&] { return driver.shows("Music"); }));
    ASSERT_TRUE(driver.tap("Cancel"));
    // Three screens are open by now, the chooser, Laptop and C, and cancelling still gives one
    // call and not one per screen.
    ASSERT_EQ(recorder->calls.size(), 1u);
    EXPECT_TRUE(recorder->calls[0].cancelled);
    EXPECT_FALSE(host->presentedViewController());
}

TEST_F(FolderPickerTest, SharedFolderPickerFetchesAMissingNodeOnceAndReportsTheChoice) {
    ASSERT_TRUE(fake->addAccount("alice", "pw"));
    ASSERT_TRUE(fake->addFolder("/alice/Mac/Pics/2025"));
    ASSERT_FALSE(fake->shareFolder("/alice/Mac/Pics", {"user1"}, "Pics").empty());
    // The store gets the shared folder's entry but no file node for its path, so choosing it means
    // fetching that node first.
    auto folder = ctx->insert<SharedFolder>();
    folder->setPath("/alice/Mac/Pics");
    folder->setTitle("Pics");
    folder->setOwner("alice");
    ASSERT_TRUE(ctx->save());

    // Another screen is already fetching the folder: the picker's request is dropped,
    // and the end of the other one answers it.
    int held = fake->addFault({.host = fakeservice::Host::FileSystem, .path = "/kfs/alice/Mac/Pics", .hold = true});
    struct Sink : KFTPRequestReceiver {
        void receiveFile(const File::Ptr&, const platform::OptError&) override {}
    };
    // This receiver ignores the answer; the request is there to keep the path busy while the
    // picker asks for it too.
    KFTP::instance().GETPath(remote("/alice/Mac/Pics"), std::make_shared<Sink>());
    ASSERT_TRUE(fake->waitForHeld(1, std::chrono::seconds(5)));

    present(ChoseFolderViewControllerWrapper::initWithUrl(kFileUrl, recorder, ctx));
    ASSERT_TRUE(driver.tap("Shared folders"));
    ASSERT_TRUE(driver.shows("Choose destination folder")) << driver.screen();
    ASSERT_TRUE(driver.tap("Pics"));
    // The overlay shows although the picker's own request was dropped, since it is waiting for the
    // other one.
    EXPECT_FALSE(ui::ProgressHUD::allHUDsForView(choice->topViewController()->view()).empty());
    fake->removeFault(held);
    fake->release();
    // The chooser, the list of shared folders and the pushed folder picker.
    ASSERT_TRUE(until([&] { return choice->viewControllers().size() == 3; })) << driver.screen();
    ASSERT_TRUE(until([&] { return driver.shows("2025"); }));
    // The picker sent no fetch of its own while the other one ran: once the pushed
    // folder picker's own listing has been answered, the service saw that fetch and
    // that listing.
    ASSERT_TRUE(until(
        [&] { return requestsFor("/alice/Mac/Pics") >= 2 && !KFTP::instance().isListing(remote("/alice/Mac/Pics")); }));
    driver.settle();
    EXPECT_EQ(requestsFor("/alice/Mac/Pics"), 2u);
    ASSERT_TRUE(driver.tap("2025"));
    ASSERT_TRUE(until([&] { return driver.shows("Upload here"); }));
    ASSERT_TRUE(driver.tap("Upload here"));
    ASSERT_EQ(recorder->calls.size(), 1u);
    // The path stays in the owner's tree, under alice, and not under the signed-in user.
    EXPECT_EQ(recorder->calls[0].path, remote("/alice/Mac/Pics/2025"));
    EXPECT_FALSE(recorder->calls[0].cancelled);
}

// The listing of a shared folder answered under a screen presented over the choice, or
// once the person cancelled it: no picker is pushed, and its overlay is gone.
TEST_F(FolderPickerTest, ALateSharedFolderListingPushesNothing) {
    ASSERT_TRUE(fake->addAccount("alice", "pw"));
    ASSERT_TRUE(fake->addFolder("/alice/Mac/Pics/2025"));
    ASSERT_FALSE(fake->shareFolder("/alice/Mac/Pics", {"user1"}, "Pics").empty());
    auto folder = ctx->insert<SharedFolder>();
    folder->setPath("/alice/Mac/Pics");
    folder->setTitle("Pics");
    folder->setOwner("alice");
    ASSERT_TRUE(ctx->save());
    for (bool cancelled : {false, true}) {
        SCOPED_TRACE(cancelled ? "choice cancelled" : "a screen presented over");
        present(ChoseFolderViewControllerWrapper::initWithUrl(kFileUrl, recorder, ctx));
        ASSERT_TRUE(driver.tap("Shared folders"));
        // Kept because the overlay to check belongs to this screen, and after a cancel the choice
        // no longer shows it.
        auto shared = choice->topViewController();
        // Used up by one request, so it holds this fetch and not that of the next round.
        const int held = fake->addFault(
            {.host = fakeservice::Host::FileSystem, .path = "/kfs/alice/Mac/Pics", .times = 1, .hold = true});
        ASSERT_TRUE(driver.tap("Pics"));
        ASSERT_TRUE(fake->waitForHeld(1, std::chrono::seconds(5)));
        if (cancelled)
            ASSERT_TRUE(driver.tap("Cancel"));
        else
            choice->presentViewController(std::make_shared<ui::ViewController>(), false);
        driver.settle();
        // Taken after the change of screen, so that a picker pushed by the late listing would
        // raise it.
        const auto depth = choice->viewControllers().size();
        fake->release();
        // Once the path is no longer being listed the answer has come in, and the checks below no
        // longer pass merely by being early.
        ASSERT_TRUE(until([&] { return !KFTP::instance().isListing(remote("/alice/Mac/Pics")); }));
        driver.settle();
        fake->removeFault(held);
        EXPECT_EQ(choice->viewControllers().size(), depth);
        for (auto& hud : ui::ProgressHUD::allHUDsForView(shared->view())) EXPECT_FALSE(hud->isShown());
        // Closes the choice together with the screen presented over it, so that the next round
        // starts from `host` alone.
        host->dismissViewController(false);
        driver.settle();
    }
}

}  // namespace
