#include "wire/wire_internal.h"

#include <string.h>

namespace wire_internal {

const ustring kChannelLog("channel_debug");
const ustring kStreamLog("stream");
const ustring kProtoLog("proto_common_debug");
const ustring kIpcLog("ipc");

bool IsSecretKey(const ustring& key) {
    return key == "session" || key == "password" || key == "proxy_password";
}

const char* ErrnoText(int err, char* buf, size_t len) {
    // GNU strerror_r returns the text, which may or may not live in `buf`.
    return strerror_r(err, buf, len);
}

}  // namespace wire_internal
