/*
 * Tests Registry, a table of session entries keyed by sess_id. Find and FindNext return 1 on a hit
 * and 0 on a miss, copying the entry out only on a hit. Set inserts or wholly replaces an entry,
 * and Remove, Clear(id) and Clear() drop entries. The ownership tests give an entry a real
 * FileEventDB and shared lists. They check that Clear closes the database, that Remove leaves it
 * open, and that a copy taken earlier keeps the objects alive until its own clear.
 */
#include "core/registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "filter/black_list.h"
#include "filter/white_list.h"
#include "store/file_event_db.h"
#include "support/temp_dir.h"

namespace {

// view_id is derived from the id (5 gives 50), so entries differ in more than their key.
Registry::Entry MakeEntry(uint64_t id, const char* local = "/tmp/x") {
    Registry::Entry e;
    e.sess_id = id;
    e.view_id = id * 10;
    e.local_path = local;
    return e;
}

// From a registered id, FindNext returns the next id in ascending order and wraps from the largest
// to the smallest. From any other value (0, 7, 100), it returns the smallest id, 5, not the next
// larger one.
TEST(RegistryTest, FindNextWalksInIdOrderAndWraps) {
    Registry reg;
    for (uint64_t id : {12u, 5u, 9u}) {
        reg.Set(MakeEntry(id));
    }
    const struct {
        uint64_t from;
        uint64_t expected;
    } cases[] = {{0, 5}, {5, 9}, {9, 12}, {12, 5}, {7, 5}, {100, 5}};
    for (const auto& c : cases) {
        Registry::Entry out;
        EXPECT_EQ(reg.FindNext(c.from, out), 1) << c.from;
        EXPECT_EQ(out.sess_id, c.expected) << "from " << c.from;
    }
}

TEST(RegistryTest, WalkVisitsEverySessionOnce) {
    Registry reg;
    for (uint64_t id : {3u, 1u, 2u}) {
        reg.Set(MakeEntry(id));
    }
    std::vector<uint64_t> seen;
    Registry::Entry e;
    ASSERT_EQ(reg.FindNext(0, e), 1);
    const uint64_t first = e.sess_id;
    // The guard caps the walk at 10 steps, so a FindNext that never wraps fails the test instead
    // of looping forever.
    for (int guard = 0; guard < 10; ++guard) {
        seen.push_back(e.sess_id);
        ASSERT_EQ(reg.FindNext(e.sess_id, e), 1);
        if (e.sess_id == first) {
            break;
        }
    }
    // The walk comes out in ascending order even though the entries were inserted as 3, 1, 2.
    EXPECT_EQ(seen, (std::vector<uint64_t>{1, 2, 3}));
}

TEST(RegistryTest, EmptyRegistry) {
    Registry reg;
    Registry::Entry out = MakeEntry(77);
    EXPECT_EQ(reg.FindNext(0, out), 0);
    EXPECT_EQ(reg.Find(77, out), 0);
    // out was preset to id 77, so an unchanged value proves that a miss writes nothing.
    EXPECT_EQ(out.sess_id, 77u);  // unchanged on a miss
    EXPECT_EQ(reg.Size(), 0u);
}

TEST(RegistryTest, SetReplacesEveryField) {
    Registry reg;
    reg.Set(MakeEntry(4, "/old"));
    Registry::Entry changed = MakeEntry(4, "/new");
    changed.pause = true;
    changed.view_id = 99;
    // Setting an id that already exists replaces the stored entry wholesale, and Size stays 1.
    reg.Set(changed);
    EXPECT_EQ(reg.Size(), 1u);
    Registry::Entry out;
    ASSERT_EQ(reg.Find(4, out), 1);
    EXPECT_EQ(out.local_path, ustring("/new"));
    EXPECT_TRUE(out.pause);
    EXPECT_EQ(out.view_id, 99u);
}

TEST(RegistryTest, EntriesAreCopies) {
    Registry reg;
    reg.Set(MakeEntry(1));
    Registry::Entry copy;
    ASSERT_EQ(reg.Find(1, copy), 1);
    // Changing the copy returned by Find must not reach the stored entry.
    copy.pause = true;
    Registry::Entry again;
    ASSERT_EQ(reg.Find(1, again), 1);
    EXPECT_FALSE(again.pause);
}

TEST(RegistryTest, RecycleTimeKeepsEarliestOrIsForced) {
    Registry reg;
    Registry::Entry e = MakeEntry(1);
    reg.Set(e);
    const struct {
        bool init;  // InitRecycleTime, else UpdateRecycleTime
        uint32_t time;
        uint32_t expected;
    } steps[] = {
        {true, 50, 50},     // 0 means none known: taken
        {true, 100, 50},    // later time: earliest kept
        {true, 20, 20},     // earlier time: taken
        {false, 100, 100},  // update: unconditional
        {false, 0, 0},
    };
    // Trace: stored 0 takes 50, 100 is later and is refused, 20 is earlier and is taken, then
    // UpdateRecycleTime forces 100 and then 0.
    for (const auto& s : steps) {
        if (s.init) {
            reg.InitRecycleTime(e, s.time);
        } else {
            reg.UpdateRecycleTime(e, s.time);
        }
        Registry::Entry out;
        ASSERT_EQ(reg.Find(1, out), 1);
        EXPECT_EQ(out.recycle_time, s.expected) << (s.init ? "init " : "update ") << s.time;
    }
    // An unregistered session is not created by either call.
    reg.InitRecycleTime(MakeEntry(2), 5);
    reg.UpdateRecycleTime(MakeEntry(2), 5);
    EXPECT_EQ(reg.Size(), 1u);
}

TEST(RegistryTest, RemoveAndClearDropEntries) {
    Registry reg;
    for (uint64_t id : {1u, 2u, 3u}) {
        reg.Set(MakeEntry(id));
    }
    reg.Remove(2);
    Registry::Entry out;
    EXPECT_EQ(reg.Find(2, out), 0);
    // Clear(id) drops the entry like Remove, but the ownership tests below show that it also
    // closes the session's database.
    reg.Clear(1);
    EXPECT_EQ(reg.Find(1, out), 0);
    reg.Clear(42);  // unknown: nothing happens
    EXPECT_EQ(reg.Size(), 1u);
    // Clear() with no argument empties the whole registry.
    reg.Clear();
    EXPECT_EQ(reg.Size(), 0u);
}

TEST(RegistryTest, EntryClearResetsFields) {
    Registry::Entry e = MakeEntry(9);
    e.pause = true;
    e.recycle_time = 5;
    e.clear();
    EXPECT_EQ(e.sess_id, 0u);
    EXPECT_TRUE(e.local_path.empty());
    EXPECT_FALSE(e.pause);
    EXPECT_EQ(e.recycle_time, 0u);
    // clear also drops the entry's share of the event database.
    EXPECT_EQ(e.event_db, nullptr);
}

// A registered session owning a real event database (WAL mode keeps a "-wal" file while the
// database is open, which shows whether Clear closed it).
class RegistryOwnershipTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.ok());
        dir = tmp_.path();
        db_path = dir + "/event-db.sqlite";
    }

    // The sync id 7 gives a value that the tests can read back to show the database is still open.
    Registry::Entry OwningEntry(uint64_t id) {
        Registry::Entry e = MakeEntry(id);
        e.event_db = std::make_shared<FileEventDB>();
        EXPECT_EQ(e.event_db->initialize(ustring(db_path)), 0);
        EXPECT_EQ(e.event_db->setSyncId(7), 0);
        e.black_list = std::make_shared<BlackList2>();
        e.white_list = std::make_shared<WhiteListCpp>();
        return e;
    }
    bool WalExists() const { return std::filesystem::exists(db_path + "-wal"); }

    TempDir tmp_;
    std::string dir;
    std::string db_path;
};

// The entry passed to Set is a temporary, so after Set the database is reached only through the
// registry; the -wal file disappearing shows that Clear closed it.
TEST_F(RegistryOwnershipTest, ClearClosesAndReleasesTheSessionObjects) {
    Registry reg;
    reg.Set(OwningEntry(3));
    ASSERT_TRUE(WalExists());
    reg.Clear(3);
    EXPECT_FALSE(WalExists());  // the last connection closed
    Registry::Entry out;
    EXPECT_EQ(reg.Find(3, out), 0);
}

// Remove only forgets the entry: the caller's copy still reads sync id 7, so the test must destroy
// the database itself.
TEST_F(RegistryOwnershipTest, RemoveLeavesObjectsToTheCaller) {
    Registry reg;
    Registry::Entry e = OwningEntry(3);
    reg.Set(e);
    reg.Remove(3);
    uint64_t sync_id = 0;
    ASSERT_EQ(e.event_db->getSyncId(sync_id), 0);  // still open and usable
    EXPECT_EQ(sync_id, 7u);
    EXPECT_TRUE(WalExists());
    e.event_db->destroy();
}

// A task that copied the entry before the session was cleared still holds live objects: the
// database answers with an error (closed), the lists still answer.
TEST_F(RegistryOwnershipTest, CopyOutlivesClear) {
    Registry reg;
    reg.Set(OwningEntry(3));
    Registry::Entry held;
    ASSERT_EQ(reg.Find(3, held), 1);
    // A weak_ptr watches the database's lifetime without keeping it alive.
    std::weak_ptr<FileEventDB> watch = held.event_db;
    reg.Clear(3);
    // Clear closed the database but could not free it while held still shares it.
    ASSERT_FALSE(watch.expired());
    uint64_t sync_id = 0;
    EXPECT_LT(held.event_db->getSyncId(sync_id), 0);
    EXPECT_EQ(held.white_list->Test(ustring("a.txt")), -1);  // empty list allows nothing
    // held holds the last shared_ptr, so clearing it frees the database.
    held.clear();
    EXPECT_TRUE(watch.expired());  // freed with the last copy
}

}  // namespace
