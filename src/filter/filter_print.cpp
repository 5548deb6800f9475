// Writing a black list back in the file syntax.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "base/atomic_file.h"
#include "base/hex.h"
#include "filter/filter.h"

namespace {

// Appends the escaped form of one byte.
void EscapeByte(unsigned char c, std::string& out) {
    switch (c) {
        case '"':
            out += "\\\"";
            return;
        case '\\':
            out += "\\\\";
            return;
        case '\t':
            out += "\\t";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\v':
            out += "\\v";
            return;
        case '\f':
            out += "\\f";
            return;
        default:
            break;
    }
    // Control bytes, bytes above 127 and the few characters that shells and templates treat
    // specially are written as hexadecimal escapes, so the file stays plain ASCII.
    if (c < 0x20 || c == '$' || c == '@' || c == '`' || c >= 0x7f) {
        out += "\\x";
        AppendHexByte(out, c);
        return;
    }
    out += static_cast<char>(c);
}

// The whole string is always written: cutting it would make the next read load a different
// (shorter) rule than the one the list holds.
std::string Escape(const char* value) {
    std::string out = "\"";
    for (const char* p = value; *p; ++p)
        EscapeByte(static_cast<unsigned char>(*p), out);
    out += '"';
    return out;
}

// An empty string blocks nothing, like an unset one, and the reader refuses "".
void PrintString(FILE* f, const char* key, const value_type_string& s) {
    if (!s.str || !*s.str)
        return;
    fprintf(f, "%s = %s\n", key, Escape(s.str).c_str());
}

void PrintSet(FILE* f, const char* key, const value_type_string_set& s) {
    if (s.used == 0)
        return;
    fprintf(f, "%s = ", key);
    for (size_t i = 0; i < s.used; ++i) {
        fputs(Escape(s.set[i]).c_str(), f);
        if (i + 1 < s.used) {
            // A trailing comma carries the set over to the next line.
            fputs(", ", f);
            if ((i + 1) % 5 == 0)
                fputc('\n', f);
        }
    }
    fputc('\n', f);
}

void PrintNumber(FILE* f, const char* key, uint64_t v) {
    fprintf(f, "%s = %" PRIu64 "\n", key, v);
}

// The reader takes quoted strings of 1 to 512 bytes (after escapes) and refuses the whole file
// otherwise.
constexpr size_t kMaxStringBytes = 512;

bool Readable(const value_type_string& s) {
    return !s.str || strlen(s.str) <= kMaxStringBytes;
}

bool Readable(const value_type_string_set& s) {
    for (size_t i = 0; i < s.used; ++i) {
        size_t n = strlen(s.set[i]);
        if (n == 0 || n > kMaxStringBytes)
            return false;
    }
    return true;
}

// Whether every value can be read back, so that writing never turns a list into a file that
// loads as an empty list.
bool Readable(const Filter* f) {
    const CommonSection& c = f->Common;
    const FileSection& fs = f->File;
    const DirectorySection& d = f->Directory;
    return Readable(c.black_char) && Readable(c.black_prefix) && Readable(c.black_dir_prefix) &&
           Readable(c.black_name) && Readable(c.black_path_prefix_selective_sync) &&
           Readable(fs.black_char) && Readable(fs.black_ext) && Readable(fs.black_name) &&
           Readable(fs.black_prefix) && Readable(fs.black_ext_selective_sync) &&
           Readable(fs.black_name_selective_sync) && Readable(d.black_char) &&
           Readable(d.black_name) && Readable(d.black_prefix) && Readable(f->EA.black_ea_name);
}

}  // namespace

size_t filter_escape_string(const char* value, char* out, size_t out_cap) {
    std::string s = Escape(value ? value : "");
    if (out && out_cap > 0)
        snprintf(out, out_cap, "%s", s.c_str());
    return s.size();
}

void filter_print(const Filter* filter, void* stdio_file) {
    FILE* f = static_cast<FILE*>(stdio_file);
    const CommonSection& c = filter->Common;
    const FileSection& fs = filter->File;
    const DirectorySection& d = filter->Directory;

    fprintf(f, "[Version]\nmajor = %d\nminor = %d\n", filter->Version.major, filter->Version.minor);
    fputs("[Common]\n", f);
    PrintString(f, "black_char", c.black_char);
    PrintSet(f, "black_prefix", c.black_prefix);
    PrintSet(f, "black_dir_prefix", c.black_dir_prefix);
    PrintSet(f, "black_name", c.black_name);
    PrintSet(f, "black_path_prefix_selective_sync", c.black_path_prefix_selective_sync);
    PrintNumber(f, "max_length", c.max_length);
    PrintNumber(f, "max_path", c.max_path);
    fputs("[File]\n", f);
    PrintString(f, "black_char", fs.black_char);
    PrintSet(f, "black_ext", fs.black_ext);
    PrintSet(f, "black_ext_selective_sync", fs.black_ext_selective_sync);
    PrintSet(f, "black_name_selective_sync", fs.black_name_selective_sync);
    PrintSet(f, "black_name", fs.black_name);
    PrintSet(f, "black_prefix", fs.black_prefix);
    PrintNumber(f, "max_size", fs.max_size);
    PrintNumber(f, "max_size_selective_sync", fs.max_size_selective_sync);
    fputs("[Directory]\n", f);
    PrintString(f, "black_char", d.black_char);
    PrintSet(f, "black_name", d.black_name);
    PrintSet(f, "black_prefix", d.black_prefix);
    fputs("[EA]\n", f);
    PrintSet(f, "black_ea_name", filter->EA.black_ea_name);
    fputc('\n', f);
}

// The list is replaced atomically, so that a crash mid-write never leaves a truncated list
// (which would fail to load and filter nothing).
int filter_write(const Filter* filter, const char* file_name) {
    if (!file_name || !Readable(filter))
        return -1;
    char* text = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&text, &len);
    if (!f)
        return -1;
    filter_print(filter, f);
    bool failed = fclose(f) != 0;  // fclose settles `text` and `len`
    std::unique_ptr<char, decltype(&free)> owned(text, &free);
    if (failed || !text)
        return -1;
    return atomic_file::WriteFileAtomic(file_name, std::string_view(text, len)) == posix_io::IO_OK
               ? 0
               : -1;
}
