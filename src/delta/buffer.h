// Ring buffer of the delta engine's I/O layer: `capacity` bytes holding `size` bytes from
// `head`, wrapping at the end of the storage. No locks; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "delta/fd.h"

struct buffer_t {
    // Allocates the storage at once (capacity 0 means 8192). Throws std::bad_alloc, after a
    // line on standard error, when it cannot.
    explicit buffer_t(size_t capacity = 0);
    ~buffer_t();
    buffer_t(const buffer_t&) = delete;
    buffer_t& operator=(const buffer_t&) = delete;

    uint8_t* data;
    size_t capacity;
    size_t size;
    size_t head;
};

size_t buffer_size(const buffer_t* b);
size_t buffer_left(const buffer_t* b);
bool buffer_is_full(const buffer_t* b);
void buffer_clear(buffer_t* b);
// Grows an empty ring to `capacity` (its content is dropped). 0 when done or when the ring is
// already at least that large; -1 (ring unchanged) when it holds bytes. May throw bad_alloc.
[[nodiscard]] int buffer_resize(buffer_t* b, size_t capacity);
// Appends as many of the `n` bytes as fit; returns how many were taken.
size_t buffer_copy_in(buffer_t* b, const void* src, size_t n);
// Takes up to `n` bytes from the head into `dst`; returns how many were given.
size_t buffer_copy_out(buffer_t* b, void* dst, size_t n);
// Fills free space with one read from `fd`: the count read (0 at end of file or when full),
// or -1 on a read failure.
[[nodiscard]] int64_t buffer_read_fd(buffer_t* b, fd_t* fd);
// Writes all held bytes to `fd` and empties the ring; 0 or -1 (the ring keeps its bytes).
[[nodiscard]] int buffer_write_fd(buffer_t* b, fd_t* fd);
