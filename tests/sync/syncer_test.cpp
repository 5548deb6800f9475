// The server event puller against the real corvane-server, with a stand-in for the workers.
#include "sync/syncer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "server_task_fixture.h"
#include "support/wait.h"
#include "sync/progress_syncer.h"
#include "wire/protocol.h"
#include "wire_test_util.h"

using sync_test::StandInWorker;
using sync_test::StoredSyncId;

namespace {

std::string Slurp(const std::string& path) {
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
}

class SyncerTest : public ServerTaskTest {
  protected:
    void TearDown() override {
        syncer.Stop();
        (void)syncer.Join();  // -1 when the test never ran it
        ServerTaskTest::TearDown();
    }

    Syncer syncer;
};

// 2,500 changes arrive in pages of 1,000. Every change becomes an event, handed out in order,
// and the stored sync id never passes an event before the workers have finished it. (Each
// upload of a file 49 folders deep makes 50 changes: the folders are created on the way.)
TEST_F(SyncerTest, PagesBecomeEventsAndTheSyncIdFollowsTheWorkers) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    const int kChanges = 2500;
    const int kDepth = 50;
    for (int chain = 0; chain < kChanges / kDepth; ++chain) {
        std::string path = "/c" + std::to_string(chain);
        for (int level = 2; level < kDepth; ++level) {
            path += "/d";
        }
        ASSERT_NE(Upload(path + "/f", "content " + std::to_string(chain)), 0u) << path;
    }
    const uint64_t cursor = ServerCursor();
    AddSession(1, 1);
    StandInWorker workers;
    ASSERT_EQ(syncer.Run(), 0);
    ASSERT_TRUE(WaitUntil([&] { return StoredSyncId(1) == cursor; }, std::chrono::seconds(240)))
        << "stored " << StoredSyncId(1) << " of " << cursor;

    const std::vector<StandInWorker::Done> done = workers.done();
    ASSERT_EQ(done.size(), static_cast<size_t>(kChanges));
    std::set<uint64_t> stored_seen;
    for (size_t i = 0; i < done.size(); ++i) {
        SCOPED_TRACE(done[i].path);
        EXPECT_LT(done[i].stored_sync_id, done[i].sync_id);  // not stored before it was done
        if (i > 0) {
            EXPECT_LT(done[i - 1].sync_id, done[i].sync_id);  // in the server's order
        }
        stored_seen.insert(done[i].stored_sync_id);
    }
    // One store per page, each after its page: 0 before the first, then the page ends.
    EXPECT_EQ(stored_seen, (std::set<uint64_t>{0, done[999].sync_id, done[1999].sync_id}));
}

// One row per server error class, answered to every pull by the server's fault setting: the
// code each task derives (the puller and the progress syncer by their own pulls, a worker by
// the shared exchange), the pullers' actions, and that nothing is applied or stored.
TEST_F(SyncerTest, ErrorRepliesAreNeverAppliedAsData) {
    constexpr ServerTaskAction G = ServerTaskAction::kGoOn, R = ServerTaskAction::kRetry,
                               L = ServerTaskAction::kLongRetry, U = ServerTaskAction::kUnexpected;
    struct Case {
        uint32_t server_code;
        int puller;
        ServerTaskAction puller_action;
        int progress;
        ServerTaskAction progress_action;
        int worker;
    };
    const Case cases[] = {
        {4100, -6, R, -6, L, -6},     {8193, -6, R, -6, L, -6},     {12289, -18, R, -18, L, -18},
        {12290, -19, R, -19, L, -19}, {12291, -20, R, -20, L, -20}, {16384, -7, R, -7, R, -3},
        {16385, -15, U, -15, U, -15}, {16386, -16, U, -16, U, -16}, {20480, -10, R, -10, L, -10},
        {24576, -7, R, -7, R, -3},    {28672, 0, G, 0, G, 0},       {32768, -7, R, -7, R, -1},
        {36864, -7, R, -7, R, -1},    {40960, -7, R, -7, R, -1},    {45056, -7, R, -7, R, -3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server_code);
        ASSERT_NO_FATAL_FAILURE(
            StartServer("test_fail_action = pull_event:" + std::to_string(c.server_code)));
        Upload("/docs/a.txt", "a");
        AddSession(1, 1);

        Syncer puller;
        ASSERT_TRUE(puller.UpdateContext());
        ASSERT_TRUE(puller.IsSessionReady());
        EXPECT_EQ(puller.PullEvent(), c.puller);
        EXPECT_EQ(puller.HandleError(c.puller), c.puller_action);

        ResumeCondition cond{1, 0, -13, "/docs"};
        uint64_t row = 0;
        ASSERT_EQ(FilterDB::getInstance().setResumeCondition(cond, row), 0);
        ProgressCache::getInstance().addProgressEntry(row, cond);
        ProgressSyncer progress;
        ASSERT_TRUE(progress.UpdateContext());
        EXPECT_EQ(progress.PullEvent(), c.progress);
        EXPECT_EQ(progress.HandleError(c.progress), c.progress_action);

        PObject request = sync_test::PullRequest(0);
        PObject reply;
        int worker_abort = 0;
        ASSERT_EQ(ServerRequest(1, SCMD_EVT_PULL, request, reply,
                                ExchangeTask::ForTask(ROLE_WORKER, 4, &worker_abort)),
                  0);
        EXPECT_EQ(ProtoResp2ErrorCode(reply["error"]["code"].asUInt32(), ROLE_WORKER), c.worker);

        EXPECT_EQ(StoredSyncId(1), 0u);
        EXPECT_EQ(EventManager::getInstance().GetPendingServerEvent(1), 0);
        const auto left = ProgressCache::getInstance().getProgressEntries();
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0].condition.sync_id, 0u);
        ProgressCache::getInstance().rmProgressEntry(row);
        EXPECT_EQ(FilterDB::getInstance().rmResumeCondition(row), 0);  // the row was still there
        Registry::getInstance().Clear(1);
        sessions.clear();
    }
}

TEST_F(SyncerTest, WrongTokenIsReportedAsAConnectionError) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    sync_test::InstallPool(sync_test::ServerInfo(server->port(), false, "not-a-token"));
    AddSession(1, 1);
    ASSERT_TRUE(syncer.UpdateContext());
    const int rc = syncer.PullEvent();
    EXPECT_EQ(rc, -6);
    EXPECT_EQ(syncer.HandleError(rc), ServerTaskAction::kRetry);  // retried after 3 s
    ASSERT_TRUE(WaitUntil([&] { return !ui.messages().empty(); }, std::chrono::seconds(10)));
    const PObject report = ui.messages().back();
    EXPECT_EQ(report["notify"].asString(), "error");
    EXPECT_EQ(report["connection_id"].asUInt64(), 77u);
    EXPECT_EQ(report["error_type"].asInt32(), -6);
}

TEST_F(SyncerTest, SessionsThatAreNotReadyAreSkipped) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    AddSession(1, 1, /*paused=*/true);
    AddSession(2, 1);
    ProgressCache::getInstance().addProgressEntry(5, {2, 0, -13, "/docs"});
    ASSERT_TRUE(syncer.UpdateContext());
    EXPECT_EQ(syncer.GetContext().entry.sess_id, 1u);
    EXPECT_FALSE(syncer.IsSessionReady());  // paused
    ASSERT_TRUE(syncer.UpdateContext());
    EXPECT_EQ(syncer.GetContext().entry.sess_id, 2u);
    EXPECT_FALSE(syncer.IsSessionReady());  // the progress syncer works on it
    ProgressCache::getInstance().rmProgressEntry(5);
    EXPECT_TRUE(syncer.IsSessionReady());
    ASSERT_TRUE(syncer.UpdateContext());
    EXPECT_EQ(syncer.GetContext().entry.sess_id, 1u);  // wraps around
}

// Paused while its pulled events are pending: the sync id stays, and after resume the same
// range is pulled again (here the pending events were lost meanwhile, so only a new pull of
// that range can bring them back).
TEST_F(SyncerTest, PauseWithEventsPendingThenResumePullsTheSameRangeAgain) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    const std::string log = LogToFile("syncer_debug");
    for (const char* path : {"/a.txt", "/b.txt", "/c.txt"}) {
        Upload(path, path);
    }
    const uint64_t cursor = ServerCursor();
    AddSession(1, 1);
    ASSERT_EQ(syncer.Run(), 0);
    ASSERT_TRUE(WaitUntil([] { return EventManager::getInstance().GetPendingServerEvent(1) == 3; },
                          std::chrono::seconds(30)));
    SetPaused(1, true);
    ASSERT_TRUE(WaitUntil(
        [&] {
            return Slurp(log).find("session 1 is paused while there are events") !=
                   std::string::npos;
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(StoredSyncId(1), 0u);
    EventManager::getInstance().Clear();

    StandInWorker workers;
    SetPaused(1, false);
    ASSERT_TRUE(WaitUntil([&] { return StoredSyncId(1) == cursor; }, std::chrono::seconds(60)));
    std::set<std::string> paths;
    for (const StandInWorker::Done& d : workers.done()) {
        paths.insert(d.path);
    }
    EXPECT_EQ(paths, (std::set<std::string>{"/a.txt", "/b.txt", "/c.txt"}));
}

// Session 1's events never finish; session 2's changes still arrive and are stored. Once
// session 1's events can finish, its range is pulled again and stored too.
TEST_F(SyncerTest, AStuckSessionDoesNotStopTheOthers) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    Upload("/stuck.txt", "s", 1);
    Upload("/moving.txt", "m", 2);
    Upload("/moving2.txt", "m2", 2);
    const uint64_t cursor1 = ServerCursor(1);
    const uint64_t cursor2 = ServerCursor(2);
    AddSession(1, 1);
    AddSession(2, 2);
    StandInWorker workers([](const Event& e) { return e.m_sess_id != 1; });
    syncer.SetStallLimit(1);
    ASSERT_EQ(syncer.Run(), 0);
    ASSERT_TRUE(WaitUntil([&] { return StoredSyncId(2) == cursor2; }, std::chrono::seconds(60)));
    EXPECT_EQ(StoredSyncId(1), 0u);
    EXPECT_EQ(EventManager::getInstance().GetPendingServerEvent(1), 1);

    workers.SetComplete(nullptr);
    ASSERT_TRUE(WaitUntil([&] { return StoredSyncId(1) == cursor1; }, std::chrono::seconds(60)));
}

}  // namespace
