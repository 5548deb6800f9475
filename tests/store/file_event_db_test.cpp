// FileEventDB on real SQLite files: records, parents, the sync-id guard, signature files and
// their trigger, listings, hash lookups and the recycle records.
#include "store/file_event_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/file_ops.h"
#include "support/temp_dir.h"

namespace {

// Builds a record whose fields are derived from sync_id so that versions can be told apart: sync
// id 42 gives size 142, mtime 1042 and checksum hash-42.
ClientFileEventInfo Record(const char* path, uint64_t sync_id, int type = 0) {
    ClientFileEventInfo r;
    r.path = path;
    r.fileType = type;
    r.isExist = 1;
    r.syncID = sync_id;
    r.maxSyncID = sync_id;
    r.fileSize = 100 + sync_id;
    r.fileModTime = 1000 + static_cast<uint32_t>(sync_id);
    r.fileCheckSum = ustring("hash-" + std::to_string(sync_id));
    r.baseName = "base";
    r.macHash = "mac";
    r.execBit = 0;
    return r;
}

// Renders each entry as D or F plus its path, read from rbegin; the guard stops the walk after
// 10000 entries.
std::vector<std::string> Walk(const FileList& list) {
    std::vector<std::string> out;
    size_t guard = 0;
    for (auto it = list.rbegin(); it != list.rend() && guard < 10000; ++it, ++guard)
        out.push_back(std::string(it->is_dir() ? "D" : "F") + it->path.c_str_utf8());
    return out;
}

class FileEventDBTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The database lives in a db subfolder, so its signature folder comes out as db/sign.
        ASSERT_EQ(FSMKDirP(ustring(dir_.File("db")), nullptr, false), 0);
        db_path_ = dir_.File("db/event.db");
        ASSERT_EQ(db_.initialize(ustring(db_path_)), 0);
    }

    // A signature file written where a worker would leave it before committing.
    std::string NewSignature(const std::string& name, const std::string& content) {
        return dir_.Write(name, content);
    }

    // Counts through a separate raw connection, so it sees only what FileEventDB has committed.
    int64_t CountRows(const char* table) {
        sqlite3* raw = nullptr;
        EXPECT_EQ(sqlite3_open(db_path_.c_str(), &raw), SQLITE_OK);
        sqlite3_stmt* s = nullptr;
        std::string sql = std::string("SELECT count(*) FROM ") + table;
        EXPECT_EQ(sqlite3_prepare_v2(raw, sql.c_str(), -1, &s, nullptr), SQLITE_OK);
        EXPECT_EQ(sqlite3_step(s), SQLITE_ROW);
        int64_t n = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
        sqlite3_close(raw);
        return n;
    }

    TempDir dir_;
    std::string db_path_;
    FileEventDB db_;
};

TEST_F(FileEventDBTest, WriteCreatesParentRows) {
    ASSERT_EQ(db_.setEventInfo(Record("/docs/sub/a.txt", 42)), 0);
    // Parent rows are found with and without the leading slash: 'docs/sub' reads the same row as
    // '/docs/sub'.
    for (const char* parent : {"/docs", "/docs/sub", "docs/sub"}) {
        ClientFileEventInfo p;
        ASSERT_EQ(db_.getEventInfo(parent, p), 1) << parent;
        EXPECT_TRUE(p.IsDir());
        EXPECT_EQ(p.isExist, 1);
        // Parent rows are written as directories with execBit 1 and take the child's sync id and
        // time, 1042 for sync id 42.
        EXPECT_EQ(p.execBit, 1u);
        EXPECT_EQ(p.syncID, 42u);
        EXPECT_EQ(p.maxSyncID, 42u);
        EXPECT_EQ(p.fileModTime, 1042u);
        EXPECT_TRUE(p.signaturePath.empty());
    }
    ClientFileEventInfo f;
    ASSERT_EQ(db_.getEventInfo("docs/sub/a.txt", f), 1);
    EXPECT_EQ(f.path, "/docs/sub/a.txt");
    EXPECT_EQ(f.fileSize, 142u);
    EXPECT_EQ(f.fileCheckSum, "hash-42");
    EXPECT_EQ(f.macHash, "mac");
    // filePrivilege, which Record never sets, reads back as empty.
    EXPECT_EQ(f.filePrivilege, "");

    // A later write below raises the parents' maxSyncID; an older one does not lower it.
    ASSERT_EQ(db_.setEventInfo(Record("/docs/sub/b.txt", 50)), 0);
    // Sync id 45 is below the 50 already held in /docs's maxSyncID, so 50 stays, and /docs's own
    // syncID stays at the 42 it was created with.
    ASSERT_EQ(db_.setEventInfo(Record("/docs/c.txt", 45)), 0);
    ClientFileEventInfo docs, sub;
    ASSERT_EQ(db_.getEventInfo("/docs", docs), 1);
    ASSERT_EQ(db_.getEventInfo("/docs/sub", sub), 1);
    EXPECT_EQ(docs.maxSyncID, 50u);
    EXPECT_EQ(sub.maxSyncID, 50u);
    EXPECT_EQ(docs.syncID, 42u);
}

TEST_F(FileEventDBTest, LowerSyncIdDoesNotOverwrite) {
    std::string newer = NewSignature("sig-new", "NEW");
    ClientFileEventInfo r = Record("/f.txt", 9);
    r.signaturePath = ustring(newer);
    ASSERT_EQ(db_.setEventInfo(r), 0);

    std::string older = NewSignature("sig-old", "OLD");
    ClientFileEventInfo stale = Record("/f.txt", 5);
    stale.signaturePath = ustring(older);
    // Returns 0 though nothing changes: the stored sync id 9 is above 5, so the row and its
    // signature stay.
    EXPECT_EQ(db_.setEventInfo(stale), 0);

    ClientFileEventInfo got;
    ASSERT_EQ(db_.getEventInfo("/f.txt", got), 1);
    EXPECT_EQ(got.syncID, 9u);
    EXPECT_EQ(got.fileCheckSum, "hash-9");
    // The kept row keeps the signature of its own content.
    EXPECT_EQ(ReadAll(got.signaturePath.c_str_utf8()), "NEW");

    ClientFileEventInfo same = Record("/f.txt", 9);
    same.fileCheckSum = "rewritten";
    ASSERT_EQ(db_.setEventInfo(same), 0);  // an equal sync id updates
    ASSERT_EQ(db_.getEventInfo("/f.txt", got), 1);
    EXPECT_EQ(got.fileCheckSum, "rewritten");
}

// A missing path reads as 0, while an empty path or the root is refused with -1, both for reads
// and for writes.
TEST_F(FileEventDBTest, ReadingMissingAndEmptyPaths) {
    ClientFileEventInfo r;
    EXPECT_EQ(db_.getEventInfo("/nothing", r), 0);
    EXPECT_EQ(db_.getEventInfo("", r), -1);
    EXPECT_EQ(db_.getEventInfo("/", r), -1);
    EXPECT_EQ(db_.setEventInfo(Record("/", 1)), -1);
}

// Names spell the row id in hex, one byte per level with the most significant first; the last byte
// is a dot-file and the others are folders, so 258 = 0x0102 gives 01/.02.
TEST(SignatureNameTest, HexBytesMostSignificantFirst) {
    struct {
        uint64_t id;
        const char* name;
    } cases[] = {{1, ".01"},
                 {0xff, ".ff"},
                 {258, "01/.02"},
                 {0x1234, "12/.34"},
                 {0x10000, "01/00/.00"},
                 {0, ".00"},
                 {0xabcdef0102030405ULL, "ab/cd/ef/01/02/03/04/.05"}};
    for (const auto& c : cases)
        EXPECT_EQ(FileEventDB::SignatureName(c.id), c.name) << c.id;
}

TEST_F(FileEventDBTest, SignatureFileOfRow258) {
    // Rows /f1 to /f257 are top-level files with no parent rows, so they take ids 1 to 257 and the
    // signed record becomes row 258.
    for (int i = 1; i <= 257; ++i) {
        ASSERT_EQ(db_.setEventInfo(Record(("/f" + std::to_string(i)).c_str(), 1)), 0);
    }
    ClientFileEventInfo r = Record("/signed.bin", 2);
    r.signaturePath = ustring(NewSignature("sig.tmp", "signature"));
    ASSERT_EQ(db_.setEventInfo(r), 0);
    std::string expected = dir_.File("db/sign/01/.02");
    EXPECT_EQ(ReadAll(expected), "signature");
    EXPECT_FALSE(IsFileExist(r.signaturePath, false));  // moved, not copied
    ClientFileEventInfo got;
    ASSERT_EQ(db_.getEventInfo("/signed.bin", got), 1);
    EXPECT_EQ(got.signaturePath, ustring(expected));
    EXPECT_EQ(db_.GetSignDirectory(), ustring(dir_.File("db/sign")));
}

TEST_F(FileEventDBTest, SignatureFolderRemovedBetweenRecordsIsMadeAgain) {
    // Records in a row share a signature folder, which is made once; one that vanished
    // (someone emptied the folder) must not cost the next record its signature.
    ClientFileEventInfo a = Record("/a.bin", 1);
    a.signaturePath = ustring(NewSignature("sig-a", "A"));
    ASSERT_EQ(db_.setEventInfo(a), 0);
    ClientFileEventInfo got;
    ASSERT_EQ(db_.getEventInfo("/a.bin", got), 1);
    const std::string first = got.signaturePath.c_str_utf8();
    EXPECT_EQ(ReadAll(first), "A");
    // The folder is the signature path up to its last slash; removing the file and then the folder
    // leaves nothing in its place.
    const std::string folder = first.substr(0, first.rfind('/'));
    ASSERT_EQ(unlink(first.c_str()), 0);
    ASSERT_EQ(rmdir(folder.c_str()), 0);
    ClientFileEventInfo b = Record("/b.bin", 2);
    b.signaturePath = ustring(NewSignature("sig-b", "B"));
    ASSERT_EQ(db_.setEventInfo(b), 0);
    ASSERT_EQ(db_.getEventInfo("/b.bin", got), 1);
    const std::string second = got.signaturePath.c_str_utf8();
    // b's signature lands in the same folder, which the write has made again.
    EXPECT_EQ(second.substr(0, folder.size()), folder);
    EXPECT_EQ(ReadAll(second), "B");
}

TEST_F(FileEventDBTest, RemovingADirectoryRemovesRowsAndSignatures) {
    std::vector<std::string> sigs;
    for (const char* p : {"/dir/a", "/dir/sub/b", "/dir2/c"}) {
        ClientFileEventInfo r = Record(p, 3);
        r.signaturePath = ustring(NewSignature("s.tmp", p));
        ASSERT_EQ(db_.setEventInfo(r), 0);
        ClientFileEventInfo got;
        ASSERT_EQ(db_.getEventInfo(p, got), 1);
        sigs.push_back(got.signaturePath.c_str_utf8());
        ASSERT_TRUE(IsFileExist(got.signaturePath, false));
    }
    // Removes /dir and every row below it, and the signature files of those rows with them; /dir2
    // is left alone.
    EXPECT_EQ(db_.rmEventInfo("/dir"), SQLITE_OK);
    ClientFileEventInfo got;
    for (const char* p : {"/dir", "/dir/a", "/dir/sub", "/dir/sub/b"}) {
        EXPECT_EQ(db_.getEventInfo(p, got), 0) << p;
    }
    EXPECT_EQ(db_.getEventInfo("/dir2/c", got), 1);
    EXPECT_FALSE(IsFileExist(ustring(sigs[0]), false));
    EXPECT_FALSE(IsFileExist(ustring(sigs[1]), false));
    EXPECT_TRUE(IsFileExist(ustring(sigs[2]), false));
    // An empty path is refused with -1.
    EXPECT_EQ(db_.rmEventInfo(""), -1);
    // rmEventInfoV3 removes the /dir2 subtree and its signature as well, which leaves the table
    // empty, parent rows included.
    EXPECT_EQ(db_.rmEventInfoV3("/dir2"), 0);
    EXPECT_FALSE(IsFileExist(ustring(sigs[2]), false));
    EXPECT_EQ(CountRows("eventinfo"), 0);
}

// Brackets, asterisks and question marks in a folder name must match only themselves: deleting
// /a[1] and /a* leaves /a1, /ab and /a? in place.
TEST_F(FileEventDBTest, SubtreeDeletionTakesFolderNamesLiterally) {
    for (const char* p : {"/a[1]/x", "/a1/y", "/a*/z", "/ab/w", "/a?/v"})
        ASSERT_EQ(db_.setEventInfo(Record(p, 1)), 0);
    ASSERT_EQ(db_.rmEventInfo("/a[1]"), SQLITE_OK);
    ASSERT_EQ(db_.rmEventInfo("/a*"), SQLITE_OK);
    ClientFileEventInfo got;
    EXPECT_EQ(db_.getEventInfo("/a[1]/x", got), 0);
    EXPECT_EQ(db_.getEventInfo("/a*/z", got), 0);
    EXPECT_EQ(db_.getEventInfo("/a1/y", got), 1);
    EXPECT_EQ(db_.getEventInfo("/ab/w", got), 1);
    EXPECT_EQ(db_.getEventInfo("/a?/v", got), 1);
}

TEST_F(FileEventDBTest, SyncIdPersistsAndSchemaReopens) {
    uint64_t id = 99;
    // A fresh database reads the sync id as 0; id starts at 99 so that the overwrite shows.
    ASSERT_EQ(db_.getSyncId(id), 0);
    EXPECT_EQ(id, 0u);
    ASSERT_EQ(db_.setSyncId(1234567890123ULL), 0);
    ASSERT_EQ(db_.setEventInfo(Record("/keep", 1)), 0);
    EXPECT_EQ(db_.initialize(ustring(db_path_)), 0);  // already open: no-op
    db_.destroy();
    // A second destroy is accepted, and after it getSyncId fails with -1.
    db_.destroy();
    EXPECT_EQ(db_.getSyncId(id), -1);
    ASSERT_EQ(db_.initialize(ustring(db_path_)), 0);
    ASSERT_EQ(db_.getSyncId(id), 0);
    EXPECT_EQ(id, 1234567890123ULL);
    ClientFileEventInfo got;
    EXPECT_EQ(db_.getEventInfo("/keep", got), 1);

    FileEventDB bad;
    // initialize fails with -1 when the folder that should hold the file does not exist.
    EXPECT_EQ(bad.initialize(ustring(dir_.File("missing/dir/event.db"))), -1);
}

TEST_F(FileEventDBTest, SyncIdIsWrittenThroughAndReadAgainAfterReopening) {
    // The object keeps the cursor it read or wrote last; the database must still hold every
    // write at once, and a reopened object must not answer from what it held before.
    ASSERT_EQ(db_.setSyncId(41), 0);
    uint64_t id = 0;
    ASSERT_EQ(db_.getSyncId(id), 0);
    EXPECT_EQ(id, 41u);
    FileEventDB other;
    ASSERT_EQ(other.initialize(ustring(db_path_)), 0);
    ASSERT_EQ(other.getSyncId(id), 0);
    EXPECT_EQ(id, 41u);
    db_.destroy();
    // other writes while db_ is closed, so the 77 that db_ reads after reopening can only come
    // from the file.
    ASSERT_EQ(other.setSyncId(77), 0);
    ASSERT_EQ(db_.initialize(ustring(db_path_)), 0);
    ASSERT_EQ(db_.getSyncId(id), 0);
    EXPECT_EQ(id, 77u);
}

TEST_F(FileEventDBTest, ListingsIntoAFileList) {
    for (const char* p : {"/docs/a.txt", "/docs/sub/b.txt", "/top.txt"})
        ASSERT_EQ(db_.setEventInfo(Record(p, 4)), 0);
    // The directory row written after its child keeps its own time in the list.
    ClientFileEventInfo d = Record("/docs", 4, 1);
    d.fileModTime = 777;
    ASSERT_EQ(db_.setEventInfo(d), 0);

    StringBuffer buf;
    FileList all(buf);
    ASSERT_EQ(db_.getFileList(all, "/"), 0);
    // Read from rbegin, the entries under a directory come before the directory itself, and the
    // top-level file comes first.
    EXPECT_EQ(Walk(all), (std::vector<std::string>{"F/top.txt", "F/docs/sub/b.txt", "D/docs/sub",
                                                   "F/docs/a.txt", "D/docs"}));
    // Four steps from rbegin reach D/docs, whose mtime is the 777 written for the directory row.
    auto last = all.rbegin();
    for (int i = 0; i < 4; ++i)
        ++last;
    EXPECT_EQ(last->mtime, 777u);

    FileList below(buf);
    // Paths in a listing below /docs are relative to /docs.
    ASSERT_EQ(db_.getFileList(below, "/docs"), 0);
    EXPECT_EQ(Walk(below), (std::vector<std::string>{"F/sub/b.txt", "D/sub", "F/a.txt"}));

    FileList level(buf);
    // The one-level listing holds only direct children, so docs/sub and its file are left out.
    ASSERT_EQ(db_.getFileListWithoutRecursive(level, "/"), 0);
    EXPECT_EQ(Walk(level), (std::vector<std::string>{"F/top.txt", "D/docs"}));

    FileList docs_level(buf);
    ASSERT_EQ(db_.getFileListWithoutRecursive(docs_level, "/docs"), 0);
    EXPECT_EQ(Walk(docs_level), (std::vector<std::string>{"D/sub", "F/a.txt"}));
}

TEST_F(FileEventDBTest, OneLevelListingMatchesTheFolderExactly) {
    // Folders whose names differ in case or only by LIKE wildcards must not leak in.
    for (const char* p : {"/a_b/in.txt", "/axb/out1", "/A_B/out2", "/a%b/out3", "/a_b/deep/x"})
        ASSERT_EQ(db_.setEventInfo(Record(p, 1)), 0);
    ASSERT_EQ(db_.setEventInfo(Record("/a_b/late", 8)), 0);
    StringBuffer buf;
    FileList list(buf);
    ASSERT_EQ(db_.getFileListWithoutRecursive(list, "/a_b"), 0);
    // late (sync id 8) comes first; the deeper file is not listed, only its folder deep.
    EXPECT_EQ(Walk(list), (std::vector<std::string>{"F/late", "F/in.txt", "D/deep"}));

    FileList limited(buf);
    // With 5 as the extra argument, late (sync id 8) is left out and the sync-id-1 rows stay.
    ASSERT_EQ(db_.getFileListWithoutRecursive(limited, "/a_b", 5), 0);
    EXPECT_EQ(Walk(limited), (std::vector<std::string>{"F/in.txt", "D/deep"}));
}

TEST_F(FileEventDBTest, RmAllFoldersKeepsTopLevelFiles) {
    for (const char* p : {"/d/x", "/top"})
        ASSERT_EQ(db_.setEventInfo(Record(p, 1)), 0);
    // Drops every folder row and everything below it; /top, a file at the top level, stays.
    ASSERT_EQ(db_.rmAllFolders(), 0);
    ClientFileEventInfo got;
    EXPECT_EQ(db_.getEventInfo("/top", got), 1);
    EXPECT_EQ(db_.getEventInfo("/d", got), 0);
    EXPECT_EQ(db_.getEventInfo("/d/x", got), 0);
}

TEST_F(FileEventDBTest, HashLookupsBindTheHash) {
    ASSERT_EQ(db_.setEventInfo(Record("/a/known.bin", 7)), 0);
    ustring path;
    EXPECT_EQ(db_.getFilePathByHash("hash-7", "", path), 1);
    // The path comes back without its leading slash.
    EXPECT_EQ(path, "a/known.bin");
    // A hash from the server is data, never SQL.
    for (const char* hostile : {"x' OR '1'='1", "hash-7' --", "'; DELETE FROM eventinfo; --"}) {
        EXPECT_EQ(db_.getFilePathByHash(hostile, "", path), 0) << hostile;
        EXPECT_EQ(db_.getFilePathByHashFromRecycle(hostile, "", path), 0) << hostile;
    }
    // Two rows remain, /a/known.bin and its parent /a, so none of the strings changed the table.
    EXPECT_EQ(CountRows("eventinfo"), 2);
    // The apostrophe in the recycle path is stored as given, and recycle paths keep their leading
    // slash.
    ASSERT_EQ(db_.addFileToRecycleBin("/it's.bin", 5, "r-hash", "m"), 0);
    EXPECT_EQ(db_.getFilePathByHashFromRecycle("r-hash", "", path), 1);
    EXPECT_EQ(path, "/it's.bin");
}

TEST_F(FileEventDBTest, RecycleBinMovesAndRotation) {
    uint32_t oldest = 1;
    // An empty recycle bin gives an oldest time of 0, overwriting the 1.
    ASSERT_EQ(db_.getOldestRecyleTime(oldest), 0);
    EXPECT_EQ(oldest, 0u);

    ClientFileEventInfo f = Record("/docs/f.txt", 3);
    f.signaturePath = ustring(NewSignature("s.tmp", "sig"));
    ASSERT_EQ(db_.setEventInfo(f), 0);
    ClientFileEventInfo stored;
    ASSERT_EQ(db_.getEventInfo("/docs/f.txt", stored), 1);
    // Moves the /docs/f.txt row to recycle path /f.txt; the copy read just before is kept so its
    // signature can be checked afterwards.
    ASSERT_EQ(db_.dumpFileToRecycleBin("/f.txt", "/docs/f.txt"), 0);
    EXPECT_EQ(db_.getEventInfo("/docs/f.txt", stored), 0);
    EXPECT_FALSE(IsFileExist(stored.signaturePath, false));  // the trigger removed it
    ustring path;
    EXPECT_EQ(db_.getFilePathByHashFromRecycle("hash-3", "", path), 1);
    EXPECT_EQ(path, "/f.txt");

    for (const char* p : {"/tree/a", "/tree/sub/b"})
        ASSERT_EQ(db_.setEventInfo(Record(p, 4)), 0);
    ASSERT_EQ(db_.dumpDirToRecycleBin("/tree-1", "/tree"), 0);
    EXPECT_EQ(db_.getEventInfo("/tree", stored), 0);
    EXPECT_EQ(db_.getEventInfo("/tree/sub/b", stored), 0);
    EXPECT_EQ(db_.getFilePathByHashFromRecycle("hash-4", "", path), 1);
    // Both files carry hash-4, so either recycle path may answer.
    EXPECT_TRUE(path == "/tree-1/a" || path == "/tree-1/sub/b") << path.c_str_utf8();
    EXPECT_EQ(CountRows("recycle_bin_table"), 4);  // f.txt, tree-1 and its two files

    ASSERT_EQ(db_.getOldestRecyleTime(oldest), 0);
    EXPECT_GT(oldest, 0u);
    std::set<ustring> rotate;
    // A bound 60 s past the oldest time catches every record, while one second before it catches
    // none.
    ASSERT_EQ(db_.getRotateList(oldest + 60, rotate), 0);
    EXPECT_EQ(rotate, (std::set<ustring>{"/f.txt", "/tree-1"}));  // top-level entries only
    rotate.clear();
    ASSERT_EQ(db_.getRotateList(oldest - 1, rotate), 0);
    EXPECT_TRUE(rotate.empty());

    // Removing /f.txt by path drops only its own row, from 4 rows to 3.
    ASSERT_EQ(db_.rmRecycleByPath("/f.txt"), 0);
    EXPECT_EQ(CountRows("recycle_bin_table"), 3);
    // Rotation at the same bound also removes tree-1 and the records of its files, leaving none.
    ASSERT_EQ(db_.rmRotateRecords(oldest + 60), 0);
    EXPECT_EQ(CountRows("recycle_bin_table"), 0);
    ASSERT_EQ(db_.addFileToRecycleBin("/x", 1, "h", "m"), 0);
    ASSERT_EQ(db_.resetRecycleBin(), 0);
    EXPECT_EQ(CountRows("recycle_bin_table"), 0);
}

TEST_F(FileEventDBTest, FailedTransactionLeavesTheConnectionUsable) {
    ASSERT_EQ(db_.addFileToRecycleBin("/dup", 1, "h", "m"), 0);
    // /dup now names both a recycle record and a live row.
    ASSERT_EQ(db_.setEventInfo(Record("/dup", 2)), 0);
    // The recycle path is unique: the move fails inside its transaction ...
    EXPECT_EQ(db_.dumpFileToRecycleBin("/dup", "/dup"), -1);
    ClientFileEventInfo got;
    EXPECT_EQ(db_.getEventInfo("/dup", got), 1);  // ... and changes nothing
    // Later writes are committed, not swallowed by a transaction left open.
    ASSERT_EQ(db_.setEventInfo(Record("/after", 3)), 0);
    // Reopening proves that /after reached the file and was not held in an open transaction.
    db_.destroy();
    ASSERT_EQ(db_.initialize(ustring(db_path_)), 0);
    EXPECT_EQ(db_.getEventInfo("/after", got), 1);
}

TEST_F(FileEventDBTest, BatchIsWrittenWholeOrNotAtAll) {
    // A batch that commits: every record as if written alone, parents included.
    std::vector<ClientFileEventInfo> ok = {Record("/b/one", 7), Record("/b/two", 8),
                                           Record("/b/one", 6)};  // older: the row stays at 7
    ok[0].signaturePath = ustring(NewSignature("sig-one", "ONE"));
    ASSERT_EQ(db_.setEventInfos(ok.data(), ok.size()), 0);
    ClientFileEventInfo got;
    ASSERT_EQ(db_.getEventInfo("/b/one", got), 1);
    // The third record (sync id 6) is older than 7 and is dropped, while the signature from the
    // first record stays with the row.
    EXPECT_EQ(got.syncID, 7u);
    EXPECT_EQ(ReadAll(got.signaturePath.c_str_utf8()), "ONE");
    ASSERT_EQ(db_.getEventInfo("/b", got), 1);
    // /b's maxSyncID takes the highest id in the batch, 8.
    EXPECT_EQ(got.maxSyncID, 8u);

    // A batch whose last record fails (its signature file is missing): nothing of it stays,
    // and the signature already moved for an earlier record goes, since no row names it.
    std::vector<ClientFileEventInfo> bad = {Record("/c/first", 9), Record("/c/second", 10)};
    bad[0].signaturePath = ustring(NewSignature("sig-first", "FIRST"));
    bad[1].signaturePath = ustring(dir_.File("no-such-signature"));
    const int64_t rows = CountRows("eventinfo");
    EXPECT_EQ(db_.setEventInfos(bad.data(), bad.size()), -1);
    EXPECT_EQ(CountRows("eventinfo"), rows);
    EXPECT_EQ(db_.getEventInfo("/c/first", got), 0);
    EXPECT_EQ(db_.getEventInfo("/c", got), 0);
    // rows + 1 is the next row id; no signature file may be left where that row would have kept
    // it.
    EXPECT_FALSE(IsFileExist(db_.SignaturePath(rows + 1), false));
    // The connection is not left inside the failed transaction.
    ASSERT_EQ(db_.setEventInfo(Record("/after", 11)), 0);
    EXPECT_EQ(CountRows("eventinfo"), rows + 1);
    // An empty batch with a null pointer succeeds with 0.
    EXPECT_EQ(db_.setEventInfos(nullptr, 0), 0);
}

TEST_F(FileEventDBTest, ApostrophesAndUnicodeInPaths) {
    // The path holds apostrophes and non-ASCII UTF-8 bytes, in a folder name as well as in the
    // file name.
    const char* p = "/O'Brien/caf\xc3\xa9 'x'.txt";
    ASSERT_EQ(db_.setEventInfo(Record(p, 1)), 0);
    ClientFileEventInfo got;
    ASSERT_EQ(db_.getEventInfo(p, got), 1);
    EXPECT_EQ(got.path, p);
    EXPECT_EQ(db_.getEventInfo("/O'Brien", got), 1);
    // Removing the folder by a name that holds an apostrophe removes the file below it too.
    ASSERT_EQ(db_.rmEventInfo("/O'Brien"), SQLITE_OK);
    EXPECT_EQ(db_.getEventInfo(p, got), 0);
}

TEST_F(FileEventDBTest, ConcurrentWritersShareParents) {
    // Workers of one session commit at the same time, often below the same folders.
    constexpr int kThreads = 4;
    constexpr int kPerThread = 50;
    std::vector<std::thread> workers;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([this, t, &failures] {
            for (int i = 0; i < kPerThread; ++i) {
                // Sync ids 1 to 200 are unique across the threads, and the highest, 200, must end
                // up as /shared's maxSyncID.
                uint64_t sync_id = static_cast<uint64_t>(t * kPerThread + i + 1);
                // i % 5 spreads each thread over d0 to d4, so all four threads write below the
                // same five parent folders.
                std::string path = "/shared/d" + std::to_string(i % 5) + "/t" + std::to_string(t) +
                                   "-" + std::to_string(i);
                if (db_.setEventInfo(Record(path.c_str(), sync_id)) != 0)
                    ++failures[t];
            }
        });
    }
    for (auto& w : workers)
        w.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(failures[t], 0) << "thread " << t;
    // 200 files, plus /shared, plus its 5 subfolders: 206 rows.
    EXPECT_EQ(CountRows("eventinfo"), kThreads * kPerThread + 1 + 5);
    ClientFileEventInfo shared;
    ASSERT_EQ(db_.getEventInfo("/shared", shared), 1);
    EXPECT_EQ(shared.maxSyncID, static_cast<uint64_t>(kThreads * kPerThread));
}

}  // namespace
