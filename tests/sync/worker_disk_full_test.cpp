// A full disk under the sync folder during a download: nothing half-written takes the file's
// name, the old file stays, the UI learns that the disk is full, and the download succeeds by
// itself once there is room. The folder is a small tmpfs mounted for the test (as root); where
// mounting is refused the test skips itself and says why.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "events/event_generator.h"
#include "sync_test_util.h"
#include "worker_server_fixture.h"

namespace {

namespace fs = std::filesystem;
using Results = std::vector<int>;

class LocalDiskFullTest : public WorkerServerTest {
  protected:
    void TearDown() override {
        if (mounted_)
            umount2(s.local.c_str(), MNT_DETACH);
        WorkerServerTest::TearDown();
    }
    // Mounts a tmpfs of `size` over the sync folder (and makes its working directory again).
    // An empty string, or why it could not.
    std::string MountSmallFolder(const char* size) {
        const std::string opts = std::string("size=") + size;
        if (mount("tmpfs", s.local.c_str(), "tmpfs", 0, opts.c_str()) != 0)
            return std::string("mounting a tmpfs was refused: ") + strerror(errno);
        mounted_ = true;
        fs::create_directories(s.Path("/.ObranvelWorkingDirectory/#KestRecycle"));
        return "";
    }
    void Resize(const char* size) {
        const std::string opts = std::string("size=") + size;
        ASSERT_EQ(mount("tmpfs", s.local.c_str(), "tmpfs", MS_REMOUNT, opts.c_str()), 0)
            << strerror(errno);
    }
    Results PullAndRun(int max_passes) {
        PObject reply = other.Pull("/", cursor);
        EXPECT_FALSE(reply.hasMember("error")) << reply.toString().c_str_utf8();
        for (const PObject& rec : static_cast<const PObject&>(reply)["event_list"].asArray())
            PushEvent(s.Entry(), rec);
        cursor = static_cast<const PObject&>(reply)["next_sync_id"].asUInt64();
        return RunPasses(max_passes);
    }
    uint64_t OtherUpload(const std::string& path, const std::string& content, uint64_t base) {
        PObject reply = other.Upload(path, content, base, 1, 1000000);
        EXPECT_FALSE(reply.hasMember("error")) << reply.toString().c_str_utf8();
        return static_cast<const PObject&>(reply)["sync_id"].asUInt64();
    }
    // Everything in the working directory but the recycle bin: transfers' leftovers.
    std::vector<std::string> Leftovers() {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(s.Path("/.ObranvelWorkingDirectory")))
            if (e.path().string().find("#KestRecycle") == std::string::npos)
                out.push_back(e.path().string());
        return out;
    }

    bool mounted_ = false;
    uint64_t cursor = 0;
};

TEST_F(LocalDiskFullTest, DownloadIntoAFullFolderKeepsTheOldFileAndResumesOnceThereIsRoom) {
    const std::string why = MountSmallFolder("1m");
    if (!why.empty())
        GTEST_SKIP() << why;
    sync_test::UiRecorder ui;
    const std::string old_content = RandomBytes(100000, 60);
    const uint64_t first = OtherUpload("/doc.bin", old_content, 0);
    Results got = PullAndRun(8);
    ASSERT_EQ(ReadFile(s.Path("/doc.bin")), old_content);

    const std::string new_content = RandomBytes(3 << 20, 61);
    OtherUpload("/doc.bin", new_content, first);
    got = PullAndRun(3);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), -22);
    // The old file is there as it was, nothing staged is left behind, and the record still
    // names the old version.
    EXPECT_EQ(ReadFile(s.Path("/doc.bin")), old_content);
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    EXPECT_EQ(Record("/doc.bin").syncID, first);
    bool told = false;
    for (int i = 0; i < 200 && !told; ++i) {
        for (const PObject& m : ui.messages())
            told = told || (m["notify"].asString() == "error" && m["error_type"].asInt32() == -22);
        if (!told)
            usleep(10000);
    }
    EXPECT_TRUE(told) << "no disk-full report reached the UI";
    // The event is kept: once there is room it goes through without anything new from the
    // server.
    ASSERT_NO_FATAL_FAILURE(Resize("16m"));
    got = RunPasses(8);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), 0);
    EXPECT_EQ(ReadFile(s.Path("/doc.bin")), new_content);
    EXPECT_GT(Record("/doc.bin").syncID, first);
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

}  // namespace
