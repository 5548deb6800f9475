/*
 * Tests the POSIX I/O helpers: how errno values map to IoResult, how UniqueFd owns a descriptor,
 * how WaitReady reports readiness and deadlines, and how the WriteAll and ReadFull loops behave.
 * Each test takes its descriptors from a pipe or socket pair held in UniqueFd values, so they
 * close when the test ends. The signal tests install a counting SIGUSR1 handler through
 * SignalGuard and signal a worker thread that is blocked in a helper. They check that the helper
 * keeps waiting instead of returning early, and that a Deadline counts from its creation rather
 * than restarting after each interruption.
 */
#include "base/posix_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/wait.h"

using namespace posix_io;

namespace {

// A pipe whose ends close with the test.
struct Pipe {
    // r is the read end and w the write end; reset hands each UniqueFd one of the two descriptors
    // that pipe2 returns.
    UniqueFd r, w;
    Pipe() {
        int fds[2];
        // O_CLOEXEC keeps both ends from being inherited across exec by any process the test
        // starts.
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        r.reset(fds[0]);
        w.reset(fds[1]);
    }
};

// F_GETFD fails with EBADF on a descriptor number that is not open, so -1 reads as closed.
bool IsOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// Counts deliveries of SIGUSR1. The handler is installed without SA_RESTART, so a blocked
// system call in the signalled thread fails with EINTR (or returns short) instead of resuming.
std::atomic<int> g_signals{0};

void CountSignal(int) {
    // The counter is atomic because the handler runs in the signalled worker thread while the test
    // thread polls the count.
    g_signals.fetch_add(1);
}

// While a SignalGuard lives, SIGUSR1 is handled by CountSignal; the previous action is saved in
// old_ and put back on destruction.
class SignalGuard {
  public:
    SignalGuard() {
        struct sigaction sa {};
        sa.sa_handler = CountSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(SIGUSR1, &sa, &old_);
        // The counter is reset only after the handler is in place, so each test counts only its
        // own deliveries.
        g_signals = 0;
    }
    // Restoring the saved action means later tests run with whatever SIGUSR1 disposition existed
    // before.
    ~SignalGuard() { sigaction(SIGUSR1, &old_, nullptr); }

  private:
    struct sigaction old_ {};
};

// Signals `target` until `count` signals were handled (bounded: at most ~10 s), so that a
// call blocked in that thread is interrupted at least that often.
void Interrupt(pthread_t target, int count) {
    // WaitUntil runs the lambda every 5 ms. Each run that still sees fewer than count handled
    // signals sends one more. With count 3, at least three runs send a signal before the fourth
    // returns true.
    WaitUntil(
        [&] {
            if (g_signals.load() >= count)
                return true;
            // pthread_kill targets one thread, so the call blocked in that thread is the one
            // interrupted.
            pthread_kill(target, SIGUSR1);
            return false;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(5));
}

// EAGAIN and EWOULDBLOCK may share one value; both rows must give IO_AGAIN. EINTR maps to plain
// IO_ERROR here, so any retrying on EINTR is up to the I/O loops tested below.
TEST(PosixIoTest, ErrnoMapsToOneResult) {
    struct Case {
        int err;
        IoResult want;
    } cases[] = {
        {0, IO_OK},
        {ETIMEDOUT, IO_TIMEOUT},
        {EPIPE, IO_CLOSED},
        {ECONNRESET, IO_CLOSED},
        {EAGAIN, IO_AGAIN},
        {EWOULDBLOCK, IO_AGAIN},
        {ENOSPC, IO_NO_SPACE},
        {EDQUOT, IO_NO_SPACE},
        {ENOENT, IO_NOT_FOUND},
        {ENOTDIR, IO_NOT_FOUND},
        {EACCES, IO_DENIED},
        {EPERM, IO_DENIED},
        {EROFS, IO_DENIED},
        {EBADF, IO_BAD_FD},
        {ENAMETOOLONG, IO_NAME_TOO_LONG},
        {EIO, IO_ERROR},
        {EINTR, IO_ERROR},
    };
    // The streamed errno identifies the failing row.
    for (const Case& c : cases) {
        EXPECT_EQ(IoResultFromErrno(c.err), c.want) << "errno " << c.err;
    }
}

TEST(PosixIoTest, UniqueFdOwnsExactlyOneDescriptor) {
    Pipe p;
    int raw = p.r.get();
    {
        // release hands the raw number to a and empties p.r, so the Pipe destructor will not close
        // it a second time.
        UniqueFd a(p.r.release());
        EXPECT_FALSE(p.r.valid());
        UniqueFd b(std::move(a));
        EXPECT_FALSE(a.valid());
        EXPECT_EQ(b.get(), raw);
        UniqueFd c;
        c = std::move(b);
        EXPECT_TRUE(IsOpen(raw));
        EXPECT_EQ(c.get(), raw);
    }
    // Moves left a and b empty, so only c closed the descriptor, when the block ended.
    EXPECT_FALSE(IsOpen(raw)) << "the last owner closes";

    int w = p.w.get();
    int kept = p.w.release();
    EXPECT_TRUE(IsOpen(w)) << "release gives the descriptor up without closing it";
    UniqueFd again(kept);
    // close returns IO_OK and empties the value; the second close below has nothing to act on.
    EXPECT_EQ(again.close(), IO_OK);
    EXPECT_FALSE(IsOpen(w));
    EXPECT_EQ(again.close(), IO_OK) << "closing an empty value is a no-op";
}

TEST(PosixIoTest, WaitReadyReportsReadinessHangupAndBadDescriptor) {
    Pipe p;
    short rev = 0;
    // A deadline of In(0) is already due, yet an empty pipe is writable at once, so POLLOUT is
    // reported.
    EXPECT_EQ(WaitReady(p.w.get(), POLLOUT, Deadline::In(0), &rev), IO_OK);
    EXPECT_TRUE(rev & POLLOUT);

    ASSERT_EQ(WriteAll(p.w.get(), "x", 1), IO_OK);
    EXPECT_EQ(WaitReady(p.r.get(), POLLIN, Deadline::Never(), &rev), IO_OK);
    EXPECT_TRUE(rev & POLLIN);

    char c;
    ASSERT_EQ(ReadFull(p.r.get(), &c, 1), 1);
    // Closing the only write end makes the read end report POLLHUP even with no data in the pipe.
    p.w.reset();
    EXPECT_EQ(WaitReady(p.r.get(), POLLIN, Deadline::In(5000), &rev), IO_OK)
        << "a hang-up counts as ready: the next read reports the end";
    EXPECT_TRUE(rev & POLLHUP);

    // The number is released before the raw close, so no UniqueFd will close it again.
    int closed = p.r.release();
    ::close(closed);
    EXPECT_EQ(WaitReady(closed, POLLIN, Deadline::In(0)), IO_BAD_FD);
}

TEST(PosixIoTest, WaitReadyTimesOutOnlyAfterTheDeadline) {
    Pipe p;
    Deadline deadline = Deadline::In(150);
    // The timeout also leaves errno at ETIMEDOUT, matching the mapping in the first test.
    EXPECT_EQ(WaitReady(p.r.get(), POLLIN, deadline), IO_TIMEOUT);
    EXPECT_EQ(errno, ETIMEDOUT);
    // The call returned only after the 150 ms deadline had actually passed.
    EXPECT_TRUE(deadline.Expired());
    EXPECT_EQ(WaitReady(p.r.get(), POLLIN, Deadline::In(0)), IO_TIMEOUT)
        << "a due deadline still gets one look";
}

TEST(PosixIoTest, WaitReadyRetriesWhenASignalInterruptsIt) {
    SignalGuard guard;
    Pipe p;
    // 1 marks that WaitReady has not yet returned; it must still hold after three signals.
    std::atomic<int> rc{1};
    // The 30 s deadline is long enough that only the write below can end the wait.
    std::thread waiter([&] { rc = WaitReady(p.r.get(), POLLIN, Deadline::In(30000)); });
    Interrupt(waiter.native_handle(), 3);
    EXPECT_GE(g_signals.load(), 3);
    EXPECT_EQ(rc.load(), 1) << "the interrupted wait went on";
    // One byte makes the pipe readable, which ends the wait with IO_OK.
    ASSERT_EQ(WriteAll(p.w.get(), "x", 1), IO_OK);
    waiter.join();
    EXPECT_EQ(rc.load(), IO_OK);
}

TEST(PosixIoTest, WaitReadyKeepsTheDeadlineAcrossSignals) {
    SignalGuard guard;
    Pipe p;
    std::atomic<bool> done{false};
    IoResult rc = IO_OK;
    // The 300 ms deadline is fixed before the thread starts, so each restart after a signal can
    // only wait for the time that is left.
    Deadline deadline = Deadline::In(300);
    std::thread waiter([&] {
        rc = WaitReady(p.r.get(), POLLIN, deadline);
        done = true;
    });
    // Signals keep coming; a wait that restarted with its whole timeout would never end.
    WaitUntil(
        [&] {
            if (done.load())
                return true;
            pthread_kill(waiter.native_handle(), SIGUSR1);
            return false;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(5));
    // The loop above ends either when the waiter sets done or after 10 s, whichever comes first.
    waiter.join();
    EXPECT_EQ(rc, IO_TIMEOUT);
    EXPECT_TRUE(deadline.Expired());
}

// 1 MiB through a pipe of one page while the writer is interrupted by signals: short writes
// and EINTR are restarted and every byte arrives in order.
TEST(PosixIoTest, WriteAllAndReadFullCarryEverythingThroughASmallPipe) {
    SignalGuard guard;
    Pipe p;
    // F_SETPIPE_SZ is Linux-specific and its result is ignored; if it fails, the pipe stays larger
    // and the transfer is still checked.
    fcntl(p.w.get(), F_SETPIPE_SZ, 4096);
    std::string data(1 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        // The pattern makes neighbouring bytes and successive 4 KiB blocks differ. For example, i
        // = 1 gives 131, and i = 4096 gives 4096*131 + 1, which truncates to 1 because 4096*131 is
        // a multiple of 256.
        data[i] = static_cast<char>(i * 131 + i / 4096);
    }
    std::atomic<bool> done{false};
    IoResult wrc = IO_ERROR;
    size_t written = 0;
    std::thread writer([&] {
        // written receives the number of bytes WriteAll got through, checked against the full size
        // afterwards.
        wrc = WriteAll(p.w.get(), data.data(), data.size(), Deadline::Never(), &written);
        p.w.reset();  // the reader sees the end instead of waiting for bytes that never come
        done = true;
    });
    std::string got(data.size(), '\0');
    size_t have = 0;
    // At up to 1000 bytes per read, 1 MiB takes about 1049 reads, so the 100000 bound only stops a
    // stuck loop.
    for (int i = 0; i < 100000 && have < got.size(); ++i) {
        // Signals are sent only while the writer runs, since its thread handle may no longer be
        // valid after it finishes.
        if (!done.load()) {
            pthread_kill(writer.native_handle(), SIGUSR1);
        }
        ssize_t n =
            ReadFull(p.r.get(), got.data() + have, std::min<size_t>(1000, got.size() - have));
        // ReadFull returns 0 at end of data and a negative value on error; either one before the
        // buffer is full fails the test.
        if (n <= 0) {
            ADD_FAILURE() << "read ended early: " << n;
            break;
        }
        have += static_cast<size_t>(n);
    }
    writer.join();
    EXPECT_EQ(wrc, IO_OK);
    EXPECT_EQ(written, data.size());
    // At least one signal was handled while the transfer ran.
    EXPECT_GT(g_signals.load(), 0);
    EXPECT_TRUE(got == data) << "bytes lost or reordered";
    char c;
    // With the writer's end closed and every byte consumed, ReadFull reports end of data as 0.
    EXPECT_EQ(ReadFull(p.r.get(), &c, 1), 0) << "end of data";
}

TEST(PosixIoTest, ReadFullRetriesWhenASignalInterruptsIt) {
    SignalGuard guard;
    Pipe p;
    char buf[4] = {};
    // -100 marks that ReadFull has not yet returned.
    std::atomic<ssize_t> n{-100};
    std::thread reader([&] { n = ReadFull(p.r.get(), buf, sizeof(buf)); });
    Interrupt(reader.native_handle(), 3);
    EXPECT_EQ(n.load(), -100) << "the interrupted read went on";
    ASSERT_EQ(WriteAll(p.w.get(), "ab", 2), IO_OK);
    // After "ab" arrives, ReadFull still needs two bytes. More signals during this partial read
    // must not make it return 2.
    Interrupt(reader.native_handle(), 6);
    ASSERT_EQ(WriteAll(p.w.get(), "cd", 2), IO_OK);
    reader.join();
    // The full count of 4 comes back only after both writes.
    EXPECT_EQ(n.load(), 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");
}

TEST(PosixIoTest, NonBlockingWritesWaitUntilTheDeadline) {
    Pipe p;
    fcntl(p.w.get(), F_SETPIPE_SZ, 4096);
    // With O_NONBLOCK, a full pipe makes write fail with EAGAIN. WriteAll then waits for
    // writability until the 100 ms deadline.
    fcntl(p.w.get(), F_SETFL, fcntl(p.w.get(), F_GETFL) | O_NONBLOCK);
    std::string data(64 * 1024, 'z');
    size_t written = 0;
    Deadline deadline = Deadline::In(100);
    EXPECT_EQ(WriteAll(p.w.get(), data.data(), data.size(), deadline, &written), IO_TIMEOUT);
    EXPECT_TRUE(deadline.Expired());
    EXPECT_GT(written, 0u) << "the pipe took what fits";
    EXPECT_LT(written, data.size());

    // The pipe holds only written bytes, fewer than got.size(). ReadFull takes them and then waits
    // until the 50 ms deadline.
    fcntl(p.r.get(), F_SETFL, fcntl(p.r.get(), F_GETFL) | O_NONBLOCK);
    std::string got(data.size(), '\0');
    EXPECT_EQ(ReadFull(p.r.get(), got.data(), got.size(), Deadline::In(50)), IO_TIMEOUT)
        << "fewer bytes than asked and the writer is silent";
}

TEST(PosixIoTest, WriteAllToAGoneSocketPeerIsClosedNotSigpipe) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    UniqueFd mine(sv[0]);
    UniqueFd peer(sv[1]);
    // Once the peer end is closed, a write on mine fails with EPIPE.
    peer.reset();
    // Without MSG_NOSIGNAL the default SIGPIPE action would end the test program here.
    EXPECT_EQ(WriteAll(mine.get(), "hello", 5), IO_CLOSED);
    EXPECT_EQ(errno, EPIPE);
}

}  // namespace
