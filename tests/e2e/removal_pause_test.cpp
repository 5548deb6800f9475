// A removal that reaches a machine from the server parks the machine's copy in its recycle
// bin, never deletes it outright. A paused daemon exchanges nothing with the server, in
// either direction, and catches up everything when it resumes.
#include <algorithm>
#include <filesystem>

#include "e2e_fixture.h"
#include "recording_relay.h"
#include "support/wait.h"

namespace fs = std::filesystem;

namespace e2e {
namespace {

class RemovalPauseTest : public E2ETest {};

bool Contains(const std::vector<std::string>& all, const std::string& one) {
    return std::find(all.begin(), all.end(), one) != all.end();
}

TEST_F(RemovalPauseTest, ServerRemovalLandsInTheRecycleBin) {
    ASSERT_NO_FATAL_FAILURE(StartPair());
    A->Write("/old.txt", "old file of A\n");
    A->Write("/olddir/inner.txt", "inside the old folder\n");
    A->Write("/stays.txt", "stays\n");
    ConvergeAll(*A, *B);
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(RecycledContents(B->folder()).empty());

    ASSERT_NO_FATAL_FAILURE(WaitCaughtUp(*A));
    fs::remove(A->Path("/old.txt"));
    fs::remove_all(A->Path("/olddir"));
    const Tree tree = ConvergeAll(*A, *B);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(tree.count("/old.txt") + tree.count("/olddir"), 0u) << Describe(tree);

    // B's copies of what A removed are in B's bin; A removed them itself, so A's bin has none.
    const std::vector<std::string> recycled = RecycledContents(B->folder());
    EXPECT_TRUE(Contains(recycled, "old file of A\n"));
    EXPECT_TRUE(Contains(recycled, "inside the old folder\n"));
    EXPECT_FALSE(Contains(recycled, "stays\n"));
}

// A folder removed before its creator has pulled its own creation back: the removal may only
// claim the sync ids the machine has pulled, so the server refuses it first; the machine then
// shows that everything the folder holds is its own, and the folder goes on every machine
// instead of coming back empty.
TEST_F(RemovalPauseTest, FolderRemovedBeforeItsCreatorPulledStaysRemoved) {
    ASSERT_NO_FATAL_FAILURE(StartPair());
    A->Write("/quick/inner.txt", "short-lived\n");
    const std::string on_server = ServerTree() + "/quick/inner.txt";
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(on_server); }, kConverge, 20ms));
    fs::remove_all(A->Path("/quick"));
    A->Write("/marker.txt", "after the removal\n");
    const Tree tree = ConvergeAll(*A, *B);
    EXPECT_EQ(tree.count("/quick"), 0u) << Describe(tree);
}

TEST_F(RemovalPauseTest, PauseStopsAllTrafficAndResumeCatchesUp) {
    // B reaches the server through a relay that counts every byte.
    sync_test::RecordingRelay wire(server().port());
    ASSERT_NO_FATAL_FAILURE(A->Start(server().port(), view()));
    ASSERT_NO_FATAL_FAILURE(B->Start(wire.port(), view()));
    A->Write("/before.txt", "before the pause\n");
    ConvergeAll(*A, *B);
    ASSERT_FALSE(HasFailure());

    ASSERT_NO_FATAL_FAILURE(WaitSettled(*B));
    B->Pause();
    // A pull already on the wire when the pause came (the server may hold it for a while) may
    // still finish, without news since nothing changes meanwhile; then all is quiet.
    ASSERT_TRUE(WaitUntil([&] { return B->LastPullQuiet(); }, kConverge, 100ms))
        << "B's latest pull did not come back";
    const size_t sent = wire.Sent().size();
    const size_t received = wire.Received();
    const size_t b_pulls = B->PullsSent();
    A->Write("/while-paused-on-a.txt", "made on A while B is paused\n");
    B->Write("/while-paused-on-b.txt", "made on B while paused\n");
    fs::remove(B->Path("/before.txt"));
    // A's file reaches the server; B neither fetches it nor sends its own changes, while A,
    // with the same pull period, carries out its own upload's echo and then pulls twice
    // without news (one whole period between those two at least).
    const std::string on_server = ServerTree() + "/while-paused-on-a.txt";
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(on_server); }, kConverge, 100ms));
    ASSERT_NO_FATAL_FAILURE(WaitSettled(*A));
    ASSERT_NO_FATAL_FAILURE(WaitQuietPulls(*A, 1));
    EXPECT_EQ(B->PullsSent(), b_pulls) << "B pulled while paused";
    EXPECT_EQ(wire.Sent().size(), sent) << "B sent while paused";
    EXPECT_EQ(wire.Received(), received) << "B received while paused";
    EXPECT_FALSE(fs::exists(B->Path("/while-paused-on-a.txt")));
    EXPECT_FALSE(fs::exists(ServerTree() + "/while-paused-on-b.txt"));
    EXPECT_TRUE(fs::exists(ServerTree() + "/before.txt"));

    B->Resume();
    const Tree tree = ConvergeAll(*A, *B);
    EXPECT_EQ(tree.count("/while-paused-on-a.txt"), 1u);
    EXPECT_EQ(tree.count("/while-paused-on-b.txt"), 1u);
    EXPECT_EQ(tree.count("/before.txt"), 0u);
    EXPECT_GT(wire.Sent().size(), sent);
}

}  // namespace
}  // namespace e2e
