// Matching paths, sizes and attribute names against a loaded black list.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/ascii_case.h"
#include "filter/filter.h"

namespace {

// A longer directory part or file name makes a file path FILTER_BAD_PATH. Directory components
// over kMaxNameBytes are instead cut to that length and then tested.
constexpr size_t kMaxDirBytes = 4095;  // directory part, including its final "/"
constexpr size_t kMaxNameBytes = 511;

using sv = std::string_view;

// Length of the UTF-8 sequence that starts with `lead` (1 for ASCII and stray bytes).
size_t Utf8SeqLen(unsigned char lead) {
    // F0-F4 start four bytes, E0-EF three, C2-DF two. Any other byte, continuation bytes and C0,
    // C1 and F5-FF included, counts as one; "é" (C3 A9) gives 2.
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    if (lead >= 0xE0)
        return lead <= 0xEF ? 3 : 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    return 1;
}

// black_char is a set of characters: a name is blocked when it holds any of them. Characters
// are taken whole, so a non-ASCII entry does not block names that merely share one of its
// bytes.
bool HasBlackChar(const value_type_string& chars, sv name) {
    if (!chars.str || name.empty())
        return false;
    sv set(chars.str);
    for (size_t i = 0; i < set.size();) {
        size_t n = Utf8SeqLen(static_cast<unsigned char>(set[i]));
        // A sequence cut short at the end of the set is clamped to the bytes left, so substr stays
        // inside it.
        if (i + n > set.size())
            n = set.size() - i;
        // The whole character is searched as a substring, so an entry "é" blocks "café" anywhere
        // in the name.
        if (name.find(set.substr(i, n)) != sv::npos)
            return true;
        i += n;
    }
    return false;
}

bool InSetEqual(const value_type_string_set& s, sv name) {
    for (size_t i = 0; i < s.used; ++i) {
        if (AsciiEqualNoCase(s.set[i], name))
            return true;
    }
    return false;
}

bool InSetPrefix(const value_type_string_set& s, sv name) {
    for (size_t i = 0; i < s.used; ++i) {
        // Each entry is a prefix of the name compared ignoring ASCII case: an entry "~$" blocks
        // "~$Report.docx".
        if (AsciiStartsWithNoCase(name, s.set[i]))
            return true;
    }
    return false;
}

// The path is the entry itself or lies below it.
bool InSetDirPrefix(const value_type_string_set& s, sv path) {
    for (size_t i = 0; i < s.used; ++i) {
        sv entry(s.set[i]);
        if (!AsciiStartsWithNoCase(path, entry))
            continue;
        // The byte after the entry must end the path or be "/": an entry "/tmp" matches "/tmp" and
        // "/tmp/a" but not "/tmpfile".
        if (path.size() == entry.size() || path[entry.size()] == '/')
            return true;
    }
    return false;
}

bool TooLong(uint64_t limit, sv name) {
    // The limit counts bytes, not characters: with a limit of 4, "é.txt" (6 bytes) is too long.
    return limit != 0 && name.size() > limit;
}

int TestFileName(const Filter* f, sv path, sv name, const sv* ext) {
    const CommonSection& c = f->Common;
    const FileSection& fs = f->File;
    // The order of the tests sets which code is reported when several rules match. Common rules
    // come before File rules, and for files the length test comes first.
    if (TooLong(c.max_length, name))
        return FILTER_MAX_LENGTH;
    if (HasBlackChar(c.black_char, name))
        return FILTER_BLACK_CHAR;
    if (InSetPrefix(c.black_prefix, name))
        return FILTER_BLACK_PREFIX;
    // The dir-prefix sets are matched against the full path, including the name, so an entry
    // "/a/b.txt" blocks that file itself.
    if (InSetDirPrefix(c.black_dir_prefix, path))
        return FILTER_BLACK_DIR_PREFIX;
    if (InSetEqual(c.black_name, name))
        return FILTER_BLACK_NAME;
    if (InSetDirPrefix(c.black_path_prefix_selective_sync, path))
        return FILTER_SELECTIVE_PREFIX;
    if (HasBlackChar(fs.black_char, name))
        return FILTER_BLACK_CHAR;
    // ext is null for names without an extension, so both extension sets are skipped then.
    if (ext && InSetEqual(fs.black_ext, *ext))
        return FILTER_BLACK_EXT;
    if (InSetEqual(fs.black_name, name))
        return FILTER_BLACK_NAME;
    if (InSetPrefix(fs.black_prefix, name))
        return FILTER_BLACK_PREFIX;
    if (InSetEqual(fs.black_name_selective_sync, name))
        return FILTER_SELECTIVE_NAME;
    if (ext && InSetEqual(fs.black_ext_selective_sync, *ext))
        return FILTER_SELECTIVE_EXT;
    return FILTER_PASS;
}

int TestDirComponent(const Filter* f, sv dir_path, sv comp) {
    const CommonSection& c = f->Common;
    const DirectorySection& d = f->Directory;
    if (HasBlackChar(c.black_char, comp))
        return FILTER_BLACK_CHAR;
    if (InSetPrefix(c.black_prefix, comp))
        return FILTER_BLACK_PREFIX;
    // dir_path is the same trimmed full directory for every component, so this test gives one
    // result for the whole path; the first component tested reports it.
    if (InSetDirPrefix(c.black_dir_prefix, dir_path))
        return FILTER_BLACK_DIR_PREFIX;
    if (InSetEqual(c.black_name, comp))
        return FILTER_BLACK_NAME;
    // Unlike for file names, a component matching both the length limit and a rule above reports
    // the rule.
    if (TooLong(c.max_length, comp))
        return FILTER_MAX_LENGTH;
    if (InSetDirPrefix(c.black_path_prefix_selective_sync, dir_path))
        return FILTER_SELECTIVE_PREFIX;
    if (HasBlackChar(d.black_char, comp))
        return FILTER_BLACK_CHAR;
    if (InSetEqual(d.black_name, comp))
        return FILTER_BLACK_NAME;
    if (InSetPrefix(d.black_prefix, comp))
        return FILTER_BLACK_PREFIX;
    return FILTER_PASS;
}

// Tests every component of a directory path, first to last; "/" alone passes.
int TestDirPath(const Filter* f, sv dir) {
    // Measured before trailing slashes are trimmed.
    if (dir.size() > kMaxDirBytes)
        return FILTER_BAD_PATH;
    sv full = dir;
    // "/a/b//" becomes "/a/b", while "/" stays "/" so the root passes the dir-prefix tests as
    // itself.
    while (full.size() > 1 && full.back() == '/')
        full.remove_suffix(1);
    size_t i = 0;
    while (i < dir.size()) {
        // Runs of slashes are skipped, so "//a///b" yields the components "a" and "b" and empty
        // components are never tested.
        while (i < dir.size() && dir[i] == '/')
            ++i;
        size_t j = i;
        while (j < dir.size() && dir[j] != '/')
            ++j;
        if (j > i) {
            sv comp = dir.substr(i, std::min(j - i, kMaxNameBytes));
            int rc = TestDirComponent(f, full, comp);
            if (rc != FILTER_PASS)
                return rc;
        }
        i = j;
    }
    return FILTER_PASS;
}

}  // namespace

int filter_test_path(const Filter* f, int is_dir, const char* path) {
    if (!path)
        return FILTER_BAD_PATH;
    sv p(path);
    // Directory paths go straight to TestDirPath; the leading-slash and split checks below apply
    // to files only.
    if (is_dir)
        return TestDirPath(f, p);

    if (p.empty() || p[0] != '/')
        return FILTER_BAD_PATH;
    // p starts with "/", so a slash is always found: "/docs/a.txt" gives dir "/docs/" and name
    // "a.txt", and "/a.txt" gives dir "/".
    size_t slash = p.rfind('/');
    sv dir = p.substr(0, slash + 1);
    sv name = p.substr(slash + 1);
    if (dir.size() > kMaxDirBytes || name.size() > kMaxNameBytes)
        return FILTER_BAD_PATH;
    // A leading dot starts a hidden name, not an extension (".profile" has none).
    size_t dot = name.rfind('.');
    sv ext;
    // Only the text after the last dot counts: "archive.tar.gz" gives "gz", and "notes." gives an
    // empty extension that is still looked up.
    bool has_ext = dot != sv::npos && dot != 0;
    if (has_ext)
        ext = name.substr(dot + 1);
    int rc = TestFileName(f, p, name, has_ext ? &ext : nullptr);
    if (rc != FILTER_PASS)
        return rc;
    // Name rules run first, so a file blocked by both its name and a folder reports the name's
    // code.
    return TestDirPath(f, dir);
}

int filter_test_file_size(const Filter* f, uint64_t size) {
    // max_size is tested first: with max_size 100 and selective 50, size 120 gives FILTER_MAX_SIZE
    // and size 70 gives FILTER_SELECTIVE_SIZE.
    if (f->File.max_size != 0 && size > f->File.max_size)
        return FILTER_MAX_SIZE;
    if (f->File.max_size_selective_sync != 0 && size > f->File.max_size_selective_sync)
        return FILTER_SELECTIVE_SIZE;
    return FILTER_PASS;
}

int filter_test_full_path_size(const Filter* f, uint64_t length) {
    if (f->Common.max_path != 0 && length > f->Common.max_path)
        return FILTER_MAX_PATH;
    return FILTER_PASS;
}

int filter_test_ea(const Filter* f, const char* name) {
    // A null name passes rather than reporting an error.
    if (!name)
        return FILTER_PASS;
    return InSetEqual(f->EA.black_ea_name, name) ? FILTER_BLACK_EA : FILTER_PASS;
}
