#include "store/file_status_db.h"

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "store/sqlite_util.h"

namespace {

const ustring kLog("fstat_db_debug");

const char kCreate[] =
    "PRAGMA journal_mode = WAL;PRAGMA synchronous = OFF;"
    "CREATE TABLE IF NOT EXISTS fstatinfo (id INTEGER PRIMARY KEY AUTOINCREMENT, path text "
    "unique NOT NULL, fileType integer NOT NULL, syncStatus integer NOT NULL);"
    "CREATE INDEX IF NOT EXISTS fstatinfo_path_idx on fstatinfo(path);";
// Run at every per-operation open. The file keeps no version: it is a volatile cache that the
// daemon empties at every link.
const char kPragmas[] = "PRAGMA journal_mode = WAL; PRAGMA synchronous = OFF;";

const char kRemoveAll[] = "DELETE FROM fstatinfo;";
const char kAnalyze[] = "ANALYZE;";
const char kVacuum[] = "VACUUM;";
const char kSyncingToSynced[] = "UPDATE fstatinfo SET syncStatus = 1 WHERE syncStatus = 2";
const char kSetStat[] =
    "insert or replace into fstatinfo  (id, path, fileType, syncStatus)  values(NULL, ?, ?, ?);";
const char kRmStat[] = "delete from fstatinfo where path = ?;";
const char kRmStatTree[] =
    "delete from fstatinfo where (path = ?1 OR path GLOB ?2 OR path GLOB ?3);";
// LIKE patterns carry their values escaped with "\" (LikeLiteral) and declare it, so that a
// "_" or "%" in a name matches only itself.
const char kGetStat[] =
    "select path, fileType, syncStatus from fstatinfo where path like ?1 escape '\\'";
const char kChildren[] =
    "select path, fileType, syncStatus from fstatinfo where path like ?1 escape '\\' and path "
    "not like ?2 escape '\\' limit ?3, ?4";
const char kSyncingBelow[] =
    "select path, fileType, syncStatus from fstatinfo where path like ?1 escape '\\' and "
    "syncStatus = ?2 limit 2";
const char kAnySyncing[] =
    "select path, fileType, syncStatus from fstatinfo where syncStatus = ?1 limit 2";

// How long a per-path write may wait for others to join its transaction.
constexpr auto kFlushDelay = std::chrono::milliseconds(300);

// What a path's row becomes at the next flush: replaced by (fileType, syncStatus), or removed.
struct PendingRow {
    bool remove = false;
    int fileType = 0;
    int syncStatus = 0;
};

// The remembered path and the one connection the operations share. Opening a connection
// costs more than the statement it serves (the open reads the schema and sets WAL up), and the
// event manager writes a row per accepted event; so the connection stays open until destroy
// or another initialize. `mutex` serialises the operations of this process.
//
// Per-path writes (a row marked syncing when an event is accepted, removed when it is done)
// wait in `pending`, at most kFlushDelay, and a flusher thread writes them in one transaction:
// a commit per row cost more than the row itself, and a row written and removed within the
// delay (most small files) never reaches the file. Only the last write of a path counts, which
// is what the rows would say after every write in turn. Every other operation, readers
// included, flushes first, so this process always sees its own writes in order; another
// process sees them at most kFlushDelay late, which a display of sync status can afford (the
// file is a volatile cache, emptied at every link).
struct Shared {
    std::mutex mutex;
    std::string path;
    sqlite3* db = nullptr;
    StatementCache stmts;
    std::map<std::string, PendingRow> pending;
    std::condition_variable wake;
    std::thread flusher;
    bool stopping = false;

    void CloseLocked() {
        stmts.Clear();
        if (db)
            sqlite3_close(db);
        db = nullptr;
    }
    ~Shared() {
        StopFlusher();
        CloseLocked();
    }
    // Ends the flusher thread after its last flush. Caller does not hold `mutex`.
    void StopFlusher() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        if (flusher.joinable())
            flusher.join();
        std::lock_guard<std::mutex> lock(mutex);
        stopping = false;
    }
};

Shared& State() {
    static Shared state;
    return state;
}

void FlushLocked();

// The open connection of the remembered database, opened on first use; `bulk` selects the
// messages of the two whole-table operations. Null on failure (logged). Caller holds
// State().mutex.
sqlite3* OpenDbLocked(bool bulk) {
    Shared& st = State();
    if (st.db)
        return st.db;
    StoreOpenResult open;
    if (st.path.empty()) {
        open.failed = StoreOpenResult::kOpen;
        open.rc = SQLITE_CANTOPEN;
        open.error = sqlite3_errstr(SQLITE_CANTOPEN);
    } else {
        open = OpenStore(st.path, StoreSchema{kPragmas}, kStoreBusyTimeoutMs);
    }
    if (open.failed == StoreOpenResult::kOk) {
        st.db = open.db;
        return st.db;
    }
    if (bulk) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] file-status-db(%d): FileStatusDB: failed to open database (%s)\n",
                       __LINE__, open.error.c_str());
    } else {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] file-status-db(%d): open db failed. db-path:[%s] errCode:[%d] "
                       "errmsg:[%s]\n",
                       __LINE__, st.path.c_str(), open.rc, open.error.c_str());
    }
    return nullptr;
}

// Runs the write `sql` with `values` bound on `db`. Whether it succeeded (a failure is logged;
// `bulk` selects the message of the whole-table operations). Caller holds State().mutex.
template <typename... T>
bool Step(sqlite3* db, bool bulk, const char* sql, const T&... values) {
    int rc = RunCached(State().stmts, db, sql, values...);
    if (rc == SQLITE_OK)
        return true;
    if (bulk) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] file-status-db(%d): FileStatusDB: sqlite3_exec: %s  (%d)\n",
                       __LINE__, sqlite3_errmsg(db), rc);
    } else {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] file-status-db(%d): sqlite3_exec error. errCode:(%d) error:[%s]\n",
                       __LINE__, rc, sqlite3_errmsg(db));
    }
    return false;
}

// Runs one whole-table write after another; 0, or -1 when the open or a statement fails.
template <typename... Sql>
int WriteAll(const Sql*... sql) {
    std::lock_guard<std::mutex> lock(State().mutex);
    FlushLocked();
    sqlite3* db = OpenDbLocked(true);
    bool ok = db != nullptr;
    ((ok = ok && Step(db, true, sql)), ...);
    return ok ? 0 : -1;
}

// Writes every pending row in one transaction. A failed statement is logged only, since the
// status is advisory; the rows are dropped either way. Caller holds State().mutex.
void FlushLocked() {
    Shared& st = State();
    if (st.pending.empty())
        return;
    std::map<std::string, PendingRow> rows;
    rows.swap(st.pending);
    sqlite3* db = OpenDbLocked(false);
    if (!db)
        return;
    SqlTransaction tx(db);
    const bool in_tx = tx.Begin() == SQLITE_OK;
    for (const auto& [path, row] : rows) {
        if (row.remove)
            Step(db, false, kRmStat, path);
        else
            Step(db, false, kSetStat, path, row.fileType, row.syncStatus);
    }
    if (in_tx && tx.Commit() != SQLITE_OK) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] file-status-db(%d): sqlite3_exec error. errCode:(%d) error:[%s]\n",
                       __LINE__, sqlite3_errcode(db), sqlite3_errmsg(db));
    }
}

void FlushLoop() {
    Shared& st = State();
    std::unique_lock<std::mutex> lock(st.mutex);
    while (!st.stopping) {
        if (st.pending.empty()) {
            st.wake.wait(lock, [&] { return st.stopping || !st.pending.empty(); });
            continue;
        }
        // Give the writes that follow the first a moment to join it.
        st.wake.wait_for(lock, kFlushDelay, [&] { return st.stopping; });
        FlushLocked();
    }
    FlushLocked();
}

// Queues one per-path write. The result is that of the open (0/-1): a failed statement is
// logged only, since the status is advisory.
int QueueRow(const ustring& path, const PendingRow& row) {
    Shared& st = State();
    std::lock_guard<std::mutex> lock(st.mutex);
    if (!OpenDbLocked(false))
        return -1;
    const bool first = st.pending.empty();
    st.pending[path.c_str_utf8()] = row;
    if (!st.flusher.joinable())
        st.flusher = std::thread(FlushLoop);
    else if (first)
        st.wake.notify_all();
    return 0;
}

// Runs one per-path write after the pending ones. The result is that of the open (0/-1).
template <typename... T>
int WritePath(const char* sql, const T&... values) {
    std::lock_guard<std::mutex> lock(State().mutex);
    FlushLocked();
    sqlite3* db = OpenDbLocked(false);
    if (!db)
        return -1;
    Step(db, false, sql, values...);
    return 0;
}

// Runs the query `sql` with `values` bound (columns path, fileType, syncStatus) and collects
// its rows into `out` when given. The number of rows, or -1.
template <typename... T>
int Query(std::vector<FileStatusInfo>* out, const char* sql, const T&... values) {
    std::lock_guard<std::mutex> lock(State().mutex);
    FlushLocked();
    sqlite3* db = OpenDbLocked(false);
    if (!db)
        return -1;
    sqlite3_stmt* s = State().stmts.Get(db, sql);
    int rc = s ? BindAll(s, values...) : SQLITE_ERROR;
    StmtReset reset(s);
    int rows = 0;
    while (rc == SQLITE_OK || rc == SQLITE_ROW) {
        if ((rc = sqlite3_step(s)) != SQLITE_ROW)
            break;
        ++rows;
        if (out) {
            FileStatusInfo info;
            info.path = ColumnText(s, 0);
            info.fileType = sqlite3_column_int(s, 1);
            info.syncStatus = sqlite3_column_int(s, 2);
            out->push_back(std::move(info));
        }
    }
    if (rc != SQLITE_DONE) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] file-status-db(%d): sqlite3_exec error. errCode:(%d) error:[%s]\n",
                       __LINE__, rc, sqlite3_errmsg(db));
        return -1;
    }
    return rows;
}

// Appends `s` with single quotes doubled (SQLite's "%q").
void AppendQuoted(std::string& out, std::string_view s) {
    for (char c : s) {
        out += c;
        if (c == '\'')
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
            AppendQuoted(out, LikeLiteral(s ? s : ""));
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
    Shared& st = State();
    std::lock_guard<std::mutex> lock(st.mutex);
    FlushLocked();  // the rows of the file used so far
    st.CloseLocked();
    st.path = path.c_str_utf8();
    StoreOpenResult open = OpenStore(st.path, StoreSchema{kCreate}, kStoreBusyTimeoutMs);
    if (open.failed == StoreOpenResult::kOpen) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] file-status-db(%d): open db failed. db-path:[%s] errmsg:[%s]\n",
                       __LINE__, path.c_str_utf8(), open.error.c_str());
        return -1;
    }
    if (open.failed != StoreOpenResult::kOk) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] file-status-db(%d): sqlite3_exec error. cmd:(%s)  error:(%s)\n",
                       __LINE__, kCreate, open.error.c_str());
        return -1;
    }
    st.db = open.db;  // kept for the operations that follow
    return 0;
}

void FileStatusDB::destroy() {
    Shared& st = State();
    st.StopFlusher();  // after its last flush
    std::lock_guard<std::mutex> lock(st.mutex);
    FlushLocked();
    st.CloseLocked();
    st.path.clear();
}

int FileStatusDB::removeAllEntry() {
    // One statement at a time: a prepare compiles only the first of a script.
    return WriteAll(kRemoveAll, kAnalyze, kVacuum);
}

int FileStatusDB::updateAllSyncingEntry() {
    return WriteAll(kSyncingToSynced);
}

int FileStatusDB::setFileSyncStat(const FileStatusInfo& info) {
    PendingRow row;
    row.fileType = info.fileType;
    row.syncStatus = info.syncStatus;
    return QueueRow(info.path, row);
}

int FileStatusDB::rmFileStatByPath(const ustring& path) {
    PendingRow row;
    row.remove = true;
    return QueueRow(path, row);
}

void FileStatusDB::flush() {
    std::lock_guard<std::mutex> lock(State().mutex);
    FlushLocked();
}

int FileStatusDB::rmFileSyncStat(const FileStatusInfo& info) {
    // Subtree patterns quote GLOB metacharacters so that a folder name matches only itself.
    std::string glob = GlobLiteral(info.path.view());
    return WritePath(kRmStatTree, info.path, glob + "/*", glob + "\\*");
}

int FileStatusDB::getFileSyncStat(const ustring& path, FileStatusInfo& out) {
    if (path.empty()) {
        Logger::LogMsg(Logger::L_ERR, kLog, "[ERROR] file-status-db(%d): filepath is empty.\n",
                       __LINE__);
        return -1;
    }
    std::vector<FileStatusInfo> rows;
    int n = Query(&rows, kGetStat, LikeLiteral(path.view()));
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
    std::string dir = LikeLiteral(folder.view());
    std::vector<FileStatusInfo> rows;
    if (Query(&rows, kChildren, dir + "/%", dir + "/%/%", start, limit) <= 0)
        return nullptr;
    std::unique_ptr<FileStatusInfo[]> out(new FileStatusInfo[rows.size()]);
    for (size_t i = 0; i < rows.size(); ++i)
        out[i] = std::move(rows[i]);
    count = static_cast<int>(rows.size());
    return out;
}

bool FileStatusDB::isAnySubFileDirSyncing(const ustring& folder) {
    if (folder.empty()) {
        Logger::LogMsg(Logger::L_ERR, kLog, "[ERROR] file-status-db(%d): dirpath is empty.\n",
                       __LINE__);
        return false;
    }
    return Query(nullptr, kSyncingBelow, LikeLiteral(folder.view()) + "%",
                 static_cast<int>(FSTAT_SYNCING)) > 0;
}

bool FileStatusDB::isAnyFileSyncing() {
    return Query(nullptr, kAnySyncing, static_cast<int>(FSTAT_SYNCING)) > 0;
}
