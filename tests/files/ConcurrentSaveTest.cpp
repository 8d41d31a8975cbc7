// Rows of the main store made by two contexts at once, and stores that already hold
// rows the facade's lookups cannot tell apart: one row per path (and name) either way.
#include <sqlite3.h>

#include <cstdio>
#include <tuple>
#include <vector>

#include "files/FileText.h"
#include "files/FilesFixture.h"
#include "files/kavloXMLParser.h"
#include "platform/Log.h"

namespace filestest {
namespace {

using namespace kavlo;

std::string fileName(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d.txt", i);
    return name;
}

// A folder listing of `n` files, each with its revision.
std::string folderListing(const std::string& name, int n) {
    std::string xml = "<folder name=\"" + name + "\"><folders/><files>";
    for (int i = 0; i < n; ++i)
        xml += "<file name=\"" + fileName(i) + "\"><currentRevision><number>1</number><size>" + std::to_string(i) +
               "</size><md5>0cc175b9c0f1b6a831c399e269772661</md5></currentRevision></file>";
    return xml + "</files></folder>";
}

class ConcurrentSaveTest : public FilesTest {
protected:
    void SetUp() override {
        FilesTest::SetUp();
        parser.setRootURI(kBase);
        parser.setManagedObjectContext(ctx);
    }
    void reopenAll() {
        reopen();
        parser.setManagedObjectContext(ctx);
    }
    // The rows the lookup by path finds (every one, not the first only).
    std::size_t rowsAt(const std::string& path) {
        auto rows = ctx->fetch(store::Fetch<File>().where(File::kRemotePath.equals(path, store::kCaseInsensitive) &&
                                                          File::kKindOfFile != kKindRecentFile));
        EXPECT_TRUE(rows.ok());
        return rows ? rows->size() : 0;
    }
    void rawSql(const std::string& sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(storePath().c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }

    kavloXMLParser parser;
};

TEST_F(ConcurrentSaveTest, ListingsAndAPrivateContextMakeOneRowPerPathWhicheverSavesFirst) {
    const std::string docs = "/Laptop/C/Docs";
    for (bool privateFirst : {true, false}) {
        SCOPED_TRACE(privateFirst ? "private context saves first" : "main context saves first");
        ctx.reset();
        ASSERT_TRUE(store::Store::destroy(storePath()));
        reopenAll();
        // A private context makes rows for the 400 paths of one folder and marks them
        // downloaded; before it saves, six listings merge on the main context.
        auto bg = store::Context::make(ctx->store(), store::Context::Kind::Private, "test.rows");
        bg->performAndWait([&] {
            for (int i = 0; i < 400; ++i) KFS::getOrCreateFile(url(docs + "/" + fileName(i)), *bg)->setIsLocal(true);
        });
        for (int l = 0; l < 6; ++l) {
            const std::string dir = l == 0 ? docs : "/Laptop/C/Other" + std::to_string(l);
            ASSERT_TRUE(
                parser.kftpParse(folderListing(lastPathComponent(dir), l == 0 ? 400 : 50), kKindFolder, url(dir)));
        }
        auto saveBg = [&] { bg->performAndWait([&] { EXPECT_TRUE(SaveShit(*bg)); }); };
        if (privateFirst) saveBg();
        ASSERT_TRUE(SaveShit(*ctx));
        if (!privateFirst) saveBg();

        for (int pass = 0; pass < 2; ++pass) {
            reopenAll();
            auto folder = KFS::getFile(url(docs), *ctx);
            ASSERT_TRUE(folder);
            EXPECT_EQ(folder->count(), 400u);
            for (int i = 0; i < 400; i += 57) {
                const std::string path = url(docs + "/" + fileName(i));
                EXPECT_EQ(rowsAt(path), 1u) << path;
                auto row = KFS::getFile(path, *ctx);
                EXPECT_EQ(row->fileSize(), i);  // from the listing
                EXPECT_TRUE(row->isLocal());    // from the private context
                EXPECT_EQ(row->parent(), folder);
            }
            // Listed again, the folder still has one row per file.
            ASSERT_TRUE(parser.kftpParse(folderListing("Docs", 400), kKindFolder, url(docs)));
            ASSERT_TRUE(SaveShit(*ctx));
        }
    }
}

TEST_F(ConcurrentSaveTest, OpeningMergesEveryRowOfOnePathIntoTheListedOne) {
    // The listed tree: the account root, the built-in device, Sync with a file.
    ASSERT_TRUE(parser.kftpParse("<user><username>user1</username><devices/></user>", kKindAccountRoot, url("")));
    ASSERT_TRUE(
        parser.kftpParse("<device><name>Kavlo</name><mountPoints><m><name>Sync</name></m></mountPoints></device>",
                         kKindDevice, url("/Kavlo")));
    ASSERT_TRUE(parser.kftpParse(folderListing("Sync", 2), kKindMountPoint, url("/Kavlo/Sync")));
    ASSERT_TRUE(SaveShit(*ctx));
    const auto syncId = KFS::getFile(url("/Kavlo/Sync"), *ctx)->rowId();
    const auto rootId = KFS::getFile(url(""), *ctx)->rowId();
    ASSERT_EQ(KFS::getFile(url("/Kavlo/Sync"), *ctx)->count(), 2u);

    // A store of an earlier version: each later start added a row per display name (the
    // menu's "Sync folder", "Backup") beside the listed one, empty or holding a row named
    // against it.
    rawSql("DROP INDEX \"File_key\"");
    for (const auto& [path, name, kind] : std::vector<std::tuple<std::string, std::string, std::int32_t>>{
             {url(""), "Backup", kKindAccountRoot},
             {url("/Kavlo/Sync"), "Sync folder", kKindMountPoint},
             {url("/kavlo/sync"), "Synced files", kKindMountPoint}}) {
        auto twin = ctx->insert<File>();
        twin->setRemotePath(path);
        twin->setFileName(name);
        twin->setKindOfFile(kind);
        if (name == "Synced files") {
            auto placed = ctx->insert<File>();
            placed->setRemotePath(url("/Kavlo/Sync/todo.txt"));
            placed->setFileName("todo.txt");
            placed->setKindOfFile(kKindFile);
            twin->addChild(placed);
        }
    }
    ASSERT_TRUE(SaveShit(*ctx));
    ASSERT_EQ(rowsAt(url("/Kavlo/Sync")), 3u);
    ASSERT_EQ(rowsAt(url("")), 2u);
    // That version's key told rows apart by their names as well.
    rawSql(
        "CREATE UNIQUE INDEX \"File_key\" ON \"File\" (\"remotePath__folded\", (\"kindOfFile\" IS 11), "
        "COALESCE(\"fileName__folded\", ''))");

    platform::log::Capture logs;
    reopenAll();
    EXPECT_TRUE(logs.contains("merged 3 File rows"));
    EXPECT_EQ(rowsAt(url("/Kavlo/Sync")), 1u);
    EXPECT_EQ(rowsAt(url("")), 1u);
    auto sync = KFS::getFile(url("/Kavlo/Sync"), *ctx);
    auto root = KFS::getFile(url(""), *ctx);
    // The listed rows stay, with their ids, names, kinds and children; what the others
    // held joins them.
    EXPECT_EQ(sync->rowId(), syncId);
    EXPECT_EQ(root->rowId(), rootId);
    EXPECT_EQ(sync->fileName(), "Sync");
    EXPECT_EQ(root->fileName(), "user1");
    EXPECT_EQ(sync->kindOfFile(), kKindMountPoint);
    EXPECT_TRUE(sync->lastupdated());
    EXPECT_EQ(sync->count(), 3u);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(KFS::getFile(url("/Kavlo/Sync/" + fileName(i)), *ctx)->fileSize(), i);
    EXPECT_TRUE(KFS::getFile(url("/Kavlo/Sync/todo.txt"), *ctx));
    // A lookup finds the one row, whatever the caller would call it.
    EXPECT_EQ(KFS::getOrCreateFile(url("/Kavlo/Sync"), *ctx), sync);
    EXPECT_FALSE(ctx->hasChanges());
    // Opened again, the key of now is in place: nothing more is merged.
    platform::log::Capture again;
    reopenAll();
    EXPECT_FALSE(again.contains("merged"));
}

}  // namespace
}  // namespace filestest
