// Rescan and expand on real trees: what the disk and the event database disagree about
// becomes ordinary events.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "worker_fixture.h"

namespace {

uint32_t MtimeOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return static_cast<uint32_t>(st.st_mtime);
}

// A tree where every kind of difference occurs once.
void BuildTree(WorkerSession& s) {
    s.WriteLocal("/same.txt", "aaa");
    s.Record("/same.txt", false, 2, MtimeOf(s.Path("/same.txt")), 3, "h1");
    s.WriteLocal("/changed.txt", "bbbb");
    s.Record("/changed.txt", false, 3, MtimeOf(s.Path("/changed.txt")), 3, "h2");
    s.Record("/gone.txt", false, 4, 1, 1, "h3");
    s.MkdirLocal("/typed");
    s.Record("/typed", false, 5, 1, 1, "h4");
    s.WriteLocal("/new.txt", "n");
    s.MkdirLocal("/nd");
    s.WriteLocal("/nd/f.txt", "f");
    s.MkdirLocal("/kept");
    s.Record("/kept", true, 6, MtimeOf(s.Path("/kept")));
    s.WriteLocal("/kept/in.txt", "in");
    s.Record("/kept/in.txt", false, 7, MtimeOf(s.Path("/kept/in.txt")), 2, "h5");
    s.Record("/kept/old", true, 8);
    s.Record("/kept/old/x", false, 9, 1, 1, "h6");
    // Left out of every walk; a folder that merely starts with the same name is the user's.
    s.WriteLocal("/.ObranvelWorkingDirectory/partial.tmp", "t");
    s.MkdirLocal("/.ObranvelWorkingDirectory2");
    s.WriteLocal("/.ObranvelWorkingDirectory2/keep.txt", "k");
    // Selective sync leaves "/sel" out: its records are not removals.
    s.Record("/sel", true, 10);
    s.Record("/sel/x.txt", false, 11, 1, 1, "h7");
}

const char* const kSelectiveBlackList =
    "[Version]\nmajor = 1\nminor = 0\n[Common]\nblack_path_prefix_selective_sync = \"/sel\"\n";

std::multiset<std::string> RunRescan(WorkerSession& s, const std::string& path, bool merge) {
    Worker w;
    EventManager::getInstance().IssueRescan(s.id(), ustring(path), merge);
    EXPECT_TRUE(w.GetEvent());
    EXPECT_EQ(w.UpdateContext(), 0);
    EXPECT_EQ(w.Rescan(), 0);
    (void)w.DoneEvent();
    return DrainEvents();
}

TEST(WorkerRescan, WithoutMergeRemovesWhatIsGone) {
    WorkerSession s(401, kSelectiveBlackList);
    BuildTree(s);
    std::multiset<std::string> want = {
        "U:/changed.txt",
        "R:/gone.txt",
        "U:/typed/",
        "U:/new.txt",
        "U:/nd/",
        "U:/nd/f.txt",
        "R:/kept/old/",
        "U:/.ObranvelWorkingDirectory2/",
        "U:/.ObranvelWorkingDirectory2/keep.txt",
    };
    // The removal of /kept/old takes its content with it in the event tree.
    EXPECT_EQ(RunRescan(s, "/", false), want);
    FilterLocalEvent ev;
    ASSERT_EQ(FilterDB::getInstance().getLocalFilteredEventByPath(s.id(), "/sel/x.txt", ev), 1);
    EXPECT_EQ(ev.filtered_type, -13);
    EXPECT_EQ(ev.is_exist, 0);
}

TEST(WorkerRescan, WithMergeFetchesWhatIsGone) {
    WorkerSession s(402, kSelectiveBlackList);
    BuildTree(s);
    std::multiset<std::string> want = {
        "U:/changed.txt",
        "S:/gone.txt",
        "U:/typed/",
        "S:/typed",
        "U:/new.txt",
        "U:/nd/",
        "U:/nd/f.txt",
        "S:/kept/old/",
        "S:/kept/old/x",
        "U:/.ObranvelWorkingDirectory2/",
        "U:/.ObranvelWorkingDirectory2/keep.txt",
    };
    EXPECT_EQ(RunRescan(s, "/", true), want);
}

// Changes made while the daemon was stopped that keep the size and the whole second of the
// time: the rescan at start-up queues them (the upload's check then reads them), and only a
// record whose identity proves the file unchanged is skipped. The merge scan decides alike.
TEST(WorkerRescan, EditsKeepingSizeAndSecondAreQueued) {
    for (bool merge : {false, true}) {
        SCOPED_TRACE(merge ? "merge scan" : "rescan");
        WorkerSession s(merge ? 411 : 410);
        const std::string content(1000, 'a');
        const std::string edited = std::string(500, 'a') + std::string(500, 'b');
        const time_t past = time(nullptr) - 100;
        auto write_aged = [&](const std::string& rel, const std::string& text) {
            s.WriteLocal(rel, text);
            struct timespec t[2] = {{past, 5}, {past, 5}};
            ASSERT_EQ(utimensat(AT_FDCWD, s.Path(rel).c_str(), t, 0), 0);
        };
        for (const char* rel : {"/same", "/rewritten", "/replaced", "/no-identity", "/racy"}) {
            write_aged(rel, content);
            s.Record(rel, false, 2, MtimeOf(s.Path(rel)), content.size(), "h");
        }
        // An upgraded database's record, and one taken in the file's own second.
        ClientFileEventInfo info;
        ASSERT_EQ(s.db->getEventInfo("/no-identity", info), 1);
        info.localIdentity = LocalIdentity();
        info.syncID = 3;
        ASSERT_EQ(s.db->setEventInfo(info), 0);
        ASSERT_EQ(s.db->getEventInfo("/racy", info), 1);
        info.localIdentity.stamp_ns = info.localIdentity.ctime_ns;
        info.syncID = 3;
        ASSERT_EQ(s.db->setEventInfo(info), 0);
        // Written while stopped, same size, same time to the nanosecond.
        write_aged("/rewritten", edited);
        write_aged("/replaced.tmp", edited);
        ASSERT_EQ(rename(s.Path("/replaced.tmp").c_str(), s.Path("/replaced").c_str()), 0);
        std::multiset<std::string> want = {"U:/rewritten", "U:/replaced", "U:/no-identity",
                                           "U:/racy"};
        EXPECT_EQ(RunRescan(s, "/", merge), want);
    }
}

TEST(WorkerRescan, SubdirectoryRescanUsesSessionPaths) {
    WorkerSession s(403);
    BuildTree(s);
    EXPECT_EQ(RunRescan(s, "/kept", false), std::multiset<std::string>{"R:/kept/old/"});
}

TEST(WorkerRescan, ExpandOfANewFolder) {
    WorkerSession s(404);
    s.MkdirLocal("/big");
    for (int i = 0; i < 1000; ++i)
        s.WriteLocal("/big/f" + std::to_string(i), "x");
    s.MkdirLocal("/big/sub");
    s.WriteLocal("/big/sub/g", "g");
    Worker w;
    EventManager::getInstance().IssueExpand(s.id(), "/big");
    ASSERT_TRUE(w.GetEvent());
    ASSERT_EQ(w.UpdateContext(), 0);
    ASSERT_EQ(w.Expand(), 0);
    (void)w.DoneEvent();
    std::multiset<std::string> got = DrainEvents();
    EXPECT_EQ(got.size(), 1002u);
    EXPECT_EQ(got.count("U:/big/sub/"), 1u);
    EXPECT_EQ(got.count("U:/big/sub/g"), 1u);
    EXPECT_EQ(got.count("U:/big/f999"), 1u);
}

TEST(WorkerRescan, ExpandOfTheRootSkipsTheWorkingDirectory) {
    WorkerSession s(405);
    s.WriteLocal("/.ObranvelWorkingDirectory/partial.tmp", "t");
    s.WriteLocal("/a.txt", "a");
    Worker w;
    EventManager::getInstance().IssueExpand(s.id(), "/");
    ASSERT_TRUE(w.GetEvent());
    ASSERT_EQ(w.UpdateContext(), 0);
    ASSERT_EQ(w.Expand(), 0);
    (void)w.DoneEvent();
    EXPECT_EQ(DrainEvents(), std::multiset<std::string>{"U:/a.txt"});
}

TEST(WorkerRescan, AbortStopsTheWalk) {
    WorkerSession s(406);
    s.WriteLocal("/a.txt", "a");
    Worker w;
    EventManager::getInstance().IssueRescan(s.id(), "/", false);
    ASSERT_TRUE(w.GetEvent());
    ASSERT_EQ(w.UpdateContext(), 0);
    w.SetAbort(true);
    EXPECT_EQ(w.Rescan(), -1);
    EXPECT_EQ(w.Expand(), -1);
    w.SetAbort(false);
    (void)w.DoneEvent();
    EXPECT_TRUE(DrainEvents().empty());
}

TEST(WorkerRescan, LocalDeleteOfAnExistingDirectoryComparesOneLevel) {
    WorkerSession s(407);
    s.MkdirLocal("/d");
    s.Record("/d", true, 2);
    s.WriteLocal("/d/stay.txt", "s");
    s.Record("/d/stay.txt", false, 3, MtimeOf(s.Path("/d/stay.txt")), 1, "h");
    s.Record("/d/lost.txt", false, 4, 1, 1, "h");
    Worker w;
    EventManager::getInstance().PushLocalEvent(
        s.LocalEvent(Event::EV_REMOVE, "/d", true, Event::F_LOCAL_SUBDIR_RESCAN));
    ASSERT_TRUE(w.GetEvent());
    ASSERT_EQ(w.UpdateContext(), 0);
    EXPECT_EQ(w.ProcessEvent().code, 0);
    // Only what vanished below the directory is queued (queued paths show as syncing)...
    FileStatusInfo st;
    EXPECT_EQ(FileStatusDB::getFileSyncStat(ustring(s.Path("/d/lost.txt")), st), 1);
    EXPECT_EQ(FileStatusDB::getFileSyncStat(ustring(s.Path("/d/stay.txt")), st), 0);
    // ...and once done, the directory's own event comes again, taking the pending removals
    // below it into itself.
    (void)w.DoneEvent();
    EXPECT_EQ(DrainEvents(), std::multiset<std::string>{"R:/d/"});
}

TEST(WorkerRescan, PathOrder) {
    EXPECT_LT(Worker::ComparePaths("/a", "/a/x"), 0);
    EXPECT_LT(Worker::ComparePaths("/a/x", "/a-b"), 0);  // byte order of "/" is not used
    EXPECT_GT(Worker::ComparePaths("/b", "/a/zz"), 0);
    EXPECT_EQ(Worker::ComparePaths("/a/b", "/a/b"), 0);
}

}  // namespace
