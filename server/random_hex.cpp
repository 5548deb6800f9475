#include "server/random_hex.h"

#include <openssl/rand.h>

#include <vector>

std::string LowerHex(const unsigned char* data, size_t n) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        out += hex[data[i] >> 4];
        out += hex[data[i] & 15];
    }
    return out;
}

std::string RandomHex(size_t n) {
    std::vector<unsigned char> raw(n);
    if (RAND_bytes(raw.data(), static_cast<int>(n)) != 1)
        return "";
    return LowerHex(raw.data(), n);
}
