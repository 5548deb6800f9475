// The daemon program: corvane-daemon [CONFIG] [UI_PORT] (docs/daemon.md).
#pragma once

// Runs the daemon until a stop action or SIGTERM/SIGINT. -1 for more than two arguments, an
// empty config path or a log that cannot be opened; 0 otherwise.
[[nodiscard]] int DaemonMain(int argc, char** argv);
