// The object store against bare SQLite on 100,000 File rows: insert (one transaction),
// lookup by path ignoring case, listing the children of one folder, and deleting every
// row, one DELETE a row (the store's way: each object deleted, one save) and all in one
// statement on the file as the store made it. Both sides use the same file layout,
// pragmas, folding and prepared statements; the bare side has no trigger (the store's
// way of never giving a row id twice must cost nothing per deleted row). The store adds
// its objects, identity map, change tracking and relation bookkeeping. Prints the ratios.
//
// Each side runs in a process of its own (neither inherits the other's warm caches), the
// sides alternating over several rounds; each figure is the median with its spread.
//
//   bench_store_bench [rows=100000] [runs=5]     (run it from a Release build)
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Alternate.h"
#include "client/KAccountSettings.h"
#include "files/File.h"
#include "files/KFS.h"
#include "files/MainStore.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"

namespace store = platform::store;
using kavlo::File;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

const std::string kBase = "http://127.0.0.1:8080/kfs/user1/Phone/Photos";

std::string pathOf(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "/IMG_%06d.JPG", i);
    return kBase + name;
}

std::string nameOf(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "IMG_%06d.JPG", i);
    return name;
}

const platform::Date kWhen = platform::Date(std::chrono::seconds(1394039049));

// ---- the store ----

struct StoreTimes {
    double insert = 0, lookup = 0, list = 0, deleteEach = 0, deleteAll = 0;
    std::vector<double> all() const { return {insert, lookup, list, deleteEach, deleteAll}; }
};
constexpr std::size_t kTimes = 5;

void check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
        std::exit(1);
    }
}

// Every File row deleted by one statement, as plain SQLite runs it on the file.
double deleteAllRows(const std::string& path) {
    sqlite3* db = nullptr;
    check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr), db, "open");
    check(sqlite3_exec(db, "PRAGMA foreign_keys=ON; PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr), db,
          "pragmas");
    sqlite3_busy_timeout(db, 5000);
    auto start = Clock::now();
    check(sqlite3_exec(db, "DELETE FROM \"File\"", nullptr, nullptr, nullptr), db, "delete all");
    const double took = secondsSince(start);
    sqlite3_close(db);
    return took;
}

// A first listing merged the way the XML reader does it: each listed row is looked up by
// path (among unsaved rows too) before it is created and placed; one save at the end.
double runMerge(const std::string& path, int n) {
    auto s = store::Store::open(path, kavlo::mainStoreModel());
    if (!s) std::exit(1);
    auto ctx = store::Context::make(*s, store::Context::Kind::Main);
    auto start = Clock::now();
    auto folder = kavlo::KFS::getOrCreateFile(kBase, *ctx);
    for (int i = 0; i < n; ++i) {
        auto f = kavlo::KFS::getOrCreateFile(pathOf(i), *ctx);
        f->setKindOfFile(kavlo::kKindFile);
        f->setIdx(i);
        f->setFileSize(1000 + i);
        f->setMd5("0123456789abcdef0123456789abcdef");
        f->setLastModified(kWhen);
        folder->addTo(File::kChildren, f);
    }
    if (!ctx->save()) std::exit(1);
    return secondsSince(start);
}

// The folder and its n files, saved in one transaction; answers the time taken.
double insertStore(const std::shared_ptr<store::Store>& s, int n) {
    auto ctx = store::Context::make(s, store::Context::Kind::Main);
    auto start = Clock::now();
    auto folder = ctx->insert<File>();
    folder->setRemotePath(kBase);
    folder->setFileName("Photos");
    folder->setKindOfFile(kavlo::kKindMountPoint);
    for (int i = 0; i < n; ++i) {
        auto f = ctx->insert<File>();
        f->setRemotePath(pathOf(i));
        f->setFileName(nameOf(i));
        f->setKindOfFile(kavlo::kKindFile);
        f->setIdx(i);
        f->setFileSize(1000 + i);
        f->setMd5("0123456789abcdef0123456789abcdef");
        f->setMime("image/jpeg");
        f->setLastModified(kWhen);
        f->setLastupdated(kWhen);
        f->setNumRevisions(1);
        f->setDeleted(false);
        folder->addTo(File::kChildren, f);
    }
    if (auto saved = ctx->save(); !saved) {
        std::fprintf(stderr, "save failed: %s\n", saved.error().description.c_str());
        std::exit(1);
    }
    return secondsSince(start);
}

StoreTimes runStore(const std::string& path, int n) {
    StoreTimes t;
    auto opened = store::Store::open(path, kavlo::mainStoreModel());
    if (!opened) {
        std::fprintf(stderr, "open failed: %s\n", opened.error().description.c_str());
        std::exit(1);
    }
    auto s = std::move(*opened);
    t.insert = insertStore(s, n);
    {
        auto ctx = store::Context::make(s, store::Context::Kind::Main);
        auto start = Clock::now();
        std::size_t found = 0;
        for (int i = 0; i < n; ++i) {
            // Looked up in other letter case, as the facade does it (without its prefetch).
            auto r = ctx->fetchFirst(
                store::Fetch<File>().where(File::kRemotePath.equals(pathOf(i), store::kCaseInsensitive) &&
                                           File::kKindOfFile != kavlo::kKindRecentFile));
            if (r && *r) ++found;
        }
        t.lookup = secondsSince(start);
        if (found != static_cast<std::size_t>(n)) std::fprintf(stderr, "lookup found %zu\n", found);
    }
    {
        auto ctx = store::Context::make(s, store::Context::Kind::Main);
        auto start = Clock::now();
        auto folder = kavlo::KFS::getFile(kBase, *ctx);  // prefetches the children
        auto children = folder->get(File::kChildren);
        t.list = secondsSince(start);
        if (children.size() != static_cast<std::size_t>(n)) std::fprintf(stderr, "listed %zu\n", children.size());
    }
    {
        // Every row read first (not timed: the bare side has its ids at hand), then each
        // object deleted and the context saved.
        auto ctx = store::Context::make(s, store::Context::Kind::Main);
        auto rows = ctx->fetch(store::Fetch<File>());
        if (!rows || rows->size() != static_cast<std::size_t>(n) + 1) std::exit(1);
        auto start = Clock::now();
        for (const auto& f : *rows) ctx->deleteObject(f);
        if (auto saved = ctx->save(); !saved) {
            std::fprintf(stderr, "delete failed: %s\n", saved.error().description.c_str());
            std::exit(1);
        }
        t.deleteEach = secondsSince(start);
    }
    insertStore(s, n);
    // Closed first, as the bare side is: its WAL copied back, neither side reads through one.
    s.reset();
    t.deleteAll = deleteAllRows(path);
    return t;
}

// ---- bare SQLite, same layout ----

struct Row {
    std::int64_t id;
    std::string remotePath, fileName, md5, mime;
    std::int64_t kind, idx, size, revisions, modified, updated;
    bool deleted;
};

Row readRow(sqlite3_stmt* s) {
    auto text = [&](int c) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, c))) : std::string();
    };
    Row r;
    r.id = sqlite3_column_int64(s, 0);
    r.remotePath = text(1);
    r.fileName = text(2);
    r.kind = sqlite3_column_int64(s, 3);
    r.deleted = sqlite3_column_int64(s, 4) != 0;
    r.idx = sqlite3_column_int64(s, 5);
    r.size = sqlite3_column_int64(s, 6);
    r.md5 = text(7);
    r.mime = text(8);
    r.modified = sqlite3_column_int64(s, 10);
    r.revisions = sqlite3_column_int64(s, 12);
    r.updated = sqlite3_column_int64(s, 13);
    return r;
}

// The folder and its n files in one transaction, each file linked to the folder;
// answers the time taken.
double insertBare(sqlite3* db, int n) {
    auto start = Clock::now();
    check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db, "begin");
    sqlite3_stmt* ins = nullptr;
    check(sqlite3_prepare_v2(
              db,
              "INSERT INTO \"File\" (\"remotePath\", \"remotePath__folded\", \"fileName\", "
              "\"kindOfFile\", \"deleted\", \"idx\", \"fileSize\", \"md5\", \"mime\", \"fileState\", "
              "\"lastModified\", \"lastUploaded\", \"numRevisions\", \"lastupdated\", "
              "\"sharedState\", \"deviceType\", \"capacity\", \"usage\", \"metaMax\", "
              "\"isSavedOnDisk\", \"imageIsLocal\", \"imageBackupFileSize\", \"fileSuffix\", "
              "\"parent\", \"fileName__folded\") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
              -1, &ins, nullptr),
          db, "prepare insert");
    sqlite3_stmt* link = nullptr;
    check(sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO \"File_children\" (\"owner\", \"member\") VALUES (?, ?)", -1,
                             &link, nullptr),
          db, "prepare link");
    auto bindText = [](sqlite3_stmt* s, int i, const std::string& v) {
        sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    };
    const std::int64_t when = std::chrono::duration_cast<std::chrono::nanoseconds>(kWhen.time_since_epoch()).count();
    // The folder.
    bindText(ins, 1, kBase);
    bindText(ins, 2, store::fold(kBase, store::kCaseInsensitive));
    bindText(ins, 3, "Photos");
    bindText(ins, 25, store::fold("Photos", store::kCaseInsensitive));
    sqlite3_bind_int64(ins, 4, kavlo::kKindMountPoint);
    check(sqlite3_step(ins), db, "insert folder");
    sqlite3_reset(ins);
    sqlite3_clear_bindings(ins);
    const std::int64_t folder = sqlite3_last_insert_rowid(db);
    for (int i = 0; i < n; ++i) {
        const std::string p = pathOf(i);
        bindText(ins, 1, p);
        bindText(ins, 2, store::fold(p, store::kCaseInsensitive));
        bindText(ins, 3, nameOf(i));
        bindText(ins, 25, store::fold(nameOf(i), store::kCaseInsensitive));
        sqlite3_bind_int64(ins, 4, kavlo::kKindFile);
        sqlite3_bind_int64(ins, 5, 0);
        sqlite3_bind_int64(ins, 6, i);
        sqlite3_bind_int64(ins, 7, 1000 + i);
        bindText(ins, 8, "0123456789abcdef0123456789abcdef");
        bindText(ins, 9, "image/jpeg");
        sqlite3_bind_int64(ins, 11, when);
        sqlite3_bind_int64(ins, 13, 1);
        sqlite3_bind_int64(ins, 14, when);
        sqlite3_bind_int64(ins, 24, folder);
        check(sqlite3_step(ins), db, "insert");
        sqlite3_reset(ins);
        sqlite3_clear_bindings(ins);
        sqlite3_bind_int64(link, 1, folder);
        sqlite3_bind_int64(link, 2, sqlite3_last_insert_rowid(db));
        check(sqlite3_step(link), db, "link");
        sqlite3_reset(link);
    }
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    sqlite3_finalize(ins);
    sqlite3_finalize(link);
    return secondsSince(start);
}

StoreTimes runBare(const std::string& path, const std::string& schemaFrom, int n) {
    StoreTimes t;
    fs::copy_file(schemaFrom, path);  // an empty store made by the same code: identical tables and indexes
    sqlite3* db = nullptr;
    check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr), db, "open");
    check(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA synchronous=NORMAL", nullptr,
                       nullptr, nullptr),
          db, "pragmas");
    // The same tables and indexes, and no trigger.
    {
        std::vector<std::string> triggers;
        sqlite3_stmt* q = nullptr;
        check(sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'trigger'", -1, &q, nullptr), db,
              "triggers");
        while (sqlite3_step(q) == SQLITE_ROW)
            triggers.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)));
        sqlite3_finalize(q);
        for (const auto& name : triggers)
            check(sqlite3_exec(db, ("DROP TRIGGER \"" + name + "\"").c_str(), nullptr, nullptr, nullptr), db, "drop");
    }
    const char* cols =
        "\"_id\", \"remotePath\", \"fileName\", \"kindOfFile\", \"deleted\", \"idx\", \"fileSize\", \"md5\", \"mime\", "
        "\"fileState\", \"lastModified\", \"lastUploaded\", \"numRevisions\", \"lastupdated\", \"sharedState\", "
        "\"deviceType\", \"capacity\", \"usage\", \"metaMax\", \"isSavedOnDisk\", \"imageIsLocal\", "
        "\"imageBackupFileSize\", \"fileSuffix\", \"parent\"";
    t.insert = insertBare(db, n);
    {
        auto start = Clock::now();
        sqlite3_stmt* q = nullptr;
        std::string sql = std::string("SELECT ") + cols +
                          " FROM \"File\" WHERE (\"remotePath__folded\" IS ? AND \"kindOfFile\" IS NOT ?) LIMIT 1";
        check(sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr), db, "prepare lookup");
        std::vector<Row> rows;
        rows.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            const std::string key = store::fold(pathOf(i), store::kCaseInsensitive);
            sqlite3_bind_text(q, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int64(q, 2, kavlo::kKindRecentFile);
            if (sqlite3_step(q) == SQLITE_ROW) rows.push_back(readRow(q));
            sqlite3_reset(q);
        }
        sqlite3_finalize(q);
        t.lookup = secondsSince(start);
        if (rows.size() != static_cast<std::size_t>(n)) std::fprintf(stderr, "bare lookup found %zu\n", rows.size());
    }
    {
        auto start = Clock::now();
        sqlite3_stmt* q = nullptr;
        std::string sql = std::string("SELECT t.") + cols +
                          " FROM \"File_children\" l JOIN \"File\" t ON t.\"_id\" = l.\"member\" "
                          "WHERE l.\"owner\" = (SELECT \"_id\" FROM \"File\" WHERE \"remotePath__folded\" IS ?) "
                          "ORDER BY l.\"_id\"";
        // Qualify every column of the select list with the table alias.
        for (std::size_t at = 0; (at = sql.find(", \"", at)) != std::string::npos && at < sql.find(" FROM");)
            sql.replace(at, 2, ", t."), at += 4;
        check(sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr), db, "prepare list");
        const std::string key = store::fold(kBase, store::kCaseInsensitive);
        sqlite3_bind_text(q, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
        std::vector<Row> rows;
        while (sqlite3_step(q) == SQLITE_ROW) rows.push_back(readRow(q));
        sqlite3_finalize(q);
        t.list = secondsSince(start);
        if (rows.size() != static_cast<std::size_t>(n)) std::fprintf(stderr, "bare listed %zu\n", rows.size());
    }
    {
        std::vector<std::int64_t> ids;
        sqlite3_stmt* q = nullptr;
        check(sqlite3_prepare_v2(db, "SELECT \"_id\" FROM \"File\"", -1, &q, nullptr), db, "ids");
        while (sqlite3_step(q) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(q, 0));
        sqlite3_finalize(q);
        auto start = Clock::now();
        check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db, "begin");
        sqlite3_stmt* del = nullptr;
        check(sqlite3_prepare_v2(db, "DELETE FROM \"File\" WHERE \"_id\" = ?", -1, &del, nullptr), db,
              "prepare delete");
        for (auto id : ids) {
            sqlite3_bind_int64(del, 1, id);
            check(sqlite3_step(del), db, "delete");
            sqlite3_reset(del);
        }
        sqlite3_finalize(del);
        check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
        t.deleteEach = secondsSince(start);
    }
    insertBare(db, n);
    sqlite3_close(db);
    t.deleteAll = deleteAllRows(path);
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    setenv("KAVLO_LOG", "off", 1);
    const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : bench::kMinRuns;
    const fs::path root = fs::temp_directory_path() / ("kavlo-store-bench-" + std::to_string(::getpid()));
    fs::create_directories(root);
    // What each child starts from: the sandbox and settings, no store opened.
    auto setUp = [&] {
        platform::MainLoop::main().bindToCurrentThread();
        platform::Sandbox::setRoot(root.string());
        platform::Config::set("FileSystemBaseUrl", "http://127.0.0.1:8080");
        kavlo::KAccountSettings::SetUsername("user1");
    };

    const std::string empty = (root / "empty.sqlite").string();
    bench::inFreshProcess(1, [&] {
        setUp();
        auto s = store::Store::open(empty, kavlo::mainStoreModel());  // the schema both sides use
        return std::vector<double>{s ? 1.0 : 0.0};
    });
    // Each run on a file of its own, in a fresh process, the file removed after it.
    int serial = 0;
    auto side = [&](const char* what, std::size_t count, std::function<std::vector<double>(const std::string&)> run) {
        return [&, what, count, run] {
            const std::string path = (root / (what + std::to_string(++serial) + ".sqlite")).string();
            bench::Sample sample = bench::inFreshProcess(count, [&] {
                setUp();
                return run(path);
            });
            for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix);
            return sample;
        };
    };
    const bench::Rounds rounds = bench::alternate(
        runs, {side("store", kTimes, [&](const std::string& path) { return runStore(path, n).all(); }),
               side("bare", kTimes, [&](const std::string& path) { return runBare(path, empty, n).all(); }),
               side("merge", 1, [&](const std::string& path) { return std::vector<double>{runMerge(path, n)}; })});
    if (!rounds.ok()) {
        std::fprintf(stderr, "a run failed\n");
        return 1;
    }
    std::printf("%d File rows, %zu rounds, each side in a process of its own; median (lowest-highest)\n", n,
                rounds.count());
    std::printf("%-24s %-24s %-24s %-20s\n", "", "store s", "bare SQLite s", "ratio");
    const char* names[] = {"insert (1 transaction)", "lookup by path [c]", "list children", "delete each (1 save)",
                           "delete all (1 DELETE)"};
    for (std::size_t k = 0; k < kTimes; ++k)
        std::printf("%-24s %-24s %-24s %-20s\n", names[k],
                    bench::show(bench::spreadOf(rounds.values(0, k)), "%.3f").c_str(),
                    bench::show(bench::spreadOf(rounds.values(1, k)), "%.3f").c_str(),
                    bench::show(bench::spreadOf(rounds.ratios(0, 1, k))).c_str());
    std::printf("%-24s %-24s (find-or-create each row among unsaved ones, one save)\n", "first listing merged",
                bench::show(bench::spreadOf(rounds.values(2)), "%.3f").c_str());
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
