// ustring: the string type of the whole system (paths, names, map keys, SQL parameters).
//
// The text is held as UTF-8 and is always current. A UTF-16 copy (char16_t) is made on demand by
// c_str()/c_str_utf16() and dropped by every change of the UTF-8 text; it exists for the Unicode
// services (normalization) and is not meant for OS calls, which take c_str_utf8().
//
// All lengths and positions are UTF-8 byte counts. Searching, trimming and comparing work on the
// UTF-8 bytes (unsigned) and never convert. Text never holds a NUL byte: every operation taking a
// C string or a count stops at the first NUL.
//
// Buffers come from the C heap. A buffer that must hold n elements (text plus NUL) is kept when
// its capacity is at least n and n is at least half the capacity, otherwise it is resized to
// exactly n. Allocation failure throws std::bad_alloc.
//
// Conversion errors never throw: they print one warning line on standard error and yield an
// empty result (see c_str_utf16, assign of UTF-16 text, normalize).
//
// Thread rules: no lock. c_str()/c_str_utf16() are const but fill the cache, so a string read by
// several threads at once must have its UTF-16 form made before it is shared, or be copied.
// A moved-from string is empty and usable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

class ustring {
  public:
    enum normalization_form { NFC = 0, NFD = 1 };

    // "Not found" position, all bits set.
    static constexpr size_t npos = static_cast<size_t>(-1);

    // Construction: every constructor starts from an empty string (4 bytes, 4 units of
    // capacity, no UTF-16 form) and assigns.
    ustring();
    ustring(const ustring& other);  // copies the UTF-8 text only, never the UTF-16 copy
    ustring(ustring&& other) noexcept;
    ustring(const char* utf8);
    ustring(const std::string& utf8);
    explicit ustring(char c);
    ustring(const char16_t* utf16);  // converted at once; a conversion error gives ""
    ~ustring();

    // Assignment. Assigning a string to itself or from a pointer into its own buffer is safe:
    // assign(own_data, n) truncates to n bytes when n is shorter and is a no-op otherwise.
    ustring& assign(const ustring& s);
    ustring& assign(const char* s);
    ustring& assign(const char* s, size_t n);  // at most n bytes of s
    ustring& assign(const std::string& s);
    ustring& assign(char c);
    ustring& assign(char c, size_t n);  // n copies of c
    ustring& assign(size_t n, char c);  // n copies of c (std::string argument order)
    // Pieces: at most len bytes from pos (npos = the rest). pos past the end throws
    // std::out_of_range: "substr" for a ustring, "basic_string::substr" for a std::string.
    ustring& assign(const ustring& s, size_t pos, size_t len);
    ustring& assign(const std::string& s, size_t pos, size_t len);
    // UTF-16 text: fills the UTF-16 form and recomputes the UTF-8 form at once. On a
    // conversion error one warning line is printed and the string becomes empty.
    ustring& assign(const char16_t* s);
    ustring& assign(const char16_t* s, size_t n);  // at most n units
    ustring& assign(char16_t c, size_t n);         // n copies of the unit

    ustring& operator=(const ustring& s);
    ustring& operator=(ustring&& s) noexcept;
    ustring& operator=(const char* s);
    ustring& operator=(const std::string& s);
    ustring& operator=(char c);
    ustring& operator=(const char16_t* s);

    // Appending UTF-8 text. Appending the string's own buffer doubles the text.
    ustring& append(const ustring& s);
    ustring& append(const ustring& s, size_t pos, size_t len);  // throws like assign
    ustring& append(const std::string& s);
    ustring& append(const std::string& s, size_t pos, size_t len);  // throws like assign
    ustring& append(const char* s);
    ustring& append(const char* s, size_t n);
    ustring& append(char c, size_t n);
    ustring& append(size_t n, char c);
    // Appending UTF-16 text: converted to UTF-8 and appended after the text already held
    // (nothing is appended when the units cannot be converted; one warning line then).
    ustring& append(const char16_t* s);
    ustring& append(const char16_t* s, size_t n);
    ustring& append(char16_t c, size_t n);

    ustring& operator+=(const ustring& s) { return append(s); }
    ustring& operator+=(const std::string& s) { return append(s); }
    ustring& operator+=(const char* s) { return append(s); }
    ustring& operator+=(char c) { return append(c, 1); }
    ustring& operator+=(const char16_t* s) { return append(s); }
    ustring& operator+=(char16_t c) { return append(c, 1); }

    // Exchanges all six fields; never throws.
    void swap(ustring& other) noexcept;

    // Access.
    const char* c_str_utf8() const { return data_; }
    // The UTF-16 text, made first when absent (fills the cache). Empty on a conversion error,
    // after one warning line on standard error; the next call tries again.
    const char16_t* c_str() const;
    const char16_t* c_str_utf16() const { return c_str(); }
    size_t length() const { return data_len_; }
    size_t size() const { return data_len_; }
    bool empty() const { return data_len_ == 0; }
    // Byte at pos, no bounds check.
    char operator[](size_t pos) const { return data_[pos]; }
    // Empties both forms; capacity stays.
    void clear();
    // Bytes from pos, at most len of them. pos > length() throws std::out_of_range("substr").
    ustring substr(size_t pos = 0, size_t len = npos) const;

    // Searching (bytes). All return npos when nothing is found and on an empty string.
    // find: first start at or after pos; npos when pos >= length(); empty needle gives pos.
    size_t find(const char* s, size_t pos = 0) const;
    size_t find(const ustring& s, size_t pos = 0) const;
    size_t find(const std::string& s, size_t pos = 0) const;
    size_t find(char c, size_t pos = 0) const;
    // rfind: last start at or before pos (pos >= length() means the last byte); an empty
    // needle gives that start position.
    size_t rfind(const char* s, size_t pos = npos) const;
    size_t rfind(const ustring& s, size_t pos = npos) const;
    size_t rfind(const std::string& s, size_t pos = npos) const;
    size_t rfind(char c, size_t pos = npos) const;
    // An empty set (or the byte 0) never matches.
    size_t find_first_of(const char* set, size_t pos = 0) const;
    size_t find_first_of(const ustring& set, size_t pos = 0) const;
    size_t find_first_of(const std::string& set, size_t pos = 0) const;
    size_t find_first_of(char c, size_t pos = 0) const;
    // An empty set gives pos (when pos < length()).
    size_t find_first_not_of(const char* set, size_t pos = 0) const;
    size_t find_first_not_of(const ustring& set, size_t pos = 0) const;
    size_t find_first_not_of(const std::string& set, size_t pos = 0) const;
    size_t find_first_not_of(char c, size_t pos = 0) const;
    // Same start rule as rfind.
    size_t find_last_of(const char* set, size_t pos = npos) const;
    size_t find_last_of(const ustring& set, size_t pos = npos) const;
    size_t find_last_of(const std::string& set, size_t pos = npos) const;
    size_t find_last_of(char c, size_t pos = npos) const;
    // An empty set gives the start position.
    size_t find_last_not_of(const char* set, size_t pos = npos) const;
    size_t find_last_not_of(const ustring& set, size_t pos = npos) const;
    size_t find_last_not_of(const std::string& set, size_t pos = npos) const;
    size_t find_last_not_of(char c, size_t pos = npos) const;

    // Changing in place (each drops the UTF-16 form). An empty set removes nothing.
    ustring& ltrim(const char* set);
    ustring& ltrim(const ustring& set) { return ltrim(set.c_str_utf8()); }
    ustring& rtrim(const char* set);
    ustring& rtrim(const ustring& set) { return rtrim(set.c_str_utf8()); }
    ustring& trim(const char* set);
    ustring& trim(const ustring& set) { return trim(set.c_str_utf8()); }
    // Replaces every byte `from` by `to` (to = 0 is ignored: text never holds NUL).
    ustring& replace(char from, char to);

    // Byte-wise comparison of the UTF-8 forms as unsigned bytes: the difference of the first
    // differing bytes; a proper prefix sorts first.
    [[nodiscard]] int compare(const ustring& other) const;
    // The same over at most the first n bytes; n = 0 gives 0.
    [[nodiscard]] int compare(const ustring& other, size_t n) const;
    // caseless folds ASCII "A".."Z" to small letters first; every other byte is unchanged.
    [[nodiscard]] static int compare(const ustring& a, const ustring& b, bool caseless);

    // Unicode services. A conversion or normalization error prints one warning line and
    // gives an empty result.
    static ustring normalize(const ustring& s, normalization_form form);
    ustring normalize(normalization_form form) const { return normalize(*this, form); }
    // Whether the UTF-8 text is well-formed; the empty string is valid.
    static bool is_valid(const ustring& s);

    std::string_view view() const { return std::string_view(data_, data_len_); }

  private:
    void reserve8(size_t n);         // buffer for n bytes (text plus NUL), capacity rule applied
    void reserve16(size_t n) const;  // same for the UTF-16 buffer (mutable cache)
    void set_text(const char* s, size_t len);  // s may point into the own buffer
    void add_text(const char* s, size_t len);  // s may point into the own buffer
    void drop_utf16() const;
    bool utf8_from_utf16();  // recomputes the UTF-8 form from wdata_; false on error
    void set_utf16(const char16_t* s, size_t n);

    // Field order is part of the type's contract.
    char* data_;
    size_t data_len_;
    size_t data_cap_;
    mutable char16_t* wdata_;
    mutable size_t wdata_len_;
    mutable size_t wdata_cap_;
};

inline void swap(ustring& a, ustring& b) noexcept {
    a.swap(b);
}

ustring operator+(const ustring& a, const ustring& b);
ustring operator+(const ustring& a, const char* b);
ustring operator+(const char* a, const ustring& b);
ustring operator+(const ustring& a, char b);
ustring operator+(const ustring& a, const char16_t* b);
ustring operator+(const ustring& a, char16_t b);

inline bool operator==(const ustring& a, const ustring& b) {
    return a.compare(b) == 0;
}
inline bool operator!=(const ustring& a, const ustring& b) {
    return a.compare(b) != 0;
}
inline bool operator<(const ustring& a, const ustring& b) {
    return a.compare(b) < 0;
}
inline bool operator>(const ustring& a, const ustring& b) {
    return a.compare(b) > 0;
}
inline bool operator<=(const ustring& a, const ustring& b) {
    return a.compare(b) <= 0;
}
inline bool operator>=(const ustring& a, const ustring& b) {
    return a.compare(b) >= 0;
}
// Comparisons with a C string without building a temporary.
inline bool operator==(const ustring& a, const char* b) {
    return a.view() == b;
}
inline bool operator!=(const ustring& a, const char* b) {
    return a.view() != b;
}

// Writes the UTF-8 bytes.
std::ostream& operator<<(std::ostream& os, const ustring& s);
// Reads one whitespace-delimited word and assigns it.
std::istream& operator>>(std::istream& is, ustring& s);

template <>
struct std::hash<ustring> {
    size_t operator()(const ustring& s) const noexcept {
        return std::hash<std::string_view>()(s.view());
    }
};
