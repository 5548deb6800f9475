// Buffered reader and writer over a raw handle (see fd.h). The handle stays its owner's; the
// rings belong to the fd_bio_t. Load on an open handle, use, flush (writers), unload, then
// close the handle. One thread at a time.
#pragma once

#include <cstddef>

#include "delta/buffer.h"
#include "delta/fd.h"

struct fd_bio_t {
    fd_t* fd = nullptr;
    buffer_t* w_buffer = nullptr;
    buffer_t* r_buffer = nullptr;

    fd_bio_t() = default;
    ~fd_bio_t();  // frees the rings like fd_bio_unload (without writing anything out)
    fd_bio_t(const fd_bio_t&) = delete;
    fd_bio_t& operator=(const fd_bio_t&) = delete;
};

// Shares `fd` and creates a read ring and a write ring of `capacity` bytes each.
// Throws std::bad_alloc when the rings cannot be allocated.
void fd_bio_load(fd_bio_t* bio, fd_t* fd, size_t capacity);
// Frees both rings; held write bytes are dropped (flush first).
void fd_bio_unload(fd_bio_t* bio);
// Delivers exactly `n` bytes: 0, or -1 on a read failure or when the file ends first.
[[nodiscard]] int fd_bio_read(fd_bio_t* bio, void* buf, size_t n);
// Queues `n` bytes for writing (writing through when they do not fit); 0 or -1.
[[nodiscard]] int fd_bio_write(fd_bio_t* bio, const void* buf, size_t n);
// Writes out what the write ring holds; 0 or -1.
[[nodiscard]] int fd_bio_flush(fd_bio_t* bio);
