#include "server/view_tree.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

#include "base/posix_io.h"

using posix_io::RetryEintr;
using posix_io::UniqueFd;

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Turns an openat failure on a symlinked component into -ELOOP (O_NOFOLLOW with O_DIRECTORY
// reports ENOTDIR for a symlink on some kernels).
int OpenDirAt(int parent, const std::string& name) {
    int fd = RetryEintr([&] { return openat(parent, name.c_str(), kDirFlags); });
    if (fd >= 0)
        return fd;
    int err = errno;
    struct stat st;
    if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return -ELOOP;
    return -err;
}

timespec ToTs(int64_t t) {
    return timespec{static_cast<time_t>(t), 0};
}

}  // namespace

int SyncFd(int fd) {
    return posix_io::Fsync(fd) == posix_io::IO_OK ? 0 : -errno;
}

int SetFdMtime(int fd, int64_t mtime) {
    timespec ts[2] = {ToTs(mtime), ToTs(mtime)};
    return futimens(fd, ts) == 0 ? 0 : -errno;
}

ViewTree::~ViewTree() = default;

int ViewTree::Open(const std::string& root) {
    if (mkdir(root.c_str(), 0755) != 0 && errno != EEXIST)
        return -errno;
    int fd = RetryEintr([&] { return open(root.c_str(), kDirFlags); });
    if (fd < 0)
        return -errno;
    m_fd.reset(fd);
    m_root = root;
    return 0;
}

int ViewTree::OpenParent(const std::vector<std::string>& comps, bool create) const {
    UniqueFd cur(RetryEintr([&] { return fcntl(m_fd.get(), F_DUPFD_CLOEXEC, 0); }));
    if (!cur)
        return -errno;
    for (size_t i = 0; i + 1 < comps.size(); ++i) {
        int next = OpenDirAt(cur.get(), comps[i]);
        if (next == -ENOENT && create) {
            if (mkdirat(cur.get(), comps[i].c_str(), 0755) != 0 && errno != EEXIST)
                return -errno;
            next = OpenDirAt(cur.get(), comps[i]);
        }
        if (next < 0)
            return next;
        cur.reset(next);
    }
    return cur.release();
}

int ViewTree::OpenFile(const std::vector<std::string>& comps) const {
    if (comps.empty())
        return -EISDIR;
    int dir_fd = OpenParent(comps, false);
    if (dir_fd < 0)
        return dir_fd;
    UniqueFd dir(dir_fd);
    UniqueFd fd(RetryEintr([&] {
        return openat(dir.get(), comps.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }));
    if (!fd)
        return -errno;
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return -EISDIR;
    return fd.release();
}

int ViewTree::Stat(const std::vector<std::string>& comps, struct stat* st) const {
    if (comps.empty())
        return fstat(m_fd.get(), st) == 0 ? 0 : -errno;
    int dir_fd = OpenParent(comps, false);
    if (dir_fd < 0)
        return dir_fd;
    UniqueFd dir(dir_fd);
    return fstatat(dir.get(), comps.back().c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

namespace {

// Opens the staged file and sets its mtime (when `mtime` >= 0); the descriptor, or -errno.
int OpenStaged(int staging_fd, const std::string& staged_name, int64_t mtime) {
    UniqueFd f(RetryEintr(
        [&] { return openat(staging_fd, staged_name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC); }));
    if (!f)
        return -errno;
    if (mtime >= 0) {
        int rc = SetFdMtime(f.get(), mtime);
        if (rc != 0)
            return rc;
    }
    return f.release();
}

// A replaced file this big has its blocks freed off the caller's thread.
constexpr off_t kReleaseAsideBytes = 64 << 20;

// The file about to be replaced at `name`, held open so that the rename over it only removes
// its name: freeing the blocks of a big file (0.5 s for 1 GiB here, 1.4 s once on a busy disk)
// then happens at the last close, which ReleaseAside moves off the commit's path. Invalid when
// it cannot be opened; the rename then frees the blocks itself, as it always did.
UniqueFd OpenReplaced(int dir_fd, const std::string& name) {
    return UniqueFd(RetryEintr([&] {
        return openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }));
}

// Closes `fd` on a thread of its own; in place when no thread can be started.
void ReleaseAside(UniqueFd fd) {
    if (!fd)
        return;
    try {
        std::thread([held = std::move(fd)]() mutable { held.reset(); }).detach();
    } catch (const std::system_error&) {
        // The lambda that held the descriptor is gone with the failed start: closed here.
    }
}

}  // namespace

int SyncStagedFile(int staging_fd, const std::string& staged_name, int64_t mtime) {
    int fd = OpenStaged(staging_fd, staged_name, mtime);
    if (fd < 0)
        return fd;
    UniqueFd f(fd);
    return SyncFd(f.get());
}

int PrepareStagedFile(int staging_fd, const std::string& staged_name, int64_t mtime,
                      UniqueFd* opened) {
    int fd = OpenStaged(staging_fd, staged_name, mtime);
    if (fd < 0)
        return fd;
    UniqueFd f(fd);
    // The group's fsync then finds the data on its way to the disk.
    (void)sync_file_range(f.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    if (opened != nullptr)
        *opened = std::move(f);
    return 0;
}

int ViewTree::InstallFile(const std::vector<std::string>& comps, int staging_fd,
                          const std::string& staged_name, int64_t mtime) const {
    if (comps.empty())
        return -EISDIR;
    int rc = SyncStagedFile(staging_fd, staged_name, mtime);
    if (rc != 0)
        return rc;
    int dir_fd = PlaceSynced(comps, staging_fd, staged_name);
    if (dir_fd < 0)
        return dir_fd;
    UniqueFd dir(dir_fd);
    return SyncFd(dir.get());
}

int ViewTree::PlaceSynced(const std::vector<std::string>& comps, int staging_fd,
                          const std::string& staged_name) const {
    if (comps.empty())
        return -EISDIR;
    int dir_fd = OpenParent(comps, true);
    if (dir_fd < 0)
        return dir_fd;
    UniqueFd dir(dir_fd);
    struct stat st;
    UniqueFd replaced;
    if (fstatat(dir.get(), comps.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode))
            return -EISDIR;
        if (S_ISREG(st.st_mode) && st.st_size >= kReleaseAsideBytes)
            replaced = OpenReplaced(dir.get(), comps.back());
    }
    // rename() replaces a symlink itself, never its target.
    if (renameat(staging_fd, staged_name.c_str(), dir.get(), comps.back().c_str()) != 0)
        return -errno;
    ReleaseAside(std::move(replaced));
    return dir.release();
}

int ViewTree::MakeDir(const std::vector<std::string>& comps, int64_t mtime) const {
    if (comps.empty())
        return 0;
    int dir_fd = OpenParent(comps, true);
    if (dir_fd < 0)
        return dir_fd;
    UniqueFd dir(dir_fd);
    if (mkdirat(dir.get(), comps.back().c_str(), 0755) != 0 && errno != EEXIST)
        return -errno;
    int self_fd = OpenDirAt(dir.get(), comps.back());
    if (self_fd < 0)
        return self_fd;
    UniqueFd self(self_fd);
    if (mtime >= 0) {
        int rc = SetFdMtime(self.get(), mtime);
        if (rc != 0)
            return rc;
    }
    return SyncFd(dir.get());
}

int ViewTree::SetMtime(const std::vector<std::string>& comps, int64_t mtime) const {
    if (comps.empty())
        return SetFdMtime(m_fd.get(), mtime);
    int dir_fd = OpenParent(comps, false);
    if (dir_fd < 0)
        return dir_fd;
    UniqueFd dir(dir_fd);
    timespec ts[2] = {ToTs(mtime), ToTs(mtime)};
    if (utimensat(dir.get(), comps.back().c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
        return -errno;
    return 0;
}

int ViewTree::MoveOut(const std::vector<std::string>& comps, int trash_fd,
                      const std::string& trash_name) const {
    if (comps.empty())
        return -EBUSY;
    int dir_fd = OpenParent(comps, false);
    if (dir_fd < 0)
        return dir_fd;
    UniqueFd dir(dir_fd);
    if (renameat(dir.get(), comps.back().c_str(), trash_fd, trash_name.c_str()) != 0)
        return -errno;
    int rc = SyncFd(dir.get());
    return rc != 0 ? rc : SyncFd(trash_fd);
}
