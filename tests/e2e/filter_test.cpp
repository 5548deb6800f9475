// Sessions that sync part of the view: a selective-sync rule keeps a folder out until the
// rule is dropped, then the folder's files are caught up; a non-recursive session syncs only
// the files at its top level, both ways.
#include <filesystem>

#include "e2e_fixture.h"
#include "support/wait.h"

namespace fs = std::filesystem;

namespace e2e {
namespace {

class FilterTest : public E2ETest {};

const char* const kWithoutVideos =
    "[Version]\nmajor = 1\nminor = 0\n"
    "[Common]\nblack_path_prefix_selective_sync = \"/Videos\"\n";
const char* const kNoRules = "[Version]\nmajor = 1\nminor = 0\n";

TEST_F(FilterTest, DroppedSelectiveRuleCatchesUpTheAdmittedFiles) {
    MachineOptions selective;
    selective.blacklist = kWithoutVideos;
    ASSERT_NO_FATAL_FAILURE(StartPair(selective, MachineOptions()));
    B->Write("/Videos/clip.bin", RandomBytes(300000, 3), 1700000200);
    B->Write("/Videos/2024/trip.bin", RandomBytes(1000, 4));
    B->Write("/docs/readme.txt", "admitted from the start\n");
    // A takes what the rule admits and nothing of /Videos.
    const std::string readme = A->Path("/docs/readme.txt");
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(readme); }, kConverge, 100ms));
    ASSERT_TRUE(WaitUntil([&] { return ListTree(ServerTree()).count("/Videos/2024/trip.bin"); },
                          kConverge, 100ms));
    // Once A has pulled and carried out all the server has, and pulled again without news,
    // /Videos is still absent.
    ASSERT_NO_FATAL_FAILURE(WaitSettled(*A));
    EXPECT_FALSE(fs::exists(A->Path("/Videos")));

    ASSERT_NO_FATAL_FAILURE(A->ReloadBlacklist(kNoRules));
    const Tree tree = ConvergeAll(*A, *B);
    EXPECT_EQ(A->Read("/Videos/clip.bin"), RandomBytes(300000, 3));
    EXPECT_EQ(tree.count("/Videos/2024/trip.bin"), 1u);
}

TEST_F(FilterTest, NonRecursiveSessionSyncsOnlyItsTopLevel) {
    MachineOptions flat;
    flat.recursive = false;
    ASSERT_NO_FATAL_FAILURE(StartPair(flat, MachineOptions()));
    // From the full machine: a top-level file comes down, a nested one does not.
    B->Write("/top-from-b.txt", "top of B\n");
    B->Write("/nested/deep-from-b.txt", "nested of B\n");
    // From the flat machine: its top-level file goes up, its nested one stays local.
    A->Write("/top-from-a.txt", "top of A\n");
    A->Write("/sub/deep-from-a.txt", "nested of A\n");

    const std::string top_b = A->Path("/top-from-b.txt");
    const std::string top_a = B->Path("/top-from-a.txt");
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(top_b) && fs::exists(top_a); }, kConverge,
                          100ms));
    ASSERT_TRUE(WaitUntil([&] { return ListTree(ServerTree()).count("/nested/deep-from-b.txt"); },
                          kConverge, 100ms));
    // Once A has carried out all there was to do on either side and pulled again without
    // news, nothing nested has moved either way.
    ASSERT_NO_FATAL_FAILURE(WaitSettled(*A));
    EXPECT_EQ(A->Read("/top-from-b.txt"), "top of B\n");
    EXPECT_EQ(B->Read("/top-from-a.txt"), "top of A\n");
    EXPECT_FALSE(fs::exists(A->Path("/nested")));
    EXPECT_FALSE(fs::exists(ServerTree() + "/sub"));
    EXPECT_FALSE(fs::exists(B->Path("/sub")));
    EXPECT_TRUE(fs::exists(A->Path("/sub/deep-from-a.txt"))) << "A's own nested file is kept";
}

}  // namespace
}  // namespace e2e
