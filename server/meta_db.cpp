/*
 * Wraps one SQLite connection holding views, entries, contents, versions, tokens and intents. Open
 * creates the schema, adds columns that older databases lack, and turns on WAL with full sync.
 * Public methods take m_mutex. The *Locked methods expect the caller to hold it and, for writes,
 * to have begun a transaction with BeginWriteLocked. Statements are prepared once, fetched from a
 * cache keyed by the SQL constant's address, and reset at scope exit by StmtReset. Failures return
 * kDbError; lookups return 1 for a row and 0 for none.
 */
#include "server/meta_db.h"

#include <algorithm>
#include <climits>
#include <ctime>

#include "base/logger.h"
#include "server/view_path.h"

namespace {

// IF NOT EXISTS makes running this at every Open harmless on an existing database. entries is
// keyed by (view_id, path). contents gives each (hash, size) a file_id, and AUTOINCREMENT keeps
// ids from being reused. versions is keyed per path by sync_id; a NULL hash there marks a removal.
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS views(view_id INTEGER PRIMARY KEY,"
    " counter INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS entries(view_id INTEGER NOT NULL, path TEXT NOT NULL,"
    " is_dir INTEGER NOT NULL, removed INTEGER NOT NULL, sync_id INTEGER NOT NULL,"
    " max_id INTEGER NOT NULL, size INTEGER NOT NULL DEFAULT 0, hash TEXT NOT NULL DEFAULT '',"
    " mtime INTEGER NOT NULL DEFAULT 0, file_id INTEGER NOT NULL DEFAULT 0,"
    " removed_at INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY(view_id, path)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS entries_sync ON entries(view_id, sync_id);"
    "CREATE INDEX IF NOT EXISTS entries_file ON entries(file_id);"
    "CREATE TABLE IF NOT EXISTS contents(file_id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " hash TEXT NOT NULL, size INTEGER NOT NULL, UNIQUE(hash, size));"
    "CREATE TABLE IF NOT EXISTS versions(view_id INTEGER NOT NULL, path TEXT NOT NULL,"
    " sync_id INTEGER NOT NULL, hash TEXT, size INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY(view_id, path, sync_id)) WITHOUT ROWID;"
    // Whether any version still names a content: asked per signature file at every start and
    // per trimmed version; without it each question reads the whole table.
    "CREATE INDEX IF NOT EXISTS versions_content ON versions(hash, size);"
    "CREATE TABLE IF NOT EXISTS tokens(token TEXT PRIMARY KEY, created INTEGER NOT NULL,"
    " view_id INTEGER NOT NULL, up_path TEXT NOT NULL DEFAULT '',"
    " up_base INTEGER NOT NULL DEFAULT 0, dl_hash TEXT NOT NULL DEFAULT '',"
    " dl_size INTEGER NOT NULL DEFAULT 0, dl_base TEXT NOT NULL DEFAULT '',"
    " up_length INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS intents(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " kind INTEGER NOT NULL, view_id INTEGER NOT NULL, path TEXT NOT NULL,"
    " size INTEGER NOT NULL, hash TEXT NOT NULL, mtime INTEGER NOT NULL,"
    " file_id INTEGER NOT NULL, staged TEXT NOT NULL, ino INTEGER NOT NULL);";

// Columns added after the first release, with their definitions, for databases made before.
struct AddedColumn {
    const char* table;
    const char* column;
    const char* alter;
};
// AddMissingColumns checks these in order; a column added to kSchema for new databases also needs
// an entry here to reach databases created before it.
constexpr AddedColumn kAddedColumns[] = {
    {"entries", "removed_at",
     "ALTER TABLE entries ADD COLUMN removed_at INTEGER NOT NULL DEFAULT 0"},
    {"tokens", "up_length", "ALTER TABLE tokens ADD COLUMN up_length INTEGER NOT NULL DEFAULT 0"},
};
// Entries revived over a directory's tombstone, for pulls from before that removal.
const char* const kRemovedAtIndex =
    "CREATE INDEX IF NOT EXISTS entries_removed ON entries(view_id, removed_at)"
    " WHERE removed_at > 0";

// The statements, prepared once per connection. The cache keys them by address, so each is
// one named constant. Entry reads list the columns in the order ReadEntry expects.
constexpr char kInsertView[] = "INSERT OR IGNORE INTO views(view_id, counter) VALUES(?, 0)";
// Every view starts with a live root directory "/" at sync id 0; OR IGNORE leaves an existing root
// untouched.
constexpr char kInsertRoot[] =
    "INSERT OR IGNORE INTO entries(view_id, path, is_dir, removed, sync_id,"
    " max_id) VALUES(?, '/', 1, 0, 0, 0)";
constexpr char kHasView[] = "SELECT 1 FROM views WHERE view_id = ?";
constexpr char kGetCounter[] = "SELECT counter FROM views WHERE view_id = ?";
constexpr char kSetCounter[] = "UPDATE views SET counter = ? WHERE view_id = ?";
// Columns 0..9 are listed in ReadEntry's order.
constexpr char kGetEntry[] =
    "SELECT path, is_dir, removed, sync_id, max_id, size, hash, mtime, file_id, removed_at"
    " FROM entries WHERE view_id = ? AND path = ?";
// The changes in (?2, ?3], in order: each entry's last change, and the removal of a directory
// that an entry revived since then (reported as the tombstone that it overwrote).
constexpr char kPullEntries[] =
    "SELECT path, is_dir, removed, sync_id, max_id, size, hash, mtime, file_id, removed_at,"
    " sync_id AS at FROM entries WHERE view_id = ?1 AND sync_id > ?2 AND sync_id <= ?3"
    " AND path > ?4 AND path < ?5"
    " UNION ALL"
    " SELECT path, 1, 1, removed_at, removed_at, 0, '', mtime, 0, 0,"
    " removed_at AS at FROM entries WHERE view_id = ?1 AND removed_at > ?2 AND removed_at <= ?3"
    " AND path > ?4 AND path < ?5 ORDER BY at";
// Only live rows, files and directories alike, strictly below the directory; the order of the rows
// is not fixed.
constexpr char kLiveBelow[] =
    "SELECT path, is_dir, removed, sync_id, max_id, size, hash, mtime, file_id, removed_at"
    " FROM entries WHERE view_id = ? AND removed = 0 AND path > ? AND path < ?";
// MAX over no rows yields NULL, which NewestLiveBelow reads as 0.
constexpr char kNewestLiveBelow[] =
    "SELECT MAX(sync_id) FROM entries WHERE view_id = ? AND removed = 0"
    " AND path > ? AND path < ?";
// OR REPLACE rewrites the whole row for (view_id, path), so every column, removed_at included,
// must be bound on each write.
constexpr char kUpsertEntry[] =
    "INSERT OR REPLACE INTO entries(view_id, path, is_dir, removed, sync_id, max_id,"
    " size, hash, mtime, file_id, removed_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr char kDeleteBelow[] = "DELETE FROM entries WHERE view_id = ? AND path > ? AND path < ?";
constexpr char kSetMaxId[] = "UPDATE entries SET max_id = ? WHERE view_id = ? AND path = ?";
// OR REPLACE makes a second version with the same (view_id, path, sync_id) overwrite the first.
constexpr char kInsertVersion[] =
    "INSERT OR REPLACE INTO versions(view_id, path, sync_id, hash, size)"
    " VALUES(?, ?, ?, ?, ?)";
// Keeps the newest ?3 sync ids of the path and deletes the rest, returning each deleted hash and
// size. Example: versions 3, 7, 9 and 12 with ?3 = 2 delete 3 and 7. ?3 = 0 deletes all of them,
// and a negative ?3 means no limit in SQLite, so it deletes none.
constexpr char kTrimVersions[] =
    "DELETE FROM versions WHERE view_id = ?1 AND path = ?2 AND sync_id NOT IN"
    " (SELECT sync_id FROM versions WHERE view_id = ?1 AND path = ?2"
    " ORDER BY sync_id DESC LIMIT ?3) RETURNING hash, size";
// Only existence matters, hence LIMIT 1; the versions_content index answers it.
constexpr char kContentHasVersion[] = "SELECT 1 FROM versions WHERE hash = ? AND size = ? LIMIT 1";
// The newest version at or before the given sync id, i.e. what the path held as of that change.
constexpr char kVersionAt[] =
    "SELECT hash, size FROM versions WHERE view_id = ? AND path = ? AND sync_id <= ?"
    " ORDER BY sync_id DESC LIMIT 1";
// OR IGNORE keeps the existing file_id for a (hash, size) already known.
constexpr char kInsertContent[] = "INSERT OR IGNORE INTO contents(hash, size) VALUES(?, ?)";
constexpr char kFindContent[] = "SELECT file_id FROM contents WHERE hash = ? AND size = ?";
constexpr char kGetContent[] = "SELECT hash, size FROM contents WHERE file_id = ?";
// Live files, not directories, holding that content, in any view.
constexpr char kLiveCopies[] =
    "SELECT view_id, path FROM entries WHERE file_id = ? AND removed = 0"
    " AND is_dir = 0";
constexpr char kInsertIntent[] =
    "INSERT INTO intents(kind, view_id, path, size, hash, mtime, file_id, staged, ino)"
    " VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr char kDeleteIntent[] = "DELETE FROM intents WHERE id = ?";
constexpr char kListIntents[] =
    "SELECT id, kind, view_id, path, size, hash, mtime, file_id, staged, ino"
    " FROM intents ORDER BY id";
// A new token starts with its upload and download columns at their defaults.
constexpr char kInsertToken[] = "INSERT INTO tokens(token, created, view_id) VALUES(?, ?, ?)";
constexpr char kGetToken[] =
    "SELECT token, created, view_id, up_path, up_base, dl_hash, dl_size, dl_base, up_length"
    " FROM tokens WHERE token = ?";
constexpr char kUpdateToken[] =
    "UPDATE tokens SET up_path = ?, up_base = ?, dl_hash = ?, dl_size = ?,"
    " dl_base = ?, up_length = ? WHERE token = ?";
constexpr char kDeleteToken[] = "DELETE FROM tokens WHERE token = ?";
// Both this and kExpireTokens take the same cutoff: ExpireTokens lists the tokens with this one
// and deletes them with the other.
constexpr char kExpiredTokens[] = "SELECT token FROM tokens WHERE created < ?";
constexpr char kExpireTokens[] = "DELETE FROM tokens WHERE created < ?";

// The store's BindText takes a string_view or a ustring, which a std::string converts to
// equally well; this picks the string_view one.
int BindText(sqlite3_stmt* st, int index, const std::string& text) {
    // The :: qualification reaches the store's overload instead of recursing into this one.
    return ::BindText(st, index, std::string_view(text));
}

// Column `col` as a std::string (NULL reads as empty, the text ends at a NUL byte).
std::string ColumnString(sqlite3_stmt* st, int col) {
    return std::string(ColumnText(st, col).view());
}

// The column order must match the SELECT lists of kGetEntry, kPullEntries and kLiveBelow;
// kPullEntries' extra column 10 ("at") and the dump's column 10 (view_id) are left to the caller.
void ReadEntry(sqlite3_stmt* st, EntryRow* r) {
    r->path = ColumnString(st, 0);
    r->is_dir = sqlite3_column_int(st, 1) != 0;
    r->removed = sqlite3_column_int(st, 2) != 0;
    r->sync_id = ColumnU64(st, 3);
    r->max_id = ColumnU64(st, 4);
    r->size = ColumnU64(st, 5);
    r->hash = ColumnString(st, 6);
    r->mtime = sqlite3_column_int64(st, 7);
    r->file_id = ColumnU64(st, 8);
    r->removed_at = ColumnU64(st, 9);
}

// SQLite integers are signed: a sync id of 2^63 or more (which no entry has) would be read as
// a negative number and match everything.
constexpr uint64_t kMaxSyncId = static_cast<uint64_t>(INT64_MAX);

// Half-open byte range [lo, hi) of the paths strictly below canonical directory `dir`.
void BelowRange(const std::string& dir, std::string* lo, std::string* hi) {
    *lo = dir == "/" ? "/" : dir + "/";
    *hi = *lo;
    // Example: dir "/a" gives lo "/a/" and hi "/a0". Every "/a/..." path sorts between them, while
    // "/ab" (b after 0) and "/a-x" (- before /) fall outside. For "/", lo is "/" and hi is "0".
    // Queries use path > lo, so the directory itself never matches.
    hi->back() = '0';  // the byte after '/'
}

// Binds view_id and the range of paths strictly below `dir` to parameters first..first+2.
void BindBelow(sqlite3_stmt* st, int first, uint64_t view_id, const std::string& dir) {
    std::string lo, hi;
    BelowRange(dir, &lo, &hi);
    BindU64(st, first, view_id);
    BindText(st, first + 1, lo);
    BindText(st, first + 2, hi);
}

}  // namespace

MetaDB::~MetaDB() {
    Close();
}

// m_db can be null here, after a failed Open, hence the fixed "not open" text in place of the
// SQLite message.
void MetaDB::LogError(int line, const char* what) {
    Logger::LogMsg(Logger::L_ERR, "server_debug", "[ERROR] meta-db(%d): %s: %s\n", line, what,
                   m_db ? sqlite3_errmsg(m_db) : "not open");
}

int MetaDB::Exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        Logger::LogMsg(Logger::L_ERR, "server_debug", "[ERROR] meta-db(%d): exec: %s\n", __LINE__,
                       err ? err : "?");
        sqlite3_free(err);
        return kDbError;
    }
    return 0;
}

// A failed prepare is logged here, so callers only map the null to kDbError.
sqlite3_stmt* MetaDB::Cached(const char* sql) {
    sqlite3_stmt* st = m_stmts.Get(m_db, sql);
    if (!st)
        LogError(__LINE__, "prepare");
    return st;
}

int MetaDB::AddMissingColumns() {
    for (const AddedColumn& a : kAddedColumns) {
        UniqueStmt info;
        std::string sql =
            std::string("SELECT 1 FROM pragma_table_info('") + a.table + "') WHERE name = ?";
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK)
            return kDbError;
        info.reset(raw);
        BindText(info.get(), 1, std::string(a.column));
        int rc = sqlite3_step(info.get());
        // The column is already there: nothing to alter.
        if (rc == SQLITE_ROW)
            continue;
        // Any other step result, or a failed ALTER, makes Open fail.
        if (rc != SQLITE_DONE || Exec(a.alter) != 0)
            return kDbError;
    }
    // The partial index on removed_at is made only once the column is sure to exist, which is why
    // it is not in kSchema.
    return Exec(kRemovedAtIndex);
}

int MetaDB::Open(const std::string& path, int busy_ms) {
    std::lock_guard<std::mutex> g(m_mutex);
    // Calling Open on an open connection returns 0 without reopening.
    if (m_db)
        return 0;
    // FULLMUTEX serialises this connection's own calls; m_mutex keeps each multi-statement
    // sequence of this class together.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(path.c_str(), &m_db, flags, nullptr) != SQLITE_OK) {
        LogError(__LINE__, "open");
        // sqlite3_open_v2 can return a handle even when it fails, so the handle is closed before
        // being cleared.
        sqlite3_close(m_db);
        m_db = nullptr;
        return kDbError;
    }
    // Waits up to busy_ms for another connection's lock instead of failing at once with
    // SQLITE_BUSY.
    sqlite3_busy_timeout(m_db, busy_ms);
    // WAL lets readers run beside a writer; synchronous=FULL syncs the log at each commit.
    if (Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;") != 0 || Exec(kSchema) != 0 ||
        AddMissingColumns() != 0) {
        LogError(__LINE__, "schema");
        sqlite3_close(m_db);
        m_db = nullptr;
        return kDbError;
    }
    return 0;
}

void MetaDB::Close() {
    std::lock_guard<std::mutex> g(m_mutex);
    // Statements are finalised before the connection closes; sqlite3_close refuses a connection
    // that still has unfinalised statements.
    m_stmts.Clear();
    if (m_db)
        sqlite3_close(m_db);
    m_db = nullptr;
}

// Creates the view's counter row and its root entry in one transaction, so a view never exists
// without its root. Both inserts ignore rows already present, so repeated calls return 0.
int MetaDB::EnsureView(uint64_t view_id) {
    std::lock_guard<std::mutex> g(m_mutex);
    // BEGIN IMMEDIATE takes the write lock up front, so a busy database fails here and not between
    // the two inserts.
    if (Exec("BEGIN IMMEDIATE") != 0)
        return kDbError;
    int rc = kDbError;
    if (sqlite3_stmt* a = Cached(kInsertView)) {
        StmtReset reset(a);
        BindU64(a, 1, view_id);
        rc = sqlite3_step(a) == SQLITE_DONE ? 0 : kDbError;
    }
    if (rc == 0) {
        rc = kDbError;
        if (sqlite3_stmt* b = Cached(kInsertRoot)) {
            StmtReset reset(b);
            BindU64(b, 1, view_id);
            rc = sqlite3_step(b) == SQLITE_DONE ? 0 : kDbError;
        }
    }
    if (rc == 0 && Exec("COMMIT") == 0)
        return 0;
    // A failed COMMIT leaves the transaction open; it must not outlive this call.
    LogError(__LINE__, "EnsureView");
    if (Exec("ROLLBACK") != 0)
        LogError(__LINE__, "EnsureView rollback");
    return kDbError;
}

int MetaDB::HasView(uint64_t view_id) {
    std::lock_guard<std::mutex> g(m_mutex);
    sqlite3_stmt* s = Cached(kHasView);
    if (!s)
        return kDbError;
    StmtReset reset(s);
    BindU64(s, 1, view_id);
    int rc = sqlite3_step(s);
    return rc == SQLITE_ROW ? 1 : rc == SQLITE_DONE ? 0 : kDbError;
}

// The caller holds m_mutex.
int MetaDB::GetEntryLocked(uint64_t view_id, const std::string& path, EntryRow* out) {
    sqlite3_stmt* s = Cached(kGetEntry);
    if (!s)
        return kDbError;
    StmtReset reset(s);
    BindU64(s, 1, view_id);
    BindText(s, 2, path);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
        ReadEntry(s, out);
        return 1;
    }
    return rc == SQLITE_DONE ? 0 : kDbError;
}

int MetaDB::GetEntry(uint64_t view_id, const std::string& path, EntryRow* out) {
    std::lock_guard<std::mutex> g(m_mutex);
    return GetEntryLocked(view_id, path, out);
}

// Returns the changes with sync id in (since, counter] below dir, ordered by change id, and sets
// *counter to the view's counter. A view without a counter row gives kDbError. visit returning
// false stops early with 0. visit runs with m_mutex held, so it must not call back into this
// MetaDB.
int MetaDB::Pull(uint64_t view_id, const std::string& dir, uint64_t since, uint64_t* counter,
                 const std::function<bool(const EntryRow&)>& visit) {
    std::lock_guard<std::mutex> g(m_mutex);
    // The mutex serialises every writer on this connection, so the counter and the rows read
    // below form one snapshot.
    sqlite3_stmt* c = Cached(kGetCounter);
    if (!c)
        return kDbError;
    StmtReset reset_c(c);
    BindU64(c, 1, view_id);
    if (sqlite3_step(c) != SQLITE_ROW)
        return kDbError;
    *counter = ColumnU64(c, 0);
    sqlite3_stmt* s = Cached(kPullEntries);
    if (!s)
        return kDbError;
    StmtReset reset_s(s);
    BindU64(s, 1, view_id);
    // since is capped at INT64_MAX so it binds as a non-negative number; a cap this high then
    // matches no row.
    BindU64(s, 2, std::min(since, kMaxSyncId));
    BindU64(s, 3, *counter);
    std::string lo, hi;
    BelowRange(dir, &lo, &hi);
    BindText(s, 4, lo);
    BindText(s, 5, hi);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        EntryRow r;
        ReadEntry(s, &r);
        if (!visit(r))
            return 0;
    }
    return rc == SQLITE_DONE ? 0 : kDbError;
}

// visit is called for each live row below dir with m_mutex held, so it must not call back into
// this MetaDB.
int MetaDB::ListLiveBelow(uint64_t view_id, const std::string& dir,
                          const std::function<void(const EntryRow&)>& visit) {
    std::lock_guard<std::mutex> g(m_mutex);
    sqlite3_stmt* s = Cached(kLiveBelow);
    if (!s)
        return kDbError;
    StmtReset reset(s);
    BindBelow(s, 1, view_id, dir);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        EntryRow r;
        ReadEntry(s, &r);
        visit(r);
    }
    return rc == SQLITE_DONE ? 0 : kDbError;
}

int MetaDB::NewestLiveBelow(uint64_t view_id, const std::string& dir, uint64_t* newest) {
    std::lock_guard<std::mutex> g(m_mutex);
    sqlite3_stmt* s = Cached(kNewestLiveBelow);
    if (!s)
        return kDbError;
    StmtReset reset(s);
    BindBelow(s, 1, view_id, dir);
    if (sqlite3_step(s) != SQLITE_ROW)
        return kDbError;
    *newest = ColumnU64(s, 0);  // NULL reads as 0
    return 0;
}

// Writes all eleven columns and replaces any existing row for the path; the caller holds m_mutex.
int MetaDB::UpsertLocked(uint64_t view_id, const EntryRow& r) {
    sqlite3_stmt* s = Cached(kUpsertEntry);
    if (!s)
        return kDbError;
    StmtReset reset(s);
    BindU64(s, 1, view_id);
    BindText(s, 2, r.path);
    sqlite3_bind_int(s, 3, r.is_dir ? 1 : 0);
    sqlite3_bind_int(s, 4, r.removed ? 1 : 0);
    BindU64(s, 5, r.sync_id);
    BindU64(s, 6, r.max_id);
    BindU64(s, 7, r.size);
    BindText(s, 8, r.hash);
    sqlite3_bind_int64(s, 9, r.mtime);
    BindU64(s, 10, r.file_id);
    BindU64(s, 11, r.removed_at);
    return sqlite3_step(s) == SQLITE_DONE ? 0 : kDbError;
}

// The caller holds m_mutex and ends the transaction with CommitLocked or RollbackLocked.
int MetaDB::BeginWriteLocked() {
    return Exec("BEGIN IMMEDIATE");
}

int MetaDB::CommitLocked() {
    if (Exec("COMMIT") == 0)
        return 0;
    // A failed COMMIT leaves the transaction open; it must not outlive this call.
    RollbackLocked();
    return kDbError;
}

void MetaDB::RollbackLocked() {
    // sqlite3_get_autocommit is nonzero when no transaction is open, so the rollback is skipped
    // when SQLite has already ended the transaction.
    if (sqlite3_get_autocommit(m_db) == 0 && Exec("ROLLBACK") != 0)
        LogError(__LINE__, "rollback");
}

// ExecLocked and LogErrorLocked give callers that already hold m_mutex access to Exec and
// LogError.
int MetaDB::ExecLocked(const char* sql) {
    return Exec(sql);
}

void MetaDB::LogErrorLocked(int line, const char* what) {
    LogError(line, what);
}

// A view without a counter row gives kDbError.
int MetaDB::LockCounterLocked(uint64_t view_id, uint64_t* counter) {
    // BEGIN IMMEDIATE already holds the whole database against other writers.
    sqlite3_stmt* q = Cached(kGetCounter);
    if (!q)
        return kDbError;
    StmtReset reset(q);
    BindU64(q, 1, view_id);
    if (sqlite3_step(q) != SQLITE_ROW)
        return kDbError;
    *counter = ColumnU64(q, 0);
    return 0;
}

// Updating a view that has no counter row changes nothing and still returns 0.
int MetaDB::SetCounterLocked(uint64_t view_id, uint64_t counter) {
    sqlite3_stmt* w = Cached(kSetCounter);
    if (!w)
        return kDbError;
    StmtReset reset(w);
    BindU64(w, 1, counter);
    BindU64(w, 2, view_id);
    return sqlite3_step(w) == SQLITE_DONE ? 0 : kDbError;
}

// Deletes only the descendants of dir; the directory's own row stays.
int MetaDB::DeleteBelowLocked(uint64_t view_id, const std::string& dir) {
    sqlite3_stmt* d = Cached(kDeleteBelow);
    if (!d)
        return kDbError;
    StmtReset reset(d);
    BindBelow(d, 1, view_id, dir);
    return sqlite3_step(d) == SQLITE_DONE ? 0 : kDbError;
}

// A path with no row changes nothing and still returns 0.
int MetaDB::SetMaxIdLocked(uint64_t view_id, const std::string& path, uint64_t max_id) {
    sqlite3_stmt* u = Cached(kSetMaxId);
    if (!u)
        return kDbError;
    StmtReset reset(u);
    BindU64(u, 1, max_id);
    BindU64(u, 2, view_id);
    BindText(u, 3, path);
    return sqlite3_step(u) == SQLITE_DONE ? 0 : kDbError;
}

// A removal is stored with a NULL hash, which TrimVersionsLocked, VersionAt and Dump each read as
// no content; the size is stored either way.
int MetaDB::InsertVersionLocked(uint64_t view_id, const EntryRow& item) {
    sqlite3_stmt* v = Cached(kInsertVersion);
    if (!v)
        return kDbError;
    StmtReset reset(v);
    BindU64(v, 1, view_id);
    BindText(v, 2, item.path);
    BindU64(v, 3, item.sync_id);
    if (item.removed) {
        sqlite3_bind_null(v, 4);
    } else {
        BindText(v, 4, item.hash);
    }
    BindU64(v, 5, item.size);
    return sqlite3_step(v) == SQLITE_DONE ? 0 : kDbError;
}

// Appends to trimmed, without clearing it, the (hash, size) of each deleted version that had
// content. Removal versions are deleted without being reported, and one content appears once per
// deleted version that named it.
int MetaDB::TrimVersionsLocked(uint64_t view_id, const std::string& path, int keep,
                               std::vector<ContentKey>* trimmed) {
    sqlite3_stmt* p = Cached(kTrimVersions);
    if (!p)
        return kDbError;
    StmtReset reset(p);
    BindU64(p, 1, view_id);
    BindText(p, 2, path);
    sqlite3_bind_int(p, 3, keep);
    int rc;
    while ((rc = sqlite3_step(p)) == SQLITE_ROW) {
        if (sqlite3_column_type(p, 0) != SQLITE_NULL)
            trimmed->push_back({ColumnString(p, 0), ColumnU64(p, 1)});
    }
    return rc == SQLITE_DONE ? 0 : kDbError;
}

int MetaDB::DropIntentLocked(int64_t id) {
    sqlite3_stmt* s = Cached(kDeleteIntent);
    if (!s)
        return kDbError;
    StmtReset reset(s);
    sqlite3_bind_int64(s, 1, id);
    return sqlite3_step(s) == SQLITE_DONE ? 0 : kDbError;
}

// Returns 0, not 1, on success: the existing file_id, or a new one, is written to *file_id.
int MetaDB::GetOrAddContent(const std::string& hash, uint64_t size, uint64_t* file_id) {
    std::lock_guard<std::mutex> g(m_mutex);
    return AddContentLocked(hash, size, file_id);
}

int MetaDB::AddContentLocked(const std::string& hash, uint64_t size, uint64_t* file_id) {
    sqlite3_stmt* a = Cached(kInsertContent);
    if (!a)
        return kDbError;
    StmtReset reset_a(a);
    BindText(a, 1, hash);
    BindU64(a, 2, size);
    if (sqlite3_step(a) != SQLITE_DONE)
        return kDbError;
    // The insert is ignored for a known pair, so the id is always read back with a lookup;
    // sqlite3_last_insert_rowid would not change on an ignored insert.
    return FindContentLocked(hash, size, file_id) == 1 ? 0 : kDbError;
}

int MetaDB::FindContent(const std::string& hash, uint64_t size, uint64_t* file_id) {
    std::lock_guard<std::mutex> g(m_mutex);
    return FindContentLocked(hash, size, file_id);
}

int MetaDB::FindContentLocked(const std::string& hash, uint64_t size, uint64_t* file_id) {
    sqlite3_stmt* s = Cached(kFindContent);
    if (!s)
        return kDbError;
    StmtReset reset(s);
    BindText(s, 1, hash);
    BindU64(s, 2, size);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW)
        *file_id = ColumnU64(s, 0);
    return rc == SQLITE_ROW ? 1 : rc == SQLITE_DONE ? 0 : kDbError;
}

// Returns 1 with hash and size for a known file_id, 0 for an unknown one.
int MetaDB::GetContent(uint64_t file_id, std::string* hash, uint64_t* size) {
    std::lock_guard<std::mutex> g(m_mutex);
    sqlite3_stmt* s = Cached(kGetContent);
    if (!s)
        return kDbError;
    StmtReset reset(s);
    BindU64(s, 1, file_id);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
        *hash = ColumnString(s, 0);
        *size = ColumnU64(s, 1);
        return 1;
    }
    return rc == SQLITE_DONE ? 0 : kDbError;
}

// Returns the first live file with that content whose view passes allowed. Candidates come in
// whatever order SQLite yields them. allowed runs with m_mutex held, so it must not call back into
// this MetaDB.
int MetaDB::FindLiveCopy(uint64_t file_id, const std::function<bool(uint64_t)>& allowed,
                         uint64_t* view_id, std::string* path) {
    std::lock_guard<std::mutex> g(m_mutex);
    sqlite3_stmt* s = Cached(kLiveCopies);
    if (!s)
        return kDbError;
    StmtReset reset(s);
    BindU64(s, 1, file_id);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        uint64_t v = ColumnU64(s, 0);
        if (!allowed(v))
            continue;
        *view_id = v;
        *path = ColumnString(s, 1);
        return 1;
    }
    return rc == SQLITE_DONE ? 0 : kDbError;
}

int MetaDB::HasVersion(const ContentKey& key) {
    std::lock_guard<std::mutex> g(m_mutex);
    return HasVersionLocked(key);
}

// Answers from the versions_content index; a removal's NULL hash never matches.
int MetaDB::HasVersionLocked(const ContentKey& key) {
    sqlite3_stmt* h = Cached(kContentHasVersion);
    if (!h)
        return kDbError;
    StmtReset reset(h);
    BindText(h, 1, key.hash);
    BindU64(h, 2, key.size);
    int rc = sqlite3_step(h);
    return rc == SQLITE_ROW ? 1 : rc == SQLITE_DONE ? 0 : kDbError;
}

int MetaDB::VersionAt(uint64_t view_id, const std::string& path, uint64_t sync_id,
                      std::string* hash, uint64_t* size) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (sync_id > kMaxSyncId)
        return 0;  // no version was ever that new
    sqlite3_stmt* s = Cached(kVersionAt);
    if (!s)
        return kDbError;
    StmtReset reset(s);
    BindU64(s, 1, view_id);
    BindText(s, 2, path);
    BindU64(s, 3, sync_id);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
        // A removal as the newest version at that id means the path held no content then: 0, as
        // when there is no version at all.
        if (sqlite3_column_type(s, 0) == SQLITE_NULL)
            return 0;
        *hash = ColumnString(s, 0);
        *size = ColumnU64(s, 1);
        return 1;
    }
    return rc == SQLITE_DONE ? 0 : kDbError;
}

int MetaDB::AddIntent(Intent* in) {
    std::lock_guard<std::mutex> g(m_mutex);
    return AddIntentLocked(in);
}

// Stores the change and its staging name, then writes the new row id into both in->id and
// in->change.intent_id, so the intent and its change carry the same id.
int MetaDB::AddIntentLocked(Intent* in) {
    sqlite3_stmt* s = Cached(kInsertIntent);
    if (!s)
        return kDbError;
    StmtReset reset(s);
    const ChangeRequest& c = in->change;
    sqlite3_bind_int64(s, 1, static_cast<int64_t>(c.kind));
    BindU64(s, 2, c.view_id);
    BindText(s, 3, c.path);
    BindU64(s, 4, c.size);
    BindText(s, 5, c.hash);
    sqlite3_bind_int64(s, 6, c.mtime);
    BindU64(s, 7, c.file_id);
    BindText(s, 8, in->staged);
    BindU64(s, 9, in->ino);
    if (sqlite3_step(s) != SQLITE_DONE) {
        LogError(__LINE__, "AddIntent");
        return kDbError;
    }
    in->id = sqlite3_last_insert_rowid(m_db);
    in->change.intent_id = in->id;
    return 0;
}

// All intents or none. Each first gets its content's file_id, created if new, written into
// change.file_id, then its intent row; any failure rolls back the whole batch. The id and file_id
// fields already set on earlier intents are not reset then.
int MetaDB::AddIntents(const std::vector<Intent*>& intents) {
    std::lock_guard<std::mutex> g(m_mutex);
    // An empty list opens no transaction and returns 0.
    if (intents.empty())
        return 0;
    if (Exec("BEGIN IMMEDIATE") != 0)
        return kDbError;
    for (Intent* in : intents) {
        ChangeRequest& c = in->change;
        if (AddContentLocked(c.hash, c.size, &c.file_id) != 0 || AddIntentLocked(in) != 0) {
            if (Exec("ROLLBACK") != 0)
                LogError(__LINE__, "AddIntents rollback");
            return kDbError;
        }
    }
    if (Exec("COMMIT") == 0)
        return 0;
    // A failed COMMIT leaves the transaction open, so it is rolled back here.
    if (Exec("ROLLBACK") != 0)
        LogError(__LINE__, "AddIntents rollback");
    return kDbError;
}

int MetaDB::DropIntent(int64_t id) {
    std::lock_guard<std::mutex> g(m_mutex);
    return DropIntentLocked(id);
}

// Appends to out, without clearing it, in id order, which is the order the intents were added.
int MetaDB::ListIntents(std::vector<Intent>* out) {
    std::lock_guard<std::mutex> g(m_mutex);
    sqlite3_stmt* s = Cached(kListIntents);
    if (!s)
        return kDbError;
    StmtReset reset(s);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        Intent in;
        in.id = sqlite3_column_int64(s, 0);
        in.change.kind = static_cast<ChangeRequest::Kind>(sqlite3_column_int(s, 1));
        in.change.view_id = ColumnU64(s, 2);
        in.change.path = ColumnString(s, 3);
        in.change.size = ColumnU64(s, 4);
        in.change.hash = ColumnString(s, 5);
        in.change.mtime = sqlite3_column_int64(s, 6);
        in.change.file_id = ColumnU64(s, 7);
        in.change.intent_id = in.id;
        in.staged = ColumnString(s, 8);
        in.ino = ColumnU64(s, 9);
        out->push_back(in);
    }
    return rc == SQLITE_DONE ? 0 : kDbError;
}

// A token already present fails the plain INSERT on its primary key: kDbError.
int MetaDB::AddToken(const std::string& token, uint64_t view_id, int64_t now) {
    std::lock_guard<std::mutex> g(m_mutex);
    sqlite3_stmt* s = Cached(kInsertToken);
    if (!s)
        return kDbError;
    StmtReset reset(s);
    BindText(s, 1, token);
    sqlite3_bind_int64(s, 2, now);
    BindU64(s, 3, view_id);
    return sqlite3_step(s) == SQLITE_DONE ? 0 : kDbError;
}

// Returns 1 and fills out for a known token, 0 for an unknown one.
int MetaDB::GetToken(const std::string& token, TokenRow* out) {
    std::lock_guard<std::mutex> g(m_mutex);
    sqlite3_stmt* s = Cached(kGetToken);
    if (!s)
        return kDbError;
    StmtReset reset(s);
    BindText(s, 1, token);
    int rc = sqlite3_step(s);
    if (rc != SQLITE_ROW)
        return rc == SQLITE_DONE ? 0 : kDbError;
    out->token = ColumnString(s, 0);
    out->created = sqlite3_column_int64(s, 1);
    out->view_id = ColumnU64(s, 2);
    out->up_path = ColumnString(s, 3);
    out->up_base = ColumnU64(s, 4);
    out->dl_hash = ColumnString(s, 5);
    out->dl_size = ColumnU64(s, 6);
    out->dl_base = ColumnString(s, 7);
    out->up_length = ColumnU64(s, 8);
    return 1;
}

// Rewrites the upload and download fields by token and leaves created and view_id as they were; an
// unknown token changes nothing and returns 0.
int MetaDB::UpdateToken(const TokenRow& r) {
    std::lock_guard<std::mutex> g(m_mutex);
    sqlite3_stmt* s = Cached(kUpdateToken);
    if (!s)
        return kDbError;
    StmtReset reset(s);
    BindText(s, 1, r.up_path);
    BindU64(s, 2, r.up_base);
    BindText(s, 3, r.dl_hash);
    BindU64(s, 4, r.dl_size);
    BindText(s, 5, r.dl_base);
    BindU64(s, 6, r.up_length);
    BindText(s, 7, r.token);
    return sqlite3_step(s) == SQLITE_DONE ? 0 : kDbError;
}

int MetaDB::DropToken(const std::string& token) {
    std::lock_guard<std::mutex> g(m_mutex);
    sqlite3_stmt* s = Cached(kDeleteToken);
    if (!s)
        return kDbError;
    StmtReset reset(s);
    BindText(s, 1, token);
    return sqlite3_step(s) == SQLITE_DONE ? 0 : kDbError;
}

// Lists the tokens created before cutoff and then deletes them, so the caller can remove what
// belongs to each dropped token. dropped is appended to, and a failed list or delete clears it.
int MetaDB::ExpireTokens(int64_t cutoff, std::vector<std::string>* dropped) {
    std::lock_guard<std::mutex> g(m_mutex);
    sqlite3_stmt* s = Cached(kExpiredTokens);
    if (!s)
        return kDbError;
    StmtReset reset_s(s);
    sqlite3_bind_int64(s, 1, cutoff);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW)
        dropped->push_back(ColumnString(s, 0));
    if (rc != SQLITE_DONE) {
        LogError(__LINE__, "ExpireTokens");
        dropped->clear();  // nothing was deleted: no part file may go either
        return kDbError;
    }
    sqlite3_stmt* d = Cached(kExpireTokens);
    if (!d)
        return kDbError;
    StmtReset reset_d(d);
    sqlite3_bind_int64(d, 1, cutoff);
    if (sqlite3_step(d) != SQLITE_DONE) {
        LogError(__LINE__, "ExpireTokens");
        dropped->clear();
        return kDbError;
    }
    return 0;
}

namespace {

// These plain INSERTs take explicit ids, so a clash with an existing row fails the import.
constexpr char kImportView[] = "INSERT INTO views(view_id, counter) VALUES(?, ?)";
constexpr char kImportContent[] = "INSERT INTO contents(file_id, hash, size) VALUES(?, ?, ?)";

// Runs `sql` (no parameters) and hands each row to `row`. 0 or kDbError.
template <typename Row>
int EachRow(sqlite3* db, const char* sql, Row row) {
    // Prepared fresh, not cached, and finalised by UniqueStmt when the function returns.
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK)
        return kDbError;
    UniqueStmt st(raw);
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW)
        row(st.get());
    return rc == SQLITE_DONE ? 0 : kDbError;
}

}  // namespace

// Fills a cleared MetaDump inside one read transaction. It stops at the first table that fails,
// and the COMMIT still runs afterwards. Entry rows carry their view_id in column 10, after
// ReadEntry's ten.
int MetaDB::Dump(MetaDump* out) {
    std::lock_guard<std::mutex> g(m_mutex);
    *out = MetaDump();
    // One read transaction: the tables as of one moment.
    if (Exec("BEGIN") != 0)
        return kDbError;
    int rc = EachRow(m_db, dump_sql::kViews, [out](sqlite3_stmt* s) {
        out->views.push_back({ColumnU64(s, 0), ColumnU64(s, 1)});
    });
    if (rc == 0)
        rc = EachRow(m_db, dump_sql::kEntries, [out](sqlite3_stmt* s) {
            MetaDump::Entry e;
            ReadEntry(s, &e.row);
            e.view_id = ColumnU64(s, 10);
            out->entries.push_back(std::move(e));
        });
    if (rc == 0)
        rc = EachRow(m_db, dump_sql::kContents, [out](sqlite3_stmt* s) {
            out->contents.push_back({ColumnU64(s, 0), {ColumnString(s, 1), ColumnU64(s, 2)}});
        });
    if (rc == 0)
        rc = EachRow(m_db, dump_sql::kVersions, [out](sqlite3_stmt* s) {
            MetaDump::Version v;
            v.view_id = ColumnU64(s, 0);
            v.path = ColumnString(s, 1);
            v.sync_id = ColumnU64(s, 2);
            // A NULL hash marks a removal version; its key then holds an empty hash, since
            // ColumnString reads NULL as empty.
            v.removed = sqlite3_column_type(s, 3) == SQLITE_NULL;
            v.key = {ColumnString(s, 3), ColumnU64(s, 4)};
            out->versions.push_back(std::move(v));
        });
    if (rc == 0)
        rc = DumpHistoryLocked(out);
    if (rc != 0)
        LogError(__LINE__, "Dump");
    // This COMMIT only ends the read transaction, and it runs even after a failure so the
    // connection is not left inside one.
    if (Exec("COMMIT") != 0)
        rc = kDbError;
    return rc;
}

// Loads a dump in one write transaction. Returns 1 after rolling back when the kAnyRow query
// reports a nonzero value, 0 on success and kDbError on any failure.
int MetaDB::Import(const MetaDump& d) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (EnsureHistoryTables() != 0 || Exec("BEGIN IMMEDIATE") != 0)
        return kDbError;
    int any = 0;
    int rc = EachRow(m_db, dump_sql::kAnyRow,
                     [&any](sqlite3_stmt* s) { any = sqlite3_column_int(s, 0); });
    // A failing kAnyRow query leaves rc nonzero, so nothing is imported and the path below ends
    // with kDbError.
    if (rc == 0 && any != 0) {
        RollbackLocked();
        return 1;
    }
    // Every row through a cached statement; the first failure stops the whole import.
    const auto step = [this](const char* sql, const std::function<void(sqlite3_stmt*)>& bind) {
        sqlite3_stmt* s = Cached(sql);
        if (!s)
            return kDbError;
        StmtReset reset(s);
        bind(s);
        return sqlite3_step(s) == SQLITE_DONE ? 0 : kDbError;
    };
    for (size_t i = 0; rc == 0 && i < d.views.size(); ++i)
        rc = step(kImportView, [&](sqlite3_stmt* s) {
            BindU64(s, 1, d.views[i].view_id);
            BindU64(s, 2, d.views[i].counter);
        });
    // Entries go through UpsertLocked, so a path that appears twice in the dump keeps its later
    // row.
    for (size_t i = 0; rc == 0 && i < d.entries.size(); ++i)
        rc = UpsertLocked(d.entries[i].view_id, d.entries[i].row);
    // An explicit file_id raises the AUTOINCREMENT sequence with it: new contents come after.
    for (size_t i = 0; rc == 0 && i < d.contents.size(); ++i)
        rc = step(kImportContent, [&](sqlite3_stmt* s) {
            BindU64(s, 1, d.contents[i].file_id);
            BindText(s, 2, d.contents[i].key.hash);
            BindU64(s, 3, d.contents[i].key.size);
        });
    // Versions are rebuilt as EntryRow so that InsertVersionLocked turns removed back into a NULL
    // hash.
    for (size_t i = 0; rc == 0 && i < d.versions.size(); ++i) {
        const MetaDump::Version& v = d.versions[i];
        EntryRow item;
        item.path = v.path;
        item.sync_id = v.sync_id;
        item.removed = v.removed;
        item.hash = v.key.hash;
        item.size = v.key.size;
        rc = InsertVersionLocked(v.view_id, item);
    }
    if (rc == 0)
        rc = ImportHistoryLocked(d);
    // CommitLocked rolls back on its own failure; the RollbackLocked below then does nothing,
    // because autocommit is back on.
    if (rc == 0 && CommitLocked() == 0)
        return 0;
    LogError(__LINE__, "Import");
    RollbackLocked();
    return kDbError;
}
