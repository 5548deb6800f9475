// Changes made on either machine reach the other and the server: creation, modification (a
// small file and a 20 MiB one), rename and removal of files and folders. After every round the
// three trees agree byte for byte, modification times included, and nobody made a conflict
// copy.
#include <filesystem>

#include "e2e_fixture.h"

namespace fs = std::filesystem;

namespace e2e {
namespace {

constexpr size_t kBig = 20u << 20;

class TwoWayTest : public E2ETest {};

TEST_F(TwoWayTest, ChangesOnEitherMachineReachTheOther) {
    ASSERT_NO_FATAL_FAILURE(StartPair());
    const std::string big = RandomBytes(kBig, 7);

    // Created on both sides: files at the top and deep down, an empty folder, a big file.
    A->Write("/notes.txt", "first notes\n", 1700000000);
    A->Write("/docs/plan.txt", "the plan\n");
    A->Write("/docs/deep/er/leaf.txt", "leaf\n");
    fs::create_directories(A->Path("/empty"));
    B->Write("/big.bin", big, 1700000100);
    B->Write("/from-b/report.txt", "report of B\n");
    Tree tree = ConvergeAll(*A, *B);
    ASSERT_FALSE(HasFailure()) << "after creation";
    EXPECT_EQ(A->Read("/big.bin"), big);
    EXPECT_EQ(B->Read("/docs/deep/er/leaf.txt"), "leaf\n");
    EXPECT_TRUE(tree.at("/empty").dir);
    EXPECT_EQ(tree.at("/notes.txt").mtime, 1700000000);
    EXPECT_EQ(tree.at("/big.bin").mtime, 1700000100);

    // Modified in place: the small file on A, a few bytes in the middle of the big file on B
    // (which can travel as a delta), a file in a folder A made, on B.
    std::string big2 = big;
    big2.replace(kBig / 2, 11, "edited by B");
    A->Edit("/notes.txt", "second notes, longer than the first\n");
    B->Edit("/big.bin", big2);
    B->Edit("/docs/plan.txt", "the plan, revised by B\n");
    ConvergeAll(*A, *B);
    ASSERT_FALSE(HasFailure()) << "after modification";
    EXPECT_EQ(B->Read("/notes.txt"), "second notes, longer than the first\n");
    EXPECT_EQ(A->Read("/big.bin"), big2);
    EXPECT_EQ(A->Read("/docs/plan.txt"), "the plan, revised by B\n");

    // Renamed: a folder with content on A, a file on B.
    fs::rename(A->Path("/docs"), A->Path("/papers"));
    fs::rename(B->Path("/from-b/report.txt"), B->Path("/from-b/report-final.txt"));
    tree = ConvergeAll(*A, *B);
    ASSERT_FALSE(HasFailure()) << "after rename";
    EXPECT_EQ(tree.count("/docs"), 0u);
    EXPECT_EQ(B->Read("/papers/deep/er/leaf.txt"), "leaf\n");
    EXPECT_EQ(A->Read("/from-b/report-final.txt"), "report of B\n");

    // Removed: a folder tree on B, files on A.
    ASSERT_NO_FATAL_FAILURE(WaitCaughtUp(*B));
    fs::remove_all(B->Path("/papers"));
    fs::remove(A->Path("/big.bin"));
    fs::remove(A->Path("/from-b/report-final.txt"));
    tree = ConvergeAll(*A, *B);
    ASSERT_FALSE(HasFailure()) << "after removal";
    EXPECT_EQ(tree.count("/papers"), 0u);
    EXPECT_EQ(tree.count("/big.bin"), 0u);
    EXPECT_TRUE(tree.at("/from-b").dir);
    EXPECT_EQ(B->Read("/notes.txt"), "second notes, longer than the first\n");
    EXPECT_TRUE(ConflictCopies(tree).empty()) << Describe(tree);
}

// Against a server that announces none of its additions, the daemons speak the plain protocol
// (no waiting pulls) and still converge; against one that does, they take them.
TEST_F(TwoWayTest, WithAndWithoutTheServersAdditions) {
    struct Case {
        const char* what;
        const char* config;
        bool offered;
    } cases[] = {
        {"additions off", "disable_features = all", false},
        {"additions on", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        A = std::make_unique<Machine>("PC-A");
        B = std::make_unique<Machine>("PC-B");
        StartOwnServer(c.config);
        ASSERT_NO_FATAL_FAILURE(StartPair());
        A->Write("/a.txt", "from A\n");
        B->Write("/sub/b.txt", "from B\n");
        ConvergeAll(*A, *B);
        ASSERT_FALSE(HasFailure()) << "after creation";
        B->Edit("/a.txt", "from A, edited by B\n");
        ASSERT_NO_FATAL_FAILURE(WaitCaughtUp(*A));
        fs::remove(A->Path("/sub/b.txt"));
        Tree tree = ConvergeAll(*A, *B);
        ASSERT_FALSE(HasFailure()) << "after modification and removal";
        EXPECT_EQ(A->Read("/a.txt"), "from A, edited by B\n");
        EXPECT_EQ(tree.count("/sub/b.txt"), 0u);
        EXPECT_TRUE(ConflictCopies(tree).empty()) << Describe(tree);
        for (Machine* m : {A.get(), B.get()}) {
            EXPECT_EQ(m->daemon().LogText().find("Server offers waiting pulls") != std::string::npos,
                      c.offered)
                << m->name();
        }
    }
}

}  // namespace
}  // namespace e2e
