// The weak, rolling block checksum of signatures and delta search.
//
// For a window of n bytes x(1)..x(n): a = sum of (x(i) + 31), b = sum of the running values
// of a, i.e. sum of (n - i + 1) * (x(i) + 31); the digest is (b << 16) | (a & 0xFFFF), all in
// 32-bit unsigned arithmetic. Rolling a byte out or in updates a and b in constant time.
//
// A value type without locks; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

class RSRollingChecksum {
  public:
    static constexpr uint32_t CHAR_OFFSET = 31;

    RSRollingChecksum() = default;

    // Empties the window.
    void reset() {
        count = 0;
        a = 0;
        b = 0;
    }

    // Appends `n` bytes to the window (the same result as `n` calls of rollin).
    void update(const uint8_t* data, size_t n);

    // Removes the oldest byte `x` from the window.
    void rollout(uint8_t x) {
        a -= x + CHAR_OFFSET;
        b -= count * (x + CHAR_OFFSET);
        --count;
    }

    // Appends byte `y` to the window.
    void rollin(uint8_t y) {
        a += y + CHAR_OFFSET;
        b += a;
        ++count;
    }

    // rollout(x) then rollin(y): slides a full window by one byte.
    void rotate(uint8_t x, uint8_t y) {
        a += uint32_t(y) - uint32_t(x);
        b += a - count * (x + CHAR_OFFSET);
    }

    uint32_t digest() const { return (b << 16) | (a & 0xFFFF); }

    // Weak sum of one block of `n` bytes.
    static uint32_t blockSum(const uint8_t* data, size_t n) {
        RSRollingChecksum sum;
        sum.update(data, n);
        return sum.digest();
    }

    uint32_t count = 0;  // bytes in the window
    uint32_t a = 0;
    uint32_t b = 0;
};
