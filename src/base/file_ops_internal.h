// Private helpers shared by the file_ops*.cpp sources; not for use outside this layer.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "base/file_ops.h"
#include "base/posix_io.h"
#include "base/ustring.h"

namespace fsops {

// Log component of the layer.
inline constexpr const char* kLog = "file_op_debug";

// The layer's EINTR retry is the one of posix_io.
using posix_io::RetryEintr;

// The one place where errno becomes a result of this layer: a name too long for the file
// system is FS_ERR_PATH_TOO_LONG, anything else -1.
[[nodiscard]] int ResultFromErrno(int err);

// Whether `err` means "no such path" (a missing component or a file used as a directory).
inline bool IsNotFound(int err) {
    return err == ENOENT || err == ENOTDIR;
}

FILE_TYPE TypeFromMode(mode_t mode);

// Seconds since 1970 clamped into the 32-bit range of the layer.
uint32_t ToSeconds(time_t t);

// The last component of `path`, trailing slashes ignored ("" for "/" or "").
ustring BaseName(const ustring& path);
// Everything before the last component: "." for a bare name, "/" for a top-level entry.
ustring DirName(const ustring& path);

// Opens a directory for listing without following a link at its last component.
// Returns nullptr with errno set on failure.
DIR* OpenDirNoFollow(const ustring& path);

// Creates `path` and its missing parents with `mode` (before the umask); see FSMKDirP.
[[nodiscard]] int MakeDirs(const ustring& path, mode_t mode, bool force);

// Moves `path` into the user's trash. 0 moved; 1 the trash cannot be used
// here (caller removes permanently); FS_ERR_TRASH when the move itself failed.
[[nodiscard]] int MoveToTrash(const ustring& path);

}  // namespace fsops
