// Testing paths, sizes, attribute names and white-list names against loaded lists.
#include <gtest/gtest.h>

#include <string>

#include "filter/filter.h"

namespace {

// A black list built from file text, for the table below.
class LoadedFilter {
  public:
    // The filter is initialised before parsing and destroyed with this object; rc keeps the parse
    // result for tests to assert, and the parse status is not examined.
    explicit LoadedFilter(const std::string& text) {
        EXPECT_EQ(filter_init(&f), 0);
        parse_status st{};
        rc = parse_buffer(text.data(), text.size(), &filter_schema, &f, &st);
    }
    ~LoadedFilter() { filter_destroy(&f); }
    Filter f;
    int rc;
};

// One row of the path table: the rules as list-file text, whether the path names a directory, and
// the expected code.
struct PathCase {
    const char* name;
    const char* rules;
    bool is_dir;
    const char* path;
    int expect;
};

// Prints only the case name, so gtest reports the case by name instead of by the struct's bytes.
void PrintTo(const PathCase& c, std::ostream* os) {
    *os << c.name;
}

class FilterPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(FilterPathTest, Matches) {
    const PathCase& c = GetParam();
    LoadedFilter lf(c.rules);
    ASSERT_EQ(lf.rc, PARSE_DONE);
    // is_dir is passed as 1 or 0, and a parse failure stops the case before any path is tested.
    EXPECT_EQ(filter_test_path(&lf.f, c.is_dir ? 1 : 0, c.path), c.expect);
}

const char kExt[] = "[File]\nblack_ext = \"tmp\"\n";
const char kDirPrefix[] = "[Common]\nblack_dir_prefix = \"/a\"\n";
const char kSelPrefix[] = "[Common]\nblack_path_prefix_selective_sync = \"/Videos\"\n";

// The table shows these rules. An extension is the text after the last dot, a name starting with a
// dot has none, and extensions are not tested on directories. A directory prefix matches the
// directory itself and anything below it, but not a sibling such as "/ab". Names, prefixes and
// extensions ignore case. A two-byte black_char blocks only the whole sequence, so a character
// sharing just its first byte passes. A relative path is refused, "/" passes, and repeated slashes
// still yield the component "b".
INSTANTIATE_TEST_SUITE_P(
    Rules, FilterPathTest,
    ::testing::Values(
        PathCase{"ExtIgnoresCase", kExt, false, "/Docs/Report.TMP", FILTER_BLACK_EXT},
        PathCase{"HiddenNameHasNoExt", kExt, false, "/x/.tmp", FILTER_PASS},
        PathCase{"ProfileHasNoExt", "[File]\nblack_ext = \"profile\"\n", false, "/.profile",
                 FILTER_PASS},
        PathCase{"LastDotCounts", kExt, false, "/a.tmp.txt", FILTER_PASS},
        PathCase{"ExtOnDirectoryIgnored", kExt, true, "/dir.tmp", FILTER_PASS},
        PathCase{"DirPrefixItself", kDirPrefix, true, "/a", FILTER_BLACK_DIR_PREFIX},
        PathCase{"DirPrefixBelow", kDirPrefix, false, "/a/b", FILTER_BLACK_DIR_PREFIX},
        PathCase{"DirPrefixDeep", kDirPrefix, false, "/a/b/c.txt", FILTER_BLACK_DIR_PREFIX},
        PathCase{"DirPrefixSibling", kDirPrefix, false, "/ab", FILTER_PASS},
        PathCase{"DirPrefixSiblingDir", kDirPrefix, true, "/ab/c", FILTER_PASS},
        PathCase{"DirPrefixTrailingSlash", kDirPrefix, true, "/a/", FILTER_BLACK_DIR_PREFIX},
        PathCase{"SelectivePrefix", kSelPrefix, false, "/videos/x.mp4", FILTER_SELECTIVE_PREFIX},
        PathCase{"SelectivePrefixDir", kSelPrefix, true, "/Videos/2024", FILTER_SELECTIVE_PREFIX},
        PathCase{"SelectivePrefixOther", kSelPrefix, true, "/VideosOld", FILTER_PASS},
        PathCase{"CommonCharInName", "[Common]\nblack_char = \":*\"\n", false, "/d/a*b",
                 FILTER_BLACK_CHAR},
        PathCase{"CommonCharInDir", "[Common]\nblack_char = \":*\"\n", false, "/d:x/ab",
                 FILTER_BLACK_CHAR},
        PathCase{"NonAsciiCharIsWhole", "[Common]\nblack_char = \"\\xc3\\xa9\"\n", false,
                 "/\xc3\xbc.txt", FILTER_PASS},
        PathCase{"NonAsciiCharMatches", "[Common]\nblack_char = \"\\xc3\\xa9\"\n", false,
                 "/caf\xc3\xa9", FILTER_BLACK_CHAR},
        PathCase{"CommonPrefix", "[Common]\nblack_prefix = \"~$\"\n", false, "/d/~$doc.docx",
                 FILTER_BLACK_PREFIX},
        PathCase{"CommonPrefixOnComponent", "[Common]\nblack_prefix = \"~$\"\n", true, "/d/~$tmp/e",
                 FILTER_BLACK_PREFIX},
        PathCase{"CommonName", "[Common]\nblack_name = \"Thumbs.db\"\n", false, "/p/THUMBS.DB",
                 FILTER_BLACK_NAME},
        PathCase{"FileNameOnlyForFiles", "[File]\nblack_name = \"core\"\n", true, "/core",
                 FILTER_PASS},
        PathCase{"DirNameOnlyForDirs", "[Directory]\nblack_name = \".git\"\n", false, "/.git",
                 FILTER_PASS},
        PathCase{"DirNameInFilePath", "[Directory]\nblack_name = \".git\"\n", false,
                 "/src/.git/config", FILTER_BLACK_NAME},
        PathCase{"DirPrefixRule", "[Directory]\nblack_prefix = \"tmp\"\n", true, "/a/TMPx",
                 FILTER_BLACK_PREFIX},
        PathCase{"SelectiveName", "[File]\nblack_name_selective_sync = \"big.iso\"\n", false,
                 "/x/big.iso", FILTER_SELECTIVE_NAME},
        PathCase{"SelectiveExt", "[File]\nblack_ext_selective_sync = \"iso\"\n", false, "/x/a.ISO",
                 FILTER_SELECTIVE_EXT},
        PathCase{"NameLength", "[Common]\nmax_length = 3\n", false, "/abcd", FILTER_MAX_LENGTH},
        PathCase{"NameLengthExact", "[Common]\nmax_length = 3\n", false, "/abc", FILTER_PASS},
        PathCase{"ComponentLength", "[Common]\nmax_length = 3\n", false, "/abcd/x",
                 FILTER_MAX_LENGTH},
        // Order: the name's length comes before its characters for files ...
        PathCase{"FileOrder", "[Common]\nmax_length = 2\nblack_char = \"*\"\n", false, "/a*c",
                 FILTER_MAX_LENGTH},
        // ... but after them for directory components.
        PathCase{"DirOrder", "[Common]\nmax_length = 2\nblack_char = \"*\"\n", true, "/a*c",
                 FILTER_BLACK_CHAR},
        // A file's own tests run before those of its folders.
        PathCase{"FileBeforeFolders", "[Common]\nblack_char = \":\"\n[File]\nblack_ext = \"x\"\n",
                 false, "/a:b/c.x", FILTER_BLACK_EXT},
        PathCase{"RelativeFile", kExt, false, "a.txt", FILTER_BAD_PATH},
        PathCase{"RootDirectory", kDirPrefix, true, "/", FILTER_PASS},
        PathCase{"RepeatedSlashes", "[Directory]\nblack_name = \"b\"\n", true, "//a///b//",
                 FILTER_BLACK_NAME}),
    [](const ::testing::TestParamInfo<PathCase>& i) { return std::string(i.param.name); });

TEST(FilterPathLimits, LongPathsAreRefusedNotOverrun) {
    LoadedFilter lf("[Common]\nblack_char = \"*\"\n");
    // A 511-byte name passes and a 512-byte one is refused, so 511 bytes is the longest name
    // accepted.
    std::string name511 = "/" + std::string(511, 'n');
    EXPECT_EQ(filter_test_path(&lf.f, 0, name511.c_str()), FILTER_PASS);
    std::string name512 = "/" + std::string(512, 'n');
    EXPECT_EQ(filter_test_path(&lf.f, 0, name512.c_str()), FILTER_BAD_PATH);
    // The directory part is made of slashes alone, so only its length is tested here: 4096 bytes
    // is refused and 4095 passes.
    std::string dir4096 = std::string(4096, '/') + "x";  // directory part of 4096 bytes
    EXPECT_EQ(filter_test_path(&lf.f, 0, dir4096.c_str()), FILTER_BAD_PATH);
    std::string dir4095 = std::string(4095, '/') + "x";
    EXPECT_EQ(filter_test_path(&lf.f, 0, dir4095.c_str()), FILTER_PASS);
    EXPECT_EQ(filter_test_path(&lf.f, 1, std::string(4096, 'd').c_str()), FILTER_BAD_PATH);
    EXPECT_EQ(filter_test_path(&lf.f, 0, nullptr), FILTER_BAD_PATH);
    // A component longer than 511 bytes is cut before testing: the "*" beyond is not seen.
    std::string long_comp = "/" + std::string(600, 'c') + "*/f";
    EXPECT_EQ(filter_test_path(&lf.f, 0, long_comp.c_str()), FILTER_PASS);
}

// A limit of 0 means no limit, so even UINT64_MAX passes when both limits are 0. Each limit is
// inclusive, so 100 passes and 101 does not. When a size exceeds both, as 101 does with limits of
// 100 and 50, the fixed limit wins.
TEST(FilterSizeTest, FixedLimitFirstThenSelective) {
    struct {
        uint64_t max, sel, size;
        int expect;
    } cases[] = {
        {0, 0, UINT64_MAX, FILTER_PASS}, {100, 0, 100, FILTER_PASS},
        {100, 0, 101, FILTER_MAX_SIZE},  {0, 50, 51, FILTER_SELECTIVE_SIZE},
        {100, 50, 101, FILTER_MAX_SIZE}, {100, 50, 75, FILTER_SELECTIVE_SIZE},
    };
    for (const auto& c : cases) {
        Filter f;
        ASSERT_EQ(filter_init(&f), 0);
        // The limits are set on the fields directly, without parsing any list text.
        f.File.max_size = c.max;
        f.File.max_size_selective_sync = c.sel;
        EXPECT_EQ(filter_test_file_size(&f, c.size), c.expect) << c.max << "/" << c.sel;
        filter_destroy(&f);
    }
}

TEST(FilterSizeTest, FullPathAndAttributes) {
    LoadedFilter lf("[Common]\nmax_path = 10\n[EA]\nblack_ea_name = \"com.apple.FinderInfo\"\n");
    ASSERT_EQ(lf.rc, PARSE_DONE);
    EXPECT_EQ(filter_test_full_path_size(&lf.f, 10), FILTER_PASS);
    // max_path is inclusive: 10 passes and 11 does not.
    EXPECT_EQ(filter_test_full_path_size(&lf.f, 11), FILTER_MAX_PATH);
    // The attribute name matches although its case differs from the rule.
    EXPECT_EQ(filter_test_ea(&lf.f, "COM.apple.finderinfo"), FILTER_BLACK_EA);
    EXPECT_EQ(filter_test_ea(&lf.f, "com.apple.quarantine"), FILTER_PASS);
    LoadedFilter empty("");
    // With no max_path set, no full path length is refused.
    EXPECT_EQ(filter_test_full_path_size(&empty.f, UINT64_MAX), FILTER_PASS);
}

// white_list_test returns 0 when a name is allowed and -1 otherwise.
TEST(WhiteListTest, ExtensionsAndStar) {
    struct {
        const char* rules;
        const char* name;
        int expect;
    } cases[] = {
        {"\"doc\", \"pdf\"", "report.PDF", 0},
        {"\"doc\", \"pdf\"", "report.txt", -1},
        {"\"doc\", \"pdf\"", "README", -1},
        {"\"doc\", \"pdf\"", ".doc", -1},  // a leading dot is no extension
        {"\"doc\", \"pdf\"", "", -1},
        {"\"*\"", "README", 0},
        {"\"*\"", "a.b.c", 0},
        {"\"*\"", "", -1},
        {"\"doc\"", "a.tar.doc", 0},
    };
    // Only the last extension counts, so "a.tar.doc" passes on "doc". "*" allows any non-empty
    // name, even one without a dot, but never the empty name.
    for (const auto& c : cases) {
        WhiteList w;
        ASSERT_EQ(white_list_init(&w), 0);
        std::string text = std::string("[File]\nwhite_ext = ") + c.rules + "\n";
        // parse_buffer accepts a null status pointer here and still reports PARSE_DONE.
        ASSERT_EQ(parse_buffer(text.data(), text.size(), &white_list_schema, &w, nullptr),
                  PARSE_DONE);
        EXPECT_EQ(white_list_test(&w, c.name), c.expect) << c.rules << " / " << c.name;
        white_list_destroy(&w);
    }
    WhiteList empty;
    ASSERT_EQ(white_list_init(&empty), 0);
    EXPECT_EQ(white_list_test(&empty, "a.doc"), -1);
    // An empty list refuses every name, and a null name is refused rather than matched.
    EXPECT_EQ(white_list_test(&empty, nullptr), -1);
    white_list_destroy(&empty);
}

}  // namespace
