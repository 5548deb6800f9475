// Writing a black list and reading it back.
#include <gtest/gtest.h>

#include <string>

#include "filter/black_list.h"
#include "filter/filter.h"
#include "support/temp_dir.h"

namespace {

// Returns filter_escape_string's quoted, escaped form of value. EXPECT_LT checks that the needed
// length fit in the 4096-byte buffer with room left for the terminator.
std::string Escaped(const char* value) {
    char out[4096];
    size_t n = filter_escape_string(value, out, sizeof(out));
    EXPECT_LT(n, sizeof(out));
    return std::string(out);
}

// Traced classes: quote and backslash get a backslash, and \t \n \v \f keep their short escapes.
// Other control bytes (\r included), 0x7f, non-ASCII bytes and the characters $ @ ` become
// lowercase \xNN, while ' ? # stay as they are.
TEST(FilterEscapeTest, EscapesPerByteClass) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain.txt", "\"plain.txt\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\t\n\v\f", "\"\\t\\n\\v\\f\""},
        {"\x01\r\x1f\x7f", "\"\\x01\\x0d\\x1f\\x7f\""},
        {"$@`", "\"\\x24\\x40\\x60\""},
        {"caf\xc3\xa9", "\"caf\\xc3\\xa9\""},
        {"'?#", "\"'?#\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Escaped(c.in), c.out) << c.in;
}

// The return value counts the full output: 6 characters plus 2 quotes is 8. The 4-byte buffer gets
// the first 3 characters and a terminator, giving "\"ab".
TEST(FilterEscapeTest, ReportsNeededLengthLikeSnprintf) {
    char small[4];
    EXPECT_EQ(filter_escape_string("abcdef", small, sizeof(small)), 8u);
    EXPECT_STREQ(small, "\"ab");
}

// Loads the file at `path` into a fresh record; the caller destroys it.
void Reload(const std::string& path, Filter* out) {
    ASSERT_EQ(filter_init(out), 0);
    // On failure, the file's text is printed to show what the reader refused.
    ASSERT_EQ(filter_read(out, path.c_str()), 0) << ReadAll(path);
}

std::string Set(const value_type_string_set& s) {
    std::string out;
    for (size_t i = 0; i < s.used; ++i)
        out += std::string(i ? "|" : "") + s.set[i];
    return out;
}

// Every section and value kind is written and read back, including quotes, backslashes, control
// and non-ASCII bytes, and the largest uint64.
TEST(FilterPrintTest, RoundTripKeepsEveryRuleByteForByte) {
    TempDir dir;
    Filter f;
    ASSERT_EQ(filter_init(&f), 0);
    f.Version.major = 1;
    f.Version.minor = 0;
    ASSERT_EQ(string_value_set(&f.Common.black_char, "\\/:*?\"<>|"), 0);
    ASSERT_EQ(string_set_insert(&f.Common.black_dir_prefix, "/caf\xc3\xa9"), 0);
    // $, @ and ` are written as hex escapes and must decode back to the same bytes.
    ASSERT_EQ(string_set_insert(&f.Common.black_path_prefix_selective_sync, "/Photos/$@`"), 0);
    // Seven entries: a line break after the fifth must carry the set over.
    for (const char* e : {"tmp", "bak", "part", "x\ty", "q\"q", "z\\z", "\xe6\x97\xa5"})
        ASSERT_EQ(string_set_insert(&f.File.black_ext, e), 0);
    ASSERT_EQ(string_set_insert(&f.File.black_name_selective_sync, "big.iso"), 0);
    ASSERT_EQ(string_value_set(&f.Directory.black_char, "\x01"), 0);
    ASSERT_EQ(string_set_insert(&f.EA.black_ea_name, "com.apple.FinderInfo"), 0);
    f.Common.max_length = 255;
    f.Common.max_path = 4096;
    // Must come out as the decimal 18446744073709551615 and reload unchanged.
    f.File.max_size = UINT64_MAX;
    f.File.max_size_selective_sync = 52428800;

    std::string path = dir.File("black.ini");
    ASSERT_EQ(filter_write(&f, path.c_str()), 0);
    std::string text = ReadAll(path);
    // Non-ASCII bytes are stored as \xNN escapes, not raw.
    EXPECT_NE(text.find("black_dir_prefix = \"/caf\\xc3\\xa9\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("max_size = 18446744073709551615\n"), std::string::npos) << text;
    // The file starts with the version keys, and [Common] comes next.
    EXPECT_EQ(text.find("[Version]\nmajor = 1\nminor = 0\n[Common]\n"), 0u) << text;

    Filter g;
    Reload(path, &g);
    EXPECT_STREQ(g.Common.black_char.str, f.Common.black_char.str);
    EXPECT_EQ(Set(g.Common.black_dir_prefix), "/caf\xc3\xa9");
    EXPECT_EQ(Set(g.Common.black_path_prefix_selective_sync), "/Photos/$@`");
    EXPECT_EQ(Set(g.File.black_ext), Set(f.File.black_ext));
    EXPECT_EQ(Set(g.File.black_name_selective_sync), "big.iso");
    EXPECT_STREQ(g.Directory.black_char.str, "\x01");
    EXPECT_EQ(Set(g.EA.black_ea_name), "com.apple.FinderInfo");
    EXPECT_EQ(g.Common.max_length, 255u);
    EXPECT_EQ(g.Common.max_path, 4096u);
    EXPECT_EQ(g.File.max_size, UINT64_MAX);
    EXPECT_EQ(g.File.max_size_selective_sync, 52428800u);
    EXPECT_EQ(g.File.black_char.str, nullptr);  // unset strings stay unset
    filter_destroy(&g);
    filter_destroy(&f);
}

TEST(FilterPrintTest, LongEscapedEntriesAreNotCut) {
    // 400 non-ASCII bytes escape to 1600 characters; cutting them would load another rule.
    TempDir dir;
    Filter f;
    ASSERT_EQ(filter_init(&f), 0);
    f.Version.major = 1;
    std::string name;
    // 200 copies of a two-byte non-ASCII sequence: 400 bytes that escape to 1600 characters. Each
    // entry gets a distinct last letter a to f, and at 401 bytes stays under the reader's length
    // limit.
    for (int i = 0; i < 200; ++i)
        name += "\xc3\xa9";
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(string_set_insert(&f.File.black_name, (name + char('a' + i)).c_str()), 0);
    std::string path = dir.File("long.ini");
    ASSERT_EQ(filter_write(&f, path.c_str()), 0);
    Filter g;
    Reload(path, &g);
    ASSERT_EQ(g.File.black_name.used, 6u);
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(std::string(g.File.black_name.set[i]), f.File.black_name.set[i]);
    filter_destroy(&g);
    filter_destroy(&f);
}

TEST(FilterPrintTest, AnEmptyCharacterSetIsLeftOut) {
    // Clearing black_char through the list object leaves an empty string, which blocks
    // nothing; written as "" it would make the whole file unreadable.
    TempDir dir;
    BlackList2 list;
    // The filter is edited only between GetFilter and ReturnFilter on the same list.
    Filter* f = list.GetFilter();
    ASSERT_EQ(BlackList2::InsertFilter(f->Version, 1, 0), 0);
    ASSERT_EQ(BlackList2::InsertFilter(f->Common, FILTER_BLACK_CHAR, ustring("")), 0);
    ASSERT_EQ(BlackList2::InsertFilter(f->File, FILTER_SELECTIVE_EXT, ustring("iso")), 0);
    list.ReturnFilter();
    std::string path = dir.File("black.ini");
    ASSERT_EQ(list.Write(ustring(path)), 0);

    BlackList2 reloaded;
    ASSERT_EQ(reloaded.Load(ustring(path)), 0) << ReadAll(path);
    // The extension rule survives the reload, and ':' is no longer blocked, because the empty
    // black_char was left out.
    EXPECT_EQ(reloaded.TestFilePath(ustring("/a/movie.iso")), FILTER_SELECTIVE_EXT);
    EXPECT_EQ(reloaded.TestFilePath(ustring("/a/b:c")), 0);
}

TEST(FilterPrintTest, ValuesTheReaderRefusesAreNotWritten) {
    // A file the reader refuses loads as an empty list, which filters nothing: the write must
    // fail instead and leave the previous file as it was.
    struct {
        const char* name;
        std::string entry;
    } cases[] = {
        {"over 512 bytes", "/" + std::string(512, 'd')},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // The old file's content is checked again after the failed write.
        std::string path = dir.Write("black.ini", "[Version]\nmajor = 1\nminor = 0\n");
        Filter f;
        ASSERT_EQ(filter_init(&f), 0);
        f.Version.major = 1;
        ASSERT_EQ(string_set_insert(&f.Common.black_path_prefix_selective_sync, "/Videos"), 0);
        ASSERT_EQ(string_set_insert(&f.Common.black_path_prefix_selective_sync, c.entry.c_str()),
                  0);
        EXPECT_EQ(filter_write(&f, path.c_str()), -1) << c.name;
        EXPECT_EQ(ReadAll(path), "[Version]\nmajor = 1\nminor = 0\n") << c.name;
        filter_destroy(&f);
    }
    // Exactly 512 bytes still fits.
    TempDir dir;
    Filter f;
    ASSERT_EQ(filter_init(&f), 0);
    f.Version.major = 1;
    // 1 + 511 = 512 bytes, the largest entry that loads.
    std::string longest = "/" + std::string(511, 'd');
    ASSERT_EQ(string_set_insert(&f.Common.black_path_prefix_selective_sync, longest.c_str()), 0);
    std::string path = dir.File("black.ini");
    ASSERT_EQ(filter_write(&f, path.c_str()), 0);
    Filter g;
    Reload(path, &g);
    EXPECT_EQ(Set(g.Common.black_path_prefix_selective_sync), longest);
    filter_destroy(&g);
    filter_destroy(&f);
}

TEST(FilterPrintTest, WriteReplacesAndFailsCleanly) {
    TempDir dir;
    Filter f;
    ASSERT_EQ(filter_init(&f), 0);
    std::string path = dir.Write("black.ini", "old content that is not a filter");
    ASSERT_EQ(filter_write(&f, path.c_str()), 0);
    // rfind with position 0 tests whether the text starts with "[Version]": the old content was
    // replaced, not appended to.
    EXPECT_EQ(ReadAll(path).rfind("[Version]", 0), 0u);
    // The parent directory does not exist, so the write must return -1.
    EXPECT_EQ(filter_write(&f, dir.File("missing/black.ini").c_str()), -1);
    filter_destroy(&f);
}

}  // namespace
