/*
 * Keeps one generation counter under a mutex: Notify bumps it and wakes all waiters, and WaitPast
 * sleeps until it differs from the caller's snapshot or time runs out.
 */
#include "server/change_signal.h"

uint64_t ChangeSignal::Generation() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_generation;
}

void ChangeSignal::Notify() {
    {
        std::lock_guard<std::mutex> g(m_mutex);
        ++m_generation;
    }
    m_cv.notify_all();
}

bool ChangeSignal::WaitPast(uint64_t seen, Clock::time_point until) const {
    std::unique_lock<std::mutex> g(m_mutex);
    m_cv.wait_until(g, until, [&] { return m_generation != seen; });
    // Tested again after the wait, so a change made right at the deadline still returns true.
    return m_generation != seen;
}
