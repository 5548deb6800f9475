// The worker loop without a server: context loading, routing of what needs no server, the
// handling of result codes, and the guard against a vanished sync folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "worker_fixture.h"

namespace {

TEST(WorkerLoop, HandleErrorActions) {
    WorkerSession s(301);
    Worker w;
    // A code and the actions of consecutive results with it (done, retry in place after 3 s,
    // hand back, unexpected: retried in place).
    constexpr WorkerAction D = WorkerAction::kDone, R = WorkerAction::kRetry,
                           H = WorkerAction::kHandBack, U = WorkerAction::kUnexpected;
    const struct {
        int code;
        std::vector<WorkerAction> actions;
    } cases[] = {
        {0, {D}},
        {-1, {H}},
        {-2, {R, R, R, R, R}},
        {-3, {R, R, R, H, R}},  // the fourth system error in a row goes back to the manager
        {-7, {R}},
        {-9, {R}},
        {-21, {R}},
        {-6, {H}},
        {-15, {H}},
        {-17, {H}},
        {-22, {H}},
        {-23, {H}},
        {-8, {U, U, U, H, U}},  // unexpected: at most three tries in place
        {-5, {U, U, U, H}},
        {7, {U, U, U, H}},  // outside the table
        {-24, {U, U, U, H}},
    };
    for (const auto& c : cases) {
        (void)w.HandleError(0);  // resets the counters
        for (size_t i = 0; i < c.actions.size(); ++i)
            EXPECT_EQ(w.HandleError(c.code), c.actions[i]) << "code " << c.code << " try " << i;
    }
}

TEST(WorkerLoop, SystemAndPatchErrorCounters) {
    WorkerSession s(302);
    Worker w;
    EXPECT_EQ(w.HandleError(-3), WorkerAction::kRetry);
    EXPECT_EQ(w.SysErrCount(), 1);
    EXPECT_EQ(w.HandleError(-2), WorkerAction::kRetry);  // any other result starts the count again
    EXPECT_EQ(w.SysErrCount(), 0);
    // More than two failed patch downloads in a row: the event is dropped as done.
    w.SetPatchErrCount(3);
    EXPECT_EQ(w.HandleError(-3), WorkerAction::kDone);
    EXPECT_EQ(w.PatchErrCount(), 0u);
    w.SetPatchErrCount(2);
    EXPECT_EQ(w.HandleError(-3), WorkerAction::kRetry);
    EXPECT_EQ(w.HandleError(-7), WorkerAction::kRetry);
    EXPECT_EQ(w.PatchErrCount(), 0u);
}

TEST(WorkerLoop, ErrorReportsReachTheUI) {
    WorkerSession s(303);
    UiCatcher ui(s.dir);
    Worker w;
    ASSERT_EQ(LoadEvent(w, s.LocalEvent(Event::EV_MODIFY, "/locked.txt", false)), 0);
    EXPECT_EQ(w.HandleError(-23), WorkerAction::kHandBack);
    PObject msg = ui.Next();
    EXPECT_EQ(msg["notify"].asString(), ustring("locked_file"));
    EXPECT_EQ(msg["path"].asString(), ustring("/locked.txt"));
    EXPECT_EQ(msg["error"]["code"].asInt32(), -23);
    EXPECT_EQ(w.HandleError(-15), WorkerAction::kHandBack);
    msg = ui.Next();
    EXPECT_EQ(msg["notify"].asString(), ustring("error"));
    EXPECT_EQ(msg["session_id"].asUInt64(), 303u);
    EXPECT_EQ(msg["error_type"].asInt32(), -15);
}

TEST(WorkerLoop, ContextOfAnEvent) {
    WorkerSession s(304);
    s.Record("/d", true, 5);
    s.Record("/d/a.txt", false, 7, 100, 3, "h");
    Worker w;
    ASSERT_EQ(LoadEvent(w, s.LocalEvent(Event::EV_MODIFY, "/d/a.txt", false)), 0);
    EXPECT_EQ(w.GetFullPath(), ustring(s.local + "/d/a.txt"));
    EXPECT_EQ(w.GetWorkingDirectory(), ustring(s.local + "/.ObranvelWorkingDirectory"));
    EXPECT_EQ(w.GetSignDirectory(), ustring(s.config + "/db/sign"));
    EXPECT_EQ(w.GetDatabaseInfo().syncID, 7u);
    Worker::ProcessEvent_T cur;
    w.GetCurrentProcessEventInfo(cur);
    EXPECT_EQ(cur.session_id, 304u);
    EXPECT_EQ(cur.path, ustring("/d/a.txt"));

    // Remote paths: a trailing "/" is dropped and "/" is the remote folder itself.
    const struct {
        const char* remote;
        const char* path;
        const char* want;
    } joins[] = {{"/", "/a", "/a"},     {"", "/a", "/a"},   {"/r", "/a", "/r/a"},
                 {"/r/", "/a", "/r/a"}, {"/r/", "/", "/r"}, {"/", "/", "/"}};
    for (const auto& j : joins) {
        w.Context().root_entry.remote_path = j.remote;
        EXPECT_EQ(w.GetRemotePath(j.path), ustring(j.want)) << j.remote << " " << j.path;
    }
}

TEST(WorkerLoop, EventsThatAreDroppedOrHandedBack) {
    WorkerSession s(305);
    s.MkdirLocal("/.ObranvelWorkingDirectory2");
    Worker w;
    // The working directory is never synced; a folder merely named like it is the user's.
    EXPECT_EQ(LoadEvent(w, s.LocalEvent(Event::EV_CREATE, "/.ObranvelWorkingDirectory/x", false)),
              -1);
    EXPECT_EQ(LoadEvent(w, s.LocalEvent(Event::EV_CREATE, "/.ObranvelWorkingDirectory", true)), -1);
    EXPECT_EQ(LoadEvent(w, s.LocalEvent(Event::EV_CREATE, "/.ObranvelWorkingDirectory2", true)), 0);
    (void)w.DoneEvent();
    EXPECT_TRUE(DrainEvents().empty());

    // A paused session hands its events back; rescans and expands still run.
    s.SetPaused(true);
    EventManager::getInstance().IssueRescan(s.id(), "/", false);
    ASSERT_TRUE(w.GetEvent());
    EXPECT_EQ(w.UpdateContext(), 0);
    (void)w.DoneEvent();
    EXPECT_EQ(LoadEvent(w, s.LocalEvent(Event::EV_MODIFY, "/p.txt", false)), -1);
    EXPECT_EQ(DrainEvents(), std::multiset<std::string>{"U:/p.txt"});
    s.SetPaused(false);

    // A session that syncs only its top level.
    Registry::Entry e = s.Entry();
    e.recursive = false;
    Registry::getInstance().Set(e);
    EXPECT_EQ(LoadEvent(w, s.LocalEvent(Event::EV_MODIFY, "/a/b.txt", false)), -1);
    EXPECT_EQ(LoadEvent(w, s.LocalEvent(Event::EV_CREATE, "/a", true)), -1);
    EXPECT_EQ(LoadEvent(w, s.LocalEvent(Event::EV_MODIFY, "/b.txt", false)), 0);
    (void)w.DoneEvent();

    // A session that is gone drops its events.
    Worker other;
    Event orphan = s.LocalEvent(Event::EV_MODIFY, "/o.txt", false);
    EventManager::getInstance().PushLocalEvent(orphan);
    Registry::Entry kept = s.Entry();
    Registry::getInstance().Remove(s.id());
    ASSERT_TRUE(other.GetEvent());
    EXPECT_EQ(other.UpdateContext(), -1);
    Registry::getInstance().Set(kept);
    EXPECT_TRUE(DrainEvents().empty());
}

TEST(WorkerLoop, DatabaseReadErrorIsNotNoRecord) {
    WorkerSession s(306);
    s.WriteLocal("/a.txt", "x");
    s.Record("/a.txt", false, 9, 1, 1, "h");
    Worker w;
    s.db->destroy();  // every read now fails
    EXPECT_EQ(LoadEvent(w, s.LocalEvent(Event::EV_MODIFY, "/a.txt", false)), -3);
    // The event stays with the worker for the next pass.
    EXPECT_TRUE(w.Context().current_event.IsValid());
    EXPECT_EQ(w.GetDatabaseInfo().syncID, 0u);
}

// The sync folder vanished (or lost its mounted volume) under a running session: removals
// and rescans stop with -17, the events stay, the UI hears of it, nothing is sent.
TEST(WorkerLoop, VanishedSyncFolderStopsRemovalsAndRescans) {
    namespace fs = std::filesystem;
    const struct {
        const char* name;
        void (*damage)(const std::string& local);
    } cases[] = {
        {"deleted", [](const std::string& l) { fs::remove_all(l); }},
        {"replaced by a file",
         [](const std::string& l) {
             fs::remove_all(l);
             std::ofstream(l) << "x";
         }},
        {"emptied like an unmounted volume",
         [](const std::string& l) { fs::remove_all(l + "/.ObranvelWorkingDirectory"); }},
        {"on another device than when added", nullptr},
    };
    uint64_t id = 310;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WorkerSession s(++id);
        UiCatcher ui(s.dir);
        s.Record("/a.txt", false, 3, 1, 1, "h");
        if (c.damage != nullptr) {
            c.damage(s.local);
        } else {
            struct stat st;
            ASSERT_EQ(stat(s.local.c_str(), &st), 0);
            Registry::Entry e = s.Entry();
            e.local_dev = static_cast<uint64_t>(st.st_dev) + 1;
            Registry::getInstance().Set(e);
        }
        Worker w;
        EventManager::getInstance().PushLocalEvent(s.LocalEvent(Event::EV_REMOVE, "/a.txt", false));
        (void)w.RunOnce();
        PObject msg = ui.Next();
        EXPECT_EQ(msg["notify"].asString(), ustring("error"));
        EXPECT_EQ(msg["error_type"].asInt32(), -17);
        EXPECT_EQ(DrainEvents(), std::multiset<std::string>{"R:/a.txt"});
        EventManager::getInstance().IssueRescan(s.id(), "/", false);
        (void)w.RunOnce();
        EXPECT_EQ(ui.Next()["error_type"].asInt32(), -17);
        EXPECT_EQ(DrainEvents(), std::multiset<std::string>{"RESCAN:/"});
        ClientFileEventInfo rec;
        EXPECT_EQ(s.db->getEventInfo("/a.txt", rec), 1);
    }
}

}  // namespace

namespace {

// Filters run before anything is sent: there is no server (and no pool) in these tests, so a
// handler that tried to send would fail with -2.
TEST(WorkerFilters, SelectiveSizeRuleKeepsUploadsAndRemovalsLocal) {
    WorkerSession s(320, "[Version]\nmajor = 1\nminor = 0\n[File]\nmax_size_selective_sync = 10\n");
    s.WriteLocal("/big.txt", std::string(20, 'b'));
    s.Record("/gone-big.txt", false, 4, 1, 100, "h");
    Worker w;
    int rc = 0;
    EventManager::getInstance().PushLocalEvent(s.LocalEvent(Event::EV_MODIFY, "/big.txt", false));
    ASSERT_TRUE(w.RunOnce(&rc));
    EXPECT_EQ(rc, 0);
    EventManager::getInstance().PushLocalEvent(
        s.LocalEvent(Event::EV_REMOVE, "/gone-big.txt", false));
    ASSERT_TRUE(w.RunOnce(&rc));
    EXPECT_EQ(rc, 0);
    for (const char* path : {"/big.txt", "/gone-big.txt"}) {
        FilterLocalEvent ev;
        ASSERT_EQ(FilterDB::getInstance().getLocalFilteredEventByPath(s.id(), path, ev), 1) << path;
        EXPECT_EQ(ev.filtered_type, -15);
    }
    // The record of the removed file stays: the server copy was not removed.
    ClientFileEventInfo rec;
    EXPECT_EQ(s.db->getEventInfo("/gone-big.txt", rec), 1);
    EXPECT_TRUE(DrainEvents().empty());
}

TEST(WorkerFilters, OneSecondSkewOnFatVolumesIsNoChange) {
    for (bool fat : {false, true}) {
        SCOPED_TRACE(fat ? "FAT" : "other");
        WorkerSession s(fat ? 322 : 321);
        Registry::Entry e = s.Entry();
        e.isMSDOS = fat;
        Registry::getInstance().Set(e);
        s.WriteLocal("/f.txt", "abc");
        struct stat st;
        ASSERT_EQ(stat(s.Path("/f.txt").c_str(), &st), 0);
        s.Record("/f.txt", false, 2, static_cast<uint32_t>(st.st_mtime) - 1, 3, "h");
        Worker w;
        EventManager::getInstance().IssueRescan(s.id(), "/", false);
        int rc = -100;
        ASSERT_TRUE(w.RunOnce(&rc));
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(DrainEvents().count("U:/f.txt"), fat ? 0u : 1u);
    }
}

}  // namespace
