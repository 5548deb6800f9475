/*
 * Tests RecycleCleaner with a fixed clock against one registered session backed by a real
 * FileEventDB and an on-disk recycle bin. Each item's record time is forced to a chosen age. A
 * cleaning pass only happens when the registered recycle time is known and at least 30 minutes
 * old. It then removes items aged 1800 s or more, and sets the registry's recycle time to the
 * oldest remaining record, or 0 when none remain. Paused sessions are skipped, and UpdateContext
 * cycles through registered sessions.
 */
#include "sync/recycle_cleaner.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "store/file_event_db.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace fs = std::filesystem;

namespace {

// An item recycled `age` seconds ago is stored with time kNow - age; for example, an age of 1800
// gives kNow - 1800, exactly at the cut-off.
constexpr uint32_t kNow = 2000000000;  // the cleaner's clock in these tests

// One session with a real event database and a recycle bin whose records carry chosen times.
class RecycleCleanerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        local = dir.path() + "/local";
        // This path below the local root matches the relative directory that GetRecycleBinDir
        // returns.
        bin = local + "/.ObranvelWorkingDirectory/#KestRecycle";
        fs::create_directories(bin);
        db_path = dir.path() + "/event-db.sqlite";
        ASSERT_EQ(db.initialize(ustring(db_path)), 0);
        entry.sess_id = 61;
        entry.local_path = ustring(local);
        // The no-op deleter keeps the registry from freeing the fixture-owned db.
        entry.event_db = std::shared_ptr<FileEventDB>(&db, [](FileEventDB*) {});
        Registry::getInstance().Set(entry);
        cleaner.SetClock([] { return kNow; });
    }
    void TearDown() override {
        cleaner.Stop();
        (void)cleaner.Join();  // -1 when the test never ran it
        // Session 62 is only added by UpdateContextWalksSessionsAndWraps, and removing an absent
        // id here is harmless to the other tests.
        Registry::getInstance().Remove(61);
        Registry::getInstance().Remove(62);
        db.destroy();
    }

    // Puts a file (or a directory with content) into the bin, recycled `age` seconds ago.
    void Recycled(const std::string& name, uint32_t age, bool as_dir = false) {
        if (as_dir) {
            fs::create_directories(bin + name + "/inner");
            std::ofstream(bin + name + "/inner/f") << "x";
        } else {
            std::ofstream(bin + name) << "x";
        }
        // The record is added first, then its time column is rewritten over a second SQLite
        // connection. The busy timeout covers the database already being open through db, and %Q
        // quotes the path.
        ASSERT_EQ(db.addFileToRecycleBin(ustring(name), 1, "h", ""), 0);
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(db_path.c_str(), &raw), SQLITE_OK);
        sqlite3_busy_timeout(raw, 5000);
        char* sql = sqlite3_mprintf("UPDATE recycle_bin_table SET time = %u WHERE path = %Q;",
                                    kNow - age, name.c_str());
        EXPECT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_free(sql);
        sqlite3_close(raw);
    }

    void SetRecycleTime(uint32_t t) { Registry::getInstance().UpdateRecycleTime(entry, t); }

    uint32_t RegisteredRecycleTime() {
        Registry::Entry out;
        // Find returns 1 when the session is registered.
        EXPECT_EQ(Registry::getInstance().Find(61, out), 1);
        return out.recycle_time;
    }

    // Visits session 61 and cleans it.
    bool RotateOnce() {
        // Session 61 is the only registered session here, so UpdateContext must select it before
        // Rotate cleans it.
        const bool found = cleaner.UpdateContext();
        EXPECT_TRUE(found);
        EXPECT_EQ(cleaner.GetContext().entry.sess_id, 61u);
        return cleaner.Rotate();
    }

    TempDir dir;
    std::string local;
    std::string bin;
    std::string db_path;
    FileEventDB db;
    Registry::Entry entry;
    RecycleCleaner cleaner;
};

TEST_F(RecycleCleanerTest, DeletesItemsOlderThanThirtyMinutesOnly) {
    Recycled("/ancient.txt", 4000);
    Recycled("/olddir", 1800, true);  // exactly 30 minutes: goes
    Recycled("/young.txt", 1799);     // one second younger: stays
    Recycled("/new.txt", 10);
    // Without a registered recycle time at least 30 minutes old, the bin would not be examined at
    // all.
    SetRecycleTime(kNow - 4000);
    ASSERT_TRUE(RotateOnce());
    EXPECT_FALSE(fs::exists(bin + "/ancient.txt"));
    EXPECT_FALSE(fs::exists(bin + "/olddir"));
    EXPECT_TRUE(fs::exists(bin + "/young.txt"));
    EXPECT_TRUE(fs::exists(bin + "/new.txt"));
    EXPECT_EQ(RegisteredRecycleTime(), kNow - 1799);  // the oldest remaining item
    uint32_t oldest = 0;
    ASSERT_EQ(db.getOldestRecyleTime(oldest), 0);
    EXPECT_EQ(oldest, kNow - 1799);
}

TEST_F(RecycleCleanerTest, YoungOrUnknownRecycleTimeLeavesBinAlone) {
    Recycled("/old.txt", 5000);
    // These cases leave the registry's recycle time unchanged even though old.txt is 5000 s old.
    // The decision to clean is therefore made from the registered time alone.
    const struct {
        const char* name;
        uint32_t recycle_time;
    } cases[] = {{"none known", 0}, {"1799 s old", kNow - 1799}, {"in the future", kNow + 50}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetRecycleTime(c.recycle_time);
        ASSERT_TRUE(RotateOnce());
        EXPECT_TRUE(fs::exists(bin + "/old.txt"));
        EXPECT_EQ(RegisteredRecycleTime(), c.recycle_time);
    }
}

TEST_F(RecycleCleanerTest, EmptiedBinResetsRecycleTime) {
    Recycled("/a", 1800);
    Recycled("/b", 3600, true);
    SetRecycleTime(kNow - 3600);
    ASSERT_TRUE(RotateOnce());
    EXPECT_FALSE(fs::exists(bin + "/a"));
    EXPECT_FALSE(fs::exists(bin + "/b"));
    // With no records left, the recycle time returns to 0, meaning unknown.
    EXPECT_EQ(RegisteredRecycleTime(), 0u);
}

TEST_F(RecycleCleanerTest, PausedSessionIsSkipped) {
    Recycled("/old.txt", 5000);
    Registry::Entry paused = entry;
    paused.pause = true;
    paused.recycle_time = kNow - 5000;
    Registry::getInstance().Set(paused);
    ASSERT_TRUE(RotateOnce());
    EXPECT_TRUE(fs::exists(bin + "/old.txt"));
}

TEST_F(RecycleCleanerTest, UndeletableItemIsLoggedAndItsRecordDropped) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "permissions do not stop root";
    }
    Recycled("/stuck", 4000, true);
    Recycled("/free.txt", 4000);
    // A directory whose content cannot be removed.
    fs::permissions(bin + "/stuck/inner", fs::perms::owner_write, fs::perm_options::remove);
    SetRecycleTime(kNow - 4000);
    ASSERT_TRUE(RotateOnce());
    EXPECT_TRUE(fs::exists(bin + "/stuck/inner/f"));
    EXPECT_FALSE(fs::exists(bin + "/free.txt"));
    EXPECT_EQ(RegisteredRecycleTime(), 0u);  // both records are gone
}

TEST_F(RecycleCleanerTest, UpdateContextWalksSessionsAndWraps) {
    Registry::Entry second = entry;
    second.sess_id = 62;
    Registry::getInstance().Set(second);
    // Two registered sessions are visited in order and then wrap back to the first. With none
    // registered, UpdateContext returns false and clears the context.
    const uint64_t expected[] = {61, 62, 61};
    for (uint64_t id : expected) {
        ASSERT_TRUE(cleaner.UpdateContext());
        EXPECT_EQ(cleaner.GetContext().entry.sess_id, id);
    }
    Registry::getInstance().Remove(61);
    Registry::getInstance().Remove(62);
    EXPECT_FALSE(cleaner.UpdateContext());
    EXPECT_EQ(cleaner.GetContext().entry.sess_id, 0u);
    EXPECT_TRUE(cleaner.GetRecycleBinDir() == ustring("/.ObranvelWorkingDirectory/#KestRecycle"));
}

TEST_F(RecycleCleanerTest, RunningTaskCleansAndStops) {
    Recycled("/old.txt", 4000);
    SetRecycleTime(kNow - 4000);
    ASSERT_EQ(cleaner.Run(), 0);
    // The task runs on its own thread, so the deletion is polled for every 20 ms, up to 20 s.
    EXPECT_TRUE(WaitUntil([&] { return !fs::exists(bin + "/old.txt"); }, std::chrono::seconds(20),
                          std::chrono::milliseconds(20)));
    cleaner.Pause();
    cleaner.Resume();
    EXPECT_EQ(cleaner.Stop(), 0);
    EXPECT_EQ(cleaner.Join(), 0);
    EXPECT_EQ(cleaner.GetState(), Task::STOP);
}

}  // namespace
