// Wakes the waiting pulls when a view changes. Every commit that advances a view's counter
// calls Notify (Storage does, after the metadata is committed); a waiting pull takes the
// generation before it looks for records and waits for a later one. One generation for all
// views: a waiter woken by another view's change looks again and waits on, which costs one
// query, never a missed change.
//
// A waiter also looks again once a second without any wake-up, so a change committed by
// another process on the same metadata (another server instance) is seen within that second.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class ChangeSignal {
  public:
    using Clock = std::chrono::steady_clock;

    uint64_t Generation() const;
    // After a change is committed (any thread).
    void Notify();
    // Waits until the generation is past `seen` or `until` has come.
    // True when the generation moved on.
    bool WaitPast(uint64_t seen, Clock::time_point until) const;

  private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    uint64_t m_generation = 0;
};
