/*
 * Tests the file-system helpers: FSStat and IsFileExist with their optional case check, directory
 * reading and traversal, rename, copy, removal with and without a trash, mkdir, time setting,
 * temporary names, lock detection and volume checks. FileOpsTest gives each test a scratch
 * directory and points XDG_DATA_HOME into it, so removals with undo land in a private Trash under
 * dir_/data. TearDown puts the variable back, clears immutable flags the test set and deletes
 * extra directories outside the scratch area. Failures come from real conditions: link loops,
 * overlong names, exhausted descriptors, the immutable attribute and a trash on another file
 * system.
 */
#include "base/file_ops.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/tmp_name_gen.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, because the stream copies nothing.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
    // Creates or truncates; the temporary stream is flushed and closed at the end of the
    // statement.
    std::ofstream(path, std::ios::binary) << text;
}

// Sets or clears the immutable attribute; false where the file system or our privileges do
// not allow it. Immutable items refuse changes even to root, so the tests can provoke
// "access denied" when they run as root.
bool SetImmutable(const std::string& path, bool on) {
    // O_NONBLOCK keeps the open from blocking on a special file, and read-only lets it open a
    // directory as well as a file.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        // Only the immutable bit changes; the other attribute flags are written back as they were
        // read.
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(fd);
    return ok;
}

// A scratch directory per test, and a trash of its own: XDG_DATA_HOME points inside it, so
// no test touches the trash of the user running them.
class FileOpsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.ok());
        dir_ = tmp_.path();
        // The previous value is kept so TearDown can restore it, or unset the variable if it was
        // not set.
        const char* old = getenv("XDG_DATA_HOME");
        had_xdg_ = old != nullptr;
        if (had_xdg_)
            old_xdg_ = old;
        SetDataHome(dir_ + "/data");
    }
    void TearDown() override {
        // Every item marked by MakeImmutable is cleared here, since TearDown runs before the
        // fixture and its scratch directory are destroyed and an immutable item would refuse
        // deletion.
        for (const std::string& p : immutable_)
            SetImmutable(p, false);
        if (had_xdg_) {
            setenv("XDG_DATA_HOME", old_xdg_.c_str(), 1);
        } else {
            unsetenv("XDG_DATA_HOME");
        }
        std::error_code ec;
        for (const std::string& p : extra_dirs_)
            fs::remove_all(p, ec);
    }
    void SetDataHome(const std::string& p) { setenv("XDG_DATA_HOME", p.c_str(), 1); }
    std::string P(const std::string& rel) const { return dir_ + "/" + rel; }
    bool MakeImmutable(const std::string& path) {
        if (!SetImmutable(path, true))
            return false;
        // Recorded only after the flag was set, so TearDown clears only flags it knows were set.
        immutable_.push_back(path);
        return true;
    }
    std::vector<std::string> TrashNames(const std::string& sub) const {
        std::vector<std::string> out;
        std::error_code ec;
        // The error-code overload is used so that a trash folder that does not exist gives an
        // empty list instead of throwing.
        for (const auto& e : fs::directory_iterator(dir_ + "/data/Trash/" + sub, ec)) {
            out.push_back(e.path().filename().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    TempDir tmp_;
    std::string dir_;
    bool had_xdg_ = false;
    std::string old_xdg_;
    std::vector<std::string> immutable_;
    std::vector<std::string> extra_dirs_;
};

TEST_F(FileOpsTest, StatReportsTypeSizeAndTimeWithoutFollowingLinks) {
    WriteFile(P("file"), "hello");
    fs::create_directory(P("dir"));
    fs::create_symlink(P("file"), P("link"));
    fs::create_symlink(P("nowhere"), P("dangling"));
    ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);
    // The second call goes through the link and sets the link's own time, so file and link end
    // with different times, as checked below.
    ASSERT_EQ(FSUTime(P("file"), 0, 1000000000), 0);
    ASSERT_EQ(FSUTime(P("link"), 0, 1200000000), 0);

    // A link's size is the length of the path it stores, also for a dangling link; a FIFO exists
    // but has type FT_ERR; a path below a missing directory or below a file counts as missing.
    struct Case {
        std::string path;
        bool exists;
        FILE_TYPE type;
        uint64_t size;
    } cases[] = {
        {P("file"), true, FT_FILE, 5},
        {P("dir"), true, FT_DIR, 0},
        {P("link"), true, FT_SLINK, P("file").size()},
        {P("dangling"), true, FT_SLINK, P("nowhere").size()},
        {P("fifo"), true, FT_ERR, 0},
        {P("missing"), false, FT_ERR, 0},
        {P("missing/child"), false, FT_ERR, 0},
        {P("file/child"), false, FT_ERR, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        FILE_INFO info;
        // The third argument turns on the case check; FSStat returns 0 whether the path exists or
        // not, and isExist tells which.
        ASSERT_EQ(FSStat(c.path.c_str(), info, true), 0);
        EXPECT_EQ(info.isExist, c.exists);
        EXPECT_EQ(IsFileExist(c.path.c_str(), true), c.exists);
        if (!c.exists)
            continue;
        EXPECT_EQ(info.type, c.type);
        EXPECT_EQ(info.size, c.size);
        EXPECT_EQ(info.path, ustring(c.path));
    }
    FILE_INFO file, link;
    ASSERT_EQ(FSStat(P("file").c_str(), file, false), 0);
    ASSERT_EQ(FSStat(P("link").c_str(), link, false), 0);
    EXPECT_EQ(file.mtime, 1000000000u);
    EXPECT_EQ(link.mtime, 1200000000u);  // the link's own time, not its target's
    // An empty path never exists.
    EXPECT_FALSE(IsFileExist("", false));
}

// A path that cannot be examined is an error, not a missing path: callers would otherwise
// treat the file as deleted (and FSRemove would claim success).
TEST_F(FileOpsTest, UnexaminablePathIsAnErrorNotMissing) {
    // The link points to itself, so resolving loop/x fails with too many levels of links; the
    // 300-character name exceeds the 255-byte name limit of common Linux file systems.
    fs::create_symlink("loop", P("loop"));
    std::string inside_loop = P("loop/x");
    std::string too_long = P(std::string(300, 'n'));
    for (const std::string& p : {inside_loop, too_long}) {
        SCOPED_TRACE(p);
        FILE_INFO info;
        EXPECT_EQ(FSStat(p.c_str(), info, true), -1);
        EXPECT_FALSE(IsFileExist(p.c_str(), false));
        // For a missing path FSRemove returns 0 (see RemoveWithoutUndo), so -1 here shows the path
        // is not treated as missing.
        EXPECT_EQ(FSRemove(p.c_str(), false), -1);
    }
}

TEST_F(FileOpsTest, CaseCheckComparesTheListedName) {
    WriteFile(P("README.txt"), "x");
    EXPECT_TRUE(IsFileExist(P("README.txt").c_str(), true));
    // The file is there under another case, but the case check compares against the name as
    // listed.
    EXPECT_FALSE(IsFileExist(P("Readme.txt").c_str(), true));
    FILE_INFO info;
    ASSERT_EQ(FSStat(P("Readme.txt").c_str(), info, true), 0);
    EXPECT_FALSE(info.isExist);
    // Two spellings of one file (hard links) look like a case-folding directory, which makes
    // the check compare the listing; both names are listed, so both exist.
    ASSERT_EQ(link(P("README.txt").c_str(), P("readme.TXT").c_str()), 0);
    EXPECT_TRUE(IsFileExist(P("README.txt").c_str(), true));
    EXPECT_TRUE(IsFileExist(P("readme.TXT").c_str(), true));
    fs::create_directory(P("Docs"));
    EXPECT_TRUE(IsFileExist(P("Docs/").c_str(), true));  // trailing slashes are no component
    EXPECT_FALSE(IsFileExist(P("docs/").c_str(), true));
    // A trailing slash after a file makes the path not exist.
    EXPECT_FALSE(IsFileExist(P("README.txt/").c_str(), true));  // a file is no directory
    // The root has no name to compare and always exists.
    EXPECT_TRUE(IsFileExist("/", true));
}

// Holds every free descriptor (below a lowered limit) while it lives, so that nothing can be
// opened; lstat still works.
class NoFreeDescriptors {
  public:
    NoFreeDescriptors() {
        // The soft limit is lowered to 64, so a bounded number of opens fills the descriptor
        // table.
        ok_ = getrlimit(RLIMIT_NOFILE, &old_) == 0;
        struct rlimit low = old_;
        low.rlim_cur = 64;
        ok_ = ok_ && setrlimit(RLIMIT_NOFILE, &low) == 0;
        for (int i = 0; ok_ && i < 64; ++i) {
            int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                break;
            fds_.push_back(fd);
        }
        // ok stays true only if one more open fails with EMFILE, which proves no descriptor is
        // free.
        ok_ = ok_ && open("/dev/null", O_RDONLY | O_CLOEXEC) < 0 && errno == EMFILE;
    }
    ~NoFreeDescriptors() {
        for (int fd : fds_)
            close(fd);
        setrlimit(RLIMIT_NOFILE, &old_);
    }
    bool ok() const { return ok_; }

  private:
    struct rlimit old_ {};
    std::vector<int> fds_;
    bool ok_ = false;
};

// A name without letters can only be checked against the directory listing. When the
// listing cannot be read, the file is not known to be missing: reporting it missing would
// let a caller overwrite it or count it as deleted (and FSRemove would claim success).
TEST_F(FileOpsTest, CaseCheckThatCannotListIsAnErrorNotMissing) {
    WriteFile(P("2024"), "keep");
    int stat_result = 0;
    int remove_result = 0;
    {
        // The results are only stored while the descriptors are held and checked after hold is
        // gone, so the expectations run with descriptors free again.
        NoFreeDescriptors hold;
        ASSERT_TRUE(hold.ok());
        FILE_INFO info;
        stat_result = FSStat(P("2024").c_str(), info, true);
        remove_result = FSRemove(P("2024").c_str(), false);
    }
    EXPECT_EQ(stat_result, -1);
    EXPECT_EQ(remove_result, -1);
    EXPECT_EQ(ReadFile(P("2024")), "keep");
    EXPECT_TRUE(IsFileExist(P("2024").c_str(), true));  // once the listing can be read again
}

TEST_F(FileOpsTest, FileInfoEqualityCoversTheComparedFields) {
    FILE_INFO a;
    a.path = "/a";
    a.name = "a";
    a.type = FT_FILE;
    a.mtime = 5;
    a.size = 7;
    a.isExist = true;
    FILE_INFO uid_differs = a;
    // uid is not among the compared fields, so a differing uid still compares equal.
    uid_differs.uid = 42;
    EXPECT_TRUE(a == uid_differs);
    // Six copies, each differing from a in exactly one compared field.
    std::vector<FILE_INFO> variants(6, a);
    variants[0].path = "/b";
    variants[1].name = "b";
    variants[2].type = FT_DIR;
    variants[3].mtime = 6;
    variants[4].size = 8;
    variants[5].isExist = false;
    for (const FILE_INFO& v : variants) {
        EXPECT_TRUE(a != v);
        EXPECT_FALSE(a == v);
    }
}

TEST_F(FileOpsTest, ReadDirListsEntriesWithOptionalStatus) {
    fs::create_directories(P("d/sub"));
    WriteFile(P("d/f"), "12345");
    fs::create_symlink(P("d/sub"), P("d/ln"));
    ASSERT_EQ(FSUTime(P("d/f"), 0, 1234567), 0);

    // Without FS_DIR_STAT an entry carries name and type only, with size and mtime 0; with it they
    // are filled from the file's status.
    for (int flag : {0, static_cast<int>(FS_DIR_STAT)}) {
        SCOPED_TRACE(flag);
        DIR_HANDLE dh;
        ASSERT_EQ(FSOpenDir(P("d").c_str(), flag, dh), 0);
        std::map<std::string, DIR_ENTRY> seen;
        DIR_ENTRY e;
        int r;
        // FSReadDir returns 1 per entry and 0 at the end; the cap of 100 stops a loop that never
        // ends.
        for (int i = 0; i < 100 && (r = FSReadDir(dh, e)) == 1; ++i) {
            seen[e.name.c_str_utf8()] = e;
        }
        EXPECT_EQ(r, 0);
        FSCloseDir(dh);
        // Closing clears the handle's path.
        EXPECT_TRUE(dh.path.empty());
        ASSERT_EQ(seen.size(), 5u);  // ".", "..", f, sub, ln
        EXPECT_EQ(seen["f"].type, FT_FILE);
        EXPECT_EQ(seen["sub"].type, FT_DIR);
        EXPECT_EQ(seen["ln"].type, FT_SLINK);
        EXPECT_EQ(seen["f"].size, flag ? 5u : 0u);
        EXPECT_EQ(seen["f"].mtime, flag ? 1234567u : 0u);
        // A directory reports size 0 even with status on.
        EXPECT_EQ(seen["sub"].size, 0u);
    }
    // A missing directory and a link to a directory cannot be read.
    for (const std::string& p : {P("missing"), P("d/ln")}) {
        DIR_HANDLE dh;
        // The result of the open is not checked; reading from the failed handle must still report
        // -1, and the link is not opened as a directory.
        FSOpenDir(p.c_str(), 0, dh);
        DIR_ENTRY e;
        EXPECT_EQ(FSReadDir(dh, e), -1) << p;
    }
}

struct Walk {
    std::vector<std::string> visited;
    std::string refuse;
};

// Returning 1 refuses the path just visited, which the walk then does not enter; 0 lets it go on.
int WalkCallback(const ustring& path, void* priv) {
    Walk* w = static_cast<Walk*>(priv);
    w->visited.push_back(path.c_str_utf8());
    return w->refuse == path.c_str_utf8() ? 1 : 0;
}

TEST_F(FileOpsTest, TraverseDirSkipsRefusedSubtreeAndGoesOn) {
    for (const char* d : {"t/a", "t/skip/inner", "t/z"})
        fs::create_directories(P(d));
    for (const char* f : {"t/a/f1", "t/skip/f2", "t/skip/inner/f3", "t/z/f4", "t/top"}) {
        WriteFile(P(f), "");
    }
    fs::create_symlink(P("t/z"), P("t/lnz"));

    Walk w;
    w.refuse = P("t/skip");
    // t/skip is visited but f2, inner and f3 inside it are not; the link t/lnz is visited as an
    // item, so t/z/f4 appears only once.
    EXPECT_EQ(TraverseDir(P("t").c_str(), WalkCallback, &w), 0);
    std::set<std::string> got(w.visited.begin(), w.visited.end());
    std::set<std::string> want = {P("t"),   P("t/a"),    P("t/a/f1"), P("t/skip"),
                                  P("t/z"), P("t/z/f4"), P("t/top"),  P("t/lnz")};
    EXPECT_EQ(got, want);
    EXPECT_EQ(w.visited.size(), want.size());  // the link is visited once, never entered
    EXPECT_EQ(w.visited.front(), P("t"));

    Walk refuse_root;
    refuse_root.refuse = P("t");
    // Refusing the start directory ends the walk with -2 after that single visit.
    EXPECT_EQ(TraverseDir(P("t").c_str(), WalkCallback, &refuse_root), -2);
    EXPECT_EQ(refuse_root.visited.size(), 1u);

    Walk on_file;
    // A file as the start is visited alone and the walk returns 0.
    EXPECT_EQ(TraverseDir(P("t/top").c_str(), WalkCallback, &on_file), 0);
    EXPECT_EQ(on_file.visited, std::vector<std::string>{P("t/top")});
}

TEST_F(FileOpsTest, RenameReplacesTargetAndReportsLongNames) {
    WriteFile(P("from"), "new");
    WriteFile(P("to"), "old");
    EXPECT_EQ(FSRename(P("from").c_str(), P("to").c_str(), 0), 0);
    EXPECT_EQ(ReadFile(P("to")), "new");
    EXPECT_FALSE(fs::exists(P("from")));

    EXPECT_EQ(FSRename(P("missing").c_str(), P("x").c_str(), 0), -1);
    std::string long_name = P(std::string(300, 'n'));
    // A 300-character target name gives FS_ERR_PATH_TOO_LONG rather than the plain -1, and the
    // source stays intact.
    EXPECT_EQ(FSRename(P("to").c_str(), long_name.c_str(), 0), FS_ERR_PATH_TOO_LONG);
    EXPECT_EQ(ReadFile(P("to")), "new");

    fs::create_directory(P("d1"));
    WriteFile(P("d1/f"), "in dir");
    EXPECT_EQ(FSRename(P("d1").c_str(), P("d2").c_str(), 0), 0);
    EXPECT_EQ(ReadFile(P("d2/f")), "in dir");
}

TEST_F(FileOpsTest, CopyCopiesContentAndOptionallyDeletesOrigin) {
    // An odd length (3 MiB plus 17) and content that varies with position, so any dropped,
    // repeated or shifted piece would make the comparison fail.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 131 + (i >> 10));
    WriteFile(P("src"), big);
    // The destination is longer than the source, so its 5 MiB tail would remain if it were not
    // truncated.
    WriteFile(P("dst"), std::string(5 * 1024 * 1024, 'x'));  // longer than the source

    EXPECT_EQ(FSCopy(P("src").c_str(), P("dst").c_str(), false), 0);
    EXPECT_EQ(ReadFile(P("dst")), big);
    EXPECT_TRUE(fs::exists(P("src")));

    // With the last argument true the source is deleted after the copy.
    EXPECT_EQ(FSCopy(P("src").c_str(), P("moved").c_str(), true), 0);
    EXPECT_EQ(ReadFile(P("moved")), big);
    EXPECT_FALSE(fs::exists(P("src")));

    WriteFile(P("empty"), "");
    // An empty source still creates an empty destination.
    EXPECT_EQ(FSCopy(P("empty").c_str(), P("empty2").c_str(), false), 0);
    EXPECT_TRUE(fs::exists(P("empty2")));
    EXPECT_EQ(fs::file_size(P("empty2")), 0u);
}

TEST_F(FileOpsTest, CopyFailuresKeepTheOrigin) {
    WriteFile(P("src"), "keep me");
    fs::create_symlink(P("outside"), P("link"));
    struct Case {
        std::string from, to;
    } cases[] = {
        {P("missing"), P("dst")},
        {P("src"), P("no/such/dir/dst")},
        {P("src"), P("src")},   // onto itself: must not empty the file
        {P("src"), P("link")},  // a link as destination is not followed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from + " -> " + c.to);
        // Each case fails with -1 although deleting the origin was requested, and the origin keeps
        // its content.
        EXPECT_EQ(FSCopy(c.from.c_str(), c.to.c_str(), true), -1);
        EXPECT_EQ(ReadFile(P("src")), "keep me");
    }
    // Nothing was written through the link, so its target was never created.
    EXPECT_FALSE(fs::exists(P("outside")));
}

TEST_F(FileOpsTest, RemoveWithoutUndo) {
    WriteFile(P("file"), "x");
    fs::create_directories(P("tree/a/b"));
    WriteFile(P("tree/a/b/f"), "x");
    WriteFile(P("tree/g"), "x");
    fs::create_directory(P("keep"));
    WriteFile(P("keep/precious"), "x");
    fs::create_symlink(P("keep"), P("tree/a/to_keep"));
    fs::create_symlink(P("keep/precious"), P("link"));

    // An empty path is an error, while a missing path counts as already removed and gives 0.
    EXPECT_EQ(FSRemove("", false), -1);
    EXPECT_EQ(FSRemove(P("missing").c_str(), false), 0);
    EXPECT_EQ(FSRemove(P("file").c_str(), false), 0);
    EXPECT_FALSE(fs::exists(P("file")));
    // The tree holds a link to keep; removing the tree removes the link without following it.
    EXPECT_EQ(FSRemove(P("tree").c_str(), false), 0);
    EXPECT_FALSE(fs::exists(P("tree")));
    EXPECT_EQ(FSRemove(P("link").c_str(), false), 0);
    EXPECT_FALSE(fs::is_symlink(P("link")));
    EXPECT_TRUE(fs::exists(P("keep/precious")));  // links inside and outside: targets stay
}

TEST_F(FileOpsTest, RemoveDirectoryRecursiveDoesNotFollowALinkedTop) {
    fs::create_directory(P("real"));
    WriteFile(P("real/f"), "x");
    fs::create_symlink(P("real"), P("alias"));
    // A link to a directory is refused as the top of a recursive removal, and its target keeps its
    // file.
    EXPECT_EQ(RemoveDirectoryRecursive(P("alias").c_str()), -1);
    EXPECT_TRUE(fs::exists(P("real/f")));
    // Unlike FSRemove, a missing directory here gives -1.
    EXPECT_EQ(RemoveDirectoryRecursive(P("missing").c_str()), -1);
    EXPECT_EQ(RemoveDirectoryRecursive(P("real").c_str()), 0);
    EXPECT_FALSE(fs::exists(P("real")));
}

TEST_F(FileOpsTest, RemoveWithUndoMovesIntoTrashWithInfo) {
    fs::create_directory(P("sub dir"));
    WriteFile(P("sub dir/report.txt"), "first");
    // The same name is removed twice; the second item goes to report.2.txt, with the number put
    // before the extension.
    ASSERT_EQ(FSRemove(P("sub dir/report.txt").c_str(), true), 0);
    WriteFile(P("sub dir/report.txt"), "second");
    ASSERT_EQ(FSRemove(P("sub dir/report.txt").c_str(), true), 0);
    fs::create_directories(P("sub dir/d"));
    WriteFile(P("sub dir/d/inner"), "tree");
    ASSERT_EQ(FSRemove(P("sub dir/d").c_str(), true), 0);
    EXPECT_FALSE(fs::exists(P("sub dir/report.txt")));
    EXPECT_FALSE(fs::exists(P("sub dir/d")));

    // The second item of the same name takes a free name; every item has its info file.
    std::vector<std::string> files = TrashNames("files");
    ASSERT_EQ(files, (std::vector<std::string>{"d", "report.2.txt", "report.txt"}));
    EXPECT_EQ(TrashNames("info"), (std::vector<std::string>{"d.trashinfo", "report.2.txt.trashinfo",
                                                            "report.txt.trashinfo"}));
    std::string trash = dir_ + "/data/Trash";
    EXPECT_EQ(ReadFile(trash + "/files/report.txt"), "first");
    EXPECT_EQ(ReadFile(trash + "/files/report.2.txt"), "second");
    EXPECT_EQ(ReadFile(trash + "/files/d/inner"), "tree");

    // The info file holds the Trash Info header, the original path and a deletion date to the
    // second without a time zone, each line ending in a newline.
    std::string info = ReadFile(trash + "/info/report.2.txt.trashinfo");
    std::regex form(
        "\\[Trash Info\\]\nPath=(.*)\nDeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(info, m, form)) << info;
    // The space in "sub dir" is written as %20.
    EXPECT_EQ(m[1].str(), dir_ + "/sub%20dir/report.txt");
}

TEST_F(FileOpsTest, RemoveWithUndoOfRelativePathRecordsAbsolutePath) {
    WriteFile(P("rel"), "x");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // The working directory changes so that a relative path can be removed; it is restored before
    // r is checked, so a failed check never leaves the process in dir_.
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    int r = FSRemove("rel", true);
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_EQ(r, 0);
    std::string info = ReadFile(dir_ + "/data/Trash/info/rel.trashinfo");
    // The recorded Path is absolute, built from the working directory at the time of removal.
    EXPECT_NE(info.find("\nPath=" + dir_ + "/rel\n"), std::string::npos) << info;
}

// Where the trash cannot be used the item is removed permanently. Two ways to make it
// unusable: a data home below a regular file (its folders cannot be made), and a data home
// on another file system (/dev/shm, a tmpfs, while the scratch folder is under /tmp).
TEST_F(FileOpsTest, RemoveWithUndoFallsBackWhereTrashIsUnusable) {
    WriteFile(P("blocker"), "");
    WriteFile(P("victim"), "x");
    // The data home lies below a regular file, so the trash folders cannot be created.
    SetDataHome(P("blocker/data"));
    EXPECT_EQ(FSRemove(P("victim").c_str(), true), 0);
    EXPECT_FALSE(fs::exists(P("victim")));
    // The blocking file is left as it was.
    EXPECT_TRUE(fs::is_regular_file(P("blocker")));

    char tmpl[] = "/dev/shm/corvane-trash-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        GTEST_SKIP() << "no /dev/shm";
    extra_dirs_.push_back(tmpl);
    struct stat a, b;
    ASSERT_EQ(stat(tmpl, &a), 0);
    ASSERT_EQ(stat(dir_.c_str(), &b), 0);
    // On the same device no cross-file-system case can be set up, so the test is skipped.
    if (a.st_dev == b.st_dev)
        GTEST_SKIP() << "/dev/shm is on the scratch file system";
    SetDataHome(tmpl);
    WriteFile(P("victim2"), "x");
    EXPECT_EQ(FSRemove(P("victim2").c_str(), true), 0);
    EXPECT_FALSE(fs::exists(P("victim2")));
    // The trash folders exist but hold nothing: the item was removed outright and not moved across
    // file systems.
    EXPECT_TRUE(fs::is_empty(std::string(tmpl) + "/Trash/files"));
    EXPECT_TRUE(fs::is_empty(std::string(tmpl) + "/Trash/info"));
}

// A move into a usable trash that fails is reported, not turned into a permanent removal:
// here the trash lies inside the very directory being removed.
TEST_F(FileOpsTest, RemoveWithUndoReportsFailedMove) {
    fs::create_directories(P("d"));
    WriteFile(P("d/f"), "x");
    SetDataHome(P("d/data"));
    // The trash lies inside d, so d cannot be moved into it; FSRemove returns FS_ERR_TRASH and d
    // keeps its file.
    EXPECT_EQ(FSRemove(P("d").c_str(), true), FS_ERR_TRASH);
    EXPECT_EQ(ReadFile(P("d/f")), "x");
    EXPECT_TRUE(fs::is_empty(P("d/data/Trash/info")));  // the reservation was taken back
}

TEST_F(FileOpsTest, MkdirPCreatesParentsAndHandlesObstacles) {
    EXPECT_EQ(FSMKDirP(P("a/b/c").c_str(), nullptr, false), 0);
    EXPECT_TRUE(fs::is_directory(P("a/b/c")));
    // An existing directory, even with a trailing slash, counts as success.
    EXPECT_EQ(FSMKDirP(P("a/b/c/").c_str(), nullptr, false), 0);  // existing: fine
    EXPECT_EQ(FSMKDirP("", nullptr, false), -1);

    fs::create_directory(P("real"));
    fs::create_symlink(P("real"), P("alias"));
    EXPECT_EQ(FSMKDirP(P("alias/x").c_str(), nullptr, false), 0);  // a link to a directory is used
    EXPECT_TRUE(fs::is_directory(P("real/x")));

    struct Case {
        std::string blocker, target;
    } cases[] = {
        {"f1", "f1"},          // the last component is a file
        {"f2", "f2/below/c"},  // an earlier component is a file
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        WriteFile(P(c.blocker), "x");
        // Without the third argument a file in the way is an error; with it the file is replaced
        // by a directory, as the checks after the call show.
        EXPECT_EQ(FSMKDirP(P(c.target).c_str(), nullptr, false), -1);
        EXPECT_TRUE(fs::is_regular_file(P(c.blocker)));
        EXPECT_EQ(FSMKDirP(P(c.target).c_str(), nullptr, true), 0);
        EXPECT_TRUE(fs::is_directory(P(c.target)));
        EXPECT_TRUE(fs::is_directory(P(c.blocker)));
    }
}

TEST_F(FileOpsTest, MkdirWithAndWithoutParents) {
    // Without parents a missing p is an error and nothing is created.
    EXPECT_EQ(FSMKDir(P("p/q").c_str(), false), -1);
    EXPECT_FALSE(fs::exists(P("p")));
    EXPECT_EQ(FSMKDir(P("p/q").c_str(), true), 0);
    EXPECT_TRUE(fs::is_directory(P("p/q")));
    EXPECT_EQ(FSMKDir(P("p").c_str(), false), 0);  // already there
    WriteFile(P("file"), "x");
    EXPECT_EQ(FSMKDir(P("file").c_str(), false), -1);  // not a directory: no false success
}

TEST_F(FileOpsTest, UTimeSetsOnlyTheModificationTime) {
    WriteFile(P("f"), "x");
    struct stat before;
    ASSERT_EQ(stat(P("f").c_str(), &before), 0);
    // Only the modification time changes: the access time keeps its seconds and nanoseconds
    // despite the second argument.
    ASSERT_EQ(FSUTime(P("f").c_str(), 5, 1500000000), 0);
    struct stat after;
    ASSERT_EQ(stat(P("f").c_str(), &after), 0);
    EXPECT_EQ(after.st_mtime, 1500000000);
    EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);
    EXPECT_EQ(after.st_atim.tv_nsec, before.st_atim.tv_nsec);

    fs::create_symlink(P("f"), P("l"));
    ASSERT_EQ(FSUTime(P("l").c_str(), 0, 1600000000), 0);
    ASSERT_EQ(stat(P("f").c_str(), &after), 0);
    EXPECT_EQ(after.st_mtime, 1500000000);  // the target keeps its time
    EXPECT_EQ(FSUTime(P("missing").c_str(), 0, 1), -1);
}

TEST_F(FileOpsTest, MktempCreatesEmptyFilesWithFreshNames) {
    std::set<std::string> names;
    // The directory path with its regex special characters escaped, then a slash and an
    // 8-character name of letters, digits, _ and -.
    std::regex form(std::regex_replace(dir_, std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&") +
                    "/[0-9a-zA-Z_-]{8}");
    for (int i = 0; i < 20; ++i) {
        ustring path;
        ASSERT_EQ(FSMktemp(dir_.c_str(), path), 0);
        EXPECT_TRUE(std::regex_match(std::string(path.c_str_utf8()), form)) << path.c_str_utf8();
        EXPECT_TRUE(fs::is_regular_file(path.c_str_utf8()));
        EXPECT_EQ(fs::file_size(path.c_str_utf8()), 0u);
        names.insert(path.c_str_utf8());
    }
    EXPECT_EQ(names.size(), 20u);
    // On failure the output path is left untouched.
    ustring path = "unchanged";
    EXPECT_EQ(FSMktemp(P("no/such/dir").c_str(), path), -1);
    EXPECT_EQ(path, ustring("unchanged"));

    ustring name;
    ASSERT_EQ(FSCreateTempPath(dir_.c_str(), name), 0);
    EXPECT_TRUE(std::regex_match(std::string(name.c_str_utf8()), form));
    EXPECT_FALSE(fs::exists(name.c_str_utf8()));  // a name only
}

// Names are predictable, so someone may plant a link or a file under the next one. A copy of
// the generator tells which names FSMktemp is about to draw.
TEST_F(FileOpsTest, MktempNeverUsesAPlantedName) {
    TmpNameGen peek(TmpNameGen::getInstance());
    std::string first = peek.getTmpName(dir_.c_str()).c_str_utf8();
    std::string second = peek.getTmpName(dir_.c_str()).c_str_utf8();
    fs::create_symlink(P("target-of-planted-link"), first);
    WriteFile(second, "planted");

    ustring path;
    ASSERT_EQ(FSMktemp(dir_.c_str(), path), 0);
    EXPECT_NE(std::string(path.c_str_utf8()), first);
    EXPECT_NE(std::string(path.c_str_utf8()), second);
    // The planted link was not followed, so its target was never created.
    EXPECT_FALSE(fs::exists(P("target-of-planted-link")));
    // The planted file keeps its content.
    EXPECT_EQ(ReadFile(second), "planted");
    EXPECT_EQ(fs::file_size(path.c_str_utf8()), 0u);
}

TEST_F(FileOpsTest, LockedByRecordLocksOfAnotherOpen) {
    WriteFile(P("f"), "data");
    // With no lock held, and for a missing file or a directory, the result is 0.
    EXPECT_EQ(isFileLocked(P("f").c_str(), FS_ACCESS_READ), 0);
    EXPECT_EQ(isFileLocked(P("f").c_str(), FS_ACCESS_DELETE), 0);
    EXPECT_EQ(isFileLocked(P("missing").c_str(), FS_ACCESS_READ), 0);
    fs::create_directory(P("d"));
    EXPECT_EQ(isFileLocked(P("d").c_str(), FS_ACCESS_READ), 0);

    // A write lock blocks reading and deleting; a read lock allows reading but blocks writing and
    // deleting.
    struct Case {
        short held;
        int access;
        int locked;
    } cases[] = {
        {F_WRLCK, FS_ACCESS_READ, 1},  {F_WRLCK, FS_ACCESS_DELETE, 1}, {F_RDLCK, FS_ACCESS_READ, 0},
        {F_RDLCK, FS_ACCESS_WRITE, 1}, {F_RDLCK, FS_ACCESS_DELETE, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.held << " " << c.access);
        int fd = open(P("f").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        struct flock fl {};
        fl.l_type = c.held;
        fl.l_whence = SEEK_SET;
        // F_OFD_SETLK locks belong to the open file description, not the process, so isFileLocked
        // in this same process still sees a conflicting lock; l_start and l_len of 0 cover the
        // whole file.
        ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &fl), 0);
        EXPECT_EQ(isFileLocked(P("f").c_str(), c.access), c.locked);
        close(fd);
        EXPECT_EQ(isFileLocked(P("f").c_str(), c.access), 0);  // released with its open
    }
}

TEST_F(FileOpsTest, LockedWhenAccessIsDenied) {
    WriteFile(P("f"), "data");
    fs::create_directory(P("d"));
    WriteFile(P("d/g"), "data");
    // Root ignores permission bits, so the mode-0 case runs only for other users.
    if (geteuid() != 0) {
        ASSERT_EQ(chmod(P("f").c_str(), 0), 0);
        EXPECT_EQ(isFileLocked(P("f").c_str(), FS_ACCESS_READ), 1);
        ASSERT_EQ(chmod(P("f").c_str(), 0600), 0);
    }
    // Immutable items deny writing and deleting even to root.
    if (!MakeImmutable(P("f")) || !MakeImmutable(P("d"))) {
        GTEST_SKIP() << "the immutable attribute cannot be set here";
    }
    EXPECT_EQ(isFileLocked(P("f").c_str(), FS_ACCESS_WRITE), 1);
    // An immutable file can still be read, so reading does not count as locked.
    EXPECT_EQ(isFileLocked(P("f").c_str(), FS_ACCESS_READ), 0);
    // A file inside an immutable directory cannot be deleted, so it counts as locked for deletion.
    EXPECT_EQ(isFileLocked(P("d/g").c_str(), FS_ACCESS_DELETE), 1);
}

TEST_F(FileOpsTest, VolumeAndSyncFolderChecks) {
    EXPECT_FALSE(IsMSDOS(dir_.c_str()));  // a Linux file system under /tmp
    EXPECT_FALSE(IsMSDOS("relative/path"));
    // A relative path and a missing path both give false.
    EXPECT_FALSE(IsMSDOS(P("missing").c_str()));

    WriteFile(P("file"), "x");
    fs::create_directory(P("dir"));
    fs::create_symlink(P("dir"), P("link"));
    struct Case {
        std::string path;
        bool valid;
    } cases[] = {
        {P("dir"), true},      {P("link"), false},   {P("file"), false},
        {P("missing"), false}, {"/dev/null", false},
    };
    // Only a real directory is valid: a link to a directory, a file, a missing path and a device
    // are not.
    for (const Case& c : cases)
        EXPECT_EQ(IsValidSyncFolder(c.path.c_str()), c.valid) << c.path;
}

}  // namespace
