// Path checks, the metadata database and the storage layout, without the network.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/keep_alive.h"
#include "server/meta_db.h"
#include "server/storage.h"
#include "server/view_path.h"
#include "server/view_tree.h"
#include "support/temp_dir.h"

namespace {

void WriteAll(const std::string& p, const std::string& data) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << data;
}

// A path of exactly `n` bytes made of components of at most 100 bytes.
std::string PathOfLength(size_t n) {
    std::string p;
    while (p.size() < n) {
        p += '/';
        p.append(std::min<size_t>(100, n - p.size()), 'x');
        if (p.back() == '/')
            p.back() = 'x';
    }
    return p;
}

TEST(ViewPathTest, AcceptsAndRefuses) {
    struct Case {
        std::string in;
        int rc;
        std::string canonical;
    } cases[] = {
        {"", 0, "/"},
        {"/", 0, "/"},
        {"/a/b.txt", 0, "/a/b.txt"},
        {"a/b", 0, "/a/b"},
        {"/a/../b", -1, ""},
        {"/..", -1, ""},
        {"/a/./b", -1, ""},
        {"/a//b", -1, ""},
        {"/a/", -1, ""},
        {std::string("/a\0b", 4), -1, ""},
        {PathOfLength(4096), 0, PathOfLength(4096)},
        {PathOfLength(4097), -1, ""},
        {"/d/" + std::string(255, 'n'), 0, "/d/" + std::string(255, 'n')},
        {"/d/" + std::string(256, 'n'), -1, ""},  // longer than a file system stores
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(NormalizeViewPath(c.in, &out), c.rc) << c.in;
        if (c.rc == 0) {
            EXPECT_EQ(out, c.canonical);
        }
    }
    EXPECT_TRUE(IsBelow("/a/b", "/a"));
    EXPECT_FALSE(IsBelow("/ab", "/a"));
    EXPECT_FALSE(IsBelow("/a", "/a"));
    EXPECT_TRUE(IsBelow("/a", "/"));
    EXPECT_EQ(RelativeTo("/docs/x/y", "/docs"), "/x/y");
    EXPECT_EQ(RelativeTo("/x", "/"), "/x");
}

class MetaDBTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(db.Open(dir.path() + "/meta.sqlite"), 0);
        ASSERT_EQ(db.EnsureView(1), 0);
    }
    ChangeResult Apply(ChangeRequest::Kind kind, const std::string& path,
                       const std::string& hash = "h") {
        ChangeRequest c;
        c.kind = kind;
        c.view_id = 1;
        c.path = path;
        c.hash = hash;
        c.size = 3;
        ChangeResult r;
        EXPECT_EQ(db.ApplyChange(c, &r), 0) << path;
        return r;
    }
    TempDir dir;
    MetaDB db;
};

TEST_F(MetaDBTest, ParentsGetTheirOwnIdsAndAncestorsTrackMaxId) {
    ChangeResult r = Apply(ChangeRequest::kFile, "/a/b/c.txt");
    // /a and /b are created implicitly with ids 1 and 2; the file takes 3.
    EXPECT_EQ(r.sync_id, 3u);
    EXPECT_EQ(r.max_id, 3u);
    EntryRow a, root, b;
    ASSERT_EQ(db.GetEntry(1, "/a", &a), 1);
    EXPECT_TRUE(a.is_dir);
    EXPECT_EQ(a.sync_id, 1u);
    EXPECT_EQ(a.max_id, 3u);
    ASSERT_EQ(db.GetEntry(1, "/", &root), 1);
    EXPECT_EQ(root.max_id, 3u);
    r = Apply(ChangeRequest::kFile, "/a/x");
    EXPECT_EQ(r.sync_id, 4u);
    ASSERT_EQ(db.GetEntry(1, "/a/b", &b), 1);
    EXPECT_EQ(b.max_id, 3u) << "a sibling's change must not touch /a/b";
    ASSERT_EQ(db.GetEntry(1, "/a", &a), 1);
    EXPECT_EQ(a.max_id, 4u);
}

TEST_F(MetaDBTest, RemovalLeavesTombstoneAndDropsChildren) {
    Apply(ChangeRequest::kFile, "/d/one");
    Apply(ChangeRequest::kFile, "/d/two");
    ChangeResult r = Apply(ChangeRequest::kRemove, "/d");
    EntryRow d, one;
    ASSERT_EQ(db.GetEntry(1, "/d", &d), 1);
    EXPECT_TRUE(d.removed);
    EXPECT_TRUE(d.is_dir);
    EXPECT_EQ(d.sync_id, r.sync_id);
    EXPECT_EQ(db.GetEntry(1, "/d/one", &one), 0);
    // Re-creating revives the entry with a new id.
    ChangeResult again = Apply(ChangeRequest::kFile, "/d");
    ASSERT_EQ(db.GetEntry(1, "/d", &d), 1);
    EXPECT_FALSE(d.removed);
    EXPECT_FALSE(d.is_dir);
    EXPECT_GT(again.sync_id, r.sync_id);
}

TEST_F(MetaDBTest, FileAncestorRefused) {
    Apply(ChangeRequest::kFile, "/f");
    ChangeRequest c;
    c.view_id = 1;
    c.path = "/f/g";
    ChangeResult r;
    EXPECT_EQ(db.ApplyChange(c, &r), kDbNotDir);
    EntryRow e;
    EXPECT_EQ(db.GetEntry(1, "/f/g", &e), 0);
}

TEST_F(MetaDBTest, PullSnapshotIsOrderedAndBounded) {
    Apply(ChangeRequest::kFile, "/s/1");  // /s = 1, file = 2
    Apply(ChangeRequest::kFile, "/s/2");  // 3
    Apply(ChangeRequest::kFile, "/t");    // 4
    std::vector<std::string> seen;
    uint64_t counter = 0;
    ASSERT_EQ(db.Pull(1, "/s", 1, &counter,
                      [&](const EntryRow& r) {
                          seen.push_back(r.path);
                          return true;
                      }),
              0);
    EXPECT_EQ(counter, 4u);
    EXPECT_EQ(seen, (std::vector<std::string>{"/s/1", "/s/2"}));
    seen.clear();
    ASSERT_EQ(db.Pull(1, "/", 0, &counter,
                      [&](const EntryRow& r) {
                          seen.push_back(r.path);
                          return seen.size() < 2;
                      }),
              0);
    EXPECT_EQ(seen, (std::vector<std::string>{"/s", "/s/1"}));
}

TEST_F(MetaDBTest, VersionsAnswerTheContentAtAnId) {
    ChangeResult v1 = Apply(ChangeRequest::kFile, "/v", "aaa");
    ChangeResult v2 = Apply(ChangeRequest::kFile, "/v", "bbb");
    std::string h;
    uint64_t size = 0;
    ASSERT_EQ(db.VersionAt(1, "/v", v1.sync_id, &h, &size), 1);
    EXPECT_EQ(h, "aaa");
    ASSERT_EQ(db.VersionAt(1, "/v", v2.sync_id + 5, &h, &size), 1);
    EXPECT_EQ(h, "bbb");
    ChangeResult gone = Apply(ChangeRequest::kRemove, "/v");
    EXPECT_EQ(db.VersionAt(1, "/v", gone.sync_id, &h, &size), 0);
    EXPECT_EQ(db.VersionAt(1, "/v", 0, &h, &size), 0);
}

// The question a start asks once per signature file must not read every version: a store of
// 100,000 files took minutes of CPU to start.
TEST_F(MetaDBTest, ContentQuestionUsesAnIndex) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() + "/meta.sqlite").c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* plan = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw,
                                 "EXPLAIN QUERY PLAN SELECT 1 FROM versions WHERE hash = ? AND "
                                 "size = ? LIMIT 1",
                                 -1, &plan, nullptr),
              SQLITE_OK);
    std::string detail;
    while (sqlite3_step(plan) == SQLITE_ROW)
        detail += reinterpret_cast<const char*>(sqlite3_column_text(plan, 3));
    sqlite3_finalize(plan);
    sqlite3_close(raw);
    EXPECT_NE(detail.find("versions_content"), std::string::npos) << detail;
}

TEST_F(MetaDBTest, ContentIdsAndTokens) {
    uint64_t a = 0, b = 0, c = 0;
    ASSERT_EQ(db.GetOrAddContent("x", 1, &a), 0);
    ASSERT_EQ(db.GetOrAddContent("x", 1, &b), 0);
    ASSERT_EQ(db.GetOrAddContent("x", 2, &c), 0);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    ASSERT_EQ(db.AddToken("tok", 1, 100), 0);
    TokenRow t;
    ASSERT_EQ(db.GetToken("tok", &t), 1);
    t.up_path = "/p";
    ASSERT_EQ(db.UpdateToken(t), 0);
    ASSERT_EQ(db.GetToken("tok", &t), 1);
    EXPECT_EQ(t.up_path, "/p");
    std::vector<std::string> dropped;
    ASSERT_EQ(db.ExpireTokens(101, &dropped), 0);
    EXPECT_EQ(dropped, std::vector<std::string>{"tok"});
    EXPECT_EQ(db.GetToken("tok", &t), 0);
}

TEST(ViewTreeTest, NeverFollowsSymlinks) {
    TempDir dir, outside;
    ViewTree tree;
    ASSERT_EQ(tree.Open(dir.path() + "/v"), 0);
    ASSERT_EQ(symlink(outside.path().c_str(), (dir.path() + "/v/link").c_str()), 0);
    ASSERT_EQ(symlink((outside.path() + "/f").c_str(), (dir.path() + "/v/flink").c_str()), 0);
    WriteAll(outside.path() + "/f", "secret");
    int staging = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    WriteAll(dir.path() + "/staged", "new");
    EXPECT_LT(tree.InstallFile({"link", "x"}, staging, "staged", -1), 0);
    EXPECT_LT(tree.MakeDir({"link", "d"}, -1), 0);
    EXPECT_LT(tree.OpenFile({"flink"}), 0);
    EXPECT_LT(tree.OpenFile({"link", "f"}), 0);
    // Installing over a symlink replaces the link itself, never its target.
    ASSERT_EQ(tree.InstallFile({"flink"}, staging, "staged", 1000), 0);
    EXPECT_EQ(ReadAll(outside.path() + "/f"), "secret");
    EXPECT_EQ(ReadAll(dir.path() + "/v/flink"), "new");
    struct stat st;
    ASSERT_EQ(lstat((dir.path() + "/v/flink").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mtime, 1000);
    close(staging);
}

// Whether a descriptor of this process still refers to the inode `ino` of device `dev`.
bool HeldOpen(dev_t dev, ino_t ino) {
    for (int fd = 0; fd < 4096; ++fd) {
        struct stat st;
        if (fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino)
            return true;
    }
    return false;
}

TEST(ViewTreeTest, ReplacedFilesOfAnySizeAreLetGo) {
    // Sizes around the point where the replaced file is closed off the caller's thread (sparse
    // files, so the big ones cost no disk); a symlink to a big file keeps its target.
    struct Case {
        const char* name;
        off_t old_size;
        bool symlink_to_it;
    };
    const Case cases[] = {{"small", 3, false},
                          {"just_below", (64 << 20) - 1, false},
                          {"big", 64 << 20, false},
                          {"bigger", (256 << 20) + 5, false},
                          {"link_to_big", 256 << 20, true}};
    TempDir dir, outside;
    ViewTree tree;
    ASSERT_EQ(tree.Open(dir.path() + "/v"), 0);
    int staging = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(staging, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string at = dir.path() + "/v/" + c.name;
        const std::string old_file = c.symlink_to_it ? outside.path() + "/" + c.name : at;
        WriteAll(old_file, "old");
        ASSERT_EQ(truncate(old_file.c_str(), c.old_size), 0);
        if (c.symlink_to_it) {
            ASSERT_EQ(symlink(old_file.c_str(), at.c_str()), 0);
        }
        struct stat old_st;
        ASSERT_EQ(stat(old_file.c_str(), &old_st), 0);
        WriteAll(dir.path() + "/staged", std::string("new ") + c.name);

        ASSERT_EQ(tree.InstallFile({c.name}, staging, "staged", 1000), 0);
        EXPECT_EQ(ReadAll(at), std::string("new ") + c.name);
        EXPECT_NE(access((dir.path() + "/staged").c_str(), F_OK), 0);
        if (c.symlink_to_it) {
            struct stat st;
            ASSERT_EQ(stat(old_file.c_str(), &st), 0);
            EXPECT_EQ(st.st_size, c.old_size);
            EXPECT_EQ(st.st_ino, old_st.st_ino);
        }
        // The replaced file is let go: no descriptor keeps it (and its blocks) alive. The
        // close may run on a thread of its own, so it is awaited for at most 10 s.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (HeldOpen(old_st.st_dev, old_st.st_ino) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_FALSE(HeldOpen(old_st.st_dev, old_st.st_ino));
    }
    close(staging);
}

TEST(StorageTest, ReconcileFinishesRenamedCommitsAndDropsOthers) {
    TempDir dir;
    std::string root = dir.path() + "/root";
    {
        Storage s;
        std::string err;
        ASSERT_EQ(s.Open(root, {1}, &err), 0) << err;
        // Intent whose rename happened: the file sits at the path, the row is missing.
        WriteAll(s.StagingPath("a.commit"), "done");
        struct stat st;
        ASSERT_EQ(stat(s.StagingPath("a.commit").c_str(), &st), 0);
        Intent in;
        in.change.view_id = 1;
        in.change.path = "/done.txt";
        in.change.hash = "hh";
        in.change.size = 4;
        in.staged = "a.commit";
        in.ino = st.st_ino;
        ASSERT_EQ(s.db().AddIntent(&in), 0);
        ASSERT_EQ(s.Tree(1)->InstallFile({"done.txt"}, s.staging_fd(), "a.commit", -1), 0);
        // Intent whose rename never happened.
        WriteAll(s.StagingPath("b.commit"), "lost");
        ASSERT_EQ(stat(s.StagingPath("b.commit").c_str(), &st), 0);
        Intent lost = in;
        lost.change.path = "/lost.txt";
        lost.staged = "b.commit";
        lost.ino = st.st_ino;
        ASSERT_EQ(s.db().AddIntent(&lost), 0);
        WriteAll(s.StagingPath("stray-body"), "x");
    }
    Storage s;
    std::string err;
    ASSERT_EQ(s.Open(root, {1}, &err), 0) << err;
    EntryRow e;
    ASSERT_EQ(s.db().GetEntry(1, "/done.txt", &e), 1);
    EXPECT_EQ(e.hash, "hh");
    EXPECT_EQ(s.db().GetEntry(1, "/lost.txt", &e), 0);
    std::vector<Intent> left;
    ASSERT_EQ(s.db().ListIntents(&left), 0);
    EXPECT_TRUE(left.empty());
    struct stat st;
    EXPECT_NE(stat(s.StagingPath("b.commit").c_str(), &st), 0);
    EXPECT_NE(stat(s.StagingPath("stray-body").c_str(), &st), 0);
    EXPECT_NE(stat((root + "/views/1/lost.txt").c_str(), &st), 0);
}

TEST(StorageTest, ReconcileFinishesRemovalsThatLeftTheTree) {
    TempDir dir;
    std::string root = dir.path() + "/root";
    {
        Storage s;
        std::string err;
        ASSERT_EQ(s.Open(root, {1}, &err), 0) << err;
        ChangeResult r;
        std::lock_guard<ViewMutex> g(s.ViewLock(1));
        for (const char* name : {"gone", "kept"}) {
            WriteAll(s.StagingPath(name), name);
            ASSERT_EQ(s.CommitFile(1, std::string("/") + name, name, "h", 4, 100, 0, &r), 0);
        }
        // Both removals wrote their intent; only the first moved its file out before the crash.
        for (const char* name : {"gone", "kept"}) {
            struct stat st;
            ASSERT_EQ(s.Tree(1)->Stat({name}, &st), 0);
            Intent in;
            in.change.kind = ChangeRequest::kRemove;
            in.change.view_id = 1;
            in.change.path = std::string("/") + name;
            in.staged = std::string("1-") + name;
            in.ino = st.st_ino;
            ASSERT_EQ(s.db().AddIntent(&in), 0);
        }
        int trash = open((root + "/trash").c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_EQ(s.Tree(1)->MoveOut({"gone"}, trash, "1-gone"), 0);
        close(trash);
    }
    Storage s;
    std::string err;
    ASSERT_EQ(s.Open(root, {1}, &err), 0) << err;
    EntryRow e;
    ASSERT_EQ(s.db().GetEntry(1, "/gone", &e), 1);
    EXPECT_TRUE(e.removed);
    ASSERT_EQ(s.db().GetEntry(1, "/kept", &e), 1);
    EXPECT_FALSE(e.removed);
    EXPECT_EQ(ReadAll(root + "/views/1/kept"), "kept");
}

// A file commit of `name` (its bytes staged under that name) as an upload makes it.
FileCommit Staged(Storage& s, const std::string& name, const std::string& path) {
    WriteAll(s.StagingPath(name), name);
    EXPECT_EQ(PrepareStagedFile(s.staging_fd(), name, 100), 0);
    FileCommit c;
    c.view_id = 1;
    c.path = path;
    c.staged = name;
    c.hash = "hash-" + name;
    c.size = name.size();
    c.mtime = 100;
    return c;
}

TEST(StorageGroupTest, MembersFailAloneAndTheRestCommitTogether) {
    TempDir dir;
    Storage s;
    std::string err;
    ASSERT_EQ(s.Open(dir.path() + "/root", {1}, &err), 0) << err;
    FileCommit blocker = Staged(s, "blocker", "/file");
    ASSERT_EQ(s.CommitInGroup(blocker), 0);

    FileCommit a = Staged(s, "a", "/d/a");
    FileCommit stale = Staged(s, "stale", "/d/stale");
    stale.expect_live = true;  // checked against an entry that is not there (any more)
    stale.expect_sync_id = 7;
    FileCommit under_file = Staged(s, "under", "/file/x");
    FileCommit lost = Staged(s, "lost", "/d/lost");  // its file cannot be made durable
    FileCommit b = Staged(s, "b", "/d/b");
    struct stat lost_st;
    ASSERT_EQ(stat(s.StagingPath("lost").c_str(), &lost_st), 0);
    s.data_sync().SetSyncForTest([ino = lost_st.st_ino](int fd) {
        struct stat st;
        if (fstat(fd, &st) == 0 && st.st_ino == ino)
            return -EIO;
        return fsync(fd) == 0 ? 0 : -errno;
    });
    {
        std::lock_guard<ViewMutex> g(s.ViewLock(1));
        s.CommitFiles({&a, &stale, &under_file, &lost, &b});
    }
    EXPECT_EQ(stale.rc, kBaseChanged);
    EXPECT_EQ(under_file.rc, kDbNotDir);
    EXPECT_EQ(lost.rc, -EIO);
    ASSERT_EQ(a.rc, 0);
    ASSERT_EQ(b.rc, 0);
    EXPECT_NE(a.result.sync_id, b.result.sync_id);
    for (FileCommit* c : {&a, &b}) {
        EntryRow e;
        ASSERT_EQ(s.db().GetEntry(1, c->path, &e), 1) << c->path;
        EXPECT_EQ(e.hash, c->hash);
        EXPECT_EQ(e.sync_id, c->result.sync_id);
        EXPECT_EQ(e.file_id, c->file_id);
        EXPECT_EQ(ReadAll(dir.path() + "/root/views/1" + c->path), c->staged);
    }
    // The refused members left the tree and the entries alone and kept their staged files
    // (a file that could not be made durable was never placed).
    EntryRow e;
    EXPECT_EQ(s.db().GetEntry(1, "/d/stale", &e), 0);
    EXPECT_EQ(s.db().GetEntry(1, "/file/x", &e), 0);
    EXPECT_EQ(s.db().GetEntry(1, "/d/lost", &e), 0);
    struct stat st;
    EXPECT_NE(stat((dir.path() + "/root/views/1/d/lost").c_str(), &st), 0);
    EXPECT_EQ(ReadAll(s.StagingPath("stale")), "stale");
    EXPECT_EQ(ReadAll(s.StagingPath("lost")), "lost");
    std::vector<Intent> left;
    ASSERT_EQ(s.db().ListIntents(&left), 0);
    EXPECT_TRUE(left.empty());
}

// Two commits of one content checked against the same base (an upload retried after its reply
// was lost, while its first commit was still on its way): the second finds its own content
// there and is answered with that entry; only content that differs is "changed meanwhile".
TEST(StorageGroupTest, TheSameContentCommittedMeanwhileIsNoConflict) {
    TempDir dir;
    Storage s;
    std::string err;
    ASSERT_EQ(s.Open(dir.path() + "/root", {1}, &err), 0) << err;
    FileCommit first = Staged(s, "first", "/f");
    FileCommit retry = Staged(s, "retry", "/f");
    retry.hash = first.hash;  // the same bytes, staged twice
    retry.size = first.size;
    FileCommit other = Staged(s, "other", "/f");
    ASSERT_EQ(s.CommitInGroup(first), 0);
    ASSERT_EQ(s.CommitInGroup(retry), 0);
    EXPECT_EQ(retry.result.sync_id, first.result.sync_id);
    EXPECT_EQ(retry.result.max_id, first.result.max_id);
    EXPECT_EQ(retry.file_id, first.file_id);
    EXPECT_FALSE(retry.staged_taken);  // nothing placed: the caller removes its staged file
    EXPECT_EQ(s.CommitInGroup(other), kBaseChanged);
    EntryRow e;
    ASSERT_EQ(s.db().GetEntry(1, "/f", &e), 1);
    EXPECT_EQ(e.sync_id, first.result.sync_id);
    EXPECT_EQ(ReadAll(dir.path() + "/root/views/1/f"), "first");
}

// The members' files are fsynced together (all in flight at once, so that one journal commit
// carries them), each before its file reaches the path or its entry exists, and each commit
// returns (its reply may leave) only after its own file's fsync succeeded.
TEST(StorageGroupTest, FilesAreMadeDurableTogetherBeforeTheyArePlaced) {
    TempDir dir;
    Storage s;
    std::string err;
    const std::string root = dir.path() + "/root";
    ASSERT_EQ(s.Open(root, {1}, &err), 0) << err;
    constexpr size_t kMembers = 6;
    static_assert(kMembers <= Storage::kDataSyncThreads);
    std::vector<FileCommit> commits;
    std::map<ino_t, std::string> path_of;  // staged inode -> member path
    for (size_t i = 0; i < kMembers; ++i) {
        std::string name = "m" + std::to_string(i);
        commits.push_back(Staged(s, name, "/d" + std::to_string(i % 2) + "/" + name));
        struct stat st;
        ASSERT_EQ(stat(s.StagingPath(name).c_str(), &st), 0);
        path_of[st.st_ino] = commits.back().path;
    }
    std::mutex m;
    std::condition_variable cv;
    size_t arrived = 0, in_flight = 0, most_in_flight = 0;
    std::set<std::string> durable, placed_too_early;
    s.data_sync().SetSyncForTest([&](int fd) {
        struct stat st;
        if (fstat(fd, &st) != 0)
            return -errno;
        const std::string path = path_of.at(st.st_ino);
        struct stat at;
        EntryRow e;
        bool placed = stat((root + "/views/1" + path).c_str(), &at) == 0 ||
                      s.db().GetEntry(1, path, &e) != 0;
        std::unique_lock<std::mutex> lock(m);
        if (placed)
            placed_too_early.insert(path);
        ++arrived;
        most_in_flight = std::max(most_in_flight, ++in_flight);
        cv.notify_all();
        // Wait (bounded) for the others: fsyncs issued one after another never meet here.
        cv.wait_for(lock, std::chrono::seconds(2), [&] { return arrived == kMembers; });
        lock.unlock();
        int rc = fsync(fd) == 0 ? 0 : -errno;
        lock.lock();
        --in_flight;
        if (rc == 0)
            durable.insert(path);
        return rc;
    });
    for (FileCommit& c : commits)
        s.JoinGroup(c);
    for (FileCommit& c : commits) {
        ASSERT_EQ(s.AwaitGroup(c), 0) << c.path;
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(durable.count(c.path), 1u) << c.path << " answered before its fsync";
    }
    EXPECT_EQ(most_in_flight, kMembers);
    EXPECT_TRUE(placed_too_early.empty());
    for (const FileCommit& c : commits)
        EXPECT_EQ(ReadAll(root + "/views/1" + c.path), c.staged);
}

TEST(StorageGroupTest, AFailedSharedStepFailsEveryMember) {
    TempDir dir;
    Storage s;
    std::string err;
    const std::string root = dir.path() + "/root";
    ASSERT_EQ(s.Open(root, {1}, &err, 50), 0) << err;
    // Another writer holds the database: the group's intent transaction cannot start.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((root + "/meta.sqlite").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
    FileCommit a = Staged(s, "a", "/a");
    FileCommit b = Staged(s, "b", "/b");
    {
        std::lock_guard<ViewMutex> g(s.ViewLock(1));
        s.CommitFiles({&a, &b});
    }
    EXPECT_EQ(a.rc, kDbError);
    EXPECT_EQ(b.rc, kDbError);
    struct stat st;
    EXPECT_NE(stat((root + "/views/1/a").c_str(), &st), 0);  // nothing placed
    EXPECT_NE(stat((root + "/views/1/b").c_str(), &st), 0);
    ASSERT_EQ(sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    // Once the database is free the same staged files commit.
    EXPECT_EQ(s.CommitInGroup(a), 0);
    EXPECT_EQ(s.CommitInGroup(b), 0);
    EXPECT_EQ(ReadAll(root + "/views/1/b"), "b");
}

// An upload hands the descriptor PrepareStagedFile opened to its commit: that very descriptor
// is the one fsynced (the file is not opened a second time), a member whose fsync fails still
// fails alone, and the commit says which staged names it took (renamed away), so that the
// upload removes only what is left.
TEST(StorageGroupTest, TheDescriptorOpenedForTheTimeIsTheOneFsynced) {
    TempDir dir;
    Storage s;
    std::string err;
    const std::string root = dir.path() + "/root";
    ASSERT_EQ(s.Open(root, {1}, &err), 0) << err;
    const struct {
        const char* name;
        bool hand_fd;
        bool fsync_fails;
    } cases[] = {
        {"handed", true, false},
        {"reopened", false, false},
        {"handed-lost", true, true},
        {"handed-too", true, false},
    };
    std::vector<FileCommit> commits;
    std::map<std::string, int> handed;  // member path -> descriptor it handed over
    std::set<ino_t> failing;
    for (const auto& c : cases) {
        WriteAll(s.StagingPath(c.name), c.name);
        FileCommit fc;
        ASSERT_EQ(PrepareStagedFile(s.staging_fd(), c.name, 100,
                                    c.hand_fd ? &fc.staged_fd : nullptr),
                  0);
        ASSERT_EQ(static_cast<bool>(fc.staged_fd), c.hand_fd) << c.name;
        fc.view_id = 1;
        fc.path = std::string("/") + c.name;
        fc.staged = c.name;
        fc.hash = std::string("hash-") + c.name;
        fc.size = std::string(c.name).size();
        fc.mtime = 100;
        fc.sig = s.StagingPath(std::string(c.name) + ".sig");
        WriteAll(fc.sig, "sig");
        if (c.hand_fd)
            handed[fc.path] = fc.staged_fd.get();
        if (c.fsync_fails) {
            struct stat st;
            ASSERT_EQ(stat(s.StagingPath(c.name).c_str(), &st), 0);
            failing.insert(st.st_ino);
        }
        commits.push_back(std::move(fc));
    }
    std::mutex m;
    std::map<ino_t, int> synced_fd;  // inode -> descriptor the fsync got
    s.data_sync().SetSyncForTest([&](int fd) {
        struct stat st;
        if (fstat(fd, &st) != 0)
            return -errno;
        {
            std::lock_guard<std::mutex> lock(m);
            synced_fd[st.st_ino] = fd;
        }
        if (failing.count(st.st_ino) != 0)
            return -EIO;
        return fsync(fd) == 0 ? 0 : -errno;
    });
    std::map<std::string, ino_t> ino_of;
    for (FileCommit& c : commits) {
        struct stat st;
        ASSERT_EQ(stat(s.StagingPath(c.staged).c_str(), &st), 0);
        ino_of[c.path] = st.st_ino;
    }
    for (FileCommit& c : commits)
        s.JoinGroup(c);
    for (FileCommit& c : commits)
        (void)s.AwaitGroup(c);
    for (size_t i = 0; i < commits.size(); ++i) {
        const FileCommit& c = commits[i];
        SCOPED_TRACE(c.path);
        ASSERT_EQ(synced_fd.count(ino_of[c.path]), 1u);
        if (cases[i].hand_fd)
            EXPECT_EQ(synced_fd[ino_of[c.path]], handed[c.path]);
        else
            EXPECT_FALSE(handed.count(c.path));
        struct stat st;
        const bool staged_left = stat(s.StagingPath(c.staged).c_str(), &st) == 0;
        const bool sig_left = stat(c.sig.c_str(), &st) == 0;
        if (cases[i].fsync_fails) {
            EXPECT_EQ(c.rc, -EIO);
            EXPECT_NE(stat((root + "/views/1" + c.path).c_str(), &st), 0);
            EXPECT_FALSE(c.staged_taken);
            EXPECT_FALSE(c.sig_taken);
            EXPECT_TRUE(staged_left);
            EXPECT_TRUE(sig_left);
        } else {
            EXPECT_EQ(c.rc, 0);
            EXPECT_EQ(ReadAll(root + "/views/1" + c.path), c.staged);
            EXPECT_TRUE(c.staged_taken);
            EXPECT_TRUE(c.sig_taken);
            EXPECT_FALSE(staged_left);
            EXPECT_FALSE(sig_left);
        }
    }
}

// In one group, one member trims the last version of a content while another member brings
// that same content to another path: the content is still named, so its signature (the delta
// base of the next upload) stays.
TEST(StorageGroupTest, SignatureOfAContentAnotherMemberBringsStays) {
    TempDir dir;
    Storage s;
    std::string err;
    ASSERT_EQ(s.Open(dir.path() + "/root", {1}, &err), 0) << err;
    // A commit of `name`'s bytes at `path`, over the entry there when there is one.
    auto over = [&](const std::string& name, const std::string& path) {
        FileCommit c = Staged(s, name, path);
        EntryRow e;
        if (s.db().GetEntry(1, path, &e) == 1) {
            c.expect_live = true;
            c.expect_sync_id = e.sync_id;
        }
        return c;
    };
    const std::string hash(32, 'a');
    FileCommit first = over("old", "/p");
    first.hash = hash;
    ASSERT_EQ(s.CommitInGroup(first), 0);
    const std::string signature = s.SignaturePath(hash, first.size);
    WriteAll(signature, "signature of the old content");
    // The path gets newer versions until the old content is its oldest one kept.
    for (int i = 1; i < 16; ++i) {
        FileCommit next = over("v" + std::to_string(i), "/p");
        ASSERT_EQ(s.CommitInGroup(next), 0) << i;
    }
    ASSERT_EQ(ReadAll(signature), "signature of the old content");

    FileCommit trims = over("newest", "/p");
    FileCommit brings = over("old", "/q");
    brings.hash = hash;
    {
        std::lock_guard<ViewMutex> g(s.ViewLock(1));
        s.CommitFiles({&trims, &brings});
    }
    ASSERT_EQ(trims.rc, 0);
    ASSERT_EQ(brings.rc, 0);
    EXPECT_EQ(ReadAll(signature), "signature of the old content");

    // Once no version names the content any more, its signature goes.
    for (int i = 0; i < 16; ++i) {
        FileCommit next = over("w" + std::to_string(i), "/q");
        ASSERT_EQ(s.CommitInGroup(next), 0) << i;
    }
    struct stat st;
    EXPECT_NE(stat(signature.c_str(), &st), 0);
}

TEST(StorageGroupTest, ConcurrentCommitsAreAllRecordedOnce) {
    TempDir dir;
    Storage s;
    std::string err;
    const std::string root = dir.path() + "/root";
    ASSERT_EQ(s.Open(root, {1}, &err), 0) << err;
    constexpr int kThreads = 8;
    constexpr int kEach = 6;
    std::vector<std::vector<FileCommit>> commits(kThreads);
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i)
            commits[t].push_back(Staged(
                s, "t" + std::to_string(t) + "-" + std::to_string(i),
                "/d" + std::to_string(i % 3) + "/t" + std::to_string(t) + "-" + std::to_string(i)));
    // The same path from two requests at once: one of them must see the other's commit.
    FileCommit twice_a = Staged(s, "twice-a", "/twice");
    FileCommit twice_b = Staged(s, "twice-b", "/twice");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&s, &commits, t] {
            for (FileCommit& c : commits[t])
                EXPECT_EQ(s.CommitInGroup(c), 0) << c.path;
        });
    threads.emplace_back([&] { (void)s.CommitInGroup(twice_a); });
    threads.emplace_back([&] { (void)s.CommitInGroup(twice_b); });
    for (auto& th : threads)
        th.join();
    std::set<uint64_t> ids;
    for (auto& list : commits) {
        for (FileCommit& c : list) {
            EntryRow e;
            ASSERT_EQ(s.db().GetEntry(1, c.path, &e), 1) << c.path;
            EXPECT_EQ(e.sync_id, c.result.sync_id);
            EXPECT_EQ(ReadAll(root + "/views/1" + c.path), c.staged);
            ids.insert(c.result.sync_id);
        }
    }
    EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach));
    // Both expected no entry at /twice: exactly one committed, the other found it changed.
    EXPECT_EQ((twice_a.rc == 0) + (twice_b.rc == 0), 1);
    EXPECT_EQ(std::min(twice_a.rc, twice_b.rc), kBaseChanged);
}

TEST(StorageTest, RemoveMovesToTrashAndPurgeHonoursAge) {
    TempDir dir;
    Storage s;
    std::string err;
    ASSERT_EQ(s.Open(dir.path() + "/root", {1}, &err), 0) << err;
    WriteAll(s.StagingPath("f"), "data");
    ChangeResult r;
    std::lock_guard<ViewMutex> g(s.ViewLock(1));
    ASSERT_EQ(s.CommitFile(1, "/d/f", "f", "h", 4, 100, 0, &r), 0);
    ASSERT_EQ(s.CommitRemove(1, "/d", &r), 0);
    struct stat st;
    EXPECT_NE(stat((dir.path() + "/root/views/1/d").c_str(), &st), 0);
    std::string trash = dir.path() + "/root/trash";
    EXPECT_EQ(std::system(("test -n \"$(ls " + trash + ")\"").c_str()), 0);
    s.PurgeTrash(30);
    EXPECT_EQ(std::system(("test -n \"$(ls " + trash + ")\"").c_str()), 0);
    s.PurgeTrash(-1);  // everything is older than tomorrow
    EXPECT_EQ(std::system(("test -z \"$(ls " + trash + ")\"").c_str()), 0);
}

}  // namespace

namespace {

TEST(KeepAliveTest, TicksUntilTheWorkEnds) {
    std::mutex m;
    std::condition_variable cv;
    int ticks = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The work ends only after three ticks, so it proves ticks come while it runs.
    auto until_three = [&] {
        std::unique_lock<std::mutex> lk(m);
        bool ok = cv.wait_until(lk, deadline, [&] { return ticks >= 3; });
        return ok ? 7 : -1;
    };
    auto count = [&] {
        std::lock_guard<std::mutex> g(m);
        ++ticks;
        cv.notify_all();
    };
    EXPECT_EQ(KeepAliveTicker().Run(until_three, std::chrono::milliseconds(10), count), 7);
    EXPECT_GE(ticks, 3);
    // Quick work gets no tick at all.
    int quick_ticks = 0;
    EXPECT_EQ(KeepAliveTicker().Run([] { return 1; }, std::chrono::seconds(30), [&] { ++quick_ticks; }), 1);
    EXPECT_EQ(quick_ticks, 0);

    // A kept ticker: quick runs between ticking ones get no tick, and every run's ticks stop
    // when it returns (a late tick would count into the next run).
    KeepAliveTicker ticker;
    for (int round = 0; round < 3; ++round) {
        {
            std::lock_guard<std::mutex> g(m);
            ticks = 0;
        }
        EXPECT_EQ(ticker.Run(until_three, std::chrono::milliseconds(5), count), 7);
        int after = 0;
        {
            std::lock_guard<std::mutex> g(m);
            after = ticks;
        }
        int quick = 0;
        EXPECT_EQ(ticker.Run([] { return 2; }, std::chrono::seconds(30), [&] { ++quick; }), 2);
        EXPECT_EQ(quick, 0) << "round " << round;
        std::lock_guard<std::mutex> g(m);
        EXPECT_EQ(ticks, after) << "a tick of round " << round << " came after its run";
    }
}

}  // namespace
