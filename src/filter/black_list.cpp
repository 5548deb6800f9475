/*
 * Wraps a C Filter record behind a mutex. Load, Write, Clear and each test hold the lock for a
 * single call, while GetFilter and ReturnFilter keep it held across calls so a caller can edit the
 * record in between. The static InsertFilter and RemoveFilter overloads map a rule code to one
 * field of a section and take no lock of their own. Insertion into string sets goes through
 * AddUnique, which skips values already present ignoring ASCII case. Removal matches bytes
 * exactly.
 */
#include "filter/black_list.h"

#include <new>

#include "base/ascii_case.h"

namespace {

// Returns -1 for an empty value and 0 when an entry equal ignoring ASCII case exists, so
// "Thumbs.db" after "thumbs.db" adds nothing; otherwise it returns string_set_insert's 0, or -1 on
// memory shortage.
int AddUnique(value_type_string_set& set, const ustring& value) {
    if (value.empty())
        return -1;
    if (BlackList2::StringSetValueExist(set, value))
        return 0;
    return string_set_insert(&set, value.c_str_utf8());
}

// Byte-exact, unlike AddUnique's case-blind check: removing "Thumbs.db" leaves an entry
// "thumbs.db" in place. The result is always 0.
int RemoveExact(value_type_string_set& set, const ustring& value) {
    (void)string_set_remove(&set, value.c_str_utf8());  // 1 (absent) is removed as well
    return 0;
}

}  // namespace

BlackList2& BlackList2::getInstance() {
    // A function-local static is built on the first call; if its constructor throws bad_alloc, the
    // next call tries the construction again.
    static BlackList2 instance;
    return instance;
}

BlackList2::BlackList2() {
    // On failure, filter_destroy releases whatever filter_init had allocated, so the throw leaves
    // no memory held.
    if (filter_init(&filter) != 0) {
        filter_destroy(&filter);
        throw std::bad_alloc();  // only the allocation of the empty sets can fail
    }
}

BlackList2::~BlackList2() {
    Destroy();
}

int BlackList2::Load(const ustring& path) {
    std::lock_guard<std::mutex> lock(mutex);
    // filter_read expects an initialised, normally empty record, and filter_destroy leaves exactly
    // that. Holding the lock across both steps keeps tests from seeing the empty list in between.
    filter_destroy(&filter);
    return filter_read(&filter, path.c_str_utf8());
}

int BlackList2::Write(const ustring& path) {
    std::lock_guard<std::mutex> lock(mutex);
    return filter_write(&filter, path.c_str_utf8());
}

// Same body as Destroy: the record is left empty, so every test passes until the next Load.
void BlackList2::Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    filter_destroy(&filter);
}

void BlackList2::Destroy() {
    std::lock_guard<std::mutex> lock(mutex);
    filter_destroy(&filter);
}

int BlackList2::TestFilePath(const ustring& path) {
    std::lock_guard<std::mutex> lock(mutex);
    // The second argument selects the rules: 0 tests a file (its name and extension, then every
    // directory component), and 1 tests directory components only.
    return filter_test_path(&filter, 0, path.c_str_utf8());
}

int BlackList2::TestDirectoryPath(const ustring& path) {
    std::lock_guard<std::mutex> lock(mutex);
    return filter_test_path(&filter, 1, path.c_str_utf8());
}

int BlackList2::TestFileSize(uint64_t size) {
    std::lock_guard<std::mutex> lock(mutex);
    return filter_test_file_size(&filter, size);
}

int BlackList2::TestFullPathSize(uint64_t length) {
    std::lock_guard<std::mutex> lock(mutex);
    return filter_test_full_path_size(&filter, length);
}

int BlackList2::GetMajorVersion() {
    std::lock_guard<std::mutex> lock(mutex);
    return filter.Version.major;
}

int BlackList2::GetMinorVersion() {
    std::lock_guard<std::mutex> lock(mutex);
    return filter.Version.minor;
}

Filter* BlackList2::GetFilter() {
    // The mutex stays locked after return. std::mutex is not recursive, so calling any other
    // method of this object from the same thread before ReturnFilter is undefined behaviour,
    // commonly a deadlock.
    mutex.lock();
    return &filter;
}

void BlackList2::ReturnFilter() {
    // Must run on the thread that called GetFilter, since std::mutex requires the owner to unlock
    // it.
    mutex.unlock();
}

int BlackList2::InsertFilter(VersionSection& section, int major, int minor) {
    section.major = major;
    section.minor = minor;
    return 0;
}

// Limits are overwritten, not merged; 0 means no limit to the tests. Any other code gives -1 and
// changes nothing.
int BlackList2::InsertFilter(CommonSection& section, int code, uint64_t number) {
    switch (code) {
        case FILTER_MAX_LENGTH:
            section.max_length = number;
            return 0;
        case FILTER_MAX_PATH:
            section.max_path = number;
            return 0;
        default:
            return -1;
    }
}

int BlackList2::InsertFilter(CommonSection& section, int code, const ustring& value) {
    switch (code) {
        case FILTER_BLACK_CHAR:
            // black_char is one string replaced whole, not a set: inserting "<>" and then ":"
            // leaves ":" only. It also skips AddUnique's empty-value check.
            return string_value_set(&section.black_char, value.c_str_utf8());
        case FILTER_BLACK_PREFIX:
            return AddUnique(section.black_prefix, value);
        case FILTER_BLACK_NAME:
            return AddUnique(section.black_name, value);
        case FILTER_BLACK_DIR_PREFIX:
            return AddUnique(section.black_dir_prefix, value);
        case FILTER_SELECTIVE_PREFIX:
            return AddUnique(section.black_path_prefix_selective_sync, value);
        default:
            return -1;
    }
}

int BlackList2::InsertFilter(FileSection& section, int code, uint64_t number) {
    switch (code) {
        case FILTER_MAX_SIZE:
            section.max_size = number;
            return 0;
        case FILTER_SELECTIVE_SIZE:
            section.max_size_selective_sync = number;
            return 0;
        default:
            return -1;
    }
}

int BlackList2::InsertFilter(FileSection& section, int code, const ustring& value) {
    switch (code) {
        case FILTER_BLACK_PREFIX:
            return AddUnique(section.black_prefix, value);
        case FILTER_BLACK_NAME:
            return AddUnique(section.black_name, value);
        case FILTER_BLACK_EXT:
            return AddUnique(section.black_ext, value);
        case FILTER_SELECTIVE_EXT:
            return AddUnique(section.black_ext_selective_sync, value);
        case FILTER_SELECTIVE_NAME:
            return AddUnique(section.black_name_selective_sync, value);
        default:
            return -1;
    }
}

// Only black names can be inserted here; this section's black_char and black_prefix have no code
// in these overloads.
int BlackList2::InsertFilter(DirectorySection& section, int code, const ustring& value) {
    if (code != FILTER_BLACK_NAME)
        return -1;
    return AddUnique(section.black_name, value);
}

int BlackList2::RemoveFilter(CommonSection& section, int code, const ustring& value) {
    switch (code) {
        case FILTER_BLACK_PREFIX:
            return RemoveExact(section.black_prefix, value);
        case FILTER_BLACK_DIR_PREFIX:
            return RemoveExact(section.black_dir_prefix, value);
        default:
            return -1;
    }
}

int BlackList2::RemoveFilter(FileSection& section, int code, const ustring& value) {
    // In the File section only selective-sync extensions can be removed; every other code gives
    // -1.
    if (code != FILTER_SELECTIVE_EXT)
        return -1;
    return RemoveExact(section.black_ext_selective_sync, value);
}

bool BlackList2::StringSetValueExist(const value_type_string_set& set, const ustring& value) {
    // A linear scan over the `used` entries; only A-Z are folded, so non-ASCII bytes must match
    // exactly.
    for (size_t i = 0; i < set.used; ++i) {
        if (AsciiEqualNoCase(set.set[i], value.view()))
            return true;
    }
    return false;
}
