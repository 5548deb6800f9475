// Signature loader: the input is a signature file; the engine loads it and makes a delta of
// a small fixed file against it (SimpleFileReader with setDelta, as an upload does).
//
// Oracle: besides the sanitizers, a delta made against a signature must be right for it:
// well-formed, its literals are the file's own bytes, and every block it copies has, over the
// file's bytes it stands for, the weak sum and strong-sum prefix that the signature holds for
// that block (sums computed here from the format's definition, not with the engine's code).
#include <cstdint>
#include <string>
#include <vector>

#include "delta/file_reader.h"
#include "delta/md4.h"
#include "delta_reference.h"
#include "fuzz_support.h"

namespace {

std::string g_dir, g_sig, g_file, g_delta;
std::string g_content;

uint32_t BE32(const std::string& s, size_t at) {
    return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 |
           uint32_t(uint8_t(s[at + 2])) << 8 | uint8_t(s[at + 3]);
}

uint32_t WeakSum(const uint8_t* p, size_t n) {
    uint32_t a = 0, b = 0;
    for (size_t i = 0; i < n; ++i) {
        a += p[i] + 31u;
        b += a;
    }
    return (b << 16) | (a & 0xFFFF);
}

// Whether `delta` is a right delta of g_content against the signature `sig`.
void CheckDelta(const std::string& sig, const std::string& delta) {
    if (sig.size() < 12 || BE32(sig, 0) != 0x72730136) {
        fuzz::Fail("a delta was made against a signature without a valid header");
    }
    const uint64_t block = BE32(sig, 4), strong = BE32(sig, 8);
    if (block == 0 || strong < 1 || strong > 16 || (sig.size() - 12) % (4 + strong) != 0) {
        fuzz::Fail("a delta was made against a malformed signature");
    }
    const uint64_t blocks = (sig.size() - 12) / (4 + strong);
    std::vector<fuzz::RefCommand> cmds;
    if (!fuzz::ParseDelta(delta, &cmds)) {
        fuzz::Fail("the engine wrote a malformed delta");
    }
    const auto* content = reinterpret_cast<const uint8_t*>(g_content.data());
    uint64_t pos = 0;
    for (const fuzz::RefCommand& c : cmds) {
        if (c.length > g_content.size() - pos) {
            fuzz::Fail("the delta is longer than the file");
        }
        if (c.literal) {
            if (delta.compare(c.offset, c.length, g_content, pos, c.length) != 0) {
                fuzz::Fail("a literal of the delta is not the file's bytes");
            }
            pos += c.length;
            continue;
        }
        if (c.offset % block != 0) {
            fuzz::Fail("a copy does not start at a block");
        }
        uint64_t index = c.offset / block;
        for (uint64_t left = c.length; left > 0; ++index) {
            if (index >= blocks) {
                fuzz::Fail("a copy names a block the signature does not have");
            }
            uint64_t n = left < block ? left : block;
            const std::string entry = sig.substr(12 + index * (4 + strong), 4 + strong);
            uint8_t digest[MD4::DIGEST_SIZE];
            MD4::digest(content + pos, n, digest);
            if (BE32(entry, 0) != WeakSum(content + pos, n) ||
                entry.compare(4, strong, reinterpret_cast<const char*>(digest), strong) != 0) {
                fuzz::Fail("a copied block's sums differ from the signature's");
            }
            pos += n;
            left -= n;
        }
    }
    if (pos != g_content.size()) {
        fuzz::Fail("the delta is shorter than the file");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietLog();
    g_dir = fuzz::ScratchSub("signature");
    g_sig = g_dir + "/basis.sig";
    g_file = g_dir + "/new";
    g_delta = g_dir + "/delta";
    // The seeds sign this basis; the file reuses its blocks out of order, around bytes of its
    // own, so that matches exist.
    const std::string basis = fuzz::FixedBasis();
    g_content = basis.substr(2048, 2048) + std::string(100, 'x') + basis.substr(0, 4096) +
                "tail" + basis.substr(3 * 2048);
    fuzz::WriteFile(g_file, g_content.data(), g_content.size());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::WriteFile(g_sig, data, size);
    int rc;
    {
        SimpleFileReader reader;
        reader.setFile(ustring(g_file.c_str()));
        reader.setDelta(ustring(g_delta.c_str()), ustring(g_sig.c_str()));
        rc = reader.readFile();
    }
    if (rc == 0) {
        CheckDelta(std::string(reinterpret_cast<const char*>(data), size),
                   fuzz::ReadFile(g_delta));
    } else if (rc != FileReader::ERROR_HANDLER_CALL) {
        fuzz::Fail("a bad signature gave a code other than a consumer failure");
    }
    return 0;
}
