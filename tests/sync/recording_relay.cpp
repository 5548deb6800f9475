/*
 * Relays TCP bytes between a loopback listener and a target port while recording traffic. One
 * accept thread hands each client to its own worker thread, which connects to the current target
 * and copies data both ways. Bytes from the client are appended to m_sent under m_lock. Bytes from
 * the target are only counted. Retarget bumps m_generation, and every worker whose captured
 * generation no longer matches drops its connection on its next 100 ms poll round.
 */
#include "recording_relay.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "wire_test_util.h"

namespace sync_test {

RecordingRelay::RecordingRelay(int target_port) : m_target(target_port) {
    m_fd = wire_test::ListenLoopback(m_port);
    m_thread = std::thread([this] { Run(); });
}

RecordingRelay::~RecordingRelay() {
    // The accept thread is joined before the workers because Run is the only code that appends to
    // m_workers. Iterating the vector while Run could still add to it would race.
    m_stop = true;
    m_thread.join();
    for (std::thread& t : m_workers) {
        t.join();
    }
    ::close(m_fd);
}

void RecordingRelay::Retarget(int target_port) {
    m_target = target_port;
    ++m_generation;
}

std::string RecordingRelay::Sent() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_sent;
}

void RecordingRelay::Run() {
    while (!m_stop) {
        // The 100 ms accept timeout lets the loop notice m_stop without needing a connection to
        // arrive.
        int client = wire_test::AcceptWithin(m_fd, 100);
        if (client < 0) {
            continue;
        }
        ++m_connections;
        m_workers.emplace_back([this, client] { Serve(client); });
    }
}

void RecordingRelay::Serve(int client) {
    // The generation is captured once per connection. A later Retarget makes the loop condition
    // false, which ends this connection instead of redirecting it.
    const int generation = m_generation;
    int server = wire_test::ConnectLoopback(m_target);
    char buf[65536];
    // If the connect fails, server is negative and the loop never runs. The client socket is then
    // simply closed.
    while (server >= 0 && !m_stop && generation == m_generation) {
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (::poll(fds, 2, 100) <= 0) {
            continue;
        }
        bool open = true;
        for (int i = 0; i < 2 && open; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            // A recv of 0 (peer closed) or an error on either side ends both directions of the
            // relay.
            const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
            if (n <= 0) {
                open = false;
                break;
            }
            if (i == 0) {
                std::lock_guard<std::mutex> guard(m_lock);
                m_sent.append(buf, static_cast<size_t>(n));
            } else {
                m_received += static_cast<size_t>(n);
            }
            // Index 0 is the client, so the data goes to fds[1], and the reverse for the target.
            open = wire_test::WriteAll(fds[1 - i].fd, buf, static_cast<size_t>(n));
        }
        if (!open) {
            break;
        }
    }
    if (server >= 0) {
        ::close(server);
    }
    ::close(client);
}

}  // namespace sync_test
