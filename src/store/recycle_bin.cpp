/*
 * Lets a separate process read and edit a session's recycle records directly in its event database
 * file. Each call opens a short-lived connection through Open, which never creates a missing file,
 * and the Db guard closes it on every return path. HasOrigins is checked on each call, so files
 * without the origin table are still listed and edited.
 */
#include "store/recycle_bin.h"

#include <sqlite3.h>

#include <cstdio>

#include "store/sqlite_util.h"

namespace {

constexpr int kBusyMs = 10000;

// Rows below a recycled folder have paths "<name>/..."; '0' is the byte after '/'.
constexpr char kList[] =
    "SELECT r.path, r.time, r.fileSize, %s,"
    " (SELECT COALESCE(SUM(b.fileSize), 0) FROM recycle_bin_table b"
    "  WHERE b.path > r.path || '/' AND b.path < r.path || '0')"
    " FROM recycle_bin_table r %s WHERE r.path NOT LIKE '/%%/%%' ORDER BY r.time, r.path";
constexpr char kForget[] =
    "DELETE FROM recycle_bin_table WHERE path = ?1 OR (path > ?1 || '/' AND path < ?1 || '0')";
constexpr char kForgetOrigin[] = "DELETE FROM recycle_origin_table WHERE path = ?1";
constexpr char kHasOrigins[] =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'recycle_origin_table'";

struct Db {
    sqlite3* db = nullptr;
    ~Db() {
        if (db)
            sqlite3_close(db);
    }
};

// d->db may be set even when the open fails, so the error text comes from it and the Db destructor
// still closes it.
int Open(const std::string& path, Db* d, std::string* err) {
    // Never creates a database: a folder the daemon has not set up yet has no bin either.
    if (sqlite3_open_v2(path.c_str(), &d->db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        *err = "cannot open " + path + ": " + (d->db ? sqlite3_errmsg(d->db) : "out of memory");
        return -1;
    }
    sqlite3_busy_timeout(d->db, kBusyMs);
    return 0;
}

bool HasOrigins(sqlite3* db) {
    UniqueStmt st;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, kHasOrigins, -1, &raw, nullptr) != SQLITE_OK)
        return false;
    st.reset(raw);
    return sqlite3_step(raw) == SQLITE_ROW;
}

}  // namespace

int ListRecycleItems(const std::string& db_path, std::vector<RecycleItem>* out, std::string* err) {
    out->clear();
    Db d;
    if (Open(db_path, &d, err) != 0)
        return -1;
    // A database the daemon has not opened since the origins were recorded has no such table.
    const bool origins = HasOrigins(d.db);
    // The two %s slots take at most the join clause, which fits in the 128 spare bytes. snprintf
    // also turns each %% into %, so SQLite sees NOT LIKE '/%/%' and keeps only paths with no
    // second slash.
    char sql[sizeof kList + 128];
    snprintf(sql, sizeof sql, kList, origins ? "o.origPath" : "''",
             origins ? "LEFT JOIN recycle_origin_table o ON o.path = r.path" : "");
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(d.db, sql, -1, &raw, nullptr) != SQLITE_OK) {
        *err = "cannot read the recycle records of " + db_path + ": " + sqlite3_errmsg(d.db);
        return -1;
    }
    UniqueStmt st(raw);
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        RecycleItem item;
        item.name = std::string(ColumnText(raw, 0).view());
        item.time = sqlite3_column_int64(raw, 1);
        item.origin = std::string(ColumnText(raw, 3).view());
        // The nested sum counts paths strictly between '/a/' and '/a0'. For item '/a', '/a/x' is
        // counted but '/ab' is not, because 'b' sorts after '0'.
        item.size = ColumnU64(raw, 2) + ColumnU64(raw, 4);
        out->push_back(std::move(item));
    }
    // Any end other than SQLITE_DONE clears the list, so the caller never receives a partial
    // listing.
    if (rc != SQLITE_DONE) {
        *err = "cannot read the recycle records of " + db_path + ": " + sqlite3_errmsg(d.db);
        out->clear();
        return -1;
    }
    return 0;
}

int ForgetRecycleItem(const std::string& db_path, const std::string& name, std::string* err) {
    Db d;
    if (Open(db_path, &d, err) != 0)
        return -1;
    const bool origins = HasOrigins(d.db);
    // BEGIN IMMEDIATE takes the write lock up front, waiting up to kBusyMs, so both deletes are
    // committed together or not at all.
    int rc = sqlite3_exec(d.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    // The null slot stands for the missing origin table and is skipped. After a failure, every
    // remaining statement is skipped too, leaving rc for the check below.
    for (const char* sql : {kForget, origins ? kForgetOrigin : nullptr}) {
        if (rc != SQLITE_OK || !sql)
            continue;
        sqlite3_stmt* raw = nullptr;
        rc = sqlite3_prepare_v2(d.db, sql, -1, &raw, nullptr);
        if (rc != SQLITE_OK)
            break;
        UniqueStmt st(raw);
        sqlite3_bind_text(raw, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
        rc = sqlite3_step(raw) == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR;
    }
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(d.db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        *err = "cannot update the recycle records of " + db_path + ": " + sqlite3_errmsg(d.db);
        sqlite3_exec(d.db, "ROLLBACK", nullptr, nullptr, nullptr);
        return -1;
    }
    return 0;
}
