/*
 * Tests ustring, which stores UTF-8 bytes and builds a UTF-16 copy through ICU only when c_str or
 * c_str_utf16 is called. The cache tests check that every UTF-8 change drops an already built
 * UTF-16 copy, and that each failed conversion writes one warning to stderr. The remaining groups
 * pin byte-wise behaviour: assignment that stops at NUL and can read its own buffer, substr
 * bounds, the search edge rules, trimming by byte set, and comparison by unsigned bytes with
 * optional ASCII case folding. They also cover NFC/NFD normalization, UTF-8 validation, stream
 * input and output, and concatenation.
 */
#include "base/ustring.h"

#include <gtest/gtest.h>
#include <unicode/utypes.h>

#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::u16string U16(const ustring& s) {
    // c_str returns the UTF-16 form, so calling it builds the cached copy.
    return std::u16string(s.c_str());
}
std::string U8(const ustring& s) {
    // length() counts UTF-8 bytes, so exactly the stored text is copied.
    return std::string(s.c_str_utf8(), s.length());
}

std::string WarningLine(const char* call, int line) {
    // This is the expected stderr text for a failed ICU call that reports U_INVALID_CHAR_FOUND.
    return std::string("Warning: ") + call + ": error code " +
           std::to_string(static_cast<int>(U_INVALID_CHAR_FOUND)) + " at line " +
           std::to_string(line) + "\n";
}

// --- UTF-16 cache --------------------------------------------------------------------------

TEST(UstringCache, EveryUtf8ChangeDropsTheUtf16Copy) {
    struct Case {
        const char* name;
        const char* start;
        std::function<void(ustring&)> change;
        std::u16string expected;
    };
    // Each case starts from a string whose UTF-16 copy already exists, so a change that kept the
    // old copy would show the start text.
    const std::vector<Case> cases = {
        {"+= text", "ab", [](ustring& s) { s += "c\xC3\xA9"; }, u"abc\u00e9"},
        {"+= byte", "ab", [](ustring& s) { s += 'c'; }, u"abc"},
        {"append n bytes", "ab", [](ustring& s) { s.append("cdef", 2); }, u"abcd"},
        {"append own text", "ab", [](ustring& s) { s.append(s); }, u"abab"},
        {"assign", "ab", [](ustring& s) { s = "xyz"; }, u"xyz"},
        {"assign piece", "ab", [](ustring& s) { s.assign(ustring("hello"), 1, 3); }, u"ell"},
        {"assign copies", "ab", [](ustring& s) { s.assign('z', 3); }, u"zzz"},
        {"replace", "a\\b\\c", [](ustring& s) { s.replace('\\', '/'); }, u"a/b/c"},
        {"trim", "  ab  ", [](ustring& s) { s.trim(" "); }, u"ab"},
        {"ltrim", "//ab", [](ustring& s) { s.ltrim("/"); }, u"ab"},
        {"rtrim", "ab//", [](ustring& s) { s.rtrim(ustring("/")); }, u"ab"},
        {"clear", "ab", [](ustring& s) { s.clear(); }, u""},
        {"own prefix", "abcdef", [](ustring& s) { s.assign(s.c_str_utf8(), 3); }, u"abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ustring s(c.start);
        (void)s.c_str();  // fill the cache first
        c.change(s);
        EXPECT_EQ(U16(s), c.expected);
    }
}

TEST(UstringCache, Utf16IsMadeOnlyWhenAskedAndRetriedAfterAnError) {
    // Invalid UTF-8 shows when conversion happens: one warning per attempt, none before.
    testing::internal::CaptureStderr();
    // Byte 0xFF never occurs in valid UTF-8, so any conversion of this string fails.
    ustring s("ab\xFF");
    s += "c";
    EXPECT_EQ(s.find('c'), 3u);  // searching never converts
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    testing::internal::CaptureStderr();
    // A failed conversion yields empty UTF-16 and exactly one warning.
    EXPECT_EQ(U16(s), u"");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), WarningLine("u_strFromUTF8", 900));

    testing::internal::CaptureStderr();
    // A second request warns again: the failure is not cached, and conversion is tried anew.
    EXPECT_EQ(std::u16string(s.c_str_utf16()), u"");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), WarningLine("u_strFromUTF8", 900));

    // The UTF-8 text is kept; the string is usable once the bad byte is gone.
    EXPECT_EQ(U8(s),
              "ab\xFF"
              "c");
    // Assigning the first 2 bytes of its own buffer drops the bad byte, and conversion then
    // succeeds.
    s.assign(s.c_str_utf8(), 2);
    EXPECT_EQ(U16(s), u"ab");
}

TEST(UstringUtf16, AssigningUnitsFillsBothForms) {
    struct Case {
        const char* name;
        ustring value;
        std::string utf8;
        std::u16string utf16;
    };
    const std::vector<Case> cases = {
        {"e acute", ustring(u"\u00e9"), "\xC3\xA9", u"\u00e9"},
        {"surrogate pair", ustring(u"x\U0001F600"), "x\xF0\x9F\x98\x80", u"x\U0001F600"},
        {"count", ustring().assign(u"abcdef", 2), "ab", u"ab"},
        {"count past NUL", ustring().assign(u"ab\0cd", 5), "ab", u"ab"},
        {"unit copies", ustring().assign(u'\u00e9', 2), "\xC3\xA9\xC3\xA9", u"\u00e9\u00e9"},
        {"append units", ustring("a").append(u"\u00e9"), "a\xC3\xA9", u"a\u00e9"},
        {"plus unit", ustring("a") + u'\u00e9', "a\xC3\xA9", u"a\u00e9"},
        {"plus units", ustring("a") + u"bc", "abc", u"abc"},
    };
    // Assigning from UTF-16 stops at a NUL unit even when the count reaches past it, as in the
    // "count past NUL" row.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // length() is in UTF-8 bytes: the emoji takes 4 bytes in UTF-8 but 2 units in UTF-16.
        EXPECT_EQ(c.value.length(), c.utf8.size());
        EXPECT_EQ(U8(c.value), c.utf8);
        EXPECT_EQ(U16(c.value), c.utf16);
    }
}

TEST(UstringUtf16, UnconvertibleUnitsEmptyTheStringWithOneWarning) {
    ustring s("kept?");
    testing::internal::CaptureStderr();
    // A lone surrogate cannot become UTF-8, so the whole string is emptied rather than left as
    // "kept?".
    s = u"a\xD800";  // lone surrogate
    EXPECT_EQ(testing::internal::GetCapturedStderr(), WarningLine("u_strToUTF8", 867));
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(U8(s), "");
    EXPECT_EQ(U16(s), u"");
}

// --- construction, assignment, append -------------------------------------------------------

TEST(UstringAssign, StopsAtNulAndHandlesItsOwnBuffer) {
    // A count of 5 still ends at the NUL after "ab"; the std::string constructor does the same.
    EXPECT_EQ(U8(ustring().assign("ab\0cd", 5)), "ab");
    EXPECT_EQ(U8(ustring(std::string("ab\0cd", 5))), "ab");
    EXPECT_EQ(U8(ustring('x')), "x");
    // Here the count comes first; the cache test's assign('z', 3) gives the same kind of result
    // with the arguments the other way round.
    EXPECT_EQ(U8(ustring().assign(3, '-')), "---");

    ustring s("abcdef");
    // A count past the text ends the copy at the terminating NUL.
    s.assign(s.c_str_utf8(), 100);
    EXPECT_EQ(U8(s), "abcdef");  // count past the text: unchanged
    // Source and destination overlap; the result is the suffix starting at offset 2.
    s.assign(s.c_str_utf8() + 2);
    EXPECT_EQ(U8(s), "cdef");  // suffix of the own buffer
    s = s;
    EXPECT_EQ(U8(s), "cdef");
    s.append(s.c_str_utf8());
    EXPECT_EQ(U8(s), "cdefcdef");
    // The piece starts at offset 6 of "cdefcdef", which is "ef".
    s.append(s, 6, ustring::npos);
    EXPECT_EQ(U8(s), "cdefcdefef");
}

TEST(UstringAssign, GrowsAndShrinksAcrossManySizes) {
    // Exercises the exact-fit capacity rule in both directions through the public API.
    ustring s;
    std::string model;
    for (int i = 0; i < 300; ++i) {
        s += static_cast<char>('a' + i % 26);
        model += static_cast<char>('a' + i % 26);
    }
    ASSERT_EQ(U8(s), model);
    while (s.length() > 1) {
        // Each round keeps a third, for example 300, 100, 33, 11, 3, 1, so both long and short
        // sizes are reached.
        size_t keep = s.length() / 3;
        s = s.substr(0, keep == 0 ? 1 : keep);
        model.resize(keep == 0 ? 1 : keep);
        ASSERT_EQ(U8(s), model);
        // The UTF-16 length matches after every shrink, so the copy is rebuilt each time.
        ASSERT_EQ(U16(s).size(), model.size());
    }
}

TEST(UstringAssign, PiecesPastTheEndThrow) {
    ustring s("abc");
    EXPECT_EQ(U8(ustring().assign(s, 1, 1)), "b");
    // A start equal to the length gives an empty piece; only a start past the end throws.
    EXPECT_EQ(U8(ustring().assign(std::string("abc"), 3, 5)), "");
    try {
        ustring().assign(std::string("abc"), 4, 1);
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        // The test pins the exact what() text for assign.
        EXPECT_STREQ(e.what(), "basic_string::substr");
    }
    // append with a start past the end throws the same exception type.
    EXPECT_THROW(ustring().append(s, 4, 1), std::out_of_range);
}

TEST(UstringAssign, MovedFromStringStaysUsable) {
    ustring a("payload");
    ustring b(std::move(a));
    EXPECT_EQ(U8(b), "payload");
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): documented state
    EXPECT_EQ(U16(a), u"");
    a += "again";
    EXPECT_EQ(U16(a), u"again");
    ustring c("old");
    c = std::move(a);
    EXPECT_EQ(U8(c), "again");
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
    // The free swap exchanges the contents of the two strings.
    swap(b, c);
    EXPECT_EQ(U8(b), "again");
    EXPECT_EQ(U8(c), "payload");
}

// --- substr ---------------------------------------------------------------------------------

TEST(UstringSubstr, Bounds) {
    ustring s("hello");
    EXPECT_EQ(U8(s.substr(1, 3)), "ell");
    EXPECT_EQ(U8(s.substr(2)), "llo");
    // A length past the end is clipped to the rest of the text.
    EXPECT_EQ(U8(s.substr(1, 100)), "ello");
    // A start equal to the length gives an empty string; a start past it throws with a different
    // message from assign's.
    EXPECT_TRUE(s.substr(5).empty());
    try {
        (void)s.substr(6);
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "substr");
    }
    EXPECT_TRUE(ustring().substr(0).empty());
}

// --- searching ------------------------------------------------------------------------------

enum class Op { kFind, kRFind, kFirstOf, kFirstNotOf, kLastOf, kLastNotOf };

template <typename Needle>
size_t Search(const ustring& s, Op op, const Needle& arg, size_t pos) {
    switch (op) {
        case Op::kFind:
            return s.find(arg, pos);
        case Op::kRFind:
            return s.rfind(arg, pos);
        case Op::kFirstOf:
            return s.find_first_of(arg, pos);
        case Op::kFirstNotOf:
            return s.find_first_not_of(arg, pos);
        case Op::kLastOf:
            return s.find_last_of(arg, pos);
        case Op::kLastNotOf:
            return s.find_last_not_of(arg, pos);
    }
    // Reached only for a value outside the enum.
    return 0;
}

TEST(UstringSearch, ByteWiseWithEdgeRules) {
    constexpr size_t npos = ustring::npos;
    struct Case {
        const char* text;
        Op op;
        const char* arg;
        size_t pos;
        size_t expected;
    };
    // Unlike std::string, an empty needle at or past the end, or in empty text, gives npos. rfind
    // of an empty needle from npos gives 5, the last index, not 6. With an empty set, the not-of
    // searches return the start position, e.g. "ab  " from npos gives 3.
    const std::vector<Case> cases = {
        {"abcabc", Op::kFind, "bc", 0, 1},
        {"abcabc", Op::kFind, "bc", 2, 4},
        {"abcabc", Op::kFind, "x", 0, npos},
        {"abcabc", Op::kFind, "", 3, 3},
        {"abcabc", Op::kFind, "", 6, npos},
        {"abcabc", Op::kFind, "c", 6, npos},
        {"", Op::kFind, "", 0, npos},
        {"\xC3\xA9t\xC3\xA9", Op::kFind, "\xA9", 2, 4},  // bytes, not characters
        {"abcabc", Op::kRFind, "bc", npos, 4},
        {"abcabc", Op::kRFind, "bc", 3, 1},
        {"abcabc", Op::kRFind, "bc", 100, 4},
        {"abcabc", Op::kRFind, "", npos, 5},
        {"abcabc", Op::kRFind, "", 2, 2},
        {"abcabc", Op::kRFind, "x", npos, npos},
        {"", Op::kRFind, "a", npos, npos},
        {"", Op::kRFind, "", npos, npos},
        {"a/b/c", Op::kFirstOf, "/\\", 0, 1},
        {"a/b/c", Op::kFirstOf, "/", 2, 3},
        {"a/b/c", Op::kFirstOf, "", 0, npos},
        {"a/b/c", Op::kFirstOf, "/", 5, npos},
        {"  ab", Op::kFirstNotOf, " ", 0, 2},
        {"  ab", Op::kFirstNotOf, "", 1, 1},
        {"    ", Op::kFirstNotOf, " ", 0, npos},
        {"", Op::kFirstNotOf, "", 0, npos},
        {"a/b/c", Op::kLastOf, "/", npos, 3},
        {"a/b/c", Op::kLastOf, "/", 2, 1},
        {"a/b/c", Op::kLastOf, "", npos, npos},
        {"", Op::kLastOf, "/", npos, npos},
        {"ab  ", Op::kLastNotOf, " ", npos, 1},
        {"ab  ", Op::kLastNotOf, "", npos, 3},
        {"ab  ", Op::kLastNotOf, "", 1, 1},
        {"    ", Op::kLastNotOf, " ", npos, npos},
        {"", Op::kLastNotOf, "", npos, npos},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("text '") + c.text + "' op " +
                     std::to_string(static_cast<int>(c.op)) + " arg '" + c.arg + "' pos " +
                     std::to_string(c.pos));
        ustring s(c.text);
        EXPECT_EQ(Search(s, c.op, c.arg, c.pos), c.expected);
        // The same row must give the same answer for a char pointer, a ustring and a std::string
        // needle.
        EXPECT_EQ(Search(s, c.op, ustring(c.arg), c.pos), c.expected);
        EXPECT_EQ(Search(s, c.op, std::string(c.arg), c.pos), c.expected);
    }
}

TEST(UstringSearch, NeedleFormsAgree) {
    ustring s("a/b/c");
    EXPECT_EQ(s.find(ustring("/c")), 3u);
    EXPECT_EQ(s.find(std::string("/c")), 3u);
    EXPECT_EQ(s.find('/'), 1u);
    EXPECT_EQ(s.rfind('/'), 3u);
    EXPECT_EQ(s.find_first_of('b'), 2u);
    EXPECT_EQ(s.find_first_of('\0'), ustring::npos);  // the byte 0 never matches
    EXPECT_EQ(s.find_first_not_of('a'), 1u);
    EXPECT_EQ(s.find_last_of(ustring("ab")), 2u);
    EXPECT_EQ(s.find_last_not_of(std::string("c/")), 2u);
}

// --- trim and replace -----------------------------------------------------------------------

TEST(UstringTrim, RemovesOnlyBytesOfTheSet) {
    struct Case {
        const char* text;
        const char* set;
        const char* trimmed;
        const char* ltrimmed;
        const char* rtrimmed;
    };
    // Trimming is byte-wise. An empty set changes nothing. The set "\xC3" strips a lone lead byte
    // from the front and leaves bytes that are not valid UTF-8.
    const std::vector<Case> cases = {
        {"   ", " ", "", "", ""},
        {" a b ", " ", "a b", "a b ", " a b"},
        {" a ", "", " a ", " a ", " a "},
        {"/\\x/\\", "\\/", "x", "x/\\", "/\\x"},
        {"", " ", "", "", ""},
        {"\xC3\xA9x", "\xC3", "\xA9x", "\xA9x", "\xC3\xA9x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "' set '" + c.set + "'");
        EXPECT_EQ(U8(ustring(c.text).trim(c.set)), c.trimmed);
        EXPECT_EQ(U8(ustring(c.text).ltrim(ustring(c.set))), c.ltrimmed);
        EXPECT_EQ(U8(ustring(c.text).rtrim(c.set)), c.rtrimmed);
    }
}

TEST(UstringReplace, SwapsSeparatorsInPaths) {
    ustring p("C:\\dir\\file");
    (void)p.c_str();
    p.replace('\\', '/');
    EXPECT_EQ(U8(p), "C:/dir/file");
    EXPECT_EQ(U16(p), u"C:/dir/file");
    p.replace('/', '\0');  // would cut the text: ignored
    EXPECT_EQ(U8(p), "C:/dir/file");
}

// --- comparing ------------------------------------------------------------------------------

int Sign(int v) {
    // Reduces a comparison result to -1, 0 or 1, since compare returns a byte difference rather
    // than a fixed sign.
    return (v > 0) - (v < 0);
}

TEST(UstringCompare, UnsignedBytesAndPrefixes) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
        int caseless_sign;
    };
    // Case-sensitive order uses raw bytes, so 'B' (0x42) and 'Z' (0x5A) sort before 'a' (0x61).
    // The caseless order folds ASCII letters, which puts them after 'a'.
    const std::vector<Case> cases = {
        {"abc", "abd", -1, -1},
        {"ab", "abc", -1, -1},
        {"abc", "ab", 1, 1},
        {"abc", "abc", 0, 0},
        {"", "", 0, 0},
        {"", "a", -1, -1},
        {"B", "a", -1, 1},
        {"ABC", "abc", -1, 0},
        {"Z", "a", -1, 1},
        {"\xC3\xA9", "z", 1, 1},           // bytes above 0x7F sort after ASCII
        {"\xC3\x89", "\xC3\xA9", -1, -1},  // only ASCII letters are folded
        {"[", "a", -1, -1},                // '[' is not a letter
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("'") + c.a + "' vs '" + c.b + "'");
        ustring a(c.a), b(c.b);
        EXPECT_EQ(Sign(a.compare(b)), c.sign);
        EXPECT_EQ(Sign(ustring::compare(a, b, false)), c.sign);
        EXPECT_EQ(Sign(ustring::compare(a, b, true)), c.caseless_sign);
        EXPECT_EQ(a == b, c.sign == 0);
        EXPECT_EQ(a != b, c.sign != 0);
        EXPECT_EQ(a < b, c.sign < 0);
        EXPECT_EQ(a > b, c.sign > 0);
    }
    // The result is the difference of the first differing bytes: 'c' - 'd' = -1.
    EXPECT_EQ(ustring("abc").compare(ustring("abd")), 'c' - 'd');
}

TEST(UstringCompare, CountLimitsTheBytesCompared) {
    // A count of 2 compares only "ab" with "ab"; a count of 0 compares nothing.
    EXPECT_EQ(ustring("abc").compare(ustring("abd"), 2), 0);
    EXPECT_LT(ustring("abc").compare(ustring("abd"), 3), 0);
    EXPECT_EQ(ustring("x").compare(ustring("y"), 0), 0);
    // With a count past both lengths, the shorter string sorts first.
    EXPECT_LT(ustring("ab").compare(ustring("abc"), 10), 0);
}

TEST(UstringCompare, OrdersContainersByBytes) {
    // std::map orders keys with operator<: "" first, then 'B' (0x42), 'a' (0x61), then the lead
    // byte 0xC3.
    std::map<ustring, int> m{{"a", 1}, {"B", 2}, {"\xC3\xA9", 3}, {"", 4}};
    std::vector<std::string> keys;
    for (const auto& [k, v] : m) {
        keys.push_back(U8(k));
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"", "B", "a", "\xC3\xA9"}));
    // A plain C string works on either side of == and !=.
    EXPECT_TRUE(ustring("abc") == "abc");
    EXPECT_TRUE("abd" != ustring("abc"));
}

// --- Unicode services -----------------------------------------------------------------------

TEST(UstringUnicode, NormalizeBetweenComposedAndDecomposed) {
    const ustring composed("caf\xC3\xA9");     // U+00E9
    const ustring decomposed("cafe\xCC\x81");  // e + U+0301
    EXPECT_EQ(ustring::normalize(composed, ustring::NFD), decomposed);
    EXPECT_EQ(ustring::normalize(decomposed, ustring::NFC), composed);
    EXPECT_EQ(decomposed.normalize(ustring::NFC), composed);
    EXPECT_EQ(composed.normalize(ustring::NFC), composed);
    // The composed form is 5 bytes: "caf" plus 2 bytes for U+00E9.
    EXPECT_EQ(ustring::normalize(decomposed, ustring::NFC).length(), 5u);
    EXPECT_TRUE(ustring::normalize(ustring(), ustring::NFD).empty());

    // Text that cannot be converted normalizes to nothing, with a warning.
    testing::internal::CaptureStderr();
    // A lone 0x80 byte is not valid UTF-8, so the text cannot reach ICU and the result is empty.
    EXPECT_TRUE(ustring::normalize(ustring("a\x80"), ustring::NFC).empty());
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
}

TEST(UstringUnicode, IsValidUtf8) {
    struct Case {
        const char* text;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"", true},
        {"plain", true},
        {"\xC3\xA9", true},
        {"\xF0\x9F\x98\x80", true},
        {"\x80", false},          // lone continuation byte
        {"a\xC3", false},         // truncated sequence
        {"\xC0\xAF", false},      // overlong
        {"\xED\xA0\x80", false},  // encoded surrogate
        {"\xFF", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        EXPECT_EQ(ustring::is_valid(ustring(c.text)), c.valid);
    }
}

// --- streams --------------------------------------------------------------------------------

TEST(UstringStream, WritesBytesAndReadsOneWord) {
    std::ostringstream out;
    // An empty ustring writes nothing, so the output ends at '|'.
    out << ustring("caf\xC3\xA9") << '|' << ustring();
    EXPECT_EQ(out.str(), "caf\xC3\xA9|");

    std::istringstream in("  first second");
    ustring w("old");
    in >> w;
    EXPECT_EQ(U8(w), "first");
    in >> w;
    EXPECT_EQ(U8(w), "second");
    in >> w;
    // At end of input the read fails and w keeps "second".
    EXPECT_TRUE(in.fail());
    EXPECT_EQ(U8(w), "second");
}

TEST(UstringConcat, OperatorPlusBuildsNewStrings) {
    const ustring a("dir");
    EXPECT_EQ(U8(a + ustring("/x")), "dir/x");
    EXPECT_EQ(U8(a + "/x"), "dir/x");
    // A C string on the left also builds a new ustring.
    EXPECT_EQ(U8("/" + a), "/dir");
    EXPECT_EQ(U8(a + '/'), "dir/");
    // operator+ leaves its operands unchanged.
    EXPECT_EQ(U8(a), "dir");
}

}  // namespace
