#include <filesystem>
#include <set>

#include "platform/Environment.h"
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
    if (!refold(db, model)) return false;
    // Last, once folded texts are current: rows that share a unique key are merged.
    for (const Entity* e : model.entities())
        if (auto r = enforceUniqueKey(db, model, *e); !r) {
            KSYSLOG("Object store: {}", r.error().description);
            return false;
        }
    return true;
}

}  // namespace

Result<std::shared_ptr<Store>> Store::open(const std::string& path, std::shared_ptr<const Model> model,
                                           const OpenOptions& options) {
    if (!model) return makeError(kStoreErrorDomain, kStoreOpenError, "No model for the store at " + path);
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
    return std::shared_ptr<Store>(new Store(path, std::move(model)));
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
