/*
 * Derives corvanectl's per-user folders from HOME and the XDG variables and provides the small
 * file helpers the rest of the tool uses. ResolvePaths only computes the four folders.
 * MakePathDirs then creates them through the recursive MakeDirs and restricts the runtime folder,
 * so the two are called in that order. Failures come back as -1 with a readable reason, built by
 * Errno from the current errno.
 */
#include "ctl/paths.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "base/atomic_file.h"
#include "base/logger.h"

namespace {

std::string Env(const char* name) {
    const char* v = getenv(name);
    return v != nullptr ? v : "";
}

// An XDG variable counts only when it holds an absolute path.
std::string XdgOr(const char* name, const std::string& home, const char* fallback) {
    std::string v = Env(name);
    if (!v.empty() && v[0] == '/')
        return v;
    return home + fallback;
}

std::string Errno(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + strerror(errno);
}

}  // namespace

int ResolvePaths(CtlPaths& out, std::string& error) {
    std::string home = Env("HOME");
    if (home.empty() || home[0] != '/') {
        error = "HOME is not set to an absolute path; set HOME (or the XDG_*_HOME variables)";
        return -1;
    }
    // Trailing slashes are cut so that the joins below do not double them: "/home/u/" becomes
    // "/home/u", while "/" alone is kept.
    while (home.size() > 1 && home.back() == '/')
        home.pop_back();
    out.config = XdgOr("XDG_CONFIG_HOME", home, "/.config") + "/corvane";
    out.data = XdgOr("XDG_DATA_HOME", home, "/.local/share") + "/corvane";
    out.state = XdgOr("XDG_STATE_HOME", home, "/.local/state") + "/corvane";
    std::string run = Env("XDG_RUNTIME_DIR");
    // Without a usable XDG_RUNTIME_DIR the runtime folder lives under data, e.g.
    // "/home/u/.local/share/corvane/run".
    out.runtime = (!run.empty() && run[0] == '/') ? run + "/corvane" : out.data + "/run";
    return 0;
}

int MakeDirs(const std::string& dir, std::string& error) {
    if (dir.empty())
        return 0;
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return 0;
        error = dir + " exists and is not a folder";
        return -1;
    }
    size_t slash = dir.rfind('/');
    // Parents are made first and the deepest folder last; slash > 0 stops the recursion at the
    // root, so "/a/b" makes "/a" and then "/a/b".
    if (slash != std::string::npos && slash > 0 && MakeDirs(dir.substr(0, slash), error) != 0)
        return -1;
    // EEXIST is accepted because another process may create the folder between the stat above and
    // this mkdir.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = Errno("cannot create", dir);
        return -1;
    }
    return 0;
}

int MakePathDirs(const CtlPaths& paths, std::string& error) {
    for (const std::string* d : {&paths.config, &paths.data, &paths.state, &paths.runtime}) {
        if (MakeDirs(*d, error) != 0)
            return -1;
    }
    // The runtime folder tells where the control port is: keep it to its owner even when it
    // existed before.
    if (chmod(paths.runtime.c_str(), 0700) != 0) {
        error = Errno("cannot restrict", paths.runtime);
        return -1;
    }
    return 0;
}

int WriteFileAtomic(const std::string& path, const std::string& text, int mode,
                    std::string& error) {
    if (atomic_file::WriteFileAtomic(path, text, static_cast<mode_t>(mode)) != posix_io::IO_OK) {
        error = Errno("cannot write", path);
        return -1;
    }
    return 0;
}

bool ReadWholeFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Reading to the end sets eof and fail, which are expected; only bad marks a read error. An
    // empty file gives true and an empty string.
    return !in.bad();
}

std::string RealPath(const std::string& path) {
    // With a null buffer realpath allocates the result, which is released with free; any failure,
    // not only a missing path, gives an empty string.
    char* r = realpath(path.c_str(), nullptr);
    if (r == nullptr)
        return "";
    std::string s(r);
    free(r);
    return s;
}

bool IsWithin(const std::string& inner, const std::string& outer) {
    if (inner.empty() || outer.empty())
        return false;
    if (outer == "/")
        return true;
    // The prefix must end at a "/", so "/home/ab" is not taken as inside "/home/a"; an outer "/"
    // holds every path.
    return inner == outer ||
           (inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
            inner[outer.size()] == '/');
}

void OpenCtlLog(const CtlPaths& paths) {
    std::string error;
    if (MakeDirs(paths.state, error) != 0)
        return;
    // A log that cannot be opened leaves the lines on standard error, which is still readable.
    (void)Logger::Initialize(Logger::FILE_LOGGER,
                             ustring((paths.state + "/corvanectl.log").c_str()),
                             ustring(paths.LogLevels().c_str()), 5);
}
