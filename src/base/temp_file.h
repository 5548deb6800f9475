// TempFile: a temporary file that deletes itself when the last value sharing it goes, unless it
// was made permanent.
//
// Copies share the file and a count of the values that own it. The file is made empty and
// exclusively (FSMktemp: a fresh name in the prefix directory, never an existing file or link).
//
// Thread rules: a TempFile and the values that share its file belong to one thread at a time;
// initialize() may be called from any thread.
#pragma once

#include <memory>

#include "base/ustring.h"

class TempFile {
  public:
    // Sets the process default directory used by values made with an empty prefix (initially
    // $TMPDIR when it is absolute, else "/tmp").
    static void initialize(const ustring& dir);

    // A value without a file whose files go into `prefix` (empty: the process default).
    explicit TempFile(const ustring& prefix = ustring());
    // Shares `other`'s file (if any) and takes its prefix and permanence.
    TempFile(const TempFile& other);
    // Releases the own file (removed when this value is its last owner and it is not
    // permanent), then shares `other`'s file and takes its prefix and permanence.
    TempFile& operator=(const TempFile& other);
    // As the last owner of a file that is not permanent, removes it.
    ~TempFile();

    // Makes a new empty file in the prefix directory. 0; -1 when this value already has a file
    // (left alone) or the file cannot be made.
    [[nodiscard]] int create();
    // The file's full path; empty before create() and after remove().
    const ustring& getPath() const { return path; }
    // Removes the file now, for every value that shares it (they will not remove it again);
    // this value is left without a file.
    void remove();
    // The file survives its last owner, whichever of the values sharing it goes last.
    void convert_permanent();
    // Directory for the next create().
    void setPrefix(const ustring& prefix) { tmp_prefix = prefix; }

  private:
    void release();

    ustring tmp_prefix;
    ustring path;
    // Shared by the values that own one file.
    struct Shared {
        int count = 0;  // 0 once the file is gone, else the number of owners
        bool permanent = false;
    };
    std::shared_ptr<Shared> ref;
    bool permanent = false;  // carried into the next create()
};
