/*
 * Reads the corvanectl configuration into a SyncConfig and then checks it. ReadSyncConfig walks
 * the file line by line: keys before the first folder line go to ApplyGeneral, and keys after it
 * go to the most recent folder through ApplyFolder, with relative paths taken from the file's own
 * folder. ValidateSyncConfig must follow it. It resolves each folder to its real path through
 * CheckFolder and rejects nested folders, then AssignRemotePaths gives default remote paths and
 * rejects overlapping ones within a view. Both report only the first problem, as text in error.
 */
#include "ctl/sync_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include "base/config.h"
#include "ctl/paths.h"

namespace {

// Accepts only plain decimal digits, with no sign or blanks; 20 characters is the length of the
// largest 64-bit value.
bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t& out) {
    if (text.empty() || text.size() > 20)
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        uint64_t next = v * 10 + static_cast<uint64_t>(c - '0');
        // A step that wraps past 64 bits no longer divides back to v, so "18446744073709551616" is
        // rejected.
        if (next / 10 != v)
            return false;
        v = next;
    }
    if (v > max)
        return false;
    out = v;
    return true;
}

bool ParseBool(const std::string& text, bool& out) {
    // Spellings are matched exactly and case-sensitively; anything else leaves out unchanged and
    // fails.
    if (text == "true" || text == "yes" || text == "1") {
        out = true;
        return true;
    }
    if (text == "false" || text == "no" || text == "0") {
        out = false;
        return true;
    }
    return false;
}

std::string Relative(const std::string& base_dir, const std::string& path) {
    // An empty value stays empty, which keeps a setting unset; with dir /etc/corvane, "token"
    // becomes "/etc/corvane/token".
    if (path.empty() || path[0] == '/')
        return path;
    return base_dir + "/" + path;
}

// One general key. 1 applied, 0 not a general key, -1 bad value (reason in `error`).
int ApplyGeneral(SyncConfig& c, const std::string& key, const std::string& value,
                 const std::string& dir, std::string& error) {
    uint64_t n = 0;
    if (key == "server")
        return ParseHostPort(value, c.server_host, c.server_port, error) == 0 ? 1 : -1;
    if (key == "proxy")
        return ParseHostPort(value, c.proxy_host, c.proxy_port, error) == 0 ? 1 : -1;
    if (key == "relay")
        return ParseHostPort(value, c.relay_host, c.relay_port, error) == 0 ? 1 : -1;
    std::map<std::string, std::string*> paths = {{"token_file", &c.token_file},
                                                 {"tls_ca_file", &c.tls_ca_file},
                                                 {"proxy_password_file", &c.proxy_password_file}};
    if (auto it = paths.find(key); it != paths.end()) {
        *it->second = Relative(dir, value);
        return 1;
    }
    if (key == "proxy_user") {
        c.proxy_user = value;
        return 1;
    }
    // One parse serves both keys by choosing the field to fill from the key.
    if (key == "tls" || key == "tls_verify") {
        if (!ParseBool(value, key == "tls" ? c.use_ssl : c.tls_verify)) {
            error = key + " must be true or false";
            return -1;
        }
        return 1;
    }
    std::map<std::string, std::pair<int*, uint64_t>> ports = {
        {"ui_port", {&c.ui_port, 65535}}, {"server_port", {&c.embedded_port, 65535}}};
    if (auto it = ports.find(key); it != ports.end()) {
        if (!ParseUnsigned(value, it->second.second, n)) {
            error = key + " must be a port number (0 for a free port)";
            return -1;
        }
        *it->second.first = static_cast<int>(n);
        return 1;
    }
    if (key == "worker_count") {
        if (!ParseUnsigned(value, 64, n) || n < 2) {
            error = "worker_count must be a number from 2 to 64";
            return -1;
        }
        c.worker_count = static_cast<unsigned>(n);
        return 1;
    }
    return 0;
}

// One key of a folder block. 1 applied, 0 not a folder key, -1 bad value.
int ApplyFolder(FolderConfig& f, const std::string& key, const std::string& value,
                const std::string& dir, std::string& error) {
    uint64_t n = 0;
    if (key == "view") {
        if (!ParseUnsigned(value, UINT64_MAX, n) || n == 0) {
            error = "view must be a view id (1 or more)";
            return -1;
        }
        f.view = n;
        return 1;
    }
    if (key == "remote_path") {
        f.remote_path = value;
        // remote_set records that the path was given, even as "", so AssignRemotePaths keeps an
        // explicit root instead of giving a default.
        f.remote_set = true;
        return 1;
    }
    if (key == "blacklist" || key == "whitelist") {
        (key == "blacklist" ? f.blacklist : f.whitelist) = Relative(dir, value);
        return 1;
    }
    if (key == "max_size") {
        if (!ParseUnsigned(value, UINT64_MAX, n)) {
            error = "max_size must be a number of bytes (0 for no limit)";
            return -1;
        }
        f.max_size = n;
        return 1;
    }
    if (key == "recursive") {
        if (!ParseBool(value, f.recursive)) {
            error = "recursive must be true or false";
            return -1;
        }
        return 1;
    }
    return 0;
}

// A remote path the server accepts: "" or "/" + components without "", "." or "..".
bool CleanRemotePath(std::string& path) {
    // Trailing slashes go first so the last component is not empty; then "docs/a/" becomes
    // "/docs/a", "/" and "" become "" for the root, and "a//b" or "/a/../b" fail.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (path == "/" || path.empty()) {
        path.clear();
        return true;
    }
    if (path[0] != '/')
        path = "/" + path;
    size_t start = 1;
    // After the last component start reaches size()+1, which ends the loop.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        std::string comp = path.substr(start, end - start);
        if (comp.empty() || comp == "." || comp == "..")
            return false;
        start = end + 1;
    }
    return true;
}

std::string BaseName(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // The filesystem root has no last component and is named "root".
    return name.empty() ? "root" : name;
}

int CheckFolder(FolderConfig& f, const std::vector<std::string>& own_dirs, std::string& error) {
    struct stat st;
    // The folder's path is replaced by its resolved form only after every check below has passed.
    if (stat(f.path.c_str(), &st) != 0) {
        error = "folder " + f.path + " does not exist; create it (mkdir -p '" + f.path +
                "') or check the path";
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = f.path + " is not a folder; name a folder to sync";
        return -1;
    }
    std::string real = RealPath(f.path);
    for (const std::string& own : own_dirs) {
        std::string own_real = RealPath(own);
        // A corvanectl folder that cannot be resolved, for instance one not yet created, is
        // compared as given.
        if (own_real.empty())
            own_real = own;
        if (IsWithin(real, own_real) || IsWithin(own_real, real)) {
            error = "folder " + f.path + " holds or lies inside corvanectl's own folder " + own +
                    "; syncing it would sync Corvane's own databases. Choose another folder";
            return -1;
        }
    }
    for (const std::string* filter : {&f.blacklist, &f.whitelist}) {
        if (!filter->empty() && access(filter->c_str(), R_OK) != 0) {
            error = "filter file " + *filter + " cannot be read: " + strerror(errno);
            return -1;
        }
    }
    // A given blacklist file replaces the default black list, which is the only place max_size is
    // written, so the two together are refused.
    if (!f.blacklist.empty() && f.max_size != 0) {
        error = "folder " + f.path +
                ": max_size cannot be combined with a blacklist file; put max_size into the "
                "[File] section of " +
                f.blacklist;
        return -1;
    }
    if (!CleanRemotePath(f.remote_path)) {
        error = "remote_path '" + f.remote_path + "' of folder " + f.path +
                " is not a clean path (no empty, '.' or '..' parts)";
        return -1;
    }
    f.path = real;
    return 0;
}

// Defaults for the remote paths, and no two folders on one place of a view.
int AssignRemotePaths(SyncConfig& cfg, std::string& error) {
    // The count of folders per view decides whether defaults are needed: a lone folder on a view
    // keeps "", the view's root.
    std::map<uint64_t, int> per_view;
    for (const FolderConfig& f : cfg.folders)
        per_view[f.view]++;
    std::set<std::pair<uint64_t, std::string>> taken;
    for (FolderConfig& f : cfg.folders) {
        if (!f.remote_set && per_view[f.view] > 1) {
            std::string base = "/" + BaseName(f.path);
            f.remote_path = base;
            // Clashing names get numbered: /a/docs and /b/docs on view 1 become "/docs" and
            // "/docs-2".
            for (int n = 2; taken.count({f.view, f.remote_path}) != 0; ++n)
                f.remote_path = base + "-" + std::to_string(n);
        }
        // The root "" overlaps every place in its view, so it can share a view with no other
        // folder.
        for (const auto& [view, other] : taken) {
            if (view == f.view &&
                (IsWithin(f.remote_path, other) || IsWithin(other, f.remote_path) ||
                 other.empty() || f.remote_path.empty())) {
                error = "two folders sync with the same place of view " + std::to_string(view) +
                        " ('" + (other.empty() ? "/" : other) + "' and '" +
                        (f.remote_path.empty() ? "/" : f.remote_path) +
                        "'); give each its own remote_path";
                return -1;
            }
        }
        taken.insert({f.view, f.remote_path});
    }
    return 0;
}

}  // namespace

int ParseHostPort(const std::string& text, std::string& host, int& port, std::string& error) {
    size_t colon = text.rfind(':');
    uint64_t n = 0;
    if (colon == std::string::npos || colon == 0 ||
        !ParseUnsigned(text.substr(colon + 1), 65535, n) || n == 0) {
        error = "'" + text + "' is not HOST:PORT (for example 127.0.0.1:7050)";
        return -1;
    }
    host = text.substr(0, colon);
    port = static_cast<int>(n);
    return 0;
}

int ReadSyncConfig(const std::string& file, SyncConfig& out, std::string& error) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        error = "cannot read the configuration file " + file + ": " + strerror(errno);
        return -1;
    }
    // dir is the text before the last slash of the absolute file name: /etc/corvane/c.conf gives
    // /etc/corvane.
    std::string abs = file[0] == '/' ? file : RealPath(file);
    const std::string dir = abs.substr(0, abs.rfind('/'));
    std::string line, key, value;
    for (int no = 1; std::getline(in, line); ++no) {
        // Drops a carriage return, so files with CRLF line ends parse the same.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::string where = file + ":" + std::to_string(no) + ": ";
        int kind = Config::ParseLine(line, key, value);
        if (kind < 0) {
            error = where +
                    "not a 'key = value' line (quote values with blanks; an empty "
                    "value is written \"\")";
            return -1;
        }
        // Lines for which ParseLine returns 0 carry no key and are skipped.
        if (kind == 0)
            continue;
        std::string why;
        if (key == "folder") {
            // A folder line starts a new block, and every later key goes to this folder until the
            // next folder line.
            FolderConfig f;
            f.path = Relative(dir, value);
            out.folders.push_back(f);
            continue;
        }
        int rc = out.folders.empty() ? ApplyGeneral(out, key, value, dir, why)
                                     : ApplyFolder(out.folders.back(), key, value, dir, why);
        // A key that no folder accepts is tried as a general key only to pick the message: a
        // general key inside a folder block is reported as misplaced whether or not its value is
        // valid.
        if (rc == 0 && !out.folders.empty() && ApplyGeneral(out, key, value, dir, why) != 0) {
            why = "'" + key + "' is a general setting: move it above the first 'folder' line";
            rc = -1;
        } else if (rc == 0) {
            why = "unknown key '" + key + "'" +
                  (out.folders.empty() ? " (folder settings follow a 'folder = PATH' line)" : "");
            rc = -1;
        }
        if (rc < 0) {
            error = where + why;
            return -1;
        }
    }
    return 0;
}

int ValidateSyncConfig(SyncConfig& cfg, const std::vector<std::string>& own_dirs,
                       std::string& error) {
    if (cfg.folders.empty()) {
        error =
            "no folder to sync; name one (corvanectl sync FOLDER) or add a 'folder = PATH' "
            "line to the configuration";
        return -1;
    }
    // Only a remote server needs a token; with an empty server host the embedded server is used.
    if (!cfg.Embedded() && cfg.token_file.empty()) {
        error =
            "a server needs its login token: give --token-file FILE (token_file in the "
            "configuration), a file that holds the token on its first line";
        return -1;
    }
    if (!cfg.token_file.empty() && access(cfg.token_file.c_str(), R_OK) != 0) {
        error = "token file " + cfg.token_file + " cannot be read: " + strerror(errno);
        return -1;
    }
    // Folders are resolved before the nesting test, so links cannot hide that one folder lies
    // inside another.
    for (FolderConfig& f : cfg.folders) {
        if (CheckFolder(f, own_dirs, error) != 0)
            return -1;
    }
    for (size_t i = 0; i < cfg.folders.size(); ++i) {
        for (size_t j = 0; j < cfg.folders.size(); ++j) {
            // Every ordered pair is tested, so each folder is checked as both the inner and the
            // outer one.
            if (i != j && IsWithin(cfg.folders[i].path, cfg.folders[j].path)) {
                error = "folder " + cfg.folders[i].path + " lies inside " + cfg.folders[j].path +
                        " (or is the same); a folder can be synced by one session only";
                return -1;
            }
        }
    }
    // Remote paths come last because the defaults use the resolved folder names and the remote
    // paths CheckFolder has cleaned.
    return AssignRemotePaths(cfg, error);
}
