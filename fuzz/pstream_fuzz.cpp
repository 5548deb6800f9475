// Object stream decoder: one PStream::Recv of the input, into a fresh value or into one of
// the prepared values a caller really passes (a reply expecting a file body, a map to merge
// into), under the default or a tight budget.
//
// First input byte: bits 0-1 choose the target (fresh, prepared body at offset 0, prepared
// body appended, prepared body cut and appended; any of the prepared ones also holds a map
// to merge into), bit 2 the tight budget. The rest is the stream.
//
// Oracle: besides the sanitizers, a value decoded into a fresh target without file bodies
// and without "_" keys must encode again and decode to the same value (keys starting with "_"
// lose that byte on the wire, bodies are files, not values).
#include <cstdint>
#include <cstring>

#include "base/pobject.h"
#include "fuzz_support.h"
#include "wire/pstream.h"

namespace {

std::string g_recv_dir;
std::string g_body_path;

bool PlainTree(const PObject& v) {
    if (v.isBinary()) {
        return false;
    }
    if (v.isArray()) {
        for (const PObject& e : v.asArray()) {
            if (!PlainTree(e)) {
                return false;
            }
        }
    }
    if (v.isMap()) {
        for (const auto& [key, e] : v.asMap()) {
            if ((!key.empty() && key.c_str_utf8()[0] == '_') || !PlainTree(e)) {
                return false;
            }
        }
    }
    return true;
}

void CheckRoundTrip(const PObject& value) {
    fuzz::MemChannel out(nullptr, 0, true);
    PStream sender;
    if (sender.Send(out, value) != PStream::ERR_OK) {
        fuzz::Fail("a decoded value cannot be encoded again");
    }
    const std::string& bytes = out.written();
    fuzz::MemChannel in(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    PStream receiver;
    PObject again;
    if (receiver.Recv(in, again) != PStream::ERR_OK) {
        fuzz::Fail("the encoding of a decoded value does not decode");
    }
    if (!(again == value)) {
        fuzz::Fail("a decoded value changed on its way through encode and decode");
    }
    if (in.remaining() != 0) {
        fuzz::Fail("decoding the encoding of a value left bytes behind");
    }
}

// A reply value as the workers prepare it before a download: the body goes to a known file.
void Prepare(PObject& target, int how) {
    static const char kOld[] = "0123456789abcdef";
    fuzz::WriteFile(g_body_path, kOld, 16);
    PObject::binary_type body;
    body.path = ustring(g_body_path.c_str());
    body.offset = how == 1 ? 0 : how == 2 ? 16 : 7;
    body.length = 16;
    target["file"]["data"] = body;
    target["x"] = static_cast<uint64_t>(1);
    target["list"].asArray().push_back(PObject("kept"));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietLog();
    g_recv_dir = fuzz::ScratchSub("recv");
    g_body_path = fuzz::ScratchSub("prepared") + "/body";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const int how = data[0] & 3;
    const bool tight = (data[0] & 4) != 0;
    PObject value;
    if (how != 0) {
        Prepare(value, how);
    }
    fuzz::MemChannel ch(data + 1, size - 1);
    PStream stream;
    stream.SetDefaultRecvLocation(ustring(g_recv_dir.c_str()));
    if (tight) {
        stream.SetBudget(64, 512);
    }
    int rc = stream.Recv(ch, value);

    ustring item;
    uint64_t sent = 1, total = 1;
    stream.GetStatus(item, sent, total);
    if (!item.empty() || sent != 0 || total != 0) {
        fuzz::Fail("Recv left a key path or a progress behind");
    }
    (void)value.toString();
    if (rc == PStream::ERR_OK && how == 0 && PlainTree(value)) {
        CheckRoundTrip(value);
    }
    fuzz::ClearDir(g_recv_dir);
    return 0;
}
