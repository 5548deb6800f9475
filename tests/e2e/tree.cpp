/*
 * Lists sync folders as trees mapping each relative path to a node (directory flag, size,
 * whole-second modification time) and compares them for the convergence waits. ListTree gives the
 * shape and skips the daemon's working folder; SameContents then checks file bytes across roots.
 * Describe and Diff render trees for failure messages. Conflict copies are spotted by "_Conflict"
 * in the last path part, and RecycledContents reads back every file in a folder's recycle bin.
 */
#include "tree.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace e2e {

std::string RecycleBin(const std::string& folder) {
    return folder + "/" + kWorkingDir + "/#KestRecycle";
}

// A root that cannot be opened leaves `ec` set, so the loop never runs and the tree is empty.
Tree ListTree(const std::string& root) {
    Tree tree;
    std::error_code ec;
    auto it = fs::recursive_directory_iterator(root, ec);
    // A daemon may remove an entry between the listing and the stat; the next poll sees the
    // tree as it ends up, so such entries are only skipped here.
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Paths are root-relative in generic form with a leading slash, e.g. root/a/b.txt gives
        // "/a/b.txt".
        const std::string rel = "/" + fs::relative(it->path(), root, ec).generic_string();
        if (ec) {
            break;
        }
        // The working folder is neither recorded nor descended into, so only synced entries are
        // compared.
        if (rel == std::string("/") + kWorkingDir) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat st;
        // lstat does not follow symlinks, so a link is recorded as a non-directory with the link's
        // own size.
        if (::lstat(it->path().c_str(), &st) != 0) {
            continue;
        }
        Node n;
        n.dir = S_ISDIR(st.st_mode);
        // Directories keep Node's default size and mtime, so only their path and type take part in
        // comparisons.
        if (!n.dir) {
            n.size = static_cast<uint64_t>(st.st_size);
            n.mtime = st.st_mtim.tv_sec;
        }
        tree[rel] = n;
    }
    return tree;
}

// Both files are read in 64 KiB chunks; a length difference shows up as unequal gcounts. Two
// 65536-byte equal files: one full chunk each, then 0 and 0, giving true.
bool SameBytes(const std::string& a, const std::string& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa || !fb) {
        return false;
    }
    std::vector<char> ba(1 << 16), bb(1 << 16);
    for (;;) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        const std::streamsize na = fa.gcount(), nb = fb.gcount();
        if (na != nb || !std::equal(ba.begin(), ba.begin() + na, bb.begin())) {
            return false;
        }
        if (na == 0) {
            return true;
        }
    }
}

// Only files of `tree` are checked, roots[0] against each other root; with a single root this is
// always true.
bool SameContents(const std::vector<std::string>& roots, const Tree& tree) {
    for (const auto& [path, node] : tree) {
        if (node.dir) {
            continue;
        }
        for (size_t i = 1; i < roots.size(); ++i) {
            if (!SameBytes(roots[0] + path, roots[i] + path)) {
                return false;
            }
        }
    }
    return true;
}

namespace {

std::string Line(const std::string& path, const Node& n) {
    std::ostringstream out;
    out << path;
    if (n.dir) {
        out << "/";
    } else {
        out << " size " << n.size << " mtime " << n.mtime;
    }
    return out.str();
}

}  // namespace

std::string Describe(const Tree& tree) {
    std::string text;
    for (const auto& [path, node] : tree) {
        text += "  " + Line(path, node) + "\n";
    }
    return text.empty() ? "  (empty)\n" : text;
}

// Marks "-" for paths only in `a`, "+" only in `b`, "~" for differing nodes.
std::string Diff(const Tree& a, const Tree& b) {
    std::string text;
    for (const auto& [path, node] : a) {
        auto other = b.find(path);
        if (other == b.end()) {
            text += "  - " + Line(path, node) + "\n";
        } else if (!(other->second == node)) {
            text += "  ~ " + Line(path, node) + " vs " + Line(path, other->second) + "\n";
        }
    }
    for (const auto& [path, node] : b) {
        if (a.find(path) == a.end()) {
            text += "  + " + Line(path, node) + "\n";
        }
    }
    return text;
}

bool IsConflictCopy(const std::string& path) {
    // With no slash, rfind gives npos, and npos + 1 wraps to 0, so the whole string is the name.
    const std::string name = path.substr(path.rfind('/') + 1);
    return name.find("_Conflict") != std::string::npos;
}

std::vector<std::string> ConflictCopies(const Tree& tree) {
    std::vector<std::string> out;
    for (const auto& [path, node] : tree) {
        if (IsConflictCopy(path)) {
            out.push_back(path);
        }
    }
    return out;
}

std::vector<std::string> RecycledContents(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    // A missing bin yields an empty list; only file bodies are returned, in iteration order.
    for (auto it = fs::recursive_directory_iterator(RecycleBin(folder), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec)) {
            std::ifstream in(it->path(), std::ios::binary);
            std::ostringstream body;
            body << in.rdbuf();
            out.push_back(body.str());
        }
    }
    return out;
}

}  // namespace e2e
