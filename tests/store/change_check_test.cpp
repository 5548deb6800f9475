// The change check on real files: what status alone proves, what must be read, and the event
// database keeping the identity (a fresh file, an upgraded one, the refresh after a read).
#include "store/change_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <string>

#include "base/file_ops.h"
#include "support/temp_dir.h"

namespace {

// Nanoseconds in one second: identity times (mtime_ns, ctime_ns, stamp_ns) are in nanoseconds, so
// shifts given in whole seconds are multiplied by it.
constexpr int64_t kSecond = 1000000000;

// Replaces the file's whole content with `content` in binary mode; the temporary stream is closed
// when the statement ends, so a stat that follows sees the new size.
void Write(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Sets access and modification time alike to `sec` seconds plus `nsec` nanoseconds, so a case can
// put content it just wrote back into a chosen second.
void SetMtime(const std::string& path, int64_t sec, int64_t nsec) {
    struct timespec t[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

// Stats through FSStat and records a test failure if the file is missing; the identity it returns
// carries the times and inode that the checks compare.
FILE_INFO Stat(const std::string& path) {
    FILE_INFO info;
    EXPECT_EQ(FSStat(ustring(path), info, false), 0);
    EXPECT_TRUE(info.isExist);
    return info;
}

// A file record of `info` with its identity, as an upload would keep it; `stamp_shift_s`
// moves the moment the identity was taken (positive: later, when the file had settled).
ClientFileEventInfo RecordOf(const std::string& rel, const FILE_INFO& info, int stamp_shift_s) {
    ClientFileEventInfo r;
    r.path = ustring(rel);
    r.fileType = 0;
    r.isExist = 1;
    r.syncID = 7;
    r.maxSyncID = 7;
    r.fileSize = info.size;
    r.fileModTime = info.mtime;
    r.fileCheckSum = "hash";
    r.localIdentity = info.identity;
    // Whole seconds added to the stamp decide raciness: a shift of 10 puts it well after the
    // file's second, while 0 leaves it inside that second.
    r.localIdentity.stamp_ns += stamp_shift_s * kSecond;
    return r;
}

// Each case rewrites f to the same 4096 bytes at base_s, builds a record from that state, applies
// its change, then compares the verdict that CheckLocalChange gives from the new stat against the
// record.
TEST(ChangeCheck, Table) {
    TempDir dir;
    const std::string f = dir.File("f.bin");
    const std::string other = dir.File("other.bin");
    const std::string content(4096, 'a');
    std::string edited = content;
    // edited keeps the size of 4096 but differs in bytes 2000 to 2099, so size alone cannot tell
    // it from content.
    edited.replace(2000, 100, std::string(100, 'b'));
    const int64_t base_s = time(nullptr) - 100;  // a settled second in the past

    // Seconds added to the record's stamp: kSettled puts it 10 s after the ctime's second, and
    // kSameSecond leaves it inside that second.
    enum Shift { kSettled = 10, kSameSecond = 0 };
    struct Case {
        const char* name;
        int stamp_shift_s;  // when the record's identity was taken, relative to the stat below
        bool (*change)(const std::string& f, const std::string& other, const std::string& edited,
                       int64_t base_s);
        ChangeVerdict want;
        // Passed to CheckLocalChange as the FAT-style time rule; the cases that set it expect
        // times one second apart to count as the same time.
        bool msdos = false;
    };
    const Case cases[] = {
        {"untouched, settled", kSettled, [](auto&, auto&, auto&, int64_t) { return true; },
         ChangeVerdict::kUnchanged},
        {"untouched, identity taken in the file's own second (racily clean)", kSameSecond,
         [](auto&, auto&, auto&, int64_t) { return true; }, ChangeVerdict::kUnsure},
        {"same size, same whole second, new content (written while running or stopped)",
         kSettled,
         [](const std::string& f, auto&, const std::string& edited, int64_t base_s) {
             Write(f, edited);
             SetMtime(f, base_s, 777);  // the same second, as a quick second write leaves it
             return true;
         },
         ChangeVerdict::kChanged},
        {"a touch that moves only the time", kSettled,
         [](const std::string& f, auto&, auto&, int64_t base_s) {
             // Only the time moves, 5 s on, with size and content unchanged, and the verdict must
             // still be a change.
             SetMtime(f, base_s + 5, 0);
             return true;
         },
         ChangeVerdict::kChanged},
        {"replaced by another file of the same size and time (new inode)", kSettled,
         [](const std::string& f, const std::string& other, const std::string& edited,
            int64_t base_s) {
             // The replacement has the same size and the original time, so after the rename only
             // the new inode and the content differ from the record.
             Write(other, edited);
             SetMtime(other, base_s, 0);
             return rename(other.c_str(), f.c_str()) == 0;
         },
         ChangeVerdict::kChanged},
        {"on a FAT-style volume a second apart is the same time, but the content was rewritten",
         kSettled,
         [](const std::string& f, auto&, const std::string& edited, int64_t base_s) {
             // One second later counts as the same time on a FAT-style volume, so the expected
             // kChanged cannot come from the time comparison alone.
             Write(f, edited);
             SetMtime(f, base_s + 1, 0);
             return true;
         },
         ChangeVerdict::kChanged, true},
        {"on a FAT-style volume a record taken one second after the change is still racy", 1,
         [](auto&, auto&, auto&, int64_t) { return true; }, ChangeVerdict::kUnsure, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts again from the original content at base_s, since earlier cases rewrite,
        // retime or replace f.
        Write(f, content);
        SetMtime(f, base_s, 0);
        FILE_INFO before = Stat(f);
        // Identities are stamped from the file's ctime here, so that "settled" and "same
        // second" do not depend on when the test runs.
        before.identity.stamp_ns =
            (before.identity.ctime_ns / kSecond) * kSecond + kSecond / 2;
        // For example, a ctime of 500.3 s gives a stamp of 500.5 s; kSettled then records 510.5 s,
        // and kSameSecond keeps 500.5 s inside the file's own second.
        const ClientFileEventInfo record = RecordOf("/f.bin", before, c.stamp_shift_s);
        // A change that fails, such as the rename, stops here so the verdict is never taken from a
        // file left in the wrong state.
        ASSERT_TRUE(c.change(f, other, edited, base_s));
        const FILE_INFO now = Stat(f);
        // The verdict is computed a second time only so that a failure message names the verdict
        // actually returned.
        EXPECT_EQ(CheckLocalChange(now.identity, now.mtime, record, c.msdos), c.want)
            << VerdictName(CheckLocalChange(now.identity, now.mtime, record, c.msdos));
    }
}

// A record with an empty LocalIdentity cannot confirm a stat that matches, so the answer is
// kUnsure instead of kUnchanged.
TEST(ChangeCheck, RecordWithoutIdentityProvesNothing) {
    TempDir dir;
    const std::string f = dir.File("f");
    Write(f, "abc");
    SetMtime(f, time(nullptr) - 100, 0);
    const FILE_INFO now = Stat(f);
    ClientFileEventInfo record = RecordOf("/f", now, 10);
    record.localIdentity = LocalIdentity();
    EXPECT_EQ(CheckLocalChange(now.identity, now.mtime, record, false), ChangeVerdict::kUnsure);
    // A different size or time is a change whatever the identity.
    record.fileSize = 4;
    EXPECT_EQ(CheckLocalChange(now.identity, now.mtime, record, false), ChangeVerdict::kChanged);
}

TEST(ChangeCheck, StampIsNotAfterTheFileSystemsTimes) {
    // A file written after the stamp was read carries times not earlier than it, so the racy
    // rule sees every write in the stamp's second.
    TempDir dir;
    // The stamp is read before the file exists, so the write's mtime and ctime must be at or after
    // it.
    const int64_t stamp = IdentityStampNow();
    Write(dir.File("w"), "x");
    const FILE_INFO info = Stat(dir.File("w"));
    EXPECT_GE(info.identity.mtime_ns, stamp);
    EXPECT_GE(info.identity.ctime_ns, stamp);
    // The identity's own stamp, taken at stat time, is at most 5 s after the stamp read earlier.
    EXPECT_LE(info.identity.stamp_ns - stamp, 5 * kSecond);
    // Taken this soon after the write, the identity falls within the stamp's second and counts as
    // racy.
    EXPECT_TRUE(IdentityRacy(info.identity));
}

// Checks that a listing with FS_DIR_STAT fills in the same identity as FSStat, and how
// CheckListedChange treats entries with and without a stored identity.
TEST(ChangeCheck, ListedEntriesCarryTheirIdentity) {
    TempDir dir;
    Write(dir.File("a"), "aaaa");
    SetMtime(dir.File("a"), time(nullptr) - 100, 5);
    const FILE_INFO info = Stat(dir.File("a"));
    DIR_HANDLE dh;
    FSOpenDir(ustring(dir.path()), FS_DIR_STAT, dh);
    DIR_ENTRY ent;
    bool seen = false;
    // At most 10 reads, so a listing that does not end cannot hang the test.
    for (int i = 0; i < 10 && FSReadDir(dh, ent) == 1; ++i) {
        if (ent.name != "a")
            continue;
        seen = true;
        EXPECT_TRUE(ent.identity.SameVersion(info.identity));
        EXPECT_TRUE(ent.identity.Known());
    }
    EXPECT_TRUE(seen);

    StringBuffer names_local, names_db;
    FileList local(names_local), db(names_db);
    // ent still holds the entry the loop read last, which, with a single file in the folder, is a.
    ASSERT_EQ(local.AddFile(ustring("/a"), ent.mtime, 4, info.identity), 0);
    LocalIdentity settled = info.identity;
    // A stamp 10 s after ctime makes the database entry settled, so matching identities give
    // kUnchanged.
    settled.stamp_ns = info.identity.ctime_ns + 10 * kSecond;
    ASSERT_EQ(db.AddFile(ustring("/a"), info.mtime, 4, settled), 0);
    EXPECT_EQ(CheckListedChange(*local.rbegin(), *db.rbegin(), false), ChangeVerdict::kUnchanged);
    StringBuffer names_old;
    FileList old(names_old);
    // Added without an identity, as an entry with no stored identity is listed; against it the
    // check can only answer kUnsure.
    ASSERT_EQ(old.AddFile(ustring("/a"), info.mtime, 4), 0);
    EXPECT_EQ(CheckListedChange(*local.rbegin(), *old.rbegin(), false), ChangeVerdict::kUnsure);
}

class IdentityStoreTest : public ::testing::Test {
  protected:
    // Each test gets its own event.db path inside a fresh temporary directory.
    void SetUp() override { path_ = dir_.File("event.db"); }
    TempDir dir_;
    std::string path_;
};

TEST_F(IdentityStoreTest, RecordKeepsItsIdentityAndTheRefreshNeedsTheSameVersion) {
    FileEventDB db;
    ASSERT_EQ(db.initialize(ustring(path_)), 0);
    ClientFileEventInfo r;
    r.path = "/d/f";
    r.isExist = 1;
    r.syncID = r.maxSyncID = 5;
    r.fileSize = 3;
    r.fileModTime = 1000;
    r.fileCheckSum = "h";
    // The fourth value is the inode (4242) and the last is the stamp at 1001 s, one second after
    // the times near 1000 s.
    r.localIdentity = {3, 1000 * kSecond + 17, 1000 * kSecond + 18, 4242, 1001 * kSecond};
    ASSERT_EQ(db.setEventInfo(r), 0);
    ClientFileEventInfo back;
    ASSERT_EQ(db.getEventInfo("/d/f", back), 1);
    EXPECT_TRUE(back.localIdentity.SameVersion(r.localIdentity));
    EXPECT_EQ(back.localIdentity.stamp_ns, r.localIdentity.stamp_ns);
    // Directories keep none.
    ASSERT_EQ(db.getEventInfo("/d", back), 1);
    EXPECT_FALSE(back.localIdentity.Known());

    StringBuffer names;
    FileList list(names);
    ASSERT_EQ(db.getFileList(list, "/"), 0);
    size_t files = 0;
    // The walk is capped at 10 entries, and only file entries are counted, because the parent /d
    // is listed too.
    for (auto it = list.rbegin(); it != list.rend() && files < 10; ++it) {
        if (it->is_file()) {
            ++files;
            EXPECT_TRUE(it->identity.SameVersion(r.localIdentity));
            EXPECT_EQ(it->identity.stamp_ns, r.localIdentity.stamp_ns);
        }
    }
    EXPECT_EQ(files, 1u);

    LocalIdentity fresh = r.localIdentity;
    fresh.stamp_ns += 60 * kSecond;
    // Another version of the record (a newer sync id, another hash) is not refreshed.
    ClientFileEventInfo stale = r;
    stale.syncID = 4;
    // Returns 0 and writes nothing: the stored row has sync id 5, so a record that claims 4 is
    // another version.
    EXPECT_EQ(db.setLocalIdentity(stale, fresh), 0);
    stale = r;
    stale.fileCheckSum = "other";
    EXPECT_EQ(db.setLocalIdentity(stale, fresh), 0);
    ASSERT_EQ(db.getEventInfo("/d/f", back), 1);
    EXPECT_EQ(back.localIdentity.stamp_ns, r.localIdentity.stamp_ns);
    // Only the exact stored version (sync id 5, hash h) is refreshed, and the call returns 1.
    EXPECT_EQ(db.setLocalIdentity(r, fresh), 1);
    ASSERT_EQ(db.getEventInfo("/d/f", back), 1);
    EXPECT_EQ(back.localIdentity.stamp_ns, fresh.stamp_ns);
    // A write without an identity (a file the daemon placed) clears it.
    r.localIdentity = LocalIdentity();
    r.syncID = 6;
    ASSERT_EQ(db.setEventInfo(r), 0);
    ASSERT_EQ(db.getEventInfo("/d/f", back), 1);
    EXPECT_FALSE(back.localIdentity.Known());
}

// Builds a version 7 schema by hand with no identity columns, then lets initialize upgrade it, and
// checks that rows, the sync id and the version number come through.
TEST_F(IdentityStoreTest, VersionSevenDatabaseIsUpgradedInPlace) {
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
        const char* old =
            "CREATE TABLE eventinfo (id integer primary key, fileType integer NOT NULL, "
            "isExist integer NOT NULL, syncID NUMERIC NOT NULL, maxSyncID NUMERIC NOT NULL, "
            "pDirID NUMERIC default NULL, fileSize NUMERIC NOT NULL, fileModTime NUMERIC NOT "
            "NULL, fileCheckSum text NOT NULL, baseName text NOT NULL, path text unique NOT "
            "NULL, filePrivilege text default NULL, updateClient text NOT NULL, signPath text "
            "default NULL, macHash text default NULL, windowsHash text default NULL, linuxHash "
            "text default NULL, kestHash text default NULL, inode INTEGER, execBit INTEGER "
            "DEFAULT 0);"
            "CREATE TABLE config_table (key VARCHAR PRIMARY KEY ON CONFLICT IGNORE, value "
            "VARCHAR NOT NULL);"
            "INSERT INTO config_table VALUES ('sync_id', '9');"
            "INSERT INTO config_table VALUES ('version', 7);"
            "INSERT INTO eventinfo (fileType, isExist, syncID, maxSyncID, pDirID, fileSize, "
            "fileModTime, fileCheckSum, baseName, path, filePrivilege, updateClient, signPath, "
            "macHash, windowsHash, linuxHash, kestHash, inode, execBit) VALUES (0, 1, 9, 9, 0, "
            "3, 1000, 'h', 'a.txt', 'a.txt', '', '', '', '', '', '', '', 0, 0);";
        // Runs the whole script in one call; sqlite3_exec stops at the first failing statement.
        ASSERT_EQ(sqlite3_exec(raw, old, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(raw);
    }
    FileEventDB db;
    ASSERT_EQ(db.initialize(ustring(path_)), 0);
    ClientFileEventInfo back;
    // The stored path is 'a.txt' with no leading slash, yet the lookup by '/a.txt' finds it.
    ASSERT_EQ(db.getEventInfo("/a.txt", back), 1);
    EXPECT_EQ(back.fileSize, 3u);
    EXPECT_EQ(back.fileCheckSum, "h");
    EXPECT_FALSE(back.localIdentity.Known());  // its first check reads the file
    uint64_t cursor = 0;
    ASSERT_EQ(db.getSyncId(cursor), 0);
    EXPECT_EQ(cursor, 9u);
    back.localIdentity = {3, 5, 6, 7, 8};
    // The upgraded table takes an identity: the call returns 1 and inode 7 reads back.
    EXPECT_EQ(db.setLocalIdentity(back, back.localIdentity), 1);
    ASSERT_EQ(db.getEventInfo("/a.txt", back), 1);
    EXPECT_EQ(back.localIdentity.inode, 7u);
    // The object is closed first so that the raw connection below reads the version from the file.
    db.destroy();

    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT value FROM config_table WHERE key = 'version';", -1,
                                 &s, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    // The upgrade writes version 8 into config_table.
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "8");
    sqlite3_finalize(s);
    sqlite3_close(raw);
}

}  // namespace
