// ASCII-only case folding: only A-Z and a-z change; every other byte (all bytes of multi-byte
// UTF-8 sequences included) stays as it is, independent of the process locale. For names and
// protocol keywords that compare without case; text for people goes through ustring.
#pragma once

#include <cstddef>
#include <string_view>

inline char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline char AsciiUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// The other case of an ASCII letter; any other byte as it is.
inline char AsciiSwapCase(char c) {
    return (c >= 'a' && c <= 'z') ? AsciiUpper(c) : AsciiLower(c);
}

inline bool AsciiEqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

inline bool AsciiStartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && AsciiEqualNoCase(text.substr(0, prefix.size()), prefix);
}
