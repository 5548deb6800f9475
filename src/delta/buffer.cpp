/*
 * Implements the ring buffer over one malloc'd block: bytes enter through buffer_copy_in or
 * buffer_read_fd and leave through buffer_copy_out or buffer_write_fd, all working off the shared
 * head and size. Every function that empties the ring puts head back at 0, so the next read can
 * start at the front of the storage.
 */
#include "delta/buffer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

uint8_t* allocate(size_t capacity) {
    void* p = std::malloc(capacity);
    if (p == nullptr) {
        std::fprintf(stderr, "xio (%d): malloc: Error Code %d\n", __LINE__, errno);
        throw std::bad_alloc();
    }
    return static_cast<uint8_t*>(p);
}

}  // namespace

buffer_t::buffer_t(size_t cap) : data(nullptr), capacity(cap == 0 ? 8192 : cap), size(0), head(0) {
    data = allocate(capacity);
}

buffer_t::~buffer_t() {
    std::free(data);
}

size_t buffer_size(const buffer_t* b) {
    return b->size;
}

size_t buffer_left(const buffer_t* b) {
    return b->capacity - b->size;
}

bool buffer_is_full(const buffer_t* b) {
    return b->size == b->capacity;
}

void buffer_clear(buffer_t* b) {
    b->size = 0;
    b->head = 0;
}

int buffer_resize(buffer_t* b, size_t capacity) {
    // Only growth is done; asking for the same or a smaller capacity is a successful no-op that
    // keeps the content.
    if (capacity <= b->capacity) {
        return 0;
    }
    if (b->size > 0) {
        return -1;
    }
    uint8_t* fresh = allocate(capacity);
    std::free(b->data);
    b->data = fresh;
    b->capacity = capacity;
    buffer_clear(b);
    return 0;
}

size_t buffer_copy_in(buffer_t* b, const void* src, size_t n) {
    size_t take = n < buffer_left(b) ? n : buffer_left(b);
    size_t tail = (b->head + b->size) % b->capacity;
    // The bytes taken go to the tail up to the end of the storage and the rest go to the front.
    // With capacity 8, head 2 and size 3, the tail is 5, and taking 5 bytes puts 3 at 5..7 and 2
    // at 0..1.
    size_t first = take < b->capacity - tail ? take : b->capacity - tail;
    std::memcpy(b->data + tail, src, first);
    std::memcpy(b->data, static_cast<const uint8_t*>(src) + first, take - first);
    b->size += take;
    return take;
}

size_t buffer_copy_out(buffer_t* b, void* dst, size_t n) {
    size_t give = n < b->size ? n : b->size;
    size_t first = give < b->capacity - b->head ? give : b->capacity - b->head;
    std::memcpy(dst, b->data + b->head, first);
    std::memcpy(static_cast<uint8_t*>(dst) + first, b->data, give - first);
    b->head = (b->head + give) % b->capacity;
    b->size -= give;
    if (b->size == 0) {
        b->head = 0;
    }
    return give;
}

int64_t buffer_read_fd(buffer_t* b, fd_t* fd) {
    if (buffer_is_full(b)) {
        return 0;
    }
    if (b->head + b->size > b->capacity) {
        // Held bytes wrap: the free stretch lies between the tail and the head.
        size_t tail = b->head + b->size - b->capacity;
        int64_t r = fd_read(fd, b->data + tail, b->head - tail);
        if (r > 0) {
            b->size += size_t(r);
        }
        return r;
    }
    // Unwrapped bytes are moved to the front so that all free space is one stretch after them, and
    // a single read can fill it.
    if (b->head > 0) {
        std::memmove(b->data, b->data + b->head, b->size);
        b->head = 0;
    }
    int64_t r = fd_read(fd, b->data + b->size, b->capacity - b->size);
    if (r > 0) {
        b->size += size_t(r);
    }
    return r;
}

int buffer_write_fd(buffer_t* b, fd_t* fd) {
    if (b->size == 0) {
        return 0;
    }
    size_t first = b->size < b->capacity - b->head ? b->size : b->capacity - b->head;
    if (fd_write(fd, b->data + b->head, first) < 0) {
        return -1;
    }
    // The second write is needed only when the held bytes wrap past the end of the storage.
    if (b->size > first && fd_write(fd, b->data, b->size - first) < 0) {
        return -1;
    }
    buffer_clear(b);
    return 0;
}
