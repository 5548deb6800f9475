// The listening side of corvane-server: binds, announces "listening on ADDR:PORT" on standard
// output, accepts connections (one thread each), purges the trash and expired resume tokens
// now and then, and on stop (ServerContext::stop_flag) stops accepting, lets the connections
// finish the request under way and joins them.
#pragma once

#include "server/server_context.h"

// Sets everything up from `ctx.cfg` (sessions, storage, TLS files): 0, or -1 with a message
// in `err`.
[[nodiscard]] int PrepareServer(ServerContext& ctx, std::string* err);

// Serves until the stop flag is set. 0 on a clean stop, -1 when the socket cannot be bound
// (message in `err`).
[[nodiscard]] int RunServer(ServerContext& ctx, std::string* err);

// Installs SIGTERM/SIGINT handlers that set `ctx.stop_flag`, and ignores SIGPIPE.
void InstallStopSignals(ServerContext& ctx);
