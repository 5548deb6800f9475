// `corvanectl sync` and `corvanectl run`: start the server (embedded default) and the daemon,
// play the UI (port announcement, link, link_connection, add_session per folder, resume),
// print the notifications and the live progress, and on SIGINT / SIGTERM stop the daemon
// (the "stop" action) and then the server.
#pragma once

#include "ctl/sync_config.h"

// Runs until a signal or until the daemon ends. Exit code for the program: 0 after a clean
// stop, 1 when the daemon ended by itself, 2 when the start failed (the reason is printed on
// standard error with what to do).
[[nodiscard]] int RunSync(SyncConfig cfg);
