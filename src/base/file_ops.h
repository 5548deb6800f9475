// File operations layer: the free functions every part of the daemon uses for local files.
//
// Paths are ustring; the OS sees their UTF-8 form. Results are int: 0 success, negative failure,
// with the exceptions named per function. Failures are logged under the component
// "file_op_debug" with the system error (errno); "not found" is an ordinary result and is not
// logged. System calls interrupted by a signal are retried.
//
// Thread rules: the functions keep no state of their own and may be called from any thread.
// Renames are serialised by a process-wide rename lock, moves into the trash by a process-wide
// trash lock; nothing else is locked here.
//
// Symbolic links are not followed by this layer: a link is examined, listed, visited, timed
// and removed as a name of its own. The exceptions: where a caller asks whether a path can be
// used as a directory (FSMKDir, FSMKDirP) a link to a directory counts as one, the source of
// FSCopy is read through a link, and IsMSDOS asks about the volume a link leads to.
#pragma once

#include <dirent.h>

#include <cstdint>

#include "base/local_identity.h"
#include "base/ustring.h"

typedef enum _FILE_TYPE_tag {
    FT_ERR = 0,  // also devices, FIFOs and sockets: nothing the daemon may open as a file
    FT_FILE = 1,
    FT_DIR = 2,
    FT_SLINK = 3,
    FT_HLINK = 4,
    FT_DEV = 5,
    FT_FIFO = 6,
    FT_SOCK = 7,
} FILE_TYPE;

// Status of one path.
typedef struct _FILE_INFO_tag {
    ustring path;  // the path that was examined
    ustring name;  // base name, where a caller fills it (FSStat leaves it alone)
    FILE_TYPE type = FT_ERR;
    uint32_t mtime = 0;  // last write time, seconds since 1970-01-01 UTC
    uint64_t size = 0;   // bytes; 0 for a directory, the link text's length for a link
    bool isExist = false;
    uint32_t uid = 0;  // not used on this platform
    uint32_t gid = 0;
    // The exact identity of what was examined (FSStat fills it); its stamp is 0 otherwise.
    LocalIdentity identity;

    // Equal when isExist, size, mtime, type, path and name are all equal.
    bool operator==(const _FILE_INFO_tag& o) const {
        return isExist == o.isExist && size == o.size && mtime == o.mtime && type == o.type &&
               path == o.path && name == o.name;
    }
    bool operator!=(const _FILE_INFO_tag& o) const { return !(*this == o); }
} FILE_INFO;

// A directory being read. Owns its system handle: closed by FSCloseDir or on destruction.
// Not copyable; one thread at a time.
struct DIR_HANDLE {
    ustring path;           // the directory
    int flag = 0;           // bit 0 (FS_DIR_STAT): fill time and size of each entry
    DIR* handle = nullptr;  // opened by the first FSReadDir

    DIR_HANDLE() = default;
    DIR_HANDLE(const DIR_HANDLE&) = delete;
    DIR_HANDLE& operator=(const DIR_HANDLE&) = delete;
    ~DIR_HANDLE();
};

enum { FS_DIR_STAT = 1 };

struct DIR_ENTRY {
    ustring name;  // the entry's own name
    FILE_TYPE type = FT_ERR;
    uint32_t mtime = 0;
    uint64_t size = 0;
    LocalIdentity identity;  // with FS_DIR_STAT; its stamp is 0 otherwise
};

// Access rights for isFileLocked; may be combined.
enum FS_ACCESS { FS_ACCESS_READ = 1, FS_ACCESS_WRITE = 2, FS_ACCESS_DELETE = 4 };

// Result of FSRename when the name is too long for the file system.
constexpr int FS_ERR_PATH_TOO_LONG = -100;
// Result of FSRemove when the move into the trash failed.
constexpr int FS_ERR_TRASH = -3;

// Whether `path` exists (the link itself for a symbolic link). An empty path does not exist.
// With `do_case_check`, the path's last component must also equal, byte for byte, the name
// the file system keeps in the directory (so a case-insensitive match counts as missing).
// Errors other than "not found" are logged and answer false.
bool IsFileExist(const ustring& path, bool do_case_check);

// Status of `path` into `info` (path, type, mtime, size, isExist; name untouched). A link is
// reported as FT_SLINK with its own time and size. A missing path (or, with the case check,
// one spelled otherwise on disk): isExist = false, 0. A path that cannot be examined (access
// denied to a parent, a link loop, a name too long): logged, -1, never "missing".
[[nodiscard]] int FSStat(const ustring& path, FILE_INFO& info, bool do_case_check);

// Directory reading. FSOpenDir records path and flag only (result 0). FSReadDir: 1 with the
// next entry ("." and ".." included; callers skip them), 0 at the end, -1 on error (the
// directory cannot be opened or read). Entries that vanish between listing and their
// status read (FS_DIR_STAT) are skipped. With FS_DIR_STAT, mtime is filled and size for
// FT_FILE; without it both are 0. FSCloseDir closes the handle and empties the path.
int FSOpenDir(const ustring& path, int flag, DIR_HANDLE& dh);
[[nodiscard]] int FSReadDir(DIR_HANDLE& dh, DIR_ENTRY& entry);
void FSCloseDir(DIR_HANDLE& dh);

// Callback of TraverseDir: returns 0 to go on.
typedef int (*TRAVERSE_CALLBACK)(const ustring& path, void* priv);

// Pre-order walk: `callback` on `dir`, then on every entry below it (child = parent + "/" +
// name). A refused directory is not entered (its walk gives -2) and a refused entry is logged;
// the walk goes on with the siblings. Links are visited, never entered. Result: 0; -2 when
// the callback refuses `dir` itself; -1 when `dir` cannot be listed. A `dir` that is not an
// existing directory gets the callback only (result 0).
[[nodiscard]] int TraverseDir(const ustring& dir, TRAVERSE_CALLBACK callback, void* priv);

// Renames `from` to `to`, replacing an existing target (as rename(2) does). 0;
// FS_ERR_PATH_TOO_LONG (-100) when a name is too long; -1 otherwise. `flag` is unused.
[[nodiscard]] int FSRename(const ustring& from, const ustring& to, int flag = 0);

// Copies the contents of file `from` into `to` (created or truncated, umask permissions) and,
// with `isDelOrigin`, deletes `from` after a complete copy. 0; -1 on an open, read, write,
// close or delete failure, or when `to` is the same file as `from`; -2 when a write makes no
// progress. A failed copy may leave a partial `to`.
[[nodiscard]] int FSCopy(const ustring& from, const ustring& to, bool isDelOrigin);

// Removes `path` (a file, a link or a directory tree; a missing path gives 0). With
// `allowundo` the item is moved into the user's trash ($XDG_DATA_HOME/Trash, by default
// ~/.local/share/Trash: files/<name> plus info/<name>.trashinfo, a free name taken when
// <name> is in use). Where the trash cannot be used (another file system, or its folders
// cannot be made or written) the item is removed permanently instead. Results: 0; -1 for an
// empty path, a failed status read or a failed removal; FS_ERR_TRASH (-3) when the move into
// a usable trash failed.
[[nodiscard]] int FSRemove(const ustring& path, bool allowundo);

// Removes the directory `path` and everything below it, never following links (a link is
// removed, not its target; a `path` that is a link gives -1). Keeps going past entries it
// cannot remove. 0, or -1 when anything could not be removed.
[[nodiscard]] int RemoveDirectoryRecursive(const ustring& path);

// Creates the directory `path` (umask permissions); with `isCreateParent` as FSMKDirP without
// force. An existing directory (or a link to one) counts as success; anything else at the
// path gives -1.
[[nodiscard]] int FSMKDir(const ustring& path, bool isCreateParent);

// Creates `path` and every missing parent, in order from the top. Only "/" separates
// components. An existing directory (or a link to one) is kept. Something else in the way
// gives -1, or with `blForceCreate` is removed and replaced by a directory. -1 for an empty
// path or a failed creation. `end` is unused.
[[nodiscard]] int FSMKDirP(const ustring& path, const char* end, bool blForceCreate);

// Makes a new empty file prefix + "/" + 8 random characters and stores its name in `path`.
// The file is created exclusively (O_CREAT|O_EXCL, umask permissions): a name already taken,
// by a file or a link, is never opened; another name is drawn instead. 0 or -1.
[[nodiscard]] int FSMktemp(const ustring& prefix, ustring& path);

// A fresh name prefix + "/" + 8 random characters in `path`; no file is created. 0 or -1.
[[nodiscard]] int FSCreateTempPath(const ustring& prefix, ustring& path);

// Sets the last write time of `path` (a link itself, not its target) to `mtime`; the access
// time is left as it is (`atime` is unused). 0 or -1.
[[nodiscard]] int FSUTime(const ustring& path, uint32_t atime, uint32_t mtime);

// 1 when `path` cannot be opened for `access` (FS_ACCESS_* bits) because access is denied
// (EACCES, EPERM, EROFS for writing or deleting) or because another open holds a conflicting
// record lock (OFD or POSIX); 0 otherwise, including a missing path. Delete access asks for
// write access to the parent directory. Links are not followed (a link counts as unlocked).
[[nodiscard]] int isFileLocked(const ustring& path, int access);

// Whether `path` (absolute) lies on a FAT-family file system (msdos, vfat, exfat), whose
// times have 2-second steps. A relative path or a failed volume query answers false (logged).
bool IsMSDOS(const ustring& path);

// Whether `folder_path` can be a sync folder: an existing directory that is not a link.
// Refusals are logged under "default_component".
bool IsValidSyncFolder(const ustring& folder_path);

// Ownership is not synced on this platform: does nothing, 0.
[[nodiscard]] int FSChown(const ustring& path, uint32_t uid, uint32_t gid);
