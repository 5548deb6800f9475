// The corvane-delta program: the four commands, exit status and the one-line error.
#include <gtest/gtest.h>

#include <string>

#include "delta_test_util.h"

namespace {

// Each test runs the built program in its own temporary directory. tool() puts the program path in
// front of the arguments as argv[0] and directs the run's output into the file "output". output()
// reads that file back as text.
class DeltaToolTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir.ok()); }
    std::string p(const std::string& name) const { return dir.File(name); }
    int tool(std::vector<std::string> args) {
        args.insert(args.begin(), CORVANE_DELTA_TOOL);
        return runProgram(args, p("output"));
    }
    std::string output() {
        Bytes b = readBytes(p("output"));
        return std::string(b.begin(), b.end());
    }
    TempDir dir;
};

// Whatever the command line does must match the library byte for byte, and the deltas must
// round-trip.
TEST_F(DeltaToolTest, SignatureDeltaPatchRoundTrip) {
    Bytes basis = randomBytes(300000, 31), fresh = editedCopy(basis, 32);
    writeBytes(p("basis"), basis);
    writeBytes(p("new"), fresh);
    ASSERT_EQ(tool({"signature", p("basis"), p("sig")}), 0) << output();
    ASSERT_EQ(makeSignature(p("basis"), p("lib.sig")), 0);
    EXPECT_EQ(readBytes(p("sig")), readBytes(p("lib.sig")));
    ASSERT_EQ(tool({"delta", p("sig"), p("new"), p("delta")}), 0) << output();
    ASSERT_EQ(tool({"patch", p("basis"), p("delta"), p("out"), p("reverse")}), 0) << output();
    EXPECT_TRUE(readBytes(p("out")) == fresh);
    ASSERT_EQ(tool({"patch", p("out"), p("reverse"), p("back")}), 0) << output();
    EXPECT_TRUE(readBytes(p("back")) == basis);

    // -b and -S set the block and hash lengths, and must produce exactly what makeSignature(…,
    // 512, 4) writes.
    ASSERT_EQ(tool({"signature", "-b", "512", "-S", "4", p("basis"), p("small.sig")}), 0);
    ASSERT_EQ(makeSignature(p("basis"), p("lib.sig"), 512, 4), 0);
    EXPECT_EQ(readBytes(p("small.sig")), readBytes(p("lib.sig")));
}

TEST_F(DeltaToolTest, HashPrintsTheDigest) {
    writeBytes(p("abc"), Bytes{'a', 'b', 'c'});
    ASSERT_EQ(tool({"hash", p("abc")}), 0);
    // The MD4 digest of "abc" in lowercase hex, followed by a single newline.
    EXPECT_EQ(output(), "a448017aaf21d8525fc10ae87aa6729d\n");
}

TEST_F(DeltaToolTest, FailuresExitNonZeroWithOneLine) {
    // The delta magic followed by one byte that the patcher rejects, so it reports a malformed
    // delta (-5).
    Bytes bad = {0x72, 0x73, 0x02, 0x36, 0x60};
    writeBytes(p("bad.delta"), bad);
    writeBytes(p("basis"), randomBytes(100, 1));
    // Status 1 means the command ran and failed, and its message carries the negative error code.
    // Status 2 is for bad usage: an unknown command, missing arguments, a block length of 0, or an
    // output path that is also an input.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string line;  // expected last line of the output; empty: the usage text
    } cases[] = {
        {{"patch", p("basis"), p("bad.delta"), p("out")},
         1,
         "corvane-delta: patch failed: malformed delta (-5)"},
        {{"hash", p("missing")},
         1,
         "corvane-delta: hash failed: cannot read or write a file, or the input is cut short (-2)"},
        {{"delta", p("basis"), p("basis"), p("d")},
         1,
         "corvane-delta: delta failed: cannot produce the output (or the signature is malformed) "
         "(-3)"},
        {{"signature", "-b", "0", p("basis"), p("s")}, 2, ""},
        {{"frobnicate"}, 2, ""},
        {{"patch", p("basis"), p("bad.delta"), p("basis")},
         2,
         "corvane-delta: " + p("basis") + " is also an input"},
        {{"signature", p("basis"), p("basis")},
         2,
         "corvane-delta: " + p("basis") + " is also an input"},
        {{"patch", p("basis")}, 2, ""},
    };
    const Bytes original = readBytes(p("basis"));
    for (const auto& c : cases) {
        EXPECT_EQ(tool(c.args), c.status) << c.args[0];
        std::string out = output();
        if (!c.line.empty()) {
            ASSERT_FALSE(out.empty());
            ASSERT_EQ(out.back(), '\n');
            // Finds the last line while skipping the trailing newline. For "a\nb\n", rfind('\n',
            // 2) gives 1, so start is 2 and the line is "b".
            size_t start = out.rfind('\n', out.size() - 2);
            start = start == std::string::npos ? 0 : start + 1;
            EXPECT_EQ(out.substr(start, out.size() - 1 - start), c.line);
        } else {
            EXPECT_NE(out.find("usage:"), std::string::npos) << c.args[0];
        }
    }
    // Two of the cases named the basis as the output; it must keep its bytes.
    EXPECT_EQ(readBytes(p("basis")), original);  // never written over
}

}  // namespace
