// Temporary files and names, times, lock tests and the volume checks.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file_ops.h"
#include "base/file_ops_internal.h"
#include "base/logger.h"
#include "base/tmp_name_gen.h"

using namespace fsops;

namespace {

// Draws before giving up when every name is taken: each draw is a fresh 48-bit name, so
// running out means someone is deliberately occupying names.
constexpr int kMaxTempTries = 100;

constexpr unsigned long kExfatMagic = 0x2011BAB0;

}  // namespace

// Only draws a name from TmpNameGen and creates nothing on disk, unlike FSMktemp; `path` is left
// unchanged when the generator returns an empty name.
int FSCreateTempPath(const ustring& prefix, ustring& path) {
    ustring name = TmpNameGen::getInstance().getTmpName(prefix);
    if (name.empty())
        return -1;
    path = name;
    return 0;
}

int FSMktemp(const ustring& prefix, ustring& path) {
    Logger::LogMsg(Logger::L_DEBUG, kLog,
                   "[DEBUG] file-op-win(%d): FSMktemp: prefix [%s], path[%s]\n", __LINE__,
                   prefix.c_str_utf8(), path.c_str_utf8());
    // Each try draws a fresh name. Only EEXIST leads to another draw; an empty name or any other
    // open error ends the loop with -1.
    for (int i = 0; i < kMaxTempTries; ++i) {
        ustring name = TmpNameGen::getInstance().getTmpName(prefix);
        if (name.empty())
            break;
        // Exclusive creation: a file or link planted under the name is never opened.
        int fd = RetryEintr(
            [&] { return open(name.c_str_utf8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); });
        if (fd >= 0) {
            // The descriptor is closed at once, so the caller receives only the name of an empty
            // file that now exists under its own account.
            close(fd);
            path = name;
            return 0;
        }
        if (errno != EEXIST)
            break;
    }
    Logger::LogMsg(Logger::L_ERR, kLog, "[ERROR] file-op-win(%d): FSMktemp failed.\n", __LINE__);
    return -1;
}

// The atime argument is ignored: UTIME_OMIT leaves the access time as it is, and mtime is set in
// whole seconds. With AT_SYMLINK_NOFOLLOW a link gets its own time changed, not its target's.
int FSUTime(const ustring& path, uint32_t /*atime*/, uint32_t mtime) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(mtime);
    times[1].tv_nsec = 0;
    if (RetryEintr([&] { return utimensat(AT_FDCWD, path.c_str_utf8(), times, AT_SYMLINK_NOFOLLOW); }) !=
        0) {
        Logger::LogMsg(Logger::L_ERR, kLog, "[ERROR] file-op-win(%d): FSUTime: error code %d\n",
                       __LINE__, errno);
        return -1;
    }
    return 0;
}

namespace {

// EROFS counts as a refusal only for writing, since a read-only file system still permits reading.
bool IsDenied(int err, bool writing) {
    return err == EACCES || err == EPERM || (writing && err == EROFS);
}

// Whether another open of the file holds a record lock that conflicts with `type`.
bool HasConflictingLock(int fd, short type) {
    // The zeroing leaves l_start and l_len at 0, which with SEEK_SET asks about the whole file.
    // F_OFD_GETLK reports locks of other open file descriptions, and a failing query is taken as
    // no conflict.
    struct flock fl;
    memset(&fl, 0, sizeof(fl));
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0)
        return false;
    return fl.l_type != F_UNLCK;
}

}  // namespace

// Returns 1 when the requested access would be refused or another open holds a conflicting lock,
// else 0. For example, FS_ACCESS_DELETE alone checks the directory, opens the file read-only and
// tests for a write lock.
int isFileLocked(const ustring& path, int access) {
    bool reading = (access & FS_ACCESS_READ) != 0;
    bool writing = (access & FS_ACCESS_WRITE) != 0;
    bool deleting = (access & FS_ACCESS_DELETE) != 0;
    if (deleting) {
        // Removing a name needs write and search access to its directory.
        ustring dir = DirName(path);
        if (faccessat(AT_FDCWD, dir.c_str_utf8(), W_OK | X_OK, AT_EACCESS) != 0 &&
            IsDenied(errno, true)) {
            return 1;
        }
    }
    // Read plus write gives O_RDWR, write alone gives O_WRONLY, and read or delete alone gives
    // O_RDONLY.
    int flags = writing ? (reading ? O_RDWR : O_WRONLY) : O_RDONLY;
    // Non-blocking, so that a FIFO does not wait for a writer; links are not followed.
    int fd = RetryEintr([&] {
        return open(path.c_str_utf8(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    });
    if (fd < 0) {
        // Delete access alone does not need the file's own permissions.
        return (reading || writing) && IsDenied(errno, writing) ? 1 : 0;
    }
    struct stat st;
    // Only regular files are tested for locks. Writing or deleting asks with F_WRLCK, which
    // conflicts with any lock held elsewhere, while plain reading asks with F_RDLCK, which
    // conflicts only with write locks.
    bool locked = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                  HasConflictingLock(fd, writing || deleting ? F_WRLCK : F_RDLCK);
    close(fd);
    return locked ? 1 : 0;
}

// True only for an absolute path whose file system type matches MSDOS_SUPER_MAGIC or kExfatMagic.
// A relative path or a failing statfs is logged and gives false.
bool IsMSDOS(const ustring& path) {
    if (path.empty() || path[0] != '/') {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] file-op-win(%d): IsSupportLargeFile: Invalid path (%s)\n", __LINE__,
                       path.c_str_utf8());
        return false;
    }
    struct statfs sf;
    if (RetryEintr([&] { return statfs(path.c_str_utf8(), &sf); }) != 0) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] file-op-win(%d): GetVolumeInformation: Error code %d\n", __LINE__,
                       errno);
        return false;
    }
    const char* fs = nullptr;
    unsigned long magic = static_cast<unsigned long>(sf.f_type);
    if (magic == MSDOS_SUPER_MAGIC) {
        fs = "vfat";
    } else if (magic == kExfatMagic) {
        fs = "exfat";
    }
    if (fs == nullptr)
        return false;
    Logger::LogMsg(Logger::L_WARNING, kLog,
                   "[WARNING] file-op-win(%d): Detect a non-NTFS platform (%s) for path '%s'.\n",
                   __LINE__, fs, path.c_str_utf8());
    return true;
}

bool IsValidSyncFolder(const ustring& folder_path) {
    const char* kComponent = "default_component";
    struct stat st;
    // lstat rather than stat, so a link to a directory is refused instead of followed.
    if (RetryEintr([&] { return lstat(folder_path.c_str_utf8(), &st); }) != 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] policy(%d): get file attributes fail, error code [%d]\n", __LINE__,
                       errno);
        return false;
    }
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] policy(%d): cannot accept DEVICE ATTRIBE.\n", __LINE__);
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] policy(%d): cannot accept DEVICE REPARSE.\n", __LINE__);
        return false;
    }
    // Only a real directory passes; FIFOs, sockets and regular files fall through to the message
    // with their mode.
    if (S_ISDIR(st.st_mode))
        return true;
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   "[ERROR] policy(%d): cannot accept File Attributes = %d\n", __LINE__,
                   static_cast<int>(st.st_mode));
    return false;
}

// Ownership is never changed here; every call reports success.
int FSChown(const ustring& /*path*/, uint32_t /*uid*/, uint32_t /*gid*/) {
    return 0;
}
