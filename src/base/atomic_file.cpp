/*
 * Replaces files atomically by staging a temporary file beside the target, fsyncing it, renaming
 * it over the target and fsyncing the parent directory. StagedFile owns the staged name from Open
 * until Commit succeeds or the value is destroyed, and removes the file on each failure path.
 * WriteFileAtomic drives one StagedFile through Open, WriteAll and Commit. CommitStagedFile runs
 * the same last steps for a file the caller named, and both end in SyncParentDir. Failures come
 * back as IoResult, and RemoveQuietly keeps errno at the failing call's value.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

using posix_io::IO_OK;
using posix_io::IoResult;
using posix_io::IoResultFromErrno;
using posix_io::RetryEintr;
using posix_io::UniqueFd;

namespace atomic_file {

namespace {

// "a/b/c" gives "a/b", "/x" gives "/" and a bare "name" gives ".", so a target in the working
// directory still has a directory to fsync.
std::string ParentDir(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Removes a staged file without disturbing the errno of the failure being reported.
void RemoveQuietly(const std::string& path) {
    // unlink may overwrite errno; restoring it keeps errno at the failure being reported rather
    // than the cleanup's.
    int saved = errno;
    (void)RetryEintr([&] { return ::unlink(path.c_str()); });  // best effort on a failure path
    errno = saved;
}

}  // namespace

IoResult SyncParentDir(const std::string& path) {
    std::string dir = ParentDir(path);
    UniqueFd fd(
        RetryEintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!fd) {
        return IoResultFromErrno(errno);
    }
    return posix_io::Fsync(fd.get());
}

IoResult CommitStagedFile(const std::string& staged, const std::string& target) {
    {
        // The inner scope closes the descriptor before the rename, and a close error counts as a
        // failure just like the fsync's.
        UniqueFd fd(RetryEintr([&] { return ::open(staged.c_str(), O_RDONLY | O_CLOEXEC); }));
        if (!fd) {
            return IoResultFromErrno(errno);
        }
        IoResult rc = posix_io::Fsync(fd.get());
        if (rc != IO_OK) {
            return rc;
        }
        rc = fd.close();
        if (rc != IO_OK) {
            return rc;
        }
    }
    // Any failure up to here leaves `staged` in place for the caller; past the rename only the
    // directory sync can fail, with the target already replaced.
    if (RetryEintr([&] { return ::rename(staged.c_str(), target.c_str()); }) != 0) {
        return IoResultFromErrno(errno);
    }
    return SyncParentDir(target);
}

// The moved-from value gets an empty staged_, so only one destructor ever unlinks the staged file.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      target_(std::move(other.target_)),
      staged_(std::exchange(other.staged_, std::string())) {}

StagedFile::~StagedFile() {
    fd_.reset();
    if (!staged_.empty()) {
        RemoveQuietly(staged_);
    }
}

IoResult StagedFile::Open(const std::string& target, mode_t mode) {
    // A value that already holds a descriptor or a staged name, or an empty target, is refused
    // with EINVAL.
    if (fd_ || !staged_.empty() || target.empty()) {
        errno = EINVAL;
        return posix_io::IO_ERROR;
    }
    // mkostemp replaces the six X's with a unique suffix and creates the file exclusively; since
    // the name extends the target's path, it lands in the target's directory.
    std::string name = target + ".XXXXXX";
    UniqueFd fd(RetryEintr([&] { return ::mkostemp(name.data(), O_CLOEXEC); }));
    if (!fd) {
        return IoResultFromErrno(errno);
    }
    // mkostemp creates the file with mode 0600; fchmod sets `mode` exactly, without the umask.
    if (RetryEintr([&] { return ::fchmod(fd.get(), mode); }) != 0) {
        IoResult rc = IoResultFromErrno(errno);
        fd.reset();
        RemoveQuietly(name);
        return rc;
    }
    // Members are set only after every step succeeded, so a failed Open leaves the value empty and
    // able to Open again.
    fd_ = std::move(fd);
    target_ = target;
    staged_ = std::move(name);
    return IO_OK;
}

IoResult StagedFile::Commit() {
    if (!fd_ || staged_.empty()) {
        errno = EBADF;
        return posix_io::IO_BAD_FD;
    }
    IoResult rc = posix_io::Fsync(fd_.get());
    if (rc == IO_OK) {
        rc = fd_.close();  // a deferred write error may show only here
    }
    if (rc == IO_OK &&
        RetryEintr([&] { return ::rename(staged_.c_str(), target_.c_str()); }) != 0) {
        rc = IoResultFromErrno(errno);
    }
    // After a failed fsync, close or rename the staged file is unlinked and staged_ cleared, so
    // the destructor does nothing further and the target keeps its old content.
    if (rc != IO_OK) {
        fd_.reset();
        RemoveQuietly(staged_);
        staged_.clear();
        return rc;
    }
    // The staged name no longer exists after the rename; clearing it keeps the destructor from
    // unlinking anything even when the directory sync fails.
    staged_.clear();
    return SyncParentDir(target_);
}

IoResult WriteFileAtomic(const std::string& target, std::string_view content, mode_t mode) {
    StagedFile staged;
    IoResult rc = staged.Open(target, mode);
    if (rc != IO_OK) {
        return rc;
    }
    rc = posix_io::WriteAll(staged.fd(), content.data(), content.size());
    if (rc != IO_OK) {
        // Returning destroys `staged`, whose destructor closes and unlinks the partly written
        // file.
        return rc;  // the staged file goes with `staged`
    }
    return staged.Commit();
}

}  // namespace atomic_file
