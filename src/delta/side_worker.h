// A second thread for one job at a time, so a consumer can split a CPU-bound step across two
// cores. The thread starts with the first job and is joined by the destructor. start/wait
// are called by the owner's thread only; the job must not touch what the owner changes
// before wait returns.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class SideWorker {
  public:
    SideWorker() = default;
    ~SideWorker();
    SideWorker(const SideWorker&) = delete;
    SideWorker& operator=(const SideWorker&) = delete;

    // Hands `job` to the thread. Returns false (and runs nothing) when no thread can be
    // started; the caller then runs the job itself. At most one job at a time: wait first.
    bool start(std::function<void()> job);
    // Blocks until the started job has finished; returns at once when none is running.
    void wait();

  private:
    void loop();

    std::mutex mutex;
    std::condition_variable cond;
    std::thread thread;
    std::function<void()> job;
    bool busy = false;
    bool quit = false;
};
