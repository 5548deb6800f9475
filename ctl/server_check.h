// Before the daemon starts, corvanectl logs in to the server itself, the way the daemon will
// (same channel through proxy or relay, TLS first when asked, then connect with the token), so
// that a new user learns at once and in plain words what is wrong: no server at the address,
// a wrong token, a view the token may not use. It also makes each folder's remote path on the
// server when it is missing (the daemon pulls from an existing folder only).
#pragma once

#include <string>

#include "ctl/sync_config.h"

struct ServerTarget {
    std::string address;  // IPv4 dotted form (names are looked up first)
    int port = 0;
    std::string token;
};

// `host` as an IPv4 address in dotted form. 0, or -1 with the reason in `error`.
[[nodiscard]] int ResolveIPv4(const std::string& host, std::string& address, std::string& error);

// The login token: the first line of `file`, blanks trimmed; with `first_word` only its first
// word (a server's sessions file line "token 1,2" works too). 0, or -1 with the reason.
[[nodiscard]] int ReadToken(const std::string& file, std::string& token, std::string& error,
                            bool first_word = true);

// Logs in once per view of `cfg` and creates the missing remote paths. The TLS CA and checking
// settings are those of Settings::getInstance() (load the daemon's configuration first).
// 0, or -1 with a message for the user in `error`.
[[nodiscard]] int CheckServer(const SyncConfig& cfg, const ServerTarget& target,
                              std::string& error);
