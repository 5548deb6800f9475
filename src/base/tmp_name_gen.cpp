// Names come from an RC4-style permutation keyed once with the clock: cheap, and different
// from one process start to the next. They need no secrecy, since files under them are made
// exclusively.
#include "base/tmp_name_gen.h"

#include <time.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace {

// There are 64 characters, so each one is picked by 6 bits.
const char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_";

}  // namespace

TmpNameGen& TmpNameGen::getInstance() {
    static TmpNameGen instance;
    return instance;
}

TmpNameGen::TmpNameGen() {
    memset(m_key, 0, sizeof(m_key));
    memset(m_buffer, 0, sizeof(m_buffer));
    struct timespec ts;
    std::string key;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) == 0) {
        // The key is the decimal text of the monotonic clock in nanoseconds, at most 20 digits,
        // and it is cycled by i % key_len below.
        key = std::to_string(static_cast<unsigned long long>(ts.tv_sec) * 1000000000ULL +
                             static_cast<unsigned long long>(ts.tv_nsec));
    }
    size_t key_len = key.size() < sizeof(m_key) ? key.size() : sizeof(m_key);
    memcpy(m_key, key.data(), key_len);
    // When the clock fails, the key is 256 bytes from rand_r seeded with the wall time.
    if (key_len == 0) {
        unsigned seed = static_cast<unsigned>(time(nullptr));
        for (uint8_t& k : m_key)
            k = static_cast<uint8_t>(rand_r(&seed));
        key_len = sizeof(m_key);
    }
    for (int i = 0; i < 256; ++i)
        m_s_box[i] = static_cast<uint8_t>(i);
    unsigned j = 0;
    for (int i = 0; i < 256; ++i) {
        j = (j + m_s_box[i] + m_key[i % key_len]) & 0xFF;
        std::swap(m_s_box[i], m_s_box[j]);
    }
}

TmpNameGen::TmpNameGen(const TmpNameGen& other) {
    // Copied under the other's lock so a draw in progress is not seen half done; the new mutex
    // starts unlocked.
    std::lock_guard<std::mutex> lock(other.m_lock);
    memcpy(m_s_box, other.m_s_box, sizeof(m_s_box));
    memcpy(m_key, other.m_key, sizeof(m_key));
    memcpy(m_buffer, other.m_buffer, sizeof(m_buffer));
}

ustring TmpNameGen::getTmpName(const ustring& prefix) {
    uint64_t bits = 0;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        unsigned j = 0;
        // Each call steps the permutation six times and keeps its changes in m_s_box for the next
        // call; j restarts at 0.
        for (unsigned i = 1; i <= sizeof(m_buffer); ++i) {
            j = (j + m_s_box[i]) & 0xFF;
            std::swap(m_s_box[i], m_s_box[j]);
            m_buffer[i - 1] = m_s_box[(m_s_box[i] + m_s_box[j]) & 0xFF];
        }
        // The six bytes form 48 bits, with the first byte highest.
        for (uint8_t b : m_buffer)
            bits = (bits << 8) | b;
    }
    char name[9];
    for (int g = 0; g < 8; ++g)
        name[g] = kAlphabet[(bits >> (42 - 6 * g)) & 0x3F];
    name[8] = '\0';
    return prefix + "/" + name;
}
