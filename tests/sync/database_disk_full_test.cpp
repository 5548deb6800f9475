// A full disk under the daemon's event database: an upload the server took cannot be recorded.
// The event is kept (not dropped), no record claims the version that was not stored, and once
// there is room the upload's next try records the server's version without a conflict copy.
// The database folder is a small tmpfs mounted for the test (as root); where mounting is
// refused the test skips itself and says why.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "worker_server_fixture.h"

namespace {

namespace fs = std::filesystem;
using Results = std::vector<int>;

class DatabaseDiskFullTest : public WorkerServerTest {
  protected:
    void TearDown() override {
        WorkerServerTest::TearDown();
        if (mounted_) {
            s.db->destroy();
            umount2(db_dir_.c_str(), MNT_DETACH);
        }
    }
    // Moves the session's event database onto a fresh tmpfs of `size`; empty, or why not.
    std::string MountSmallDatabase(const char* size) {
        db_dir_ = s.config + "/db";
        s.db->destroy();
        const std::string opts = std::string("size=") + size;
        if (mount("tmpfs", db_dir_.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
            const std::string why = std::string("mounting a tmpfs was refused: ") + strerror(errno);
            EXPECT_EQ(s.db->initialize(ustring(db_dir_ + "/event.db")), 0);
            return why;
        }
        mounted_ = true;
        fs::create_directories(db_dir_ + "/sign");
        EXPECT_EQ(s.db->initialize(ustring(db_dir_ + "/event.db")), 0);
        return "";
    }
    // Fills the database's disk but for `leave` bytes (a file of its own, removed by Free).
    void Fill() {
        std::ofstream filler(db_dir_ + "/filler", std::ios::binary);
        const std::string block(4096, 'f');
        for (int i = 0; i < 100000 && filler.write(block.data(), block.size()); ++i) {
        }
    }
    void Free() { fs::remove(db_dir_ + "/filler"); }

    std::string db_dir_;
    bool mounted_ = false;
};

TEST_F(DatabaseDiskFullTest, UploadThatCannotBeRecordedIsKeptAndRecordedOnceThereIsRoom) {
    const std::string why = MountSmallDatabase("2m");
    if (!why.empty())
        GTEST_SKIP() << why;
    // A record written first, so the database's own pages are there.
    s.WriteLocal("/first.txt", "first");
    ASSERT_EQ(Upload("/first.txt"), Results{0});

    const std::string content = RandomBytes(300000, 80);
    s.WriteLocal("/doc.bin", content);
    Fill();
    Results got = Upload("/doc.bin");
    ASSERT_FALSE(got.empty());
    EXPECT_NE(got.back(), 0);
    // The signature beside the database cannot be made either, so nothing went out; the
    // database does not claim a version.
    EXPECT_EQ(Record("/doc.bin").syncID, 0u);
    // A folder needs no signature: the server takes it, the record cannot be written.
    s.MkdirLocal("/folder");
    got = Upload("/folder", true);
    ASSERT_FALSE(got.empty());
    EXPECT_NE(got.back(), 0);
    EXPECT_EQ(Record("/folder").syncID, 0u);
    EXPECT_GT(EventManager::getInstance().GetAllPendingEventCount(s.id()), 0u)
        << "the event was dropped";

    Free();
    got = RunPasses(8);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), 0);
    const ClientFileEventInfo rec = Record("/doc.bin");
    EXPECT_GT(rec.syncID, 0u);
    EXPECT_EQ(std::string(rec.fileCheckSum.c_str_utf8()), Md4Hex(content));
    EXPECT_EQ(ReadFile(s.Path("/doc.bin")), content);
    // No conflict copy of its own upload.
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(s.local)) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 4u);  // first.txt, doc.bin, folder, the working directory
    EXPECT_GT(Record("/folder").syncID, 0u);
    EXPECT_TRUE(OnServer("/folder"));
}

}  // namespace
