/*
 * Tests the Base64 encoders and decoders against known vectors, then on every length from 0 to
 * 299, on malformed text and on output capacity. SzBase64EncBuffer and SzBase64EncOneLine return
 * owning buffers and stop at a fixed input limit. Base64Encode returns a string of any length.
 * EncBase64Dec writes into a caller's buffer and passes the size in and out through a pointer, and
 * Base64Decode fills a string.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct Vector {
    std::string bytes;
    const char* text;
};

// The test vectors of the Base64 standard plus the three letters "abc".
const Vector kVectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {"abc", "YWJj"},
    {std::string("\0\xff\xfe", 3), "AP/+"},
};

TEST(Base64, EncodesKnownVectors) {
    for (const Vector& v : kVectors) {
        auto buf = SzBase64EncBuffer(v.bytes.data(), v.bytes.size());
        ASSERT_NE(buf, nullptr);
        EXPECT_STREQ(buf.get(), v.text) << v.text;
        EXPECT_EQ(Base64Encode(v.bytes.data(), v.bytes.size()), v.text);
    }
}

TEST(Base64, DecodesKnownVectors) {
    for (const Vector& v : kVectors) {
        // 16 bytes hold the longest vector's 6 decoded bytes; cap goes in as the capacity and
        // comes back as the decoded length.
        unsigned char out[16];
        size_t cap = sizeof(out);
        ASSERT_TRUE(EncBase64Dec(v.text, strlen(v.text), out, &cap)) << v.text;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), cap), v.bytes);
        std::string s;
        ASSERT_TRUE(Base64Decode(v.text, s));
        EXPECT_EQ(s, v.bytes);
    }
}

TEST(Base64, NullAndZeroByteHandling) {
    EXPECT_EQ(SzBase64EncBuffer(nullptr, 3), nullptr);
    EXPECT_EQ(SzBase64EncOneLine(nullptr, 3), nullptr);
    const char text[] = "ab\0cd";
    // The one-line encoder stops at the first zero byte, so only "ab" is encoded, while the buffer
    // encoder takes all 5 bytes.
    EXPECT_STREQ(SzBase64EncOneLine(text, 5).get(), "YWI=");
    EXPECT_STREQ(SzBase64EncBuffer(text, 5).get(), "YWIAY2Q=");
}

TEST(Base64, FixedBufferEncodesAtMostItsLimit) {
    std::string big(kBase64EncInputMax + 300, 'x');
    auto buf = SzBase64EncBuffer(big.data(), big.size());
    // Input beyond kBase64EncInputMax is cut off, so the text has exactly kBase64EncInputMax / 3 *
    // 4 characters; Base64Encode covers all input, padded up, e.g. 4 bytes give (4 + 2) / 3 * 4 =
    // 8 characters.
    EXPECT_EQ(strlen(buf.get()), kBase64EncInputMax / 3 * 4);
    EXPECT_EQ(Base64Encode(big.data(), big.size()).size(), (big.size() + 2) / 3 * 4);
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
    std::string bytes;
    for (int n = 0; n < 300; ++n) {
        std::string text = Base64Encode(bytes.data(), bytes.size());
        std::string back;
        ASSERT_TRUE(Base64Decode(text, back)) << n;
        ASSERT_EQ(back, bytes) << n;
        // Unpadded text decodes as well.
        std::string bare = text.substr(0, text.find('='));
        ASSERT_TRUE(Base64Decode(bare, back)) << n;
        ASSERT_EQ(back, bytes) << n;
        // n * 37 + 11, wrapped by the char cast, spreads the appended bytes over many values, high
        // ones included.
        bytes.push_back(static_cast<char>(n * 37 + 11));
    }
}

TEST(Base64, RejectsMalformedText) {
    // The bad texts cover lengths of 1 and 5 mod 4, characters outside the alphabet, a blank, a
    // newline, padding that is too long, too short, leading, in the middle or followed by more
    // text, and the URL-safe letters - and _.
    for (const char* bad : {"Z", "Zm9vY", "Zm9v!", "Zm 9v", "Zm9v\n",
                            "Z===", "Zg=", "=Zg=", "Zg==Zg==", "Zm=v", "Zg===", "-_-_"}) {
        unsigned char out[16];
        size_t cap = sizeof(out);
        EXPECT_FALSE(EncBase64Dec(bad, strlen(bad), out, &cap)) << bad;
        // A rejected decode leaves cap at the capacity passed in.
        EXPECT_EQ(cap, sizeof(out)) << bad;
        std::string s;
        EXPECT_FALSE(Base64Decode(bad, s)) << bad;
    }
}

TEST(Base64, DecodeNeedsRoomForTheOutput) {
    unsigned char out[8];
    size_t cap = 5;
    EXPECT_FALSE(EncBase64Dec("Zm9vYmFy", 8, out, &cap));  // 6 bytes do not fit in 5
    cap = 6;
    EXPECT_TRUE(EncBase64Dec("Zm9vYmFy", 8, out, &cap));
    EXPECT_EQ(cap, 6u);
    cap = 0;
    // Empty text with zero capacity succeeds even with a null output pointer.
    EXPECT_TRUE(EncBase64Dec("", 0, nullptr, &cap));
    EXPECT_EQ(cap, 0u);
}

}  // namespace
