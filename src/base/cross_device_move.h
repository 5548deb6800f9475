// Moving an item to a place on another file system, where rename(2) gives EXDEV (a mount inside
// the synced folder whose items go to the folder's recycle bin).
//
// The copy comes first and is durable before anything of the original goes: every file is
// written, fsynced and compared with the original's status (size, times in nanoseconds, inode)
// after its copy; every directory made is fsynced once its entries are in, and so is the
// target's directory. Only then are the originals removed, each file only while its status is
// still the one that was copied; anything changed or added meanwhile stays where it is. So the
// item is never lost: at every moment each version of each file exists in at least one place.
//
// Regular files, directories and symbolic links are copied (mode bits and modification times
// kept); anything else (a device, a socket, a pipe) fails the move before a byte is written.
#pragma once

#include "base/ustring.h"

namespace fsops {

// Whether `a` and `b` (existing paths, links not followed) lie on the same file system.
// False when either cannot be read.
[[nodiscard]] bool SameFileSystem(const ustring& a, const ustring& b);

enum CrossMoveResult {
    kCrossMoved = 0,       // the copy is complete at `to` and the original is gone
    kCrossNotCopied = -1,  // nothing was removed; whatever was copied has been taken back
    kCrossPartly = -2,     // the copy is complete, but part of the original stayed (changed
                           // while it was copied, or it could not be removed)
};

// Copies `from` (a file, a link or a directory tree) to the new path `to` (which must not
// exist), then removes `from`, as described above. Logged on failure.
[[nodiscard]] CrossMoveResult MoveAcrossFileSystems(const ustring& from, const ustring& to);

}  // namespace fsops
