/*
 * Moves a tree across file systems by copying first and removing originals only after the copy is
 * durable. CopyTree walks the source in pre-order, copying files (CopyFile), links (CopyLink) and
 * directories. It records each made entry in a Copied list that stores the original's status. If
 * any step fails, TakeBack removes the recorded copies in reverse. MoveAcrossFileSystems then
 * walks the same list in reverse, removing originals whose status still matches (SameVersion).
 */
#include "base/cross_device_move.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/logger.h"
#include "base/posix_io.h"

namespace {

const char* const kLog = "file_op_debug";
// Copy buffer of 1 MiB, allocated once per file.
constexpr size_t kBuffer = 1 << 20;
// Symbolic links longer than this are refused (the system's own limit is 4095).
constexpr size_t kMaxLink = 4096;

// One copied entry, in the order it was made (a directory before its entries).
struct Copied {
    std::string from;
    std::string to;
    bool is_dir;
    // Compared again at removal time, so a file changed after its copy is kept.
    struct stat st;  // the original's status the copy was made from
};

bool SameVersion(const struct stat& a, const struct stat& b) {
    // ctime is included, so a change of mode, owner or link count since the copy also counts as a
    // new version.
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec &&
           (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

void Fail(const char* what, const std::string& path, int err) {
    Logger::LogMsg(Logger::L_ERR, kLog,
                   "[ERROR] file-op(%d): moving across file systems: %s '%s' failed (%d)\n",
                   __LINE__, what, path.c_str(), err);
}

bool SyncPath(const std::string& path, int flags) {
    posix_io::UniqueFd fd(
        posix_io::RetryEintr([&] { return open(path.c_str(), flags | O_RDONLY | O_CLOEXEC); }));
    // Opening O_RDONLY works for directories here because callers add O_DIRECTORY, so a
    // directory's entries are flushed too.
    if (!fd || fsync(fd.get()) != 0) {
        Fail("syncing", path, errno);
        return false;
    }
    return true;
}

bool CopyFile(const std::string& from, const std::string& to, const struct stat& st) {
    posix_io::UniqueFd in(posix_io::RetryEintr(
        [&] { return open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); }));
    if (!in) {
        Fail("opening", from, errno);
        return false;
    }
    posix_io::UniqueFd out(posix_io::RetryEintr([&] {
        // O_EXCL makes an existing target fail instead of being overwritten, so TakeBack only ever
        // removes files this move created.
        return open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                    st.st_mode & 07777);
    }));
    if (!out) {
        Fail("creating", to, errno);
        return false;
    }
    std::vector<char> buf(kBuffer);
    for (;;) {
        const ssize_t n =
            posix_io::RetryEintr([&] { return read(in.get(), buf.data(), buf.size()); });
        if (n < 0) {
            Fail("reading", from, errno);
            return false;
        }
        if (n == 0)
            break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = posix_io::RetryEintr(
                [&] { return write(out.get(), buf.data() + done, static_cast<size_t>(n - done)); });
            if (w <= 0) {
                // A write that returns 0 is reported as ENOSPC so the loop cannot spin.
                Fail("writing", to, w < 0 ? errno : ENOSPC);
                return false;
            }
            done += w;
        }
    }
    // Times are set after the data, since writing would move mtime again. The fsync happens before
    // the originals can go.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (futimens(out.get(), times) != 0 || fsync(out.get()) != 0) {
        Fail("finishing", to, errno);
        return false;
    }
    // close is checked because a write error can surface only there.
    if (out.close() != posix_io::IO_OK) {
        Fail("closing", to, errno);
        return false;
    }
    return true;
}

bool CopyLink(const std::string& from, const std::string& to) {
    std::vector<char> target(kMaxLink + 1);
    // One byte more than the limit is read so a result above kMaxLink reveals truncation. readlink
    // adds no NUL, so the text is built from n bytes.
    const ssize_t n = readlink(from.c_str(), target.data(), kMaxLink + 1);
    if (n < 0 || static_cast<size_t>(n) > kMaxLink) {
        Fail("reading the link", from, n < 0 ? errno : ENAMETOOLONG);
        return false;
    }
    if (symlink(std::string(target.data(), static_cast<size_t>(n)).c_str(), to.c_str()) != 0) {
        Fail("making the link", to, errno);
        return false;
    }
    return true;
}

// Copies `from` to `to` (pre-order), appending what it made to `done`.
bool CopyTree(const std::string& from, const std::string& to, std::vector<Copied>& done) {
    struct stat st;
    if (lstat(from.c_str(), &st) != 0) {
        Fail("reading the status of", from, errno);
        return false;
    }
    if (S_ISREG(st.st_mode)) {
        if (!CopyFile(from, to, st))
            return false;
        // Recorded before the recheck so that, if the file changed during the copy, TakeBack still
        // removes the stale copy.
        done.push_back({from, to, false, st});
        struct stat after;
        if (lstat(from.c_str(), &after) != 0 || !SameVersion(st, after)) {
            Fail("copying a file that changed meanwhile:", from, EAGAIN);
            return false;
        }
        return true;
    }
    if (S_ISLNK(st.st_mode)) {
        if (!CopyLink(from, to))
            return false;
        done.push_back({from, to, false, st});
        return true;
    }
    if (!S_ISDIR(st.st_mode)) {
        Fail("copying (neither file, link nor folder)", from, EINVAL);
        return false;
    }
    // Made 0700 first, so entries can be created even when the original mode is read-only. The
    // real mode is applied after the entries.
    if (mkdir(to.c_str(), 0700) != 0) {
        Fail("making", to, errno);
        return false;
    }
    done.push_back({from, to, true, st});
    std::vector<std::string> names;
    {
        DIR* d = opendir(from.c_str());
        if (d == nullptr) {
            Fail("listing", from, errno);
            return false;
        }
        // errno is zeroed so that a null readdir can be told apart: end of listing or error. The
        // names are collected and the handle closed before recursing, so no handle stays open
        // across levels.
        errno = 0;
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        const int err = errno;
        closedir(d);
        if (err != 0) {
            Fail("listing", from, err);
            return false;
        }
    }
    for (const std::string& name : names) {
        if (!CopyTree(from + "/" + name, to + "/" + name, done))
            return false;
    }
    // Set last, because creating the entries changed the directory's mtime.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (chmod(to.c_str(), st.st_mode & 07777) != 0 ||
        utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        Fail("setting mode and times of", to, errno);
        return false;
    }
    return SyncPath(to, O_DIRECTORY);
}

// Takes back a copy that could not be completed (only what this move made).
void TakeBack(const std::vector<Copied>& done) {
    // Reverse order removes entries before their directory. rmdir fails on a directory still
    // holding something, and failures are ignored.
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
        if (it->is_dir) {
            (void)rmdir(it->to.c_str());
        } else {
            (void)unlink(it->to.c_str());
        }
    }
}

std::string Parent(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    // "a" gives ".", "/a" gives "/", "/x/y" gives "/x".
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

namespace fsops {

bool SameFileSystem(const ustring& a, const ustring& b) {
    struct stat sa, sb;
    return lstat(a.c_str_utf8(), &sa) == 0 && lstat(b.c_str_utf8(), &sb) == 0 &&
           sa.st_dev == sb.st_dev;
}

CrossMoveResult MoveAcrossFileSystems(const ustring& from_u, const ustring& to_u) {
    const std::string from = from_u.c_str_utf8();
    const std::string to = to_u.c_str_utf8();
    std::vector<Copied> done;
    // The target's parent is synced so the new top entry itself survives a crash before any
    // original is removed.
    if (!CopyTree(from, to, done) || !SyncPath(Parent(to), O_DIRECTORY)) {
        TakeBack(done);
        return kCrossNotCopied;
    }
    // Entries last, their folders after them; each file only as it was copied.
    bool whole = true;
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
        if (it->is_dir) {
            // rmdir fails on a folder still holding kept entries, so a changed file also leaves
            // its folders in place.
            if (rmdir(it->from.c_str()) != 0) {
                Fail("removing the original folder", it->from, errno);
                whole = false;
            }
            continue;
        }
        struct stat now;
        if (lstat(it->from.c_str(), &now) != 0 || !SameVersion(it->st, now)) {
            Fail("removing an original that changed after its copy:", it->from, EAGAIN);
            whole = false;
            continue;
        }
        if (unlink(it->from.c_str()) != 0) {
            Fail("removing the original", it->from, errno);
            whole = false;
        }
    }
    if (whole)
        (void)SyncPath(Parent(from), O_DIRECTORY);
    return whole ? kCrossMoved : kCrossPartly;
}

}  // namespace fsops
