// Signatures and deltas written by SimpleFileReader, checked byte by byte where the format
// fixes the bytes, and by patching back where it leaves choices.
#include <gtest/gtest.h>

#include <cstring>

#include "delta/md4.h"
#include "delta/rolling_checksum.h"
#include "delta/rs_constant.h"
#include "delta/signature_handler.h"
#include "delta_test_util.h"

namespace {

// Each test gets its own temporary directory, and p() turns a bare name into a path inside it.
// Names such as "sig" and "delta" are reused and overwritten within one test. SetUp stops the test
// when the directory could not be made.
class SignatureDeltaTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir.ok()); }
    std::string p(const std::string& name) const { return dir.File(name); }
    TempDir dir;
};

// Builds the 12-byte file header as three big-endian 32-bit words: magic, block length, hash
// length. The empty-file test expects header(0x72730136, 2048, 8), so a bare signature header is
// exactly this.
Bytes header(uint32_t magic, uint32_t block, uint32_t hash) {
    Bytes h(12);
    RSConstant::putBE32(h.data(), magic);
    RSConstant::putBE32(h.data() + 4, block);
    RSConstant::putBE32(h.data() + 8, hash);
    return h;
}

// The signature as the format defines it, block by block, without the engine's batching.
Bytes expectedSignature(const Bytes& data, uint32_t block, uint32_t hash) {
    // Each entry is the 4-byte rolling sum of one block followed by the first `hash` bytes of that
    // block's MD4. For 5000 bytes at 2048, blocks start at 0, 2048 and 4096, and the last one
    // covers only 904 bytes.
    Bytes sig = header(RSConstant::SIGNATURE_MAGIC, block, hash);
    for (size_t at = 0; at < data.size(); at += block) {
        size_t n = std::min<size_t>(block, data.size() - at);
        // Sized for the 4-byte sum plus the longest hash, 16 bytes; only 4 + hash bytes of it are
        // appended.
        uint8_t entry[20];
        RSConstant::putBE32(entry, RSRollingChecksum::blockSum(data.data() + at, n));
        uint8_t digest[16];
        MD4::digest(data.data() + at, n, digest);
        std::memcpy(entry + 4, digest, hash);
        sig.insert(sig.end(), entry, entry + 4 + hash);
    }
    return sig;
}

// An empty input has no blocks, so the signature has no entries, and the delta has nothing to copy
// or add.
TEST_F(SignatureDeltaTest, EmptyFileHasOnlyTheHeader) {
    writeBytes(p("empty"), {});
    ASSERT_EQ(makeSignature(p("empty"), p("sig")), 0);
    EXPECT_EQ(readBytes(p("sig")), header(0x72730136, 2048, 8));
    // Its delta against any signature is the magic and the end command.
    ASSERT_EQ(makeDelta(p("sig"), p("empty"), p("delta")), 0);
    // Four bytes of delta magic, then the single 0x00 end command.
    EXPECT_EQ(readBytes(p("delta")), (Bytes{0x72, 0x73, 0x02, 0x36, 0x00}));
}

TEST_F(SignatureDeltaTest, FiveThousandBytesGiveThreeEntries) {
    Bytes data = randomBytes(5000, 1);
    writeBytes(p("f"), data);
    ASSERT_EQ(makeSignature(p("f"), p("sig")), 0);
    Bytes sig = readBytes(p("sig"));
    // 12 header bytes, then three entries of 4 sum bytes and 8 hash bytes each.
    ASSERT_EQ(sig.size(), 12u + 3 * 12);
    EXPECT_EQ(sig, expectedSignature(data, 2048, 8));
    // The third entry sums the short block over its real 904 bytes.
    EXPECT_EQ(RSConstant::getBE32(sig.data() + 12 + 2 * 12),
              RSRollingChecksum::blockSum(data.data() + 4096, 904));
    // getSignatureSize must never be smaller than the signature actually written for the same
    // length and settings.
    EXPECT_LE(sig.size(), SignatureHandler::getSignatureSize(5000, 2048, 8));
}

// The "as asked" and "as written" columns differ only where the writer falls back: a block length
// of 0 becomes 2048, and a hash length of 0 or 17 becomes 8.
TEST_F(SignatureDeltaTest, SizesAndOddLengthsMatchTheDefinition) {
    const struct {
        size_t length;
        uint32_t block, hash;            // as asked
        uint32_t used_block, used_hash;  // as written
    } cases[] = {
        {1, 2048, 8, 2048, 8},
        {2048, 2048, 8, 2048, 8},
        {2049, 2048, 8, 2048, 8},
        {3 * 1048576 + 17, 2048, 8, 2048, 8},  // crosses read pieces mid-block
        {100000, 700, 16, 700, 16},
        {100000, 64, 1, 64, 1},
        {50000, 0, 8, 2048, 8},     // block size 0 keeps the default
        {50000, 1024, 0, 1024, 8},  // hash size out of range keeps the default
        {50000, 1024, 17, 1024, 8},
    };
    for (const auto& c : cases) {
        // Seeding with the length gives each case different bytes, and each iteration rewrites the
        // same "f" and "sig".
        Bytes data = randomBytes(c.length, uint32_t(c.length));
        writeBytes(p("f"), data);
        ASSERT_EQ(makeSignature(p("f"), p("sig"), c.block, c.hash), 0);
        EXPECT_EQ(readBytes(p("sig")), expectedSignature(data, c.used_block, c.used_hash))
            << "length " << c.length << " block " << c.block << " hash " << c.hash;
    }
}

TEST_F(SignatureDeltaTest, HashAndSignatureOfAnUploadPass) {
    // The daemon's pass before an upload: digest and signature together, the digest on its own
    // thread. Sizes around the block and the read piece, where the two split their work.
    const size_t piece = FileReader::READ_SIZE;
    // Sizes around one block (2047 to 2049) and around one read piece, plus one that spans several
    // pieces and ends mid-block.
    for (size_t n : {size_t{0}, size_t{1}, size_t{2047}, size_t{2048}, size_t{2049}, piece - 1,
                     piece, piece + 1, 5 * piece + 2049}) {
        Bytes data = randomBytes(n, uint32_t(n + 5));
        writeBytes(p("f"), data);
        ustring digest;
        SimpleFileReader r;
        r.setFile(p("f").c_str());
        // The digest and the signature are asked of the same reader, so one pass must produce
        // both.
        r.setHashString(&digest);
        r.setSignature(p("sig").c_str());
        ASSERT_EQ(r.readFile(), 0) << "size " << n;
        // The digest is checked against OpenSSL's MD4, not the project's own, so both sides cannot
        // share a fault.
        EXPECT_EQ(digest.c_str_utf8(), referenceMD4Hex(data.data(), n)) << "size " << n;
        EXPECT_EQ(readBytes(p("sig")), expectedSignature(data, 2048, 8)) << "size " << n;
    }
}

TEST_F(SignatureDeltaTest, SelfDeltaIsOneCopyAndTheShortTail) {
    // Every block differs from every other; the short last block is never matched.
    Bytes data = randomBytes(3 * 2048 + 64, 2);
    writeBytes(p("f"), data);
    ASSERT_EQ(makeSignature(p("f"), p("sig")), 0);
    ASSERT_EQ(makeDelta(p("sig"), p("f"), p("delta")), 0);
    Bytes expected = deltaMagic();
    // 0x1800 is 6144, the three whole blocks. The 64-byte tail has no matching entry, so it goes
    // out as a literal.
    append(&expected, {0x46, 0x00, 0x18, 0x00});  // copy offset 0 (1 byte), 6144 (2 bytes)
    appendLiteral(&expected, Bytes(data.end() - 64, data.end()));  // opcode 0x40
    expected.push_back(0x00);
    EXPECT_EQ(readBytes(p("delta")), expected);
    // Index 8 is the first byte after the 4 magic bytes and the 4 copy bytes: a literal of 64
    // bytes fits in the opcode alone.
    EXPECT_EQ(expected[4 + 4], 0x40);

    // 65 tail bytes need opcode 0x41 and a length byte.
    data = randomBytes(2 * 2048 + 65, 3);
    writeBytes(p("g"), data);
    ASSERT_EQ(makeSignature(p("g"), p("sig")), 0);
    ASSERT_EQ(makeDelta(p("sig"), p("g"), p("delta")), 0);
    Bytes got = readBytes(p("delta"));
    // 4 magic + 4 copy bytes (0x1000 = 4096, two blocks) + opcode and length byte + 65 literal
    // bytes + end byte = 76.
    ASSERT_EQ(got.size(), 4u + 4 + 2 + 65 + 1);
    EXPECT_EQ(Bytes(got.begin() + 4, got.begin() + 10), (Bytes{0x46, 0x00, 0x10, 0x00, 0x41, 65}));
}

// Basis blocks 2 and 3 follow each other in the new file, so they are expected as one copy of 4096
// bytes rather than two.
TEST_F(SignatureDeltaTest, MovedBlocksBecomeCopiesAtTheirBasisOffsets) {
    // New file: basis blocks 2 and 3, then 40 new bytes, then block 0.
    Bytes basis = randomBytes(4 * 2048, 4);
    Bytes fresh(basis.begin() + 4096, basis.begin() + 8192);
    Bytes lit = randomBytes(40, 5);
    fresh.insert(fresh.end(), lit.begin(), lit.end());
    fresh.insert(fresh.end(), basis.begin(), basis.begin() + 2048);
    writeBytes(p("basis"), basis);
    writeBytes(p("new"), fresh);
    ASSERT_EQ(makeSignature(p("basis"), p("sig")), 0);
    ASSERT_EQ(makeDelta(p("sig"), p("new"), p("delta")), 0);
    Bytes expected = deltaMagic();
    // 0x4A takes a two-byte offset and a two-byte length, both 0x1000 here. Offset 4096 does not
    // fit the one-byte form used for offset 0 below.
    append(&expected, {0x4A, 0x10, 0x00, 0x10, 0x00});  // copy 4096, 4096
    appendLiteral(&expected, lit);
    append(&expected, {0x46, 0x00, 0x08, 0x00});  // copy 0, 2048
    expected.push_back(0x00);
    EXPECT_EQ(readBytes(p("delta")), expected);
}

// The cases cover the different ways a match can fail. The seed-6 pair is the same data before
// editedCopy changes it. "empty basis" gives a signature with no entries. "repeated blocks" gives
// every entry the same sums. "prefix grown" shifts the old bytes by 33, off any block boundary.
TEST_F(SignatureDeltaTest, DeltasPatchBackToTheNewFile) {
    const struct {
        const char* what;
        Bytes basis, fresh;
    } cases[] = {
        {"edited copy", randomBytes(3 << 20, 6), editedCopy(randomBytes(3 << 20, 6), 7)},
        {"unrelated", randomBytes(300000, 8), randomBytes(310000, 9)},
        {"empty basis", {}, randomBytes(5000, 10)},
        {"smaller than a block", randomBytes(1000, 11), randomBytes(1500, 11)},
        {"repeated blocks", Bytes(64 * 2048, 'x'), Bytes(70 * 2048 + 5, 'x')},
        {"prefix grown", randomBytes(10000, 12),
         [] {
             Bytes b = randomBytes(33, 13), rest = randomBytes(10000, 12);
             b.insert(b.end(), rest.begin(), rest.end());
             return b;
         }()},
    };
    for (const auto& c : cases) {
        writeBytes(p("basis"), c.basis);
        writeBytes(p("new"), c.fresh);
        ASSERT_EQ(makeSignature(p("basis"), p("sig")), 0) << c.what;
        ASSERT_EQ(makeDelta(p("sig"), p("new"), p("delta")), 0) << c.what;
        ASSERT_EQ(applyDelta(p("basis"), p("delta"), p("out")), 0) << c.what;
        // Compared with == inside EXPECT_TRUE, so a failure names the case without printing the
        // file contents.
        EXPECT_TRUE(readBytes(p("out")) == c.fresh) << c.what;
    }
    // Related files give small deltas.
    writeBytes(p("basis"), cases[0].basis);
    writeBytes(p("new"), cases[0].fresh);
    makeSignature(p("basis"), p("sig"));
    makeDelta(p("sig"), p("new"), p("delta"));
    EXPECT_LT(readBytes(p("delta")).size(), 64u * 1024);
}

// Each new stretch starts at 777 past a multiple of 150 KiB, never on a block boundary, and
// follows noise of a different odd length. Matching therefore has to resume at arbitrary offsets.
// The last stretch ends at 550 KiB + 777, inside the 600 KiB basis.
TEST_F(SignatureDeltaTest, MatchesAfterLongUnmatchedStretchesAreFound) {
    // Long unmatched stretches are scanned ahead in bulk; the basis stretches placed after
    // them, at odd offsets and across read pieces, must still become copies.
    Bytes basis = randomBytes(600 * 1024, 40);
    Bytes fresh;
    size_t literal = 0;
    for (int i = 0; i < 4; ++i) {
        Bytes noise = randomBytes(300 * 1024 + 4097 * size_t(i) + 13, 41 + i);
        literal += noise.size();
        fresh.insert(fresh.end(), noise.begin(), noise.end());
        size_t from = size_t(i) * 150 * 1024 + 777;
        fresh.insert(fresh.end(), basis.begin() + long(from),
                     basis.begin() + long(from + 100 * 1024));
    }
    writeBytes(p("basis"), basis);
    writeBytes(p("new"), fresh);
    ASSERT_EQ(makeSignature(p("basis"), p("sig")), 0);
    ASSERT_EQ(makeDelta(p("sig"), p("new"), p("delta")), 0);
    // Each copied stretch loses at most two partial blocks to literals.
    EXPECT_LT(readBytes(p("delta")).size(), literal + 4 * 2 * 2048 + 1024);
    ASSERT_EQ(applyDelta(p("basis"), p("delta"), p("out")), 0);
    EXPECT_TRUE(readBytes(p("out")) == fresh);
}

// One readFile produces four things from the new file: a copy, the digest, the new file's own
// signature, and a delta against the basis signature made beforehand.
TEST_F(SignatureDeltaTest, OnePassFeedsCopyDigestSignatureAndDelta) {
    Bytes basis = randomBytes(200000, 14), data = editedCopy(basis, 15);
    writeBytes(p("basis"), basis);
    writeBytes(p("new"), data);
    ASSERT_EQ(makeSignature(p("basis"), p("basis.sig")), 0);
    ustring digest;
    SimpleFileReader r;
    r.setFile(p("new").c_str());
    r.setCopyFile(p("copy").c_str());
    r.setHashString(&digest);
    r.setSignature(p("new.sig").c_str());
    r.setDelta(p("delta").c_str(), p("basis.sig").c_str());
    ASSERT_EQ(r.readFile(), 0);
    EXPECT_TRUE(readBytes(p("copy")) == data);
    uint8_t d[16];
    char hex[33];
    // This time the digest is checked against the project's MD4, written out as lowercase hex.
    MD4::digest(data.data(), data.size(), d);
    MD4::toHex(d, hex);
    EXPECT_STREQ(digest.c_str_utf8(), hex);
    EXPECT_EQ(readBytes(p("new.sig")), expectedSignature(data, 2048, 8));
    ASSERT_EQ(applyDelta(p("basis"), p("delta"), p("out")), 0);
    EXPECT_TRUE(readBytes(p("out")) == data);
}

// Each entry is 12 zero bytes, matching the default 4-byte sum plus 8-byte hash. body(n, extra)
// appends n entries and then `extra` stray zero bytes. For example, body(2, 5) gives 29 bytes,
// which ends partway through the third entry.
TEST_F(SignatureDeltaTest, MalformedSignaturesFailTheConsumer) {
    Bytes entry(12, 0);
    auto body = [&](int entries, int extra) {
        Bytes b;
        for (int i = 0; i < entries; ++i) {
            b.insert(b.end(), entry.begin(), entry.end());
        }
        b.insert(b.end(), size_t(extra), 0);
        return b;
    };
    auto sig = [&](Bytes h, Bytes b) {
        h.insert(h.end(), b.begin(), b.end());
        return h;
    };
    // The cases are: an empty file; a 6-byte file cut off inside the header; a delta's magic;
    // block length 0; hash length 0 or 17 (the body of 21 bytes is 4 + 17); and a trailing partial
    // entry.
    const struct {
        const char* what;
        Bytes file;
    } cases[] = {
        {"empty file", {}},
        {"short header", Bytes{0x72, 0x73, 0x01, 0x36, 0, 0}},
        {"delta magic", sig(header(RSConstant::DELTA_MAGIC, 2048, 8), body(1, 0))},
        {"block size 0", sig(header(RSConstant::SIGNATURE_MAGIC, 0, 8), body(1, 0))},
        {"hash size 0", sig(header(RSConstant::SIGNATURE_MAGIC, 2048, 0), body(1, 0))},
        {"hash size 17", sig(header(RSConstant::SIGNATURE_MAGIC, 2048, 17), Bytes(21, 0))},
        {"cut entry", sig(header(RSConstant::SIGNATURE_MAGIC, 2048, 8), body(2, 5))},
    };
    writeBytes(p("new"), randomBytes(10000, 16));
    for (const auto& c : cases) {
        writeBytes(p("sig"), c.file);
        // A bad signature and a missing signature file both surface as ERROR_HANDLER_CALL. A
        // missing input file surfaces as ERROR_SYSTEM_CALL instead (see the next test).
        EXPECT_EQ(makeDelta(p("sig"), p("new"), p("delta")), FileReader::ERROR_HANDLER_CALL)
            << c.what;
    }
    EXPECT_EQ(makeDelta(p("missing.sig"), p("new"), p("delta")), FileReader::ERROR_HANDLER_CALL);
}

// The errors this test expects: no input set gives ERROR_ARGUMENT; an unreadable input gives
// ERROR_SYSTEM_CALL; an output whose directory does not exist gives ERROR_HANDLER_CALL.
TEST_F(SignatureDeltaTest, ReaderArgumentAndInputFailures) {
    SimpleFileReader none;
    EXPECT_EQ(none.readFile(), FileReader::ERROR_ARGUMENT);
    EXPECT_EQ(makeSignature(p("missing"), p("sig")), FileReader::ERROR_SYSTEM_CALL);
    // An output that cannot be created fails the consumer.
    writeBytes(p("f"), randomBytes(100, 1));
    EXPECT_EQ(makeSignature(p("f"), p("no/dir/sig")), FileReader::ERROR_HANDLER_CALL);
    // Abort set before the pass.
    int abort_flag = 1;
    SimpleFileReader r;
    r.setAbortFlag(&abort_flag);
    r.setFile(p("f").c_str());
    r.setSignature(p("sig").c_str());
    // A nonzero abort flag that is already set when readFile starts makes it return ERROR_ABORT.
    EXPECT_EQ(r.readFile(), FileReader::ERROR_ABORT);
}

}  // namespace
