// Makes the data of many files durable at once. One fsync after another waits for one journal
// commit each (about 5 ms apiece on our disk when it is busy); fsyncs issued together are
// carried by one or two commits, the more so when every file's writeback has already started
// (PrepareStagedFile). Each file still gets its own fsync, so nothing depends on what else
// shares the file system (a syncfs would also wait for every other program's dirty data).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class DataSyncPool {
  public:
    // `threads`: most fsyncs in flight at once; the threads start at the first SyncAll.
    explicit DataSyncPool(size_t threads);
    ~DataSyncPool();  // waits for the threads; no SyncAll may run
    DataSyncPool(const DataSyncPool&) = delete;
    DataSyncPool& operator=(const DataSyncPool&) = delete;

    // Fsyncs every file of `fds`, all at once on the pool's threads, while `meanwhile` runs on
    // the calling thread. Returns when both are done, with
    // (*rcs)[i] = 0 or -errno for fds[i]. Any thread may call it, several at once.
    void SyncAll(const std::vector<int>& fds, std::vector<int>* rcs,
                 const std::function<void()>& meanwhile);

    // Tests only: the call that makes one file durable (default: fsync, EINTR retried); set
    // while no SyncAll runs.
    void SetSyncForTest(std::function<int(int fd)> sync) { m_sync = std::move(sync); }

  private:
    struct Batch {
        size_t left = 0;
        std::condition_variable done;
    };
    struct Job {
        int fd;
        int* rc;
        Batch* batch;
    };
    void Run();

    const size_t m_threads;
    std::function<int(int fd)> m_sync;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Job> m_jobs;
    std::vector<std::thread> m_pool;
    bool m_stop = false;
};
