// Interoperability with the rdiff program (librsync), run as a black-box peer with the MD4
// signature format: signatures must be byte-identical and deltas must apply both ways.
#include <gtest/gtest.h>

#include "delta_test_util.h"

namespace {

// Every test is skipped when rdiff is not on the search path. rdiff() puts the program name and
// --force in front of the given arguments before running it.
class RdiffInteropTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        if (!programInPath("rdiff")) {
            GTEST_SKIP() << "the rdiff program (Debian package rdiff) is not installed; "
                            "scripts/install-deps.sh installs it";
        }
    }
    std::string p(const std::string& name) const { return dir.File(name); }
    static int rdiff(std::vector<std::string> args) {
        args.insert(args.begin(), {"rdiff", "--force"});
        return runProgram(args);
    }
    // The options fix the rollsum weak checksum, the MD4 strong hash, a block length of 2048 and a
    // strong-sum length of 8. The byte-for-byte comparison with makeSignature depends on these
    // matching the engine's own signature settings.
    static int rdiffSignature(const std::string& in, const std::string& sig) {
        return rdiff(
            {"-R", "rollsum", "--hash=md4", "-b", "2048", "-S", "8", "signature", in, sig});
    }
    TempDir dir;
};

struct FilePair {
    const char* what;
    Bytes basis, fresh;
};

// The cases cover empty input, input shorter than one 2048-byte block, and 5000 bytes, which is
// two full blocks plus a 904-byte tail. The last case is a 3 MiB file and its edited copy; big is
// generated once and used for both.
std::vector<FilePair> pairs() {
    Bytes big = randomBytes(3 << 20, 21);
    return {
        {"empty files", {}, {}},
        {"empty basis", {}, randomBytes(3000, 22)},
        {"smaller than a block", randomBytes(100, 23), randomBytes(150, 23)},
        {"not a multiple of the block size", randomBytes(5000, 24),
         editedCopy(randomBytes(5000, 24), 2)},
        {"few MiB with scattered edits and an insertion", big, editedCopy(big, 25)},
    };
}

// Both the basis and the new file of every pair are signed by each tool, and the two signature
// files are compared whole.
TEST_F(RdiffInteropTest, SignaturesAreByteIdentical) {
    for (const FilePair& f : pairs()) {
        for (const Bytes* data : {&f.basis, &f.fresh}) {
            writeBytes(p("file"), *data);
            ASSERT_EQ(makeSignature(p("file"), p("ours.sig")), 0) << f.what;
            ASSERT_EQ(rdiffSignature(p("file"), p("theirs.sig")), 0) << f.what;
            EXPECT_TRUE(readBytes(p("ours.sig")) == readBytes(p("theirs.sig"))) << f.what;
        }
    }
}

// Each pair is checked three ways: our delta is patched by rdiff; rdiff's delta is applied by
// applyDelta, which also writes a reverse delta that rdiff turns back into the basis; and rdiff
// builds a delta from our signature.
TEST_F(RdiffInteropTest, DeltasApplyBothWays) {
    for (const FilePair& f : pairs()) {
        writeBytes(p("basis"), f.basis);
        writeBytes(p("new"), f.fresh);
        ASSERT_EQ(makeSignature(p("basis"), p("ours.sig")), 0) << f.what;
        ASSERT_EQ(rdiffSignature(p("basis"), p("theirs.sig")), 0) << f.what;

        // rdiff patch applies our delta.
        ASSERT_EQ(makeDelta(p("ours.sig"), p("new"), p("ours.delta")), 0) << f.what;
        ASSERT_EQ(rdiff({"patch", p("basis"), p("ours.delta"), p("out1")}), 0) << f.what;
        EXPECT_TRUE(readBytes(p("out1")) == f.fresh) << f.what;

        // Our patch applies rdiff's delta, and its reverse delta restores the basis.
        ASSERT_EQ(rdiff({"delta", p("theirs.sig"), p("new"), p("theirs.delta")}), 0) << f.what;
        ASSERT_EQ(applyDelta(p("basis"), p("theirs.delta"), p("out2"), p("reverse")), 0) << f.what;
        EXPECT_TRUE(readBytes(p("out2")) == f.fresh) << f.what;
        ASSERT_EQ(rdiff({"patch", p("out2"), p("reverse"), p("back")}), 0) << f.what;
        EXPECT_TRUE(readBytes(p("back")) == f.basis) << f.what;

        // rdiff delta accepts our signature.
        ASSERT_EQ(rdiff({"delta", p("ours.sig"), p("new"), p("mixed.delta")}), 0) << f.what;
        ASSERT_EQ(applyDelta(p("basis"), p("mixed.delta"), p("out3")), 0) << f.what;
        EXPECT_TRUE(readBytes(p("out3")) == f.fresh) << f.what;
    }
}

}  // namespace
