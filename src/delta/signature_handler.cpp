/*
 * Turns the stream into signature entries. begin writes the 12-byte header synchronously. Each
 * update first completes any partial block held back from the previous call, then sums the whole
 * blocks that follow, keeps the remainder, and starts one asynchronous write of all the entries it
 * made. wait collects that write and resets write_size to 0 for the next update. end sums the
 * short last block and writes it synchronously before closing.
 */
#include "delta/signature_handler.h"

#include <cstring>
#include <new>

#include "delta/md4.h"
#include "delta/rolling_checksum.h"

namespace {
// Blocks hashed per batch: a multiple of every SIMD lane count.
constexpr size_t kBatch = 64;
}  // namespace

SignatureHandler::SignatureHandler(const ustring& path, uint32_t block, uint32_t hash)
    : file(path),
      block_size(block == 0 ? RSConstant::DEFAULT_BLOCK_SIZE : block),
      hash_size(hash < 1 || hash > RSConstant::MAX_HASH_SIZE ? RSConstant::DEFAULT_HASH_SIZE
                                                             : hash) {}

SignatureHandler::~SignatureHandler() {
    // A destroyed handler only has to let an in-flight write finish; its result belongs to
    // end(), which was not called or has reported it already.
    (void)fd_aio_wait(&aio);
    fd_close(&fd);
}

uint64_t SignatureHandler::getSignatureSize(uint64_t n, uint32_t block, uint32_t hash) {
    // One entry of hash + 4 bytes per block, plus two spare entries. update uses this to size its
    // buffer for n bytes, because the held-back partial block can yield one block more than n /
    // block. Example: n 5000, block 2048, hash 8 gives (2 + 2) * 12 = 48 bytes.
    return (n / block + 2) * (hash + 4);
}

int SignatureHandler::begin() {
    try {
        read_buffer.resize(size_t(block_size) * 2);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    read_size = 0;
    write_size = 0;
    if (fd_open_write(file, &fd) != 0) {
        return -1;
    }
    // The header is the magic, the block size and the hash size, each 4 bytes big-endian.
    uint8_t header[RSConstant::SIGNATURE_HEADER_SIZE];
    RSConstant::putBE32(header, RSConstant::SIGNATURE_MAGIC);
    RSConstant::putBE32(header + 4, block_size);
    RSConstant::putBE32(header + 8, hash_size);
    return fd_write(&fd, header, sizeof(header)) == int64_t(sizeof(header)) ? 0 : -1;
}

void SignatureHandler::sumOne(const uint8_t* data, size_t n) {
    uint8_t* out = write_buffer.data() + write_size;
    // An entry is the 4-byte big-endian weak sum followed by the first hash_size bytes of the
    // block's MD4. hash_size is at most 16, the MD4 digest size.
    RSConstant::putBE32(out, RSRollingChecksum::blockSum(data, n));
    uint8_t digest[MD4::DIGEST_SIZE];
    MD4::digest(data, n, digest);
    std::memcpy(out + 4, digest, hash_size);
    write_size += 4 + hash_size;
}

void SignatureHandler::sumBlocks(const uint8_t* data, size_t count) {
    uint8_t digests[kBatch][MD4::DIGEST_SIZE];
    for (size_t done = 0; done < count;) {
        // Up to kBatch blocks go to digestMany at once. The weak sums are still made one block at
        // a time.
        size_t k = count - done < kBatch ? count - done : kBatch;
        const uint8_t* first = data + done * block_size;
        MD4::digestMany(first, block_size, block_size, k, digests);
        for (size_t i = 0; i < k; ++i) {
            uint8_t* out = write_buffer.data() + write_size;
            RSConstant::putBE32(out,
                                RSRollingChecksum::blockSum(first + i * block_size, block_size));
            std::memcpy(out + 4, digests[i], hash_size);
            write_size += 4 + hash_size;
        }
        done += k;
    }
}

int SignatureHandler::update(const uint8_t* data, size_t n) {
    // The space is reserved before any entry is made, so a failed allocation returns -1 with the
    // held-back bytes and the counters untouched.
    size_t need = size_t(getSignatureSize(n, block_size, hash_size));
    try {
        if (write_buffer.size() < write_size + need) {
            write_buffer.resize(write_size + need);
        }
    } catch (const std::bad_alloc&) {
        return -1;
    }
    // A partial block left by the previous call is filled from the front of data first. If data is
    // too short to complete it, nothing is written this call. Example: block 2048, read_size 1000,
    // n 5000: 1048 bytes complete it, one whole block follows, and 1904 bytes are held back.
    if (read_size > 0) {
        size_t take = block_size - read_size < n ? block_size - read_size : n;
        std::memcpy(read_buffer.data() + read_size, data, take);
        read_size += take;
        data += take;
        n -= take;
        if (read_size < block_size) {
            return 0;
        }
        sumOne(read_buffer.data(), block_size);
        read_size = 0;
    }
    size_t full = n / block_size;
    sumBlocks(data, full);
    read_size = n - full * block_size;
    std::memcpy(read_buffer.data(), data + full * block_size, read_size);
    // Every byte was held back and no entry was made, so no write is started.
    if (write_size == 0) {
        return 0;
    }
    // The pending write reads write_buffer in place, so the buffer must stay unchanged until wait
    // has collected the write.
    if (fd_aio_write(&aio, &fd, write_buffer.data(), write_size) != 0) {
        return -1;
    }
    write_pending = write_size;
    return 0;
}

int SignatureHandler::wait() {
    if (write_pending == 0) {
        return 0;
    }
    int64_t r = fd_aio_wait(&aio);
    // A short or failed write counts as failure. Either way the entries are dropped and write_size
    // goes back to 0.
    int rc = r == int64_t(write_pending) ? 0 : -1;
    write_pending = 0;
    write_size = 0;
    return rc;
}

int SignatureHandler::end() {
    int rc = wait();
    // Skipped after a failure. The last entry covers only the read_size held-back bytes. The
    // buffer may still be empty when update never made an entry, hence the resize to room for one
    // entry.
    if (rc == 0 && fd_is_open(&fd) && read_size > 0) {
        write_size = 0;
        if (write_buffer.size() < 4 + hash_size) {
            write_buffer.resize(4 + hash_size);
        }
        sumOne(read_buffer.data(), read_size);
        rc = fd_write(&fd, write_buffer.data(), write_size) == int64_t(write_size) ? 0 : -1;
    }
    read_size = 0;
    write_size = 0;
    fd_close(&fd);
    return rc;
}
