// Key = value store read from a text file: the daemon's configuration file and the logger's
// level file share this syntax.
//
// One entry per line:
//   key = value        key: letters, digits, "_" and "-"; value up to the first blank
//   key = "two words"  quoted value ("..." or '...'), closed on the same line
//   key = ""           the way to write an empty value
//   # comment          blank lines and comment lines are skipped
// A "#" comment may follow the value. A key without "=", a missing value, a missing closing
// quote, text after the value, a NUL byte or a line longer than 8191 bytes is a syntax error,
// and a syntax error rejects the whole file. Later lines overwrite earlier ones.
//
// Not thread-safe: one owner at a time.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/ustring.h"

class Config {
  public:
    // Longest accepted line, without its line end.
    static constexpr size_t kMaxLine = 8191;

    // Parses the file at `path` and merges its entries into the map. Returns 0, or -1 when the
    // file cannot be opened or has a syntax error; on -1 the map is unchanged.
    [[nodiscard]] int read(const ustring& path);

    // Same as read() on text already in memory (lines separated by "\n").
    [[nodiscard]] int parse(std::string_view text);

    // The value of `key` read as a decimal integer: leading blanks skipped, an optional sign,
    // digits up to the first other character (clamped to the int range); 0 when the key is
    // missing or no number can be read.
    [[nodiscard]] int get_int(const ustring& key) const;

    // Whether `key` was read, and its value (empty when missing).
    bool has(const ustring& key) const;
    ustring get(const ustring& key) const;

    const std::map<ustring, ustring>& entries() const { return m_entries; }

    // Parses one line (without its line end) into `key`/`value`. Returns 1 for an entry, 0 for
    // a blank or comment line, -1 for a syntax error.
    [[nodiscard]] static int ParseLine(std::string_view line, std::string& key, std::string& value);

  private:
    std::map<ustring, ustring> m_entries;
};
