#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/store/Context.h"
#include "platform/store/Db.h"

namespace platform::store {

namespace fs = std::filesystem;

namespace {

std::set<std::string> columnsOf(Db& db, const std::string& table) {
    std::set<std::string> out;
    sqlite3_stmt* s = nullptr;
    std::string sql = "PRAGMA table_info(" + quoted(table) + ")";
    if (sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &s, nullptr) != SQLITE_OK) return out;
    while (sqlite3_step(s) == SQLITE_ROW) {
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
        if (name) out.insert(name);
    }
    sqlite3_finalize(s);
    return out;
}

// The folded form of a text that is not valid UTF-8 changed in store format 1 (its stray
// bytes used to become one replacement character): folded columns of older files are
// computed again where they differ.
constexpr int kStoreFormat = 1;

bool refold(Db& db, const Model& model) {
    int version = 0;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db.handle(), "PRAGMA user_version", -1, &s, nullptr) != SQLITE_OK) return false;
    if (sqlite3_step(s) == SQLITE_ROW) version = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
    if (version >= kStoreFormat) return true;
    // Texts that fold apart now may fold together: unique keys are checked again after.
    for (const Entity* e : model.entities())
        if (!e->uniqueKey().empty() && !db.exec("DROP INDEX IF EXISTS " + quoted(keyIndexName(*e)))) return false;
    for (const Entity* e : model.entities())
        for (const auto& a : e->attributes()) {
            if (!hasShadow(a)) continue;
            const std::string col = quoted(foldedColumn(a));
            const std::string folded = "kavlo_fold(" + quoted(a.name) + ", " + std::to_string(kCaseInsensitive) + ")";
            if (!db.exec("UPDATE " + quoted(e->name()) + " SET " + col + " = " + folded + " WHERE " + col + " IS NOT " +
                         folded))
                return false;
        }
    return db.exec("PRAGMA user_version = " + std::to_string(kStoreFormat));
}

// Row ids are never given twice: the highest id each table ever held is kept in
// "kavlo_sequence", raised once per transaction that deletes rows (keepRowIdsAbove: a
// context's save, a key merge), and a new row takes the next id above it and above every
// live row. An object another context deleted thus never stands for a row inserted
// later. A file from before starts from its highest live row. Files of an earlier
// version raised the table with a trigger run for every deleted row; it goes (the ids
// it kept stay).
bool rememberRowIds(Db& db, const Model& model) {
    if (!db.exec("CREATE TABLE IF NOT EXISTS " + quoted(kRowIdTable) +
                 " (\"name\" TEXT PRIMARY KEY, \"seq\" INTEGER NOT NULL) WITHOUT ROWID"))
        return false;
    for (const Entity* e : model.entities()) {
        const std::string table = quoted(e->name()), name = literal(e->name());
        if (!db.exec("INSERT OR IGNORE INTO " + quoted(kRowIdTable) + " (\"name\", \"seq\") SELECT " + name +
                     ", COALESCE(MAX(\"_id\"), 0) FROM " + table) ||
            !db.exec("DROP TRIGGER IF EXISTS " + quoted(e->name() + "_kavlo_deleted")))
            return false;
    }
    return true;
}

// Light migration: every table, column and index the model names is made when missing.
// New columns read as nil (or their declared default) in existing rows.
bool migrate(Db& db, const Model& model) {
    const char* deferred = " DEFERRABLE INITIALLY DEFERRED";
    for (const Entity* e : model.entities()) {
        const std::string table = quoted(e->name());
        if (!db.exec("CREATE TABLE IF NOT EXISTS " + table + " (\"_id\" INTEGER PRIMARY KEY)")) return false;
        auto have = columnsOf(db, e->name());
        for (const auto& a : e->attributes()) {
            if (!have.count(a.name)) {
                std::string sql = "ALTER TABLE " + table + " ADD COLUMN " + quoted(a.name) + " " + sqlType(a.type);
                if (a.hasDefault) sql += " DEFAULT " + std::to_string(a.defaultNumber);
                if (!db.exec(sql)) return false;
            }
            if (hasShadow(a)) {
                const std::string col = foldedColumn(a);
                if (!have.count(col)) {
                    if (!db.exec("ALTER TABLE " + table + " ADD COLUMN " + quoted(col) + " TEXT") ||
                        !db.exec("UPDATE " + table + " SET " + quoted(col) + " = kavlo_fold(" + quoted(a.name) + ", " +
                                 std::to_string(kCaseInsensitive) + ")"))
                        return false;
                }
                // A unique key that begins with this folded text serves its lookups.
                const auto& key = e->uniqueKey();
                const bool keyServes =
                    !key.empty() && key.front().attr.index == a.index && key.front().form != KeyPart::Form::Is;
                if ((a.flags & kFoldedIndex) && !keyServes &&
                    !db.exec("CREATE INDEX IF NOT EXISTS " + quoted(e->name() + "_" + col) + " ON " + table + " (" +
                             quoted(col) + ")"))
                    return false;
            }
            if ((a.flags & kIndexed) && !db.exec("CREATE INDEX IF NOT EXISTS " + quoted(e->name() + "_" + a.name) +
                                                 " ON " + table + " (" + quoted(a.name) + ")"))
                return false;
        }
        for (const auto& r : e->relations()) {
            if (r.decl.kind == RelKind::ToOne) {
                if (!have.count(r.decl.name) &&
                    !db.exec("ALTER TABLE " + table + " ADD COLUMN " + quoted(r.decl.name) + " INTEGER REFERENCES " +
                             quoted(r.target->name()) + " (\"_id\") ON DELETE SET NULL" + deferred))
                    return false;
                if (!db.exec("CREATE INDEX IF NOT EXISTS " + quoted(e->name() + "_" + r.decl.name) + " ON " + table +
                             " (" + quoted(r.decl.name) + ")"))
                    return false;
            } else if (r.decl.kind == RelKind::ToManyLinked && r.ownsTable) {
                const std::string link = quoted(r.table);
                if (!db.exec("CREATE TABLE IF NOT EXISTS " + link +
                             " (\"_id\" INTEGER PRIMARY KEY, \"owner\" INTEGER NOT NULL REFERENCES " + table +
                             " (\"_id\") ON DELETE CASCADE" + deferred + ", \"member\" INTEGER NOT NULL REFERENCES " +
                             quoted(r.target->name()) + " (\"_id\") ON DELETE CASCADE" + deferred +
                             ", UNIQUE (\"owner\", \"member\"))") ||
                    !db.exec("CREATE INDEX IF NOT EXISTS " + quoted(r.table + "_member") + " ON " + link +
                             " (\"member\")") ||
                    // An owner's members in link order, straight from the index: loading a
                    // set of 100,000 members then needs no sort of the joined rows.
                    !db.exec("CREATE INDEX IF NOT EXISTS " + quoted(r.table + "_owner") + " ON " + link +
                             " (\"owner\", \"_id\", \"member\")"))
                    return false;
            }
        }
    }
    if (!rememberRowIds(db, model)) return false;
    if (!refold(db, model)) return false;
    // Last, once folded texts are current: rows that share a unique key are merged.
    for (const Entity* e : model.entities())
        if (auto r = enforceUniqueKey(db, model, *e); !r) {
            KSYSLOG("Object store: {}", r.error().description);
            return false;
        }
    return true;
}

Result<std::shared_ptr<Store>> openFile(const std::string& path, std::shared_ptr<const Model> model,
                                        const OpenOptions& options);

// Whether SQLite found the file damaged: no database, or one whose pages do not hold
// together. Other failures (a full disk, no permission, a lock) say nothing of the file.
bool isDamage(const Error& e) {
    auto code = e.userInfo.find("SQLiteErrorCode");
    if (code == e.userInfo.end() || !code->second) return false;
    const auto primary = code->second->intValue() & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

// Whether the file looks cut short: its header counts more pages than it holds (the
// count is read only when SQLite marks it valid, its change counter matching). That
// alone proves nothing: a checkpoint that grows the file writes page 1, with the new
// count, before the pages after it, all of which the WAL still holds until it is done;
// a crash in between leaves such a file, and SQLite reads it whole. It only says that
// SQLite is to be asked (confirmedDamage).
bool looksCutShort(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::array<unsigned char, 100> h{};
    if (!in.read(reinterpret_cast<char*>(h.data()), h.size())) return false;
    if (std::memcmp(h.data(), "SQLite format 3", 16) != 0) return false;
    auto u32 = [&](std::size_t at) {
        return (std::uint32_t(h[at]) << 24) | (std::uint32_t(h[at + 1]) << 16) | (std::uint32_t(h[at + 2]) << 8) |
               std::uint32_t(h[at + 3]);
    };
    std::uint64_t pageSize = (std::uint32_t(h[16]) << 8) | h[17];
    if (pageSize == 1) pageSize = 65536;
    const std::uint32_t pages = u32(28);
    if (pages == 0 || u32(24) != u32(92)) return false;
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return !ec && size < pages * pageSize;
}

// SQLite's own verdict on the file read with its WAL in place: the error when it finds
// it damaged (not a database, pages that do not hold together, pages missing), none when
// it reads it whole or cannot tell (busy, locked, no permission). Reads every page, so it
// runs only when the file looks cut short. The WAL stays as it is (no checkpoint when
// this connection closes): a file set aside keeps what was in it.
std::optional<Error> confirmedDamage(const std::string& path) {
    std::error_code ec;
    const bool hadWal = fs::exists(path + "-wal", ec), hadShm = fs::exists(path + "-shm", ec);
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    std::optional<Error> damage;
    auto found = [&](const std::string& what) {
        damage = makeError(kStoreErrorDomain, kStoreOpenError,
                           "The operation couldn't be completed. (check " + path + ": " + what + ")",
                           {{"SQLiteErrorCode", Value::integer(SQLITE_CORRUPT)}});
    };
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(raw, 5000);
        sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, static_cast<int*>(nullptr));
        sqlite3_stmt* s = nullptr;
        rc = sqlite3_prepare_v2(raw, "PRAGMA quick_check", -1, &s, nullptr);
        if (rc == SQLITE_OK) {
            rc = sqlite3_step(s);
            if (rc == SQLITE_ROW) {
                const auto* verdict = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
                if (!verdict || std::string_view(verdict) != "ok") found(verdict ? verdict : "no verdict");
            }
        }
        const int primary = rc & 0xff;
        if (!damage && (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB)) found(sqlite3_errmsg(raw));
        sqlite3_finalize(s);
    }
    sqlite3_close_v2(raw);
    // The companions this check made (an empty WAL, its index) go again: it leaves the
    // files as it found them.
    if (!hadWal && fs::file_size(path + "-wal", ec) == 0 && !ec) fs::remove(path + "-wal", ec);
    if (!hadShm) fs::remove(path + "-shm", ec);
    return damage;
}

}  // namespace

Result<std::shared_ptr<Store>> Store::open(const std::string& path, std::shared_ptr<const Model> model,
                                           const OpenOptions& options) {
    if (!model) return makeError(kStoreErrorDomain, kStoreOpenError, "No model for the store at " + path);
    std::optional<Error> damage;
    if (options.renewDamaged && looksCutShort(path)) damage = confirmedDamage(path);
    if (!damage) {
        auto opened = openFile(path, model, options);
        if (opened || !options.renewDamaged || !isDamage(opened.error())) return opened;
        damage = opened.error();
    }
    // Kept aside with its log of recent writes, the rest removed, and a new empty store
    // made in its place (not seeded again: the seed is for a first start).
    auto aside = files::keepAside(path);
    if (!aside) {
        KSYSLOG("Object store: {} is damaged ({}) and cannot be moved aside", path, damage->description);
        return *damage;
    }
    KSYSLOG("Object store: {} is damaged ({}); kept aside as {}; starting anew", path, damage->description, *aside);
    std::error_code ec;
    fs::rename(path + "-wal", *aside + "-wal", ec);
    destroy(path);
    return openFile(path, std::move(model), {});
}

namespace {

Result<std::shared_ptr<Store>> openFile(const std::string& path, std::shared_ptr<const Model> model,
                                        const OpenOptions& options) {
    std::error_code ec;
    if (!options.seedResource.empty() && !fs::exists(path, ec)) {
        std::string seed = Bundle::resourcePath(options.seedResource);
        if (fs::exists(seed, ec)) {
            // Copied beside the store and moved into place whole: a copy cut short (a full
            // disk) leaves no partial file, and an empty store is made instead.
            std::string partial = path + ".seed";
            fs::remove(partial, ec);
            if (fs::copy_file(seed, partial, ec)) fs::rename(partial, path, ec);
            if (ec) fs::remove(partial, ec);
        }
    }
    auto db = Db::open(path);
    if (!db) return db.error();
    Db& d = **db;
    if (!d.exec("BEGIN IMMEDIATE")) return d.error(kStoreOpenError, "migrate " + path);
    if (!migrate(d, *model)) {
        auto err = d.error(kStoreOpenError, "migrate " + path);
        d.exec("ROLLBACK");
        return err;
    }
    if (!d.exec("COMMIT")) return d.error(kStoreOpenError, "migrate " + path);
    return Store::make(path, std::move(model));
}

}  // namespace

std::shared_ptr<Store> Store::make(std::string path, std::shared_ptr<const Model> model) {
    return std::shared_ptr<Store>(new Store(std::move(path), std::move(model)));
}

bool Store::destroy(const std::string& path) {
    bool ok = true;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        std::error_code ec;
        fs::remove(path + suffix, ec);
        if (ec) ok = false;
    }
    return ok;
}

Store::Store(std::string path, std::shared_ptr<const Model> model)
    : path_(std::move(path)), model_(std::move(model)), checkpointer_(std::make_shared<Checkpointer>(path_)) {}

Result<std::unique_ptr<Db>> Store::connect() const {
    return Db::open(path_, checkpointer_);
}

void Store::close() {
    checkpointer_.reset();
}

}  // namespace platform::store
