/*
 * Starts the proxy binary as a child process on a free loopback port with a config written into a
 * temporary directory, optionally with basic authentication, and waits up to 10 s until it accepts
 * connections. Without the binary the constructor returns before forking. The destructor
 * terminates and reaps the child.
 */
#include "tinyproxy.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace wire_test {

const char* TinyproxyBinary() {
    // The first executable path wins; nullptr tells callers the proxy is absent.
    for (const char* path : {"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy"}) {
        if (access(path, X_OK) == 0) {
            return path;
        }
    }
    return nullptr;
}

Tinyproxy::Tinyproxy(const std::string& user, const std::string& password) {
    const char* binary = TinyproxyBinary();
    if (binary == nullptr) {
        return;
    }
    m_port = FreePort();
    std::string conf = m_dir.File("tinyproxy.conf");
    // The proxy listens on, and allows, only 127.0.0.1.
    std::string text = "Port " + std::to_string(m_port) +
                       "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
                       "LogLevel Error\nLogFile \"" +
                       m_dir.File("tinyproxy.log") + "\"\n";
    if (!user.empty()) {
        text += "BasicAuth " + user + " " + password + "\n";
    }
    WriteFile(conf, text);
    m_pid = fork();
    if (m_pid == 0) {
        // Only async-signal-safe calls between fork and exec: other threads exist.
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        // "-d" keeps the proxy in the foreground, so m_pid is the process the destructor signals.
        execl(binary, "tinyproxy", "-d", "-c", conf.c_str(), nullptr);
        // Exit code 127 marks a failed exec; _exit skips the parent's exit handlers.
        _exit(127);
    }
    m_ready = WaitUntil(
        [this] {
            int fd = ConnectLoopback(m_port);
            if (fd >= 0) {
                ::close(fd);
            }
            return fd >= 0;
        },
        std::chrono::seconds(10));
}

Tinyproxy::~Tinyproxy() {
    if (m_pid <= 0) {
        return;
    }
    kill(m_pid, SIGTERM);
    int status = 0;
    // After SIGTERM the child gets 5 s, then SIGKILL and a blocking wait, so it is always reaped.
    if (!WaitUntil([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; },
                   std::chrono::seconds(5))) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, &status, 0);
    }
}

}  // namespace wire_test
