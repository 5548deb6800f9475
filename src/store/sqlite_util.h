// Small helpers over the SQLite C API shared by the local stores: owned sqlite3_mprintf text,
// a per-connection cache of prepared statements, and the GLOB quoting of literal paths.
//
// Not thread-safe by themselves: each is used under the lock of the store that owns the
// connection.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/ustring.h"

struct SqliteFree {
    void operator()(char* p) const { sqlite3_free(p); }
};
// Text made by sqlite3_mprintf; null when formatting ran out of memory.
using SqlText = std::unique_ptr<char, SqliteFree>;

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
    // ownership. `sql` must outlive the cache entry (string literals are meant).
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

// `text` with the GLOB metacharacters "*", "?" and "[" wrapped in brackets, so that a
// pattern built from it matches the text literally (SQLite's GLOB has no escape character).
std::string GlobLiteral(std::string_view text);

// Binding helpers. Text is bound as a transient UTF-8 copy. Unsigned 64-bit numbers are
// stored bit for bit in SQLite's signed integer. Return the SQLite result code.
int BindText(sqlite3_stmt* s, int index, std::string_view text);
inline int BindText(sqlite3_stmt* s, int index, const ustring& text) {
    return BindText(s, index, std::string_view(text.c_str_utf8(), text.length()));
}
inline int BindU64(sqlite3_stmt* s, int index, uint64_t v) {
    return sqlite3_bind_int64(s, index, static_cast<sqlite3_int64>(v));
}

// Column readers: NULL reads as empty / 0.
ustring ColumnText(sqlite3_stmt* s, int col);
inline uint64_t ColumnU64(sqlite3_stmt* s, int col) {
    return static_cast<uint64_t>(sqlite3_column_int64(s, col));
}
