// corvanectl: the control client of corvane-daemon. See MainHelp() and docs/corvanectl.md.
#include <iostream>
#include <string>

#include "ctl/commands.h"

int main(int argc, char** argv) {
    // With no command, the help goes to stderr with the usage exit code 2, unlike an explicit help
    // request, which goes to stdout with 0.
    if (argc < 2) {
        std::cerr << MainHelp();
        return 2;
    }
    const std::string command = argv[1];
    // The commands receive only the words after the command name.
    const Args args(argv + 2, argv + argc);
    if (command == "--help" || command == "-h" || command == "help") {
        std::cout << MainHelp();
        return 0;
    }
    if (command == "sync")
        return CmdSync(args);
    if (command == "run")
        return CmdRun(args);
    if (command == "status")
        return CmdStatus(args);
    // Pause and resume share one handler, which is told which of the two was asked for.
    if (command == "pause" || command == "resume")
        return CmdPauseResume(command, args);
    if (command == "stop")
        return CmdStop(args);
    if (command == "send")
        return CmdSend(args);
    if (command == "install-service")
        return CmdInstallService(args);
    if (command == "trash")
        return CmdTrash(args);
    if (command == "restore")
        return CmdRestore(args);
    if (command == "versions")
        return CmdVersions(args);
    // Any other word is a usage error: the message and the help go to stderr with exit code 2.
    std::cerr << "corvanectl: unknown command '" << command << "'\n" << MainHelp();
    return 2;
}
