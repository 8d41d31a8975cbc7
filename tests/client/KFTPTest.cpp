// The listing client end to end: KFTP, the request runner and the XML reader against
// the fake service over real HTTP on 127.0.0.1, merged into a main store on disk.
#include <gtest/gtest.h>

#include <algorithm>

#include "client/KAccountSettings.h"
#include "client/KFTP.h"
#include "client/KavloError.h"
#include "client/KftpManager.h"
#include "client/KftpState.h"
#include "fakeservice/FakeService.h"
#include "files/KFS.h"
#include "files/MainStore.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/Log.h"
#include "platform/Notifications.h"
#include "platform/ui/Alerts.h"
#include "support/ServiceFixture.h"

using namespace kavlo;
using namespace std::chrono_literals;
using fakeservice::FakeService;
using fakeservice::Host;
using fakeservice::NodeKind;
namespace store = platform::store;

namespace {

// Records every delivery, and on which thread it came.
class Recorder : public KFTPRequestReceiver {
public:
    // One delivery as it came. A failed listing has a null file and an error, so tests check file
    // before they use it.
    struct Call {
        File::Ptr file;
        platform::OptError error;
    };
    // The and-ing makes onMain stick: one delivery off the main thread leaves it false, even if
    // later ones come on the right thread.
    void receiveFile(const File::Ptr& file, const platform::OptError& error) override {
        calls.push_back({file, error});
        onMain = onMain && platform::MainLoop::main().isMainThread();
    }
    std::vector<Call> calls;
    // Starts true because receiveFile can only lower it; with no delivery it stays true, so get()
    // checks for a delivery separately.
    bool onMain = true;
};

class KFTPTest : public testsupport::ServiceFixture {
protected:
    // KFTP is a singleton shared by the tests, so it is pointed at this test's context before a
    // listing is asked for. Listings then merge into the same ctx that the tests read rows from.
    void SetUp() override {
        ServiceFixture::SetUp();
        KFTP::instance().setContext(ctx);
    }

    // Turns a service path such as /user1/Laptop into the full remote path. Requests, row lookups
    // and KftpState all use this form, while calls on the fake take the short one.
    std::string url(const std::string& kfsPath) const { return fake->remotePath(kfsPath); }

    // Asks for a listing and waits for its delivery.
    Recorder::Call get(const std::string& kfsPath, const std::optional<KftpParams>& params = std::nullopt) {
        // The recorder is shared with the request, so it must be a shared_ptr. The checks below
        // are EXPECT because gtest's ASSERT needs a function returning void.
        auto r = std::make_shared<Recorder>();
        EXPECT_TRUE(KFTP::instance().GETPath(url(kfsPath), params, r));
        // Deliveries come through the main loop, so it has to be run here; sleeping or blocking
        // this thread would keep the reply from arriving.
        EXPECT_TRUE(platform::MainLoop::main().runUntil([&] { return !r->calls.empty(); })) << kfsPath;
        EXPECT_TRUE(r->onMain);
        // After a timeout an empty Call goes back, whose null file stops the caller at its own
        // ASSERT instead of reading calls[0] of an empty vector.
        return r->calls.empty() ? Recorder::Call{} : r->calls[0];
    }

    // Rows of a node in list order. The default set holds ordinary children; rows of the Trash are
    // under File::kDeletedChildren and must be asked for by name.
    static std::vector<File::Ptr> listed(const File::Ptr& node, const store::ToMany<File>& set = File::kChildren) {
        auto rows = node->get(set);
        // The relationship is not relied on for order, so idx decides. A stable sort keeps rows
        // with equal idx as they came, which can happen with pages, since a later page counts from
        // 0 again.
        std::stable_sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a->idx() < b->idx(); });
        return rows;
    }
    static std::vector<std::string> names(const std::vector<File::Ptr>& rows) {
        std::vector<std::string> out;
        for (auto& r : rows) out.push_back(r->fileName());
        return out;
    }
    // Maps the fake's kinds to the client's constants, so that expectMatchesFake compares like
    // with like. The switch has no default, which lets a compiler warn when a new NodeKind is not
    // handled.
    static std::int32_t kindOf(NodeKind k) {
        switch (k) {
            case NodeKind::Device:
                return kKindDevice;
            case NodeKind::MountPoint:
                return kKindMountPoint;
            case NodeKind::Folder:
                return kKindFolder;
            case NodeKind::File:
                return kKindFile;
        }
        return -1;
    }
    // The merged rows of a node against what the fake service holds there.
    void expectMatchesFake(const File::Ptr& node, const std::string& kfsPath) {
        // Builds what a listing should show. Trashed nodes belong to the Trash listing, and the
        // built-in device is left out. The name test is case-sensitive, so the ordinary device
        // "kavlo" stays in.
        std::vector<fakeservice::NodeInfo> expected;
        for (auto& n : fake->list(kfsPath))
            if (!n.inTrash && !(n.kind == NodeKind::Device && n.name == "Kavlo")) expected.push_back(n);
        auto rows = listed(node);
        // Must stop here on a mismatch, because the loop indexes expected by the row count. ASSERT
        // leaves this helper, not the test that called it.
        ASSERT_EQ(rows.size(), expected.size()) << kfsPath;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            auto& r = *rows[i];
            const auto& e = expected[i];
            SCOPED_TRACE(e.kfsPath);
            EXPECT_EQ(r.fileName(), e.name);
            EXPECT_EQ(r.remotePath(), url(e.kfsPath));
            // Since the rows are sorted by idx, this also proves the numbers run from 0 without
            // gaps or repeats: idx 0, 1, 1 would fail at the third row.
            EXPECT_EQ(r.idx(), static_cast<std::int64_t>(i));
            EXPECT_EQ(r.kindOfFile(), kindOf(e.kind));
            EXPECT_EQ(r.parent(), node);
            // A node without a current revision has no size, checksum or dates to compare, so this
            // block is skipped for it.
            if (auto* rev = e.current()) {
                EXPECT_EQ(r.fileSize(), rev->size);
                EXPECT_EQ(r.md5(), rev->md5);
                EXPECT_EQ(r.mime(), rev->mime);
                EXPECT_EQ(r.numRevisions(), rev->number);
                // The fake's times can be finer than a second, while the row holds whole seconds.
                // Both dates are rounded down, so 12.7 s is expected as 12 s.
                EXPECT_EQ(r.lastModified(), std::chrono::floor<std::chrono::seconds>(rev->modified));
                EXPECT_EQ(r.lastUploaded(), std::chrono::floor<std::chrono::seconds>(rev->updated));
            }
            if (e.kind == NodeKind::Device) {
                EXPECT_EQ(r.deviceType(), e.deviceType);
            }
            // Compared for unshared folders too, so a share id put on the wrong folder shows up as
            // well as a lost one.
            if (e.kind == NodeKind::Folder) {
                EXPECT_EQ(r.sharedState(), e.shareUuid);
            }
        }
    }

    // The tree most tests start from: two devices, two mount points under Laptop, two folders and
    // four files. Parents are added before what they hold. Tests count on these numbers, for
    // example two files in Docs and four in the whole account, so a new node here changes their
    // expectations.
    void addTree() {
        ASSERT_TRUE(fake->addDevice("/user1/Laptop", "LAPTOP"));
        // Differs from the built-in "Kavlo" only in case, so a filter that ignored case would lose
        // this device and fail the root listing.
        ASSERT_TRUE(fake->addDevice("/user1/kavlo", "IPHONE"));
        ASSERT_TRUE(fake->addMountPoint("/user1/Laptop/C"));
        ASSERT_TRUE(fake->addMountPoint("/user1/Laptop/D"));
        ASSERT_TRUE(fake->addFolder("/user1/Laptop/C/Docs"));
        ASSERT_TRUE(fake->addFolder("/user1/Laptop/C/Music"));
        // A fixed instant for a.txt, with the second date one second later, so that mixing up
        // lastModified and lastUploaded would fail the comparison.
        auto when = std::chrono::system_clock::from_time_t(1394039049);
        fakeservice::FileSpec a{"hello", "text/plain", when, when + 1s};
        ASSERT_FALSE(fake->addFile("/user1/Laptop/C/a.txt", a).empty());
        // The space and the ampersand need escaping both in the XML reply and in a URL, so this
        // name tests the two decodings together.
        ASSERT_FALSE(fake->addFile("/user1/Laptop/C/b & c.jpg", {"jpeg bytes"}).empty());
        ASSERT_FALSE(fake->addFile("/user1/Laptop/C/Docs/report.pdf", {"%PDF"}).empty());
        ASSERT_FALSE(fake->addFile("/user1/Laptop/C/Docs/notes.txt", {"notes"}).empty());
        // Gives the listing of C a shared folder next to the unshared Docs.
        ASSERT_FALSE(fake->shareFolder("/user1/Laptop/C/Music", {"bob"}).empty());
    }
};

// The end-to-end listings run against compact replies and once against replies that
// vary the way a real service's may (indented, revisions missing values, ...).
class KFTPListingTest : public KFTPTest, public testing::WithParamInterface<bool> {
protected:
    // The base set-up comes first because the fake it prepares is then told which style of reply
    // to send for user1.
    void SetUp() override {
        KFTPTest::SetUp();
        fake->setVariedReplies("user1", GetParam());
    }
};

// Runs each test of the suite twice and names the runs Compact and Varied, so a failure tells
// which reply style broke.
INSTANTIATE_TEST_SUITE_P(Replies, KFTPListingTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "Varied" : "Compact"; });

// Goes down the tree one level at a time: account root, device, mount point, folder. Each step
// checks the kind of the listed node itself and then its rows against the fake.
TEST_P(KFTPListingTest, ListingsOfEveryKindMatchTheServiceTree) {
    addTree();
    auto root = get("/user1");
    ASSERT_TRUE(root.file) << (root.error ? root.error->description : "");
    EXPECT_FALSE(root.error);
    EXPECT_EQ(root.file->kindOfFile(), kKindAccountRoot);
    EXPECT_EQ(root.file->remotePath(), url("/user1"));
    auto devices = names(listed(root.file));
    // Sorted by name to make this check independent of list order, which expectMatchesFake covers
    // below. Byte order puts the capital L of "Laptop" before the k of "kavlo".
    std::sort(devices.begin(), devices.end());
    EXPECT_EQ(devices, (std::vector<std::string>{"Laptop", "kavlo"}));  // never the built-in "Kavlo"
    expectMatchesFake(root.file, "/user1");

    auto device = get("/user1/Laptop");
    ASSERT_TRUE(device.file);
    EXPECT_EQ(device.file->kindOfFile(), kKindDevice);
    expectMatchesFake(device.file, "/user1/Laptop");

    auto mount = get("/user1/Laptop/C");
    ASSERT_TRUE(mount.file);
    EXPECT_EQ(mount.file->kindOfFile(), kKindMountPoint);
    // Folders come before files, and idx runs on across the two groups: Docs 0, Music 1, a.txt 2,
    // b & c.jpg 3.
    EXPECT_EQ(names(listed(mount.file)), (std::vector<std::string>{"Docs", "Music", "a.txt", "b & c.jpg"}));
    expectMatchesFake(mount.file, "/user1/Laptop/C");

    auto folder = get("/user1/Laptop/C/Docs");
    ASSERT_TRUE(folder.file);
    EXPECT_EQ(folder.file->kindOfFile(), kKindFolder);
    EXPECT_EQ(folder.file->fileName(), "Docs");
    expectMatchesFake(folder.file, "/user1/Laptop/C/Docs");

    // Everything was saved: a fresh context reads the same tree.
    EXPECT_FALSE(ctx->hasChanges());
    // A second context on the same store does not share the first one's row objects, so a tree
    // that existed only in ctx's memory would not be found here.
    auto again = store::Context::make(ctx->store(), store::Context::Kind::Main);
    auto docs = KFS::getFile(url("/user1/Laptop/C/Docs"), *again);
    ASSERT_TRUE(docs);
    // Listed by name, although addTree added report.pdf before notes.txt.
    EXPECT_EQ(names(listed(docs)), (std::vector<std::string>{"notes.txt", "report.pdf"}));
}

TEST_P(KFTPListingTest, TrashListingAndItsPages) {
    addTree();
    // Docs goes to the Trash with two files inside it, yet the Trash is expected to list three
    // entries: the folder counts once and its contents are not listed separately.
    for (auto p : {"/user1/Laptop/C/Docs", "/user1/Laptop/C/a.txt", "/user1/Laptop/C/b & c.jpg"})
        ASSERT_TRUE(fake->trash(p));
    const std::string trashPath = "/user1/Kavlo/Trash";

    auto full = get(trashPath);
    ASSERT_TRUE(full.file);
    auto trash = full.file;
    EXPECT_TRUE(trash->deleted());
    // Trash entries hang on the deleted set. An entry in the ordinary set would show up as a
    // normal child of the Trash row.
    EXPECT_TRUE(trash->get(File::kChildren).empty());
    auto rows = listed(trash, File::kDeletedChildren);
    ASSERT_EQ(names(rows), (std::vector<std::string>{"Docs", "a.txt", "b & c.jpg"}));
    EXPECT_EQ(rows[0]->remotePath(), url("/user1/Laptop/C/Docs"));  // the folder's original place
    EXPECT_EQ(rows[0]->kindOfFile(), kKindFolder);
    EXPECT_EQ(rows[1]->remotePath(), url("/user1/Laptop/C/a.txt"));
    EXPECT_EQ(trash->count(), 3u);

    // The list screen's first page: read whole, and its total tells that more wait.
    auto firstPage = get(trashPath, KftpParams{{"web", "true"}, {"max", "2"}, {"sort", "name"}, {"asc", "true"}});
    ASSERT_EQ(firstPage.file, trash);
    // Without "first" the reply replaces what was there: the three rows of the full listing shrink
    // to the two of this page, while metaMax keeps the service's total of 3.
    EXPECT_EQ(trash->metaMax(), 3);
    EXPECT_EQ(trash->count(), 2u);

    // The list screen's pages of the Trash: web, max, sort, asc and first.
    trash->removeAll(*ctx);
    ASSERT_TRUE(SaveShit(*ctx));
    KftpParams params{{"web", "true"}, {"max", "2"}, {"sort", "name"}, {"asc", "true"}, {"first", "0"}};
    auto first = get(trashPath, params);
    ASSERT_EQ(first.file, trash);
    EXPECT_EQ(trash->metaMax(), 3);
    EXPECT_EQ(trash->count(), 2u);
    // The next offset is the number of rows already held, here 2, so the second page starts at the
    // third entry.
    params["first"] = std::to_string(trash->count());
    auto second = get(trashPath, params);
    ASSERT_EQ(second.file, trash);
    // With "first" the page is added to the rows instead of replacing them: 2 + 1 = 3. Treating it
    // as a full listing would leave one row.
    EXPECT_EQ(trash->count(), 3u);
    auto last = KFS::getFile(url("/user1/Laptop/C/b & c.jpg"), *ctx);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->idx(), 0);  // counted from 0 in its page
    EXPECT_EQ(trash->metaMax(), 3);
    auto reqs = fake->requests(Host::FileSystem);
    // The newest request is the last in the fake's record; it shows that the offset really went
    // out and that the service took it as a page request.
    EXPECT_EQ(reqs.back().param("first"), "2");
    EXPECT_EQ(reqs.back().kind, "page");
}

// A listing normally deletes rows the service no longer reports. Three rounds are played: files
// with a pending state, the same files after the state is cleared, and devices and mount points,
// which a pending state does not protect.
TEST_F(KFTPTest, RemovedChildrenGoUnlessAnOperationIsPending) {
    addTree();
    get("/user1");
    get("/user1/Laptop/C");
    auto folder = get("/user1/Laptop/C/Docs").file;
    ASSERT_EQ(folder->count(), 2u);

    ASSERT_TRUE(fake->remove("/user1/Laptop/C/Docs/notes.txt"));
    ASSERT_TRUE(fake->remove("/user1/Laptop/C/a.txt"));
    // The state is kept by remote path and must be set before the next listing, as the merge
    // consults it when it finds a row missing from the reply.
    KftpState::sharedManager().setState(kStateUploading, url("/user1/Laptop/C/Docs/notes.txt"));
    KftpState::sharedManager().setState(kStateUploading, url("/user1/Laptop/C/a.txt"));
    get("/user1/Laptop/C/Docs");
    get("/user1/Laptop/C");
    EXPECT_TRUE(KFS::getFile(url("/user1/Laptop/C/Docs/notes.txt"), *ctx));
    EXPECT_TRUE(KFS::getFile(url("/user1/Laptop/C/a.txt"), *ctx));

    // Nothing changes on the service between the two rounds, so the cleared state alone accounts
    // for the rows going away.
    KftpState::sharedManager().setState(kStateClear, url("/user1/Laptop/C/Docs/notes.txt"));
    KftpState::sharedManager().setState(kStateClear, url("/user1/Laptop/C/a.txt"));
    get("/user1/Laptop/C/Docs");
    get("/user1/Laptop/C");
    EXPECT_FALSE(KFS::getFile(url("/user1/Laptop/C/Docs/notes.txt"), *ctx));
    EXPECT_FALSE(KFS::getFile(url("/user1/Laptop/C/a.txt"), *ctx));

    // Devices and mount points go at the next account-root or device listing in any case.
    ASSERT_TRUE(fake->remove("/user1/kavlo"));
    ASSERT_TRUE(fake->remove("/user1/Laptop/D"));
    KftpState::sharedManager().setState(kStateCreating, url("/user1/kavlo"));
    KftpState::sharedManager().setState(kStateCreating, url("/user1/Laptop/D"));
    // The parent of each removed node is listed: the account root for the device kavlo, and Laptop
    // for the mount point D.
    auto root = get("/user1").file;
    auto device = get("/user1/Laptop").file;
    EXPECT_EQ(names(listed(root)), std::vector<std::string>{"Laptop"});
    EXPECT_EQ(names(listed(device)), std::vector<std::string>{"C"});
}

// A listing that cannot be stored (a full disk) says so once, leaves nothing of itself
// unsaved in memory and does not move the folder's "Last updated"; the next listing
// after space comes back is stored.
TEST_F(KFTPTest, AListingThatCannotBeStoredAlertsOnceAndLeavesLastUpdatedAsStored) {
    addTree();
    auto folder = get("/user1/Laptop/C/Docs").file;
    ASSERT_TRUE(folder && folder->lastupdated());
    // A copy of the value, not a reference into the row, since the row is the very thing that
    // might change.
    const auto stored = *folder->lastupdated();
    // Makes the next listing differ greatly from the stored one: 2 + 300 = 302 files, the count
    // expected once saving works again.
    for (int i = 0; i < 300; ++i)
        ASSERT_FALSE(fake->addFile("/user1/Laptop/C/Docs/photo-" + std::to_string(i) + ".jpg", {"jpeg"}).empty());
    // Moves time on, so a "Last updated" written by the failed listing would differ from the
    // stored one instead of matching it by chance.
    clock->advance(std::chrono::hours(1));
    ui::AlertCenter::shared().clear();

    // The disk is full only while get() waits. The delivery comes after the save was tried, so
    // switching it back afterwards cannot rescue the failed save.
    store::simulateFullDisk(true);
    auto failed = get("/user1/Laptop/C/Docs");
    store::simulateFullDisk(false);
    EXPECT_FALSE(failed.file);
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->code, store::kStoreSaveError);
    // Waits for the first alert, then runs the loop once more so that a second one already queued
    // would be counted too.
    platform::MainLoop::main().runUntil([] { return !ui::AlertCenter::shared().history().empty(); });
    platform::MainLoop::main().pump();
    ASSERT_EQ(ui::AlertCenter::shared().history().size(), 1u);
    EXPECT_EQ(ui::AlertCenter::shared().history()[0]->alertTitle(), "Save context crash");
    // The failed merge must be undone in memory; otherwise the next save of ctx, whoever asks for
    // it, would store half of this listing.
    EXPECT_FALSE(ctx->hasChanges());
    auto row = KFS::getFile(url("/user1/Laptop/C/Docs"), *ctx);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->lastupdated(), stored);
    EXPECT_EQ(row->count(), 2u);

    auto again = get("/user1/Laptop/C/Docs");
    ASSERT_TRUE(again.file);
    EXPECT_FALSE(again.error);
    EXPECT_EQ(again.file->count(), 302u);
    EXPECT_GT(*again.file->lastupdated(), stored);
    // The count still includes the alert from the failure, so 1 means the successful listing added
    // none.
    EXPECT_EQ(ui::AlertCenter::shared().history().size(), 1u);
}

TEST_F(KFTPTest, ANewRevisionOfADownloadedFileIsAnnouncedOnce) {
    addTree();
    int posts = 0;
    // The block counts into posts by reference, so posts is declared first and outlives the token.
    auto token = platform::NotificationCenter::defaultCenter().addObserver(
        "fileDeleted", [&](const platform::Notification&) { ++posts; });
    get("/user1/Laptop/C/Docs");
    auto report = KFS::getFile(url("/user1/Laptop/C/Docs/report.pdf"), *ctx);
    ASSERT_TRUE(report);
    // Marks the row as having a local copy, which is the condition for the announcement. The
    // listing right after it has the same revision and must stay silent.
    report->setIsLocal(true);
    get("/user1/Laptop/C/Docs");
    EXPECT_EQ(posts, 0);
    // Adding a file at a path that exists gives it another revision, so the service now reports
    // number 2 against the stored 1.
    ASSERT_FALSE(fake->addFile("/user1/Laptop/C/Docs/report.pdf", {"%PDF-2"}).empty());
    get("/user1/Laptop/C/Docs");
    EXPECT_EQ(posts, 1);
    EXPECT_EQ(report->numRevisions(), 2);
    get("/user1/Laptop/C/Docs");
    // The previous listing stored revision 2, so this one finds no difference and posts nothing
    // more.
    EXPECT_EQ(posts, 1);
}

TEST_F(KFTPTest, ErrorRepliesLeaveTheRowsAndReachTheReceiverAsErrors) {
    addTree();
    auto folder = get("/user1/Laptop/C/Docs").file;
    ASSERT_EQ(folder->count(), 2u);

    // Without a body the fake sends its own document for the status; with one, the given text is
    // sent as it stands.
    struct Case {
        int status;
        std::optional<std::string> body;
    };
    // Both the status and the content must be right. The 404 carries a well-formed empty folder,
    // which would wipe the two rows if it were merged. The replies with 200 fail on content: an
    // error document, a folder with a foreign element, and a web page.
    for (const auto& c : {Case{500, std::nullopt},  // the fake's XML error document
                          Case{503, std::string("<html><body>Service unavailable</body></html>")},
                          Case{404, std::string("<folder name=\"Docs\"><folders/><files/></folder>")},
                          Case{200, std::string("<error><code>17</code></error>")},
                          Case{200, std::string("<folder name=\"Docs\"><html/></folder>")},
                          // A captive portal's sign-in page, sent with 200.
                          Case{200, std::string("<HTML><body>Sign in to the hotel network</body></HTML>")}}) {
        fakeservice::Fault f;
        f.host = Host::FileSystem;
        f.path = "/kfs/user1/Laptop/C/Docs";
        f.status = c.status;
        f.body = c.body;
        // The fault serves one request and is then spent, so the next round meets only its own.
        f.times = 1;
        fake->addFault(f);
        auto reply = get("/user1/Laptop/C/Docs");
        SCOPED_TRACE(c.status);
        EXPECT_FALSE(reply.file);
        ASSERT_TRUE(reply.error);
        EXPECT_EQ(reply.error->domain, "Kavlo");
        EXPECT_EQ(reply.error->code, 1344);
        // The text carries the HTTP status even when that was 200 and the content was at fault,
        // giving "Invalid response for post request 200".
        EXPECT_EQ(reply.error->description, "Invalid response for post request " + std::to_string(c.status));
        // folder is the row fetched before the loop, so this also shows that it was neither
        // deleted nor replaced.
        EXPECT_EQ(names(listed(folder)), (std::vector<std::string>{"notes.txt", "report.pdf"}));
        EXPECT_EQ(folder->fileName(), "Docs");
    }

    // An account root whose user name is not one path component is refused the same way,
    // before it can take over the device row it names.
    auto root = get("/user1").file;
    ASSERT_TRUE(root);
    fakeservice::Fault f;
    f.host = Host::FileSystem;
    f.path = "/kfs/user1";
    f.status = 200;
    f.body = "<user><username>user1/Laptop</username><capacity>1</capacity><usage>1</usage><devices/></user>";
    f.times = 1;
    fake->addFault(f);
    auto reply = get("/user1");
    EXPECT_FALSE(reply.file);
    ASSERT_TRUE(reply.error);
    EXPECT_EQ(reply.error->domain, "Kavlo");
    EXPECT_EQ(reply.error->code, 1344);
    auto laptop = KFS::getFile(url("/user1/Laptop"), *ctx);
    ASSERT_TRUE(laptop);
    EXPECT_EQ(laptop->kindOfFile(), kKindDevice);
    EXPECT_EQ(root->remotePath(), url("/user1"));
}

TEST_F(KFTPTest, UnauthorizedReachesTheReceiverAsTheURLDomain401) {
    addTree();
    auto folder = get("/user1/Laptop/C/Docs").file;
    // Changes the password on the service alone. The client goes on sending the old one and is
    // answered with 401.
    fake->setPassword("user1", "changed elsewhere");
    auto reply = get("/user1/Laptop/C/Docs");
    EXPECT_FALSE(reply.file);
    ASSERT_TRUE(reply.error);
    // This status keeps its own domain and code, unlike the 1344 of the "Kavlo" domain given for
    // other bad replies, so a receiver can tell a login problem apart.
    EXPECT_EQ(reply.error->domain, platform::Error::kURLDomain);
    EXPECT_EQ(reply.error->code, 401);
    EXPECT_EQ(folder->count(), 2u);
}

TEST_F(KFTPTest, AtMostSixRunAndADuplicatePathIsDropped) {
    addTree();
    fakeservice::Fault hold;
    // No path is set, so the fault fits whatever listing is asked for. Held requests keep their
    // slots, which makes the counts below steady.
    hold.host = Host::FileSystem;
    hold.hold = true;
    fake->addFault(hold);

    // Seven paths, one more than may run at once. Music is asked for last, so it is the one left
    // in the queue.
    const std::vector<std::string> paths = {
        "/user1",       "/user1/Laptop",        "/user1/Laptop/C",      "/user1/Laptop/D",
        "/user1/kavlo", "/user1/Laptop/C/Docs", "/user1/Laptop/C/Music"};
    std::vector<std::shared_ptr<Recorder>> receivers;
    for (auto& p : paths) {
        // Receivers are kept in the same order as paths; the observer below relies on this to find
        // the receiver for an announced path.
        receivers.push_back(std::make_shared<Recorder>());
        EXPECT_TRUE(KFTP::instance().GETPath(url(p), receivers.back()));
    }
    // A second ask for a running path, and a next page of it, are dropped.
    auto dropped = std::make_shared<Recorder>();
    // Dropping still answers true, and the path alone decides it: the second call has other
    // parameters and is dropped as well. False is kept for a call without a path.
    EXPECT_TRUE(KFTP::instance().GETPath(url("/user1/Laptop/C"), dropped));
    EXPECT_TRUE(KFTP::instance().GETPath(url("/user1/Laptop/C"), KftpParams{{"first", "25"}, {"max", "25"}}, dropped));
    EXPECT_FALSE(KFTP::instance().GETPath(std::nullopt, dropped));

    // Waits until six requests have reached the service, so the numbers read next are not caught
    // halfway through starting.
    ASSERT_TRUE(fake->waitForHeld(6, 10s));
    EXPECT_EQ(KFTP::instance().runningRequests().size(), 6u);
    ASSERT_EQ(KFTP::instance().queuedRequests().size(), 1u);
    EXPECT_EQ(KFTP::instance().queuedRequests().front()->remotePath, url("/user1/Laptop/C/Music"));

    // Every finished listing is announced by its path, after its receiver heard it: the
    // dropped receiver learns from it that /user1/Laptop/C has come back.
    std::vector<std::pair<std::string, bool>> announced;
    auto token = platform::NotificationCenter::defaultCenter().addObserver(
        kListingFinishedNotification, [&](const platform::Notification& n) {
            // The notification carries the full remote path, so it is compared with url(p) and not
            // with the short path.
            auto path = n.userInfo.at("path")->textValue();
            auto saved = n.userInfo.at("saved")->boolValue();
            auto it = std::find_if(paths.begin(), paths.end(), [&](auto& p) { return url(p) == path; });
            EXPECT_NE(it, paths.end());
            EXPECT_FALSE(receivers[it - paths.begin()]->calls.empty()) << "announced before delivery";
            // The object is present exactly when the listing was saved; after a failed one there
            // is no row to hand over.
            EXPECT_EQ(n.object != nullptr, saved);
            announced.emplace_back(path, saved);
        });

    // Lets one held request finish. Which one is not fixed, so the wait accepts a delivery to
    // whichever receiver comes first.
    fake->release(1);
    ASSERT_TRUE(platform::MainLoop::main().runUntil(
        [&] { return std::any_of(receivers.begin(), receivers.end(), [](auto& r) { return !r->calls.empty(); }); }));
    // The freed slot goes to the queued request at once: 6 - 1 + 1 = 6 running and none waiting.
    EXPECT_TRUE(KFTP::instance().queuedRequests().empty());
    EXPECT_EQ(KFTP::instance().runningRequests().size(), 6u);
    ASSERT_TRUE(fake->waitForHeld(6, 10s));  // the seventh went out after the first delivery

    // The fault goes before the release, so a request arriving in between is not held again.
    fake->clearFaults();
    fake->release();
    ASSERT_TRUE(platform::MainLoop::main().runUntil(
        [&] { return std::all_of(receivers.begin(), receivers.end(), [](auto& r) { return !r->calls.empty(); }); }));
    // Seven listings give seven announcements; the two dropped asks add none of their own.
    EXPECT_EQ(announced.size(), paths.size());
    EXPECT_TRUE(std::count(announced.begin(), announced.end(), std::make_pair(url("/user1/Laptop/C"), true)));
    for (auto& r : receivers) {
        ASSERT_EQ(r->calls.size(), 1u);
        EXPECT_TRUE(r->calls[0].file);
        EXPECT_FALSE(r->calls[0].error);
    }
    EXPECT_TRUE(dropped->calls.empty());
    // Counted on the service side: seven requests arrived, so the dropped asks did not cause
    // traffic.
    EXPECT_EQ(fake->requests(Host::FileSystem).size(), paths.size());
    EXPECT_LE(fake->maxInFlight(Host::FileSystem), 6u);
    EXPECT_TRUE(KFTP::instance().runningRequests().empty());
}

TEST_F(KFTPTest, ParseChoiceFollowsTheParameters) {
    addTree();
    // Must exist before the listings, as the log line checked at the end is gathered while they
    // run.
    platform::log::Capture logs;
    // sort "updated" reads recent changes (a continuation with "first").
    auto recent = get("/user1/Laptop", KftpParams{{"sort", "updated"}});
    ASSERT_TRUE(recent.file);
    // The path names a device, but a recent-changes listing gives its node the mount point kind.
    EXPECT_EQ(recent.file->kindOfFile(), kKindMountPoint);
    // The four files of the whole tree, gathered from C and from Docs below it, and no folders
    // among them.
    ASSERT_EQ(recent.file->count(), 4u);
    for (auto& r : recent.file->get(File::kChildren)) EXPECT_EQ(r->kindOfFile(), kKindRecentFile);
    EXPECT_EQ(recent.file->metaMax(), 4);
    // Asks for one entry from offset 3, which is the fourth file and already held. The count stays
    // at 4: it is neither added twice nor put in place of the others.
    auto more = get("/user1/Laptop", KftpParams{{"sort", "updated"}, {"first", "3"}, {"max", "1"}});
    EXPECT_EQ(more.file->count(), 4u);

    // The Trash parameters without "first" make a full listing.
    auto full =
        get("/user1/Kavlo/Trash", KftpParams{{"web", "true"}, {"max", "25"}, {"sort", "name"}, {"asc", "true"}});
    ASSERT_TRUE(full.file);
    EXPECT_TRUE(full.file->deleted());
    // Nothing was put in the Trash here, so the rows cannot tell which parse ran; the log line
    // does.
    EXPECT_TRUE(logs.contains("Executed Xml parse of " + url("/user1/Kavlo/Trash") + " in "));
}

// The kind follows from depth alone: after /kfs, one piece is the account root, two a device,
// three a mount point and four a folder. Nothing is looked up, so "D" counts as a folder by its
// place.
TEST_F(KFTPTest, KindOfAPathFromItsPieces) {
    const std::string base = platform::Config::value("FileSystemBaseUrl");
    EXPECT_EQ(KFTPXmlParser::type_from_path(base + "/kfs/user1"), kKindAccountRoot);
    EXPECT_EQ(KFTPXmlParser::type_from_path(base + "/kfs/user1/Laptop"), kKindDevice);
    EXPECT_EQ(KFTPXmlParser::type_from_path(base + "/kfs/user1/Laptop/C"), kKindMountPoint);
    EXPECT_EQ(KFTPXmlParser::type_from_path(base + "/kfs/user1/Laptop/C/D"), kKindFolder);
    EXPECT_EQ(KFTPXmlParser::type_from_path(base + "/kfs/user1/"), kKindDevice);  // a trailing "/" is one piece more
}

}  // namespace
