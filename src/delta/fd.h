// Raw file handles of the delta engine's I/O layer.
//
// Every operation returns 0 (or a byte count) on success and -1 on failure, after writing one
// line "xio (<line>): <call>: Error Code <errno>" to standard error; nothing is retried except
// interrupted system calls. No locks: a handle is used by one thread at a time, except that
// an fd_aio_t writer may write to it while the owner computes (see fd_aio.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/ustring.h"

struct fd_t {
    int handle = -1;  // -1 while closed; destroying an fd_t does not close it (fd_close does)
};

// Opens an existing file for reading, with a sequential-access hint.
[[nodiscard]] int fd_open_read(const ustring& path, fd_t* fd);
// Creates `path` for writing, replacing any existing file. Writes go out in order from the
// start, each at the end of what was written before (the handle has a single writer).
[[nodiscard]] int fd_open_write(const ustring& path, fd_t* fd);
// One read of up to `n` bytes; returns the count, 0 at end of file, -1 on failure.
[[nodiscard]] int64_t fd_read(fd_t* fd, void* buf, size_t n);
// Writes all `n` bytes at the end of the file; returns `n`, or -1 on failure.
[[nodiscard]] int64_t fd_write(fd_t* fd, const void* buf, size_t n);
// Sets the read position to `offset` bytes from the start.
[[nodiscard]] int fd_seek(fd_t* fd, uint64_t offset);
// Stores the file's size into *size.
[[nodiscard]] int fd_stat(fd_t* fd, uint64_t* size);
// Flushes the file to its device; fails on a closed handle.
[[nodiscard]] int fd_sync(fd_t* fd);
// Closes the handle if open and marks it closed.
void fd_close(fd_t* fd);
bool fd_is_open(const fd_t* fd);
