// The black-list and white-list records: schemas, value containers, init/destroy and read.
#include <cstdlib>
#include <cstring>

#include "base/ascii_case.h"
#include "filter/filter.h"

// Builds one schema key. The stringized member name is the key as written in the file, and the
// offset is relative to the section struct.
#define FILTER_KEY(Section, field, type) \
    { #field, type, offsetof(Section, field) }

// Schema for the black list. Each section gives its offset in Filter and lists its keys, with key
// counts 2, 7, 8, 3 and 1 matching the lists. The parser adds the section offset and the key
// offset to reach a field.
const schema_parser filter_schema = {
    1,
    0,
    5,
    {
        {"Version",
         offsetof(Filter, Version),
         2,
         {FILTER_KEY(VersionSection, major, integer32_type),
          FILTER_KEY(VersionSection, minor, integer32_type)}},
        {"Common",
         offsetof(Filter, Common),
         7,
         {FILTER_KEY(CommonSection, black_char, string_type),
          FILTER_KEY(CommonSection, black_prefix, string_set_type),
          FILTER_KEY(CommonSection, black_dir_prefix, string_set_type),
          FILTER_KEY(CommonSection, black_name, string_set_type),
          FILTER_KEY(CommonSection, black_path_prefix_selective_sync, string_set_type),
          FILTER_KEY(CommonSection, max_length, integer64_type),
          FILTER_KEY(CommonSection, max_path, integer64_type)}},
        {"File",
         offsetof(Filter, File),
         8,
         {FILTER_KEY(FileSection, black_char, string_type),
          FILTER_KEY(FileSection, black_ext, string_set_type),
          FILTER_KEY(FileSection, black_name, string_set_type),
          FILTER_KEY(FileSection, black_prefix, string_set_type),
          FILTER_KEY(FileSection, black_ext_selective_sync, string_set_type),
          FILTER_KEY(FileSection, black_name_selective_sync, string_set_type),
          FILTER_KEY(FileSection, max_size, integer64_type),
          FILTER_KEY(FileSection, max_size_selective_sync, integer64_type)}},
        {"Directory",
         offsetof(Filter, Directory),
         3,
         {FILTER_KEY(DirectorySection, black_char, string_type),
          FILTER_KEY(DirectorySection, black_name, string_set_type),
          FILTER_KEY(DirectorySection, black_prefix, string_set_type)}},
        {"EA", offsetof(Filter, EA), 1, {FILTER_KEY(EASection, black_ea_name, string_set_type)}},
    },
};

// Schema for the white list, with the same Version keys and a single extension set.
const schema_parser white_list_schema = {
    1,
    0,
    2,
    {
        {"Version",
         offsetof(WhiteList, Version),
         2,
         {FILTER_KEY(WhiteListVersionSection, major, integer32_type),
          FILTER_KEY(WhiteListVersionSection, minor, integer32_type)}},
        {"File",
         offsetof(WhiteList, File),
         1,
         {FILTER_KEY(WhiteListFileSection, white_ext, string_set_type)}},
    },
};

#undef FILTER_KEY

// A capacity of 0 becomes 4. If the allocation fails, the set is left empty with capacity 0 and -1
// is returned.
int string_set_init(value_type_string_set* s, size_t capacity) {
    if (capacity == 0)
        capacity = 4;
    s->used = 0;
    s->set = static_cast<char**>(calloc(capacity, sizeof(char*)));
    s->capacity = s->set ? capacity : 0;
    return s->set ? 0 : -1;
}

int string_set_insert(value_type_string_set* s, const char* value) {
    if (!value)
        return -1;
    // The table doubles in size, or grows to 4 when the set has no storage, for example after
    // string_set_destroy. It is replaced only when realloc succeeds.
    if (s->used == s->capacity) {
        size_t cap = s->capacity ? s->capacity * 2 : 4;
        char** grown = static_cast<char**>(realloc(s->set, cap * sizeof(char*)));
        if (!grown)
            return -1;
        s->set = grown;
        s->capacity = cap;
    }
    // Each entry owns its own copy. Values are not checked for duplicates, so inserting the same
    // value twice stores it twice.
    char* copy = strdup(value);
    if (!copy)
        return -1;
    s->set[s->used++] = copy;
    return 0;
}

int string_set_remove(value_type_string_set* s, const char* value) {
    for (size_t i = 0; i < s->used; ++i) {
        if (strcmp(s->set[i], value) == 0) {
            free(s->set[i]);
            // The last entry moves into the freed slot, so order is not kept. Only the first match
            // is removed, and a return of 1 means nothing matched.
            s->set[i] = s->set[s->used - 1];
            s->set[--s->used] = nullptr;
            return 0;
        }
    }
    return 1;
}

void string_set_destroy(value_type_string_set* s) {
    for (size_t i = 0; i < s->used; ++i)
        free(s->set[i]);
    free(s->set);
    s->set = nullptr;
    s->used = 0;
    s->capacity = 0;
}

// The copy is made before the old value is freed, so a failed copy leaves the old value in place.
// A null value clears the field.
int string_value_set(value_type_string* s, const char* value) {
    char* copy = nullptr;
    if (value) {
        copy = strdup(value);
        if (!copy)
            return -1;
    }
    free(s->str);
    s->str = copy;
    return 0;
}

namespace {

void FreeString(value_type_string* s) {
    free(s->str);
    s->str = nullptr;
}

// The version rule shared by both readers: unknown keys are tolerated only in files that
// declare a newer minor version of format 1.
bool Accepted(int rc, int major, int minor) {
    // A 1.0 file with an unknown key is refused, while a 1.2 file with one is accepted. A file
    // with any parse error is always refused.
    return rc == PARSE_DONE || (rc == PARSE_PARTIAL && major == 1 && minor > 0);
}

}  // namespace

int filter_init(Filter* f) {
    // Zeroing first leaves the three black_char strings null and all numbers 0 until a file sets
    // them.
    memset(f, 0, sizeof(*f));
    // Each init returns 0 or -1, so the OR of the results is nonzero once any allocation has
    // failed.
    int rc = 0;
    rc |= string_set_init(&f->Common.black_prefix, 4);
    rc |= string_set_init(&f->Common.black_dir_prefix, 4);
    rc |= string_set_init(&f->Common.black_name, 4);
    rc |= string_set_init(&f->Common.black_path_prefix_selective_sync, 4);
    rc |= string_set_init(&f->File.black_ext, 4);
    rc |= string_set_init(&f->File.black_name, 4);
    rc |= string_set_init(&f->File.black_prefix, 4);
    rc |= string_set_init(&f->File.black_ext_selective_sync, 4);
    rc |= string_set_init(&f->File.black_name_selective_sync, 4);
    rc |= string_set_init(&f->Directory.black_name, 2);
    rc |= string_set_init(&f->Directory.black_prefix, 2);
    rc |= string_set_init(&f->EA.black_ea_name, 2);
    return rc == 0 ? 0 : -1;
}

void filter_destroy(Filter* f) {
    FreeString(&f->Common.black_char);
    string_set_destroy(&f->Common.black_prefix);
    string_set_destroy(&f->Common.black_dir_prefix);
    string_set_destroy(&f->Common.black_name);
    string_set_destroy(&f->Common.black_path_prefix_selective_sync);
    FreeString(&f->File.black_char);
    string_set_destroy(&f->File.black_ext);
    string_set_destroy(&f->File.black_name);
    string_set_destroy(&f->File.black_prefix);
    string_set_destroy(&f->File.black_ext_selective_sync);
    string_set_destroy(&f->File.black_name_selective_sync);
    FreeString(&f->Directory.black_char);
    string_set_destroy(&f->Directory.black_name);
    string_set_destroy(&f->Directory.black_prefix);
    string_set_destroy(&f->EA.black_ea_name);
    // Empty and unallocated: the sets grow again on first insert, and nothing is left to leak
    // when the record goes away.
    memset(f, 0, sizeof(*f));
}

int filter_read(Filter* f, const char* file_name) {
    int rc = parse(file_name, &filter_schema, f);
    if (Accepted(rc, f->Version.major, f->Version.minor))
        return 0;
    // On refusal the record is freed and zeroed, so the caller never sees a partly read list.
    filter_destroy(f);
    return -1;
}

int white_list_init(WhiteList* list) {
    memset(list, 0, sizeof(*list));
    return string_set_init(&list->File.white_ext, 4);
}

void white_list_destroy(WhiteList* list) {
    string_set_destroy(&list->File.white_ext);
    memset(list, 0, sizeof(*list));
}

int white_list_read(WhiteList* list, const char* file_name) {
    int rc = parse(file_name, &white_list_schema, list);
    if (Accepted(rc, list->Version.major, list->Version.minor))
        return 0;
    white_list_destroy(list);
    return -1;
}

// Returns 0 when some entry is "*" or equals the extension ignoring ASCII case, and -1 otherwise.
// The extension is the text after the last '.', and it is empty when there is no dot or the only
// dot leads the name. So "a.tar.GZ" gives GZ, while ".profile" and "README" both give an empty
// extension.
int white_list_test(const WhiteList* list, const char* name) {
    if (!name || !*name)
        return -1;
    const char* dot = strrchr(name, '.');
    const char* ext = (dot && dot != name) ? dot + 1 : "";
    const value_type_string_set& set = list->File.white_ext;
    for (size_t i = 0; i < set.used; ++i) {
        if (strcmp(set.set[i], "*") == 0 || AsciiEqualNoCase(set.set[i], ext))
            return 0;
    }
    return -1;
}
