// Interrupted syncs finish without losing or doubling anything: a daemon or the server killed
// with SIGKILL in the middle of 500 files, and a 50 MiB upload whose connection the server cuts
// (the server's test setting), which goes on from where it stopped instead of starting over.
#include <filesystem>
#include <fstream>

#include "e2e_fixture.h"
#include "recording_relay.h"
#include "support/wait.h"

namespace fs = std::filesystem;

namespace e2e {
namespace {

constexpr int kFiles = 500;

class CrashTest : public E2ETest {
  protected:
    // kFiles small files in ten folders, each with its own content.
    void WriteMany(Machine& m) {
        for (int i = 0; i < kFiles; ++i) {
            m.Write("/many/d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".txt",
                    "file " + std::to_string(i) + " of the batch\n");
        }
    }
    static size_t CountFiles(const std::string& root) {
        size_t n = 0;
        for (const auto& [path, node] : ListTree(root)) {
            n += node.dir ? 0 : 1;
        }
        return n;
    }
    // Waits until `root` holds at least `n` files (false on time-out).
    static bool HasFiles(const std::string& root, size_t n) {
        return WaitUntil([&] { return CountFiles(root) >= n; }, kConverge, 20ms);
    }
    void ExpectAllFiles(const Tree& tree, Machine& m) {
        EXPECT_EQ(ConflictCopies(tree).size(), 0u) << Describe(tree);
        size_t files = 0;
        for (const auto& [path, node] : tree) {
            files += node.dir ? 0 : 1;
        }
        EXPECT_EQ(files, static_cast<size_t>(kFiles));
        EXPECT_EQ(m.Read("/many/d3/f123.txt"), "file 123 of the batch\n");
    }
};

TEST_F(CrashTest, DaemonsKilledMidSyncConvergeAfterRestart) {
    ASSERT_NO_FATAL_FAILURE(StartPair());
    WriteMany(*A);
    // The uploader dies with part of the batch on the server, the downloader with part of it
    // fetched; both come back on the same databases.
    ASSERT_TRUE(HasFiles(ServerTree(), kFiles / 5));
    A->Kill();
    ASSERT_TRUE(HasFiles(B->folder(), kFiles / 10));
    B->Kill();
    ASSERT_NO_FATAL_FAILURE(A->Restart());
    ASSERT_NO_FATAL_FAILURE(B->Restart());

    const Tree tree = ConvergeAll(*A, *B);
    ASSERT_FALSE(HasFailure());
    ExpectAllFiles(tree, *B);
}

TEST_F(CrashTest, ServerKilledMidSyncConvergesAfterRestart) {
    ServerProcess& own = StartOwnServer("");
    // The daemons reach the server through a relay that follows it to its new port.
    sync_test::RecordingRelay wire(own.port());
    ASSERT_NO_FATAL_FAILURE(A->Start(wire.port(), view()));
    ASSERT_NO_FATAL_FAILURE(B->Start(wire.port(), view()));
    WriteMany(*A);
    ASSERT_TRUE(HasFiles(ServerTree(), kFiles / 5));
    own.Kill();
    ASSERT_TRUE(own.Start()) << "the server did not start again on its root";
    wire.Retarget(own.port());

    const Tree tree = ConvergeAll(*A, *B);
    ASSERT_FALSE(HasFailure());
    ExpectAllFiles(tree, *B);
}

TEST_F(CrashTest, CutUploadResumesWhereItStopped) {
    constexpr size_t kSize = 50u << 20;
    constexpr size_t kCut = 20u << 20;
    ServerProcess& own = StartOwnServer("test_drop_after = " + std::to_string(kCut) + "\n");
    sync_test::RecordingRelay wire(own.port());
    ASSERT_NO_FATAL_FAILURE(A->Start(wire.port(), view()));
    ASSERT_NO_FATAL_FAILURE(B->Start(own.port(), view()));
    A->Write("/video.bin", RandomBytes(kSize, 50), 1700000500);

    const Tree tree = ConvergeAll(*A, *B, 150s);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(tree.at("/video.bin").size, kSize);
    // The body went up once, plus what was in flight at the cut: starting over would have
    // sent the first kCut bytes again.
    EXPECT_GT(wire.Sent().size(), kSize);
    EXPECT_LT(wire.Sent().size(), kSize + kCut / 2);
    // The cut really happened and the upload went on at an offset inside the body.
    EXPECT_NE(A->daemon().LogText().find("adjust upload file offset to "), std::string::npos);
}

}  // namespace
}  // namespace e2e
