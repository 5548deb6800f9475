// A temporary directory for one benchmark program's files, removed with everything in it when
// the object goes. Shared by the Google Benchmark programs of bench/.
#pragma once

#include <stdlib.h>

#include <string>

#include "base/file_ops.h"

class BenchDir {
  public:
    // `prefix`: the directory's name before its random suffix, under /tmp.
    explicit BenchDir(const std::string& prefix) {
        std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
        path_ = mkdtemp(tmpl.data()) ? tmpl : "";
    }
    ~BenchDir() {
        if (!path_.empty())
            (void)RemoveDirectoryRecursive(ustring(path_));  // best-effort clean-up
    }
    BenchDir(const BenchDir&) = delete;
    BenchDir& operator=(const BenchDir&) = delete;

    // Empty when the directory could not be made.
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};
