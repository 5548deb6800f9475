/*
 * Implements a tagged value that holds an integer, string, binary reference, map or array as a
 * heap payload, owned through a type code and a void pointer. Every change of payload goes through
 * reset, which installs the new payload before freeing the old one by its type. clone makes the
 * deep copies that copy construction and assignment rely on. Const readers return shared empty
 * statics when the type does not match, while non-const readers convert the value in place. The
 * text form masks secret map values, and equality compares the type first, then the payload.
 */
#include "base/pobject.h"

#include <cinttypes>
#include <cstdio>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>

// Shared defaults that const readers return by reference for a mismatched type or a missing
// member, so those readers never hand out a null reference.
const PObject::binary_type PObject::empty_binary;
const PObject::map_type PObject::empty_map;
const PObject::array_type PObject::empty_array;
const PObject PObject::empty_object;

namespace {

// Keys whose values are secrets: their text form is masked wherever a value is printed.
bool IsSecretKey(const ustring& key) {
    return key == "session" || key == "password" || key == "proxy_password";
}

void AppendUnsigned(std::string& out, uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof(buf), "%" PRIu64, v);
    out.append(buf);
}

}  // namespace

// --- payload management ----------------------------------------------------------------------

void* PObject::clone(int t, const void* d) {
    // Deep-copies a payload by type; arrays and maps copy each PObject element, which recurses
    // back into this function. A null or unknown type yields nullptr.
    switch (t) {
        case TYPE_ARRAY:
            return new array_type(*static_cast<const array_type*>(d));
        case TYPE_MAP:
            return new map_type(*static_cast<const map_type*>(d));
        case TYPE_INTEGER:
            return new uint64_t(*static_cast<const uint64_t*>(d));
        case TYPE_STRING:
            return new ustring(*static_cast<const ustring*>(d));
        case TYPE_BINARY:
            return new binary_type(*static_cast<const binary_type*>(d));
        default:
            return nullptr;
    }
}

// Installs the new payload before deleting the old one, so this object already holds a valid state
// while the nested PObjects of the old payload are destroyed. Takes ownership of new_data, which
// must match new_type.
void PObject::reset(int new_type, void* new_data) noexcept {
    int old_type = type;
    void* old_data = data;
    type = new_type;
    data = new_data;
    switch (old_type) {
        case TYPE_ARRAY:
            delete static_cast<array_type*>(old_data);
            break;
        case TYPE_MAP:
            delete static_cast<map_type*>(old_data);
            break;
        case TYPE_INTEGER:
            delete static_cast<uint64_t*>(old_data);
            break;
        case TYPE_STRING:
            delete static_cast<ustring*>(old_data);
            break;
        case TYPE_BINARY:
            delete static_cast<binary_type*>(old_data);
            break;
        default:
            break;
    }
}

PObject::PObject(const PObject& other) : type(other.type), data(clone(other.type, other.data)) {}

// Takes over the payload; other is left null, so its destructor frees nothing.
PObject::PObject(PObject&& other) noexcept : type(other.type), data(other.data) {
    other.type = TYPE_NULL;
    other.data = nullptr;
}

// Each value constructor delegates to the matching assignment, which allocates the payload through
// reset.
PObject::PObject(uint64_t v) {
    *this = v;
}
PObject::PObject(int64_t v) {
    *this = v;
}
PObject::PObject(uint32_t v) {
    *this = v;
}
PObject::PObject(int32_t v) {
    *this = v;
}
PObject::PObject(bool v) {
    *this = v;
}
PObject::PObject(const char* utf8) {
    *this = utf8;
}
PObject::PObject(const ustring& s) {
    *this = s;
}
PObject::PObject(const binary_type& b) {
    *this = b;
}
PObject::PObject(const map_type& m) {
    *this = m;
}
PObject::PObject(const array_type& a) {
    *this = a;
}

PObject::~PObject() {
    reset(TYPE_NULL, nullptr);
}

PObject& PObject::operator=(const PObject& other) {
    return copy(other);
}

PObject& PObject::operator=(PObject&& other) noexcept {
    if (this != &other) {
        // Detach first: `other` may live inside the payload that reset() frees.
        int t = other.type;
        void* d = other.data;
        other.type = TYPE_NULL;
        other.data = nullptr;
        // reset takes the detached payload, so the moved-from object ends up null.
        reset(t, d);
    }
    return *this;
}

PObject& PObject::copy(const PObject& other) {
    if (this != &other) {
        // The clone is built before reset frees anything, so copying from a value nested inside
        // this object's own payload still reads live data.
        reset(other.type, clone(other.type, other.data));
    }
    return *this;
}

PObject& PObject::operator=(uint64_t v) {
    reset(TYPE_INTEGER, new uint64_t(v));
    return *this;
}

PObject& PObject::operator=(int64_t v) {
    return *this = static_cast<uint64_t>(v);
}
PObject& PObject::operator=(uint32_t v) {
    return *this = static_cast<uint64_t>(v);
}
PObject& PObject::operator=(int32_t v) {
    // Sign-extends through int64_t: -1 is stored as 0xFFFFFFFFFFFFFFFF, and asUInt64 returns that
    // unsigned value.
    return *this = static_cast<uint64_t>(static_cast<int64_t>(v));
}
PObject& PObject::operator=(bool v) {
    return *this = static_cast<uint64_t>(v ? 1 : 0);
}

PObject& PObject::operator=(const char* utf8) {
    reset(TYPE_STRING, new ustring(utf8));
    return *this;
}

PObject& PObject::operator=(const ustring& s) {
    reset(TYPE_STRING, new ustring(s));
    return *this;
}

PObject& PObject::operator=(const binary_type& b) {
    reset(TYPE_BINARY, new binary_type(b));
    return *this;
}

PObject& PObject::operator=(const map_type& m) {
    reset(TYPE_MAP, new map_type(m));
    return *this;
}

PObject& PObject::operator=(const array_type& a) {
    reset(TYPE_ARRAY, new array_type(a));
    return *this;
}

void PObject::clear() {
    reset(TYPE_NULL, nullptr);
}

// Exchanges only the type and pointer, so no payload is copied or freed.
void PObject::swap(PObject& other) noexcept {
    std::swap(type, other.type);
    std::swap(data, other.data);
}

// --- reading ---------------------------------------------------------------------------------

uint64_t PObject::asUInt64() const {
    // Any non-integer reads as 0, including a string of digits.
    return type == TYPE_INTEGER ? *static_cast<const uint64_t*>(data) : 0;
}

bool PObject::asBool() const {
    // Integers are true when nonzero; other types are true when non-empty, so null is false and
    // the string "0" is true.
    return type == TYPE_INTEGER ? asUInt64() != 0 : !isEmpty();
}

bool PObject::isEmpty() const {
    switch (type) {
        case TYPE_INTEGER:
            return false;
        case TYPE_STRING:
            return static_cast<const ustring*>(data)->empty();
        case TYPE_BINARY:
            return static_cast<const binary_type*>(data)->empty();
        case TYPE_MAP:
            return static_cast<const map_type*>(data)->empty();
        case TYPE_ARRAY:
            return static_cast<const array_type*>(data)->empty();
        // Null and unknown types count as empty.
        default:
            return true;
    }
}

ustring PObject::asString() const {
    if (type == TYPE_STRING) {
        return *static_cast<const ustring*>(data);
    }
    // Types other than string and integer give an empty string.
    std::string r;
    if (type == TYPE_INTEGER) {
        AppendUnsigned(r, asUInt32());
    }
    return ustring(r);
}

const PObject::map_type& PObject::asMap() const {
    return type == TYPE_MAP ? *static_cast<const map_type*>(data) : empty_map;
}

const PObject::array_type& PObject::asArray() const {
    return type == TYPE_ARRAY ? *static_cast<const array_type*>(data) : empty_array;
}

const PObject::binary_type& PObject::asBinary() const {
    return type == TYPE_BINARY ? *static_cast<const binary_type*>(data) : empty_binary;
}

PObject::map_type& PObject::asMap() {
    // Replaces any other payload with an empty map and discards the old value: an integer 5
    // becomes {} after this call.
    if (type != TYPE_MAP) {
        reset(TYPE_MAP, new map_type());
    }
    return *static_cast<map_type*>(data);
}

PObject::array_type& PObject::asArray() {
    // Same conversion as asMap: a non-array value is dropped in favour of an empty array.
    if (type != TYPE_ARRAY) {
        reset(TYPE_ARRAY, new array_type());
    }
    return *static_cast<array_type*>(data);
}

PObject::binary_type& PObject::asBinary() {
    if (type != TYPE_BINARY) {
        reset(TYPE_BINARY, new binary_type());
    }
    return *static_cast<binary_type*>(data);
}

// --- indexing --------------------------------------------------------------------------------

PObject& PObject::operator[](const ustring& key) {
    // Converts a non-map into an empty map first, then uses the map's own indexing to reach the
    // member.
    return asMap()[key];
}

const PObject& PObject::operator[](const ustring& key) const {
    // Never inserts: a non-map or a missing key yields the shared empty object.
    if (type != TYPE_MAP) {
        return empty_object;
    }
    const map_type& m = *static_cast<const map_type*>(data);
    auto it = m.find(key);
    return it == m.end() ? empty_object : it->second;
}

const PObject& PObject::operator[](size_t i) const {
    if (type == TYPE_ARRAY) {
        const array_type& a = *static_cast<const array_type*>(data);
        return i < a.size() ? a[i] : empty_object;
    }
    if (type == TYPE_MAP) {
        const map_type& m = *static_cast<const map_type*>(data);
        // For a map, index i is the i-th entry in iteration order, reached by a linear walk: in
        // {"a": 1, "b": 2}, index 1 gives 2.
        return i < m.size() ? std::next(m.begin(), static_cast<ptrdiff_t>(i))->second
                            : empty_object;
    }
    return empty_object;
}

PObject& PObject::operator[](size_t i) {
    if (type == TYPE_ARRAY) {
        array_type& a = *static_cast<array_type*>(data);
        if (i < a.size()) {
            return a[i];
        }
    } else if (type == TYPE_MAP) {
        map_type& m = *static_cast<map_type*>(data);
        if (i < m.size()) {
            return std::next(m.begin(), static_cast<ptrdiff_t>(i))->second;
        }
    }
    // Unlike the const version and key indexing, this never grows the container; an index past the
    // end, or any scalar, throws.
    throw std::out_of_range("out_of_range: PObject::operator[]");
}

bool PObject::hasMember(const ustring& key) const {
    return type == TYPE_MAP && static_cast<const map_type*>(data)->count(key) != 0;
}

// --- text form -------------------------------------------------------------------------------

void PObject::appendText(std::string& out) const {
    switch (type) {
        case TYPE_INTEGER:
            AppendUnsigned(out, asUInt64());
            break;
        case TYPE_STRING:
            out.append(1, '"').append(static_cast<const ustring*>(data)->view()).append(1, '"');
            break;
        case TYPE_BINARY: {
            const binary_type& b = *static_cast<const binary_type*>(data);
            // Binary values print only their reference fields, never any bytes, as in {offset: 0,
            // length: 16, path: "/x"}.
            out.append("{offset: ");
            AppendUnsigned(out, b.offset);
            out.append(", length: ");
            AppendUnsigned(out, b.length);
            out.append(", path: \"").append(b.path.view()).append("\"}");
            break;
        }
        case TYPE_ARRAY: {
            out.append(1, '[');
            const char* sep = "";
            for (const PObject& e : *static_cast<const array_type*>(data)) {
                out.append(sep);
                e.appendText(out);
                sep = ", ";
            }
            out.append(1, ']');
            break;
        }
        case TYPE_MAP: {
            out.append(1, '{');
            const char* sep = "";
            for (const auto& [key, value] : *static_cast<const map_type*>(data)) {
                out.append(sep).append(1, '"').append(key.view()).append("\": ");
                // Masking is by key and applies to the whole value, whatever its type, nested maps
                // included.
                if (IsSecretKey(key)) {
                    out.append("***");
                } else {
                    value.appendText(out);
                }
                sep = ", ";
            }
            out.append(1, '}');
            break;
        }
        default:
            out.append("null");
            break;
    }
}

ustring PObject::toString() const {
    // Built as std::string: ustring keeps its buffer exactly fitted, so many small appends
    // would reallocate each time.
    std::string out;
    appendText(out);
    return ustring(out);
}

bool PObject::operator==(const PObject& other) const {
    // Values of different types are never equal, so the integer 0 differs from the string "0" and
    // from null.
    if (type != other.type) {
        return false;
    }
    switch (type) {
        case TYPE_INTEGER:
            return asUInt64() == other.asUInt64();
        case TYPE_STRING:
            return *static_cast<const ustring*>(data) == *static_cast<const ustring*>(other.data);
        case TYPE_BINARY: {
            const binary_type& a = asBinary();
            const binary_type& b = other.asBinary();
            // Binary values compare by their reference fields only.
            return a.offset == b.offset && a.length == b.length && a.path == b.path;
        }
        case TYPE_ARRAY:
            // Containers compare element by element, recursing into this operator for nested
            // values.
            return asArray() == other.asArray();
        case TYPE_MAP:
            return asMap() == other.asMap();
        default:
            // Two nulls are equal.
            return true;
    }
}
