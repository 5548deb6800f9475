#include "server/view_tree.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Turns an openat failure on a symlinked component into -ELOOP (O_NOFOLLOW with O_DIRECTORY
// reports ENOTDIR for a symlink on some kernels).
int OpenDirAt(int parent, const std::string& name) {
    int fd;
    do {
        fd = openat(parent, name.c_str(), kDirFlags);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0)
        return fd;
    int err = errno;
    struct stat st;
    if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return -ELOOP;
    return -err;
}

class Fd {
  public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0)
            close(m_fd);
    }
    int get() const { return m_fd; }

  private:
    int m_fd;
};

timespec ToTs(int64_t t) {
    return timespec{static_cast<time_t>(t), 0};
}

}  // namespace

int SyncFd(int fd) {
    int rc;
    do {
        rc = fsync(fd);
    } while (rc < 0 && errno == EINTR);
    return rc == 0 ? 0 : -errno;
}

int SetFdMtime(int fd, int64_t mtime) {
    timespec ts[2] = {ToTs(mtime), ToTs(mtime)};
    return futimens(fd, ts) == 0 ? 0 : -errno;
}

ViewTree::~ViewTree() {
    if (m_fd >= 0)
        close(m_fd);
}

int ViewTree::Open(const std::string& root) {
    if (mkdir(root.c_str(), 0755) != 0 && errno != EEXIST)
        return -errno;
    int fd = open(root.c_str(), kDirFlags);
    if (fd < 0)
        return -errno;
    m_fd = fd;
    m_root = root;
    return 0;
}

int ViewTree::OpenParent(const std::vector<std::string>& comps, bool create) const {
    int cur = dup(m_fd);
    if (cur < 0)
        return -errno;
    for (size_t i = 0; i + 1 < comps.size(); ++i) {
        int next = OpenDirAt(cur, comps[i]);
        if (next == -ENOENT && create) {
            if (mkdirat(cur, comps[i].c_str(), 0755) != 0 && errno != EEXIST) {
                int err = -errno;
                close(cur);
                return err;
            }
            next = OpenDirAt(cur, comps[i]);
        }
        close(cur);
        if (next < 0)
            return next;
        cur = next;
    }
    return cur;
}

int ViewTree::OpenFile(const std::vector<std::string>& comps) const {
    if (comps.empty())
        return -EISDIR;
    Fd dir(OpenParent(comps, false));
    if (dir.get() < 0)
        return dir.get();
    int fd = openat(dir.get(), comps.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -EISDIR;
    }
    return fd;
}

int ViewTree::Stat(const std::vector<std::string>& comps, struct stat* st) const {
    if (comps.empty())
        return fstat(m_fd, st) == 0 ? 0 : -errno;
    Fd dir(OpenParent(comps, false));
    if (dir.get() < 0)
        return dir.get();
    return fstatat(dir.get(), comps.back().c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

int ViewTree::InstallFile(const std::vector<std::string>& comps, int staging_fd,
                          const std::string& staged_name, int64_t mtime) const {
    if (comps.empty())
        return -EISDIR;
    {
        Fd f(openat(staging_fd, staged_name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
        if (f.get() < 0)
            return -errno;
        if (mtime >= 0) {
            int rc = SetFdMtime(f.get(), mtime);
            if (rc != 0)
                return rc;
        }
        int rc = SyncFd(f.get());
        if (rc != 0)
            return rc;
    }
    Fd dir(OpenParent(comps, true));
    if (dir.get() < 0)
        return dir.get();
    struct stat st;
    if (fstatat(dir.get(), comps.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode))
        return -EISDIR;
    // rename() replaces a symlink itself, never its target.
    if (renameat(staging_fd, staged_name.c_str(), dir.get(), comps.back().c_str()) != 0)
        return -errno;
    return SyncFd(dir.get());
}

int ViewTree::MakeDir(const std::vector<std::string>& comps, int64_t mtime) const {
    if (comps.empty())
        return 0;
    Fd dir(OpenParent(comps, true));
    if (dir.get() < 0)
        return dir.get();
    if (mkdirat(dir.get(), comps.back().c_str(), 0755) != 0 && errno != EEXIST)
        return -errno;
    Fd self(OpenDirAt(dir.get(), comps.back()));
    if (self.get() < 0)
        return self.get();
    if (mtime >= 0) {
        int rc = SetFdMtime(self.get(), mtime);
        if (rc != 0)
            return rc;
    }
    return SyncFd(dir.get());
}

int ViewTree::SetMtime(const std::vector<std::string>& comps, int64_t mtime) const {
    if (comps.empty())
        return SetFdMtime(m_fd, mtime);
    Fd dir(OpenParent(comps, false));
    if (dir.get() < 0)
        return dir.get();
    timespec ts[2] = {ToTs(mtime), ToTs(mtime)};
    if (utimensat(dir.get(), comps.back().c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
        return -errno;
    return 0;
}

int ViewTree::MoveOut(const std::vector<std::string>& comps, int trash_fd,
                      const std::string& trash_name) const {
    if (comps.empty())
        return -EBUSY;
    Fd dir(OpenParent(comps, false));
    if (dir.get() < 0)
        return dir.get();
    if (renameat(dir.get(), comps.back().c_str(), trash_fd, trash_name.c_str()) != 0)
        return -errno;
    int rc = SyncFd(dir.get());
    return rc != 0 ? rc : SyncFd(trash_fd);
}
