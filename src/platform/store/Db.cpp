#include "platform/store/Db.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include "platform/Dispatch.h"

namespace platform::store {

namespace {

// kavlo_fold(text, options): the folded form used by ==[c], CONTAINS[cd] and sorting.
void foldFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    if (argc != 2 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    int n = sqlite3_value_bytes(argv[0]);
    auto options = static_cast<unsigned>(sqlite3_value_int(argv[1]));
    std::string out = fold(std::string_view(text ? text : "", static_cast<std::size_t>(n)), options);
    sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

int walCommitted(void* arg, sqlite3*, const char* name, int pages) {
    auto* db = static_cast<Db*>(arg);
    if (name && std::string_view(name) == "main" && db->checkpointer()) db->checkpointer()->committed(*db, pages);
    return SQLITE_OK;
}

}  // namespace

// ---- checkpoints ----

struct Checkpointer::State {
    std::string path;
    std::atomic<bool> scheduled{false};
    sqlite3* db = nullptr;  // opened on the queue at the first checkpoint
    bool openFailed = false;
};

Checkpointer::Checkpointer(std::string path)
    : state_(std::make_shared<State>()), queue_(std::make_unique<SerialQueue>("store.checkpoint")) {
    state_->path = std::move(path);
}

Checkpointer::~Checkpointer() {
    queue_.reset();  // runs what is queued, then joins: nothing touches the state after this
    if (state_->db) sqlite3_close_v2(state_->db);
    state_->db = nullptr;
}

void Checkpointer::committed(Db& db, int walPages) {
    if (walPages < kStartPages) return;
    if (static_cast<std::int64_t>(walPages) * db.pageSize() >= kInPlaceBytes) {
        // The queue is behind (or readers keep the WAL from being reused): copy in place.
        sqlite3_wal_checkpoint_v2(db.handle(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        return;
    }
    if (state_->scheduled.exchange(true)) return;  // one is queued already and will see these pages
    queue_->async([state = state_] {
        state->scheduled = false;  // commits from here on ask again
        if (!state->db && !state->openFailed) {
            // Never creates the file: a checkpoint has nothing to do without it.
            // It sees the WAL only after a first read, which also refuses a file that is no store.
            if (sqlite3_open_v2(state->path.c_str(), &state->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                                nullptr) != SQLITE_OK ||
                sqlite3_exec(state->db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK) {
                sqlite3_close_v2(state->db);
                state->db = nullptr;
                state->openFailed = true;  // the writers' connections checkpoint in place past the bound
            }
        }
        // Passive: never waits for readers or writers; what it cannot copy now is copied
        // by a later one, and the WAL is reused once all of it has been copied.
        if (state->db) sqlite3_wal_checkpoint_v2(state->db, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    });
}

// ---- a full disk, for tests ----

namespace {
std::atomic<bool> g_fullDisk{false};
}

void simulateFullDisk(bool on) {
    g_fullDisk = on;
}

void Db::followFullDisk() {
    const bool want = g_fullDisk.load();
    if (want == fullDisk_) return;
    std::int64_t pages = 0;
    if (sqlite3_stmt* s = nullptr; sqlite3_prepare_v2(db_, "PRAGMA page_count", -1, &s, nullptr) == SQLITE_OK) {
        if (sqlite3_step(s) == SQLITE_ROW) pages = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
    }
    // SQLite answers SQLITE_FULL ("database or disk is full") past this many pages, as it
    // does when the disk refuses a write; the largest count lifts the bound again.
    if (exec("PRAGMA max_page_count = " + std::to_string(want ? std::max<std::int64_t>(pages, 1) : 0xfffffffe)))
        fullDisk_ = want;
}

// ---- connections ----

Result<std::unique_ptr<Db>> Db::open(const std::string& path, std::shared_ptr<Checkpointer> checkpointer) {
    // Nothing reads SQLite's memory statistics; keeping them takes a process-wide lock
    // on every allocation. Effective only before SQLite's first use in the process.
    static std::once_flag configured;
    std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
    sqlite3* raw = nullptr;
    int rc =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    std::unique_ptr<Db> db(new Db(raw));
    if (rc != SQLITE_OK) return db->error(kStoreOpenError, "open");
    sqlite3_busy_timeout(raw, 5000);
    sqlite3_extended_result_codes(raw, 1);
    // Pages of 16 KiB for new files (an existing file keeps its own): large listings are
    // written with fewer pages and WAL frames. journal_mode answers a row; a file that is
    // no database fails here.
    if (!db->exec("PRAGMA page_size=16384") || !db->exec("PRAGMA journal_mode=WAL") ||
        !db->exec("PRAGMA foreign_keys=ON") || !db->exec("PRAGMA synchronous=NORMAL") ||
        !db->exec("PRAGMA journal_size_limit=" + std::to_string(kWalKeptBytes)))
        return db->error(kStoreOpenError, "open");
    if (sqlite3_stmt* s = nullptr; sqlite3_prepare_v2(raw, "PRAGMA page_size", -1, &s, nullptr) == SQLITE_OK) {
        if (sqlite3_step(s) == SQLITE_ROW) db->pageSize_ = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
    }
    if (checkpointer) {
        // Checkpoints leave the committing thread; the hook replaces SQLite's own.
        db->checkpointer_ = std::move(checkpointer);
        sqlite3_wal_autocheckpoint(raw, 0);
        sqlite3_wal_hook(raw, walCommitted, db.get());
    }
    sqlite3_create_function(raw, "kavlo_fold", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                            foldFunction, nullptr, nullptr);
    return db;
}

Db::~Db() {
    for (auto& [sql, s] : cache_) sqlite3_finalize(s);
    sqlite3_close_v2(db_);
}

bool Db::exec(const std::string& sql) {
    // Statements here are our own texts; rows they answer (PRAGMA) are read and dropped.
    sqlite3_stmt* s = nullptr;
    const char* tail = sql.c_str();
    while (tail && *tail) {
        if (sqlite3_prepare_v2(db_, tail, -1, &s, &tail) != SQLITE_OK) return false;
        if (!s) break;
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        }
        sqlite3_finalize(s);
        if (rc != SQLITE_DONE) return false;
    }
    return true;
}

sqlite3_stmt* Db::prepare(const std::string& sql) {
    auto it = cache_.find(sql);
    if (it != cache_.end()) return it->second;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr) !=
        SQLITE_OK)
        return nullptr;
    cache_.emplace(sql, s);
    return s;
}

std::string Db::message() const {
    return db_ ? sqlite3_errmsg(db_) : "no database";
}

Error Db::error(long code, const std::string& what) const {
    int sqliteCode = db_ ? sqlite3_extended_errcode(db_) : SQLITE_CANTOPEN;
    return makeError(kStoreErrorDomain, code, "The operation couldn't be completed. (" + what + ": " + message() + ")",
                     {{"SQLiteErrorCode", Value::integer(sqliteCode)}});
}

std::int64_t dateToStored(Date d) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d.time_since_epoch()).count();
}

Date storedToDate(std::int64_t ns) {
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::nanoseconds(ns)));
}

namespace {

int bindWith(sqlite3_stmt* s, int i, const Field& f, sqlite3_destructor_type keep) {
    switch (f.index()) {
        case 1: {
            const auto& t = std::get<std::string>(f);
            return sqlite3_bind_text(s, i, t.data(), static_cast<int>(t.size()), keep);
        }
        case 2:
            return sqlite3_bind_int64(s, i, std::get<std::int64_t>(f));
        case 3:
            return sqlite3_bind_double(s, i, std::get<double>(f));
        case 4:
            return sqlite3_bind_int64(s, i, std::get<bool>(f) ? 1 : 0);
        case 5:
            return sqlite3_bind_int64(s, i, dateToStored(std::get<Date>(f)));
        case 6: {
            const auto& b = std::get<Bytes>(f);
            return sqlite3_bind_blob(s, i, b.data(), static_cast<int>(b.size()), keep);
        }
        default:
            return sqlite3_bind_null(s, i);
    }
}

}  // namespace

int bindField(sqlite3_stmt* s, int i, const Field& f) {
    return bindWith(s, i, f, SQLITE_TRANSIENT);
}

int bindFieldStatic(sqlite3_stmt* s, int i, const Field& f) {
    return bindWith(s, i, f, SQLITE_STATIC);
}

Field readField(sqlite3_stmt* s, int c, Type type) {
    if (sqlite3_column_type(s, c) == SQLITE_NULL) return Field{};
    switch (type) {
        case Type::Text: {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
            return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, c)));
        }
        case Type::Integer:
            return static_cast<std::int64_t>(sqlite3_column_int64(s, c));
        case Type::Real:
            return sqlite3_column_double(s, c);
        case Type::Boolean:
            return sqlite3_column_int64(s, c) != 0;
        case Type::Date:
            return storedToDate(sqlite3_column_int64(s, c));
        case Type::Data: {
            const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, c));
            auto n = static_cast<std::size_t>(sqlite3_column_bytes(s, c));
            return p ? Bytes(p, p + n) : Bytes{};
        }
    }
    return Field{};
}

namespace {

// The text between two `mark`s, each mark in it doubled: SQL's quoting.
std::string enclosed(const std::string& text, char mark) {
    std::string out(1, mark);
    for (char c : text) {
        if (c == mark) out += mark;
        out += c;
    }
    return out + mark;
}

}  // namespace

std::string quoted(const std::string& identifier) {
    return enclosed(identifier, '"');
}

std::string literal(const std::string& text) {
    return enclosed(text, '\'');
}

const char* sqlType(Type t) {
    switch (t) {
        case Type::Text:
            return "TEXT";
        case Type::Real:
            return "REAL";
        case Type::Data:
            return "BLOB";
        default:
            return "INTEGER";
    }
}

Result<void> keepRowIdsAbove(Db& db, const Entity& e, RowId id) {
    sqlite3_stmt* s =
        db.prepare("UPDATE " + quoted(kRowIdTable) + " SET \"seq\" = ?2 WHERE \"name\" = ?1 AND \"seq\" < ?2");
    if (!s) return db.error(kStoreSaveError, "row ids of " + e.name());
    StmtScope scope(s);
    sqlite3_bind_text(s, 1, e.name().data(), static_cast<int>(e.name().size()), SQLITE_STATIC);
    sqlite3_bind_int64(s, 2, id);
    if (sqlite3_step(s) != SQLITE_DONE) return db.error(kStoreSaveError, "row ids of " + e.name());
    return {};
}

std::string foldedColumn(const AttrBase& a) {
    return std::string(a.name) + "__folded";
}

}  // namespace platform::store
