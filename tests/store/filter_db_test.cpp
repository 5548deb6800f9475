// FilterDB on a real SQLite file: rules, size rules, resume conditions, filtered local events,
// configuration items.
#include "store/filter_db.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/progress_cache.h"
#include "support/temp_dir.h"

namespace {

// Each test opens a FilterDB on a fresh file in its own temporary directory.
class FilterDBTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(db_.initialize(ustring(dir_.File("filter.db"))), 0); }

    // Lists the rule texts in the order of the set.
    std::vector<std::string> Descs(const std::set<FilterInfo>& s) {
        std::vector<std::string> out;
        for (const FilterInfo& i : s)
            out.push_back(i.filter_desc.c_str_utf8());
        return out;
    }

    TempDir dir_;
    FilterDB db_;
};

TEST_F(FilterDBTest, RulesAreKeptOncePerSessionTypeAndText) {
    // setFilter takes session, sync id, rule type and rule text;
    // ConvertFilterDBToSelectiveSyncInfo later selects by the session.
    ASSERT_EQ(db_.setFilter(1, 10, FILTER_SELECTIVE_EXT, "tmp"), 0);
    ASSERT_EQ(db_.setFilter(1, 11, FILTER_SELECTIVE_EXT, "tmp"), 0);  // duplicate: ignored
    // The same text under another type is a separate rule.
    ASSERT_EQ(db_.setFilter(1, 12, FILTER_SELECTIVE_NAME, "tmp"), 0);
    // The quote in the text is stored and read back as is.
    ASSERT_EQ(db_.setFilter(1, 13, FILTER_SELECTIVE_PREFIX, "/it's"), 0);
    // A rule of session 2, which must not show up in session 1's result.
    ASSERT_EQ(db_.setFilter(2, 14, FILTER_SELECTIVE_EXT, "iso"), 0);
    // The size limit comes back as decimal text in black_size, with its sync id.
    ASSERT_EQ(db_.setSizeFilter(1, 15, 1048576), 0);

    SelectiveSyncInfo info;
    ASSERT_EQ(db_.ConvertFilterDBToSelectiveSyncInfo(1, info), 0);
    EXPECT_EQ(Descs(info.black_ext), std::vector<std::string>{"tmp"});
    EXPECT_EQ(info.black_ext.begin()->sync_id, 10u);  // the first recording stays
    EXPECT_EQ(Descs(info.black_name), std::vector<std::string>{"tmp"});
    EXPECT_EQ(Descs(info.black_prefix), std::vector<std::string>{"/it's"});
    EXPECT_EQ(info.black_size.filter_desc, "1048576");
    EXPECT_EQ(info.black_size.sync_id, 15u);

    // Removal names session, type and text.
    ASSERT_EQ(db_.rmFilter(1, FILTER_SELECTIVE_PREFIX, "/it's"), 0);
    SelectiveSyncInfo after;
    ASSERT_EQ(db_.ConvertFilterDBToSelectiveSyncInfo(1, after), 0);
    EXPECT_TRUE(after.black_prefix.empty());

    SelectiveSyncInfo none;
    // An unknown session is not an error: it gives 0 and an empty result with sync id 0.
    ASSERT_EQ(db_.ConvertFilterDBToSelectiveSyncInfo(99, none), 0);
    EXPECT_TRUE(none.black_ext.empty() && none.black_name.empty() && none.black_prefix.empty());
    EXPECT_TRUE(none.black_size.filter_desc.empty());
    EXPECT_EQ(none.black_size.sync_id, 0u);
}

TEST_F(FilterDBTest, SizeRules) {
    FilterInfo info;
    // A missing size rule is not an error either: 0 with an empty text.
    ASSERT_EQ(db_.getSizeFilter(3, info), 0);
    EXPECT_TRUE(info.filter_desc.empty());
    ASSERT_EQ(db_.setSizeFilter(3, 5, 100), 0);
    // updateSizeFilter finds the rule by its old value and keeps its sync id.
    ASSERT_EQ(db_.updateSizeFilter(3, 100, 200), 0);
    ASSERT_EQ(db_.getSizeFilter(3, info), 0);
    EXPECT_EQ(info.filter_desc, "200");
    EXPECT_EQ(info.sync_id, 5u);
    // Removal also names the current value.
    ASSERT_EQ(db_.rmSizeFilter(3, 200), 0);
    ASSERT_EQ(db_.getSizeFilter(3, info), 0);
    EXPECT_TRUE(info.filter_desc.empty());
}

TEST_F(FilterDBTest, ResumeConditions) {
    ResumeCondition c;
    uint64_t id = 0;
    // 0 means no condition is stored.
    EXPECT_EQ(db_.getResumeCondition(id, c), 0);

    uint64_t a = 0, b = 0, other = 0;
    // The braces give session, sync id, rule type and text; each call hands back the new row id,
    // and ids grow with insertion across sessions.
    ASSERT_EQ(db_.setResumeCondition({4, 100, FILTER_SELECTIVE_EXT, "tmp"}, a), 0);
    ASSERT_EQ(db_.setResumeCondition({5, 1, FILTER_SELECTIVE_NAME, "x"}, other), 0);
    ASSERT_EQ(db_.setResumeCondition({4, 200, FILTER_SELECTIVE_SIZE, "from=1,to=2"}, b), 0);
    EXPECT_LT(a, other);
    EXPECT_LT(other, b);

    // Returns 1 with the condition of the smallest row id, from any session.
    ASSERT_EQ(db_.getResumeCondition(id, c), 1);
    EXPECT_EQ(id, a);
    EXPECT_EQ(c.sess_id, 4u);
    EXPECT_EQ(c.filter_desc, "tmp");

    ASSERT_EQ(db_.updateResumeSyncId(b, 250), 0);
    std::vector<std::pair<uint64_t, ResumeCondition>> list;
    // Only session 4's rows, in row id order, with the updated sync id.
    ASSERT_EQ(db_.getResumeConditionsBySession(4, list), 0);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].first, a);
    EXPECT_EQ(list[1].first, b);
    EXPECT_EQ(list[1].second.sync_id, 250u);
    EXPECT_EQ(list[1].second.filter_type, FILTER_SELECTIVE_SIZE);

    ASSERT_EQ(db_.rmResumeCondition(a), 0);
    // With a removed, the oldest row left belongs to session 5.
    ASSERT_EQ(db_.getResumeCondition(id, c), 1);
    EXPECT_EQ(id, other);
}

// Fills each field with a distinct value so the round trip below can check each column.
FilterLocalEvent Event(uint64_t sess, const char* path, int type) {
    FilterLocalEvent e;
    e.sess_id = sess;
    e.path = path;
    e.file_type = type;
    e.is_exist = 1;
    e.sync_id = 8;
    e.file_size = 4096;
    e.file_mod_time = 1700000000;
    e.file_checksum = "sum";
    e.base_name = "name";
    e.mac_hash = "mh";
    e.inode = 77;
    e.filtered_type = FILTER_SELECTIVE_PREFIX;
    return e;
}

TEST_F(FilterDBTest, FilteredLocalEvents) {
    ASSERT_EQ(db_.setLocalFilteredEvent(Event(1, "/dir", 1)), 0);
    ASSERT_EQ(db_.setLocalFilteredEvent(Event(1, "/dir/a", 0)), 0);
    ASSERT_EQ(db_.setLocalFilteredEvent(Event(1, "/dir/sub/b", 0)), 0);
    ASSERT_EQ(db_.setLocalFilteredEvent(Event(1, "/dir2/c", 0)), 0);
    ASSERT_EQ(db_.setLocalFilteredEvent(Event(2, "/dir/a", 0)), 0);
    FilterLocalEvent replaced = Event(1, "/dir2/c", 0);
    replaced.is_exist = 0;
    ASSERT_EQ(db_.setLocalFilteredEvent(replaced), 0);  // one row per (session, path)

    FilterLocalEvent got;
    ASSERT_EQ(db_.getLocalFilteredEventByPath(1, "/dir2/c", got), 1);
    // The later write won: is_exist is 0 while the other fields keep the values Event sets.
    EXPECT_EQ(got.is_exist, 0);
    EXPECT_EQ(got.file_size, 4096u);
    EXPECT_EQ(got.file_mod_time, 1700000000u);
    EXPECT_EQ(got.inode, 77u);
    EXPECT_EQ(got.mac_hash, "mh");
    EXPECT_EQ(got.filtered_type, FILTER_SELECTIVE_PREFIX);
    // An absent path gives 0.
    EXPECT_EQ(db_.getLocalFilteredEventByPath(1, "/none", got), 0);

    // Removes "/dir" and everything below it, "/dir/a" and "/dir/sub/b", but not "/dir2/c", which
    // merely shares the prefix.
    ASSERT_EQ(db_.rmLocalFilteredEventByPath(1, "/dir"), 0);
    std::set<FilterLocalEvent> left;
    ASSERT_EQ(db_.dumpLocalFilteredEvent(1, left), 0);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.begin()->path, "/dir2/c");
    EXPECT_EQ(db_.getLocalFilteredEventByPath(2, "/dir/a", got), 1);  // other session kept

    // Clears every row of session 1 only.
    ASSERT_EQ(db_.cleanLocalFilteredEventBySession(1), 0);
    left.clear();
    ASSERT_EQ(db_.dumpLocalFilteredEvent(1, left), 0);
    EXPECT_TRUE(left.empty());
}

TEST_F(FilterDBTest, SubtreeRemovalTakesNamesLiterally) {
    // "[" and "*" must be taken as plain characters: as a glob class "/x[1]" would match "/x1/b",
    // and "/x*" would match "/xy/d".
    for (const char* p : {"/x[1]", "/x[1]/a", "/x1/b", "/x*/c", "/xy/d"})
        ASSERT_EQ(db_.setLocalFilteredEvent(Event(1, p, 0)), 0);
    ASSERT_EQ(db_.rmLocalFilteredEventByPath(1, "/x[1]"), 0);
    ASSERT_EQ(db_.rmLocalFilteredEventByPath(1, "/x*"), 0);
    std::set<FilterLocalEvent> left;
    ASSERT_EQ(db_.dumpLocalFilteredEvent(1, left), 0);
    std::vector<std::string> paths;
    for (const auto& e : left)
        paths.push_back(e.path.c_str_utf8());
    EXPECT_EQ(paths, (std::vector<std::string>{"/x1/b", "/xy/d"}));
}

TEST_F(FilterDBTest, RemovalFindsEventsStoredBeforeOrAfterItsFirstUse) {
    // The removal skips sessions known to have no suppressed event: what is known must cover
    // rows stored by an earlier opening of the file and rows stored after the first removal.
    ASSERT_EQ(db_.setLocalFilteredEvent(Event(1, "/old", 0)), 0);
    ASSERT_EQ(db_.setLocalFilteredEvent(Event(2, "/kept", 0)), 0);
    db_.destroy();
    FilterDB again;
    ASSERT_EQ(again.initialize(ustring(dir_.File("filter.db"))), 0);
    // Session 3 has no rows at this point, yet the row added for it two lines below must still be
    // removed.
    ASSERT_EQ(again.rmLocalFilteredEventByPath(3, "/old"), 0);  // a session without any
    // A row stored by the earlier opening.
    ASSERT_EQ(again.rmLocalFilteredEventByPath(1, "/old"), 0);
    ASSERT_EQ(again.setLocalFilteredEvent(Event(3, "/new", 0)), 0);
    ASSERT_EQ(again.rmLocalFilteredEventByPath(3, "/new"), 0);
    FilterLocalEvent got;
    EXPECT_EQ(again.getLocalFilteredEventByPath(1, "/old", got), 0);
    EXPECT_EQ(again.getLocalFilteredEventByPath(3, "/new", got), 0);
    // Session 2 was never named in a removal, so its row stays.
    EXPECT_EQ(again.getLocalFilteredEventByPath(2, "/kept", got), 1);
    again.destroy();
    // Closed: the removal fails rather than passing for done.
    EXPECT_EQ(again.rmLocalFilteredEventByPath(2, "/kept"), -1);
}

TEST_F(FilterDBTest, ConfigAndOverflowFlag) {
    int stat = -5;
    // The status arrives in stat; the starting -5 shows it is overwritten.
    ASSERT_EQ(db_.checkEventOverflow(stat), 0);
    EXPECT_EQ(stat, E_OVERFLOW);  // never recorded
    // The overflow flag lives as the config item "event_overflow" with "0" or "1".
    ASSERT_EQ(db_.setConfigItem("event_overflow", "0"), 0);
    ASSERT_EQ(db_.checkEventOverflow(stat), 0);
    EXPECT_EQ(stat, E_NOT_OVERFLOW);
    ASSERT_EQ(db_.setConfigItem("event_overflow", "1"), 0);  // replaced, not ignored
    ASSERT_EQ(db_.checkEventOverflow(stat), 0);
    EXPECT_EQ(stat, E_OVERFLOW);
}

TEST_F(FilterDBTest, ReopenKeepsRowsAndClosedFails) {
    ASSERT_EQ(db_.setFilter(1, 1, FILTER_SELECTIVE_EXT, "a"), 0);
    // A second initialize while open returns 0 and stays on filter.db, as the reopen below shows.
    EXPECT_EQ(db_.initialize(ustring(dir_.File("other.db"))), 0);  // already open: no-op
    db_.destroy();
    // Closed, writes and reads return -1.
    EXPECT_EQ(db_.setFilter(1, 1, FILTER_SELECTIVE_EXT, "b"), -1);
    SelectiveSyncInfo info;
    EXPECT_EQ(db_.ConvertFilterDBToSelectiveSyncInfo(1, info), -1);
    ASSERT_EQ(db_.initialize(ustring(dir_.File("filter.db"))), 0);
    ASSERT_EQ(db_.ConvertFilterDBToSelectiveSyncInfo(1, info), 0);
    // Only "a" is present: "b" was refused while closed.
    EXPECT_EQ(info.black_ext.size(), 1u);
    FilterDB bad;
    EXPECT_EQ(bad.initialize(ustring(dir_.File("no/such/dir.db"))), -1);
}

TEST(ProgressCacheTest, FirstInFirstOut) {
    // A local instance; the shared one from getInstance is checked only at the end.
    ProgressCache cache;
    ProgressCache::Entry e;
    // An empty cache gives 0.
    EXPECT_EQ(cache.getProgressEntry(e), 0);
    EXPECT_FALSE(cache.isInProgrssCache(1));
    // Each entry is a row id with a condition of session, sync id, type and text.
    cache.addProgressEntry(10, {1, 100, FILTER_SELECTIVE_EXT, "tmp"});
    cache.addProgressEntry(11, {2, 200, FILTER_SELECTIVE_NAME, "n"});
    cache.addProgressEntry(12, {1, 300, FILTER_SELECTIVE_SIZE, "from=1,to=2"});
    for (int i = 0; i < 2; ++i) {
        // Reading the front does not remove it.
        ASSERT_EQ(cache.getProgressEntry(e), 1);
        EXPECT_EQ(e.row_id, 10u);  // the first stays first until removed
    }
    cache.updateProgressSyncId(10, 150);
    cache.updateProgressSyncId(99, 1);  // absent: nothing
    const std::vector<ProgressCache::Entry> all = cache.getProgressEntries();
    ASSERT_EQ(all.size(), 3u);  // in order, as a copy
    EXPECT_EQ(all[0].condition.sync_id, 150u);
    EXPECT_EQ(all[1].row_id, 11u);
    EXPECT_EQ(all[2].row_id, 12u);
    ASSERT_EQ(cache.getProgressEntry(e), 1);
    EXPECT_EQ(e.condition.sync_id, 150u);
    // Removal by row id works anywhere in the queue; after both removals, row 12 is in front.
    cache.rmProgressEntry(11);
    cache.rmProgressEntry(10);
    ASSERT_EQ(cache.getProgressEntry(e), 1);
    EXPECT_EQ(e.row_id, 12u);
    // isInProgrssCache looks up a session id: only row 12, of session 1, remains.
    EXPECT_TRUE(cache.isInProgrssCache(1));
    EXPECT_FALSE(cache.isInProgrssCache(2));
    cache.rmProgressEntry(12);
    EXPECT_EQ(cache.getProgressEntry(e), 0);
    // getInstance returns one shared object.
    EXPECT_EQ(&ProgressCache::getInstance(), &ProgressCache::getInstance());
}

}  // namespace
