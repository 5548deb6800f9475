/*
 * Builds the daemon's key = value configuration text from the per-user paths and sync settings,
 * quoting every value, and writes it atomically with mode 0600. The system filter and log level
 * files get starter contents only when absent, so the user's later edits survive each start. The
 * text is built in full before anything is written, so a path that cannot be quoted leaves no file
 * changed.
 */
#include "ctl/daemon_config.h"

#include <unistd.h>

#include <utility>
#include <vector>

// Double quotes are tried first and single quotes only when the value holds a double quote, e.g.
// a"b becomes 'a"b'; a value with both kinds, or with CR or LF, returns false and leaves `quoted`
// untouched.
bool QuoteConfigValue(const std::string& value, std::string& quoted) {
    if (value.find_first_of("\r\n") != std::string::npos)
        return false;
    if (value.find('"') == std::string::npos) {
        quoted = "\"" + value + "\"";
        return true;
    }
    if (value.find('\'') == std::string::npos) {
        quoted = "'" + value + "'";
        return true;
    }
    return false;
}

int DaemonConfigText(const CtlPaths& paths, const SyncConfig& cfg, int ui_port, std::string& out,
                     std::string& error) {
    const std::vector<std::pair<const char*, std::string>> entries = {
        {"db_path", paths.data + "/db.sqlite"},
        {"fstat_db_path", paths.data + "/file-status.sqlite"},
        {"filter_db_path", paths.data + "/filter.sqlite"},
        {"system_filter_path", paths.SystemFilter()},
        {"pid_file_path", paths.runtime + "/daemon.pid"},
        {"log_file_path", paths.DaemonLog()},
        {"log_level_file_path", paths.LogLevels()},
        {"socket_path", paths.runtime + "/socket"},
        {"ui_sock_path", paths.runtime + "/ui-socket"},
        {"worker_count", std::to_string(cfg.worker_count)},
        {"ui_port", std::to_string(ui_port)},
        {"use_ssl", cfg.use_ssl ? "true" : "false"},
        {"tls_ca_file", cfg.tls_ca_file},
        {"tls_verify", cfg.tls_verify ? "true" : "false"},
    };
    // Numbers and booleans are quoted like paths, so each line reads e.g. worker_count = "4".
    out = "# Written by corvanectl at every start; changes here are overwritten.\n";
    for (const auto& [key, value] : entries) {
        std::string quoted;
        if (!QuoteConfigValue(value, quoted)) {
            error = std::string("the path for ") + key + " (" + value +
                    ") holds both quote kinds or a line break; use other folders";
            return -1;
        }
        out += std::string(key) + " = " + quoted + "\n";
    }
    return 0;
}

int WriteDaemonFiles(const CtlPaths& paths, const SyncConfig& cfg, int ui_port,
                     std::string& error) {
    std::string text;
    // The || short-circuits, so a quoting error returns before daemon.conf is written.
    if (DaemonConfigText(paths, cfg, ui_port, text, error) != 0 ||
        WriteFileAtomic(paths.DaemonConfig(), text, 0600, error) != 0) {
        return -1;
    }
    // access() only tests existence; an existing file is left exactly as it is.
    if (access(paths.SystemFilter().c_str(), F_OK) != 0 &&
        WriteFileAtomic(paths.SystemFilter(),
                        "# Names no folder syncs (filter syntax: docs/filter-files.md).\n"
                        "[Version]\nmajor = 1\nminor = 0\n",
                        0600, error) != 0) {
        return -1;
    }
    if (access(paths.LogLevels().c_str(), F_OK) != 0 &&
        WriteFileAtomic(paths.LogLevels(),
                        "# Log levels per component (docs/configuration.md); 7 = debug.\n"
                        "client_debug = 6\nworker_debug = 6\nsyncer_debug = 6\n",
                        0600, error) != 0) {
        return -1;
    }
    return 0;
}
