#pragma once
// Internal: one SQLite connection with a cache of prepared statements, and the
// conversions between stored values and SQLite columns.
#include <sqlite3.h>

#include <memory>
#include <string>
#include <unordered_map>

#include "platform/store/Schema.h"

namespace platform::store {

class Db {
public:
    static Result<std::unique_ptr<Db>> open(const std::string& path);
    ~Db();
    Db(const Db&) = delete;

    sqlite3* handle() const { return db_; }
    bool exec(const std::string& sql);
    // A cached statement, reset and unbound; nullptr when it does not compile.
    sqlite3_stmt* prepare(const std::string& sql);
    std::string message() const;
    Error error(long code, const std::string& what) const;

private:
    explicit Db(sqlite3* db) : db_(db) {}
    sqlite3* db_;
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
const char* sqlType(Type t);

// SQL texts shared by the schema code and the contexts.
std::string foldedColumn(const AttrBase& a);  // shadow column of a kFoldedIndex attribute

}  // namespace platform::store
