// MetaDB: the views list and the login tokens an admin hands out.
#include <sqlite3.h>

#include "server/meta_db.h"

namespace {

// Its own table, made on first use, so a database of an older server gains it unasked.
constexpr char kAccessSchema[] =
    "CREATE TABLE IF NOT EXISTS access_tokens(label TEXT PRIMARY KEY,"
    " digest TEXT NOT NULL UNIQUE, views TEXT NOT NULL, created INTEGER NOT NULL)";
// Sorted by id, so callers get views in ascending view_id.
constexpr char kListViews[] = "SELECT view_id FROM views ORDER BY view_id";
// OR IGNORE turns a clash on the label key or on the unique digest into a skipped row instead of
// an error; AddAccessToken tells the two cases apart by the change count.
constexpr char kAddAccess[] =
    "INSERT OR IGNORE INTO access_tokens(label, digest, views, created) VALUES(?, ?, ?, ?)";
constexpr char kListAccess[] =
    "SELECT label, digest, views, created FROM access_tokens ORDER BY created, label";
constexpr char kRevokeAccess[] = "DELETE FROM access_tokens WHERE label = ?";

// Copies the column text into a string of its own, so each value read survives the next step of
// the statement.
std::string Text(sqlite3_stmt* st, int col) {
    return std::string(ColumnText(st, col).view());
}

}  // namespace

// Runs the CREATE on every call, with no flag remembering success; each caller already holds
// m_mutex.
int MetaDB::EnsureAccessTable() {
    return Exec(kAccessSchema) == 0 ? 0 : kDbError;
}

int MetaDB::ListViews(std::vector<uint64_t>* out) {
    std::lock_guard<std::mutex> g(m_mutex);
    out->clear();
    sqlite3_stmt* st = Cached(kListViews);
    if (!st)
        return kDbError;
    StmtReset reset(st);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW)
        out->push_back(ColumnU64(st, 0));
    if (rc != SQLITE_DONE) {
        LogError(__LINE__, "ListViews");
        return kDbError;
    }
    return 0;
}

// Returns 0 when the row went in, 1 when its label or digest already exists, and kDbError on
// failure.
int MetaDB::AddAccessToken(const AccessTokenRow& row) {
    std::lock_guard<std::mutex> g(m_mutex);
    // The table must exist before Cached prepares a statement that names it.
    if (EnsureAccessTable() != 0)
        return kDbError;
    sqlite3_stmt* st = Cached(kAddAccess);
    if (!st)
        return kDbError;
    StmtReset reset(st);
    BindText(st, 1, std::string_view(row.label));
    BindText(st, 2, std::string_view(row.digest));
    BindText(st, 3, std::string_view(row.views));
    BindU64(st, 4, static_cast<uint64_t>(row.created));
    if (sqlite3_step(st) != SQLITE_DONE) {
        LogError(__LINE__, "AddAccessToken");
        return kDbError;
    }
    // sqlite3_changes reports the last statement run on m_db; holding m_mutex keeps other
    // statements on this connection from running in between.
    return sqlite3_changes(m_db) == 1 ? 0 : 1;
}

int MetaDB::ListAccessTokens(std::vector<AccessTokenRow>* out) {
    std::lock_guard<std::mutex> g(m_mutex);
    out->clear();
    if (EnsureAccessTable() != 0)
        return kDbError;
    sqlite3_stmt* st = Cached(kListAccess);
    if (!st)
        return kDbError;
    StmtReset reset(st);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        AccessTokenRow r;
        r.label = Text(st, 0);
        r.digest = Text(st, 1);
        r.views = Text(st, 2);
        r.created = static_cast<int64_t>(ColumnU64(st, 3));
        out->push_back(std::move(r));
    }
    if (rc != SQLITE_DONE) {
        LogError(__LINE__, "ListAccessTokens");
        // Emptied so that a failure never hands back a partial list.
        out->clear();
        return kDbError;
    }
    return 0;
}

// Returns 1 when a token with that label was deleted and 0 when none existed, so here 1 means
// success, unlike in AddAccessToken.
int MetaDB::RevokeAccessToken(const std::string& label) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (EnsureAccessTable() != 0)
        return kDbError;
    sqlite3_stmt* st = Cached(kRevokeAccess);
    if (!st)
        return kDbError;
    StmtReset reset(st);
    BindText(st, 1, std::string_view(label));
    if (sqlite3_step(st) != SQLITE_DONE) {
        LogError(__LINE__, "RevokeAccessToken");
        return kDbError;
    }
    // label is the primary key, so the change count is either 0 or 1.
    return sqlite3_changes(m_db) == 1 ? 1 : 0;
}
