// Runs slow work while the peer is kept waiting politely: the work runs on the calling thread
// and a ticker thread calls `tick` (which sends a keep-alive) each time `period` passes
// without the work ending.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

// One ticker thread, started by the first Run and kept for the next ones, so that work that
// ends quickly (most of it) costs no thread start and no hand-over to another thread.
class KeepAliveTicker {
  public:
    KeepAliveTicker() = default;
    ~KeepAliveTicker();
    KeepAliveTicker(const KeepAliveTicker&) = delete;
    KeepAliveTicker& operator=(const KeepAliveTicker&) = delete;

    // Runs `work` on the calling thread and returns its result; meanwhile `tick` runs on the
    // ticker thread after each `period` the work lasts. A tick under way when the work ends
    // finishes before Run returns, so the caller may use what `tick` uses again. `work` must
    // not use what `tick` uses. One Run at a time (the owner's thread).
    [[nodiscard]] int Run(const std::function<int()>& work, std::chrono::milliseconds period,
                          const std::function<void()>& tick);

  private:
    void Loop();

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::thread m_thread;
    const std::function<void()>* m_tick = nullptr;  // set while a Run is armed
    std::chrono::milliseconds m_period{0};
    uint64_t m_run = 0;      // number of the armed Run
    bool m_armed = false;    // a Run's work is under way
    bool m_ticking = false;  // the ticker thread is inside `tick`
    bool m_quit = false;
};
