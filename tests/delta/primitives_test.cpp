// MD4, the rolling checksum and the command encoding: the building blocks every file format
// of the engine depends on.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "delta/md4.h"
#include "delta/rolling_checksum.h"
#include "delta/rs_constant.h"
#include "delta_test_util.h"

namespace {

// A 16-byte digest becomes 32 hex characters plus a terminator, hence 33 chars.
std::string hexOf(const uint8_t* d) {
    char hex[33];
    MD4::toHex(d, hex);
    return hex;
}

TEST(MD4Test, KnownDigests) {
    // The test suite of the MD4 definition.
    const struct {
        const char* text;
        const char* digest;
    } cases[] = {
        {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
        {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {"message digest", "d9130a8164549fe818874806e1c7014b"},
        {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "043f8582f241db351ce627e153e7f0e4"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "e33b4ddc9c38f2199c3e7b164fcc0536"},
    };
    for (const auto& c : cases) {
        uint8_t d[16];
        MD4::digest(c.text, std::strlen(c.text), d);
        EXPECT_EQ(hexOf(d), c.digest) << "input \"" << c.text << "\"";
    }
}

// Pieces of 63, 64 and 65 fall around the 64-byte chunk, and 9999 leaves a final single byte. The
// last piece is trimmed to whatever remains.
TEST(MD4Test, StreamingInAnyPiecesEqualsOneShot) {
    Bytes data = randomBytes(10000, 7);
    uint8_t whole[16];
    MD4::digest(data.data(), data.size(), whole);
    for (size_t piece : {1, 3, 63, 64, 65, 1000, 9999}) {
        MD4 ctx;
        for (size_t at = 0; at < data.size(); at += piece) {
            ctx.update(data.data() + at, std::min(piece, data.size() - at));
        }
        uint8_t d[16];
        ctx.final(d);
        EXPECT_EQ(hexOf(d), hexOf(whole)) << "piece " << piece;
    }
}

TEST(MD4Test, AgreesWithAnIndependentImplementation) {
    // Lengths around the padding boundary (55, 56) and the chunk (64), around the signature's
    // block (2048), many chunks, and random ones; the one-shot form and pieces that leave a
    // partial chunk pending between updates.
    Bytes data = randomBytes(3 * 1048576 + 1000, 21);
    std::vector<size_t> lengths = {0,    1,    55,   56,   63,    64,      65,      127,        128,
                                   2047, 2048, 2049, 4096, 65537, 1048576, 1048577, data.size()};
    std::mt19937 gen(22);
    // Adds 20 random lengths below data.size().
    for (int i = 0; i < 20; ++i)
        lengths.push_back(gen() % data.size());
    for (size_t n : lengths) {
        // The start (size - n) / 3 changes with n, so inputs begin at many different addresses;
        // the full length starts at 0.
        const uint8_t* at = data.data() + (data.size() - n) / 3;  // unaligned starts too
        const std::string want = referenceMD4Hex(at, n);
        uint8_t d[16];
        MD4::digest(at, n, d);
        EXPECT_EQ(hexOf(d), want) << "length " << n;
        MD4 ctx;
        // The piece size starts at 1 + n % 1000 and then follows piece*7 % 5003 + 1. That keeps
        // every piece between 1 and 5003 bytes while shifting where each one cuts the 64-byte
        // chunks.
        for (size_t done = 0, piece = 1 + n % 1000; done < n;
             done += piece, piece = piece * 7 % 5003 + 1)
            ctx.update(at + done, std::min(piece, n - done));
        ctx.final(d);
        EXPECT_EQ(hexOf(d), want) << "length " << n << " in pieces";
    }
}

TEST(MD4Test, BatchEqualsSingleForEveryLengthAndCount) {
    // Lengths around the padding boundaries; counts that leave lanes partly empty. Every
    // SIMD path this CPU runs is checked, not only the one in use.
    Bytes data = randomBytes(70 * 3000, 11);
    for (int path = 0; path < MD4::digestManyPaths(); ++path) {
        for (size_t len : {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 904, 2048, 2999}) {
            for (size_t count : {1, 3, 4, 8, 15, 16, 17, 31, 32, 33, 40, 70}) {
                // Each element holds one 16-byte digest.
                std::vector<uint8_t[16]> batch(count);
                // Messages start every 3000 bytes and are len bytes long. Since len never exceeds
                // 2999 and count never exceeds 70, every message lies inside the 70*3000 bytes.
                MD4::digestManyPath(path, data.data(), 3000, len, count, batch.data());
                for (size_t k = 0; k < count; ++k) {
                    uint8_t one[16];
                    MD4::digest(data.data() + k * 3000, len, one);
                    ASSERT_EQ(hexOf(batch[k]), hexOf(one))
                        << "path " << path << " len " << len << " count " << count << " message "
                        << k;
                }
            }
        }
    }
    // digestMany chooses its path itself, and it is compared with path 0 on a single message.
    uint8_t viaDefault[16], viaFirst[16];
    MD4::digestMany(data.data(), 3000, 2048, 1, &viaDefault);
    MD4::digestManyPath(0, data.data(), 3000, 2048, 1, &viaFirst);
    EXPECT_EQ(hexOf(viaDefault), hexOf(viaFirst));
}

TEST(RollingChecksumTest, DefinitionOnSmallWindow) {
    // Bytes 1, 2, 3: a = 32 + 33 + 34 = 99; b = 32 + 65 + 99 = 196.
    const uint8_t bytes[] = {1, 2, 3};
    RSRollingChecksum sum;
    sum.update(bytes, 3);
    EXPECT_EQ(sum.count, 3u);
    EXPECT_EQ(sum.a, 99u);
    EXPECT_EQ(sum.b, 196u);
    // The digest packs b into the upper 16 bits and a into the lower: 196*65536 + 99.
    EXPECT_EQ(sum.digest(), (196u << 16) | 99u);
    // The sum over zero bytes is 0.
    EXPECT_EQ(RSRollingChecksum::blockSum(bytes, 0), 0u);
}

TEST(RollingChecksumTest, BulkUpdateEqualsByteByByte) {
    // The bulk form runs in SIMD chunks of 32; check lengths and offsets around them and
    // windows long enough for the 32-bit sums to wrap.
    Bytes data = randomBytes(300000, 3);
    for (size_t n : {1, 2, 31, 32, 33, 64, 100, 2047, 2048, 5000, 70000, 299990}) {
        for (size_t off : {0, 1, 7}) {
            RSRollingChecksum bulk, single, split;
            bulk.update(data.data() + off, n);
            for (size_t i = 0; i < n; ++i) {
                single.rollin(data[off + i]);
            }
            // Splitting at n/3 puts the boundary at many positions relative to the 32-byte chunks.
            split.update(data.data() + off, n / 3);
            split.update(data.data() + off + n / 3, n - n / 3);
            EXPECT_EQ(bulk.a, single.a) << n << "/" << off;
            EXPECT_EQ(bulk.b, single.b) << n << "/" << off;
            EXPECT_EQ(bulk.count, single.count);
            EXPECT_EQ(split.digest(), single.digest()) << n << "/" << off;
        }
    }
}

// A 2048-byte window slides one byte at a time over 5000 bytes, reaching position 2952. It is
// moved both by rollout plus rollin and by rotate. Both are checked against a fresh blockSum every
// 251 positions and at the final position.
TEST(RollingChecksumTest, RollingEqualsSummingTheNewWindow) {
    Bytes data = randomBytes(5000, 5);
    const size_t n = 2048;
    RSRollingChecksum rolled, rotated;
    rolled.update(data.data(), n);
    rotated.update(data.data(), n);
    for (size_t pos = 1; pos + n <= data.size(); ++pos) {
        rolled.rollout(data[pos - 1]);
        rolled.rollin(data[pos + n - 1]);
        rotated.rotate(data[pos - 1], data[pos + n - 1]);
        if (pos % 251 == 0 || pos + n == data.size()) {
            uint32_t fresh = RSRollingChecksum::blockSum(data.data() + pos, n);
            ASSERT_EQ(rolled.digest(), fresh) << "pos " << pos;
            ASSERT_EQ(rotated.digest(), fresh) << "pos " << pos;
        }
    }
}

// 0x00 ends the delta. 0x01..0x40 are literals whose length is the opcode. 0x41..0x44 are literals
// with a length parameter. 0x45..0x54 are the 16 copy width pairs, and everything from 0x55 upward
// is reserved.
TEST(CommandTableTest, OpcodeKinds) {
    using C = RSConstant;
    EXPECT_EQ(C::cmdInfo(0x00).type, C::CMD_END);
    for (int op = 0x01; op <= 0x40; ++op) {
        EXPECT_EQ(C::cmdInfo(uint8_t(op)).type, C::CMD_LITERAL);
        EXPECT_EQ(C::cmdInfo(uint8_t(op)).immediate, op);
        EXPECT_EQ(C::cmdInfo(uint8_t(op)).len_1, 0);
    }
    const uint8_t widths[] = {1, 2, 4, 8};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(C::cmdInfo(uint8_t(0x41 + i)).type, C::CMD_LITERAL);
        EXPECT_EQ(C::cmdInfo(uint8_t(0x41 + i)).immediate, 0);
        EXPECT_EQ(C::cmdInfo(uint8_t(0x41 + i)).len_1, widths[i]);
        for (int j = 0; j < 4; ++j) {
            // For example, 0x4A is i = 1 and j = 1: a 2-byte offset and a 2-byte length.
            const C::CmdInfo& info = C::cmdInfo(uint8_t(0x45 + 4 * i + j));
            EXPECT_EQ(info.type, C::CMD_COPY);
            EXPECT_EQ(info.len_1, widths[i]);
            EXPECT_EQ(info.len_2, widths[j]);
        }
    }
    for (int op = 0x55; op <= 0xFF; ++op) {
        EXPECT_EQ(C::cmdInfo(uint8_t(op)).type, C::CMD_RESERVED) << op;
    }
}

// Literal lengths up to 64 use the opcode alone; 65 = 0x41 needs one byte, and 256 needs two. For
// copies, offset 0 still takes one byte, giving 0x46. 70000 = 0x00011170 needs four bytes, and
// with length 1 that gives 0x4D. Offset 2^32 needs eight bytes and length 65536 needs four, giving
// 0x53.
TEST(CommandTableTest, NarrowestEncoding) {
    const struct {
        bool copy;
        uint64_t offset, length;
        Bytes expected;
    } cases[] = {
        {false, 0, 1, {0x01}},
        {false, 0, 64, {0x40}},
        {false, 0, 65, {0x41, 0x41}},
        {false, 0, 255, {0x41, 0xFF}},
        {false, 0, 256, {0x42, 0x01, 0x00}},
        {false, 0, 65536, {0x43, 0x00, 0x01, 0x00, 0x00}},
        {false, 0, 1ull << 32, {0x44, 0, 0, 0, 1, 0, 0, 0, 0}},
        {true, 4096, 6144, {0x4A, 0x10, 0x00, 0x18, 0x00}},
        {true, 0, 2048, {0x46, 0x00, 0x08, 0x00}},
        {true, 255, 255, {0x45, 0xFF, 0xFF}},
        {true, 70000, 1, {0x4D, 0x00, 0x01, 0x11, 0x70, 0x01}},
        {true, 1ull << 32, 65536, {0x53, 0, 0, 0, 1, 0, 0, 0, 0, 0x00, 0x01, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        // No header is longer than MAX_COMMAND_HEADER, so this buffer holds either encoding.
        uint8_t out[RSConstant::MAX_COMMAND_HEADER];
        size_t n = c.copy ? RSConstant::encodeCopy(c.offset, c.length, out)
                          : RSConstant::encodeLiteral(c.length, out);
        EXPECT_EQ(Bytes(out, out + n), c.expected)
            << (c.copy ? "copy " : "literal ") << c.offset << "/" << c.length;
    }
}

}  // namespace
