// Before the daemon starts, corvanectl logs in to the server itself, the way the daemon will
// (same channel through proxy or relay, TLS first when asked, then connect with the token), so
// that a new user learns at once and in plain words what is wrong: no server at the address,
// a wrong token, a view the token may not use. It also makes each folder's remote path on the
// server when it is missing (the daemon pulls from an existing folder only).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/pobject.h"
#include "ctl/sync_config.h"
#include "wire/channel.h"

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

// Opens a channel to the server as the daemon would (proxy, relay, TLS) and logs in for `view`;
// the connect reply (with the additions the server announces) in `connect_reply`. 0, or -1
// with a message for the user in `error`.
[[nodiscard]] int OpenServerSession(const SyncConfig& cfg, const ServerTarget& target,
                                    uint64_t view, std::unique_ptr<Channel>& ch,
                                    PObject& connect_reply, std::string& error);
// One request on such a channel (the agent added); the reply's error code in `code` (0 when
// none). 0, or -1 when no answer came.
[[nodiscard]] int ServerRequest(Channel& ch, uint8_t command, PObject request, PObject& reply,
                                uint32_t& code);
// Whether a connect reply announces the addition `name`.
[[nodiscard]] bool Announces(const PObject& connect_reply, const std::string& name);
