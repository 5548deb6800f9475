// The consumer side of a FileReader pass: every consumer gets begin, then update/wait pairs
// with the bytes of the stream in order, then end.
//
// Each call returns 0 or -1. `update` may start one asynchronous write of its own output and
// must not keep the caller's bytes after `wait` returns; the reader never calls `update` twice
// without a `wait` in between and keeps the bytes unchanged until that `wait`. `end` is called
// once after `begin`, also after failures, and releases everything (closing output files).
// A consumer is used by the reader's thread only.
#pragma once

#include <cstddef>
#include <cstdint>

class FileHandler {
  public:
    virtual ~FileHandler() = default;
    [[nodiscard]] virtual int begin() = 0;
    [[nodiscard]] virtual int update(const uint8_t* data, size_t n) = 0;
    [[nodiscard]] virtual int wait() = 0;
    [[nodiscard]] virtual int end() = 0;
};
