// The session of each synced folder: a stable id per folder and its private folder
// (`config_path` of add_session) under the data folder:
//
//   sessions/<id>/folder                 the synced folder's absolute path, then the server,
//                                        view and remote path it syncs with (two lines)
//   sessions/<id>/conf/blacklist.filter  the session's black list (the user's file, or the
//                                        default: nothing left out but max_size when given)
//   sessions/<id>/conf/whitelist.filter  the white list (the user's file, or everything
//                                        allowed)
//   sessions/<id>/db/...                 made by the daemon: event database, signatures
//
// A folder synced again later with the same server, view and remote path gets its old id back,
// so the daemon finds its records and does not take every file for new. With another server or
// place it gets a new session: the old records describe another server's history, and trusted
// there they would make present files look removed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ctl/sync_config.h"

struct SessionPlan {
    uint64_t session_id = 0;
    std::string config_path;
};

// Finds or creates the session of `folder` (resolved path) with `server` (a text naming the
// server, e.g. "127.0.0.1:7050" or "embedded") under `sessions_dir` and writes its filter
// files. 0, or -1 with the reason in `error`.
[[nodiscard]] int PrepareSession(const std::string& sessions_dir, const FolderConfig& folder,
                                 const std::string& server, SessionPlan& out, std::string& error);

// The names of the session folders under `sessions_dir` (their ids, in the order the directory
// lists them); empty when the folder cannot be read.
std::vector<std::string> SessionIds(const std::string& sessions_dir);

// The default black list text (max_size 0 = no limit).
std::string DefaultBlackList(uint64_t max_size);
// The default white list text: every name allowed.
std::string DefaultWhiteList();
