// Single-slot asynchronous writer: fd_aio_write starts appending a caller-owned block to a
// file and returns at once; fd_aio_wait blocks until that write is done. A writer thread,
// started with the first large write and joined by the destructor, does the system calls, so
// the caller's next computation overlaps the disk output. A block of at most
// kAioInlineWrite bytes is written by the caller at once: handing it to a thread costs more
// than the write (a small file's whole pass would otherwise start a thread per output).
//
// Rules: at most one write in flight per writer; the bytes must stay unchanged and the handle
// open until fd_aio_wait returns. The owner's thread alone calls fd_aio_write/fd_aio_wait.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "delta/fd.h"

// Largest block that fd_aio_write writes on the caller's thread.
constexpr size_t kAioInlineWrite = 64 * 1024;

struct fd_aio_t {
    fd_aio_t() = default;
    ~fd_aio_t();  // waits for a write in flight, then stops the writer thread
    fd_aio_t(const fd_aio_t&) = delete;
    fd_aio_t& operator=(const fd_aio_t&) = delete;

    // The write in flight and its outcome; guarded by `mutex`.
    std::mutex mutex;
    std::condition_variable event;
    std::thread thread;
    int file = -1;
    const uint8_t* data = nullptr;
    size_t length = 0;
    bool in_flight = false;  // a write was started and not yet waited for
    bool running = false;    // the writer thread is working on it
    bool quit = false;
    int64_t result = 0;
    int error = 0;
};

// Starts appending `n` bytes of `buf` to `fd`. 0 when the write is under way (or done);
// -1 with a line on standard error when it cannot start (a write already in flight, a closed
// handle, no thread).
[[nodiscard]] int fd_aio_write(fd_aio_t* aio, fd_t* fd, const void* buf, size_t n);
// Waits for the write in flight; returns the bytes written (0 when none was in flight), or -1
// with a line on standard error when the write failed.
[[nodiscard]] int64_t fd_aio_wait(fd_aio_t* aio);
