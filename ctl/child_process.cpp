/*
 * Finds helper programs and runs each as a child whose lifetime a ChildProcess object tracks.
 * FindProgram reads the running executable's folder from /proc/self/exe and tries folders relative
 * to it before the folders of PATH. Start forks, and the child (ExecChild) moves into its own
 * process group, asks for SIGTERM when its parent dies, points its standard streams at /dev/null
 * and a log or pipe, then execs. In the parent, ReadLine buffers the pipe and splits it into
 * lines, Running reaps with a non-blocking waitpid and records how the child ended, Wait polls
 * Running, and Terminate escalates from SIGTERM to SIGKILL.
 */
#include "ctl/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

// S_ISREG is checked because access(X_OK) alone also succeeds on a searchable directory of the
// same name.
bool IsExecutable(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string SelfDir() {
    char buf[4096];
    // readlink does not null-terminate, so the string is built from the returned length; the
    // result drops the last "/" and what follows, e.g. "/opt/c/bin/corvanectl" gives "/opt/c/bin".
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0)
        return "";
    std::string self(buf, static_cast<size_t>(n));
    return self.substr(0, self.rfind('/'));
}

// In the child, before exec: its own process group, gone with its parent, I/O redirected.
// Only async-signal-safe calls here: the parent has other threads.
[[noreturn]] void ExecChild(char* const* args, int out_fd, int err_fd, pid_t parent) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal only covers parent deaths after prctl; a parent that died between fork and
    // prctl has already reparented the child, which this comparison with the pid taken before fork
    // catches.
    if (getppid() != parent)
        _exit(127);  // the parent is already gone
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0)
        dup2(devnull, 0);
    // The dup2 copies do not carry FD_CLOEXEC, so they survive exec while the O_CLOEXEC originals
    // (log, pipe ends) close then.
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    sigset_t none;
    sigemptyset(&none);
    // The signal mask survives exec, and so do ignored dispositions; both are reset so the program
    // starts with default handling whatever the parent blocked or ignored.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    execv(args[0], args);
    // Reached only when execv failed; exit code 127 lets the parent tell this apart through
    // ExitStatus.
    const char msg[] = "corvanectl: exec failed\n";
    (void)!write(err_fd, msg, sizeof(msg) - 1);
    _exit(127);
}

}  // namespace

std::string FindProgram(const std::string& name) {
    const std::string self = SelfDir();
    if (!self.empty()) {
        // E.g. with corvanectl in /b/ctl this tries /b/ctl/NAME, /b/ctl/../server/NAME and
        // /b/ctl/../src/daemon/NAME; the ".." parts are not normalized.
        for (const char* rel : {"/", "/../server/", "/../src/daemon/"}) {
            std::string p = self + rel + name;
            if (IsExecutable(p))
                return p;
        }
    }
    const char* path = getenv("PATH");
    std::string rest = path != nullptr ? path : "";
    size_t start = 0;
    // The <= lets a trailing empty entry be visited; empty entries are skipped rather than taken
    // as the current folder, e.g. "/a::/b" checks only /a and /b.
    while (start <= rest.size()) {
        size_t end = rest.find(':', start);
        if (end == std::string::npos)
            end = rest.size();
        std::string dir = rest.substr(start, end - start);
        if (!dir.empty() && IsExecutable(dir + "/" + name))
            return dir + "/" + name;
        start = end + 1;
    }
    return "";
}

std::string MissingProgramText(const std::string& name) {
    return name +
           " was not found (looked next to corvanectl, in the build tree beside it and on "
           "PATH); build it with `cmake --build build --target " +
           name + "` or install it on PATH";
}

ChildProcess::~ChildProcess() {
    if (m_pid > 0)
        (void)Terminate(5000);  // it ends either way (killed after the wait); nobody to tell
    if (m_out >= 0)
        close(m_out);
}

int ChildProcess::Start(const std::vector<std::string>& argv, const std::string& log_file,
                        bool capture_stdout, std::string& error) {
    int err_fd = open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (err_fd < 0) {
        error = "cannot open " + log_file + ": " + strerror(errno);
        return -1;
    }
    int pipe_fds[2] = {-1, -1};
    if (capture_stdout && pipe2(pipe_fds, O_CLOEXEC) != 0) {
        error = std::string("cannot create a pipe: ") + strerror(errno);
        close(err_fd);
        return -1;
    }
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Taken before fork so the child can compare it with getppid.
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0)
        ExecChild(args.data(), capture_stdout ? pipe_fds[1] : err_fd, err_fd, parent);
    // The parent must drop its copy of the pipe's write end, or ReadLine would never see end of
    // output after the child exits.
    close(err_fd);
    if (capture_stdout)
        close(pipe_fds[1]);
    if (pid < 0) {
        error = std::string("cannot start ") + argv[0] + ": " + strerror(errno);
        if (capture_stdout)
            close(pipe_fds[0]);
        return -1;
    }
    m_pid = pid;
    m_out = capture_stdout ? pipe_fds[0] : -1;
    m_status = -1;
    return 0;
}

bool ChildProcess::ReadLine(std::string& line, int timeout_ms) {
    // The deadline is fixed once, so EINTR or partial reads without a newline do not extend the
    // total wait: a 1000 ms call that gets half a line at 300 ms polls at most 700 ms more.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        size_t nl = m_buffer.find('\n');
        if (nl != std::string::npos) {
            line = m_buffer.substr(0, nl);
            m_buffer.erase(0, nl + 1);
            return true;
        }
        if (m_out < 0)
            return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{m_out, POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        char buf[4096];
        ssize_t got = read(m_out, buf, sizeof(buf));
        if (got < 0 && errno == EINTR)
            continue;
        // End of output: the pipe is closed and the loop runs once more so lines still buffered
        // are returned first; a trailing fragment without a newline is never returned.
        if (got <= 0) {
            close(m_out);
            m_out = -1;
            continue;
        }
        m_buffer.append(buf, static_cast<size_t>(got));
    }
}

bool ChildProcess::Running() {
    if (m_pid <= 0)
        return false;
    int st = 0;
    // 0 means still running; any other result (reaped, or an error) clears m_pid, and only a real
    // reap sets m_status, e.g. death by SIGTERM gives 128 + 15 = 143.
    pid_t r = waitpid(m_pid, &st, WNOHANG);
    if (r == 0)
        return true;
    if (r == m_pid)
        m_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    m_pid = -1;
    return false;
}

bool ChildProcess::Wait(int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Running()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        // Polling in 20 ms steps: waitpid has no timeout, so an ended child is noticed at most
        // about 20 ms late.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool ChildProcess::Terminate(int timeout_ms) {
    if (!Running())
        return true;
    kill(m_pid, SIGTERM);
    if (Wait(timeout_ms))
        return true;
    kill(m_pid, SIGKILL);
    (void)Wait(10000);  // SIGKILL cannot be refused; the answer is "not on its own" either way
    return false;
}
