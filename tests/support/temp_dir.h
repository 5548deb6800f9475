// A temporary directory for one test, removed with everything in it at the end. The one
// temporary-directory fixture of every test program.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

class TempDir {
  public:
    // Creates a fresh directory under /tmp; a failure is reported as a test failure and leaves
    // path() empty (ok() false).
    TempDir() {
        char tmpl[] = "/tmp/corvane-test-XXXXXX";
        const char* made = mkdtemp(tmpl);
        EXPECT_NE(made, nullptr) << "mkdtemp failed";
        path_ = made ? made : "";
    }
    // Removes the directory with std::filesystem rather than with code under test, so that a
    // broken removal in the product cannot leave test directories behind. Permissions a test
    // took away are given back first, so that everything can go.
    ~TempDir() {
        namespace fs = std::filesystem;
        if (path_.empty())
            return;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(path_, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

    // Writes `text` (bytes as given) to `name` and returns its path.
    std::string Write(const std::string& name, const std::string& text) const {
        std::string p = File(name);
        std::ofstream out(p, std::ios::binary);
        out << text;
        return p;
    }

  private:
    std::string path_;
};

inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
