// PObject: the dynamic value of control messages, UI reports and protocol requests and replies.
//
// A value is null, an unsigned 64-bit integer, a string, a binary (a slice of a local file: path,
// offset, length; no file bytes), a map from ustring keys (byte order of the UTF-8 form) to
// values, or an array of values.
//
// Ownership: a value owns its payload outright. Copying copies the whole tree; clearing or
// destroying frees it recursively. There is no sharing and no reference counting.
//
// Access: mutable accessors create what is missing (indexing a null value with a key makes it a
// map and inserts a null entry), which is how requests are built. Const accessors never change
// anything and yield the shared constants (empty_object, empty_map, empty_array, empty_binary)
// for whatever is missing or of another kind, so a caller may always read through the result.
//
// Failures: reads of the wrong kind give 0, "", false or a shared constant. The only exception
// thrown is std::out_of_range("out_of_range: PObject::operator[]") from the mutable positional
// index; allocation failure propagates as std::bad_alloc.
//
// Thread rules: no lock; one thread uses a value at a time. The shared constants are only read.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/ustring.h"

class PObject {
  public:
    enum {
        TYPE_NULL = 0,
        TYPE_ARRAY = 1,
        TYPE_MAP = 2,
        TYPE_INTEGER = 3,
        TYPE_STRING = 4,
        TYPE_BINARY = 5,
    };

    // A slice of a file on the local disk. Sending reads the slice from the file; receiving
    // writes the bytes into a file and fills in the path.
    struct binary_type {
        uint64_t offset = 0;
        uint64_t length = 0;
        ustring path;

        // True when the path is empty (offset and length are not looked at).
        bool empty() const { return path.empty(); }
        void clear() {
            offset = 0;
            length = 0;
            path.clear();
        }
    };

    using map_type = std::map<ustring, PObject>;
    using array_type = std::vector<PObject>;

    // Shared constants, built at start-up and never changed.
    static const binary_type empty_binary;
    static const map_type empty_map;
    static const array_type empty_array;
    static const PObject empty_object;

    // Construction. Integer constructors and assignments store 64 bits: signed arguments are
    // sign-extended (-1 becomes 2^64 - 1), unsigned ones zero-extended, bool gives 1 or 0.
    PObject() = default;
    PObject(const PObject& other);
    PObject(PObject&& other) noexcept;
    PObject(uint64_t v);
    PObject(int64_t v);
    PObject(uint32_t v);
    PObject(int32_t v);
    PObject(bool v);
    PObject(const char* utf8);
    PObject(const ustring& s);
    PObject(const binary_type& b);
    PObject(const map_type& m);
    PObject(const array_type& a);
    ~PObject();

    // Assignment builds the new payload first, then frees the old content.
    PObject& operator=(const PObject& other);
    PObject& operator=(PObject&& other) noexcept;
    PObject& operator=(uint64_t v);
    PObject& operator=(int64_t v);
    PObject& operator=(uint32_t v);
    PObject& operator=(int32_t v);
    PObject& operator=(bool v);
    PObject& operator=(const char* utf8);
    PObject& operator=(const ustring& s);
    PObject& operator=(const binary_type& b);
    PObject& operator=(const map_type& m);
    PObject& operator=(const array_type& a);
    // Deep copy of `other`, same kind.
    PObject& copy(const PObject& other);

    // Frees the payload; the value becomes null.
    void clear();
    // Exchanges kind and payload without copying.
    void swap(PObject& other) noexcept;

    [[nodiscard]] int getType() const { return type; }
    bool isNull() const { return type == TYPE_NULL; }
    bool isArray() const { return type == TYPE_ARRAY; }
    bool isMap() const { return type == TYPE_MAP; }
    bool isInteger() const { return type == TYPE_INTEGER; }
    bool isString() const { return type == TYPE_STRING; }
    bool isBinary() const { return type == TYPE_BINARY; }
    bool isContainer() const { return isArray() || isMap(); }
    bool isPrimitive() const { return isInteger() || isString() || isBinary(); }

    // Integer conversions: 0 when the value is not an integer (a string of digits is not
    // parsed); otherwise the 64 bits, or their low 32/16/8 bits.
    uint64_t asInteger() const { return asUInt64(); }
    uint64_t asUInt64() const;
    [[nodiscard]] int64_t asInt64() const { return static_cast<int64_t>(asUInt64()); }
    uint32_t asUInt32() const { return static_cast<uint32_t>(asUInt64()); }
    int32_t asInt32() const { return static_cast<int32_t>(asUInt64()); }
    uint16_t asUInt16() const { return static_cast<uint16_t>(asUInt64()); }
    int16_t asInt16() const { return static_cast<int16_t>(asUInt64()); }
    uint8_t asUInt8() const { return static_cast<uint8_t>(asUInt64()); }
    int8_t asInt8() const { return static_cast<int8_t>(asUInt64()); }

    // Integer: not 0. Every other kind: !isEmpty().
    bool asBool() const;
    // Null: true. Integer: false (0 included). String/binary: empty text/path. Map/array: no
    // elements.
    bool isEmpty() const;
    // String: a copy of the text. Integer: decimal text of the low 32 bits as unsigned (2^32 + 5
    // gives "5"). Other kinds: "".
    ustring asString() const;

    // Const: the payload when the kind matches, otherwise the shared empty constant.
    const map_type& asMap() const;
    const array_type& asArray() const;
    const binary_type& asBinary() const;
    // Mutable: a value of another kind is first turned into an empty map / empty array /
    // default binary (old content freed); the payload is returned for modification.
    map_type& asMap();
    array_type& asArray();
    binary_type& asBinary();

    // Mutable key index: turns a non-map into an empty map, inserts a null entry for a missing
    // key, returns the entry's value.
    PObject& operator[](const ustring& key);
    PObject& operator[](const char* key) { return (*this)[ustring(key)]; }
    // Const key index: the entry's value, or empty_object. Never inserts.
    const PObject& operator[](const ustring& key) const;
    const PObject& operator[](const char* key) const { return (*this)[ustring(key)]; }
    // Const positional index: array element i, or the value of the map entry at position i in
    // key order; empty_object past the end and for other kinds.
    const PObject& operator[](size_t i) const;
    // Mutable positional index: the value of the map entry at position i in key order, or
    // array element i. Past the end, and for other kinds, throws
    // std::out_of_range("out_of_range: PObject::operator[]").
    PObject& operator[](size_t i);
    // Any other integer type (a literal 0 included) is a position, never a key.
    template <std::integral I>
    PObject& operator[](I i) {
        return (*this)[static_cast<size_t>(i)];
    }
    template <std::integral I>
    const PObject& operator[](I i) const {
        return (*this)[static_cast<size_t>(i)];
    }

    // True when the value is a map holding `key`.
    bool hasMember(const ustring& key) const;

    // One-line text for log messages (people only; nothing parses it). Strings in double
    // quotes, nothing escaped; map keys in byte order. The values of the keys "session",
    // "password" and "proxy_password", at any depth, print as *** so that secrets never reach
    // the log.
    ustring toString() const;

    // Deep equality: same kind and same content (for tests and diagnostics).
    bool operator==(const PObject& other) const;
    bool operator!=(const PObject& other) const { return !(*this == other); }

  private:
    void reset(int new_type, void* new_data) noexcept;  // frees the old payload
    static void* clone(int t, const void* d);
    void appendText(std::string& out) const;

    int type = TYPE_NULL;
    void* data = nullptr;
};

inline void swap(PObject& a, PObject& b) noexcept {
    a.swap(b);
}
