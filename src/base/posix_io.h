// The one seam between our code and the POSIX descriptor calls: retrying on EINTR, owning a
// descriptor, writing everything, waiting for readiness until a deadline, and turning errno
// into a result. Every layer does these things through here, so that each is written once.
//
// Results: the functions that can fail return an IoResult (0 = IO_OK, negative = failure) and
// leave errno as the failing call set it, for the caller's log line. A layer that has result
// codes of its own maps IoResult to them in one helper of that layer.
//
// EINTR: every call here that can fail with EINTR is restarted, and a wait restarts with the
// time that is left, never the whole timeout again. close() is the exception: Linux has
// released the descriptor even when close reports EINTR, so it is never retried.
//
// All functions are thread-safe (no shared state); a UniqueFd belongs to one thread at a time.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace posix_io {

enum IoResult : int {
    IO_OK = 0,
    IO_TIMEOUT = -1,        // the deadline passed before the descriptor was ready (ETIMEDOUT)
    IO_CLOSED = -2,         // the other end is gone: EPIPE, ECONNRESET, or end of data where
                            // more was needed
    IO_AGAIN = -3,          // EAGAIN / EWOULDBLOCK on a non-blocking descriptor
    IO_NO_SPACE = -4,       // ENOSPC, EDQUOT
    IO_NOT_FOUND = -5,      // ENOENT, ENOTDIR
    IO_DENIED = -6,         // EACCES, EPERM, EROFS
    IO_BAD_FD = -7,         // EBADF, or poll reported the descriptor as not open (POLLNVAL)
    IO_NAME_TOO_LONG = -8,  // ENAMETOOLONG
    IO_ERROR = -9,          // anything else; errno tells what
};

// The one errno -> IoResult mapping (0 gives IO_OK).
[[nodiscard]] IoResult IoResultFromErrno(int err);

// Calls `call` (a system call wrapper returning -1 and setting errno on failure, such as a
// lambda around open, read, fsync, accept4) again while it fails with EINTR. Returns its last
// result, with errno as that call left it. Do not wrap close() (see above).
template <class F>
[[nodiscard]] auto RetryEintr(F call) -> decltype(call()) {
    decltype(call()) r;
    do {
        r = call();
    } while (r == -1 && errno == EINTR);
    return r;
}

// A point on the monotonic clock (a change of the wall clock neither shortens nor stretches a
// wait), or "never".
class Deadline {
  public:
    // No limit: waits until the descriptor is ready.
    static Deadline Never() { return Deadline(-1); }
    // `ms` milliseconds from now; 0 or less is already due (one non-blocking look).
    static Deadline In(int64_t ms);
    // Monotonic milliseconds, the clock of every deadline.
    static int64_t NowMs();

    bool IsNever() const { return at_ms_ < 0; }
    bool Expired() const { return !IsNever() && NowMs() >= at_ms_; }
    // Milliseconds left as a poll() timeout: -1 for never, 0 when due, else the time left
    // (capped at INT_MAX).
    int PollMs() const;

  private:
    explicit Deadline(int64_t at_ms) : at_ms_(at_ms) {}
    int64_t at_ms_;
};

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT, ...) or the deadline passes.
// IO_OK when poll reported any of `events` or POLLERR / POLLHUP (the following read or write
// tells what happened); the reported events go to `*revents` when it is given.
// IO_TIMEOUT when the deadline passed first (a due deadline still gets one look);
// IO_BAD_FD when the descriptor is not open (POLLNVAL); else the mapping of poll's errno.
// EINTR restarts the wait with the time left.
[[nodiscard]] IoResult WaitReady(int fd, short events, Deadline deadline, short* revents = nullptr);

// Writes all `len` bytes of `data` to `fd`, restarting after EINTR and short writes. On a
// socket it sends with MSG_NOSIGNAL (a gone peer is IO_CLOSED, never SIGPIPE). On a
// non-blocking descriptor EAGAIN waits for POLLOUT until `deadline`.
// IO_OK when everything was written. On failure some prefix may have been written;
// `*written` (when given) says how much, in both cases. IO_TIMEOUT when the deadline passed,
// IO_CLOSED for EPIPE / ECONNRESET / a write of 0 bytes, else the mapping of errno.
[[nodiscard]] IoResult WriteAll(int fd, const void* data, size_t len,
                                Deadline deadline = Deadline::Never(), size_t* written = nullptr);

// Reads into `buf` until `len` bytes arrived or the end of the data, restarting after EINTR
// and short reads; on a non-blocking descriptor EAGAIN waits for POLLIN until `deadline`.
// Returns the number of bytes read (less than `len` only at the end of the data), or a
// negative IoResult (IO_TIMEOUT, else the mapping of errno; bytes read before the failure are
// in `buf` but not reported).
[[nodiscard]] ssize_t ReadFull(int fd, void* buf, size_t len,
                               Deadline deadline = Deadline::Never());

// fsync with EINTR retried. IO_OK, or the mapping of errno.
[[nodiscard]] IoResult Fsync(int fd);

// Owns one descriptor and closes it when it goes. Move-only: exactly one owner at a time.
class UniqueFd {
  public:
    UniqueFd() = default;
    // Takes ownership of `fd` (-1: owns nothing).
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    // Gives the descriptor up without closing it; this value then owns nothing.
    [[nodiscard]] int release();
    // Closes the owned descriptor (if any) and takes `fd`. A failed close is not reported;
    // use close() where its result matters.
    void reset(int fd = -1);
    // Closes the owned descriptor now. IO_OK (also when nothing was owned), or the mapping of
    // close's errno (the descriptor is released either way; EINTR is not retried).
    IoResult close();

  private:
    int fd_ = -1;
};

}  // namespace posix_io
