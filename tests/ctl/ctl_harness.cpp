#include "ctl_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <thread>

#include "ctl/json.h"
#include "support/wait.h"

#ifndef CORVANECTL_BIN
#define CORVANECTL_BIN "corvanectl"
#endif

namespace {

// Waits for `pid` at most `timeout_ms`: its exit code (128 + signal), or -1 (still running).
int WaitPid(pid_t pid, int timeout_ms) {
    int code = -1;
    WaitUntil(
        [&] {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) != pid)
                return false;
            code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return true;
        },
        std::chrono::milliseconds(timeout_ms), std::chrono::milliseconds(20));
    return code;
}

int KillAndReap(pid_t pid) {
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    return -1;
}

}  // namespace

CtlUser::CtlUser() : m_program(CORVANECTL_BIN) {
    const char* path = getenv("PATH");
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
    std::vector<char*> cargv, cenv;
    for (std::string& a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (std::string& e : env)
        cenv.push_back(e.data());
    cenv.push_back(nullptr);
    mkdir((m_dir.path() + "/run").c_str(), 0700);
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        execve(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    return pid;
}

CtlResult CtlUser::Run(const std::vector<std::string>& args, int timeout_s) {
    const std::string out = m_dir.path() + "/run.out";
    const std::string err = m_dir.path() + "/run.err";
    CtlResult r;
    pid_t pid = Spawn(args, out, err);
    if (pid <= 0)
        return r;
    r.exit_code = WaitPid(pid, timeout_s * 1000);
    if (r.exit_code < 0)
        KillAndReap(pid);
    r.out = ReadAll(out);
    r.err = ReadAll(err);
    return r;
}

bool CtlUser::Start(const std::vector<std::string>& args) {
    m_bg = Spawn(args, m_dir.path() + "/bg.out", m_dir.path() + "/bg.err");
    return m_bg > 0;
}

bool CtlUser::BackgroundRunning() {
    if (m_bg <= 0)
        return false;
    int st = 0;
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
    if (r.exit_code != 0 || JsonToPObject(r.out, o, error) != 0)
        return PObject();
    return o;
}

struct SlowForwarder::Impl {
    int listen_fd = -1;
    int target = 0;
    size_t rate = 0;
    std::atomic<bool> stop{false};
    std::thread acceptor;
    std::mutex lock;
    std::list<std::thread> pumps;
    std::list<int> fds;

    // Copies `from` to `to` in slices paced to the rate, until either side closes or stop.
    void Pump(int from, int to) {
        const size_t slice = std::max<size_t>(rate / 20, 1024);
        std::vector<char> buf(slice);
        while (!stop.load()) {
            pollfd p{from, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            ssize_t n = read(from, buf.data(), buf.size());
            if (n <= 0)
                break;
            for (ssize_t done = 0; done < n;) {
                ssize_t w =
                    send(to, buf.data() + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
                if (w <= 0)
                    return;
                done += w;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        shutdown(to, SHUT_WR);
    }

    void Accept() {
        while (!stop.load()) {
            pollfd p{listen_fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            int c = accept(listen_fd, nullptr, nullptr);
            if (c < 0)
                continue;
            int s = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(target));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
                close(c);
                close(s);
                continue;
            }
            std::lock_guard<std::mutex> g(lock);
            fds.push_back(c);
            fds.push_back(s);
            pumps.emplace_back([this, c, s] { Pump(c, s); });
            pumps.emplace_back([this, c, s] { Pump(s, c); });
        }
    }
};

SlowForwarder::SlowForwarder(int target_port, size_t bytes_per_s) : m_impl(new Impl) {
    m_impl->target = target_port;
    m_impl->rate = bytes_per_s;
    m_impl->listen_fd = socket(AF_INET, SOCK_STREAM, 0);
    // Small buffers (inherited by the accepted sockets), so that the pace shows at the sender.
    int small = 64 * 1024;
    setsockopt(m_impl->listen_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(m_impl->listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        listen(m_impl->listen_fd, 16) == 0 &&
        getsockname(m_impl->listen_fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        m_port = ntohs(a.sin_port);
    }
    m_impl->acceptor = std::thread([this] { m_impl->Accept(); });
}

SlowForwarder::~SlowForwarder() {
    m_impl->stop.store(true);
    m_impl->acceptor.join();
    for (std::thread& t : m_impl->pumps)
        t.join();
    for (int fd : m_impl->fds)
        close(fd);
    close(m_impl->listen_fd);
    delete m_impl;
}
