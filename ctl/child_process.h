// The programs corvanectl starts (corvane-daemon, corvane-server): found next to corvanectl,
// in the build tree beside it, or on PATH; run in their own process group (a Ctrl-C in the
// terminal reaches corvanectl only, which then stops them in order) and ended with corvanectl
// even when it is killed (parent-death signal).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Where `name` is: the folder of the running corvanectl, then the build tree's folder for it
// (../server, ../src/daemon relative to ctl/), then each folder of PATH. "" when not found.
std::string FindProgram(const std::string& name);

// The message for a program that FindProgram could not find: what is missing and how to get it.
std::string MissingProgramText(const std::string& name);

class ChildProcess {
  public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts `argv` (argv[0] is the program's path). Standard output goes to a pipe that
    // ReadLine reads when `capture_stdout`, else to `log_file`; standard error always goes to
    // `log_file` (appended, mode 0600). 0, or -1 with the reason in `error`.
    [[nodiscard]] int Start(const std::vector<std::string>& argv, const std::string& log_file,
                            bool capture_stdout, std::string& error);
    // One line of the captured standard output, waiting at most `timeout_ms`. False on
    // time-out or end of output.
    [[nodiscard]] bool ReadLine(std::string& line, int timeout_ms);
    // Whether it still runs (reaps it when it ended; ExitStatus then tells how).
    [[nodiscard]] bool Running();
    // Waits at most `timeout_ms` for it to end. True when it ended.
    [[nodiscard]] bool Wait(int timeout_ms);
    // SIGTERM, a wait of at most `timeout_ms`, then SIGKILL. True when it ended on its own.
    [[nodiscard]] bool Terminate(int timeout_ms);
    // The exit code, 128 + signal for a signal, -1 while running or unknown.
    [[nodiscard]] int ExitStatus() const { return m_status; }
    pid_t pid() const { return m_pid; }

  private:
    pid_t m_pid = -1;
    int m_out = -1;
    int m_status = -1;
    std::string m_buffer;
};
