// BlackList2 and WhiteListCpp: loading, testing, rule editing, concurrent reloads.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "filter/black_list.h"
#include "filter/white_list.h"
#include "support/temp_dir.h"

namespace {

// The numbers are chosen so that 101 exceeds max_size, 60 and 75 fall between the selective limit
// of 50 and the fixed 100, and 21 exceeds max_path of 20.
const char kList[] =
    "[Version]\nmajor = 1\nminor = 0\n"
    "[File]\nblack_ext = \"tmp\"\nmax_size = 100\nmax_size_selective_sync = 50\n"
    "[Common]\nmax_path = 20\nblack_dir_prefix = \"/cache\"\n";

TEST(BlackList2Test, LoadTestAndFailedLoadLeavesEmpty) {
    TempDir dir;
    BlackList2 list;
    EXPECT_EQ(list.TestFilePath("/a.tmp"), FILTER_PASS);  // empty list blocks nothing
    ASSERT_EQ(list.Load(dir.Write("ok.ini", kList)), 0);
    EXPECT_EQ(list.GetMajorVersion(), 1);
    EXPECT_EQ(list.GetMinorVersion(), 0);
    // The extension matches although the path has it in upper case.
    EXPECT_EQ(list.TestFilePath("/d/a.TMP"), FILTER_BLACK_EXT);
    EXPECT_EQ(list.TestDirectoryPath("/cache/x"), FILTER_BLACK_DIR_PREFIX);
    EXPECT_EQ(list.TestFileSize(101), FILTER_MAX_SIZE);
    // 60 is within the fixed limit of 100 but exceeds 50, so the selective code is returned.
    EXPECT_EQ(list.TestFileSize(60), FILTER_SELECTIVE_SIZE);
    EXPECT_EQ(list.TestFullPathSize(21), FILTER_MAX_PATH);

    // The unquoted trailing x makes the parse fail, and the checks below show the rules loaded
    // before are not kept.
    ASSERT_EQ(list.Load(dir.Write("bad.ini", "[File]\nblack_ext = \"tmp\" x\n")), -1);
    EXPECT_EQ(list.TestFilePath("/d/a.tmp"), FILTER_PASS);
    EXPECT_EQ(list.TestDirectoryPath("/cache"), FILTER_PASS);
    // Even the largest size passes and the major version reads 0, so a failed load leaves an empty
    // list, not the old one.
    EXPECT_EQ(list.TestFileSize(UINT64_MAX), FILTER_PASS);
    EXPECT_EQ(list.GetMajorVersion(), 0);
}

TEST(BlackList2Test, WriteThenLoadGivesTheSameAnswers) {
    TempDir dir;
    BlackList2 a;
    ASSERT_EQ(a.Load(dir.Write("a.ini", kList)), 0);
    // Write stores the loaded rules in a file, and loading that file back must give the same
    // answer for every path tried.
    ASSERT_EQ(a.Write(dir.File("b.ini")), 0);
    BlackList2 b;
    ASSERT_EQ(b.Load(dir.File("b.ini")), 0);
    for (const char* p : {"/x.tmp", "/cache/y", "/cachey", "/ok.txt"})
        EXPECT_EQ(b.TestFilePath(p), a.TestFilePath(p)) << p;
    EXPECT_EQ(b.TestFileSize(75), FILTER_SELECTIVE_SIZE);
    // Clear drops every rule, so the extension that was blocked before now passes.
    a.Clear();
    EXPECT_EQ(a.TestFilePath("/x.tmp"), FILTER_PASS);
}

TEST(BlackList2Test, InsertAndRemoveRules) {
    BlackList2 list;
    // Rules are edited in place between GetFilter and ReturnFilter, and the Test calls made
    // afterwards see the edits.
    Filter* f = list.GetFilter();
    EXPECT_EQ(BlackList2::InsertFilter(f->Version, 1, 2), 0);
    EXPECT_EQ(BlackList2::InsertFilter(f->File, FILTER_SELECTIVE_EXT, "iso"), 0);
    // Already present ignoring case: nothing changes.
    EXPECT_EQ(BlackList2::InsertFilter(f->File, FILTER_SELECTIVE_EXT, "ISO"), 0);
    // The case-insensitive duplicate was not added, so the selective extension set still holds one
    // entry.
    EXPECT_EQ(f->File.black_ext_selective_sync.used, 1u);
    // Removal is byte for byte: the upper-case form removes nothing.
    EXPECT_EQ(BlackList2::RemoveFilter(f->File, FILTER_SELECTIVE_EXT, "ISO"), 0);
    EXPECT_EQ(f->File.black_ext_selective_sync.used, 1u);
    EXPECT_EQ(BlackList2::InsertFilter(f->Common, FILTER_SELECTIVE_PREFIX, "/Videos"), 0);
    EXPECT_EQ(BlackList2::InsertFilter(f->Common, FILTER_BLACK_DIR_PREFIX, "/a"), 0);
    EXPECT_EQ(BlackList2::InsertFilter(f->Common, FILTER_BLACK_CHAR, ":"), 0);
    EXPECT_EQ(BlackList2::InsertFilter(f->Common, FILTER_MAX_LENGTH, uint64_t{8}), 0);
    EXPECT_EQ(BlackList2::InsertFilter(f->File, FILTER_SELECTIVE_SIZE, uint64_t{1000}), 0);
    EXPECT_EQ(BlackList2::InsertFilter(f->Directory, FILTER_BLACK_NAME, ".git"), 0);
    // Codes a section does not have, and empty rules (an empty prefix would block all).
    EXPECT_EQ(BlackList2::InsertFilter(f->Common, FILTER_BLACK_EXT, "x"), -1);
    EXPECT_EQ(BlackList2::InsertFilter(f->Directory, FILTER_BLACK_PREFIX, "x"), -1);
    EXPECT_EQ(BlackList2::InsertFilter(f->Common, FILTER_MAX_SIZE, uint64_t{1}), -1);
    EXPECT_EQ(BlackList2::InsertFilter(f->Common, FILTER_BLACK_PREFIX, ""), -1);
    EXPECT_EQ(BlackList2::RemoveFilter(f->File, FILTER_BLACK_EXT, "x"), -1);
    // Removing a value that is absent still returns 0.
    EXPECT_EQ(BlackList2::RemoveFilter(f->Common, FILTER_BLACK_DIR_PREFIX, "/absent"), 0);
    list.ReturnFilter();

    // The minor version follows the second number given to InsertFilter on the Version section.
    EXPECT_EQ(list.GetMinorVersion(), 2);
    EXPECT_EQ(list.TestFilePath("/x/a.iso"), FILTER_SELECTIVE_EXT);
    // The lower-case path matches the rule "/Videos", so selective prefixes ignore case.
    EXPECT_EQ(list.TestFilePath("/videos/a"), FILTER_SELECTIVE_PREFIX);
    EXPECT_EQ(list.TestDirectoryPath("/a/b"), FILTER_BLACK_DIR_PREFIX);
    EXPECT_EQ(list.TestFilePath("/b:c"), FILTER_BLACK_CHAR);
    // The nine characters of the name exceed the maximum length of 8.
    EXPECT_EQ(list.TestFilePath("/123456789"), FILTER_MAX_LENGTH);
    EXPECT_EQ(list.TestFileSize(1001), FILTER_SELECTIVE_SIZE);
    EXPECT_EQ(list.TestFilePath("/r/.git/x"), FILTER_BLACK_NAME);

    f = list.GetFilter();
    EXPECT_EQ(BlackList2::RemoveFilter(f->File, FILTER_SELECTIVE_EXT, "iso"), 0);
    EXPECT_EQ(BlackList2::RemoveFilter(f->Common, FILTER_BLACK_DIR_PREFIX, "/a"), 0);
    list.ReturnFilter();
    EXPECT_EQ(list.TestFilePath("/x/a.iso"), FILTER_PASS);
    EXPECT_EQ(list.TestDirectoryPath("/a/b"), FILTER_PASS);
}

// ASCII letters fold case, other bytes must match exactly, and a shorter string such as "Caf" does
// not match, so the whole value is compared.
TEST(BlackList2Test, StringSetValueExistIgnoresAsciiCaseOnly) {
    value_type_string_set s;
    ASSERT_EQ(string_set_init(&s, 0), 0);
    ASSERT_EQ(string_set_insert(&s, "Caf\xc3\xa9"), 0);
    EXPECT_TRUE(BlackList2::StringSetValueExist(s, "cAF\xc3\xa9"));
    EXPECT_FALSE(BlackList2::StringSetValueExist(s, "caf\xc3\x89"));  // É is not é
    EXPECT_FALSE(BlackList2::StringSetValueExist(s, "Caf"));
    string_set_destroy(&s);
}

TEST(BlackList2Test, SystemInstanceIsShared) {
    EXPECT_EQ(&BlackList2::getInstance(), &BlackList2::getInstance());
}

// Testers see either the whole old list or the whole new one while another thread reloads.
TEST(BlackList2Test, ReloadWhileTesting) {
    TempDir dir;
    // List a blocks both test paths and list b blocks neither, so each reload flips both answers
    // at once.
    std::string a =
        dir.Write("a.ini", "[File]\nblack_ext = \"tmp\"\n[Common]\nblack_name = \"n\"\n");
    std::string b = dir.Write("b.ini", "[Version]\nmajor = 1\n");
    BlackList2 list;
    ASSERT_EQ(list.Load(a), 0);
    std::atomic<bool> done{false};
    std::atomic<int> mixed{0};
    std::thread tester([&] {
        for (int i = 0; i < 20000 && !done; ++i) {
            int ext = list.TestFilePath("/x.tmp");
            int name = list.TestFilePath("/n");
            // Both blocked (old list) or both allowed (new list); a torn list would differ,
            // and only a reload between the two calls may legitimately mix them.
            if ((ext == FILTER_PASS) != (name == FILTER_PASS))
                ++mixed;
        }
    });
    // Loads alternate b, a, b and so on, starting with b because i is 0, so there are at most two
    // hundred flips.
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(list.Load(i % 2 ? a : b), 0);
    }
    done = true;
    tester.join();
    // Each flip can fall between the two calls of at most one round, so a list swapped whole gives
    // at most 200 mixed rounds, while a torn list could give more.
    EXPECT_LE(mixed.load(), 200);
}

TEST(WhiteListCppTest, LoadTestClear) {
    TempDir dir;
    WhiteListCpp w;
    // Test returns 0 for an allowed name and -1 otherwise, and an empty white list allows nothing.
    EXPECT_EQ(w.Test("a.doc"), -1);  // empty list allows nothing
    ASSERT_EQ(w.Load(dir.Write("w.ini", "[File]\nwhite_ext = \"doc\"\n")), 0);
    EXPECT_EQ(w.Test("a.DOC"), 0);
    EXPECT_EQ(w.Test("README"), -1);
    ASSERT_EQ(w.Load(dir.Write("s.ini", "[File]\nwhite_ext = \"*\"\n")), 0);
    // The "*" rule admits a name with no extension at all.
    EXPECT_EQ(w.Test("README"), 0);
    EXPECT_EQ(w.Load(dir.Write("bad.ini", "[File]\nwhite_ext = doc\n")), -1);
    // The failed load left the list empty, although a list had been loaded just before.
    EXPECT_EQ(w.Test("a.doc"), -1);
    ASSERT_EQ(w.Load(dir.File("w.ini")), 0);
    w.Clear();
    EXPECT_EQ(w.Test("a.doc"), -1);
}

}  // namespace
