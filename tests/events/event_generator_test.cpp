#include "events/event_generator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/task.h"
#include "events/detector.h"
#include "events/event_manager.h"
#include "store/file_event_db.h"
#include "store/file_status_db.h"
#include "store/filter_db.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

constexpr uint64_t kSess = 41;

// A registered session with a real event database; events land in the manager singleton.
class EventGeneratorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(FileStatusDB::initialize(ustring(dir.path() + "/fstat.db")), 0);
        ASSERT_EQ(db.initialize(ustring(dir.path() + "/event-db.sqlite")), 0);
        local = dir.path() + "/local";
        std::filesystem::create_directories(local);
        entry.sess_id = kSess;
        entry.local_path = ustring(local);
        entry.event_db = std::shared_ptr<FileEventDB>(&db, [](FileEventDB*) {});
        Registry::getInstance().Set(entry);
        EventManager::getInstance().Clear();
    }
    void TearDown() override {
        EventManager::getInstance().Clear();
        Registry::getInstance().Remove(kSess);  // the test owns the database
        db.destroy();
        FileStatusDB::destroy();
    }

    void Record(const char* path, uint64_t sync_id, bool dir = false) {
        ClientFileEventInfo info;
        info.path = path;
        info.syncID = sync_id;
        info.maxSyncID = sync_id;
        info.fileType = dir ? 1 : 0;
        info.isExist = 1;
        info.fileSize = 12;
        info.fileModTime = 1000;
        info.fileCheckSum = "cafe";
        info.macHash = "mac";
        info.execBit = 1;
        ASSERT_EQ(db.setEventInfo(info), 0);
    }

    // The single queued event, or EV_EMPTY when nothing was queued.
    Event Queued() {
        Event e;
        if (EventManager::getInstance().PullEvent(&worker, e) != 0) {
            return Event();
        }
        Event none;
        EXPECT_NE(EventManager::getInstance().PullEvent(&worker, none), 0) << "more than one";
        return e;
    }

    static PObject Change(const char* path, uint64_t sync_id, bool removed = false) {
        PObject rec;
        rec["path"] = path;
        rec["sync_id"] = sync_id;
        rec["is_dir"] = false;
        rec["is_removed"] = removed;
        return rec;
    }

    TempDir dir;
    std::string local;
    FileEventDB db;
    Registry::Entry entry;
    Task worker;
};

TEST_F(EventGeneratorTest, RecordFieldsBecomeServerEvent) {
    PObject rec = Change("/docs/a.txt", 9);
    rec["max_id"] = static_cast<uint64_t>(15);
    rec["file"]["hash"] = "abcd";
    rec["file"]["size"] = static_cast<uint64_t>(300);
    rec["common_attribute"]["mtime"] = static_cast<uint32_t>(5);
    rec["mtime"] = static_cast<uint32_t>(7);
    rec["mac_attribute"]["hash"] = "mh";
    rec["mac_attribute"]["size"] = static_cast<uint64_t>(4);
    rec["exec_bit"] = static_cast<uint32_t>(1);
    ASSERT_TRUE(PushEvent(entry, rec));
    const Event e = Queued();
    EXPECT_EQ(e.m_type, Event::EV_CREATE);
    EXPECT_EQ(e.m_mode, Event::F_SERVER);
    EXPECT_EQ(e.m_path, ustring("/docs/a.txt"));
    EXPECT_EQ(e.m_sync_id, 9u);
    EXPECT_EQ(e.m_max_id, 15u);
    EXPECT_EQ(e.m_data_hash, ustring("abcd"));
    EXPECT_EQ(e.m_data_size, 300u);
    EXPECT_EQ(e.m_time, 7u);  // "mtime" wins over "common_attribute"
    EXPECT_EQ(e.m_mac_attr_hash, ustring("mh"));
    EXPECT_EQ(e.m_mac_attr_size, 4u);
    EXPECT_EQ(e.m_exec_bit, 1u);
    EXPECT_EQ(e.m_sess_id, kSess);
}

TEST_F(EventGeneratorTest, OptionalKeysDefault) {
    PObject rec = Change("/d", 3);
    rec["is_dir"] = true;
    rec["common_attribute"]["mtime"] = static_cast<uint32_t>(5);
    ASSERT_TRUE(PushEvent(entry, rec));
    const Event e = Queued();
    EXPECT_EQ(e.m_mode, Event::F_SERVER | Event::F_DIR);
    EXPECT_EQ(e.m_max_id, 3u);  // no "max_id": the sync id
    EXPECT_EQ(e.m_time, 5u);
    EXPECT_TRUE(e.m_data_hash.empty());
}

TEST_F(EventGeneratorTest, EchoRules) {
    Record("/known.txt", 10);
    std::ofstream(local + "/known.txt") << "x";
    Record("/gone.txt", 10);  // recorded, but deleted locally
    const struct {
        const char* name;
        PObject rec;
        bool pushed;
        Event::Type type;
    } cases[] = {
        {"remove of unknown path", Change("/nowhere", 4, true), false, Event::EV_EMPTY},
        {"create of unknown path", Change("/new.txt", 4), true, Event::EV_CREATE},
        {"same sync id, exists locally", Change("/known.txt", 10), false, Event::EV_EMPTY},
        {"lower sync id, exists locally", Change("/known.txt", 8), false, Event::EV_EMPTY},
        {"higher sync id", Change("/known.txt", 11), true, Event::EV_CREATE},
        {"same sync id, deleted locally", Change("/gone.txt", 10), true, Event::EV_CREATE},
        {"remove newer than record", Change("/known.txt", 12, true), true, Event::EV_REMOVE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PushEvent(entry, c.rec), c.pushed);
        const Event e = Queued();
        EXPECT_EQ(e.m_type, c.type);
        if (c.pushed) {
            EXPECT_TRUE(e.IsServer());
            EventManager::getInstance().Clear();
        }
    }
}

// A version this machine already holds, pulled while its local removal (of the item or of a
// folder above it) is queued or running, is the echo of what is being removed: pushing it
// would bring the item back. A newer version is another machine's change and still comes.
TEST_F(EventGeneratorTest, QueuedLocalRemovalIsNotUndoneByItsEcho) {
    Record("/dir", 10, true);
    Record("/dir/in.txt", 10);
    Record("/f.txt", 10);
    Record("/other.txt", 10);  // missing too, but nobody removes it: brought back
    ASSERT_EQ(PushLocalRemoveEvent(entry, "/dir", true), 1);
    ASSERT_EQ(PushLocalRemoveEvent(entry, "/f.txt", false), 1);
    PObject dir_change = Change("/dir", 10);
    dir_change["is_dir"] = true;
    auto echoes_dropped = [&] {
        EXPECT_FALSE(PushEvent(entry, dir_change));
        EXPECT_FALSE(PushEvent(entry, Change("/dir/in.txt", 9)));
        EXPECT_FALSE(PushEvent(entry, Change("/f.txt", 10)));
    };
    {
        SCOPED_TRACE("removals waiting");
        echoes_dropped();
    }
    Task other;
    Event first, second;
    ASSERT_EQ(EventManager::getInstance().PullEvent(&worker, first), 0);
    ASSERT_EQ(EventManager::getInstance().PullEvent(&other, second), 0);
    ASSERT_EQ(first.m_type, Event::EV_REMOVE);
    ASSERT_EQ(second.m_type, Event::EV_REMOVE);
    {
        SCOPED_TRACE("removals being carried out");
        echoes_dropped();
    }
    EXPECT_TRUE(PushEvent(entry, Change("/dir/in.txt", 11)));
    EXPECT_TRUE(PushEvent(entry, Change("/other.txt", 10)));
}

// A folder removed a moment before the echo of its version arrives: the watcher has not read
// the removal yet. The echo waits until the watcher caught up, and then the queued removal
// wins instead of the folder being made again. An item missing without any removal is still
// brought back once the watcher has nothing more to tell.
TEST_F(EventGeneratorTest, EchoArrivingBeforeTheWatchersRemovalDoesNotBringTheFolderBack) {
    Record("/dir", 10, true);
    Record("/dir/in.txt", 10);
    Record("/other.txt", 10);
    std::filesystem::create_directories(local + "/dir");
    std::ofstream(local + "/dir/in.txt") << "x";
    Detector watcher;  // the process-wide manager, as in the daemon
    watcher.SetCatchUpBound(std::chrono::seconds(60));
    ASSERT_EQ(watcher.AddWatch(ustring(local), kSess), 0);
    // Not running yet: the removal's records stay in the kernel's queue.
    std::filesystem::remove_all(local + "/dir");
    PObject echo = Change("/dir", 10);
    echo["is_dir"] = true;
    bool pushed = true;
    std::thread puller([&] { pushed = PushEvent(entry, echo); });
    const bool asked =
        WaitUntil([&] { return watcher.CatchUpCalls() >= 1; }, std::chrono::seconds(30));
    ASSERT_EQ(watcher.Run(), 0);
    puller.join();
    ASSERT_TRUE(asked) << "the echo was judged without waiting for the watcher";
    EXPECT_FALSE(pushed);
    EXPECT_TRUE(EventManager::getInstance().HasPendingLocalRemove(kSess, "/dir"));
    for (int i = 0; i < 10; ++i) {
        Event e;
        if (EventManager::getInstance().PullEvent(&worker, e) != 0)
            break;
        EXPECT_FALSE(e.IsServer()) << e.toString().c_str_utf8();
        EXPECT_EQ(e.m_type, Event::EV_REMOVE) << e.toString().c_str_utf8();
        (void)EventManager::getInstance().DoneEvent(&worker, e);
    }
    EXPECT_FALSE(std::filesystem::exists(local + "/dir"));

    EXPECT_TRUE(PushEvent(entry, Change("/other.txt", 10)));
    const Event back = Queued();
    EXPECT_TRUE(back.IsServer());
    EXPECT_EQ(back.m_path, ustring("/other.txt"));
    watcher.Stop();
    (void)watcher.Join();
}

// A server change queued before this machine recorded that version (its own upload pulled
// back early) and still waiting (e.g. the session is paused) when the user removes the file:
// the removal replaces it. Only a version newer than the record, or a forced download, keeps
// the server's side.
TEST_F(EventGeneratorTest, LocalRemovalReplacesAWaitingChangeOfAHeldVersion) {
    struct Case {
        const char* name;
        uint64_t queued;    // sync id of the queued server change; 0: a forced download
        uint64_t recorded;  // the record's version when the removal comes
        bool removal_wins;
    };
    const Case cases[] = {
        {"own version pulled back", 10, 10, true},
        {"older version", 9, 10, true},
        {"another machine's newer version", 11, 10, false},
        {"forced download", 0, 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventManager::getInstance().Clear();
        Record("/f.txt", 5);
        if (c.queued == 0) {
            ASSERT_EQ(PushDownloadEvent(entry, "/f.txt", false), 1);
        } else {
            ASSERT_TRUE(PushEvent(entry, Change("/f.txt", c.queued)));
        }
        Record("/f.txt", c.recorded);
        ASSERT_EQ(PushLocalRemoveEvent(entry, "/f.txt", false), 1);
        const Event e = Queued();
        if (c.removal_wins) {
            EXPECT_EQ(e.m_type, Event::EV_REMOVE);
            EXPECT_FALSE(e.IsServer());
        } else {
            EXPECT_NE(e.m_type, Event::EV_REMOVE);
            EXPECT_TRUE(e.IsServer());
        }
    }
}

TEST_F(EventGeneratorTest, UnsafeServerPathsAreDropped) {
    for (const char* path : {"../etc/passwd", "/a/../../b", "/a/./b", "relative", "/a//b", ""}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(PushEvent(entry, Change(path, 100)));
        EXPECT_EQ(Queued().m_type, Event::EV_EMPTY);
    }
    EXPECT_TRUE(IsCleanSessionPath("/"));
    EXPECT_TRUE(IsCleanSessionPath("/a/b..c/.d"));
}

TEST_F(EventGeneratorTest, ForcedDownloadUsesRecordWhenThere) {
    Record("/r.txt", 6);
    ASSERT_EQ(PushDownloadEvent(entry, "/r.txt", false), 1);
    Event e = Queued();
    EXPECT_EQ(e.m_type, Event::EV_MODIFY);
    EXPECT_EQ(e.m_mode, Event::F_SERVER);
    EXPECT_EQ(e.m_sync_id, Event::FORCE_SYNC_ID);
    EXPECT_EQ(e.m_max_id, Event::FORCE_SYNC_ID);
    EXPECT_EQ(e.m_data_hash, ustring("cafe"));
    EXPECT_EQ(e.m_data_size, 12u);
    EXPECT_EQ(e.m_time, 1000u);
    EXPECT_EQ(e.m_mac_attr_hash, ustring("mac"));
    EXPECT_EQ(e.m_exec_bit, 1u);
    EventManager::getInstance().Clear();

    ASSERT_EQ(PushDownloadEvent(entry, "/unknown", true), 1);
    e = Queued();
    EXPECT_EQ(e.m_mode, Event::F_SERVER | Event::F_DIR);
    EXPECT_EQ(e.m_sync_id, Event::FORCE_SYNC_ID);
    EXPECT_TRUE(e.m_data_hash.empty());
}

TEST_F(EventGeneratorTest, SyntheticEvents) {
    const struct {
        const char* name;
        int (*push)(const Registry::Entry&);
        Event::Type type;
        uint32_t mode;
        uint64_t sync_id;
    } cases[] = {
        {"upload", [](const Registry::Entry& en) { return PushUploadEvent(en, "/p", false); },
         Event::EV_MODIFY, 0, 0},
        {"local remove dir",
         [](const Registry::Entry& en) { return PushLocalRemoveEvent(en, "/p", true); },
         Event::EV_REMOVE, Event::F_DIR, 0},
        {"server remove",
         [](const Registry::Entry& en) { return PushServerRemoveEvent(en, "/p", false, 8, 9); },
         Event::EV_REMOVE, Event::F_SERVER, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.push(entry), 1);
        const Event e = Queued();
        EXPECT_EQ(e.m_type, c.type);
        EXPECT_EQ(e.m_mode, c.mode);
        EXPECT_EQ(e.m_sync_id, c.sync_id);
        EXPECT_EQ(e.m_path, ustring("/p"));
        EventManager::getInstance().Clear();
    }
}

TEST_F(EventGeneratorTest, FilteredEventComesBackAsUploadOrDownload) {
    FilterLocalEvent f;
    f.path = "/kept";
    f.is_exist = 1;
    EXPECT_EQ(PushEvent(entry, f), 1);
    EXPECT_EQ(Queued().m_type, Event::EV_MODIFY);
    EventManager::getInstance().Clear();
    f.is_exist = 0;
    f.file_type = 1;
    EXPECT_EQ(PushEvent(entry, f), 1);
    const Event e = Queued();
    EXPECT_EQ(e.m_mode, Event::F_SERVER | Event::F_DIR);
    EXPECT_EQ(e.m_sync_id, Event::FORCE_SYNC_ID);
}

}  // namespace
