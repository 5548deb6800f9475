// Base64 with the standard alphabet (A-Z, a-z, 0-9, "+", "/"), "=" filling the last group,
// no line breaks. Thread-safe (no shared state).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

// Input beyond this many bytes is not encoded by the SzBase64Enc* functions (their text is
// at most 3072 characters); Base64Encode has no limit.
constexpr size_t kBase64EncInputMax = 2304;

// Encodes all `len` bytes (at most kBase64EncInputMax of them) into a new zero-terminated
// text owned by the caller. A null `data` gives a null result.
std::unique_ptr<char[]> SzBase64EncBuffer(const void* data, size_t len);

// As SzBase64EncBuffer, but stops at the first zero byte of `text` (or after `len` bytes).
std::unique_ptr<char[]> SzBase64EncOneLine(const char* text, size_t len);

// Decodes `len` characters of `text` into `out`, whose capacity is `*cap`; on success stores
// the number of bytes produced in `*cap` and returns true. Returns false (leaving `*cap`) for
// a character outside the alphabet, a "=" anywhere but in the 1 or 2 last places of a text
// whose length is a multiple of 4, a last group of a single character (so a text of exactly
// one character), or output that does not fit. An empty text gives true with 0 bytes. The
// final padding may be left out.
bool EncBase64Dec(const char* text, size_t len, unsigned char* out, size_t* cap);

// Unlimited forms of the two directions above, with the same rules.
std::string Base64Encode(const void* data, size_t len);
bool Base64Decode(std::string_view text, std::string& out);
