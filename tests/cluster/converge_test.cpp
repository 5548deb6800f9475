// Two daemons reach one view through the HAProxy address of scripts/cluster.sh, which spreads
// their connections over two corvane-server instances sharing one PostgreSQL: what either
// machine creates, modifies or removes reaches the other, and edits made apart end as one
// file plus one conflict copy, as with a single server.
#include <cstdint>
#include <filesystem>

#include "cluster_script.h"
#include "e2e_fixture.h"
#include "support/wait.h"

namespace e2e {
namespace {

class ClusterConvergeTest : public E2ETest {
  protected:
    // No single server of the suite's: the cluster is started by the test itself.
    static void SetUpTestSuite() {
        // The daemons move removed items into the user's trash: one of this program's own.
        static TempDir user_data;
        setenv("XDG_DATA_HOME", user_data.path().c_str(), 1);
    }
    static void TearDownTestSuite() {}
    void SetUp() override {}

    // Waits until `m` has pulled up to the view's newest sync id (asked of `port`): a removal
    // of a folder is only accepted with what its sender has pulled.
    void WaitCaughtUp(Machine& m, int port, const std::string& token) {
        TestClient c;
        ASSERT_EQ(c.Open(port), 0);
        ASSERT_EQ(c.Login(token.c_str(), 1), 0);
        c.SetSession(token);
        const uint64_t newest = c.Pull("/", UINT64_MAX / 2)["next_sync_id"].asUInt64();
        ASSERT_TRUE(WaitUntil([&] { return m.Cursor() >= newest; }, kConverge, 100ms))
            << m.name() << " did not pull up to " << newest;
    }
};

// How many connections an instance's log says it served.
size_t Connections(const std::string& log_path) {
    const std::string log = ReadFile(log_path);
    size_t n = 0;
    for (size_t at = log.find("connected to view 1"); at != std::string::npos;
         at = log.find("connected to view 1", at + 1))
        ++n;
    return n;
}

TEST_F(ClusterConvergeTest, TwoDaemonsThroughTheProxyConverge) {
    TempDir dir;
    ClusterScript cluster;
    std::string error;
    // The instances keep content in their shared root: Ceph is not needed here.
    ASSERT_TRUE(cluster.Start(dir.path(), 2, "CLUSTER_CEPH=0", &error)) << error;
    MachineOptions options;
    options.token = cluster.token();
    ASSERT_NO_FATAL_FAILURE(A->Start(cluster.proxy(), 1, options));
    ASSERT_NO_FATAL_FAILURE(B->Start(cluster.proxy(), 1, options));
    const std::string server_tree = dir.path() + "/root/views/1";
    const auto converge = [&] { return Converge({A->folder(), B->folder(), server_tree}); };

    // Create, on both sides.
    A->Write("/docs/a.txt", "from A\n");
    B->Write("/b.txt", "from B\n");
    B->Write("/old/x.txt", "in a folder that goes\n");
    converge();
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(B->Read("/docs/a.txt"), "from A\n");
    EXPECT_EQ(A->Read("/b.txt"), "from B\n");

    // Modify what the other machine made.
    B->Edit("/docs/a.txt", "edited on B\n");
    converge();
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(A->Read("/docs/a.txt"), "edited on B\n");

    // Remove a file and a folder the other machine made.
    ASSERT_NO_FATAL_FAILURE(WaitCaughtUp(*A, cluster.servers()[0], cluster.token()));
    std::filesystem::remove(A->Path("/b.txt"));
    std::filesystem::remove_all(A->Path("/old"));
    Tree tree = converge();
    ASSERT_FALSE(HasFailure());
    EXPECT_FALSE(std::filesystem::exists(B->Path("/b.txt")));
    EXPECT_FALSE(std::filesystem::exists(B->Path("/old")));

    // Edits made apart: the one that reached the cluster first stays, the other becomes
    // exactly one conflict copy.
    A->Pause();
    B->Pause();
    A->Edit("/docs/a.txt", "apart on A\n");
    B->Edit("/docs/a.txt", "apart on B, differently\n");
    A->Resume();
    ASSERT_TRUE(WaitUntil([&] { return ReadAll(server_tree + "/docs/a.txt") == "apart on A\n"; },
                          kConverge, 100ms))
        << "A's edit did not reach the cluster";
    B->Resume();
    tree = converge();
    ASSERT_FALSE(HasFailure());
    const std::vector<std::string> copies = ConflictCopies(tree);
    ASSERT_EQ(copies.size(), 1u) << Describe(tree);
    EXPECT_EQ(A->Read("/docs/a.txt"), "apart on A\n");
    EXPECT_EQ(A->Read(copies[0]), "apart on B, differently\n");

    // Both instances took part: round robin spread the daemons' connections over them.
    EXPECT_GT(Connections(dir.path() + "/server-1.log"), 0u);
    EXPECT_GT(Connections(dir.path() + "/server-2.log"), 0u);
    A.reset();
    B.reset();
}

}  // namespace
}  // namespace e2e
