/*
 * Loopback socket helpers for the wire tests on plain POSIX calls: listen, connect and accept with
 * millisecond deadlines, full writes and bounded reads, file helpers, a threaded echo server, and
 * ConfigureTls, which loads TLS settings into the Settings singleton from a generated file. Every
 * wait goes through WaitReadable, so helpers taking `ms` return within about that time.
 */
#include "wire_test_util.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/settings.h"

namespace wire_test {

namespace {

// Steady clock, so a change of wall clock cannot stretch or cut a deadline.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The time left is recomputed on each pass, so an EINTR retry never extends `deadline`; true also
// covers hang-up, where the caller's recv returns 0.
bool WaitReadable(int fd, int64_t deadline) {
    for (;;) {
        int64_t left = deadline - NowMs();
        if (left <= 0) {
            return false;
        }
        pollfd pfd{fd, POLLIN, 0};
        int n = ::poll(&pfd, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n > 0;
    }
}

}  // namespace

int ListenLoopback(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose, and getsockname reads the choice back.
    sa.sin_port = 0;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
        ::listen(fd, 16) != 0) {
        throw std::runtime_error("cannot listen on loopback");
    }
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    return fd;
}

int AcceptWithin(int listen_fd, int ms) {
    if (!WaitReadable(listen_fd, NowMs() + ms)) {
        return -1;
    }
    return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

int FreePort() {
    int port = 0;
    int fd = ListenLoopback(port);
    ::close(fd);
    return port;
}

int ConnectLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

// connect completes against the listen backlog before accept runs, so one thread builds both ends.
SocketPair::SocketPair() {
    int port = 0;
    int lfd = ListenLoopback(port);
    a = ConnectLoopback(port);
    if (a < 0) {
        throw std::runtime_error("cannot connect on loopback");
    }
    b = AcceptWithin(lfd, 5000);
    ::close(lfd);
    if (b < 0) {
        throw std::runtime_error("cannot accept on loopback");
    }
}

SocketPair::~SocketPair() {
    if (a >= 0) {
        ::close(a);
    }
    if (b >= 0) {
        ::close(b);
    }
}

// Setting -1 stops the destructor from closing it; the caller now owns the descriptor.
int SocketPair::release_a() {
    int fd = a;
    a = -1;
    return fd;
}

int SocketPair::release_b() {
    int fd = b;
    b = -1;
    return fd;
}

bool WriteAll(int fd, const void* data, size_t len) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (len > 0) {
        // MSG_NOSIGNAL makes a write to a closed peer fail instead of raising SIGPIPE; a 0-byte
        // send also counts as failure.
        ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

Bytes ReadExactly(int fd, size_t len, int ms) {
    Bytes out;
    int64_t deadline = NowMs() + ms;
    uint8_t buf[65536];
    while (out.size() < len && WaitReadable(fd, deadline)) {
        // Each recv is capped to what is still missing, so nothing beyond `len` is consumed; one
        // deadline covers the whole call.
        ssize_t n = ::recv(fd, buf, std::min(sizeof(buf), len - out.size()), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

Bytes ReadToEof(int fd, int ms) {
    Bytes out;
    int64_t deadline = NowMs() + ms;
    uint8_t buf[65536];
    // Time-out and EOF both end the loop, so a peer that never closes yields what came within
    // `ms`.
    while (WaitReadable(fd, deadline)) {
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool FileExists(const std::string& path) {
    return std::filesystem::exists(path);
}

EchoServer::EchoServer() {
    m_fd = ListenLoopback(m_port);
    m_thread = std::thread([this] { Run(); });
}

// The accept thread is joined first so m_clients stops growing; each loop rechecks m_stop after at
// most 100 ms of waiting.
EchoServer::~EchoServer() {
    m_stop = true;
    m_thread.join();
    for (std::thread& t : m_clients) {
        t.join();
    }
    ::close(m_fd);
}

void EchoServer::Run() {
    while (!m_stop) {
        int c = AcceptWithin(m_fd, 100);
        if (c < 0) {
            continue;
        }
        // m_clients is touched only by the accept thread until the destructor has joined it.
        m_clients.emplace_back([this, c] {
            uint8_t buf[65536];
            while (!m_stop) {
                if (!WaitReadable(c, NowMs() + 100)) {
                    continue;
                }
                ssize_t n = ::recv(c, buf, sizeof(buf), 0);
                // recv returning 0 means the peer closed; that or a failed write ends this
                // connection.
                if (n <= 0 || !WriteAll(c, buf, static_cast<size_t>(n))) {
                    break;
                }
            }
            ::close(c);
        });
    }
}

void ConfigureTls(const std::string& ca_file, bool verify) {
    TempDir dir;
    std::string conf = dir.File("tls.conf");
    // The CA path is written between quotes as given; a load failure throws.
    WriteFile(conf, "tls_ca_file = \"" + ca_file +
                        "\"\ntls_verify = " + std::string(verify ? "true" : "false") + "\n");
    if (Settings::getInstance().loadConfigSettings(ustring(conf)) != 0) {
        throw std::runtime_error("cannot load TLS settings");
    }
}

}  // namespace wire_test
