// The commands of corvanectl (docs/corvanectl.md). Each takes the arguments after its name and
// returns the program's exit code: 0 success, 1 failure at run time, 2 bad usage or a start
// that could not happen (the message says what to do).
#pragma once

#include <string>
#include <vector>

using Args = std::vector<std::string>;

[[nodiscard]] int CmdSync(const Args& args);
[[nodiscard]] int CmdRun(const Args& args);
[[nodiscard]] int CmdStatus(const Args& args);
[[nodiscard]] int CmdPauseResume(const std::string& action, const Args& args);
[[nodiscard]] int CmdStop(const Args& args);
[[nodiscard]] int CmdSend(const Args& args);
[[nodiscard]] int CmdInstallService(const Args& args);
// ctl/trash.cpp: the local recycle bin.
[[nodiscard]] int CmdTrash(const Args& args);
[[nodiscard]] int CmdRestore(const Args& args);
// ctl/server_history.cpp: the server's history of a synced folder.
[[nodiscard]] int CmdVersions(const Args& args);
[[nodiscard]] int CmdRestoreVersion(const Args& args);  // restore FILE --version N
[[nodiscard]] int CmdServerTrash(const Args& args);     // trash --server [FOLDER]
[[nodiscard]] int CmdServerRestore(const Args& args);   // restore --server PATH
// Whether `name` is one of `args`.
[[nodiscard]] bool HasArg(const Args& args, const std::string& name);

// The overview of every command.
std::string MainHelp();
