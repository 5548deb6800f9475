/*
 * Adds up the bytes that a writer reports. Once kStep (8 MiB) has built up since the last start,
 * it asks a replaceable call to start that range's write-back; for example, three 3 MiB writes
 * start the range [0, 9 MiB) on the third write. Files that do not support this switch the
 * mechanism off for good.
 */
#include "base/write_behind.h"

#include <fcntl.h>

#include <cerrno>
#include <utility>

namespace {

int StartWriteback(int fd, uint64_t offset, uint64_t length) {
    int r;
    do {
        r = sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                            SYNC_FILE_RANGE_WRITE);
    } while (r != 0 && errno == EINTR);
    return r == 0 ? 0 : -errno;
}

std::function<int(int, uint64_t, uint64_t)>& StartCall() {
    static std::function<int(int, uint64_t, uint64_t)> start = StartWriteback;
    return start;
}

}  // namespace

int WriteBehind::Wrote(uint64_t n) {
    m_end += n;
    if (m_off || m_end - m_started < kStep)
        return 0;
    int rc = StartCall()(m_fd, m_started, m_end - m_started);
    if (rc == -ESPIPE || rc == -EINVAL || rc == -ENOSYS || rc == -EOPNOTSUPP) {
        m_off = true;
        return 0;
    }
    // Other errors leave m_started unchanged, so the next call retries from the same offset.
    if (rc != 0)
        return rc;
    m_started = m_end;
    return 0;
}

void WriteBehind::SetStartForTest(
    std::function<int(int fd, uint64_t offset, uint64_t length)> start) {
    StartCall() = start ? std::move(start) : StartWriteback;
}
