#include "delta/rolling_checksum.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

struct Sums {
    uint32_t s1;  // sum of x(i)
    uint32_t s2;  // sum of (n - i) * x(i), i from 0
};

// The position weights make the loop free of carried dependencies, so it vectorises.
Sums sumsScalar(const uint8_t* p, size_t n) {
    uint32_t s1 = 0, s2 = 0;
    uint32_t w = uint32_t(n);
    for (size_t i = 0; i < n; ++i, --w) {
        s1 += p[i];
        s2 += w * p[i];
    }
    return {s1, s2};
}

#if defined(__x86_64__) || defined(__i386__)
// 32 bytes per step: s1 from byte sums, s2 as 32 * (sum of running chunk sums) minus the
// in-chunk weighted sum. Everything is exact modulo 2^32, which is all the digest needs.
__attribute__((target("avx2"))) Sums sumsAvx2(const uint8_t* p, size_t n) {
    const size_t chunks = n / 32;
    const __m256i zero = _mm256_setzero_si256();
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i weights =
        _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                         21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
    __m256i vs1 = zero, vps = zero, vw = zero;
    for (size_t c = 0; c < chunks; ++c) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * c));
        vs1 = _mm256_add_epi64(vs1, _mm256_sad_epu8(v, zero));
        vps = _mm256_add_epi64(vps, vs1);
        vw = _mm256_add_epi32(vw, _mm256_madd_epi16(_mm256_maddubs_epi16(v, weights), ones));
    }
    alignas(32) uint64_t s1v[4], psv[4];
    alignas(32) uint32_t wv[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(s1v), vs1);
    _mm256_store_si256(reinterpret_cast<__m256i*>(psv), vps);
    _mm256_store_si256(reinterpret_cast<__m256i*>(wv), vw);
    uint32_t s1 = uint32_t(s1v[0] + s1v[1] + s1v[2] + s1v[3]);
    uint32_t ps = uint32_t(psv[0] + psv[1] + psv[2] + psv[3]);
    uint32_t w = 0;
    for (uint32_t x : wv) {
        w += x;
    }
    // Weights so far count from the end of the chunked part; the rest shifts them up.
    size_t rest = n - 32 * chunks;
    Sums tail = sumsScalar(p + 32 * chunks, rest);
    uint32_t s2 = 32 * ps - w + uint32_t(rest) * s1 + tail.s2;
    return {s1 + tail.s1, s2};
}
#endif

typedef Sums (*SumsFn)(const uint8_t*, size_t);

SumsFn pickSums() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) {
        return sumsAvx2;
    }
#endif
    return sumsScalar;
}

}  // namespace

void RSRollingChecksum::update(const uint8_t* data, size_t n) {
    static const SumsFn sums = pickSums();
    if (n == 0) {
        return;
    }
    Sums s = sums(data, n);
    uint32_t n32 = uint32_t(n);
    // Each new byte adds the running a to b: the old a counts n times, each byte
    // (n - i) times, and the offset 31 contributes 31 * n * (n + 1) / 2.
    uint32_t offset_b = uint32_t((uint64_t(n) * (n + 1) / 2) * CHAR_OFFSET);
    b += n32 * a + s.s2 + offset_b;
    a += s.s1 + n32 * CHAR_OFFSET;
    count += n32;
}
