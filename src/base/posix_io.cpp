/*
 * Implements the descriptor helpers: errno translation, a monotonic deadline, a poll-based wait,
 * full write and read loops, fsync and the owning descriptor. WriteAll and ReadFull try the call
 * first and only on EAGAIN hand over to WaitReady, which turns the shared Deadline into a poll
 * timeout on every pass, so the time left shrinks across restarts. Failures go through
 * IoResultFromErrno, with errno as the failing call left it or as set here for timeout, closed
 * peer and bad descriptor. UniqueFd's reset drops close's result but keeps errno, while close
 * reports it.
 */
#include "base/posix_io.h"

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <climits>

namespace posix_io {

// Several errno values share one result, so a caller that needs the exact cause reads errno, which
// this function leaves untouched. The EWOULDBLOCK label is compiled only when it differs from
// EAGAIN, since two equal case labels would not compile.
IoResult IoResultFromErrno(int err) {
    switch (err) {
        case 0:
            return IO_OK;
        case ETIMEDOUT:
            return IO_TIMEOUT;
        case EPIPE:
        case ECONNRESET:
            return IO_CLOSED;
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
            return IO_AGAIN;
        case ENOSPC:
        case EDQUOT:
            return IO_NO_SPACE;
        case ENOENT:
        case ENOTDIR:
            return IO_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
            return IO_DENIED;
        case EBADF:
            return IO_BAD_FD;
        case ENAMETOOLONG:
            return IO_NAME_TOO_LONG;
        default:
            return IO_ERROR;
    }
}

// Whole seconds become milliseconds and nanoseconds are truncated: tv_sec 5 with tv_nsec 2,999,999
// gives 5002.
int64_t Deadline::NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

Deadline Deadline::In(int64_t ms) {
    // A negative argument is clamped to 0, so the deadline is "now" and the first PollMs returns
    // 0; the result also stays apart from Never's -1.
    return Deadline(NowMs() + (ms > 0 ? ms : 0));
}

int Deadline::PollMs() const {
    if (IsNever()) {
        return -1;
    }
    // Example: a deadline 3,000,000,000 ms away exceeds INT_MAX, so INT_MAX is returned; poll then
    // wakes before the deadline and WaitReady simply waits again.
    int64_t left = at_ms_ - NowMs();
    if (left <= 0) {
        return 0;
    }
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

IoResult WaitReady(int fd, short events, Deadline deadline, short* revents) {
    for (;;) {
        pollfd pfd{fd, events, 0};
        // PollMs is recomputed on every pass, so a restart after EINTR or an early wake-up waits
        // only for the time that is left.
        int n = ::poll(&pfd, 1, deadline.PollMs());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return IoResultFromErrno(errno);
        }
        // Reported events are stored for IO_OK, timeout and POLLNVAL alike, but not when poll
        // itself failed.
        if (revents != nullptr) {
            *revents = pfd.revents;
        }
        if (n == 0) {
            // poll may wake a little early on a coarse clock; only a passed deadline is a
            // timeout.
            if (deadline.PollMs() == 0) {
                errno = ETIMEDOUT;
                return IO_TIMEOUT;
            }
            continue;
        }
        // poll counts POLLNVAL as a ready descriptor, so it must be checked before returning
        // IO_OK; errno is set by hand because poll itself succeeded.
        if (pfd.revents & POLLNVAL) {
            errno = EBADF;
            return IO_BAD_FD;
        }
        return IO_OK;
    }
}

namespace {

// One write attempt: send with MSG_NOSIGNAL on a socket, write on anything else. `is_socket`
// starts unknown (-1) and is learned from the first attempt.
ssize_t WriteOnce(int fd, const char* p, size_t n, int& is_socket) {
    // With is_socket at -1 or 1, send is tried first; ENOTSOCK records 0, so later attempts in the
    // same WriteAll go straight to write. A send failing with any other errno still marks the
    // descriptor as a socket.
    if (is_socket != 0) {
        ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
        if (r >= 0 || errno != ENOTSOCK) {
            is_socket = 1;
            return r;
        }
        is_socket = 0;
    }
    return ::write(fd, p, n);
}

}  // namespace

IoResult WriteAll(int fd, const void* data, size_t len, Deadline deadline, size_t* written) {
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    int is_socket = -1;
    IoResult rc = IO_OK;
    while (done < len) {
        ssize_t r = WriteOnce(fd, p + done, len - done, is_socket);
        if (r > 0) {
            done += static_cast<size_t>(r);
            continue;
        }
        // A zero-byte write while bytes remain would loop forever, so it is taken as a closed
        // peer, with errno set so the caller's log has a cause.
        if (r == 0) {
            errno = EPIPE;
            rc = IO_CLOSED;
            break;
        }
        if (errno == EINTR) {
            continue;
        }
        // The wait uses the one deadline of the whole call, so the total time is bounded, not each
        // attempt.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            rc = WaitReady(fd, POLLOUT, deadline);
            if (rc != IO_OK) {
                break;
            }
            continue;
        }
        rc = IoResultFromErrno(errno);
        break;
    }
    // The count is reported on every exit: 4096 of 10000 bytes followed by EPIPE gives IO_CLOSED
    // with 4096.
    if (written != nullptr) {
        *written = done;
    }
    return rc;
}

ssize_t ReadFull(int fd, void* buf, size_t len, Deadline deadline) {
    char* p = static_cast<char*>(buf);
    size_t done = 0;
    while (done < len) {
        ssize_t r = ::read(fd, p + done, len - done);
        if (r > 0) {
            done += static_cast<size_t>(r);
            continue;
        }
        // End of data ends the loop early; the short count is the result, not an error.
        if (r == 0) {
            break;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            IoResult rc = WaitReady(fd, POLLIN, deadline);
            if (rc != IO_OK) {
                // Returning an IoResult discards `done`; the bytes already read stay in buf.
                return rc;
            }
            continue;
        }
        return IoResultFromErrno(errno);
    }
    return static_cast<ssize_t>(done);
}

IoResult Fsync(int fd) {
    int r = RetryEintr([&] { return ::fsync(fd); });
    return r == 0 ? IO_OK : IoResultFromErrno(errno);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        reset(other.release());
    }
    return *this;
}

int UniqueFd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::reset(int fd) {
    // The fd_ != fd test keeps reset(get()) from closing the descriptor it then keeps; errno is
    // saved and restored so a reset on an error path does not overwrite the errno the caller is
    // about to log.
    if (fd_ >= 0 && fd_ != fd) {
        int saved = errno;
        ::close(fd_);  // result deliberately dropped: see close() for callers that care
        errno = saved;
    }
    fd_ = fd;
}

IoResult UniqueFd::close() {
    if (fd_ < 0) {
        return IO_OK;
    }
    int r = ::close(fd_);
    // fd_ is cleared before the result is checked because the descriptor is released either way,
    // and a second close could hit a number already reused.
    fd_ = -1;
    if (r == 0 || errno == EINTR) {
        return IO_OK;  // with EINTR the descriptor is closed all the same on Linux
    }
    return IoResultFromErrno(errno);
}

}  // namespace posix_io
