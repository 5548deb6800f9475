/*
 * Tests SyncPassEnc and SyncPassDec, which encrypt with Blowfish in CFB64 mode and carry the
 * cipher text as Base64, using a built-in key unless one is passed. The tests pin one known vector
 * and check that the cipher keeps the plain text's length and that the key changes the result.
 * They also check that bad text or an unusable key yields an empty string.
 */
#include "base/sync_pass.h"

#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"

namespace {

// These are the same four bytes that Settings reports as its default password key. Passed
// explicitly, they must decrypt like the built-in key.
const std::string kDefaultKey("\x5A\x1C\xE3\x07", 4);

TEST(SyncPass, MatchesAnIndependentBlowfishCfb64Vector) {
    // Produced with a separate Blowfish CFB64 implementation (zero IV, key 5A 1C E3 07).
    EXPECT_EQ(SyncPassEnc("secret password"), "rnMnB2yDCfKFKYtveerU");
    EXPECT_EQ(SyncPassDec("rnMnB2yDCfKFKYtveerU"), "secret password");
}

TEST(SyncPass, RoundTripsAndKeepsTheLength) {
    std::string long_text(5000, 'p');  // longer than the fixed Base64 buffer holds
    for (const std::string& plain :
         {std::string("a"), std::string("pässwörd with blanks"), std::string(7, 'x'),
          std::string(8, 'y'), std::string(9, 'z'), long_text}) {
        std::string enc = SyncPassEnc(plain);
        EXPECT_NE(enc, plain);
        std::string cipher;
        ASSERT_TRUE(Base64Decode(enc, cipher));
        // CFB works as a stream mode with no padding, so the cipher matches the plain length. The
        // 7, 8 and 9 byte inputs fall just under, on and over one 8-byte Blowfish block.
        EXPECT_EQ(cipher.size(), plain.size());
        EXPECT_EQ(SyncPassDec(enc), plain);
        EXPECT_EQ(SyncPassDec(enc, kDefaultKey), plain);
    }
    EXPECT_EQ(SyncPassEnc(""), "");
    EXPECT_EQ(SyncPassDec(""), "");
}

TEST(SyncPass, TheKeyMatters) {
    const std::string other_key("\x01\x02\x03\x04\x05", 5);
    std::string enc = SyncPassEnc("hunter2", other_key);
    EXPECT_NE(enc, SyncPassEnc("hunter2"));
    EXPECT_EQ(SyncPassDec(enc, other_key), "hunter2");
    EXPECT_NE(SyncPassDec(enc), "hunter2");
}

TEST(SyncPass, DecodingStopsAtZeroAndRejectsBadText) {
    std::string with_zero("abc\0def", 7);
    // Decryption ends at the first zero byte, so "abc\0def" comes back as "abc".
    EXPECT_EQ(SyncPassDec(SyncPassEnc(with_zero)), "abc");
    EXPECT_EQ(SyncPassDec("not base64!"), "");
    // A single Base64 character cannot encode a whole byte, so "Z" is rejected.
    EXPECT_EQ(SyncPassDec("Z"), "");
}

TEST(SyncPass, UnusableKeyNeverReturnsThePlainText) {
    // Blowfish takes keys of 4 to 56 bytes; the empty, 3-byte and 57-byte keys fall outside that
    // range.
    for (const std::string& key : {std::string(), std::string("abc"), std::string(57, 'k')}) {
        EXPECT_EQ(SyncPassEnc("secret", key), "") << key.size();
        EXPECT_EQ(SyncPassDec(SyncPassEnc("secret"), key), "") << key.size();
    }
}

}  // namespace
