/*
 * Forwards TCP connections from a loopback port to a loopback target port, pacing the bytes in
 * each direction. A background acceptor thread polls the listening socket and, for each accepted
 * client, connects a matching outbound socket and starts two pump threads, one per direction. The
 * acceptor adds to the shared thread and descriptor lists under the mutex, and the destructor
 * winds everything down through the stop flag.
 */
#include "support/slow_forwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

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
        // Pacing comes from the slice size together with the 50 ms sleep after each read, so at
        // most twenty slices pass a second. At 100000 bytes/s the slice is 5000 bytes, which gives
        // 100000 bytes a second at most. Below 20480 bytes/s the 1024-byte floor lets the real
        // rate run above the requested one.
        const size_t slice = std::max<size_t>(rate / 20, 1024);
        std::vector<char> buf(slice);
        while (!stop.load()) {
            pollfd p{from, POLLIN, 0};
            // The 100 ms poll timeout bounds how long a pump takes to notice stop.
            if (poll(&p, 1, 100) <= 0)
                continue;
            ssize_t n = read(from, buf.data(), buf.size());
            if (n <= 0)
                break;
            // send may take fewer bytes than asked, so this loops until the whole read has gone
            // out. A failed send ends the pump at once.
            for (ssize_t done = 0; done < n;) {
                ssize_t w =
                    send(to, buf.data() + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
                if (w <= 0)
                    return;
                done += w;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Half-closing passes the end of stream on to the peer, while the other direction's pump
        // keeps running.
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
            // Each client gets its own outbound connection to the target. If that connect fails,
            // both sockets are closed and the client is dropped.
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
    // The zeroed address has port 0, so the kernel picks a free port and getsockname reads it
    // back. If any step fails, port() stays 0.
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
    // The acceptor is joined first, so nothing can be added to the lists while they are walked
    // without the lock. The pumps are then joined before any descriptor is closed, so no thread
    // reads or sends on a closed one.
    m_impl->acceptor.join();
    for (std::thread& t : m_impl->pumps)
        t.join();
    for (int fd : m_impl->fds)
        close(fd);
    close(m_impl->listen_fd);
    delete m_impl;
}
