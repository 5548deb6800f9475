// MD4 (RFC 1320). The streaming form runs one message at a time; digestMany() runs 4, 8 or 16
// messages side by side in SIMD lanes, which is what makes signatures and matched delta runs
// cheap: their blocks are independent and of equal length.
#include "delta/md4.h"

#include <cstdint>
#include <cstring>

#include "base/hex.h"

namespace {

constexpr uint32_t kInit[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
constexpr uint32_t kRound2 = 0x5a827999u;
constexpr uint32_t kRound3 = 0x6ed9eba1u;
constexpr int kOrder2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
constexpr int kOrder3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
constexpr int kShift1[4] = {3, 7, 11, 19};
constexpr int kShift2[4] = {3, 5, 9, 13};
constexpr int kShift3[4] = {3, 9, 11, 15};

inline uint32_t load32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void store32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// A macro rather than a function: vector values must not cross a function boundary here.
#define MD4_ROTL(x, s) (((x) << (s)) | ((x) >> (32 - (s))))

// The three rounds over one 64-byte chunk in vector lanes (the scalar form, ordered for one
// chain, is compressBlocks below).
template <typename V>
__attribute__((always_inline)) inline void rounds(V st[4], const V x[16]) {
    V a = st[0], b = st[1], c = st[2], d = st[3];
#pragma GCC unroll 4
    for (int i = 0; i < 16; i += 4) {
        a = MD4_ROTL((a + x[i]) + (d ^ (b & (c ^ d))), kShift1[0]);
        d = MD4_ROTL((d + x[i + 1]) + (c ^ (a & (b ^ c))), kShift1[1]);
        c = MD4_ROTL((c + x[i + 2]) + (b ^ (d & (a ^ b))), kShift1[2]);
        b = MD4_ROTL((b + x[i + 3]) + (a ^ (c & (d ^ a))), kShift1[3]);
    }
#pragma GCC unroll 4
    for (int i = 0; i < 16; i += 4) {
        a = MD4_ROTL((a + x[kOrder2[i]] + kRound2) + ((b & (c | d)) | (c & d)), kShift2[0]);
        d = MD4_ROTL((d + x[kOrder2[i + 1]] + kRound2) + ((a & (b | c)) | (b & c)), kShift2[1]);
        c = MD4_ROTL((c + x[kOrder2[i + 2]] + kRound2) + ((d & (a | b)) | (a & b)), kShift2[2]);
        b = MD4_ROTL((b + x[kOrder2[i + 3]] + kRound2) + ((c & (d | a)) | (d & a)), kShift2[3]);
    }
#pragma GCC unroll 4
    for (int i = 0; i < 16; i += 4) {
        a = MD4_ROTL((a + x[kOrder3[i]] + kRound3) + (b ^ (c ^ d)), kShift3[0]);
        d = MD4_ROTL((d + x[kOrder3[i + 1]] + kRound3) + (a ^ (b ^ c)), kShift3[1]);
        c = MD4_ROTL((c + x[kOrder3[i + 2]] + kRound3) + (d ^ (a ^ b)), kShift3[2]);
        b = MD4_ROTL((b + x[kOrder3[i + 3]] + kRound3) + (c ^ (d ^ a)), kShift3[3]);
    }
    st[0] += a;
    st[1] += b;
    st[2] += c;
    st[3] += d;
}

// The scalar form of the rounds, for one message: its 48 steps form one chain, so every step
// does first what does not wait for the step before (the message word, the constant, and in
// round 2 the half of the majority without b). The majority is c & d where c and d agree and b
// where they differ; the two parts never share a bit, so they add, and only b & (c ^ d) is left
// on the chain: one operation less per step than the shared form, about 15% faster here.
#define MD4_S1(a, b, c, d, k, s) a = MD4_ROTL(a + x[k] + (d ^ (b & (c ^ d))), s)
#define MD4_S2(a, b, c, d, k, s) a = MD4_ROTL(a + x[k] + kRound2 + (c & d) + (b & (c ^ d)), s)
#define MD4_S3(a, b, c, d, k, s) a = MD4_ROTL(a + x[k] + kRound3 + (b ^ c ^ d), s)

// Runs `blocks` 64-byte chunks at p through the state.
void compressBlocks(uint32_t st[4], const uint8_t* p, size_t blocks) {
    uint32_t sa = st[0], sb = st[1], sc = st[2], sd = st[3];
    for (; blocks > 0; --blocks, p += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i) {
            x[i] = load32(p + 4 * i);
        }
        uint32_t a = sa, b = sb, c = sc, d = sd;
#pragma GCC unroll 4
        for (int i = 0; i < 16; i += 4) {
            MD4_S1(a, b, c, d, i, 3);
            MD4_S1(d, a, b, c, i + 1, 7);
            MD4_S1(c, d, a, b, i + 2, 11);
            MD4_S1(b, c, d, a, i + 3, 19);
        }
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) {
            MD4_S2(a, b, c, d, i, 3);
            MD4_S2(d, a, b, c, i + 4, 5);
            MD4_S2(c, d, a, b, i + 8, 9);
            MD4_S2(b, c, d, a, i + 12, 13);
        }
#pragma GCC unroll 4
        for (int i : {0, 2, 1, 3}) {
            MD4_S3(a, b, c, d, i, 3);
            MD4_S3(d, a, b, c, i + 8, 9);
            MD4_S3(c, d, a, b, i + 4, 11);
            MD4_S3(b, c, d, a, i + 12, 15);
        }
        sa += a;
        sb += b;
        sc += c;
        sd += d;
    }
    st[0] = sa;
    st[1] = sb;
    st[2] = sc;
    st[3] = sd;
}

// Writes the MD4 padding for a message of `total` bytes whose last `rem` (< 64) bytes are at
// `tail` into `out`; returns the number of padded chunks (1 or 2).
size_t padTail(const uint8_t* tail, size_t rem, uint64_t total, uint8_t out[128]) {
    size_t chunks = rem < 56 ? 1 : 2;
    std::memcpy(out, tail, rem);
    out[rem] = 0x80;
    std::memset(out + rem + 1, 0, chunks * 64 - rem - 1);
    uint64_t bits = total * 8;
    for (int i = 0; i < 8; ++i) {
        out[chunks * 64 - 8 + i] = uint8_t(bits >> (8 * i));
    }
    return chunks;
}

typedef uint32_t Vec4 __attribute__((vector_size(16)));
typedef uint32_t Vec8 __attribute__((vector_size(32)));
typedef uint32_t Vec16 __attribute__((vector_size(64)));
typedef uint32_t Vec32 __attribute__((vector_size(128)));
template <int L>
struct LaneVec;
template <>
struct LaneVec<4> {
    typedef Vec4 type;
};
template <>
struct LaneVec<8> {
    typedef Vec8 type;
};
template <>
struct LaneVec<16> {
    typedef Vec16 type;
};
template <>
struct LaneVec<32> {
    typedef Vec32 type;
};

// Runs `chunks` 64-byte chunks of L messages at once; lane l reads from ptrs[l].
template <int L>
__attribute__((always_inline)) inline void compressLanes(uint32_t (&state)[4][L],
                                                         const uint8_t* const (&ptrs)[L],
                                                         size_t chunks) {
    typedef typename LaneVec<L>::type V;
    V st[4];
    std::memcpy(st, state, sizeof(st));
    for (size_t c = 0; c < chunks; ++c) {
        uint32_t words[16][L];
        for (int l = 0; l < L; ++l) {
            const uint8_t* p = ptrs[l] + 64 * c;
            for (int w = 0; w < 16; ++w) {
                words[w][l] = load32(p + 4 * w);
            }
        }
        V x[16];
        std::memcpy(x, words, sizeof(x));
        rounds<V>(st, x);
    }
    std::memcpy(state, st, sizeof(st));
}

// Finishes L messages whose full chunks are in `state`: pads and runs their tails, stores the
// digests. Message l starts at first + l * stride.
template <int L>
__attribute__((always_inline)) inline void finishLanes(uint32_t (&state)[4][L],
                                                       const uint8_t* first, size_t stride,
                                                       size_t len, uint8_t (*out)[16]) {
    const size_t full = len / 64, rem = len % 64;
    uint8_t tails[L][128];
    const uint8_t* ptrs[L];
    size_t tail_chunks = 1;
    for (int l = 0; l < L; ++l) {
        tail_chunks = padTail(first + l * stride + full * 64, rem, len, tails[l]);
        ptrs[l] = tails[l];
    }
    compressLanes<L>(state, ptrs, tail_chunks);
    for (int l = 0; l < L; ++l) {
        for (int i = 0; i < 4; ++i) {
            store32(out[l] + 4 * i, state[i][l]);
        }
    }
}

template <int L>
__attribute__((always_inline)) inline void digestLanes(const uint8_t* base, size_t stride,
                                                       size_t len, size_t count,
                                                       uint8_t (*out)[MD4::DIGEST_SIZE]) {
    size_t k = 0;
    for (; k + L <= count; k += L) {
        uint32_t state[4][L];
        const uint8_t* ptrs[L];
        for (int l = 0; l < L; ++l) {
            for (int i = 0; i < 4; ++i) {
                state[i][l] = kInit[i];
            }
            ptrs[l] = base + (k + l) * stride;
        }
        compressLanes<L>(state, ptrs, len / 64);
        finishLanes<L>(state, base + k * stride, stride, len, out + k);
    }
    for (; k < count; ++k) {
        MD4::digest(base + k * stride, len, out[k]);
    }
}

typedef void (*DigestManyFn)(const uint8_t*, size_t, size_t, size_t, uint8_t (*)[16]);

void digestMany4(const uint8_t* base, size_t stride, size_t len, size_t count, uint8_t (*out)[16]) {
    digestLanes<4>(base, stride, len, count, out);
}

#if defined(__x86_64__) || defined(__i386__)
// Two groups of eight messages per step: two independent chains keep the vector units busy.
__attribute__((target("avx2"))) void digestMany8(const uint8_t* base, size_t stride, size_t len,
                                                 size_t count, uint8_t (*out)[16]) {
    size_t groups = count / 16 * 16;
    digestLanes<16>(base, stride, len, groups, out);
    digestLanes<8>(base + groups * stride, stride, len, count - groups, out + groups);
}

// Two groups of sixteen messages per step: two independent chains keep the vector units busy.
__attribute__((target("avx512f,avx512vl"))) void digestMany16(const uint8_t* base, size_t stride,
                                                              size_t len, size_t count,
                                                              uint8_t (*out)[16]) {
    size_t groups = count / 32 * 32;
    digestLanes<32>(base, stride, len, groups, out);
    digestLanes<16>(base + groups * stride, stride, len, count - groups, out + groups);
}
#endif

// The implementations this CPU can run, widest first.
int availablePaths(DigestManyFn* paths) {
    int n = 0;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) {
        paths[n++] = digestMany16;
    }
    if (__builtin_cpu_supports("avx2")) {
        paths[n++] = digestMany8;
    }
#endif
    paths[n++] = digestMany4;
    return n;
}

DigestManyFn pickDigestMany() {
    DigestManyFn paths[3];
    availablePaths(paths);
    return paths[0];
}

}  // namespace

void MD4::init() {
    std::memcpy(state_, kInit, sizeof(state_));
    total_ = 0;
    pending_len_ = 0;
}

void MD4::update(const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    total_ += n;
    if (pending_len_ > 0) {
        size_t take = n < 64 - pending_len_ ? n : 64 - pending_len_;
        std::memcpy(pending_ + pending_len_, p, take);
        pending_len_ += take;
        p += take;
        n -= take;
        if (pending_len_ < 64) {
            return;
        }
        compressBlocks(state_, pending_, 1);
        pending_len_ = 0;
    }
    const size_t blocks = n / 64;
    compressBlocks(state_, p, blocks);
    p += blocks * 64;
    n -= blocks * 64;
    std::memcpy(pending_, p, n);
    pending_len_ = n;
}

void MD4::final(uint8_t out[DIGEST_SIZE]) {
    uint8_t tail[128];
    size_t chunks = padTail(pending_, pending_len_, total_, tail);
    compressBlocks(state_, tail, chunks);
    for (int i = 0; i < 4; ++i) {
        store32(out + 4 * i, state_[i]);
    }
}

void MD4::digest(const void* data, size_t n, uint8_t out[DIGEST_SIZE]) {
    MD4 ctx;
    ctx.update(data, n);
    ctx.final(out);
}

void MD4::digestMany(const uint8_t* base, size_t stride, size_t len, size_t count,
                     uint8_t (*out)[DIGEST_SIZE]) {
    static const DigestManyFn fn = pickDigestMany();
    fn(base, stride, len, count, out);
}

int MD4::digestManyPaths() {
    DigestManyFn paths[3];
    return availablePaths(paths);
}

void MD4::digestManyPath(int path, const uint8_t* base, size_t stride, size_t len, size_t count,
                         uint8_t (*out)[DIGEST_SIZE]) {
    DigestManyFn paths[3];
    int n = availablePaths(paths);
    paths[path < n ? path : n - 1](base, stride, len, count, out);
}

void MD4::toHex(const uint8_t digest[DIGEST_SIZE], char out[2 * DIGEST_SIZE + 1]) {
    HexEncodeTo(digest, DIGEST_SIZE, out);
    out[2 * DIGEST_SIZE] = '\0';
}
