// Filter-file parser. A filter file is outside input, so every scan below works on an explicit
// [begin, end) range of the line and never assumes a NUL terminator, a final line feed or a
// bounded line length; values are collected in growable strings with the format's limits
// checked as they grow.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/hex.h"
#include "filter/filter.h"

namespace {

// Limits on a parsed value: a quoted string may decode to at most 512 bytes, and a number's text
// (sign, integer and fraction together) may be at most 511 characters, so 600 digits give
// VALUE_TOO_LONG.
constexpr size_t kMaxStringBytes = 512;
constexpr size_t kMaxNumberChars = 511;

// Whitespace skipped between tokens; '\r' and '\n' are included, so the carriage return of a CRLF
// line counts as a trailing blank rather than as text.
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n';
}

// Characters allowed in section and key names: ASCII letters, digits, '-' and '_'. Any other byte
// ends the name.
bool IsNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}
bool IsOctal(char c) {
    return c >= '0' && c <= '7';
}

// A read position p inside the half-open range [p, e) of one line. Every access tests p against e
// first, so the byte at e is never read.
struct Cursor {
    const char* p;
    const char* e;
    bool AtEnd() const { return p >= e; }
    void SkipBlanks() {
        while (p < e && IsBlank(*p))
            ++p;
    }
    // End of the meaningful text: the line end or a comment.
    bool AtLineEnd() const { return p >= e || *p == '#'; }
};

// Parses one buffer line by line into the record at result_, using the schema's offsets to find
// each field. section_ and pending_set_ carry state from one line to the next, and ParseWith makes
// a fresh Parser for each buffer.
class Parser {
  public:
    Parser(const schema_parser* schema, void* result, bool verbose)
        : schema_(schema), result_(static_cast<char*>(result)), verbose_(verbose) {}

    int Run(const char* data, size_t len, parse_status* status);

  private:
    int ParseLine(Cursor c);
    int ParseSection(Cursor c);
    int ParseKeyLine(Cursor c);
    int ParseSetValues(Cursor& c, value_type_string_set* set);
    int ParseNumber(Cursor& c, const schema_key* key, char* field);
    static int ParseEscape(Cursor& c, std::string& out);
    static int ParseQuoted(Cursor& c, std::string& out);
    static int ExpectLineEnd(Cursor& c);

    const schema_parser* schema_;
    char* result_;
    bool verbose_;
    // Section named by the latest header. It is null until the first header, so a key line before
    // any header is LINE_NOT_EXPECTED.
    const schema_section* section_ = nullptr;
    value_type_string_set* pending_set_ = nullptr;  // set awaiting a continuation line
    // Count of keys missing from the current section's schema. A nonzero count turns success into
    // PARSE_PARTIAL.
    int unknown_keys_ = 0;
};

// Splits the buffer at each '\n' with memchr and stops at the first line that fails. A last line
// without a line feed is still parsed: in "[A]\nx = 1" the second line runs from x to the buffer
// end. On success the status line is 0; on failure it is the failing line's number.
int Parser::Run(const char* data, size_t len, parse_status* status) {
    const char* p = data;
    const char* end = data + len;
    int line = 0;
    int err = 0;
    while (p < end) {
        ++line;
        const char* nl = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* line_end = nl ? nl : end;
        err = ParseLine(Cursor{p, line_end});
        if (err != 0)
            break;
        // Steps past the '\n', or to the end when the last line had none, so the loop terminates.
        p = nl ? nl + 1 : end;
    }
    if (status) {
        status->error = err;
        status->line = err != 0 ? line : 0;
        status->unknown_keys = unknown_keys_;
    }
    if (err != 0)
        return PARSE_ERROR;
    return unknown_keys_ > 0 ? PARSE_PARTIAL : PARSE_DONE;
}

// Picks the line's kind from its first non-blank byte. While a set is pending, only a line
// starting with a quote is taken, so a header or key after a trailing comma is LINE_NOT_EXPECTED.
// Otherwise '[' starts a header and anything else must be a key inside a section.
int Parser::ParseLine(Cursor c) {
    c.SkipBlanks();
    if (c.AtLineEnd())
        return 0;  // empty line or comment (also while a set continues)
    if (pending_set_) {
        if (*c.p != '"')
            return LINE_NOT_EXPECTED;
        return ParseSetValues(c, pending_set_);
    }
    if (*c.p == '[')
        return ParseSection(c);
    if (!section_)
        return LINE_NOT_EXPECTED;
    return ParseKeyLine(c);
}

// Reads '[' name ']' and runs its checks in a fixed order: name too long, line ending before ']',
// a byte other than ']', then an empty name. So "[ab" gives SECTION_MISSING_RIGHT_BRACKET, "[a b]"
// gives SECTION_ILLEGAL_CHARACTER and "[]" gives SECTION_MISSING_SECTION.
int Parser::ParseSection(Cursor c) {
    ++c.p;  // '['
    const char* name = c.p;
    while (c.p < c.e && IsNameChar(*c.p)) {
        ++c.p;
        // The limit is tested after each step, so a name of exactly SCHEMA_MAX_NAME characters is
        // accepted and one character more is refused.
        if (c.p - name > SCHEMA_MAX_NAME)
            return SECTION_TOO_LONG;
    }
    size_t len = static_cast<size_t>(c.p - name);
    if (c.AtEnd())
        return SECTION_MISSING_RIGHT_BRACKET;
    if (*c.p != ']')
        return SECTION_ILLEGAL_CHARACTER;
    if (len == 0)
        return SECTION_MISSING_SECTION;
    ++c.p;
    // Text after ']' other than blanks or a comment fails before the name is looked up.
    int err = ExpectLineEnd(c);
    if (err != 0)
        return err;
    const schema_section* s = search_section_schema(schema_, name, len);
    if (!s)
        return SECTION_UNDEFINED_SECTION;
    // A header switches the current section even if that section appeared before. Its keys then
    // write to the same fields again.
    section_ = s;
    return 0;
}

// Reads a name, optional blanks, '=', optional blanks, then dispatches on the schema type.
// ParseLine only calls this when a byte remains before the line end, so reading *c.p here stays in
// range.
int Parser::ParseKeyLine(Cursor c) {
    if (!IsNameChar(*c.p))
        return KEY_MISSING_KEY;
    const char* name = c.p;
    while (c.p < c.e && IsNameChar(*c.p)) {
        ++c.p;
        if (c.p - name > SCHEMA_MAX_NAME)
            return KEY_TOO_LONG;
    }
    size_t len = static_cast<size_t>(c.p - name);
    c.SkipBlanks();
    // A name followed by anything other than blanks and '=' is refused here, before the lookup.
    // For example, "max.size = 1" gives KEY_ILLEGAL_CHARACTER even though that key is not in the
    // schema.
    if (c.AtEnd() || *c.p != '=')
        return KEY_ILLEGAL_CHARACTER;
    ++c.p;
    c.SkipBlanks();

    const schema_key* key = search_key_schema(section_, name, len);
    // Unknown keys are counted and skipped without reading their value, so a malformed value after
    // an unknown key is not an error.
    if (!key) {
        ++unknown_keys_;
        if (verbose_)
            printf("warning: unknown key (%.*s)\n", static_cast<int>(len), name);
        return 0;  // the rest of the line is ignored
    }
    // The field address is the section's offset in the record plus the key's offset in its
    // section, both taken from offsetof in the schema.
    char* field = result_ + section_->offset + key->offset;
    switch (key->type) {
        case string_type: {
            if (c.AtEnd() || *c.p != '"')
                return VALUE_STRING_MISSING_LEFT_QUOTE;
            std::string value;
            int err = ParseQuoted(c, value);
            if (err != 0)
                return err;
            // string_value_set replaces any earlier value, so a string key that appears twice
            // keeps its last value.
            if (string_value_set(reinterpret_cast<value_type_string*>(field), value.c_str()) != 0)
                return INTERNAL_ERROR;
            return ExpectLineEnd(c);
        }
        case string_set_type:
            // A set key appends to whatever the set already holds and does not clear it first.
            return ParseSetValues(c, reinterpret_cast<value_type_string_set*>(field));
        case integer32_type:
        case integer64_type:
            return ParseNumber(c, key, field);
    }
    // Reached only for a key type that the switch does not handle.
    return INTERNAL_ERROR;
}

// One or more quoted strings separated by ","; a trailing "," continues on the next line.
int Parser::ParseSetValues(Cursor& c, value_type_string_set* set) {
    // Cleared on entry, so an error or a line ending without a trailing comma ends the
    // continuation. It is set again only at the trailing-comma exit below.
    pending_set_ = nullptr;
    for (;;) {
        if (c.AtEnd() || *c.p != '"')
            return VALUE_STRING_MISSING_LEFT_QUOTE;
        std::string value;
        int err = ParseQuoted(c, value);
        if (err != 0)
            return err;
        if (string_set_insert(set, value.c_str()) != 0)
            return INTERNAL_ERROR;
        c.SkipBlanks();
        // For "a", "b" both values are inserted and the function returns here. For "a", followed
        // by the line end, it returns through the branch below with pending_set_ set, and the next
        // line continues the set.
        if (c.AtLineEnd())
            return 0;
        if (*c.p != ',')
            return VALUE_SET_MISSING_SEPARATER;
        ++c.p;
        c.SkipBlanks();
        if (c.AtLineEnd()) {
            pending_set_ = set;
            return 0;
        }
    }
}

// Accepts an optional sign, then either a single 0 or a run of digits, then an optional '.' with
// at least one digit. A leading zero ends the integer part, so "012" fails at the '1' with
// VALUE_NUMERIC_ILLEGAL_SYNTAX. A lone "-" gives VALUE_NUMERIC_MISSING_INTEGER_PART, and "1."
// gives VALUE_NUMERIC_MISSING_FRACTIONAL_PART.
int Parser::ParseNumber(Cursor& c, const schema_key* key, char* field) {
    const char* start = c.p;
    bool sign = false;
    if (!c.AtEnd() && (*c.p == '+' || *c.p == '-')) {
        sign = true;
        ++c.p;
    }
    if (c.AtEnd() || !IsDigit(*c.p))
        return sign ? VALUE_NUMERIC_MISSING_INTEGER_PART : VALUE_NUMERIC_MISSING_VALUE;
    if (*c.p == '0') {
        ++c.p;
    } else {
        while (c.p < c.e && IsDigit(*c.p))
            ++c.p;
    }
    const char* int_end = c.p;
    if (!c.AtEnd() && *c.p == '.') {
        ++c.p;
        if (c.AtEnd() || !IsDigit(*c.p))
            return VALUE_NUMERIC_MISSING_FRACTIONAL_PART;
        while (c.p < c.e && IsDigit(*c.p))
            ++c.p;
    }
    if (static_cast<size_t>(c.p - start) > kMaxNumberChars)
        return VALUE_TOO_LONG;
    // The number must be followed by a blank, a comment or the line end, so "12abc" is refused
    // here.
    if (!c.AtEnd() && !IsBlank(*c.p) && *c.p != '#')
        return VALUE_NUMERIC_ILLEGAL_SYNTAX;

    // The fraction is accepted and dropped; out-of-range values saturate. 64-bit fields are
    // unsigned (the writer prints them so), so a non-negative value is read unsigned.
    std::string digits(start, int_end);
    // digits holds only the sign and integer part, and always at least one digit, so digits[0]
    // exists.
    bool negative = digits[0] == '-';
    if (key->type == integer64_type) {
        // strtoll and strtoull saturate at their limits, and the cast wraps negative values, so
        // "-1" is stored as 18446744073709551615.
        uint64_t v = negative ? static_cast<uint64_t>(strtoll(digits.c_str(), nullptr, 10))
                              : strtoull(digits.c_str(), nullptr, 10);
        *reinterpret_cast<uint64_t*>(field) = v;
    } else {
        long long v = strtoll(digits.c_str(), nullptr, 10);
        // strtoll yields a long long, which is then clamped: "3000000000" is stored as 2147483647
        // and "-3000000000" as -2147483648.
        if (v > INT32_MAX)
            v = INT32_MAX;
        if (v < INT32_MIN)
            v = INT32_MIN;
        *reinterpret_cast<int32_t*>(field) = static_cast<int32_t>(v);
    }
    return ExpectLineEnd(c);
}

// After a backslash: one C escape. A NUL byte is refused, since the value is stored as a C
// string and an embedded NUL would silently shorten the rule (an empty prefix blocks all).
int Parser::ParseEscape(Cursor& c, std::string& out) {
    // Appends the byte for one escape; the cursor has already passed the backslash. \x takes
    // exactly two hex digits, and an octal escape takes exactly three digits with the first from 0
    // to 3. So \101 appends 65 ('A', from 1*64+0*8+1), while \x4 at the line end is refused.
    if (c.AtEnd())
        return VALUE_STRING_MISSING_RIGHT_QUOTE;
    char e = *c.p++;
    switch (e) {
        case 'a':
            out += '\a';
            return 0;
        case 'b':
            out += '\b';
            return 0;
        case 'f':
            out += '\f';
            return 0;
        case 'n':
            out += '\n';
            return 0;
        case 'r':
            out += '\r';
            return 0;
        case 't':
            out += '\t';
            return 0;
        case 'v':
            out += '\v';
            return 0;
        case '\'':
        case '"':
        case '\\':
        case '?':
            out += e;
            return 0;
        case 'x': {
            if (c.e - c.p < 2)
                return VALUE_STRING_ILLEGAL_CHARACTER;
            int hi = HexDigitValue(c.p[0]);
            int lo = HexDigitValue(c.p[1]);
            // A zero byte written as \x00 is refused, the same as \000 below.
            if (hi < 0 || lo < 0 || (hi | lo) == 0)
                return VALUE_STRING_ILLEGAL_CHARACTER;
            c.p += 2;
            out += static_cast<char>(hi * 16 + lo);
            return 0;
        }
        default:
            break;
    }
    // The first octal digit is limited to 0-3 so that three digits stay within a byte, at most
    // \377 = 255.
    if (e >= '0' && e <= '3') {
        if (c.e - c.p < 2 || !IsOctal(c.p[0]) || !IsOctal(c.p[1]))
            return VALUE_STRING_ILLEGAL_CHARACTER;
        int v = (e - '0') * 64 + (c.p[0] - '0') * 8 + (c.p[1] - '0');
        c.p += 2;
        if (v == 0)
            return VALUE_STRING_ILLEGAL_CHARACTER;
        out += static_cast<char>(v);
        return 0;
    }
    return VALUE_STRING_ILLEGAL_CHARACTER;
}

// Decodes one quoted string into out, starting at the opening quote and leaving the cursor just
// past the closing one. Raw control bytes and DEL are refused, and bytes 0x80 and above are copied
// unchanged. A line that ends before the closing quote gives VALUE_STRING_MISSING_RIGHT_QUOTE.
int Parser::ParseQuoted(Cursor& c, std::string& out) {
    ++c.p;  // opening quote
    for (;;) {
        if (c.AtEnd())
            return VALUE_STRING_MISSING_RIGHT_QUOTE;
        unsigned char ch = static_cast<unsigned char>(*c.p);
        if (ch == '"') {
            ++c.p;
            break;
        }
        if (ch < 0x20 || ch == 0x7f)
            return VALUE_STRING_ILLEGAL_CHARACTER;
        ++c.p;
        if (ch == '\\') {
            int err = ParseEscape(c, out);
            if (err != 0)
                return err;
        } else {
            out += static_cast<char>(ch);
        }
        // Checked after each decoded byte, so 512 bytes pass and the 513th fails at once, however
        // long the line is.
        if (out.size() > kMaxStringBytes)
            return VALUE_TOO_LONG;
    }
    // A pair of quotes with nothing between them is refused as VALUE_STRING_EMPTY.
    return out.empty() ? VALUE_STRING_EMPTY : 0;
}

// Allows trailing blanks and a '#' comment after a value; any other text is LINE_NOT_ENDED.
int Parser::ExpectLineEnd(Cursor& c) {
    c.SkipBlanks();
    return c.AtLineEnd() ? 0 : LINE_NOT_ENDED;
}

int ParseWith(const char* data, size_t len, const schema_parser* schema, void* result,
              parse_status* status, bool verbose) {
    Parser parser(schema, result, verbose);
    return parser.Run(data, len, status);
}

}  // namespace

// Error codes are 0 or negative, and code c is named by kNames[-c], so the table order must follow
// the numbering of the codes. Positive codes and codes below the table's range give "Unknown
// error".
const char* parse_error_name(int code) {
    static const char* const kNames[] = {
        "NO_ERROR",
        "SECTION_MISSING_LEFT_BRACKET",
        "SECTION_MISSING_RIGHT_BRACKET",
        "SECTION_MISSING_SECTION",
        "SECTION_ILLEGAL_CHARACTER",
        "SECTION_TOO_LONG",
        "SECTION_UNDEFINED_SECTION",
        "KEY_MISSING_KEY",
        "KEY_ILLEGAL_CHARACTER",
        "KEY_TOO_LONG",
        "KEY_UNDEFINED_KEY",
        "VALUE_NUMERIC_MISSING_INTEGER_PART",
        "VALUE_NUMERIC_MISSING_FRACTIONAL_PART",
        "VALUE_NUMERIC_MISSING_VALUE",
        "VALUE_NUMERIC_ILLEGAL_SYNTAX",
        "VALUE_STRING_MISSING_LEFT_QUOTE",
        "VALUE_STRING_MISSING_RIGHT_QUOTE",
        "VALUE_STRING_ESCAPE_ILLEGAL_SEQUENCE",
        "VALUE_STRING_ESCAPE_ILLEGAL_HEX_VALUE",
        "VALUE_STRING_ESCAPE_ILLEGAL_OCT_VALUE",
        "VALUE_STRING_ILLEGAL_CHARACTER",
        "VALUE_STRING_EMPTY",
        "VALUE_SET_MISSING_SEPARATER",
        "VALUE_TOO_LONG",
        "LINE_NOT_ENDED",
        "LINE_NOT_EXPECTED",
        "INTERNAL_ERROR",
    };
    constexpr int kCount = static_cast<int>(sizeof(kNames) / sizeof(kNames[0]));
    if (code > 0 || -code >= kCount)
        return "Unknown error";
    return kNames[-code];
}

int parse_buffer(const char* data, size_t len, const schema_parser* schema, void* result,
                 parse_status* status) {
    return ParseWith(data, len, schema, result, status, false);
}

// Reads the whole file into memory and parses it with warnings enabled. A null argument, an open
// failure or a read error returns PARSE_ERROR before result is touched. A parse error is reported
// on stderr with its line.
int parse(const char* file_name, const schema_parser* schema, void* result) {
    if (!file_name || !schema || !result)
        return PARSE_ERROR;
    FILE* f = fopen(file_name, "rbe");
    if (!f)
        return PARSE_ERROR;
    std::string text;
    char chunk[8192];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0)
        text.append(chunk, n);
    bool read_failed = ferror(f) != 0;
    fclose(f);
    if (read_failed)
        return PARSE_ERROR;

    parse_status status{};
    int rc = ParseWith(text.data(), text.size(), schema, result, &status, true);
    if (rc == PARSE_ERROR) {
        fprintf(stderr, "parser: %s at line %d\n", parse_error_name(status.error), status.line);
    }
    return rc;
}

const schema_section* search_section_schema(const schema_parser* schema, const char* name,
                                            size_t len) {
    for (int i = 0; i < schema->section_count; ++i) {
        const schema_section& s = schema->sections[i];
        // The length test runs first, so memcmp never reads past the schema name. The line's name
        // is not NUL-terminated and is compared over len bytes only. Matching is case-sensitive.
        if (strlen(s.name) == len && memcmp(s.name, name, len) == 0)
            return &s;
    }
    return nullptr;
}

const schema_key* search_key_schema(const schema_section* section, const char* name, size_t len) {
    // Uses the same linear, case-sensitive match as the section search, over the current section's
    // keys only.
    for (int i = 0; i < section->key_count; ++i) {
        const schema_key& k = section->keys[i];
        if (strlen(k.name) == len && memcmp(k.name, name, len) == 0)
            return &k;
    }
    return nullptr;
}
