#include "store/filter_db.h"

#include <cinttypes>
#include <cstdlib>

#include "base/logger.h"
#include "store/sqlite_util.h"

namespace {

const ustring kLog("filter_db_debug");

constexpr int kBusyTimeoutMs = 300000;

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
    "INSERT or IGNORE into config_table values ('version', 1);"
    "COMMIT;";

unsigned long long U(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

}  // namespace

FilterDB& FilterDB::getInstance() {
    static FilterDB instance;
    return instance;
}

// Closes without logging: the singleton is destroyed at exit, possibly after the logger.
FilterDB::~FilterDB() {
    std::lock_guard<std::mutex> lock(m_db_mutex);
    if (m_db)
        sqlite3_close(m_db);
    m_db = nullptr;
}

int FilterDB::initialize(const ustring& path) {
    std::lock_guard<std::mutex> lock(m_db_mutex);
    if (m_db) {
        Logger::LogMsg(Logger::L_INFO, kLog,
                       "[INFO] filter-db(%d): FilterDB has been initialized (no-op)\n", __LINE__);
        return 0;
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open(path.c_str_utf8(), &db);
    if (rc != SQLITE_OK) {
        Logger::LogMsg(
            Logger::L_ERR, kLog,
            "[ERROR] filter-db(%d): FilterDB: Failed to open database at '%s'. [%d] %s\n", __LINE__,
            path.c_str_utf8(), rc, db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        return -1;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    char* err = nullptr;
    rc = sqlite3_exec(db, kSchema, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        Logger::LogMsg(
            Logger::L_ERR, kLog,
            "[ERROR] filter-db(%d): FilterDB: Failed to initialize database at '%s'. [%d] %s\n",
            __LINE__, path.c_str_utf8(), rc, err ? err : sqlite3_errmsg(db));
        sqlite3_free(err);
        sqlite3_close(db);
        return -1;
    }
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
    sqlite3_close(m_db);
    m_db = nullptr;
    m_filter_db_path.clear();
    Logger::LogMsg(Logger::L_INFO, kLog, "[INFO] filter-db(%d): FilterDB has been deinitialzed\n",
                   __LINE__);
}

int FilterDB::ExecWrite(const char* op, char* raw_sql) {
    SqlText sql(raw_sql);
    if (!sql) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] filter-db(%d): FilterDB: Failed to sqlite3_mprintf.\n", __LINE__);
        return -1;
    }
    if (!m_db)
        return -1;
    Logger::LogMsg(Logger::L_DEBUG, kLog, "[DEBUG] filter-db(%d): %s sql : %s\n", __LINE__, op,
                   sql.get());
    char* err = nullptr;
    int rc = sqlite3_exec(m_db, sql.get(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        Logger::LogMsg(Logger::L_ERR, kLog, "[ERROR] filter-db(%d): FilterDB %s fail: %s (%d).\n",
                       __LINE__, op, err ? err : sqlite3_errmsg(m_db), rc);
        sqlite3_free(err);
        return -1;
    }
    return 0;
}

int FilterDB::setFilter(uint64_t sess_id, uint64_t sync_id, int filter_type, const ustring& desc) {
    std::lock_guard<std::mutex> lock(m_db_mutex);
    return ExecWrite("setFilter",
                     sqlite3_mprintf("INSERT INTO filter_table  (sess_id, sync_id, filter_type, "
                                     "filter_desc) VALUES (%llu, %llu, %d, %Q)",
                                     U(sess_id), U(sync_id), filter_type, desc.c_str_utf8()));
}

int FilterDB::rmFilter(uint64_t sess_id, int filter_type, const ustring& desc) {
    std::lock_guard<std::mutex> lock(m_db_mutex);
    return ExecWrite("rmFilter", sqlite3_mprintf("DELETE FROM filter_table WHERE (sess_id = %llu "
                                                 "AND filter_type = %d AND filter_desc = %Q)",
                                                 U(sess_id), filter_type, desc.c_str_utf8()));
}

int FilterDB::setSizeFilter(uint64_t sess_id, uint64_t sync_id, uint64_t size) {
    std::lock_guard<std::mutex> lock(m_db_mutex);
    return ExecWrite("setSizeFilter",
                     sqlite3_mprintf("INSERT INTO filter_range_table  (sess_id, sync_id, "
                                     "filter_type, filter_desc) VALUES (%llu, %llu, %d, %llu)",
                                     U(sess_id), U(sync_id), FILTER_SELECTIVE_SIZE, U(size)));
}

int FilterDB::updateSizeFilter(uint64_t sess_id, uint64_t old_size, uint64_t new_size) {
    std::lock_guard<std::mutex> lock(m_db_mutex);
    return ExecWrite("updateSizeFilter",
                     sqlite3_mprintf("UPDATE filter_range_table SET filter_desc = %llu WHERE "
                                     "sess_id = %llu AND filter_type = %d AND filter_desc = %llu",
                                     U(new_size), U(sess_id), FILTER_SELECTIVE_SIZE, U(old_size)));
}

int FilterDB::rmSizeFilter(uint64_t sess_id, uint64_t size) {
    std::lock_guard<std::mutex> lock(m_db_mutex);
    return ExecWrite("rmSizeFilter",
                     sqlite3_mprintf("DELETE FROM filter_range_table WHERE sess_id = %llu AND "
                                     "filter_type = %d AND filter_desc = %llu;",
                                     U(sess_id), FILTER_SELECTIVE_SIZE, U(size)));
}

int FilterDB::getSizeFilter(uint64_t sess_id, FilterInfo& out) {
    std::lock_guard<std::mutex> lock(m_db_mutex);
    out = FilterInfo();
    if (!m_db)
        return -1;
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(m_db,
                                "SELECT filter_desc, sync_id FROM filter_range_table WHERE "
                                "sess_id = ? AND filter_type = ?;",
                                -1, &raw, nullptr);
    UniqueStmt s(raw);
    if (rc != SQLITE_OK) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] filter-db(%d): FilterDB getSizeFilter fail: %s (%d).\n", __LINE__,
                       sqlite3_errmsg(m_db), rc);
        return -1;
    }
    BindU64(raw, 1, sess_id);
    sqlite3_bind_int(raw, 2, FILTER_SELECTIVE_SIZE);
    rc = sqlite3_step(raw);
    if (rc == SQLITE_ROW) {
        out.filter_desc = ColumnText(raw, 0);
        out.sync_id = ColumnU64(raw, 1);
        return 0;
    }
    if (rc == SQLITE_DONE)
        return 0;
    Logger::LogMsg(Logger::L_ERR, kLog, "[ERROR] filter-db(%d): sqlite3_step: %s (%d)\n", __LINE__,
                   sqlite3_errmsg(m_db), rc);
    return -1;
}

int FilterDB::setResumeCondition(const ResumeCondition& c, uint64_t& id) {
    std::lock_guard<std::mutex> lock(m_db_mutex);
    int rc = ExecWrite(
        "setResumeCondition",
        sqlite3_mprintf("INSERT INTO filter_resume_table (sess_id, sync_id, "
                        "filter_type, filter_desc) VALUES (%llu, %llu, %d, %Q);",
                        U(c.sess_id), U(c.sync_id), c.filter_type, c.filter_desc.c_str_utf8()));
    if (rc != 0)
        return rc;
    id = static_cast<uint64_t>(sqlite3_last_insert_rowid(m_db));
    return 0;
}

int FilterDB::getResumeCondition(uint64_t& id, ResumeCondition& c) {
    std::lock_guard<std::mutex> lock(m_db_mutex);
    if (!m_db)
        return -1;
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(m_db,
                                "SELECT id, sess_id, sync_id, filter_type, filter_desc FROM "
                                "filter_resume_table LIMIT 1;",
                                -1, &raw, nullptr);
    UniqueStmt s(raw);
    if (rc != SQLITE_OK) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] filter-db(%d): FilterDB getResumeCondition fail: %s (%d).\n",
                       __LINE__, sqlite3_errmsg(m_db), rc);
        return -1;
    }
    rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE)
        return 0;
    if (rc != SQLITE_ROW) {
        Logger::LogMsg(Logger::L_ERR, kLog, "[ERROR] filter-db(%d): sqlite3_step: %s (%d)\n",
                       __LINE__, sqlite3_errmsg(m_db), rc);
        return -1;
    }
    id = ColumnU64(raw, 0);
    c.sess_id = ColumnU64(raw, 1);
    c.sync_id = ColumnU64(raw, 2);
    c.filter_type = sqlite3_column_int(raw, 3);
    c.filter_desc = ColumnText(raw, 4);
    return 1;
}

int FilterDB::getResumeConditionsBySession(uint64_t sess_id,
                                           std::vector<std::pair<uint64_t, ResumeCondition>>& out) {
    std::lock_guard<std::mutex> lock(m_db_mutex);
    if (!m_db)
        return -1;
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(m_db,
                                "SELECT id, sync_id, filter_type, filter_desc FROM "
                                "filter_resume_table WHERE sess_id = ? ORDER BY id;",
                                -1, &raw, nullptr);
    UniqueStmt s(raw);
    if (rc != SQLITE_OK) {
        Logger::LogMsg(
            Logger::L_ERR, kLog,
            "[ERROR] filter-db(%d): FilterDB getResumeConditionsBySession fail: %s (%d).\n",
            __LINE__, sqlite3_errmsg(m_db), rc);
        return -1;
    }
    BindU64(raw, 1, sess_id);
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        ResumeCondition c;
        c.sess_id = sess_id;
        c.sync_id = ColumnU64(raw, 1);
        c.filter_type = sqlite3_column_int(raw, 2);
        c.filter_desc = ColumnText(raw, 3);
        out.emplace_back(ColumnU64(raw, 0), c);
    }
    if (rc != SQLITE_DONE) {
        Logger::LogMsg(Logger::L_ERR, kLog, "[ERROR] filter-db(%d): sqlite3_step: %s (%d)\n",
                       __LINE__, sqlite3_errmsg(m_db), rc);
        return -1;
    }
    return 0;
}

int FilterDB::updateResumeSyncId(uint64_t id, uint64_t sync_id) {
    std::lock_guard<std::mutex> lock(m_db_mutex);
    return ExecWrite(
        "updateResumeSyncId",
        sqlite3_mprintf("UPDATE filter_resume_table SET sync_id = %llu WHERE id = %llu;",
                        U(sync_id), U(id)));
}

int FilterDB::rmResumeCondition(uint64_t id) {
    std::lock_guard<std::mutex> lock(m_db_mutex);
    return ExecWrite("rmResumeCondition",
                     sqlite3_mprintf("DELETE FROM filter_resume_table WHERE id = %llu;", U(id)));
}

int FilterDB::setLocalFilteredEvent(const FilterLocalEvent& e) {
    std::lock_guard<std::mutex> lock(m_db_mutex);
    return ExecWrite(
        "setLocalFilteredEvent",
        sqlite3_mprintf(
            "INSERT OR REPLACE INTO filtered_local_event_table  (sess_id, file_type, is_exist, "
            "sync_id, path, file_size, file_mod_time, file_checksum, base_name, win_hash, "
            "mac_hash, linux_hash, kest_hash, inode, filtered_type) VALUES (%llu, %d, %d, %llu, "
            "%Q, %llu, %lu, %Q, %Q, %Q, %Q, %Q, %Q, %llu, %d)",
            U(e.sess_id), e.file_type, e.is_exist, U(e.sync_id), e.path.c_str_utf8(),
            U(e.file_size), static_cast<unsigned long>(e.file_mod_time),
            e.file_checksum.c_str_utf8(), e.base_name.c_str_utf8(), e.win_hash.c_str_utf8(),
            e.mac_hash.c_str_utf8(), e.linux_hash.c_str_utf8(), e.kest_hash.c_str_utf8(),
            U(e.inode), e.filtered_type));
}

// Columns from `first`: file_type, sync_id, file_size, file_mod_time, file_checksum,
// base_name, win_hash, mac_hash, linux_hash, kest_hash, inode, filtered_type, is_exist.
int FilterDB::ReadLocalEvent(sqlite3_stmt* s, int first, FilterLocalEvent& e) {
    e.file_type = sqlite3_column_int(s, first);
    e.sync_id = ColumnU64(s, first + 1);
    e.file_size = ColumnU64(s, first + 2);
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

int FilterDB::getLocalFilteredEventByPath(uint64_t sess_id, const ustring& path,
                                          FilterLocalEvent& e) {
    std::lock_guard<std::mutex> lock(m_db_mutex);
    if (!m_db)
        return -1;
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(
        m_db,
        "SELECT file_type, sync_id, file_size, file_mod_time, file_checksum, base_name, "
        "win_hash, mac_hash, linux_hash, kest_hash, inode, filtered_type, is_exist FROM "
        "filtered_local_event_table WHERE sess_id = ? AND path = ?;",
        -1, &raw, nullptr);
    UniqueStmt s(raw);
    if (rc != SQLITE_OK) {
        Logger::LogMsg(
            Logger::L_ERR, kLog,
            "[ERROR] filter-db(%d): FilterDB getLocalFilteredEventByPath fail: %s (%d).\n",
            __LINE__, sqlite3_errmsg(m_db), rc);
        return -1;
    }
    BindU64(raw, 1, sess_id);
    BindText(raw, 2, path);
    rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE)
        return 0;
    if (rc != SQLITE_ROW) {
        Logger::LogMsg(Logger::L_ERR, kLog, "[ERROR] filter-db(%d): sqlite3_step: %s (%d)\n",
                       __LINE__, sqlite3_errmsg(m_db), rc);
        return -1;
    }
    e.sess_id = sess_id;
    e.path = path;
    ReadLocalEvent(raw, 0, e);
    return 1;
}

int FilterDB::dumpLocalFilteredEvent(uint64_t sess_id, std::set<FilterLocalEvent>& out) {
    std::lock_guard<std::mutex> lock(m_db_mutex);
    if (!m_db)
        return -1;
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(
        m_db,
        "SELECT path, file_type, sync_id, file_size, file_mod_time, file_checksum, base_name, "
        "win_hash, mac_hash, linux_hash, kest_hash, inode, filtered_type, is_exist FROM "
        "filtered_local_event_table WHERE sess_id = ?;",
        -1, &raw, nullptr);
    UniqueStmt s(raw);
    if (rc != SQLITE_OK) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] filter-db(%d): FilterDB dumpLocalFilteredEvent fail: %s (%d).\n",
                       __LINE__, sqlite3_errmsg(m_db), rc);
        return -1;
    }
    BindU64(raw, 1, sess_id);
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        FilterLocalEvent e;
        e.sess_id = sess_id;
        e.path = ColumnText(raw, 0);
        ReadLocalEvent(raw, 1, e);
        out.insert(e);
    }
    if (rc != SQLITE_DONE) {
        Logger::LogMsg(Logger::L_ERR, kLog, "[ERROR] filter-db(%d): sqlite3_step: %s (%d)\n",
                       __LINE__, sqlite3_errmsg(m_db), rc);
        return -1;
    }
    return 0;
}

int FilterDB::rmLocalFilteredEventByPath(uint64_t sess_id, const ustring& path) {
    std::lock_guard<std::mutex> lock(m_db_mutex);
    // The subtree pattern quotes GLOB metacharacters so a folder named "a[1]" matches itself.
    std::string pattern = GlobLiteral(path.view()) + "/*";
    return ExecWrite("rmLocalFilteredEventByPath",
                     sqlite3_mprintf("DELETE FROM filtered_local_event_table WHERE sess_id = %llu "
                                     "AND (path = %Q OR path GLOB %Q);",
                                     U(sess_id), path.c_str_utf8(), pattern.c_str()));
}

int FilterDB::cleanLocalFilteredEventBySession(uint64_t sess_id) {
    std::lock_guard<std::mutex> lock(m_db_mutex);
    return ExecWrite("cleanLocalFilteredEventBySession",
                     sqlite3_mprintf("DELETE FROM filtered_local_event_table WHERE sess_id = %llu;",
                                     U(sess_id)));
}

int FilterDB::setConfigItem(const ustring& key, const ustring& value) {
    std::lock_guard<std::mutex> lock(m_db_mutex);
    SqlText sql(sqlite3_mprintf("INSERT OR REPLACE INTO config_table  (key, value) VALUES(%Q, %Q);",
                                key.c_str_utf8(), value.c_str_utf8()));
    if (!sql) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] filter-db(%d): FilterDB: Failed to sqlite3_mprintf.\n", __LINE__);
        return -1;
    }
    if (!m_db)
        return -1;
    char* err = nullptr;
    int rc = sqlite3_exec(m_db, sql.get(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        Logger::LogMsg(Logger::L_ERR, kLog, "[ERROR] filter-db(%d): setConfigItem fail: %s (%d).\n",
                       __LINE__, err ? err : sqlite3_errmsg(m_db), rc);
        sqlite3_free(err);
        return -1;
    }
    return 0;
}

int FilterDB::checkEventOverflow(int& stat) {
    std::lock_guard<std::mutex> lock(m_db_mutex);
    if (!m_db)
        return -1;
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(
        m_db, "SELECT value FROM config_table WHERE key = 'event_overflow';", -1, &raw, nullptr);
    UniqueStmt s(raw);
    if (rc != SQLITE_OK) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] filter-db(%d): FilterDB checkEventOverflow fail: %s (%d).\n",
                       __LINE__, sqlite3_errmsg(m_db), rc);
        return -1;
    }
    rc = sqlite3_step(raw);
    if (rc == SQLITE_ROW) {
        stat = sqlite3_column_int(raw, 0);
        return 0;
    }
    if (rc == SQLITE_DONE) {
        stat = E_OVERFLOW;  // never recorded: assume events were lost
        return 0;
    }
    Logger::LogMsg(Logger::L_ERR, kLog, "[ERROR] filter-db(%d): sqlite3_step: %s (%d)\n", __LINE__,
                   sqlite3_errmsg(m_db), rc);
    return -1;
}

int FilterDB::ConvertFilterDBToSelectiveSyncInfo(uint64_t sess_id, SelectiveSyncInfo& out) {
    std::lock_guard<std::mutex> lock(m_db_mutex);
    if (!m_db)
        return -1;
    SqlText sql(sqlite3_mprintf(
        "SELECT filter_type, sync_id, filter_desc FROM filter_table WHERE sess_id = %llu  UNION "
        "ALL SELECT filter_type, sync_id, filter_desc FROM filter_range_table WHERE sess_id = "
        "%llu;",
        U(sess_id), U(sess_id)));
    if (!sql) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] filter-db(%d): FilterDB: Failed to sqlite3_mprintf.\n", __LINE__);
        return -1;
    }
    Logger::LogMsg(Logger::L_DEBUG, kLog,
                   "[DEBUG] filter-db(%d): ConvertFilterDBToSelectiveSyncInfo sql : %s\n", __LINE__,
                   sql.get());
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(m_db, sql.get(), -1, &raw, nullptr);
    UniqueStmt s(raw);
    if (rc != SQLITE_OK) {
        Logger::LogMsg(
            Logger::L_ERR, kLog,
            "[ERROR] filter-db(%d): ConvertFilterDBToSelectiveSyncInfo failed1 : %s (%d).\n",
            __LINE__, sqlite3_errmsg(m_db), rc);
        return -1;
    }
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        long long type = sqlite3_column_int64(raw, 0);
        FilterInfo info;
        info.sync_id = ColumnU64(raw, 1);
        info.filter_desc = ColumnText(raw, 2);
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
        Logger::LogMsg(Logger::L_ERR, kLog, "[ERROR] filter-db(%d): sqlite3_step: %s (%d)\n",
                       __LINE__, sqlite3_errmsg(m_db), rc);
        return -1;
    }
    return 0;
}
