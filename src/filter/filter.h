// Filter files: a schema-driven parser that loads a sectioned key = value text file straight
// into a plain record, the black-list and white-list records with their schemas, the matchers
// that test a path, size or attribute name against them, and the writer of a black list.
//
// These are plain records and free functions with no lock and no dependency on the rest of the
// daemon; the thread-safe wrappers are BlackList2 and WhiteListCpp. A record belongs to one
// thread at a time. Every string the records hold is a NUL-terminated UTF-8 byte string owned
// by the record (malloc'd; freed by the record's destroy function).
#pragma once

#include <cstddef>
#include <cstdint>

#include "store/filter_codes.h"

enum value_type {
    integer32_type = 0,
    integer64_type = 1,
    string_type = 2,
    string_set_type = 3,
};

// A string value: owned text, or null when unset.
struct value_type_string {
    char* str;
};

// A growable array of owned strings. Order is not kept by removal; duplicates are allowed.
struct value_type_string_set {
    char** set;
    size_t used;
    size_t capacity;
};

// Reserves `capacity` entries (4 when 0). Returns 0, or -1 when memory runs out (set left empty).
[[nodiscard]] int string_set_init(value_type_string_set* s, size_t capacity);
// Appends a copy of `value`, doubling the capacity when full. 0, or -1 when memory runs out.
[[nodiscard]] int string_set_insert(value_type_string_set* s, const char* value);
// Removes the first entry equal byte for byte to `value` (the last entry takes its place).
// 0 when removed, 1 when absent.
[[nodiscard]] int string_set_remove(value_type_string_set* s, const char* value);
// Frees every entry and the array; the set becomes empty with capacity 0.
void string_set_destroy(value_type_string_set* s);

// Replaces the string with a copy of `value` (null unsets it). 0, or -1 on memory shortage.
[[nodiscard]] int string_value_set(value_type_string* s, const char* value);

// ---- schema ----

enum { SCHEMA_MAX_SECTIONS = 32, SCHEMA_MAX_KEYS = 64, SCHEMA_MAX_NAME = 32 };

struct schema_key {
    const char* name;
    value_type type;
    size_t offset;  // of the field inside its section record
};

struct schema_section {
    const char* name;
    size_t offset;  // of the section record inside the result record
    int key_count;
    schema_key keys[SCHEMA_MAX_KEYS];
};

struct schema_parser {
    int major;
    int minor;
    int section_count;
    schema_section sections[SCHEMA_MAX_SECTIONS];
};

// Exact, case-sensitive lookups; null when absent.
const schema_section* search_section_schema(const schema_parser* schema, const char* name,
                                            size_t len);
const schema_key* search_key_schema(const schema_section* section, const char* name, size_t len);

// ---- black list ----

struct VersionSection {
    int32_t major;
    int32_t minor;
};

struct CommonSection {
    value_type_string black_char;
    value_type_string_set black_prefix;
    value_type_string_set black_dir_prefix;
    value_type_string_set black_name;
    value_type_string_set black_path_prefix_selective_sync;
    uint64_t max_length;
    uint64_t max_path;
};

struct FileSection {
    value_type_string black_char;
    value_type_string_set black_ext;
    value_type_string_set black_name;
    value_type_string_set black_prefix;
    value_type_string_set black_ext_selective_sync;
    value_type_string_set black_name_selective_sync;
    uint64_t max_size;
    uint64_t max_size_selective_sync;
};

struct DirectorySection {
    value_type_string black_char;
    value_type_string_set black_name;
    value_type_string_set black_prefix;
};

struct EASection {
    value_type_string_set black_ea_name;
};

struct Filter {
    VersionSection Version;
    CommonSection Common;
    FileSection File;
    DirectorySection Directory;
    EASection EA;
};

// ---- white list ----

struct WhiteListVersionSection {
    int32_t major;
    int32_t minor;
};

struct WhiteListFileSection {
    value_type_string_set white_ext;
};

struct WhiteList {
    WhiteListVersionSection Version;
    WhiteListFileSection File;
};

extern const schema_parser filter_schema;      // black list, version 1.0
extern const schema_parser white_list_schema;  // white list, version 1.0

// ---- parser ----

enum parse_result { PARSE_DONE = 0, PARSE_PARTIAL = 1, PARSE_ERROR = 2 };

enum parse_error {
    NO_ERROR = 0,
    SECTION_MISSING_LEFT_BRACKET = -1,
    SECTION_MISSING_RIGHT_BRACKET = -2,
    SECTION_MISSING_SECTION = -3,
    SECTION_ILLEGAL_CHARACTER = -4,
    SECTION_TOO_LONG = -5,
    SECTION_UNDEFINED_SECTION = -6,
    KEY_MISSING_KEY = -7,
    KEY_ILLEGAL_CHARACTER = -8,
    KEY_TOO_LONG = -9,
    KEY_UNDEFINED_KEY = -10,
    VALUE_NUMERIC_MISSING_INTEGER_PART = -11,
    VALUE_NUMERIC_MISSING_FRACTIONAL_PART = -12,
    VALUE_NUMERIC_MISSING_VALUE = -13,
    VALUE_NUMERIC_ILLEGAL_SYNTAX = -14,
    VALUE_STRING_MISSING_LEFT_QUOTE = -15,
    VALUE_STRING_MISSING_RIGHT_QUOTE = -16,
    VALUE_STRING_ESCAPE_ILLEGAL_SEQUENCE = -17,
    VALUE_STRING_ESCAPE_ILLEGAL_HEX_VALUE = -18,
    VALUE_STRING_ESCAPE_ILLEGAL_OCT_VALUE = -19,
    VALUE_STRING_ILLEGAL_CHARACTER = -20,
    VALUE_STRING_EMPTY = -21,
    VALUE_SET_MISSING_SEPARATER = -22,
    VALUE_TOO_LONG = -23,
    LINE_NOT_ENDED = -24,
    LINE_NOT_EXPECTED = -25,
    INTERNAL_ERROR = -26,
};

// The name of a parse error code ("Unknown error" outside the table).
const char* parse_error_name(int code);

// Outcome of a parse with the details a caller may want to show.
struct parse_status {
    int error;         // 0 or a parse_error code
    int line;          // line of the error (1-based), 0 when none
    int unknown_keys;  // keys met that the schema does not know
};

// Parses the text `data` (`len` bytes) into `result`, a record laid out as `schema` says and
// already initialised by its init function. Values are stored as they are read, so after an
// error the record holds what came before it (the caller destroys it). Writes nothing to the
// console; `status` (may be null) receives the details. Never reads outside `data`, whatever
// the text holds: lines of any length, a missing final line feed and NUL bytes are handled.
[[nodiscard]] int parse_buffer(const char* data, size_t len, const schema_parser* schema,
                               void* result, parse_status* status);

// Reads the file `file_name` (UTF-8 path) and parses it with parse_buffer. Unknown keys are
// reported on standard output ("warning: unknown key (%s)"), the first error on standard
// error ("parser: %s at line %d"). PARSE_ERROR also when the file cannot be read.
[[nodiscard]] int parse(const char* file_name, const schema_parser* schema, void* result);

// ---- black-list record ----

// An empty list: version 0.0, strings unset, sets empty, limits 0 (no limit). 0 or -1.
[[nodiscard]] int filter_init(Filter* filter);
// Frees everything. The record is left empty (version 0.0, no rules, no memory held) and may
// be filled again or dropped.
void filter_destroy(Filter* filter);
// Loads `file_name` into `filter` (which must be initialised and is normally empty). Accepts a
// clean parse, or a parse with unknown keys when the file declares version 1.x with x > 0.
// 0 on success; otherwise the record is destroyed (left empty) and -1 returned.
[[nodiscard]] int filter_read(Filter* filter, const char* file_name);
// Writes the list in the file syntax; 0, or -1 when the file cannot be written or when a value
// could not be read back (an empty set entry, or a string over 512 bytes), in which case the
// file is left as it was. Empty strings are left out, like unset ones.
[[nodiscard]] int filter_write(const Filter* filter, const char* file_name);
// Appends the file-syntax text of the list to the caller's stdio stream.
void filter_print(const Filter* filter, void* stdio_file);
// Appends the escaped, quoted form of `value` (the writer's escaping) to `out`, `out_cap`
// bytes in total; returns the number of bytes it needs, excluding the NUL (like snprintf).
size_t filter_escape_string(const char* value, char* out, size_t out_cap);

// 0 when the path may be synced, else the negative rule code that matched. `path` is a
// UTF-8 path beginning with "/" relative to the session root; `is_dir` non-zero for a folder.
[[nodiscard]] int filter_test_path(const Filter* filter, int is_dir, const char* path);
// 0, FILTER_MAX_SIZE or FILTER_SELECTIVE_SIZE.
[[nodiscard]] int filter_test_file_size(const Filter* filter, uint64_t size);
// 0 or FILTER_MAX_PATH.
[[nodiscard]] int filter_test_full_path_size(const Filter* filter, uint64_t length);
// 0 or FILTER_BLACK_EA.
[[nodiscard]] int filter_test_ea(const Filter* filter, const char* name);

// ---- white-list record ----

[[nodiscard]] int white_list_init(WhiteList* list);
void white_list_destroy(WhiteList* list);
// Same acceptance rule as filter_read. 0, or -1 with the record destroyed.
[[nodiscard]] int white_list_read(WhiteList* list, const char* file_name);
// 0 when `name` (a base name) has an allowed extension or the list holds "*"; -1 otherwise,
// and for an empty or null name.
[[nodiscard]] int white_list_test(const WhiteList* list, const char* name);
