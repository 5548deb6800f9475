/*
 * Exercises EventList2, a path tree of pending sync events. Push builds DONE container nodes for
 * every parent directory and merges a second event for the same path and kind into the existing
 * node. Pop hands out waiting nodes in order: files of a directory go before its subdirectories, a
 * directory waits while anything inside it runs, and a running container blocks later siblings.
 * DoneEvent removes the finished node along with any containers it leaves empty, while Redo puts a
 * node back last. Separate counters track local and server events by the F_SERVER bit of what
 * stays pending.
 */
#include "events/event_list.h"

#include <gtest/gtest.h>

#include "store/file_status_db.h"
#include "support/temp_dir.h"

#include <string>
#include <vector>

namespace {

// Aliases for the mode bits the cases combine; kServer decides the side of an event, hence its
// counter and the merge rule that applies.
constexpr uint32_t kServer = Event::F_SERVER;
constexpr uint32_t kDir = Event::F_DIR;

// Builds a minimal event with m_max_id equal to the sync id and session 1; tests that need other
// values overwrite the fields after the call.
Event Ev(Event::Type type, const char* path, uint32_t mode = 0, uint64_t sync_id = 0) {
    Event e;
    e.m_type = type;
    e.m_path = path;
    e.m_mode = mode;
    e.m_sync_id = sync_id;
    e.m_max_id = sync_id;
    e.m_sess_id = 1;
    return e;
}

// Pops until the tree refuses, returning the paths in hand-out order (bounded).
std::vector<std::string> PopAll(EventList2& tree, std::vector<Event>* events = nullptr) {
    std::vector<std::string> out;
    Event e;
    // Pop returns 0 while something is ready and -1 when the tree is empty or everything left is
    // blocked. No DoneEvent is called here, so the result holds only what can run at the same
    // time; the bound of 100 stops a runaway loop.
    for (int i = 0; i < 100 && tree.Pop(e) == 0; ++i) {
        out.push_back(e.m_path.c_str_utf8());
        if (events != nullptr) {
            events->push_back(e);
        }
    }
    return out;
}

TEST(EventListTest, NestedFileCreatesContainersAndDoneFreesThem) {
    EventList2 tree;
    ASSERT_EQ(tree.Push(Ev(Event::EV_CREATE, "/a/b/c.txt")), 0);
    // The second argument picks the directory node (true) or the file node (false) at a path; the
    // two parents exist only as DONE containers.
    EXPECT_EQ(tree.GetStatus("/a", true), EventList2::DONE);
    EXPECT_EQ(tree.GetStatus("/a/b", true), EventList2::DONE);
    EXPECT_EQ(tree.GetStatus("/a/b/c.txt", false), EventList2::WAITING);
    EXPECT_EQ(tree.GetLocalEventCount(), 1);

    Event e;
    ASSERT_EQ(tree.Pop(e), 0);
    EXPECT_EQ(e.m_path, ustring("/a/b/c.txt"));
    EXPECT_EQ(e.m_type, Event::EV_CREATE);
    EXPECT_EQ(tree.Pop(e), -1);  // the only event runs
    // Finishing the leaf also frees the containers /a/b and /a it emptied, so the tree is empty
    // and GetStatus returns -1 for them.
    ASSERT_EQ(tree.DoneEvent(e), 0);
    EXPECT_TRUE(tree.IsEmpty());
    EXPECT_EQ(tree.GetLocalEventCount(), 0);
    EXPECT_EQ(tree.GetStatus("/a", true), -1);
}

// Every field must come out of Pop exactly as it went into Push.
TEST(EventListTest, EventFieldsSurviveTheTree) {
    EventList2 tree;
    Event in = Ev(Event::EV_MODIFY, "/f", kServer, 42);
    // m_max_id is made to differ from m_sync_id, so a copy that derived one from the other would
    // fail.
    in.m_max_id = 50;
    in.m_data_size = 7;
    in.m_time = 1234;
    in.m_data_hash = "abc";
    in.m_mac_attr_hash = "mac";
    in.m_mac_attr_size = 3;
    in.m_exec_bit = 1;
    in.m_sess_id = 9;
    ASSERT_EQ(tree.Push(in), 0);
    Event out;
    ASSERT_EQ(tree.Pop(out), 0);
    EXPECT_EQ(out.m_max_id, 50u);
    EXPECT_EQ(out.m_data_size, 7u);
    EXPECT_EQ(out.m_time, 1234u);
    EXPECT_EQ(out.m_data_hash, ustring("abc"));
    EXPECT_EQ(out.m_mac_attr_hash, ustring("mac"));
    EXPECT_EQ(out.m_mac_attr_size, 3u);
    EXPECT_EQ(out.m_exec_bit, 1u);
    EXPECT_EQ(out.m_sess_id, 9u);
    EXPECT_EQ(out.m_sync_id, 42u);
}

// Two events for the same path: what stays pending.
struct MergeCase {
    // The old_* event is pushed first and the new_* one second at the same path; want_* describes
    // the single event Pop then returns.
    const char* name;
    bool dir;
    Event::Type old_type;
    uint32_t old_mode;
    uint64_t old_sync;
    Event::Type new_type;
    uint32_t new_mode;
    uint64_t new_sync;
    Event::Type want_type;
    uint64_t want_sync;
    uint32_t want_flags;    // flags that must be set
    uint32_t absent_flags;  // flags that must not be set
};

// In the table, a pending server event with this sync id loses to any real server sync id, even a
// low one such as 3.
constexpr uint64_t kForce = Event::FORCE_SYNC_ID;
constexpr uint32_t kConflict = Event::F_CONFLICT;
constexpr uint32_t kLocalRescan = Event::F_LOCAL_SUBDIR_RESCAN;
constexpr uint32_t kServerRescan = Event::F_SERVER_SUBDIR_RESCAN;

// Read the rescan rows this way: a directory remove followed by a create keeps the create and sets
// the rescan flag of the remove's side. A server remove at 8 followed by a server create at 7
// keeps the remove and sets no rescan flag.
const MergeCase kMergeCases[] = {
    // files, both local: newest wins
    {"local create + local modify", false, Event::EV_CREATE, 0, 0, Event::EV_MODIFY, 0, 0,
     Event::EV_MODIFY, 0, 0, kConflict},
    {"local modify + local remove", false, Event::EV_MODIFY, 0, 0, Event::EV_REMOVE, 0, 0,
     Event::EV_REMOVE, 0, 0, kConflict},
    // files, both server: the higher sync id wins, ties keep the pending one
    {"server 12 + server 10", false, Event::EV_MODIFY, kServer, 12, Event::EV_CREATE, kServer, 10,
     Event::EV_MODIFY, 12, 0, 0},
    {"server 12 + server 12", false, Event::EV_MODIFY, kServer, 12, Event::EV_REMOVE, kServer, 12,
     Event::EV_MODIFY, 12, 0, 0},
    {"server 12 + server 13", false, Event::EV_MODIFY, kServer, 12, Event::EV_REMOVE, kServer, 13,
     Event::EV_REMOVE, 13, 0, 0},
    {"forced download + server 12", false, Event::EV_MODIFY, kServer, kForce, Event::EV_CREATE,
     kServer, 12, Event::EV_CREATE, 12, 0, 0},
    // files, both sides
    {"local modify + server modify", false, Event::EV_MODIFY, 0, 0, Event::EV_MODIFY, kServer, 5,
     Event::EV_MODIFY, 5, kServer | kConflict, 0},
    {"server modify + local modify", false, Event::EV_MODIFY, kServer, 5, Event::EV_MODIFY, 0, 0,
     Event::EV_MODIFY, 5, kServer | kConflict, 0},
    {"local remove + server modify", false, Event::EV_REMOVE, 0, 0, Event::EV_MODIFY, kServer, 5,
     Event::EV_MODIFY, 5, kServer, kConflict},
    // a local change (perhaps the echo of a download, or a rescan's "maybe modified") never
    // swallows a server removal, in either order: the removal keeps a real edit aside
    {"local modify + server remove", false, Event::EV_MODIFY, 0, 0, Event::EV_REMOVE, kServer, 6,
     Event::EV_REMOVE, 6, kServer, kConflict},
    {"local create + server remove", false, Event::EV_CREATE, 0, 0, Event::EV_REMOVE, kServer, 6,
     Event::EV_REMOVE, 6, kServer, kConflict},
    {"server remove + local modify", false, Event::EV_REMOVE, kServer, 5, Event::EV_MODIFY, 0, 0,
     Event::EV_REMOVE, 5, kServer, kConflict},
    {"server remove + local create", false, Event::EV_REMOVE, kServer, 5, Event::EV_CREATE, 0, 0,
     Event::EV_REMOVE, 5, kServer, kConflict},
    {"server modify + local remove", false, Event::EV_MODIFY, kServer, 5, Event::EV_REMOVE, 0, 0,
     Event::EV_MODIFY, 5, kServer, kConflict},
    // directories
    {"dir server 12 + server 10", true, Event::EV_CREATE, kServer, 12, Event::EV_REMOVE, kServer,
     10, Event::EV_CREATE, 12, 0, 0},
    {"dir server 12 + server 12", true, Event::EV_CREATE, kServer, 12, Event::EV_REMOVE, kServer,
     12, Event::EV_CREATE, 12, 0, 0},
    {"dir forced + server 3", true, Event::EV_MODIFY, kServer, kForce, Event::EV_CREATE, kServer, 3,
     Event::EV_CREATE, 3, 0, 0},
    {"dir local create + server remove", true, Event::EV_CREATE, 0, 0, Event::EV_REMOVE, kServer, 4,
     Event::EV_REMOVE, 4, kServer, 0},
    {"dir local remove + local create", true, Event::EV_REMOVE, 0, 0, Event::EV_CREATE, 0, 0,
     Event::EV_CREATE, 0, kLocalRescan, kServerRescan},
    {"dir server remove + local create", true, Event::EV_REMOVE, kServer, 8, Event::EV_CREATE, 0, 0,
     Event::EV_CREATE, 0, kServerRescan, kLocalRescan},
    {"dir server remove 8 + server create 9", true, Event::EV_REMOVE, kServer, 8, Event::EV_CREATE,
     kServer, 9, Event::EV_CREATE, 9, kServerRescan, 0},
    {"dir server remove 8 + server create 7", true, Event::EV_REMOVE, kServer, 8, Event::EV_CREATE,
     kServer, 7, Event::EV_REMOVE, 8, 0, kServerRescan | kLocalRescan},
};

// Each case gets a fresh tree, so /p is a plain container and the only node with an event is /p/x.
TEST(EventListTest, MergeTable) {
    for (const auto& c : kMergeCases) {
        SCOPED_TRACE(c.name);
        EventList2 tree;
        // The directory bit goes on both events; with it on only one of them they would become two
        // separate nodes, as FileAndDirectoryOfSameNameStaySeparate shows.
        const uint32_t kind = c.dir ? kDir : 0;
        ASSERT_EQ(tree.Push(Ev(c.old_type, "/p/x", c.old_mode | kind, c.old_sync)), 0);
        Event old_event;
        // This Push overload also reports what the node held before the merge, which must be the
        // first event unchanged.
        ASSERT_EQ(tree.Push(Ev(c.new_type, "/p/x", c.new_mode | kind, c.new_sync), old_event), 0);
        EXPECT_EQ(old_event.m_type, c.old_type);  // what the node held before
        std::vector<Event> events;
        // Exactly one event must be pending: the second push merged into the node instead of
        // queueing behind it.
        ASSERT_EQ(PopAll(tree, &events).size(), 1u);
        const Event& e = events[0];
        EXPECT_EQ(e.m_type, c.want_type);
        EXPECT_EQ(e.m_sync_id, c.want_sync);
        EXPECT_EQ(e.m_mode & c.want_flags, c.want_flags);
        EXPECT_EQ(e.m_mode & c.absent_flags, 0u);
        // One pending event, counted on the side of what stayed.
        const bool server = (e.m_mode & kServer) != 0;
        // For example, "local modify + server modify" ends with one server event and zero local
        // ones, since the survivor carries F_SERVER.
        EXPECT_EQ(tree.GetServerEventCount(), server ? 1 : 0);
        EXPECT_EQ(tree.GetLocalEventCount(), server ? 0 : 1);
    }
}

TEST(EventListTest, HandleConflictWithEmptySideKeepsTheOther) {
    EventList2::Attribute empty;
    EventList2::Attribute some = EventList2::Attribute::FromEvent(Ev(Event::EV_MODIFY, "/a"));
    // A default-constructed Attribute on either side yields the other side's type, whatever the
    // flag passed.
    EXPECT_EQ(EventList2::HandleConflict(empty, some, false).type, Event::EV_MODIFY);
    EXPECT_EQ(EventList2::HandleConflict(some, empty, true).type, Event::EV_MODIFY);
}

TEST(EventListTest, MergeKeepsPlaceInList) {
    EventList2 tree;
    ASSERT_EQ(tree.Push(Ev(Event::EV_CREATE, "/a")), 0);
    ASSERT_EQ(tree.Push(Ev(Event::EV_CREATE, "/b")), 0);
    ASSERT_EQ(tree.Push(Ev(Event::EV_MODIFY, "/a")), 0);
    EXPECT_EQ(tree.GetLocalEventCount(), 2);
    std::vector<Event> events;
    // /a keeps its first place ahead of /b after the merge, yet it carries the newer EV_MODIFY.
    EXPECT_EQ(PopAll(tree, &events), (std::vector<std::string>{"/a", "/b"}));
    EXPECT_EQ(events[0].m_type, Event::EV_MODIFY);
}

TEST(EventListTest, FileAndDirectoryOfSameNameStaySeparate) {
    EventList2 tree;
    ASSERT_EQ(tree.Push(Ev(Event::EV_REMOVE, "/n")), 0);
    ASSERT_EQ(tree.Push(Ev(Event::EV_CREATE, "/n", kDir)), 0);
    std::vector<Event> events;
    // Both nodes come out without any DoneEvent, so a running file does not block the directory of
    // the same name.
    ASSERT_EQ(PopAll(tree, &events).size(), 2u);
    EXPECT_FALSE(events[0].IsDir());  // files of a directory go first
    EXPECT_EQ(events[0].m_type, Event::EV_REMOVE);
    EXPECT_TRUE(events[1].IsDir());
    EXPECT_EQ(tree.GetLocalEventCount(), 2);
}

TEST(EventListTest, DirectoryEventRunsBeforeAndApartFromItsContents) {
    EventList2 tree;
    ASSERT_EQ(tree.Push(Ev(Event::EV_CREATE, "/d", kDir)), 0);
    ASSERT_EQ(tree.Push(Ev(Event::EV_CREATE, "/d/x")), 0);
    ASSERT_EQ(tree.Push(Ev(Event::EV_CREATE, "/top")), 0);
    Event e1, e2, e3;
    ASSERT_EQ(tree.Pop(e1), 0);
    // /top is handed out first even though /d was pushed earlier, because a directory's files
    // precede its subdirectories.
    EXPECT_EQ(e1.m_path, ustring("/top"));  // files of the root first
    ASSERT_EQ(tree.Pop(e2), 0);
    EXPECT_EQ(e2.m_path, ustring("/d"));
    EXPECT_EQ(tree.Pop(e3), -1);  // /d/x waits while /d runs
    ASSERT_EQ(tree.DoneEvent(e2), 0);
    EXPECT_EQ(tree.GetStatus("/d", true), EventList2::DONE);  // keeps its child
    ASSERT_EQ(tree.Pop(e3), 0);
    EXPECT_EQ(e3.m_path, ustring("/d/x"));
}

// /d/f is running before /d gets an event of its own; that event must wait until the inner one is
// done.
TEST(EventListTest, DirectoryWaitsWhileSomethingInsideRuns) {
    EventList2 tree;
    ASSERT_EQ(tree.Push(Ev(Event::EV_MODIFY, "/d/f")), 0);
    Event inner;
    ASSERT_EQ(tree.Pop(inner), 0);
    ASSERT_EQ(tree.Push(Ev(Event::EV_MODIFY, "/d", kDir)), 0);  // DONE container gets an event
    Event e;
    EXPECT_EQ(tree.Pop(e), -1);
    ASSERT_EQ(tree.DoneEvent(inner), 0);
    ASSERT_EQ(tree.Pop(e), 0);
    EXPECT_EQ(e.m_path, ustring("/d"));
}

// /x holds a running event, and Pop refuses rather than skipping past it to the later sibling /y.
TEST(EventListTest, ContainerBlocksLaterSiblings) {
    EventList2 tree;
    ASSERT_EQ(tree.Push(Ev(Event::EV_CREATE, "/x/a")), 0);
    ASSERT_EQ(tree.Push(Ev(Event::EV_CREATE, "/y/b")), 0);
    Event running;
    ASSERT_EQ(tree.Pop(running), 0);
    EXPECT_EQ(running.m_path, ustring("/x/a"));
    Event e;
    EXPECT_EQ(tree.Pop(e), -1);  // /y/b is behind the container /x
    ASSERT_EQ(tree.DoneEvent(running), 0);
    ASSERT_EQ(tree.Pop(e), 0);
    EXPECT_EQ(e.m_path, ustring("/y/b"));
}

// The server remove at sync 20 takes out only waiting server events below it whose sync id is
// lower. old.txt (10), sub/a (3) and sub2's own event (4) go. new.txt (20, a tie), sub2/b (25),
// running run.txt and the local events all stay.
TEST(EventListTest, ServerDirectoryRemoveAbsorbsOlderServerEvents) {
    EventList2 tree;
    ASSERT_EQ(tree.Push(Ev(Event::EV_MODIFY, "/d/run.txt", kServer, 5)), 0);
    Event running;
    ASSERT_EQ(tree.Pop(running), 0);
    ASSERT_EQ(running.m_path, ustring("/d/run.txt"));
    ASSERT_EQ(tree.Push(Ev(Event::EV_MODIFY, "/d/old.txt", kServer, 10)), 0);
    ASSERT_EQ(tree.Push(Ev(Event::EV_MODIFY, "/d/new.txt", kServer, 20)), 0);
    ASSERT_EQ(tree.Push(Ev(Event::EV_MODIFY, "/d/local.txt")), 0);
    ASSERT_EQ(tree.Push(Ev(Event::EV_CREATE, "/d/sub/a", kServer, 3)), 0);
    ASSERT_EQ(tree.Push(Ev(Event::EV_CREATE, "/d/sub2", kServer | kDir, 4)), 0);
    ASSERT_EQ(tree.Push(Ev(Event::EV_CREATE, "/d/sub2/b", kServer, 25)), 0);
    ASSERT_EQ(tree.Push(Ev(Event::EV_CREATE, "/d/sub3", kDir)), 0);  // local: kept

    ASSERT_EQ(tree.Push(Ev(Event::EV_REMOVE, "/d", kServer | kDir, 20)), 0);

    EXPECT_EQ(tree.GetStatus("/d/run.txt", false), EventList2::PROCESSING);
    EXPECT_EQ(tree.GetStatus("/d/old.txt", false), -1);
    EXPECT_EQ(tree.GetStatus("/d/new.txt", false), EventList2::WAITING);
    EXPECT_EQ(tree.GetStatus("/d/local.txt", false), EventList2::WAITING);
    EXPECT_EQ(tree.GetStatus("/d/sub", true), -1);                 // emptied container goes too
    EXPECT_EQ(tree.GetStatus("/d/sub2", true), EventList2::DONE);  // own event cancelled
    EXPECT_EQ(tree.GetStatus("/d/sub2/b", false), EventList2::WAITING);
    EXPECT_EQ(tree.GetStatus("/d/sub3", true), EventList2::WAITING);
    // Server: run.txt, new.txt, sub2/b and the remove itself; local: local.txt and sub3.
    EXPECT_EQ(tree.GetServerEventCount(), 4);
    EXPECT_EQ(tree.GetLocalEventCount(), 2);
}

// With a watch path set, absorbing an event also deletes the FileStatusDB record stored under
// watch path plus event path. getFileSyncStat returns 1 when a record exists and 0 when none does.
TEST(EventListTest, AbsorbedEventsLoseTheirFileStatusRecords) {
    TempDir dir;
    ASSERT_EQ(FileStatusDB::initialize(ustring(dir.path() + "/fstat.db")), 0);
    const std::string root = dir.path() + "/root";
    EventList2 tree;
    tree.SetWatchPath(ustring(root));
    const struct {
        const char* path;
        uint32_t mode;
        uint64_t sync;
        bool removed;
    } nodes[] = {
        {"/d/old.txt", kServer, 10, true},
        {"/d/new.txt", kServer, 30, false},
        {"/d/mine.txt", 0, 0, false},
        {"/d/sub/a", kServer, 2, true},
    };
    for (const auto& n : nodes) {
        ASSERT_EQ(tree.Push(Ev(Event::EV_CREATE, n.path, n.mode, n.sync)), 0);
        FileStatusInfo info;
        info.path = ustring(root + n.path);
        info.syncStatus = FSTAT_SYNCING;
        ASSERT_EQ(FileStatusDB::setFileSyncStat(info), 0);
    }
    ASSERT_EQ(tree.Push(Ev(Event::EV_REMOVE, "/d", kServer | kDir, 20)), 0);
    for (const auto& n : nodes) {
        SCOPED_TRACE(n.path);
        FileStatusInfo info;
        EXPECT_EQ(FileStatusDB::getFileSyncStat(ustring(root + n.path), info), n.removed ? 0 : 1);
        EXPECT_EQ(tree.GetStatus(n.path, false), n.removed ? -1 : EventList2::WAITING);
    }
    FileStatusDB::destroy();
}

// A local directory remove absorbs local events below it, including the whole /d/e subtree with
// its container, but leaves the server event /d/s alone.
TEST(EventListTest, LocalDirectoryRemoveAbsorbsLocalEventsOnly) {
    EventList2 tree;
    ASSERT_EQ(tree.Push(Ev(Event::EV_MODIFY, "/d/a")), 0);
    ASSERT_EQ(tree.Push(Ev(Event::EV_MODIFY, "/d/s", kServer, 1)), 0);
    ASSERT_EQ(tree.Push(Ev(Event::EV_CREATE, "/d/e/f")), 0);
    ASSERT_EQ(tree.Push(Ev(Event::EV_REMOVE, "/d", kDir)), 0);
    EXPECT_EQ(tree.GetStatus("/d/a", false), -1);
    EXPECT_EQ(tree.GetStatus("/d/e", true), -1);
    EXPECT_EQ(tree.GetStatus("/d/s", false), EventList2::WAITING);
    EXPECT_EQ(tree.GetLocalEventCount(), 1);  // the remove itself
    EXPECT_EQ(tree.GetServerEventCount(), 1);
}

// A push into a PROCESSING node turns it into RETRY. The ordinary Pop skips it, DoneEvent of the
// old copy fails, and the same worker has to fetch the merged event with Pop by path.
TEST(EventListTest, MergeIntoRunningNodeIsRetriedBySameWorker) {
    EventList2 tree;
    ASSERT_EQ(tree.Push(Ev(Event::EV_MODIFY, "/d/f")), 0);
    Event running;
    ASSERT_EQ(tree.Pop(running), 0);
    ASSERT_EQ(tree.Push(Ev(Event::EV_REMOVE, "/d/f")), 0);
    EXPECT_EQ(tree.GetStatus("/d/f", false), EventList2::RETRY);
    Event e;
    EXPECT_EQ(tree.Pop(e), -1);              // RETRY is not handed out by order
    EXPECT_EQ(tree.DoneEvent(running), -1);  // NOT PROCESSING
    ASSERT_EQ(tree.Pop("/d/f", e), 0);
    EXPECT_EQ(e.m_type, Event::EV_REMOVE);
    ASSERT_EQ(tree.DoneEvent(e), 0);
    EXPECT_TRUE(tree.IsEmpty());
    EXPECT_EQ(tree.GetLocalEventCount(), 0);
}

TEST(EventListTest, RetryReleasesParentReferences) {
    // While /d/f is RETRY nothing runs inside /d, so /d's own event may go.
    EventList2 tree;
    ASSERT_EQ(tree.Push(Ev(Event::EV_MODIFY, "/d/f")), 0);
    Event running;
    ASSERT_EQ(tree.Pop(running), 0);
    ASSERT_EQ(tree.Push(Ev(Event::EV_MODIFY, "/d/f")), 0);
    // Unlike the PROCESSING case in DirectoryWaitsWhileSomethingInsideRuns, a RETRY child does not
    // hold /d back.
    ASSERT_EQ(tree.Push(Ev(Event::EV_MODIFY, "/d", kDir)), 0);
    Event e;
    ASSERT_EQ(tree.Pop(e), 0);
    EXPECT_EQ(e.m_path, ustring("/d"));
}

// DoneEvent must match the node's path, side and kind; each mismatch returns -1 and leaves the
// server count at 1.
TEST(EventListTest, DoneEventChecksSideKindAndStatus) {
    EventList2 tree;
    ASSERT_EQ(tree.Push(Ev(Event::EV_CREATE, "/f", kServer, 3)), 0);
    Event popped;
    ASSERT_EQ(tree.Pop(popped), 0);
    EXPECT_EQ(tree.DoneEvent(Ev(Event::EV_CREATE, "/f", 0)), -1);               // other side
    EXPECT_EQ(tree.DoneEvent(Ev(Event::EV_CREATE, "/f", kServer | kDir)), -1);  // no such dir
    EXPECT_EQ(tree.DoneEvent(Ev(Event::EV_CREATE, "/g/f", kServer)), -1);       // no parent
    EXPECT_EQ(tree.GetServerEventCount(), 1);
    EXPECT_EQ(tree.DoneEvent(popped), 0);
    EXPECT_EQ(tree.DoneEvent(popped), -1);  // already gone
    EXPECT_EQ(tree.GetServerEventCount(), 0);
}

// Redo turns the running /a back to WAITING and moves it behind /b; an unknown path returns -1.
TEST(EventListTest, RedoPutsNodeLastAndWaiting) {
    EventList2 tree;
    ASSERT_EQ(tree.Push(Ev(Event::EV_CREATE, "/a")), 0);
    ASSERT_EQ(tree.Push(Ev(Event::EV_CREATE, "/b")), 0);
    Event first;
    ASSERT_EQ(tree.Pop(first), 0);
    ASSERT_EQ(first.m_path, ustring("/a"));
    ASSERT_EQ(tree.Redo("/a"), 0);
    EXPECT_EQ(tree.GetStatus("/a", false), EventList2::WAITING);
    EXPECT_EQ(PopAll(tree), (std::vector<std::string>{"/b", "/a"}));
    EXPECT_EQ(tree.Redo("/missing"), -1);
}

// Redo also moves the containers on the path, so /x with its redone child now comes after /y.
TEST(EventListTest, RedoMovesDirectoriesOnTheWay) {
    EventList2 tree;
    ASSERT_EQ(tree.Push(Ev(Event::EV_CREATE, "/x/a")), 0);
    ASSERT_EQ(tree.Push(Ev(Event::EV_CREATE, "/y/b")), 0);
    Event e;
    ASSERT_EQ(tree.Pop(e), 0);
    ASSERT_EQ(tree.Redo("/x/a"), 0);  // /x goes behind /y
    ASSERT_EQ(tree.Pop(e), 0);
    EXPECT_EQ(e.m_path, ustring("/y/b"));
    // Both events are still pending.
    EXPECT_EQ(tree.GetLocalEventCount(), 2);
}

// A folder with many pending names, some finished and pushed again: a pending name is found
// again (merged, not doubled), a finished one comes back as a new node, last in hand-out order,
// and a redone one moves behind it.
TEST(EventListTest, NamesOfABigFolderAreFoundAgainAsNodesComeAndGo) {
    EventList2 tree;
    // Every seventh name (0, 7, …, 497) is pushed twice, yet the count stays at 500 because the
    // second push merges.
    constexpr int kFiles = 500;
    auto name = [](int i) { return "/big/f" + std::to_string(i); };
    for (int i = 0; i < kFiles; ++i) {
        ASSERT_EQ(tree.Push(Ev(Event::EV_CREATE, name(i).c_str())), 0);
    }
    for (int i = 0; i < kFiles; i += 7) {
        ASSERT_EQ(tree.Push(Ev(Event::EV_MODIFY, name(i).c_str())), 0);  // merged into its node
    }
    EXPECT_EQ(tree.GetLocalEventCount(), kFiles);
    Event e;
    ASSERT_EQ(tree.Pop(e), 0);
    ASSERT_EQ(e.m_path, ustring(name(0)));
    ASSERT_EQ(tree.DoneEvent(e), 0);
    EXPECT_EQ(tree.GetStatus(name(0), false), -1);
    // After f0 finished its node is gone; pushing again creates a new node, so the count returns
    // from 499 to 500.
    ASSERT_EQ(tree.Push(Ev(Event::EV_MODIFY, name(0).c_str())), 0);
    EXPECT_EQ(tree.GetStatus(name(0), false), EventList2::WAITING);
    EXPECT_EQ(tree.GetLocalEventCount(), kFiles);
    ASSERT_EQ(tree.Redo(name(1)), 0);  // goes last, behind the new node of f0
    std::vector<std::string> order;
    // Files of one folder do not block each other, so all 500 come out without DoneEvent. That
    // order is f2 to f499, then f0, then the redone f1.
    for (int i = 0; i < 2 * kFiles && tree.Pop(e) == 0; ++i) {
        order.push_back(e.m_path.c_str_utf8());
    }
    ASSERT_EQ(order.size(), static_cast<size_t>(kFiles));
    EXPECT_EQ(order.front(), name(2));
    EXPECT_EQ(order[kFiles - 2], name(0));
    EXPECT_EQ(order.back(), name(1));
}

// Each of these paths is refused by Push, Pop by path, DoneEvent and Redo, and none of them leaves
// a node or a count behind.
TEST(EventListTest, PathsEndingInSlashAreRejected) {
    EventList2 tree;
    Event e;
    for (const char* path : {"/a/", "/", ""}) {
        SCOPED_TRACE(path);
        Event bad = Ev(Event::EV_CREATE, path);
        EXPECT_EQ(tree.Push(bad), -1);
        EXPECT_EQ(tree.Pop(ustring(path), e), -1);
        EXPECT_EQ(tree.DoneEvent(bad), -1);
        EXPECT_EQ(tree.Redo(ustring(path)), -1);
    }
    EXPECT_TRUE(tree.IsEmpty());
    EXPECT_EQ(tree.GetLocalEventCount(), 0);
}

TEST(EventListTest, EmptyEventIsNotStored) {
    EventList2 tree;
    // An EV_EMPTY event is refused and creates no node.
    EXPECT_EQ(tree.Push(Ev(Event::EV_EMPTY, "/a")), -1);
    EXPECT_TRUE(tree.IsEmpty());
}

TEST(EventListTest, RemoveWithPendingContentsIsMarkedForStatRescan) {
    // A server create inside a local directory remove survives the absorption; the remove
    // then runs first and must look at what is below.
    EventList2 tree;
    // The server create survives the later local remove because absorption only takes events of
    // the remove's own side.
    ASSERT_EQ(tree.Push(Ev(Event::EV_CREATE, "/d/keep", kServer, 5)), 0);
    ASSERT_EQ(tree.Push(Ev(Event::EV_REMOVE, "/d", kDir)), 0);
    Event e;
    ASSERT_EQ(tree.Pop(e), 0);
    EXPECT_EQ(e.m_path, ustring("/d"));
    // The flag marks that the remove has pending content below it, which must be examined before
    // removing.
    EXPECT_NE(e.m_mode & Event::F_LOCAL_SUBDIR_RESCAN_STAT, 0u);
}

TEST(EventListTest, RemoveBlockedByRunningContentsIsMarked) {
    EventList2 tree;
    ASSERT_EQ(tree.Push(Ev(Event::EV_MODIFY, "/d/f", kServer, 5)), 0);
    Event running;
    ASSERT_EQ(tree.Pop(running), 0);
    // The server remove at sync 3 cannot absorb /d/f, which is running, so /d waits. Once handed
    // out, it carries the rescan-stat flag of its own server side.
    ASSERT_EQ(tree.Push(Ev(Event::EV_REMOVE, "/d", kDir | kServer, 3)), 0);
    Event e;
    EXPECT_EQ(tree.Pop(e), -1);
    ASSERT_EQ(tree.DoneEvent(running), 0);
    ASSERT_EQ(tree.Pop(e), 0);
    EXPECT_EQ(e.m_path, ustring("/d"));
    EXPECT_NE(e.m_mode & Event::F_SERVER_SUBDIR_RESCAN_STAT, 0u);
}

TEST(EventListTest, ClearEmptiesTreeAndCounters) {
    EventList2 tree;
    ASSERT_EQ(tree.Push(Ev(Event::EV_CREATE, "/a/b")), 0);
    ASSERT_EQ(tree.Push(Ev(Event::EV_CREATE, "/c", kServer, 1)), 0);
    // Clear drops nodes and resets both counters, and the tree stays usable for new pushes.
    tree.Clear();
    EXPECT_TRUE(tree.IsEmpty());
    EXPECT_EQ(tree.GetLocalEventCount(), 0);
    EXPECT_EQ(tree.GetServerEventCount(), 0);
    ASSERT_EQ(tree.Push(Ev(Event::EV_CREATE, "/a/b")), 0);
    EXPECT_EQ(PopAll(tree), (std::vector<std::string>{"/a/b"}));
}

TEST(EventListTest, ToStringForms) {
    Event file = Ev(Event::EV_CREATE, "/a.txt", kServer, 7);
    file.m_data_size = 3;
    file.m_data_hash = "h";
    // EV_CREATE prints as EV_ADD; a file shows its sync id, side, kind, size and hash, while a
    // directory shows only its flags, such as expand.
    EXPECT_EQ(file.toString(),
              ustring("Event<EV_ADD>: [7] /a.txt (server,file) size = 3, hash = h"));
    Event dir = Ev(Event::EV_CREATE, "/d", kDir | Event::F_EXPAND);
    EXPECT_EQ(dir.toString(), ustring("Event<EV_ADD>: [0] /d (local,dir,expand)"));
    Event ren = Ev(Event::EV_RENAME, "/a");
    ren.m_opt = "/b";
    // A rename prints its path and m_opt as the from and to paths.
    EXPECT_EQ(ren.toString(), ustring("Event<EV_RENAME>: from '/a', to '/b'"));
}

}  // namespace
