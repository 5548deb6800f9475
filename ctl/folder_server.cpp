/*
 * Stores, per sync session, how to reach its folder's server as a plain key = value file, and
 * reads those files back for the history commands. WriteFolderServer writes values unquoted and
 * refuses line breaks; ReadOne splits each line at its first " = ", so a value may itself contain
 * " = ". ListFolderServers scans every session and keeps one entry per folder, the one whose file
 * has the newest mtime. ViewPathOf then maps a local path inside that folder to its path in the
 * view.
 */
#include "ctl/folder_server.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "ctl/session_store.h"

namespace {

uint64_t Number(const std::map<std::string, std::string>& kv, const std::string& key) {
    auto it = kv.find(key);
    // A missing key reads as 0, and strtoull gives 0 for non-numeric text and stops at the first
    // non-digit.
    return it == kv.end() ? 0 : strtoull(it->second.c_str(), nullptr, 10);
}

std::string Text(const std::map<std::string, std::string>& kv, const std::string& key) {
    auto it = kv.find(key);
    return it == kv.end() ? "" : it->second;
}

// Lines without " = ", such as the header comment, are ignored; a repeated key keeps its last
// value.
bool ReadOne(const std::string& file, FolderServer& out) {
    std::string text;
    if (!ReadWholeFile(file, text))
        return false;
    std::map<std::string, std::string> kv;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        size_t eq = line.find(" = ");
        if (eq != std::string::npos)
            kv[line.substr(0, eq)] = line.substr(eq + 3);
    }
    out.folder = Text(kv, "folder");
    out.cfg.server_host = Text(kv, "address");
    out.cfg.server_port = static_cast<int>(Number(kv, "port"));
    out.cfg.token_file = Text(kv, "token_file");
    out.cfg.use_ssl = Text(kv, "use_ssl") == "true";
    out.cfg.proxy_host = Text(kv, "proxy_host");
    out.cfg.proxy_port = static_cast<int>(Number(kv, "proxy_port"));
    out.cfg.proxy_user = Text(kv, "proxy_user");
    out.cfg.proxy_password_file = Text(kv, "proxy_password_file");
    out.cfg.relay_host = Text(kv, "relay_host");
    out.cfg.relay_port = static_cast<int>(Number(kv, "relay_port"));
    out.target.address = out.cfg.server_host;
    out.target.port = out.cfg.server_port;
    out.view = Number(kv, "view");
    out.remote_path = Text(kv, "remote_path");
    out.embedded = Text(kv, "embedded") == "true";
    // A file lacking the folder, address, a positive port, a nonzero view or the token file is
    // refused, and the caller then skips that session.
    return !out.folder.empty() && !out.target.address.empty() && out.target.port > 0 &&
           out.view > 0 && !out.cfg.token_file.empty();
}

}  // namespace

int WriteFolderServer(const std::string& session_dir, const std::string& folder,
                      const SyncConfig& cfg, const ServerTarget& target, const FolderConfig& f,
                      std::string& error) {
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"folder", folder},
        {"address", target.address},
        {"port", std::to_string(target.port)},
        {"embedded", cfg.Embedded() ? "true" : "false"},
        // Read later from another working folder: an absolute path.
        {"token_file",
         RealPath(cfg.token_file).empty() ? cfg.token_file : RealPath(cfg.token_file)},
        {"use_ssl", cfg.use_ssl ? "true" : "false"},
        {"proxy_host", cfg.proxy_host},
        {"proxy_port", std::to_string(cfg.proxy_port)},
        {"proxy_user", cfg.proxy_user},
        {"proxy_password_file", cfg.proxy_password_file},
        {"relay_host", cfg.relay_host},
        {"relay_port", std::to_string(cfg.relay_port)},
        {"view", std::to_string(f.view)},
        {"remote_path", f.remote_path},
    };
    std::string text =
        "# Written by corvanectl at every start: how to reach this folder's server.\n";
    for (const auto& [key, value] : entries) {
        // A line break would start a new line that ReadOne would read as another key.
        if (value.find('\n') != std::string::npos) {
            error = "the value of " + key + " holds a line break";
            return -1;
        }
        text += key + " = " + value + "\n";
    }
    return WriteFileAtomic(session_dir + "/server", text, 0600, error);
}

std::vector<FolderServer> ListFolderServers(const CtlPaths& paths) {
    std::vector<FolderServer> out;
    const std::string dir = paths.SessionsDir();
    for (const std::string& id : SessionIds(dir)) {
        FolderServer fs;
        const std::string file = dir + "/" + id + "/server";
        struct stat st;
        // A session whose file is unreadable, incomplete or cannot be stat'ed is skipped.
        if (!ReadOne(file, fs) || stat(file.c_str(), &st) != 0)
            continue;
        fs.written = static_cast<int64_t>(st.st_mtime);
        // Folders keep the order they are first seen; on equal mtimes the session listed earlier
        // stays.
        auto same = std::find_if(out.begin(), out.end(),
                                 [&](const FolderServer& o) { return o.folder == fs.folder; });
        if (same == out.end())
            out.push_back(std::move(fs));
        else if (fs.written > same->written)
            *same = std::move(fs);
    }
    return out;
}

std::string ViewPathOf(const FolderServer& fs, const std::string& local) {
    // Takes `local` to start with fs.folder: folder /home/a/Docs, local /home/a/Docs/x.txt and
    // remote_path /Documents give /Documents/x.txt; local equal to the folder gives remote_path
    // itself, or "/" when that is "/" or empty.
    std::string rel = local.size() > fs.folder.size() ? local.substr(fs.folder.size()) : "";
    std::string base = fs.remote_path == "/" ? "" : fs.remote_path;
    std::string out = base + rel;
    return out.empty() ? "/" : out;
}
