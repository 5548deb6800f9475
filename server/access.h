// Who may log in: the tokens of sessions_file and those an admin handed out with
// `corvane-server token add` (kept in the database as digests), the admin commands themselves,
// and the reload a running server does on SIGHUP.
#pragma once

#include <memory>
#include <string>

#include "server/server_config.h"

class MetaStore;
struct ServerContext;

// SHA-256 of `token` as 64 lower-case hex digits.
std::string TokenDigest(const std::string& token);

// Builds the token table from `cfg`'s sessions_file and `db`'s access tokens. 0, or -1 with a
// message in `err`.
[[nodiscard]] int LoadSessions(const ServerConfig& cfg, MetaStore& db,
                               std::shared_ptr<SessionTable>* out, std::string* err);

// The metadata store of an admin command (the storage directory made when missing); null
// with the reason printed on standard error.
std::unique_ptr<MetaStore> OpenAdminStore(const ServerConfig& cfg);

// Runs cfg.admin_args against the storage directory; prints results on standard output and
// failures on standard error. The process exit code (0, 1 failure, 2 wrong usage).
int RunAdmin(const ServerConfig& cfg);

// SIGHUP: takes the tokens and views anew, and closes the connections of tokens no longer
// known. Keeps the old tokens when the new ones cannot be read (logged).
void ReloadAccess(ServerContext& ctx);
