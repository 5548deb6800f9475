// Uploads against the real server: whole, delta, attributes only, resumable, deduplicated,
// resumed after a cut, and in conflict with another machine's change.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>

#include "worker_server_fixture.h"

namespace {

uint32_t MtimeOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return static_cast<uint32_t>(st.st_mtime);
}

void SetMtime(const std::string& path, time_t when) {
    struct utimbuf t = {when, when};
    ASSERT_EQ(utime(path.c_str(), &t), 0);
}

using Results = std::vector<int>;

TEST_F(WorkerServerTest, UploadTable) {
    const struct {
        const char* path;
        std::string content;
    } files[] = {
        {"/empty", ""},
        {"/small.txt", RandomBytes(1000, 1)},
        {"/edge.bin", RandomBytes(524288, 2)},
        {"/over.bin", RandomBytes(524289, 3)},
        {"/\xc3\xbcn\xc3\xaf c\xc3\xb6"
         "d\xc3\xa9 file.txt",
         RandomBytes(777, 4)},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.path);
        s.WriteLocal(f.path, f.content);
        EXPECT_EQ(Upload(f.path), Results{0});
        EXPECT_EQ(ReadFile(ServerPath(f.path)), f.content);
        ClientFileEventInfo rec = Record(f.path);
        EXPECT_GT(rec.syncID, 0u);
        EXPECT_EQ(rec.fileSize, f.content.size());
        EXPECT_EQ(std::string(rec.fileCheckSum.c_str_utf8()), Md4Hex(f.content));
        EXPECT_EQ(rec.fileModTime, MtimeOf(s.Path(f.path)));
        // The body went out from the file itself, which stays as it was.
        EXPECT_EQ(ReadFile(s.Path(f.path)), f.content);
    }
    s.MkdirLocal("/newdir");
    EXPECT_EQ(Upload("/newdir", true), Results{0});
    EXPECT_TRUE(std::filesystem::is_directory(ServerPath("/newdir")));
    EXPECT_TRUE(Record("/newdir").IsDir());
    // Nothing the worker made for the transfers is left in the working directory.
    EXPECT_TRUE(std::filesystem::is_empty(s.Path("/.ObranvelWorkingDirectory")));
}

TEST_F(WorkerServerTest, ChangedFileGoesAsADelta) {
    std::string content = RandomBytes(2 << 20, 5);
    s.WriteLocal("/big.bin", content);
    ASSERT_EQ(Upload("/big.bin"), Results{0});
    const uint64_t first = Record("/big.bin").syncID;
    content.replace(1000000, 100, std::string(100, 'x'));
    s.WriteLocal("/big.bin", content);
    SetMtime(s.Path("/big.bin"), time(nullptr) + 5);
    size_t before = SentBytes();
    ASSERT_EQ(Upload("/big.bin"), Results{0});
    EXPECT_LT(SentBytes() - before, content.size() / 8);
    EXPECT_EQ(ReadFile(ServerPath("/big.bin")), content);
    EXPECT_GT(Record("/big.bin").syncID, first);
}

TEST_F(WorkerServerTest, OnlyTheTimeChangedSendsNothing) {
    s.WriteLocal("/t.txt", "same content");
    ASSERT_EQ(Upload("/t.txt"), Results{0});
    ClientFileEventInfo rec = Record("/t.txt");
    SetMtime(s.Path("/t.txt"), rec.fileModTime + 100);
    size_t before = SentBytes();
    EXPECT_EQ(Upload("/t.txt"), Results{0});
    EXPECT_EQ(SentBytes(), before);
    // The file is back at the recorded time, and the record is unchanged.
    EXPECT_EQ(MtimeOf(s.Path("/t.txt")), rec.fileModTime);
    EXPECT_EQ(Record("/t.txt").syncID, rec.syncID);
}

TEST_F(WorkerServerTest, ContentTheServerHoldsIsNotSentAgain) {
    const std::string content = RandomBytes(600000, 6);
    s.WriteLocal("/a1.bin", content);
    ASSERT_EQ(Upload("/a1.bin"), Results{0});
    s.WriteLocal("/a2.bin", content);
    size_t before = SentBytes();
    ASSERT_EQ(Upload("/a2.bin"), Results{0});
    EXPECT_LT(SentBytes() - before, 64u * 1024);
    EXPECT_EQ(ReadFile(ServerPath("/a2.bin")), content);
    EXPECT_EQ(std::string(Record("/a2.bin").fileCheckSum.c_str_utf8()), Md4Hex(content));
}

TEST_F(WorkerServerTest, FileChangedWhileRecordedElsewhereBecomesAConflictCopy) {
    s.WriteLocal("/c.txt", "version one");
    ASSERT_EQ(Upload("/c.txt"), Results{0});
    // Another machine changes the file on the server; this machine changes it too.
    PObject reply = other.Upload("/c.txt", "their version", Record("/c.txt").syncID);
    ASSERT_FALSE(reply.hasMember("error")) << reply.toString().c_str_utf8();
    s.WriteLocal("/c.txt", "my version");
    Results got = Upload("/c.txt");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), -1);  // moved aside, handed back
    EXPECT_EQ(got.back(), 0);
    // The local copy went up under its conflict name; the server's version stays at the path.
    EXPECT_EQ(ReadFile(ServerPath("/c.txt")), "their version");
    std::string conflict;
    for (const auto& entry : std::filesystem::directory_iterator(ServerPath("/"))) {
        std::string name = entry.path().filename().string();
        if (name.rfind("c_test-host_", 0) == 0)
            conflict = name;
    }
    ASSERT_FALSE(conflict.empty());
    EXPECT_NE(conflict.find("_Conflict.txt"), std::string::npos);
    EXPECT_EQ(ReadFile(ServerPath("/" + conflict)), "my version");
    EXPECT_EQ(ReadFile(s.Path("/" + conflict)), "my version");
}

TEST_F(WorkerServerTest, LocalFolderWhereTheServerHasAFileMovesAsideWithItsContent) {
    PObject reply = other.Upload("/clash", "their file", 0);
    ASSERT_FALSE(reply.hasMember("error"));
    s.MkdirLocal("/clash");
    s.WriteLocal("/clash/in.txt", "inside");
    Results got = Upload("/clash", true);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), -1);
    EXPECT_EQ(ReadFile(ServerPath("/clash")), "their file");
    std::string moved;
    for (const auto& entry : std::filesystem::directory_iterator(ServerPath("/"))) {
        std::string name = entry.path().filename().string();
        if (name.rfind("clash_test-host_", 0) == 0)
            moved = name;
    }
    ASSERT_FALSE(moved.empty());
    EXPECT_EQ(ReadFile(ServerPath("/" + moved + "/in.txt")), "inside");
}

TEST_F(WorkerServerTest, BlankAndDotNamesMoveBeforeUpload) {
    s.WriteLocal("/ lead.txt", "a");
    s.WriteLocal("/tail.", "b");
    EXPECT_EQ(Upload("/ lead.txt"), Results({0, 0}));  // moved, then the new name uploaded
    EXPECT_EQ(ReadFile(ServerPath("/lead.txt")), "a");
    EXPECT_FALSE(OnServer("/ lead.txt"));
    EXPECT_EQ(Upload("/tail."), Results({0, 0}));
    EXPECT_FALSE(OnServer("/tail."));
    EXPECT_FALSE(std::filesystem::exists(s.Path("/tail.")));
}

class WorkerServerLimitsTest : public WorkerServerTest {
  protected:
    void SetUp() override {}
};

// The plain exchange carries files up to 524288 bytes; one byte more needs a resume token.
TEST_F(WorkerServerLimitsTest, ResumableAboveTheLimit) {
    StartServer("test_fail_action = resume_get_token:16384\n");
    s.WriteLocal("/edge.bin", RandomBytes(524288, 7));
    EXPECT_EQ(Upload("/edge.bin"), Results{0});
    s.WriteLocal("/over.bin", RandomBytes(524289, 8));
    Results got = Upload("/over.bin", false);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), -3);
    EXPECT_FALSE(OnServer("/over.bin"));
}

TEST_F(WorkerServerLimitsTest, CutUploadResumesAtTheServersOffset) {
    StartServer("test_drop_after = 400000\n");
    const std::string content = RandomBytes(1500000, 9);
    s.WriteLocal("/cut.bin", content);
    EventManager::getInstance().PushLocalEvent(s.LocalEvent(Event::EV_MODIFY, "/cut.bin", false));
    Results first = RunPasses(1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_LT(first[0], 0);
    // The worker kept its request and token; the server kept part of the body.
    const PObject& cached = worker.CachedRequest();
    ASSERT_TRUE(cached["_resume_token"].isString());
    PObject status = other.Request("resume_get_status");
    status["_resume_token"] = cached["_resume_token"];
    PObject reply;
    ASSERT_EQ(other.Exchange(SCMD_RESUME_TRANSFER, status, &reply), 0);
    const uint64_t kept = reply["file"]["offset"].asUInt64();
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, content.size());
    EXPECT_EQ(RunPasses(4), Results{0});
    EXPECT_EQ(ReadFile(ServerPath("/cut.bin")), content);
    EXPECT_TRUE(std::filesystem::is_empty(s.Path("/.ObranvelWorkingDirectory")));
}

// A whole file goes out from where it lies, not from a copy: a change made between the
// hashing pass and the end of the transfer (here after a cut, under the same size and time,
// so the worker resumes its cached request) must be refused by the server's check of the
// hash, and the next try must bring the new content, never a mix of both.
TEST_F(WorkerServerLimitsTest, FileChangedBeforeItsResumedBodyIsRefusedThenSentAnew) {
    StartServer("test_drop_after = 400000\n");
    std::string content = RandomBytes(1500000, 10);
    s.WriteLocal("/moving.bin", content);
    const uint32_t mtime = MtimeOf(s.Path("/moving.bin"));
    EventManager::getInstance().PushLocalEvent(
        s.LocalEvent(Event::EV_MODIFY, "/moving.bin", false));
    Results first = RunPasses(1);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_LT(first[0], 0);
    ASSERT_TRUE(worker.CachedRequest()["_resume_token"].isString());
    // Past the part the server kept, same length, same time: the cache still matches.
    content.replace(1200000, 1000, std::string(1000, 'z'));
    s.WriteLocal("/moving.bin", content);
    SetMtime(s.Path("/moving.bin"), mtime);
    Results refused = RunPasses(1);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0], 0);
    EXPECT_FALSE(OnServer("/moving.bin"));
    Results rest = RunPasses(4);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back(), 0);
    EXPECT_EQ(ReadFile(ServerPath("/moving.bin")), content);
    EXPECT_EQ(std::string(Record("/moving.bin").fileCheckSum.c_str_utf8()), Md4Hex(content));
    // The user's file, the body that went out, is still there and untouched.
    EXPECT_EQ(ReadFile(s.Path("/moving.bin")), content);
    EXPECT_TRUE(std::filesystem::is_empty(s.Path("/.ObranvelWorkingDirectory")));
}

}  // namespace

namespace {

TEST_F(WorkerServerTest, ExpandedFolderUploadsEverything) {
    s.MkdirLocal("/many");
    for (int i = 0; i < 1000; ++i)
        s.WriteLocal("/many/f" + std::to_string(i) + ".txt", std::to_string(i));
    EventManager::getInstance().IssueExpand(s.id(), "/many");
    Results got = RunPasses(1100);
    // The expand, then the uploads: one per file (the folder has its own), several of them in a
    // pass where they share a pipeline.
    EXPECT_GT(got.size(), 1u);
    EXPECT_LT(got.size(), 1001u);
    size_t on_server = 0;
    for (const auto& entry : std::filesystem::directory_iterator(ServerPath("/many"))) {
        std::string name = entry.path().filename().string();
        EXPECT_EQ(ReadFile(entry.path().string()), name.substr(1, name.size() - 5));
        ++on_server;
    }
    EXPECT_EQ(on_server, 1000u);
    for (int rc : got)
        EXPECT_EQ(rc, 0);
}

}  // namespace
