// A server removal of an item that lies on another file system than the recycle bin (a mount
// inside the synced folder): the item goes into the bin all the same, whole, instead of the
// removal failing on every retry. The mount is a small tmpfs made for the test (as root); where
// mounting is refused the test skips itself and says why.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "events/event_generator.h"
#include "worker_server_fixture.h"

namespace {

namespace fs = std::filesystem;
using Results = std::vector<int>;

class RecycleAcrossMountTest : public WorkerServerTest {
  protected:
    void TearDown() override {
        if (mounted_)
            umount2(s.Path("/mnt").c_str(), MNT_DETACH);
        WorkerServerTest::TearDown();
    }
    std::string MountInsideFolder() {
        s.MkdirLocal("/mnt");
        if (mount("tmpfs", s.Path("/mnt").c_str(), "tmpfs", 0, "size=4m") != 0)
            return std::string("mounting a tmpfs was refused: ") + strerror(errno);
        mounted_ = true;
        return "";
    }
    // Every file in the bin with its content, by the part of its path below its bin entry.
    std::map<std::string, std::string> BinFiles() {
        std::map<std::string, std::string> out;
        const fs::path bin = s.Path("/.ObranvelWorkingDirectory/#KestRecycle");
        if (!fs::is_directory(bin))
            return out;  // made by the first item it takes
        for (const auto& e : fs::recursive_directory_iterator(bin)) {
            if (!e.is_regular_file())
                continue;
            const fs::path rel = fs::relative(e.path(), bin);
            std::string below;  // the entry's generated name dropped
            for (auto it = std::next(rel.begin()); it != rel.end(); ++it)
                below += "/" + it->string();
            std::ifstream in(e.path());
            std::stringstream content;
            content << in.rdbuf();
            out[below] = content.str();
        }
        return out;
    }
    Results PullAndRun(int max_passes) {
        PObject reply = other.Pull("/", cursor);
        EXPECT_FALSE(reply.hasMember("error")) << reply.toString().c_str_utf8();
        for (const PObject& rec : static_cast<const PObject&>(reply)["event_list"].asArray())
            PushEvent(s.Entry(), rec);
        cursor = static_cast<const PObject&>(reply)["next_sync_id"].asUInt64();
        return RunPasses(max_passes);
    }

    bool mounted_ = false;
    uint64_t cursor = 0;
};

TEST_F(RecycleAcrossMountTest, ServerRemovalOfAnItemOnAnotherMountPutsItInTheBin) {
    const std::string why = MountInsideFolder();
    if (!why.empty())
        GTEST_SKIP() << why;
    struct Case {
        const char* what;
        const char* path;
        bool is_dir;
        std::map<std::string, std::string> in_bin;  // below the bin entry -> content
    };
    const Case cases[] = {
        {"a file", "/mnt/f.txt", false, {{"", "file body"}}},
        {"a folder with content",
         "/mnt/d",
         true,
         {{"/in.txt", "inside"}, {"/sub/deep.txt", "deep"}}},
    };
    ASSERT_EQ(Upload("/mnt", true), Results{0});
    s.WriteLocal("/mnt/f.txt", "file body");
    s.MkdirLocal("/mnt/d");
    s.MkdirLocal("/mnt/d/sub");
    s.WriteLocal("/mnt/d/in.txt", "inside");
    s.WriteLocal("/mnt/d/sub/deep.txt", "deep");
    for (const char* p : {"/mnt/d", "/mnt/d/sub"})
        ASSERT_EQ(Upload(p, true), Results{0}) << p;
    for (const char* p : {"/mnt/f.txt", "/mnt/d/in.txt", "/mnt/d/sub/deep.txt"})
        ASSERT_EQ(Upload(p), Results{0}) << p;
    // This machine's own uploads come back as echoes; none of them changes anything.
    (void)PullAndRun(16);
    ASSERT_TRUE(fs::exists(s.Path("/mnt/d/sub/deep.txt")));

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClientFileEventInfo record = Record(c.path);
        ASSERT_NE(record.syncID, 0u);
        PObject removed = other.Remove(c.path, record.syncID, record.maxSyncID);
        ASSERT_FALSE(removed.hasMember("error")) << removed.toString().c_str_utf8();
        const auto before = BinFiles();
        const Results got = PullAndRun(8);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), 0);
        EXPECT_FALSE(fs::exists(s.Path(c.path))) << "the removal was not carried out here";
        // Whole in the bin: every file with its content, nothing else new there.
        auto after = BinFiles();
        for (const auto& [below, content] : before)
            after.erase(below);
        EXPECT_EQ(after, c.in_bin);
        EXPECT_EQ(Record(c.path).syncID, 0u) << "the record stayed";
    }
    EXPECT_TRUE(fs::is_directory(s.Path("/mnt"))) << "the mount point itself stays";
}

}  // namespace
