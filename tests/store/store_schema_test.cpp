// The stored schema version of the local stores: read at every open, written when missing, a
// newer or unreadable one refused without touching the file, an older one brought up through
// the store's upgrade step before its schema script runs.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>

#include "store/file_event_db.h"
#include "store/filter_db.h"
#include "store/sqlite_util.h"
#include "support/temp_dir.h"

namespace {

// Runs `sql` on a connection of its own.
void Exec(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << (err ? err : "") << " in " << sql;
    sqlite3_free(err);
    sqlite3_close(db);
}

// The stored 'version' value, "(none)" without a row.
std::string StoredVersion(const std::string& path) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    std::string out = "(none)";
    if (sqlite3_prepare_v2(db, "SELECT value FROM config_table WHERE key = 'version'", -1, &s,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
        out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
}

struct VersionedStore {
    const char* name;
    int version;
    // Opens the store at the path and closes it again: initialize's result.
    std::function<int(const std::string&)> open;
};

TEST(StoreSchemaTest, StoredVersionIsWrittenCheckedAndRefusedWhenNewer) {
    const VersionedStore stores[] = {
        {"event database", 8,
         [](const std::string& p) {
             FileEventDB db;
             return db.initialize(ustring(p));
         }},
        {"filter database", 1,
         [](const std::string& p) {
             FilterDB db;
             return db.initialize(ustring(p));
         }},
    };
    for (const VersionedStore& store : stores) {
        SCOPED_TRACE(store.name);
        TempDir dir;
        std::string path = dir.File("store.db");
        const std::string ours = std::to_string(store.version);

        ASSERT_EQ(store.open(path), 0);
        EXPECT_EQ(StoredVersion(path), ours);

        // A file that lost its version row gets it back.
        Exec(path, "DELETE FROM config_table WHERE key = 'version'");
        ASSERT_EQ(store.open(path), 0);
        EXPECT_EQ(StoredVersion(path), ours);

        // A newer program's file, or a value that is no version, is left exactly as it is.
        for (std::string stored : {std::to_string(store.version + 1), std::string("7a"),
                                   std::string(""), std::string("0")}) {
            SCOPED_TRACE("stored '" + stored + "'");
            Exec(path, "UPDATE config_table SET value = '" + stored + "' WHERE key = 'version'");
            EXPECT_EQ(store.open(path), -1);
            EXPECT_EQ(StoredVersion(path), stored);
        }
        Exec(path, "UPDATE config_table SET value = '" + ours + "' WHERE key = 'version'");
        EXPECT_EQ(store.open(path), 0);
    }
}

// What the upgrade step of the test schema saw.
int g_upgrades = 0;
int g_upgraded_from = 0;
bool g_upgrade_fails = false;

int AddColumnB(sqlite3* db, int from) {
    ++g_upgrades;
    g_upgraded_from = from;
    int rc = sqlite3_exec(db, "ALTER TABLE t ADD COLUMN b;", nullptr, nullptr, nullptr);
    return g_upgrade_fails ? SQLITE_ERROR : rc;
}

// Whether table t has a column b.
bool HasColumnB(const std::string& path) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    bool found = sqlite3_prepare_v2(db, "SELECT b FROM t", -1, &s, nullptr) == SQLITE_OK;
    sqlite3_finalize(s);
    sqlite3_close(db);
    return found;
}

TEST(StoreSchemaTest, OlderFileIsUpgradedBeforeTheScriptAndOnlyOnce) {
    // Version 2 indexes a column that version 1 lacked: the script only works after the upgrade.
    const StoreSchema v2{
        "CREATE TABLE IF NOT EXISTS config_table (key PRIMARY KEY, value);"
        "CREATE TABLE IF NOT EXISTS t (a, b);"
        "CREATE INDEX IF NOT EXISTS t_b ON t(b);",
        2, AddColumnB};
    const char* v1 =
        "CREATE TABLE config_table (key PRIMARY KEY, value);"
        "INSERT INTO config_table VALUES ('version', '1');"
        "CREATE TABLE t (a); INSERT INTO t VALUES (1);";
    TempDir dir;

    // A failing upgrade rolls back with the version: the file stays a good version 1.
    std::string failing = dir.File("failing.db");
    Exec(failing, v1);
    g_upgrades = 0;
    g_upgrade_fails = true;
    StoreOpenResult r = OpenStore(failing, v2, 1000);
    EXPECT_EQ(r.failed, StoreOpenResult::kSchema);
    EXPECT_EQ(r.db, nullptr);
    EXPECT_EQ(g_upgrades, 1);
    EXPECT_EQ(StoredVersion(failing), "1");
    EXPECT_FALSE(HasColumnB(failing));

    std::string path = dir.File("old.db");
    Exec(path, v1);
    g_upgrades = 0;
    g_upgrade_fails = false;
    r = OpenStore(path, v2, 1000);
    ASSERT_EQ(r.failed, StoreOpenResult::kOk) << r.error;
    sqlite3_close(r.db);
    EXPECT_EQ(g_upgrades, 1);
    EXPECT_EQ(g_upgraded_from, 1);
    EXPECT_EQ(StoredVersion(path), "2");
    EXPECT_TRUE(HasColumnB(path));

    r = OpenStore(path, v2, 1000);
    ASSERT_EQ(r.failed, StoreOpenResult::kOk) << r.error;
    sqlite3_close(r.db);
    EXPECT_EQ(g_upgrades, 1);  // already current

    // A new file is created at the current version; there is nothing to upgrade.
    std::string fresh = dir.File("new.db");
    r = OpenStore(fresh, v2, 1000);
    ASSERT_EQ(r.failed, StoreOpenResult::kOk) << r.error;
    sqlite3_close(r.db);
    EXPECT_EQ(g_upgrades, 1);
    EXPECT_EQ(StoredVersion(fresh), "2");

    // The error names both versions, so that a user sees which program wrote the file.
    Exec(fresh, "UPDATE config_table SET value = '5' WHERE key = 'version'");
    r = OpenStore(fresh, v2, 1000);
    EXPECT_EQ(r.failed, StoreOpenResult::kSchema);
    EXPECT_NE(r.error.find("5"), std::string::npos) << r.error;
    EXPECT_NE(r.error.find("2"), std::string::npos) << r.error;
    Exec(fresh, "UPDATE config_table SET value = 'v2' WHERE key = 'version'");
    r = OpenStore(fresh, v2, 1000);
    EXPECT_EQ(r.failed, StoreOpenResult::kSchema);
    EXPECT_NE(r.error.find("'v2'"), std::string::npos) << r.error;
}

}  // namespace
