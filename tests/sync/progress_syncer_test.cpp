// The progress syncer against the real corvane-server: resume conditions are pulled with their
// "condition", caught up and removed; one session's condition never blocks another's.
#include "sync/progress_syncer.h"

#include <gtest/gtest.h>

#include <set>

#include "server_task_fixture.h"
#include "store/filter_codes.h"
#include "support/wait.h"
#include "wire_test_util.h"

using sync_test::StandInWorker;

namespace {

class ProgressSyncerTest : public ServerTaskTest {
  protected:
    void TearDown() override {
        syncer.Stop();
        (void)syncer.Join();  // -1 when the test never ran it
        ServerTaskTest::TearDown();
    }

    // Records the condition in the filter database and the cache; its row id.
    uint64_t AddCondition(uint64_t sess_id, int type, const char* desc, uint64_t sync_id = 0) {
        ResumeCondition c{sess_id, sync_id, type, ustring(desc)};
        uint64_t row = 0;
        EXPECT_EQ(FilterDB::getInstance().setResumeCondition(c, row), 0);
        ProgressCache::getInstance().addProgressEntry(row, c);
        return row;
    }

    size_t StoredConditions(uint64_t sess_id) {
        std::vector<std::pair<uint64_t, ResumeCondition>> rows;
        EXPECT_EQ(FilterDB::getInstance().getResumeConditionsBySession(sess_id, rows), 0);
        return rows.size();
    }

    ProgressSyncer syncer;
};

TEST_F(ProgressSyncerTest, EachConditionTypeBuildsItsRequest) {
    AddSession(1, 1);
    struct Case {
        int type;
        const char* desc;
        const char* condition;  // the "condition" member as text, "" for none
    };
    const Case cases[] = {
        {FILTER_SELECTIVE_SIZE, "from=100,to=200", R"({"max_size": 200, "min_size": 100})"},
        {FILTER_SELECTIVE_NAME, "report.txt", R"({"name": "report.txt"})"},
        {FILTER_SELECTIVE_PREFIX, "/docs", R"({"prefix": "/docs"})"},
        {FILTER_SELECTIVE_EXT, "pdf", R"({"extension": "pdf"})"},
        {FILTER_SELECTIVE_SIZE, "not a range", ""},  // still pulled, without a condition
        {-3, "whatever", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        const uint64_t row = AddCondition(1, c.type, c.desc, 17);
        ASSERT_TRUE(syncer.UpdateContext());
        ASSERT_EQ(syncer.GetContext().row_id, row);
        const PObject req = syncer.PrepareRequest();
        EXPECT_EQ(req["_action"].asString(), "pull_event");
        EXPECT_EQ(req["sync_id"].asUInt64(), 17u);
        EXPECT_EQ(req["view_id"].asUInt64(), 1u);
        EXPECT_EQ(req.hasMember("condition"), c.condition[0] != '\0');
        if (c.condition[0] != '\0') {
            EXPECT_EQ(req["condition"].toString(), c.condition);
        }
        ProgressCache::getInstance().rmProgressEntry(row);
    }
}

// A path, a name and a size condition, each pulled with its "condition" (the file matching
// none of them never arrives) and removed from the database and the cache once caught up.
TEST_F(ProgressSyncerTest, ConditionsArePulledAndRemovedWhenCaughtUp) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    Upload("/docs/a.txt", "in the prefix");
    Upload("/other/report.txt", "by name");
    Upload("/big.bin", std::string(150, 'b'));
    Upload("/skip.txt", "none");
    AddSession(1, 1);
    AddCondition(1, FILTER_SELECTIVE_PREFIX, "/docs");
    AddCondition(1, FILTER_SELECTIVE_NAME, "report.txt");
    AddCondition(1, FILTER_SELECTIVE_SIZE, "from=100,to=200");
    StandInWorker workers;
    ASSERT_EQ(syncer.Run(), 0);
    ASSERT_TRUE(WaitUntil([] { return !ProgressCache::getInstance().isInProgrssCache(1); },
                          std::chrono::seconds(60)));
    EXPECT_EQ(StoredConditions(1), 0u);
    std::set<std::string> files;
    for (const StandInWorker::Done& d : workers.done()) {
        if (!d.is_dir) {
            files.insert(d.path);
        }
    }
    EXPECT_EQ(files, (std::set<std::string>{"/docs/a.txt", "/other/report.txt", "/big.bin"}));
    EXPECT_EQ(sync_test::StoredSyncId(1), 0u);  // the session's own cursor is not touched
}

TEST_F(ProgressSyncerTest, APausedSessionsConditionDoesNotBlockAnother) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    Upload("/docs/a.txt", "a");
    AddSession(1, 1, /*paused=*/true);
    AddSession(2, 1);
    const uint64_t paused_row = AddCondition(1, FILTER_SELECTIVE_PREFIX, "/docs");
    AddCondition(2, FILTER_SELECTIVE_PREFIX, "/docs");
    StandInWorker workers;
    ASSERT_EQ(syncer.Run(), 0);
    ASSERT_TRUE(WaitUntil([] { return !ProgressCache::getInstance().isInProgrssCache(2); },
                          std::chrono::seconds(60)));
    EXPECT_EQ(StoredConditions(2), 0u);
    const auto left = ProgressCache::getInstance().getProgressEntries();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].row_id, paused_row);
    EXPECT_EQ(StoredConditions(1), 1u);
}

TEST_F(ProgressSyncerTest, AConditionOfAnUnregisteredSessionLeavesTheCache) {
    AddSession(2, 1);
    const uint64_t gone = AddCondition(9, FILTER_SELECTIVE_NAME, "x");
    const uint64_t kept = AddCondition(2, FILTER_SELECTIVE_NAME, "y");
    ASSERT_TRUE(syncer.UpdateContext());
    EXPECT_EQ(syncer.GetContext().row_id, kept);
    const auto left = ProgressCache::getInstance().getProgressEntries();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].row_id, kept);
    EXPECT_EQ(StoredConditions(9), 1u);  // the row stays for the session's next set-up
    EXPECT_NE(gone, kept);
}

}  // namespace
