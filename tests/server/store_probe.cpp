// The metadata store of a harness server seen from outside it (server_tests only: the other
// programs that share the harness do not link PostgreSQL's client library).
#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdlib>

#include "server_harness.h"

// Returns the row count of the intents table, read from PostgreSQL when m_pg is set and from
// meta.sqlite under m_root otherwise; -1 when the query yields no row.
int ServerProcess::CountIntents() const {
    const char* sql = "SELECT count(*) FROM intents";
    if (!m_pg.empty()) {
        PGconn* c = PQconnectdb(m_pg.c_str());
        PGresult* r = PQexec(c, sql);
        // A failed connection or query gives -1 rather than a count.
        int n = PQresultStatus(r) == PGRES_TUPLES_OK ? atoi(PQgetvalue(r, 0, 0)) : -1;
        PQclear(r);
        PQfinish(c);
        return n;
    }
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    int n = -1;
    if (sqlite3_open((m_root + "/meta.sqlite").c_str(), &db) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int(st, 0);
    // Finalize and close run whether the open, prepare or step succeeded or not.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
}

// Holds an exclusive lock on every metadata table until ReleaseMetadata; an earlier hold is
// released first, so a second call never stacks locks.
bool ServerProcess::LockMetadata() {
    ReleaseMetadata();
    if (!m_pg.empty()) {
        PGconn* c = PQconnectdb(m_pg.c_str());
        PGresult* r = PQexec(c,
                             "BEGIN; LOCK TABLE views, entries, contents, versions, tokens, "
                             "intents IN ACCESS EXCLUSIVE MODE");
        bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
        if (!ok) {
            PQfinish(c);
            return false;
        }
        // The connection stays open inside its transaction, owned by m_release, which rolls back
        // so the lock ends without changing data.
        m_release = [c] {
            PQclear(PQexec(c, "ROLLBACK"));
            PQfinish(c);
        };
        return true;
    }
    sqlite3* db = nullptr;
    // BEGIN EXCLUSIVE takes the write lock at once rather than at the first write.
    if (sqlite3_open((m_root + "/meta.sqlite").c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    m_release = [db] {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    };
    return true;
}

// Runs the stored release once and clears it, so a repeated call does nothing.
void ServerProcess::ReleaseMetadata() {
    if (m_release)
        m_release();
    m_release = nullptr;
}
