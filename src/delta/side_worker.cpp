/*
 * Runs handed-over jobs on one thread, started with the first job. One mutex and one condition
 * variable serve both directions. start stores the job, sets busy and wakes the thread. loop takes
 * the job, runs it without the lock, then clears busy, which releases wait and the destructor.
 * start refuses a new job while busy is set.
 */
#include "delta/side_worker.h"

#include <system_error>

SideWorker::~SideWorker() {
    {
        std::unique_lock<std::mutex> lock(mutex);
        // quit is set only once no job is in work, so the thread never quits with a job pending.
        cond.wait(lock, [this] { return !busy; });
        quit = true;
        cond.notify_all();
    }
    if (thread.joinable()) {
        thread.join();
    }
}

bool SideWorker::start(std::function<void()> work) {
    std::unique_lock<std::mutex> lock(mutex);
    if (busy) {
        return false;
    }
    if (!thread.joinable()) {
        try {
            thread = std::thread(&SideWorker::loop, this);
        } catch (const std::system_error&) {
            return false;
        }
    }
    job = std::move(work);
    busy = true;
    cond.notify_all();
    return true;
}

void SideWorker::wait() {
    std::unique_lock<std::mutex> lock(mutex);
    cond.wait(lock, [this] { return !busy; });
}

void SideWorker::loop() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        cond.wait(lock, [this] { return quit || (busy && job); });
        // Woken with busy false means quit was set: the thread leaves its loop.
        if (!busy) {
            return;
        }
        std::function<void()> work = std::move(job);
        job = nullptr;
        // The lock is released while the job runs, so start and wait calls do not block on it.
        lock.unlock();
        work();
        lock.lock();
        busy = false;
        cond.notify_all();
    }
}
