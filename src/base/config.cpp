/*
 * Reads "key = value" configuration text into m_entries. parse splits the text at newlines, hands
 * each line to ParseLine and gathers the pairs in a local map, merging it into m_entries only when
 * every line parsed: a text with one bad line changes nothing. Entries from earlier successful
 * reads stay, and a key read again takes the newer value. read loads a whole file before parsing
 * it, and has, get and get_int look up the merged entries.
 */
#include "base/config.h"

#include <climits>
#include <cstdio>

namespace {

bool IsSpace(unsigned char c) {
    // Space plus tab through carriage return, so the "\r" of a CRLF line end is skipped like any
    // trailing blank.
    return c == ' ' || (c >= 9 && c <= 13);
}

bool IsKeyChar(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// An unquoted value ends at the first blank or control character.
bool EndsBareValue(unsigned char c) {
    // Bytes from 0x80 up, as in UTF-8, do not end a bare value.
    return c <= ' ' || c == 0x7f;
}

size_t SkipSpace(std::string_view s, size_t i) {
    while (i < s.size() && IsSpace(static_cast<unsigned char>(s[i]))) {
        ++i;
    }
    return i;
}

}  // namespace

// Returns 1 with key and value set, 0 for a blank or comment line and -1 for a malformed line. Key
// characters are letters, digits, '_' and '-'; a line starting with '=' gives an empty key.
int Config::ParseLine(std::string_view line, std::string& key, std::string& value) {
    // ustring cannot hold a NUL byte; a value cut short there would be silently wrong.
    if (line.size() > kMaxLine || line.find('\0') != std::string_view::npos) {
        return -1;
    }
    size_t i = SkipSpace(line, 0);
    size_t key_start = i;
    while (i < line.size() && IsKeyChar(static_cast<unsigned char>(line[i]))) {
        ++i;
    }
    key.assign(line.substr(key_start, i - key_start));
    // A '#' right after the key makes the rest a comment, so "abc#x" is skipped rather than
    // rejected.
    if (i < line.size() && line[i] == '#') {
        return 0;
    }
    if (i == line.size()) {
        // A blank line is skipped; a key alone lacks its "=".
        return key.empty() ? 0 : -1;
    }
    i = SkipSpace(line, i);
    if (i == line.size() || line[i] != '=') {
        return -1;
    }
    i = SkipSpace(line, i + 1);
    if (i == line.size()) {
        return -1;  // an empty value must be written as "" or ''
    }
    char quote = line[i];
    if (quote == '"' || quote == '\'') {
        // A quoted value runs to the next quote of the same kind, with no escapes: it can hold
        // blanks, '#' and the other quote, but never its own.
        size_t close = line.find(quote, i + 1);
        if (close == std::string_view::npos) {
            return -1;
        }
        value.assign(line.substr(i + 1, close - i - 1));
        i = close + 1;
    } else {
        size_t start = i;
        while (i < line.size() && !EndsBareValue(static_cast<unsigned char>(line[i]))) {
            ++i;
        }
        value.assign(line.substr(start, i - start));
    }
    i = SkipSpace(line, i);
    // Only blanks or a '#' comment may follow the value: "a = b c" is rejected.
    if (i < line.size() && line[i] != '#') {
        return -1;
    }
    return 1;
}

int Config::parse(std::string_view text) {
    // Within one text a repeated key keeps its last value.
    std::map<ustring, ustring> read_now;
    std::string key;
    std::string value;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        int rc = ParseLine(text.substr(pos, end - pos), key, value);
        if (rc < 0) {
            return -1;  // nothing of this file is kept
        }
        if (rc > 0) {
            read_now[ustring(key)] = ustring(value);
        }
        // A final newline leaves pos == text.size(), so no empty line after it is parsed.
        pos = end + 1;
    }
    for (auto& [k, v] : read_now) {
        m_entries[k] = v;
    }
    return 0;
}

int Config::read(const ustring& path) {
    if (path.empty()) {
        return -1;
    }
    // The "e" in the mode asks glibc to open the file close-on-exec.
    FILE* f = std::fopen(path.c_str_utf8(), "re");
    if (f == nullptr) {
        return -1;
    }
    std::string text;
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) {
        text.append(buf, n);
    }
    // A read error (a directory, say) must not pass for an empty file.
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        return -1;
    }
    return parse(text);
}

bool Config::has(const ustring& key) const {
    return m_entries.count(key) != 0;
}

ustring Config::get(const ustring& key) const {
    auto it = m_entries.find(key);
    return it == m_entries.end() ? ustring() : it->second;
}

int Config::get_int(const ustring& key) const {
    auto it = m_entries.find(key);
    if (it == m_entries.end()) {
        return 0;
    }
    // An optional sign and the leading decimal digits are read and anything after them is ignored;
    // a missing key or a value without digits gives 0.
    std::string_view s(it->second.c_str_utf8(), it->second.length());
    size_t i = SkipSpace(s, 0);
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    long long n = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        n = n * 10 + (s[i] - '0');
        // Clamping at INT_MAX + 1 keeps n from overflowing and lets "-2147483648" reach INT_MIN
        // exactly, while the positive side is cut to INT_MAX below: "99999999999" gives 2147483647
        // and "-99999999999" gives -2147483648.
        if (n > static_cast<long long>(INT_MAX) + 1) {
            n = static_cast<long long>(INT_MAX) + 1;  // clamp, keep scanning digits
        }
    }
    if (negative) {
        n = -n;
    }
    if (n > INT_MAX) {
        n = INT_MAX;
    }
    return static_cast<int>(n);
}
