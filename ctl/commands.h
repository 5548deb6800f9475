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

// The overview of every command.
std::string MainHelp();
