// Scoped holding of a mutex with debug log lines on entry and exit ("utility_debug").
// One owner thread at a time; the mutex is not owned and must outlive the object.
#pragma once

#include <mutex>

class CriticalSection {
  public:
    // `lock_mutex` may be null: start/end then only log.
    explicit CriticalSection(std::mutex* lock_mutex = nullptr) : lock_mutex(lock_mutex) {}
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;
    // Leaves the section if it is still held, so an early return cannot keep the mutex.
    ~CriticalSection();

    // Locks the mutex unless this object already holds it (a second start does not lock again).
    void start();
    // Unlocks the mutex if this object holds it.
    void end();

    bool held() const { return in_lock; }

  private:
    std::mutex* lock_mutex;
    bool in_lock = false;
};
