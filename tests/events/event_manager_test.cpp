#include "events/event_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/settings.h"
#include "core/registry.h"
#include "core/task.h"
#include "events/ui_ipc.h"
#include "store/file_status_db.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "wire/ipc.h"

namespace {

// A worker stand-in: a real Task that is never run, recording abort requests.
class FakeWorker : public Task {
  public:
    int SetAbort(bool abort) override {
        aborted = abort;
        return 0;
    }
    std::atomic<bool> aborted{false};
};

// Runs `worker`'s idle wait (600 s, far beyond the test's bounds) on a thread of its own, as
// the worker's loop does after an empty PullEvent; only a wake or the end of the probe ends it.
class IdleWait {
  public:
    explicit IdleWait(Task& worker) : worker_(worker) {
        worker_.SetState(Task::RUN);
        thread_ = std::thread([this] {
            result = worker_.WaitForWake(600);
            done = true;
        });
    }
    ~IdleWait() {
        worker_.SetState(Task::STOP);  // ends a wait that no wake ended
        thread_.join();
    }
    bool Woken() {
        return WaitUntil([this] { return done.load(); }, std::chrono::seconds(10)) &&
               result.load() == 0;
    }
    std::atomic<bool> done{false};
    std::atomic<int> result{1};

  private:
    Task& worker_;
    std::thread thread_;
};

Event Ev(uint64_t sess, Event::Type type, const char* path, uint32_t mode = 0) {
    Event e;
    e.m_type = type;
    e.m_path = path;
    e.m_mode = mode;
    e.m_sess_id = sess;
    return e;
}

class EventManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(FileStatusDB::initialize(ustring(dir.path() + "/fstat.db")), 0);
        for (uint64_t id : {1u, 2u}) {
            Registry::Entry e;
            e.sess_id = id;
            e.local_path = ustring(dir.path() + "/s" + std::to_string(id));
            Registry::getInstance().Set(e);
        }
    }
    void TearDown() override {
        Registry::getInstance().Remove(1);
        Registry::getInstance().Remove(2);
        FileStatusDB::destroy();
    }

    std::string Pull(FakeWorker& w, Event* out = nullptr, bool wake_when_ready = false) {
        Event e;
        if (mgr.PullEvent(&w, e, wake_when_ready) != 0) {
            return "-";
        }
        if (out != nullptr) {
            *out = e;
        }
        return std::to_string(e.m_sess_id) + ":" + e.m_path.c_str_utf8();
    }

    TempDir dir;
    EventManager mgr;
};

TEST_F(EventManagerTest, SessionsAreServedInTurn) {
    FakeWorker w;
    for (const char* p : {"/a1", "/a2", "/a3"}) {
        mgr.PushLocalEvent(Ev(1, Event::EV_CREATE, p));
    }
    for (const char* p : {"/b1", "/b2"}) {
        mgr.PushLocalEvent(Ev(2, Event::EV_CREATE, p));
    }
    std::vector<std::string> order;
    for (int i = 0; i < 5; ++i) {
        Event e;
        order.push_back(Pull(w, &e));
        EXPECT_EQ(mgr.DoneEvent(&w, e), 0);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"1:/a1", "2:/b1", "1:/a2", "2:/b2", "1:/a3"}));
    EXPECT_EQ(Pull(w), "-");
    EXPECT_EQ(mgr.GetAllPendingEventCount(1), 0);
}

TEST_F(EventManagerTest, PoolIsQueuedOnceAcrossDoneAndPushCycles) {
    FakeWorker w;
    Event e;
    mgr.PushLocalEvent(Ev(1, Event::EV_CREATE, "/a1"));
    ASSERT_EQ(Pull(w, &e), "1:/a1");
    ASSERT_EQ(mgr.DoneEvent(&w, e), 0);  // session 1 empty but still queued
    mgr.PushLocalEvent(Ev(1, Event::EV_CREATE, "/a2"));
    mgr.PushLocalEvent(Ev(2, Event::EV_CREATE, "/b1"));
    FakeWorker w2;
    EXPECT_EQ(Pull(w, &e), "1:/a2");
    EXPECT_EQ(Pull(w2), "2:/b1");  // not a second, empty turn of session 1
}

TEST_F(EventManagerTest, OnlyRunningEventKeepsSessionQueued) {
    FakeWorker w, other;
    Event e;
    mgr.PushLocalEvent(Ev(1, Event::EV_CREATE, "/only"));
    ASSERT_EQ(Pull(w, &e), "1:/only");
    EXPECT_EQ(Pull(other), "-");
    EXPECT_EQ(mgr.GetAllPendingEventCount(1), 1);
    mgr.PushLocalEvent(Ev(1, Event::EV_CREATE, "/next"));
    EXPECT_EQ(Pull(other), "1:/next");
}

TEST_F(EventManagerTest, LocalRemoveAbortsUploadAndIsHandedToSameWorker) {
    FakeWorker w;
    Event e;
    mgr.PushLocalEvent(Ev(1, Event::EV_MODIFY, "/f"));
    ASSERT_EQ(Pull(w, &e), "1:/f");
    mgr.PushLocalEvent(Ev(1, Event::EV_REMOVE, "/f"));
    EXPECT_TRUE(w.aborted);
    FakeWorker other;
    EXPECT_EQ(Pull(other), "-");  // the merged event belongs to w
    ASSERT_EQ(mgr.DoneEvent(&w, e), -1);
    EXPECT_EQ(e.m_type, Event::EV_REMOVE);
    EXPECT_EQ(e.m_path, ustring("/f"));
    EXPECT_EQ(mgr.DoneEvent(&w, e), 0);
    EXPECT_EQ(mgr.GetAllPendingEventCount(1), 0);
}

TEST_F(EventManagerTest, ServerEventForRunningPathDoesNotAbort) {
    FakeWorker w;
    Event e;
    mgr.PushLocalEvent(Ev(1, Event::EV_MODIFY, "/f"));
    ASSERT_EQ(Pull(w, &e), "1:/f");
    Event s = Ev(1, Event::EV_MODIFY, "/f");  // no F_SERVER: the manager adds it
    s.m_sync_id = 4;
    mgr.PushServerEvent(s);
    EXPECT_FALSE(w.aborted);
    EXPECT_EQ(mgr.GetPendingServerEvent(1), 1);
    ASSERT_EQ(mgr.DoneEvent(&w, e), -1);
    EXPECT_TRUE(e.IsServer());
    EXPECT_NE(e.m_mode & Event::F_CONFLICT, 0u);  // edited on both sides
    EXPECT_EQ(e.m_sync_id, 4u);
}

TEST_F(EventManagerTest, RescanOfRootReplacesQueuedExpands) {
    FakeWorker w;
    mgr.IssueExpand(1, "/x");
    mgr.IssueExpand(1, "/y");
    mgr.IssueRescan(1, "/", true);
    mgr.IssueRescan(1, "/z", false);
    EXPECT_EQ(mgr.GetAllPendingEventCount(1), 2);
    Event e;
    ASSERT_EQ(Pull(w, &e), "1:/");
    EXPECT_EQ(e.m_mode, Event::F_DIR | Event::F_EXPAND | Event::F_RESCAN | Event::F_MERGE);
    ASSERT_EQ(mgr.DoneEvent(&w, e), 0);
    ASSERT_EQ(Pull(w, &e), "1:/z");
    EXPECT_EQ(e.m_mode, Event::F_DIR | Event::F_EXPAND | Event::F_RESCAN);
}

TEST_F(EventManagerTest, TreeEventsGoBeforeExpands) {
    FakeWorker w;
    mgr.IssueExpand(1, "/d");
    mgr.PushLocalEvent(Ev(1, Event::EV_CREATE, "/f"));
    Event e;
    EXPECT_EQ(Pull(w, &e), "1:/f");
    ASSERT_EQ(mgr.DoneEvent(&w, e), 0);
    EXPECT_EQ(Pull(w, &e), "1:/d");
    EXPECT_TRUE(e.IsExpand());
}

TEST_F(EventManagerTest, SameExpandAgainInterruptsRunningExpander) {
    FakeWorker w;
    Event e;
    mgr.IssueExpand(1, "/d");
    ASSERT_EQ(Pull(w, &e), "1:/d");
    mgr.IssueRescan(1, "/d", false);  // other flags: no interruption
    EXPECT_FALSE(w.aborted);
    mgr.IssueExpand(1, "/d");
    EXPECT_TRUE(w.aborted);
    // Expands never become a worker's waiting event.
    EXPECT_EQ(mgr.DoneEvent(&w, e), 0);
}

TEST_F(EventManagerTest, EventArrivingDuringExpandGoesOutInTreeOrder) {
    FakeWorker w, other;
    Event e;
    mgr.IssueExpand(1, "/d");
    ASSERT_EQ(Pull(w, &e), "1:/d");
    mgr.PushLocalEvent(Ev(1, Event::EV_CREATE, "/d", Event::F_DIR));
    EXPECT_EQ(mgr.DoneEvent(&w, e), 0);
    Event next;
    ASSERT_EQ(Pull(other, &next), "1:/d");  // handed out once, by the tree
    EXPECT_FALSE(next.IsExpand());
    EXPECT_EQ(Pull(w), "-");
    EXPECT_EQ(mgr.DoneEvent(&other, next), 0);
    EXPECT_EQ(mgr.GetAllPendingEventCount(1), 0);
}

TEST_F(EventManagerTest, DirectoryEventForRunningFilePathCompletesTheFile) {
    FakeWorker w;
    Event e;
    mgr.PushLocalEvent(Ev(1, Event::EV_MODIFY, "/n"));
    ASSERT_EQ(Pull(w, &e), "1:/n");
    mgr.PushLocalEvent(Ev(1, Event::EV_CREATE, "/n", Event::F_DIR));
    EXPECT_EQ(mgr.DoneEvent(&w, e), 0);  // the file is done; the directory is a node of its own
    Event d;
    ASSERT_EQ(Pull(w, &d), "1:/n");
    EXPECT_TRUE(d.IsDir());
    EXPECT_EQ(mgr.DoneEvent(&w, d), 0);
    EXPECT_EQ(mgr.GetAllPendingEventCount(1), 0);
}

TEST_F(EventManagerTest, UnknownSessionLeavesNoPool) {
    FakeWorker w;
    mgr.PushLocalEvent(Ev(99, Event::EV_CREATE, "/a"));
    mgr.PushServerEvent(Ev(99, Event::EV_CREATE, "/a"));
    EXPECT_EQ(mgr.GetAllPendingEventCount(99), 0);
    EXPECT_EQ(mgr.GetPendingServerEvent(99), 0);
    EXPECT_EQ(Pull(w), "-");
    Event e = Ev(99, Event::EV_CREATE, "/a");
    EXPECT_EQ(mgr.RedoEvent(&w, e), -1);
}

TEST_F(EventManagerTest, InvalidUtf8PathIsDropped) {
    FakeWorker w;
    mgr.PushLocalEvent(Ev(1, Event::EV_CREATE, "/bad\xff"));
    EXPECT_EQ(Pull(w), "-");
}

TEST_F(EventManagerTest, DoneWithoutEventChangesNothing) {
    FakeWorker w;
    Event e = Ev(1, Event::EV_CREATE, "/a");
    mgr.PushLocalEvent(e);
    EXPECT_EQ(mgr.DoneEvent(&w, e), 0);
    EXPECT_EQ(mgr.GetAllPendingEventCount(1), 1);
}

TEST_F(EventManagerTest, RedoPutsEventBackForAnyWorker) {
    FakeWorker w, other;
    Event e;
    mgr.PushLocalEvent(Ev(1, Event::EV_CREATE, "/a"));
    mgr.PushLocalEvent(Ev(1, Event::EV_CREATE, "/b"));
    ASSERT_EQ(Pull(w, &e), "1:/a");
    const uint64_t redone = mgr.RedoCount();
    ASSERT_EQ(mgr.RedoEvent(&w, e), 0);
    EXPECT_EQ(mgr.RedoCount(), redone + 1);
    // A session without a pool has nothing to give back: refused, and not counted.
    Event stranger = e;
    stranger.m_sess_id = 99;
    EXPECT_EQ(mgr.RedoEvent(&w, stranger), -1);
    EXPECT_EQ(mgr.RedoCount(), redone + 1);
    EXPECT_EQ(Pull(other), "1:/b");
    EXPECT_EQ(Pull(other), "1:/a");
    EXPECT_EQ(mgr.DoneEvent(&w, e), 0);  // w no longer holds anything
}

TEST_F(EventManagerTest, RedoOfFileLeavesDirectoryOfSameNameWithItsWorker) {
    // A file replaced by a directory: the removal of the file and the creation of the
    // directory are two nodes at one path, and may run at the same time.
    FakeWorker w, other, third;
    Event file, dir;
    mgr.PushLocalEvent(Ev(1, Event::EV_REMOVE, "/n"));
    mgr.PushLocalEvent(Ev(1, Event::EV_CREATE, "/n", Event::F_DIR));
    ASSERT_EQ(Pull(w, &file), "1:/n");
    ASSERT_FALSE(file.IsDir());
    ASSERT_EQ(Pull(other, &dir), "1:/n");
    ASSERT_TRUE(dir.IsDir());
    ASSERT_EQ(mgr.RedoEvent(&w, file), 0);  // e.g. the session is paused
    Event again;
    ASSERT_EQ(Pull(third, &again), "1:/n");
    EXPECT_FALSE(again.IsDir());  // the file comes back, the running directory does not
    EXPECT_EQ(mgr.DoneEvent(&other, dir), 0);
    EXPECT_EQ(mgr.DoneEvent(&third, again), 0);
    EXPECT_EQ(mgr.GetAllPendingEventCount(1), 0);
}

TEST_F(EventManagerTest, AcceptedEventsAreMarkedSyncing) {
    const std::string local = dir.path() + "/s1";
    mgr.PushLocalEvent(Ev(1, Event::EV_CREATE, "/docs", Event::F_DIR));
    mgr.IssueExpand(1, "/other");  // expands are not marked
    FileStatusInfo info;
    ASSERT_EQ(FileStatusDB::getFileSyncStat(ustring(local + "/docs"), info), 1);
    EXPECT_EQ(info.syncStatus, FSTAT_SYNCING);
    EXPECT_EQ(info.fileType, 1);
    EXPECT_EQ(FileStatusDB::getFileSyncStat(ustring(local + "/other"), info), 0);
    EXPECT_EQ(EventManager::SyncedEvent2FStatDB(ustring(local + "/docs")), 0);
    EXPECT_EQ(FileStatusDB::getFileSyncStat(ustring(local + "/docs"), info), 0);
}

// A finished event clears its path's syncing mark in the same step as it leaves the tree, and
// only when no other event for that path is pending: an event that arrived meanwhile as a node
// of its own (the other kind of item, or after an expand) or merged into the running one keeps
// the path shown as syncing until it is done too.
TEST_F(EventManagerTest, FinishedEventClearsItsSyncingMarkUnlessAnotherIsPending) {
    const std::string local = dir.path() + "/s1";
    auto marked = [&](const char* path) {
        FileStatusInfo info;
        return FileStatusDB::getFileSyncStat(ustring(local + path), info) == 1 &&
               info.syncStatus == FSTAT_SYNCING;
    };
    auto done = [&](FakeWorker& w, Event& e) {
        return mgr.DoneEvent(&w, e, ustring(local + e.m_path.c_str_utf8()));
    };
    FakeWorker w;
    Event e;

    mgr.PushLocalEvent(Ev(1, Event::EV_MODIFY, "/alone"));
    ASSERT_EQ(Pull(w, &e), "1:/alone");
    ASSERT_TRUE(marked("/alone"));
    EXPECT_EQ(done(w, e), 0);
    EXPECT_FALSE(marked("/alone"));
    mgr.PushLocalEvent(Ev(1, Event::EV_MODIFY, "/alone"));  // a later event marks it again
    EXPECT_TRUE(marked("/alone"));
    ASSERT_EQ(Pull(w, &e), "1:/alone");
    EXPECT_EQ(done(w, e), 0);

    // The other kind of item at the same path: its own node, still waiting.
    mgr.PushLocalEvent(Ev(1, Event::EV_MODIFY, "/n"));
    ASSERT_EQ(Pull(w, &e), "1:/n");
    mgr.PushLocalEvent(Ev(1, Event::EV_CREATE, "/n", Event::F_DIR));
    EXPECT_EQ(done(w, e), 0);
    EXPECT_TRUE(marked("/n"));
    ASSERT_EQ(Pull(w, &e), "1:/n");
    EXPECT_EQ(done(w, e), 0);
    EXPECT_FALSE(marked("/n"));

    // An event merged into the running one is handed back; the mark stays until it is done.
    mgr.PushLocalEvent(Ev(1, Event::EV_MODIFY, "/m"));
    ASSERT_EQ(Pull(w, &e), "1:/m");
    mgr.PushLocalEvent(Ev(1, Event::EV_MODIFY, "/m"));
    EXPECT_EQ(done(w, e), -1);
    EXPECT_TRUE(marked("/m"));
    EXPECT_EQ(done(w, e), 0);
    EXPECT_FALSE(marked("/m"));

    // A running expand of a directory whose own event arrived meanwhile.
    mgr.IssueExpand(1, "/d");
    ASSERT_EQ(Pull(w, &e), "1:/d");
    mgr.PushLocalEvent(Ev(1, Event::EV_CREATE, "/d", Event::F_DIR));
    EXPECT_EQ(done(w, e), 0);
    EXPECT_TRUE(marked("/d"));
    ASSERT_EQ(Pull(w, &e), "1:/d");
    EXPECT_EQ(done(w, e), 0);
    EXPECT_FALSE(marked("/d"));
    EXPECT_EQ(mgr.GetAllPendingEventCount(1), 0);
}

// An accepted event is reported to the UI as syncing (an expand is not), and that report goes
// before the one its worker makes when it is done.
TEST_F(EventManagerTest, SyncingReportGoesBeforeTheWorkersOwn) {
    IPCListener ui;
    const int port = ui.prepare(32000);
    ASSERT_GT(port, 0);
    const std::string conf = dir.path() + "/ui.conf";
    std::ofstream(conf) << "ui_port = " << port << "\n";
    ASSERT_EQ(Settings::getInstance().loadConfigSettings(ustring(conf)), 0);
    FakeWorker w;
    Event e;
    for (int i = 0; i < 3; ++i) {
        mgr.IssueExpand(1, "/x");
        mgr.PushLocalEvent(Ev(1, Event::EV_MODIFY, "/f"));
        ASSERT_EQ(Pull(w, &e), "1:/f");
        (void)UI_IPC::ReportFileEventToUI(e);  // as the worker does when done
        ASSERT_EQ(mgr.DoneEvent(&w, e), 0);
        ASSERT_EQ(Pull(w, &e), "1:/x");
        ASSERT_EQ(mgr.DoneEvent(&w, e), 0);
    }
    for (int i = 0; i < 3; ++i) {
        for (const char* notify : {"syncing_file", "recent_file"}) {
            ASSERT_TRUE(ui.isReady()) << notify;
            UI_IPC conn;
            ASSERT_EQ(conn.Open(ui.accept()), 0);
            PObject msg;
            ASSERT_EQ(conn.Recv(msg), 0);
            EXPECT_EQ(msg["notify"].asString(), ustring(notify));
            EXPECT_EQ(msg["path"].asString(), ustring("/f"));
            EXPECT_EQ(msg["event_type"].asInt32(), Event::EV_MODIFY);
        }
    }
    ui.setTimeout(timeval{0, 100000});
    EXPECT_FALSE(ui.isReady());  // nothing for the expands
}

// A worker that found nothing is woken by a push and then takes the event, once.
TEST_F(EventManagerTest, IdleWorkerIsWokenByPushAndTakesTheEventOnce) {
    const struct {
        const char* name;
        bool server;
        bool rescan;
    } cases[] = {{"local", false, false}, {"server", true, false}, {"rescan", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWorker w, other;
        ASSERT_EQ(Pull(w, nullptr, true), "-");
        IdleWait wait(w);
        if (c.rescan)
            mgr.IssueRescan(1, "/", false);
        else if (c.server)
            mgr.PushServerEvent(Ev(1, Event::EV_CREATE, "/a"));
        else
            mgr.PushLocalEvent(Ev(1, Event::EV_CREATE, "/a"));
        ASSERT_TRUE(wait.Woken());
        Event e;
        ASSERT_EQ(Pull(w, &e), c.rescan ? "1:/" : "1:/a");
        EXPECT_EQ(Pull(other), "-");  // handed out once
        EXPECT_EQ(mgr.DoneEvent(&w, e), 0);
        EXPECT_EQ(mgr.GetAllPendingEventCount(1), 0);
    }
}

// The content of a directory waits for the directory's own event; finishing that event wakes
// the worker that found nothing meanwhile.
TEST_F(EventManagerTest, FinishedDirectoryWakesIdleWorkerForItsContent) {
    FakeWorker w, other;
    Event d;
    mgr.PushLocalEvent(Ev(1, Event::EV_CREATE, "/d", Event::F_DIR));
    mgr.PushLocalEvent(Ev(1, Event::EV_CREATE, "/d/f"));
    ASSERT_EQ(Pull(w, &d), "1:/d");
    ASSERT_EQ(Pull(other, nullptr, true), "-");  // /d/f waits for /d
    IdleWait wait(other);
    EXPECT_EQ(mgr.DoneEvent(&w, d), 0);
    ASSERT_TRUE(wait.Woken());
    EXPECT_EQ(Pull(other), "1:/d/f");
}

// A worker that is forgotten may be destroyed: later pushes must not touch it.
TEST_F(EventManagerTest, ForgottenIdleWorkerIsNotWoken) {
    auto gone = std::make_unique<FakeWorker>();
    ASSERT_EQ(Pull(*gone, nullptr, true), "-");
    mgr.ForgetWorker(gone.get());
    gone.reset();
    mgr.PushLocalEvent(Ev(1, Event::EV_CREATE, "/a"));  // would wake a destroyed task
    FakeWorker w;
    EXPECT_EQ(Pull(w), "1:/a");
}

// A rescan that a worker is carrying out has left the pool but is not finished: the session
// is not reported idle until the worker is done with it.
TEST_F(EventManagerTest, RunningRescanCountsAsPending) {
    FakeWorker w;
    Event e;
    mgr.IssueRescan(1, "/", true);
    EXPECT_EQ(mgr.GetAllPendingEventCount(1), 1);
    ASSERT_EQ(Pull(w, &e), "1:/");
    EXPECT_EQ(mgr.GetAllPendingEventCount(1), 1);
    EXPECT_EQ(mgr.GetAllPendingEventCount(2), 0);  // another session's count is its own
    mgr.PushLocalEvent(Ev(1, Event::EV_CREATE, "/found"));  // what the rescan pushes
    EXPECT_EQ(mgr.GetAllPendingEventCount(1), 2);
    EXPECT_EQ(mgr.DoneEvent(&w, e), 0);
    EXPECT_EQ(mgr.GetAllPendingEventCount(1), 1);
}

TEST_F(EventManagerTest, ClearForgetsEverything) {
    FakeWorker w;
    Event e;
    mgr.PushLocalEvent(Ev(1, Event::EV_CREATE, "/a"));
    mgr.PushLocalEvent(Ev(2, Event::EV_CREATE, "/b"));
    ASSERT_EQ(Pull(w, &e), "1:/a");
    mgr.Clear();
    EXPECT_EQ(Pull(w), "-");
    EXPECT_EQ(mgr.GetAllPendingEventCount(2), 0);
    EXPECT_EQ(mgr.DoneEvent(&w, e), 0);
}

}  // namespace
