// Starts the write-back of a file's pages while the file is still being written, so that the
// disk works during the writing instead of all at the fsync that makes the file durable. With
// much memory the kernel starts no write-back of its own for a file of a GiB or so, and the
// whole of it then waited for the fsync after the last byte.
//
// Only the start is asked for (SYNC_FILE_RANGE_WRITE), never a wait: a wait reports any
// write-back error of the file to the waiting descriptor and marks it seen, and the fsync
// through another descriptor that later makes the file durable would then miss it. Started
// write-back leaves such an error to that fsync; this class is no durability step itself.
//
// One writer, one thread at a time; not thread-safe.
#pragma once

#include <cstdint>
#include <functional>

class WriteBehind {
  public:
    // Write-back starts for each this many bytes written.
    static constexpr uint64_t kStep = 8u << 20;

    // `fd`: the file being written sequentially, from `offset` on; not owned.
    explicit WriteBehind(int fd, uint64_t offset = 0)
        : m_fd(fd), m_started(offset), m_end(offset) {}

    // `n` more bytes were written after the last ones. Starts the write-back of the bytes
    // written since the last start once they make a step. 0, or -errno when the start failed
    // (the caller treats it as a failed write). A file that cannot have its write-back started
    // (a pipe, a file system without it) is written on without it.
    [[nodiscard]] int Wrote(uint64_t n);

    // Tests only: the call that starts a range's write-back (default: sync_file_range with
    // SYNC_FILE_RANGE_WRITE; returns 0 or -errno). Set while no writer runs; empty restores it.
    static void SetStartForTest(std::function<int(int fd, uint64_t offset, uint64_t length)> start);

  private:
    int m_fd;
    uint64_t m_started;  // write-back was started for the bytes before this offset
    uint64_t m_end;      // end of the bytes written
    bool m_off = false;  // the file does not support it
};
