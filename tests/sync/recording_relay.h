// A plain TCP relay on 127.0.0.1 that passes bytes both ways between the daemon side and a
// target port and keeps a copy of everything the daemon side sent. It shows what crossed the
// wire (a login token in clear, or not), how many connections (handshakes) were made, and it
// can be pointed at a new target (a restarted server).
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sync_test {

class RecordingRelay {
  public:
    explicit RecordingRelay(int target_port);
    ~RecordingRelay();
    RecordingRelay(const RecordingRelay&) = delete;
    RecordingRelay& operator=(const RecordingRelay&) = delete;

    int port() const { return m_port; }
    // Later connections go to `target_port`; open ones are closed.
    void Retarget(int target_port);
    // Everything received from the daemon side so far, all connections in order.
    std::string Sent();
    int connections() const { return m_connections; }
    // Bytes the target sent back to the daemon side so far, all connections.
    size_t Received() const { return m_received; }

  private:
    void Run();
    void Serve(int client);

    int m_fd = -1;
    int m_port = 0;
    std::atomic<int> m_target{0};
    std::atomic<int> m_connections{0};
    std::atomic<size_t> m_received{0};
    std::atomic<int> m_generation{0};
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::string m_sent;
    std::thread m_thread;
    std::vector<std::thread> m_workers;
};

}  // namespace sync_test
