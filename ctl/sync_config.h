// What `corvanectl sync` and `corvanectl run --config FILE` run: the server to use and the
// folders to keep in step with it. The file format is described in docs/corvanectl.md; it uses
// the key = value line syntax of the daemon's configuration (base/config.h), in order: the
// general keys first, then one block per folder that starts with a `folder = PATH` line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct FolderConfig {
    std::string path;         // as given; Validate resolves it
    uint64_t view = 1;        // server view
    std::string remote_path;  // folder in the view; "" = the view's root
    bool remote_set = false;  // remote_path given explicitly
    std::string blacklist;    // filter files to use (copied); "" = the defaults
    std::string whitelist;
    uint64_t max_size = 0;  // files above this many bytes stay out; 0 = no limit
    bool recursive = true;
};

struct SyncConfig {
    // Remote server; empty host = the embedded local corvane-server.
    std::string server_host;
    int server_port = 0;
    std::string token_file;
    bool use_ssl = false;
    std::string tls_ca_file;
    bool tls_verify = true;
    std::string proxy_host;
    int proxy_port = 0;
    std::string proxy_user;
    std::string proxy_password_file;
    std::string relay_host;
    int relay_port = 0;
    unsigned worker_count = 3;
    int ui_port = 0;        // 0: a free port
    int embedded_port = 0;  // the embedded server's port; 0: a free port
    std::vector<FolderConfig> folders;

    bool Embedded() const { return server_host.empty(); }
};

// "HOST:PORT" into its parts (port 1..65535). 0, or -1 with the reason in `error`.
[[nodiscard]] int ParseHostPort(const std::string& text, std::string& host, int& port,
                                std::string& error);

// Reads a configuration file; relative paths in it count from the file's folder. 0, or -1 with
// "FILE:LINE: what is wrong" in `error`.
[[nodiscard]] int ReadSyncConfig(const std::string& file, SyncConfig& out, std::string& error);

// Checks the configuration before anything starts, and resolves the folders to absolute paths
// without links: each folder must be an existing folder, no folder may lie inside another or
// hold (or lie inside) one of corvanectl's own folders in `own_dirs` (it would sync its own
// databases), a remote server needs a token file, filter files must be readable, and remote
// paths are given their defaults (the view's root for a single folder, "/<folder name>" for
// several folders on one view). 0, or -1 with a message for the user in `error`.
[[nodiscard]] int ValidateSyncConfig(SyncConfig& cfg, const std::vector<std::string>& own_dirs,
                                     std::string& error);
