// FileEventDB: deletions, the sync cursor, listings into a FileList, content-hash lookups and
// the recycle records.
#include <cinttypes>
#include <cstdlib>
#include <ctime>
#include <string>

#include "base/logger.h"
#include "store/file_event_db.h"

namespace {

const ustring kLog("event_db_debug");

// The statements of this file, prepared once per connection (the cache keys them by address).
const char kDeleteSubtree[] = "DELETE FROM eventinfo WHERE (path = ?1 OR path GLOB ?2);";
// The cursor lives as text in the 'sync_id' row of config_table; getSyncId turns it back into a
// number with strtoull.
const char kGetSyncId[] = "SELECT value FROM config_table WHERE key = 'sync_id';";
// Only the existing 'sync_id' row is changed. In SQLite an UPDATE that matches no row changes
// nothing and is not an error.
const char kSetSyncId[] = "UPDATE config_table SET value = ?1 WHERE key = 'sync_id';";
// Rows in path order, so that every directory row comes before the rows below it and keeps
// its own time instead of being created implicitly with time 0. Below a prefix, the byte range
// lets the path index find the subtree and GLOB keeps the match exact.
const char kListAll[] =
    "SELECT fileType, fileModTime, fileSize, path, inode, localMtimeNs, localCtimeNs, "
    "identityStamp FROM eventinfo WHERE isExist = 1 "
    "ORDER BY path;";
// ?1 is the subtree GLOB, ?2 is "dir/" and ?3 is "dir0". For prefix "a" only paths from "a/" up to
// "a0" are scanned. The prefix's own row "a" sorts before "a/", so it is never listed. The unary
// plus keeps SQLite from using an isExist index for that term.
const char kListBelow[] =
    "SELECT fileType, fileModTime, fileSize, path, inode, localMtimeNs, localCtimeNs, "
    "identityStamp FROM eventinfo WHERE "
    "path >= ?2 AND path < ?3 AND path GLOB ?1 AND +isExist = 1 ORDER BY path;";
// Direct children are selected by an exact byte range of the path ("dir/" up to "dir0", "0"
// following "/") and the absence of a further "/"; a LIKE pattern would also take other
// folders whose names differ in letter case or hold "_" or "%", and a rescan would then see
// their entries as missing here.
const char kChildrenOfTop[] =
    "SELECT fileType, fileModTime, fileSize, path, inode, localMtimeNs, localCtimeNs, "
    "identityStamp FROM eventinfo WHERE "
    "+isExist = 1 AND +syncID <= ?1 AND instr(path, '/') = 0;";
// For prefix "a" with ?2 "a/", substr starts right after "a/". "a/b" leaves "b", which has no "/"
// and is kept. "a/b/c" leaves "b/c" and is dropped.
const char kChildrenOf[] =
    "SELECT fileType, fileModTime, fileSize, path, inode, localMtimeNs, localCtimeNs, "
    "identityStamp FROM eventinfo WHERE "
    "+isExist = 1 AND +syncID <= ?1 AND path >= ?2 AND path < ?3 AND "
    "instr(substr(path, length(?2) + 1), '/') = 0;";
// Removes every directory row and every row whose path holds a "/", so only top-level files
// remain. LIKE treats "/" as a plain character.
const char kRmAllFolders[] = "DELETE FROM eventinfo WHERE fileType = 1 OR path like '%/%';";
// Reads a single row. With no ORDER BY, SQLite does not fix which row is returned when several
// existing rows share the hash.
const char kPathByHash[] =
    "SELECT path FROM eventinfo WHERE fileCheckSum = ?1 AND +isExist = 1 LIMIT 1;";
// The recycle table is searched by hash alone; no existence flag is tested there.
const char kRecyclePathByHash[] =
    "SELECT path FROM recycle_bin_table WHERE fileCheckSum = ?1 LIMIT 1;";
// ?5 is the recycle time; addFileToRecycleBin passes Now() in seconds.
const char kAddRecycle[] =
    "INSERT INTO recycle_bin_table (path, fileSize, fileCheckSum, macHash, time) "
    "VALUES (?1, ?2, ?3, ?4, ?5);";
// Copies size and hashes from the live record of ?2 under the recycle name ?1. If no row has path
// ?2, nothing is inserted and the statement still succeeds.
const char kRecycleRecord[] =
    "INSERT INTO recycle_bin_table (path, fileSize, fileCheckSum, macHash, time) "
    "SELECT ?1, fileSize, fileCheckSum, macHash, strftime('%s','now') FROM eventinfo "
    "WHERE path = ?2;";
// Deletes only the exact row. Rows below the path are kept, unlike kDeleteSubtree.
const char kDeleteRecord[] = "DELETE FROM eventinfo WHERE path = ?1;";
// The origin is written only when a recycle row named ?1 exists. A dump of an unknown path
// therefore leaves no dangling origin entry.
const char kRecycleOrigin[] =
    "INSERT OR REPLACE INTO recycle_origin_table (path, origPath) SELECT ?1, ?2 "
    "WHERE EXISTS (SELECT 1 FROM recycle_bin_table WHERE path = ?1);";
// A directory entry is stored with size 0 and empty hashes. ?2 is the time shared with its files.
const char kRecycleDir[] =
    "INSERT INTO recycle_bin_table (path, fileSize, fileCheckSum, macHash, time) "
    "VALUES (?1, 0, '', '', ?2);";
// Renames each file under the new root. For ?1 "trash/x", ?2 "a/b" and path "a/b/c.txt", substr
// from position 4 gives "/c.txt", so the row becomes "trash/x/c.txt". Directory rows below are not
// copied.
const char kRecycleFilesBelow[] =
    "INSERT INTO recycle_bin_table (path, fileSize, fileCheckSum, macHash, time) "
    "SELECT (?1 || substr(path, length(?2) + 1)), fileSize, fileCheckSum, macHash, ?3 "
    "FROM eventinfo WHERE fileType = 0 AND (path GLOB ?4);";
const char kRmRecycle[] = "DELETE FROM recycle_bin_table WHERE path = ?1;";
const char kResetRecycle[] = "DELETE FROM recycle_bin_table;";
// An empty table gives one row whose value is NULL, not zero rows.
const char kOldestRecycle[] = "SELECT MIN(time) FROM recycle_bin_table;";
// Leaves out paths that begin with "/" and contain another "/". "/x" is listed and "/x/y" is not.
// A path without a leading "/" is always listed.
const char kRotateList[] =
    "SELECT path FROM recycle_bin_table WHERE path NOT LIKE '/%/%' AND time <= ?1;";
// Deletes every row at or before the limit, including the nested ones that kRotateList leaves out
// of its list.
const char kRmRotated[] = "DELETE FROM recycle_bin_table WHERE time <= ?1;";

// Removes at most one slash: "//a" becomes "/a", and "/" becomes empty.
ustring Strip(const ustring& path) {
    return (!path.empty() && path[0] == '/') ? path.substr(1) : path;
}

// Seconds since the epoch, as used for recycle times.
int64_t Now() {
    return static_cast<int64_t>(time(nullptr));
}

// "dir/*" with the directory's own GLOB metacharacters quoted, so that a folder named "a[1]"
// or "a*" matches only what lies below itself.
std::string SubtreeGlob(const ustring& dir) {
    return GlobLiteral(dir.view()) + "/*";
}

// Runs the cached write `sql` with `values` bound. A failure is logged with `fail_format`
// ("%d" line, "%s" message, "%d" code). 0, or -1 (also when the database is closed).
template <typename... T>
int Write(StatementCache& cache, sqlite3* db, const char* fail_format, const char* sql,
          const T&... values) {
    if (!db)
        return -1;
    // RunCached binds `values` as ?1, ?2 and so on in order, and its result is compared with
    // SQLITE_OK.
    int rc = RunCached(cache, db, sql, values...);
    if (rc == SQLITE_OK)
        return 0;
    // __LINE__ here is this line for every caller, so failures are told apart only by fail_format.
    Logger::LogMsg(Logger::L_ERR, kLog, fail_format, __LINE__, sqlite3_errmsg(db), rc);
    return -1;
}

// The argument order is line, message, code, which matches the arguments Write and the readers
// pass.
const char kStepFailed[] = "[ERROR] event-db(%d): sqlite3_step: %s (%d)\n";

}  // namespace

// Deletes the record of `stripped` and everything below it. Returns the SQLite result (0 on
// success).
int FileEventDB::DeleteSubtreeLocked(const ustring& stripped) {
    // Binds the exact path and its subtree GLOB. "a/b" removes "a/b" and "a/b/..." but keeps
    // "a/bc". The caller must hold m_dbMutex and have checked m_db.
    int rc = RunCached(m_stmts, m_db, kDeleteSubtree, stripped, SubtreeGlob(stripped));
    if (rc != SQLITE_OK) {
        Logger::LogMsg(Logger::L_ERR, kLog, "[ERROR] event-db(%d): sqlite3_exec: [%d] %s\n",
                       __LINE__, rc, sqlite3_errmsg(m_db));
    }
    return rc;
}

int FileEventDB::rmEventInfo(const ustring& path) {
    std::lock_guard<std::mutex> lock(m_dbMutex);
    ustring stripped = Strip(path);
    // The session root ("/" or empty) cannot be removed through this call.
    if (stripped.empty()) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] event-db(%d): The input strPath for rmEventInfo is empty.\n",
                       __LINE__);
        return -1;
    }
    if (!m_db)
        return -1;
    // The raw SQLite code is returned, so success is SQLITE_OK, which is 0.
    return DeleteSubtreeLocked(stripped);
}

int FileEventDB::rmEventInfoV3(const ustring& path) {
    std::lock_guard<std::mutex> lock(m_dbMutex);
    ustring stripped = Strip(path);
    if (stripped.empty() || !m_db)
        return -1;
    // Collapses the result to 0 or -1. An empty path fails here without a log line.
    return DeleteSubtreeLocked(stripped) == SQLITE_OK ? 0 : -1;
}

int FileEventDB::getSyncId(uint64_t& sync_id) {
    // m_syncIdMutex is always taken before m_dbMutex, here and in setSyncId. That shared order
    // prevents a deadlock between the two. A cached value is returned without touching m_dbMutex.
    std::lock_guard<std::mutex> cached(m_syncIdMutex);
    if (m_syncId) {
        sync_id = *m_syncId;
        return 0;
    }
    std::lock_guard<std::mutex> lock(m_dbMutex);
    if (!m_db)
        return -1;
    sqlite3_stmt* s = m_stmts.Get(m_db, kGetSyncId);
    if (!s) {
        Logger::LogMsg(Logger::L_ERR, kLog, "[ERROR] event-db(%d): sqlite3_prepare_v2: [%d] %s\n",
                       __LINE__, sqlite3_errcode(m_db), sqlite3_errmsg(m_db));
        return -1;
    }
    StmtReset reset(s);
    int rc = sqlite3_step(s);
    // A missing 'sync_id' row ends with SQLITE_DONE, which returns -1 and leaves the cache empty.
    if (rc != SQLITE_ROW) {
        Logger::LogMsg(Logger::L_ERR, kLog, kStepFailed, __LINE__, sqlite3_errmsg(m_db), rc);
        return -1;
    }
    // Text that does not start with digits reads as 0.
    sync_id = strtoull(ColumnText(s, 0).c_str_utf8(), nullptr, 10);
    m_syncId = sync_id;
    return 0;
}

int FileEventDB::setSyncId(uint64_t sync_id) {
    std::lock_guard<std::mutex> cached(m_syncIdMutex);
    // Both locks are held across the write. This stops a concurrent getSyncId from caching the old
    // value between the write and the cache update.
    std::lock_guard<std::mutex> lock(m_dbMutex);
    // The cursor is kept as decimal text, as the seed row writes it.
    const int rc = Write(m_stmts, m_db, kStepFailed, kSetSyncId, std::to_string(sync_id));
    if (rc == 0)
        m_syncId = sync_id;
    else
        m_syncId.reset();  // read again from the database next time
    return rc;
}

// Steps `s` (fileType, fileModTime, fileSize, path, then the identity columns) and adds its rows to `list`, made relative
// to `prefix` (stripped). With `flat`, names are added at the top level. Resets `s`.
int FileEventDB::ListLocked(FileList& list, const ustring& prefix, sqlite3_stmt* s, bool flat) {
    StmtReset reset(s);
    // cut skips the prefix and its "/". For prefix "a/b", cut is 4 and "a/b/c" becomes "c".
    size_t cut = prefix.empty() ? 0 : prefix.length() + 1;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        int type = sqlite3_column_int(s, 0);
        uint32_t mtime = static_cast<uint32_t>(sqlite3_column_int64(s, 1));
        uint64_t size = ColumnU64(s, 2);
        ustring stored = ColumnText(s, 3);
        LocalIdentity identity;
        // Identity is filled only for non-directory rows with a non-NULL identityStamp. Otherwise
        // it stays a default LocalIdentity.
        if (type != 1 && sqlite3_column_type(s, 7) != SQLITE_NULL) {
            identity.size = size;
            identity.inode = ColumnU64(s, 4);
            identity.mtime_ns = sqlite3_column_int64(s, 5);
            identity.ctime_ns = sqlite3_column_int64(s, 6);
            identity.stamp_ns = sqlite3_column_int64(s, 7);
        }
        // Skips any row that would leave an empty relative name.
        if (stored.length() <= cut)
            continue;
        ustring rel = cut ? stored.substr(cut) : stored;
        // A row the list refuses (a name it holds already, a parent that is a file) cannot be
        // listed and is left out.
        if (type == 1) {
            Logger::LogMsg(Logger::L_DEBUG, kLog,
                           "[DEBUG] event-db(%d): getFileList: AddDirectory '%s'\n", __LINE__,
                           rel.c_str_utf8());
            (void)(flat ? list.AddDirectory(size_t{0}, rel, mtime) : list.AddDirectory(rel, mtime));
        } else {
            Logger::LogMsg(Logger::L_DEBUG, kLog,
                           "[DEBUG] event-db(%d): getFileList: AddFile '%s'\n", __LINE__,
                           rel.c_str_utf8());
            (void)(flat ? list.AddFile(size_t{0}, rel, mtime, size, identity)
                        : list.AddFile(rel, mtime, size, identity));
        }
    }
    // Anything other than SQLITE_DONE is a failure. Rows already added before the error stay in
    // `list`.
    if (rc != SQLITE_DONE) {
        Logger::LogMsg(Logger::L_ERR, kLog, kStepFailed, __LINE__, sqlite3_errmsg(m_db), rc);
        return -1;
    }
    return 0;
}

// The cached statement `sql`, or null with the prepare failure logged.
sqlite3_stmt* FileEventDB::PrepareLocked(const char* sql) {
    sqlite3_stmt* s = m_stmts.Get(m_db, sql);
    if (!s) {
        Logger::LogMsg(Logger::L_ERR, kLog, "[ERROR] event-db(%d): sqlite3_prepare_v2: [%d] %s\n",
                       __LINE__, sqlite3_errcode(m_db), sqlite3_errmsg(m_db));
    }
    return s;
}

int FileEventDB::getFileList(FileList& list, const ustring& prefix) {
    std::lock_guard<std::mutex> lock(m_dbMutex);
    if (!m_db)
        return -1;
    ustring stripped = Strip(prefix);
    // An empty prefix uses the unbound full listing; any other prefix needs the three range and
    // GLOB bindings.
    sqlite3_stmt* s = PrepareLocked(stripped.empty() ? kListAll : kListBelow);
    if (!s)
        return -1;
    std::string dir(stripped.view());
    if (!stripped.empty() && BindAll(s, SubtreeGlob(stripped), dir + "/", dir + "0") != SQLITE_OK)
        return -1;
    return ListLocked(list, stripped, s, false);
}

int FileEventDB::getFileListWithoutRecursive(FileList& list, const ustring& prefix) {
    // UINT64_MAX means no sync id limit; it is clamped below.
    return getFileListWithoutRecursive(list, prefix, UINT64_MAX);
}

int FileEventDB::getFileListWithoutRecursive(FileList& list, const ustring& prefix,
                                             uint64_t sync_id) {
    std::lock_guard<std::mutex> lock(m_dbMutex);
    if (!m_db)
        return -1;
    ustring stripped = Strip(prefix);
    sqlite3_stmt* s = PrepareLocked(stripped.empty() ? kChildrenOfTop : kChildrenOf);
    if (!s)
        return -1;
    // syncID is stored as a signed integer; the "no limit" case must compare above all.
    int64_t limit = sync_id > INT64_MAX ? INT64_MAX : static_cast<int64_t>(sync_id);
    std::string dir(stripped.view());
    // The top-level statement has only ?1. The prefixed one also takes the "dir/" and "dir0"
    // bounds.
    int rc = stripped.empty() ? BindAll(s, limit) : BindAll(s, limit, dir + "/", dir + "0");
    if (rc != SQLITE_OK)
        return -1;
    // flat=true places every direct child at the top level of `list`.
    return ListLocked(list, stripped, s, true);
}

int FileEventDB::rmAllFolders() {
    std::lock_guard<std::mutex> lock(m_dbMutex);
    // A single statement. Signature files of deleted file rows go through the deletion trigger.
    return Write(m_stmts, m_db, kStepFailed, kRmAllFolders);
}

// The content hash comes from the server's change records: it is bound, never pasted.
int FileEventDB::PathByHashLocked(const char* sql, const ustring& hash, ustring& path) {
    // The caller holds m_dbMutex.
    if (!m_db)
        return -1;
    sqlite3_stmt* s = m_stmts.Get(m_db, sql);
    if (!s) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] event-db(%d): getFilePathByHash failed : %s (%d).\n", __LINE__,
                       sqlite3_errmsg(m_db), sqlite3_errcode(m_db));
        return -1;
    }
    StmtReset reset(s);
    int rc = BindText(s, 1, hash);
    if (rc != SQLITE_OK) {
        Logger::LogMsg(Logger::L_ERR, kLog, "[ERROR] event-db(%d): sqlite3_bind_text: [%d] %s\n",
                       __LINE__, rc, sqlite3_errmsg(m_db));
        return -1;
    }
    rc = sqlite3_step(s);
    // Only the first row is read. StmtReset resets the statement on every return.
    if (rc == SQLITE_ROW) {
        path = ColumnText(s, 0);
        return 1;
    }
    if (rc == SQLITE_DONE)
        return 0;
    Logger::LogMsg(Logger::L_ERR, kLog, kStepFailed, __LINE__, sqlite3_errmsg(m_db), rc);
    return -1;
}

int FileEventDB::getFilePathByHash(const ustring& hash, const ustring&, ustring& path) {
    std::lock_guard<std::mutex> lock(m_dbMutex);
    return PathByHashLocked(kPathByHash, hash, path);
}

int FileEventDB::getFilePathByHashFromRecycle(const ustring& hash, const ustring&, ustring& path) {
    std::lock_guard<std::mutex> lock(m_dbMutex);
    return PathByHashLocked(kRecyclePathByHash, hash, path);
}

int FileEventDB::addFileToRecycleBin(const ustring& path, uint64_t size, const ustring& hash,
                                     const ustring& mac_hash) {
    std::lock_guard<std::mutex> lock(m_dbMutex);
    // The recycle time is the moment of this call.
    return Write(m_stmts, m_db,
                 "[ERROR] event-db(%d): FileEventDB addFileToRecycleBin fail: %s (%d).\n",
                 kAddRecycle, path, size, hash, mac_hash, Now());
}

int FileEventDB::dumpFileToRecycleBin(const ustring& path, const ustring& old_path) {
    std::lock_guard<std::mutex> lock(m_dbMutex);
    static const char kFail[] =
        "[ERROR] event-db(%d): FileEventDB dumpFileToRecycleBin fail: %s (%d).\n";
    if (!m_db)
        return -1;
    ustring old = Strip(old_path);
    // Each step runs only if the one before succeeded, and Commit is reached only after all three.
    SqlTransaction tx(m_db);
    int rc = tx.Begin();
    if (rc == SQLITE_OK)
        rc = RunCached(m_stmts, m_db, kRecycleRecord, path, old);
    if (rc == SQLITE_OK)
        rc = RunCached(m_stmts, m_db, kRecycleOrigin, path, old);
    if (rc == SQLITE_OK)
        rc = RunCached(m_stmts, m_db, kDeleteRecord, old);
    if (rc == SQLITE_OK)
        rc = tx.Commit();
    if (rc != SQLITE_OK) {
        Logger::LogMsg(Logger::L_ERR, kLog, kFail, __LINE__, sqlite3_errmsg(m_db), rc);
        return -1;
    }
    return 0;
}

int FileEventDB::dumpDirToRecycleBin(const ustring& path, const ustring& old_path) {
    std::lock_guard<std::mutex> lock(m_dbMutex);
    static const char kFail[] =
        "[ERROR] event-db(%d): FileEventDB dumpDirToRecycleBin fail: %s (%d).\n";
    if (!m_db)
        return -1;
    ustring old = Strip(old_path);
    // The same pattern drives both the copy and the deletion, so exactly the rows copied are the
    // rows removed.
    std::string below = SubtreeGlob(old);
    // The directory and its files share one time, so rotation by time takes or keeps them
    // together.
    int64_t now = Now();
    SqlTransaction tx(m_db);
    int rc = tx.Begin();
    if (rc == SQLITE_OK)
        rc = RunCached(m_stmts, m_db, kRecycleDir, path, now);
    if (rc == SQLITE_OK)
        rc = RunCached(m_stmts, m_db, kRecycleOrigin, path, old);
    if (rc == SQLITE_OK)
        rc = RunCached(m_stmts, m_db, kRecycleFilesBelow, path, old, now, below);
    // Removes the old directory row and everything below it, including the directory rows that
    // were not copied.
    if (rc == SQLITE_OK)
        rc = RunCached(m_stmts, m_db, kDeleteSubtree, old, below);
    if (rc == SQLITE_OK)
        rc = tx.Commit();
    if (rc != SQLITE_OK) {
        Logger::LogMsg(Logger::L_ERR, kLog, kFail, __LINE__, sqlite3_errmsg(m_db), rc);
        return -1;
    }
    return 0;
}

int FileEventDB::rmRecycleByPath(const ustring& path) {
    std::lock_guard<std::mutex> lock(m_dbMutex);
    if (!m_db)
        return -1;
    sqlite3_stmt* s = m_stmts.Get(m_db, kRmRecycle);
    StmtReset reset(s);
    // A failed prepare becomes the connection's error code and goes down the same failure path.
    int rc = s ? BindAll(s, path) : sqlite3_errcode(m_db);
    if (rc == SQLITE_OK) {
        // The expanded SQL is built only when debug logging is on.
        if (Logger::IsEnabled(Logger::L_DEBUG, kLog)) {
            Logger::LogMsg(Logger::L_DEBUG, kLog,
                           "[DEBUG] event-db(%d): rmRecycleByPath sql : %s\n", __LINE__,
                           ExpandedSql(s).c_str());
        }
        rc = sqlite3_step(s);
        // SQLITE_DONE counts as success, even when no row had that path.
        rc = rc == SQLITE_DONE ? SQLITE_OK : rc;
    }
    if (rc != SQLITE_OK) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] event-db(%d): FilterDB rmRecycleByPath fail: %s (%d).\n", __LINE__,
                       sqlite3_errmsg(m_db), rc);
        return -1;
    }
    return 0;
}

int FileEventDB::resetRecycleBin() {
    std::lock_guard<std::mutex> lock(m_dbMutex);
    return Write(m_stmts, m_db,
                 "[ERROR] event-db(%d): FileEventDB resetRecycleBin fail: %s (%d).\n",
                 kResetRecycle);
}

int FileEventDB::getOldestRecyleTime(uint32_t& t) {
    std::lock_guard<std::mutex> lock(m_dbMutex);
    if (!m_db)
        return -1;
    sqlite3_stmt* s = m_stmts.Get(m_db, kOldestRecycle);
    StmtReset reset(s);
    // A failed prepare becomes the connection's error code, and any result other than SQLITE_ROW
    // is a failure.
    int rc = s ? sqlite3_step(s) : sqlite3_errcode(m_db);
    if (rc != SQLITE_ROW) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] event-db(%d): rotateRecycleBin failed : %s (%d).\n", __LINE__,
                       sqlite3_errmsg(m_db), rc);
        return -1;
    }
    t = static_cast<uint32_t>(sqlite3_column_int64(s, 0));  // NULL (empty table) reads as 0
    return 0;
}

int FileEventDB::getRotateList(uint32_t time_limit, std::set<ustring>& paths) {
    std::lock_guard<std::mutex> lock(m_dbMutex);
    if (!m_db)
        return -1;
    sqlite3_stmt* s = m_stmts.Get(m_db, kRotateList);
    if (!s) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] event-db(%d): rotateRecycleBin failed : %s (%d).\n", __LINE__,
                       sqlite3_errmsg(m_db), sqlite3_errcode(m_db));
        return -1;
    }
    StmtReset reset(s);
    BindAll(s, time_limit);
    int rc;
    // std::set keeps the paths sorted and merges duplicates, so the query needs no ORDER BY.
    while ((rc = sqlite3_step(s)) == SQLITE_ROW)
        paths.insert(ColumnText(s, 0));
    if (rc != SQLITE_DONE) {
        Logger::LogMsg(Logger::L_ERR, kLog, kStepFailed, __LINE__, sqlite3_errmsg(m_db), rc);
        return -1;
    }
    return 0;
}

int FileEventDB::rmRotateRecords(uint32_t time_limit) {
    std::lock_guard<std::mutex> lock(m_dbMutex);
    // Removes every recycle record at or before the limit in one statement.
    return Write(m_stmts, m_db,
                 "[ERROR] event-db(%d): FileEventDB : rmRotateRecords fail: %s (%d).\n", kRmRotated,
                 time_limit);
}
