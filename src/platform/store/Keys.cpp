// Unique keys of entities: the SQL of the key and its index, the rows that share a key,
// and merging two rows into one.
#include <utility>

#include "platform/Log.h"
#include "platform/store/Db.h"

namespace platform::store {

namespace {

// One "= ?" condition for each key part, in the order of uniqueKey(). The text ends in " AND ", so
// the caller has to append a last condition, as findKeyRow does with the row id.
std::string keyWhere(const Entity& e) {
    std::string sql;
    for (const auto& k : e.uniqueKey()) sql += keyExpression(k) + " = ? AND ";
    return sql;
}

// Runs one statement of ours with row ids bound in order.
Result<void> run(Db& db, const std::string& sql, std::initializer_list<RowId> ids, const char* what) {
    sqlite3_stmt* s = db.prepare(sql);
    if (!s) return db.error(kStoreSaveError, what);
    StmtScope scope(s);
    int i = 1;
    for (RowId id : ids) sqlite3_bind_int64(s, i++, id);
    if (sqlite3_step(s) != SQLITE_DONE) return db.error(kStoreSaveError, what);
    return {};
}

// Reads a key column by the type SQLite returned, since a key mixes integer parts (the 0 or 1 of
// an Is part) with folded texts. The Field's type takes part when enforceUniqueKey compares two
// keys.
Field columnField(sqlite3_stmt* s, int c) {
    switch (sqlite3_column_type(s, c)) {
        case SQLITE_NULL:
            return Field{};
        case SQLITE_INTEGER:
            return static_cast<std::int64_t>(sqlite3_column_int64(s, c));
        default:
            return readField(s, c, Type::Text);
    }
}

}  // namespace

// SQLite uses an index on an expression when the query spells the expression the same way, and
// enforceUniqueKey compares the whole text of the index. A change in spelling here therefore makes
// existing stores drop and rebuild their index at the next open.
std::string keyExpression(const KeyPart& k) {
    switch (k.form) {
        case KeyPart::Form::Folded:
            return quoted(foldedColumn(k.attr));
        case KeyPart::Form::FoldedOrEmpty:
            // NULLs are distinct from one another in a unique index, so two nil texts would not
            // collide; as '' they do.
            return "COALESCE(" + quoted(foldedColumn(k.attr)) + ", '')";
        case KeyPart::Form::Is:
            break;
    }
    // IS yields 0 or 1 even for a NULL column, where = would yield NULL and take the row out of
    // the unique check.
    return "(" + quoted(k.attr.name) + " IS " + std::to_string(k.value) + ")";
}

std::string keyIndexName(const Entity& e) {
    return e.name() + "_key";
}

std::optional<std::vector<Field>> keyOf(const Entity& e, const std::vector<Field>& values) {
    std::vector<Field> key;
    key.reserve(e.uniqueKey().size());
    for (const auto& k : e.uniqueKey()) {
        const Field& v = values[static_cast<std::size_t>(k.attr.index)];
        if (k.form == KeyPart::Form::Is) {
            std::int64_t n = 0;
            if (const auto* i = std::get_if<std::int64_t>(&v)) n = *i;
            if (const auto* b = std::get_if<bool>(&v)) n = *b ? 1 : 0;
            key.emplace_back(std::int64_t{n == k.value ? 1 : 0});
            continue;
        }
        const auto* t = std::get_if<std::string>(&v);
        if (!t && k.form == KeyPart::Form::Folded) return std::nullopt;
        key.emplace_back(t ? fold(*t, kCaseInsensitive) : std::string());
    }
    return key;
}

Result<RowId> findKeyRow(Db& db, const Entity& e, const std::vector<Field>& key, RowId except) {
    const std::string sql =
        "SELECT \"_id\" FROM " + quoted(e.name()) + " WHERE " + keyWhere(e) + "\"_id\" IS NOT ? LIMIT 1";
    sqlite3_stmt* s = db.prepare(sql);
    if (!s) return db.error(kStoreSaveError, "key of " + e.name());
    StmtScope scope(s);
    int i = 1;
    for (const auto& f : key) bindField(s, i++, f);
    // i now stands one past the key parts: with two parts they took 1 and 2, and except goes to 3.
    sqlite3_bind_int64(s, i, except);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) return RowId{sqlite3_column_int64(s, 0)};
    if (rc != SQLITE_DONE) return db.error(kStoreSaveError, "key of " + e.name());
    return RowId{0};
}

// The values are copied while both rows still exist, then keys and sets are turned over, and the
// victim goes last. The steps are separate statements without a transaction of their own, so a
// failure midway leaves the earlier ones done unless the caller rolls back. The two ids must
// differ, or the delete would remove the row that was to stay.
Result<void> mergeRows(Db& db, const Model& model, const Entity& e, RowId survivor, RowId victim) {
    const std::string table = quoted(e.name());
    // Nil columns of the survivor take the victim's values.
    std::vector<std::string> cols;
    for (const auto& a : e.attributes()) {
        cols.push_back(quoted(a.name));
        if (hasShadow(a)) cols.push_back(quoted(foldedColumn(a)));
    }
    for (const auto& r : e.relations())
        if (r.decl.kind == RelKind::ToOne) cols.push_back(quoted(r.decl.name));
    std::string names, values;
    for (const auto& c : cols) {
        names += (names.empty() ? "" : ", ") + c;
        values += (values.empty() ? "" : ", ") + ("COALESCE(s." + c + ", v." + c + ")");
    }
    // Both rows have to exist: with one missing the inner SELECT gives no row, and SQLite would
    // then set the listed columns to NULL.
    if (auto r = run(db,
                     "UPDATE " + table + " SET (" + names + ") = (SELECT " + values + " FROM " + table + " s, " +
                         table + " v WHERE s.\"_id\" = ?1 AND v.\"_id\" = ?2) WHERE \"_id\" = ?1",
                     {survivor, victim}, "merge rows");
        !r)
        return r;
    for (const Entity* x : model.entities()) {
        for (const auto& r : x->relations()) {
            if (r.decl.kind == RelKind::ToOne && r.target == &e) {
                // Keys that pointed at the victim point at the survivor; none points at itself.
                const std::string col = quoted(r.decl.name);
                if (auto ok = run(db, "UPDATE " + quoted(x->name()) + " SET " + col + " = ?1 WHERE " + col + " = ?2",
                                  {survivor, victim}, "merge keys");
                    !ok)
                    return ok;
                // The survivor may have pointed at the victim itself. With survivor 3 and victim
                // 7, a 7 in row 3 has just become 3 and is cleared here.
                if (x == &e)
                    if (auto ok = run(
                            db, "UPDATE " + table + " SET " + col + " = NULL WHERE \"_id\" = ?1 AND " + col + " = ?1",
                            {survivor}, "merge keys");
                        !ok)
                        return ok;
            }
            if (r.decl.kind != RelKind::ToManyLinked || !r.ownsTable) continue;
            const std::string link = quoted(r.table);
            // Sets of the victim join the survivor's, and sets holding the victim hold the
            // survivor, in link order; neither comes to hold itself.
            if (x == &e)
                if (auto ok =
                        run(db,
                            "INSERT OR IGNORE INTO " + link + " (\"owner\", \"member\") SELECT ?1, \"member\" FROM " +
                                link + " WHERE \"owner\" = ?2 AND \"member\" NOT IN (?1, ?2) ORDER BY \"_id\"",
                            {survivor, victim}, "merge sets");
                    !ok)
                    return ok;
            // If victim 7 is in the set of owner 5, a new link row (5, 3) is added for survivor 3;
            // if 5 already holds 3, OR IGNORE relies on the link table refusing the second pair.
            if (r.target == &e)
                if (auto ok =
                        run(db,
                            "INSERT OR IGNORE INTO " + link + " (\"owner\", \"member\") SELECT \"owner\", ?1 FROM " +
                                link + " WHERE \"member\" = ?2 AND \"owner\" NOT IN (?1, ?2) ORDER BY \"_id\"",
                            {survivor, victim}, "merge sets");
                    !ok)
                    return ok;
        }
    }
    // Its link rows go with it; its id is never given again.
    if (auto r = run(db, "DELETE FROM " + table + " WHERE \"_id\" = ?1", {victim}, "merge rows"); !r) return r;
    return keepRowIdsAbove(db, e, victim);
}

Result<void> enforceUniqueKey(Db& db, const Model& model, const Entity& e) {
    if (e.uniqueKey().empty()) return {};
    const std::string index = keyIndexName(e);
    std::string exprs, where;
    for (const auto& k : e.uniqueKey()) {
        exprs += keyExpression(k) + ", ";
        // Rows with NULL in such a part have no key, so they stay out of the search for rows to
        // merge.
        if (k.form == KeyPart::Form::Folded) where += " AND " + keyExpression(k) + " IS NOT NULL";
    }
    const std::string table = quoted(e.name());
    const std::string create =
        "CREATE UNIQUE INDEX " + quoted(index) + " ON " + table + " (" + exprs.substr(0, exprs.size() - 2) + ")";
    {
        // The index as the file has it: the same key needs nothing more; a key of an
        // earlier version goes, and the rows are merged under the key of now.
        sqlite3_stmt* s = db.prepare("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?");
        if (!s) return db.error(kStoreOpenError, "key of " + e.name());
        // The scope ends before the DROP INDEX below, which SQLite refuses while a statement is
        // still reading.
        StmtScope scope(s);
        sqlite3_bind_text(s, 1, index.data(), static_cast<int>(index.size()), SQLITE_STATIC);
        int rc = sqlite3_step(s);
        if (rc == SQLITE_ROW) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
            if (text && create == text) return {};
        } else if (rc != SQLITE_DONE) {
            return db.error(kStoreOpenError, "key of " + e.name());
        }
    }
    if (!db.exec("DROP INDEX IF EXISTS " + quoted(index))) return db.error(kStoreOpenError, "key of " + e.name());
    // Rows in key order: rows sharing a key are neighbours, the one to keep first.
    std::string prefer;
    // IS NULL sorts 0 before 1, so the values nil, 5 and 9 come as 9, 5, nil and the row with 9 is
    // kept. The lowest row id decides among equals, or alone when the entity names no such
    // attribute.
    if (const auto& keep = e.keepOnMerge())
        prefer = "(" + quoted(keep->name) + " IS NULL), " + quoted(keep->name) + " DESC, ";
    // Collected first and merged after the query is finalized, so that the rows do not change
    // while they are being read.
    std::vector<std::pair<RowId, RowId>> merges;  // survivor, victim
    {
        sqlite3_stmt* s = nullptr;
        const std::string sql = "SELECT " + exprs + "\"_id\" FROM " + table + " WHERE 1" + where + " ORDER BY " +
                                exprs + prefer + "\"_id\"";
        if (sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
            return db.error(kStoreOpenError, "key of " + e.name());
        const int parts = static_cast<int>(e.uniqueKey().size());
        std::vector<Field> last, key;
        RowId first = 0;
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            key.clear();
            for (int c = 0; c < parts; ++c) key.push_back(columnField(s, c));
            RowId id = sqlite3_column_int64(s, parts);
            if (first && key == last) {
                // first and last stay as they are through a run of one key: rows 3, 7 and 9 give
                // the pairs (3, 7) and (3, 9).
                merges.emplace_back(first, id);
            } else {
                first = id;
                last.swap(key);
            }
        }
        sqlite3_finalize(s);
        if (rc != SQLITE_DONE) return db.error(kStoreOpenError, "key of " + e.name());
    }
    // The pairs run in the query's order, so a nil column of the survivor is filled by the first
    // victim that has a value there.
    for (const auto& [survivor, victim] : merges)
        if (auto r = mergeRows(db, model, e, survivor, victim); !r) return r;
    if (!merges.empty()) KSYSLOG("Object store: merged {} {} rows into rows of the same key", merges.size(), e.name());
    // SQLite refuses a unique index over rows that still share a key, so this comes after the
    // merges.
    if (!db.exec(create)) return db.error(kStoreOpenError, "key of " + e.name());
    return {};
}

}  // namespace platform::store
