// The selective-sync comparison against a real filter database and the progress cache.
#include "filter/selective_sync.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/file_ops.h"
#include "store/progress_cache.h"
#include "support/temp_dir.h"

namespace {

// The session id used for every database row in this file.
constexpr uint64_t kSess = 7;

// Gives every rule the same sync_id. The set's equivalence ignores sync_id, as the finds below
// show, so repeated descriptions would collapse into one.
std::set<FilterInfo> Rules(std::initializer_list<const char*> descs, uint64_t sync_id) {
    std::set<FilterInfo> out;
    for (const char* d : descs)
        out.insert(FilterInfo{sync_id, d});
    return out;
}

// Pops and removes progress entries until getProgressEntry stops returning 1. The 1000 cap ends
// the loop even if an entry keeps reappearing.
std::vector<ProgressCache::Entry> DrainProgressCache() {
    std::vector<ProgressCache::Entry> out;
    // The cache is a process-wide singleton, so SetUp and TearDown both drain it to keep tests
    // independent.
    ProgressCache& pc = ProgressCache::getInstance();
    ProgressCache::Entry e;
    for (int i = 0; i < 1000 && pc.getProgressEntry(e) == 1; ++i) {
        out.push_back(e);
        pc.rmProgressEntry(e.row_id);
    }
    return out;
}

class SelectiveSyncTest : public ::testing::Test {
  protected:
    // Each test gets a fresh database file in its own temp dir. XDG_DATA_HOME points into that
    // dir, so folders moved to the trash land under dir_/xdg, as the Videos test checks.
    void SetUp() override {
        ASSERT_EQ(FilterDB::getInstance().initialize(ustring(dir_.File("filter.db"))), 0);
        DrainProgressCache();
        local_ = dir_.File("local");
        ASSERT_EQ(mkdir(local_.c_str(), 0700), 0);
        setenv("XDG_DATA_HOME", dir_.File("xdg").c_str(), 1);
    }
    void TearDown() override {
        DrainProgressCache();
        FilterDB::getInstance().destroy();
        unsetenv("XDG_DATA_HOME");
    }

    // Reads back the session's recorded rules as CompareFilterList and CompareSizeFilter left
    // them.
    SelectiveSyncInfo Recorded() {
        SelectiveSyncInfo info;
        EXPECT_EQ(FilterDB::getInstance().ConvertFilterDBToSelectiveSyncInfo(kSess, info), 0);
        return info;
    }

    // Returns (row id, condition) pairs. The row id is what the progress cache entry carries.
    std::vector<std::pair<uint64_t, ResumeCondition>> Conditions() {
        std::vector<std::pair<uint64_t, ResumeCondition>> out;
        EXPECT_EQ(FilterDB::getInstance().getResumeConditionsBySession(kSess, out), 0);
        return out;
    }

    TempDir dir_;
    std::string local_;
};

TEST_F(SelectiveSyncTest, ExtensionRulesAddedDroppedAndKept) {
    FilterDB& db = FilterDB::getInstance();
    ASSERT_EQ(db.setFilter(kSess, 10, FILTER_SELECTIVE_EXT, "tmp"), 0);
    ASSERT_EQ(db.setFilter(kSess, 11, FILTER_SELECTIVE_EXT, "bak"), 0);
    SelectiveSyncInfo before = Recorded();
    ASSERT_EQ(before.black_ext.size(), 2u);

    // Recorded {tmp, bak} against current {bak, iso}: tmp is dropped, iso is added with sync id
    // 20, and bak stays unchanged.
    ASSERT_EQ(CompareFilterList(kSess, FILTER_SELECTIVE_EXT, before.black_ext,
                                Rules({"bak", "iso"}, 20), ustring(local_)),
              0);

    SelectiveSyncInfo after = Recorded();
    std::vector<std::string> descs;
    for (const FilterInfo& i : after.black_ext)
        descs.push_back(i.filter_desc.c_str_utf8());
    EXPECT_EQ(descs, (std::vector<std::string>{"bak", "iso"}));
    EXPECT_EQ(after.black_ext.find(FilterInfo{0, "bak"})->sync_id, 11u);  // kept as recorded
    EXPECT_EQ(after.black_ext.find(FilterInfo{0, "iso"})->sync_id, 20u);

    // Only the dropped rule gets a resume condition. Its row also appears in the progress cache,
    // so the test drains it and compares row ids.
    auto conds = Conditions();
    ASSERT_EQ(conds.size(), 1u);
    EXPECT_EQ(conds[0].second.filter_desc, "tmp");
    EXPECT_EQ(conds[0].second.sync_id, 10u);  // resume from when the rule was recorded
    EXPECT_EQ(conds[0].second.filter_type, FILTER_SELECTIVE_EXT);
    EXPECT_TRUE(ProgressCache::getInstance().isInProgrssCache(kSess));
    auto cached = DrainProgressCache();
    ASSERT_EQ(cached.size(), 1u);
    EXPECT_EQ(cached[0].row_id, conds[0].first);
}

TEST_F(SelectiveSyncTest, NewPathPrefixRemovesTheLocalFolder) {
    std::string videos = local_ + "/Videos";
    ASSERT_EQ(mkdir(videos.c_str(), 0700), 0);
    dir_.Write("local/Videos/clip.mp4", "data");
    dir_.Write("local/keep.txt", "keep");

    // A prefix absent from the recorded list removes the matching folder under the local root and
    // leaves sibling files alone.
    ASSERT_EQ(CompareFilterList(kSess, FILTER_SELECTIVE_PREFIX, {}, Rules({"/Videos"}, 30),
                                ustring(local_)),
              0);
    EXPECT_FALSE(IsFileExist(ustring(videos), false));
    EXPECT_TRUE(IsFileExist(ustring(local_ + "/keep.txt"), false));
    // Moved to the user's trash, not destroyed: it may hold edits not uploaded yet.
    EXPECT_EQ(ReadAll(dir_.File("xdg/Trash/files/Videos/clip.mp4")), "data");
    SelectiveSyncInfo after = Recorded();
    ASSERT_EQ(after.black_prefix.size(), 1u);
    EXPECT_EQ(after.black_prefix.begin()->sync_id, 0u);  // path rules are recorded with 0
    EXPECT_TRUE(Conditions().empty());
}

TEST_F(SelectiveSyncTest, UnsafePathPrefixesRemoveNothing) {
    std::string outside = dir_.File("outside");
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    dir_.Write("outside/precious", "x");
    ASSERT_EQ(symlink(outside.c_str(), (local_ + "/link").c_str()), 0);
    dir_.Write("local/file", "x");

    // Rules covering: a parent-directory escape, the root as "/" and as "//", a path through a
    // symlink to outside, and a "." component. None of them removes anything.
    ASSERT_EQ(CompareFilterList(kSess, FILTER_SELECTIVE_PREFIX, {},
                                Rules({"/../outside", "/", "//", "/link/precious", "/./file"}, 1),
                                ustring(local_)),
              0);
    EXPECT_TRUE(IsFileExist(ustring(outside + "/precious"), false));
    EXPECT_TRUE(IsFileExist(ustring(local_ + "/file"), false));
    EXPECT_TRUE(IsFileExist(ustring(local_), false));
    EXPECT_EQ(Recorded().black_prefix.size(), 5u);  // the rules themselves are still recorded
}

TEST_F(SelectiveSyncTest, DroppedPathPrefixLeavesAResumeCondition) {
    // Recorded at sync id 0, the way path rules are stored.
    ASSERT_EQ(FilterDB::getInstance().setFilter(kSess, 0, FILTER_SELECTIVE_PREFIX, "/Music"), 0);
    // An empty current list drops "/Music": its row is deleted and one prefix resume condition
    // takes its place.
    ASSERT_EQ(CompareFilterList(kSess, FILTER_SELECTIVE_PREFIX, Recorded().black_prefix, {},
                                ustring(local_)),
              0);
    EXPECT_TRUE(Recorded().black_prefix.empty());
    auto conds = Conditions();
    ASSERT_EQ(conds.size(), 1u);
    EXPECT_EQ(conds[0].second.filter_type, FILTER_SELECTIVE_PREFIX);
    EXPECT_EQ(conds[0].second.filter_desc, "/Music");
}

// With the database closed, adding a rule cannot be stored, and the comparison returns -1.
TEST_F(SelectiveSyncTest, AddingFailsWhenTheDatabaseIsClosed) {
    FilterDB::getInstance().destroy();
    EXPECT_EQ(CompareFilterList(kSess, FILTER_SELECTIVE_NAME, {}, Rules({"a"}, 1), ustring(local_)),
              -1);
}

struct SizeCase {
    const char* name;
    const char* recorded;  // null: no recorded rule
    const char* current;
    const char* stored_after;  // null: no row
    const char* resume;        // null: no condition
};

void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.name;
}

// Reuses the database fixture and adds one SizeCase per instance.
class SizeFilterTest : public SelectiveSyncTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(SizeFilterTest, ComparesLimits) {
    const SizeCase& c = GetParam();
    FilterDB& db = FilterDB::getInstance();
    FilterInfo recorded;
    if (c.recorded) {
        // The recorded limit is stored at sync id 40, and the current one arrives with 50.
        // Conditions must carry 40.
        ASSERT_EQ(db.setSizeFilter(kSess, 40, strtoull(c.recorded, nullptr, 10)), 0);
        ASSERT_EQ(db.getSizeFilter(kSess, recorded), 0);
    }
    // When recorded is null, a default FilterInfo stands for "no recorded limit".
    ASSERT_EQ(CompareSizeFilter(kSess, recorded, FilterInfo{50, c.current}), 0);

    FilterInfo after;
    ASSERT_EQ(db.getSizeFilter(kSess, after), 0);
    if (c.stored_after) {
        EXPECT_EQ(after.filter_desc, c.stored_after);
    } else {
        EXPECT_TRUE(after.filter_desc.empty());
    }
    auto conds = Conditions();
    auto cached = DrainProgressCache();
    if (c.resume) {
        ASSERT_EQ(conds.size(), 1u);
        EXPECT_EQ(conds[0].second.filter_desc, c.resume);
        EXPECT_EQ(conds[0].second.filter_type, FILTER_SELECTIVE_SIZE);
        EXPECT_EQ(conds[0].second.sync_id, 40u);
        ASSERT_EQ(cached.size(), 1u);
        EXPECT_EQ(cached[0].condition.filter_desc, c.resume);
    } else {
        EXPECT_TRUE(conds.empty());
        EXPECT_TRUE(cached.empty());
    }
}

// Traced: a lower or first limit needs nothing fetched. A higher limit asks for sizes from the old
// limit to the new one, and removal (current "0") asks from the old limit to the fixed upper value
// in the expected text. Unchanged limits and a 0 with nothing recorded change nothing.
INSTANTIATE_TEST_SUITE_P(
    Limits, SizeFilterTest,
    ::testing::Values(SizeCase{"Lowered", "104857600", "52428800", "52428800", nullptr},
                      SizeCase{"Raised", "52428800", "104857600", "104857600",
                               "from=52428800,to=104857600"},
                      SizeCase{"Removed", "52428800", "0", "0", "from=52428800,to=10737418240"},
                      SizeCase{"Unchanged", "52428800", "52428800", "52428800", nullptr},
                      SizeCase{"FirstLimit", nullptr, "1000", "1000", nullptr},
                      SizeCase{"NoLimitEither", nullptr, "0", nullptr, nullptr},
                      SizeCase{"LimitAfterRemoval", "0", "1000", "1000", nullptr}),
    [](const ::testing::TestParamInfo<SizeCase>& i) { return std::string(i.param.name); });

// A fresh session has sync id 0, so its first size rule is recorded with sync id 0; once that
// rule is removed its row reads (0, "0"). Later reloads must keep working on that one row.
TEST_F(SelectiveSyncTest, SizeRuleFirstRecordedAtSyncIdZero) {
    struct Step {
        const char* current;
        uint64_t sync_id;
        const char* recorded_after;
        size_t conditions_after;
    } steps[] = {
        {"1000", 0, "1000", 0},  // the first limit
        {"0", 0, "0", 1},        // removed: from=1000,to=10737418240
        {"500", 0, "500", 1},    // a limit again: stricter than none, nothing to fetch
        {"0", 3, "0", 2},        // removed again: from=500,to=10737418240
        {"0", 4, "0", 2},        // unchanged: no further condition
    };
    for (const Step& s : steps) {
        // Each step compares against what the previous step left in the database, not against a
        // fresh state.
        SelectiveSyncInfo recorded = Recorded();
        ASSERT_EQ(CompareSizeFilter(kSess, recorded.black_size, FilterInfo{s.sync_id, s.current}),
                  0)
            << s.current;
        EXPECT_EQ(Recorded().black_size.filter_desc, s.recorded_after) << s.current;
        EXPECT_EQ(Conditions().size(), s.conditions_after) << s.current;
    }
    auto conds = Conditions();
    ASSERT_EQ(conds.size(), 2u);
    EXPECT_EQ(conds[0].second.filter_desc, "from=1000,to=10737418240");
    EXPECT_EQ(conds[1].second.filter_desc, "from=500,to=10737418240");
}

TEST(SizeRangeTest, EncodeAndDecode) {
    ustring text;
    // The first number is written as "to" and the second as "from".
    EncodeResumeSizeFilterDesc(10, 5, text);
    EXPECT_EQ(text, "from=5,to=10");
    // This encodes from=UINT64_MAX,to=0. Decode fills its second argument from "to" and its third
    // from "from", so lo gets 0 and hi gets UINT64_MAX.
    EncodeResumeSizeFilterDesc(0, UINT64_MAX, text);
    uint64_t lo = 1, hi = 1;
    ASSERT_EQ(DecodeResumeSizeFilterDesc(text, lo, hi), 0);
    EXPECT_EQ(lo, 0u);
    EXPECT_EQ(hi, UINT64_MAX);

    // Missing fields, empty or signed numbers, trailing text, swapped order, a wrong separator and
    // a value beyond 64 bits all return -1, and the outputs keep their old values.
    for (const char* bad :
         {"", "from=5", "from=5,to=", "from=,to=6", "from=-1,to=6", "from=5,to=6x", "to=6,from=5",
          "from=5;to=6", "from=99999999999999999999,to=1"}) {
        uint64_t a = 7, b = 7;
        EXPECT_EQ(DecodeResumeSizeFilterDesc(bad, a, b), -1) << bad;
        EXPECT_EQ(a, 7u);
    }
}

TEST(ConvertFilterFileTest, TakesTheSelectiveKeys) {
    Filter f;
    ASSERT_EQ(filter_init(&f), 0);
    std::string text =
        "[Common]\nblack_path_prefix_selective_sync = \"/A\", \"/B\"\nblack_prefix = \"x\"\n"
        "[File]\nblack_name_selective_sync = \"n\"\nblack_ext_selective_sync = \"e\"\n"
        "black_ext = \"fixed\"\nmax_size_selective_sync = 2048\n";
    // Parsed without the guard, and with a null status.
    ASSERT_EQ(parse_buffer(text.data(), text.size(), &filter_schema, &f, nullptr), PARSE_DONE);
    SelectiveSyncInfo info;
    // Only the *_selective_sync keys are taken; black_prefix and black_ext are ignored. Every
    // rule, the size limit included, gets the passed sync id 99.
    ASSERT_EQ(ConvertFilterFileToSelectiveSyncInfo(kSess, 99, f, info), 0);
    EXPECT_EQ(info.black_prefix.size(), 2u);
    EXPECT_EQ(info.black_prefix.begin()->sync_id, 99u);
    ASSERT_EQ(info.black_name.size(), 1u);
    ASSERT_EQ(info.black_ext.size(), 1u);
    EXPECT_EQ(info.black_ext.begin()->filter_desc, "e");
    EXPECT_EQ(info.black_size.filter_desc, "2048");
    EXPECT_EQ(info.black_size.sync_id, 99u);
    filter_destroy(&f);
}

}  // namespace
