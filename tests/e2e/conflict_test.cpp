// Both machines edit while apart (paused). Different edits of one file: the server keeps the
// edit that arrived first, and the other machine's edit survives as exactly one conflict copy,
// on every side. The same edit on both: nothing to keep apart, no conflict copy.
#include "e2e_fixture.h"
#include "support/wait.h"

namespace e2e {
namespace {

class ConflictTest : public E2ETest {};

TEST_F(ConflictTest, EditsWhileApartKeepBothContentsOrNoneWhenEqual) {
    ASSERT_NO_FATAL_FAILURE(StartPair());
    A->Write("/shared.txt", "original\n");
    A->Write("/same.txt", "original too\n");
    ConvergeAll(*A, *B);
    ASSERT_FALSE(HasFailure());

    A->Pause();
    B->Pause();
    A->Edit("/shared.txt", "edited on A\n");
    B->Edit("/shared.txt", "edited on B, differently\n");
    // The same bytes and time on both machines.
    A->Write("/same.txt", "the same edit\n", 1710000000);
    B->Write("/same.txt", "the same edit\n", 1710000000);

    // A reaches the server first; only then may B come back.
    A->Resume();
    const std::string on_server = ServerTree() + "/shared.txt";
    ASSERT_TRUE(WaitUntil([&] { return ReadAll(on_server) == "edited on A\n"; }, kConverge,
                          100ms))
        << "A's edit did not reach the server";
    B->Resume();

    const Tree tree = ConvergeAll(*A, *B);
    ASSERT_FALSE(HasFailure());
    const std::vector<std::string> copies = ConflictCopies(tree);
    ASSERT_EQ(copies.size(), 1u) << Describe(tree);
    EXPECT_EQ(A->Read("/shared.txt"), "edited on A\n");
    EXPECT_EQ(A->Read(copies[0]), "edited on B, differently\n");
    // B set its copy aside, so B's name is in it, and it sits beside the original.
    EXPECT_EQ(copies[0].rfind("/shared_PC-B_", 0), 0u) << copies[0];
    EXPECT_EQ(B->Read("/same.txt"), "the same edit\n");
}

}  // namespace
}  // namespace e2e
