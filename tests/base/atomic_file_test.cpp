/*
 * Checks the atomic file helpers. WriteFileAtomic replaces a file's content whole, with a chosen
 * mode. StagedFile lets a caller write a temporary file beside the target and then either Commit
 * it or drop it. CommitStagedFile moves a caller-made file over the target, and SyncParentDir
 * flushes a directory. Each test ends by listing the directory with Names, because a staged file
 * left behind after success or failure would show up there as a second name. Failures are provoked
 * by a missing directory, a directory as the target and a lowered file-size limit.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/wait.h"

using namespace atomic_file;
using namespace posix_io;

namespace {

namespace fs = std::filesystem;

// The names in the directory: a staged file left behind shows up here.
std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        out.push_back(e.path().filename().string());
    }
    // Sorted so that comparing with an expected vector does not depend on the order the directory
    // returns.
    std::sort(out.begin(), out.end());
    return out;
}

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    // Only the permission and special bits are kept; with the file-type bits still in, a regular
    // file could never equal 0600.
    return st.st_mode & 07777;
}

TEST(AtomicFileTest, WritesAndReplacesWithTheGivenModeAndNothingLeftBehind) {
    TempDir dir;
    std::string target = dir.File("list");
    ASSERT_EQ(WriteFileAtomic(target, "first"), IO_OK);
    EXPECT_EQ(ReadAll(target), "first");
    // With no mode argument the file is created 0600.
    EXPECT_EQ(ModeOf(target), 0600u);

    ASSERT_EQ(WriteFileAtomic(target, std::string("sec\0nd", 6), 0644), IO_OK);
    EXPECT_EQ(ReadAll(target), std::string("sec\0nd", 6));
    EXPECT_EQ(ModeOf(target), 0644u);

    // An empty content is a real replacement, neither an error nor a no-op.
    ASSERT_EQ(WriteFileAtomic(target, ""), IO_OK);
    EXPECT_EQ(ReadAll(target), "");
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"list"});
}

TEST(AtomicFileTest, FailuresLeaveTheTargetAndNoStagedFile) {
    TempDir dir;
    EXPECT_EQ(WriteFileAtomic(dir.File("missing/list"), "x"), IO_NOT_FOUND);

    // The rename fails: a directory cannot be replaced by a file.
    std::string target = dir.File("taken");
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    dir.Write("taken/keep", "old");
    // Any failing code is accepted here; what the test requires is that the directory and its file
    // survive and no staged name remains beside it.
    EXPECT_NE(WriteFileAtomic(target, "new"), IO_OK);
    EXPECT_EQ(ReadAll(dir.File("taken/keep")), "old");
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"taken"});
}

TEST(AtomicFileTest, AFailedWriteLeavesTheOldContentAndNoStagedFile) {
    TempDir dir;
    std::string target = dir.Write("list", "old");
    // A file-size limit makes the write itself fail (EFBIG) once the staged file is open.
    struct sigaction ign {
    }, old_sa{};
    ign.sa_handler = SIG_IGN;
    // SIGXFSZ is ignored so that passing the limit makes write fail with EFBIG instead of
    // terminating the test process; the old handler is saved to be put back.
    sigaction(SIGXFSZ, &ign, &old_sa);
    rlimit old_lim{};
    getrlimit(RLIMIT_FSIZE, &old_lim);
    rlimit small = old_lim;
    small.rlim_cur = 4096;
    // 4096 bytes is far below the 64 KiB written below, so the write fails part way through the
    // staged file.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    IoResult rc = WriteFileAtomic(target, std::string(64 * 1024, 'n'));
    // Limit and handler are restored before any expectation, so the process never stays limited
    // whatever the outcome.
    setrlimit(RLIMIT_FSIZE, &old_lim);
    sigaction(SIGXFSZ, &old_sa, nullptr);
    EXPECT_EQ(rc, IO_ERROR);
    EXPECT_EQ(ReadAll(target), "old");
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"list"});
}

// A reader that opens the target while it is being replaced again and again sees one of the
// two contents whole, never a mix or a truncated file.
TEST(AtomicFileTest, AReaderSeesTheOldOrTheNewContentWhole) {
    TempDir dir;
    std::string target = dir.File("list");
    // The contents differ in letter and length (100000 against 30000 bytes), so a torn or
    // truncated read matches neither and is counted as bad.
    const std::string a(100000, 'a');
    const std::string b(30000, 'b');
    ASSERT_EQ(WriteFileAtomic(target, a), IO_OK);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, reads{0};
    std::thread reader([&] {
        while (!stop.load()) {
            std::string got = ReadAll(target);
            if (got != a && got != b) {
                ++bad;
            }
            ++reads;
        }
    });
    for (int i = 0; i < 60; ++i) {
        // Odd i writes a and even i writes b, so the target alternates 60 times and ends holding
        // a.
        ASSERT_EQ(WriteFileAtomic(target, i % 2 ? a : b), IO_OK);
    }
    // Gives the reader up to 2 seconds, checked every 2 ms, to reach 50 reads, so that the zero
    // count of bad reads rests on enough reads.
    WaitUntil([&] { return reads.load() >= 50; }, std::chrono::seconds(2),
              std::chrono::milliseconds(2));
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"list"});
}

TEST(AtomicFileTest, StagedFileCommitsOrRemovesItself) {
    TempDir dir;
    std::string target = dir.Write("data", "old");
    {
        StagedFile staged;
        ASSERT_EQ(staged.Open(target), IO_OK);
        ASSERT_EQ(WriteAll(staged.fd(), "half", 4), IO_OK);
        // Two names while the staged file is open: the target and the staged file.
        EXPECT_EQ(Names(dir.path()).size(), 2u);
        EXPECT_EQ(fs::path(staged.path()).parent_path(), fs::path(target).parent_path())
            << "staged beside the target, so the rename stays on one file system";
    }
    EXPECT_EQ(ReadAll(target), "old") << "dropped without Commit";
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"data"});

    StagedFile staged;
    ASSERT_EQ(staged.Open(target), IO_OK);
    // A second Open on the same object is refused.
    EXPECT_NE(staged.Open(target), IO_OK) << "opened once";
    ASSERT_EQ(WriteAll(staged.fd(), "new", 3), IO_OK);
    ASSERT_EQ(staged.Commit(), IO_OK);
    EXPECT_EQ(ReadAll(target), "new");
    // After a commit the object holds no descriptor, so a second Commit reports IO_BAD_FD and does
    // nothing.
    EXPECT_EQ(staged.Commit(), IO_BAD_FD) << "committed once";
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"data"});
}

TEST(AtomicFileTest, CommitStagedFileMovesTheCallersFileOverTheTarget) {
    TempDir dir;
    std::string target = dir.Write("data", "old");
    std::string staged = dir.Write("data.part", "patched");
    // The staged file is read-only, which does not stop the commit: a rename changes the
    // directory, not the file.
    ASSERT_EQ(chmod(staged.c_str(), 0400), 0);
    ASSERT_EQ(CommitStagedFile(staged, target), IO_OK);
    EXPECT_EQ(ReadAll(target), "patched");
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"data"});

    // A missing staged file gives IO_NOT_FOUND and leaves the target as it was.
    EXPECT_EQ(CommitStagedFile(dir.File("gone.part"), target), IO_NOT_FOUND);
    EXPECT_EQ(ReadAll(target), "patched");
}

TEST(AtomicFileTest, SyncParentDirNeedsTheDirectory) {
    TempDir dir;
    // The named file need not exist; only its parent directory must.
    EXPECT_EQ(SyncParentDir(dir.File("any")), IO_OK);
    EXPECT_EQ(SyncParentDir(dir.File("missing/any")), IO_NOT_FOUND);
}

}  // namespace
