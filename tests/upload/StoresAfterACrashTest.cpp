// The three stores whose rows can be had again (the main store with the manual-upload
// queue, the checksum store, the upload-queue store), opened as their owners open them
// (a damaged file kept aside and made anew), on real SQLite files left as a crash
// leaves them.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>

#include "files/File.h"
#include "files/MainStore.h"
#include "platform/Environment.h"
#include "platform/Log.h"
#include "support/TestEnv.h"
#include "upload/AutoFile.h"
#include "upload/ChecksumItem.h"
#include "upload/UploadFile.h"

using namespace kavlo;
namespace store = platform::store;
namespace fs = std::filesystem;

namespace {

using StoresAfterACrashTest = testsupport::TestEnv;

struct StoreKind {
    const char* name;
    const char* file;
    std::shared_ptr<const store::Model> model;
    // Adds rows `from` to `from + n` (of each entity the case fills).
    std::function<void(store::Context&, int from, int n)> add;
    // Rows of those entities in the store.
    std::function<std::size_t(store::Context&)> count;
};

std::vector<StoreKind> storeKinds() {
    const std::string base = "https://kfs.example/kfs/user1/Phone/Photos/IMG_";
    return {
        {"main store", "KAVLO_SQLLITE_DATABASE_NAME.db", mainStoreModel(),
         [=](store::Context& ctx, int from, int n) {
             for (int i = from; i < from + n; ++i) {
                 ctx.insert<File>()->setRemotePath(base + std::to_string(i) + ".JPG");
                 if (i % 10 == 0) ctx.insert<UploadFile>()->set(UploadFile::kRemotePath, base + std::to_string(i));
             }
         },
         [](store::Context& ctx) {
             return ctx.fetch(store::Fetch<File>())->size() + ctx.fetch(store::Fetch<UploadFile>())->size();
         }},
        {"checksum store", "KAVLO_SQLLITE_DATABASE_NAME_MD5.db", checksumStoreModel(),
         [](store::Context& ctx, int from, int n) {
             for (int i = from; i < from + n; ++i)
                 ctx.insert<ChecksumItem>()->set(
                     ChecksumItem::kAssetid, "assets-library://asset/asset.JPG?id=" + std::to_string(i) + "&ext=JPG");
         },
         [](store::Context& ctx) { return ctx.fetch(store::Fetch<ChecksumItem>())->size(); }},
        {"upload-queue store", "KAVLO_SQLLITE_DATABASE_NAME_AU_S.db", autoFileStoreModel(),
         [=](store::Context& ctx, int from, int n) {
             for (int i = from; i < from + n; ++i) {
                 auto f = ctx.insert<AutoFile>();
                 f->set(AutoFile::kRemotePath, base + std::to_string(i) + ".JPG");
                 f->set(AutoFile::kState, std::string("checksumming"));
             }
         },
         [](store::Context& ctx) { return ctx.fetch(store::Fetch<AutoFile>())->size(); }},
    };
}

void sql(const std::string& path, const std::string& text, sqlite3** keep = nullptr) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    if (keep)
        *keep = db;
    else
        sqlite3_close(db);
}

std::uint32_t headerPages(const std::string& file) {
    auto b = [&](std::size_t at) { return static_cast<std::uint32_t>(static_cast<unsigned char>(file[at])); };
    return (b(28) << 24) | (b(29) << 16) | (b(30) << 8) | b(31);
}

std::size_t headerPageSize(const std::string& file) {
    const std::size_t size = (static_cast<unsigned char>(file[16]) << 8) | static_cast<unsigned char>(file[17]);
    return size == 1 ? 65536 : size;
}

std::vector<std::string> keptAside(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(fs::path(path).parent_path()))
        if (e.path().string().rfind(path + ".unreadable-", 0) == 0) out.push_back(e.path());
    return out;
}

// Leaves the store at `path` as a crash in the middle of a checkpoint that grows the file
// leaves it: the WAL holds every page of the last saves (`write`), and the main file has
// page 1, with the new page count, written back and nothing after it. Answers the main
// file as it was before those saves.
std::string leaveMidCheckpoint(const std::string& path, const std::function<void()>& write) {
    sql(path, "PRAGMA wal_checkpoint(TRUNCATE)");
    const std::string before = testsupport::readFile(path);
    // A second connection keeps the WAL: the writers' closing does not copy it back.
    sqlite3* holder = nullptr;
    sql(path, "SELECT count(*) FROM sqlite_master", &holder);
    write();
    const std::string wal = testsupport::readFile(path + "-wal");
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(holder, "PRAGMA wal_checkpoint(PASSIVE)", nullptr, nullptr, &err), SQLITE_OK);
    sqlite3_free(err);
    const std::string after = testsupport::readFile(path);
    sqlite3_close(holder);
    const std::size_t page = headerPageSize(after);
    EXPECT_GT(headerPages(after), before.size() / page) << "the saves grow the file";
    EXPECT_TRUE(store::Store::destroy(path));
    EXPECT_TRUE(testsupport::writeFile(path, after.substr(0, page) + before.substr(page)));
    EXPECT_TRUE(testsupport::writeFile(path + "-wal", wal));
    return before;
}

}  // namespace

// A file a crash left in the middle of a checkpoint looks cut short by its header, yet
// SQLite reads every row of it through its WAL: it opens whole. Without its WAL the same
// file is damaged, and kept aside.
TEST_F(StoresAfterACrashTest, AStoreLeftInTheMiddleOfACheckpointOpensWithEveryRow) {
    constexpr int kFirst = 50, kMore = 3000;
    for (const auto& kind : storeKinds()) {
        SCOPED_TRACE(kind.name);
        const std::string path = platform::Sandbox::documents() + "/" + kind.file;
        for (const auto& e : fs::directory_iterator(platform::Sandbox::documents())) fs::remove(e.path());
        std::size_t rows = 0;
        {
            auto s = store::Store::open(path, kind.model);
            ASSERT_TRUE(s.ok());
            auto ctx = store::Context::make(*s, store::Context::Kind::Main);
            kind.add(*ctx, 0, kFirst);
            ASSERT_TRUE(ctx->save().ok());
        }
        leaveMidCheckpoint(path, [&] {
            auto s = store::Store::open(path, kind.model);
            ASSERT_TRUE(s.ok());
            auto ctx = store::Context::make(*s, store::Context::Kind::Main);
            kind.add(*ctx, kFirst, kMore);
            ASSERT_TRUE(ctx->save().ok());
            rows = kind.count(*ctx);
        });
        const std::string cut = testsupport::readFile(path), wal = testsupport::readFile(path + "-wal");
        ASSERT_LT(cut.size(), headerPages(cut) * headerPageSize(cut)) << "the header counts pages the file lacks";

        for (bool withWal : {true, false}) {
            SCOPED_TRACE(withWal ? "with its WAL" : "without its WAL");
            for (const auto& e : fs::directory_iterator(platform::Sandbox::documents())) fs::remove(e.path());
            ASSERT_TRUE(testsupport::writeFile(path, cut));
            if (withWal) {
                ASSERT_TRUE(testsupport::writeFile(path + "-wal", wal));
            }
            platform::log::Capture logs;
            store::OpenOptions renew;  // as each store's owner opens it
            renew.renewDamaged = true;
            auto s = store::Store::open(path, kind.model, renew);
            ASSERT_TRUE(s.ok()) << s.error().description;
            auto ctx = store::Context::make(*s, store::Context::Kind::Main);
            if (withWal) {
                EXPECT_EQ(kind.count(*ctx), rows);
                EXPECT_TRUE(keptAside(path).empty()) << logs.all();
                continue;
            }
            EXPECT_EQ(kind.count(*ctx), 0u);
            auto aside = keptAside(path);
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_EQ(testsupport::readFile(aside[0]), cut);
            EXPECT_TRUE(logs.contains("kept aside as " + aside[0])) << logs.all();
        }
    }
}
