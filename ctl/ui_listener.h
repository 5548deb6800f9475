// corvanectl's UI port: the daemon announces its control port here ({"daemon_port": N}) and
// sends its notifications here, one PObject per short-lived connection (events/ui_ipc.h).
//
// A thread accepts the connections and queues what arrives; the owner takes messages with
// Next. Thread rules: Start, Next and Stop from one thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "base/pobject.h"

class UiListener {
  public:
    UiListener() = default;
    ~UiListener();
    UiListener(const UiListener&) = delete;
    UiListener& operator=(const UiListener&) = delete;

    // Listens on 127.0.0.1:`port` (0: a free port the system picks) and starts the thread.
    // The bound port, or -1 with the reason in `error` (for a taken port it says so and what
    // to do).
    [[nodiscard]] int Start(int port, std::string& error);
    // The next message, waiting at most `timeout_ms`. False on time-out.
    [[nodiscard]] bool Next(PObject& msg, int timeout_ms);
    void Stop();
    int port() const { return m_port; }

  private:
    void Loop();
    void ReadOne(int sock);

    int m_fd = -1;
    int m_port = 0;
    int m_wake[2] = {-1, -1};  // a byte here ends the thread's poll
    std::thread m_thread;
    std::mutex m_lock;
    std::condition_variable m_cond;
    std::deque<PObject> m_queue;
};

// The uid owning the socket that listens on 127.0.0.1:`port` (read from /proc/net/tcp), -1
// when none is found. The announced control port is trusted only when it belongs to us: the
// control requests carry the server's login token.
long ListenerUid(int port);
