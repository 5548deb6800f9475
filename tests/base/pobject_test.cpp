/*
 * Specifies PObject through its observable behavior. A PObject is a value of one kind: null,
 * integer, string, binary, array or map. Const access never modifies it and returns the shared
 * empty_* constants when the kind, key or index does not match. Mutable access converts the value
 * to the requested kind and creates entries on the way. Integers read back as 64-bit unsigned and
 * are narrowed by the smaller readers. toString gives a JSON-like text with keys in byte order and
 * secret fields masked. Copies are deep, and assigning from a part of the target must keep that
 * part.
 */
#include "base/pobject.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Gives the toString text as a std::string so it can be compared directly with literals.
std::string Text(const PObject& v) {
    ustring t = v.toString();
    return std::string(t.c_str_utf8(), t.length());
}

// Builds a binary-kind value from its three fields.
PObject Binary(uint64_t offset, uint64_t length, const char* path) {
    PObject::binary_type b;
    b.offset = offset;
    b.length = length;
    b.path = path;
    return PObject(b);
}

// --- const vs mutable access ----------------------------------------------------------------

TEST(PObjectAccess, ConstReadsNeverCreate) {
    PObject req;
    req["a"] = 1u;
    const PObject& c = req;

    // A missing key on a const map yields the shared empty_object itself, so callers can compare
    // by address and must never write through the result.
    const PObject& missing = c["nope"];
    EXPECT_TRUE(missing.isNull());
    EXPECT_EQ(&missing, &PObject::empty_object);
    EXPECT_FALSE(c.hasMember("nope"));
    EXPECT_EQ(c.asMap().size(), 1u);

    // Reading through the wrong kind yields the shared constants.
    EXPECT_EQ(&c["a"]["deeper"], &PObject::empty_object);
    EXPECT_EQ(&c["a"].asMap(), &PObject::empty_map);
    EXPECT_EQ(&c.asArray(), &PObject::empty_array);
    EXPECT_EQ(&c.asBinary(), &PObject::empty_binary);
    EXPECT_EQ(&c[5], &PObject::empty_object);
    EXPECT_TRUE(c["a"].isInteger());  // nothing was changed by the reads
    EXPECT_TRUE(c.isMap());
}

TEST(PObjectAccess, MutableKeyIndexCreatesEntriesOnTheWay) {
    PObject req;
    // Chained mutable indexing turns both the null root and the new "a" entry into maps.
    req["a"]["b"] = 5;
    EXPECT_TRUE(req.isMap());
    EXPECT_TRUE(req["a"].isMap());
    EXPECT_EQ(req["a"]["b"].asUInt64(), 5u);

    PObject v;
    (void)v["touched"];
    EXPECT_TRUE(v.hasMember("touched"));
    EXPECT_TRUE(v["touched"].isNull());
    EXPECT_EQ(Text(v), "{\"touched\": null}");

    // An integer indexed with a key becomes a map with one entry.
    PObject n(uint64_t{7});
    // Converting to a map discards the earlier integer.
    n["k"] = "v";
    EXPECT_TRUE(n.isMap());
    EXPECT_EQ(n.asMap().size(), 1u);
    EXPECT_EQ(Text(n), "{\"k\": \"v\"}");
}

TEST(PObjectAccess, MutableAccessorsChangeTheKind) {
    PObject v("text");
    // Each mutable as* accessor replaces a value of another kind with an empty one of the
    // requested kind, so the string is lost here.
    v.asArray().push_back(PObject(1));
    EXPECT_TRUE(v.isArray());
    EXPECT_EQ(v.asArray().size(), 1u);

    v.asBinary().path = "/tmp/x";
    EXPECT_TRUE(v.isBinary());
    // A fresh binary starts with offset 0.
    EXPECT_EQ(v.asBinary().offset, 0u);

    v.asMap()["k"] = 2;
    EXPECT_TRUE(v.isMap());
    EXPECT_EQ(v.asMap().size(), 1u);
    v.asMap()["j"] = 3;  // same kind: the content stays
    EXPECT_EQ(v.asMap().size(), 2u);
}

TEST(PObjectAccess, PositionalIndex) {
    PObject m;
    m["b"] = 2;
    m["a"] = 1;
    m["C"] = 3;
    const PObject& cm = m;
    // Key order: "C" < "a" < "b".
    EXPECT_EQ(cm[0].asUInt64(), 3u);
    EXPECT_EQ(cm[size_t{2}].asUInt64(), 2u);
    EXPECT_EQ(&cm[3], &PObject::empty_object);
    // A mutable positional index on a map addresses an existing entry in key order; it never
    // creates one.
    m[1] = 10;
    EXPECT_EQ(m["a"].asUInt64(), 10u);

    try {
        (void)m[3];
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        // Out-of-range positional writes throw std::out_of_range with this exact message instead
        // of growing the container. Strings and null throw as well, and null stays null.
        EXPECT_STREQ(e.what(), "out_of_range: PObject::operator[]");
    }
    PObject s("x");
    EXPECT_THROW((void)s[0], std::out_of_range);
    PObject null;
    EXPECT_THROW((void)null[0], std::out_of_range);
    EXPECT_TRUE(null.isNull());

    PObject arr(PObject::array_type{PObject("x"), PObject(2)});
    const PObject& ca = arr;
    EXPECT_EQ(ca[1].asUInt64(), 2u);
    EXPECT_EQ(&ca[2], &PObject::empty_object);
    // A negative index is out of range for const reads.
    EXPECT_EQ(&ca[-1], &PObject::empty_object);
    arr[0] = "y";
    EXPECT_EQ(arr[0].asString(), ustring("y"));
    EXPECT_THROW((void)arr[2], std::out_of_range);
}

// --- integers -------------------------------------------------------------------------------

TEST(PObjectInteger, AssignmentsExtendAndConversionsTruncate) {
    PObject v;
    v = int32_t{-1};
    // A signed 32-bit -1 is sign-extended to 64 bits, so every unsigned reader sees all ones.
    EXPECT_EQ(v.asUInt64(), UINT64_MAX);
    EXPECT_EQ(v.asInteger(), UINT64_MAX);
    EXPECT_EQ(v.asInt64(), -1);
    EXPECT_EQ(v.asInt32(), -1);
    EXPECT_EQ(v.asUInt32(), UINT32_MAX);
    EXPECT_EQ(Text(v), "18446744073709551615");
    // asString uses only the low 32 bits, unlike the text form, which prints all 64.
    EXPECT_EQ(v.asString(), ustring("4294967295"));

    v = uint32_t{0xFFFFFFFFu};
    EXPECT_EQ(v.asUInt64(), 0xFFFFFFFFu);  // zero-extended
    // Booleans are stored as the integers 1 and 0.
    v = true;
    EXPECT_EQ(v.asUInt64(), 1u);
    v = false;
    EXPECT_TRUE(v.isInteger());
    EXPECT_EQ(v.asUInt64(), 0u);

    struct Case {
        uint64_t value;
        uint32_t u32;
        uint16_t u16;
        int16_t i16;
        uint8_t u8;
        int8_t i8;
        const char* as_string;
    };
    // Each narrowing keeps the low bits and reinterprets them. For example, 0x180 keeps 0x80,
    // which reads as 128 unsigned and as -128 in int8, and 256 reads as 0 in 8 bits.
    const std::vector<Case> cases = {
        {256, 256, 256, 256, 0, 0, "256"},
        {(uint64_t{1} << 32) + 5, 5, 5, 5, 5, 5, "5"},
        {0xFFFF, 0xFFFF, 0xFFFF, -1, 0xFF, -1, "65535"},
        {0x180, 0x180, 0x180, 0x180, 0x80, -128, "384"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        PObject p(c.value);
        EXPECT_EQ(p.asUInt32(), c.u32);
        EXPECT_EQ(p.asUInt16(), c.u16);
        EXPECT_EQ(p.asInt16(), c.i16);
        EXPECT_EQ(p.asUInt8(), c.u8);
        EXPECT_EQ(p.asInt8(), c.i8);
        EXPECT_EQ(p.asString(), ustring(c.as_string));
    }
}

TEST(PObjectInteger, OtherKindsReadAsZero) {
    // Null, a numeric-looking string, a binary and an array all read as zero; strings are not
    // parsed.
    const std::vector<PObject> values = {PObject(), PObject("123"), Binary(1, 2, "/p"),
                                         PObject(PObject::array_type{PObject(1)})};
    for (const PObject& v : values) {
        SCOPED_TRACE(Text(v));
        EXPECT_EQ(v.asInteger(), 0u);
        EXPECT_EQ(v.asInt32(), 0);
        EXPECT_EQ(v.asUInt8(), 0u);
    }
}

// --- truth and emptiness --------------------------------------------------------------------

TEST(PObjectTruth, AsBoolAndIsEmptyByKind) {
    PObject empty_map;
    (void)empty_map.asMap();
    PObject full_map;
    full_map["k"] = 0;
    struct Case {
        const char* name;
        PObject value;
        bool as_bool;
        bool is_empty;
    };
    // asBool is true only for a nonzero integer, a non-empty string or container, or a binary with
    // a path. isEmpty is false for every integer, even 0, and a binary's emptiness depends only on
    // its path.
    const std::vector<Case> cases = {
        {"null", PObject(), false, true},
        {"integer 0", PObject(0), false, false},
        {"integer 2", PObject(2), true, false},
        {"string empty", PObject(""), false, true},
        {"string 0", PObject("0"), true, false},
        {"map empty", empty_map, false, true},
        {"map one entry", full_map, true, false},
        {"array empty", PObject(PObject::array_type{}), false, true},
        {"array one null", PObject(PObject::array_type{PObject()}), true, false},
        {"binary no path", Binary(10, 20, ""), false, true},
        {"binary path", Binary(0, 0, "/f"), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.value.asBool(), c.as_bool);
        EXPECT_EQ(c.value.isEmpty(), c.is_empty);
    }
}

TEST(PObjectTruth, KindTests) {
    struct Case {
        PObject value;
        int type;
        bool container;
        bool primitive;
    };
    // A binary counts as primitive, not as a container, even though it has several fields.
    const std::vector<Case> cases = {
        {PObject(), PObject::TYPE_NULL, false, false},
        {PObject(PObject::array_type{}), PObject::TYPE_ARRAY, true, false},
        {PObject(PObject::map_type{}), PObject::TYPE_MAP, true, false},
        {PObject(1), PObject::TYPE_INTEGER, false, true},
        {PObject("s"), PObject::TYPE_STRING, false, true},
        {Binary(0, 0, ""), PObject::TYPE_BINARY, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const PObject& v = c.value;
        EXPECT_EQ(v.getType(), c.type);
        EXPECT_EQ(v.isNull(), c.type == PObject::TYPE_NULL);
        EXPECT_EQ(v.isArray(), c.type == PObject::TYPE_ARRAY);
        EXPECT_EQ(v.isMap(), c.type == PObject::TYPE_MAP);
        EXPECT_EQ(v.isInteger(), c.type == PObject::TYPE_INTEGER);
        EXPECT_EQ(v.isString(), c.type == PObject::TYPE_STRING);
        EXPECT_EQ(v.isBinary(), c.type == PObject::TYPE_BINARY);
        EXPECT_EQ(v.isContainer(), c.container);
        EXPECT_EQ(v.isPrimitive(), c.primitive);
    }
}

// --- ownership ------------------------------------------------------------------------------

TEST(PObjectCopy, CopiesAreDeepAndIndependent) {
    PObject src;
    src["list"].asArray().push_back(PObject("x"));
    src["nested"]["n"] = 1;
    src["file"] = Binary(1, 2, "/a");

    // The copy constructor, assignment and copy() each produce an independent deep copy, so
    // changing any of them leaves src intact.
    PObject copy(src);
    copy["list"].asArray().push_back(PObject("y"));
    copy["nested"]["n"] = 2;
    copy["file"].asBinary().path = "/b";
    PObject assigned;
    assigned = src;
    assigned["new"] = 1;
    PObject copied;
    copied.copy(src);

    EXPECT_EQ(Text(src),
              "{\"file\": {offset: 1, length: 2, path: \"/a\"}, \"list\": [\"x\"], "
              "\"nested\": {\"n\": 1}}");
    // Comparison is by content, so the untouched copy equals src.
    EXPECT_EQ(copied, src);
    EXPECT_NE(copy, src);
    EXPECT_NE(assigned, src);
    EXPECT_EQ(copy["list"].asArray().size(), 2u);
}

TEST(PObjectCopy, AssigningAPartOfItselfKeepsThePart) {
    PObject v;
    v["inner"]["k"] = "kept";
    // The right side is a reference into v itself, so the inner value must survive while v's old
    // content is discarded.
    v = v["inner"];
    EXPECT_EQ(Text(v), "{\"k\": \"kept\"}");

    PObject w;
    w["inner"]["k"] = "moved";
    // The same must hold when moving from a part of the target.
    w = std::move(w["inner"]);
    EXPECT_EQ(Text(w), "{\"k\": \"moved\"}");
}

TEST(PObjectCopy, SwapMoveAndClear) {
    PObject a("text");
    PObject b(PObject::array_type{PObject(1), PObject(2)});
    // swap exchanges both kind and content.
    swap(a, b);
    EXPECT_TRUE(a.isArray());
    EXPECT_EQ(b.asString(), ustring("text"));

    PObject c(std::move(a));
    EXPECT_TRUE(a.isNull());  // NOLINT(bugprone-use-after-move): documented state
    EXPECT_EQ(c.asArray().size(), 2u);

    // clear returns the value to null, which prints as null.
    c.clear();
    EXPECT_TRUE(c.isNull());
    EXPECT_EQ(Text(c), "null");
}

// --- text form ------------------------------------------------------------------------------

TEST(PObjectText, FormatsEveryKind) {
    PObject m;
    m["a"] = 1;
    m["b"].asArray().push_back(PObject("x"));
    struct Case {
        const char* name;
        PObject value;
        const char* text;
    };
    // Strings are quoted but not escaped, so inner quotes and newlines appear raw. A binary prints
    // its field names unquoted.
    const std::vector<Case> cases = {
        {"null", PObject(), "null"},
        {"integer", PObject(uint64_t{1} << 40), "1099511627776"},
        {"string unescaped", PObject("say \"hi\"\n"), "\"say \"hi\"\n\""},
        {"empty array", PObject(PObject::array_type{}), "[]"},
        {"array", PObject(PObject::array_type{PObject(1), PObject()}), "[1, null]"},
        {"empty map", PObject(PObject::map_type{}), "{}"},
        {"map", m, "{\"a\": 1, \"b\": [\"x\"]}"},
        {"binary", Binary(5, 10, "/tmp/f"), "{offset: 5, length: 10, path: \"/tmp/f\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Text(c.value), c.text);
    }
}

TEST(PObjectText, KeysInByteOrder) {
    PObject m;
    m["a"] = 1;
    // Keys sort by raw bytes, so upper case comes before lower case and multi-byte UTF-8 keys sort
    // after ASCII.
    m["\xC3\xA9"] = 3;
    m["B"] = 2;
    EXPECT_EQ(Text(m), "{\"B\": 2, \"a\": 1, \"\xC3\xA9\": 3}");
}

TEST(PObjectText, SecretsAreMaskedAtAnyDepth) {
    PObject req;
    req["action"] = "link_connection";
    req["password"] = "hunter2";
    req["session"] = "0123abcd";
    req["proxy"]["proxy_password"] = "s3cret";
    req["proxy"]["proxy_user"] = "bob";
    req["list"].asArray().push_back(PObject());
    // Masking goes by key name at any depth, including inside array elements, and applies to
    // values of any kind, integers included; proxy_user is not masked.
    req["list"][0]["session"] = uint64_t{42};

    const std::string text = Text(req);
    // Masked values print as a bare *** with no quotes.
    EXPECT_EQ(text,
              "{\"action\": \"link_connection\", \"list\": [{\"session\": ***}], "
              "\"password\": ***, \"proxy\": {\"proxy_password\": ***, \"proxy_user\": \"bob\"}, "
              "\"session\": ***}");
    // None of the secret values may appear anywhere in the text.
    for (const char* secret : {"hunter2", "0123abcd", "s3cret", "42"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
    // Only the text form is masked; the values themselves are untouched.
    EXPECT_EQ(req["password"].asString(), ustring("hunter2"));
}

}  // namespace
