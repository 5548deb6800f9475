#include "server/meta_db.h"

#include <ctime>

#include "base/logger.h"
#include "server/view_path.h"

namespace {

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS views(view_id INTEGER PRIMARY KEY,"
    " counter INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS entries(view_id INTEGER NOT NULL, path TEXT NOT NULL,"
    " is_dir INTEGER NOT NULL, removed INTEGER NOT NULL, sync_id INTEGER NOT NULL,"
    " max_id INTEGER NOT NULL, size INTEGER NOT NULL DEFAULT 0, hash TEXT NOT NULL DEFAULT '',"
    " mtime INTEGER NOT NULL DEFAULT 0, file_id INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY(view_id, path)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS entries_sync ON entries(view_id, sync_id);"
    "CREATE INDEX IF NOT EXISTS entries_file ON entries(file_id);"
    "CREATE TABLE IF NOT EXISTS contents(file_id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " hash TEXT NOT NULL, size INTEGER NOT NULL, UNIQUE(hash, size));"
    "CREATE TABLE IF NOT EXISTS versions(view_id INTEGER NOT NULL, path TEXT NOT NULL,"
    " sync_id INTEGER NOT NULL, hash TEXT, size INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY(view_id, path, sync_id)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS tokens(token TEXT PRIMARY KEY, created INTEGER NOT NULL,"
    " view_id INTEGER NOT NULL, up_path TEXT NOT NULL DEFAULT '',"
    " up_base INTEGER NOT NULL DEFAULT 0, dl_hash TEXT NOT NULL DEFAULT '',"
    " dl_size INTEGER NOT NULL DEFAULT 0, dl_base TEXT NOT NULL DEFAULT '') WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS intents(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " kind INTEGER NOT NULL, view_id INTEGER NOT NULL, path TEXT NOT NULL,"
    " size INTEGER NOT NULL, hash TEXT NOT NULL, mtime INTEGER NOT NULL,"
    " file_id INTEGER NOT NULL, staged TEXT NOT NULL, ino INTEGER NOT NULL);";

// Versions kept per path; the download side needs at least the last 8.
constexpr int kVersionsKept = 16;

const char* const kEntryCols = "path, is_dir, removed, sync_id, max_id, size, hash, mtime, file_id";

void ReadEntry(sqlite3_stmt* st, EntryRow* r) {
    const unsigned char* p = sqlite3_column_text(st, 0);
    r->path = p ? reinterpret_cast<const char*>(p) : "";
    r->is_dir = sqlite3_column_int(st, 1) != 0;
    r->removed = sqlite3_column_int(st, 2) != 0;
    r->sync_id = static_cast<uint64_t>(sqlite3_column_int64(st, 3));
    r->max_id = static_cast<uint64_t>(sqlite3_column_int64(st, 4));
    r->size = static_cast<uint64_t>(sqlite3_column_int64(st, 5));
    const unsigned char* h = sqlite3_column_text(st, 6);
    r->hash = h ? reinterpret_cast<const char*>(h) : "";
    r->mtime = sqlite3_column_int64(st, 7);
    r->file_id = static_cast<uint64_t>(sqlite3_column_int64(st, 8));
}

std::string Text(sqlite3_stmt* st, int col) {
    const unsigned char* t = sqlite3_column_text(st, col);
    return t ? reinterpret_cast<const char*>(t) : "";
}

// Half-open byte range [lo, hi) of the paths strictly below canonical directory `dir`.
void BelowRange(const std::string& dir, std::string* lo, std::string* hi) {
    *lo = dir == "/" ? "/" : dir + "/";
    *hi = *lo;
    hi->back() = '0';  // the byte after '/'
}

}  // namespace

// Finalises its statement on every path out of a method.
struct MetaDB::Stmt {
    sqlite3_stmt* st = nullptr;
    ~Stmt() { sqlite3_finalize(st); }
    void Bind(int i, int64_t v) { sqlite3_bind_int64(st, i, v); }
    void BindU(int i, uint64_t v) { sqlite3_bind_int64(st, i, static_cast<int64_t>(v)); }
    void Bind(int i, const std::string& s) {
        sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
};

MetaDB::~MetaDB() {
    Close();
}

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

int MetaDB::Prepare(const char* sql, sqlite3_stmt** st) {
    if (sqlite3_prepare_v2(m_db, sql, -1, st, nullptr) != SQLITE_OK) {
        LogError(__LINE__, "prepare");
        return kDbError;
    }
    return 0;
}

int MetaDB::Open(const std::string& path) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (m_db)
        return 0;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(path.c_str(), &m_db, flags, nullptr) != SQLITE_OK) {
        LogError(__LINE__, "open");
        sqlite3_close(m_db);
        m_db = nullptr;
        return kDbError;
    }
    sqlite3_busy_timeout(m_db, 10000);
    if (Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;") != 0 || Exec(kSchema) != 0) {
        sqlite3_close(m_db);
        m_db = nullptr;
        return kDbError;
    }
    return 0;
}

void MetaDB::Close() {
    std::lock_guard<std::mutex> g(m_mutex);
    if (m_db)
        sqlite3_close(m_db);
    m_db = nullptr;
}

int MetaDB::EnsureView(uint64_t view_id) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (Exec("BEGIN IMMEDIATE") != 0)
        return kDbError;
    Stmt a, b;
    int rc = Prepare("INSERT OR IGNORE INTO views(view_id, counter) VALUES(?, 0)", &a.st);
    if (rc == 0) {
        a.BindU(1, view_id);
        rc = sqlite3_step(a.st) == SQLITE_DONE ? 0 : kDbError;
    }
    if (rc == 0) {
        rc = Prepare(
            "INSERT OR IGNORE INTO entries(view_id, path, is_dir, removed, sync_id,"
            " max_id) VALUES(?, '/', 1, 0, 0, 0)",
            &b.st);
    }
    if (rc == 0) {
        b.BindU(1, view_id);
        rc = sqlite3_step(b.st) == SQLITE_DONE ? 0 : kDbError;
    }
    if (rc != 0)
        LogError(__LINE__, "EnsureView");
    Exec(rc == 0 ? "COMMIT" : "ROLLBACK");
    return rc;
}

int MetaDB::HasView(uint64_t view_id) {
    std::lock_guard<std::mutex> g(m_mutex);
    Stmt s;
    if (Prepare("SELECT 1 FROM views WHERE view_id = ?", &s.st) != 0)
        return kDbError;
    s.BindU(1, view_id);
    int rc = sqlite3_step(s.st);
    return rc == SQLITE_ROW ? 1 : rc == SQLITE_DONE ? 0 : kDbError;
}

int MetaDB::GetEntryLocked(uint64_t view_id, const std::string& path, EntryRow* out) {
    Stmt s;
    std::string sql =
        std::string("SELECT ") + kEntryCols + " FROM entries WHERE view_id = ? AND path = ?";
    if (Prepare(sql.c_str(), &s.st) != 0)
        return kDbError;
    s.BindU(1, view_id);
    s.Bind(2, path);
    int rc = sqlite3_step(s.st);
    if (rc == SQLITE_ROW) {
        ReadEntry(s.st, out);
        return 1;
    }
    return rc == SQLITE_DONE ? 0 : kDbError;
}

int MetaDB::GetEntry(uint64_t view_id, const std::string& path, EntryRow* out) {
    std::lock_guard<std::mutex> g(m_mutex);
    return GetEntryLocked(view_id, path, out);
}

int MetaDB::Pull(uint64_t view_id, const std::string& dir, uint64_t since, uint64_t* counter,
                 const std::function<bool(const EntryRow&)>& visit) {
    std::lock_guard<std::mutex> g(m_mutex);
    // The mutex serialises every writer on this connection, so the counter and the rows read
    // below form one snapshot.
    Stmt c, s;
    if (Prepare("SELECT counter FROM views WHERE view_id = ?", &c.st) != 0)
        return kDbError;
    c.BindU(1, view_id);
    if (sqlite3_step(c.st) != SQLITE_ROW)
        return kDbError;
    *counter = static_cast<uint64_t>(sqlite3_column_int64(c.st, 0));
    std::string sql = std::string("SELECT ") + kEntryCols +
                      " FROM entries WHERE view_id = ? AND sync_id > ? AND sync_id <= ?"
                      " AND path > ? AND path < ? ORDER BY sync_id";
    if (Prepare(sql.c_str(), &s.st) != 0)
        return kDbError;
    std::string lo, hi;
    BelowRange(dir, &lo, &hi);
    s.BindU(1, view_id);
    s.BindU(2, since);
    s.BindU(3, *counter);
    s.Bind(4, lo);
    s.Bind(5, hi);
    int rc;
    while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) {
        EntryRow r;
        ReadEntry(s.st, &r);
        if (!visit(r))
            return 0;
    }
    return rc == SQLITE_DONE ? 0 : kDbError;
}

int MetaDB::ListLiveBelow(uint64_t view_id, const std::string& dir,
                          const std::function<void(const EntryRow&)>& visit) {
    std::lock_guard<std::mutex> g(m_mutex);
    Stmt s;
    std::string sql = std::string("SELECT ") + kEntryCols +
                      " FROM entries WHERE view_id = ? AND removed = 0 AND path > ? AND path < ?";
    if (Prepare(sql.c_str(), &s.st) != 0)
        return kDbError;
    std::string lo, hi;
    BelowRange(dir, &lo, &hi);
    s.BindU(1, view_id);
    s.Bind(2, lo);
    s.Bind(3, hi);
    int rc;
    while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) {
        EntryRow r;
        ReadEntry(s.st, &r);
        visit(r);
    }
    return rc == SQLITE_DONE ? 0 : kDbError;
}

int MetaDB::NewestLiveBelow(uint64_t view_id, const std::string& dir, uint64_t* newest) {
    std::lock_guard<std::mutex> g(m_mutex);
    Stmt s;
    if (Prepare("SELECT MAX(sync_id) FROM entries WHERE view_id = ? AND removed = 0"
                " AND path > ? AND path < ?",
                &s.st) != 0)
        return kDbError;
    std::string lo, hi;
    BelowRange(dir, &lo, &hi);
    s.BindU(1, view_id);
    s.Bind(2, lo);
    s.Bind(3, hi);
    if (sqlite3_step(s.st) != SQLITE_ROW)
        return kDbError;
    *newest = static_cast<uint64_t>(sqlite3_column_int64(s.st, 0));  // NULL reads as 0
    return 0;
}

int MetaDB::UpsertLocked(uint64_t view_id, const EntryRow& r) {
    Stmt s;
    if (Prepare("INSERT OR REPLACE INTO entries(view_id, path, is_dir, removed, sync_id, max_id,"
                " size, hash, mtime, file_id) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                &s.st) != 0)
        return kDbError;
    s.BindU(1, view_id);
    s.Bind(2, r.path);
    s.Bind(3, r.is_dir ? 1 : 0);
    s.Bind(4, r.removed ? 1 : 0);
    s.BindU(5, r.sync_id);
    s.BindU(6, r.max_id);
    s.BindU(7, r.size);
    s.Bind(8, r.hash);
    s.Bind(9, r.mtime);
    s.BindU(10, r.file_id);
    return sqlite3_step(s.st) == SQLITE_DONE ? 0 : kDbError;
}

int MetaDB::CreateParentsLocked(const ChangeRequest& c, const std::vector<std::string>& comps,
                                uint64_t* counter, std::vector<std::string>* ancestors) {
    ancestors->assign(1, "/");
    for (size_t i = 1; i < comps.size(); ++i) {
        std::string anc = JoinViewPath(comps, i);
        ancestors->push_back(anc);
        EntryRow row;
        int rc = GetEntryLocked(c.view_id, anc, &row);
        if (rc < 0)
            return kDbError;
        if (rc == 1 && row.live()) {
            if (!row.is_dir)
                return kDbNotDir;
            continue;
        }
        if (c.kind == ChangeRequest::kRemove)
            continue;  // nothing to create for a removal
        EntryRow dir;
        dir.path = anc;
        dir.is_dir = true;
        dir.sync_id = dir.max_id = ++*counter;
        dir.mtime = static_cast<int64_t>(time(nullptr));
        if (UpsertLocked(c.view_id, dir) != 0)
            return kDbError;
    }
    return 0;
}

int MetaDB::UpdateItemLocked(const ChangeRequest& c, uint64_t sync_id, EntryRow* item) {
    if (GetEntryLocked(c.view_id, c.path, item) < 0)
        return kDbError;
    item->path = c.path;
    item->sync_id = item->max_id = sync_id;
    if (c.kind == ChangeRequest::kRemove) {
        // The tombstone stands for everything that was below it.
        std::string lo, hi;
        BelowRange(c.path, &lo, &hi);
        Stmt d;
        if (Prepare("DELETE FROM entries WHERE view_id = ? AND path > ? AND path < ?", &d.st))
            return kDbError;
        d.BindU(1, c.view_id);
        d.Bind(2, lo);
        d.Bind(3, hi);
        if (sqlite3_step(d.st) != SQLITE_DONE)
            return kDbError;
        item->removed = true;
        item->size = item->file_id = 0;
        item->hash.clear();
    } else {
        item->removed = false;
        item->is_dir = c.kind == ChangeRequest::kDir;
        item->size = item->is_dir ? 0 : c.size;
        item->hash = item->is_dir ? "" : c.hash;
        item->file_id = item->is_dir ? 0 : c.file_id;
        item->mtime = c.mtime;
    }
    return UpsertLocked(c.view_id, *item);
}

int MetaDB::RecordVersionLocked(uint64_t view_id, const EntryRow& item) {
    Stmt v, p;
    if (Prepare("INSERT OR REPLACE INTO versions(view_id, path, sync_id, hash, size)"
                " VALUES(?, ?, ?, ?, ?)",
                &v.st) != 0)
        return kDbError;
    v.BindU(1, view_id);
    v.Bind(2, item.path);
    v.BindU(3, item.sync_id);
    if (item.removed) {
        sqlite3_bind_null(v.st, 4);
    } else {
        v.Bind(4, item.hash);
    }
    v.BindU(5, item.size);
    if (sqlite3_step(v.st) != SQLITE_DONE)
        return kDbError;
    if (Prepare("DELETE FROM versions WHERE view_id = ?1 AND path = ?2 AND sync_id NOT IN"
                " (SELECT sync_id FROM versions WHERE view_id = ?1 AND path = ?2"
                " ORDER BY sync_id DESC LIMIT ?3)",
                &p.st) != 0)
        return kDbError;
    p.BindU(1, view_id);
    p.Bind(2, item.path);
    p.Bind(3, kVersionsKept);
    return sqlite3_step(p.st) == SQLITE_DONE ? 0 : kDbError;
}

int MetaDB::ApplyLocked(const ChangeRequest& c, ChangeResult* result) {
    std::vector<std::string> comps, ancestors;
    if (ParseViewPath(c.path, &comps) != 0 || comps.empty())
        return kDbError;
    Stmt q, w, u, d;
    if (Prepare("SELECT counter FROM views WHERE view_id = ?", &q.st) != 0)
        return kDbError;
    q.BindU(1, c.view_id);
    if (sqlite3_step(q.st) != SQLITE_ROW)
        return kDbError;
    uint64_t counter = static_cast<uint64_t>(sqlite3_column_int64(q.st, 0));
    if (int rc = CreateParentsLocked(c, comps, &counter, &ancestors); rc != 0)
        return rc;
    EntryRow item;
    if (UpdateItemLocked(c, ++counter, &item) != 0)
        return kDbError;
    if (Prepare("UPDATE entries SET max_id = ? WHERE view_id = ? AND path = ?", &u.st) != 0)
        return kDbError;
    for (const std::string& anc : ancestors) {
        sqlite3_reset(u.st);
        u.BindU(1, counter);
        u.BindU(2, c.view_id);
        u.Bind(3, anc);
        if (sqlite3_step(u.st) != SQLITE_DONE)
            return kDbError;
    }
    if (Prepare("UPDATE views SET counter = ? WHERE view_id = ?", &w.st) != 0)
        return kDbError;
    w.BindU(1, counter);
    w.BindU(2, c.view_id);
    if (sqlite3_step(w.st) != SQLITE_DONE)
        return kDbError;
    if (c.kind != ChangeRequest::kDir && RecordVersionLocked(c.view_id, item) != 0)
        return kDbError;
    if (c.intent_id > 0) {
        if (Prepare("DELETE FROM intents WHERE id = ?", &d.st) != 0)
            return kDbError;
        d.Bind(1, c.intent_id);
        if (sqlite3_step(d.st) != SQLITE_DONE)
            return kDbError;
    }
    result->sync_id = item.sync_id;
    result->max_id = item.max_id;
    return 0;
}

int MetaDB::ApplyChange(const ChangeRequest& change, ChangeResult* result) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (Exec("BEGIN IMMEDIATE") != 0)
        return kDbError;
    int rc = ApplyLocked(change, result);
    if (rc == kDbError)
        LogError(__LINE__, "ApplyChange");
    if (rc == 0 && Exec("COMMIT") == 0)
        return 0;
    Exec("ROLLBACK");
    return rc == 0 ? kDbError : rc;
}

int MetaDB::CheckParents(uint64_t view_id, const std::string& path) {
    std::lock_guard<std::mutex> g(m_mutex);
    std::vector<std::string> comps;
    if (ParseViewPath(path, &comps) != 0)
        return kDbError;
    for (size_t i = 1; i < comps.size(); ++i) {
        EntryRow row;
        int rc = GetEntryLocked(view_id, JoinViewPath(comps, i), &row);
        if (rc < 0)
            return kDbError;
        if (rc == 1 && row.live() && !row.is_dir)
            return kDbNotDir;
    }
    return 0;
}

int MetaDB::GetOrAddContent(const std::string& hash, uint64_t size, uint64_t* file_id) {
    std::lock_guard<std::mutex> g(m_mutex);
    Stmt a, s;
    if (Prepare("INSERT OR IGNORE INTO contents(hash, size) VALUES(?, ?)", &a.st) != 0)
        return kDbError;
    a.Bind(1, hash);
    a.BindU(2, size);
    if (sqlite3_step(a.st) != SQLITE_DONE)
        return kDbError;
    if (Prepare("SELECT file_id FROM contents WHERE hash = ? AND size = ?", &s.st) != 0)
        return kDbError;
    s.Bind(1, hash);
    s.BindU(2, size);
    if (sqlite3_step(s.st) != SQLITE_ROW)
        return kDbError;
    *file_id = static_cast<uint64_t>(sqlite3_column_int64(s.st, 0));
    return 0;
}

int MetaDB::FindContent(const std::string& hash, uint64_t size, uint64_t* file_id) {
    std::lock_guard<std::mutex> g(m_mutex);
    Stmt s;
    if (Prepare("SELECT file_id FROM contents WHERE hash = ? AND size = ?", &s.st) != 0)
        return kDbError;
    s.Bind(1, hash);
    s.BindU(2, size);
    int rc = sqlite3_step(s.st);
    if (rc == SQLITE_ROW)
        *file_id = static_cast<uint64_t>(sqlite3_column_int64(s.st, 0));
    return rc == SQLITE_ROW ? 1 : rc == SQLITE_DONE ? 0 : kDbError;
}

int MetaDB::GetContent(uint64_t file_id, std::string* hash, uint64_t* size) {
    std::lock_guard<std::mutex> g(m_mutex);
    Stmt s;
    if (Prepare("SELECT hash, size FROM contents WHERE file_id = ?", &s.st) != 0)
        return kDbError;
    s.BindU(1, file_id);
    int rc = sqlite3_step(s.st);
    if (rc == SQLITE_ROW) {
        *hash = Text(s.st, 0);
        *size = static_cast<uint64_t>(sqlite3_column_int64(s.st, 1));
        return 1;
    }
    return rc == SQLITE_DONE ? 0 : kDbError;
}

int MetaDB::FindLiveCopy(uint64_t file_id, const std::function<bool(uint64_t)>& allowed,
                         uint64_t* view_id, std::string* path) {
    std::lock_guard<std::mutex> g(m_mutex);
    Stmt s;
    if (Prepare("SELECT view_id, path FROM entries WHERE file_id = ? AND removed = 0"
                " AND is_dir = 0",
                &s.st) != 0)
        return kDbError;
    s.BindU(1, file_id);
    int rc;
    while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) {
        uint64_t v = static_cast<uint64_t>(sqlite3_column_int64(s.st, 0));
        if (!allowed(v))
            continue;
        *view_id = v;
        *path = Text(s.st, 1);
        return 1;
    }
    return rc == SQLITE_DONE ? 0 : kDbError;
}

int MetaDB::VersionAt(uint64_t view_id, const std::string& path, uint64_t sync_id,
                      std::string* hash, uint64_t* size) {
    std::lock_guard<std::mutex> g(m_mutex);
    Stmt s;
    if (Prepare("SELECT hash, size FROM versions WHERE view_id = ? AND path = ? AND sync_id <= ?"
                " ORDER BY sync_id DESC LIMIT 1",
                &s.st) != 0)
        return kDbError;
    s.BindU(1, view_id);
    s.Bind(2, path);
    s.BindU(3, sync_id);
    int rc = sqlite3_step(s.st);
    if (rc == SQLITE_ROW) {
        if (sqlite3_column_type(s.st, 0) == SQLITE_NULL)
            return 0;
        *hash = Text(s.st, 0);
        *size = static_cast<uint64_t>(sqlite3_column_int64(s.st, 1));
        return 1;
    }
    return rc == SQLITE_DONE ? 0 : kDbError;
}

int MetaDB::AddIntent(Intent* in) {
    std::lock_guard<std::mutex> g(m_mutex);
    Stmt s;
    if (Prepare("INSERT INTO intents(kind, view_id, path, size, hash, mtime, file_id, staged, ino)"
                " VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)",
                &s.st) != 0)
        return kDbError;
    const ChangeRequest& c = in->change;
    s.Bind(1, static_cast<int64_t>(c.kind));
    s.BindU(2, c.view_id);
    s.Bind(3, c.path);
    s.BindU(4, c.size);
    s.Bind(5, c.hash);
    s.Bind(6, c.mtime);
    s.BindU(7, c.file_id);
    s.Bind(8, in->staged);
    s.BindU(9, in->ino);
    if (sqlite3_step(s.st) != SQLITE_DONE) {
        LogError(__LINE__, "AddIntent");
        return kDbError;
    }
    in->id = sqlite3_last_insert_rowid(m_db);
    in->change.intent_id = in->id;
    return 0;
}

int MetaDB::DropIntent(int64_t id) {
    std::lock_guard<std::mutex> g(m_mutex);
    Stmt s;
    if (Prepare("DELETE FROM intents WHERE id = ?", &s.st) != 0)
        return kDbError;
    s.Bind(1, id);
    return sqlite3_step(s.st) == SQLITE_DONE ? 0 : kDbError;
}

int MetaDB::ListIntents(std::vector<Intent>* out) {
    std::lock_guard<std::mutex> g(m_mutex);
    Stmt s;
    if (Prepare("SELECT id, kind, view_id, path, size, hash, mtime, file_id, staged, ino"
                " FROM intents ORDER BY id",
                &s.st) != 0)
        return kDbError;
    int rc;
    while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) {
        Intent in;
        in.id = sqlite3_column_int64(s.st, 0);
        in.change.kind = static_cast<ChangeRequest::Kind>(sqlite3_column_int(s.st, 1));
        in.change.view_id = static_cast<uint64_t>(sqlite3_column_int64(s.st, 2));
        in.change.path = Text(s.st, 3);
        in.change.size = static_cast<uint64_t>(sqlite3_column_int64(s.st, 4));
        in.change.hash = Text(s.st, 5);
        in.change.mtime = sqlite3_column_int64(s.st, 6);
        in.change.file_id = static_cast<uint64_t>(sqlite3_column_int64(s.st, 7));
        in.change.intent_id = in.id;
        in.staged = Text(s.st, 8);
        in.ino = static_cast<uint64_t>(sqlite3_column_int64(s.st, 9));
        out->push_back(in);
    }
    return rc == SQLITE_DONE ? 0 : kDbError;
}

int MetaDB::AddToken(const std::string& token, uint64_t view_id, int64_t now) {
    std::lock_guard<std::mutex> g(m_mutex);
    Stmt s;
    if (Prepare("INSERT INTO tokens(token, created, view_id) VALUES(?, ?, ?)", &s.st) != 0)
        return kDbError;
    s.Bind(1, token);
    s.Bind(2, now);
    s.BindU(3, view_id);
    return sqlite3_step(s.st) == SQLITE_DONE ? 0 : kDbError;
}

int MetaDB::GetToken(const std::string& token, TokenRow* out) {
    std::lock_guard<std::mutex> g(m_mutex);
    Stmt s;
    if (Prepare("SELECT token, created, view_id, up_path, up_base, dl_hash, dl_size, dl_base"
                " FROM tokens WHERE token = ?",
                &s.st) != 0)
        return kDbError;
    s.Bind(1, token);
    int rc = sqlite3_step(s.st);
    if (rc != SQLITE_ROW)
        return rc == SQLITE_DONE ? 0 : kDbError;
    out->token = Text(s.st, 0);
    out->created = sqlite3_column_int64(s.st, 1);
    out->view_id = static_cast<uint64_t>(sqlite3_column_int64(s.st, 2));
    out->up_path = Text(s.st, 3);
    out->up_base = static_cast<uint64_t>(sqlite3_column_int64(s.st, 4));
    out->dl_hash = Text(s.st, 5);
    out->dl_size = static_cast<uint64_t>(sqlite3_column_int64(s.st, 6));
    out->dl_base = Text(s.st, 7);
    return 1;
}

int MetaDB::UpdateToken(const TokenRow& r) {
    std::lock_guard<std::mutex> g(m_mutex);
    Stmt s;
    if (Prepare("UPDATE tokens SET up_path = ?, up_base = ?, dl_hash = ?, dl_size = ?,"
                " dl_base = ? WHERE token = ?",
                &s.st) != 0)
        return kDbError;
    s.Bind(1, r.up_path);
    s.BindU(2, r.up_base);
    s.Bind(3, r.dl_hash);
    s.BindU(4, r.dl_size);
    s.Bind(5, r.dl_base);
    s.Bind(6, r.token);
    return sqlite3_step(s.st) == SQLITE_DONE ? 0 : kDbError;
}

int MetaDB::DropToken(const std::string& token) {
    std::lock_guard<std::mutex> g(m_mutex);
    Stmt s;
    if (Prepare("DELETE FROM tokens WHERE token = ?", &s.st) != 0)
        return kDbError;
    s.Bind(1, token);
    return sqlite3_step(s.st) == SQLITE_DONE ? 0 : kDbError;
}

int MetaDB::ExpireTokens(int64_t cutoff, std::vector<std::string>* dropped) {
    std::lock_guard<std::mutex> g(m_mutex);
    Stmt s, d;
    if (Prepare("SELECT token FROM tokens WHERE created < ?", &s.st) != 0)
        return kDbError;
    s.Bind(1, cutoff);
    while (sqlite3_step(s.st) == SQLITE_ROW)
        dropped->push_back(Text(s.st, 0));
    if (Prepare("DELETE FROM tokens WHERE created < ?", &d.st) != 0)
        return kDbError;
    d.Bind(1, cutoff);
    return sqlite3_step(d.st) == SQLITE_DONE ? 0 : kDbError;
}
