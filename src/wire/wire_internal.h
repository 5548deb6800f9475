// Helpers shared by the wire sources only; not part of the layer's interface.
#pragma once

#include <time.h>

#include <cstdint>

#include "base/ustring.h"

namespace wire_internal {

// Log components of the wire layer.
extern const ustring kChannelLog;  // "channel_debug"
extern const ustring kStreamLog;   // "stream"
extern const ustring kProtoLog;    // "proto_common_debug"
extern const ustring kIpcLog;      // "ipc"

// Monotonic clock in milliseconds; the inactivity limits count with it so that a change of
// the wall clock neither shortens nor stretches a wait.
[[nodiscard]] inline int64_t NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Keys whose values are secrets and never reach the log in the clear (the same keys that
// PObject::toString masks): "session", "password", "proxy_password".
bool IsSecretKey(const ustring& key);

// Text of an errno value (thread-safe).
const char* ErrnoText(int err, char* buf, size_t len);

}  // namespace wire_internal
