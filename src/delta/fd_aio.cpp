/*
 * Runs one pending write at a time. A worker thread, started on first need, sleeps on `event`
 * until a write is posted (`running`) or shutdown is asked (`quit`). fd_aio_write claims the
 * single slot by setting in_flight, then either writes small blocks itself or posts the block to
 * the worker. fd_aio_wait sleeps until running drops, frees the slot and reports the stored
 * result. The mutex guards every slot field.
 */
#include "delta/fd_aio.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/posix_io.h"

namespace {

// Writes the whole block at the handle's position, which is the end of what was written.
int64_t writeAll(int file, const uint8_t* p, size_t n, int* error) {
    if (posix_io::WriteAll(file, p, n) != posix_io::IO_OK) {
        *error = errno;
        return -1;
    }
    return int64_t(n);
}

void writerLoop(fd_aio_t* aio) {
    std::unique_lock<std::mutex> lock(aio->mutex);
    for (;;) {
        // Running is tested first, so a posted write is finished before a quit is honoured.
        aio->event.wait(lock, [aio] { return aio->quit || aio->running; });
        if (aio->running) {
            int file = aio->file;
            const uint8_t* p = aio->data;
            size_t n = aio->length;
            // The block's fields were copied while locked; the mutex is released during the system
            // call so the owner's thread is not held on it.
            lock.unlock();
            int error = 0;
            int64_t r = writeAll(file, p, n, &error);
            lock.lock();
            aio->result = r;
            aio->error = error;
            aio->running = false;
            aio->event.notify_all();
        } else {
            return;
        }
    }
}

}  // namespace

fd_aio_t::~fd_aio_t() {
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The thread exists only after a large write, and waiting for running to clear lets a
        // posted write complete before shutdown.
        event.wait(lock, [this] { return !running; });
        quit = true;
        event.notify_all();
    }
    if (thread.joinable()) {
        thread.join();
    }
}

int fd_aio_write(fd_aio_t* aio, fd_t* fd, const void* buf, size_t n) {
    std::unique_lock<std::mutex> lock(aio->mutex);
    if (aio->in_flight || !fd_is_open(fd)) {
        std::fprintf(stderr, "xio (%d): WriteFile: Error Code %d\n", __LINE__,
                     aio->in_flight ? EBUSY : EBADF);
        return -1;
    }
    aio->in_flight = true;
    aio->error = 0;
    // The slot stays claimed, so fd_aio_wait must still be called; it returns 0.
    if (n == 0) {
        aio->result = 0;
        return 0;
    }
    // This leaves in_flight true and running false, so fd_aio_wait returns at once; for example, a
    // 100-byte write stores 100 and the wait yields 100.
    if (n <= kAioInlineWrite) {
        // The writer thread is idle (nothing is in flight), so the handle's position is ours.
        int error = 0;
        aio->result = writeAll(fd->handle, static_cast<const uint8_t*>(buf), n, &error);
        aio->error = error;
        return 0;
    }
    if (!aio->thread.joinable()) {
        try {
            aio->thread = std::thread(writerLoop, aio);
        } catch (const std::system_error& e) {
            // Releasing the slot lets a later write try again.
            aio->in_flight = false;
            std::fprintf(stderr, "xio (%d): WriteFile: Error Code %d\n", __LINE__,
                         e.code().value());
            return -1;
        }
    }
    aio->file = fd->handle;
    aio->data = static_cast<const uint8_t*>(buf);
    aio->length = n;
    aio->running = true;
    aio->event.notify_all();
    return 0;
}

int64_t fd_aio_wait(fd_aio_t* aio) {
    std::unique_lock<std::mutex> lock(aio->mutex);
    if (!aio->in_flight) {
        return 0;
    }
    aio->event.wait(lock, [aio] { return !aio->running; });
    aio->in_flight = false;
    if (aio->result < 0) {
        std::fprintf(stderr, "xio (%d): GetOverlappedResult: Error Code %d\n", __LINE__,
                     aio->error);
        return -1;
    }
    return aio->result;
}
