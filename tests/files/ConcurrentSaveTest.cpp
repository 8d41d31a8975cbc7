// Rows of the main store made by two contexts at once, and stores that already hold
// rows the facade's lookups cannot tell apart: one row per path (and name) either way.
#include <sqlite3.h>

#include <cstdio>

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

TEST_F(ConcurrentSaveTest, OpeningMergesRowsOfOnePathButKeepsTheMenusRowsFoundByName) {
    // First start: the menu makes its roots by name, then the listings rename them.
    KFS::getOrCreateFile(url(""), "Backup", *ctx)->setKindOfFile(kKindAccountRoot);
    KFS::getOrCreateFile(url("/Kavlo/Sync"), "Sync folder", *ctx)->setKindOfFile(kKindMountPoint);
    ASSERT_TRUE(parser.kftpParse("<user><username>user1</username><devices/></user>", kKindAccountRoot, url("")));
    ASSERT_TRUE(
        parser.kftpParse("<device><name>Kavlo</name><mountPoints><m><name>Sync</name></m></mountPoints></device>",
                         kKindDevice, url("/Kavlo")));
    ASSERT_TRUE(SaveShit(*ctx));
    // Second start: the menu's lookups by name find nothing and make their rows again.
    reopenAll();
    KFS::getOrCreateFile(url(""), "Backup", *ctx)->setKindOfFile(kKindAccountRoot);
    KFS::getOrCreateFile(url("/Kavlo/Sync"), "Sync folder", *ctx)->setKindOfFile(kKindMountPoint);
    ASSERT_TRUE(parser.kftpParse(folderListing("Docs", 3), kKindFolder, url("/Laptop/C/Docs")));
    ASSERT_TRUE(SaveShit(*ctx));
    ASSERT_EQ(rowsAt(url("")), 2u);
    ASSERT_EQ(rowsAt(url("/Kavlo/Sync")), 2u);

    // A store written before rows were kept apart holds two rows for some paths: the
    // listing's and one a concurrent save added, held by the folder as well.
    rawSql("DROP INDEX \"File_key\"");
    auto folder = KFS::getFile(url("/Laptop/C/Docs"), *ctx);
    for (int i = 0; i < 3; ++i) {
        auto twin = ctx->insert<File>();
        twin->setRemotePath(url("/laptop/c/docs/" + fileName(i)));
        twin->setFileName(fileName(i));
        twin->setIsLocal(true);
        folder->addChild(twin);
    }
    ASSERT_TRUE(SaveShit(*ctx));
    ASSERT_EQ(rowsAt(url("/Laptop/C/Docs/" + fileName(0))), 2u);

    platform::log::Capture logs;
    reopenAll();
    EXPECT_TRUE(logs.contains("merged 3 File rows"));
    folder = KFS::getFile(url("/Laptop/C/Docs"), *ctx);
    EXPECT_EQ(folder->count(), 3u);
    for (int i = 0; i < 3; ++i) {
        const std::string path = url("/Laptop/C/Docs/" + fileName(i));
        EXPECT_EQ(rowsAt(path), 1u);
        auto row = KFS::getFile(path, *ctx);
        EXPECT_EQ(row->remotePath(), path);  // the listed row is the one kept
        EXPECT_EQ(row->fileSize(), i);
        EXPECT_EQ(row->kindOfFile(), kKindFile);
    }
    // The lookups by name tell the menu's rows from the listed ones: all four stay.
    EXPECT_EQ(rowsAt(url("")), 2u);
    EXPECT_EQ(rowsAt(url("/Kavlo/Sync")), 2u);
    EXPECT_EQ(KFS::getOrCreateFile(url(""), "Backup", *ctx)->kindOfFile(), kKindAccountRoot);
    EXPECT_EQ(KFS::getOrCreateFile(url("/Kavlo/Sync"), "Sync folder", *ctx)->kindOfFile(), kKindMountPoint);
    EXPECT_EQ(KFS::getFile(url(""), *ctx)->fileName(), "user1");
    EXPECT_FALSE(ctx->hasChanges());
}

}  // namespace
}  // namespace filestest
