// The filter-file parser: syntax, error codes and lines, values, continuation lines, version
// rules, and malformed input placed right before an unreadable page.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>

#include "filter/filter.h"
#include "support/temp_dir.h"

namespace {

// A filter record that is initialised and destroyed with the test.
struct FilterRecord {
    // The record every parser test fills. The constructor runs filter_init and the destructor runs
    // filter_destroy, so each test starts empty and the record is released even when an ASSERT
    // ends the test body early.
    Filter f;
    FilterRecord() { EXPECT_EQ(filter_init(&f), 0); }
    ~FilterRecord() { filter_destroy(&f); }
};

// Holds text so that its last byte is the last readable byte before a PROT_NONE page: any
// read past the end faults.
class GuardedText {
  public:
    // Maps the text's pages plus one guard page. The text is copied so that it ends flush against
    // the guard, which means any read past the end faults instead of silently reading slack
    // memory.
    explicit GuardedText(const std::string& text) {
        size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        // The extra page means even empty text gets a data page. With 4096-byte pages and 10 bytes
        // of text: data_pages = 1 + 1 = 2, total_ = 3 pages, the guard starts at offset 8192 and
        // data_ at 8182. With empty text, data_ equals the guard address and size_ is 0.
        size_t data_pages = (text.size() + page - 1) / page + 1;
        total_ = (data_pages + 1) * page;
        void* m = mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(m, MAP_FAILED);
        base_ = static_cast<char*>(m);
        char* guard = base_ + data_pages * page;
        // Only the last page loses access; the data pages stay readable and writable for the
        // memcpy below.
        EXPECT_EQ(mprotect(guard, page, PROT_NONE), 0);
        // Counting back from the guard, not forward from base_, is what puts the last text byte
        // right before the unreadable page.
        data_ = guard - text.size();
        memcpy(data_, text.data(), text.size());
        size_ = text.size();
    }
    // Unmaps the whole span, guard page included, using the base and length kept from mmap.
    ~GuardedText() { munmap(base_, total_); }
    const char* data() const { return data_; }
    size_t size() const { return size_; }

  private:
    // Start and length of the mapping; they are needed only by munmap in the destructor.
    char* base_ = nullptr;
    // Points into the mapping at guard minus size_, not at base_.
    char* data_ = nullptr;
    size_t size_ = 0;
    size_t total_ = 0;
};

// Parses a string against filter_schema through a guarded copy. Parser results and error details
// arrive in f and st; the copy is unmapped when this returns.
int ParseText(const std::string& text, Filter* f, parse_status* st) {
    GuardedText g(text);
    return parse_buffer(g.data(), g.size(), &filter_schema, f, st);
}

// Joins the used entries of a string set with "|" in stored order, so {"tmp","bak"} gives
// "tmp|bak" and an empty set gives "". The expected values in these tests depend on that order.
std::string Set(const value_type_string_set& s) {
    std::string out;
    for (size_t i = 0; i < s.used; ++i)
        out += std::string(i ? "|" : "") + s.set[i];
    return out;
}

// One malformed-input case. name becomes the test-name suffix and the printed label, text is the
// whole input, code is the expected st.error, and line is the expected 1-based line.
struct ErrorCase {
    const char* name;
    std::string text;
    int code;
    int line;
};

// Prints only the name, so a failure report does not dump inputs such as the 513-byte string.
void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << c.name;
}

class ParseErrorTest : public ::testing::TestWithParam<ErrorCase> {};

// Each case must return PARSE_ERROR and report both the right code and the right line. On a
// mismatch, the actual code's name is streamed out.
TEST_P(ParseErrorTest, ReportsCodeAndLine) {
    const ErrorCase& c = GetParam();
    FilterRecord r;
    parse_status st{};
    EXPECT_EQ(ParseText(c.text, &r.f, &st), PARSE_ERROR);
    EXPECT_EQ(st.error, c.code) << parse_error_name(st.error);
    EXPECT_EQ(st.line, c.line);
}

const std::string F = "[File]\n";

INSTANTIATE_TEST_SUITE_P(
    Syntax, ParseErrorTest,
    ::testing::Values(
        ErrorCase{"HeaderEndsEarly", "[Version", SECTION_MISSING_RIGHT_BRACKET, 1},
        ErrorCase{"EmptyHeader", "[]", SECTION_MISSING_SECTION, 1},
        ErrorCase{"BlankInHeader", "[Ver sion]", SECTION_ILLEGAL_CHARACTER, 1},
        ErrorCase{"LongHeader", "[" + std::string(33, 'a') + "]", SECTION_TOO_LONG, 1},
        ErrorCase{"UnknownSection", "# c\n\n[Nope]\n", SECTION_UNDEFINED_SECTION, 3},
        ErrorCase{"KeyMissing", F + "=x\n", KEY_MISSING_KEY, 2},
        ErrorCase{"NoEquals", F + "black_ext \"a\"\n", KEY_ILLEGAL_CHARACTER, 2},
        ErrorCase{"UnknownKeyNoEquals", F + "mystery\n", KEY_ILLEGAL_CHARACTER, 2},
        ErrorCase{"LongKey", F + std::string(33, 'k') + " = 1\n", KEY_TOO_LONG, 2},
        ErrorCase{"SignOnly", F + "max_size = -\n", VALUE_NUMERIC_MISSING_INTEGER_PART, 2},
        ErrorCase{"DotOnly", F + "max_size = 1.\n", VALUE_NUMERIC_MISSING_FRACTIONAL_PART, 2},
        ErrorCase{"NoNumber", F + "max_size = abc\n", VALUE_NUMERIC_MISSING_VALUE, 2},
        ErrorCase{"NoNumberAtAll", F + "max_size =\n", VALUE_NUMERIC_MISSING_VALUE, 2},
        ErrorCase{"LettersAfterNumber", F + "max_size = 12abc\n", VALUE_NUMERIC_ILLEGAL_SYNTAX, 2},
        ErrorCase{"LeadingZero", F + "max_size = 012\n", VALUE_NUMERIC_ILLEGAL_SYNTAX, 2},
        ErrorCase{"NoLeftQuote", F + "black_ext = tmp\n", VALUE_STRING_MISSING_LEFT_QUOTE, 2},
        ErrorCase{"NoValueAfterComma", F + "black_ext = \"a\", b\n",
                  VALUE_STRING_MISSING_LEFT_QUOTE, 2},
        ErrorCase{"NoRightQuote", F + "black_ext = \"tmp\n", VALUE_STRING_MISSING_RIGHT_QUOTE, 2},
        ErrorCase{"BackslashAtEnd", F + "black_ext = \"a\\", VALUE_STRING_MISSING_RIGHT_QUOTE, 2},
        ErrorCase{"RawTab", F + "black_ext = \"a\tb\"\n", VALUE_STRING_ILLEGAL_CHARACTER, 2},
        ErrorCase{"RawNul", F + std::string("black_ext = \"a\0b\"\n", 19),
                  VALUE_STRING_ILLEGAL_CHARACTER, 2},
        ErrorCase{"BadEscape", F + "black_ext = \"\\q\"\n", VALUE_STRING_ILLEGAL_CHARACTER, 2},
        ErrorCase{"ShortHex", F + "black_ext = \"\\x4\"\n", VALUE_STRING_ILLEGAL_CHARACTER, 2},
        ErrorCase{"HexAtLineEnd", F + "black_ext = \"\\x", VALUE_STRING_ILLEGAL_CHARACTER, 2},
        ErrorCase{"OctalTooBig", F + "black_ext = \"\\400\"\n", VALUE_STRING_ILLEGAL_CHARACTER, 2},
        ErrorCase{"ShortOctal", F + "black_ext = \"\\01\"\n", VALUE_STRING_ILLEGAL_CHARACTER, 2},
        ErrorCase{"HexNul", F + "black_ext = \"\\x00\"\n", VALUE_STRING_ILLEGAL_CHARACTER, 2},
        ErrorCase{"OctalNul", F + "black_ext = \"a\\000\"\n", VALUE_STRING_ILLEGAL_CHARACTER, 2},
        ErrorCase{"EmptyString", F + "black_ext = \"\"\n", VALUE_STRING_EMPTY, 2},
        ErrorCase{"NoSeparator", F + "black_ext = \"a\" \"b\"\n", VALUE_SET_MISSING_SEPARATER, 2},
        ErrorCase{"LongString", F + "black_char = \"" + std::string(513, 'a') + "\"\n",
                  VALUE_TOO_LONG, 2},
        ErrorCase{"LongEscapedString",
                  F + "black_ext = \"" +
                      [] {
                          // Builds 513 four-character "\x41" escapes, each decoding to one byte.
                          // That is 2052 characters of text and 513 decoded bytes, and the case
                          // expects VALUE_TOO_LONG.
                          std::string s;
                          for (int i = 0; i < 513; ++i)
                              s += "\\x41";
                          return s;
                      }() +
                      "\"\n",
                  VALUE_TOO_LONG, 2},
        ErrorCase{"LongNumber", F + "max_size = " + std::string(512, '7') + "\n", VALUE_TOO_LONG,
                  2},
        ErrorCase{"TextAfterHeader", "[File] x\n", LINE_NOT_ENDED, 1},
        ErrorCase{"TextAfterNumber", F + "max_size = 1 x\n", LINE_NOT_ENDED, 2},
        ErrorCase{"TextAfterString", F + "black_char = \"a\" x\n", LINE_NOT_ENDED, 2},
        ErrorCase{"KeyBeforeSection", "black_ext = \"a\"\n", LINE_NOT_EXPECTED, 1},
        ErrorCase{"KeyWhereContinuationExpected", F + "black_ext = \"a\",\nmax_size = 1\n",
                  LINE_NOT_EXPECTED, 3},
        ErrorCase{"HeaderWhereContinuationExpected", F + "black_ext = \"a\",\n\n[Common]\n",
                  LINE_NOT_EXPECTED, 4}),
    [](const ::testing::TestParamInfo<ErrorCase>& i) { return std::string(i.param.name); });

// The continuation line "  \"part\"" is joined because the previous line ends in a comma. In the
// black_char value, the C++ literal becomes the file text \\/:*?\"<>| and decodes to \/:*?"<>|.
TEST(ParseTest, LoadsTheDocumentedExample) {
    const std::string text =
        "[Version]\n"
        "major = 1\n"
        "minor = 0\n"
        "[File]\n"
        "black_ext = \"tmp\", \"bak\",\n"
        "  \"part\"\n"
        "[Common]\n"
        "black_char = \"\\\\/:*?\\\"<>|\"\n"
        "max_length = 255\n";
    FilterRecord r;
    parse_status st{};
    // ASSERT, because every later check reads fields that exist only after a successful parse.
    ASSERT_EQ(ParseText(text, &r.f, &st), PARSE_DONE);
    EXPECT_EQ(r.f.Version.major, 1);
    EXPECT_EQ(Set(r.f.File.black_ext), "tmp|bak|part");
    // str is checked for null first, since EXPECT_STREQ on an unset string would say nothing
    // useful.
    ASSERT_NE(r.f.Common.black_char.str, nullptr);
    EXPECT_STREQ(r.f.Common.black_char.str, "\\/:*?\"<>|");
    EXPECT_EQ(r.f.Common.max_length, 255u);
}

// After a trailing comma, the parser keeps looking for the next value: the blank line and "# note"
// are skipped, and a comment may follow the comma on "b". The result is exactly a|b|c.
TEST(ParseTest, ContinuationSkipsBlankAndCommentLines) {
    FilterRecord r;
    parse_status st{};
    ASSERT_EQ(ParseText(F + "black_name = \"a\",\n\n# note\n \"b\", # more\n\"c\"\n", &r.f, &st),
              PARSE_DONE);
    EXPECT_EQ(Set(r.f.File.black_name), "a|b|c");
}

TEST(ParseTest, ValuesAndLineForms) {
    // CRLF endings, no final line feed, comments after values, escapes of every kind.
    const std::string text =
        "\t[Common]  # section\r\n"
        "max_length = 1.5\r\n"
        "max_path = +4096 # bytes\r\n"
        "black_prefix = \"\\t\\x41\\101\\'\\?\\\\\"\r\n"
        "[Version]\r\n"
        "minor = -3\r\n"
        "major = 99999999999\r\n"
        "[File]\r\n"
        "black_char = \"a\"\r\n"
        "black_char = \"b\"\r\n"
        "black_ext = \"x\"\r\n"
        "black_ext = \"y\"";
    FilterRecord r;
    parse_status st{};
    ASSERT_EQ(ParseText(text, &r.f, &st), PARSE_DONE) << parse_error_name(st.error);
    EXPECT_EQ(r.f.Common.max_length, 1u);  // the fraction is dropped
    EXPECT_EQ(r.f.Common.max_path, 4096u);
    EXPECT_EQ(Set(r.f.Common.black_prefix), "\tAA'?\\");
    EXPECT_EQ(r.f.Version.minor, -3);
    EXPECT_EQ(r.f.Version.major, INT32_MAX);     // out of range saturates
    EXPECT_STREQ(r.f.File.black_char.str, "b");  // a repeated string overwrites
    EXPECT_EQ(Set(r.f.File.black_ext), "x|y");   // a repeated set appends
}

TEST(ParseTest, LongLinesAreReadWhole) {
    // 200 entries of 60 bytes on one line: far beyond any fixed line buffer.
    std::string line = "black_name = ";
    for (int i = 0; i < 200; ++i) {
        // Each entry is 59 'n' plus the digit i % 10, so 60 bytes. With quotes and ", "
        // separators, the line comes to 12811 bytes with no trailing newline, so it ends right at
        // the guard page.
        line += (i ? ", \"" : "\"") + std::string(59, 'n') + std::to_string(i % 10) + "\"";
    }
    FilterRecord r;
    parse_status st{};
    ASSERT_EQ(ParseText(F + line, &r.f, &st), PARSE_DONE) << parse_error_name(st.error);
    EXPECT_EQ(r.f.File.black_name.used, 200u);
    // The last entry ends in '9' because 199 % 10 is 9.
    EXPECT_EQ(std::string(r.f.File.black_name.set[199]), std::string(59, 'n') + "9");
}

// An unknown key is counted and its whole line is skipped without value parsing, so even the stray
// quote raises no error. The next line is still applied, and the overall result drops to
// PARSE_PARTIAL.
TEST(ParseTest, UnknownKeysGivePartial) {
    FilterRecord r;
    parse_status st{};
    EXPECT_EQ(ParseText(F + "future = anything at all \"\n" + "max_size = 5\n", &r.f, &st),
              PARSE_PARTIAL);
    EXPECT_EQ(st.unknown_keys, 1);
    EXPECT_EQ(r.f.File.max_size, 5u);
}

// Random bytes, and random cuts of a valid file: the parser must stop cleanly on each, with
// a known result and, for errors, a named code.
TEST(ParseTest, MalformedInputNeverReadsPastTheEnd) {
    // Holds a hex escape, a continuation line and a fractional number, so random cuts can land
    // inside each of these forms.
    const std::string valid =
        "[Version]\nmajor = 1\nminor = 0\n[File]\nblack_ext = \"tmp\", \"b\\x41k\",\n"
        "\"part\"\nmax_size = 12.5\n[Common]\nblack_char = \"\\\\/:\"\n";
    // Fixed seed: every run sees the same 600 inputs, and a failure can be reproduced.
    std::mt19937 rng(12345);
    // Brackets, quotes, commas, backslashes, digits, blanks, CR/LF, a control byte and non-ASCII
    // bytes: the characters the grammar reacts to.
    const char alphabet[] = "[]=\",#\\x0123abc \t\r\n.+-\x01\xc3\xa9";
    for (int round = 0; round < 600; ++round) {
        std::string text;
        if (round % 2 == 0) {
            // Even rounds keep a prefix of 0 to valid.size() bytes, so both the empty text and the
            // full file occur.
            text = valid.substr(0, rng() % (valid.size() + 1));
        } else {
            // Odd rounds draw 0 to 299 characters. sizeof(alphabet) - 1 leaves out the literal's
            // terminating NUL.
            size_t n = rng() % 300;
            for (size_t i = 0; i < n; ++i)
                text += alphabet[rng() % (sizeof(alphabet) - 1)];
        }
        FilterRecord r;
        parse_status st{};
        int rc = ParseText(text, &r.f, &st);
        // Any result outside the three known values fails the test at once.
        ASSERT_TRUE(rc == PARSE_DONE || rc == PARSE_PARTIAL || rc == PARSE_ERROR);
        if (rc == PARSE_ERROR) {
            // An error must name a known code and a line of at least 1. The failing input is
            // printed.
            ASSERT_STRNE(parse_error_name(st.error), "Unknown error") << text;
            ASSERT_GE(st.line, 1);
        }
    }
}

// Both a negative value and a small positive value outside the known codes map to "Unknown error",
// while NO_ERROR has a name of its own.
TEST(ParseTest, ErrorNames) {
    EXPECT_STREQ(parse_error_name(VALUE_SET_MISSING_SEPARATER), "VALUE_SET_MISSING_SEPARATER");
    EXPECT_STREQ(parse_error_name(SECTION_MISSING_LEFT_BRACKET), "SECTION_MISSING_LEFT_BRACKET");
    EXPECT_STREQ(parse_error_name(NO_ERROR), "NO_ERROR");
    EXPECT_STREQ(parse_error_name(-27), "Unknown error");
    EXPECT_STREQ(parse_error_name(3), "Unknown error");
}

// version is pasted after "[Version]\n" and may be empty. unknown_key adds a "black_future" line.
// expect is filter_read's return value.
struct VersionCase {
    const char* name;
    const char* version;
    bool unknown_key;
    int expect;
};

void PrintTo(const VersionCase& c, std::ostream* os) {
    *os << c.name;
}

class FilterReadVersionTest : public ::testing::TestWithParam<VersionCase> {};

// Drives filter_read on a real file, so the version rule applies on top of parse_buffer's
// PARSE_PARTIAL result.
TEST_P(FilterReadVersionTest, UnknownKeysNeedANewerMinor) {
    const VersionCase& c = GetParam();
    TempDir dir;
    std::string text = std::string("[Version]\n") + c.version + "[File]\nblack_ext = \"tmp\"\n";
    if (c.unknown_key)
        text += "black_future = \"x\"\n";
    FilterRecord r;
    EXPECT_EQ(filter_read(&r.f, dir.Write("f.ini", text).c_str()), c.expect);
    if (c.expect == 0) {
        EXPECT_EQ(Set(r.f.File.black_ext), "tmp");
    } else {
        EXPECT_EQ(r.f.File.black_ext.used, 0u);  // a rejected file leaves nothing behind
        // The version fields are cleared as well, even though the file did set them.
        EXPECT_EQ(r.f.Version.major, 0);
    }
}

// Traced: without an unknown key, 1.0 loads. An unknown key is rejected at 1.0, at 2.1, and with
// no version at all, but is accepted at 1.1.
INSTANTIATE_TEST_SUITE_P(
    Versions, FilterReadVersionTest,
    ::testing::Values(VersionCase{"Clean10", "major = 1\nminor = 0\n", false, 0},
                      VersionCase{"Unknown10", "major = 1\nminor = 0\n", true, -1},
                      VersionCase{"Unknown11", "major = 1\nminor = 1\n", true, 0},
                      VersionCase{"Unknown21", "major = 2\nminor = 1\n", true, -1},
                      VersionCase{"UnknownNoVersion", "", true, -1}),
    [](const ::testing::TestParamInfo<VersionCase>& i) { return std::string(i.param.name); });

TEST(FilterReadTest, MissingOrBrokenFileFails) {
    TempDir dir;
    FilterRecord r;
    EXPECT_EQ(filter_read(&r.f, dir.File("absent.ini").c_str()), -1);
    EXPECT_EQ(
        filter_read(&r.f, dir.Write("bad.ini", "[File]\nblack_ext = \"a\nmax_size = 3\n").c_str()),
        -1);
    EXPECT_EQ(r.f.File.black_ext.used, 0u);
    EXPECT_EQ(r.f.File.max_size, 0u);
}

// white_list_read uses the white-list schema, where white_ext is known and black_ext is an unknown
// key. At version 1.0 that unknown key rejects the file, and the rejection also clears the
// white_ext entries loaded by the first read.
TEST(WhiteListReadTest, ReadsExtensionsWithItsOwnSchema) {
    TempDir dir;
    WhiteList w;
    ASSERT_EQ(white_list_init(&w), 0);
    std::string path = dir.Write(
        "w.ini", "[Version]\nmajor = 1\nminor = 0\n[File]\nwhite_ext = \"doc\", \"PDF\"\n");
    ASSERT_EQ(white_list_read(&w, path.c_str()), 0);
    EXPECT_EQ(Set(w.File.white_ext), "doc|PDF");
    // A black-list key is unknown here: rejected at version 1.0.
    std::string bad =
        dir.Write("b.ini", "[Version]\nmajor = 1\nminor = 0\n[File]\nblack_ext = \"a\"\n");
    EXPECT_EQ(white_list_read(&w, bad.c_str()), -1);
    EXPECT_EQ(w.File.white_ext.used, 0u);
    // WhiteList has no RAII wrapper here, so it is destroyed by hand.
    white_list_destroy(&w);
}

}  // namespace
