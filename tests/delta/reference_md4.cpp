// OpenSSL's MD4 for the delta tests; kept apart from every file that sees our MD4 class.
#include <openssl/md4.h>

#include <cstddef>
#include <cstdint>
#include <string>

std::string referenceMD4Hex(const uint8_t* data, size_t n) {
    // The low-level call is deprecated in OpenSSL 3 but, unlike the EVP digest, needs no legacy
    // provider loaded.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    unsigned char d[MD4_DIGEST_LENGTH];
    ::MD4(data, n, d);
#pragma GCC diagnostic pop
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : d) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}
