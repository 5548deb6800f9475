// The file that lets a second shell find the running daemon: RuntimeFile() of the paths
// (daemon.json in the user's runtime folder, mode 0600), written by `corvanectl sync|run` once
// the daemon has announced its control port, removed when it ends.
//
//   {"control_port": 1025, "ui_port": 1024, "daemon_pid": 4242, "ctl_pid": 4240,
//    "sessions": [{"session_id": 1, "folder": "/home/anna/Documents"}], "paused": [1]}
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "ctl/paths.h"

struct SessionFolder {
    uint64_t session_id = 0;
    std::string folder;
};

struct RunningDaemon {
    int control_port = 0;
    int ui_port = 0;
    pid_t daemon_pid = 0;
    pid_t ctl_pid = 0;
    std::vector<SessionFolder> sessions;
    std::set<uint64_t> paused;  // sessions paused through corvanectl

    // The session whose folder is `folder` (resolved), 0 when none.
    [[nodiscard]] uint64_t SessionOf(const std::string& folder) const;
    // The folder of a session, "" when unknown.
    std::string FolderOf(uint64_t session_id) const;
};

// Writes the file (atomically, 0600). 0, or -1 with the reason in `error`.
[[nodiscard]] int WriteRuntimeFile(const CtlPaths& paths, const RunningDaemon& d,
                                   std::string& error);

// Reads the file and checks that the corvanectl that wrote it still runs. 0; -1 with a message
// for the user in `error`: nothing runs (start it with `corvanectl sync` or `run`), or the file
// is left over from a run that ended without cleaning up (it is then removed).
[[nodiscard]] int FindRunningDaemon(const CtlPaths& paths, RunningDaemon& out, std::string& error);

// Whether process `pid` runs (an ended process that its parent has not reaped yet does not).
[[nodiscard]] bool ProcessRuns(pid_t pid);

// Removes the file when it is ours (written by this process).
void RemoveRuntimeFile(const CtlPaths& paths);
