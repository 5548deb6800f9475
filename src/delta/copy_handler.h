// Consumer that copies the stream into a file, created new (replacing any file of that name).
// Writes go out asynchronously, straight from the reader's buffer.
#pragma once

#include "base/ustring.h"
#include "delta/fd.h"
#include "delta/fd_aio.h"
#include "delta/file_handler.h"

class CopyHandler : public FileHandler {
  public:
    explicit CopyHandler(const ustring& path) : file(path) {}
    ~CopyHandler() override;

    [[nodiscard]] int begin() override;  // creates the file; -1 when it cannot
    [[nodiscard]] int update(const uint8_t* data, size_t n) override;
    [[nodiscard]] int wait() override;  // -1 when the write failed or came up short
    [[nodiscard]] int end() override;   // waits, closes; -1 when the last write failed

    // Appends `length` bytes of `src` at `offset` inside the kernel, without passing them
    // through user memory; call only between a wait and the next update. Returns the bytes
    // copied (fewer when `src` ends first), or -1 with errno set. errno EXDEV, EINVAL,
    // ENOSYS or EOPNOTSUPP with nothing copied mean "not supported here": use update instead.
    [[nodiscard]] int64_t copyRange(fd_t* src, uint64_t offset, uint64_t length);

  private:
    ustring file;
    fd_t fd;
    fd_aio_t aio;
    size_t pending = 0;  // bytes of the write in flight
};
