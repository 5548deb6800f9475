/*
 * Implements the shared SQLite helpers. OpenStore opens the file and reads its stored version
 * through ReadStoreVersion, refusing unreadable or newer values. It runs Upgrade in an immediate
 * transaction, then the idempotent script, and records the version only for a file that had none;
 * every failure goes through Fail, which closes the connection. The statement cache, transaction
 * guard and bind, quote and column helpers are thin wrappers that the stores use under their own
 * locks.
 */
#include "store/sqlite_util.h"

#include <string>
#include <utility>

namespace {

const char kReadVersion[] = "SELECT value FROM config_table WHERE key = 'version';";
const char kHasConfigTable[] =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'config_table';";
const char kWriteVersion[] =
    "INSERT OR IGNORE INTO config_table (key, value) VALUES ('version', ?);";
const char kRaiseVersion[] = "UPDATE config_table SET value = ? WHERE key = 'version';";

StoreOpenResult Fail(sqlite3* db, StoreOpenResult::Step step, int rc, std::string error) {
    sqlite3_close(db);  // rolls back whatever the failed step left open
    StoreOpenResult r;
    r.failed = step;
    r.rc = rc;
    r.error = std::move(error);
    return r;
}

// The same failure, with the connection's own message.
StoreOpenResult FailWithDb(sqlite3* db, int rc) {
    return Fail(db, StoreOpenResult::kSchema, rc, sqlite3_errmsg(db));
}

// Brings an older file up to schema.version through schema.upgrade and raises its stored
// version in the same transaction, unless another connection did so first.
int Upgrade(sqlite3* db, const StoreSchema& schema) {
    // IMMEDIATE takes the write lock before the version is read again, so two processes opening
    // the same old file cannot both upgrade it; the later one sees the raised version and just
    // commits. Any early return leaves tx to roll back.
    SqlTransaction tx(db);
    int rc = tx.Begin(true);
    if (rc != SQLITE_OK)
        return rc;
    int from = 0;  // read again, now that no other writer can move it
    rc = ReadStoreVersion(db, &from);
    if (rc != SQLITE_OK)
        return rc;
    // For example, with stored version 2 and schema.version 4, upgrade(db, 2) runs, then the
    // stored text becomes '4'.
    if (from > 0 && from < schema.version) {
        rc = schema.upgrade(db, from);
        if (rc == SQLITE_OK)
            rc = RunOnce(db, kRaiseVersion, std::to_string(schema.version));
        if (rc != SQLITE_OK)
            return rc;
    }
    return tx.Commit();
}

}  // namespace

int ReadStoreVersion(sqlite3* db, int* version, std::string* stored_text) {
    *version = 0;
    UniqueStmt has_table;
    // The table is checked first because preparing the SELECT against a missing config_table would
    // fail. A missing table or a missing row both give 0 with SQLITE_OK.
    int rc = PrepareOnce(db, &has_table, kHasConfigTable);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(has_table.get());
    if (rc != SQLITE_ROW)
        return rc == SQLITE_DONE ? SQLITE_OK : rc;
    UniqueStmt read;
    rc = PrepareOnce(db, &read, kReadVersion);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(read.get());
    if (rc != SQLITE_ROW)
        return rc == SQLITE_DONE ? SQLITE_OK : rc;
    sqlite3_stmt* raw = read.get();
    // Stored as text by the table's affinity; anything but plain digits is not ours.
    std::string text(ColumnText(raw, 0).view());
    // At most nine digits keeps stoi within int. '007' reads as 7, while '0', '12a', an empty text
    // and a NULL value all read as -1.
    bool digits = !text.empty() && text.size() <= 9 &&
                  text.find_first_not_of("0123456789") == std::string::npos;
    *version = digits && std::stoi(text) > 0 ? std::stoi(text) : -1;
    if (stored_text)
        *stored_text = text;
    return SQLITE_OK;
}

StoreOpenResult OpenStore(const std::string& path, const StoreSchema& schema, int busy_timeout_ms) {
    sqlite3* db = nullptr;
    int rc =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK)
        return Fail(db, StoreOpenResult::kOpen, rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_busy_timeout(db, busy_timeout_ms);

    int stored = 0;
    if (schema.version > 0) {
        std::string text;
        rc = ReadStoreVersion(db, &stored, &text);
        if (rc != SQLITE_OK)
            return FailWithDb(db, rc);
        if (stored < 0) {
            return Fail(db, StoreOpenResult::kSchema, SQLITE_ERROR,
                        "the stored schema version '" + text + "' is not a positive number");
        }
        if (stored > schema.version) {
            // A newer program wrote this file; writing it with our older idea of the format
            // could corrupt what it keeps there.
            return Fail(db, StoreOpenResult::kSchema, SQLITE_ERROR,
                        "schema version " + std::to_string(stored) +
                            " is newer than the newest this program knows (" +
                            std::to_string(schema.version) + ")");
        }
        // The place where a format change migrates older files.
        if (stored > 0 && stored < schema.version && schema.upgrade) {
            rc = Upgrade(db, schema);
            if (rc != SQLITE_OK)
                return FailWithDb(db, rc);
        }
    }
    char* err = nullptr;
    // The script runs on every open, after any upgrade. Its error message is copied before
    // sqlite3_free releases it.
    rc = sqlite3_exec(db, schema.script, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string message = err ? err : sqlite3_errmsg(db);
        sqlite3_free(err);
        return Fail(db, StoreOpenResult::kSchema, rc, message);
    }
    // stored is 0 only for a file with no version yet, and INSERT OR IGNORE keeps a row that
    // another opener wrote first. An older file with no upgrade function keeps its old number.
    if (schema.version > 0 && stored == 0) {
        rc = RunOnce(db, kWriteVersion, std::to_string(schema.version));
        if (rc != SQLITE_OK)
            return FailWithDb(db, rc);
    }
    StoreOpenResult r;
    r.db = db;
    return r;
}

sqlite3_stmt* StatementCache::Get(sqlite3* db, const char* sql) {
    auto it = stmts_.find(sql);
    if (it != stmts_.end()) {
        // A cache hit is reset and unbound, so no step state or bound value from its last use
        // reaches the next caller.
        sqlite3_reset(it->second);
        sqlite3_clear_bindings(it->second);
        return it->second;
    }
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
        sqlite3_finalize(s);
        return nullptr;
    }
    stmts_.emplace(sql, s);
    return s;
}

void StatementCache::Clear() {
    for (auto& [sql, s] : stmts_)
        sqlite3_finalize(s);
    stmts_.clear();
}

SqlTransaction::~SqlTransaction() {
    // The autocommit check skips ROLLBACK when SQLite has already ended the transaction itself. A
    // failed Commit leaves open_ set, so the rollback happens here.
    if (open_ && !sqlite3_get_autocommit(db_))
        sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
}

int SqlTransaction::Begin(bool immediate) {
    int rc =
        sqlite3_exec(db_, immediate ? "BEGIN IMMEDIATE;" : "BEGIN;", nullptr, nullptr, nullptr);
    open_ = rc == SQLITE_OK;
    return rc;
}

int SqlTransaction::Commit() {
    int rc = sqlite3_exec(db_, "COMMIT;", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK)
        open_ = false;
    return rc;
}

std::string GlobLiteral(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        // ']' is left alone because it is literal outside a bracket class. For example, 'a*b'
        // becomes 'a[*]b'.
        if (c == '*' || c == '?' || c == '[') {
            out += '[';
            out += c;
            out += ']';
        } else {
            out += c;
        }
    }
    return out;
}

std::string LikeLiteral(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

int BindText(sqlite3_stmt* s, int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end after the call. The
    // explicit length means the text need not be NUL-terminated.
    return sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()),
                             SQLITE_TRANSIENT);
}

std::string ExpandedSql(sqlite3_stmt* s) {
    char* text = sqlite3_expanded_sql(s);
    // sqlite3_expanded_sql gives null when SQLite cannot build the text; otherwise its buffer must
    // be released with sqlite3_free.
    std::string out = text ? text : "";
    sqlite3_free(text);
    return out;
}

ustring ColumnText(sqlite3_stmt* s, int col) {
    const unsigned char* t = sqlite3_column_text(s, col);
    if (!t)
        return ustring();
    // sqlite3_column_bytes is read after sqlite3_column_text, so it gives the length of the UTF-8
    // text just produced. Passing the length also keeps any embedded NUL bytes.
    return ustring(std::string(reinterpret_cast<const char*>(t),
                               static_cast<size_t>(sqlite3_column_bytes(s, col))));
}
