#include "store/file_status_db.h"

#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "base/logger.h"
#include "store/sqlite_util.h"

namespace {

const ustring kLog("fstat_db_debug");
constexpr int kBusyTimeoutMs = 300000;

const char kCreate[] =
    "PRAGMA journal_mode = WAL;PRAGMA synchronous = OFF;"
    "CREATE TABLE IF NOT EXISTS fstatinfo (id INTEGER PRIMARY KEY AUTOINCREMENT, path text "
    "unique NOT NULL, fileType integer NOT NULL, syncStatus integer NOT NULL);"
    "CREATE INDEX IF NOT EXISTS fstatinfo_path_idx on fstatinfo(path);";

std::mutex g_path_mutex;
std::string g_path;

std::string DbPath() {
    std::lock_guard<std::mutex> lock(g_path_mutex);
    return g_path;
}

// Opens the remembered database for one operation. `bulk` selects the messages of the two
// whole-table operations. Null on failure (logged).
sqlite3* OpenDb(bool bulk) {
    std::string path = DbPath();
    sqlite3* db = nullptr;
    int rc = path.empty() ? SQLITE_CANTOPEN : sqlite3_open(path.c_str(), &db);
    if (rc != SQLITE_OK) {
        const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        if (bulk) {
            Logger::LogMsg(
                Logger::L_ERR, kLog,
                "[ERROR] file-status-db(%d): FileStatusDB: failed to open database (%s)\n",
                __LINE__, msg);
        } else {
            Logger::LogMsg(Logger::L_ERR, kLog,
                           "[ERROR] file-status-db(%d): open db failed. db-path:[%s] errCode:[%d] "
                           "errmsg:[%s]\n",
                           __LINE__, path.c_str(), rc, msg);
        }
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = OFF;", nullptr, nullptr,
                 nullptr);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    return db;
}

// Runs one statement on a fresh connection. Returns the open result (0/-1); `stmt_ok` tells
// whether the statement itself succeeded.
int RunOnce(const char* sql, bool bulk, bool* stmt_ok) {
    *stmt_ok = false;
    sqlite3* db = OpenDb(bulk);
    if (!db)
        return -1;
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        if (bulk) {
            Logger::LogMsg(Logger::L_ERR, kLog,
                           "[ERROR] file-status-db(%d): FileStatusDB: sqlite3_exec: %s  (%d)\n",
                           __LINE__, err ? err : sqlite3_errmsg(db), rc);
        } else {
            Logger::LogMsg(
                Logger::L_ERR, kLog,
                "[ERROR] file-status-db(%d): sqlite3_exec error. errCode:(%d) error:[%s]\n",
                __LINE__, rc, err ? err : sqlite3_errmsg(db));
        }
        sqlite3_free(err);
    } else {
        *stmt_ok = true;
    }
    sqlite3_close(db);
    return 0;
}

int RunFormatted(char* raw, const ustring& path_for_log) {
    SqlText sql(raw);
    if (!sql) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] file-status-db(%d): sqlite3_mprintf error. filename:(%s)\n",
                       __LINE__, path_for_log.c_str_utf8());
        return -1;
    }
    bool ok;
    return RunOnce(sql.get(), false, &ok);
}

// Runs a query built by the placeholder formatter and turns its rows into FileStatusInfo.
// Returns the rows read, or -1.
using HeapText = std::unique_ptr<char, decltype(&free)>;

int QueryRows(const char* sql, std::unique_ptr<FileStatusInfo[]>* out) {
    if (!sql)
        return -1;
    sqlite3* db = OpenDb(false);
    if (!db)
        return -1;
    char** table = nullptr;
    int rows = 0;
    int cols = 0;
    char* err = nullptr;
    int rc = sqlite3_get_table(db, sql, &table, &rows, &cols, &err);
    if (rc != SQLITE_OK) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] file-status-db(%d): sqlite3_exec error. errCode:(%d) error:[%s]\n",
                       __LINE__, rc, err ? err : sqlite3_errmsg(db));
        sqlite3_free(err);
        sqlite3_close(db);
        return -1;
    }
    if (out && rows > 0) {
        out->reset(new FileStatusInfo[rows]);
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                const char* v = table[(r + 1) * cols + c];  // row 0 holds the column names
                switch (c) {
                    case 0:
                        break;  // id
                    case 1:
                        (*out)[r].path = v ? v : "";
                        break;
                    case 2:
                        (*out)[r].fileType = v ? atoi(v) : 0;
                        break;
                    case 3:
                        (*out)[r].syncStatus = v ? atoi(v) : 0;
                        break;
                    default:
                        Logger::LogMsg(Logger::L_ERR, kLog,
                                       "[ERROR] file-status-db(%d): mismatched db output index. "
                                       "row-idx:[%d] col-idx:[%d]\n",
                                       __LINE__, r, c);
                        break;
                }
            }
        }
    }
    sqlite3_free_table(table);
    sqlite3_close(db);
    return rows;
}

// Appends `s` with single quotes doubled (SQLite's "%q").
void AppendQuoted(std::string& out, const char* s) {
    for (; *s; ++s) {
        out += *s;
        if (*s == '\'')
            out += '\'';
    }
}

}  // namespace

char* SQLITEEscapeStringEX3(const char* format, va_list args) {
    static const char kEscapeClause[] = " escape '\\'";
    std::string out;
    out.reserve(4096);
    bool like_pending = false;
    for (const char* p = format; *p;) {
        if (*p == '\'') {
            out += '\'';
            ++p;
            if (like_pending) {
                out += kEscapeClause;
                like_pending = false;
            }
            continue;
        }
        if (*p != '@') {
            out += *p++;
            continue;
        }
        if (strncmp(p, "@KEST:VAR", 9) == 0) {
            const char* s = va_arg(args, const char*);
            AppendQuoted(out, s ? s : "");
            p += 9;
        } else if (strncmp(p, "@KEST:LVAR", 10) == 0) {
            const char* s = va_arg(args, const char*);
            std::string quoted;
            AppendQuoted(quoted, s ? s : "");
            for (char c : quoted) {
                if (c == '%' || c == '_' || c == '\\')
                    out += '\\';
                out += c;
            }
            like_pending = true;
            p += 10;
        } else if (strncmp(p, "@KEST:INT", 9) == 0) {
            out += std::to_string(va_arg(args, int));
            p += 9;
        } else if (strncmp(p, "@KEST:LLINT", 11) == 0) {
            out += std::to_string(va_arg(args, long long));
            p += 11;
        } else if (strncmp(p, "@KEST:NEVAR", 11) == 0) {
            const char* s = va_arg(args, const char*);
            out += s ? s : "";
            p += 11;
        } else {
            out += *p++;
        }
    }
    char* result = static_cast<char*>(malloc(out.size() + 1));
    if (!result)
        return nullptr;
    memcpy(result, out.c_str(), out.size() + 1);
    return result;
}

char* KESTDBEscapeStringEX3(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* r = SQLITEEscapeStringEX3(format, args);
    va_end(args);
    return r;
}

int FileStatusDB::initialize(const ustring& path) {
    if (path.empty()) {
        Logger::LogMsg(Logger::L_ERR, kLog, "[ERROR] file-status-db(%d): fstat-db path is empty.\n",
                       __LINE__);
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(g_path_mutex);
        g_path = path.c_str_utf8();
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open(path.c_str_utf8(), &db);
    if (rc != SQLITE_OK) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] file-status-db(%d): open db failed. db-path:[%s] errmsg:[%s]\n",
                       __LINE__, path.c_str_utf8(), db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close(db);
        return -1;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    char* err = nullptr;
    rc = sqlite3_exec(db, kCreate, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] file-status-db(%d): sqlite3_exec error. cmd:(%s)  error:(%s)\n",
                       __LINE__, kCreate, err ? err : sqlite3_errmsg(db));
        sqlite3_free(err);
        sqlite3_close(db);
        return -1;
    }
    sqlite3_close(db);
    return 0;
}

void FileStatusDB::destroy() {
    std::lock_guard<std::mutex> lock(g_path_mutex);
    g_path.clear();
}

int FileStatusDB::removeAllEntry() {
    bool ok;
    int rc = RunOnce("DELETE FROM fstatinfo;ANALYZE;VACUUM;", true, &ok);
    return (rc == 0 && ok) ? 0 : -1;
}

int FileStatusDB::updateAllSyncingEntry() {
    bool ok;
    int rc = RunOnce("UPDATE fstatinfo SET syncStatus = 1 WHERE syncStatus = 2", true, &ok);
    return (rc == 0 && ok) ? 0 : -1;
}

int FileStatusDB::setFileSyncStat(const FileStatusInfo& info) {
    return RunFormatted(sqlite3_mprintf("insert or replace into fstatinfo  (id, path, fileType, "
                                        "syncStatus)  values(NULL, '%q', %d, %d);",
                                        info.path.c_str_utf8(), info.fileType, info.syncStatus),
                        info.path);
}

int FileStatusDB::rmFileStatByPath(const ustring& path) {
    return RunFormatted(
        sqlite3_mprintf("delete from fstatinfo where path = %Q;", path.c_str_utf8()), path);
}

int FileStatusDB::rmFileSyncStat(const FileStatusInfo& info) {
    // Subtree patterns quote GLOB metacharacters so that a folder name matches only itself.
    std::string glob = GlobLiteral(info.path.view());
    std::string below_slash = glob + "/*";
    std::string below_backslash = glob + "\\*";
    return RunFormatted(
        sqlite3_mprintf("delete from fstatinfo where (path = %Q OR path GLOB %Q OR "
                        "path GLOB %Q);",
                        info.path.c_str_utf8(), below_slash.c_str(), below_backslash.c_str()),
        info.path);
}

int FileStatusDB::getFileSyncStat(const ustring& path, FileStatusInfo& out) {
    if (path.empty()) {
        Logger::LogMsg(Logger::L_ERR, kLog, "[ERROR] file-status-db(%d): filepath is empty.\n",
                       __LINE__);
        return -1;
    }
    std::unique_ptr<FileStatusInfo[]> rows;
    HeapText sql(KESTDBEscapeStringEX3("select * from fstatinfo where path like '@KEST:LVAR'",
                                       path.c_str_utf8()),
                 &free);
    int n = QueryRows(sql.get(), &rows);
    if (n < 0)
        return -1;
    if (n == 0)
        return 0;
    out = rows[0];
    return 1;
}

std::unique_ptr<FileStatusInfo[]> FileStatusDB::getFileSyncStats(const ustring& folder, int start,
                                                                 int limit, int& count) {
    count = 0;
    if (folder.empty()) {
        Logger::LogMsg(Logger::L_ERR, kLog, "[ERROR] file-status-db(%d): dirpath is empty.\n",
                       __LINE__);
        return nullptr;
    }
    std::unique_ptr<FileStatusInfo[]> rows;
    HeapText sql(
        KESTDBEscapeStringEX3("select * from fstatinfo where path like '@KEST:LVAR/%%' and path "
                              "not like '@KEST:LVAR/%%/%%' limit @KEST:INT, @KEST:INT ",
                              folder.c_str_utf8(), folder.c_str_utf8(), start, limit),
        &free);
    int n = QueryRows(sql.get(), &rows);
    if (n <= 0)
        return nullptr;
    count = n;
    return rows;
}

bool FileStatusDB::isAnySubFileDirSyncing(const ustring& folder) {
    if (folder.empty()) {
        Logger::LogMsg(Logger::L_ERR, kLog, "[ERROR] file-status-db(%d): dirpath is empty.\n",
                       __LINE__);
        return false;
    }
    HeapText sql(KESTDBEscapeStringEX3("select * from fstatinfo where path like '@KEST:LVAR%' "
                                       "and syncStatus=@KEST:INT limit 2",
                                       folder.c_str_utf8(), FSTAT_SYNCING),
                 &free);
    return QueryRows(sql.get(), nullptr) > 0;
}

bool FileStatusDB::isAnyFileSyncing() {
    SqlText sql(
        sqlite3_mprintf("select * from fstatinfo where syncStatus = %d limit 2", FSTAT_SYNCING));
    return QueryRows(sql.get(), nullptr) > 0;
}
