/*
 * Runs the corvanectl program as a child process whose HOME and XDG folders lie inside the
 * CtlUser's TempDir. It either runs to completion (Run) or in the background (Start), with stdout
 * and stderr captured to files. Run and Interrupt poll through WaitPid and, on a timeout, kill and
 * reap the child with SIGKILL. BackgroundRunning and Interrupt share m_bg and m_bg_exit, so an
 * exit reaped by one is still reported by the other. The destructor interrupts any background run
 * that is still going.
 */
#include "ctl_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "ctl/json.h"
#include "support/wait.h"

#ifndef CORVANECTL_BIN
// The build may pass the program's path. execve does not search PATH, so a bare name here resolves
// against the working directory.
#define CORVANECTL_BIN "corvanectl"
#endif

namespace {

// Waits for `pid` at most `timeout_ms`: its exit code (128 + signal), or -1 (still running).
int WaitPid(pid_t pid, int timeout_ms) {
    // Stays -1 when the deadline passes before waitpid reports that the child ended.
    int code = -1;
    WaitUntil(
        [&] {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) != pid)
                return false;
            // A death by signal maps to 128 + signal number, so SIGKILL (9) gives 137.
            code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return true;
        },
        std::chrono::milliseconds(timeout_ms), std::chrono::milliseconds(20));
    return code;
}

int KillAndReap(pid_t pid) {
    kill(pid, SIGKILL);
    int st = 0;
    // A blocking waitpid reaps the killed child, so no zombie process is left behind.
    waitpid(pid, &st, 0);
    return -1;
}

}  // namespace

CtlUser::CtlUser() : m_program(CORVANECTL_BIN) {
    const char* path = getenv("PATH");
    // Used only when the test process itself has no PATH.
    m_path_env = path != nullptr ? path : "/usr/bin:/bin";
    mkdir(home().c_str(), 0700);
}

CtlUser::~CtlUser() {
    if (m_bg > 0)
        Interrupt(60);
}

std::string CtlUser::Folder(const std::string& name) const {
    std::string p = home() + "/" + name;
    mkdir(p.c_str(), 0700);
    return p;
}

pid_t CtlUser::Spawn(const std::vector<std::string>& args, const std::string& out,
                     const std::string& err) {
    // The child gets only these variables, so its config, data, state and runtime files all land
    // under m_dir and not in the real user's folders.
    std::vector<std::string> env = {
        "HOME=" + home(),
        "XDG_CONFIG_HOME=" + m_dir.path() + "/config",
        "XDG_DATA_HOME=" + m_dir.path() + "/data",
        "XDG_STATE_HOME=" + m_dir.path() + "/state",
        "XDG_RUNTIME_DIR=" + m_dir.path() + "/run",
        "PATH=" + m_path_env,
    };
    std::vector<std::string> argv = {m_program};
    argv.insert(argv.end(), args.begin(), args.end());
    // The char* arrays point into the argv and env strings, which stay alive until execve; both
    // arrays are built before fork.
    std::vector<char*> cargv, cenv;
    for (std::string& a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (std::string& e : env)
        cenv.push_back(e.data());
    cenv.push_back(nullptr);
    mkdir((m_dir.path() + "/run").c_str(), 0700);
    pid_t pid = fork();
    // In the child, stdin comes from /dev/null so the program never waits for input, and the
    // output files are truncated on each spawn.
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        execve(cargv[0], cargv.data(), cenv.data());
        // Reached only when execve fails; 127 is the shell's code for a command that cannot be
        // run.
        _exit(127);
    }
    return pid;
}

CtlResult CtlUser::Run(const std::vector<std::string>& args, int timeout_s) {
    const std::string out = m_dir.path() + "/run.out";
    const std::string err = m_dir.path() + "/run.err";
    CtlResult r;
    pid_t pid = Spawn(args, out, err);
    // If fork fails, the result keeps exit_code -1 and empty output.
    if (pid <= 0)
        return r;
    r.exit_code = WaitPid(pid, timeout_s * 1000);
    // On a timeout the child is killed, but exit_code stays -1; whatever the child wrote before
    // that is still read back below.
    if (r.exit_code < 0)
        KillAndReap(pid);
    r.out = ReadAll(out);
    r.err = ReadAll(err);
    return r;
}

bool CtlUser::Start(const std::vector<std::string>& args) {
    // Background runs write to bg.out and bg.err, apart from Run's files, so a Run made meanwhile
    // from a "second shell" does not truncate the background output.
    m_bg = Spawn(args, m_dir.path() + "/bg.out", m_dir.path() + "/bg.err");
    return m_bg > 0;
}

bool CtlUser::BackgroundRunning() {
    if (m_bg <= 0)
        return false;
    int st = 0;
    // With WNOHANG, waitpid returns 0 while the child runs, which counts as still running.
    if (waitpid(m_bg, &st, WNOHANG) != m_bg)
        return true;
    m_bg_exit = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    m_bg = -1;
    return false;
}

int CtlUser::Interrupt(int timeout_s) {
    if (m_bg <= 0)
        return m_bg_exit;  // it ended (and was reaped) before
    kill(m_bg, SIGINT);
    int code = WaitPid(m_bg, timeout_s * 1000);
    // When the child ignores SIGINT past the timeout, it is killed and -1 is returned.
    if (code < 0)
        KillAndReap(m_bg);
    m_bg = -1;
    return code;
}

std::string CtlUser::Output() const {
    return ReadAll(m_dir.path() + "/bg.out") + ReadAll(m_dir.path() + "/bg.err");
}

PObject CtlUser::StatusJson() {
    CtlResult r = Run({"status", "--json"}, 30);
    PObject o;
    std::string error;
    // Any failure, whether a non-zero exit or unparsable JSON, yields a default PObject.
    if (r.exit_code != 0 || JsonToPObject(r.out, o, error) != 0)
        return PObject();
    return o;
}
