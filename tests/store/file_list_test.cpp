// FileList: adding by path, index and node; reverse iteration order; name interning.
#include "store/file_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// Lists entries from rbegin to rend as "D" or "F" plus the path; the guard caps the walk at 100000
// steps so an iterator that never reaches rend fails the test instead of hanging it.
std::vector<std::string> Walk(const FileList& list) {
    std::vector<std::string> out;
    size_t guard = 0;
    for (auto it = list.rbegin(); it != list.rend() && guard < 100000; ++it, ++guard) {
        out.push_back(std::string(it->is_dir() ? "D" : "F") + it->path.c_str_utf8());
    }
    return out;
}

TEST(FileListTest, ReverseOrderOfTheDocumentedExample) {
    StringBuffer buf;
    FileList list(buf);
    // Expected walk: top-level names descend, "b" before "a", and "/a" follows its own files, "y"
    // before "x".
    ASSERT_EQ(list.AddDirectory("/a", 5), 0);
    ASSERT_EQ(list.AddFile("/a/x", 6, 10), 0);
    ASSERT_EQ(list.AddFile("/b", 7, 20), 0);
    ASSERT_EQ(list.AddFile("/a/y", 8, 30), 0);
    EXPECT_EQ(Walk(list), (std::vector<std::string>{"F/b", "F/a/y", "F/a/x", "D/a"}));

    // The first entry is "/b", added third: the order follows names, not insertion.
    auto it = list.rbegin();
    EXPECT_EQ(it->mtime, 7u);
    EXPECT_EQ(it->size, 20u);
    ++it;
    ++it;
    ++it;
    EXPECT_TRUE(it->is_dir());
    EXPECT_EQ(it->mtime, 5u);
    // A directory keeps its mtime but reports size 0.
    EXPECT_EQ(it->size, 0u);
    ++it;
    EXPECT_TRUE(it == list.rend());
}

TEST(FileListTest, EmptyListAndEmptyDirectories) {
    StringBuffer buf;
    FileList empty(buf);
    EXPECT_TRUE(empty.rbegin() == empty.rend());

    // Both lists share one StringBuffer. Empty directories still appear, "/e/f" before "/e" and
    // "/e" before "/d".
    FileList list(buf);
    ASSERT_EQ(list.AddDirectory("/e", 1), 0);
    ASSERT_EQ(list.AddDirectory("/e/f", 2), 0);
    ASSERT_EQ(list.AddDirectory("/d", 3), 0);
    EXPECT_EQ(Walk(list), (std::vector<std::string>{"D/e/f", "D/e", "D/d"}));
}

TEST(FileListTest, AddFailures) {
    StringBuffer buf;
    FileList list(buf);
    // This also creates "/a" as a directory; each failing call below returns -1 and leaves the
    // list unchanged, as the final walk checks.
    ASSERT_EQ(list.AddFile("/a/x", 1, 1), 0);
    EXPECT_EQ(list.AddFile("/a", 1, 1), -1);      // /a was created as a directory
    EXPECT_EQ(list.AddDirectory("/a", 1), -1);    // and exists already
    EXPECT_EQ(list.AddFile("/a/x", 2, 2), -1);    // the same file twice
    EXPECT_EQ(list.AddDirectory("/a/x", 2), -1);  // a directory where the file is
    EXPECT_EQ(list.AddFile("/a/x/y", 2, 2), -1);  // a file in the way of a parent
    EXPECT_EQ(list.AddFile("/a/", 1, 1), -1);     // trailing "/"
    EXPECT_EQ(list.AddFile("", 1, 1), -1);
    // Index 99 names no directory.
    EXPECT_EQ(list.AddFile(size_t{99}, "n", 1, 1), -1);
    EXPECT_EQ(list.AddDirectory(size_t{99}, "n", 1), -1);
    EXPECT_EQ(Walk(list), (std::vector<std::string>{"F/a/x", "D/a"}));
}

TEST(FileListTest, AddByIndexNodeAndRelativePath) {
    StringBuffer buf;
    FileList list(buf);
    ASSERT_EQ(list.AddFile(size_t{0}, "top", 1, 2), 0);
    ASSERT_EQ(list.AddDirectory(size_t{0}, "dir", 3), 0);
    // The count includes the top-level directory behind index 0.
    EXPECT_EQ(list.DirectoryCount(), 2u);
    ASSERT_EQ(list.AddFile(size_t{1}, "inner", 4, 5), 0);  // index 1 is "dir"
    // Missing parents are made here too: "dir/sub" becomes a directory.
    ASSERT_EQ(list.AddFile("dir/sub/deep", 6, 7), 0);      // no leading "/"
    // "top" sorts above "dir", and inside "dir" "sub" sorts above "inner".
    EXPECT_EQ(Walk(list), (std::vector<std::string>{"F/top", "F/dir/sub/deep", "D/dir/sub",
                                                    "F/dir/inner", "D/dir"}));
}

TEST(FileListTest, NamesAreInternedOnce) {
    StringBuffer buf;
    StringBuffer::String a = buf.Intern("name", 4);
    StringBuffer::String b = buf.Intern("name-longer", 4);  // only the first 4 bytes count
    // Equal content gives the same pointer.
    EXPECT_EQ(a, b);
    EXPECT_STREQ(a, "name");
    // A name larger than any chunk so far gets a chunk of its own; earlier names stay valid.
    std::string big(5000, 'z');
    StringBuffer::String c = buf.Intern(big.data(), big.size());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(std::string(c), big);
    EXPECT_STREQ(a, "name");
    // The same 5000 bytes find the earlier copy.
    EXPECT_EQ(buf.Intern(big.data(), big.size()), c);
}

// Reference order: within a directory, names in descending byte order; a directory after
// everything inside it.
void Expected(const std::map<std::string, int>& tree, const std::string& dir,
              std::vector<std::string>& out) {
    // Direct children of dir: paths starting with dir plus "/" with no later "/"; with dir empty
    // these are top-level paths such as "/a".
    std::vector<std::pair<std::string, int>> kids;
    for (const auto& [path, is_dir] : tree) {
        if (path.size() > dir.size() + 1 && path.compare(0, dir.size() + 1, dir + "/") == 0 &&
            path.find('/', dir.size() + 1) == std::string::npos) {
            kids.emplace_back(path, is_dir);
        }
    }
    // The children share one prefix, so descending paths means descending names in byte order,
    // e.g. "/a" before "/B".
    std::sort(kids.begin(), kids.end(), [](auto& x, auto& y) { return x.first > y.first; });
    for (const auto& [path, is_dir] : kids) {
        if (is_dir) {
            // Recursing before the push puts a directory after its contents.
            Expected(tree, path, out);
            out.push_back("D" + path);
        } else {
            out.push_back("F" + path);
        }
    }
}

TEST(FileListTest, RandomTreesWalkInReverseOrder) {
    std::mt19937 rng(7);
    const char* names[] = {"a", "b", "ab", "B", "a.txt", "z", "0", "m", "a b"};
    for (int round = 0; round < 40; ++round) {
        StringBuffer buf;
        FileList list(buf);
        std::map<std::string, int> tree;  // path -> is_dir
        for (int i = 0; i < 60; ++i) {
            std::string path;
            int depth = 1 + static_cast<int>(rng() % 4);
            for (int d = 0; d < depth; ++d)
                path += std::string("/") + names[rng() % 9];
            bool dir = rng() % 3 == 0;
            // Depth is 1 to 4 names drawn from the nine; about one path in three is a directory.
            int rc = dir ? list.AddDirectory(path, 1) : list.AddFile(path, 1, 1);
            // Adds that conflict with earlier entries fail and stay out of the model.
            if (rc != 0)
                continue;
            // Record the path and the parents the list made for it.
            for (size_t p = path.find('/', 1); p != std::string::npos; p = path.find('/', p + 1))
                tree.emplace(path.substr(0, p), 1);
            // emplace above keeps a parent already recorded, while this assignment sets the path's
            // own kind.
            tree[path] = dir ? 1 : 0;
        }
        std::vector<std::string> expected;
        Expected(tree, "", expected);
        EXPECT_EQ(Walk(list), expected) << "round " << round;
    }
}

}  // namespace
