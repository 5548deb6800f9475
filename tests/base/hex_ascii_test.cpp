/*
 * Checks the hex helpers and the ASCII case helpers against exact expected output. Encoding writes
 * lower-case digits unless AppendHexByte is asked for upper case, decoding accepts either case,
 * and rejected input leaves the output string as it was. The case helpers must change only ASCII
 * letters.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/ascii_case.h"
#include "base/hex.h"

namespace {

TEST(HexTest, EncodesLowerCaseAndDecodesEitherCase) {
    // The explicit length of 7 keeps the leading zero byte, which the plain C-string constructor
    // would treat as the end of the string.
    const std::string bytes("\x00\x0f\x10\x7f\x80\xab\xff", 7);
    EXPECT_EQ(HexEncode(bytes.data(), bytes.size()), "000f107f80abff");
    std::string upper;
    for (unsigned char c : bytes) {
        AppendHexByte(upper, c, /*upper=*/true);
    }
    EXPECT_EQ(upper, "000F107F80ABFF");
    EXPECT_EQ(HexEncode(nullptr, 0), "");

    for (const std::string& text : {std::string("000f107f80abff"), upper}) {
        std::string out;
        ASSERT_TRUE(HexDecode(text, out)) << text;
        EXPECT_EQ(out, bytes);
    }
}

TEST(HexTest, RejectsOddLengthsAndNonDigitsWithoutTouchingTheOutput) {
    // Each input fails for one reason: odd length, or a non-digit in the first or second place of
    // a pair, including a space and a 0x prefix.
    for (const char* bad : {"abc", "0g", "g0", " 0", "0x", "zz00"}) {
        std::string out = "kept";
        EXPECT_FALSE(HexDecode(bad, out)) << bad;
        EXPECT_EQ(out, "kept") << bad;
    }
    std::string out = "x";
    // Empty input succeeds and clears whatever out held before.
    EXPECT_TRUE(HexDecode("", out));
    EXPECT_EQ(out, "");
    // The digit boundaries on both sides of each range.
    struct {
        char c;
        int v;
    } cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
                 {'/', -1}, {':', -1}, {'`', -1}, {'g', -1}, {'@', -1}, {'G', -1}};
    for (const auto& c : cases) {
        EXPECT_EQ(HexDigitValue(c.c), c.v) << c.c;
    }
}

TEST(AsciiCaseTest, FoldsOnlyAsciiLetters) {
    // Bytes next to the letter ranges and the bytes of "É" in UTF-8 stay as they are.
    EXPECT_TRUE(AsciiEqualNoCase("ReadMe.TXT", "readme.txt"));
    // These pairs sit just outside A-Z and a-z and differ by the same 32 that separates the two
    // cases, so only a fold limited to letters keeps them unequal.
    EXPECT_FALSE(AsciiEqualNoCase("@[`{", "`{@["));
    EXPECT_FALSE(AsciiEqualNoCase("\xc3\x89", "\xc3\xa9"));
    EXPECT_FALSE(AsciiEqualNoCase("abc", "abcd"));
    EXPECT_TRUE(AsciiStartsWithNoCase("Proxy-Authenticate: Basic", "proxy-AUTH"));
    // A prefix longer than the text never matches.
    EXPECT_FALSE(AsciiStartsWithNoCase("Pro", "proxy"));
    std::string swapped;
    for (char c : std::string("aZ@[`{0\xc3\x89")) {
        swapped += AsciiSwapCase(c);
    }
    EXPECT_EQ(swapped, "Az@[`{0\xc3\x89");
}

}  // namespace
