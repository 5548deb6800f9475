// The one home for replacing a file atomically: a reader (or a crash at any point) sees either
// the old content of the target or the new one, never a mix or a truncated file.
//
// The order, and why each step is there:
//   1. stage: create a fresh temporary file in the target's directory (same file system, so
//      the rename below is atomic; created exclusively, never an existing file or link);
//   2. write the new content into it;
//   3. fsync the staged file (its data is on disk before any name points at it);
//   4. rename it over the target (atomic replacement of the name);
//   5. fsync the directory (the rename itself is durable).
// Only after step 5 may a caller record the new content elsewhere (e.g. commit the database
// row that describes the file): the record then never points at content that a crash loses.
//
// On any failure before the rename the target is untouched and the staged file is removed;
// a failure at step 5 is reported although the target already has the new content (it may
// not survive a crash).
//
// Paths are UTF-8. Results are posix_io::IoResult values: IO_OK, or the mapping of the
// failing call's errno (errno is left as that call set it). EINTR is retried throughout.
// Thread-safe as far as the file system is: two writers of one target race, and the last
// rename wins whole.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/posix_io.h"

namespace atomic_file {

// Steps 1-5 for `content`: `target` afterwards holds exactly `content`, with permission bits
// `mode` (not subject to the umask).
[[nodiscard]] posix_io::IoResult WriteFileAtomic(const std::string& target,
                                                 std::string_view content, mode_t mode = 0600);

// Steps 3-5 for a file the caller staged and wrote itself (for example a patched download):
// fsyncs `staged`, renames it over `target` and fsyncs the target's directory. `staged` must
// be on the target's file system (best: in its directory). On failure before the rename
// `staged` is left in place for the caller (who owns it) and `target` is untouched.
[[nodiscard]] posix_io::IoResult CommitStagedFile(const std::string& staged,
                                                  const std::string& target);

// fsyncs the directory that holds `path` (step 5 alone, for callers that rename themselves).
[[nodiscard]] posix_io::IoResult SyncParentDir(const std::string& path);

// Steps 1-5 with the caller writing step 2 through fd(). The staged file is removed when the
// value goes without a successful Commit().
class StagedFile {
  public:
    StagedFile() = default;
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&&) = delete;
    ~StagedFile();

    // Step 1: a new empty file "<target>.XXXXXX" beside `target`, mode `mode`. IO_OK, or the
    // mapping of the failure (nothing is left behind); a value may be opened once.
    [[nodiscard]] posix_io::IoResult Open(const std::string& target, mode_t mode = 0600);
    // The staged file's descriptor (open for writing) and path; -1 / empty when not open.
    int fd() const { return fd_.get(); }
    const std::string& path() const { return staged_; }
    // Steps 3-5. IO_OK: `target` has the staged content and this value is done. On failure
    // before the rename the staged file is removed and `target` is untouched.
    [[nodiscard]] posix_io::IoResult Commit();

  private:
    posix_io::UniqueFd fd_;
    std::string target_;
    std::string staged_;  // empty once committed or removed
};

}  // namespace atomic_file
