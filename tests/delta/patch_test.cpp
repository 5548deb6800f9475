// Applying deltas (DeltaFileReader): every command form, malformed input, abort, and reverse
// deltas that restore the basis.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <atomic>
#include <thread>

#include "delta/md4.h"
#include "delta/reverse_delta.h"
#include "delta_test_util.h"

namespace {

// Every test starts from a fixed 10000-byte basis written to disk. patch() writes the given delta
// bytes and applies them to the basis, producing "out"; the reverse-delta path defaults to an
// empty string.
class PatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        basis = randomBytes(10000, 1);
        writeBytes(p("basis"), basis);
    }
    std::string p(const std::string& name) const { return dir.File(name); }
    // Returns a copy of basis bytes from..from+n; callers keep from+n within the 10000 bytes.
    Bytes slice(size_t from, size_t n) const {
        return Bytes(basis.begin() + long(from), basis.begin() + long(from + n));
    }
    int patch(const Bytes& delta, const std::string& reverse = "") {
        writeBytes(p("delta"), delta);
        return applyDelta(p("basis"), p("delta"), p("out"), reverse);
    }
    // Applies `forward` with a reverse delta, then the reverse delta to the result.
    void expectReverseRestoresBasis(const Bytes& forward, const std::string& what) {
        ASSERT_EQ(patch(forward, p("reverse")), 0) << what;
        ASSERT_EQ(applyDelta(p("out"), p("reverse"), p("back")), 0) << what;
        EXPECT_TRUE(readBytes(p("back")) == basis) << what;
    }
    TempDir dir;
    Bytes basis;
};

// Opcodes 0x01..0x40 carry the literal length in the opcode itself. 0x41..0x44 follow with a 1-,
// 2-, 4- or 8-byte big-endian length. Copies use 0x45 + 4*i + j, where i picks the offset width
// and j picks the length width.
TEST_F(PatchTest, EveryParameterWidthIsRead) {
    Bytes lit = randomBytes(70, 2);
    Bytes d = deltaMagic();
    append(&d, {0x03, 'a', 'b', 'c'});              // immediate literal
    append(&d, {0x41, 0x02, 'd', 'e'});             // 1-byte length
    append(&d, {0x42, 0x00, 0x01, 'f'});            // 2-byte length
    append(&d, {0x43, 0, 0, 0, 0x01, 'g'});         // 4-byte length
    // 0x46 is 70, the length of lit, which follows.
    append(&d, {0x44, 0, 0, 0, 0, 0, 0, 0, 0x46});  // 8-byte length
    d.insert(d.end(), lit.begin(), lit.end());
    // Offset 0x10, length 0x20.
    append(&d, {0x45, 0x10, 0x20});                                            // copy 1/1
    // Big-endian: offset 0x1000 = 4096, length 0x0100 = 256.
    append(&d, {0x4A, 0x10, 0x00, 0x01, 0x00});                                // copy 2/2 at 4096
    // Offset 0x00002000 = 8192, length 5.
    append(&d, {0x4D, 0, 0, 0x20, 0, 0x05});                                   // copy 4/1 at 8192
    // Offset 7 and length 3, each in 8 bytes.
    append(&d, {0x54, 0, 0, 0, 0, 0, 0, 0, 0x07, 0, 0, 0, 0, 0, 0, 0, 0x03});  // copy 8/8
    d.push_back(0x00);
    ASSERT_EQ(patch(d), 0);
    Bytes expected = {'a', 'b', 'c', 'd', 'e', 'f', 'g'};
    expected.insert(expected.end(), lit.begin(), lit.end());
    for (const Bytes& part : {slice(0x10, 0x20), slice(4096, 256), slice(8192, 5), slice(7, 3)}) {
        expected.insert(expected.end(), part.begin(), part.end());
    }
    EXPECT_EQ(readBytes(p("out")), expected);
}

// Short or unreadable input gives ERROR_SYSTEM_CALL, while wrong magic or a reserved opcode gives
// ERROR_FILE_FORMAT. In the copy cases, 0x4A encodes offset 0x2328 = 9000 with length 0x07D0 =
// 2000, which ends past the 10000-byte basis. 0x4D encodes offset 65536 with length 1. 0x51 is an
// 8-byte offset with a 1-byte length. 0x48 is a 1-byte offset with an 8-byte length of all 0xFF.
TEST_F(PatchTest, MalformedDeltasFailWithTheirCode) {
    auto withMagic = [](std::initializer_list<uint8_t> rest) {
        Bytes d = deltaMagic();
        append(&d, rest);
        return d;
    };
    const struct {
        const char* what;
        Bytes delta;
        int expected;
    } cases[] = {
        {"empty file", {}, FileReader::ERROR_SYSTEM_CALL},
        {"cut magic", {0x72, 0x73}, FileReader::ERROR_SYSTEM_CALL},
        {"signature magic", {0x72, 0x73, 0x01, 0x36, 0x00}, FileReader::ERROR_FILE_FORMAT},
        {"reserved opcode 0x60", withMagic({0x60, 0x00}), FileReader::ERROR_FILE_FORMAT},
        {"reserved opcode 0xFF", withMagic({0x01, 'x', 0xFF}), FileReader::ERROR_FILE_FORMAT},
        {"no end command", withMagic({0x02, 'x', 'y'}), FileReader::ERROR_SYSTEM_CALL},
        {"cut in parameter 1", withMagic({0x42, 0x01}), FileReader::ERROR_SYSTEM_CALL},
        {"cut in parameter 2", withMagic({0x4A, 0x10, 0x00, 0x01}), FileReader::ERROR_SYSTEM_CALL},
        {"cut in literal bytes", withMagic({0x10, 1, 2, 3}), FileReader::ERROR_SYSTEM_CALL},
        {"huge literal length",
         withMagic({0x44, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 0}),
         FileReader::ERROR_SYSTEM_CALL},
        {"copy past the end of the basis", withMagic({0x4A, 0x23, 0x28, 0x07, 0xD0, 0x00}),
         FileReader::ERROR_SYSTEM_CALL},
        {"copy starting past the end", withMagic({0x4D, 0, 1, 0, 0, 0x01, 0x00}),
         FileReader::ERROR_SYSTEM_CALL},
        {"copy offset beyond any file",
         withMagic({0x51, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0x01, 0x00}),
         FileReader::ERROR_SYSTEM_CALL},
        {"copy with huge length",
         withMagic({0x48, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}),
         FileReader::ERROR_SYSTEM_CALL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(patch(c.delta), c.expected) << c.what;
        // Asking for a reverse delta must not change which error is reported.
        EXPECT_EQ(patch(c.delta, p("reverse")), c.expected) << c.what << " (with reverse)";
        // With a digest the copied bytes pass through the reader instead of the kernel.
        ustring digest;
        DeltaFileReader r;
        r.setFile(p("delta").c_str(), p("basis").c_str());
        r.setNewFile(p("out").c_str());
        r.setHashString(&digest);
        EXPECT_EQ(r.readFile(), c.expected) << c.what << " (with digest)";
    }
}

// A copy of length 0 emits nothing and passes at every offset, including ones past the basis and
// near 2^64. The reverse delta built alongside it still restores the basis, and the digest path
// accepts it too.
TEST_F(PatchTest, EmptyCopyAddsNothingWhereverItPoints) {
    const struct {
        const char* what;
        uint64_t offset;
    } cases[] = {
        {"inside the basis", 100},
        {"at its end", 10000},
        {"past its end", 20000},
        {"beyond any file offset", 0xFFFFFFFFFFFFFD00ull},
    };
    for (const auto& c : cases) {
        Bytes d = deltaMagic();
        append(&d, {0x03, 'x', 'y', 'z', 0x53});  // the literal, then a copy 8/4
        // The 8-byte offset is written big-endian, from the high byte down to the low byte.
        for (int shift = 56; shift >= 0; shift -= 8) {
            d.push_back(static_cast<uint8_t>(c.offset >> shift));
        }
        append(&d, {0, 0, 0, 0, 0x00});  // length 0, end
        EXPECT_EQ(patch(d), 0) << c.what;
        EXPECT_EQ(readBytes(p("out")), Bytes({'x', 'y', 'z'})) << c.what;
        EXPECT_EQ(patch(d, p("reverse")), 0) << c.what << " (with reverse)";
        ASSERT_EQ(applyDelta(p("out"), p("reverse"), p("back")), 0) << c.what;
        EXPECT_TRUE(readBytes(p("back")) == basis) << c.what;
        ustring digest;
        DeltaFileReader r;
        r.setFile(p("delta").c_str(), p("basis").c_str());
        r.setNewFile(p("out").c_str());
        r.setHashString(&digest);
        EXPECT_EQ(r.readFile(), 0) << c.what << " (with digest)";
    }
}

// readFile with no files set, or with an empty basis path, returns ERROR_ARGUMENT. A missing basis
// or delta file gives ERROR_SYSTEM_CALL. An output path under a missing directory gives
// ERROR_HANDLER_CALL instead.
TEST_F(PatchTest, ArgumentsAndMissingFiles) {
    DeltaFileReader none;
    EXPECT_EQ(none.readFile(), FileReader::ERROR_ARGUMENT);
    DeltaFileReader no_basis;
    no_basis.setFile(p("delta").c_str(), "");
    EXPECT_EQ(no_basis.readFile(), FileReader::ERROR_ARGUMENT);
    // The smallest valid delta: the magic followed by the end command.
    Bytes d = deltaMagic();
    d.push_back(0);
    writeBytes(p("delta"), d);
    EXPECT_EQ(applyDelta(p("missing"), p("delta"), p("out")), FileReader::ERROR_SYSTEM_CALL);
    EXPECT_EQ(applyDelta(p("basis"), p("missing"), p("out")), FileReader::ERROR_SYSTEM_CALL);
    EXPECT_EQ(applyDelta(p("basis"), p("delta"), p("no/dir/out")), FileReader::ERROR_HANDLER_CALL);
}

// A single readFile writes out, fills digest with the hex MD4 of the result, and writes out.sig.
// The digest is compared with MD4 computed directly on the expected bytes. The signature must
// equal, byte for byte, makeSignature run on the expected new file.
TEST_F(PatchTest, ResultIsDigestedAndSignedInTheSamePass) {
    Bytes fresh = editedCopy(basis, 3);
    writeBytes(p("new"), fresh);
    ASSERT_EQ(makeSignature(p("basis"), p("sig")), 0);
    ASSERT_EQ(makeDelta(p("sig"), p("new"), p("delta")), 0);
    ustring digest;
    DeltaFileReader r;
    r.setFile(p("delta").c_str(), p("basis").c_str());
    r.setNewFile(p("out").c_str());
    r.setHashString(&digest);
    r.setSignature(p("out.sig").c_str());
    ASSERT_EQ(r.readFile(), 0);
    EXPECT_TRUE(readBytes(p("out")) == fresh);
    uint8_t d[16];
    char hex[33];
    MD4::digest(fresh.data(), fresh.size(), d);
    MD4::toHex(d, hex);
    EXPECT_STREQ(digest.c_str_utf8(), hex);
    ASSERT_EQ(makeSignature(p("new"), p("new.sig")), 0);
    EXPECT_EQ(readBytes(p("out.sig")), readBytes(p("new.sig")));
}

TEST_F(PatchTest, AbortFlagSetDuringThePassStopsIt) {
    // The delta arrives through a pipe; the flag is set before the last bytes are written, so
    // the reader meets it before it can see the end command.
    ASSERT_EQ(mkfifo(p("pipe").c_str(), 0600), 0);
    // The reader polls this int while the writer thread sets it through std::atomic_ref.
    int abort_flag = 0;
    std::thread writer([&] {
        int fd = ::open(p("pipe").c_str(), O_WRONLY);
        if (fd < 0) {
            return;
        }
        Bytes first = deltaMagic();
        // A copy with 2-byte offset 0 and 2-byte length 0x1000 = 4096.
        append(&first, {0x4A, 0x00, 0x00, 0x10, 0x00});  // copy 4096 bytes
        // The payload of this 5-byte literal arrives only in rest, after the flag is set.
        append(&first, {0x05});                          // literal header
        ssize_t w = ::write(fd, first.data(), first.size());
        std::atomic_ref<int>(abort_flag).store(1);
        const uint8_t rest[] = {1, 2, 3, 4, 5, 0x00};
        w += ::write(fd, rest, sizeof(rest));
        (void)w;
        ::close(fd);
    });
    DeltaFileReader r;
    r.setAbortFlag(&abort_flag);
    r.setFile(p("pipe").c_str(), p("basis").c_str());
    r.setNewFile(p("out").c_str());
    int rc = r.readFile();
    // The join comes after readFile so the writer has finished before rc is checked.
    writer.join();
    EXPECT_EQ(rc, FileReader::ERROR_ABORT);
}

// appendCopy takes an offset, then a length, so (6500, 3500) ends exactly at byte 10000. These
// deltas copy the same basis ranges repeatedly, overlapping, in descending order, or not at all.
// Applying the reverse delta to each result must still reproduce the basis.
TEST_F(PatchTest, ReverseDeltaRestoresTheBasis) {
    Bytes twice = deltaMagic();
    appendCopy(&twice, 0, 3000);
    appendLiteral(&twice, randomBytes(100, 4));
    appendCopy(&twice, 0, 3000);    // the same basis range again
    appendCopy(&twice, 1000, 500);  // inside the first
    twice.push_back(0);
    expectReverseRestoresBasis(twice, "range copied twice");

    Bytes overlapping = deltaMagic();
    appendCopy(&overlapping, 5000, 2000);
    appendCopy(&overlapping, 4000, 1500);  // overlaps the front of the previous one
    appendCopy(&overlapping, 6500, 3500);  // overlaps its end, runs to the basis end
    appendCopy(&overlapping, 100, 0);      // empty copy
    appendCopy(&overlapping, 4000, 6000);  // covers all of them
    overlapping.push_back(0);
    expectReverseRestoresBasis(overlapping, "overlapping copies");

    Bytes backwards = deltaMagic();
    // Nine copies of 700 bytes at offsets 9000 down to 1000. Between them sit literals of at/100
    // bytes, from 90 down to 10.
    for (uint32_t at = 9000; at >= 1000; at -= 1000) {
        appendCopy(&backwards, at, 700);
        appendLiteral(&backwards, randomBytes(at / 100, at));
    }
    backwards.push_back(0);
    expectReverseRestoresBasis(backwards, "copies in descending order");

    Bytes literal_only = deltaMagic();
    appendLiteral(&literal_only, randomBytes(300, 5));
    literal_only.push_back(0);
    // No basis byte is copied into out here.
    expectReverseRestoresBasis(literal_only, "no copies");

    writeBytes(p("new"), editedCopy(basis, 6));
    ASSERT_EQ(makeSignature(p("basis"), p("sig")), 0);
    ASSERT_EQ(makeDelta(p("sig"), p("new"), p("engine")), 0);
    expectReverseRestoresBasis(readBytes(p("engine")), "engine delta");
}

// insertSameBlock keeps blocks keyed by start and free of overlap. A block inside an existing one,
// or empty, is dropped. In an overlap the longer block keeps the shared bytes, and on equal length
// the one that starts earlier keeps them. Whenever a front is cut, new_start moves by the same
// amount: {15,10,100} after {0,20,0} becomes {20,5,105}. In the spanning case {8,30,100} swallows
// two blocks and cuts {30,20,10} to {38,12,18}.
TEST(BlockListTest, OverlapsAreResolvedOnInsertion) {
    struct Case {
        const char* what;
        std::vector<Block> inserts;
        std::vector<Block> expected;
    };
    const Case cases[] = {
        {"disjoint", {{0, 10, 0}, {20, 10, 10}}, {{0, 10, 0}, {20, 10, 10}}},
        {"sorted by start", {{20, 10, 0}, {0, 10, 10}}, {{0, 10, 10}, {20, 10, 0}}},
        {"same start, shorter", {{0, 10, 0}, {0, 5, 100}}, {{0, 10, 0}}},
        {"same start, longer", {{0, 10, 0}, {0, 20, 100}}, {{0, 20, 100}}},
        {"contained", {{0, 100, 0}, {10, 20, 500}}, {{0, 100, 0}}},
        {"earlier shorter: its end is cut", {{0, 10, 0}, {5, 20, 100}}, {{0, 5, 0}, {5, 20, 100}}},
        {"earlier longer: later front is cut",
         {{0, 20, 0}, {15, 10, 100}},
         {{0, 20, 0}, {20, 5, 105}}},
        {"equal lengths: later front is cut",
         {{0, 10, 0}, {5, 10, 100}},
         {{0, 10, 0}, {10, 5, 105}}},
        {"new block spans several",
         {{10, 5, 0}, {20, 5, 5}, {30, 20, 10}, {8, 30, 100}},
         {{8, 30, 100}, {38, 12, 18}}},
        {"new block inside its predecessor", {{0, 10, 0}, {5, 3, 50}}, {{0, 10, 0}}},
        {"new block before a longer one with the same start",
         {{5, 10, 0}, {5, 4, 40}},
         {{5, 10, 0}}},
        {"empty blocks ignored", {{0, 0, 0}, {3, 0, 9}}, {}},
    };
    for (const Case& c : cases) {
        BlockList list;
        for (const Block& b : c.inserts) {
            list.insertSameBlock(b);
        }
        std::vector<Block> got;
        // blocks() is walked in ascending start order, and each key must equal its block's start.
        for (const auto& [key, b] : list.blocks()) {
            EXPECT_EQ(key, b.start) << c.what;
            got.push_back(b);
        }
        ASSERT_EQ(got.size(), c.expected.size()) << c.what;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].start, c.expected[i].start) << c.what << " #" << i;
            EXPECT_EQ(got[i].length, c.expected[i].length) << c.what << " #" << i;
            EXPECT_EQ(got[i].new_start, c.expected[i].new_start) << c.what << " #" << i;
        }
    }
}

}  // namespace
