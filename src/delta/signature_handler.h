// Consumer that writes the block signature of the stream (header, then per block its weak sum
// and the first `hash_size` bytes of its MD4). Blocks are hashed several at a time; entries of
// each update go out with one asynchronous write.
#pragma once

#include <cstdint>
#include <vector>

#include "base/ustring.h"
#include "delta/fd.h"
#include "delta/fd_aio.h"
#include "delta/file_handler.h"
#include "delta/rs_constant.h"

class SignatureHandler : public FileHandler {
  public:
    // A block size of 0 or a hash size outside 1..16 keeps the default (2048, 8).
    SignatureHandler(const ustring& path, uint32_t block_size, uint32_t hash_size);
    ~SignatureHandler() override;

    [[nodiscard]] int begin() override;  // creates the file and writes the header; -1 on failure
    [[nodiscard]] int update(const uint8_t* data, size_t n) override;
    [[nodiscard]] int wait() override;
    [[nodiscard]] int end() override;  // sums the short last block, writes it, closes

    // Upper bound of the signature size for `n` input bytes.
    static uint64_t getSignatureSize(uint64_t n, uint32_t block_size, uint32_t hash_size);

    uint32_t blockSize() const { return block_size; }
    uint32_t hashSize() const { return hash_size; }

  private:
    // Appends the entries of `count` consecutive full blocks at `data` to the write buffer.
    void sumBlocks(const uint8_t* data, size_t count);
    void sumOne(const uint8_t* data, size_t n);

    ustring file;
    fd_t fd;
    fd_aio_t aio;
    uint32_t block_size;
    uint32_t hash_size;
    std::vector<uint8_t> write_buffer;
    size_t write_size = 0;
    size_t write_pending = 0;
    std::vector<uint8_t> read_buffer;  // the partial block held back for the next call
    size_t read_size = 0;
};
