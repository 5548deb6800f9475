/*
 * Keeps a SQLite file of per-session filter rules, selective-sync size rules, resume conditions,
 * filtered local events and config values, behind one process-wide FilterDB object. initialize
 * opens the file through OpenStore with kSchema and must succeed before any operation does work;
 * before that, and after destroy, the data operations return -1. Each public operation takes
 * m_db_mutex and then uses a Locked helper that fetches a statement from the m_stmts cache, binds
 * its values with BindAll and steps it. StmtReset resets the statement on scope exit, so the next
 * caller finds it ready. Writes turn SQLITE_DONE into 0 and log any other code, and readers return
 * rows through out-parameters.
 */
#include "store/filter_db.h"

#include <string>

#include "base/logger.h"

namespace {

const ustring kLog("filter_db_debug");

// Run as one script when the store is opened. WAL lets readers go on during a write, and the
// CREATE statements sit inside one transaction. IF NOT EXISTS makes reopening an existing file
// harmless. The ON CONFLICT IGNORE primary keys let a repeated rule insert succeed without adding
// a row.
const char kSchema[] =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "BEGIN;"
    "CREATE TABLE IF NOT EXISTS config_table (key VARCHAR PRIMARY KEY ON CONFLICT IGNORE, "
    "value VARCHAR NOT NULL);"
    "CREATE TABLE IF NOT EXISTS filter_table (sess_id INTEGER NOT NULL, sync_id INTEGER NOT "
    "NULL, filter_type INTEGER NOT NULL, filter_desc TEXT NOT NULL, "
    "PRIMARY KEY (sess_id, filter_type, filter_desc) ON CONFLICT IGNORE);"
    "CREATE TABLE IF NOT EXISTS filter_range_table (sess_id INTEGER NOT NULL, sync_id INTEGER "
    "NOT NULL, filter_type INTEGER NOT NULL, filter_desc TEXT NOT NULL, "
    "PRIMARY KEY (sess_id, filter_type, filter_desc) ON CONFLICT IGNORE);"
    "CREATE TABLE IF NOT EXISTS filter_resume_table (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "sess_id INTEGER NOT NULL, sync_id INTEGER NOT NULL, filter_type INTEGER NOT NULL, "
    "filter_desc TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS filtered_local_event_table (sess_id INTEGER NOT NULL, "
    "file_type INTEGER NOT NULL, is_exist INTEGER NOT NULL, path TEXT NOT NULL, sync_id "
    "NUMERIC NOT NULL, file_size NUMERIC NOT NULL, file_mod_time NUMERIC NOT NULL, "
    "file_checksum TEXT NOT NULL, base_name TEXT NOT NULL, win_hash TEXT DEFAULT NULL, "
    "mac_hash TEXT DEFAULT NULL, linux_hash TEXT DEFAULT NULL, kest_hash TEXT DEFAULT NULL, "
    "inode INTEGER, filtered_type NUMERIC NOT NULL, PRIMARY KEY (sess_id, path));"
    "CREATE INDEX IF NOT EXISTS filter_table_sess_id_idx ON filter_table(sess_id);"
    "CREATE INDEX IF NOT EXISTS filter_table_type_idx ON filter_table(filter_type);"
    "CREATE INDEX IF NOT EXISTS filter_table_desc_idx ON filter_table(filter_desc);"
    "CREATE INDEX IF NOT EXISTS filter_range_table_sess_id_idx ON filter_range_table(sess_id);"
    "CREATE INDEX IF NOT EXISTS filter_range_table_type_idx ON filter_range_table(filter_type);"
    "CREATE INDEX IF NOT EXISTS filter_range_table_desc_idx ON filter_range_table(filter_desc);"
    "CREATE INDEX IF NOT EXISTS filter_resume_table_sess_id_idx ON "
    "filter_resume_table(sess_id);"
    "CREATE INDEX IF NOT EXISTS filtered_local_event_table_sess_id_idx ON "
    "filtered_local_event_table(sess_id);"
    "CREATE INDEX IF NOT EXISTS filtered_local_event_table_path_idx ON "
    "filtered_local_event_table(path);"
    "CREATE INDEX IF NOT EXISTS filtered_local_event_table_filtered_type_idx ON "
    "filtered_local_event_table(filtered_type);"
    "CREATE INDEX IF NOT EXISTS filtered_local_event_table_file_size_idx ON "
    "filtered_local_event_table(file_size);"
    "CREATE INDEX IF NOT EXISTS filtered_local_event_table_base_name_idx ON "
    "filtered_local_event_table(base_name);"
    "COMMIT;";

// The format of the tables above; OpenStore keeps it in config_table.
constexpr int kSchemaVersion = 1;

// The statements, prepared once per connection (the cache keys them by address).
const char kSetFilter[] =
    "INSERT INTO filter_table  (sess_id, sync_id, filter_type, filter_desc) VALUES (?, ?, ?, ?)";
// Matches one rule exactly. Deleting a rule that is not there still returns 0, because the step
// ends in SQLITE_DONE.
const char kRmFilter[] =
    "DELETE FROM filter_table WHERE (sess_id = ? AND filter_type = ? AND filter_desc = ?)";
// Size rules keep the size as decimal text in filter_desc.
const char kSetSizeFilter[] =
    "INSERT INTO filter_range_table  (sess_id, sync_id, filter_type, filter_desc) "
    "VALUES (?, ?, ?, ?)";
const char kUpdateSizeFilter[] =
    "UPDATE filter_range_table SET filter_desc = ? WHERE sess_id = ? AND filter_type = ? AND "
    "filter_desc = ?";
const char kRmSizeFilter[] =
    "DELETE FROM filter_range_table WHERE sess_id = ? AND filter_type = ? AND filter_desc = ?;";
// getSizeFilter reads only the first row this returns.
const char kGetSizeFilter[] =
    "SELECT filter_desc, sync_id FROM filter_range_table WHERE sess_id = ? AND filter_type = ?;";
const char kSetResume[] =
    "INSERT INTO filter_resume_table (sess_id, sync_id, filter_type, filter_desc) "
    "VALUES (?, ?, ?, ?);";
// With no ORDER BY, which pending condition comes back is left to SQLite.
const char kGetResume[] =
    "SELECT id, sess_id, sync_id, filter_type, filter_desc FROM filter_resume_table LIMIT 1;";
// ORDER BY id gives insertion order, since AUTOINCREMENT ids only grow.
const char kResumesOfSession[] =
    "SELECT id, sync_id, filter_type, filter_desc FROM filter_resume_table WHERE sess_id = ? "
    "ORDER BY id;";
const char kUpdateResume[] = "UPDATE filter_resume_table SET sync_id = ? WHERE id = ?;";
const char kRmResume[] = "DELETE FROM filter_resume_table WHERE id = ?;";
// The (sess_id, path) primary key makes a second event for the same path replace the first.
// sync_id comes before path here, unlike the table, and setLocalFilteredEvent binds in this order.
const char kSetLocalEvent[] =
    "INSERT OR REPLACE INTO filtered_local_event_table  (sess_id, file_type, is_exist, "
    "sync_id, path, file_size, file_mod_time, file_checksum, base_name, win_hash, mac_hash, "
    "linux_hash, kest_hash, inode, filtered_type) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?)";
// Local event columns as ReadLocalEvent expects them, after the path in the dump.
const char kGetLocalEvent[] =
    "SELECT file_type, sync_id, file_size, file_mod_time, file_checksum, base_name, win_hash, "
    "mac_hash, linux_hash, kest_hash, inode, filtered_type, is_exist FROM "
    "filtered_local_event_table WHERE sess_id = ? AND path = ?;";
// Path first, then the same columns as kGetLocalEvent, so dumpLocalFilteredEvent reads the rest
// from index 1.
const char kDumpLocalEvents[] =
    "SELECT path, file_type, sync_id, file_size, file_mod_time, file_checksum, base_name, "
    "win_hash, mac_hash, linux_hash, kest_hash, inode, filtered_type, is_exist FROM "
    "filtered_local_event_table WHERE sess_id = ?;";
const char kRmLocalEvents[] =
    "DELETE FROM filtered_local_event_table WHERE sess_id = ? AND (path = ? OR path GLOB ?);";
const char kCleanLocalEvents[] = "DELETE FROM filtered_local_event_table WHERE sess_id = ?;";
// Read once by MayHaveLocalEventsLocked to seed its session cache.
const char kLocalEventSessions[] = "SELECT DISTINCT sess_id FROM filtered_local_event_table;";
// The statement's OR REPLACE overrides the table's ON CONFLICT IGNORE on key, so setting a key
// twice keeps the newer value.
const char kSetConfig[] = "INSERT OR REPLACE INTO config_table  (key, value) VALUES(?, ?);";
// checkEventOverflow reads a missing row as overflow.
const char kGetOverflow[] = "SELECT value FROM config_table WHERE key = 'event_overflow';";
// Both halves use ?1, so one bound session id serves the fixed rules and the size rules alike.
const char kSessionRules[] =
    "SELECT filter_type, sync_id, filter_desc FROM filter_table WHERE sess_id = ?1  UNION ALL "
    "SELECT filter_type, sync_id, filter_desc FROM filter_range_table WHERE sess_id = ?1;";

// The failure line of most operations: "%d" line, "%s" operation, "%s" message, "%d" code.
const char kOpFailed[] = "[ERROR] filter-db(%d): FilterDB %s fail: %s (%d).\n";
// For failed reader steps. Takes line, message and code, with no operation name.
const char kStepFailed[] = "[ERROR] filter-db(%d): sqlite3_step: %s (%d)\n";

}  // namespace

// A function-local static is built on the first call, and C++ makes that construction thread-safe.
// All callers share its one connection and mutex.
FilterDB& FilterDB::getInstance() {
    static FilterDB instance;
    return instance;
}

// Closes without logging: the singleton is destroyed at exit, possibly after the logger.
FilterDB::~FilterDB() {
    std::lock_guard<std::mutex> lock(m_db_mutex);
    // The statements are finalized through the cache before closing, because sqlite3_close refuses
    // a connection that still has unfinalized statements.
    m_stmts.Clear();
    if (m_db)
        sqlite3_close(m_db);
    m_db = nullptr;
}

int FilterDB::initialize(const ustring& path) {
    std::lock_guard<std::mutex> lock(m_db_mutex);
    // A second call, even with another path, keeps the open file and its remembered path and
    // reports success.
    if (m_db) {
        Logger::LogMsg(Logger::L_INFO, kLog,
                       "[INFO] filter-db(%d): FilterDB has been initialized (no-op)\n", __LINE__);
        return 0;
    }
    StoreOpenResult open =
        OpenStore(path.c_str_utf8(), StoreSchema{kSchema, kSchemaVersion}, kStoreBusyTimeoutMs);
    if (open.failed == StoreOpenResult::kOpen) {
        Logger::LogMsg(
            Logger::L_ERR, kLog,
            "[ERROR] filter-db(%d): FilterDB: Failed to open database at '%s'. [%d] %s\n", __LINE__,
            path.c_str_utf8(), open.rc, open.error.c_str());
        return -1;
    }
    // Open and schema failures differ only in the log line. Both return -1 with m_db still null,
    // so later calls return -1 too.
    if (open.failed != StoreOpenResult::kOk) {
        Logger::LogMsg(
            Logger::L_ERR, kLog,
            "[ERROR] filter-db(%d): FilterDB: Failed to initialize database at '%s'. [%d] %s\n",
            __LINE__, path.c_str_utf8(), open.rc, open.error.c_str());
        return -1;
    }
    sqlite3* db = open.db;
    // m_db is set only after OpenStore has applied the schema.
    m_db = db;
    m_filter_db_path = path;
    Logger::LogMsg(Logger::L_INFO, kLog,
                   "[INFO] filter-db(%d): FilterDB has been initialized with location '%s'\n",
                   __LINE__, path.c_str_utf8());
    return 0;
}

void FilterDB::destroy() {
    std::lock_guard<std::mutex> lock(m_db_mutex);
    if (!m_db) {
        Logger::LogMsg(Logger::L_INFO, kLog,
                       "[INFO] filter-db(%d): FilterDB has been deinitialzed (no-op)\n", __LINE__);
        return;
    }
    // The cache is cleared first because its statements belong to this connection; a later
    // initialize prepares them anew.
    m_stmts.Clear();
    sqlite3_close(m_db);
    m_db = nullptr;
    m_filter_db_path.clear();
    // Another file may be opened next.
    m_local_event_sessions.clear();
    m_local_event_sessions_known = false;
    Logger::LogMsg(Logger::L_INFO, kLog, "[INFO] filter-db(%d): FilterDB has been deinitialzed\n",
                   __LINE__);
}

template <typename... T>
int FilterDB::WriteLocked(const char* op, const char* sql, const T&... values) {
    // The default failure line, which names `op`.
    return WriteWithLineLocked(kOpFailed, op, sql, values...);
}

template <typename... T>
int FilterDB::WriteWithLineLocked(const char* fail_format, const char* op, const char* sql,
                                  const T&... values) {
    // Caller must hold m_db_mutex. A null statement means preparing failed, so its error code goes
    // straight to the failure path with no bind or step.
    if (!m_db)
        return -1;
    sqlite3_stmt* s = m_stmts.Get(m_db, sql);
    StmtReset reset(s);
    int rc = s ? BindAll(s, values...) : sqlite3_errcode(m_db);
    if (rc == SQLITE_OK) {
        // Checked first so the expanded SQL text is only built when debug logging is on.
        if (Logger::IsEnabled(Logger::L_DEBUG, kLog)) {
            Logger::LogMsg(Logger::L_DEBUG, kLog, "[DEBUG] filter-db(%d): %s sql : %s\n", __LINE__,
                           op, ExpandedSql(s).c_str());
        }
        rc = sqlite3_step(s);
        // A write yields no rows, so only SQLITE_DONE is success; SQLITE_ROW or any error code
        // counts as failure.
        rc = rc == SQLITE_DONE ? SQLITE_OK : rc;
    }
    if (rc != SQLITE_OK) {
        // Formats are told apart by address. kOpFailed takes the operation name, while a caller's
        // own format, as in setConfigItem, takes only message and code.
        if (fail_format == kOpFailed) {
            Logger::LogMsg(Logger::L_ERR, kLog, kOpFailed, __LINE__, op, sqlite3_errmsg(m_db), rc);
        } else {
            Logger::LogMsg(Logger::L_ERR, kLog, fail_format, __LINE__, sqlite3_errmsg(m_db), rc);
        }
        return -1;
    }
    return 0;
}

// Caller holds the mutex. Returns the cached statement unbound, and the caller binds it and wraps
// it in StmtReset. Returns null when closed (not logged) or when preparing fails (logged).
sqlite3_stmt* FilterDB::ReadLocked(const char* op, const char* sql) {
    if (!m_db)
        return nullptr;
    sqlite3_stmt* s = m_stmts.Get(m_db, sql);
    if (!s) {
        Logger::LogMsg(Logger::L_ERR, kLog, kOpFailed, __LINE__, op, sqlite3_errmsg(m_db),
                       sqlite3_errcode(m_db));
    }
    return s;
}

// A rule already stored for the same session, type and description is ignored by the table's
// conflict clause and still returns 0. Its stored sync_id stays the old one.
int FilterDB::setFilter(uint64_t sess_id, uint64_t sync_id, int filter_type, const ustring& desc) {
    std::lock_guard<std::mutex> lock(m_db_mutex);
    return WriteLocked("setFilter", kSetFilter, sess_id, sync_id, filter_type, desc);
}

int FilterDB::rmFilter(uint64_t sess_id, int filter_type, const ustring& desc) {
    std::lock_guard<std::mutex> lock(m_db_mutex);
    return WriteLocked("rmFilter", kRmFilter, sess_id, filter_type, desc);
}

// Always typed FILTER_SELECTIVE_SIZE. For example, a size of 1048576 is stored as the text
// "1048576".
int FilterDB::setSizeFilter(uint64_t sess_id, uint64_t sync_id, uint64_t size) {
    std::lock_guard<std::mutex> lock(m_db_mutex);
    return WriteLocked("setSizeFilter", kSetSizeFilter, sess_id, sync_id, FILTER_SELECTIVE_SIZE,
                       std::to_string(size));
}

int FilterDB::updateSizeFilter(uint64_t sess_id, uint64_t old_size, uint64_t new_size) {
    std::lock_guard<std::mutex> lock(m_db_mutex);
    // Bound in placeholder order: new text, session, type, old text. For sizes 100 to 200, the row
    // whose filter_desc is "100" becomes "200". No matching row still returns 0.
    return WriteLocked("updateSizeFilter", kUpdateSizeFilter, std::to_string(new_size), sess_id,
                       FILTER_SELECTIVE_SIZE, std::to_string(old_size));
}

int FilterDB::rmSizeFilter(uint64_t sess_id, uint64_t size) {
    std::lock_guard<std::mutex> lock(m_db_mutex);
    return WriteLocked("rmSizeFilter", kRmSizeFilter, sess_id, FILTER_SELECTIVE_SIZE,
                       std::to_string(size));
}

int FilterDB::getSizeFilter(uint64_t sess_id, FilterInfo& out) {
    std::lock_guard<std::mutex> lock(m_db_mutex);
    // out is emptied first, so having no size rule also returns 0, with an empty filter_desc and a
    // zero sync_id.
    out = FilterInfo();
    sqlite3_stmt* s = ReadLocked("getSizeFilter", kGetSizeFilter);
    if (!s)
        return -1;
    StmtReset reset(s);
    BindAll(s, sess_id, FILTER_SELECTIVE_SIZE);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
        out.filter_desc = ColumnText(s, 0);
        out.sync_id = ColumnU64(s, 1);
        return 0;
    }
    if (rc == SQLITE_DONE)
        return 0;
    Logger::LogMsg(Logger::L_ERR, kLog, kStepFailed, __LINE__, sqlite3_errmsg(m_db), rc);
    return -1;
}

// The rowid is read under the same lock right after the insert, so it is this insert's
// AUTOINCREMENT id, the id that updateResumeSyncId and rmResumeCondition take. On failure `id` is
// left untouched.
int FilterDB::setResumeCondition(const ResumeCondition& c, uint64_t& id) {
    std::lock_guard<std::mutex> lock(m_db_mutex);
    int rc = WriteLocked("setResumeCondition", kSetResume, c.sess_id, c.sync_id, c.filter_type,
                         c.filter_desc);
    if (rc != 0)
        return rc;
    id = static_cast<uint64_t>(sqlite3_last_insert_rowid(m_db));
    return 0;
}

// Returns 1 with id and c filled, 0 when the table is empty (outputs untouched), and -1 on error.
int FilterDB::getResumeCondition(uint64_t& id, ResumeCondition& c) {
    std::lock_guard<std::mutex> lock(m_db_mutex);
    sqlite3_stmt* s = ReadLocked("getResumeCondition", kGetResume);
    if (!s)
        return -1;
    StmtReset reset(s);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE)
        return 0;
    if (rc != SQLITE_ROW) {
        Logger::LogMsg(Logger::L_ERR, kLog, kStepFailed, __LINE__, sqlite3_errmsg(m_db), rc);
        return -1;
    }
    id = ColumnU64(s, 0);
    c.sess_id = ColumnU64(s, 1);
    c.sync_id = ColumnU64(s, 2);
    c.filter_type = sqlite3_column_int(s, 3);
    c.filter_desc = ColumnText(s, 4);
    return 1;
}

// Appends to `out` without clearing it. On a step error, the rows read so far stay appended and -1
// is returned.
int FilterDB::getResumeConditionsBySession(uint64_t sess_id,
                                           std::vector<std::pair<uint64_t, ResumeCondition>>& out) {
    std::lock_guard<std::mutex> lock(m_db_mutex);
    sqlite3_stmt* s = ReadLocked("getResumeConditionsBySession", kResumesOfSession);
    if (!s)
        return -1;
    StmtReset reset(s);
    BindAll(s, sess_id);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        ResumeCondition c;
        c.sess_id = sess_id;
        c.sync_id = ColumnU64(s, 1);
        c.filter_type = sqlite3_column_int(s, 2);
        c.filter_desc = ColumnText(s, 3);
        out.emplace_back(ColumnU64(s, 0), c);
    }
    if (rc != SQLITE_DONE) {
        Logger::LogMsg(Logger::L_ERR, kLog, kStepFailed, __LINE__, sqlite3_errmsg(m_db), rc);
        return -1;
    }
    return 0;
}

// An id with no row is not an error: nothing changes and 0 is returned, as with rmResumeCondition.
int FilterDB::updateResumeSyncId(uint64_t id, uint64_t sync_id) {
    std::lock_guard<std::mutex> lock(m_db_mutex);
    return WriteLocked("updateResumeSyncId", kUpdateResume, sync_id, id);
}

int FilterDB::rmResumeCondition(uint64_t id) {
    std::lock_guard<std::mutex> lock(m_db_mutex);
    return WriteLocked("rmResumeCondition", kRmResume, id);
}

int FilterDB::setLocalFilteredEvent(const FilterLocalEvent& e) {
    std::lock_guard<std::mutex> lock(m_db_mutex);
    // Noted before the write: a failed write leaves at worst a needless delete later.
    m_local_event_sessions.insert(e.sess_id);
    return WriteLocked("setLocalFilteredEvent", kSetLocalEvent, e.sess_id, e.file_type, e.is_exist,
                       e.sync_id, e.path, e.file_size, e.file_mod_time, e.file_checksum,
                       e.base_name, e.win_hash, e.mac_hash, e.linux_hash, e.kest_hash, e.inode,
                       e.filtered_type);
}

// Columns from `first`: file_type, sync_id, file_size, file_mod_time, file_checksum,
// base_name, win_hash, mac_hash, linux_hash, kest_hash, inode, filtered_type, is_exist.
int FilterDB::ReadLocalEvent(sqlite3_stmt* s, int first, FilterLocalEvent& e) {
    e.file_type = sqlite3_column_int(s, first);
    e.sync_id = ColumnU64(s, first + 1);
    e.file_size = ColumnU64(s, first + 2);
    // The stored integer is narrowed to 32 bits, keeping its low 32 bits.
    e.file_mod_time = static_cast<uint32_t>(sqlite3_column_int64(s, first + 3));
    e.file_checksum = ColumnText(s, first + 4);
    e.base_name = ColumnText(s, first + 5);
    e.win_hash = ColumnText(s, first + 6);
    e.mac_hash = ColumnText(s, first + 7);
    e.linux_hash = ColumnText(s, first + 8);
    e.kest_hash = ColumnText(s, first + 9);
    e.inode = ColumnU64(s, first + 10);
    e.filtered_type = sqlite3_column_int(s, first + 11);
    e.is_exist = sqlite3_column_int(s, first + 12);
    return 0;
}

// sess_id and path are copied from the arguments, not from the row. Returns 1 found, 0 none, -1
// error.
int FilterDB::getLocalFilteredEventByPath(uint64_t sess_id, const ustring& path,
                                          FilterLocalEvent& e) {
    std::lock_guard<std::mutex> lock(m_db_mutex);
    sqlite3_stmt* s = ReadLocked("getLocalFilteredEventByPath", kGetLocalEvent);
    if (!s)
        return -1;
    StmtReset reset(s);
    BindAll(s, sess_id, path);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE)
        return 0;
    if (rc != SQLITE_ROW) {
        Logger::LogMsg(Logger::L_ERR, kLog, kStepFailed, __LINE__, sqlite3_errmsg(m_db), rc);
        return -1;
    }
    e.sess_id = sess_id;
    e.path = path;
    ReadLocalEvent(s, 0, e);
    return 1;
}

// Adds to `out` without clearing it. Whether two rows become one element is decided by
// FilterLocalEvent's ordering.
int FilterDB::dumpLocalFilteredEvent(uint64_t sess_id, std::set<FilterLocalEvent>& out) {
    std::lock_guard<std::mutex> lock(m_db_mutex);
    sqlite3_stmt* s = ReadLocked("dumpLocalFilteredEvent", kDumpLocalEvents);
    if (!s)
        return -1;
    StmtReset reset(s);
    BindAll(s, sess_id);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        FilterLocalEvent e;
        e.sess_id = sess_id;
        e.path = ColumnText(s, 0);
        ReadLocalEvent(s, 1, e);
        out.insert(e);
    }
    if (rc != SQLITE_DONE) {
        Logger::LogMsg(Logger::L_ERR, kLog, kStepFailed, __LINE__, sqlite3_errmsg(m_db), rc);
        return -1;
    }
    return 0;
}

// Caller holds the mutex. The first call loads every session id that has stored events, and
// afterwards setLocalFilteredEvent adds new ids. Nothing removes ids, so the set may name sessions
// with no rows left. On a read error it answers true, so the delete runs.
bool FilterDB::MayHaveLocalEventsLocked(uint64_t sess_id) {
    if (!m_local_event_sessions_known) {
        sqlite3_stmt* s = ReadLocked("rmLocalFilteredEventByPath", kLocalEventSessions);
        if (!s)
            return true;  // unknown: the delete decides
        StmtReset reset(s);
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW)
            m_local_event_sessions.insert(ColumnU64(s, 0));
        if (rc != SQLITE_DONE) {
            Logger::LogMsg(Logger::L_ERR, kLog, kStepFailed, __LINE__, sqlite3_errmsg(m_db), rc);
            return true;
        }
        // Marked known only after a complete read, so a failed read is tried again on the next
        // call.
        m_local_event_sessions_known = true;
    }
    return m_local_event_sessions.count(sess_id) != 0;
}

int FilterDB::rmLocalFilteredEventByPath(uint64_t sess_id, const ustring& path) {
    // With no database open the shortcut is skipped and WriteLocked returns -1. A skipped delete
    // returns 0, like a delete that found nothing.
    std::lock_guard<std::mutex> lock(m_db_mutex);
    // A delete that finds nothing still takes the write lock and, its GLOB operand being bound,
    // compiles its statement anew; most sessions never store a suppressed event.
    if (m_db && !MayHaveLocalEventsLocked(sess_id))
        return 0;
    // The subtree pattern quotes GLOB metacharacters so a folder named "a[1]" matches itself.
    return WriteLocked("rmLocalFilteredEventByPath", kRmLocalEvents, sess_id, path,
                       GlobLiteral(path.view()) + "/*");
}

// Leaves sess_id in the session cache, so a later rmLocalFilteredEventByPath for it runs a delete
// that finds nothing.
int FilterDB::cleanLocalFilteredEventBySession(uint64_t sess_id) {
    std::lock_guard<std::mutex> lock(m_db_mutex);
    return WriteLocked("cleanLocalFilteredEventBySession", kCleanLocalEvents, sess_id);
}

int FilterDB::setConfigItem(const ustring& key, const ustring& value) {
    std::lock_guard<std::mutex> lock(m_db_mutex);
    // Its own failure line omits the operation name.
    return WriteWithLineLocked("[ERROR] filter-db(%d): setConfigItem fail: %s (%d).\n",
                               "setConfigItem", kSetConfig, key, value);
}

// stat receives the stored value read as an integer. The result is 0 whenever stat was set.
int FilterDB::checkEventOverflow(int& stat) {
    std::lock_guard<std::mutex> lock(m_db_mutex);
    sqlite3_stmt* s = ReadLocked("checkEventOverflow", kGetOverflow);
    if (!s)
        return -1;
    StmtReset reset(s);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
        stat = sqlite3_column_int(s, 0);
        return 0;
    }
    if (rc == SQLITE_DONE) {
        stat = E_OVERFLOW;  // never recorded: assume events were lost
        return 0;
    }
    Logger::LogMsg(Logger::L_ERR, kLog, kStepFailed, __LINE__, sqlite3_errmsg(m_db), rc);
    return -1;
}

// Adds the session's rules to `out` without clearing it. Extension, prefix and name rules go into
// sets. black_size holds one value, so with several size rows the last one returned wins. Rows of
// any other type are logged and skipped, and the call still returns 0.
int FilterDB::ConvertFilterDBToSelectiveSyncInfo(uint64_t sess_id, SelectiveSyncInfo& out) {
    std::lock_guard<std::mutex> lock(m_db_mutex);
    if (!m_db)
        return -1;
    // Fetched straight from the cache rather than through ReadLocked, so the failure is logged
    // with this method's own message.
    sqlite3_stmt* s = m_stmts.Get(m_db, kSessionRules);
    if (!s) {
        Logger::LogMsg(
            Logger::L_ERR, kLog,
            "[ERROR] filter-db(%d): ConvertFilterDBToSelectiveSyncInfo failed1 : %s (%d).\n",
            __LINE__, sqlite3_errmsg(m_db), sqlite3_errcode(m_db));
        return -1;
    }
    StmtReset reset(s);
    BindAll(s, sess_id);
    if (Logger::IsEnabled(Logger::L_DEBUG, kLog)) {
        Logger::LogMsg(Logger::L_DEBUG, kLog,
                       "[DEBUG] filter-db(%d): ConvertFilterDBToSelectiveSyncInfo sql : %s\n",
                       __LINE__, ExpandedSql(s).c_str());
    }
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        long long type = sqlite3_column_int64(s, 0);
        FilterInfo info;
        info.sync_id = ColumnU64(s, 1);
        info.filter_desc = ColumnText(s, 2);
        switch (type) {
            case FILTER_SELECTIVE_EXT:
                out.black_ext.insert(info);
                break;
            case FILTER_SELECTIVE_PREFIX:
                out.black_prefix.insert(info);
                break;
            case FILTER_SELECTIVE_NAME:
                out.black_name.insert(info);
                break;
            case FILTER_SELECTIVE_SIZE:
                out.black_size = info;
                break;
            default:
                Logger::LogMsg(Logger::L_ERR, kLog,
                               "[ERROR] filter-db(%d): Unknow filter_type: %llu\n", __LINE__,
                               static_cast<unsigned long long>(type));
                break;
        }
    }
    if (rc != SQLITE_DONE) {
        Logger::LogMsg(Logger::L_ERR, kLog, kStepFailed, __LINE__, sqlite3_errmsg(m_db), rc);
        return -1;
    }
    return 0;
}
