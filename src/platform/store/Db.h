#pragma once
// Internal: one SQLite connection with a cache of prepared statements, and the
// conversions between stored values and SQLite columns.
#include <sqlite3.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/store/Schema.h"

namespace platform {
class SerialQueue;
}

namespace platform::store {

class Db;

// Runs the WAL checkpoints of one store file on a queue of its own, so that a large
// save on the main thread does not also copy its pages into the database file before
// it returns. Connections that write made with a Checkpointer turn SQLite's automatic
// checkpoint off and report each commit here. A checkpoint that has not run yet loses
// nothing: the WAL is durable and every connection reads it.
class Checkpointer {
public:
    explicit Checkpointer(std::string path);
    ~Checkpointer();  // finishes the queued checkpoint, then closes its connection
    Checkpointer(const Checkpointer&) = delete;

    // SQLite's own auto-checkpoint size: a commit leaving this many pages in the WAL
    // asks the queue for a checkpoint.
    static constexpr int kStartPages = 1000;
    // A WAL this large is checkpointed by the committing connection itself, so it
    // cannot grow without bound when the queue falls behind.
    static constexpr std::int64_t kInPlaceBytes = std::int64_t(256) << 20;

    // Called on the committing connection after a commit leaving `walPages` pages.
    void committed(Db& db, int walPages);

private:
    struct State;
    std::shared_ptr<State> state_;  // shared with the queued work
    std::unique_ptr<SerialQueue> queue_;
};

class Db {
public:
    // A WAL that a large save grew past this size is cut back to it once a checkpoint
    // has copied it all and the next write starts it over; SQLite would otherwise keep
    // the file at its largest size for as long as a connection stays open.
    static constexpr std::int64_t kWalKeptBytes = std::int64_t(16) << 20;

    // `checkpointer`: where this connection's checkpoints run; none keeps SQLite's
    // automatic checkpoint at commit.
    static Result<std::unique_ptr<Db>> open(const std::string& path,
                                            std::shared_ptr<Checkpointer> checkpointer = nullptr);
    ~Db();
    Db(const Db&) = delete;

    sqlite3* handle() const { return db_; }
    bool exec(const std::string& sql);
    // A cached statement, reset and unbound; nullptr when it does not compile.
    sqlite3_stmt* prepare(const std::string& sql);
    std::string message() const;
    Error error(long code, const std::string& what) const;

    std::int64_t pageSize() const { return pageSize_; }
    // Brings this connection in line with simulateFullDisk: while it is on, the file may
    // not grow by a page. Called before each write transaction.
    void followFullDisk();
    Checkpointer* checkpointer() const { return checkpointer_.get(); }

private:
    explicit Db(sqlite3* db) : db_(db) {}
    sqlite3* db_;
    std::int64_t pageSize_ = 4096;
    bool fullDisk_ = false;
    std::shared_ptr<Checkpointer> checkpointer_;
    std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// Resets a cached statement when the scope ends, so it is ready for the next use.
class StmtScope {
public:
    explicit StmtScope(sqlite3_stmt* s) : s_(s) {}
    ~StmtScope() {
        if (s_) {
            sqlite3_reset(s_);
            sqlite3_clear_bindings(s_);
        }
    }
    StmtScope(const StmtScope&) = delete;

private:
    sqlite3_stmt* s_;
};

std::int64_t dateToStored(Date d);
Date storedToDate(std::int64_t ns);
int bindField(sqlite3_stmt* s, int index, const Field& f);
// Binds without copying: `f` must stay alive and unchanged until the statement is reset.
int bindFieldStatic(sqlite3_stmt* s, int index, const Field& f);
Field readField(sqlite3_stmt* s, int column, Type type);
std::string quoted(const std::string& identifier);
std::string literal(const std::string& text);  // an SQL string literal

// The table keeping the highest row id each entity's table ever held (see Store.cpp).
inline constexpr const char* kRowIdTable = "kavlo_sequence";
// Raises the highest id an entity's table ever held to `id` (never lowers it). Whoever
// deletes rows calls it once per transaction and entity with the highest id deleted,
// before the commit.
Result<void> keepRowIdsAbove(Db& db, const Entity& e, RowId id);
const char* sqlType(Type t);

// SQL texts shared by the schema code and the contexts.
std::string foldedColumn(const AttrBase& a);  // shadow column of a kFolded or kFoldedIndex attribute
inline bool hasShadow(const AttrBase& a) {
    return a.type == Type::Text && (a.flags & (kFolded | kFoldedIndex));
}

// ---- unique keys (Keys.cpp) ----

// The SQL expression of a key part, as the unique index and the lookups of a key spell it.
std::string keyExpression(const KeyPart& k);
std::string keyIndexName(const Entity& e);
// A row's key from its attribute values; none when a part makes it keyless (a nil
// text of a Folded part), so that it can share nothing with another row.
std::optional<std::vector<Field>> keyOf(const Entity& e, const std::vector<Field>& values);
// The stored row other than `except` holding `key`, or 0.
Result<RowId> findKeyRow(Db& db, const Entity& e, const std::vector<Field>& key, RowId except);
// Makes `victim` one row with `survivor`: survivor's nil columns take the victim's
// values, every set that holds the victim holds the survivor (in the victim's place at
// the end), the victim's sets join the survivor's, keys that pointed at the victim point
// at the survivor, and the victim row is deleted.
Result<void> mergeRows(Db& db, const Model& model, const Entity& e, RowId survivor, RowId victim);
// Opening a store: merges rows that share a key (into the one with the lowest row id,
// the one the lookups find first), then adds the unique index. Nothing to do once the
// index exists.
Result<void> enforceUniqueKey(Db& db, const Model& model, const Entity& e);

}  // namespace platform::store
