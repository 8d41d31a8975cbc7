// Every action a list screen starts ends once for the person, whatever ends it, against
// the fake service through the UI driver: with its reply held across a menu logout, a
// forced logout or another user's sign-in, the screen is left usable (no overlay, the
// list scrolls, the device may sleep again) and the same action works again; with the
// person gone to another screen, a delete of the row asked, or the file deleted on
// another device, nothing opens or is sent where it should not, and the person reads
// "The file has been deleted" where the service says the file is gone.
#include <gtest/gtest.h>

#include "client/KFTP.h"
#include "client/KftpState.h"
#include "files/KFileDownloadCache.h"
#include "files/KFileDownloader.h"
#include "files/Search.h"
#include "platform/AccountSession.h"
#include "platform/Http.h"
#include "platform/ui/Alerts.h"
#include "platform/ui/Content.h"
#include "platform/ui/Media.h"
#include "platform/ui/Modals.h"
#include "support/ScreenFixture.h"
#include "viewcontrollers/CellAction.h"
#include "viewcontrollers/KSharedFoldersViewController.h"
#include "viewcontrollers/ListScreenFixture.h"

using namespace kavlo;
using namespace std::chrono_literals;
using fakeservice::Host;

namespace {

const std::string kMount = "/user1/Laptop/C";

// The list fixture, and a wait until every reply of the screen has been taken.
class EndsFixture : public listtest::ListScreenTest {
protected:
    // Waits until nothing of the screen's is on the wire or on its way to the main loop.
    void quiet() {
        until([] { return platform::HttpActivity::inFlight() == 0; });
        for (int i = 0; i < 10; ++i) platform::MainLoop::main().pump();
        // Lets overlays' shortest showing times and hide animations pass.
        clock->advance(3s);
        for (int i = 0; i < 5; ++i) platform::MainLoop::main().pump();
        driver.settle();
    }
};

class ActionEndsTest : public EndsFixture {
public:
    // The table's steps reach the fixture.
    using ListScreenTest::ctx;
    using ListScreenTest::driver;
    using ListScreenTest::fake;
    using ListScreenTest::nav;
    using ListScreenTest::remote;
    using ListScreenTest::until;

protected:
    void SetUp() override {
        ListScreenTest::SetUp();
        testsupport::resetUiLayer();
        KFileDownloadCache::Load(ctx);
        ui::MailComposeViewController::setCanSendMail(true);
        for (auto name : {"report.txt", "other.txt", "third.txt"})
            ASSERT_FALSE(fake->addFile(kMount + "/" + name, {std::string("text of ") + name}).empty());
        ASSERT_FALSE(fake->addFile(kMount + "/song.mp3", {"music", "audio/mpeg"}).empty());
        for (auto name : {"Plain", "Plain2"}) ASSERT_TRUE(fake->addFolder(kMount + "/" + name));
        ASSERT_TRUE(fake->addFolder(kMount + "/Team"));
        teamUuid = fake->shareFolder(kMount + "/Team", {}, "Team");
        ASSERT_FALSE(teamUuid.empty());
        for (auto name : {"old.txt", "old2.txt"}) {
            ASSERT_FALSE(fake->addFile(kMount + "/" + name, {name}).empty());
            ASSERT_TRUE(fake->trash(kMount + "/" + name));
        }
    }
    void TearDown() override {
        screen.reset();
        testsupport::resetUiLayer();
        ListScreenTest::TearDown();
    }

public:
    // The fake's tree as SetUp made it: a round may have deleted, restored or shared.
    void restoreTree() {
        for (auto name : {"report.txt", "other.txt", "third.txt", "song.mp3", "old.txt", "old2.txt"}) {
            const auto path = kMount + "/" + name;
            auto node = fake->node(path);
            if (!node) {
                const bool song = std::string(name) == "song.mp3";
                ASSERT_FALSE(fake->addFile(path, song ? fakeservice::FileSpec{"music", "audio/mpeg"}
                                                      : fakeservice::FileSpec{std::string("text of ") + name})
                                 .empty());
                node = fake->node(path);
            }
            const bool trashed = std::string(name).rfind("old", 0) == 0;
            if (node->inTrash && !trashed) {
                ASSERT_TRUE(fake->restore(path));
            }
            if (!node->inTrash && trashed) {
                ASSERT_TRUE(fake->trash(path));
            }
        }
        for (auto name : {"New", "New2"})
            if (fake->node(kMount + "/" + name)) fake->remove(kMount + "/" + name);
        for (auto name : {"Plain", "Plain2", "Team"}) {
            const auto path = kMount + "/" + name;
            auto node = fake->node(path);
            if (node && node->inTrash) {
                ASSERT_TRUE(fake->restore(path));
            }
            if (!node) {
                ASSERT_TRUE(fake->addFolder(path));
            }
        }
    }
    // The mount point's screen, listed from the fake, with the two files of its Trash
    // shown as rows too (so that they can be restored from here).
    void showMount() {
        restoreTree();
        auto mount = row(kMount, kKindMountPoint);
        mount->setFileName("C");
        screen = RootViewController::initWithFile(mount, ctx, false);
        show(screen);
        // Listed again: the row may hold the children of an earlier round.
        screen->getUpdate();
        ASSERT_TRUE(until([&] {
            return screen->Root && child("report.txt") && child("other.txt") && child("third.txt") &&
                   child("song.mp3") && child("Plain") && child("Team") && !child("New2");
        })) << driver.screen();
        child("Team")->setSharedState(teamUuid);
        for (auto name : {"old.txt", "old2.txt"}) addTrashedRow(name);
    }
    // Waits until no listing of the screen's folder is asked or under way: one its
    // return to display asks is taken only once its reply has been read on the main
    // loop, some time after the request has left the wire, and it takes away the Trash
    // rows added by hand before it.
    void awaitListing() {
        ASSERT_TRUE(until([&] {
            return !screen || !screen->Root || !KFTP::instance().isListing(screen->Root->remotePath());
        })) << driver.screen();
    }
    // A file of the Trash as a row of the screen (a listing takes such rows away).
    void addTrashedRow(const std::string& name) {
        auto f = row(kMount + "/" + name, kKindFile);
        f->setFileName(name);
        f->setDeleted(true);
        screen->Root->addChild(f);
        SaveShit(*ctx);
        screen->tableView()->reloadData();
        driver.settle();
    }
    File::Ptr child(const std::string& name) {
        if (!screen || !screen->Root) return nullptr;
        for (auto& c : screen->Root->get(File::kChildren))
            if (c && c->fileName() == name) return c;
        return nullptr;
    }
    std::shared_ptr<FileCell> cellOf(const std::string& name) {
        driver.settle();
        auto file = child(name);
        auto p = file ? screen->create_index(*file) : std::nullopt;
        if (!p) return nullptr;
        screen->tableView()->scrollToRow(*p, ui::ScrollPosition::Middle, false);
        driver.settle();
        return std::dynamic_pointer_cast<FileCell>(screen->tableView()->cellForRow(*p));
    }
    void act(std::int64_t action, const std::string& name) {
        auto cell = cellOf(name);
        ASSERT_TRUE(cell) << name << "\n" << driver.screen();
        screen->buttonClicked(action, *cell);
        driver.settle();
    }
    void deleteRow(const std::string& name) {
        act(kActionDeleteToTrash, name);
        ASSERT_TRUE(driver.answerAlert("Delete")) << driver.lastError() << driver.screen();
    }
    std::size_t count(Host host, const std::string& kind) const {
        std::size_t n = 0;
        for (auto& r : fake->requests(host))
            if (r.kind == kind) ++n;
        return n;
    }
    std::string alertText() const {
        auto a = ui::AlertCenter::shared().visible();
        return a ? a->alertTitle() + " / " + a->alertMessage() : std::string();
    }
    bool previewShown() const {
        auto d = ui::DocumentInteractionController::current();
        return d && d->isPreviewing();
    }
    bool somethingOpened() const { return nav->presentedViewController() || nav->viewControllers().size() > 1; }
    // The screen as the person finds it: no overlay, the list scrolls, the device may
    // sleep, nothing shown over it.
    void expectUsable() {
        EXPECT_TRUE(ui::ProgressHUD::allHUDsForView(screen->tableView()).empty()) << driver.screen();
        EXPECT_FALSE(driver.shows("((")) << driver.screen();
        EXPECT_TRUE(screen->tableView()->scrollEnabled);
        EXPECT_FALSE(ui::AppUI::shared().idleTimerDisabled);
        EXPECT_EQ(alertText(), "");
        EXPECT_FALSE(somethingOpened()) << driver.screen();
        EXPECT_EQ(screen->openings()->pending(), 0u);
    }

    std::shared_ptr<RootViewController> screen;
    std::string teamUuid;
};

// One action of the list screen: the reply that is held, how it starts on a row, what it
// shows once it has worked, and how that is closed again.
struct Action {
    const char* name;
    fakeservice::Fault held;
    const char* row;
    const char* again;  // the row of the second try
    std::function<void(ActionEndsTest&, const std::string&)> start;
    std::function<bool(ActionEndsTest&, const std::string&)> worked;
    std::function<void(ActionEndsTest&)> close;
};

std::vector<Action> actions() {
    auto tapRow = [](ActionEndsTest& t, const std::string& name) { ASSERT_TRUE(t.driver.tap(name)); };
    auto rowAction = [](std::int64_t action) {
        return [action](ActionEndsTest& t, const std::string& name) { t.act(action, name); };
    };
    auto pagePushed = [](ActionEndsTest& t, const std::string&) { return t.nav->viewControllers().size() == 2; };
    auto pop = [](ActionEndsTest& t) {
        t.nav->popViewController(false);
        t.driver.settle();
    };
    auto nothing = [](ActionEndsTest&) {};
    auto rowGone = [](ActionEndsTest& t, const std::string& name) { return !t.child(name); };
    return {
        {"preview",
         {.host = Host::Download, .kind = "bin"},
         "report.txt",
         "report.txt",
         tapRow,
         [](ActionEndsTest& t, const std::string&) { return t.previewShown(); },
         [](ActionEndsTest& t) {
             ui::DocumentInteractionController::current()->endPreview();
             t.driver.settle();
         }},
        {"stream",
         {.host = Host::Web, .kind = "createToken"},
         "song.mp3",
         "song.mp3",
         tapRow,
         [](ActionEndsTest& t, const std::string&) {
             return t.screen->streamPlayerController &&
                    t.nav->presentedViewController() == t.screen->streamPlayerController;
         },
         [](ActionEndsTest& t) {
             t.screen->streamPlayer->finish(2);
             t.driver.settle();
         }},
        {"public link and mail",
         {.host = Host::FileSystem, .kind = "enableShare"},
         "report.txt",
         "report.txt",
         rowAction(kActionPublicLink),
         [](ActionEndsTest& t, const std::string&) {
             return std::dynamic_pointer_cast<ui::MailComposeViewController>(t.nav->presentedViewController()) !=
                    nullptr;
         },
         [](ActionEndsTest& t) {
             ASSERT_TRUE(t.driver.tap("Cancel"));
             t.until([&] { return !t.nav->presentedViewController(); });
         }},
        {"share folder, its token",
         {.host = Host::Web, .kind = "createToken"},
         "Plain",
         "Plain",
         rowAction(kActionShareFolder),
         pagePushed,
         pop},
        {"share folder, its POST",
         {.host = Host::Web, .kind = "initFolderShare"},
         "Plain",
         "Plain2",
         rowAction(kActionShareFolder),
         pagePushed,
         pop},
        {"shared-folder options",
         {.host = Host::Web, .kind = "createToken"},
         "Team",
         "Team",
         rowAction(kActionSharedFolderOptions),
         pagePushed,
         pop},
        {"copy",
         {.host = Host::Download, .kind = "bin"},
         "other.txt",
         "other.txt",
         rowAction(kActionCopyToPasteboard),
         [](ActionEndsTest& t, const std::string&) { return t.driver.shows("Copied!"); },
         nothing},
        {"search",
         {.host = Host::FileSystem, .kind = "search"},
         "report",
         "report",
         [](ActionEndsTest& t, const std::string& query) {
             t.screen->searchBar->performSearch(Search::GetExact(query, t.ctx));
             t.driver.settle();
         },
         pagePushed,
         pop},
        {"create folder",
         {.host = Host::Upload, .kind = "mkDir"},
         "New",
         "New2",
         [](ActionEndsTest& t, const std::string& name) {
             t.screen->createFolderNamed(name);
             t.driver.settle();
         },
         [](ActionEndsTest& t, const std::string& name) {
             return t.fake->node(kMount + "/" + name) && t.child(name) &&
                    KftpState::sharedManager().isIdle(t.remote(kMount + "/" + name));
         },
         nothing},
        {"delete",
         {.host = Host::Upload, .kind = "dl"},
         "other.txt",
         "third.txt",
         [](ActionEndsTest& t, const std::string& name) { t.deleteRow(name); },
         rowGone,
         nothing},
        {"restore",
         {.host = Host::Upload, .kind = "rs"},
         "old.txt",
         "old2.txt",
         rowAction(kActionRestore),
         [](ActionEndsTest& t, const std::string& name) {
             auto node = t.fake->node(kMount + "/" + name);
             return node && !node->inTrash && !t.child(name);
         },
         nothing},
    };
}

struct SessionEnd {
    const char* name;
    void (*end)();
};

constexpr SessionEnd kEnds[] = {
    {"a menu logout", [] { platform::AccountSession::endSignIn(); }},
    {"a forced logout or another user's sign-in", [] { platform::AccountSession::end(); }},
};

}  // namespace

// Every action with its reply held: its sign-in ends (the reply comes after), and the
// screen is left usable; the same action, tried again in the next sign-in, works.
TEST_F(ActionEndsTest, AnActionWhoseSignInEndedLeavesTheScreenUsableAndWorksAgain) {
    for (const auto& end : kEnds) {
        for (const auto& a : actions()) {
            SCOPED_TRACE(std::string(a.name) + " across " + end.name);
            // Each file is downloaded anew, not opened from the cache of the last round.
            KFileDownloadCache::instance()->resetCache();
            showMount();
            auto held = a.held;
            held.times = 1;
            held.hold = true;
            const int id = fake->addFault(held);
            a.start(*this, a.row);
            ASSERT_TRUE(until([&] { return fake->heldCount() >= 1; })) << driver.screen();
            driver.settle();
            end.end();
            fake->release();
            quiet();
            fake->removeFault(id);
            expectUsable();

            a.start(*this, a.again);
            ASSERT_TRUE(until([&] { return a.worked(*this, a.again); })) << driver.screen();
            a.close(*this);
            quiet();
            expectUsable();
        }
    }
}

namespace {

// The row actions that open something, for the second table.
struct Opener {
    const char* name;
    fakeservice::Fault held;
    const char* row;
    std::int64_t action;  // 0: a tap on the row
    Host sentHost;        // what must not be sent for a row whose delete was asked
    const char* sentKind;
};

constexpr Opener kOpeners[] = {
    {"preview", {.host = Host::Download, .kind = "bin"}, "report.txt", 0, Host::Download, "none"},
    {"stream", {.host = Host::Web, .kind = "createToken"}, "song.mp3", 0, Host::Download, "none"},
    {"public link",
     {.host = Host::FileSystem, .kind = "enableShare"},
     "report.txt",
     kActionPublicLink,
     Host::Web,
     "none"},
    {"share folder",
     {.host = Host::Web, .kind = "createToken"},
     "Plain",
     kActionShareFolder,
     Host::Web,
     "initFolderShare"},
    {"shared-folder options",
     {.host = Host::Web, .kind = "createToken"},
     "Team",
     kActionSharedFolderOptions,
     Host::Web,
     "none"},
    {"copy", {.host = Host::Download, .kind = "bin"}, "other.txt", kActionCopyToPasteboard, Host::Web, "none"},
};

enum class Meanwhile { MovedAway, DeletedHere, DeleteHeld };

}  // namespace

// Each action with its reply held while the person goes to another screen, or deletes
// the row (the delete answered, or still held): nothing opens, is sent or is said for
// it, and no overlay stays.
TEST_F(ActionEndsTest, ALateReplyOpensNothingOnAnotherScreenOrForARowBeingDeleted) {
    for (auto meanwhile : {Meanwhile::MovedAway, Meanwhile::DeletedHere, Meanwhile::DeleteHeld}) {
        for (const auto& o : kOpeners) {
            SCOPED_TRACE(std::string(o.name) + (meanwhile == Meanwhile::MovedAway     ? " / moved away"
                                                : meanwhile == Meanwhile::DeletedHere ? " / deleted here"
                                                                                      : " / delete held"));
            KFileDownloadCache::instance()->resetCache();
            showMount();
            auto held = o.held;
            held.times = 1;
            held.hold = true;
            const int id = fake->addFault(held);
            if (o.action)
                act(o.action, o.row);
            else
                ASSERT_TRUE(driver.tap(o.row));
            ASSERT_TRUE(until([&] { return fake->heldCount() >= 1; })) << driver.screen();
            driver.settle();
            std::shared_ptr<ui::ViewController> elsewhere;
            int deleteHold = -1;
            switch (meanwhile) {
                case Meanwhile::MovedAway:
                    elsewhere = std::make_shared<ui::ViewController>();
                    nav->pushViewController(elsewhere, false);
                    driver.settle();
                    break;
                case Meanwhile::DeletedHere:
                    deleteRow(o.row);
                    ASSERT_TRUE(until([&] { return !child(o.row); })) << driver.screen();
                    break;
                case Meanwhile::DeleteHeld:
                    deleteHold = fake->addFault({.host = Host::Upload, .times = 1, .hold = true});
                    deleteRow(o.row);
                    ASSERT_TRUE(until([&] { return fake->heldCount() >= 2; })) << driver.screen();
                    // The action's overlay went when the delete was asked (once its shortest
                    // showing time has passed); the delete's own stays.
                    clock->advance(2s);
                    for (int i = 0; i < 5; ++i) platform::MainLoop::main().pump();
                    driver.settle();
                    EXPECT_TRUE(driver.shows("Deleting...")) << driver.screen();
                    EXPECT_FALSE(driver.shows("Tap to cancel")) << driver.screen();
                    EXPECT_FALSE(driver.shows("Preparing link...")) << driver.screen();
                    EXPECT_FALSE(driver.shows("Sharing..")) << driver.screen();
                    break;
            }
            const auto sentBefore = count(o.sentHost, o.sentKind);
            fake->release();
            quiet();
            fake->removeFault(id);
            if (deleteHold >= 0) fake->removeFault(deleteHold);
            if (meanwhile == Meanwhile::MovedAway) {
                EXPECT_EQ(nav->topViewController(), elsewhere);
                EXPECT_FALSE(nav->presentedViewController());
                nav->popViewController(false);
                driver.settle();
            } else {
                EXPECT_FALSE(child(o.row)) << driver.screen();
            }
            EXPECT_EQ(count(o.sentHost, o.sentKind), sentBefore);
            EXPECT_FALSE(previewShown());
            expectUsable();
        }
    }
}

// The file or folder of an action was deleted on another device: the service's "not
// found" is said as "The file has been deleted", never as the request's own text, the
// folder is listed again and the row goes.
TEST_F(ActionEndsTest, AnActionOnAFileDeletedOnAnotherDeviceSaysSoAndTheRowGoes) {
    struct Case {
        const char* name;
        const char* row;
        std::int64_t action;
        bool forGood;  // deleted for good, else to the Trash
        const char* title;
    };
    const Case cases[] = {
        {"open a file deleted for good", "report.txt", 0, true, "Error downloading file"},
        {"public link, file in the Trash", "report.txt", kActionPublicLink, false, "Unable to send link"},
        {"public link, file deleted for good", "other.txt", kActionPublicLink, true, "Unable to send link"},
        {"share folder, folder in the Trash", "Plain", kActionShareFolder, false, "Unable to share folder"},
        {"copy a file deleted for good", "third.txt", kActionCopyToPasteboard, true, "Error downloading file"},
        {"delete a file deleted for good", "other.txt", kActionDeleteToTrash, true, "Unable to delete file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(fake->addFile(kMount + "/report.txt", {"text of report.txt"}).empty());
        ASSERT_FALSE(fake->addFile(kMount + "/other.txt", {"text of other.txt"}).empty());
        ASSERT_FALSE(fake->addFile(kMount + "/third.txt", {"text of third.txt"}).empty());
        ASSERT_TRUE(fake->addFolder(kMount + "/Plain"));
        showMount();
        ASSERT_TRUE(child(c.row));
        ASSERT_TRUE(c.forGood ? fake->remove(kMount + "/" + c.row) : fake->trash(kMount + "/" + c.row));
        const auto listings = count(Host::FileSystem, "mountpoint");
        if (c.action == kActionDeleteToTrash)
            deleteRow(c.row);
        else if (c.action)
            act(c.action, c.row);
        else
            ASSERT_TRUE(driver.tap(c.row));
        ASSERT_TRUE(until([&] { return ui::AlertCenter::shared().visible() != nullptr; })) << driver.screen();
        EXPECT_EQ(alertText(), std::string(c.title) + " / The file has been deleted");
        EXPECT_FALSE(driver.shows("Invalid response")) << driver.screen();
        ASSERT_TRUE(driver.answerAlert("Ok"));
        ASSERT_TRUE(until([&] { return !child(c.row); })) << driver.screen();
        EXPECT_GT(count(Host::FileSystem, "mountpoint"), listings);
        quiet();
        expectUsable();
    }
}

namespace {

class SharedFoldersEndsTest : public EndsFixture {
protected:
    void SetUp() override {
        ListScreenTest::SetUp();
        testsupport::resetUiLayer();
        ASSERT_TRUE(fake->addAccount("bob", "pw"));
    }
    // A folder of this user shared with bob.
    void shared(const std::string& name) {
        ASSERT_TRUE(fake->addFolder("/user1/Laptop/" + name));
        ASSERT_FALSE(fake->shareFolder("/user1/Laptop/" + name, {"bob"}, name).empty());
    }
    void TearDown() override {
        screen.reset();
        testsupport::resetUiLayer();
        ListScreenTest::TearDown();
    }
    void open(const std::string& first, const std::string& second) {
        screen = KSharedFoldersViewController::initWithNibName(ctx);
        nav = KavloNavController::initWithRootVC(
            screen, [] {}, false);
        window->setRootViewController(nav);
        driver.settle();
        ASSERT_TRUE(until([&] { return driver.shows(first) && driver.shows(second); })) << driver.screen();
    }
    void expectUsable() {
        EXPECT_TRUE(ui::ProgressHUD::allHUDsForView(screen->tableView()).empty()) << driver.screen();
        EXPECT_TRUE(screen->deletingFolders.empty());
        EXPECT_FALSE(ui::AlertCenter::shared().visible());
        EXPECT_EQ(nav->viewControllers().size(), 1u);
        EXPECT_EQ(screen->openings()->pending(), 0u);
    }

    std::shared_ptr<KSharedFoldersViewController> screen;
};

}  // namespace

// The shared-folders screen outlives a logout: its delete or leave and its options page,
// held across the end of their sign-in, leave no "Deleting..." or "Loading..." and no
// folder marked as being deleted, and work again.
TEST_F(SharedFoldersEndsTest, ItsActionsEndWithTheirSignInAndWorkAgain) {
    struct Case {
        const char* name;
        fakeservice::Fault held;
        const char* first;
        const char* again;
        const char* button;
        bool confirm;
    };
    const Case cases[] = {
        {"delete or leave", {.host = Host::Upload, .kind = "dlDir"}, "Docs", "Pics", "Soft delete", true},
        {"options", {.host = Host::Web, .kind = "createToken"}, "Music", "Music", "Shared options", false},
    };
    int round = 0;
    for (const auto& end : kEnds) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " across " + end.name);
            // Folders of their own for each round: a delete of an earlier one may have
            // reached the service.
            const auto n = std::to_string(round++);
            const std::string first = c.first + n;
            const std::string again = c.again + n;
            shared(first);
            if (again != first) shared(again);
            open(first, again);
            auto start = [&](const std::string& name) {
                ASSERT_TRUE(driver.swipe(name, ui::SwipeDirection::Right)) << driver.lastError() << driver.screen();
                ASSERT_TRUE(driver.tap(c.button)) << driver.lastError();
                if (c.confirm) {
                    ASSERT_TRUE(driver.answerAlert("Delete"));
                }
                driver.settle();
            };
            auto held = c.held;
            held.times = 1;
            held.hold = true;
            const int id = fake->addFault(held);
            start(first);
            ASSERT_TRUE(until([&] { return fake->heldCount() >= 1; })) << driver.screen();
            driver.settle();
            EXPECT_FALSE(ui::ProgressHUD::allHUDsForView(screen->tableView()).empty());
            end.end();
            fake->release();
            quiet();
            fake->removeFault(id);
            expectUsable();

            start(again);
            if (c.confirm) {
                ASSERT_TRUE(until([&] { return !driver.shows(again); })) << driver.screen();
            } else {
                ASSERT_TRUE(until([&] { return nav->viewControllers().size() == 2; })) << driver.screen();
                nav->popViewController(false);
            }
            quiet();
            expectUsable();
        }
    }
}

// A search whose reply comes after the person moved to another section: neither the
// results screen nor "No files found" shows, over the new section or on the one left,
// and the search's overlay is gone when the person comes back.
TEST_F(ActionEndsTest, ALateSearchReplyShowsNothingOverTheSectionMovedTo) {
    for (const char* query : {"report", "nothing-matches"}) {
        SCOPED_TRACE(query);
        showMount();
        const int id = fake->addFault({.host = Host::FileSystem, .kind = "search", .times = 1, .hold = true});
        screen->searchBar->performSearch(Search::GetExact(query, ctx));
        ASSERT_TRUE(until([&] { return fake->heldCount() >= 1; })) << driver.screen();
        EXPECT_TRUE(driver.shows("Cancel search")) << driver.screen();
        auto section = std::make_shared<ui::ViewController>();
        window->setRootViewController(section);
        driver.settle();
        fake->release();
        quiet();
        fake->removeFault(id);
        EXPECT_EQ(alertText(), "");
        EXPECT_FALSE(section->presentedViewController());
        EXPECT_EQ(nav->viewControllers().size(), 1u);
        window->setRootViewController(nav);
        driver.settle();
        quiet();
        EXPECT_FALSE(driver.shows("Cancel search")) << driver.screen();
        expectUsable();
    }
}

namespace {

// Where the person is when a held reply comes.
enum class Away { OtherScreen, OtherSection, PresentedOver, SignedOut };

constexpr std::pair<Away, const char*> kAways[] = {
    {Away::OtherScreen, "another screen"},
    {Away::OtherSection, "another section"},
    {Away::PresentedOver, "a screen presented over"},
    {Away::SignedOut, "signed out"},
};

}  // namespace

// The steps a list screen takes after a reply are part of that reply: a create-folder
// answered for a name in the Trash asks "Restore folder?", and a restore inside a deleted
// folder goes back to the root, only while the screen is on display. Held while the
// person is elsewhere, the late reply asks nothing and moves no screen; back, the same
// action works.
TEST_F(ActionEndsTest, ALateReplyAsksNothingAndMovesNoScreen) {
    struct Site {
        const char* name;
        fakeservice::Fault held;
        const char* row;
        const char* again;
        std::function<void(ActionEndsTest&, const std::string&)> start;
        std::function<bool(ActionEndsTest&)> worked;
    };
    const Site sites[] = {
        {"create folder named as one in the Trash",
         {.host = Host::Upload, .kind = "mkDir"},
         "Binned",
         "Binned",
         [](ActionEndsTest& t, const std::string& name) {
             t.screen->createFolderNamed(name);
             t.driver.settle();
         },
         [](ActionEndsTest& t) {
             if (t.alertText().rfind("Restore folder? / ", 0) != 0) return false;
             EXPECT_TRUE(t.driver.answerAlert("No"));
             return true;
         }},
        {"restore inside a deleted folder",
         {.host = Host::Upload, .kind = "rs"},
         "old.txt",
         "old2.txt",
         [](ActionEndsTest& t, const std::string& name) {
             if (!t.child(name)) t.addTrashedRow(name);
             t.act(kActionRestore, name);
         },
         [](ActionEndsTest& t) { return t.nav->viewControllers().size() == 1; }},
    };
    for (const auto& [away, awayName] : kAways) {
        for (const auto& site : sites) {
            SCOPED_TRACE(std::string(site.name) + " / " + awayName);
            ASSERT_TRUE(fake->node(kMount + "/Binned") || fake->addFolder(kMount + "/Binned", true));
            showMount();
            // A screen under the folder's, for the way back to the root.
            auto base = std::make_shared<ui::ViewController>();
            nav->setViewControllers({base, screen});
            // Its listing of the new appearance first: it takes the Trash's rows away.
            awaitListing();
            quiet();
            for (auto name : {"old.txt", "old2.txt"})
                if (!child(name)) addTrashedRow(name);
            auto held = site.held;
            held.times = 1;
            held.hold = true;
            const int id = fake->addFault(held);
            site.start(*this, site.row);
            ASSERT_TRUE(until([&] { return fake->heldCount() >= 1; })) << driver.screen();
            std::shared_ptr<ui::ViewController> elsewhere = std::make_shared<ui::ViewController>();
            switch (away) {
                case Away::OtherScreen:
                    nav->pushViewController(elsewhere, false);
                    break;
                case Away::OtherSection:
                    window->setRootViewController(elsewhere);
                    break;
                case Away::PresentedOver:
                    nav->presentViewController(elsewhere, false);
                    break;
                case Away::SignedOut:
                    platform::AccountSession::endSignIn();
                    break;
            }
            driver.settle();
            const auto stack = nav->viewControllers();
            fake->release();
            quiet();
            fake->removeFault(id);
            EXPECT_EQ(alertText(), "");
            EXPECT_EQ(nav->viewControllers(), stack);
            EXPECT_FALSE(elsewhere->presentedViewController());
            EXPECT_TRUE(ui::ProgressHUD::allHUDsForView(screen->tableView()).empty()) << driver.screen();
            EXPECT_EQ(screen->openings()->pending(), 0u);
            // Back where the action was asked, it works.
            switch (away) {
                case Away::OtherScreen:
                    nav->popToViewController(screen, false);
                    break;
                case Away::OtherSection:
                    window->setRootViewController(nav);
                    break;
                case Away::PresentedOver:
                    nav->dismissViewController(false);
                    break;
                case Away::SignedOut:
                    break;
            }
            // The listing of the screen's return comes first.
            awaitListing();
            quiet();
            ASSERT_EQ(nav->topViewController(), screen);
            site.start(*this, site.again);
            ASSERT_TRUE(until([&] { return site.worked(*this); })) << driver.screen();
            quiet();
        }
    }
}

// A link or the options page of a row, waiting on the folder's screen, while the same row
// is deleted on another screen (the search results, the shared-folders section), its
// delete answered or still under way: back on the folder's screen, nothing is offered
// for it.
TEST_F(ActionEndsTest, ADeleteOnAnotherScreenEndsTheRowsActionsHere) {
    struct Case {
        const char* name;
        fakeservice::Fault held;
        const char* row;
        std::int64_t action;
        bool fromSharedFolders;  // else from the search results
    };
    const Case cases[] = {
        {"public link, deleted from the search results",
         {.host = Host::FileSystem, .kind = "enableShare"},
         "report.txt",
         kActionPublicLink,
         false},
        {"shared-folder options, deleted from the shared-folders section",
         {.host = Host::Web, .kind = "createToken"},
         "Team",
         kActionSharedFolderOptions,
         true},
    };
    for (bool deleteHeld : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (deleteHeld ? ", delete under way" : ", delete answered"));
            teamUuid = fake->shareFolder(kMount + "/Team", {}, "Team");
            showMount();
            std::shared_ptr<RootViewController> results;
            if (!c.fromSharedFolders) {
                // The search results, found before the action begins.
                screen->searchBar->performSearch(Search::GetExact("report", ctx));
                ASSERT_TRUE(until([&] { return nav->viewControllers().size() == 2; })) << driver.screen();
                results = std::dynamic_pointer_cast<RootViewController>(nav->topViewController());
                ASSERT_TRUE(results);
                nav->popViewController(false);
                driver.settle();
            }
            auto held = c.held;
            held.times = 1;
            held.hold = true;
            const int id = fake->addFault(held);
            act(c.action, c.row);
            ASSERT_TRUE(until([&] { return fake->heldCount() >= 1; })) << driver.screen();
            const int deleteHold = deleteHeld ? fake->addFault({.host = Host::Upload, .times = 1, .hold = true}) : -1;
            std::shared_ptr<KSharedFoldersViewController> shared;
            if (c.fromSharedFolders) {
                shared = KSharedFoldersViewController::initWithNibName(ctx);
                window->setRootViewController(KavloNavController::initWithRootVC(
                    shared, [] {}, false));
                driver.settle();
                ASSERT_TRUE(until([&] { return driver.shows(c.row); })) << driver.screen();
                ASSERT_TRUE(driver.swipe(c.row, ui::SwipeDirection::Right)) << driver.lastError() << driver.screen();
                ASSERT_TRUE(driver.tap("Soft delete")) << driver.lastError();
                ASSERT_TRUE(driver.answerAlert("Delete"));
            } else {
                nav->pushViewController(results, false);
                driver.settle();
                File::Ptr row;
                for (auto& f : results->Root->get(File::kChildren))
                    if (f && f->fileName() == c.row) row = f;
                ASSERT_TRUE(row);
                auto p = results->create_index(*row);
                ASSERT_TRUE(p);
                auto cell = std::dynamic_pointer_cast<FileCell>(results->tableView()->cellForRow(*p));
                ASSERT_TRUE(cell);
                results->buttonClicked(kActionDeleteToTrash, *cell);
                driver.settle();
                ASSERT_TRUE(driver.answerAlert("Delete")) << driver.lastError() << driver.screen();
            }
            if (deleteHeld) {
                ASSERT_TRUE(until([&] { return fake->heldCount() >= 2; })) << driver.screen();
            } else {
                ASSERT_TRUE(until([&] {
                    auto node = fake->node(kMount + "/" + c.row);
                    return (!node || node->inTrash || (c.fromSharedFolders && !driver.shows(c.row))) &&
                           KFTP::instance().runningPostRequests().empty();
                })) << driver.screen();
            }
            // Back on the folder's screen before the action's reply comes.
            if (c.fromSharedFolders)
                window->setRootViewController(nav);
            else
                nav->popViewController(false);
            driver.settle();
            ASSERT_EQ(nav->topViewController(), screen);
            fake->release();
            quiet();
            fake->removeFault(id);
            if (deleteHold >= 0) fake->removeFault(deleteHold);
            EXPECT_FALSE(nav->presentedViewController()) << driver.screen();
            EXPECT_EQ(nav->viewControllers().size(), 1u) << driver.screen();
            EXPECT_EQ(alertText(), "");
            EXPECT_EQ(screen->openings()->pending(), 0u);
            EXPECT_TRUE(ui::ProgressHUD::allHUDsForView(screen->tableView()).empty()) << driver.screen();
            shared.reset();
            results.reset();
        }
    }
}
