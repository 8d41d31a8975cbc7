// Row actions of the list screen against the fake service, driven through the UI: the
// POST each action sends after its confirmation and what its reply does to the rows,
// the busy row, the folder share and its page, the public link's mail, and the replies
// that concern shared folders, permanent deletions and failed restores.
#include <gtest/gtest.h>

#include "client/KFTP.h"
#include "client/KftpState.h"
#include "files/KFileDownloadCache.h"
#include "files/KFileDownloader.h"
#include "files/SharedFolder.h"
#include "platform/Device.h"
#include "platform/Http.h"
#include "platform/Notifications.h"
#include "platform/ui/Alerts.h"
#include "platform/ui/Content.h"
#include "platform/ui/Modals.h"
#include "support/ScreenFixture.h"
#include "viewcontrollers/CellAction.h"
#include "viewcontrollers/ListScreenFixture.h"

using namespace kavlo;
using namespace std::chrono_literals;
using fakeservice::Host;

namespace {

// Each test builds its rows by hand, hangs them under a root, shows a screen on that root and
// calls buttonClicked with a cell, so the action runs through the real alerts and the real request
// queue. The fake service records what was sent, and posted collects the notifications that
// followed.
class RowActionsTest : public listtest::ListScreenTest {
protected:
    // The base fixture goes first, since the cache load below it needs ctx. The observers capture
    // this and write into posted, so they must not outlive the test object.
    void SetUp() override {
        ListScreenTest::SetUp();
        testsupport::resetUiLayer();
        KFileDownloadCache::Load(ctx);
        for (auto name : {kDeletedFileNotification, kTrashPoppedNotification, kSingleSharedFolderChangedNotification,
                          kSharedFoldersChangedNotification})
            observers.push_back(platform::NotificationCenter::defaultCenter().addObserver(
                name, [this](const platform::Notification& n) { posted.push_back(n); }));
    }
    // The reverse of SetUp: the observers go first, so that nothing posted while the UI and the
    // base fixture are taken down is still recorded.
    void TearDown() override {
        observers.clear();
        testsupport::resetUiLayer();
        ListScreenTest::TearDown();
    }

    // A screen on a row of the store that holds the given children, fresh enough not to
    // fetch its listing when it appears.
    std::shared_ptr<RootViewController> screenOn(const File::Ptr& root, const std::vector<File::Ptr>& children) {
        // The children, the update time and the save all come before the screen is made, so it
        // finds its rows in place when it first appears.
        for (auto& c : children) root->addChild(c);
        root->setLastupdated(platform::clock().now());
        SaveShit(*ctx);
        auto screen = RootViewController::initWithFile(root, ctx, false);
        show(screen);
        return screen;
    }
    // Makes a row whose name is the last path component: "/user1/Laptop/C" gives "C" and "/user1"
    // gives "user1". A path with no slash would be its own name, as npos + 1 wraps round to 0.
    File::Ptr named(const std::string& kfsPath, std::int32_t kind) {
        auto f = row(kfsPath, kind);
        f->setFileName(kfsPath.substr(kfsPath.rfind('/') + 1));
        return f;
    }
    // Settles first so that the table has laid out its current rows. The result is null when the
    // file has no index on the screen or its cell is no FileCell; callers that dereference it at
    // once rely on the row being there. Fetch the cell again after the rows or the layout may have
    // changed.
    std::shared_ptr<FileCell> cellOf(RootViewController& screen, const File::Ptr& file) {
        driver.settle();
        auto p = screen.create_index(*file);
        if (!p) return nullptr;
        return std::dynamic_pointer_cast<FileCell>(screen.tableView()->cellForRow(*p));
    }
    // Lets an overlay's shortest showing time pass.
    void overlayTime() {
        // The fixture's clock is moved, so no real second is spent waiting. The pumps then give
        // the main loop turns in which to run what has come due.
        clock->advance(std::chrono::seconds(1));
        for (int i = 0; i < 5; ++i) platform::MainLoop::main().pump();
        driver.settle();
    }
    // Returns copies, so a result stays valid after clearRequests. Requests of other methods to
    // the upload host are left out, which lets tests compare the size with an exact number.
    std::vector<fakeservice::RecordedRequest> posts() const {
        std::vector<fakeservice::RecordedRequest> out;
        for (auto& r : fake->requests(Host::Upload))
            if (r.method == "POST") out.push_back(r);
        return out;
    }
    // Checks the queue as well as the running requests, because a request waiting its turn is not
    // done either. It is also true before anything has been started, so a test should first see
    // its request held, or wait for the effect on the row in the same condition.
    bool postsDone() {
        auto& k = KFTP::instance();
        return k.runningPostRequests().empty() && k.queuedPostRequests().empty();
    }
    // With no alert up this gives an empty string, so a comparison with the expected text fails
    // with a readable message instead of dereferencing null.
    std::string alertTitle() const {
        auto a = ui::AlertCenter::shared().visible();
        return a ? a->alertTitle() : std::string();
    }
    std::string alertMessage() const {
        auto a = ui::AlertCenter::shared().visible();
        return a ? a->alertMessage() : std::string();
    }
    std::vector<std::string> postedTexts(const std::string& name, const std::string& key) const {
        std::vector<std::string> out;
        for (auto& n : posted) {
            if (n.name != name) continue;
            auto it = n.userInfo.find(key);
            out.push_back(it != n.userInfo.end() && it->second ? it->second->textValue() : std::string("<none>"));
        }
        return out;
    }

    // Kept for as long as the test runs; TearDown lets go of them.
    std::vector<platform::NotificationCenter::Token> observers;
    // Holds the four observed names mixed together, in the order they were posted. A test that
    // looks at several actions in turn clears it between them.
    std::vector<platform::Notification> posted;
};

// Three actions on four kinds of row make twelve cases. Each holds the POST at the service to look
// at the running request, then releases it and checks the request log, the tree, the store and the
// notification.
TEST_F(RowActionsTest, EachActionPostsOnTheNodeAfterItsConfirmationAndItsReplyTakesTheRowAway) {
    enum Kind { kFile, kMount, kFolder, kDevice };
    struct Case {
        std::int64_t action;
        Kind kind;
        std::string confirm;  // "" = none
        // The RequestType expected on the request while it is running.
        std::uint64_t type;
        // The query parameter the POST must carry, alone and with the value "true".
        std::string key;
        const char* notification;  // what the reply posts for the removed row
    };
    // Type and key do not follow from each other, so both are spelled out. Deleting a device pairs
    // type 1 with "dlDir", while deleting a folder pairs type 2 with the same key; restoring a
    // device pairs type 9 with "rs", a folder type 9 with "rsDir".
    const Case cases[] = {
        {kActionDeleteToTrash, kFile, "Delete", 1, "dl", kDeletedFileNotification},
        {kActionDeleteToTrash, kMount, "Delete", 2, "dl", kDeletedFileNotification},
        {kActionDeleteToTrash, kFolder, "Delete", 2, "dlDir", kDeletedFileNotification},
        {kActionDeleteToTrash, kDevice, "Delete", 1, "dlDir", kDeletedFileNotification},
        {kActionRestore, kFile, "", 10, "rs", kTrashPoppedNotification},
        {kActionRestore, kMount, "", 10, "rs", kTrashPoppedNotification},
        {kActionRestore, kFolder, "", 9, "rsDir", kTrashPoppedNotification},
        {kActionRestore, kDevice, "", 9, "rs", kTrashPoppedNotification},
        {kActionDeletePermanently, kFile, "DELETE", 11, "rm", kDeletedFileNotification},
        {kActionDeletePermanently, kMount, "DELETE", 11, "rm", kDeletedFileNotification},
        {kActionDeletePermanently, kFolder, "DELETE", 12, "rmDir", kDeletedFileNotification},
        {kActionDeletePermanently, kDevice, "DELETE", 12, "rm", kDeletedFileNotification},
    };
    // Numbers the devices Dev1 to Dev12, so a row that one case deleted can't be mistaken for the
    // row of the next.
    int n = 0;
    for (const auto& c : cases) {
        // All cases fail on the same source lines, so the trace is what tells them apart. A failed
        // ASSERT leaves the test body and the remaining cases do not run.
        SCOPED_TRACE("action " + std::to_string(c.action) + " kind " + std::to_string(c.kind));
        const std::string dev = "/user1/Dev" + std::to_string(++n);
        // One file is enough for all four kinds: the device, the drive and the folder used below
        // are the steps of its path.
        ASSERT_FALSE(fake->addFile(dev + "/C/Docs/a.txt", {"text"}).empty());
        // The node, the screen it is a row of, and the path the POST must go to.
        File::Ptr node, root;
        if (c.kind == kDevice) {
            root = named("/user1", kKindAccountRoot);
            node = named(dev, kKindDevice);
        } else if (c.kind == kMount) {
            root = named(dev, kKindDevice);
            node = named(dev + "/C", kKindMountPoint);
        } else {
            // The file is hung directly under the drive although its path runs through Docs. What
            // is checked later is the child of the screen's root, and the POST must go by the
            // node's own path.
            root = named(dev + "/C", kKindMountPoint);
            node = named(dev + "/C/" + (c.kind == kFolder ? "Docs" : "Docs/a.txt"),
                         c.kind == kFolder ? kKindFolder : kKindFile);
        }
        // What is deleted for good is in the Trash.
        if (c.action == kActionDeletePermanently) {
            ASSERT_TRUE(fake->trash(node->kfsPath()));
        }
        auto screen = screenOn(root, {node});
        auto cell = cellOf(*screen, node);
        ASSERT_TRUE(cell);
        // Taken now because the reply removes the node, and the path is still needed to look for
        // it in the store and in the notification.
        const auto nodePath = node->remotePath();
        // Drops what setting up the case and showing the screen may have sent or posted, so the
        // counts below belong to this action alone.
        fake->clearRequests();
        posted.clear();
        // Without the hold the request could be answered before its type and path have been read
        // from the running list.
        auto hold = fake->addFault({.host = Host::Upload, .hold = true});

        screen->buttonClicked(c.action, *cell);
        driver.settle();
        if (!c.confirm.empty()) {
            EXPECT_TRUE(posts().empty());  // nothing before the answer
            ASSERT_TRUE(driver.answerAlert(c.confirm)) << driver.lastError() << driver.screen();
        }
        // A delete for good asks the Trash first: the loop runs meanwhile.
        ASSERT_TRUE(until([&] { return fake->heldCount() == 1; }));
        // A reference to the live list, so it has to be read before the release below lets the
        // request finish.
        auto& running = KFTP::instance().runningPostRequests();
        ASSERT_EQ(running.size(), 1u);
        EXPECT_EQ(running[0]->RequestType, c.type);
        EXPECT_EQ(running[0]->Path, nodePath);
        // The fault goes before the release, so that it can't catch the POST of the next case.
        fake->removeFault(hold);
        fake->release();
        ASSERT_TRUE(until([&] { return postsDone(); }));

        auto sent = posts();
        ASSERT_EQ(sent.size(), 1u);
        // In the third case, for example, the folder /user1/Dev3/C/Docs must be posted to
        // /kfs/user1/Dev3/C/Docs with the query dlDir=true and nothing else.
        EXPECT_EQ(sent[0].path, "/kfs" + node->kfsPath());
        EXPECT_EQ(sent[0].rawQuery, c.key + "=true");
        EXPECT_EQ(sent[0].status, 200);
        // The row must be gone in two places: from the children of the screen's root and from the
        // store, where it is looked up by path.
        EXPECT_FALSE(screen->Root->hasChild(*node));
        EXPECT_FALSE(KFS::getFile(nodePath, *ctx));
        // This compares pointers, not text. It holds because the table stores the constants
        // themselves; an equal string literal in the table might not match.
        const char* key = c.notification == kDeletedFileNotification ? kDeletedFileKey : kTrashPoppedItemKey;
        // Comparing with a vector of one also fails when the removal is announced twice.
        EXPECT_EQ(postedTexts(c.notification, key), std::vector<std::string>{nodePath});
        EXPECT_FALSE(screen->RemovingFile);
        // An overlay may stay up for its shortest time after the work is done, so the clock has to
        // move before its absence means anything.
        overlayTime();
        EXPECT_FALSE(driver.shows("Deleting...")) << driver.screen();
        EXPECT_FALSE(ui::AlertCenter::shared().visible());
    }
}

// Covers two ways in which an action ends without a request: the user answers Cancel, or the row
// is already busy. The requests are never cleared here, so the check at the end covers both.
TEST_F(RowActionsTest, CancelledConfirmationsAndABusyRowSendNothing) {
    ASSERT_FALSE(fake->addFile("/user1/Laptop/C/a.txt", {"text"}).empty());
    auto file = named("/user1/Laptop/C/a.txt", kKindFile);
    auto screen = screenOn(named("/user1/Laptop/C", kKindMountPoint), {file});
    auto cell = cellOf(*screen, file);
    ASSERT_TRUE(cell);

    screen->buttonClicked(kActionDeleteToTrash, *cell);
    driver.settle();
    EXPECT_EQ(alertTitle(), "Really delete file?");
    EXPECT_EQ(alertMessage(), "a.txt");
    ASSERT_TRUE(driver.answerAlert("Cancel"));
    screen->buttonClicked(kActionDeletePermanently, *cell);
    driver.settle();
    EXPECT_EQ(alertTitle(), "Delete file permanently?");
    // Only this fragment of the message is pinned; the rest of the wording is free to change.
    EXPECT_NE(alertMessage().find("from the "), std::string::npos);
    ASSERT_TRUE(driver.answerAlert("Cancel"));
    // A cancelled deletion must leave no file marked as being removed.
    EXPECT_FALSE(screen->RemovingFile);

    // A row with an action under way refuses every action; its open drawer stays open.
    file->setUsage(3);
    // Opened by hand before the loop, so that revealed() shows after each refusal that the drawer
    // was left alone.
    cell->setRevealed(true, false);
    const std::vector<std::int64_t> actions = {kActionDeleteToTrash, kActionRestore, kActionDeletePermanently,
                                               kActionMoreOptions, kActionCopyToPasteboard};
    // The list includes actions that need no confirmation and ones that post nothing, so the
    // refusal has to come before the steps particular to an action.
    for (auto action : actions) {
        SCOPED_TRACE(action);
        screen->buttonClicked(action, *cell);
        driver.settle();
        EXPECT_EQ(alertTitle(), "Ops");
        // The word in brackets comes from the usage of 3 set on the row above.
        EXPECT_EQ(alertMessage(), "You shouldn't be able to start this action in this state... (uploading)");
        ASSERT_TRUE(driver.answerAlert("Ok :/"));
        EXPECT_TRUE(cell->revealed());
    }
    // A request that should not exist can't be waited for, so the loop gets a fixed number of
    // turns in which a stray one could show up.
    for (int i = 0; i < 10; ++i) platform::MainLoop::main().pump();
    EXPECT_TRUE(posts().empty());
    EXPECT_TRUE(screen->Root->hasChild(*file));
}

// The name a&b=c is the hard case for a form body. Sent unescaped, path=/user1/Laptop/C/a&b=c
// would read as a path ending in /C/a plus a field b with the value c, and the wrong folder would
// be shared.
TEST_F(RowActionsTest, AFolderNamedWithFormCharactersIsSharedAsExactlyThatFolderAndItsPageOpens) {
    ASSERT_TRUE(fake->addFolder("/user1/Laptop/C/a&b=c"));
    // The folder such a cut-off name would hit. It has to exist for the mistake to show as a share
    // on it rather than as an error.
    ASSERT_TRUE(fake->addFolder("/user1/Laptop/C/a"));
    auto folder = named("/user1/Laptop/C/a&b=c", kKindFolder);
    auto screen =
        screenOn(named("/user1/Laptop/C", kKindMountPoint), {folder, named("/user1/Laptop/C/a", kKindFolder)});
    auto cell = cellOf(*screen, folder);
    ASSERT_TRUE(cell);

    screen->buttonClicked(kActionShareFolder, *cell);
    // The list screen is the first controller and the page pushed after the share's reply is the
    // second.
    ASSERT_TRUE(until([&] { return screen->navigationController()->viewControllers().size() == 2; }))
        << driver.screen();
    // The share went to the edition's address with the token, naming the folder in a form body.
    std::vector<fakeservice::RecordedRequest> shares;
    // The token is fetched from the same host, so the requests are sorted out by kind.
    for (auto& r : fake->requests(Host::Web))
        if (r.kind == "initFolderShare") shares.push_back(r);
    ASSERT_EQ(shares.size(), 1u);
    EXPECT_EQ(shares[0].status, 200);
    // Slashes become %2F, the ampersand %26 and the equals sign %3D, which leaves one field in the
    // body.
    EXPECT_EQ(shares[0].body, "path=%2Fuser1%2FLaptop%2FC%2Fa%26b%3Dc");
    EXPECT_EQ(shares[0].header("Content-Type"), "application/x-www-form-urlencoded");
    // The service's own state is the final proof: the folder meant has a uuid and its neighbour
    // has none.
    EXPECT_FALSE(fake->node("/user1/Laptop/C/a&b=c")->shareUuid.empty());
    EXPECT_TRUE(fake->node("/user1/Laptop/C/a")->shareUuid.empty());

    // The page that completes the share: on the edition's address, with the reply's uuid
    // and token, and no credentials.
    auto page = screen->navigationController()->viewControllers().back();
    auto web = std::dynamic_pointer_cast<ui::WebView>(page->view());
    ASSERT_TRUE(web);
    auto request = web->request();
    ASSERT_TRUE(request);
    // Both expected values are read from the service, not from the page's address, so the checks
    // below can't agree with themselves.
    const auto uuid = fake->node("/user1/Laptop/C/a&b=c")->shareUuid;
    const auto token = fake->tokens("user1").back();
    // rfind with a start of 0 can match only at the beginning, so this is a test for a prefix.
    EXPECT_EQ(request->url.rfind(url(Host::Web) + "/share/newFolderShare?", 0), 0u) << request->url;
    // The parameters are searched for one by one, which leaves their order open.
    EXPECT_NE(request->url.find("uuid=" + uuid), std::string::npos) << request->url;
    EXPECT_NE(request->url.find("authToken=" + token), std::string::npos) << request->url;
    EXPECT_EQ(request->timeoutInterval, 60);
    EXPECT_EQ(request->valueForField("Content-Type"), std::optional<std::string>("application/octet-stream"));
    EXPECT_TRUE(request->valueForField("User-Agent"));
    // The token in the address is what identifies the user, so the header must stay away from this
    // request.
    EXPECT_FALSE(request->valueForField("Authorization"));
    EXPECT_FALSE(driver.shows("Sharing.."));
}

// Two refusals on the same row: first because of its parent, then, with the shared state cleared,
// because no token can be had.
TEST_F(RowActionsTest, ShareIsRefusedBelowASharedFolderAndWithoutAToken) {
    ASSERT_TRUE(fake->addFolder("/user1/Laptop/C/Team/Sub"));
    auto team = named("/user1/Laptop/C/Team", kKindFolder);
    // The state is set on the local row alone; the service knows of no share here, so the refusal
    // must come from what the client holds.
    team->setSharedState(std::string("uuid-team"));
    auto sub = named("/user1/Laptop/C/Team/Sub", kKindFolder);
    auto screen = screenOn(team, {sub});
    auto cell = cellOf(*screen, sub);
    ASSERT_TRUE(cell);

    screen->buttonClicked(kActionShareFolder, *cell);
    driver.settle();
    EXPECT_EQ(alertTitle(), "Error");
    EXPECT_EQ(alertMessage(), "Unable to share folder Sub \n\n Parent Team is already shared");
    ASSERT_TRUE(driver.answerAlert("Ok"));

    // Both states are cleared so that the second attempt gets past the check of the parent and as
    // far as asking for the token.
    sub->setSharedState(std::nullopt);
    team->setSharedState(std::nullopt);
    fake->addFault({.host = Host::Web, .kind = "createToken", .status = 500});
    screen->buttonClicked(kActionShareFolder, *cell);
    // The second refusal depends on the service's answer, so it has to be waited for; the first
    // one was there after settling.
    ASSERT_TRUE(until([&] { return ui::AlertCenter::shared().visible() != nullptr; }));
    EXPECT_EQ(alertMessage(), "Unable to share folder. \n\n Try again later");
    overlayTime();
    EXPECT_FALSE(driver.shows("Sharing..")) << driver.screen();
    // The log was not cleared between the attempts, so this holds for both of them.
    for (auto& r : fake->requests(Host::Web)) EXPECT_NE(r.kind, "initFolderShare");
}

// Runs the same link through both ways of leaving the composer, then once more with mail
// unavailable. The ampersand in the file name is there to test the escaping in the HTML body.
TEST_F(RowActionsTest, APublicLinkGoesByMailWhoseComposerSendAndCancelDismiss) {
    ASSERT_FALSE(fake->addFile("/user1/Laptop/C/Tom & Jerry.txt", {"cartoon"}).empty());
    auto file = named("/user1/Laptop/C/Tom & Jerry.txt", kKindFile);
    // A row made by hand has no checksum of its own, so it takes that of the version the service
    // currently holds.
    file->setMd5(fake->node("/user1/Laptop/C/Tom & Jerry.txt")->current()->md5);
    auto screen = screenOn(named("/user1/Laptop/C", kKindMountPoint), {file});
    ui::MailComposeViewController::setCanSendMail(true);

    // The second round starts with a file that already has a public address, so it also shows that
    // asking again opens a composer as before.
    for (auto button : {"Send", "Cancel"}) {
        SCOPED_TRACE(button);
        auto cell = cellOf(*screen, file);
        ASSERT_TRUE(cell);
        screen->buttonClicked(kActionPublicLink, *cell);
        ASSERT_TRUE(until([&] { return nav->presentedViewController() != nullptr; })) << driver.screen();
        auto composer = std::dynamic_pointer_cast<ui::MailComposeViewController>(nav->presentedViewController());
        ASSERT_TRUE(composer);
        EXPECT_TRUE(composer->bodyIsHTML);
        EXPECT_FALSE(composer->subject.empty());
        // Read after the composer is up, because it is the action that makes the service give the
        // file its address.
        const auto uri = fake->node("/user1/Laptop/C/Tom & Jerry.txt")->publicUri;
        ASSERT_FALSE(uri.empty());
        // The values are escaped for HTML and the address is quoted.
        EXPECT_NE(composer->body.find("<a href=\"" + url(Host::Web) + "/p/user1/" + uri + "\">Tom &amp; Jerry.txt</a>"),
                  std::string::npos)
            << composer->body;
        // %@ is the Objective-C placeholder for an object; one left in the body would mean that a
        // value was not filled in.
        EXPECT_EQ(composer->body.find("%@"), std::string::npos) << composer->body;
        ASSERT_TRUE(driver.tap(button)) << driver.lastError() << driver.screen();
        // The composer has to be gone before the next round, or its wait would find this one still
        // presented.
        ASSERT_TRUE(until([&] { return nav->presentedViewController() == nullptr; })) << driver.screen();
    }

    // Without a mail account the link is not sent.
    ui::MailComposeViewController::setCanSendMail(false);
    // The alert appears in place of a composer, though the file has had its link since the first
    // round.
    screen->buttonClicked(kActionPublicLink, *cellOf(*screen, file));
    ASSERT_TRUE(until([&] { return ui::AlertCenter::shared().visible() != nullptr; }));
    EXPECT_EQ(alertTitle(), "Unable to send link");
    EXPECT_EQ(alertMessage(), "No email account has been configured");
}

// A delete of the row asked while its link is on its way calls the link off: no
// composer opens when the link's reply comes, nothing more is said, and no overlay stays.
TEST_F(RowActionsTest, ALinkForAFileDeletedMeanwhileIsNotSent) {
    ASSERT_FALSE(fake->addFile("/user1/Laptop/C/shopping.txt", {"milk"}).empty());
    auto file = named("/user1/Laptop/C/shopping.txt", kKindFile);
    file->setMd5(fake->node("/user1/Laptop/C/shopping.txt")->current()->md5);
    auto screen = screenOn(named("/user1/Laptop/C", kKindMountPoint), {file});
    ui::MailComposeViewController::setCanSendMail(true);
    // Holds one request to enable the share, which keeps the link pending while the delete runs to
    // its end.
    fake->addFault({.host = Host::FileSystem, .kind = "enableShare", .times = 1, .hold = true});

    screen->buttonClicked(kActionPublicLink, *cellOf(*screen, file));
    // Makes sure the link's request has reached the service before the delete is asked for;
    // otherwise the two could come in either order.
    ASSERT_TRUE(fake->waitForHeld(1, 5s));
    screen->buttonClicked(kActionDeleteToTrash, *cellOf(*screen, file));
    driver.settle();
    ASSERT_TRUE(driver.answerAlert("Delete")) << driver.lastError();
    // An idle queue alone could be true before the delete has started, so the row must be gone
    // too.
    ASSERT_TRUE(until([&] { return postsDone() && !screen->Root->hasChild(*file); }));
    // The link's reply is still held here, so its overlay has to be taken down by the delete and
    // not by that reply.
    overlayTime();
    EXPECT_FALSE(driver.shows("Preparing link...")) << driver.screen();

    fake->release();
    // Waits until the late reply has come in; the pumps after it give its handlers the chance to
    // open something they shouldn't.
    ASSERT_TRUE(until([] { return platform::HttpActivity::inFlight() == 0; }));
    for (int i = 0; i < 10; ++i) platform::MainLoop::main().pump();
    driver.settle();
    EXPECT_FALSE(ui::AlertCenter::shared().visible()) << alertTitle() << " / " << alertMessage();
    EXPECT_FALSE(std::dynamic_pointer_cast<ui::MailComposeViewController>(nav->presentedViewController()));
    overlayTime();
    EXPECT_FALSE(driver.shows("((")) << driver.screen();
}

// The same list of shared folders is looked at after two deletions: Sub inside the shared Team,
// which must leave the list alone, and then Team itself, which must shorten it and announce the
// change.
TEST_F(RowActionsTest, DeletingASharedFolderDropsItButDeletingAFolderInsideOneDoesNot) {
    ASSERT_TRUE(fake->addFolder("/user1/Laptop/C/Team/Sub"));
    const auto uuid = fake->shareFolder("/user1/Laptop/C/Team", {"user2"});
    ASSERT_FALSE(uuid.empty());
    std::optional<SharedFolderRows> list;
    // Fetches the list so that the client knows of the share made at the service. The block writes
    // into a local by reference, so the wait below must see it run before the test goes on.
    ASSERT_TRUE(KFTP::instance().GETSharedFolderListwithBlock(
        [&](const std::optional<SharedFolderRows>& l, const platform::OptError&) { list = l; }));
    ASSERT_TRUE(waitFor([&] { return list.has_value(); }));
    ASSERT_EQ(list->size(), 1u);

    auto team = named("/user1/Laptop/C/Team", kKindFolder);
    auto sub = named("/user1/Laptop/C/Team/Sub", kKindFolder);
    auto teamScreen = screenOn(team, {sub});
    teamScreen->buttonClicked(kActionDeleteToTrash, *cellOf(*teamScreen, sub));
    driver.settle();
    ASSERT_TRUE(driver.answerAlert("Delete"));
    ASSERT_TRUE(until([&] { return postsDone() && !teamScreen->Root->hasChild(*sub); }));
    EXPECT_TRUE(SharedFolderList::MatchesSharedFolder(team->remotePath()));
    EXPECT_EQ(SharedFolderList::GetSharedFoldersFromContext(*ctx)->size(), 1u);
    // The list did not change, so nothing may be announced either.
    EXPECT_TRUE(postedTexts(kSharedFoldersChangedNotification, kSharedFolderListKey).empty());

    // The row that was the root of the first screen now becomes a child on a screen one level up.
    auto screen = screenOn(named("/user1/Laptop/C", kKindMountPoint), {team});
    screen->buttonClicked(kActionDeleteToTrash, *cellOf(*screen, team));
    driver.settle();
    ASSERT_TRUE(driver.answerAlert("Delete"));
    ASSERT_TRUE(until([&] { return postsDone() && !screen->Root->hasChild(*team); }));
    // The path is built afresh from its text, since the row itself has been removed.
    EXPECT_FALSE(SharedFolderList::MatchesSharedFolder(remote("/user1/Laptop/C/Team")));
    EXPECT_TRUE(SharedFolderList::GetSharedFoldersFromContext(*ctx)->empty());
    EXPECT_EQ(postedTexts(kSingleSharedFolderChangedNotification, kSharedFolderPathKey),
              std::vector<std::string>{remote("/user1/Laptop/C/Team")});
    // The shared-folders screen hears of the list without the deleted folder.
    ASSERT_EQ(postedTexts(kSharedFoldersChangedNotification, kSharedFolderListKey).size(), 1u);
    // The new list travels as the notification's object, which postedTexts does not look at, so
    // the notifications are walked here. The cast is unchecked and relies on this name carrying a
    // SharedFolderRows.
    for (auto& n : posted) {
        if (n.name == kSharedFoldersChangedNotification) {
            EXPECT_TRUE(std::static_pointer_cast<const SharedFolderRows>(n.object)->empty());
        }
    }
}

// Two deletions are on their way at once while the screen has a single RemovingFile. The reply
// must find its row by its own path, not by that field.
TEST_F(RowActionsTest, TwoPermanentDeletionsEachRemoveTheirOwnRow) {
    ASSERT_FALSE(fake->addFile("/user1/Laptop/C/a.txt", {"a", "", {}, {}, "COMPLETED", true}).empty());
    ASSERT_FALSE(fake->addFile("/user1/Laptop/C/b.txt", {"b", "", {}, {}, "COMPLETED", true}).empty());
    auto a = named("/user1/Laptop/C/a.txt", kKindFile);
    auto b = named("/user1/Laptop/C/b.txt", kKindFile);
    auto screen = screenOn(named("/user1/Laptop/C", kKindMountPoint), {a, b});
    // Without a limit on the times, this fault holds both POSTs.
    fake->addFault({.host = Host::Upload, .hold = true});

    screen->buttonClicked(kActionDeletePermanently, *cellOf(*screen, a));
    driver.settle();
    ASSERT_TRUE(driver.answerAlert("DELETE"));
    // The first POST must be held before the second row is touched, so that both are known to be
    // under way together.
    ASSERT_TRUE(until([&] { return fake->heldCount() == 1; }));
    screen->buttonClicked(kActionDeletePermanently, *cellOf(*screen, b));
    driver.settle();
    ASSERT_TRUE(driver.answerAlert("DELETE"));
    ASSERT_TRUE(until([&] { return fake->heldCount() == 2; }));
    // The second confirmation has overwritten the first, so from here on the field says nothing
    // about a.
    EXPECT_EQ(screen->RemovingFile, b);

    // The first reply takes its own row, whichever was confirmed last.
    fake->release(1);
    std::string answered;
    // Which of the held requests is let go first is not assumed. The one with a 200 in the log
    // names the row that must have gone, and the count of 1 shows that its reply has been handled.
    ASSERT_TRUE(until([&] {
        for (auto& r : posts())
            if (r.status == 200) answered = r.path;
        return !answered.empty() && screen->Root->count() == 1;
    }));
    auto first = answered == "/kfs" + a->kfsPath() ? a : b;
    auto second = first == a ? b : a;
    EXPECT_FALSE(screen->Root->hasChild(*first));
    EXPECT_TRUE(screen->Root->hasChild(*second));
    // The field still names b. If b was answered first it must now be null; if a was, it must be
    // left as it is, because b's deletion is still running.
    EXPECT_EQ(screen->RemovingFile == nullptr, first == b);
    // The faults go first so that nothing sent from here on is held.
    fake->clearFaults();
    fake->release();
    ASSERT_TRUE(until([&] { return postsDone() && !screen->Root->hasChild(*b); }));
    EXPECT_FALSE(screen->RemovingFile);
    EXPECT_EQ(screen->Root->count(), 0u);
    overlayTime();
    // With the last row gone, the view that stands in for an empty list must be attached and say
    // so.
    EXPECT_TRUE(screen->loadingListView()->superview());
    EXPECT_EQ(screen->loadingListView()->textLabel()->text(), "No files or folders");
    EXPECT_FALSE(driver.shows("Deleting...")) << driver.screen();
}

// The service answers the restore with a 500. Unlike a successful one, it must leave the row in
// place and post no notification.
TEST_F(RowActionsTest, AFailedRestoreTellsTheUserAndKeepsTheRow) {
    ASSERT_FALSE(fake->addFile("/user1/Laptop/C/a.txt", {"a", "", {}, {}, "COMPLETED", true}).empty());
    auto file = named("/user1/Laptop/C/a.txt", kKindFile);
    auto screen = screenOn(named("/user1/Laptop/C", kKindMountPoint), {file});
    fake->addFault({.host = Host::Upload, .kind = "rs", .status = 500});

    screen->buttonClicked(kActionRestore, *cellOf(*screen, file));
    driver.settle();
    // The reply has not been waited for yet, so the overlay is seen while the restore is under
    // way.
    EXPECT_TRUE(driver.shows("Restoring file...")) << driver.screen();
    ASSERT_TRUE(until([&] { return postsDone(); }));
    EXPECT_EQ(alertTitle(), "Error restoring file");
    EXPECT_FALSE(alertMessage().empty());
    EXPECT_TRUE(screen->Root->hasChild(*file));
    EXPECT_TRUE(postedTexts(kTrashPoppedNotification, kTrashPoppedItemKey).empty());
    overlayTime();
    EXPECT_FALSE(driver.shows("Restoring file...")) << driver.screen();
}

}  // namespace

namespace {

// Takes over the helpers and the notification record of RowActionsTest; gtest does not run the
// parent's tests again for a derived fixture. It adds what is needed for tests that change the
// system version or the kind of device.
class RowOptionsTest : public RowActionsTest {
protected:
    // Version and idiom are global settings that would leak into later tests. They are put back
    // here and not at the end of a test, since TearDown also runs after a failed ASSERT.
    void TearDown() override {
        platform::Device::setSystemVersion("8.1");
        platform::Device::setIdiom(platform::Idiom::Phone);
        RowActionsTest::TearDown();
    }
    // Empty when no alert is up, so a comparison with the expected entries fails cleanly.
    std::vector<std::string> choices() const {
        auto a = ui::AlertCenter::shared().visible();
        return a ? a->buttonTitles() : std::vector<std::string>{};
    }
    // The text is compared byte for byte with what ends up on the pasteboard and at the printer.
    static constexpr const char* kContent = "Dear diary";
    // A document the service holds, as a row of the laptop's drive knows it.
    File::Ptr storedDocument() {
        const std::string content = kContent;
        // An ASSERT can't be used in a function that returns a value, because it returns without
        // one. Callers therefore check HasFailure() before going on.
        EXPECT_FALSE(fake->addFile("/user1/Laptop/C/doc.txt", {content}).empty());
        auto file = named("/user1/Laptop/C/doc.txt", kKindFile);
        file->setMd5(fake->node("/user1/Laptop/C/doc.txt")->current()->md5);
        // The row's size must match the stored content, which is 10 bytes for "Dear diary".
        file->setFileSize(static_cast<std::int64_t>(content.size()));
        return file;
    }
};

// Opens the same list under two system versions and takes a different entry each time, so the
// entries, the title and the chosen action are checked for both forms.
TEST_F(RowOptionsTest, TheOptionsListOffersTheOverflowInBothFormsAndRunsTheChosenAction) {
    const std::string content = kContent;
    auto file = storedDocument();
    if (HasFailure()) return;
    auto screen = screenOn(named("/user1/Laptop/C", kKindMountPoint), {file});
    const std::vector<std::string> overflow = {"Open in", "Copy", "Print", "Cancel"};

    // From 8.0: a sheet of the bits behind the options button, titled with the row's name
    // while it is up; the row stays selected until the fade has run.
    auto cell = cellOf(*screen, file);
    ASSERT_TRUE(cell);
    // The three bits correspond to the first three entries expected below; Cancel is added by the
    // list and has no bit.
    ASSERT_EQ(cell->drawer()->optionsMask(), kActionOpenIn | kActionCopyToPasteboard | kActionPrint);
    screen->buttonClicked(kActionMoreOptions, *cell);
    // Must be read before settle(), which runs the fade and with it ends the selection.
    EXPECT_TRUE(screen->tableView()->indexPathForSelectedRow());
    driver.settle();  // lets the fade run
    EXPECT_FALSE(screen->tableView()->indexPathForSelectedRow());
    EXPECT_EQ(choices(), overflow);
    EXPECT_EQ(screen->title(), "doc.txt");
    ASSERT_TRUE(driver.answerAlert("Copy"));
    // The copy has to get the file's content first, so its arrival is polled for. The entry is
    // filed under the file's name as its type.
    ASSERT_TRUE(until([&] { return ui::Pasteboard::general().dataForType("doc.txt").has_value(); }));
    auto copied = *ui::Pasteboard::general().dataForType("doc.txt");
    EXPECT_EQ(std::string(copied.begin(), copied.end()), content);
    EXPECT_TRUE(driver.shows("Copied!")) << driver.screen();
    // Choosing an entry gives the screen its own title back.
    EXPECT_EQ(screen->title(), "C");

    // Before 8.0: the same entries in an action sheet; Print prints the file's bytes.
    platform::Device::setSystemVersion("7.1");
    screen->buttonClicked(kActionMoreOptions, *cellOf(*screen, file));
    driver.settle();
    EXPECT_EQ(choices(), overflow);
    EXPECT_EQ(screen->title(), "doc.txt");
    ASSERT_TRUE(driver.answerAlert("Print"));
    auto& printer = ui::PrintInteractionController::shared();
    // The printer is one shared object and is presented once the bytes are there, so the job's
    // details are read after this wait.
    ASSERT_TRUE(until([&] { return printer.isPresented(); }));
    EXPECT_EQ(screen->title(), "C");
    EXPECT_EQ(printer.printInfo.jobName, "doc.txt");
    EXPECT_EQ(printer.printInfo.duplex, ui::PrintInfo::Duplex::LongEdge);
    EXPECT_EQ(printer.printInfo.outputType, ui::PrintInfo::Output::General);
    EXPECT_TRUE(printer.showsPageRange);
    EXPECT_EQ(std::string(printer.printingItem.begin(), printer.printingItem.end()), content);
    // This Print is the button of the print options; the one answered above was the entry of the
    // list.
    ASSERT_TRUE(driver.tap("Print")) << driver.lastError() << driver.screen();
    driver.settle();
    EXPECT_FALSE(printer.isPresented());
}

// Goes through what an action can open on a tablet and checks where each points from. The steps
// share one screen, so every item opened is closed before the next.
TEST_F(RowOptionsTest, OnATabletTheOptionsAndWhatTheyOpenPointFromTheRow) {
    // Set before the screen is made, since the table's look, checked below, depends on it.
    platform::Device::setIdiom(platform::Idiom::Pad);
    auto file = storedDocument();
    if (HasFailure()) return;
    auto screen = screenOn(named("/user1/Laptop/C", kKindMountPoint), {file});
    auto table = screen->tableView();
    EXPECT_EQ(table->separatorStyle, ui::SeparatorStyle::None);
    auto cell = cellOf(*screen, file);
    ASSERT_TRUE(cell);
    // The row's place in the table's coordinates, against which the menu, the sheet, the print
    // options and the share popover are compared.
    const auto rowRect = table->rectForRow(*screen->create_index(*file));

    // From 8.0 the options list is a popover at the row; Open in downloads the file and
    // points its menu at the row as well.
    screen->buttonClicked(kActionMoreOptions, *cell);
    driver.settle();
    // The type of the visible alert tells the two forms apart: an AlertController from 8.0, an
    // ActionSheet before.
    auto list = std::dynamic_pointer_cast<ui::AlertController>(ui::AlertCenter::shared().visible());
    ASSERT_TRUE(list);
    EXPECT_EQ(list->popoverSourceView, cell);
    // The popover's source view is the cell itself, so its rectangle is in the cell's coordinates
    // and not the table's.
    EXPECT_EQ(list->popoverSourceRect, cell->bounds());
    ASSERT_TRUE(driver.answerAlert("Open in"));
    ASSERT_TRUE(until([] {
        auto d = ui::DocumentInteractionController::current();
        return d && d->isShowingMenu();
    }));
    EXPECT_EQ(ui::DocumentInteractionController::current()->menuRect(), rowRect);
    ui::DocumentInteractionController::current()->dismissMenu(false);

    // Before 8.0 the action sheet shows from the row's rectangle; the print options show
    // from it too, a little inset.
    platform::Device::setSystemVersion("7.1");
    screen->buttonClicked(kActionMoreOptions, *cellOf(*screen, file));
    driver.settle();
    auto sheet = std::dynamic_pointer_cast<ui::ActionSheet>(ui::AlertCenter::shared().visible());
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->shownFromRect(), rowRect);
    ASSERT_TRUE(driver.answerAlert("Print"));
    auto& printer = ui::PrintInteractionController::shared();
    ASSERT_TRUE(until([&] { return printer.isPresented(); }));
    // Inset by 20 at either side and 5 above and below: a row of 320 by 44 at (0, 88) would give
    // 280 by 34 at (20, 93).
    EXPECT_EQ(printer.presentedFromRect(),
              ui::Rect(rowRect.x + 20, rowRect.y + 5, rowRect.width - 40, rowRect.height - 10));
    ASSERT_TRUE(driver.tap("Print")) << driver.lastError() << driver.screen();
    driver.settle();

    // The share sheet is a popover at the row, drawn over the list; its Cancel closes it.
    auto data = std::make_shared<KDownloadRequestData>();
    data->values["GENERICOPEN"] = platform::Value::boolean(true);
    // The completion is called directly with the flag set, so the share sheet is reached without a
    // download.
    screen->FileDownloadCompleted(KDownloadMetaData::initWithFile(*file), data);
    driver.settle();
    auto pop = ui::Popover::visible();
    ASSERT_TRUE(pop);
    EXPECT_EQ(pop->contentViewController(), screen->activityView);
    EXPECT_EQ(pop->fromRect(), rowRect);
    // The sheet must live in the popover alone and not be presented over the navigation controller
    // as well.
    EXPECT_FALSE(nav->presentedViewController());
    EXPECT_EQ(screen->activityView->activityItems, (std::vector<std::string>{"file://" + file->localPath()}));
    // The address may be too long to stand on the line of "Share:".
    EXPECT_TRUE(driver.shows("Share:")) << driver.screen();
    EXPECT_TRUE(driver.shows("file://")) << driver.screen();
    ASSERT_TRUE(driver.tap("cancel")) << driver.lastError() << driver.screen();
    driver.settle();
    EXPECT_FALSE(ui::Popover::visible());
    EXPECT_FALSE(driver.shows("Popover:")) << driver.screen();
}

TEST_F(RowOptionsTest, TheSharedFolderOptionsPageLoadsWithTheTokenAndNoCredentials) {
    ASSERT_TRUE(fake->addFolder("/user1/Laptop/C/Team"));
    auto team = named("/user1/Laptop/C/Team", kKindFolder);
    // The uuid is made up and exists on the row alone; finding it in the page's address shows that
    // it was taken from there.
    team->setSharedState(std::string("uuid-team"));
    auto screen = screenOn(named("/user1/Laptop/C", kKindMountPoint), {team});

    screen->buttonClicked(kActionSharedFolderOptions, *cellOf(*screen, team));
    ASSERT_TRUE(until([&] { return screen->navigationController()->viewControllers().size() == 2; }));
    auto web = std::dynamic_pointer_cast<ui::WebView>(screen->navigationController()->viewControllers().back()->view());
    ASSERT_TRUE(web && web->request());
    const auto request = *web->request();
    const std::string page = url(Host::Web) + "/share/edit?";
    EXPECT_EQ(request.url.substr(0, page.size()), page);
    auto query = request.url.substr(page.size());
    const auto token = fake->tokens("user1").back();
    // The whole query is compared, in either order, so a further parameter would fail the test
    // too.
    EXPECT_TRUE(query == "uuid=uuid-team&authToken=" + token || query == "authToken=" + token + "&uuid=uuid-team")
        << query;
    EXPECT_FALSE(request.valueForField("Authorization"));
    EXPECT_EQ(request.timeoutInterval, 60);
    // The screen keeps this row by a weak reference, so it has to be locked to be compared. It
    // marks the row whose shared state is to be refreshed when the screen appears again.
    EXPECT_EQ(screen->RefreshSharedStateOnAppear.lock(), team);
    EXPECT_TRUE(ui::ProgressHUD::allHUDsForView(screen->tableView()).empty());
    ASSERT_TRUE(driver.finishPageLoad()) << driver.lastError();
}

// Creating a folder whose name is taken by one in the Trash leads to a question, and Yes to a
// second POST that restores it. The test follows both requests and the state kept under the path.
TEST_F(RowOptionsTest, ANewFolderThatIsInTheTrashIsRestoredWhenTheUserSaysYes) {
    ASSERT_TRUE(fake->addFolder("/user1/Laptop/C/Old", true));
    auto screen = screenOn(named("/user1/Laptop/C", kKindMountPoint), {});
    const auto path = remote("/user1/Laptop/C/Old");
    // The creation is posted directly, with the screen handed along, and the question then appears
    // as an alert.
    KFTP::instance().POSTPath(path, KFTPCreateFolder, {{"mkDir", platform::Value::text("true")}}, screen);
    ASSERT_TRUE(until([&] { return ui::AlertCenter::shared().visible() != nullptr; }));
    EXPECT_EQ(alertTitle(), "Restore folder?");
    EXPECT_EQ(alertMessage(), "The folder Old already existed but was deleted. \n\nDo you want to restore the folder");

    // Set after the creation has been answered and limited to rsDir, so that just the restore is
    // held.
    auto hold = fake->addFault({.host = Host::Upload, .kind = "rsDir", .hold = true});
    ASSERT_TRUE(driver.answerAlert("Yes"));
    ASSERT_TRUE(fake->waitForHeld(1, 5s));
    // The state exists only while the restore is under way, which is why its reply is held for
    // these checks.
    EXPECT_EQ(KftpState::sharedManager().stateforkey(path), kStateRestoring);
    ASSERT_EQ(KFTP::instance().runningPostRequests().size(), 1u);
    EXPECT_EQ(KFTP::instance().runningPostRequests()[0]->RequestType, KFTPRestoreDeletedFolder);
    fake->removeFault(hold);
    fake->release();
    // The queue and the path's state are waited for together, as both have to be back at rest.
    ASSERT_TRUE(until([&] { return postsDone() && KftpState::sharedManager().isIdle(path); }));
    EXPECT_FALSE(fake->node("/user1/Laptop/C/Old")->inTrash);
    EXPECT_FALSE(ui::AlertCenter::shared().visible());
}

// The window between a tap and the arrival of the token is stretched by a hold, and the second tap
// falls into it. It must start neither a second token request nor a second player.
TEST_F(RowOptionsTest, TwoTapsOnASongBeforeItsTokenStartOnePlayer) {
    ASSERT_FALSE(fake->addFile("/user1/Laptop/C/song.mp3", {"music", "audio/mpeg"}).empty());
    auto song = named("/user1/Laptop/C/song.mp3", kKindFile);
    // The row is built by hand, so it has to be told the type that makes a tap play it.
    song->set(File::kMime, std::string("audio/mpeg"));
    auto screen = screenOn(named("/user1/Laptop/C", kKindMountPoint), {song});
    auto hold = fake->addFault({.host = Host::Web, .kind = "createToken", .hold = true});

    ASSERT_TRUE(driver.tap("song.mp3"));
    ASSERT_TRUE(fake->waitForHeld(1, 5s));
    ASSERT_TRUE(driver.tap("song.mp3"));
    // Removed before the release, so that a wrongly sent second request would get through and be
    // counted instead of staying held.
    fake->removeFault(hold);
    fake->release();
    ASSERT_TRUE(until([&] { return nav->presentedViewController() != nullptr; }));
    // Lets any further request finish before the tokens are counted; otherwise a second one could
    // come too late to be noticed.
    ASSERT_TRUE(until([] { return platform::HttpActivity::awaited() == 0; }));
    EXPECT_EQ(fake->tokens("user1").size(), 1u);
    auto player = screen->streamPlayer;
    ASSERT_TRUE(player);
    EXPECT_EQ(nav->presentedViewController(), screen->streamPlayerController);

    // Leaving the one player closes it; the row plays again afterwards.
    player->finish(2);
    driver.settle();
    EXPECT_FALSE(nav->presentedViewController());
    ASSERT_TRUE(driver.tap("song.mp3"));
    ASSERT_TRUE(until([&] { return nav->presentedViewController() != nullptr; }));
    // The count runs over the whole test, so 2 means that playing again fetched one fresh token.
    EXPECT_EQ(fake->tokens("user1").size(), 2u);
}

}  // namespace
