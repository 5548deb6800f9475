/*
 * Pairs a file with a read buffer and a write buffer of equal capacity, both heap-allocated by
 * fd_bio_load and freed by fd_bio_unload or the destructor.
 */
#include "delta/fd_bio.h"

#include <cstdint>

fd_bio_t::~fd_bio_t() {
    fd_bio_unload(this);
}

void fd_bio_load(fd_bio_t* bio, fd_t* fd, size_t capacity) {
    // Loading again frees the earlier buffers first; if the second allocation throws, the first is
    // freed and bio is left empty.
    fd_bio_unload(bio);
    bio->fd = fd;
    bio->r_buffer = new buffer_t(capacity);
    try {
        bio->w_buffer = new buffer_t(capacity);
    } catch (...) {
        fd_bio_unload(bio);
        throw;
    }
}

void fd_bio_unload(fd_bio_t* bio) {
    delete bio->r_buffer;
    delete bio->w_buffer;
    bio->r_buffer = nullptr;
    bio->w_buffer = nullptr;
    bio->fd = nullptr;
}

int fd_bio_read(fd_bio_t* bio, void* buf, size_t n) {
    uint8_t* out = static_cast<uint8_t*>(buf);
    // buffer_read_fd is tried only when the buffered bytes fall short of n; whatever the buffer
    // cannot supply is read straight from the file, and reaching end of file before n bytes counts
    // as failure.
    if (buffer_size(bio->r_buffer) < n && buffer_read_fd(bio->r_buffer, bio->fd) < 0) {
        return -1;
    }
    size_t done = buffer_copy_out(bio->r_buffer, out, n);
    while (done < n) {
        int64_t r = fd_read(bio->fd, out + done, n - done);
        if (r <= 0) {
            return -1;
        }
        done += size_t(r);
    }
    return 0;
}

int fd_bio_write(fd_bio_t* bio, const void* buf, size_t n) {
    if (buffer_left(bio->w_buffer) >= n) {
        buffer_copy_in(bio->w_buffer, buf, n);
        return 0;
    }
    // Buffered bytes go out first to keep the file in order, then buf is written directly without
    // being buffered.
    if (buffer_write_fd(bio->w_buffer, bio->fd) != 0) {
        return -1;
    }
    return fd_write(bio->fd, buf, n) == int64_t(n) ? 0 : -1;
}

int fd_bio_flush(fd_bio_t* bio) {
    return buffer_write_fd(bio->w_buffer, bio->fd);
}
