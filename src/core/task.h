// Base of every long-running activity of the daemon (watcher, recycle cleaner, server pullers,
// workers): one thread running the virtual DoTask loop, plus a run state the loop polls.
//
// Lifecycle: constructed (STOP, id -1) -> Run (RUN, id assigned, thread up) <-> PAUSE via
// Pause/Resume -> STOP via Stop or when DoTask returns -> Join (id -1 again; may Run again).
//
// Threads: Run, Pause, Resume, Stop and Join come from the controlling thread; GetState, Wait
// and GetId from the task's own thread. The state is guarded by m_state_mutex.
// Owners must Stop and Join a task before destroying it: the derived object is gone by the
// time the base destructor runs, so the base destructor's join is only a last resort.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

class Task {
  public:
    enum State { RUN = 0, PAUSE = 1, STOP = 2 };

    Task();
    virtual ~Task();

    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    // Base: returns 0.
    [[nodiscard]] virtual int Init();
    // Set the state to PAUSE / RUN / STOP and return 0. Pause and Stop raise the abort flag
    // before the state changes, so that a long unit of work (a transfer, a walk) gives up at
    // once; Resume clears it.
    virtual int Pause();
    virtual int Resume();
    virtual int Stop();
    // Asks the task to give up its current unit of work (true) or lets it go on (false): stores
    // the abort flag, returns 0. May be called from any thread (the event manager calls it
    // under its own lock), so an override must only set a flag.
    virtual int SetAbort(bool abort);
    // Whether the abort flag is raised. Any thread.
    [[nodiscard]] bool Aborted() const;
    // The thread body. Base: returns at once.
    virtual void DoTask();

    // Starts the thread when no thread runs (id -1): state RUN, next process-wide task id.
    // Returns 0, or -1 when the task already runs or the thread cannot be created (state STOP).
    [[nodiscard]] int Run();
    // Joins the thread. -1 when the task never ran (id < 0) or the join fails; else 0 and the
    // id becomes -1. Must not be called from the task's own thread.
    [[nodiscard]] int Join();

    State GetState();
    void SetState(State state);
    // Take and release the state mutex for callers that need several steps at once. Do not
    // call GetState/SetState while holding it.
    void LockState();
    void UnlockState();

    // The task id, -1 while no thread runs.
    [[nodiscard]] int GetId() const;

    // Paces the caller's loop: waits up to `seconds`, looking at the state at least every
    // 100 ms (and at once when it changes). Returns 0 after the full time, -1 as soon as the
    // state is no longer RUN. 0 seconds returns 0 at once.
    int Wait(unsigned int seconds);
    // Wait, but ends early (returning 0) once Wake is called, or at once when Wake was called
    // since the last WaitForWake returned: a wake that comes just before the wait is not lost.
    // For a loop's idle wait, where new work may arrive; back-off waits stay plain Waits, so
    // that a wake never shortens a retry delay.
    int WaitForWake(unsigned int seconds);
    // Ends the task's current or next WaitForWake early. Any thread; takes only the state
    // mutex, so it may be called with other locks held (the event manager holds its own).
    void Wake();

  protected:
    // The abort flag as the channel and the file readers poll it: a plain int they read while
    // other threads store it atomically (SetAbort, Pause, Resume, Stop).
    int* AbortFlag() { return &m_abort_flag; }

  private:
    void StoreAbort(bool abort);

    void Exec();
    [[nodiscard]] static int CreateTaskId();

    int WaitUntil(unsigned int seconds, bool wakeable);

    State m_state;
    bool m_woken = false;  // guarded by m_state_mutex
    std::mutex m_state_mutex;
    std::condition_variable m_state_cond;
    std::thread m_tid;
    std::atomic<int> m_task_id;
    mutable int m_abort_flag = 0;

    static int task_count;
    static std::mutex task_count_mutex;
};
