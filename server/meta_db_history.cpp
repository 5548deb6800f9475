// MetaDB: the server's history (kept versions of files) and its trash (removed items and
// where they were).
#include <sqlite3.h>

#include <functional>
#include <set>
#include <utility>

#include "server/meta_db.h"

namespace {

// Tables of their own, made on first use, so a database of an older server gains them unasked.
constexpr char kHistorySchema[] =
    "CREATE TABLE IF NOT EXISTS history(view_id INTEGER NOT NULL, path TEXT NOT NULL,"
    " sync_id INTEGER NOT NULL, hash TEXT NOT NULL, size INTEGER NOT NULL,"
    " mtime INTEGER NOT NULL, stamp INTEGER NOT NULL, origin TEXT NOT NULL,"
    " PRIMARY KEY(view_id, path, sync_id));"
    "CREATE INDEX IF NOT EXISTS history_content ON history(hash, size);"
    "CREATE INDEX IF NOT EXISTS history_stamp ON history(stamp);"
    "CREATE TABLE IF NOT EXISTS trash(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " view_id INTEGER NOT NULL, path TEXT NOT NULL, name TEXT NOT NULL,"
    " is_dir INTEGER NOT NULL, size INTEGER NOT NULL, stamp INTEGER NOT NULL,"
    " sync_id INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS trash_path ON trash(view_id, path);";

// OR REPLACE on the (view_id, path, sync_id) key: adding a version a second time overwrites every
// other column of the stored row.
constexpr char kAddHistory[] =
    "INSERT OR REPLACE INTO history(view_id, path, sync_id, hash, size, mtime, stamp, origin)"
    " VALUES(?, ?, ?, ?, ?, ?, ?, ?)";
// Keeps the ?3 highest sync_ids at one path, deletes the rest and returns each deleted row's
// content. With sync_ids 4, 7, 9 and 12 and ?3 = 3, only 4 goes; with ?3 = 0 the subquery is empty
// and every version of the path goes.
constexpr char kTrimHistoryCount[] =
    "DELETE FROM history WHERE view_id = ?1 AND path = ?2 AND sync_id NOT IN"
    " (SELECT sync_id FROM history WHERE view_id = ?1 AND path = ?2"
    " ORDER BY sync_id DESC LIMIT ?3) RETURNING hash, size";
// A version older than the cutoff goes unless it is the content of the live file at its path.
constexpr char kTrimHistoryAge[] =
    "DELETE FROM history WHERE view_id = ?1 AND path = ?2 AND stamp < ?3 AND NOT EXISTS"
    " (SELECT 1 FROM entries e WHERE e.view_id = history.view_id AND e.path = history.path"
    " AND e.removed = 0 AND e.hash = history.hash AND e.size = history.size)"
    " RETURNING hash, size";
// The same age rule as kTrimHistoryAge, applied to every view and path at once.
constexpr char kExpireHistory[] =
    "DELETE FROM history WHERE stamp < ?1 AND NOT EXISTS"
    " (SELECT 1 FROM entries e WHERE e.view_id = history.view_id AND e.path = history.path"
    " AND e.removed = 0 AND e.hash = history.hash AND e.size = history.size)"
    " RETURNING hash, size";
// An existence probe: does any history row, in any view, still hold this content.
constexpr char kHistoryNames[] = "SELECT 1 FROM history WHERE hash = ? AND size = ? LIMIT 1";
// Newest version first, by sync_id.
constexpr char kListHistory[] =
    "SELECT view_id, path, sync_id, hash, size, mtime, stamp, origin FROM history"
    " WHERE view_id = ? AND path = ? ORDER BY sync_id DESC";
constexpr char kGetHistory[] =
    "SELECT view_id, path, sync_id, hash, size, mtime, stamp, origin FROM history"
    " WHERE view_id = ? AND path = ? AND sync_id = ?";
constexpr char kAddTrash[] =
    "INSERT INTO trash(view_id, path, name, is_dir, size, stamp, sync_id)"
    " VALUES(?, ?, ?, ?, ?, ?, ?)";
// ?2 matches the directory itself, and ?3 and ?4 bound the paths strictly below it, as ListTrash
// builds them; the newest trash item comes first by id.
constexpr char kListTrash[] =
    "SELECT id, view_id, path, name, is_dir, size, stamp, sync_id FROM trash"
    " WHERE view_id = ?1 AND (path = ?2 OR (path > ?3 AND path < ?4)) ORDER BY id DESC";
constexpr char kGetTrash[] =
    "SELECT id, view_id, path, name, is_dir, size, stamp, sync_id FROM trash"
    " WHERE view_id = ? AND id = ?";
constexpr char kDropTrash[] = "DELETE FROM trash WHERE id = ?";
// Reads which of the two tables exist, so dumping a database that never made them does not create
// them.
constexpr char kHistoryTables[] =
    "SELECT name FROM sqlite_master WHERE type = 'table' AND name IN ('history', 'trash')";
// An explicit id raises the AUTOINCREMENT sequence with it: new items come after.
constexpr char kImportTrash[] =
    "INSERT INTO trash(id, view_id, path, name, is_dir, size, stamp, sync_id)"
    " VALUES(?, ?, ?, ?, ?, ?, ?, ?)";

// Copies the column text into an owned string so it outlives the next step.
std::string Text(sqlite3_stmt* st, int col) {
    return std::string(ColumnText(st, col).view());
}

// The column order must match the SELECT lists of kListHistory and kGetHistory; the stamp column
// lands in time.
HistoryRow ReadHistory(sqlite3_stmt* st) {
    HistoryRow r;
    r.view_id = ColumnU64(st, 0);
    r.path = Text(st, 1);
    r.sync_id = ColumnU64(st, 2);
    r.hash = Text(st, 3);
    r.size = ColumnU64(st, 4);
    r.mtime = sqlite3_column_int64(st, 5);
    r.time = sqlite3_column_int64(st, 6);
    r.origin = Text(st, 7);
    return r;
}

// The column order must match kListTrash and kGetTrash; is_dir is stored as 0 or 1.
TrashRow ReadTrash(sqlite3_stmt* st) {
    TrashRow r;
    r.id = sqlite3_column_int64(st, 0);
    r.view_id = ColumnU64(st, 1);
    r.path = Text(st, 2);
    r.name = Text(st, 3);
    r.is_dir = sqlite3_column_int(st, 4) != 0;
    r.size = ColumnU64(st, 5);
    r.time = sqlite3_column_int64(st, 6);
    r.sync_id = ColumnU64(st, 7);
    return r;
}

// Runs a trimming statement to its end, collecting the contents of the rows it deleted.
int CollectTrimmed(sqlite3_stmt* st, std::set<std::pair<std::string, uint64_t>>* trimmed) {
    // The set drops duplicates, so content trimmed from several rows or paths is checked only once
    // later. When a step fails, the pairs collected so far stay in the set.
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW)
        trimmed->emplace(Text(st, 0), ColumnU64(st, 1));
    return rc == SQLITE_DONE ? 0 : kDbError;
}

}  // namespace

// m_history_ready remembers success, so the schema runs once per MetaDB; a failure leaves it false
// and the next call tries again.
int MetaDB::EnsureHistoryTables() {
    if (m_history_ready)
        return 0;
    if (Exec(kHistorySchema) != 0)
        return kDbError;
    m_history_ready = true;
    return 0;
}

// Takes no lock of its own. A table that does not exist adds no rows instead of causing an error.
int MetaDB::DumpHistoryLocked(MetaDump* out) {
    bool history = false, trash = false;
    sqlite3_stmt* t = Cached(kHistoryTables);
    if (!t)
        return kDbError;
    {
        StmtReset reset(t);
        int rc;
        while ((rc = sqlite3_step(t)) == SQLITE_ROW) {
            const std::string name = Text(t, 0);
            history = history || name == "history";
            trash = trash || name == "trash";
        }
        if (rc != SQLITE_DONE)
            return kDbError;
    }
    // Steps a cached statement to its end and passes each row to the callback; returns 0 on
    // SQLITE_DONE and kDbError otherwise.
    const auto each = [this](const char* sql, const std::function<void(sqlite3_stmt*)>& row) {
        sqlite3_stmt* st = Cached(sql);
        if (!st)
            return kDbError;
        StmtReset reset(st);
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW)
            row(st);
        return rc == SQLITE_DONE ? 0 : kDbError;
    };
    if (history && each(dump_sql::kHistory,
                        [out](sqlite3_stmt* st) { out->history.push_back(ReadHistory(st)); }) != 0)
        return kDbError;
    if (trash && each(dump_sql::kTrash,
                      [out](sqlite3_stmt* st) { out->trash.push_back(ReadTrash(st)); }) != 0)
        return kDbError;
    return 0;
}

// Takes no lock and opens no transaction. History rows go through OR REPLACE, so of two rows with
// one key the last wins; trash rows keep their ids, so a repeated id makes its insert fail and the
// import return kDbError.
int MetaDB::ImportHistoryLocked(const MetaDump& d) {
    for (const HistoryRow& r : d.history) {
        sqlite3_stmt* st = Cached(kAddHistory);
        if (!st)
            return kDbError;
        StmtReset reset(st);
        if (BindAll(st, r.view_id, r.path, r.sync_id, r.hash, r.size, r.mtime, r.time, r.origin) !=
                SQLITE_OK ||
            sqlite3_step(st) != SQLITE_DONE)
            return kDbError;
    }
    for (const TrashRow& r : d.trash) {
        sqlite3_stmt* st = Cached(kImportTrash);
        if (!st)
            return kDbError;
        StmtReset reset(st);
        if (BindAll(st, r.id, r.view_id, r.path, r.name, r.is_dir ? 1 : 0, r.size, r.time,
                    r.sync_id) != SQLITE_OK ||
            sqlite3_step(st) != SQLITE_DONE)
            return kDbError;
    }
    return 0;
}

// Reports each trimmed content that no history row holds any more. Only the history table is
// consulted, so entries elsewhere may still refer to the content.
int MetaDB::OrphanedLocked(const std::set<std::pair<std::string, uint64_t>>& trimmed,
                           std::vector<ContentKey>* orphaned) {
    for (const auto& [hash, size] : trimmed) {
        sqlite3_stmt* st = Cached(kHistoryNames);
        if (!st)
            return kDbError;
        StmtReset reset(st);
        BindText(st, 1, std::string_view(hash));
        BindU64(st, 2, size);
        int rc = sqlite3_step(st);
        // No row at all means nothing in history still holds this content.
        if (rc == SQLITE_DONE)
            orphaned->push_back({hash, size});
        else if (rc != SQLITE_ROW)
            return kDbError;
    }
    return 0;
}

// Inserts every row before trimming any, so the count trim sees the new versions. With keep = 2,
// sync_ids 5 and 8 stored and 11 added, the trim removes 5. The age trim then drops versions
// stamped before cutoff unless they hold the live content.
int MetaDB::AddHistoryLocked(const std::vector<HistoryRow>& rows, uint32_t keep, int64_t cutoff,
                             std::vector<ContentKey>* orphaned) {
    std::set<std::pair<std::string, uint64_t>> trimmed;
    for (const HistoryRow& r : rows) {
        sqlite3_stmt* a = Cached(kAddHistory);
        if (!a)
            return kDbError;
        StmtReset reset_a(a);
        if (BindAll(a, r.view_id, r.path, r.sync_id, r.hash, r.size, r.mtime, r.time, r.origin) !=
                SQLITE_OK ||
            sqlite3_step(a) != SQLITE_DONE)
            return kDbError;
    }
    for (const HistoryRow& r : rows) {
        sqlite3_stmt* c = Cached(kTrimHistoryCount);
        if (!c)
            return kDbError;
        StmtReset reset_c(c);
        if (BindAll(c, r.view_id, r.path, static_cast<int64_t>(keep)) != SQLITE_OK ||
            CollectTrimmed(c, &trimmed) != 0)
            return kDbError;
        sqlite3_stmt* t = Cached(kTrimHistoryAge);
        if (!t)
            return kDbError;
        StmtReset reset_t(t);
        if (BindAll(t, r.view_id, r.path, cutoff) != SQLITE_OK || CollectTrimmed(t, &trimmed) != 0)
            return kDbError;
    }
    // Checked after every trim has run, so a content trimmed at one path but still held at another
    // is not reported.
    return OrphanedLocked(trimmed, orphaned);
}

int MetaDB::AddHistory(const std::vector<HistoryRow>& rows, uint32_t keep, int64_t cutoff,
                       std::vector<ContentKey>* orphaned) {
    std::lock_guard<std::mutex> g(m_mutex);
    // BEGIN IMMEDIATE takes the write lock at the start, so the inserts, trims and orphan check
    // all work on one state.
    if (EnsureHistoryTables() != 0 || Exec("BEGIN IMMEDIATE") != 0)
        return kDbError;
    // Orphans gather in found and reach the caller only after COMMIT, so a trim that was rolled
    // back never reports content.
    std::vector<ContentKey> found;
    if (AddHistoryLocked(rows, keep, cutoff, &found) == 0 && Exec("COMMIT") == 0) {
        orphaned->insert(orphaned->end(), found.begin(), found.end());
        return 0;
    }
    LogError(__LINE__, "AddHistory");
    // A failed rollback is only logged; kDbError is returned either way.
    if (Exec("ROLLBACK") != 0)
        LogError(__LINE__, "AddHistory rollback");
    return kDbError;
}

// Follows the same transaction pattern as AddHistory, with one statement expiring versions across
// all views.
int MetaDB::ExpireHistory(int64_t cutoff, std::vector<ContentKey>* orphaned) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (EnsureHistoryTables() != 0 || Exec("BEGIN IMMEDIATE") != 0)
        return kDbError;
    std::set<std::pair<std::string, uint64_t>> trimmed;
    std::vector<ContentKey> found;
    // Starts as a failure, so a statement that cannot be prepared falls through to the rollback.
    int rc = kDbError;
    if (sqlite3_stmt* st = Cached(kExpireHistory)) {
        StmtReset reset(st);
        BindAll(st, cutoff);
        rc = CollectTrimmed(st, &trimmed);
    }
    if (rc == 0 && OrphanedLocked(trimmed, &found) == 0 && Exec("COMMIT") == 0) {
        orphaned->insert(orphaned->end(), found.begin(), found.end());
        return 0;
    }
    LogError(__LINE__, "ExpireHistory");
    if (Exec("ROLLBACK") != 0)
        LogError(__LINE__, "ExpireHistory rollback");
    return kDbError;
}

// Newest version first; a failed step leaves out empty.
int MetaDB::ListHistory(uint64_t view_id, const std::string& path, std::vector<HistoryRow>* out) {
    std::lock_guard<std::mutex> g(m_mutex);
    out->clear();
    if (EnsureHistoryTables() != 0)
        return kDbError;
    sqlite3_stmt* st = Cached(kListHistory);
    if (!st)
        return kDbError;
    StmtReset reset(st);
    BindAll(st, view_id, path);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW)
        out->push_back(ReadHistory(st));
    if (rc != SQLITE_DONE) {
        LogError(__LINE__, "ListHistory");
        out->clear();
        return kDbError;
    }
    return 0;
}

// Returns 1 and fills out when that exact version exists, 0 when it does not, and kDbError on
// failure.
int MetaDB::GetHistory(uint64_t view_id, const std::string& path, uint64_t sync_id,
                       HistoryRow* out) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (EnsureHistoryTables() != 0)
        return kDbError;
    sqlite3_stmt* st = Cached(kGetHistory);
    if (!st)
        return kDbError;
    StmtReset reset(st);
    BindAll(st, view_id, path, sync_id);
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
        *out = ReadHistory(st);
        return 1;
    }
    return rc == SQLITE_DONE ? 0 : kDbError;
}

// Returns 1 when some history row holds the content and 0 when none does.
int MetaDB::HistoryHasContent(const ContentKey& key) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (EnsureHistoryTables() != 0)
        return kDbError;
    sqlite3_stmt* st = Cached(kHistoryNames);
    if (!st)
        return kDbError;
    StmtReset reset(st);
    BindAll(st, key.hash, key.size);
    int rc = sqlite3_step(st);
    return rc == SQLITE_ROW ? 1 : rc == SQLITE_DONE ? 0 : kDbError;
}

// On success row->id receives the new AUTOINCREMENT id; m_mutex keeps other inserts on this
// connection from changing sqlite3_last_insert_rowid first.
int MetaDB::AddTrash(TrashRow* row) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (EnsureHistoryTables() != 0)
        return kDbError;
    sqlite3_stmt* st = Cached(kAddTrash);
    if (!st)
        return kDbError;
    StmtReset reset(st);
    if (BindAll(st, row->view_id, row->path, row->name, row->is_dir ? 1 : 0, row->size, row->time,
                row->sync_id) != SQLITE_OK ||
        sqlite3_step(st) != SQLITE_DONE) {
        LogError(__LINE__, "AddTrash");
        return kDbError;
    }
    row->id = sqlite3_last_insert_rowid(m_db);
    return 0;
}

int MetaDB::ListTrash(uint64_t view_id, const std::string& dir, std::vector<TrashRow>* out) {
    std::lock_guard<std::mutex> g(m_mutex);
    out->clear();
    if (EnsureHistoryTables() != 0)
        return kDbError;
    sqlite3_stmt* st = Cached(kListTrash);
    if (!st)
        return kDbError;
    StmtReset reset(st);
    // Below `dir`: the byte range from "dir/" up to "dir0" ('0' follows '/').
    const std::string base = dir == "/" ? "" : dir;
    // For the root, base is empty and the range runs from "/" to "0", which takes every path below
    // "/". For dir "/a" it runs from "/a/" to "/a0", which takes "/a/x" and "/a/b/c" but not
    // "/ab".
    BindAll(st, view_id, dir, base + "/", base + "0");
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW)
        out->push_back(ReadTrash(st));
    if (rc != SQLITE_DONE) {
        LogError(__LINE__, "ListTrash");
        out->clear();
        return kDbError;
    }
    return 0;
}

// The view_id condition makes an id that belongs to another view read as not found (0).
int MetaDB::GetTrash(uint64_t view_id, int64_t id, TrashRow* out) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (EnsureHistoryTables() != 0)
        return kDbError;
    sqlite3_stmt* st = Cached(kGetTrash);
    if (!st)
        return kDbError;
    StmtReset reset(st);
    BindAll(st, view_id, id);
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
        *out = ReadTrash(st);
        return 1;
    }
    return rc == SQLITE_DONE ? 0 : kDbError;
}

// Has no view condition; deleting an id that does not exist still returns 0.
int MetaDB::DropTrash(int64_t id) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (EnsureHistoryTables() != 0)
        return kDbError;
    sqlite3_stmt* st = Cached(kDropTrash);
    if (!st)
        return kDbError;
    StmtReset reset(st);
    BindAll(st, id);
    if (sqlite3_step(st) != SQLITE_DONE) {
        LogError(__LINE__, "DropTrash");
        return kDbError;
    }
    return 0;
}
