/*
 * Holds a string as UTF-8 bytes together with a lazily filled UTF-16 copy, converting through ICU.
 * Each change to the bytes goes through set_text, add_text or a direct write and then drops the
 * UTF-16 copy, so the bytes are the authority. c_str() rebuilds that copy on demand, and the
 * UTF-16 assigns convert straight back into bytes with utf8_from_utf16. Both buffers live on the C
 * heap and are sized by Fit, and a capacity of 0 marks a buffer that is not owned. Searches and
 * comparisons look only at the bytes.
 */
#include "base/ustring.h"

#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <new>
#include <ostream>
#include <stdexcept>

#include "base/ascii_case.h"

namespace {

// Stand-ins for the buffers of a moved-from string: capacity 0 marks them as not owned, so
// they are never written or freed; the first change allocates real buffers.
char g_no_text[1] = {0};
char16_t g_no_units[1] = {0};

// Line numbers printed by the conversion warnings; tools downstream key on them.
constexpr int kFromUtf8Line = 900;
constexpr int kToUtf8Line = 867;
constexpr int kNormalizeLine = 967;

void Warn(const char* what, UErrorCode code, int line) {
    std::fprintf(stderr, "Warning: %s: error code %d at line %d\n", what, static_cast<int>(code),
                 line);
}

// Applies the capacity rule to a C-heap buffer of `elem`-sized elements.
void* Fit(void* buf, size_t& cap, size_t n, size_t elem) {
    // Keeps the buffer when it is owned, big enough and at least half used. With cap 8, n 4 keeps
    // it ((8+1)/2 is 4), while n 3 reallocates to 3, so buffers also shrink to fit small contents.
    if (cap != 0 && cap >= n && n >= (cap + 1) / 2) {
        return buf;
    }
    // Refuses an element count whose byte size n * elem would overflow.
    if (n > static_cast<size_t>(-1) / elem) {
        throw std::bad_alloc();
    }
    void* p = cap == 0 ? std::malloc(n * elem) : std::realloc(buf, n * elem);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    cap = n;
    return p;
}

// Counts units up to the first NUL, but no more than n; an n of size_t(-1) leaves the NUL alone to
// end it.
size_t Units(const char16_t* s, size_t n) {
    size_t i = 0;
    while (i < n && s[i] != 0) {
        ++i;
    }
    return i;
}

const unsigned char* FoldTable() {
    // Built once on first use; maps each byte through AsciiLower so a caseless compare folds by
    // lookup.
    static const auto table = [] {
        struct T {
            unsigned char v[256];
        } t{};
        for (int i = 0; i < 256; ++i) {
            t.v[i] = static_cast<unsigned char>(AsciiLower(static_cast<char>(i)));
        }
        return t;
    }();
    return table.v;
}

// strcmp-like over at most n bytes; both texts end in a NUL, so a proper prefix meets the
// terminator (0) first and sorts first.
int CompareBytes(const char* a, size_t alen, const char* b, size_t blen, size_t n,
                 const unsigned char* fold) {
    // Going one byte past each length takes in the terminator. For "ab" against "abc", i 2 meets 0
    // against 'c' and gives a negative result. n caps the count, so comparing those two over 2
    // bytes gives 0.
    size_t m = std::min({alen + 1, blen + 1, n});
    for (size_t i = 0; i < m; ++i) {
        unsigned ca = static_cast<unsigned char>(a[i]);
        unsigned cb = static_cast<unsigned char>(b[i]);
        if (fold != nullptr) {
            ca = fold[ca];
            cb = fold[cb];
        }
        if (ca != cb) {
            return static_cast<int>(ca) - static_cast<int>(cb);
        }
    }
    return 0;
}

}  // namespace

ustring::ustring()
    : data_(g_no_text),
      data_len_(0),
      data_cap_(0),
      wdata_(g_no_units),
      wdata_len_(0),
      wdata_cap_(0) {
    // Both buffers start owned with room for 4, so a new string holds valid empty C strings.
    reserve8(4);
    data_[0] = 0;
    reserve16(4);
    wdata_[0] = 0;
}

ustring::ustring(const ustring& other) : ustring() {
    // Delegating to the default constructor gives assign owned buffers; only the bytes are copied,
    // and the UTF-16 copy is rebuilt later on demand.
    assign(other);
}

ustring::ustring(ustring&& other) noexcept
    : data_(other.data_),
      data_len_(other.data_len_),
      data_cap_(other.data_cap_),
      wdata_(other.wdata_),
      wdata_len_(other.wdata_len_),
      wdata_cap_(other.wdata_cap_) {
    other.data_ = g_no_text;
    other.data_len_ = other.data_cap_ = 0;
    other.wdata_ = g_no_units;
    other.wdata_len_ = other.wdata_cap_ = 0;
}

ustring::ustring(const char* utf8) : ustring() {
    assign(utf8);
}
ustring::ustring(const std::string& utf8) : ustring() {
    assign(utf8);
}
ustring::ustring(char c) : ustring() {
    assign(c);
}
ustring::ustring(const char16_t* utf16) : ustring() {
    assign(utf16);
}

ustring::~ustring() {
    if (data_cap_ != 0) {
        std::free(data_);
    }
    if (wdata_cap_ != 0) {
        std::free(wdata_);
    }
}

void ustring::reserve8(size_t n) {
    data_ = static_cast<char*>(Fit(data_, data_cap_, n, 1));
}

// This is const because c_str() fills the UTF-16 copy from const methods.
void ustring::reserve16(size_t n) const {
    wdata_ = static_cast<char16_t*>(Fit(wdata_, wdata_cap_, n, sizeof(char16_t)));
}

void ustring::drop_utf16() const {
    // Marks the UTF-16 copy stale after the bytes change, so the next c_str() rebuilds it; the
    // buffer is kept for reuse.
    wdata_len_ = 0;
    if (wdata_cap_ != 0) {
        wdata_[0] = 0;
    }
}

void ustring::set_text(const char* s, size_t len) {
    // s may point into this string's own text, as with ltrim passing data_ + first.
    if (data_cap_ != 0 && s >= data_ && s < data_ + data_cap_) {
        // Source inside the own buffer: move first, then the buffer may shrink safely.
        std::memmove(data_, s, len);
        reserve8(len + 1);
    } else {
        reserve8(len + 1);
        std::memcpy(data_, s, len);
    }
    data_len_ = len;
    data_[len] = 0;
    drop_utf16();
}

void ustring::add_text(const char* s, size_t len) {
    if (len == 0) {
        return;
    }
    // The source may lie in this string's own buffer, as in s.append(s), so its offset is kept
    // across reserve8.
    bool own = data_cap_ != 0 && s >= data_ && s < data_ + data_cap_;
    size_t off = own ? static_cast<size_t>(s - data_) : 0;
    reserve8(data_len_ + len + 1);
    if (own) {
        s = data_ + off;  // the buffer may have moved
    }
    // memmove, because source and destination may share one buffer.
    std::memmove(data_ + data_len_, s, len);
    data_len_ += len;
    data_[data_len_] = 0;
    drop_utf16();
}

// --- assignment ------------------------------------------------------------------------------

ustring& ustring::assign(const ustring& s) {
    if (&s != this) {
        set_text(s.data_, s.data_len_);
    }
    return *this;
}

ustring& ustring::assign(const char* s) {
    // size_t(-1) lets strnlen run on to the NUL.
    return assign(s, static_cast<size_t>(-1));
}

ustring& ustring::assign(const char* s, size_t n) {
    // A null pointer assigns the empty string.
    if (s == nullptr) {
        n = 0;
        s = "";
    }
    // strnlen also cuts the text at a NUL within the first n bytes.
    set_text(s, strnlen(s, n));
    return *this;
}

ustring& ustring::assign(const std::string& s) {
    // Passing through the C-string overload cuts a std::string at an embedded NUL, so "a\0b" gives
    // "a".
    return assign(s.c_str(), s.size());
}

ustring& ustring::assign(char c) {
    return assign(c, 1);
}

ustring& ustring::assign(char c, size_t n) {
    // Clearing first means a NUL char or an n of 0 leaves the string empty, since append skips
    // those.
    clear();
    return append(c, n);
}

ustring& ustring::assign(size_t n, char c) {
    return assign(c, n);
}

ustring& ustring::assign(const ustring& s, size_t pos, size_t len) {
    // A pos equal to the length is allowed and gives an empty result; len is clipped to what
    // remains.
    if (pos > s.data_len_) {
        throw std::out_of_range("substr");
    }
    set_text(s.data_ + pos, std::min(len, s.data_len_ - pos));
    return *this;
}

ustring& ustring::assign(const std::string& s, size_t pos, size_t len) {
    if (pos > s.size()) {
        throw std::out_of_range("basic_string::substr");
    }
    return assign(s.c_str() + pos, std::min(len, s.size() - pos));
}

ustring& ustring::assign(const char16_t* s) {
    return assign(s, static_cast<size_t>(-1));
}

ustring& ustring::assign(const char16_t* s, size_t n) {
    // A null pointer sets the empty string; otherwise Units finds the length, bounded by n.
    set_utf16(s == nullptr ? u"" : s, s == nullptr ? 0 : Units(s, n));
    return *this;
}

ustring& ustring::assign(char16_t c, size_t n) {
    // A NUL unit would end the text, so it yields an empty string.
    if (c == 0) {
        n = 0;
    }
    // Built in a temporary and swapped in, so this string is untouched if reserve16 throws.
    ustring tmp;
    tmp.reserve16(n + 1);
    std::fill(tmp.wdata_, tmp.wdata_ + n, c);
    // The source lies in tmp's own buffer, so set_utf16 takes its in-buffer branch.
    tmp.set_utf16(tmp.wdata_, n);
    swap(tmp);
    return *this;
}

void ustring::set_utf16(const char16_t* s, size_t n) {
    if (wdata_cap_ != 0 && s >= wdata_ && s < wdata_ + wdata_cap_) {
        std::memmove(wdata_, s, n * sizeof(char16_t));
        reserve16(n + 1);
    } else {
        reserve16(n + 1);
        std::memcpy(wdata_, s, n * sizeof(char16_t));
    }
    wdata_[n] = 0;
    wdata_len_ = n;
    // Refills the bytes from the new UTF-16; when that conversion fails, the string ends up empty.
    if (!utf8_from_utf16()) {
        clear();
    }
}

bool ustring::utf8_from_utf16() {
    // Empty UTF-16 needs no ICU call.
    if (wdata_len_ == 0) {
        set_text("", 0);
        return true;
    }
    UErrorCode err = U_ZERO_ERROR;
    int32_t need = 0;
    // This first call only measures. ICU reports the length it needs along with a buffer-overflow
    // status, which is not a failure here.
    u_strToUTF8(nullptr, 0, &need, wdata_, static_cast<int32_t>(wdata_len_), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR || err == U_STRING_NOT_TERMINATED_WARNING) {
        err = U_ZERO_ERROR;
    }
    if (U_FAILURE(err)) {
        Warn("u_strToUTF8", err, kToUtf8Line);
        return false;
    }
    // need + 1 leaves room for the terminator written below.
    reserve8(static_cast<size_t>(need) + 1);
    int32_t got = 0;
    u_strToUTF8(data_, static_cast<int32_t>(data_cap_), &got, wdata_,
                static_cast<int32_t>(wdata_len_), &err);
    if (U_FAILURE(err)) {
        Warn("u_strToUTF8", err, kToUtf8Line);
        return false;
    }
    data_len_ = static_cast<size_t>(got);
    data_[data_len_] = 0;
    return true;
}

ustring& ustring::operator=(const ustring& s) {
    return assign(s);
}

ustring& ustring::operator=(ustring&& s) noexcept {
    if (&s != this) {
        // The swap hands this string's old buffers to s, which clear() empties; they are freed
        // with s.
        swap(s);
        s.clear();  // moved-from strings are empty, whichever way they were moved
    }
    return *this;
}

ustring& ustring::operator=(const char* s) {
    return assign(s);
}
ustring& ustring::operator=(const std::string& s) {
    return assign(s);
}
ustring& ustring::operator=(char c) {
    return assign(c);
}
ustring& ustring::operator=(const char16_t* s) {
    return assign(s);
}

// --- append ----------------------------------------------------------------------------------

ustring& ustring::append(const ustring& s) {
    add_text(s.data_, s.data_len_);
    return *this;
}

ustring& ustring::append(const ustring& s, size_t pos, size_t len) {
    if (pos > s.data_len_) {
        throw std::out_of_range("substr");
    }
    add_text(s.data_ + pos, std::min(len, s.data_len_ - pos));
    return *this;
}

ustring& ustring::append(const std::string& s) {
    return append(s.c_str(), s.size());
}

ustring& ustring::append(const std::string& s, size_t pos, size_t len) {
    if (pos > s.size()) {
        throw std::out_of_range("basic_string::substr");
    }
    return append(s.c_str() + pos, std::min(len, s.size() - pos));
}

ustring& ustring::append(const char* s) {
    return append(s, static_cast<size_t>(-1));
}

ustring& ustring::append(const char* s, size_t n) {
    if (s != nullptr) {
        add_text(s, strnlen(s, n));
    }
    return *this;
}

ustring& ustring::append(char c, size_t n) {
    if (c == 0 || n == 0) {
        return *this;
    }
    reserve8(data_len_ + n + 1);
    std::memset(data_ + data_len_, c, n);
    data_len_ += n;
    data_[data_len_] = 0;
    drop_utf16();
    return *this;
}

ustring& ustring::append(size_t n, char c) {
    return append(c, n);
}

ustring& ustring::append(const char16_t* s) {
    return append(s, static_cast<size_t>(-1));
}

ustring& ustring::append(const char16_t* s, size_t n) {
    if (s == nullptr) {
        return *this;
    }
    ustring tail;
    tail.assign(s, n);
    return append(tail);
}

ustring& ustring::append(char16_t c, size_t n) {
    ustring tail;
    tail.assign(c, n);
    return append(tail);
}

void ustring::swap(ustring& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(data_len_, other.data_len_);
    std::swap(data_cap_, other.data_cap_);
    std::swap(wdata_, other.wdata_);
    std::swap(wdata_len_, other.wdata_len_);
    std::swap(wdata_cap_, other.wdata_cap_);
}

// --- access ----------------------------------------------------------------------------------

const char16_t* ustring::c_str() const {
    // The cached UTF-16 is returned when it is filled or when the text is empty. Otherwise the
    // bytes are converted once and cached until the next change.
    if (wdata_len_ != 0 || data_len_ == 0) {
        return wdata_;
    }
    UErrorCode err = U_ZERO_ERROR;
    int32_t need = 0;
    // -1 tells ICU the source ends at its NUL; this call only measures, as in utf8_from_utf16.
    u_strFromUTF8(nullptr, 0, &need, data_, -1, &err);
    if (err == U_BUFFER_OVERFLOW_ERROR || err == U_STRING_NOT_TERMINATED_WARNING) {
        err = U_ZERO_ERROR;
    }
    if (!U_FAILURE(err)) {
        reserve16(static_cast<size_t>(need) + 1);
        int32_t got = 0;
        u_strFromUTF8(wdata_, static_cast<int32_t>(wdata_cap_), &got, data_, -1, &err);
        if (!U_FAILURE(err)) {
            wdata_len_ = static_cast<size_t>(got);
            wdata_[wdata_len_] = 0;
            return wdata_;
        }
    }
    // On failure the cache stays empty; a string without an owned UTF-16 buffer returns a literal
    // empty string.
    Warn("u_strFromUTF8", err, kFromUtf8Line);
    drop_utf16();
    return wdata_cap_ != 0 ? wdata_ : u"";
}

void ustring::clear() {
    data_len_ = 0;
    if (data_cap_ != 0) {
        data_[0] = 0;
    }
    drop_utf16();
}

ustring ustring::substr(size_t pos, size_t len) const {
    // pos may equal the length, giving an empty result; len is clipped, so substr(1, npos) of
    // "abc" is "bc".
    if (pos > data_len_) {
        throw std::out_of_range("substr");
    }
    ustring r;
    r.set_text(data_ + pos, std::min(len, data_len_ - pos));
    return r;
}

// --- searching -------------------------------------------------------------------------------

namespace {

std::string_view Needle(const char* s) {
    // A null needle or set counts as empty.
    return s == nullptr ? std::string_view() : s;
}

// Our edge rules (npos on an empty text, a start at or past the end) differ from
// std::string_view's at the ends; they are applied here and the byte scanning is left to it.
size_t Find(std::string_view t, std::string_view n, size_t pos) {
    // For example, "abc".find("", 3) gives npos here, where std::string_view would give 3.
    if (t.empty() || pos >= t.size()) {
        return ustring::npos;
    }
    return t.find(n, pos);
}

size_t LastStart(std::string_view t, size_t pos) {
    // The last index a backward search may start at; t must not be empty, and the callers check
    // this first.
    return std::min(pos, t.size() - 1);
}

size_t RFind(std::string_view t, std::string_view n, size_t pos) {
    if (t.empty()) {
        return ustring::npos;
    }
    size_t start = LastStart(t, pos);
    // An empty needle matches at the start itself, so "abc".rfind("") gives 2, not 3.
    return n.empty() ? start : t.rfind(n, start);
}

size_t FirstOf(std::string_view t, std::string_view set, size_t pos) {
    // An empty set matches nothing.
    if (t.empty() || set.empty() || pos >= t.size()) {
        return ustring::npos;
    }
    return t.find_first_of(set, pos);
}

size_t FirstNotOf(std::string_view t, std::string_view set, size_t pos) {
    if (t.empty() || pos >= t.size()) {
        return ustring::npos;
    }
    // With an empty set every byte qualifies, so the result is pos.
    return t.find_first_not_of(set, pos);
}

size_t LastOf(std::string_view t, std::string_view set, size_t pos) {
    if (t.empty() || set.empty()) {
        return ustring::npos;
    }
    return t.find_last_of(set, LastStart(t, pos));
}

size_t LastNotOf(std::string_view t, std::string_view set, size_t pos) {
    if (t.empty()) {
        return ustring::npos;
    }
    return t.find_last_not_of(set, LastStart(t, pos));
}

// A single byte as a set or needle; the byte 0 is the empty set.
std::string_view Byte(const char& c) {
    // The view points at c, so it lives only as long as the caller's own parameter, which lasts
    // through the search.
    return c == 0 ? std::string_view() : std::string_view(&c, 1);
}

}  // namespace

size_t ustring::find(const char* s, size_t pos) const {
    return Find(view(), Needle(s), pos);
}
size_t ustring::find(const ustring& s, size_t pos) const {
    return Find(view(), s.view(), pos);
}
size_t ustring::find(const std::string& s, size_t pos) const {
    // The needle is taken as a C string, so it ends at its first NUL.
    return Find(view(), Needle(s.c_str()), pos);
}
size_t ustring::find(char c, size_t pos) const {
    // find and rfind answer npos for the byte 0, while the set searches treat it as an empty set.
    return c == 0 ? npos : Find(view(), Byte(c), pos);
}

size_t ustring::rfind(const char* s, size_t pos) const {
    return RFind(view(), Needle(s), pos);
}
size_t ustring::rfind(const ustring& s, size_t pos) const {
    return RFind(view(), s.view(), pos);
}
size_t ustring::rfind(const std::string& s, size_t pos) const {
    return RFind(view(), Needle(s.c_str()), pos);
}
size_t ustring::rfind(char c, size_t pos) const {
    return c == 0 ? npos : RFind(view(), Byte(c), pos);
}

size_t ustring::find_first_of(const char* set, size_t pos) const {
    return FirstOf(view(), Needle(set), pos);
}
size_t ustring::find_first_of(const ustring& set, size_t pos) const {
    return FirstOf(view(), set.view(), pos);
}
size_t ustring::find_first_of(const std::string& set, size_t pos) const {
    return FirstOf(view(), Needle(set.c_str()), pos);
}
size_t ustring::find_first_of(char c, size_t pos) const {
    return FirstOf(view(), Byte(c), pos);
}

size_t ustring::find_first_not_of(const char* set, size_t pos) const {
    return FirstNotOf(view(), Needle(set), pos);
}
size_t ustring::find_first_not_of(const ustring& set, size_t pos) const {
    return FirstNotOf(view(), set.view(), pos);
}
size_t ustring::find_first_not_of(const std::string& set, size_t pos) const {
    return FirstNotOf(view(), Needle(set.c_str()), pos);
}
size_t ustring::find_first_not_of(char c, size_t pos) const {
    return FirstNotOf(view(), Byte(c), pos);
}

size_t ustring::find_last_of(const char* set, size_t pos) const {
    return LastOf(view(), Needle(set), pos);
}
size_t ustring::find_last_of(const ustring& set, size_t pos) const {
    return LastOf(view(), set.view(), pos);
}
size_t ustring::find_last_of(const std::string& set, size_t pos) const {
    return LastOf(view(), Needle(set.c_str()), pos);
}
size_t ustring::find_last_of(char c, size_t pos) const {
    return LastOf(view(), Byte(c), pos);
}

size_t ustring::find_last_not_of(const char* set, size_t pos) const {
    return LastNotOf(view(), Needle(set), pos);
}
size_t ustring::find_last_not_of(const ustring& set, size_t pos) const {
    return LastNotOf(view(), set.view(), pos);
}
size_t ustring::find_last_not_of(const std::string& set, size_t pos) const {
    return LastNotOf(view(), Needle(set.c_str()), pos);
}
size_t ustring::find_last_not_of(char c, size_t pos) const {
    return LastNotOf(view(), Byte(c), pos);
}

// --- changing in place -----------------------------------------------------------------------

ustring& ustring::ltrim(const char* set) {
    if (set == nullptr || *set == 0 || data_len_ == 0) {
        return *this;
    }
    // npos means every byte is in the set, so the whole string goes.
    size_t first = find_first_not_of(set, 0);
    if (first == npos) {
        set_text("", 0);
    } else if (first > 0) {
        // Moves the rest to the front of the own buffer; set_text handles the overlap.
        set_text(data_ + first, data_len_ - first);
    }
    return *this;
}

ustring& ustring::rtrim(const char* set) {
    if (set == nullptr || *set == 0 || data_len_ == 0) {
        return *this;
    }
    size_t last = find_last_not_of(set, npos);
    // keep is the number of bytes to retain: for "ab  " trimmed of " ", last is 1 and keep is 2.
    size_t keep = last == npos ? 0 : last + 1;
    if (keep < data_len_) {
        set_text(data_, keep);
    }
    return *this;
}

ustring& ustring::trim(const char* set) {
    return ltrim(set).rtrim(set);
}

ustring& ustring::replace(char from, char to) {
    // Replacing with NUL would cut the text, so a 0 on either side is ignored.
    if (from == 0 || to == 0 || from == to) {
        return *this;
    }
    bool changed = false;
    for (size_t i = 0; i < data_len_; ++i) {
        if (data_[i] == from) {
            data_[i] = to;
            changed = true;
        }
    }
    // The UTF-16 copy is dropped only when a byte changed, so a call that changes nothing keeps
    // the cache.
    if (changed) {
        drop_utf16();
    }
    return *this;
}

// --- comparing -------------------------------------------------------------------------------

int ustring::compare(const ustring& other) const {
    return CompareBytes(data_, data_len_, other.data_, other.data_len_, npos, nullptr);
}

int ustring::compare(const ustring& other, size_t n) const {
    return CompareBytes(data_, data_len_, other.data_, other.data_len_, n, nullptr);
}

int ustring::compare(const ustring& a, const ustring& b, bool caseless) {
    // A caseless compare folds each byte through FoldTable before comparing.
    return CompareBytes(a.data_, a.data_len_, b.data_, b.data_len_, npos,
                        caseless ? FoldTable() : nullptr);
}

// --- Unicode services ------------------------------------------------------------------------

ustring ustring::normalize(const ustring& s, normalization_form form) {
    ustring r;
    if (s.empty()) {
        return r;
    }
    // c_str() fills s's UTF-16 copy, so s.wdata_len_ is read only after this call.
    const char16_t* src = s.c_str();
    int32_t src_len = static_cast<int32_t>(s.wdata_len_);
    UErrorCode err = U_ZERO_ERROR;
    // Any form other than NFD takes NFC.
    const UNormalizer2* norm =
        form == NFD ? unorm2_getNFDInstance(&err) : unorm2_getNFCInstance(&err);
    int32_t need = 0;
    if (!U_FAILURE(err)) {
        // A measuring pass: the overflow status only carries the size.
        need = unorm2_normalize(norm, src, src_len, nullptr, 0, &err);
        if (err == U_BUFFER_OVERFLOW_ERROR || err == U_STRING_NOT_TERMINATED_WARNING) {
            err = U_ZERO_ERROR;
        }
    }
    if (!U_FAILURE(err)) {
        r.reserve16(static_cast<size_t>(need) + 1);
        int32_t got = unorm2_normalize(norm, src, src_len, r.wdata_,
                                       static_cast<int32_t>(r.wdata_cap_), &err);
        if (!U_FAILURE(err)) {
            r.wdata_[got] = 0;
            r.wdata_len_ = static_cast<size_t>(got);
            // r's bytes are derived from its new UTF-16; a failed conversion leaves r empty.
            if (!r.utf8_from_utf16()) {
                r.clear();
            }
            return r;
        }
    }
    // Any ICU failure yields an empty string and a warning, so empty output also stands for an
    // error.
    Warn("unorm_normalize", err, kNormalizeLine);
    r.clear();
    return r;
}

bool ustring::is_valid(const ustring& s) {
    if (s.empty()) {
        return true;
    }
    UErrorCode err = U_ZERO_ERROR;
    int32_t need = 0;
    // This only measures; U_INVALID_CHAR_FOUND is the one status that counts as invalid.
    u_strFromUTF8(nullptr, 0, &need, s.data_, -1, &err);
    return err != U_INVALID_CHAR_FOUND;
}

// --- free functions --------------------------------------------------------------------------

ustring operator+(const ustring& a, const ustring& b) {
    // Each operator copies the left side and appends; a char16_t operand is converted as a
    // one-unit UTF-16 string.
    return ustring(a).append(b);
}
ustring operator+(const ustring& a, const char* b) {
    return ustring(a).append(b);
}
ustring operator+(const char* a, const ustring& b) {
    return ustring(a).append(b);
}
ustring operator+(const ustring& a, char b) {
    return ustring(a).append(b, 1);
}
ustring operator+(const ustring& a, const char16_t* b) {
    return ustring(a).append(b);
}
ustring operator+(const ustring& a, char16_t b) {
    return ustring(a).append(b, 1);
}

std::ostream& operator<<(std::ostream& os, const ustring& s) {
    const char* p = s.c_str_utf8();
    // A null text pointer sets badbit and writes nothing.
    if (p == nullptr) {
        os.setstate(std::ios_base::badbit);
        return os;
    }
    // Writes length() bytes rather than stopping at a NUL.
    return os.write(p, static_cast<std::streamsize>(s.length()));
}

std::istream& operator>>(std::istream& is, ustring& s) {
    std::string word;
    // Reads one whitespace-delimited word; on failure s keeps its old value.
    if (is >> word) {
        s.assign(word);
    }
    return is;
}
