/*
 * Keeps the server's metadata in PostgreSQL over one libpq connection guarded by m_mutex. Public
 * methods take the mutex, call Ready (which makes one reconnect attempt when the session dropped)
 * and send parameterised text statements through Run, whose Result frees the reply. The *Locked
 * methods take no lock and run inside whatever transaction their caller opened. Each view has a
 * counter row in views and its tree in entries keyed by path, contents maps a hash and size to a
 * file_id, versions holds past contents, and history and trash are created on first use. Advisory
 * locks keyed by the schema coordinate instances, and m_generation, raised on each reconnect,
 * marks locks that belonged to a lost session.
 */
#include "server/meta_pg.h"

#include <libpq-fe.h>

#include <unistd.h>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <map>
#include <tuple>

#include "base/logger.h"
#include "server/view_path.h"

namespace {

// Paths compare byte by byte (COLLATE "C"), as the range queries below a directory expect.
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS views(view_id BIGINT PRIMARY KEY,"
    " counter BIGINT NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS entries(view_id BIGINT NOT NULL, path TEXT COLLATE \"C\" NOT NULL,"
    " is_dir INTEGER NOT NULL, removed INTEGER NOT NULL, sync_id BIGINT NOT NULL,"
    " max_id BIGINT NOT NULL, size BIGINT NOT NULL DEFAULT 0, hash TEXT NOT NULL DEFAULT '',"
    " mtime BIGINT NOT NULL DEFAULT 0, file_id BIGINT NOT NULL DEFAULT 0,"
    " removed_at BIGINT NOT NULL DEFAULT 0, PRIMARY KEY(view_id, path));"
    "CREATE INDEX IF NOT EXISTS entries_sync ON entries(view_id, sync_id);"
    "CREATE INDEX IF NOT EXISTS entries_file ON entries(file_id);"
    "CREATE INDEX IF NOT EXISTS entries_removed ON entries(view_id, removed_at)"
    " WHERE removed_at > 0;"
    "CREATE TABLE IF NOT EXISTS contents(file_id BIGSERIAL PRIMARY KEY,"
    " hash TEXT NOT NULL, size BIGINT NOT NULL, UNIQUE(hash, size));"
    "CREATE TABLE IF NOT EXISTS versions(view_id BIGINT NOT NULL, path TEXT COLLATE \"C\" NOT NULL,"
    " sync_id BIGINT NOT NULL, hash TEXT, size BIGINT NOT NULL DEFAULT 0,"
    " PRIMARY KEY(view_id, path, sync_id));"
    "CREATE INDEX IF NOT EXISTS versions_content ON versions(hash, size);"
    "CREATE TABLE IF NOT EXISTS tokens(token TEXT PRIMARY KEY, created BIGINT NOT NULL,"
    " view_id BIGINT NOT NULL, up_path TEXT NOT NULL DEFAULT '',"
    " up_base BIGINT NOT NULL DEFAULT 0, dl_hash TEXT NOT NULL DEFAULT '',"
    " dl_size BIGINT NOT NULL DEFAULT 0, dl_base TEXT NOT NULL DEFAULT '',"
    " up_length BIGINT NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS intents(id BIGSERIAL PRIMARY KEY, owner TEXT NOT NULL,"
    " kind INTEGER NOT NULL, view_id BIGINT NOT NULL, path TEXT NOT NULL,"
    " size BIGINT NOT NULL, hash TEXT NOT NULL, mtime BIGINT NOT NULL,"
    " file_id BIGINT NOT NULL, staged TEXT NOT NULL, ino BIGINT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS access_tokens(label TEXT PRIMARY KEY,"
    " digest TEXT NOT NULL UNIQUE, views TEXT NOT NULL, created BIGINT NOT NULL);";

// Advisory locks are keyed by the store's schema (several stores may share one database) and
// a number: -1 while the tables are made (so that instances starting together do not race on
// them), the view's id for a commit (views whose ids fall together share it, which only
// serialises them).
constexpr char kSchemaLock[] = "SELECT pg_advisory_lock(hashtext(current_schema()), -1)";
// Must follow each kSchemaLock on the same session; a session-level advisory lock stays held until
// it is released or the session ends.
constexpr char kSchemaUnlock[] = "SELECT pg_advisory_unlock(hashtext(current_schema()), -1)";
// Folds the 64-bit id into the integer key of the two-key lock form: 5 and 2147483652 both give 5,
// so those two views serialise each other. Returns at once with true or false instead of waiting.
constexpr char kTryLockView[] =
    "SELECT pg_try_advisory_lock(hashtext(current_schema()), ($1::bigint % 2147483647)::integer)";
constexpr char kUnlockView[] =
    "SELECT pg_advisory_unlock(hashtext(current_schema()), ($1::bigint % 2147483647)::integer)";

// ON CONFLICT DO NOTHING makes creating a view idempotent.
constexpr char kInsertView[] =
    "INSERT INTO views(view_id, counter) VALUES($1, 0) ON CONFLICT DO NOTHING";
// The root directory row, with sync_id and max_id both 0; it also stays untouched when it already
// exists.
constexpr char kInsertRoot[] =
    "INSERT INTO entries(view_id, path, is_dir, removed, sync_id, max_id)"
    " VALUES($1, '/', 1, 0, 0, 0) ON CONFLICT DO NOTHING";
constexpr char kHasView[] = "SELECT 1 FROM views WHERE view_id = $1";
constexpr char kGetCounter[] = "SELECT counter FROM views WHERE view_id = $1";
// FOR UPDATE holds the view's row lock until the transaction ends, so two commits on one view,
// even from different instances, take turns on the counter.
constexpr char kLockCounter[] = "SELECT counter FROM views WHERE view_id = $1 FOR UPDATE";
constexpr char kSetCounter[] = "UPDATE views SET counter = $1 WHERE view_id = $2";
constexpr char kGetEntry[] =
    "SELECT path, is_dir, removed, sync_id, max_id, size, hash, mtime, file_id, removed_at"
    " FROM entries WHERE view_id = $1 AND path = $2";
// Two halves ordered by at. The first returns entries changed in (since, counter]. The second
// returns entries whose removed_at falls in that range, reported as removed directories with
// sync_id and max_id set to removed_at, so one entry can appear in both halves. $4 and $5 are
// exclusive bounds from BelowRange, so the directory itself is never returned.
constexpr char kPullEntries[] =
    "SELECT path, is_dir, removed, sync_id, max_id, size, hash, mtime, file_id, removed_at,"
    " sync_id AS at FROM entries WHERE view_id = $1 AND sync_id > $2 AND sync_id <= $3"
    " AND path > $4 AND path < $5"
    " UNION ALL"
    " SELECT path, 1, 1, removed_at, removed_at, 0, '', mtime, 0, 0,"
    " removed_at AS at FROM entries WHERE view_id = $1 AND removed_at > $2 AND removed_at <= $3"
    " AND path > $4 AND path < $5 ORDER BY at";
// Live entries strictly below the directory, in no stated order.
constexpr char kLiveBelow[] =
    "SELECT path, is_dir, removed, sync_id, max_id, size, hash, mtime, file_id, removed_at"
    " FROM entries WHERE view_id = $1 AND removed = 0 AND path > $2 AND path < $3";
// COALESCE turns "nothing live below" into 0 rather than NULL.
constexpr char kNewestLiveBelow[] =
    "SELECT COALESCE(MAX(sync_id), 0) FROM entries WHERE view_id = $1 AND removed = 0"
    " AND path > $2 AND path < $3";
// On an existing (view_id, path) row every other column is replaced, so the caller passes the
// whole row.
constexpr char kUpsertEntry[] =
    "INSERT INTO entries(view_id, path, is_dir, removed, sync_id, max_id,"
    " size, hash, mtime, file_id, removed_at) VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)"
    " ON CONFLICT (view_id, path) DO UPDATE SET is_dir = EXCLUDED.is_dir,"
    " removed = EXCLUDED.removed, sync_id = EXCLUDED.sync_id, max_id = EXCLUDED.max_id,"
    " size = EXCLUDED.size, hash = EXCLUDED.hash, mtime = EXCLUDED.mtime,"
    " file_id = EXCLUDED.file_id, removed_at = EXCLUDED.removed_at";
// Deletes everything strictly below dir, not dir itself.
constexpr char kDeleteBelow[] =
    "DELETE FROM entries WHERE view_id = $1 AND path > $2 AND path < $3";
constexpr char kSetMaxId[] = "UPDATE entries SET max_id = $1 WHERE view_id = $2 AND path = $3";
constexpr char kInsertVersion[] =
    "INSERT INTO versions(view_id, path, sync_id, hash, size) VALUES($1, $2, $3, $4, $5)"
    " ON CONFLICT (view_id, path, sync_id) DO UPDATE SET hash = EXCLUDED.hash,"
    " size = EXCLUDED.size";
// Keeps the $3 highest sync_ids at a path and returns the content of each deleted row; a removal's
// version returns a NULL hash.
constexpr char kTrimVersions[] =
    "DELETE FROM versions WHERE view_id = $1 AND path = $2 AND sync_id NOT IN"
    " (SELECT sync_id FROM versions WHERE view_id = $1 AND path = $2"
    " ORDER BY sync_id DESC LIMIT $3) RETURNING hash, size";
constexpr char kContentHasVersion[] =
    "SELECT 1 FROM versions WHERE hash = $1 AND size = $2 LIMIT 1";
// The newest version at or before $3; a NULL hash in the reply means the path was removed at that
// point.
constexpr char kVersionAt[] =
    "SELECT hash, size FROM versions WHERE view_id = $1 AND path = $2 AND sync_id <= $3"
    " ORDER BY sync_id DESC LIMIT 1";
// A content already present is left untouched, so its file_id has to be read back separately with
// kFindContent.
constexpr char kInsertContent[] =
    "INSERT INTO contents(hash, size) VALUES($1, $2) ON CONFLICT DO NOTHING";
constexpr char kFindContent[] = "SELECT file_id FROM contents WHERE hash = $1 AND size = $2";
constexpr char kGetContent[] = "SELECT hash, size FROM contents WHERE file_id = $1";
// Only live files: removed entries and directories never count as copies.
constexpr char kLiveCopies[] =
    "SELECT view_id, path FROM entries WHERE file_id = $1 AND removed = 0 AND is_dir = 0";
constexpr char kInsertIntent[] =
    "INSERT INTO intents(owner, kind, view_id, path, size, hash, mtime, file_id, staged, ino)"
    " VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) RETURNING id";
constexpr char kDeleteIntent[] = "DELETE FROM intents WHERE id = $1";
// Only this instance's own intents, oldest first.
constexpr char kListIntents[] =
    "SELECT id, kind, view_id, path, size, hash, mtime, file_id, staged, ino"
    " FROM intents WHERE owner = $1 ORDER BY id";
constexpr char kInsertToken[] = "INSERT INTO tokens(token, created, view_id) VALUES($1, $2, $3)";
constexpr char kGetToken[] =
    "SELECT token, created, view_id, up_path, up_base, dl_hash, dl_size, dl_base, up_length"
    " FROM tokens WHERE token = $1";
constexpr char kUpdateToken[] =
    "UPDATE tokens SET up_path = $1, up_base = $2, dl_hash = $3, dl_size = $4,"
    " dl_base = $5, up_length = $6 WHERE token = $7";
constexpr char kDeleteToken[] = "DELETE FROM tokens WHERE token = $1";
// Returns the deleted token names so the caller can act on each one.
constexpr char kExpireTokens[] = "DELETE FROM tokens WHERE created < $1 RETURNING token";

// Integers travel as text. BIGINT is signed: an unsigned value is stored as the signed value
// of the same bits (inode numbers may use the top bit), and read back the same way.
std::string U(uint64_t v) {
    // BIGINT is signed, so the bits are sent as a signed number: 2^64-1 goes out as "-1", and i64
    // and u64 read it back as 2^64-1.
    return std::to_string(static_cast<int64_t>(v));
}
std::string I(int64_t v) {
    return std::to_string(v);
}

// The largest unsigned value U writes without turning it negative; Pull clamps to it and VersionAt
// refuses values above it.
constexpr uint64_t kMaxSyncId = static_cast<uint64_t>(INT64_MAX);

void BelowRange(const std::string& dir, std::string* lo, std::string* hi) {
    *lo = dir == "/" ? "/" : dir + "/";
    *hi = *lo;
    // With COLLATE "C" the exclusive bounds lo and hi hold exactly the paths below dir: "/a/b"
    // gives "/a/b/" and "/a/b0", and "/" gives "/" and "0".
    hi->back() = '0';  // the byte after '/'
}

}  // namespace

// A query result: null when the query failed.
class PgMetaStore::Result {
  public:
    // Owns the PGresult, which the destructor clears; a null pointer stands for a failed query.
    explicit Result(PGresult* r) : m_r(r) {}
    // Moving empties the source, so only one Result ever clears a given reply.
    Result(Result&& o) noexcept : m_r(o.m_r) { o.m_r = nullptr; }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    ~Result() { PQclear(m_r); }

    bool ok() const { return m_r != nullptr; }
    // A failed result reports zero rows, so loops over it run no times.
    int rows() const { return m_r ? PQntuples(m_r) : 0; }
    // null, str and i64 read m_r without checking it: call them only on an ok() result with row
    // and column in range.
    bool null(int row, int col) const { return PQgetisnull(m_r, row, col) != 0; }
    // In text mode libpq gives an empty string for a SQL NULL, so callers that must tell NULL
    // apart check null first.
    std::string str(int row, int col) const { return PQgetvalue(m_r, row, col); }
    // strtoll has no error report here: text that is not a number reads as 0.
    int64_t i64(int row, int col) const { return strtoll(PQgetvalue(m_r, row, col), nullptr, 10); }
    uint64_t u64(int row, int col) const { return static_cast<uint64_t>(i64(row, col)); }

    // Expects the ten entry columns in the order of kGetEntry, kPullEntries and kLiveBelow; the
    // entries dump also relies on it and adds view_id as column 10.
    void ReadEntry(int row, EntryRow* r) const {
        r->path = str(row, 0);
        r->is_dir = i64(row, 1) != 0;
        r->removed = i64(row, 2) != 0;
        r->sync_id = u64(row, 3);
        r->max_id = u64(row, 4);
        r->size = u64(row, 5);
        r->hash = str(row, 6);
        r->mtime = i64(row, 7);
        r->file_id = u64(row, 8);
        r->removed_at = u64(row, 9);
    }

  private:
    PGresult* m_r;
};

// Close takes m_mutex, so the store must not be destroyed while a method of it holds the lock.
PgMetaStore::~PgMetaStore() {
    Close();
}

PgMetaStore::Result PgMetaStore::Run(int line, const char* sql,
                                     const std::vector<std::string>& params) {
    // The pointers refer into params, which outlives the call; every value is sent as text and its
    // type is inferred by the server.
    std::vector<const char*> values;
    for (const std::string& p : params)
        values.push_back(p.c_str());
    // Without parameters a text may hold several statements (the schema), which only the
    // simple query protocol takes.
    PGresult* r = values.empty() ? PQexec(m_conn, sql)
                                 : PQexecParams(m_conn, sql, static_cast<int>(values.size()),
                                                nullptr, values.data(), nullptr, nullptr, 0);
    // Success covers both a statement without rows and one with rows; any other status is logged
    // with the caller's line and becomes a null Result.
    ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK)
        return Result(r);
    Logger::LogMsg(Logger::L_ERR, "server_debug", "[ERROR] meta-pg(%d): %s", line,
                   r ? PQresultErrorMessage(r) : PQerrorMessage(m_conn));
    PQclear(r);
    return Result(nullptr);
}

// Discards any rows and keeps only success or failure.
int PgMetaStore::Exec(int line, const char* sql, const std::vector<std::string>& params) {
    return Run(line, sql, params).ok() ? 0 : kDbError;
}

// Returns 0 on a live connection; otherwise makes one PQreset attempt and, if it works, restores
// lock_timeout, which a new session does not carry over. A transaction that was open on the old
// session is gone.
int PgMetaStore::Ready() {
    if (!m_conn)
        return kDbError;
    if (PQstatus(m_conn) == CONNECTION_OK)
        return 0;
    // The database restarted or the network dropped: one attempt to reconnect per step.
    PQreset(m_conn);
    // Raised whether or not the reset succeeds, so every lock recorded in m_held before now counts
    // as lost.
    ++m_generation;  // advisory locks of the old session are gone
    if (PQstatus(m_conn) != CONNECTION_OK) {
        Logger::LogMsg(Logger::L_ERR, "server_debug", "[ERROR] meta-pg(%d): reconnect: %s",
                       __LINE__, PQerrorMessage(m_conn));
        return kDbError;
    }
    return Exec(__LINE__, ("SET lock_timeout = " + std::to_string(m_busy_ms)).c_str());
}

// A failed COMMIT is followed by Rollback, which sends ROLLBACK only while a transaction is still
// open.
int PgMetaStore::Commit(int line) {
    if (Exec(line, "COMMIT") == 0)
        return 0;
    Rollback(line);
    return kDbError;
}

// Sends nothing when no transaction is open; a failed ROLLBACK is only logged.
void PgMetaStore::Rollback(int line) {
    if (PQtransactionStatus(m_conn) != PQTRANS_IDLE && Exec(line, "ROLLBACK") != 0)
        Logger::LogMsg(Logger::L_ERR, "server_debug", "[ERROR] meta-pg(%d): rollback failed\n",
                       line);
}

// Does nothing when already connected. The settings are stored for later use, the notice processor
// is silenced, lock_timeout is set, and the schema is created under the schema advisory lock so
// that instances starting together do not race.
int PgMetaStore::Open(const std::string& conninfo, const std::string& owner, int busy_ms,
                      std::string* err) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (m_conn)
        return 0;
    m_conninfo = conninfo;
    m_owner = owner;
    m_busy_ms = busy_ms;
    m_conn = PQconnectdb(conninfo.c_str());
    // On a failed connection the handle is freed and m_conn cleared, so a later Open tries again
    // from scratch.
    if (PQstatus(m_conn) != CONNECTION_OK) {
        *err = std::string("cannot connect to PostgreSQL: ") + PQerrorMessage(m_conn);
        PQfinish(m_conn);
        m_conn = nullptr;
        return kDbError;
    }
    // Notices ("relation already exists, skipping") are not worth a log line.
    PQsetNoticeProcessor(
        m_conn, [](void*, const char*) {}, nullptr);
    if (Exec(__LINE__, ("SET lock_timeout = " + std::to_string(busy_ms)).c_str()) != 0 ||
        Exec(__LINE__, kSchemaLock) != 0) {
        *err = "cannot prepare the PostgreSQL session";
        return kDbError;
    }
    int rc = Exec(__LINE__, kSchema);
    // The unlock runs before rc is checked, so the session gives up the schema lock even when the
    // CREATE failed.
    if (Exec(__LINE__, kSchemaUnlock) != 0 || rc != 0) {
        *err = "cannot create the schema in PostgreSQL";
        PQfinish(m_conn);
        m_conn = nullptr;
        return kDbError;
    }
    return 0;
}

// A second call finds m_conn null and does nothing more.
void PgMetaStore::Close() {
    std::lock_guard<std::mutex> g(m_mutex);
    if (m_conn)
        PQfinish(m_conn);
    m_conn = nullptr;
}

// Loops until the lock is taken. m_mutex is released between attempts, so other steps of this
// instance keep running. It sleeps 1 ms over the first 100 attempts and 5 ms after that, and it
// warns every 2000 attempts: first after about 0.1 s plus 1900 × 5 ms ≈ 9.6 s of sleep, then about
// every 10 s.
void PgMetaStore::LockView(uint64_t view_id) {
    // Tried, not waited for: a wait would hold the connection (and with it every other step
    // of this instance) while the holder may need its own instance's connection to finish.
    for (int attempt = 0;; ++attempt) {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            if (Ready() == 0) {
                Result r = Run(__LINE__, kTryLockView, {U(view_id)});
                // libpq renders a boolean true as "t".
                if (r.ok() && r.rows() == 1 && r.str(0, 0) == "t") {
                    // Records the session generation the lock was taken in, so LockCounterLocked
                    // and UnlockView can tell whether a reconnect has dropped it since.
                    m_held[view_id] = m_generation;
                    return;
                }
            }
        }
        if (attempt % 2000 == 1999)
            Logger::LogMsg(Logger::L_WARNING, "server_debug",
                           "[WARNING] meta-pg(%d): still waiting for view %llu held by another "
                           "instance\n",
                           __LINE__, (unsigned long long)view_id);
        usleep(attempt < 100 ? 1000 : 5000);
    }
}

// Always forgets the view, but sends the unlock only when the lock was taken on the current
// session; after a reconnect the server has already released it.
void PgMetaStore::UnlockView(uint64_t view_id) {
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_held.find(view_id);
    bool same_session = it != m_held.end() && it->second == m_generation;
    if (it != m_held.end())
        m_held.erase(it);
    // A lost connection took the lock with it.
    if (same_session && Ready() == 0 && Exec(__LINE__, kUnlockView, {U(view_id)}) != 0)
        Logger::LogMsg(Logger::L_ERR, "server_debug",
                       "[ERROR] meta-pg(%d): cannot release view %llu\n", __LINE__,
                       (unsigned long long)view_id);
}

// Creates the view row and its root entry in one transaction; both inserts are idempotent, so
// repeating the call changes nothing.
int PgMetaStore::EnsureView(uint64_t view_id) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (Ready() != 0 || Exec(__LINE__, "BEGIN") != 0)
        return kDbError;
    if (Exec(__LINE__, kInsertView, {U(view_id)}) != 0 ||
        Exec(__LINE__, kInsertRoot, {U(view_id)}) != 0) {
        Rollback(__LINE__);
        return kDbError;
    }
    return Commit(__LINE__);
}

// Returns 1 when the view exists, 0 when it does not, and kDbError on failure.
int PgMetaStore::HasView(uint64_t view_id) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (Ready() != 0)
        return kDbError;
    Result r = Run(__LINE__, kHasView, {U(view_id)});
    return !r.ok() ? kDbError : r.rows() > 0 ? 1 : 0;
}

// Returns 1 and fills out when the path exists, 0 when it does not; takes no lock of its own.
int PgMetaStore::GetEntryLocked(uint64_t view_id, const std::string& path, EntryRow* out) {
    Result r = Run(__LINE__, kGetEntry, {U(view_id), path});
    if (!r.ok())
        return kDbError;
    if (r.rows() == 0)
        return 0;
    r.ReadEntry(0, out);
    return 1;
}

int PgMetaStore::GetEntry(uint64_t view_id, const std::string& path, EntryRow* out) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (Ready() != 0)
        return kDbError;
    return GetEntryLocked(view_id, path, out);
}

// Reads the counter and the changed rows in one read-only snapshot, commits, then hands each row
// to visit until it returns false. visit runs while m_mutex is held, so it must not call back into
// this store.
int PgMetaStore::Pull(uint64_t view_id, const std::string& dir, uint64_t since, uint64_t* counter,
                      const std::function<bool(const EntryRow&)>& visit) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (Ready() != 0)
        return kDbError;
    // One snapshot for the counter and the rows: a commit raises the counter in the same
    // transaction as its entries, so every entry up to the counter read here is visible.
    if (Exec(__LINE__, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY") != 0)
        return kDbError;
    Result c = Run(__LINE__, kGetCounter, {U(view_id)});
    // A view without a counter row is reported as an error, not as an empty pull.
    if (!c.ok() || c.rows() != 1) {
        Rollback(__LINE__);
        return kDbError;
    }
    *counter = c.u64(0, 0);
    std::string lo, hi;
    BelowRange(dir, &lo, &hi);
    // since is clamped first: UINT64_MAX would go out as "-1" and match every row, while INT64_MAX
    // matches none.
    Result r = Run(__LINE__, kPullEntries,
                   {U(view_id), U(std::min(since, kMaxSyncId)), U(*counter), lo, hi});
    if (!r.ok()) {
        Rollback(__LINE__);
        return kDbError;
    }
    if (Commit(__LINE__) != 0)
        return kDbError;
    for (int i = 0; i < r.rows(); ++i) {
        EntryRow e;
        r.ReadEntry(i, &e);
        if (!visit(e))
            break;
    }
    return 0;
}

// Calls visit for every live entry below dir, with m_mutex held, so visit must not call back into
// the store.
int PgMetaStore::ListLiveBelow(uint64_t view_id, const std::string& dir,
                               const std::function<void(const EntryRow&)>& visit) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (Ready() != 0)
        return kDbError;
    std::string lo, hi;
    BelowRange(dir, &lo, &hi);
    Result r = Run(__LINE__, kLiveBelow, {U(view_id), lo, hi});
    if (!r.ok())
        return kDbError;
    for (int i = 0; i < r.rows(); ++i) {
        EntryRow e;
        r.ReadEntry(i, &e);
        visit(e);
    }
    return 0;
}

// Sets newest to 0 when nothing live lies below dir.
int PgMetaStore::NewestLiveBelow(uint64_t view_id, const std::string& dir, uint64_t* newest) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (Ready() != 0)
        return kDbError;
    std::string lo, hi;
    BelowRange(dir, &lo, &hi);
    Result r = Run(__LINE__, kNewestLiveBelow, {U(view_id), lo, hi});
    if (!r.ok() || r.rows() != 1)
        return kDbError;
    *newest = r.u64(0, 0);
    return 0;
}

// Booleans are sent as "1" and "0" to fit the INTEGER columns.
int PgMetaStore::UpsertLocked(uint64_t view_id, const EntryRow& e) {
    return Exec(__LINE__, kUpsertEntry,
                {U(view_id), e.path, e.is_dir ? "1" : "0", e.removed ? "1" : "0", U(e.sync_id),
                 U(e.max_id), U(e.size), e.hash, I(e.mtime), U(e.file_id), U(e.removed_at)});
}

// Takes no lock of its own, unlike the public methods.
int PgMetaStore::ReadyLocked() {
    return Ready();
}

// Opens a plain transaction only after the connection is checked; nothing is sent when Ready
// fails.
int PgMetaStore::BeginWriteLocked() {
    return Ready() == 0 ? Exec(__LINE__, "BEGIN") : kDbError;
}

int PgMetaStore::CommitLocked() {
    return Commit(__LINE__);
}

void PgMetaStore::RollbackLocked() {
    Rollback(__LINE__);
}

int PgMetaStore::ExecLocked(const char* sql) {
    return Exec(__LINE__, sql);
}

void PgMetaStore::LogErrorLocked(int line, const char* what) {
    // The failed statement has logged the database's own message.
    Logger::LogMsg(Logger::L_ERR, "server_debug", "[ERROR] meta-pg(%d): %s failed\n", line, what);
}

// Fails when the view was locked on a session that has since been lost. A view that does not
// appear in m_held passes this check. The row lock then lasts until the transaction ends, and a
// missing view row is an error.
int PgMetaStore::LockCounterLocked(uint64_t view_id, uint64_t* counter) {
    // A view held across a reconnect may have been entered by another instance meanwhile: the
    // file operations this change follows were not protected, so it does not commit.
    auto held = m_held.find(view_id);
    if (held != m_held.end() && held->second != m_generation) {
        Logger::LogMsg(Logger::L_ERR, "server_debug",
                       "[ERROR] meta-pg(%d): view %llu lost its lock with the connection\n",
                       __LINE__, (unsigned long long)view_id);
        return kDbError;
    }
    Result q = Run(__LINE__, kLockCounter, {U(view_id)});
    if (!q.ok() || q.rows() != 1)
        return kDbError;
    *counter = q.u64(0, 0);
    return 0;
}

int PgMetaStore::SetCounterLocked(uint64_t view_id, uint64_t counter) {
    // Writes the counter inside the caller's transaction, where kLockCounter already holds the
    // row.
    return Exec(__LINE__, kSetCounter, {U(counter), U(view_id)});
}

// Removes every row strictly below dir within the caller's transaction.
int PgMetaStore::DeleteBelowLocked(uint64_t view_id, const std::string& dir) {
    std::string lo, hi;
    BelowRange(dir, &lo, &hi);
    return Exec(__LINE__, kDeleteBelow, {U(view_id), lo, hi});
}

int PgMetaStore::SetMaxIdLocked(uint64_t view_id, const std::string& path, uint64_t max_id) {
    return Exec(__LINE__, kSetMaxId, {U(max_id), U(view_id), path});
}

int PgMetaStore::InsertVersionLocked(uint64_t view_id, const EntryRow& item) {
    // A removal's version has no hash (SQL NULL): libpq takes a null pointer for it, which the
    // text parameters cannot carry, so it is written by a statement of its own.
    return item.removed ? Exec(__LINE__,
                               "INSERT INTO versions(view_id, path, sync_id, hash, size)"
                               " VALUES($1, $2, $3, NULL, $4) ON CONFLICT (view_id, path, sync_id)"
                               " DO UPDATE SET hash = NULL, size = EXCLUDED.size",
                               {U(view_id), item.path, U(item.sync_id), U(item.size)})
                        : Exec(__LINE__, kInsertVersion,
                               {U(view_id), item.path, U(item.sync_id), item.hash, U(item.size)});
}

// Appends the content of each trimmed version; removal versions come back with a NULL hash and are
// skipped. The vector can hold the same content more than once.
int PgMetaStore::TrimVersionsLocked(uint64_t view_id, const std::string& path, int keep,
                                    std::vector<ContentKey>* trimmed) {
    Result t = Run(__LINE__, kTrimVersions, {U(view_id), path, I(keep)});
    if (!t.ok())
        return kDbError;
    for (int i = 0; i < t.rows(); ++i) {
        if (!t.null(i, 0))
            trimmed->push_back({t.str(i, 0), t.u64(i, 1)});
    }
    return 0;
}

int PgMetaStore::DropIntentLocked(int64_t id) {
    return Exec(__LINE__, kDeleteIntent, {I(id)});
}

// Inserts when missing, then reads the id back; returns 0 with file_id set, or kDbError when the
// content cannot be found after the insert.
int PgMetaStore::AddContentLocked(const std::string& hash, uint64_t size, uint64_t* file_id) {
    if (Exec(__LINE__, kInsertContent, {hash, U(size)}) != 0)
        return kDbError;
    return FindContentLocked(hash, size, file_id) == 1 ? 0 : kDbError;
}

// Returns 1 and sets file_id when the content is known, 0 when it is not.
int PgMetaStore::FindContentLocked(const std::string& hash, uint64_t size, uint64_t* file_id) {
    Result r = Run(__LINE__, kFindContent, {hash, U(size)});
    if (!r.ok())
        return kDbError;
    if (r.rows() == 0)
        return 0;
    *file_id = r.u64(0, 0);
    return 1;
}

int PgMetaStore::GetOrAddContent(const std::string& hash, uint64_t size, uint64_t* file_id) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (Ready() != 0)
        return kDbError;
    return AddContentLocked(hash, size, file_id);
}

int PgMetaStore::FindContent(const std::string& hash, uint64_t size, uint64_t* file_id) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (Ready() != 0)
        return kDbError;
    return FindContentLocked(hash, size, file_id);
}

// Returns 1 and fills hash and size for a known file_id, 0 for an unknown one.
int PgMetaStore::GetContent(uint64_t file_id, std::string* hash, uint64_t* size) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (Ready() != 0)
        return kDbError;
    Result r = Run(__LINE__, kGetContent, {U(file_id)});
    if (!r.ok())
        return kDbError;
    if (r.rows() == 0)
        return 0;
    *hash = r.str(0, 0);
    *size = r.u64(0, 1);
    return 1;
}

// Returns the first live copy whose view passes allowed. With no ORDER BY, which copy comes first
// is up to the server. allowed runs with m_mutex held.
int PgMetaStore::FindLiveCopy(uint64_t file_id, const std::function<bool(uint64_t)>& allowed,
                              uint64_t* view_id, std::string* path) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (Ready() != 0)
        return kDbError;
    Result r = Run(__LINE__, kLiveCopies, {U(file_id)});
    if (!r.ok())
        return kDbError;
    for (int i = 0; i < r.rows(); ++i) {
        uint64_t v = r.u64(i, 0);
        if (!allowed(v))
            continue;
        *view_id = v;
        *path = r.str(i, 1);
        return 1;
    }
    return 0;
}

// Looks only in versions, not in history: 1 when some version holds the content, 0 when none does.
int PgMetaStore::HasVersionLocked(const ContentKey& key) {
    Result r = Run(__LINE__, kContentHasVersion, {key.hash, U(key.size)});
    return !r.ok() ? kDbError : r.rows() > 0 ? 1 : 0;
}

int PgMetaStore::HasVersion(const ContentKey& key) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (Ready() != 0)
        return kDbError;
    return HasVersionLocked(key);
}

// Returns the content in force at sync_id: with versions at 3 (content A) and 7 (a removal), 5
// gives A, while 9 finds the removal and gives 0. Values above kMaxSyncId return 0 before any
// query.
int PgMetaStore::VersionAt(uint64_t view_id, const std::string& path, uint64_t sync_id,
                           std::string* hash, uint64_t* size) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (sync_id > kMaxSyncId)
        return 0;
    if (Ready() != 0)
        return kDbError;
    Result r = Run(__LINE__, kVersionAt, {U(view_id), path, U(sync_id)});
    if (!r.ok())
        return kDbError;
    if (r.rows() == 0 || r.null(0, 0))
        return 0;
    *hash = r.str(0, 0);
    *size = r.u64(0, 1);
    return 1;
}

// Stamps the row with this instance's owner and writes the new id back into both the intent and
// its change.
int PgMetaStore::AddIntentLocked(Intent* in) {
    const ChangeRequest& c = in->change;
    Result r = Run(__LINE__, kInsertIntent,
                   {m_owner, I(static_cast<int64_t>(c.kind)), U(c.view_id), c.path, U(c.size),
                    c.hash, I(c.mtime), U(c.file_id), in->staged, U(in->ino)});
    if (!r.ok() || r.rows() != 1)
        return kDbError;
    in->id = r.i64(0, 0);
    in->change.intent_id = in->id;
    return 0;
}

int PgMetaStore::AddIntent(Intent* in) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (Ready() != 0)
        return kDbError;
    return AddIntentLocked(in);
}

// All or nothing: the contents are registered first, each change receiving its file_id, then the
// intents are inserted in the caller's order. An empty list returns 0 without touching the
// connection.
int PgMetaStore::AddIntents(const std::vector<Intent*>& intents) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (intents.empty())
        return 0;
    if (Ready() != 0 || Exec(__LINE__, "BEGIN") != 0)
        return kDbError;
    // Contents in one order for every instance: two transactions adding the same new
    // contents wait for each other instead of deadlocking.
    std::vector<Intent*> sorted = intents;
    // Sorted by hash, then size, which is the key of the unique constraint on contents.
    std::sort(sorted.begin(), sorted.end(), [](const Intent* a, const Intent* b) {
        return std::tie(a->change.hash, a->change.size) < std::tie(b->change.hash, b->change.size);
    });
    for (Intent* in : sorted) {
        ChangeRequest& c = in->change;
        if (AddContentLocked(c.hash, c.size, &c.file_id) != 0) {
            Rollback(__LINE__);
            return kDbError;
        }
    }
    for (Intent* in : intents) {
        if (AddIntentLocked(in) != 0) {
            Rollback(__LINE__);
            return kDbError;
        }
    }
    return Commit(__LINE__);
}

// Deleting an id that does not exist still returns 0.
int PgMetaStore::DropIntent(int64_t id) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (Ready() != 0)
        return kDbError;
    return Exec(__LINE__, kDeleteIntent, {I(id)});
}

// Appends to out without clearing it; kind is cast back from the integer stored by
// AddIntentLocked.
int PgMetaStore::ListIntents(std::vector<Intent>* out) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (Ready() != 0)
        return kDbError;
    Result r = Run(__LINE__, kListIntents, {m_owner});
    if (!r.ok())
        return kDbError;
    for (int i = 0; i < r.rows(); ++i) {
        Intent in;
        in.id = r.i64(i, 0);
        in.change.kind = static_cast<ChangeRequest::Kind>(r.i64(i, 1));
        in.change.view_id = r.u64(i, 2);
        in.change.path = r.str(i, 3);
        in.change.size = r.u64(i, 4);
        in.change.hash = r.str(i, 5);
        in.change.mtime = r.i64(i, 6);
        in.change.file_id = r.u64(i, 7);
        in.change.intent_id = in.id;
        in.staged = r.str(i, 8);
        in.ino = r.u64(i, 9);
        out->push_back(in);
    }
    return 0;
}

// The token is the primary key, so adding an existing token fails with kDbError.
int PgMetaStore::AddToken(const std::string& token, uint64_t view_id, int64_t now) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (Ready() != 0)
        return kDbError;
    return Exec(__LINE__, kInsertToken, {token, I(now), U(view_id)});
}

// Returns 1 and fills every field when the token exists, 0 when it does not.
int PgMetaStore::GetToken(const std::string& token, TokenRow* out) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (Ready() != 0)
        return kDbError;
    Result r = Run(__LINE__, kGetToken, {token});
    if (!r.ok())
        return kDbError;
    if (r.rows() == 0)
        return 0;
    out->token = r.str(0, 0);
    out->created = r.i64(0, 1);
    out->view_id = r.u64(0, 2);
    out->up_path = r.str(0, 3);
    out->up_base = r.u64(0, 4);
    out->dl_hash = r.str(0, 5);
    out->dl_size = r.u64(0, 6);
    out->dl_base = r.str(0, 7);
    out->up_length = r.u64(0, 8);
    return 1;
}

// Changes only the up_ and dl_ fields; token, created and view_id stay as stored. An unknown token
// updates nothing and still returns 0.
int PgMetaStore::UpdateToken(const TokenRow& t) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (Ready() != 0)
        return kDbError;
    return Exec(
        __LINE__, kUpdateToken,
        {t.up_path, U(t.up_base), t.dl_hash, U(t.dl_size), t.dl_base, U(t.up_length), t.token});
}

// Returns 0 whether or not the token existed.
int PgMetaStore::DropToken(const std::string& token) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (Ready() != 0)
        return kDbError;
    return Exec(__LINE__, kDeleteToken, {token});
}

// Appends the name of each dropped token, as returned by kExpireTokens.
int PgMetaStore::ExpireTokens(int64_t cutoff, std::vector<std::string>* dropped) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (Ready() != 0)
        return kDbError;
    Result r = Run(__LINE__, kExpireTokens, {I(cutoff)});
    if (!r.ok())
        return kDbError;
    for (int i = 0; i < r.rows(); ++i)
        dropped->push_back(r.str(i, 0));
    return 0;
}

// Appends ids in ascending order without clearing out first.
int PgMetaStore::ListViews(std::vector<uint64_t>* out) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (Ready() != 0)
        return kDbError;
    Result r = Run(__LINE__, "SELECT view_id FROM views ORDER BY view_id");
    if (!r.ok())
        return kDbError;
    for (int i = 0; i < r.rows(); ++i)
        out->push_back(r.u64(i, 0));
    return 0;
}

int PgMetaStore::AddAccessToken(const AccessTokenRow& row) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (Ready() != 0)
        return kDbError;
    // ON CONFLICT without a target covers both the label key and the unique digest; a skipped row
    // returns no label, which maps to 1.
    Result r = Run(__LINE__,
                   "INSERT INTO access_tokens(label, digest, views, created) VALUES($1, $2, $3, $4)"
                   " ON CONFLICT DO NOTHING RETURNING label",
                   {row.label, row.digest, row.views, I(row.created)});
    if (!r.ok())
        return kDbError;
    return r.rows() == 1 ? 0 : 1;
}

// Appends rows ordered by created, then label, without clearing out.
int PgMetaStore::ListAccessTokens(std::vector<AccessTokenRow>* out) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (Ready() != 0)
        return kDbError;
    Result r =
        Run(__LINE__,
            "SELECT label, digest, views, created FROM access_tokens ORDER BY created, label");
    if (!r.ok())
        return kDbError;
    for (int i = 0; i < r.rows(); ++i)
        out->push_back({r.str(i, 0), r.str(i, 1), r.str(i, 2), r.i64(i, 3)});
    return 0;
}

// Returns 1 when a token was deleted and 0 when the label was unknown.
int PgMetaStore::RevokeAccessToken(const std::string& label) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (Ready() != 0)
        return kDbError;
    Result r = Run(__LINE__, "DELETE FROM access_tokens WHERE label = $1 RETURNING label", {label});
    if (!r.ok())
        return kDbError;
    return r.rows() > 0 ? 1 : 0;
}

// Reads all tables, history and trash included, in one read-only snapshot, commits, and only then
// converts rows. On any failure out is reset to empty.
int PgMetaStore::Dump(MetaDump* out) {
    std::lock_guard<std::mutex> g(m_mutex);
    *out = MetaDump();
    if (Ready() != 0 || Exec(__LINE__, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY") != 0)
        return kDbError;
    Result v = Run(__LINE__, dump_sql::kViews);
    Result e = Run(__LINE__, dump_sql::kEntries);
    Result c = Run(__LINE__, dump_sql::kContents);
    Result s = Run(__LINE__, dump_sql::kVersions);
    if (!v.ok() || !e.ok() || !c.ok() || !s.ok() || DumpHistoryLocked(out) != 0) {
        *out = MetaDump();
        Rollback(__LINE__);
        return kDbError;
    }
    if (Commit(__LINE__) != 0)
        return kDbError;
    for (int i = 0; i < v.rows(); ++i)
        out->views.push_back({v.u64(i, 0), v.u64(i, 1)});
    for (int i = 0; i < e.rows(); ++i) {
        MetaDump::Entry x;
        e.ReadEntry(i, &x.row);
        // The entries dump puts view_id after the ten columns that ReadEntry reads.
        x.view_id = e.u64(i, 10);
        out->entries.push_back(std::move(x));
    }
    for (int i = 0; i < c.rows(); ++i)
        out->contents.push_back({c.u64(i, 0), {c.str(i, 1), c.u64(i, 2)}});
    for (int i = 0; i < s.rows(); ++i) {
        MetaDump::Version x;
        x.view_id = s.u64(i, 0);
        x.path = s.str(i, 1);
        x.sync_id = s.u64(i, 2);
        // A NULL hash marks a removal; the hash then reads as an empty string.
        x.removed = s.null(i, 3);
        x.key = {s.str(i, 3), s.u64(i, 4)};
        out->versions.push_back(std::move(x));
    }
    return 0;
}

// Loads a dump into an empty store only: returns 1, writing nothing, when any row already exists,
// 0 on success and kDbError on failure. The history tables are made first, outside the
// transaction, so their inserts have somewhere to go.
int PgMetaStore::Import(const MetaDump& d) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (Ready() != 0 || EnsureHistoryTables() != 0 || Exec(__LINE__, "BEGIN") != 0)
        return kDbError;
    // Two imports at once: the second waits for the first and then finds the store not empty.
    if (Exec(__LINE__, "LOCK TABLE views, entries, contents IN EXCLUSIVE MODE") != 0) {
        Rollback(__LINE__);
        return kDbError;
    }
    Result any = Run(__LINE__, dump_sql::kAnyRow);
    if (!any.ok() || any.rows() != 1) {
        Rollback(__LINE__);
        return kDbError;
    }
    // The query's boolean comes back as "t" when the store already holds data.
    if (any.str(0, 0) == "t") {
        Rollback(__LINE__);
        return 1;
    }
    int rc = 0;
    for (size_t i = 0; rc == 0 && i < d.views.size(); ++i)
        rc = Exec(__LINE__, "INSERT INTO views(view_id, counter) VALUES($1, $2)",
                  {U(d.views[i].view_id), U(d.views[i].counter)});
    for (size_t i = 0; rc == 0 && i < d.entries.size(); ++i)
        rc = UpsertLocked(d.entries[i].view_id, d.entries[i].row);
    for (size_t i = 0; rc == 0 && i < d.contents.size(); ++i)
        rc = Exec(__LINE__, "INSERT INTO contents(file_id, hash, size) VALUES($1, $2, $3)",
                  {U(d.contents[i].file_id), d.contents[i].key.hash, U(d.contents[i].key.size)});
    // Each version goes through InsertVersionLocked, so a removal is stored again with a NULL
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
    // Explicit file_ids leave the column's sequence behind: new contents come after them.
    if (rc == 0 && !d.contents.empty())
        rc = Exec(__LINE__,
                  "SELECT setval(pg_get_serial_sequence('contents', 'file_id'),"
                  " (SELECT MAX(file_id) FROM contents))");
    if (rc == 0 && Commit(__LINE__) == 0)
        return 0;
    Rollback(__LINE__);
    return kDbError;
}

// History and trash: tables of their own, made on first use (under the schema lock, as at
// Open), so a database of an older server gains them unasked.
namespace {

const char* const kHistorySchema =
    "CREATE TABLE IF NOT EXISTS history(view_id BIGINT NOT NULL,"
    " path TEXT COLLATE \"C\" NOT NULL, sync_id BIGINT NOT NULL, hash TEXT NOT NULL,"
    " size BIGINT NOT NULL, mtime BIGINT NOT NULL, stamp BIGINT NOT NULL, origin TEXT NOT NULL,"
    " PRIMARY KEY(view_id, path, sync_id));"
    "CREATE INDEX IF NOT EXISTS history_content ON history(hash, size);"
    "CREATE INDEX IF NOT EXISTS history_stamp ON history(stamp);"
    "CREATE TABLE IF NOT EXISTS trash(id BIGSERIAL PRIMARY KEY, view_id BIGINT NOT NULL,"
    " path TEXT COLLATE \"C\" NOT NULL, name TEXT NOT NULL, is_dir INTEGER NOT NULL,"
    " size BIGINT NOT NULL, stamp BIGINT NOT NULL, sync_id BIGINT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS trash_path ON trash(view_id, path);";
// A repeated (view_id, path, sync_id) overwrites every other column of the stored row.
constexpr char kPgAddHistory[] =
    "INSERT INTO history(view_id, path, sync_id, hash, size, mtime, stamp, origin)"
    " VALUES($1, $2, $3, $4, $5, $6, $7, $8) ON CONFLICT (view_id, path, sync_id) DO UPDATE SET"
    " hash = EXCLUDED.hash, size = EXCLUDED.size, mtime = EXCLUDED.mtime,"
    " stamp = EXCLUDED.stamp, origin = EXCLUDED.origin";
// Keeps the $3 highest sync_ids at the path; with $3 = 0 the subquery is empty and every version
// goes.
constexpr char kPgTrimHistoryCount[] =
    "DELETE FROM history WHERE view_id = $1 AND path = $2 AND sync_id NOT IN"
    " (SELECT sync_id FROM history WHERE view_id = $1 AND path = $2"
    " ORDER BY sync_id DESC LIMIT $3) RETURNING hash, size";
// A version older than the cutoff goes unless it is the content of the live file at its path.
constexpr char kPgTrimHistoryAge[] =
    "DELETE FROM history h WHERE view_id = $1 AND path = $2 AND stamp < $3 AND NOT EXISTS"
    " (SELECT 1 FROM entries e WHERE e.view_id = h.view_id AND e.path = h.path"
    " AND e.removed = 0 AND e.hash = h.hash AND e.size = h.size) RETURNING hash, size";
constexpr char kPgExpireHistory[] =
    "DELETE FROM history h WHERE stamp < $1 AND NOT EXISTS"
    " (SELECT 1 FROM entries e WHERE e.view_id = h.view_id AND e.path = h.path"
    " AND e.removed = 0 AND e.hash = h.hash AND e.size = h.size) RETURNING hash, size";
constexpr char kPgHistoryNames[] = "SELECT 1 FROM history WHERE hash = $1 AND size = $2 LIMIT 1";
constexpr char kPgListHistory[] =
    "SELECT view_id, path, sync_id, hash, size, mtime, stamp, origin FROM history"
    " WHERE view_id = $1 AND path = $2 ORDER BY sync_id DESC";
constexpr char kPgGetHistory[] =
    "SELECT view_id, path, sync_id, hash, size, mtime, stamp, origin FROM history"
    " WHERE view_id = $1 AND path = $2 AND sync_id = $3";
constexpr char kPgAddTrash[] =
    "INSERT INTO trash(view_id, path, name, is_dir, size, stamp, sync_id)"
    " VALUES($1, $2, $3, $4, $5, $6, $7) RETURNING id";
constexpr char kPgListTrash[] =
    "SELECT id, view_id, path, name, is_dir, size, stamp, sync_id FROM trash"
    " WHERE view_id = $1 AND (path = $2 OR (path > $3 AND path < $4)) ORDER BY id DESC";
constexpr char kPgGetTrash[] =
    "SELECT id, view_id, path, name, is_dir, size, stamp, sync_id FROM trash"
    " WHERE view_id = $1 AND id = $2";
constexpr char kPgDropTrash[] = "DELETE FROM trash WHERE id = $1";
// to_regclass gives NULL for a missing table, so the check never creates anything; each column
// reads "t" or "f".
constexpr char kPgHistoryTables[] =
    "SELECT to_regclass('history') IS NOT NULL, to_regclass('trash') IS NOT NULL";
constexpr char kPgImportTrash[] =
    "INSERT INTO trash(id, view_id, path, name, is_dir, size, stamp, sync_id)"
    " VALUES($1, $2, $3, $4, $5, $6, $7, $8)";

}  // namespace

// Runs outside any transaction and under the schema lock, which is released even when the CREATE
// fails. m_history_ready skips all of this once it has succeeded, even after a reconnect.
int PgMetaStore::EnsureHistoryTables() {
    if (m_history_ready)
        return 0;
    if (Ready() != 0 || Exec(__LINE__, kSchemaLock) != 0)
        return kDbError;
    int rc = Exec(__LINE__, kHistorySchema);
    if (Exec(__LINE__, kSchemaUnlock) != 0 || rc != 0)
        return kDbError;
    m_history_ready = true;
    return 0;
}

// Reports each trimmed content that no history row still holds; only history is consulted.
int PgMetaStore::CollectOrphans(const std::set<std::pair<std::string, uint64_t>>& trimmed,
                                std::vector<ContentKey>* orphaned) {
    for (const auto& [hash, size] : trimmed) {
        Result r = Run(__LINE__, kPgHistoryNames, {hash, U(size)});
        if (!r.ok())
            return kDbError;
        if (r.rows() == 0)
            orphaned->push_back({hash, size});
    }
    return 0;
}

// Inserts every row, then applies the count and age trims per row, then checks orphans, all in one
// transaction. Once ok turns false no further statement is sent. Orphans reach the caller only
// after COMMIT.
int PgMetaStore::AddHistory(const std::vector<HistoryRow>& rows, uint32_t keep, int64_t cutoff,
                            std::vector<ContentKey>* orphaned) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (EnsureHistoryTables() != 0 || Exec(__LINE__, "BEGIN") != 0)
        return kDbError;
    std::set<std::pair<std::string, uint64_t>> trimmed;
    // A failed Result has zero rows, so it adds nothing before ok() reports the failure.
    auto collect = [&](const Result& r) {
        for (int i = 0; i < r.rows(); ++i)
            trimmed.emplace(r.str(i, 0), r.u64(i, 1));
        return r.ok();
    };
    bool ok = true;
    for (const HistoryRow& h : rows) {
        ok = ok && Exec(__LINE__, kPgAddHistory,
                        {U(h.view_id), h.path, U(h.sync_id), h.hash, U(h.size), I(h.mtime),
                         I(h.time), h.origin}) == 0;
    }
    for (const HistoryRow& h : rows) {
        ok = ok && collect(Run(__LINE__, kPgTrimHistoryCount, {U(h.view_id), h.path, U(keep)})) &&
             collect(Run(__LINE__, kPgTrimHistoryAge, {U(h.view_id), h.path, I(cutoff)}));
    }
    std::vector<ContentKey> found;
    if (!ok || CollectOrphans(trimmed, &found) != 0 || Commit(__LINE__) != 0) {
        Rollback(__LINE__);
        return kDbError;
    }
    orphaned->insert(orphaned->end(), found.begin(), found.end());
    return 0;
}

// Expires old versions across every view, keeping those that hold live content; orphans are
// reported only after COMMIT.
int PgMetaStore::ExpireHistory(int64_t cutoff, std::vector<ContentKey>* orphaned) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (EnsureHistoryTables() != 0 || Exec(__LINE__, "BEGIN") != 0)
        return kDbError;
    std::set<std::pair<std::string, uint64_t>> trimmed;
    Result r = Run(__LINE__, kPgExpireHistory, {I(cutoff)});
    for (int i = 0; i < r.rows(); ++i)
        trimmed.emplace(r.str(i, 0), r.u64(i, 1));
    std::vector<ContentKey> found;
    if (!r.ok() || CollectOrphans(trimmed, &found) != 0 || Commit(__LINE__) != 0) {
        Rollback(__LINE__);
        return kDbError;
    }
    orphaned->insert(orphaned->end(), found.begin(), found.end());
    return 0;
}

namespace {

// Takes a column reader so any result row converts the same way; numbers are parsed as signed and
// reinterpreted, matching U.
HistoryRow PgHistoryRow(const std::function<std::string(int)>& col) {
    HistoryRow h;
    h.view_id = static_cast<uint64_t>(strtoll(col(0).c_str(), nullptr, 10));
    h.path = col(1);
    h.sync_id = static_cast<uint64_t>(strtoll(col(2).c_str(), nullptr, 10));
    h.hash = col(3);
    h.size = static_cast<uint64_t>(strtoll(col(4).c_str(), nullptr, 10));
    h.mtime = strtoll(col(5).c_str(), nullptr, 10);
    h.time = strtoll(col(6).c_str(), nullptr, 10);
    h.origin = col(7);
    return h;
}

// Same conversion as PgHistoryRow, for the column order of kPgListTrash and kPgGetTrash.
TrashRow PgTrashRow(const std::function<std::string(int)>& col) {
    TrashRow t;
    t.id = strtoll(col(0).c_str(), nullptr, 10);
    t.view_id = static_cast<uint64_t>(strtoll(col(1).c_str(), nullptr, 10));
    t.path = col(2);
    t.name = col(3);
    t.is_dir = strtoll(col(4).c_str(), nullptr, 10) != 0;
    t.size = static_cast<uint64_t>(strtoll(col(5).c_str(), nullptr, 10));
    t.time = strtoll(col(6).c_str(), nullptr, 10);
    t.sync_id = static_cast<uint64_t>(strtoll(col(7).c_str(), nullptr, 10));
    return t;
}

}  // namespace

// Takes no lock. A table that does not exist adds no rows; each existing one is read in full
// within the caller's snapshot.
int PgMetaStore::DumpHistoryLocked(MetaDump* out) {
    Result t = Run(__LINE__, kPgHistoryTables);
    if (!t.ok() || t.rows() != 1)
        return kDbError;
    if (t.str(0, 0) == "t") {
        Result r = Run(__LINE__, dump_sql::kHistory);
        if (!r.ok())
            return kDbError;
        for (int i = 0; i < r.rows(); ++i)
            out->history.push_back(PgHistoryRow([&](int c) { return r.str(i, c); }));
    }
    if (t.str(0, 1) == "t") {
        Result r = Run(__LINE__, dump_sql::kTrash);
        if (!r.ok())
            return kDbError;
        for (int i = 0; i < r.rows(); ++i)
            out->trash.push_back(PgTrashRow([&](int c) { return r.str(i, c); }));
    }
    return 0;
}

// History rows are upserted, trash rows keep their ids, and the trash sequence is then moved past
// the largest imported id.
int PgMetaStore::ImportHistoryLocked(const MetaDump& d) {
    for (const HistoryRow& h : d.history)
        if (Exec(__LINE__, kPgAddHistory,
                 {U(h.view_id), h.path, U(h.sync_id), h.hash, U(h.size), I(h.mtime), I(h.time),
                  h.origin}) != 0)
            return kDbError;
    for (const TrashRow& t : d.trash)
        if (Exec(__LINE__, kPgImportTrash,
                 {I(t.id), U(t.view_id), t.path, t.name, t.is_dir ? "1" : "0", U(t.size), I(t.time),
                  U(t.sync_id)}) != 0)
            return kDbError;
    // Explicit ids leave the column's sequence behind: new items come after them.
    if (!d.trash.empty() &&
        Exec(__LINE__,
             "SELECT setval(pg_get_serial_sequence('trash', 'id'), (SELECT MAX(id) FROM trash))") !=
            0)
        return kDbError;
    return 0;
}

// Newest version first; out is emptied before the query.
int PgMetaStore::ListHistory(uint64_t view_id, const std::string& path,
                             std::vector<HistoryRow>* out) {
    std::lock_guard<std::mutex> g(m_mutex);
    out->clear();
    if (EnsureHistoryTables() != 0)
        return kDbError;
    Result r = Run(__LINE__, kPgListHistory, {U(view_id), path});
    if (!r.ok())
        return kDbError;
    for (int i = 0; i < r.rows(); ++i)
        out->push_back(PgHistoryRow([&](int c) { return r.str(i, c); }));
    return 0;
}

// Returns 1 and fills out when that exact version exists, 0 when it does not.
int PgMetaStore::GetHistory(uint64_t view_id, const std::string& path, uint64_t sync_id,
                            HistoryRow* out) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (EnsureHistoryTables() != 0)
        return kDbError;
    Result r = Run(__LINE__, kPgGetHistory, {U(view_id), path, U(sync_id)});
    if (!r.ok())
        return kDbError;
    if (r.rows() == 0)
        return 0;
    *out = PgHistoryRow([&](int c) { return r.str(0, c); });
    return 1;
}

// Returns 1 when some history row holds the content, 0 when none does.
int PgMetaStore::HistoryHasContent(const ContentKey& key) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (EnsureHistoryTables() != 0)
        return kDbError;
    Result r = Run(__LINE__, kPgHistoryNames, {key.hash, U(key.size)});
    if (!r.ok())
        return kDbError;
    return r.rows() > 0 ? 1 : 0;
}

// RETURNING id hands back the new serial id, which is written into row->id.
int PgMetaStore::AddTrash(TrashRow* row) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (EnsureHistoryTables() != 0)
        return kDbError;
    Result r = Run(__LINE__, kPgAddTrash,
                   {U(row->view_id), row->path, row->name, row->is_dir ? "1" : "0", U(row->size),
                    I(row->time), U(row->sync_id)});
    if (!r.ok() || r.rows() != 1)
        return kDbError;
    row->id = r.i64(0, 0);
    return 0;
}

int PgMetaStore::ListTrash(uint64_t view_id, const std::string& dir, std::vector<TrashRow>* out) {
    std::lock_guard<std::mutex> g(m_mutex);
    out->clear();
    if (EnsureHistoryTables() != 0)
        return kDbError;
    std::string lo, hi;
    BelowRange(dir, &lo, &hi);
    // dir matches the trashed directory itself, while lo and hi select the items below it.
    Result r = Run(__LINE__, kPgListTrash, {U(view_id), dir, lo, hi});
    if (!r.ok())
        return kDbError;
    for (int i = 0; i < r.rows(); ++i)
        out->push_back(PgTrashRow([&](int c) { return r.str(i, c); }));
    return 0;
}

int PgMetaStore::GetTrash(uint64_t view_id, int64_t id, TrashRow* out) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (EnsureHistoryTables() != 0)
        return kDbError;
    // The view_id condition makes an id from another view read as not found.
    Result r = Run(__LINE__, kPgGetTrash, {U(view_id), I(id)});
    if (!r.ok())
        return kDbError;
    if (r.rows() == 0)
        return 0;
    *out = PgTrashRow([&](int c) { return r.str(0, c); });
    return 1;
}

// Has no view condition; deleting an unknown id still returns 0.
int PgMetaStore::DropTrash(int64_t id) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (EnsureHistoryTables() != 0)
        return kDbError;
    return Exec(__LINE__, kPgDropTrash, {I(id)});
}
