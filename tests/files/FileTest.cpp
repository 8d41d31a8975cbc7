// File rows: kinds, special folders, state texts, action masks, children and saving.
#include <sqlite3.h>

#include "client/KavloText.h"
#include "client/KftpState.h"
#include "files/FilesFixture.h"
#include "files/SharedFolder.h"
#include "platform/Log.h"
#include "platform/ui/Alerts.h"

namespace filestest {
namespace {

using namespace kavlo;

// Drives File objects against a real store: each test builds rows, changes them, and checks the
// live objects or, after SaveShit and reopen, rows fetched again with KFS::getFile. Children live
// in two sets, kChildren and kDeletedChildren, and the row's own deleted flag decides which one
// addChild, count and the index lookups use. Objects made before a reopen belong to the closed
// context, so rows are then looked up again by URL. SaveTest adds a store that refuses inserts, to
// follow a failing save into the log and the alert.
TEST_F(FilesTest, RowsAndTheirSetsSurviveReopening) {
    auto root = row("", kKindAccountRoot);
    auto trash = row("/Kavlo/Trash", kKindMountPoint, root);
    // Must come before old.txt is added, because addChild picks the set from the parent's flag at
    // that moment.
    trash->setDeleted(true);
    auto gone = row("/Phone/old.txt", kKindFile, trash);  // into the visible set: deletedchildren
    auto dev = row("/Phone", kKindDevice, root);
    dev->setDeviceType("IPHONE");
    auto when = platform::Date(std::chrono::seconds(1394039049));
    gone->setLastModified(when);
    gone->setFileSize(1234);
    ASSERT_TRUE(SaveShit(*ctx));
    reopen();

    auto r = KFS::getFile(url(""), *ctx);
    ASSERT_TRUE(r);
    // The children come back in the order they were added, not sorted, so the saved set keeps its
    // order too.
    EXPECT_EQ(names(r->get(File::kChildren)), (std::vector<std::string>{"Trash", "Phone"}));
    auto t = KFS::getFile(url("/kavlo/trash"), *ctx);
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->get(File::kChildren).empty());
    ASSERT_EQ(t->get(File::kDeletedChildren).size(), 1u);
    auto g = t->get(File::kDeletedChildren)[0];
    EXPECT_EQ(g->parent(), t);
    EXPECT_EQ(g->lastModified(), when);
    EXPECT_EQ(g->fileSize(), 1234);
    EXPECT_EQ(t->parent(), r);
}

// Trash and Links also answer for rows below them, while Sync and Archive match only the folder
// itself. A folder named Trash on another device does not count.
TEST_F(FilesTest, KindTestsAndSpecialFolders) {
    auto f = row("/Kavlo/Sync", kKindMountPoint);
    EXPECT_TRUE(f->isSyncFolder());
    EXPECT_FALSE(row("/Kavlo/Sync/below", kKindFolder)->isSyncFolder());
    EXPECT_TRUE(row("/KAVLO/SYNC", kKindMountPoint)->isSyncFolder());
    EXPECT_TRUE(row("/Kavlo/Archive", kKindDevice)->isArchive());
    EXPECT_FALSE(row("/Kavlo/Archive/x", kKindFile)->isArchive());
    EXPECT_TRUE(row("/Kavlo/Trash/a/b", kKindFile)->isTrash());  // two levels down
    EXPECT_TRUE(row("/KAVLO/TRASH", kKindMountPoint)->isTrash());
    EXPECT_TRUE(row("/Kavlo/Links/x", kKindFile)->isLinks());
    EXPECT_FALSE(row("/Phone/Trash", kKindFolder)->isTrash());

    // Expected answers per kind. The loop changes the kind of one and the same row, so its path
    // stays as it is and only the kind can move the answers.
    struct Case {
        std::int32_t kind;
        bool device, folder, mount, file, swipe;
    };
    for (auto c :
         {Case{kKindDevice, true, false, false, false, false}, Case{kKindFolder, false, true, false, false, true},
          Case{kKindFile, false, false, false, true, true}, Case{kKindAccountRoot, false, false, false, false, true},
          Case{kKindMountPoint, false, false, true, false, false},
          Case{kKindRecentFile, false, false, false, true, true}}) {
        f->setKindOfFile(c.kind);
        EXPECT_EQ(f->isDevice(), c.device) << c.kind;
        EXPECT_EQ(f->isFolder(), c.folder) << c.kind;
        EXPECT_EQ(f->isMountpoint(), c.mount) << c.kind;
        EXPECT_EQ(f->isFile(), c.file) << c.kind;
        EXPECT_EQ(f->supportsSwipeToReveal(), c.swipe) << c.kind;
    }
    f->setKindOfFile(kKindFolder);
    EXPECT_FALSE(f->isSharedFolder());
    f->setSharedState("uuid-1");
    EXPECT_TRUE(f->isSharedFolder());
    // Inserted straight into the context, without the path and name that KFS fills in, so the row
    // is not valid.
    auto bare = ctx->insert<File>();
    EXPECT_FALSE(bare->isValid());
    EXPECT_EQ(row("/Phone/a b", kKindFolder)->kfsPath(), "/user1/Phone/a b");
}

// Codes 0, 4, 9 and 99 give no text at all, which is not the same as an empty string, so callers
// must handle the missing value.
TEST_F(FilesTest, StateTextsOfTheUsageCode) {
    auto f = row("/x", kKindFile);
    const std::vector<std::pair<int, std::optional<std::string>>> cases = {{0, std::nullopt},
                                                                           {1, "Queued for checksum..."},
                                                                           {2, "Preparing to upload..."},
                                                                           {3, "Waiting to upload..."},
                                                                           {4, std::nullopt},
                                                                           {5, "Checksumming..."},
                                                                           {6, "Deleting..."},
                                                                           {7, "Restoring..."},
                                                                           {8, "Creating..."},
                                                                           {9, std::nullopt},
                                                                           {99, std::nullopt}};
    for (auto& [code, text] : cases) {
        f->setUsage(code);
        EXPECT_EQ(f->getFormattedStateForAction(), text) << code;
    }
    // The English text is itself the key into the localized table, and it is looked up at each
    // call. Rewording a text in the code would cut it off from its translation.
    platform::setLocalizedTable({{"Restoring...", "Gjenoppretter..."}});
    f->setUsage(7);
    EXPECT_EQ(f->getFormattedStateForAction(), "Gjenoppretter...");
}

// Masks are sums of bits, and the two methods differ only in 8, 4 and 2. 440 is 256+128+32+16+8;
// an unknown type loses 256 and 128, leaving 56, and getActionsForFile also takes off the 8,
// leaving 48. A shared folder has 16+4 and a folder with no shared one above it 16+2, where
// getActionsForFile gives 16 for both. In the Trash the base is 1024+512 = 1536, with the same 4
// or 2 on top.
TEST_F(FilesTest, ActionMasks) {
    auto sync = row("/Kavlo/Sync", kKindMountPoint);
    auto shared = row("/Kavlo/Sync/Shared", kKindFolder, sync);
    shared->setSharedState("uuid-1");
    // Gets neither the 4 nor the 2, so a folder's mask depends on what lies above it and not just
    // on its own fields.
    auto inside = row("/Kavlo/Sync/Shared/Inner", kKindFolder, shared);
    auto plain = row("/Kavlo/Sync/Plain", kKindFolder, sync);
    auto file = [&](const std::string& name, const std::string& mime = "") {
        auto f = row("/Kavlo/Sync/" + name, kKindFile, sync);
        // Without a mime the field stays unset, and the type has to come from the name.
        if (!mime.empty()) f->setMime(mime);
        return f;
    };
    struct Case {
        const char* what;
        File::Ptr f;
        std::int64_t realShare, realShareTrash, plainMask, plainTrash;
    };
    const std::vector<Case> cases = {
        {"pdf", file("a.pdf"), 440, 1536, 440, 1536},
        {"image by mime", file("noext", "image/png"), 440, 1536, 440, 1536},
        {"code", file("main.py"), 440, 1536, 440, 1536},
        {"unknown type", file("archive.tar.gz"), 56, 1536, 48, 1536},
        {"recent-changes file", row("/Kavlo/Sync/r.doc", kKindRecentFile), 440, 1536, 440, 1536},
        {"shared folder", shared, 20, 1540, 16, 1536},
        {"folder in a shared folder", inside, 16, 1536, 16, 1536},
        {"folder with no shared folder above", plain, 18, 1538, 16, 1536},
        {"mount point", sync, 16, 1536, 16, 1536},
        {"device", row("/Phone", kKindDevice), 0, 0, 0, 0},
        {"account root", row("", kKindAccountRoot), 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        // The masks read the flag at each call. Rows stay deleted after their turn, so `inside` is
        // checked below a deleted parent, with no effect on its masks.
        c.f->setDeleted(false);
        EXPECT_EQ(c.f->getActionsForFileWithRealShare(), c.realShare) << c.what;
        EXPECT_EQ(c.f->getActionsForFile(), c.plainMask) << c.what;
        c.f->setDeleted(true);
        EXPECT_EQ(c.f->getActionsForFileWithRealShare(), c.realShareTrash) << c.what << " in the Trash";
        EXPECT_EQ(c.f->getActionsForFile(), c.plainTrash) << c.what << " in the Trash";
    }
    // A row without a name has the masks of an unknown type.
    auto nameless = ctx->insert<File>();
    nameless->setKindOfFile(kKindFile);
    EXPECT_EQ(nameless->getActionsForFileWithRealShare(), 56);
}

// Changing the flag moves no rows, it only switches which set is read. With one row in kChildren
// and three in kDeletedChildren, count is 3 while the node is deleted and 1 afterwards, not 4.
TEST_F(FilesTest, TheVisibleSetFollowsDeleted) {
    auto node = row("/Kavlo/Trash", kKindMountPoint);
    auto live = row("/Kavlo/Trash/live", kKindFile);
    // addTo names its set outright, whereas addChild goes by the flag.
    node->addTo(File::kChildren, live);
    node->setDeleted(true);
    for (auto name : {"c", "a", "b"}) node->addChild(row(std::string("/Phone/") + name, kKindFile));
    EXPECT_EQ(node->count(), 3u);
    EXPECT_EQ(names({node->getFromIndex(0), node->getFromIndex(1), node->getFromIndex(2)}),
              (std::vector<std::string>{"a", "b", "c"}));
    // An order kept from the deleted set must not outlive this call, or position 0 would still
    // give a.
    node->setDeleted(false);
    EXPECT_EQ(node->count(), 1u);
    EXPECT_EQ(node->getFromIndex(0), live);
}

// Two orders are in play. The folder list holds both folders and the mount point, sorted without
// regard to case: a, B, C. The full list behind indexOf and getFromIndex is grouped differently,
// with x at 2 and the mount point C last at 4, so a position in one list means nothing in the
// other.
TEST_F(FilesTest, OrderPositionsAndClamping) {
    auto folder = row("/Phone/Docs", kKindFolder);
    for (auto [name, kind] : std::vector<std::pair<const char*, int>>{
             {"y", kKindFile}, {"B", kKindFolder}, {"x", kKindFile}, {"a", kKindFolder}, {"C", kKindMountPoint}})
        row(std::string("/Phone/Docs/") + name, kind, folder);
    EXPECT_EQ(names(folder->getSortedChildren()), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(folder->folderCount(), 3u);
    EXPECT_EQ(names({folder->getFromFolderIndex(0), folder->getFromFolderIndex(2)}),
              (std::vector<std::string>{"a", "C"}));
    // Folder positions are not clamped: outside 0 to 2 the answer is null.
    EXPECT_EQ(folder->getFromFolderIndex(3), nullptr);
    EXPECT_EQ(folder->getFromFolderIndex(-1), nullptr);
    auto x = KFS::getFile(url("/Phone/Docs/x"), *ctx);
    EXPECT_EQ(folder->indexOf(*x), 2);
    EXPECT_EQ(folder->indexOf(*folder), File::kNotFound);

    platform::log::Capture logs;
    // 10 is cut to 5 - 1 = 4, and this 4 is the index in the log line.
    EXPECT_EQ(folder->getFromIndex(10)->fileName(), "C");  // the last row, with a log
    EXPECT_TRUE(logs.contains("Error getting file ptr"));
    EXPECT_TRUE(logs.contains("Index 4d - Count 5d/5d"));
    // An empty folder has no last row to fall back on, so callers must still expect null.
    EXPECT_EQ(row("/Empty", kKindFolder)->getFromIndex(10), nullptr);

    // Last-updated order.
    int second = 0;
    // visibleChildren runs in the order of adding, so y gets second 99, B 98, x 97, a 96 and C 95.
    // Oldest comes first: C at 0, x at 2, and position 99 is clamped to y.
    for (auto& c : folder->visibleChildren()) c->setLastupdated(platform::Date(std::chrono::seconds(100 - ++second)));
    EXPECT_EQ(folder->getFromIndexLastUpdated(0)->fileName(), "C");
    EXPECT_EQ(folder->indexOfLastUpdated(*x), 2);
    EXPECT_EQ(folder->getFromIndexLastUpdated(99)->fileName(), "y");
}

// The number goes before the suffix, or at the end when there is none, and counts up until the
// name is free: a.txt and a(1).txt are taken, which gives a(2).txt.
TEST_F(FilesTest, NextFreeNameComparesWithCase) {
    auto folder = row("/Phone/Docs", kKindFolder);
    row("/Phone/Docs/a.txt", kKindFile, folder);
    // Only a.txt exists, so A.txt is free here, although KFS::getFile treats both as the same
    // path.
    EXPECT_EQ(folder->getNextOkName("A.txt"), "A.txt");
    row("/Phone/Docs/a(1).txt", kKindFile, folder);
    EXPECT_EQ(folder->getNextOkName("a.txt"), "a(2).txt");
    row("/Phone/Docs/IMG_0001.JPG", kKindFile, folder);
    EXPECT_EQ(folder->getNextOkName("IMG_0001.JPG"), "IMG_0001(1).JPG");
    row("/Phone/Docs/notes", kKindFile, folder);
    EXPECT_EQ(folder->getNextOkName("notes"), "notes(1)");
    EXPECT_TRUE(folder->hasChild(*KFS::getFile(url("/Phone/Docs/a.txt"), *ctx)));
}

// An MD5 in 32 hex characters over the rows of both child sets. It can only match after a reload
// if the children come back in the same order.
TEST_F(FilesTest, ChildChecksumIsStableAndFollowsChanges) {
    auto folder = row("/Phone/Docs", kKindFolder);
    auto a = row("/Phone/Docs/a", kKindFile, folder);
    a->setLastModified(platform::Date(std::chrono::seconds(1394039049)));
    auto first = folder->ChildChecksum();
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(folder->ChildChecksum(), first);
    ASSERT_TRUE(SaveShit(*ctx));
    reopen();
    folder = KFS::getFile(url("/Phone/Docs"), *ctx);
    EXPECT_EQ(folder->ChildChecksum(), first);  // same rows, same order, same value
    // remotePath then the date, in the device's time zone.
    platform::Locale::setTimeZone("UTC");
    // Path and date are joined with nothing between them. 1394039049 is 17:04:09 in UTC; another
    // zone would give another text and so another checksum.
    EXPECT_EQ(folder->ChildChecksum(), kavlo::MD5(url("/Phone/Docs/a") + "2014-03-05-T17:04:09Z"));

    // Fetched again because `a` belongs to the context that was closed.
    auto a2 = folder->get(File::kChildren)[0];
    a2->setLastModified(platform::Date(std::chrono::seconds(1394039050)));
    auto changed = folder->ChildChecksum();
    EXPECT_NE(changed, first);
    // Rows in kDeletedChildren count as well, even while the folder itself is not deleted.
    folder->addTo(File::kDeletedChildren, row("/Phone/Docs/gone", kKindFile));
    EXPECT_NE(folder->ChildChecksum(), changed);
}

// The search climbs the parent links, here b, a, Shared, and answers the name of the shared folder
// it meets. The mount point lies above Shared and gets nothing, since rows below are not looked
// at.
TEST_F(FilesTest, SharedParentFolderWalksUp) {
    auto dev = row("/Laptop", kKindDevice);
    auto mount = row("/Laptop/C", kKindMountPoint, dev);
    auto shared = row("/Laptop/C/Shared", kKindFolder, mount);
    shared->setSharedState("u");
    auto deep = row("/Laptop/C/Shared/a/b", kKindFile, row("/Laptop/C/Shared/a", kKindFolder, shared));
    EXPECT_EQ(deep->SharedParentFolder(), "Shared");
    EXPECT_EQ(mount->SharedParentFolder(), std::nullopt);
}

TEST_F(FilesTest, DeletedRowsLeaveTheSetsOfTheirParent) {
    auto folder = row("/Phone/Docs", kKindFolder);
    auto a = row("/Phone/Docs/a", kKindFile, folder);
    auto b = row("/Phone/Docs/b", kKindFile, folder);
    // Saved first, so that the deletion acts on stored rows and not on inserts still pending.
    ASSERT_TRUE(SaveShit(*ctx));
    // Takes the row out of its parent's set at once, before the next save.
    ctx->deleteObject(a);
    EXPECT_EQ(names(folder->visibleChildren()), std::vector<std::string>{"b"});
    ASSERT_TRUE(SaveShit(*ctx));
    reopen();
    EXPECT_EQ(names(KFS::getFile(url("/Phone/Docs"), *ctx)->visibleChildren()), std::vector<std::string>{"b"});
}

// Rows go by membership, not by path: /Phone/b lies outside the Trash path but is in its deleted
// set, so it is deleted too, although the Trash row's own flag is not set.
TEST_F(FilesTest, RemoveAllEmptiesBothSetsAndDeletesTheRows) {
    auto trash = row("/Kavlo/Trash", kKindMountPoint);
    trash->addTo(File::kChildren, row("/Kavlo/Trash/a", kKindFile));
    trash->addTo(File::kDeletedChildren, row("/Phone/b", kKindFile));
    ASSERT_TRUE(SaveShit(*ctx));
    trash->removeAll(*ctx);
    ASSERT_TRUE(SaveShit(*ctx));
    reopen();
    auto t = KFS::getFile(url("/Kavlo/Trash"), *ctx);
    ASSERT_TRUE(t);  // the row itself stays
    EXPECT_EQ(t->count(), 0u);
    EXPECT_EQ(KFS::getFile(url("/Phone/b"), *ctx), nullptr);
}

// A result root only refers to its hits: addChild puts the row in the root's set but leaves its
// parent and its real folder alone. Otherwise a search would pull files out of their folders.
TEST_F(FilesTest, SearchRootCollectsRowsWithoutMovingThem) {
    auto folder = row("/Phone/Docs", kKindFolder);
    auto hit = row("/Phone/Docs/hit.txt", kKindFile, folder);
    // The query is part of the row's path, so the same search finds this root again below and
    // empties it.
    auto root = KFS::CreateOrGetAndClearFile(url("?max=50&search=hit"), *ctx);
    root->addChild(hit);
    EXPECT_EQ(hit->parent(), folder);
    EXPECT_TRUE(folder->hasChild(*hit));
    ASSERT_TRUE(SaveShit(*ctx));
    // Clearing the result root leaves the tree as it was.
    root = KFS::CreateOrGetAndClearFile(url("?max=50&search=hit"), *ctx);
    EXPECT_EQ(root->count(), 0u);
    EXPECT_TRUE(folder->hasChild(*hit));
    EXPECT_EQ(hit->parent(), folder);
}

// The zone is fixed first because the dates are shown in local time. Sizes use steps of 1000, so
// 1500 bytes give 1.50 KB. The suffix comes back in lower case, while the local path keeps the
// name as written.
TEST_F(FilesTest, TextsOfARow) {
    platform::Locale::setTimeZone("UTC");
    auto f = row("/Phone/Report.PDF", kKindFile);
    f->setFileSize(1500);
    f->setLastModified(platform::Date(std::chrono::seconds(1394039049)));
    f->setLastupdated(platform::Date(std::chrono::seconds(1394039049)));
    EXPECT_EQ(f->getFileSuffix(), "pdf");
    EXPECT_EQ(f->getFormattedUsage(), "1.50 KB");
    EXPECT_EQ(f->getFormattedLastModified(), "1.50 KB, modified 2014-03-05 17:04");
    EXPECT_EQ(f->getFormattedLastUpdated(), "Last updated on Mar 5, 5:04:09 PM");
    EXPECT_EQ(f->localPath(), platform::Sandbox::documents() + "/user1/Phone/Report.PDF");
    EXPECT_EQ(f->imageIsLocalPath(), f->localPath() + ".kavloImageBackup");
}

// The image list takes in mov and pdf but not txt; the non-busy list is narrower and leaves out
// both mov and pdf.
TEST_F(FilesTest, ImageListsUseTheirSuffixTables) {
    auto folder = row("/Phone", kKindDevice);
    for (auto name : {"b.JPG", "a.mov", "c.pdf", "d.txt"}) row(std::string("/Phone/") + name, kKindFile, folder);
    EXPECT_EQ(folder->imageCount(), 3u);
    EXPECT_EQ(names(folder->getAllImages()), (std::vector<std::string>{"a.mov", "b.JPG", "c.pdf"}));
    // Past the end gives null here, without the clamping of getFromIndex.
    EXPECT_EQ(folder->getFromImageIndex(3), nullptr);
    EXPECT_EQ(names(folder->getAllNonBusyImages()), std::vector<std::string>{"b.JPG"});
}

class SaveTest : public FilesTest {
protected:
    // The trigger is stored in the database file, so it also binds connections already open, such
    // as the one under ctx. The File table must exist by now, which holds because SetUp opened the
    // store. Only inserts are refused, and the RAISE text becomes the error message the tests look
    // for.
    void refuseInserts() {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(storePath().c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(
                      db, "CREATE TRIGGER refuse BEFORE INSERT ON File BEGIN SELECT RAISE(ABORT, 'disk says no'); END",
                      nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
};

TEST_F(SaveTest, WithoutChangesNothingIsWritten) {
    platform::log::Capture logs;
    EXPECT_TRUE(SaveShit(*ctx));
    EXPECT_TRUE(SaveShit(*ctx, "AU"));
    EXPECT_TRUE(logs.lines().empty());
}

// The refused insert stays pending in the context, so the caller can still decide to try again or
// drop it.
TEST_F(SaveTest, AFailedSaveAnswersNoLogsAndKeepsTheChanges) {
    refuseInserts();
    row("/x", kKindFile);
    platform::log::Capture logs;
    EXPECT_FALSE(SaveShit(*ctx));
    EXPECT_TRUE(ctx->hasChanges());
    EXPECT_TRUE(logs.contains("Unresolved error"));
    EXPECT_TRUE(logs.contains("disk says no"));
    EXPECT_TRUE(logs.contains("STACK"));
    EXPECT_TRUE(ui::AlertCenter::shared().history().empty());  // the plain form shows no alert
}

// The save fails on the context's own queue but the alert arrives through the main loop, so the
// test has to run that loop until it turns up.
TEST_F(SaveTest, AFailedLabelledSaveOnAnotherQueueAlertsOnTheMainLoop) {
    refuseInserts();
    auto s = store::Store::open(storePath(), kavlo::mainStoreModel());
    ASSERT_TRUE(s.ok());
    auto bg = store::Context::make(*s, store::Context::Kind::Private, "au.queue");
    // Emptied so that entry 0 below is this test's alert.
    ui::AlertCenter::shared().clear();
    bool result = true;
    // Work on a private context belongs on its queue. The call blocks until the block is done,
    // which keeps the captured references valid and makes `result` ready to read afterwards.
    bg->performAndWait([&] {
        bg->insert<File>()->setRemotePath(url("/y"));
        result = SaveShit(*bg, "AU");
        EXPECT_TRUE(bg->hasChanges());
    });
    EXPECT_FALSE(result);
    ASSERT_TRUE(platform::MainLoop::main().runUntil([] { return !ui::AlertCenter::shared().history().empty(); }));
    auto alert = ui::AlertCenter::shared().history()[0];
    EXPECT_EQ(alert->alertTitle(), "Save context crash");
    EXPECT_NE(alert->alertMessage().find("disk says no"), std::string::npos);
    EXPECT_EQ(alert->buttonTitles(), std::vector<std::string>{"ok..."});
}

}  // namespace
}  // namespace filestest
