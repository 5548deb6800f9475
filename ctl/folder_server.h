// How corvanectl reaches the server of a synced folder by itself (for the server's history:
// corvanectl versions, restore --version, trash --server): sessions/<id>/server, written at
// every start of `corvanectl sync|run` beside the session's folder file (mode 0600), with the
// server's address, the login token's file (never the token), TLS, proxy and relay, the view
// and the remote path:
//
//   folder = /home/anna/Documents
//   address = 192.0.2.7
//   port = 7050
//   token_file = /home/anna/.config/corvane/token
//   use_ssl = false
//   proxy_host = ...            (proxy_port, proxy_user, proxy_password_file, relay_host,
//   view = 1                     relay_port when set)
//   remote_path = /Documents
//
// The embedded server listens only while `corvanectl sync` runs; its port is the last one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ctl/paths.h"
#include "ctl/server_check.h"
#include "ctl/sync_config.h"

struct FolderServer {
    std::string folder;  // the synced folder (resolved)
    SyncConfig cfg;      // the road to the server (host, port, TLS, proxy, relay, token file)
    ServerTarget target;
    uint64_t view = 1;
    std::string remote_path;  // "" = the view's root
    bool embedded = false;    // the local server of `corvanectl sync`
    int64_t written = 0;      // when the file was last written (its mtime)
};

// Writes the file of the session in `session_dir`. 0, or -1 with the reason in `error`.
[[nodiscard]] int WriteFolderServer(const std::string& session_dir, const std::string& folder,
                                    const SyncConfig& cfg, const ServerTarget& target,
                                    const FolderConfig& f, std::string& error);

// Every synced folder whose session has the file; a folder synced with several servers over
// time appears once, with the session started last.
std::vector<FolderServer> ListFolderServers(const CtlPaths& paths);

// The view path on the server of `local` (absolute, in `fs.folder`).
std::string ViewPathOf(const FolderServer& fs, const std::string& local);
