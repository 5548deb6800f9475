// Runs the real corvanectl with HOME and the XDG folders inside a temporary directory, as a
// new user on a fresh machine would (corvanectl finds corvane-daemon and corvane-server in the
// build tree beside it).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/pobject.h"
#include "support/slow_forwarder.h"
#include "support/temp_dir.h"

struct CtlResult {
    int exit_code = -1;  // 128 + signal when killed; -1 when it did not end in time
    std::string out;
    std::string err;
};

class CtlUser {
  public:
    CtlUser();
    ~CtlUser();
    CtlUser(const CtlUser&) = delete;
    CtlUser& operator=(const CtlUser&) = delete;

    // Runs `corvanectl ARGS` to its end (at most `timeout_s`; then it is killed).
    CtlResult Run(const std::vector<std::string>& args, int timeout_s = 60);
    // Starts `corvanectl ARGS` in the background; its output goes to files read by Output().
    bool Start(const std::vector<std::string>& args);
    // SIGINT (Ctrl-C) to the background corvanectl and a wait of at most `timeout_s`. Its exit
    // code (also when it had ended before), or -1 when it had to be killed.
    int Interrupt(int timeout_s = 90);
    // Whether the background corvanectl still runs (reaps it when it ended).
    bool BackgroundRunning();
    std::string Output() const;

    // A folder in the user's home, made when missing.
    std::string Folder(const std::string& name) const;
    std::string home() const { return m_dir.path() + "/home"; }
    std::string DataDir() const { return m_dir.path() + "/data/corvane"; }
    std::string RuntimeFile() const { return m_dir.path() + "/run/corvane/daemon.json"; }
    std::string ViewDir(int view = 1) const {
        return DataDir() + "/server/root/views/" + std::to_string(view);
    }
    const std::string& dir() const { return m_dir.path(); }

    // `corvanectl status --json`, parsed; a null value when it failed.
    PObject StatusJson();

    // Replaces the program path (to run a copy that stands alone) and the PATH it sees.
    void UseProgram(const std::string& program, const std::string& path_env) {
        m_program = program;
        m_path_env = path_env;
    }

  private:
    pid_t Spawn(const std::vector<std::string>& args, const std::string& out,
                const std::string& err);

    TempDir m_dir;
    std::string m_program;
    std::string m_path_env;
    pid_t m_bg = -1;
    int m_bg_exit = -1;  // exit code of a background run that was reaped
};

