// The commands of corvanectl (docs/corvanectl.md). Each takes the arguments after its name and
// returns the program's exit code: 0 success, 1 failure at run time, 2 bad usage or a start
// that could not happen (the message says what to do).
#pragma once

#include <string>
#include <vector>

using Args = std::vector<std::string>;

int CmdSync(const Args& args);
int CmdRun(const Args& args);
int CmdStatus(const Args& args);
int CmdPauseResume(const std::string& action, const Args& args);
int CmdStop(const Args& args);
int CmdSend(const Args& args);
int CmdInstallService(const Args& args);
// ctl/trash.cpp: the local recycle bin.
int CmdTrash(const Args& args);
int CmdRestore(const Args& args);

// The overview of every command.
std::string MainHelp();
