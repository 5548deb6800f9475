// Damaged deltas and signatures, made by seeded random mutation of valid ones: every run must
// end with one of the engine's codes (never a crash, a hang or a read out of bounds; the
// sanitizer builds check the last).
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "delta_test_util.h"

namespace {

class DamagedInputTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        basis = randomBytes(20000, 51);
        writeBytes(p("basis"), basis);
        writeBytes(p("new"), editedCopy(basis, 52));
        ASSERT_EQ(makeSignature(p("basis"), p("sig"), 512, 8), 0);
        ASSERT_EQ(makeDelta(p("sig"), p("new"), p("delta")), 0);
    }
    std::string p(const std::string& name) const { return dir.File(name); }

    // One random change: flip a byte, cut the tail, drop a stretch or duplicate one.
    static Bytes mutate(Bytes data, std::mt19937* gen) {
        if (data.empty()) {
            return data;
        }
        size_t at = (*gen)() % data.size();
        switch ((*gen)() % 4) {
            case 0:
                data[at] = uint8_t((*gen)());
                break;
            case 1:
                data.resize(at);
                break;
            case 2:
                data.erase(data.begin() + long(at),
                           data.begin() + long(std::min(data.size(), at + 1 + (*gen)() % 16)));
                break;
            default:
                data.insert(data.begin() + long(at), data.begin() + long(at / 2),
                            data.begin() + long(at));
                break;
        }
        return data;
    }

    TempDir dir;
    Bytes basis;
};

TEST_F(DamagedInputTest, DamagedDeltasEndWithACode) {
    const Bytes delta = readBytes(p("delta"));
    const std::set<int> allowed = {0, FileReader::ERROR_SYSTEM_CALL, FileReader::ERROR_FILE_FORMAT};
    std::mt19937 gen(53);
    for (int i = 0; i < 150; ++i) {
        Bytes damaged = mutate(delta, &gen);
        if (i % 3 == 0) {
            damaged = mutate(damaged, &gen);
        }
        writeBytes(p("damaged"), damaged);
        int rc = applyDelta(p("basis"), p("damaged"), p("out"), i % 2 == 0 ? p("rev") : "");
        ASSERT_TRUE(allowed.count(rc) == 1) << "mutation " << i << " gave " << rc;
    }
}

TEST_F(DamagedInputTest, DamagedSignaturesEndWithACode) {
    const Bytes sig = readBytes(p("sig"));
    std::mt19937 gen(54);
    for (int i = 0; i < 150; ++i) {
        writeBytes(p("damaged.sig"), mutate(sig, &gen));
        int rc = makeDelta(p("damaged.sig"), p("new"), p("d"));
        ASSERT_TRUE(rc == 0 || rc == FileReader::ERROR_HANDLER_CALL) << "mutation " << i;
        if (rc == 0) {
            // A signature that still loads may describe other blocks: the delta must then still
            // be well formed, so applying it ends with a code too.
            int applied = applyDelta(p("basis"), p("d"), p("out"));
            ASSERT_TRUE(applied == 0 || applied == FileReader::ERROR_SYSTEM_CALL) << i;
        }
    }
}

}  // namespace
