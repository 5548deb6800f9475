/*
 * Converts between bytes and lower-case hex text, two digits per byte. Encoding goes through
 * HexEncodeTo, which writes into a buffer sized by the caller. Decoding checks every digit pair
 * with HexDigitValue before it replaces the caller's output.
 */
#include "base/hex.h"

void HexEncodeTo(const void* data, size_t n, char* out) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) {
        // HexDigit keeps only the low four bits, so p[i] itself gives the low digit: byte 0xA7
        // writes 'a' then '7'.
        out[2 * i] = HexDigit(p[i] >> 4);
        out[2 * i + 1] = HexDigit(p[i]);
    }
}

std::string HexEncode(const void* data, size_t n) {
    std::string out(2 * n, '\0');
    HexEncodeTo(data, n, out.data());
    return out;
}

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool HexDecode(std::string_view hex, std::string& out) {
    if (hex.size() % 2 != 0) {
        return false;
    }
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = HexDigitValue(hex[i]);
        int lo = HexDigitValue(hex[i + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        bytes.push_back(static_cast<char>(hi * 16 + lo));
    }
    out = std::move(bytes);
    return true;
}
