// A temporary directory for one test, removed with everything in it at the end.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "base/file_ops.h"

class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/corvane-test-XXXXXX";
        const char* made = mkdtemp(tmpl);
        EXPECT_NE(made, nullptr);
        path_ = made ? made : "";
    }
    ~TempDir() {
        if (!path_.empty())
            RemoveDirectoryRecursive(ustring(path_));
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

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
