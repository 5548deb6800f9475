/*
 * Tests the string, conversion, host-name and locking helpers of base/utility. Each test runs a
 * table or sequence of inputs and checks both the return code (0 on success, -1 on failure) and
 * what was written to the output arguments, including on failure. Conversions are checked in both
 * directions and against the length limit kMaxConvertedChars. The code-page tests change the
 * process-wide LC_CTYPE locale through a fixture that puts the previous locale back afterwards.
 */
#include "base/utility.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <mutex>
#include <string>
#include <thread>

#include "base/critical_section.h"

namespace {

// ParsingByDelimiter splits only at the first ':', so "a:b:c" gives "a" and "b:c". Text with no
// delimiter returns -1, yet the whole text still lands in first and second is emptied.
TEST(ParsingByDelimiter, SplitsAtTheFirstDelimiter) {
    struct Case {
        const char* text;
        int rc;
        const char* first;
        const char* second;
    };
    for (const Case& c : {Case{"host:8080", 0, "host", "8080"}, Case{"a:b:c", 0, "a", "b:c"},
                          Case{"host:", 0, "host", ""}, Case{":port", 0, "", "port"},
                          Case{"plain", -1, "plain", ""}, Case{"", -1, "", ""}}) {
        // Presetting both outputs to "stale" shows that every case overwrites them, the -1 cases
        // included.
        ustring first("stale");
        ustring second("stale");
        EXPECT_EQ(ParsingByDelimiter(c.text, first, second, ':'), c.rc) << c.text;
        EXPECT_EQ(first, ustring(c.first)) << c.text;
        EXPECT_EQ(second, ustring(c.second)) << c.text;
    }
}

// The split is at the last '\' or '/', whichever comes later, so the mixed case keeps "a\b" as the
// domain. Without any separator the domain is emptied.
TEST(ParseUsrName, SplitsDomainFromUser) {
    struct Case {
        const char* in;
        const char* user;
        const char* domain;
    };
    for (const Case& c :
         {Case{"office\\anna", "anna", "office"}, Case{"office/anna", "anna", "office"},
          Case{"a\\b/c", "c", "a\\b"}, Case{"anna", "anna", ""}, Case{"/anna", "anna", ""},
          Case{"office\\", "", "office"}}) {
        // user is both input and output: it holds the full name on entry and only the user part on
        // return.
        ustring user(c.in);
        ustring domain("stale");
        ParseUsrName(user, domain);
        EXPECT_EQ(user, ustring(c.user)) << c.in;
        EXPECT_EQ(domain, ustring(c.domain)) << c.in;
    }
}

TEST(Conversions, Utf8ChecksWellFormednessAndLength) {
    ustring u;
    std::string back;
    ASSERT_EQ(UTF8ToNativeStr("caf\xc3\xa9 \xf0\x9f\x98\x80", u), 0);
    EXPECT_EQ(u, ustring("caf\xc3\xa9 \xf0\x9f\x98\x80"));
    ASSERT_EQ(NativeStrToUTF8(u, back), 0);
    EXPECT_EQ(back, "caf\xc3\xa9 \xf0\x9f\x98\x80");

    EXPECT_EQ(UTF8ToNativeStr("", u), 0);
    EXPECT_TRUE(u.empty());
    EXPECT_EQ(UTF8ToNativeStr("bad \x80 byte", u), -1);
    // Built with an explicit length of 10 so the NUL byte stays in the input; a plain C string
    // would end at it and would be valid.
    EXPECT_EQ(UTF8ToNativeStr(std::string("nul\0inside", 10), u), -1);
    // The reverse direction validates its input too and rejects a lead byte whose continuation
    // byte is missing.
    EXPECT_EQ(NativeStrToUTF8(ustring("\xc3("), back), -1);

    // The limit counts UTF-16 units: a 4-byte character takes two.
    EXPECT_EQ(UTF8ToNativeStr(std::string(kMaxConvertedChars, 'a'), u), 0);
    // One ASCII byte over the limit is enough to fail.
    EXPECT_EQ(UTF8ToNativeStr(std::string(kMaxConvertedChars + 1, 'a'), u), -1);
    std::string emoji;
    // kMaxConvertedChars / 2 + 1 four-byte sequences are fewer code points than the limit but more
    // UTF-16 units. For a limit of 10, that is 6 sequences, or 12 units.
    for (size_t i = 0; i < kMaxConvertedChars / 2 + 1; ++i) {
        emoji += "\xf0\x9f\x98\x80";
    }
    EXPECT_EQ(UTF8ToNativeStr(emoji, u), -1);
    // A failed conversion leaves the output empty rather than partly filled.
    EXPECT_TRUE(u.empty());
}

// Runs the code-page conversions under a given LC_CTYPE locale, restoring the old one.
class CodePageTest : public ::testing::Test {
  protected:
    // setlocale with nullptr only queries the locale; the name is copied because a later setlocale
    // call may overwrite the returned buffer.
    void SetUp() override { saved_ = setlocale(LC_CTYPE, nullptr); }
    void TearDown() override { setlocale(LC_CTYPE, saved_.c_str()); }
    // Returns false when the system lacks the named locale.
    bool Use(const char* name) { return setlocale(LC_CTYPE, name) != nullptr; }
    std::string saved_;
};

// Under the "C" locale only ASCII converts: a non-ASCII byte fails in either direction.
TEST_F(CodePageTest, AsciiLocaleRefusesWhatItCannotHold) {
    ASSERT_TRUE(Use("C"));
    ustring u;
    std::string bytes;
    ASSERT_EQ(CodePageToNativeStr("plain ascii", u), 0);
    EXPECT_EQ(u, ustring("plain ascii"));
    ASSERT_EQ(NativeStrToCodePage(u, bytes), 0);
    EXPECT_EQ(bytes, "plain ascii");
    EXPECT_EQ(NativeStrToCodePage(ustring("caf\xc3\xa9"), bytes), -1);
    EXPECT_EQ(CodePageToNativeStr("caf\xe9", u), -1);
}

TEST(CodeSet, ConvertsThroughNamedCodeSets) {
    ustring u;
    std::string bytes;
    ASSERT_EQ(CodeSetToNativeStr("ISO-8859-1", "caf\xe9", u), 0);
    EXPECT_EQ(u, ustring("caf\xc3\xa9"));
    ASSERT_EQ(NativeStrToCodeSet("ISO-8859-1", u, bytes), 0);
    EXPECT_EQ(bytes, "caf\xe9");
    EXPECT_EQ(NativeStrToCodeSet("ISO-8859-1", ustring("\xe2\x82\xac"), bytes), -1);  // euro

    // A stateful code set must be closed with its shift back to ASCII.
    const std::string nihon = "\xe6\x97\xa5\xe6\x9c\xac";
    ASSERT_EQ(NativeStrToCodeSet("ISO-2022-JP", ustring(nihon), bytes), 0);
    EXPECT_EQ(bytes, "\x1b$BF|K\\\x1b(B");
    ASSERT_EQ(CodeSetToNativeStr("ISO-2022-JP", bytes, u), 0);
    EXPECT_EQ(u, ustring(nihon));
    // Cut in the middle of a double-byte character.
    EXPECT_EQ(CodeSetToNativeStr("ISO-2022-JP", "\x1b$BF", u), -1);

    // An unknown code-set name fails in both directions instead of falling back to some default.
    EXPECT_EQ(CodeSetToNativeStr("NO-SUCH-CODESET", "abc", u), -1);
    EXPECT_EQ(NativeStrToCodeSet("NO-SUCH-CODESET", ustring("abc"), bytes), -1);

    // Longer than one conversion buffer, and over the length limit once converted.
    std::string latin(kMaxConvertedChars, '\xe9');
    // Each input byte becomes two bytes in the native string: a limit of 1000 gives 1000 input
    // bytes and 2000 native bytes.
    EXPECT_EQ(CodeSetToNativeStr("ISO-8859-1", latin, u), 0);
    EXPECT_EQ(u.length(), 2 * kMaxConvertedChars);
    EXPECT_EQ(NativeStrToCodeSet("ISO-8859-1", u, bytes), -1);  // its UTF-8 is too long
    EXPECT_EQ(CodeSetToNativeStr("ISO-8859-1", latin + "\xe9", u), -1);
}

TEST_F(CodePageTest, Utf8LocalePassesTextThrough) {
    if (!Use("C.UTF-8")) {
        GTEST_SKIP() << "no C.UTF-8 locale";
    }
    ustring u;
    std::string bytes;
    ASSERT_EQ(CodePageToNativeStr("caf\xc3\xa9", u), 0);
    EXPECT_EQ(u, ustring("caf\xc3\xa9"));
    ASSERT_EQ(NativeStrToCodePage(u, bytes), 0);
    EXPECT_EQ(bytes, "caf\xc3\xa9");
    EXPECT_EQ(CodePageToNativeStr("caf\xe9", u), -1);
}

// The zeroed buffer and size - 1 keep a terminating NUL even if the name fills the buffer.
TEST(GetSysHostName, MatchesTheSystemName) {
    char expected[256] = {0};
    ASSERT_EQ(gethostname(expected, sizeof(expected) - 1), 0);
    ustring host;
    ASSERT_EQ(GetSysHostName(host), 0);
    EXPECT_EQ(host, ustring(expected));
    EXPECT_FALSE(host.empty());
}

TEST(CriticalSection, HoldsTheMutexBetweenStartAndEnd) {
    std::mutex m;
    {
        CriticalSection cs(&m);
        cs.start();
        cs.start();  // a second start must not deadlock
        EXPECT_TRUE(cs.held());
        bool other_got_it = true;
        // try_lock runs on another thread because calling it on a std::mutex the same thread
        // already owns is undefined.
        std::thread([&] { other_got_it = m.try_lock(); }).join();
        EXPECT_FALSE(other_got_it);
        cs.end();
        EXPECT_FALSE(cs.held());
        cs.end();  // ending twice is harmless
        ASSERT_TRUE(m.try_lock());
        m.unlock();
        cs.start();
    }  // left by the destructor
    EXPECT_TRUE(m.try_lock());
    m.unlock();

    // A default-constructed CriticalSection has no mutex: start and end do nothing and held stays
    // false.
    CriticalSection none;
    none.start();
    EXPECT_FALSE(none.held());
    none.end();
}

}  // namespace
