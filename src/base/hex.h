// Hexadecimal text: two digits per byte, high nibble first. Encoding writes lower case unless
// asked for upper case; decoding accepts both.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The digit for a value 0-15.
inline char HexDigit(unsigned v, bool upper = false) {
    return (upper ? "0123456789ABCDEF" : "0123456789abcdef")[v & 15];
}

// Appends the two digits of `byte` to `out`.
inline void AppendHexByte(std::string& out, unsigned char byte, bool upper = false) {
    out += HexDigit(byte >> 4, upper);
    out += HexDigit(byte, upper);
}

// Writes the 2 * n lower-case digits of `n` bytes to `out` (no NUL is added).
void HexEncodeTo(const void* data, size_t n, char* out);

// `n` bytes as 2 * n lower-case digits.
std::string HexEncode(const void* data, size_t n);

// The value of one digit (0-9, a-f, A-F), or -1 for any other character.
[[nodiscard]] int HexDigitValue(char c);

// Hex text to bytes. true with the bytes in `out`; false, with `out` untouched, on an odd
// length or a character that is not a digit.
bool HexDecode(std::string_view hex, std::string& out);
