// The engine's own file layer: ring buffer, buffered reader/writer and asynchronous writer.
#include <gtest/gtest.h>

#include <cstring>

#include "delta/buffer.h"
#include "delta/fd.h"
#include "delta/fd_aio.h"
#include "delta/fd_bio.h"
#include "delta_test_util.h"

namespace {

// The ring holds 8 bytes: 6 go in, then only 2 of the next 4 fit, so buffer_copy_in returns the
// count it stored instead of failing. buffer_copy_out, asked for 10, hands back the 8 it holds in
// insertion order.
TEST(RingBufferTest, CopyInTakesOnlyWhatFits) {
    buffer_t ring(8);
    const uint8_t six[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(buffer_copy_in(&ring, six, 6), 6u);
    const uint8_t more[4] = {7, 8, 9, 10};
    EXPECT_EQ(buffer_copy_in(&ring, more, 4), 2u);
    EXPECT_TRUE(buffer_is_full(&ring));
    EXPECT_EQ(buffer_left(&ring), 0u);
    uint8_t out[10] = {};
    EXPECT_EQ(buffer_copy_out(&ring, out, 10), 8u);
    EXPECT_EQ(Bytes(out, out + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(ring.head, 0u);  // empty again: head back at the start
}

// Trace: 6 bytes go in and 4 come out, so head is 4 and bytes 5 and 6 sit at indices 4 and 5. The
// next 5 bytes fill indices 6 and 7, then 0 to 2, giving size 7. buffer_copy_out must join the two
// stretches to return 5 to 11 in order.
TEST(RingBufferTest, WrapsAroundTheEndOfItsStorage) {
    buffer_t ring(8);
    const uint8_t a[6] = {1, 2, 3, 4, 5, 6};
    uint8_t out[8];
    buffer_copy_in(&ring, a, 6);
    ASSERT_EQ(buffer_copy_out(&ring, out, 4), 4u);  // head at 4, holds 5 6
    const uint8_t b[5] = {7, 8, 9, 10, 11};
    EXPECT_EQ(buffer_copy_in(&ring, b, 5), 5u);  // 7 8 at the end, 9 10 11 wrap to the front
    EXPECT_EQ(buffer_size(&ring), 7u);
    // Asked for 8, it returns only the 7 bytes held.
    ASSERT_EQ(buffer_copy_out(&ring, out, 8), 7u);
    EXPECT_EQ(Bytes(out, out + 7), (Bytes{5, 6, 7, 8, 9, 10, 11}));
}

// A capacity of 0 at construction selects the default of 8192. buffer_resize returns -1 and keeps
// both capacity and contents while bytes are held. It returns 0 without change when the new size
// is not larger, and it grows the ring only after buffer_clear has emptied it.
TEST(RingBufferTest, ResizeOnlyWhenEmptyAndLarger) {
    buffer_t ring(8);
    EXPECT_EQ(ring.capacity, 8u);
    buffer_t dflt(0);
    EXPECT_EQ(dflt.capacity, 8192u);

    const uint8_t x[3] = {1, 2, 3};
    buffer_copy_in(&ring, x, 3);
    EXPECT_EQ(buffer_resize(&ring, 64), -1);
    EXPECT_EQ(ring.capacity, 8u);
    EXPECT_EQ(buffer_size(&ring), 3u);
    EXPECT_EQ(buffer_resize(&ring, 4), 0);  // not larger: nothing to do
    EXPECT_EQ(ring.capacity, 8u);
    buffer_clear(&ring);
    EXPECT_EQ(buffer_resize(&ring, 64), 0);
    EXPECT_EQ(ring.capacity, 64u);
    EXPECT_EQ(buffer_size(&ring), 0u);
}

// Each test gets its own temporary directory, and SetUp stops the test if that directory could not
// be made.
class FileLayerTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir.ok()); }
    TempDir dir;
};

// buffer_read_fd fills only free space and returns the number of bytes read. The first call takes
// 10 to 17. Copying out 6 leaves 16 and 17 at indices 6 and 7, and 1, 2, 3 then land at 0 to 2.
// The free stretch is then 3 to 5, where 18, 19 and 20 are read. Reading order is therefore 16 17
// 1 2 3 18 19 20.
TEST_F(FileLayerTest, RingReadsFromAFileIntoWrappedFreeSpace) {
    writeBytes(dir.File("in"), Bytes{10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21});
    fd_t fd;
    ASSERT_EQ(fd_open_read(dir.File("in").c_str(), &fd), 0);
    buffer_t ring(8);
    EXPECT_EQ(buffer_read_fd(&ring, &fd), 8);
    EXPECT_EQ(buffer_read_fd(&ring, &fd), 0);  // full: nothing read
    uint8_t out[8];
    ASSERT_EQ(buffer_copy_out(&ring, out, 6), 6u);  // holds 16 17 at the end of the storage
    const uint8_t more[3] = {1, 2, 3};
    buffer_copy_in(&ring, more, 3);            // wraps: 1 2 3 at the front
    EXPECT_EQ(buffer_read_fd(&ring, &fd), 3);  // the free stretch between tail and head
    EXPECT_TRUE(buffer_is_full(&ring));
    ASSERT_EQ(buffer_copy_out(&ring, out, 8), 8u);
    EXPECT_EQ(Bytes(out, out + 8), (Bytes{16, 17, 1, 2, 3, 18, 19, 20}));
    // After fd_close the handle reports itself as closed.
    fd_close(&fd);
    EXPECT_FALSE(fd_is_open(&fd));
}

// fd_bio_read delivers all requested bytes or returns -1. Asking 10 bytes of a 6-byte file fails
// rather than returning a short count. fd_bio_load binds the reader to an open fd with the given
// ring size, and fd_bio_unload comes before fd_close.
TEST_F(FileLayerTest, BufferedReadFailsWhenTheFileEndsFirst) {
    writeBytes(dir.File("six"), Bytes{1, 2, 3, 4, 5, 6});
    fd_t fd;
    ASSERT_EQ(fd_open_read(dir.File("six").c_str(), &fd), 0);
    fd_bio_t bio;
    fd_bio_load(&bio, &fd, 4);
    uint8_t out[10];
    EXPECT_EQ(fd_bio_read(&bio, out, 10), -1);
    fd_bio_unload(&bio);
    fd_close(&fd);

    // Reads larger than the ring are delivered in full, across refills and direct reads.
    Bytes data = randomBytes(1000, 9);
    writeBytes(dir.File("big"), data);
    ASSERT_EQ(fd_open_read(dir.File("big").c_str(), &fd), 0);
    fd_bio_load(&bio, &fd, 64);
    Bytes got(1000);
    size_t at = 0;
    // The pieces add up to exactly 1000 bytes (1+63+100+7+500+329). 1 plus 63 exactly fills the
    // 64-byte ring, and 100 and 500 are larger than the ring.
    for (size_t n : {1, 63, 100, 7, 500, 329}) {
        ASSERT_EQ(fd_bio_read(&bio, got.data() + at, n), 0) << "at " << at;
        at += n;
    }
    EXPECT_EQ(got, data);
    // At end of file even a 1-byte read returns -1.
    EXPECT_EQ(fd_bio_read(&bio, got.data(), 1), -1);
    fd_bio_unload(&bio);
    fd_close(&fd);
}

// With a 16-byte ring the first 10 bytes stay in memory. The 40-byte block fits neither the 6 free
// bytes nor the ring, yet the file must still read small, then large, then tail. fd_bio_flush
// writes whatever is still held.
TEST_F(FileLayerTest, BufferedWriteKeepsOrderWhenABlockDoesNotFit) {
    fd_t fd;
    ASSERT_EQ(fd_open_write(dir.File("out").c_str(), &fd), 0);
    fd_bio_t bio;
    fd_bio_load(&bio, &fd, 16);
    Bytes small = randomBytes(10, 1), large = randomBytes(40, 2), tail = randomBytes(5, 3);
    ASSERT_EQ(fd_bio_write(&bio, small.data(), small.size()), 0);
    EXPECT_TRUE(readBytes(dir.File("out")).empty());  // still held
    ASSERT_EQ(fd_bio_write(&bio, large.data(), large.size()), 0);
    ASSERT_EQ(fd_bio_write(&bio, tail.data(), tail.size()), 0);
    ASSERT_EQ(fd_bio_flush(&bio), 0);
    fd_bio_unload(&bio);
    fd_close(&fd);
    Bytes expected = small;
    expected.insert(expected.end(), large.begin(), large.end());
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(readBytes(dir.File("out")), expected);
}

// fd_open_write truncates: the 5000-byte file ends up holding only the 3 new bytes, not those
// bytes followed by the old rest. The second half checks the same through the asynchronous writer,
// where fd_aio_wait returns the 2 bytes written.
TEST_F(FileLayerTest, OpenWriteReplacesEarlierContent) {
    writeBytes(dir.File("f"), randomBytes(5000, 4));
    Bytes fresh = {1, 2, 3};
    fd_t fd;
    ASSERT_EQ(fd_open_write(dir.File("f").c_str(), &fd), 0);
    EXPECT_EQ(fd_write(&fd, fresh.data(), fresh.size()), 3);
    fd_close(&fd);
    EXPECT_EQ(readBytes(dir.File("f")), fresh);

    fd_aio_t aio;
    ASSERT_EQ(fd_open_write(dir.File("f").c_str(), &fd), 0);
    ASSERT_EQ(fd_aio_write(&aio, &fd, fresh.data(), 2), 0);
    EXPECT_EQ(fd_aio_wait(&aio), 2);
    fd_close(&fd);
    EXPECT_EQ(readBytes(dir.File("f")), (Bytes{1, 2}));
}

// Each write is waited for before the next one starts. Piece sizes grow by 4099 per round, from
// 1000 to 1000 + 19*4099 = 78881 bytes. Successive writes land one after another, so the file must
// equal their concatenation.
TEST_F(FileLayerTest, AsyncWriterAppendsInOrderOneWriteAtATime) {
    fd_t fd;
    ASSERT_EQ(fd_open_write(dir.File("aio").c_str(), &fd), 0);
    fd_aio_t aio;
    EXPECT_EQ(fd_aio_wait(&aio), 0);  // nothing in flight
    Bytes expected;
    for (uint32_t i = 0; i < 20; ++i) {
        Bytes piece = randomBytes(1000 + i * 4099, i);
        ASSERT_EQ(fd_aio_write(&aio, &fd, piece.data(), piece.size()), 0);
        if (i == 3) {
            // A second write while one is in flight is refused, not queued.
            EXPECT_EQ(fd_aio_write(&aio, &fd, piece.data(), piece.size()), -1);
        }
        // The wait returns the byte count of the write that was in flight.
        EXPECT_EQ(fd_aio_wait(&aio), int64_t(piece.size()));
        expected.insert(expected.end(), piece.begin(), piece.end());
    }
    fd_close(&fd);
    EXPECT_EQ(readBytes(dir.File("aio")), expected);
}

// An open of a missing file returns -1 and leaves fd closed. That closed handle then makes fd_sync
// fail, and it makes fd_aio_write refuse at once instead of at the wait.
TEST_F(FileLayerTest, FailuresReturnMinusOne) {
    fd_t fd;
    EXPECT_EQ(fd_open_read(dir.File("missing").c_str(), &fd), -1);
    EXPECT_FALSE(fd_is_open(&fd));
    EXPECT_EQ(fd_open_write(dir.File("no/such/dir/file").c_str(), &fd), -1);
    EXPECT_EQ(fd_sync(&fd), -1);  // closed handle

    fd_aio_t aio;
    uint8_t byte = 0;
    EXPECT_EQ(fd_aio_write(&aio, &fd, &byte, 1), -1);

    // A write that the system refuses shows up at the wait.
    ASSERT_EQ(fd_open_read(dir.File(".").c_str(), &fd), 0);
    // Starting the write on a directory opened for reading succeeds. The refusal is reported only
    // by fd_aio_wait.
    ASSERT_EQ(fd_aio_write(&aio, &fd, &byte, 1), 0);
    EXPECT_EQ(fd_aio_wait(&aio), -1);
    uint8_t buf[4];
    EXPECT_EQ(fd_read(&fd, buf, 4), -1);  // a directory cannot be read
    fd_close(&fd);

    // For a 300-byte file, seeking to 298 makes a 4-byte read return the 2 remaining bytes, and
    // the next read returns 0 at end of file. A seek to UINT64_MAX fails with -1.
    writeBytes(dir.File("s"), Bytes(300, 7));
    ASSERT_EQ(fd_open_read(dir.File("s").c_str(), &fd), 0);
    uint64_t size = 0;
    EXPECT_EQ(fd_stat(&fd, &size), 0);
    EXPECT_EQ(size, 300u);
    EXPECT_EQ(fd_seek(&fd, 298), 0);
    EXPECT_EQ(fd_read(&fd, buf, 4), 2);
    EXPECT_EQ(fd_read(&fd, buf, 4), 0);
    EXPECT_EQ(fd_seek(&fd, UINT64_MAX), -1);
    fd_close(&fd);
}

}  // namespace
