// Local removals sent to the real server, and the one case where the server must refuse.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "events/event_generator.h"
#include "worker_server_fixture.h"

namespace {

using Results = std::vector<int>;
namespace fs = std::filesystem;

bool HasRecord(WorkerSession& s, const std::string& path) {
    ClientFileEventInfo info;
    return s.db->getEventInfo(ustring(path), info) == 1;
}

// The syncer's cursor after it pulled everything up to the record of `path`.
void PulledUpTo(WorkerSession& s, uint64_t sync_id) {
    ASSERT_EQ(s.db->setSyncId(sync_id), 0);
}

TEST_F(WorkerServerTest, RemoveFileAndDirectory) {
    s.WriteLocal("/r.txt", "r");
    ASSERT_EQ(Upload("/r.txt"), Results{0});
    s.MkdirLocal("/rd");
    s.MkdirLocal("/rd/sub");
    s.WriteLocal("/rd/sub/x", "x");
    ASSERT_EQ(Upload("/rd", true), Results{0});
    ASSERT_EQ(Upload("/rd/sub", true), Results{0});
    ASSERT_EQ(Upload("/rd/sub/x"), Results{0});
    PulledUpTo(s, Record("/rd").maxSyncID);

    unlink(s.Path("/r.txt").c_str());
    EXPECT_EQ(Remove("/r.txt"), Results{0});
    EXPECT_FALSE(OnServer("/r.txt"));
    EXPECT_FALSE(HasRecord(s, "/r.txt"));

    fs::remove_all(s.Path("/rd"));
    EXPECT_EQ(Remove("/rd", true), Results{0});
    EXPECT_FALSE(OnServer("/rd"));
    EXPECT_FALSE(HasRecord(s, "/rd"));
    EXPECT_FALSE(HasRecord(s, "/rd/sub/x"));
}

TEST_F(WorkerServerTest, RemovalOfWhatIsBackOrUnknownSendsNothing) {
    s.WriteLocal("/back.txt", "b");
    ASSERT_EQ(Upload("/back.txt"), Results{0});
    size_t before = SentBytes();
    // Re-created before the worker came to the removal.
    EXPECT_EQ(Remove("/back.txt"), Results{0});
    EXPECT_TRUE(OnServer("/back.txt"));
    EXPECT_TRUE(HasRecord(s, "/back.txt"));
    // Never synced.
    EXPECT_EQ(Remove("/never.txt"), Results{0});
    EXPECT_EQ(SentBytes(), before);
}

TEST_F(WorkerServerTest, FileChangedOnTheServerIsNotRemoved) {
    s.WriteLocal("/m.txt", "mine");
    ASSERT_EQ(Upload("/m.txt"), Results{0});
    PObject reply = other.Upload("/m.txt", "newer", Record("/m.txt").syncID);
    ASSERT_FALSE(reply.hasMember("error"));
    unlink(s.Path("/m.txt").c_str());
    EXPECT_EQ(Remove("/m.txt"), Results{0});
    // The newer version stays and, without a record, comes down as a new file.
    EXPECT_EQ(ReadFile(ServerPath("/m.txt")), "newer");
    EXPECT_FALSE(HasRecord(s, "/m.txt"));
}

// Another machine added a child after this one last pulled, and this machine's own later
// upload raised the directory's max id above it: the removal must not take the child along.
TEST_F(WorkerServerTest, DirectoryWithAnUnseenChildSurvives) {
    s.MkdirLocal("/sd");
    ASSERT_EQ(Upload("/sd", true), Results{0});
    const uint64_t cursor = Record("/sd").maxSyncID;
    PulledUpTo(s, cursor);
    PObject reply = other.Upload("/sd/theirs.txt", "theirs", 0);
    ASSERT_FALSE(reply.hasMember("error"));
    s.WriteLocal("/sd/mine.txt", "mine");
    ASSERT_EQ(Upload("/sd/mine.txt"), Results{0});
    ASSERT_GT(Record("/sd").maxSyncID, reply["sync_id"].asUInt64());

    fs::remove_all(s.Path("/sd"));
    Results got = Remove("/sd", true);  // refused, then a rescan removes what was seen
    EXPECT_EQ(got, Results({0, 0, 0}));
    EXPECT_EQ(ReadFile(ServerPath("/sd/theirs.txt")), "theirs");
    EXPECT_FALSE(OnServer("/sd/mine.txt"));
    EXPECT_FALSE(HasRecord(s, "/sd/mine.txt"));
    // The directory's record stays, and the next pull brings the child down.
    EXPECT_TRUE(HasRecord(s, "/sd"));
    PObject pulled = other.Pull("/", cursor);
    bool listed = false;
    for (const PObject& rec : pulled["event_list"].asArray()) {
        if (rec["path"].asString() == ustring("/sd/theirs.txt") && !rec["is_removed"].asBool())
            listed = true;
    }
    EXPECT_TRUE(listed) << pulled.toString().c_str_utf8();
    // Carried out as the puller would, the child comes back on this machine.
    for (const PObject& rec : pulled["event_list"].asArray())
        PushEvent(s.Entry(), rec);
    RunPasses(30);
    EXPECT_EQ(ReadFile(s.Path("/sd/theirs.txt")), "theirs");
}

// A folder made and removed before the puller came by: the cursor is still below the
// folder's own id. The removal goes through when all the folder holds on the server is this
// machine's own; a child another machine added meanwhile keeps the folder and the child.
TEST_F(WorkerServerTest, DirectoryRemovedBeforeItsCreationWasPulled) {
    struct Case {
        const char* dir;
        bool theirs;
        Results results;  // the removal, then the rescan and the child's removal
    };
    for (const Case& c : {Case{"/fresh", false, {0}}, Case{"/shared", true, {0, 0, 0}}}) {
        SCOPED_TRACE(c.dir);
        const std::string dir = c.dir;
        s.MkdirLocal(dir);
        s.WriteLocal(dir + "/mine.txt", "mine");
        ASSERT_EQ(Upload(dir, true), Results{0});
        ASSERT_EQ(Upload(dir + "/mine.txt"), Results{0});
        if (c.theirs) {
            PObject reply = other.Upload(dir + "/theirs.txt", "theirs", 0);
            ASSERT_FALSE(reply.hasMember("error"));
        }
        uint64_t cursor = 1;
        ASSERT_EQ(s.db->getSyncId(cursor), 0);
        ASSERT_LT(cursor, Record(dir).syncID);

        fs::remove_all(s.Path(dir));
        EXPECT_EQ(Remove(dir, true), c.results);
        EXPECT_EQ(OnServer(dir), c.theirs);
        EXPECT_EQ(OnServer(dir + "/theirs.txt"), c.theirs);
        EXPECT_FALSE(OnServer(dir + "/mine.txt"));
        EXPECT_FALSE(HasRecord(s, dir + "/mine.txt"));
        EXPECT_EQ(HasRecord(s, dir), c.theirs);
    }
}

// A folder removed while the upload of a file in it still ran: the folder's removal waits,
// marked to compare its content first. Once the upload is done, the folder is still gone, so
// it must go on the server too, not come back as a download.
TEST_F(WorkerServerTest, FolderRemovalThatWaitedForAChildStaysARemoval) {
    s.MkdirLocal("/blk");
    s.WriteLocal("/blk/a.txt", "a");
    ASSERT_EQ(Upload("/blk", true), Results{0});
    ASSERT_EQ(Upload("/blk/a.txt"), Results{0});
    PulledUpTo(s, Record("/blk").maxSyncID);

    EventManager& manager = EventManager::getInstance();
    Task busy;  // stands for the worker whose upload of the child is still running
    Event child;
    manager.PushLocalEvent(s.LocalEvent(Event::EV_MODIFY, "/blk/a.txt", false));
    ASSERT_EQ(manager.PullEvent(&busy, child), 0);
    fs::remove_all(s.Path("/blk"));
    manager.PushLocalEvent(s.LocalEvent(Event::EV_REMOVE, "/blk", true));
    EXPECT_TRUE(RunPasses(3).empty()) << "the removal ran while its child was busy";
    ASSERT_EQ(manager.DoneEvent(&busy, child), 0);

    RunPasses(10);
    EXPECT_FALSE(fs::exists(s.Path("/blk")));
    EXPECT_FALSE(OnServer("/blk"));
    EXPECT_FALSE(HasRecord(s, "/blk"));
    EXPECT_FALSE(HasRecord(s, "/blk/a.txt"));
}

}  // namespace
