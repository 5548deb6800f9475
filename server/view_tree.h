// One view's directory tree on disk, reached only through file descriptors: every path is
// walked component by component from the view's root with O_NOFOLLOW, so a symlink placed in
// the tree can never lead a read or a write outside it.
//
// Results: 0 (or a file descriptor where stated) on success, -errno on failure. Thread-safe
// (the object holds only the root descriptor); callers serialise commits per view.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/posix_io.h"

class ViewTree {
  public:
    ViewTree() = default;
    ~ViewTree();
    ViewTree(const ViewTree&) = delete;
    ViewTree& operator=(const ViewTree&) = delete;

    // Opens (creating it, mode 0755, when missing) the tree's root directory `root`.
    [[nodiscard]] int Open(const std::string& root);
    const std::string& root() const { return m_root; }

    // Opens the directory that holds the last component of `comps` (the root for a single
    // component). With `create`, missing directories on the way are made (mode 0755).
    // Returns the directory descriptor (caller closes it) or -errno (-ENOTDIR when a component
    // is a file, -ELOOP when it is a symlink).
    [[nodiscard]] int OpenParent(const std::vector<std::string>& comps, bool create) const;

    // Opens the regular file at `comps` for reading; the descriptor, or -errno.
    [[nodiscard]] int OpenFile(const std::vector<std::string>& comps) const;

    // lstat of the item at `comps` (the root for none).
    [[nodiscard]] int Stat(const std::vector<std::string>& comps, struct stat* st) const;

    // Puts the staged file `staged_name` of directory `staging_fd` at `comps`: fsync the file,
    // set its mtime (when `mtime` >= 0), rename it over the path (never a half-written file at
    // the path), fsync the parent. Missing parents are made. Replacing a directory fails.
    [[nodiscard]] int InstallFile(const std::vector<std::string>& comps, int staging_fd,
                                  const std::string& staged_name, int64_t mtime) const;
    // The second half of InstallFile, for a staged file already fsynced with its final mtime
    // (SyncStagedFile): renames it over the path and returns the parent directory's descriptor,
    // which the caller fsyncs (once for all files of a group placed there) and closes; or
    // -errno.
    [[nodiscard]] int PlaceSynced(const std::vector<std::string>& comps, int staging_fd,
                                  const std::string& staged_name) const;

    // Makes the directory at `comps` (and its missing parents); an existing directory is
    // fine. Sets its mtime when `mtime` >= 0.
    [[nodiscard]] int MakeDir(const std::vector<std::string>& comps, int64_t mtime) const;

    // Sets the mtime of the item at `comps` without following a symlink.
    [[nodiscard]] int SetMtime(const std::vector<std::string>& comps, int64_t mtime) const;

    // Moves the item at `comps` to `trash_name` in directory `trash_fd` (same file system).
    [[nodiscard]] int MoveOut(const std::vector<std::string>& comps, int trash_fd,
                              const std::string& trash_name) const;

  private:
    posix_io::UniqueFd m_fd;
    std::string m_root;
};

// Writes `mtime` as both times of the open file `fd`.
[[nodiscard]] int SetFdMtime(int fd, int64_t mtime);
// fsync of a directory or file descriptor, EINTR retried; 0 or -errno.
[[nodiscard]] int SyncFd(int fd);
// The first half of InstallFile: sets the mtime (when `mtime` >= 0) of the staged file
// `staged_name` in directory `staging_fd` and fsyncs it. Needs no lock, so the fsyncs of
// concurrent uploads overlap. 0 or -errno.
[[nodiscard]] int SyncStagedFile(int staging_fd, const std::string& staged_name, int64_t mtime);
// For a group commit, which fsyncs its members' files together: sets the mtime (when
// `mtime` >= 0) of the staged file and starts its writeback, without waiting. 0 or -errno.
// With `opened`, the descriptor it opened is handed over there (FileCommit::staged_fd), so that
// the group's fsync need not open the file again.
[[nodiscard]] int PrepareStagedFile(int staging_fd, const std::string& staged_name,
                                    int64_t mtime, posix_io::UniqueFd* opened = nullptr);
