// FileStatusDB on a real SQLite file, and its placeholder formatter.
#include "store/file_status_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

// Passes its variadic arguments to the placeholder formatter and returns the text, or "<null>"
// when the formatter returns null; the result is released with free.
std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* r = SQLITEEscapeStringEX3(format, args);
    va_end(args);
    std::string out = r ? r : "<null>";
    free(r);
    return out;
}

TEST(FileStatusFormatTest, Placeholders) {
    // @KEST:VAR doubles each single quote, and a null argument prints as nothing.
    EXPECT_EQ(Format("a = '@KEST:VAR'", "it's"), "a = 'it''s'");
    EXPECT_EQ(Format("a = '@KEST:VAR'", nullptr), "a = ''");
    // INT takes an int and LLINT a long long; the second value needs 64 bits.
    EXPECT_EQ(Format("n = @KEST:INT, @KEST:LLINT", -5, 9000000000LL), "n = -5, 9000000000");
    // NEVAR inserts the text unchanged, quote included.
    EXPECT_EQ(Format("x @KEST:NEVAR y", "raw'"), "x raw' y");
    // Text that is not a known placeholder, with or without "@", passes through and takes no
    // argument.
    EXPECT_EQ(Format("mail@example and @KEST:nothing"), "mail@example and @KEST:nothing");
    // The LIKE form escapes wildcards and the escape character, and declares the escape.
    EXPECT_EQ(Format("p like '@KEST:LVAR/%%' and q like '@KEST:LVAR/%%/%%' limit @KEST:INT, "
                     "@KEST:INT ",
                     "/a_b%c\\d'e", "/f", 0, 50),
              "p like '/a\\_b\\%c\\\\d''e/%%' escape '\\' and q like '/f/%%/%%' escape '\\' "
              "limit 0, 50 ");
    EXPECT_EQ(Format("'plain' '@KEST:VAR'", "v"), "'plain' 'v'");  // no escape clause without LVAR
}

// FileStatusDB is driven through static calls, so SetUp points it at a fresh file in a temporary
// directory for each test and TearDown closes it again.
class FileStatusDBTest : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = dir_.File("fstat.db");
        ASSERT_EQ(FileStatusDB::initialize(ustring(path_)), 0);
    }
    void TearDown() override { FileStatusDB::destroy(); }

    static FileStatusInfo Info(const char* path, int type, int status) {
        FileStatusInfo i;
        i.path = path;
        i.fileType = type;
        i.syncStatus = status;
        return i;
    }

    // Reads the table through a separate connection, so it sees only rows already written to the
    // file, not ones still queued in the store; rows come sorted by path in byte order.
    std::vector<std::string> Paths() {
        std::vector<std::string> out;
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
        sqlite3_stmt* s = nullptr;
        EXPECT_EQ(
            sqlite3_prepare_v2(db, "SELECT path FROM fstatinfo ORDER BY path", -1, &s, nullptr),
            SQLITE_OK);
        while (sqlite3_step(s) == SQLITE_ROW)
            out.push_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
        sqlite3_finalize(s);
        sqlite3_close(db);
        return out;
    }

    // Returns the row's id from the file, or -1 when no row has the path.
    int64_t IdOf(const char* path) {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, "SELECT id FROM fstatinfo WHERE path = ?", -1, &s, nullptr);
        sqlite3_bind_text(s, 1, path, -1, SQLITE_TRANSIENT);
        int64_t id = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
        sqlite3_finalize(s);
        sqlite3_close(db);
        return id;
    }

    TempDir dir_;
    std::string path_;
};

TEST_F(FileStatusDBTest, SetReplacesWithANewId) {
    // Rows are queued; flush() is what makes them visible to another connection at once.
    ASSERT_EQ(FileStatusDB::setFileSyncStat(Info("/home/u/s/a.txt", 0, FSTAT_SYNCING)), 0);
    FileStatusDB::flush();
    int64_t first = IdOf("/home/u/s/a.txt");
    ASSERT_GT(first, 0);
    ASSERT_EQ(FileStatusDB::setFileSyncStat(Info("/home/u/s/a.txt", 0, FSTAT_SYNCED)), 0);
    FileStatusDB::flush();
    // A larger id shows the second set replaced the row rather than updating it in place; Paths
    // confirms only one row remains.
    EXPECT_GT(IdOf("/home/u/s/a.txt"), first);
    FileStatusInfo got;
    // getFileSyncStat returns 1 when found, 0 when absent and -1 for an empty path.
    ASSERT_EQ(FileStatusDB::getFileSyncStat("/home/u/s/a.txt", got), 1);
    EXPECT_EQ(got.syncStatus, FSTAT_SYNCED);
    EXPECT_EQ(Paths().size(), 1u);
    EXPECT_EQ(FileStatusDB::getFileSyncStat("/home/u/s/none", got), 0);
    EXPECT_EQ(FileStatusDB::getFileSyncStat("", got), -1);
}

TEST_F(FileStatusDBTest, ApostrophesAreStoredAndFound) {
    ASSERT_EQ(FileStatusDB::setFileSyncStat(Info("/s/it's here", 1, FSTAT_SYNCING)), 0);
    FileStatusInfo got;
    // The quote in the path round-trips both as a lookup key and as stored text.
    ASSERT_EQ(FileStatusDB::getFileSyncStat("/s/it's here", got), 1);
    EXPECT_EQ(got.path, "/s/it's here");
    EXPECT_EQ(got.fileType, 1);
    ASSERT_EQ(FileStatusDB::rmFileStatByPath("/s/it's here"), 0);
    // After the removal and a flush the file holds no rows.
    FileStatusDB::flush();
    EXPECT_TRUE(Paths().empty());
}

TEST_F(FileStatusDBTest, QueuedRowsKeepTheirOrderAndShortLivedOnesNeverReachTheFile) {
    ASSERT_EQ(FileStatusDB::setFileSyncStat(Info("/s/first", 0, FSTAT_SYNCING)), 0);
    FileStatusDB::flush();
    // This row's id is the base the id checks at the end count from.
    const int64_t first = IdOf("/s/first");
    ASSERT_GT(first, 0);
    // Within one delay: a row written and removed, a row removed and written again, a row
    // replaced twice. Only each path's last write counts.
    ASSERT_EQ(FileStatusDB::setFileSyncStat(Info("/s/brief", 0, FSTAT_SYNCING)), 0);
    ASSERT_EQ(FileStatusDB::rmFileStatByPath("/s/brief"), 0);
    ASSERT_EQ(FileStatusDB::rmFileStatByPath("/s/first"), 0);
    ASSERT_EQ(FileStatusDB::setFileSyncStat(Info("/s/first", 1, FSTAT_SYNCED)), 0);
    ASSERT_EQ(FileStatusDB::setFileSyncStat(Info("/s/twice", 0, FSTAT_SYNCING)), 0);
    ASSERT_EQ(FileStatusDB::setFileSyncStat(Info("/s/twice", 0, FSTAT_SYNCED)), 0);
    // A reader of this process sees the queued writes at once.
    FileStatusInfo got;
    EXPECT_EQ(FileStatusDB::getFileSyncStat("/s/brief", got), 0);
    ASSERT_EQ(FileStatusDB::getFileSyncStat("/s/first", got), 1);
    EXPECT_EQ(got.fileType, 1);
    ASSERT_EQ(FileStatusDB::getFileSyncStat("/s/twice", got), 1);
    EXPECT_EQ(got.syncStatus, FSTAT_SYNCED);
    // In the file, "/s/brief" is absent and each remaining path has one row.
    EXPECT_EQ(Paths(), (std::vector<std::string>{"/s/first", "/s/twice"}));
    // The short-lived row never took an id: the two rows written took the next two.
    EXPECT_EQ(std::min(IdOf("/s/first"), IdOf("/s/twice")), first + 1);
    EXPECT_EQ(std::max(IdOf("/s/first"), IdOf("/s/twice")), first + 2);
}

TEST_F(FileStatusDBTest, QueuedRowsReachTheFileWithoutFurtherCalls) {
    ASSERT_EQ(FileStatusDB::setFileSyncStat(Info("/s/a", 0, FSTAT_SYNCING)), 0);
    ASSERT_EQ(FileStatusDB::setFileSyncStat(Info("/s/b", 0, FSTAT_SYNCING)), 0);
    // The store's own thread writes them; another process polls for them (bounded).
    std::vector<std::string> seen;
    // Polls every 50 ms for up to 100 tries, about five seconds, until both rows are visible.
    for (int i = 0; i < 100 && seen.size() < 2; ++i) {
        usleep(50 * 1000);
        seen = Paths();
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"/s/a", "/s/b"}));
    ASSERT_EQ(FileStatusDB::rmFileStatByPath("/s/a"), 0);
    // Waits the same way for the removal to reach the file.
    for (int i = 0; i < 100 && seen.size() != 1; ++i) {
        usleep(50 * 1000);
        seen = Paths();
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"/s/b"}));
    // destroy writes what is still queued before it lets go of the file.
    ASSERT_EQ(FileStatusDB::setFileSyncStat(Info("/s/c", 0, FSTAT_SYNCING)), 0);
    FileStatusDB::destroy();
    // Paths still works after destroy because it opens the file itself.
    EXPECT_EQ(Paths(), (std::vector<std::string>{"/s/b", "/s/c"}));
}

TEST_F(FileStatusDBTest, SubtreeRemovalWithEitherSeparator) {
    for (const char* p :
         {"C:\\a", "C:\\a\\x", "C:\\a/y", "C:\\ab", "/s/d[1]", "/s/d[1]/f", "/s/d1/g"})
        ASSERT_EQ(FileStatusDB::setFileSyncStat(Info(p, 0, FSTAT_SYNCING)), 0);
    // Type 1 marks a directory: its row and every row below it go, whichever separator follows the
    // path; "C:\\ab" stays because it only shares the prefix.
    ASSERT_EQ(FileStatusDB::rmFileSyncStat(Info("C:\\a", 1, 0)), 0);
    // Brackets count literally, so "/s/d1/g" is not taken as part of "/s/d[1]".
    ASSERT_EQ(FileStatusDB::rmFileSyncStat(Info("/s/d[1]", 1, 0)), 0);
    // "/" sorts below "C" in byte order, so the POSIX path comes first.
    EXPECT_EQ(Paths(), (std::vector<std::string>{"/s/d1/g", "C:\\ab"}));
}

TEST_F(FileStatusDBTest, ChildrenOfFoldersWithWildcardCharacters) {
    for (const char* p :
         {"/s/a_b/1", "/s/a_b/2", "/s/a_b/deep/3", "/s/axb/4", "/s/a%b/5", "/s/a%b/6", "/s/aZZb/7"})
        ASSERT_EQ(FileStatusDB::setFileSyncStat(Info(p, 0, FSTAT_SYNCING)), 0);
    // Each case checks that "_" and "%" in a folder name match only themselves: "/s/axb/4" and
    // "/s/aZZb/7" must not appear, nor "/s/a_b/deep/3", which is a grandchild.
    struct {
        const char* folder;
        std::vector<std::string> expect;
    } cases[] = {
        {"/s/a_b", {"/s/a_b/1", "/s/a_b/2"}},
        {"/s/a%b", {"/s/a%b/5", "/s/a%b/6"}},
    };
    for (const auto& c : cases) {
        int count = -1;
        // Returns up to 10 rows from offset 0 as an array and their number in count; rows are
        // sorted here because their order is not checked.
        auto rows = FileStatusDB::getFileSyncStats(c.folder, 0, 10, count);
        ASSERT_EQ(count, static_cast<int>(c.expect.size())) << c.folder;
        std::vector<std::string> got;
        for (int i = 0; i < count; ++i)
            got.push_back(rows[i].path.c_str_utf8());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.expect) << c.folder;
    }
    int count = -1;
    // Starting at offset 1 leaves one of the two children.
    auto page = FileStatusDB::getFileSyncStats("/s/a_b", 1, 10, count);
    EXPECT_EQ(count, 1);  // the second page of one
    // A folder with no children gives count 0 and a null array; an empty folder path also gives a
    // null array.
    auto none = FileStatusDB::getFileSyncStats("/s/empty", 0, 10, count);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(FileStatusDB::getFileSyncStats("", 0, 10, count), nullptr);
}

TEST_F(FileStatusDBTest, SyncingQueriesAndBulkOperations) {
    EXPECT_FALSE(FileStatusDB::isAnyFileSyncing());
    ASSERT_EQ(FileStatusDB::setFileSyncStat(Info("/s/d_x/f", 0, FSTAT_SYNCING)), 0);
    ASSERT_EQ(FileStatusDB::setFileSyncStat(Info("/s/e/g", 0, FSTAT_SYNCED)), 0);
    // One row still in FSTAT_SYNCING is enough.
    EXPECT_TRUE(FileStatusDB::isAnyFileSyncing());
    // The subtree check covers rows below the folder; "/s/e" holds only a synced row.
    EXPECT_TRUE(FileStatusDB::isAnySubFileDirSyncing("/s/d_x"));
    EXPECT_FALSE(FileStatusDB::isAnySubFileDirSyncing("/s/e"));
    EXPECT_FALSE(FileStatusDB::isAnySubFileDirSyncing("/s/dax"));  // "_" is no wildcard
    // Every syncing row becomes synced, as the next lookup shows.
    ASSERT_EQ(FileStatusDB::updateAllSyncingEntry(), 0);
    EXPECT_FALSE(FileStatusDB::isAnyFileSyncing());
    FileStatusInfo got;
    ASSERT_EQ(FileStatusDB::getFileSyncStat("/s/d_x/f", got), 1);
    EXPECT_EQ(got.syncStatus, FSTAT_SYNCED);
    ASSERT_EQ(FileStatusDB::removeAllEntry(), 0);
    // The file is empty right after removeAllEntry, without a flush.
    EXPECT_TRUE(Paths().empty());
}

TEST_F(FileStatusDBTest, SharedConnectionLeavesNoLockAndFollowsInitialize) {
    ASSERT_EQ(FileStatusDB::setFileSyncStat(Info("/s/ours", 0, FSTAT_SYNCING)), 0);
    // Another process (the desktop integration) writes at once: no transaction of ours is
    // left open between operations, so its write is not kept waiting.
    sqlite3* other = nullptr;
    // BEGIN IMMEDIATE asks for the write lock at once, and this connection has no busy handler, so
    // the exec returns SQLITE_OK only if the store left no transaction in the way.
    ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(other,
                           "BEGIN IMMEDIATE; INSERT INTO fstatinfo (path, fileType, syncStatus) "
                           "VALUES ('/s/theirs', 0, 2); COMMIT;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);
    FileStatusInfo got;
    EXPECT_EQ(FileStatusDB::getFileSyncStat("/s/theirs", got), 1);  // and we see it

    // A new initialize moves every later operation to the new file.
    TempDir second;
    const std::string moved = second.File("moved.db");
    ASSERT_EQ(FileStatusDB::initialize(ustring(moved)), 0);
    ASSERT_EQ(FileStatusDB::setFileSyncStat(Info("/s/new", 0, FSTAT_SYNCING)), 0);
    // "/s/ours" lives only in the first file, so the lookup in the new one finds nothing.
    EXPECT_EQ(FileStatusDB::getFileSyncStat("/s/ours", got), 0);
    // Paths still reads path_, the first file; "/s/new" went to the moved file.
    EXPECT_EQ(Paths(), (std::vector<std::string>{"/s/ours", "/s/theirs"}));  // first file kept
    FileStatusDB::destroy();
}

// No fixture here: the store is driven without a successful initialize.
TEST(FileStatusDBInitTest, FailuresAndForgottenPath) {
    TempDir dir;
    EXPECT_EQ(FileStatusDB::initialize(""), -1);
    // A file inside a missing directory cannot be created, so initialize fails.
    EXPECT_EQ(FileStatusDB::initialize(ustring(dir.File("no/such/f.db"))), -1);
    FileStatusDB::destroy();
    FileStatusInfo i;
    i.path = "/x";
    // After destroy, each operation returns -1.
    EXPECT_EQ(FileStatusDB::setFileSyncStat(i), -1);  // no database to open
    EXPECT_EQ(FileStatusDB::removeAllEntry(), -1);
}

}  // namespace
