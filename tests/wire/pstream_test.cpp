// Object stream: exact bytes on the wire, the merge rules of receiving, binaries to and from
// files, progress, and a decoder that refuses hostile input.
#include "wire/pstream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>
#include <future>
#include <sstream>
#include <string>

#include "base/logger.h"
#include "wire/channel.h"
#include "wire_test_util.h"

using namespace wire_test;

namespace {

// Parses hex bytes separated by whitespace, such as "01 02 FF"; an empty string gives no bytes.
// stoul throws on a token that is not hex.
Bytes Hex(const std::string& text) {
    Bytes out;
    std::istringstream in(text);
    std::string byte;
    while (in >> byte) {
        out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
    }
    return out;
}

Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Sends `value` on a real loopback connection and returns the bytes the peer received.
Bytes Encode(const PObject& value, int* rc = nullptr) {
    SocketPair sp;
    Channel ch;
    EXPECT_EQ(ch.Open(sp.release_a(), true), 0);
    int peer = sp.b;
    // The reader runs on its own thread, so a value larger than the socket buffer cannot block
    // Send.
    auto reader = std::async(std::launch::async, [peer] { return ReadToEof(peer); });
    PStream stream;
    int r = stream.Send(ch, value);
    if (rc != nullptr) {
        *rc = r;
    }
    // Closing the channel gives the reader end of file; without it, ReadToEof would not return.
    ch.Close();
    return reader.get();
}

// Feeds `bytes` to a channel (then closes the writing side) and receives one value into
// `value`, which keeps whatever it held before.
int Decode(const Bytes& bytes, PObject& value, PStream* stream = nullptr) {
    SocketPair sp;
    int peer = sp.b;
    // The writer runs concurrently so that long inputs can be fed while Recv reads. Shutting down
    // the write side turns a cut input into end of file, which Recv reports instead of waiting.
    auto writer = std::async(std::launch::async, [peer, &bytes] {
        WriteAll(peer, bytes);
        ::shutdown(peer, SHUT_WR);
    });
    Channel ch;
    EXPECT_EQ(ch.Open(sp.release_a(), true), 0);
    // With a 2-second limit, a decoder waiting for bytes that never come fails instead of hanging.
    ch.SetTimeout(2);
    PStream local;
    // A stream passed in by the caller lets a test set a budget, a receive location or a sink, and
    // read the stream's state after the call.
    int rc = (stream ? *stream : local).Recv(ch, value);
    // Joining the writer here keeps bytes, which the writer captured by reference, alive until the
    // writer is done.
    writer.get();
    return rc;
}

// asMap makes the result a map even when there are no entries.
PObject Map(std::initializer_list<std::pair<const char*, PObject>> entries) {
    PObject m;
    m.asMap();
    for (const auto& [k, v] : entries) {
        m[k] = v;
    }
    return m;
}

}  // namespace

struct EncodingCase {
    const char* name;
    PObject value;
    const char* hex;
};

TEST(PStreamEncoding, ExactBytesAndRoundTrip) {
    PObject empty_map;
    empty_map.asMap();
    PObject empty_array;
    empty_array.asArray();
    PObject nested = Map({{"a", PObject(uint64_t(300))}});
    // The cases show the layout. Each value has a one-byte tag. Integers add a width byte and then
    // the value big-endian in the fewest of 1, 2, 4 or 8 bytes: 256 takes two, 65536 takes four
    // and 2^32 takes eight. Strings carry a two-byte big-endian length. Maps and arrays run up to
    // an end byte, and each map entry is a string key followed by its value.
    const EncodingCase cases[] = {
        {"null", PObject(), "00 00"},
        {"zero", PObject(uint64_t(0)), "01 01 00"},
        {"255", PObject(uint64_t(255)), "01 01 FF"},
        {"256", PObject(uint64_t(256)), "01 02 01 00"},
        {"65535", PObject(uint64_t(65535)), "01 02 FF FF"},
        {"65536", PObject(uint64_t(65536)), "01 04 00 01 00 00"},
        {"2^32-1", PObject(uint64_t(0xFFFFFFFFull)), "01 04 FF FF FF FF"},
        {"2^32", PObject(uint64_t(0x100000000ull)), "01 08 00 00 00 01 00 00 00 00"},
        {"max", PObject(~uint64_t(0)), "01 08 FF FF FF FF FF FF FF FF"},
        {"empty string", PObject(""), "10 00 00"},
        {"string", PObject("h\xC3\xA9"), "10 00 03 68 C3 A9"},
        {"empty map", empty_map, "42 40"},
        {"empty array", empty_array, "41 40"},
        {"map a=300", nested, "42 10 00 01 61 01 02 01 2C 40"},
    };
    for (const EncodingCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case is checked in both directions: first the encoder's exact bytes, then decoding
        // those bytes back to an equal value.
        EXPECT_EQ(Encode(c.value), Hex(c.hex));
        PObject back;
        ASSERT_EQ(Decode(Hex(c.hex), back), PStream::ERR_OK);
        EXPECT_TRUE(back == c.value) << back.toString().c_str_utf8();
    }
}

TEST(PStreamEncoding, UnderscoreKeysTravelFirstWithoutTheUnderscore) {
    PObject request = Map({{"path", PObject("p")}, {"_action", PObject("x")}});
    // The expected bytes put the renamed "_action" entry ahead of the "path" entry. Decoding gives
    // back two keys, with no underscore.
    Bytes wire = Encode(request);
    EXPECT_EQ(wire, Hex("42 10 00 06 61 63 74 69 6F 6E 10 00 01 78"
                        " 10 00 04 70 61 74 68 10 00 01 70 40"));
    PObject back;
    ASSERT_EQ(Decode(wire, back), PStream::ERR_OK);
    ASSERT_EQ(back.asMap().size(), 2u);
    EXPECT_EQ(back["action"].asString(), "x");
    EXPECT_EQ(back["path"].asString(), "p");
    EXPECT_FALSE(back.hasMember("_action"));
}

// Lengths travel in two bytes, so 65535 is the longest string; it takes 3 + 65535 bytes on the
// wire, the tag and length first. One byte more is refused with ERR_INPUT before anything is
// written.
TEST(PStreamEncoding, StringsOf65536BytesAreRefused) {
    std::string ok(65535, 'x');
    std::string too_long(65536, 'x');
    int rc = 1;
    Bytes wire = Encode(PObject(ustring(ok)), &rc);
    EXPECT_EQ(rc, PStream::ERR_OK);
    EXPECT_EQ(wire.size(), 3u + 65535u);
    wire = Encode(PObject(ustring(too_long)), &rc);
    EXPECT_EQ(rc, PStream::ERR_INPUT);
    EXPECT_TRUE(wire.empty());  // nothing that would desynchronise the peer
}

// The width byte may be 0 to 8. A width of 0 gives the value 0, and the bytes are read big-endian,
// so 01 02 03 gives 0x010203. A width of 9 is refused even when the value would fit.
TEST(PStreamDecoding, IntegerWidthsZeroToEightAcceptedAboveRefused) {
    struct Case {
        const char* hex;
        int rc;
        uint64_t value;
    };
    const Case cases[] = {
        {"01 00", PStream::ERR_OK, 0},
        {"01 03 01 02 03", PStream::ERR_OK, 0x010203},
        {"01 08 01 02 03 04 05 06 07 08", PStream::ERR_OK, 0x0102030405060708ull},
        {"01 09 00 00 00 00 00 00 00 00 01", PStream::ERR_STREAM, 0},
        {"01 FF", PStream::ERR_STREAM, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        PObject v;
        EXPECT_EQ(Decode(Hex(c.hex), v), c.rc);
        if (c.rc == PStream::ERR_OK) {
            EXPECT_TRUE(v.isInteger());
            EXPECT_EQ(v.asUInt64(), c.value);
        }
    }
}

// A null with a length, an unknown tag, a stray end byte and a non-string key give ERR_STREAM.
// Input that ends early gives ERR_IO. The binary case expects ERR_SYS.
TEST(PStreamDecoding, MalformedInputFailsCleanly) {
    struct Case {
        const char* name;
        const char* hex;
        int rc;
    };
    const Case cases[] = {
        {"null with length", "00 01", PStream::ERR_STREAM},
        {"unknown tag", "07 00", PStream::ERR_STREAM},
        {"stray end tag", "40", PStream::ERR_STREAM},
        {"map key not a string", "42 01 01 05 01 01 05 40", PStream::ERR_STREAM},
        {"truncated map", "42 10 00 01 61 01 02 01", PStream::ERR_IO},
        {"truncated string", "10 00 05 61 62", PStream::ERR_IO},
        {"binary longer than the stream", "30 00 00 00 00 00 00 00 10 61", PStream::ERR_SYS},
        {"empty stream", "", PStream::ERR_IO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PObject v;
        EXPECT_EQ(Decode(Hex(c.hex), v), c.rc);
    }
}

TEST(PStreamDecoding, NestingIsBounded) {
    // Builds depth nested containers followed by depth end bytes. For maps, every level except the
    // innermost also carries a one-character key, since each inner map must be the value of a key.
    auto nested = [](size_t depth, uint8_t tag) {
        Bytes b(depth, tag);
        if (tag == PStream::TAG_MAP) {
            // map { "k": map { "k": ... } }: each level is the tag plus a key
            b.clear();
            for (size_t i = 0; i < depth; ++i) {
                Bytes level = Hex(i + 1 < depth ? "42 10 00 01 6B" : "42");
                b.insert(b.end(), level.begin(), level.end());
            }
        }
        b.insert(b.end(), depth, PStream::TAG_END);
        return b;
    };
    for (uint8_t tag : {PStream::TAG_ARRAY, PStream::TAG_MAP}) {
        SCOPED_TRACE(static_cast<int>(tag));
        PObject ok;
        // MAX_DEPTH levels are accepted and one more level is refused with ERR_STREAM, for arrays
        // and for maps.
        EXPECT_EQ(Decode(nested(PStream::MAX_DEPTH, tag), ok), PStream::ERR_OK);
        PObject too_deep;
        EXPECT_EQ(Decode(nested(PStream::MAX_DEPTH + 1, tag), too_deep), PStream::ERR_STREAM);
    }
    // A hostile peer nesting far deeper than any stack could follow.
    PObject hostile;
    // There are 200000 opening tags and no end byte. The expected result is ERR_STREAM from the
    // depth limit, not the ERR_IO that running out of input would give.
    EXPECT_EQ(Decode(Bytes(200000, PStream::TAG_ARRAY), hostile), PStream::ERR_STREAM);
}

TEST(PStreamDecoding, StringIsCutAtZeroByte) {
    PObject v;
    PStream stream;
    // All five declared bytes are consumed, but the value keeps only what comes before the first
    // zero byte. NulCutStrings records the key path of each cut string, which is empty for a
    // string at the top level.
    ASSERT_EQ(Decode(Hex("10 00 05 61 62 00 63 64"), v, &stream), PStream::ERR_OK);
    EXPECT_EQ(v.asString(), "ab");
    EXPECT_EQ(stream.NulCutStrings(), std::vector<std::string>{""});
    // The cut is named by its key path, so a caller can refuse it where it matters.
    PObject m;
    ASSERT_EQ(Decode(Hex("42 10 00 01 61 42 10 00 01 62 10 00 03 78 00 79 40"
                         " 10 00 01 63 10 00 01 7A 40"),
                     m, &stream),
              PStream::ERR_OK);
    EXPECT_EQ(m["a"]["b"].asString(), "x");
    // The key path joins the nested map keys with dots: the cut string sits under "a" and then
    // "b".
    EXPECT_EQ(stream.NulCutStrings(), std::vector<std::string>{"a.b"});
    ASSERT_EQ(Decode(Hex("10 00 01 61"), v, &stream), PStream::ERR_OK);
    EXPECT_TRUE(stream.NulCutStrings().empty()) << "each message starts afresh";
}

// Each message is held to a budget of elements and of bytes outside binaries. The default one
// refuses what a hostile peer (a server answering the daemon) could use to fill memory: here an
// array of a million and one empty values, 2 MB on the wire.
TEST(PStreamDecoding, MessagesOverTheirBudgetAreRefused) {
    // Builds an array of n nulls, each two bytes. The array counts as an element itself, which is
    // why DEFAULT_MAX_ELEMENTS nulls go over the budget and one fewer does not.
    auto nulls = [](size_t n) {
        Bytes b{PStream::TAG_ARRAY};
        for (size_t i = 0; i < n; ++i) {
            b.push_back(0x00);
            b.push_back(0x00);
        }
        b.push_back(PStream::TAG_END);
        return b;
    };
    // Elements counted are containers, map keys and values. An array with two nulls makes 3, and a
    // map with one key and its value also makes 3. For bytes, a five-character string with its tag
    // and length takes 8, and a sixth character goes over.
    struct Case {
        const char* name;
        uint64_t elements, bytes;  // 0: the default budget
        Bytes message;
        int rc;
    } cases[] = {
        {"hostile reply, default budget", 0, 0, nulls(PStream::DEFAULT_MAX_ELEMENTS),
         PStream::ERR_STREAM},
        {"large but within the default", 0, 0, nulls(PStream::DEFAULT_MAX_ELEMENTS - 1),
         PStream::ERR_OK},
        {"elements at the limit", 3, 1000, Hex("41 00 00 00 00 40"), PStream::ERR_OK},
        {"one element more", 3, 1000, Hex("41 00 00 00 00 00 00 40"), PStream::ERR_STREAM},
        {"map keys count", 3, 1000, Hex("42 10 00 01 61 00 00 40"), PStream::ERR_OK},
        {"map keys count, one more", 4, 1000, Hex("42 10 00 01 61 00 00 10 00 01 62 00 00 40"),
         PStream::ERR_STREAM},
        {"bytes at the limit", 100, 8, Hex("10 00 05 61 62 63 64 65"), PStream::ERR_OK},
        {"a string past the bytes", 100, 8, Hex("10 00 06 61 62 63 64 65 66"), PStream::ERR_STREAM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PStream stream;
        if (c.elements > 0) {
            stream.SetBudget(c.elements, c.bytes);
        }
        PObject v;
        EXPECT_EQ(Decode(c.message, v, &stream), c.rc);
        if (c.rc != PStream::ERR_OK) {
            // A refused message may leave a partial array in v, but never more entries than the
            // budget.
            EXPECT_LE(v.asArray().size(), c.elements ? c.elements : PStream::DEFAULT_MAX_ELEMENTS)
                << "nothing is stored past the budget";
        }
    }
}

TEST(PStreamDecoding, ReceivingMergesIntoTheTarget) {
    // map into map: existing keys stay, arriving keys are added or replaced
    PObject target = Map({{"x", PObject(uint64_t(1))}, {"y", PObject(uint64_t(7))}});
    ASSERT_EQ(Decode(Encode(Map({{"y", PObject(uint64_t(2))}, {"z", PObject("s")}})), target),
              PStream::ERR_OK);
    EXPECT_EQ(target,
              Map({{"x", PObject(uint64_t(1))}, {"y", PObject(uint64_t(2))}, {"z", PObject("s")}}));

    // array into array: appended after the existing elements
    PObject arr;
    arr.asArray() = {PObject(uint64_t(1)), PObject(uint64_t(2))};
    PObject incoming;
    incoming.asArray() = {PObject(uint64_t(3))};
    ASSERT_EQ(Decode(Encode(incoming), arr), PStream::ERR_OK);
    ASSERT_EQ(arr.asArray().size(), 3u);
    EXPECT_EQ(arr[size_t(2)].asUInt64(), 3u);

    // another kind is replaced; a null clears
    PObject other(uint64_t(5));
    ASSERT_EQ(Decode(Encode(Map({{"k", PObject("v")}})), other), PStream::ERR_OK);
    EXPECT_TRUE(other.isMap());
    // "00 00" is the encoded null; it turns the map back into a null.
    ASSERT_EQ(Decode(Hex("00 00"), other), PStream::ERR_OK);
    EXPECT_TRUE(other.isNull());
}

// A failed receive also merges what it decoded: the entry completed before the cut stays in v,
// even though the call returns ERR_IO.
TEST(PStreamDecoding, PartialValueKeepsWhatWasDecoded) {
    PObject v;
    Bytes wire = Encode(Map({{"a", PObject(uint64_t(1))}, {"b", PObject("two")}}));
    wire.resize(wire.size() - 4);  // cut inside "two"
    EXPECT_EQ(Decode(wire, v), PStream::ERR_IO);
    EXPECT_EQ(v["a"].asUInt64(), 1u);
}

class PStreamBinary : public ::testing::Test {
  protected:
    // A binary names a slice of a file by path, offset and length. Sending reads that slice;
    // receiving into a binary decides where the arriving body is written.
    PObject Binary(const std::string& path, uint64_t offset, uint64_t length) {
        PObject::binary_type b;
        b.path = ustring(path);
        b.offset = offset;
        b.length = length;
        return PObject(b);
    }
    TempDir dir;
};

// A binary on the wire is its tag, an eight-byte big-endian length, then the raw bytes. Offset 2
// and length 5 of "0123456789" send "23456".
TEST_F(PStreamBinary, SendStreamsTheSliceOfTheFile) {
    std::string src = dir.File("src");
    WriteFile(src, "0123456789");
    int rc = 1;
    Bytes wire = Encode(Binary(src, 2, 5), &rc);
    EXPECT_EQ(rc, PStream::ERR_OK);
    EXPECT_EQ(wire, Hex("30 00 00 00 00 00 00 00 05 32 33 34 35 36"));
}

// The header announcing 10 bytes has already gone out when the file runs short. Only its three
// bytes follow, and Send returns ERR_STREAM.
TEST_F(PStreamBinary, ShortSourceFileGivesStreamErrorAfterItsBytes) {
    std::string src = dir.File("short");
    WriteFile(src, "abc");
    int rc = 0;
    Bytes wire = Encode(Binary(src, 0, 10), &rc);
    EXPECT_EQ(rc, PStream::ERR_STREAM);
    EXPECT_EQ(wire, Hex("30 00 00 00 00 00 00 00 0A 61 62 63"));
}

// A source file that cannot be opened gives ERR_SYS, not a stream error.
TEST_F(PStreamBinary, MissingSourceFileIsASystemError) {
    int rc = 0;
    Encode(Binary(dir.File("absent"), 0, 1), &rc);
    EXPECT_EQ(rc, PStream::ERR_SYS);
}

// The body is written at the prepared offset, and the file ends right after it; the prepared
// length has no effect on the result. For example, offset 2 into "abcdef" with body "XY" gives
// "abXY", and offset 3 past "ab" leaves a zero byte in the gap.
TEST_F(PStreamBinary, ReceiveIntoPreparedFileByOffset) {
    struct Case {
        const char* name;
        uint64_t offset;
        uint64_t length;
        std::string before;
        std::string body;
        std::string after;
    };
    const Case cases[] = {
        {"offset 0 replaces", 0, 6, "old content", "new", "new"},
        {"offset = length appends", 6, 6, "abcdef", "XYZ", "abcdefXYZ"},
        {"offset below size cuts", 2, 6, "abcdef", "XY", "abXY"},
        {"offset above size extends", 3, 0, "ab", "Z", std::string("ab\0Z", 4)},
        {"zero length truncates", 0, 4, "abcd", "", ""},
        {"missing file is created", 0, 0, "", "new", "new"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string target = dir.File("target");
        // The target is removed first, so each case starts without it unless before writes one;
        // the last case depends on the file being absent.
        std::remove(target.c_str());
        if (!c.before.empty()) {
            WriteFile(target, c.before);
        }
        std::string src = dir.File("body");
        WriteFile(src, c.body);
        PObject value = Binary(target, c.offset, c.length);
        ASSERT_EQ(Decode(Encode(Binary(src, 0, c.body.size())), value), PStream::ERR_OK);
        EXPECT_EQ(ReadFile(target), c.after);
        // Afterwards offset and length both equal the file's new size; in the cut case that is 2 +
        // 2 = 4.
        EXPECT_EQ(value.asBinary().offset, c.after.size());
        EXPECT_EQ(value.asBinary().length, c.after.size());
        EXPECT_EQ(std::string(value.asBinary().path.c_str_utf8()), target);
    }
}

TEST_F(PStreamBinary, UnpreparedBinaryLandsInTheReceiveDirectory) {
    std::string src = dir.File("src");
    // Three chunks plus 17 bytes, so the body crosses several CHUNK_SIZE boundaries and ends in a
    // partial chunk.
    std::string body(3 * PStream::CHUNK_SIZE + 17, 'q');  // several chunks
    // A repeating alphabet, so bytes stored at the wrong offset change the content.
    for (size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<char>('a' + i % 26);
    }
    WriteFile(src, body);
    PObject msg = Map({{"data", Binary(src, 0, body.size())}});
    std::string inbox = dir.File("inbox");
    ASSERT_EQ(mkdir(inbox.c_str(), 0700), 0);

    PStream stream;
    // The target holds no prepared binary, so the body goes to a new file that the stream creates
    // in this directory.
    stream.SetDefaultRecvLocation(ustring(inbox));
    PObject received;
    ASSERT_EQ(Decode(Encode(msg), received, &stream), PStream::ERR_OK);
    const PObject::binary_type& b = received["data"].asBinary();
    // rfind with position 0 checks that the path starts with the inbox directory followed by a
    // slash.
    EXPECT_EQ(std::string(b.path.c_str_utf8()).rfind(inbox + "/", 0), 0u);
    EXPECT_EQ(b.length, body.size());
    EXPECT_EQ(ReadFile(b.path.c_str_utf8()), body);
}

// Records what a body sink is shown, and checks that a piece it was handed stays unchanged
// until the next call, which is what lets a sink digest a piece on another thread.
class RecordingSink : public BodySink {
  public:
    // Returning false declines the body. The declined case checks that no BodyData or BodyEnd call
    // follows.
    bool BodyBegin(const ustring& key_path, const ustring& path, uint64_t offset,
                   uint64_t length) override {
        begins.push_back(std::string(key_path.c_str_utf8()) + " " + path.c_str_utf8() + " " +
                         std::to_string(offset) + " " + std::to_string(length));
        return watch;
    }
    // Before taking a new piece, the sink checks that the previous piece still holds the bytes it
    // had when it was handed over.
    void BodyData(const uint8_t* data, size_t n) override {
        CheckLastPiece();
        bytes.append(reinterpret_cast<const char*>(data), n);
        last = data;
        last_copy.assign(reinterpret_cast<const char*>(data), n);
    }
    void BodyEnd(bool complete) override {
        CheckLastPiece();
        ends.push_back(complete);
    }
    // Counts a change when the last piece's memory no longer matches the copy taken on arrival,
    // then forgets that piece, so each piece is checked only once.
    void CheckLastPiece() {
        if (last != nullptr && std::string(reinterpret_cast<const char*>(last),
                                           last_copy.size()) != last_copy)
            ++changed_early;
        last = nullptr;
    }
    // The value BodyBegin returns; each case sets it.
    bool watch = true;
    std::vector<std::string> begins;
    std::string bytes;
    std::vector<bool> ends;
    int changed_early = 0;

  private:
    const uint8_t* last = nullptr;
    std::string last_copy;
};

TEST_F(PStreamBinary, BodySinkSeesTheBodyAsItIsStored) {
    std::string src = dir.File("src");
    // Enough chunks for the sink to be handed several groups of them, the last one short.
    std::string body(30 * PStream::CHUNK_SIZE + 17, 0);
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>(i * 7 + i / 4096);
    WriteFile(src, body);
    const Bytes wire = Encode(Map({{"file", Map({{"data", Binary(src, 0, body.size())}})}}));
    std::string inbox = dir.File("inbox");
    ASSERT_EQ(mkdir(inbox.c_str(), 0700), 0);
    struct Case {
        const char* name;
        bool watch;
        size_t cut;  // bytes left off the end of the message
        bool complete;
    } cases[] = {{"watched, whole", true, 0, true},
                 {"declined", false, 0, false},
                 {"watched, cut in the body", true, 1000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink sink;
        sink.watch = c.watch;
        PStream stream;
        stream.SetDefaultRecvLocation(ustring(inbox));
        stream.SetBodySink(&sink);
        PObject received;
        // Cutting 1000 bytes removes the end of the body and the closing end bytes, so Recv fails
        // after part of the body has been stored.
        Bytes sent(wire.begin(), wire.end() - static_cast<long>(c.cut));
        int rc = Decode(sent, received, &stream);
        EXPECT_EQ(rc == PStream::ERR_OK, c.cut == 0);
        const PObject::binary_type& b = received["file"]["data"].asBinary();
        ASSERT_EQ(sink.begins.size(), 1u);
        // For the value at ["file"]["data"], the key path is reported as "file.file.data", as in
        // the status test. BodyBegin is given offset 0 and the full declared length even when the
        // body is later cut.
        EXPECT_EQ(sink.begins[0], "file.file.data " + std::string(b.path.c_str_utf8()) + " 0 " +
                                      std::to_string(body.size()));
        if (!c.watch) {
            EXPECT_TRUE(sink.bytes.empty());
            EXPECT_TRUE(sink.ends.empty());
            continue;
        }
        // What the sink saw was stored, in order: all of the body, or (cut) a part of what the
        // file holds.
        const std::string stored = ReadFile(b.path.c_str_utf8());
        // When the body is cut, the sink may have seen less than the file holds, but what it saw
        // must match the start of the file.
        EXPECT_TRUE(c.complete ? sink.bytes == stored
                               : stored.compare(0, sink.bytes.size(), sink.bytes) == 0);
        EXPECT_TRUE(sink.bytes == body.substr(0, sink.bytes.size()));
        EXPECT_FALSE(sink.bytes.empty());
        // BodyEnd is called once, with complete false when the message was cut.
        EXPECT_EQ(sink.ends, std::vector<bool>{c.complete});
        EXPECT_EQ(sink.changed_early, 0);
    }
}

// An unprepared binary with no receive location set gives ERR_SYS, and the value's path stays
// empty, so no file is named.
TEST_F(PStreamBinary, UnpreparedBinaryWithoutReceiveDirectoryIsRefused) {
    std::string src = dir.File("src");
    WriteFile(src, "abc");
    PObject received;
    EXPECT_EQ(Decode(Encode(Map({{"data", Binary(src, 0, 3)}})), received), PStream::ERR_SYS);
    EXPECT_TRUE(received["data"].asBinary().path.empty());
}

TEST_F(PStreamBinary, StatusNamesTheKeyPathAndProgressDuringTransfer) {
    // request["file"]["data"] with a 200000-byte body of which 100000 bytes have arrived:
    // the first 81920-byte chunk is on disk, the second is waited for.
    Bytes head =
        Hex("42 10 00 04 66 69 6C 65 42 10 00 04 64 61 74 61"
            " 30 00 00 00 00 00 03 0D 40");
    SocketPair sp;
    Channel ch;
    ASSERT_EQ(ch.Open(sp.release_a(), true), 0);
    ch.SetTimeout(5);
    PStream stream;
    stream.SetDefaultRecvLocation(ustring(dir.path()));
    PObject received;
    // Recv runs on its own thread, so the test can read the progress while Recv waits for the
    // second half of the body.
    auto receiver = std::async(std::launch::async, [&] { return stream.Recv(ch, received); });
    ASSERT_TRUE(WriteAll(sp.b, Concat(head, Bytes(100000, 'x'))));

    ustring item;
    uint64_t sent = 0, size = 0;
    EXPECT_TRUE(WaitUntil(
        [&] {
            // GetStatus reports the key path being received, the bytes stored so far and the
            // declared size. Stored bytes grow in whole chunks, so the loop stops once exactly one
            // chunk is on disk.
            stream.GetStatus(item, sent, size);
            return sent == PStream::CHUNK_SIZE;
        },
        std::chrono::seconds(5)));
    EXPECT_EQ(item, "file.file.data");
    EXPECT_EQ(size, 200000u);

    // The remaining 100000 bytes, then the end bytes for the inner and outer maps.
    ASSERT_TRUE(WriteAll(sp.b, Concat(Bytes(100000, 'y'), Hex("40 40"))));
    EXPECT_EQ(receiver.get(), PStream::ERR_OK);
    stream.GetStatus(item, sent, size);
    // Once the message is complete, the status goes back to an empty item and zero counts.
    EXPECT_TRUE(item.empty());
    EXPECT_EQ(sent, 0u);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(received["file"]["data"].asBinary().length, 200000u);
}

// With the stream's debug lines on, every element is logged; the values under "session",
// "password" and "proxy_password" (at any depth) must still not reach the log in the clear.
TEST(PStreamLogging, DebugLinesMaskSecretValues) {
    TempDir logs;
    // The levels file sets the "stream" component to 7, which the test relies on to turn on that
    // component's debug lines.
    WriteFile(logs.File("levels"), "stream = 7\n");
    ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, ustring(logs.File("log")),
                                 ustring(logs.File("levels")), 1),
              0);
    PObject proxy =
        Map({{"proxy_password", PObject("pp-secret")}, {"port", PObject(uint64_t(8080))}});
    PObject secret_list;
    // An array under "password": each element is expected to be masked, the integer as well as the
    // string.
    secret_list.asArray() = {PObject("list-secret"), PObject(uint64_t(987654321))};
    PObject request = Map({{"session", PObject("tok-secret")},
                           {"password", secret_list},
                           {"proxy", proxy},
                           {"view_id", PObject(uint64_t(424242))},
                           {"path", PObject("/visible")}});
    PObject back;
    int rc = Decode(Encode(request), back);
    // Back to the default thresholds (warnings) on standard error for the other tests.
    EXPECT_EQ(Logger::Initialize(Logger::STDERR_LOGGER, ustring(), ustring(), 1), 0);
    // The assertions come only after the logger is reset, so a failed assertion cannot leave the
    // file logger in place for later tests.
    ASSERT_EQ(rc, PStream::ERR_OK);
    EXPECT_EQ(back, request);
    std::string log = ReadFile(logs.File("log"));
    EXPECT_NE(log.find("\"/visible\""), std::string::npos) << log;  // debug lines were written
    EXPECT_NE(log.find("424242"), std::string::npos) << log;
    for (const char* secret : {"tok-secret", "list-secret", "987654321", "pp-secret"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
    }
    EXPECT_NE(log.find("8080"), std::string::npos) << log;  // beside a secret, not under it
}
