/*
 * Maps each fd_t operation onto one POSIX call on the stored descriptor. Open and read are retried
 * on EINTR through RetryEintr, while writes and syncs go through the posix_io helpers. Every
 * failure prints the errno line through XIO_FAIL before returning -1. The handle field is the only
 * state, and fd_close resets it to -1 so that fd_is_open and fd_sync can tell the handle is
 * closed.
 */
#include "delta/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/posix_io.h"

using posix_io::RetryEintr;

// Message texts keep the names the engine's diagnostics have always used.
#define XIO_FAIL(call) std::fprintf(stderr, "xio (%d): " call ": Error Code %d\n", __LINE__, errno)

int fd_open_read(const ustring& path, fd_t* fd) {
    int h = RetryEintr([&] { return ::open(path.c_str_utf8(), O_RDONLY | O_CLOEXEC); });
    if (h < 0) {
        XIO_FAIL("CreateFile");
        return -1;
    }
    ::posix_fadvise(h, 0, 0, POSIX_FADV_SEQUENTIAL);
    fd->handle = h;
    return 0;
}

int fd_open_write(const ustring& path, fd_t* fd) {
    int h = RetryEintr(
        [&] { return ::open(path.c_str_utf8(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); });
    if (h < 0) {
        XIO_FAIL("CreateFile");
        return -1;
    }
    fd->handle = h;
    return 0;
}

int64_t fd_read(fd_t* fd, void* buf, size_t n) {
    ssize_t r = RetryEintr([&] { return ::read(fd->handle, buf, n); });
    if (r < 0) {
        XIO_FAIL("ReadFile");
        return -1;
    }
    return r;
}

int64_t fd_write(fd_t* fd, const void* buf, size_t n) {
    if (posix_io::WriteAll(fd->handle, buf, n) != posix_io::IO_OK) {
        XIO_FAIL("fd_aio_write");
        return -1;
    }
    // WriteAll either writes every byte or reports failure, so success always means exactly n
    // bytes.
    return int64_t(n);
}

int fd_seek(fd_t* fd, uint64_t offset) {
    // The cast to the signed off_t would turn such an offset negative, so it is refused here, with
    // errno set to EINVAL so that the printed code means something.
    if (offset > uint64_t(INT64_MAX)) {
        errno = EINVAL;
        XIO_FAIL("SetFilePointer");
        return -1;
    }
    if (::lseek(fd->handle, off_t(offset), SEEK_SET) < 0) {
        XIO_FAIL("SetFilePointer");
        return -1;
    }
    return 0;
}

int fd_stat(fd_t* fd, uint64_t* size) {
    struct stat st;
    if (::fstat(fd->handle, &st) != 0) {
        XIO_FAIL("GetFileInformationByHandle");
        return -1;
    }
    *size = uint64_t(st.st_size);
    return 0;
}

int fd_sync(fd_t* fd) {
    // A closed handle is reported with EBADF without making the system call.
    if (fd->handle < 0) {
        errno = EBADF;
        XIO_FAIL("FlushFileBuffers");
        return -1;
    }
    if (posix_io::Fsync(fd->handle) != posix_io::IO_OK) {
        XIO_FAIL("FlushFileBuffers");
        return -1;
    }
    return 0;
}

void fd_close(fd_t* fd) {
    if (fd->handle >= 0) {
        ::close(fd->handle);
        // Resetting to -1 makes a second fd_close a no-op and lets fd_is_open see the closed
        // state; the result of close is not checked.
        fd->handle = -1;
    }
}

bool fd_is_open(const fd_t* fd) {
    return fd->handle >= 0;
}
