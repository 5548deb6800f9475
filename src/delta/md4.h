// MD4 digests for the delta engine: a streaming context for whole-file digests, and a batch
// form that hashes many equal-length messages at once (signature blocks, delta windows) using
// the widest SIMD unit the CPU offers.
//
// All functions are reentrant; a context is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

class MD4 {
  public:
    static constexpr size_t DIGEST_SIZE = 16;

    MD4() { init(); }

    // Starts a new digest (the constructor already did).
    void init();
    // Adds `n` bytes to the digest.
    void update(const void* data, size_t n);
    // Writes the 16-byte digest into `out`; the context must be init() again before reuse.
    void final(uint8_t out[DIGEST_SIZE]);

    // One-shot digest of `n` bytes.
    static void digest(const void* data, size_t n, uint8_t out[DIGEST_SIZE]);

    // Digests `count` messages of `len` bytes each, message k starting at base + k * stride,
    // into out[k]. Same results as digest() on each message, computed several at a time.
    static void digestMany(const uint8_t* base, size_t stride, size_t len, size_t count,
                           uint8_t (*out)[DIGEST_SIZE]);

    // The SIMD implementations of digestMany this CPU can run (at least 1), and one of them by
    // number (0 = the one digestMany uses); for checking each against digest().
    [[nodiscard]] static int digestManyPaths();
    static void digestManyPath(int path, const uint8_t* base, size_t stride, size_t len,
                               size_t count, uint8_t (*out)[DIGEST_SIZE]);

    // Lower-case hexadecimal form of a digest: 32 characters, high nibble first, NUL-terminated.
    static void toHex(const uint8_t digest[DIGEST_SIZE], char out[2 * DIGEST_SIZE + 1]);

  private:
    uint32_t state_[4];
    uint64_t total_;
    uint8_t pending_[64];
    size_t pending_len_;
};
