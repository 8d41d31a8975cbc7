#pragma once
// The listing benchmark's input and its floor: a folder listing of n entries in the
// service's vocabulary, and the least work that turns those bytes into rows: pugixml,
// then one prepared insert per row into a bare table (no index, no key but the row id)
// and one per row into a bare table of the folder's members, in one transaction.
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <pugixml.hpp>
#include <string>

#include "files/ReplyReading.h"

namespace bench {

// One folder item per 20 entries, the rest files with a full revision.
inline std::string folderListing(std::size_t n, int revision = 1) {
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<folder name=\"Big\"><folders>";
    s.reserve(n * 330);
    const std::size_t folders = n / 20;
    char buf[512];
    for (std::size_t i = 0; i < folders; ++i) {
        std::snprintf(buf, sizeof buf, "<folder name=\"dir %06zu\"><abspath>/user1/Laptop/C/Big</abspath></folder>", i);
        s += buf;
    }
    s += "</folders><files>";
    for (std::size_t i = folders; i < n; ++i) {
        std::snprintf(buf, sizeof buf,
                      "<file name=\"IMG_%06zu.JPG\"><abspath>/user1/Laptop/C/Big</abspath><currentRevision>"
                      "<number>%d</number><size>%zu</size><state>COMPLETED</state>"
                      "<md5>%032zx</md5><modified>2014-03-05-T17:04:09Z</modified>"
                      "<updated>2014-03-05-T17:04:10Z</updated><mime>image/jpeg</mime></currentRevision></file>",
                      i, revision, 1000 + i, i);
        s += buf;
    }
    s += "</files></folder>\n";
    return s;
}

inline double seconds(platform::Date d) {
    return std::chrono::duration<double>(d.time_since_epoch()).count();
}

// The floor's database: a fresh SQLite file with its two bare tables made, and the
// statements of the merge prepared. Opened before the floor's timer starts, as the
// client's store is opened before the merge's.
struct FloorDb {
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* link = nullptr;
    explicit FloorDb(const std::string& dbPath) {
        if (sqlite3_open(dbPath.c_str(), &db) != SQLITE_OK) return;
        sqlite3_exec(db,
                     "PRAGMA journal_mode=WAL;"
                     "CREATE TABLE IF NOT EXISTS File(id INTEGER PRIMARY KEY, remotePath TEXT, fileName TEXT,"
                     " kindOfFile INTEGER, deleted INTEGER, idx INTEGER, fileSize INTEGER, md5 TEXT, mime TEXT,"
                     " fileState TEXT, lastModified REAL, lastUploaded REAL, numRevisions INTEGER, lastupdated REAL,"
                     " parent INTEGER);"
                     "CREATE TABLE IF NOT EXISTS Member(owner INTEGER, member INTEGER)",
                     nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(db,
                           "INSERT INTO File(remotePath,fileName,kindOfFile,deleted,idx,fileSize,md5,mime,fileState,"
                           "lastModified,lastUploaded,numRevisions,lastupdated,parent) "
                           "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,1)",
                           -1, &insert, nullptr);
        sqlite3_prepare_v2(db, "INSERT INTO Member(owner, member) VALUES(1, ?)", -1, &link, nullptr);
    }
    ~FloorDb() {
        sqlite3_finalize(insert);
        sqlite3_finalize(link);
        sqlite3_close(db);
    }
    FloorDb(const FloorDb&) = delete;
    FloorDb& operator=(const FloorDb&) = delete;
};

// Parses the bytes with pugixml and inserts one row per listed item into the bare
// tables, in one transaction. Answers the rows written.
inline std::size_t floorMerge(const std::string& xml, FloorDb& f, const std::string& listingPath) {
    if (!f.insert || !f.link) return 0;
    pugi::xml_document doc;
    if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default & ~pugi::parse_escapes)) return 0;
    sqlite3_stmt* st = f.insert;
    sqlite3_exec(f.db, "BEGIN", nullptr, nullptr, nullptr);
    const double now = seconds(std::chrono::system_clock::now());
    std::size_t rows = 0, idx = 0;
    auto root = doc.document_element();
    for (auto kind : {1, 2}) {
        for (auto item : root.child(kind == 1 ? "folders" : "files").children()) {
            auto rev = item.child("currentRevision");
            if (kind == 2 && !rev) continue;
            const std::string name = item.attribute("name").value();
            const std::string path = listingPath + "/" + name;
            sqlite3_bind_text(st, 1, path.c_str(), int(path.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 2, name.c_str(), int(name.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int(st, 3, kind);
            sqlite3_bind_int(st, 4, item.attribute("deleted") ? 1 : 0);
            sqlite3_bind_int64(st, 5, std::int64_t(idx++));
            if (kind == 2) {
                sqlite3_bind_int64(st, 6, std::strtoll(rev.child_value("size"), nullptr, 10));
                sqlite3_bind_text(st, 7, rev.child_value("md5"), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(st, 8, rev.child_value("mime"), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(st, 9, rev.child_value("state"), -1, SQLITE_TRANSIENT);
                auto m = kavlo::reply::parseDate(rev.child_value("modified"));
                auto u = kavlo::reply::parseDate(rev.child_value("updated"));
                sqlite3_bind_double(st, 10, m ? seconds(*m) : 0);
                sqlite3_bind_double(st, 11, u ? seconds(*u) : 0);
                sqlite3_bind_int64(st, 12, std::strtoll(rev.child_value("number"), nullptr, 10));
            } else {
                for (int c = 6; c <= 12; ++c) sqlite3_bind_null(st, c);
            }
            sqlite3_bind_double(st, 13, now);
            if (sqlite3_step(st) == SQLITE_DONE) ++rows;
            sqlite3_reset(st);
            sqlite3_bind_int64(f.link, 1, sqlite3_last_insert_rowid(f.db));
            sqlite3_step(f.link);
            sqlite3_reset(f.link);
        }
    }
    sqlite3_exec(f.db, "COMMIT", nullptr, nullptr, nullptr);
    return rows;
}

}  // namespace bench
