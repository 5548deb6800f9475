#include "delta/delta_handler.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "delta/api_log.h"
#include "delta/md4.h"
#include "delta/rs_constant.h"

namespace {

// Windows of a run checked per batch (what the widest MD4 path hashes at once).
constexpr size_t kRunBatch = 32;

// Reads exactly `n` bytes; false on a read failure or an early end of file.
bool readExact(fd_t* fd, uint8_t* p, size_t n) {
    while (n > 0) {
        int64_t r = fd_read(fd, p, n);
        if (r <= 0) {
            return false;
        }
        p += r;
        n -= size_t(r);
    }
    return true;
}

}  // namespace

DeltaHandler::~DeltaHandler() {
    // A destroyed handler only has to let an in-flight write finish; its result belongs to
    // end(), which was not called or has reported it already.
    (void)fd_aio_wait(&aio);
    fd_close(&fd);
}

int DeltaHandler::loadSignature() {
    fd_t sig;
    if (fd_open_read(signature_file, &sig) != 0) {
        return -1;
    }
    uint64_t size = 0;
    uint8_t header[RSConstant::SIGNATURE_HEADER_SIZE];
    int rc = -1;
    if (fd_stat(&sig, &size) != 0) {
        // fd_stat wrote the reason.
    } else if (size < sizeof(header) || !readExact(&sig, header, sizeof(header)) ||
               RSConstant::getBE32(header) != RSConstant::SIGNATURE_MAGIC) {
        API_LOG("invalid signature header\n");
    } else if ((block_size = RSConstant::getBE32(header + 4)) == 0) {
        API_LOG("invalid signature block size\n");
    } else if ((hash_size = RSConstant::getBE32(header + 8)) < 1 ||
               hash_size > RSConstant::MAX_HASH_SIZE) {
        API_LOG("invalid signature hash size\n");
    } else if ((size - sizeof(header)) % (hash_size + 4) != 0 ||
               (size - sizeof(header)) / (hash_size + 4) > UINT32_MAX) {
        // A cut or padded body would shift every later entry.
        API_LOG("invalid signature size\n");
    } else {
        sig_block_count = (size - sizeof(header)) / (hash_size + 4);
        sig_body.resize(size_t(size - sizeof(header)));
        if (readExact(&sig, sig_body.data(), sig_body.size())) {
            rc = 0;
        } else {
            API_LOG("invalid signature size\n");
        }
    }
    fd_close(&sig);
    if (rc != 0) {
        return rc;
    }
    weak_by_index.resize(sig_block_count);
    sig_stat.resize(sig_block_count);
    for (uint64_t i = 0; i < sig_block_count; ++i) {
        weak_by_index[i] = RSConstant::getBE32(sig_body.data() + i * (hash_size + 4));
        sig_stat[i] = {weak_by_index[i], uint32_t(i)};
    }
    std::sort(sig_stat.begin(), sig_stat.end(), [](const DeltaBlock& x, const DeltaBlock& y) {
        return x.weaksum < y.weaksum || (x.weaksum == y.weaksum && x.index < y.index);
    });
    sig_weak.resize(sig_block_count);
    for (uint64_t i = 0; i < sig_block_count; ++i) {
        sig_weak[i] = sig_stat[i].weaksum;
    }
    buildFilter();
    return 0;
}

// About 64 bits per block keeps false hits near 0.1%, with at most 8 MiB of filter.
void DeltaHandler::buildFilter() {
    uint32_t words_log = 6;
    while (words_log < 20 && (uint64_t(1) << words_log) < sig_block_count) {
        ++words_log;
    }
    filter_shift = 64 - words_log;
    filter.assign(size_t(1) << words_log, 0);
    for (uint32_t w : weak_by_index) {
        uint64_t h = filterHash(w);
        filter[h >> filter_shift] |= filterMask(h);
    }
}

int DeltaHandler::begin() {
    try {
        read_buffer.resize(500);
        write_buffer.resize(500);
        if (loadSignature() != 0) {
            return -1;
        }
    } catch (const std::bad_alloc&) {
        return -1;
    }
    read_size = read_pos = write_size = write_pending = 0;
    match_count = 0;
    has_mismatch = false;
    checksum.reset();
    if (fd_open_write(delta_file, &fd) != 0) {
        return -1;
    }
    uint8_t magic[4];
    RSConstant::putBE32(magic, RSConstant::DELTA_MAGIC);
    if (fd_write(&fd, magic, 4) != 4) {
        API_LOG("fd_write_int: Error Code %d\n", errno);
        return -1;
    }
    return 0;
}

void DeltaHandler::reserveWrite(size_t n) {
    if (write_buffer.size() < write_size + n) {
        write_buffer.resize(std::max(write_size + n, write_buffer.size() * 2));
    }
}

void DeltaHandler::emitLiteral(const uint8_t* data, uint64_t n) {
    if (n == 0) {
        return;
    }
    reserveWrite(RSConstant::MAX_COMMAND_HEADER + n);
    write_size += RSConstant::encodeLiteral(n, write_buffer.data() + write_size);
    std::memcpy(write_buffer.data() + write_size, data, n);
    write_size += n;
}

void DeltaHandler::emitCopy() {
    reserveWrite(RSConstant::MAX_COMMAND_HEADER);
    write_size += RSConstant::encodeCopy(match_start * block_size, match_count * block_size,
                                         write_buffer.data() + write_size);
    match_count = 0;
}

void DeltaHandler::flushMismatch() {
    if (has_mismatch) {
        emitLiteral(read_buffer.data() + mismatch_start, read_pos - mismatch_start);
        has_mismatch = false;
    }
}

bool DeltaHandler::strongEquals(const uint8_t* window, uint64_t index, uint8_t* digest,
                                bool* have) {
    if (!*have) {
        MD4::digest(window, block_size, digest);
        *have = true;
    }
    return std::memcmp(digest, strongSum(index), hash_size) == 0;
}

// The window at read_pos is full. On a match the run holds it and true is returned.
bool DeltaHandler::tryMatch() {
    const uint32_t weak = checksum.digest();
    const uint8_t* window = read_buffer.data() + read_pos;
    uint8_t digest[MD4::DIGEST_SIZE];
    bool have = false;
    if (match_count > 0) {
        uint64_t next = match_start + match_count;
        if (next < sig_block_count && weak_by_index[next] == weak &&
            strongEquals(window, next, digest, &have)) {
            ++match_count;
            return true;
        }
        emitCopy();
    }
    if (!filterHit(weak)) {
        return false;
    }
    size_t i = std::lower_bound(sig_weak.begin(), sig_weak.end(), weak) - sig_weak.begin();
    for (; i < sig_weak.size() && sig_weak[i] == weak; ++i) {
        if (strongEquals(window, sig_stat[i].index, digest, &have)) {
            flushMismatch();
            rolled = 0;
            match_start = sig_stat[i].index;
            match_count = 1;
            return true;
        }
    }
    return false;
}

// Grows the open run over the following windows while they are the next signature blocks,
// several windows per MD4 batch. Stops before the first window that is not.
void DeltaHandler::extendRun() {
    uint8_t digests[kRunBatch][MD4::DIGEST_SIZE];
    while (match_count > 0) {
        uint64_t next = match_start + match_count;
        uint64_t avail = (read_size - read_pos) / block_size;
        size_t k = size_t(std::min<uint64_t>({avail, kRunBatch, sig_block_count - next}));
        if (next >= sig_block_count || k == 0) {
            return;
        }
        const uint8_t* first = read_buffer.data() + read_pos;
        size_t j = 0;
        while (j < k && RSRollingChecksum::blockSum(first + j * block_size, block_size) ==
                            weak_by_index[next + j]) {
            ++j;
        }
        if (j == 0) {
            return;
        }
        MD4::digestMany(first, block_size, block_size, j, digests);
        size_t m = 0;
        while (m < j && std::memcmp(digests[m], strongSum(next + m), hash_size) == 0) {
            ++m;
        }
        match_count += m;
        read_pos += m * block_size;
        if (m < k) {
            return;
        }
    }
}

namespace {

// Tests the windows with sums as[i], bs[i] (i < k <= 64) against the filter; bit i of the
// result is set when window i passes. Must agree with DeltaHandler::filterHit.
uint64_t filterBatchScalar(const uint32_t* as, const uint32_t* bs, size_t k, const uint64_t* bits,
                           uint32_t shift) {
    uint64_t hits = 0;
    for (size_t i = 0; i < k; ++i) {
        uint64_t h = uint32_t((bs[i] << 16) | (as[i] & 0xFFFF)) * 0x9E3779B97F4A7C15ull;
        uint64_t mask = (uint64_t(1) << ((h >> 20) & 63)) | (uint64_t(1) << ((h >> 26) & 63));
        hits |= uint64_t((bits[h >> shift] & mask) == mask) << i;
    }
    return hits;
}

#if defined(__x86_64__)
// GCC 12 flags the intrinsics' own placeholder operands as maybe uninitialized (clang has no
// such warning and would reject the unknown name).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Eight windows per step: hash, bit masks and the filter words (one gather) in vectors.
__attribute__((target("avx512f,avx512dq"))) uint64_t filterBatchAvx512(const uint32_t* as,
                                                                       const uint32_t* bs, size_t k,
                                                                       const uint64_t* bits,
                                                                       uint32_t shift) {
    const __m512i mul = _mm512_set1_epi64(int64_t(0x9E3779B97F4A7C15ull));
    const __m512i low16 = _mm512_set1_epi64(0xFFFF);
    const __m512i low32 = _mm512_set1_epi64(0xFFFFFFFF);
    const __m512i six = _mm512_set1_epi64(63);
    const __m512i one = _mm512_set1_epi64(1);
    const __m128i word_shift = _mm_cvtsi32_si128(int(shift));
    uint64_t hits = 0;
    size_t i = 0;
    for (; i + 8 <= k; i += 8) {
        __m512i a =
            _mm512_cvtepu32_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(as + i)));
        __m512i b =
            _mm512_cvtepu32_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bs + i)));
        __m512i w = _mm512_and_si512(
            _mm512_or_si512(_mm512_slli_epi64(b, 16), _mm512_and_si512(a, low16)), low32);
        __m512i h = _mm512_mullo_epi64(w, mul);
        __m512i bit1 = _mm512_and_si512(_mm512_srli_epi64(h, 20), six);
        __m512i bit2 = _mm512_and_si512(_mm512_srli_epi64(h, 26), six);
        __m512i mask = _mm512_or_si512(_mm512_sllv_epi64(one, bit1), _mm512_sllv_epi64(one, bit2));
        __m512i words = _mm512_i64gather_epi64(_mm512_srl_epi64(h, word_shift), bits, 8);
        __mmask8 hit = _mm512_cmpeq_epi64_mask(_mm512_and_si512(words, mask), mask);
        hits |= uint64_t(hit) << i;
    }
    if (i < k) {
        hits |= filterBatchScalar(as + i, bs + i, k - i, bits, shift) << i;
    }
    return hits;
}
#pragma GCC diagnostic pop
#endif

typedef uint64_t (*FilterBatchFn)(const uint32_t*, const uint32_t*, size_t, const uint64_t*,
                                  uint32_t);

FilterBatchFn pickFilterBatch() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq")) {
        return filterBatchAvx512;
    }
#endif
    return filterBatchScalar;
}

const FilterBatchFn filterBatch = pickFilterBatch();

// Slid bytes after which the scan goes ahead in bulk, and the least bulk worth two threads.
constexpr uint64_t kBulkAfter = 64 * 1024;
constexpr size_t kBulkMin = 64 * 1024;
}  // namespace

void DeltaHandler::sumWindowAt(size_t pos) {
    checksum.reset();
    checksum.update(read_buffer.data() + pos, block_size);
}

// Slides the window from read_pos by at most `limit` bytes, never past the last full window.
// True when a window that passes the filter is reached (read_pos and checksum are set to it).
// Sums of 64 windows are computed first and tested together, so the filter's cache misses
// overlap instead of stalling the rolling sum.
bool DeltaHandler::rollInline(size_t limit) {
    const uint8_t* p = read_buffer.data();
    const uint64_t* bits = filter.data();
    const uint32_t shift = filter_shift;
    const size_t last = std::min(read_size - block_size, read_pos + limit);
    const uint32_t n = block_size;
    const uint32_t out_offset = n * RSRollingChecksum::CHAR_OFFSET;
    uint32_t a = checksum.a, b = checksum.b;
    size_t pos = read_pos;
    while (pos < last) {
        const size_t k = last - pos < 64 ? last - pos : 64;
        uint32_t as[64], bs[64];
        for (size_t i = 0; i < k; ++i) {
            uint32_t x = p[pos + i], y = p[pos + i + n];
            a += y - x;
            b += a - n * x - out_offset;
            as[i] = a;
            bs[i] = b;
        }
        uint64_t hits = filterBatch(as, bs, k, bits, shift);
        if (hits != 0) {
            size_t i = size_t(__builtin_ctzll(hits));
            checksum.a = as[i];
            checksum.b = bs[i];
            rolled += pos + i + 1 - read_pos;
            read_pos = pos + i + 1;
            return true;
        }
        pos += k;
    }
    checksum.a = a;
    checksum.b = b;
    rolled += pos - read_pos;
    read_pos = pos;
    return false;
}

// Sets the hit bits of the windows starting at [from, to); from and to - from are such that
// no other thread writes the same 64-bit words.
void DeltaHandler::markHits(size_t from, size_t to) {
    const uint8_t* p = read_buffer.data();
    const uint32_t n = block_size;
    const uint32_t out_offset = n * RSRollingChecksum::CHAR_OFFSET;
    RSRollingChecksum sum;
    sum.update(p + from, n);
    uint32_t a = sum.a, b = sum.b;
    uint64_t* out = hit_bits.data();
    for (size_t w = from / 64; w <= (to - 1) / 64; ++w) {
        out[w] = 0;
    }
    for (size_t pos = from; pos < to;) {
        const size_t k = std::min<size_t>(to - pos, 64);
        uint32_t as[64], bs[64];
        as[0] = a;
        bs[0] = b;
        for (size_t i = 1; i < k; ++i) {
            uint32_t x = p[pos + i - 1], y = p[pos + i - 1 + n];
            a += y - x;
            b += a - n * x - out_offset;
            as[i] = a;
            bs[i] = b;
        }
        uint64_t hits = filterBatch(as, bs, k, filter.data(), filter_shift);
        for (; hits != 0; hits &= hits - 1) {
            size_t at = pos + size_t(__builtin_ctzll(hits));
            out[at / 64] |= uint64_t(1) << (at % 64);
        }
        pos += k;
        if (pos < to) {
            uint32_t x = p[pos - 1], y = p[pos - 1 + n];
            a += y - x;
            b += a - n * x - out_offset;
        }
    }
}

// Computes the hit bits of the windows starting at [from, to), the upper half on the side
// thread when the stretch is long.
void DeltaHandler::computeHits(size_t from, size_t to) {
    hit_bits.resize(to / 64 + 1);
    size_t mid = (from + (to - from) / 2) & ~size_t(63);
    if (to - from >= 2 * kBulkMin && mid > from &&
        side.start([this, mid, to] { markHits(mid, to); })) {
        markHits(from, mid);
        side.wait();
    } else {
        markHits(from, to);
    }
    hits_from = from;
    hits_to = to;
}

size_t DeltaHandler::nextHit(size_t from, size_t to) const {
    for (size_t pos = from; pos < to;) {
        uint64_t word = hit_bits[pos / 64] >> (pos % 64);
        if (word != 0) {
            size_t hit = pos + size_t(__builtin_ctzll(word));
            return hit < to ? hit : to;
        }
        pos = (pos / 64 + 1) * 64;
    }
    return to;
}

// No run is open and the filter rejects the window at read_pos: slides the window until the
// filter lets one through (true) or fewer than a block of bytes is left (false, with the
// checksum covering the rest). After a long stretch without matches the filters of all
// remaining windows are computed ahead, on two threads.
bool DeltaHandler::rollToCandidate() {
    if (!has_mismatch) {
        has_mismatch = true;
        mismatch_start = read_pos;
    }
    const size_t last = read_size - block_size;
    for (;;) {
        if (read_pos + 1 >= hits_from && read_pos + 1 < hits_to) {
            size_t hit = nextHit(read_pos + 1, hits_to);
            if (hit < hits_to) {
                rolled += hit - read_pos;
                read_pos = hit;
                sumWindowAt(hit);
                return true;
            }
            rolled += hits_to - 1 - read_pos;
            read_pos = hits_to - 1;
            sumWindowAt(read_pos);
        } else if (read_pos < last && rolled >= kBulkAfter && last - read_pos >= kBulkMin) {
            computeHits(read_pos + 1, last + 1);
        } else {
            size_t limit = rolled < kBulkAfter ? size_t(kBulkAfter - rolled) : last - read_pos;
            if (rollInline(std::max<size_t>(limit, 1))) {
                return true;
            }
        }
        if (read_pos == last) {
            checksum.rollout(read_buffer[read_pos]);
            ++read_pos;
            return false;
        }
    }
}

void DeltaHandler::scan() {
    for (;;) {
        if (match_count == 0 && !filterHit(checksum.digest())) {
            if (!rollToCandidate()) {
                return;
            }
            continue;
        }
        if (tryMatch()) {
            read_pos += block_size;
            extendRun();
            checksum.reset();
            size_t rest = std::min<size_t>(block_size, read_size - read_pos);
            checksum.update(read_buffer.data() + read_pos, rest);
            if (rest < block_size) {
                return;
            }
        } else {
            if (!has_mismatch) {
                has_mismatch = true;
                mismatch_start = read_pos;
            }
            checksum.rollout(read_buffer[read_pos]);
            ++read_pos;
            if (read_size - read_pos < block_size) {
                return;
            }
            checksum.rollin(read_buffer[read_pos + block_size - 1]);
        }
    }
}

int DeltaHandler::update(const uint8_t* data, size_t n) {
    try {
        if (read_buffer.size() < read_size + n) {
            read_buffer.resize(std::max(read_size + n, read_buffer.size() * 2));
        }
        std::memcpy(read_buffer.data() + read_size, data, n);
        read_size += n;
        size_t summed = read_pos + checksum.count;
        size_t want = std::min<size_t>(block_size - checksum.count, read_size - summed);
        checksum.update(read_buffer.data() + summed, want);
        if (checksum.count == block_size) {
            scan();
        }
        flushMismatch();
    } catch (const std::bad_alloc&) {
        return -1;
    }
    std::memmove(read_buffer.data(), read_buffer.data() + read_pos, read_size - read_pos);
    read_size -= read_pos;
    read_pos = 0;
    hits_from = hits_to = 0;
    if (write_size == 0) {
        return 0;
    }
    if (fd_aio_write(&aio, &fd, write_buffer.data(), write_size) != 0) {
        API_LOG("fd_write: Error Code %d\n", errno);
        return -1;
    }
    write_pending = write_size;
    return 0;
}

int DeltaHandler::wait() {
    if (write_pending == 0) {
        return 0;
    }
    int64_t r = fd_aio_wait(&aio);
    int rc = 0;
    if (r != int64_t(write_pending)) {
        API_LOG("fd_write: Error Code %d\n", errno);
        rc = -1;
    }
    write_pending = 0;
    write_size = 0;
    return rc;
}

int DeltaHandler::end() {
    int rc = wait();
    if (rc == 0 && fd_is_open(&fd)) {
        try {
            if (match_count > 0) {
                emitCopy();
            }
            flushMismatch();
            emitLiteral(read_buffer.data() + read_pos, read_size - read_pos);
            reserveWrite(1);
            write_buffer[write_size++] = RSConstant::CMD_END;
            if (fd_write(&fd, write_buffer.data(), write_size) != int64_t(write_size)) {
                API_LOG("fd_write: Error Code %d\n", errno);
                rc = -1;
            }
        } catch (const std::bad_alloc&) {
            rc = -1;
        }
    }
    fd_close(&fd);
    sig_body = {};
    sig_stat = {};
    sig_weak = {};
    weak_by_index = {};
    filter = {};
    read_buffer = {};
    write_buffer = {};
    read_size = read_pos = write_size = 0;
    return rc;
}
