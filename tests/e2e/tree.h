// What the end-to-end tests compare: a folder tree as paths with type, size and modification
// time, read straight from the disk with the C++ library (never with the code under test).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace e2e {

struct Node {
    bool dir = false;
    uint64_t size = 0;   // files only
    int64_t mtime = 0;   // files only, whole seconds (the protocol carries seconds)
    bool operator==(const Node&) const = default;
};

// Session paths ("/a/b") to nodes. The daemon's working directory is left out.
using Tree = std::map<std::string, Node>;

// The tree below `root`; empty when `root` does not exist. Symlinks count as files.
Tree ListTree(const std::string& root);

// Whether the files `a` and `b` hold the same bytes (false when either cannot be read).
bool SameBytes(const std::string& a, const std::string& b);

// Whether `roots` all hold `tree`'s layout and every file of it holds the same bytes in all of
// them (the first root is the reference).
bool SameContents(const std::vector<std::string>& roots, const Tree& tree);

// One line per node, for failure messages.
std::string Describe(const Tree& tree);
// The lines where two trees differ ("-" only in `a`, "+" only in `b`, "~" different).
std::string Diff(const Tree& a, const Tree& b);

// Whether a session path names a conflict copy ("..._Conflict" before the extension).
bool IsConflictCopy(const std::string& path);
// The conflict copies of a tree.
std::vector<std::string> ConflictCopies(const Tree& tree);

// Contents of every file in the recycle bin of the sync folder `folder` (items and files
// inside recycled folders), in no particular order.
std::vector<std::string> RecycledContents(const std::string& folder);

// The working directory inside a sync folder, and its recycle bin.
inline const char* kWorkingDir = ".ObranvelWorkingDirectory";
std::string RecycleBin(const std::string& folder);

}  // namespace e2e
