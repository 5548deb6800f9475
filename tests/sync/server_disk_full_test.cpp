// A full disk under the server during uploads: the daemon is told (the upload fails with the
// server's disk-full code and the UI hears of it), nothing half-written takes the file's name
// on the server, the server keeps serving reads, and the upload goes through by itself once
// there is room. The server's root is a small tmpfs mounted for the test (as root); where
// mounting is refused the test skips itself and says why.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "sync_test_util.h"
#include "worker_server_fixture.h"

namespace {

namespace fs = std::filesystem;
using Results = std::vector<int>;

class ServerDiskFullTest : public WorkerServerTest {
  protected:
    void SetUp() override {
        server = std::make_unique<ServerProcess>();
        fs::create_directories(server->root());
        if (mount("tmpfs", server->root().c_str(), "tmpfs", 0, "size=3m") != 0) {
            why_ = std::string("mounting a tmpfs was refused: ") + strerror(errno);
            server.reset();
            return;
        }
        mounted_ = true;
        ASSERT_TRUE(server->Start());
        relay = std::make_unique<sync_test::RecordingRelay>(server->port());
        sync_test::InstallPool(sync_test::ServerInfo(relay->port()));
        ASSERT_EQ(other.OpenAndLogin(server->port()), 0);
    }
    void TearDown() override {
        WorkerServerTest::TearDown();
        if (mounted_)
            umount2(root_.c_str(), MNT_DETACH);
    }
    void Resize(const char* size) {
        const std::string opts = std::string("size=") + size;
        ASSERT_EQ(mount("tmpfs", server->root().c_str(), "tmpfs", MS_REMOUNT, opts.c_str()), 0)
            << strerror(errno);
    }
    std::vector<std::string> Staged() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(server->root() + "/staging"))
            out.push_back(e.path().string());
        return out;
    }

    std::string why_;
    bool mounted_ = false;
    std::string root_ = server ? server->root() : "";
};

TEST_F(ServerDiskFullTest, UploadToAFullServerIsRefusedWholeAndSentOnceThereIsRoom) {
    if (!mounted_)
        GTEST_SKIP() << why_;
    root_ = server->root();
    sync_test::UiRecorder ui;
    s.WriteLocal("/small.txt", "fits");
    ASSERT_EQ(Upload("/small.txt"), Results{0});

    const std::string big = RandomBytes(5 << 20, 70);
    s.WriteLocal("/big.bin", big);
    Results got = Upload("/big.bin");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), -16);
    EXPECT_FALSE(OnServer("/big.bin"));
    EXPECT_EQ(Record("/big.bin").syncID, 0u);
    EXPECT_EQ(Staged(), std::vector<std::string>{});
    bool told = false;
    for (int i = 0; i < 200 && !told; ++i) {
        for (const PObject& m : ui.messages())
            told = told || (m["notify"].asString() == "error" && m["error_type"].asInt32() == -16);
        if (!told)
            usleep(10000);
    }
    EXPECT_TRUE(told) << "no disk-full report reached the UI";

    // Reads go on: the change list and what is stored.
    PObject pulled = other.Pull("/", 0);
    ASSERT_FALSE(pulled.hasMember("error")) << pulled.toString().c_str_utf8();
    bool listed = false;
    for (const PObject& rec : static_cast<const PObject&>(pulled)["event_list"].asArray())
        listed = listed || rec["path"].asString() == "/small.txt";
    EXPECT_TRUE(listed);
    EXPECT_EQ(ReadFile(ServerPath("/small.txt")), "fits");

    // The event was kept: with room again it goes up as it is.
    ASSERT_NO_FATAL_FAILURE(Resize("32m"));
    got = RunPasses(8);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), 0);
    EXPECT_EQ(ReadFile(ServerPath("/big.bin")), big);
    EXPECT_GT(Record("/big.bin").syncID, 0u);
}

}  // namespace
