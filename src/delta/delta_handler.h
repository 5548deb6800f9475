// Consumer that writes a delta of the stream against the signature of a basis file.
//
// The signature is loaded whole at `begin` into a table of weak sums sorted for binary search,
// plus a small bit filter over the weak sums that rejects most windows of unrelated data with
// one memory access. Runs of consecutive matching blocks become one copy command; windows of a
// run are checked several at a time. Commands produced by an update go out with one
// asynchronous write.
#pragma once

#include <cstdint>
#include <vector>

#include "base/ustring.h"
#include "delta/fd.h"
#include "delta/fd_aio.h"
#include "delta/file_handler.h"
#include "delta/rolling_checksum.h"
#include "delta/side_worker.h"

// One entry of the loaded signature; the table is ordered by `weaksum`.
struct DeltaBlock {
    uint32_t weaksum;
    uint32_t index;  // the block's number in the signature file
};

class DeltaHandler : public FileHandler {
  public:
    DeltaHandler(const ustring& delta_file, const ustring& signature_file)
        : delta_file(delta_file), signature_file(signature_file) {}
    ~DeltaHandler() override;

    // Loads and checks the signature (header, block and hash size, body size), then creates
    // the delta file and writes its magic. -1 with a line on standard error on failure.
    [[nodiscard]] int begin() override;
    [[nodiscard]] int update(const uint8_t* data, size_t n) override;
    [[nodiscard]] int wait() override;
    [[nodiscard]] int end()
        override;  // closes the open run and the tail, writes the end command, closes

  private:
    [[nodiscard]] int loadSignature();
    void buildFilter();
    // Two bits in one 64-bit word per weak sum: one memory access per test, few false hits.
    static uint64_t filterHash(uint32_t weak) { return weak * 0x9E3779B97F4A7C15ull; }
    static uint64_t filterMask(uint64_t h) {
        return (uint64_t(1) << ((h >> 20) & 63)) | (uint64_t(1) << ((h >> 26) & 63));
    }
    bool filterHit(uint32_t weak) const {
        uint64_t h = filterHash(weak);
        uint64_t mask = filterMask(h);
        return (filter[h >> filter_shift] & mask) == mask;
    }
    const uint8_t* strongSum(uint64_t index) const {
        return sig_body.data() + index * (hash_size + 4) + 4;
    }
    void scan();
    bool rollToCandidate();
    bool rollInline(size_t limit);
    void computeHits(size_t from, size_t to);
    void markHits(size_t from, size_t to);
    size_t nextHit(size_t from, size_t to) const;
    void sumWindowAt(size_t pos);
    bool tryMatch();
    void extendRun();
    bool strongEquals(const uint8_t* window, uint64_t index, uint8_t* digest, bool* have);
    void emitLiteral(const uint8_t* data, uint64_t n);
    void emitCopy();
    void flushMismatch();
    void reserveWrite(size_t n);

    ustring delta_file;
    ustring signature_file;
    fd_t fd;
    fd_aio_t aio;
    uint32_t block_size = 0;
    uint32_t hash_size = 0;
    std::vector<uint8_t> sig_body;     // the entries as read
    std::vector<DeltaBlock> sig_stat;  // sorted by weak sum
    std::vector<uint32_t> sig_weak;    // weak sums sorted, parallel to sig_stat
    std::vector<uint32_t> weak_by_index;
    std::vector<uint64_t> filter;
    uint32_t filter_shift = 64;
    uint64_t sig_block_count = 0;

    std::vector<uint8_t> read_buffer;
    size_t read_size = 0;
    size_t read_pos = 0;  // start of the window
    std::vector<uint8_t> write_buffer;
    size_t write_size = 0;
    size_t write_pending = 0;
    uint64_t match_start = 0;  // first block index of the open run
    uint64_t match_count = 0;  // blocks in the open run; 0 when none
    bool has_mismatch = false;
    size_t mismatch_start = 0;  // first unmatched byte in read_buffer
    RSRollingChecksum checksum;

    // Long stretches without matches (unrelated data) are scanned ahead on two threads: bit p
    // of hit_bits tells whether the window at read_buffer position p passes the filter, for
    // p in [hits_from, hits_to). Valid until the read buffer is compacted.
    std::vector<uint64_t> hit_bits;
    size_t hits_from = 0;
    size_t hits_to = 0;
    uint64_t rolled = 0;  // bytes slid over since the last match
    SideWorker side;
};
