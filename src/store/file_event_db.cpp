#include "store/file_event_db.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <ctime>
#include <string>

#include "base/file_ops.h"
#include "base/hex.h"
#include "base/logger.h"
#include "base/posix_io.h"

namespace {

const ustring kLog("event_db_debug");

const char kSchema[] =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "BEGIN;"
    "CREATE TABLE IF NOT EXISTS eventinfo (id integer primary key, fileType integer NOT NULL, "
    "isExist integer NOT NULL, syncID NUMERIC NOT NULL, maxSyncID NUMERIC NOT NULL, pDirID "
    "NUMERIC default NULL, fileSize NUMERIC NOT NULL, fileModTime NUMERIC NOT NULL, "
    "fileCheckSum text NOT NULL, baseName text NOT NULL, path text unique NOT NULL, "
    "filePrivilege text default NULL, updateClient text NOT NULL, signPath text default NULL, "
    "macHash text default NULL, windowsHash text default NULL, linuxHash text default NULL, "
    "kestHash text default NULL, inode INTEGER, execBit INTEGER DEFAULT 0, "
    "localMtimeNs INTEGER, localCtimeNs INTEGER, identityStamp INTEGER);"
    "CREATE TABLE IF NOT EXISTS config_table (key VARCHAR PRIMARY KEY ON CONFLICT IGNORE, "
    "value VARCHAR NOT NULL);"
    "CREATE TABLE IF NOT EXISTS recycle_bin_table (id integer primary key, path text unique "
    "NOT NULL, fileSize NUMERIC NOT NULL, fileCheckSum text NOT NULL, macHash text default "
    "NULL, time NUMERIC NOT NULL);"
    "CREATE INDEX IF NOT EXISTS eventinfo_syncID_idx on eventinfo(syncID);"
    "CREATE INDEX IF NOT EXISTS eventinfo_maxSyncID_idx on eventinfo(maxSyncID);"
    "CREATE INDEX IF NOT EXISTS eventinfo_baseName_idx on eventinfo(baseName);"
    "CREATE INDEX IF NOT EXISTS eventinfo_path_idx on eventinfo(path);"
    "CREATE INDEX IF NOT EXISTS eventinfo_updateClient_idx on eventinfo(updateClient);"
    "CREATE INDEX IF NOT EXISTS eventinfo_fileCheckSum_idx on eventinfo(fileCheckSum);"
    "CREATE INDEX IF NOT EXISTS eventinfo_macHash_idx on eventinfo(macHash);"
    "CREATE INDEX IF NOT EXISTS eventinfo_isExist_idx on eventinfo(isExist);"
    "CREATE INDEX IF NOT EXISTS recycle_bin_table_fileCheckSum_idx on "
    "recycle_bin_table(fileCheckSum);"
    "CREATE INDEX IF NOT EXISTS recycle_bin_table_macHash_idx on recycle_bin_table(macHash);"
    "CREATE INDEX IF NOT EXISTS recycle_bin_table_time_idx on recycle_bin_table(time);"
    "INSERT or IGNORE into config_table VALUES ('sync_id', '0');"
    // Where each recycled item was (session-relative, no leading "/"), so it can be put back;
    // its row goes with the item's recycle record.
    "CREATE TABLE IF NOT EXISTS recycle_origin_table (path text PRIMARY KEY NOT NULL, "
    "origPath text NOT NULL);"
    "CREATE TRIGGER IF NOT EXISTS recycle_origin_trigger AFTER DELETE ON recycle_bin_table "
    "FOR EACH ROW BEGIN DELETE FROM recycle_origin_table WHERE path = OLD.path; END;"
    "CREATE TRIGGER IF NOT EXISTS eventinfo_delete_trigger AFTER DELETE ON eventinfo "
    "FOR EACH ROW BEGIN "
    "UPDATE config_table SET value = '' WHERE rowid = remove_signature(OLD.id); END;"
    "COMMIT;";

// The format of the tables above; OpenStore keeps it in config_table. 8: the local version's
// exact identity (inode, the times in nanoseconds, when they were taken) next to each record.
constexpr int kSchemaVersion = 8;

// 7 to 8: the identity columns (inode is older and was never written for files). Their
// records have no identity yet (identityStamp NULL), so their first check reads the file.
struct AddedColumn {
    const char* probe;  // fails to prepare while the column is missing
    const char* add;
};
const AddedColumn kIdentityColumns[] = {
    {"SELECT localMtimeNs FROM eventinfo LIMIT 0;",
     "ALTER TABLE eventinfo ADD COLUMN localMtimeNs INTEGER;"},
    {"SELECT localCtimeNs FROM eventinfo LIMIT 0;",
     "ALTER TABLE eventinfo ADD COLUMN localCtimeNs INTEGER;"},
    {"SELECT identityStamp FROM eventinfo LIMIT 0;",
     "ALTER TABLE eventinfo ADD COLUMN identityStamp INTEGER;"},
};

int UpgradeSchema(sqlite3* db, int from) {
    if (from >= 8)
        return SQLITE_OK;
    // A column that is there already (a file whose version row was set back) is kept.
    for (const AddedColumn& c : kIdentityColumns) {
        UniqueStmt probe;
        if (PrepareOnce(db, &probe, c.probe) == SQLITE_OK)
            continue;
        const int rc = RunOnce(db, c.add);
        if (rc != SQLITE_OK)
            return rc;
    }
    return SQLITE_OK;
}

// Per-file statements, prepared once per connection.
const char kSelectRecord[] = "select * from eventinfo where path = ?;";
const char kLookup[] = "SELECT id, syncID FROM eventinfo WHERE path = ?;";
const char kUpdateRecord[] =
    "UPDATE eventinfo SET fileType = ?1, syncID = ?2, maxSyncID = ?3, fileSize = ?4, "
    "fileModTime = ?5, fileCheckSum = ?6, path = ?7, macHash = ?8, execBit = ?9, inode = ?10, "
    "localMtimeNs = ?11, localCtimeNs = ?12, identityStamp = ?13 "
    "WHERE path = ?7 AND syncID <= ?2;";
const char kInsertRecord[] =
    "insert into eventinfo (id, fileType, isExist, syncID, maxSyncID, pDirID, fileSize, "
    "fileModTime, fileCheckSum, baseName, path, filePrivilege, updateClient, signPath, macHash, "
    "windowsHash, linuxHash, kestHash, execBit, inode, localMtimeNs, localCtimeNs, "
    "identityStamp) values(NULL, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, '', ?13, "
    "?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21);";
// A file's identity taken anew once its content was read and found to be the record's; only
// the record of that version (its sync id and hash) takes it.
const char kSetIdentity[] =
    "UPDATE eventinfo SET inode = ?1, localMtimeNs = ?2, localCtimeNs = ?3, identityStamp = ?4 "
    "WHERE path = ?5 AND syncID = ?6 AND fileCheckSum = ?7 AND fileSize = ?8 AND fileType = 0 "
    "AND isExist = 1;";
const char kRaiseParent[] =
    "UPDATE eventinfo SET maxSyncID = ?1 WHERE path = ?2 AND maxSyncID < ?1;";
const char kInsertParent[] =
    "INSERT INTO eventinfo (fileType, isExist, syncID, maxSyncID, pDirID, fileSize, "
    "fileModTime, fileCheckSum, baseName, path, filePrivilege, updateClient, signPath, macHash, "
    "windowsHash, linuxHash, kestHash, inode, execBit) VALUES (1, 1, ?1, ?1, 0, 0, ?2, '', '', "
    "?3, '', '', '', '', '', '', '', 0, 1);";

unsigned long long U(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

ustring Strip(const ustring& path) {
    return (!path.empty() && path[0] == '/') ? path.substr(1) : path;
}

// remove_signature(id): deletes the signature file of a deleted record. Always 0, so the
// trigger's UPDATE matches no row.
void RemoveSignatureFn(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    if (argc == 1) {
        uint64_t id = static_cast<uint64_t>(sqlite3_value_int64(argv[0]));
        const std::string* dir = static_cast<const std::string*>(sqlite3_user_data(ctx));
        if (id != 0 && dir) {
            std::string file = *dir + "/" + FileEventDB::SignatureName(id).c_str_utf8();
            // Best effort: a signature file left behind costs disk space, not correctness.
            (void)posix_io::RetryEintr([&] { return unlink(file.c_str()); });
        }
    }
    sqlite3_result_int(ctx, 0);
}

// The identity columns of a row (NULL: none kept) into `info`, whose fileSize is read already.
void ReadIdentity(sqlite3_stmt* s, int inode_col, int first_col, ClientFileEventInfo& info) {
    LocalIdentity& id = info.localIdentity;
    id = LocalIdentity();
    if (!info.IsFile() || sqlite3_column_type(s, first_col + 2) == SQLITE_NULL)
        return;
    id.size = info.fileSize;
    id.inode = ColumnU64(s, inode_col);
    id.mtime_ns = sqlite3_column_int64(s, first_col);
    id.ctime_ns = sqlite3_column_int64(s, first_col + 1);
    id.stamp_ns = sqlite3_column_int64(s, first_col + 2);
}

// The values a record writes into its identity columns: those of a file whose identity is
// known and whose size is the record's, else none.
struct IdentityValues {
    int64_t inode = 0, mtime_ns = 0, ctime_ns = 0, stamp_ns = 0;
    bool known = false;
};
IdentityValues ValuesOf(const ClientFileEventInfo& info) {
    IdentityValues v;
    const LocalIdentity& id = info.localIdentity;
    if (!info.IsFile() || !id.Known() || id.size != info.fileSize)
        return v;
    v = {static_cast<int64_t>(id.inode), id.mtime_ns, id.ctime_ns, id.stamp_ns, true};
    return v;
}

// Binds the identity at `index`..`index` + 3 (NULL when none is known).
int BindIdentity(sqlite3_stmt* s, int index, const IdentityValues& v) {
    if (!v.known) {
        int rc = SQLITE_OK;
        for (int i = 0; i < 4 && rc == SQLITE_OK; ++i)
            rc = sqlite3_bind_null(s, index + i);
        return rc;
    }
    int rc = sqlite3_bind_int64(s, index, v.inode);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_int64(s, index + 1, v.mtime_ns);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_int64(s, index + 2, v.ctime_ns);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_int64(s, index + 3, v.stamp_ns);
    return rc;
}

void DeleteString(void* p) {
    delete static_cast<std::string*>(p);
}

}  // namespace

// Closes without logging: the object may outlive the logger at process exit.
FileEventDB::~FileEventDB() {
    std::lock_guard<std::mutex> lock(m_dbMutex);
    m_stmts.Clear();
    if (m_db)
        sqlite3_close(m_db);
    m_db = nullptr;
}

ustring FileEventDB::SignatureName(uint64_t id) {
    int top = 7;
    while (top > 0 && ((id >> (top * 8)) & 0xff) == 0)
        --top;
    std::string name;
    for (int b = top; b >= 0; --b) {
        unsigned v = static_cast<unsigned>((id >> (b * 8)) & 0xff);
        if (b == 0)
            name += '.';
        AppendHexByte(name, static_cast<unsigned char>(v));
        if (b > 0)
            name += '/';
    }
    return ustring(name);
}

ustring FileEventDB::SignaturePath(uint64_t id) const {
    return m_signPath + "/" + SignatureName(id);
}

int FileEventDB::initialize(const ustring& path) {
    std::lock_guard<std::mutex> lock(m_dbMutex);
    if (m_db) {
        Logger::LogMsg(Logger::L_INFO, kLog,
                       "[INFO] event-db(%d): FileEventDB has been initialized (no-op)\n", __LINE__);
        return 0;
    }
    StoreOpenResult open =
        OpenStore(path.c_str_utf8(), StoreSchema{kSchema, kSchemaVersion, UpgradeSchema},
                  kStoreBusyTimeoutMs);
    if (open.failed == StoreOpenResult::kOpen) {
        Logger::LogMsg(
            Logger::L_ERR, kLog,
            "[ERROR] event-db(%d): FileEventDB: Failed to open database at '%s'. [%d] %s\n",
            __LINE__, path.c_str_utf8(), open.rc, open.error.c_str());
        return -1;
    }
    if (open.failed != StoreOpenResult::kOk) {
        Logger::LogMsg(
            Logger::L_ERR, kLog,
            "[ERROR] event-db(%d): FileEventDB: Failed to initialize database at '%s'. [%d] %s\n",
            __LINE__, path.c_str_utf8(), open.rc, open.error.c_str());
        return -1;
    }
    sqlite3* db = open.db;
    size_t slash = path.rfind('/');
    ustring sign_dir = (slash == ustring::npos ? ustring(".") : path.substr(0, slash)) + "/sign";

    int rc = sqlite3_create_function_v2(db, "remove_signature", 1, SQLITE_UTF8,
                                        new std::string(sign_dir.c_str_utf8()), RemoveSignatureFn,
                                        nullptr, nullptr, DeleteString);
    if (rc != SQLITE_OK) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] event-db(%d): FileEventDB: Failed to create function. %s (%d)\n",
                       __LINE__, sqlite3_errmsg(db), rc);
        sqlite3_close(db);
        return -1;
    }
    rc = RunOnce(db, "PRAGMA recursive_triggers = true;");
    if (rc != SQLITE_OK) {
        Logger::LogMsg(
            Logger::L_ERR, kLog,
            "[ERROR] event-db(%d): FileEventDB: Failed to enable recursive triggers. %s (%d)\n",
            __LINE__, sqlite3_errmsg(db), rc);
        sqlite3_close(db);
        return -1;
    }
    m_db = db;
    m_eventDBPath = path;
    m_signPath = sign_dir;
    Logger::LogMsg(Logger::L_INFO, kLog,
                   "[INFO] event-db(%d): FileEventDB has been initialized with location '%s'\n",
                   __LINE__, path.c_str_utf8());
    Logger::LogMsg(
        Logger::L_INFO, kLog,
        "[INFO] event-db(%d): FileEventDB::m_signPath has been initialized with location '%s'\n",
        __LINE__, m_signPath.c_str_utf8());
    return 0;
}

void FileEventDB::destroy() {
    std::lock_guard<std::mutex> cached(m_syncIdMutex);
    std::lock_guard<std::mutex> lock(m_dbMutex);
    m_syncId.reset();
    if (!m_db) {
        Logger::LogMsg(Logger::L_INFO, kLog,
                       "[INFO] event-db(%d): FileEventDB has been deinitialzed (no-op)\n",
                       __LINE__);
        return;
    }
    m_stmts.Clear();
    sqlite3_close(m_db);
    m_db = nullptr;
    m_eventDBPath.clear();
    m_signPath.clear();
    Logger::LogMsg(Logger::L_INFO, kLog, "[INFO] event-db(%d): FileEventDB has been deinitialzed\n",
                   __LINE__);
}

int FileEventDB::getEventInfo(const ustring& path, ClientFileEventInfo& info) {
    std::lock_guard<std::mutex> lock(m_dbMutex);
    ustring stripped = Strip(path);
    if (stripped.empty()) {
        Logger::LogMsg(Logger::L_ERR, kLog, "[ERROR] event-db(%d): The strpath is empty.\n",
                       __LINE__);
        return -1;
    }
    if (!m_db)
        return -1;
    sqlite3_stmt* s = m_stmts.Get(m_db, kSelectRecord);
    if (!s) {
        int rc = sqlite3_errcode(m_db);
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] event-db(%d): sqlite3_prepare_v2 error. event-path: [%s], errmsg: "
                       "[%s]\n",
                       __LINE__, path.c_str_utf8(), sqlite3_errmsg(m_db));
        return rc > 0 ? -rc : -1;  // negative, so that SQLITE_ERROR (1) never reads as found
    }
    StmtReset reset(s);
    BindText(s, 1, stripped);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) {
        Logger::LogMsg(Logger::L_INFO, kLog,
                       "[INFO] event-db(%d): No record for event-path: [%s]\n", __LINE__,
                       path.c_str_utf8());
        return 0;
    }
    if (rc != SQLITE_ROW) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] event-db(%d): sqlite3_step error. event-path: [%s], errmsg: [%s]\n",
                       __LINE__, path.c_str_utf8(), sqlite3_errmsg(m_db));
        return -rc;
    }
    uint64_t id = ColumnU64(s, 0);
    info.fileType = sqlite3_column_int(s, 1);
    info.isExist = sqlite3_column_int(s, 2);
    info.syncID = ColumnU64(s, 3);
    info.maxSyncID = ColumnU64(s, 4);
    info.pDirID = ColumnU64(s, 5);
    info.fileSize = ColumnU64(s, 6);
    info.fileModTime = static_cast<uint32_t>(sqlite3_column_int64(s, 7));
    info.fileCheckSum = ColumnText(s, 8);
    info.baseName = ColumnText(s, 9);
    info.path = "/" + ColumnText(s, 10);
    info.filePrivilege = ColumnText(s, 11);
    info.updateClient = ColumnText(s, 12);
    info.macHash = ColumnText(s, 14);
    info.windowsHash = ColumnText(s, 15);
    info.linuxHash = ColumnText(s, 16);
    info.kestHash = ColumnText(s, 17);
    info.execBit = static_cast<uint32_t>(sqlite3_column_int64(s, 19));
    ReadIdentity(s, 18, 20, info);
    info.signaturePath = info.IsFile() ? SignaturePath(id) : ustring();
    return 1;
}

int FileEventDB::LookupLocked(const ustring& stripped, EventInfo& found, bool& present) {
    present = false;
    sqlite3_stmt* s = m_stmts.Get(m_db, kLookup);
    if (!s)
        return -1;
    StmtReset reset(s);
    BindText(s, 1, stripped);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
        present = true;
        found.row_id = ColumnU64(s, 0);
        found.sync_id = ColumnU64(s, 1);
        return 0;
    }
    return rc == SQLITE_DONE ? 0 : -1;
}

// Step 2 of a write: update the row (unless it holds a newer sync id) or insert it. `row_id`
// is the row's id, or 0 when a newer row was left as it is.
int FileEventDB::WriteRecordLocked(const ClientFileEventInfo& info, const ustring& stripped,
                                   uint64_t& row_id) {
    EventInfo found;
    bool present = false;
    if (LookupLocked(stripped, found, present) != 0) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] event-db(%d): error occurs while getting info of '%s'\n", __LINE__,
                       stripped.c_str_utf8());
        return -1;
    }
    sqlite3_stmt* s = m_stmts.Get(m_db, present ? kUpdateRecord : kInsertRecord);
    if (!s) {
        Logger::LogMsg(Logger::L_ERR, kLog, "[ERROR] event-db(%d): sqlite3_prepare_v2: [%d] %s\n",
                       __LINE__, sqlite3_errcode(m_db), sqlite3_errmsg(m_db));
        return -1;
    }
    StmtReset reset(s);
    int bound =
        present ? BindAll(s, info.fileType, info.syncID, info.maxSyncID, info.fileSize,
                          info.fileModTime, info.fileCheckSum, stripped, info.macHash, info.execBit)
                : BindAll(s, info.fileType, info.isExist, info.syncID, info.maxSyncID, info.pDirID,
                          info.fileSize, info.fileModTime, info.fileCheckSum, info.baseName,
                          stripped, info.filePrivilege, info.updateClient, info.macHash,
                          info.windowsHash, info.linuxHash, info.kestHash, info.execBit);
    if (bound == SQLITE_OK)
        bound = BindIdentity(s, present ? 10 : 18, ValuesOf(info));
    int rc = bound == SQLITE_OK ? sqlite3_step(s) : bound;
    if (rc != SQLITE_DONE) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] event-db(%d): set event info ('%s') failed. Error code: %d.\n",
                       __LINE__, stripped.c_str_utf8(), rc);
        return -1;
    }
    if (!present) {
        row_id = static_cast<uint64_t>(sqlite3_last_insert_rowid(m_db));
    } else {
        row_id = sqlite3_changes(m_db) > 0 ? found.row_id : 0;
    }
    return 0;
}

// Step 3: every ancestor, nearest first, gets a row (created as a directory) whose maxSyncID
// is at least the record's sync id.
int FileEventDB::UpdateParentsLocked(const ClientFileEventInfo& info, const ustring& stripped) {
    std::string_view p = stripped.view();
    for (size_t slash = p.rfind('/'); slash != std::string_view::npos && slash > 0;
         slash = p.rfind('/', slash - 1)) {
        ustring parent(std::string(p.substr(0, slash)));
        Logger::LogMsg(Logger::L_DEBUG, kLog,
                       "[DEBUG] event-db(%d): updating '%s' max sync_id to (%llu)\n", __LINE__,
                       parent.c_str_utf8(), U(info.syncID));
        EventInfo found;
        bool present = false;
        int rc = LookupLocked(parent, found, present);
        if (rc == 0) {
            rc = present ? RunCached(m_stmts, m_db, kRaiseParent, info.syncID, parent)
                         : RunCached(m_stmts, m_db, kInsertParent, info.syncID, info.fileModTime,
                                     parent);
        }
        if (rc != 0) {
            Logger::LogMsg(Logger::L_ERR, kLog,
                           "[ERROR] event-db(%d): update parent info ('%s') failed. Error code: "
                           "%d.\n",
                           __LINE__, parent.c_str_utf8(), rc);
            return -1;
        }
        if (slash == 0)
            break;
    }
    return 0;
}

// Step 4: the file's signature goes to the place named after its row id.
int FileEventDB::FileSignatureLocked(const ClientFileEventInfo& info, uint64_t row_id) {
    if (!info.IsFile() || info.signaturePath.empty())
        return 0;
    ustring target = SignaturePath(row_id);
    Logger::LogMsg(Logger::L_DEBUG, kLog, "[DEBUG] event-db(%d): signPath = [%s]\n", __LINE__,
                   target.c_str_utf8());
    ustring dir = target.substr(0, target.rfind('/'));
    // Row ids grow by one, so 256 records in a row share a folder: it is made (a stat per
    // level) only when it is not the one made last. Should that folder have gone meanwhile,
    // the rename fails and the folder is made once more below.
    const bool known = dir == m_signDirMade;
    if (!known && FSMKDirP(dir, nullptr, false) != 0) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] event-db(%d): Failed to Create folder at [%s].\n", __LINE__,
                       dir.c_str_utf8());
        m_signDirMade.clear();
        return -1;
    }
    m_signDirMade = dir;
    if (info.signaturePath == target)
        return 0;
    if (FSRename(info.signaturePath, target, 0) == 0)
        return 0;
    m_signDirMade.clear();
    if (!known || FSMKDirP(dir, nullptr, false) != 0 ||
        FSRename(info.signaturePath, target, 0) != 0) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] event-db(%d): Failed to rename from [%s] to [%s]\n.", __LINE__,
                       info.signaturePath.c_str_utf8(), target.c_str_utf8());
        return -1;
    }
    return 0;
}

// Steps 1 to 4 for one record inside the caller's transaction. A moved signature's row id goes
// to `moved`, so that a transaction that does not commit can drop it.
int FileEventDB::SetRecordLocked(const ClientFileEventInfo& info, std::vector<uint64_t>& moved) {
    ustring stripped = Strip(info.path);
    if (stripped.empty())
        return -1;
    uint64_t row_id = 0;
    int rc = WriteRecordLocked(info, stripped, row_id);
    if (rc == 0)
        rc = UpdateParentsLocked(info, stripped);
    // A row kept because it is newer keeps its signature too: the incoming one describes
    // older content, and a delta made against it would corrupt the server's copy.
    if (rc == 0 && row_id != 0) {
        rc = FileSignatureLocked(info, row_id);
        if (rc == 0 && info.IsFile() && !info.signaturePath.empty())
            moved.push_back(row_id);
    }
    return rc;
}

int FileEventDB::setEventInfo(const ClientFileEventInfo& info) {
    return setEventInfos(&info, 1);
}

int FileEventDB::setEventInfos(const ClientFileEventInfo* infos, size_t count) {
    std::lock_guard<std::mutex> lock(m_dbMutex);
    if (!m_db)
        return -1;
    if (count == 0)
        return 0;
    for (size_t i = 0; i < count; ++i) {
        if (Strip(infos[i].path).empty())
            return -1;
    }
    // One transaction for all: the rows and their ancestors land together, and the pages they
    // share (indexes, parent rows) go to the log once per transaction rather than once per
    // record, which is most of a write's cost.
    SqlTransaction tx(m_db);
    if (tx.Begin() != SQLITE_OK) {
        Logger::LogMsg(Logger::L_ERR, kLog, "[ERROR] event-db(%d): sqlite3_step: %s (%d)\n",
                       __LINE__, sqlite3_errmsg(m_db), sqlite3_errcode(m_db));
        return -1;
    }
    std::vector<uint64_t> moved;
    int rc = 0;
    for (size_t i = 0; i < count && rc == 0; ++i)
        rc = SetRecordLocked(infos[i], moved);
    if (rc == 0 && tx.Commit() != SQLITE_OK) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] event-db(%d): set event info ('%s') failed. Error code: %d.\n",
                       __LINE__, Strip(infos[count - 1].path).c_str_utf8(), sqlite3_errcode(m_db));
        rc = -1;
    }
    if (rc != 0) {
        // Rolled back by tx: the moved signatures match no record any more. Dropping them makes
        // the next transfer of those files whole instead of a delta against wrong content.
        for (uint64_t row_id : moved)
            unlink(SignaturePath(row_id).c_str_utf8());
        return -1;
    }
    return 0;
}

int FileEventDB::setLocalIdentity(const ClientFileEventInfo& record, const LocalIdentity& id) {
    ClientFileEventInfo info = record;
    info.localIdentity = id;
    const IdentityValues v = ValuesOf(info);
    const ustring stripped = Strip(record.path);
    std::lock_guard<std::mutex> lock(m_dbMutex);
    if (!m_db || stripped.empty() || !v.known)
        return -1;
    sqlite3_stmt* s = m_stmts.Get(m_db, kSetIdentity);
    if (!s)
        return -1;
    StmtReset reset(s);
    int rc = BindIdentity(s, 1, v);
    if (rc == SQLITE_OK)
        rc = BindText(s, 5, stripped);
    if (rc == SQLITE_OK)
        rc = BindU64(s, 6, record.syncID);
    if (rc == SQLITE_OK)
        rc = BindText(s, 7, record.fileCheckSum);
    if (rc == SQLITE_OK)
        rc = BindU64(s, 8, record.fileSize);
    rc = rc == SQLITE_OK ? sqlite3_step(s) : rc;
    if (rc != SQLITE_DONE) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] event-db(%d): set identity of '%s' failed. Error code: %d.\n",
                       __LINE__, stripped.c_str_utf8(), rc);
        return -1;
    }
    return sqlite3_changes(m_db) > 0 ? 1 : 0;
}
