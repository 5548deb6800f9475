// An edit that keeps a file's size and the whole second of its modification time reaches the
// server and the other machine: made while the daemon runs, right after the daemon placed the
// file from a download, and while the daemon was stopped.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e_fixture.h"

namespace e2e {
namespace {

constexpr size_t kSize = 3u << 20;

// Rewrites 100 bytes in the middle of `path` in place and gives the file back the second of
// its modification time (a nanosecond later), as a quick second save within one second does.
// The new content.
std::string EditInSameSecond(const std::string& path, const std::string& content, char fill) {
    struct stat before;
    EXPECT_EQ(stat(path.c_str(), &before), 0);
    const std::string patch(100, fill);
    const int fd = open(path.c_str(), O_WRONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, patch.data(), patch.size(), static_cast<off_t>(kSize / 2)),
              static_cast<ssize_t>(patch.size()));
    EXPECT_EQ(close(fd), 0);
    struct timespec t[2] = {before.st_mtim, before.st_mtim};
    t[0].tv_nsec = t[1].tv_nsec = (before.st_mtim.tv_nsec + 1) % 1000000000;
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
    struct stat after;
    EXPECT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    std::string edited = content;
    edited.replace(kSize / 2, patch.size(), patch);
    return edited;
}

class ExactChangeTest : public E2ETest {};

TEST_F(ExactChangeTest, SameSizeSameSecondEditsAreNeverMissed) {
    ASSERT_NO_FATAL_FAILURE(StartPair());
    std::string content = RandomBytes(kSize, 27);
    A->Write("/doc.bin", content);
    ConvergeAll(*A, *B);
    ASSERT_FALSE(HasFailure()) << "after creation";

    // While A's daemon runs.
    content = EditInSameSecond(A->Path("/doc.bin"), content, 'a');
    ConvergeAll(*A, *B);
    ASSERT_FALSE(HasFailure()) << "after the edit on A";
    EXPECT_EQ(B->Read("/doc.bin"), content);

    // On B, where the file is the one its daemon just placed from the download.
    content = EditInSameSecond(B->Path("/doc.bin"), content, 'b');
    ConvergeAll(*A, *B);
    ASSERT_FALSE(HasFailure()) << "after the edit on B";
    EXPECT_EQ(A->Read("/doc.bin"), content);

    // While A's daemon is stopped: its rescan at start-up finds it.
    A->Kill();
    content = EditInSameSecond(A->Path("/doc.bin"), content, 'c');
    ASSERT_NO_FATAL_FAILURE(A->Restart());
    Tree tree = ConvergeAll(*A, *B);
    ASSERT_FALSE(HasFailure()) << "after the edit while stopped";
    EXPECT_EQ(B->Read("/doc.bin"), content);
    EXPECT_TRUE(ConflictCopies(tree).empty()) << Describe(tree);
}

}  // namespace
}  // namespace e2e
