// The configuration file corvanectl writes for corvane-daemon at every start (daemon.conf in
// the config folder; keys in docs/configuration.md): per-user paths for the databases, the
// log and the system black list, the UI port, the worker count and the TLS settings.
#pragma once

#include <string>

#include "ctl/paths.h"
#include "ctl/sync_config.h"

// `value` quoted for a key = value line ("..." or '...'). False when it holds both quote
// kinds or a line break, which the syntax cannot carry.
[[nodiscard]] bool QuoteConfigValue(const std::string& value, std::string& quoted);

// The file's text. 0, or -1 with the reason in `error`.
[[nodiscard]] int DaemonConfigText(const CtlPaths& paths, const SyncConfig& cfg, int ui_port,
                                   std::string& out, std::string& error);

// Writes daemon.conf, and the system black list and log level file when they are missing
// (they are the user's to edit afterwards). 0, or -1 with the reason in `error`.
[[nodiscard]] int WriteDaemonFiles(const CtlPaths& paths, const SyncConfig& cfg, int ui_port,
                                   std::string& error);
