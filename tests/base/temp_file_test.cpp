/*
 * Tests TempFile, which creates a uniquely named empty file under a prefix directory and deletes
 * it when the last value sharing it goes away. It also tests TmpNameGen, the process-wide source
 * of those names. Copies and assignments share one file; remove deletes it for every sharer, and
 * convert_permanent keeps it after all sharers are gone. Each test works in a fresh TempDir and
 * checks the file system directly.
 */
#include "base/temp_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/tmp_name_gen.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class TempFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.ok());
        dir_ = tmp_.path();
    }
    bool Exists(const ustring& p) const { return fs::exists(p.c_str_utf8()); }
    // Entries in the scratch directory: the files that were left behind.
    size_t Count() const {
        // Symlinks count as entries too, which the planted-link test relies on.
        return static_cast<size_t>(
            std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
    }
    ustring Dir() const { return ustring(dir_); }

    TempDir tmp_;
    std::string dir_;
};

TEST_F(TempFileTest, CreateMakesAnEmptyFileInThePrefix) {
    ustring path;
    {
        TempFile t(Dir());
        // Before create, a TempFile has no path.
        EXPECT_TRUE(t.getPath().empty());
        ASSERT_EQ(t.create(), 0);
        path = t.getPath();
        EXPECT_EQ(path.substr(0, dir_.size() + 1), Dir() + "/");
        // The path is the prefix, a slash and an 8-character name, so dir_.size() + 9 characters.
        EXPECT_EQ(path.length(), dir_.size() + 9);
        EXPECT_TRUE(fs::is_regular_file(path.c_str_utf8()));
        EXPECT_EQ(fs::file_size(path.c_str_utf8()), 0u);

        std::ofstream(path.c_str_utf8()) << "content";
        // The 7 bytes written just before are still there, so the second create neither truncated
        // nor replaced the file.
        EXPECT_EQ(t.create(), -1);  // already has a file: left alone
        EXPECT_EQ(t.getPath(), path);
        EXPECT_EQ(fs::file_size(path.c_str_utf8()), 7u);
    }
    // The sole owner's destructor deleted the file.
    EXPECT_FALSE(Exists(path));
}

TEST_F(TempFileTest, CreateFailsInAMissingDirectory) {
    // The prefix directory does not exist, so no file can be made and the path stays empty.
    TempFile t(Dir() + "/missing");
    EXPECT_EQ(t.create(), -1);
    EXPECT_TRUE(t.getPath().empty());
}

TEST_F(TempFileTest, LastOfTheSharingValuesRemovesTheFile) {
    // Destroyed in either order, the file goes with the last owner only.
    for (bool first_goes_first : {true, false}) {
        SCOPED_TRACE(first_goes_first);
        auto a = std::make_unique<TempFile>(Dir());
        ASSERT_EQ(a->create(), 0);
        auto b = std::make_unique<TempFile>(*a);
        TempFile c(Dir());
        c = *b;
        ustring path = a->getPath();
        EXPECT_EQ(b->getPath(), path);
        EXPECT_EQ(c.getPath(), path);
        (first_goes_first ? a : b).reset();
        EXPECT_TRUE(Exists(path));
        (first_goes_first ? b : a).reset();
        EXPECT_TRUE(Exists(path));
        // Assigning a fresh TempFile drops c's share. With a and b already gone, c was the last
        // sharer, so the file is deleted.
        c = TempFile(Dir());  // c releases its share: it was the last
        EXPECT_FALSE(Exists(path));
        EXPECT_TRUE(c.getPath().empty());
    }
}

TEST_F(TempFileTest, AssignmentRemovesOwnFileOnlyAsSoleOwner) {
    TempFile a(Dir()), b(Dir());
    ASSERT_EQ(a.create(), 0);
    ASSERT_EQ(b.create(), 0);
    ustring a_path = a.getPath(), b_path = b.getPath();
    TempFile keep_b(b);
    a = b;  // a was the sole owner of its file
    EXPECT_FALSE(Exists(a_path));
    EXPECT_EQ(a.getPath(), b_path);
    b = TempFile(Dir());  // b shared with a and keep_b: the file stays
    EXPECT_TRUE(Exists(b_path));
    a = a;  // self-assignment keeps the share
    EXPECT_EQ(a.getPath(), b_path);
    a = keep_b;  // both already share one file
    EXPECT_TRUE(Exists(b_path));
}

TEST_F(TempFileTest, PermanentFileOutlivesItsOwners) {
    ustring path;
    {
        TempFile a(Dir());
        ASSERT_EQ(a.create(), 0);
        path = a.getPath();
        TempFile b(a);
        a.convert_permanent();  // on one value; the file is shared, so is its permanence
    }
    EXPECT_TRUE(Exists(path));

    ustring path2;
    {
        TempFile early(Dir());
        // Permanence set before create still applies to the file created afterwards.
        early.convert_permanent();
        ASSERT_EQ(early.create(), 0);
        path2 = early.getPath();
    }
    EXPECT_TRUE(Exists(path2));
}

TEST_F(TempFileTest, RemoveDeletesForEverySharer) {
    TempFile a(Dir());
    ASSERT_EQ(a.create(), 0);
    ustring path = a.getPath();
    TempFile b(a);
    // remove deletes the file and clears the path in b. It also clears it in a, since the copy c
    // made from a below is empty.
    b.remove();
    EXPECT_FALSE(Exists(path));
    EXPECT_TRUE(b.getPath().empty());
    // A file made meanwhile under the old name is not the sharers' to delete.
    std::ofstream(path.c_str_utf8()) << "someone else's";
    TempFile c(a);
    EXPECT_TRUE(c.getPath().empty());  // nothing left to share
    // a no longer holds a file, so dropping its share deletes nothing at the old name.
    a = TempFile(Dir());
    EXPECT_TRUE(Exists(path));
    // After remove, the same value can create again and draws a new name.
    ASSERT_EQ(b.create(), 0);  // b may make a new file
    EXPECT_NE(b.getPath(), path);
}

TEST_F(TempFileTest, DefaultPrefixAndSetPrefix) {
    fs::create_directory(dir_ + "/other");
    // initialize sets the prefix used by TempFile values built without one. The last line sets
    // "/tmp" so later tests see that default.
    TempFile::initialize(Dir());
    TempFile t;
    ASSERT_EQ(t.create(), 0);
    EXPECT_EQ(t.getPath().substr(0, dir_.size() + 1), Dir() + "/");
    t.remove();
    // setPrefix changes where the next create puts its file; "/other/" adds 7 characters to dir_.
    t.setPrefix(Dir() + "/other");
    ASSERT_EQ(t.create(), 0);
    EXPECT_EQ(t.getPath().substr(0, dir_.size() + 7), Dir() + "/other/");
    TempFile::initialize("/tmp");
}

TEST_F(TempFileTest, CreateSkipsAPlantedLink) {
    // A copy of the generator draws the same next name as the singleton, so peek learns the name
    // create will try first.
    TmpNameGen peek(TmpNameGen::getInstance());
    ustring planted = peek.getTmpName(Dir());
    // The link points to a target that does not exist; create must not follow it and make the
    // target.
    fs::create_symlink(dir_ + "/victim", planted.c_str_utf8());
    {
        TempFile t(Dir());
        ASSERT_EQ(t.create(), 0);
        // create moved on to another name instead of using the linked one.
        EXPECT_NE(t.getPath(), planted);
    }
    EXPECT_FALSE(fs::exists(dir_ + "/victim"));
    EXPECT_TRUE(fs::is_symlink(planted.c_str_utf8()));
    EXPECT_EQ(Count(), 1u);  // only the planted link is left
}

TEST(TmpNameGenTest, NamesHavePrefixSlashAndEightAlphabetCharacters) {
    // The prefix may contain a space; the name is 8 characters from a 64-character alphabet.
    std::regex form("/work/x y/[0-9a-zA-Z_-]{8}");
    std::set<std::string> seen;
    for (int i = 0; i < 20000; ++i) {
        std::string name = TmpNameGen::getInstance().getTmpName("/work/x y").c_str_utf8();
        ASSERT_TRUE(std::regex_match(name, form)) << name;
        seen.insert(name);
    }
    // All 20000 draws are distinct.
    EXPECT_EQ(seen.size(), 20000u);
    // Even an empty prefix yields a name that starts with '/'.
    EXPECT_EQ(std::string(TmpNameGen::getInstance().getTmpName("").c_str_utf8()).substr(0, 1), "/");
}

TEST(TmpNameGenTest, CopyDrawsTheSameNamesAndThreadsGetDistinctOnes) {
    TmpNameGen copy(TmpNameGen::getInstance());
    ustring next = copy.getTmpName("/p");
    // The copy and the singleton continue one sequence, so their next names match.
    EXPECT_EQ(TmpNameGen::getInstance().getTmpName("/p"), next);

    constexpr int kThreads = 4, kEach = 2000;
    std::vector<std::vector<std::string>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread pushes only into its own vector, so the vectors need no lock; the threads
        // share only the singleton generator.
        threads.emplace_back([&got, t] {
            for (int i = 0; i < kEach; ++i) {
                got[t].push_back(TmpNameGen::getInstance().getTmpName("/p").c_str_utf8());
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    std::set<std::string> all;
    for (const auto& v : got)
        all.insert(v.begin(), v.end());
    // 4 x 2000 = 8000 distinct names means no two threads drew the same one.
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
