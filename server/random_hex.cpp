/*
 * Draws n bytes from OpenSSL's generator and hex-encodes them, or returns empty on failure.
 */
#include "server/random_hex.h"

#include <openssl/rand.h>

#include <vector>

#include "base/hex.h"

std::string RandomHex(size_t n) {
    std::vector<unsigned char> raw(n);
    if (RAND_bytes(raw.data(), static_cast<int>(n)) != 1)
        return "";
    return HexEncode(raw.data(), n);
}
