// Clang's thread-safety analysis: the attribute macros, and a mutex and scoped lock that carry
// them (libstdc++'s std::mutex is not annotated, so the analysis cannot see it).
//
// Under clang with -Wthread-safety the compiler checks that a member marked GUARDED_BY(m) is only
// touched with `m` held and that a function marked REQUIRES(m) is only called with it held; with
// -Wthread-safety-beta as well (scripts/clang-check.sh), the declared order between mutexes
// (ACQUIRED_AFTER / ACQUIRED_BEFORE, also across classes: `ACQUIRED_AFTER(m_owner->mutex)`).
// Under g++ the macros expand to nothing and `Mutex` is a plain std::mutex.
//
// Waiting on a condition: use std::condition_variable_any with a MutexLock (it is BasicLockable),
// or `cond.wait(lock, pred)`; the analysis treats the lock as held across the wait, which is what
// the code after the wait may assume.
#pragma once

#include <mutex>

#if defined(__clang__)
#define CORVANE_THREAD_ATTR(x) __attribute__((x))
#else
#define CORVANE_THREAD_ATTR(x)
#endif

#define CAPABILITY(x) CORVANE_THREAD_ATTR(capability(x))
#define SCOPED_CAPABILITY CORVANE_THREAD_ATTR(scoped_lockable)
#define GUARDED_BY(x) CORVANE_THREAD_ATTR(guarded_by(x))
#define PT_GUARDED_BY(x) CORVANE_THREAD_ATTR(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) CORVANE_THREAD_ATTR(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) CORVANE_THREAD_ATTR(acquired_after(__VA_ARGS__))
#define REQUIRES(...) CORVANE_THREAD_ATTR(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) CORVANE_THREAD_ATTR(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) CORVANE_THREAD_ATTR(acquire_capability(__VA_ARGS__))
#define RELEASE(...) CORVANE_THREAD_ATTR(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) CORVANE_THREAD_ATTR(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) CORVANE_THREAD_ATTR(assert_capability(x))
#define RETURN_CAPABILITY(x) CORVANE_THREAD_ATTR(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS CORVANE_THREAD_ATTR(no_thread_safety_analysis)

// A std::mutex the analysis can see. Not recursive; same cost as std::mutex.
class CAPABILITY("mutex") Mutex {
  public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { m_mutex.lock(); }
    void unlock() RELEASE() { m_mutex.unlock(); }
    [[nodiscard]] bool try_lock() TRY_ACQUIRE(true) { return m_mutex.try_lock(); }

    // Tells the analysis the calling thread holds this mutex (for code it cannot follow, such as
    // a callback run under the lock by its caller).
    void AssertHeld() const ASSERT_CAPABILITY(this) {}

  private:
    std::mutex m_mutex;
};

// Holds a Mutex for its scope. BasicLockable, so std::condition_variable_any can wait on it
// (the wait unlocks and relocks the mutex; the analysis sees it held throughout).
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.lock(); }
    ~MutexLock() RELEASE() {
        if (m_held) m_mutex.unlock();
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    // For std::condition_variable_any only; not for use by hand.
    void lock() ACQUIRE() {
        m_mutex.lock();
        m_held = true;
    }
    void unlock() RELEASE() {
        m_held = false;
        m_mutex.unlock();
    }

  private:
    Mutex& m_mutex;
    bool m_held = true;
};
