// BlackList2: a thread-safe black list (a Filter record) with ustring arguments. One instance
// is the process-wide system list (getInstance); each session may own one more, loaded from
// its own filter file.
//
// Thread rules: every operation takes `mutex` for its duration, so a test sees either the old
// or the new list, never a half-loaded one. GetFilter returns the record with the mutex still
// held: the caller edits it (InsertFilter/RemoveFilter on its sections) and must call
// ReturnFilter before any other operation on the same object.
#pragma once

#include <cstdint>
#include <mutex>

#include "base/ustring.h"
#include "filter/filter.h"

class BlackList2 {
  public:
    // The system-wide list, created empty on first use, destroyed at exit.
    static BlackList2& getInstance();

    BlackList2();  // an empty list: blocks nothing
    ~BlackList2();
    BlackList2(const BlackList2&) = delete;
    BlackList2& operator=(const BlackList2&) = delete;

    // Empties the list, then reads the file. 0, or -1 with the list left empty.
    [[nodiscard]] int Load(const ustring& path);
    // Writes the list in the file syntax. 0 or -1.
    [[nodiscard]] int Write(const ustring& path);
    void Clear();
    // Frees the list's contents (the destructor's work); the list stays usable and empty.
    void Destroy();

    // 0 when allowed, else the negative rule code (store/filter_codes.h).
    [[nodiscard]] int TestFilePath(const ustring& path);
    [[nodiscard]] int TestDirectoryPath(const ustring& path);
    [[nodiscard]] int TestFileSize(uint64_t size);
    [[nodiscard]] int TestFullPathSize(uint64_t length);

    [[nodiscard]] int GetMajorVersion();
    [[nodiscard]] int GetMinorVersion();

    // Takes the mutex and hands out the record; ReturnFilter releases it.
    Filter* GetFilter();
    void ReturnFilter();

    // Rule editing on a section of the record obtained with GetFilter (no lock of their own).
    // The rule is named by its code; inserting a string already present (ignoring ASCII case)
    // changes nothing. 0, or -1 for a code the section does not have or on memory shortage.
    [[nodiscard]] static int InsertFilter(VersionSection& section, int major, int minor);
    [[nodiscard]] static int InsertFilter(CommonSection& section, int code, uint64_t number);
    [[nodiscard]] static int InsertFilter(CommonSection& section, int code, const ustring& value);
    [[nodiscard]] static int InsertFilter(FileSection& section, int code, uint64_t number);
    [[nodiscard]] static int InsertFilter(FileSection& section, int code, const ustring& value);
    [[nodiscard]] static int InsertFilter(DirectorySection& section, int code,
                                          const ustring& value);
    // Removes the entry equal byte for byte; removing an absent entry succeeds.
    [[nodiscard]] static int RemoveFilter(CommonSection& section, int code, const ustring& value);
    [[nodiscard]] static int RemoveFilter(FileSection& section, int code, const ustring& value);

    // Whether the set holds `value`, ignoring ASCII case.
    static bool StringSetValueExist(const value_type_string_set& set, const ustring& value);

  private:
    Filter filter;
    std::mutex mutex;
};
