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

unsigned long long U(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

ustring Strip(const ustring& path) {
    return (!path.empty() && path[0] == '/') ? path.substr(1) : path;
}

unsigned long Now() {
    return static_cast<unsigned long>(time(nullptr));
}

// "dir/*" with the directory's own GLOB metacharacters quoted, so that a folder named "a[1]"
// or "a*" matches only what lies below itself.
std::string SubtreeGlob(const ustring& dir) {
    return GlobLiteral(dir.view()) + "/*";
}

}  // namespace

// Deletes the record of `stripped` and everything below it. Returns the SQLite result (0 on
// success), or -1 when the statement cannot be formatted.
int FileEventDB::DeleteSubtreeLocked(const ustring& stripped) {
    SqlText sql(sqlite3_mprintf("DELETE FROM eventinfo WHERE (path = %Q OR path GLOB %Q);",
                                stripped.c_str_utf8(), SubtreeGlob(stripped).c_str()));
    if (!sql) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] event-db(%d): sqlite3_mprintf: out of memory\n", __LINE__);
        return -1;
    }
    char* err = nullptr;
    int rc = sqlite3_exec(m_db, sql.get(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        Logger::LogMsg(Logger::L_ERR, kLog, "[ERROR] event-db(%d): sqlite3_exec: [%d] %s\n",
                       __LINE__, rc, err ? err : sqlite3_errmsg(m_db));
        sqlite3_free(err);
    }
    return rc;
}

int FileEventDB::rmEventInfo(const ustring& path) {
    std::lock_guard<std::mutex> lock(m_dbMutex);
    ustring stripped = Strip(path);
    if (stripped.empty()) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] event-db(%d): The input strPath for rmEventInfo is empty.\n",
                       __LINE__);
        return -1;
    }
    if (!m_db)
        return -1;
    return DeleteSubtreeLocked(stripped);
}

int FileEventDB::rmEventInfoV3(const ustring& path) {
    std::lock_guard<std::mutex> lock(m_dbMutex);
    ustring stripped = Strip(path);
    if (stripped.empty() || !m_db)
        return -1;
    return DeleteSubtreeLocked(stripped) == SQLITE_OK ? 0 : -1;
}

int FileEventDB::getSyncId(uint64_t& sync_id) {
    std::lock_guard<std::mutex> lock(m_dbMutex);
    if (!m_db)
        return -1;
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(m_db, "SELECT value FROM config_table WHERE key = 'sync_id';", -1,
                                &raw, nullptr);
    UniqueStmt s(raw);
    if (rc != SQLITE_OK) {
        Logger::LogMsg(Logger::L_ERR, kLog, "[ERROR] event-db(%d): sqlite3_prepare_v2: [%d] %s\n",
                       __LINE__, rc, sqlite3_errmsg(m_db));
        return -1;
    }
    rc = sqlite3_step(raw);
    if (rc != SQLITE_ROW) {
        Logger::LogMsg(Logger::L_ERR, kLog, "[ERROR] event-db(%d): sqlite3_step: %s (%d)\n",
                       __LINE__, sqlite3_errmsg(m_db), rc);
        return -1;
    }
    sync_id = strtoull(ColumnText(raw, 0).c_str_utf8(), nullptr, 10);
    return 0;
}

int FileEventDB::setSyncId(uint64_t sync_id) {
    std::lock_guard<std::mutex> lock(m_dbMutex);
    SqlText sql(sqlite3_mprintf("UPDATE config_table SET value = '%llu' WHERE key = 'sync_id';",
                                U(sync_id)));
    if (!sql)
        return -1;
    return ExecLocked(sql.get(), "[ERROR] event-db(%d): sqlite3_step: %s (%d)\n");
}

// Adds the rows of `s` (fileType, fileModTime, fileSize, path) to `list`, made relative to
// `prefix` (stripped). With `flat`, names are added at the top level.
int FileEventDB::ListLocked(FileList& list, const ustring& prefix, sqlite3_stmt* s, bool flat) {
    size_t cut = prefix.empty() ? 0 : prefix.length() + 1;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        int type = sqlite3_column_int(s, 0);
        uint32_t mtime = static_cast<uint32_t>(sqlite3_column_int64(s, 1));
        uint64_t size = ColumnU64(s, 2);
        ustring stored = ColumnText(s, 3);
        if (stored.length() <= cut)
            continue;
        ustring rel = cut ? stored.substr(cut) : stored;
        if (type == 1) {
            Logger::LogMsg(Logger::L_DEBUG, kLog,
                           "[DEBUG] event-db(%d): getFileList: AddDirectory '%s'\n", __LINE__,
                           rel.c_str_utf8());
            flat ? list.AddDirectory(size_t{0}, rel, mtime) : list.AddDirectory(rel, mtime);
        } else {
            Logger::LogMsg(Logger::L_DEBUG, kLog,
                           "[DEBUG] event-db(%d): getFileList: AddFile '%s'\n", __LINE__,
                           rel.c_str_utf8());
            flat ? list.AddFile(size_t{0}, rel, mtime, size) : list.AddFile(rel, mtime, size);
        }
    }
    if (rc != SQLITE_DONE) {
        Logger::LogMsg(Logger::L_ERR, kLog, "[ERROR] event-db(%d): sqlite3_step: %s (%d)\n",
                       __LINE__, sqlite3_errmsg(m_db), rc);
        return -1;
    }
    return 0;
}

int FileEventDB::getFileList(FileList& list, const ustring& prefix) {
    std::lock_guard<std::mutex> lock(m_dbMutex);
    if (!m_db)
        return -1;
    ustring stripped = Strip(prefix);
    // Rows in path order, so that every directory row comes before the rows below it and
    // keeps its own time instead of being created implicitly with time 0.
    const char* sql =
        stripped.empty()
            ? "SELECT fileType, fileModTime, fileSize, path FROM eventinfo WHERE "
              "isExist = 1 ORDER BY path;"
            : "SELECT fileType, fileModTime, fileSize, path FROM eventinfo WHERE "
              "path >= ?2 AND path < ?3 AND path GLOB ?1 AND +isExist = 1 ORDER BY path;";
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(m_db, sql, -1, &raw, nullptr);
    UniqueStmt s(raw);
    if (rc != SQLITE_OK) {
        Logger::LogMsg(Logger::L_ERR, kLog, "[ERROR] event-db(%d): sqlite3_prepare_v2: [%d] %s\n",
                       __LINE__, rc, sqlite3_errmsg(m_db));
        return -1;
    }
    // The byte range lets the path index find the subtree; GLOB keeps the match exact.
    std::string below = SubtreeGlob(stripped);
    std::string lo = std::string(stripped.view()) + "/";
    std::string hi = std::string(stripped.view()) + "0";
    if (!stripped.empty()) {
        BindText(raw, 1, std::string_view(below));
        BindText(raw, 2, std::string_view(lo));
        BindText(raw, 3, std::string_view(hi));
    }
    return ListLocked(list, stripped, raw, false);
}

int FileEventDB::getFileListWithoutRecursive(FileList& list, const ustring& prefix) {
    return getFileListWithoutRecursive(list, prefix, UINT64_MAX);
}

// Direct children are selected by an exact byte range of the path ("dir/" up to "dir0",
// "0" following "/") and the absence of a further "/"; a LIKE pattern would also take
// other folders whose names differ in letter case or hold "_" or "%", and a rescan would
// then see their entries as missing here.
int FileEventDB::getFileListWithoutRecursive(FileList& list, const ustring& prefix,
                                             uint64_t sync_id) {
    std::lock_guard<std::mutex> lock(m_dbMutex);
    if (!m_db)
        return -1;
    ustring stripped = Strip(prefix);
    const char* sql = stripped.empty()
                          ? "SELECT fileType, fileModTime, fileSize, path FROM eventinfo WHERE "
                            "+isExist = 1 AND +syncID <= ?1 AND instr(path, '/') = 0;"
                          : "SELECT fileType, fileModTime, fileSize, path FROM eventinfo WHERE "
                            "+isExist = 1 AND +syncID <= ?1 AND path >= ?2 AND path < ?3 AND "
                            "instr(substr(path, length(?2) + 1), '/') = 0;";
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(m_db, sql, -1, &raw, nullptr);
    UniqueStmt s(raw);
    if (rc != SQLITE_OK) {
        Logger::LogMsg(Logger::L_ERR, kLog, "[ERROR] event-db(%d): sqlite3_prepare_v2: [%d] %s\n",
                       __LINE__, rc, sqlite3_errmsg(m_db));
        return -1;
    }
    // syncID is stored as a signed integer; the "no limit" case must compare above all.
    sqlite3_bind_int64(raw, 1, sync_id > INT64_MAX ? INT64_MAX : static_cast<int64_t>(sync_id));
    std::string lo = std::string(stripped.view()) + "/";
    std::string hi = std::string(stripped.view()) + "0";
    if (!stripped.empty()) {
        BindText(raw, 2, std::string_view(lo));
        BindText(raw, 3, std::string_view(hi));
    }
    return ListLocked(list, stripped, raw, true);
}

int FileEventDB::rmAllFolders() {
    std::lock_guard<std::mutex> lock(m_dbMutex);
    return ExecLocked("DELETE FROM eventinfo WHERE fileType = 1 OR path like '%/%';",
                      "[ERROR] event-db(%d): sqlite3_step: %s (%d)\n");
}

// The content hash comes from the server's change records: it is bound, never pasted.
int FileEventDB::PathByHashLocked(const char* sql, const ustring& hash, ustring& path) {
    if (!m_db)
        return -1;
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(m_db, sql, -1, &raw, nullptr);
    UniqueStmt s(raw);
    if (rc != SQLITE_OK) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] event-db(%d): getFilePathByHash failed : %s (%d).\n", __LINE__,
                       sqlite3_errmsg(m_db), rc);
        return -1;
    }
    rc = BindText(raw, 1, hash);
    if (rc != SQLITE_OK) {
        Logger::LogMsg(Logger::L_ERR, kLog, "[ERROR] event-db(%d): sqlite3_bind_text: [%d] %s\n",
                       __LINE__, rc, sqlite3_errmsg(m_db));
        return -1;
    }
    rc = sqlite3_step(raw);
    if (rc == SQLITE_ROW) {
        path = ColumnText(raw, 0);
        return 1;
    }
    if (rc == SQLITE_DONE)
        return 0;
    Logger::LogMsg(Logger::L_ERR, kLog, "[ERROR] event-db(%d): sqlite3_step: %s (%d)\n", __LINE__,
                   sqlite3_errmsg(m_db), rc);
    return -1;
}

int FileEventDB::getFilePathByHash(const ustring& hash, const ustring&, ustring& path) {
    std::lock_guard<std::mutex> lock(m_dbMutex);
    return PathByHashLocked(
        "SELECT path FROM eventinfo WHERE fileCheckSum = ?1 AND +isExist = 1 LIMIT 1;", hash, path);
}

int FileEventDB::getFilePathByHashFromRecycle(const ustring& hash, const ustring&, ustring& path) {
    std::lock_guard<std::mutex> lock(m_dbMutex);
    return PathByHashLocked("SELECT path FROM recycle_bin_table WHERE fileCheckSum = ?1 LIMIT 1;",
                            hash, path);
}

int FileEventDB::addFileToRecycleBin(const ustring& path, uint64_t size, const ustring& hash,
                                     const ustring& mac_hash) {
    std::lock_guard<std::mutex> lock(m_dbMutex);
    SqlText sql(sqlite3_mprintf(
        "INSERT INTO recycle_bin_table (path, fileSize, fileCheckSum, "
        "macHash, time) VALUES ('%q', %llu, '%q', '%q', %lu);",
        path.c_str_utf8(), U(size), hash.c_str_utf8(), mac_hash.c_str_utf8(), Now()));
    if (!sql) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] event-db(%d): FileEventDB: Failed to sqlite3_mprintf.\n", __LINE__);
        return -1;
    }
    return ExecLocked(sql.get(),
                      "[ERROR] event-db(%d): FileEventDB addFileToRecycleBin fail: %s (%d).\n");
}

int FileEventDB::dumpFileToRecycleBin(const ustring& path, const ustring& old_path) {
    std::lock_guard<std::mutex> lock(m_dbMutex);
    ustring old = Strip(old_path);
    SqlText sql(sqlite3_mprintf(
        "BEGIN TRANSACTION;INSERT INTO recycle_bin_table (path, fileSize, fileCheckSum, macHash, "
        "time) SELECT (%Q), fileSize, fileCheckSum, macHash, strftime('%%s','now') FROM eventinfo "
        "WHERE path = %Q;DELETE FROM eventinfo WHERE path = %Q;END TRANSACTION;",
        path.c_str_utf8(), old.c_str_utf8(), old.c_str_utf8()));
    if (!sql) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] event-db(%d): FileEventDB: Failed to sqlite3_mprintf.\n", __LINE__);
        return -1;
    }
    return ExecLocked(sql.get(),
                      "[ERROR] event-db(%d): FileEventDB dumpFileToRecycleBin fail: %s (%d).\n");
}

int FileEventDB::dumpDirToRecycleBin(const ustring& path, const ustring& old_path) {
    std::lock_guard<std::mutex> lock(m_dbMutex);
    ustring old = Strip(old_path);
    std::string below = SubtreeGlob(old);
    unsigned long now = Now();
    SqlText sql(sqlite3_mprintf(
        "BEGIN TRANSACTION;INSERT INTO recycle_bin_table (path, fileSize, fileCheckSum, macHash, "
        "time) VALUES (%Q, 0, '', '', %lu);INSERT INTO recycle_bin_table (path, fileSize, "
        "fileCheckSum, macHash, time) SELECT (%Q || substr(path, length(%Q)+1)), fileSize, "
        "fileCheckSum, macHash, %lu FROM eventinfo WHERE fileType = 0 AND (path GLOB %Q) ;DELETE "
        "FROM eventinfo WHERE (path = %Q OR path GLOB %Q);END TRANSACTION;",
        path.c_str_utf8(), now, path.c_str_utf8(), old.c_str_utf8(), now, below.c_str(),
        old.c_str_utf8(), below.c_str()));
    if (!sql) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] event-db(%d): FileEventDB: Failed to sqlite3_mprintf.\n", __LINE__);
        return -1;
    }
    return ExecLocked(sql.get(),
                      "[ERROR] event-db(%d): FileEventDB dumpDirToRecycleBin fail: %s (%d).\n");
}

int FileEventDB::rmRecycleByPath(const ustring& path) {
    std::lock_guard<std::mutex> lock(m_dbMutex);
    SqlText sql(
        sqlite3_mprintf("DELETE FROM recycle_bin_table WHERE path = '%q';", path.c_str_utf8()));
    if (!sql) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] event-db(%d): FilterDB: Failed to sqlite3_mprintf.\n", __LINE__);
        return -1;
    }
    Logger::LogMsg(Logger::L_DEBUG, kLog, "[DEBUG] event-db(%d): rmRecycleByPath sql : %s\n",
                   __LINE__, sql.get());
    return ExecLocked(sql.get(), "[ERROR] event-db(%d): FilterDB rmRecycleByPath fail: %s (%d).\n");
}

int FileEventDB::resetRecycleBin() {
    std::lock_guard<std::mutex> lock(m_dbMutex);
    return ExecLocked("DELETE FROM recycle_bin_table;",
                      "[ERROR] event-db(%d): FileEventDB resetRecycleBin fail: %s (%d).\n");
}

int FileEventDB::getOldestRecyleTime(uint32_t& t) {
    std::lock_guard<std::mutex> lock(m_dbMutex);
    if (!m_db)
        return -1;
    sqlite3_stmt* raw = nullptr;
    int rc =
        sqlite3_prepare_v2(m_db, "SELECT MIN(time) FROM recycle_bin_table;", -1, &raw, nullptr);
    UniqueStmt s(raw);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(raw);
    if (rc != SQLITE_ROW) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] event-db(%d): rotateRecycleBin failed : %s (%d).\n", __LINE__,
                       sqlite3_errmsg(m_db), rc);
        return -1;
    }
    t = static_cast<uint32_t>(sqlite3_column_int64(raw, 0));  // NULL (empty table) reads as 0
    return 0;
}

int FileEventDB::getRotateList(uint32_t time_limit, std::set<ustring>& paths) {
    std::lock_guard<std::mutex> lock(m_dbMutex);
    if (!m_db)
        return -1;
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(
        m_db, "SELECT path FROM recycle_bin_table WHERE path NOT LIKE '/%/%' AND time <= ?1;", -1,
        &raw, nullptr);
    UniqueStmt s(raw);
    if (rc != SQLITE_OK) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] event-db(%d): rotateRecycleBin failed : %s (%d).\n", __LINE__,
                       sqlite3_errmsg(m_db), rc);
        return -1;
    }
    sqlite3_bind_int64(raw, 1, time_limit);
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW)
        paths.insert(ColumnText(raw, 0));
    if (rc != SQLITE_DONE) {
        Logger::LogMsg(Logger::L_ERR, kLog, "[ERROR] event-db(%d): sqlite3_step: %s (%d)\n",
                       __LINE__, sqlite3_errmsg(m_db), rc);
        return -1;
    }
    return 0;
}

int FileEventDB::rmRotateRecords(uint32_t time_limit) {
    std::lock_guard<std::mutex> lock(m_dbMutex);
    SqlText sql(sqlite3_mprintf("DELETE FROM recycle_bin_table WHERE time <= %lu;",
                                static_cast<unsigned long>(time_limit)));
    if (!sql)
        return -1;
    return ExecLocked(sql.get(),
                      "[ERROR] event-db(%d): FileEventDB : rmRotateRecords fail: %s (%d).\n");
}
