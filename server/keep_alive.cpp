/*
 * Runs work on the caller's thread while a ticker thread, started by the first Run, calls tick
 * once per period. Run and Loop meet through m_mutex and m_cv. Run arms a numbered run; Loop times
 * each period and calls tick without the lock. Before clearing the tick pointer, Run waits until
 * m_ticking is false.
 */
#include "server/keep_alive.h"

#include <system_error>

KeepAliveTicker::~KeepAliveTicker() {
    {
        std::lock_guard<std::mutex> lk(m_mutex);
        m_quit = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

int KeepAliveTicker::Run(const std::function<int()>& work, std::chrono::milliseconds period,
                         const std::function<void()>& tick) {
    {
        std::lock_guard<std::mutex> lk(m_mutex);
        if (!m_thread.joinable()) {
            try {
                m_thread = std::thread(&KeepAliveTicker::Loop, this);
            } catch (const std::system_error&) {
                // No ticker: the work still runs, only without keep-alives.
            }
        }
        m_tick = &tick;
        m_period = period;
        // A fresh number lets Loop tell this Run from an earlier one that ended and re-armed while
        // it slept.
        ++m_run;
        m_armed = true;
    }
    m_cv.notify_all();
    int result = work();
    std::unique_lock<std::mutex> lk(m_mutex);
    m_armed = false;
    m_cv.notify_all();
    // Clearing m_tick only after any tick in progress returns keeps the ticker from calling a
    // function that is gone.
    m_cv.wait(lk, [this] { return !m_ticking; });
    m_tick = nullptr;
    return result;
}

void KeepAliveTicker::Loop() {
    std::unique_lock<std::mutex> lk(m_mutex);
    for (;;) {
        m_cv.wait(lk, [this] { return m_quit || m_armed; });
        if (m_quit)
            return;
        const uint64_t run = m_run;
        auto next = std::chrono::steady_clock::now() + m_period;
        // The inner loop ends when Run disarms, the destructor quits, or a newer Run replaced this
        // one; the outer loop then waits for the next arm.
        while (!m_quit && m_armed && m_run == run) {
            if (m_cv.wait_until(lk, next) != std::cv_status::timeout)
                continue;
            if (m_quit || !m_armed || m_run != run)
                break;
            m_ticking = true;
            const std::function<void()>* tick = m_tick;
            lk.unlock();
            (*tick)();
            lk.lock();
            m_ticking = false;
            m_cv.notify_all();
            next = std::chrono::steady_clock::now() + m_period;
        }
    }
}
