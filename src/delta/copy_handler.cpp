/*
 * Writes the stream into a file with one asynchronous write per update: wait collects that write
 * and checks its length, and end waits for a pending write and closes. copyRange adds bytes with
 * copy_file_range, appending at the file's own offset.
 */
#include "delta/copy_handler.h"

#include <unistd.h>

#include <cerrno>

#include "base/posix_io.h"

CopyHandler::~CopyHandler() {
    // A destroyed handler only has to let an in-flight write finish; its result belongs to
    // end(), which was not called or has reported it already.
    (void)fd_aio_wait(&aio);
    fd_close(&fd);
}

int CopyHandler::begin() {
    return fd_open_write(file, &fd);
}

int CopyHandler::update(const uint8_t* data, size_t n) {
    if (fd_aio_write(&aio, &fd, data, n) != 0) {
        return -1;
    }
    // Kept so that wait can treat a short write as a failure.
    pending = n;
    return 0;
}

int CopyHandler::wait() {
    int64_t r = fd_aio_wait(&aio);
    size_t expected = pending;
    pending = 0;
    return r == int64_t(expected) ? 0 : -1;
}

int CopyHandler::end() {
    int rc = pending > 0 ? wait() : 0;
    fd_close(&fd);
    return rc;
}

int64_t CopyHandler::copyRange(fd_t* src, uint64_t offset, uint64_t length) {
    if (offset > uint64_t(INT64_MAX) || length > uint64_t(INT64_MAX) - offset) {
        errno = EINVAL;
        return -1;
    }
    loff_t in_offset = loff_t(offset);
    uint64_t done = 0;
    while (done < length) {
        ssize_t r = posix_io::RetryEintr([&] {
            return ::copy_file_range(src->handle, &in_offset, fd.handle, nullptr,
                                     size_t(length - done), 0);
        });
        if (r < 0) {
            // Bytes already copied are returned, so a later failure shows up as a short count.
            return done > 0 ? int64_t(done) : -1;
        }
        if (r == 0) {
            break;
        }
        done += uint64_t(r);
    }
    return int64_t(done);
}
