// Rename, copy, removal and directory creation.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "base/file_ops.h"
#include "base/file_ops_internal.h"
#include "base/logger.h"

using namespace fsops;

namespace {

std::mutex g_rename_lock;

constexpr size_t kCopyBuffer = 33554432;  // 32 MiB

}  // namespace

int FSRename(const ustring& from, const ustring& to, int /*flag*/) {
    std::lock_guard<std::mutex> lock(g_rename_lock);
    if (RetryEintr([&] { return rename(from.c_str_utf8(), to.c_str_utf8()); }) == 0)
        return 0;
    int err = errno;
    Logger::LogMsg(Logger::L_ERR, kLog, "[ERROR] file-op-win(%d): FSRename: error code %d\n",
                   __LINE__, err);
    return ResultFromErrno(err);
}

namespace {

// Opens the copy's destination without truncating it, so that a destination that is the
// source itself is found before any of its content is lost.
int OpenDestination(int src, const ustring& to, posix_io::UniqueFd& dst) {
    dst.reset(RetryEintr(
        [&] { return open(to.c_str_utf8(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666); }));
    int err = errno;
    struct stat ss, ds;
    if (dst && fstat(src, &ss) == 0 && fstat(dst.get(), &ds) == 0) {
        if (ss.st_dev == ds.st_dev && ss.st_ino == ds.st_ino) {
            err = EINVAL;  // copying a file onto itself would empty it
        } else if (RetryEintr([&] { return ftruncate(dst.get(), 0); }) == 0) {
            posix_fadvise(dst.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
            return 0;
        } else {
            err = errno;
        }
    } else if (dst) {
        err = errno;
    }
    Logger::LogMsg(Logger::L_ERR, kLog,
                   "[ERROR] file-op-win(%d): FSCopy: Invalid destination. Error code %d\n",
                   __LINE__, err);
    return -1;
}

// Copies everything from `src` to `dst`: 0, -1 on a read or write error, -2 when a write
// makes no progress.
int CopyContents(int src, int dst) {
    std::unique_ptr<char[]> buf(new (std::nothrow) char[kCopyBuffer]);
    if (!buf) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] file-op-win(%d): FSCopy: Buffer allocated failed\n", __LINE__);
        return -1;
    }
    for (;;) {
        ssize_t got = RetryEintr([&] { return read(src, buf.get(), kCopyBuffer); });
        if (got < 0) {
            Logger::LogMsg(Logger::L_ERR, kLog,
                           "[ERROR] file-op-win(%d): FSCopy: ReadFile failed with error code %d\n",
                           __LINE__, errno);
            return -1;
        }
        if (got == 0)
            return 0;
        posix_io::IoResult w = posix_io::WriteAll(dst, buf.get(), static_cast<size_t>(got));
        if (w == posix_io::IO_CLOSED)
            return -2;  // a write of 0 bytes: no progress
        if (w != posix_io::IO_OK) {
            Logger::LogMsg(Logger::L_ERR, kLog,
                           "[ERROR] file-op-win(%d): FSCopy: WriteFile failed with error code %d\n",
                           __LINE__, errno);
            return -1;
        }
    }
}

}  // namespace

int FSCopy(const ustring& from, const ustring& to, bool isDelOrigin) {
    posix_io::UniqueFd src(
        RetryEintr([&] { return open(from.c_str_utf8(), O_RDONLY | O_CLOEXEC); }));
    if (!src) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] file-op-win(%d): FSCopy: Invalid source (%s). Error code %d\n",
                       __LINE__, from.c_str_utf8(), errno);
        return -1;
    }
    posix_fadvise(src.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    posix_io::UniqueFd dst;
    if (OpenDestination(src.get(), to, dst) != 0)
        return -1;
    int r = CopyContents(src.get(), dst.get());
    // A write error can surface only when the file is closed (network file systems).
    if (dst.close() != posix_io::IO_OK && r == 0) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] file-op-win(%d): FSCopy: WriteFile failed with error code %d\n",
                       __LINE__, errno);
        r = -1;
    }
    if (r == 0 && isDelOrigin && RetryEintr([&] { return unlink(from.c_str_utf8()); }) != 0) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] file-op-win(%d): FSCopy: DeleteFile failed with error code %d\n",
                       __LINE__, errno);
        r = -1;
    }
    return r;
}

int RemoveDirectoryRecursive(const ustring& path) {
    // Listed in full first: removing entries while a listing is open may skip some, and no
    // descriptor stays open while the removal descends.
    std::vector<DIR_ENTRY> children;
    DIR_HANDLE dh;
    FSOpenDir(path, 0, dh);
    DIR_ENTRY e;
    int r;
    while ((r = FSReadDir(dh, e)) == 1) {
        if (e.name != "." && e.name != "..")
            children.push_back(e);
    }
    int err = errno;
    FSCloseDir(dh);
    if (r != 0) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] file-op-win(%d): RemoveDirectoryRecursive: error code %d\n",
                       __LINE__, err);
        return -1;
    }
    int result = 0;
    for (const DIR_ENTRY& c : children) {
        ustring child = path + "/" + c.name;
        if (c.type == FT_DIR) {
            (void)RemoveDirectoryRecursive(child);  // a failure shows in the rmdir below
        } else if (RetryEintr([&] { return unlink(child.c_str_utf8()); }) != 0 &&
                   !IsNotFound(errno)) {
            Logger::LogMsg(Logger::L_ERR, kLog,
                           "[ERROR] file-op-win(%d): DeleteFile: error code %d\n", __LINE__, errno);
            result = -1;
        }
    }
    if (RetryEintr([&] { return rmdir(path.c_str_utf8()); }) != 0) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] file-op-win(%d): RemoveDirectory: error code %d\n", __LINE__,
                       errno);
        return -1;
    }
    return result;
}

namespace {

int RemovePermanently(const ustring& path, const FILE_INFO& info) {
    if (info.type == FT_DIR)
        return RemoveDirectoryRecursive(path);
    // A link is removed as a name of its own; its target stays.
    if (info.type != FT_FILE && info.type != FT_SLINK)
        return -1;
    if (RetryEintr([&] { return unlink(path.c_str_utf8()); }) != 0) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] file-op-win(%d): FSRemove: failed on %s. error code %d\n", __LINE__,
                       path.c_str_utf8(), errno);
        return -1;
    }
    return 0;
}

}  // namespace

int FSRemove(const ustring& path, bool allowundo) {
    if (path.empty())
        return -1;
    FILE_INFO info;
    if (FSStat(path, info, true) != 0)
        return -1;
    if (!info.isExist)
        return 0;
    if (allowundo) {
        int r = MoveToTrash(path);
        if (r <= 0)
            return r;  // moved, or the move failed; 1: the trash cannot be used here
    }
    return RemovePermanently(path, info);
}

namespace {

// Whether `path` is a directory or a link to one; errno is set when it is neither.
bool IsUsableDir(const ustring& path, bool& exists) {
    struct stat st;
    exists = RetryEintr([&] { return lstat(path.c_str_utf8(), &st); }) == 0;
    if (!exists)
        return false;
    if (S_ISLNK(st.st_mode) && RetryEintr([&] { return stat(path.c_str_utf8(), &st); }) != 0) {
        return false;
    }
    return S_ISDIR(st.st_mode);
}

// Makes sure the directory `dir` exists: kept when it is one, created when missing, and with
// `force` something else in its place is removed first. `last` tells the error to report.
int EnsureDir(const ustring& dir, mode_t mode, bool last, bool force) {
    bool exists = false;
    if (IsUsableDir(dir, exists))
        return 0;
    if (exists) {
        if (!force || FSRemove(dir, false) != 0) {
            errno = last ? EEXIST : ENOTDIR;
            Logger::LogMsg(Logger::L_DEBUG, kLog, "[DEBUG] file-op-win(%d): FSMKDirP fail: %s\n",
                           __LINE__, dir.c_str_utf8());
            return -1;
        }
    }
    if (RetryEintr([&] { return mkdir(dir.c_str_utf8(), mode); }) != 0) {
        int err = errno;
        if (err == EEXIST && IsUsableDir(dir, exists))
            return 0;  // made meanwhile by another
        Logger::LogMsg(Logger::L_DEBUG, kLog, "[DEBUG] file-op-win(%d): FSMKDirP fail: %s\n",
                       __LINE__, dir.c_str_utf8());
        errno = err;
        return -1;
    }
    Logger::LogMsg(Logger::L_DEBUG, kLog, "[DEBUG] file-op-win(%d): FSMKDirP: %s\n", __LINE__,
                   dir.c_str_utf8());
    return 0;
}

}  // namespace

int fsops::MakeDirs(const ustring& path, mode_t mode, bool force) {
    if (path.empty())
        return -1;
    // Every prefix that ends at a separator, then the whole path. The empty prefix of an
    // absolute path is the root and is skipped, as are the empty ones of doubled slashes.
    for (size_t pos = path.find('/'); pos != ustring::npos; pos = path.find('/', pos + 1)) {
        if (pos == 0 || path[pos - 1] == '/')
            continue;
        if (EnsureDir(path.substr(0, pos), mode, false, force) != 0)
            return -1;
    }
    return EnsureDir(path, mode, true, force);
}

int FSMKDirP(const ustring& path, const char* /*end*/, bool blForceCreate) {
    return MakeDirs(path, 0777, blForceCreate);
}

int FSMKDir(const ustring& path, bool isCreateParent) {
    if (isCreateParent)
        return FSMKDirP(path, nullptr, false);
    if (RetryEintr([&] { return mkdir(path.c_str_utf8(), 0777); }) == 0)
        return 0;
    int err = errno;
    bool exists = false;
    if (err == EEXIST && IsUsableDir(path, exists))
        return 0;
    Logger::LogMsg(Logger::L_ERR, kLog, "[ERROR] file-op-win(%d): FSMKDirP: error code %d\n",
                   __LINE__, err);
    return -1;
}
