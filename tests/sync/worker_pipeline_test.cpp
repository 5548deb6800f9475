// Pipelined uploads against the real server: a worker sends the ready plain uploads of a
// session together on one connection and records each only with its own reply; events it
// cannot pipeline still run; a pipeline cut before its replies ends with every file recorded
// once, as the server holds it, and no conflict copy.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "worker_server_fixture.h"

namespace {

using Results = std::vector<int>;

// The parameter: the server's settings. Against a server that announces batch uploads, the
// gathered files go as one batch request; against one with every addition off, as a pipeline
// of single uploads. Every case holds either way.
class WorkerPipelineTest : public WorkerServerTest,
                           public ::testing::WithParamInterface<std::string> {
  protected:
    void SetUp() override {}
    void StartServer(const std::string& extra_config = "") {
        WorkerServerTest::StartServer(GetParam() + extra_config);
    }

    // The server's entries of the view: path -> sync id.
    std::map<std::string, uint64_t> ServerIds() {
        std::map<std::string, uint64_t> ids;
        PObject pull = other.Pull("/", 0);
        for (const PObject& e : pull["event_list"].asArray())
            ids[e["path"].asString().c_str_utf8()] = e["sync_id"].asUInt64();
        return ids;
    }
    // Writes six files (`prefix` 0 to 5: the first of `first_size` bytes, the others 4 KiB),
    // pushes their events and runs one pass of the worker.
    std::map<std::string, std::string> WriteAndRunOnePass(const std::string& prefix,
                                                          size_t first_size, int seed) {
        std::map<std::string, std::string> files;
        for (int i = 0; i < 6; ++i)
            files[prefix + std::to_string(i)] = RandomBytes(i == 0 ? first_size : 4096, seed + i);
        for (const auto& [path, content] : files)
            s.WriteLocal(path, content);
        for (const auto& [path, content] : files)
            EventManager::getInstance().PushLocalEvent(s.LocalEvent(Event::EV_MODIFY, path, false));
        int rc = 0;
        EXPECT_TRUE(worker.RunOnce(&rc));
        return files;
    }
    // Every file is on the server with its content, and its record names the server's version
    // of it (sync id and hash).
    void ExpectRecordedAsOnServer(const std::map<std::string, std::string>& files) {
        std::map<std::string, uint64_t> ids = ServerIds();
        for (const auto& [path, content] : files) {
            SCOPED_TRACE(path);
            EXPECT_EQ(ReadFile(ServerPath(path)), content);
            ClientFileEventInfo r = Record(path);
            EXPECT_NE(r.syncID, 0u);
            EXPECT_EQ(r.syncID, ids[path]);
            EXPECT_EQ(std::string(r.fileCheckSum.c_str_utf8()), Md4Hex(content));
        }
    }
};

TEST_P(WorkerPipelineTest, ReadyUploadsShareAPipelineAndOthersStillRun) {
    StartServer();
    std::map<std::string, std::string> files;
    s.MkdirLocal("/p");
    EventManager::getInstance().PushLocalEvent(s.LocalEvent(Event::EV_CREATE, "/p", true));
    for (int i = 0; i < 16; ++i) {
        std::string path = "/p/f" + std::to_string(i);
        files[path] = RandomBytes(100 + 300 * i, i);
        s.WriteLocal(path, files[path]);
    }
    // Among the small ones: a file too big to wait in a pipeline (resumable), and events no
    // pipeline takes: a removal and a rescan request.
    files["/p/big.bin"] = RandomBytes(600000, 99);
    s.WriteLocal("/p/big.bin", files["/p/big.bin"]);
    // Settled files: the rescan below finds their records exact, not racily clean (it would
    // queue each one for a read again, a pass of its own).
    s.WaitForNextSecond();
    int pushed = 1;
    for (const auto& [path, content] : files) {
        EventManager::getInstance().PushLocalEvent(s.LocalEvent(Event::EV_MODIFY, path, false));
        ++pushed;
        if (path == "/p/f3") {
            EventManager::getInstance().PushLocalEvent(
                s.LocalEvent(Event::EV_REMOVE, "/p/never-synced", false));
            EventManager::getInstance().IssueRescan(s.id(), "/", false);
        }
    }
    Results got = RunPasses(60);
    for (int rc : got)
        EXPECT_EQ(rc, 0);
    // Some passes carried several uploads.
    EXPECT_LT(got.size(), static_cast<size_t>(pushed));
    ExpectRecordedAsOnServer(files);
    EXPECT_TRUE(Record("/p").syncID != 0);
    EXPECT_EQ(EventManager::getInstance().GetAllPendingEventCount(s.id()), 0);
}

TEST_P(WorkerPipelineTest, SixteenReadyUploadsGoInOnePassAndTheSeventeenthWaits) {
    // A pass waits for its replies' round trip (the server's group commit) whatever it
    // carries, so it carries sixteen: the worker and its fifteen lanes. All are recorded by
    // the end of that one pass; the next ready file is left for the next pass.
    StartServer();
    std::map<std::string, std::string> files;
    for (int i = 0; i < 17; ++i) {
        std::string path = "/s" + std::to_string(100 + i);
        files[path] = RandomBytes(4096, 200 + i);
        s.WriteLocal(path, files[path]);
        EventManager::getInstance().PushLocalEvent(s.LocalEvent(Event::EV_MODIFY, path, false));
    }
    int rc = -1;
    ASSERT_TRUE(worker.RunOnce(&rc));
    EXPECT_EQ(rc, 0);
    std::map<std::string, std::string> first = files;
    first.erase("/s116");  // pushed last, taken last
    ExpectRecordedAsOnServer(first);
    EXPECT_EQ(Record("/s116").syncID, 0u);
    EXPECT_EQ(EventManager::getInstance().GetAllPendingEventCount(s.id()), 1);
    RunPasses(5);
    ExpectRecordedAsOnServer(files);
    EXPECT_EQ(EventManager::getInstance().GetAllPendingEventCount(s.id()), 0);
}

TEST_P(WorkerPipelineTest, PipelineCutBeforeItsRepliesEndsWithEachFileRecordedOnce) {
    // The server drops the connection inside the second body: the first upload may be
    // committed without its reply reaching the worker.
    StartServer("test_drop_after = 3000\n");
    std::map<std::string, std::string> files;
    files["/a"] = RandomBytes(2000, 1);
    for (int i = 0; i < 5; ++i)
        files["/b" + std::to_string(i)] = RandomBytes(4096, 10 + i);
    for (const auto& [path, content] : files)
        s.WriteLocal(path, content);
    for (const auto& [path, content] : files)
        EventManager::getInstance().PushLocalEvent(s.LocalEvent(Event::EV_MODIFY, path, false));
    const int before = relay->connections();
    Results got = RunPasses(30);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), 0);
    // The cut connection was replaced.
    EXPECT_GE(relay->connections(), before + 2);
    ExpectRecordedAsOnServer(files);
    // No version of a lost reply came back as a conflict: the folder holds the files only.
    std::set<std::string> local;
    for (const auto& entry : std::filesystem::directory_iterator(s.Path("/")))
        local.insert(entry.path().filename().string());
    local.erase(".ObranvelWorkingDirectory");
    std::set<std::string> expected;
    for (const auto& [path, content] : files)
        expected.insert(path.substr(1));
    EXPECT_EQ(local, expected);
    EXPECT_EQ(ServerIds().size(), files.size());
    EXPECT_EQ(EventManager::getInstance().GetAllPendingEventCount(s.id()), 0);
}

TEST_P(WorkerPipelineTest, ARefusedUploadLeavesTheOthersOfItsPipelineRecorded) {
    // The records of a pipeline are committed together: a member whose reply is an error
    // (the server holds another version of its path) must neither hold the others back nor
    // be recorded with a version of the server's.
    StartServer();
    PObject theirs = other.Upload("/m3", "their version", 0);
    ASSERT_FALSE(theirs.hasMember("error")) << theirs.toString().c_str_utf8();
    // One pass: the worker and its lanes carry all six in one pipeline.
    std::map<std::string, std::string> files = WriteAndRunOnePass("/m", 4096, 40);
    std::map<std::string, std::string> accepted = files;
    accepted.erase("/m3");
    ExpectRecordedAsOnServer(accepted);
    EXPECT_EQ(Record("/m3").syncID, 0u);
    EXPECT_EQ(ReadFile(ServerPath("/m3")), "their version");
    // The refused local version was kept under a conflict name, not lost.
    bool kept = false;
    for (const auto& entry : std::filesystem::directory_iterator(s.Path("/"))) {
        if (entry.is_regular_file() && entry.path().filename() != "m3")
            kept = kept || ReadFile(entry.path().string()) == files["/m3"];
    }
    EXPECT_TRUE(kept);
}

TEST_P(WorkerPipelineTest, ACutPipelineRecordsOnlyWhatTheServerConfirmed) {
    // After the pass that the cut ends, every record names the version the server holds for
    // its path; a file whose reply was lost has no record yet, whatever the server committed.
    StartServer("test_drop_after = 3000\n");
    std::map<std::string, std::string> files = WriteAndRunOnePass("/k", 1000, 60);
    std::map<std::string, uint64_t> ids = ServerIds();
    size_t recorded = 0;
    for (const auto& [path, content] : files) {
        SCOPED_TRACE(path);
        ClientFileEventInfo r = Record(path);
        if (r.syncID == 0)
            continue;
        ++recorded;
        EXPECT_EQ(r.syncID, ids[path]);
        EXPECT_EQ(ReadFile(ServerPath(path)), content);
        EXPECT_EQ(std::string(r.fileCheckSum.c_str_utf8()), Md4Hex(content));
    }
    EXPECT_LT(recorded, files.size());  // the cut cost some replies
    // The rest goes up on later passes, each file recorded once as the server holds it.
    RunPasses(30);
    ExpectRecordedAsOnServer(files);
    EXPECT_EQ(ServerIds().size(), files.size());
    EXPECT_EQ(EventManager::getInstance().GetAllPendingEventCount(s.id()), 0);
}

// The batch is what carries the files when the server takes it: single uploads are refused
// by this server, and still every file of the pass is recorded as the server holds it.
TEST_P(WorkerPipelineTest, TheBatchCarriesTheFilesWhenTheServerTakesIt) {
    const bool batch = GetParam().find("disable_features") == std::string::npos;
    StartServer("test_fail_action = upload:36864\n");
    std::map<std::string, std::string> files = WriteAndRunOnePass("/t", 3000, 80);
    if (batch) {
        ExpectRecordedAsOnServer(files);
        EXPECT_EQ(EventManager::getInstance().GetAllPendingEventCount(s.id()), 0);
    } else {
        EXPECT_TRUE(ServerIds().empty());
        for (const auto& [path, content] : files)
            EXPECT_EQ(Record(path).syncID, 0u) << path;
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, WorkerPipelineTest,
                         ::testing::Values("disable_features = all\n", ""),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return info.param.empty() ? "batch" : "additions_off";
                         });

}  // namespace
