// Where corvanectl keeps its files: per user, after the XDG base directory rules, never in a
// folder that other users share.
//
//   config   $XDG_CONFIG_HOME/corvane  (~/.config/corvane)   daemon.conf, system.filter,
//                                                            log-levels, corvanectl.conf
//   data     $XDG_DATA_HOME/corvane    (~/.local/share/corvane)  sessions/<id>/ (each
//                                      folder's databases and filter files), the databases
//                                      shared by the sessions, server/ (the embedded server)
//   state    $XDG_STATE_HOME/corvane   (~/.local/state/corvane)  logs
//   runtime  $XDG_RUNTIME_DIR/corvane  daemon.json: how a second shell finds the running
//            daemon. Without XDG_RUNTIME_DIR: data/run (mode 0700).
//
// A relative or empty XDG variable is ignored, as the rules say; HOME must then be set.
#pragma once

#include <string>

struct CtlPaths {
    std::string config;
    std::string data;
    std::string state;
    std::string runtime;

    std::string DaemonConfig() const { return config + "/daemon.conf"; }
    std::string SystemFilter() const { return config + "/system.filter"; }
    std::string LogLevels() const { return config + "/log-levels"; }
    std::string SessionsDir() const { return data + "/sessions"; }
    std::string ServerDir() const { return data + "/server"; }
    std::string ServerRoot() const { return data + "/server/root"; }
    std::string ServerToken() const { return data + "/server/token"; }
    std::string DaemonLog() const { return state + "/daemon.log"; }
    std::string RuntimeFile() const { return runtime + "/daemon.json"; }
};

// The paths from the environment. 0, or -1 with the reason in `error` (no usable HOME).
// Nothing is created.
[[nodiscard]] int ResolvePaths(CtlPaths& out, std::string& error);

// Creates `dir` and its missing parents; `dir` itself ends up with mode 0700 when this call
// made it. 0, or -1 with the reason in `error`.
[[nodiscard]] int MakeDirs(const std::string& dir, std::string& error);

// Creates the four directories (0700). 0, or -1 with the reason in `error`.
[[nodiscard]] int MakePathDirs(const CtlPaths& paths, std::string& error);

// Writes `text` to `path` atomically (base/atomic_file.h) with mode `mode`. 0, or -1 with the
// reason in `error`.
[[nodiscard]] int WriteFileAtomic(const std::string& path, const std::string& text, int mode,
                                  std::string& error);

// The whole file in `out`. False when it cannot be read.
[[nodiscard]] bool ReadWholeFile(const std::string& path, std::string& out);

// Absolute form of `path` with links, "." and ".." resolved; empty when it does not exist.
std::string RealPath(const std::string& path);

// Whether `inner` is `outer` or lies below it (both absolute and resolved).
[[nodiscard]] bool IsWithin(const std::string& inner, const std::string& outer);

// Sends the libraries' log lines (channel and stream warnings) to state/corvanectl.log instead
// of the terminal, with the levels of the log level file. Call once, before other threads.
void OpenCtlLog(const CtlPaths& paths);
