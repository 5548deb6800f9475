// StreamSigner against a FileReader pass over the same bytes: the same digest and the same
// signature file, whatever the pieces the bytes arrive in.
#include <gtest/gtest.h>

#include "delta/file_reader.h"
#include "delta/stream_signer.h"
#include "delta_test_util.h"

namespace {

TEST(StreamSignerTest, SameDigestAndSignatureAsAPassOverTheFile) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const size_t sizes[] = {0, 1, 2047, 2048, 2049, 3 * 81920 + 5, (1 << 20) + 123};
    // Pieces smaller than a block, block-aligned, the wire's chunk, and odd sizes above both
    // the block and the inline-digest limit.
    const size_t pieces[] = {7, 4096, 81920, 100003};
    for (size_t size : sizes) {
        const Bytes data = randomBytes(size, static_cast<uint32_t>(size) + 1);
        const std::string file = dir.File("in");
        writeBytes(file, data);
        SimpleFileReader reader;
        ustring want_hash;
        reader.setFile(ustring(file));
        reader.setHashString(&want_hash);
        reader.setSignature(ustring(dir.File("want.sig")));
        ASSERT_EQ(reader.readFile(), 0);
        const Bytes want_sig = readBytes(dir.File("want.sig"));
        for (size_t piece : pieces) {
            if (piece < 4096 && size > 100000)
                continue;  // byte-sized pieces over a megabyte add time, not coverage
            SCOPED_TRACE("size " + std::to_string(size) + ", pieces of " + std::to_string(piece));
            StreamSigner signer(ustring(dir.File("got.sig")));
            ASSERT_EQ(signer.begin(), 0);
            Bytes buffers[2];
            for (size_t at = 0; at < size; at += piece) {
                // Each piece in a buffer of its own that changes after the next update, as a
                // receiver's alternating buffers do.
                Bytes& buf = buffers[(at / piece) % 2];
                buf.assign(data.begin() + at, data.begin() + std::min(size, at + piece));
                ASSERT_EQ(signer.update(buf.data(), buf.size()), 0);
            }
            ustring got_hash;
            ASSERT_EQ(signer.end(&got_hash), 0);
            EXPECT_EQ(std::string(got_hash.c_str_utf8()), std::string(want_hash.c_str_utf8()));
            EXPECT_EQ(readBytes(dir.File("got.sig")), want_sig);
        }
    }
}

TEST(StreamSignerTest, FailsWhenTheSignatureCannotBeWritten) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    StreamSigner signer(ustring(dir.File("missing/dir/x.sig")));
    EXPECT_NE(signer.begin(), 0);
    const Bytes data = randomBytes(5000, 3);
    EXPECT_NE(signer.update(data.data(), data.size()), 0);
    ustring hash;
    EXPECT_NE(signer.end(&hash), 0);
    EXPECT_TRUE(hash.empty());
}

}  // namespace
