// Helpers over the SQLite C API shared by the local stores (and the storage server's
// metadata): opening a store's file with its schema and version check, a per-connection cache
// of prepared statements, binding and reading values, transactions, and the GLOB / LIKE
// quoting of literal paths.
//
// The one style of the stores: every statement is a named constant, prepared once per
// connection through StatementCache, and every value reaches it through binding. Not
// thread-safe by themselves: each is used under the lock of the store that owns the
// connection.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/ustring.h"

// How long a store's connection waits for a lock held by another connection (another process
// reading the file status database, a tool looking into an event database) before a statement
// fails with SQLITE_BUSY.
constexpr int kStoreBusyTimeoutMs = 300000;

// What OpenStore brings up.
struct StoreSchema {
    // Idempotent SQL run at every open (pragmas, CREATE ... IF NOT EXISTS); it creates
    // config_table(key, value) when `version` is not 0.
    const char* script = nullptr;
    // The format version this code writes, kept in config_table under the key 'version'. 0:
    // the store keeps no version.
    int version = 0;
    // Brings a file of the older version `from` up to `version`; runs before the script, in one
    // transaction with the raise of the stored version. SQLite result code. Null: an older file
    // keeps its stored version and only gains what the script adds.
    int (*upgrade)(sqlite3* db, int from) = nullptr;
};

// The outcome of OpenStore.
struct StoreOpenResult {
    enum Step { kOk, kOpen, kSchema };
    sqlite3* db = nullptr;  // the open connection on success (the caller owns it), else null
    Step failed = kOk;      // kOpen: the file could not be opened; kSchema: any later step
    int rc = SQLITE_OK;     // the SQLite result code of the failed step
    std::string error;      // its message
};

// Opens (creating if missing) the database at `path` (UTF-8) for reading and writing, sets the
// busy timeout, then, for a versioned schema, reads the stored version: a version newer than
// schema.version is refused (kSchema, SQLITE_ERROR, a message naming both versions), as is a
// stored value that is not a positive number; an older one is upgraded when schema.upgrade is
// given. Then runs schema.script and writes schema.version when no version was stored. On any
// failure the connection is closed and nothing is returned open.
StoreOpenResult OpenStore(const std::string& path, const StoreSchema& schema, int busy_timeout_ms);

// Reads the stored format version of an open connection into `version`: 0 when config_table or
// its 'version' row is missing, -1 when the stored value is not a positive number. `text`, when
// given, receives the stored value as it is. The SQLite result code of the read.
[[nodiscard]] int ReadStoreVersion(sqlite3* db, int* version, std::string* text = nullptr);

// Prepared statements of one connection, prepared on first use and kept until Clear. Statements
// that run once per file are cached here so that a busy session does not re-parse them.
class StatementCache {
  public:
    StatementCache() = default;
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;
    ~StatementCache() { Clear(); }

    // The statement for `sql` on `db`, reset and with its bindings cleared; null when the
    // prepare fails (the error stays readable through sqlite3_errmsg(db)). The cache keeps
    // ownership. `sql` must outlive the cache entry (string literals are meant); entries are
    // keyed by its address, so every statement is one named constant.
    sqlite3_stmt* Get(sqlite3* db, const char* sql);
    // Finalizes every statement; must run before the connection is closed.
    void Clear();

  private:
    std::map<const char*, sqlite3_stmt*> stmts_;
};

// Resets a cached statement when it goes out of scope, releasing its read lock early.
class StmtReset {
  public:
    explicit StmtReset(sqlite3_stmt* s) : s_(s) {}
    StmtReset(const StmtReset&) = delete;
    StmtReset& operator=(const StmtReset&) = delete;
    ~StmtReset() {
        if (s_)
            sqlite3_reset(s_);
    }

  private:
    sqlite3_stmt* s_;
};

// Owns a statement prepared for one use.
struct SqliteFinalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using UniqueStmt = std::unique_ptr<sqlite3_stmt, SqliteFinalize>;

// One transaction on a connection. Begin starts it, Commit ends it; a transaction still open
// when the object goes out of scope (an early return, a failed Commit) is rolled back, so that
// no failure leaves the connection inside a transaction that would swallow later writes.
class SqlTransaction {
  public:
    explicit SqlTransaction(sqlite3* db) : db_(db) {}
    SqlTransaction(const SqlTransaction&) = delete;
    SqlTransaction& operator=(const SqlTransaction&) = delete;
    ~SqlTransaction();

    // "BEGIN" (or "BEGIN IMMEDIATE" with `immediate`). The SQLite result code.
    [[nodiscard]] int Begin(bool immediate = false);
    // "COMMIT". The SQLite result code; on failure the transaction is rolled back (the error
    // stays readable through sqlite3_errmsg until then: read it before the object goes).
    [[nodiscard]] int Commit();

  private:
    sqlite3* db_;
    bool open_ = false;
};

// `text` with the GLOB metacharacters "*", "?" and "[" wrapped in brackets, so that a
// pattern built from it matches the text literally (SQLite's GLOB has no escape character).
std::string GlobLiteral(std::string_view text);
// `text` with "%", "_" and "\" preceded by "\", for a LIKE pattern that declares
// ESCAPE '\' and must match the text literally.
std::string LikeLiteral(std::string_view text);

// Binding helpers. Text is bound as a transient UTF-8 copy. Unsigned 64-bit numbers are
// stored bit for bit in SQLite's signed integer. Return the SQLite result code.
int BindText(sqlite3_stmt* s, int index, std::string_view text);
inline int BindText(sqlite3_stmt* s, int index, const ustring& text) {
    return BindText(s, index, std::string_view(text.c_str_utf8(), text.length()));
}
inline int BindU64(sqlite3_stmt* s, int index, uint64_t v) {
    return sqlite3_bind_int64(s, index, static_cast<sqlite3_int64>(v));
}

// BindValue: one value by its C++ type, for BindAll.
inline int BindValue(sqlite3_stmt* s, int i, int v) {
    return sqlite3_bind_int(s, i, v);
}
inline int BindValue(sqlite3_stmt* s, int i, uint32_t v) {
    return sqlite3_bind_int64(s, i, v);
}
inline int BindValue(sqlite3_stmt* s, int i, int64_t v) {
    return sqlite3_bind_int64(s, i, v);
}
inline int BindValue(sqlite3_stmt* s, int i, uint64_t v) {
    return BindU64(s, i, v);
}
inline int BindValue(sqlite3_stmt* s, int i, std::string_view v) {
    return BindText(s, i, v);
}
inline int BindValue(sqlite3_stmt* s, int i, const char* v) {
    return BindText(s, i, std::string_view(v));
}
inline int BindValue(sqlite3_stmt* s, int i, const std::string& v) {
    return BindText(s, i, std::string_view(v));
}
inline int BindValue(sqlite3_stmt* s, int i, const ustring& v) {
    return BindText(s, i, v);
}

// Binds `values` to parameters 1, 2, ... in order; stops at the first failure. The SQLite
// result code.
template <typename... T>
int BindAll([[maybe_unused]] sqlite3_stmt* s, const T&... values) {
    [[maybe_unused]] int index = 0;
    int rc = SQLITE_OK;
    ((rc = rc == SQLITE_OK ? BindValue(s, ++index, values) : rc), ...);
    return rc;
}

// Runs the cached statement `sql` with `values` bound, to its end, and resets it. SQLITE_OK,
// or the SQLite result code of the failed prepare, bind or step (the message stays readable
// through sqlite3_errmsg(db)). For statements that return no rows.
template <typename... T>
[[nodiscard]] int RunCached(StatementCache& cache, sqlite3* db, const char* sql,
                            const T&... values) {
    sqlite3_stmt* s = cache.Get(db, sql);
    if (!s)
        return sqlite3_errcode(db) != SQLITE_OK ? sqlite3_errcode(db) : SQLITE_ERROR;
    StmtReset reset(s);
    int rc = BindAll(s, values...);
    if (rc != SQLITE_OK)
        return rc;
    rc = sqlite3_step(s);
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
}

// Prepares `sql` for one use on `db` (connections that live for one operation) and binds
// `values`. The SQLite result code; on success `out` owns the statement.
template <typename... T>
[[nodiscard]] int PrepareOnce(sqlite3* db, UniqueStmt* out, const char* sql, const T&... values) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
    out->reset(raw);
    return rc == SQLITE_OK ? BindAll(raw, values...) : rc;
}

// Runs `sql` once with `values` bound, to its end. SQLITE_OK or the failing SQLite code.
template <typename... T>
[[nodiscard]] int RunOnce(sqlite3* db, const char* sql, const T&... values) {
    UniqueStmt s;
    int rc = PrepareOnce(db, &s, sql, values...);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(s.get());
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
}

// The statement's SQL with its bound values in place, for DEBUG logs; empty when SQLite cannot
// make it.
std::string ExpandedSql(sqlite3_stmt* s);

// Column readers: NULL reads as empty / 0.
ustring ColumnText(sqlite3_stmt* s, int col);
inline uint64_t ColumnU64(sqlite3_stmt* s, int col) {
    return static_cast<uint64_t>(sqlite3_column_int64(s, col));
}
