// Patch applier: the input is a delta, applied by DeltaFileReader to a small fixed basis.
// First input byte: bit 0 also writes the reverse delta, bit 1 also digests and signs the
// result (which keeps copies out of the kernel copy path). The rest is the delta file.
//
// Oracle: besides the sanitizers, a plain reading of the format (delta_reference.h): the
// engine accepts exactly the deltas that reading accepts, produces the same bytes and digest,
// and its reverse delta turns the result back into the basis.
#include <cstdint>
#include <string>
#include <vector>

#include "delta/delta_file_reader.h"
#include "delta_reference.h"
#include "fuzz_support.h"

namespace {

std::string g_dir, g_basis_path, g_delta, g_result, g_reverse, g_sig;
std::string g_basis;

// Far above what a fuzz input can make (each copy command is at most the basis), a guard
// for the reference only.
constexpr size_t kMaxResult = 64 << 20;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietLog();
    g_dir = fuzz::ScratchSub("patch");
    g_basis_path = g_dir + "/basis";
    g_delta = g_dir + "/delta";
    g_result = g_dir + "/result";
    g_reverse = g_dir + "/reverse";
    g_sig = g_dir + "/result.sig";
    g_basis = fuzz::FixedBasis();
    fuzz::WriteFile(g_basis_path, g_basis.data(), g_basis.size());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const bool reverse = (data[0] & 1) != 0;
    const bool digest = (data[0] & 2) != 0;
    std::string delta(reinterpret_cast<const char*>(data + 1), size - 1);
    fuzz::WriteFile(g_delta, delta.data(), delta.size());

    ustring hash;
    int rc;
    {
        DeltaFileReader reader;
        reader.setFile(ustring(g_delta.c_str()), ustring(g_basis_path.c_str()));
        reader.setNewFile(ustring(g_result.c_str()));
        if (reverse) {
            reader.setReverseDeltaFile(ustring(g_reverse.c_str()));
        }
        if (digest) {
            reader.setHashString(&hash);
            reader.setSignature(ustring(g_sig.c_str()));
        }
        rc = reader.readFile();
    }

    std::vector<fuzz::RefCommand> cmds;
    std::string expected;
    const bool valid = fuzz::ParseDelta(delta, &cmds) &&
                       fuzz::ApplyDelta(delta, cmds, g_basis, kMaxResult, &expected);
    if (valid && rc != 0) {
        fuzz::Fail("the engine refused a well-formed delta");
    }
    if (rc == 0) {
        if (!valid) {
            fuzz::Fail("the engine applied a delta that is not well-formed");
        }
        if (fuzz::ReadFile(g_result) != expected) {
            fuzz::Fail("the patched result differs from the delta's meaning");
        }
        if (digest && std::string(hash.c_str_utf8()) != fuzz::Md4Hex(expected)) {
            fuzz::Fail("the digest of the patched result is wrong");
        }
        if (reverse) {
            std::string rev = fuzz::ReadFile(g_reverse);
            std::vector<fuzz::RefCommand> rev_cmds;
            std::string back;
            if (!fuzz::ParseDelta(rev, &rev_cmds) ||
                !fuzz::ApplyDelta(rev, rev_cmds, expected, kMaxResult, &back) || back != g_basis) {
                fuzz::Fail("the reverse delta does not give the basis back");
            }
        }
    }
    return 0;
}
