#include "base/write_behind.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "base/posix_io.h"
#include "support/temp_dir.h"

namespace {

using Range = std::pair<uint64_t, uint64_t>;  // offset, length
constexpr uint64_t kStep = WriteBehind::kStep;

// Restores the real start call when a test ends, whatever it asserted.
struct StartHook {
    explicit StartHook(std::function<int(int, uint64_t, uint64_t)> f) {
        WriteBehind::SetStartForTest(std::move(f));
    }
    ~StartHook() { WriteBehind::SetStartForTest(nullptr); }
};

// The write-back is started for whole steps of what was written, in order and without a gap,
// each range only once and never beyond the bytes written.
TEST(WriteBehindTest, StartsEachStepOfWhatWasWrittenOnce) {
    const struct {
        const char* name;
        uint64_t offset;
        std::vector<uint64_t> writes;
        std::vector<Range> started;
    } cases[] = {
        {"less than a step", 0, {kStep - 1}, {}},
        {"exactly a step", 0, {kStep}, {{0, kStep}}},
        {"small writes gather", 0, {kStep / 2, kStep / 2 - 1, 1, 5}, {{0, kStep}}},
        {"a big write is one range", 0, {3 * kStep + 7}, {{0, 3 * kStep + 7}}},
        {"from the offset written at",
         100,
         {kStep, kStep + 1},
         {{100, kStep}, {100 + kStep, kStep + 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Range> started;
        StartHook hook([&](int fd, uint64_t off, uint64_t len) {
            EXPECT_EQ(fd, 7);
            started.emplace_back(off, len);
            return 0;
        });
        WriteBehind wb(7, c.offset);
        for (uint64_t n : c.writes)
            ASSERT_EQ(wb.Wrote(n), 0);
        EXPECT_EQ(started, c.started);
    }
}

// A start that fails is the caller's failed write; a file that cannot start write-back at all
// (a pipe, a file system without it) is written on without it, asked once.
TEST(WriteBehindTest, FailureIsReportedAndUnsupportedIsLeftAlone) {
    const struct {
        int err;
        int first, second;
        int calls;
    } cases[] = {
        {EIO, -EIO, -EIO, 2}, {ENOSPC, -ENOSPC, -ENOSPC, 2}, {ESPIPE, 0, 0, 1}, {EINVAL, 0, 0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        int calls = 0;
        StartHook hook([&](int, uint64_t, uint64_t) {
            ++calls;
            return -c.err;
        });
        WriteBehind wb(7);
        EXPECT_EQ(wb.Wrote(kStep), c.first);
        EXPECT_EQ(wb.Wrote(kStep), c.second);
        EXPECT_EQ(calls, c.calls);
    }
}

// The real call on a real file and on a pipe.
TEST(WriteBehindTest, RealFileAndPipe) {
    TempDir dir;
    posix_io::UniqueFd f(open((dir.path() + "/f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(f);
    std::vector<char> buf(kStep + 1, 'x');
    ASSERT_EQ(posix_io::WriteAll(f.get(), buf.data(), buf.size()), posix_io::IO_OK);
    WriteBehind wb(f.get());
    EXPECT_EQ(wb.Wrote(buf.size()), 0);
    EXPECT_EQ(posix_io::Fsync(f.get()), posix_io::IO_OK);

    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    posix_io::UniqueFd r(p[0]), w(p[1]);
    WriteBehind on_pipe(w.get());
    EXPECT_EQ(on_pipe.Wrote(kStep), 0);
    EXPECT_EQ(on_pipe.Wrote(kStep), 0);
}

}  // namespace
