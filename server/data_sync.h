// Makes the data of many files durable at once. One fsync after another waits for one journal
// commit each (about 5 ms apiece on our disk when it is busy); fsyncs in flight together are
// carried by one or two commits, the more so when every file's writeback has already started
// (PrepareStagedFile). Each file still gets its own fsync, so nothing depends on what else
// shares the file system (a syncfs would also wait for every other program's dirty data).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/posix_io.h"

class DataSyncPool {
  public:
    // One file's fsync under way (or done); owns the file's descriptor.
    class Ticket {
      private:
        friend class DataSyncPool;
        posix_io::UniqueFd fd;
        int rc = 0;
        bool done = false;
    };

    // `threads`: most fsyncs in flight at once; the threads start at the first Start.
    explicit DataSyncPool(size_t threads);
    ~DataSyncPool();  // finishes the queued fsyncs and waits for the threads
    DataSyncPool(const DataSyncPool&) = delete;
    DataSyncPool& operator=(const DataSyncPool&) = delete;

    // Queues the fsync of `fd` (taken over) on the pool's threads and returns at once. A
    // negative `fd` gives a ticket already done with -errno of that failure (`open_errno`).
    std::shared_ptr<Ticket> Start(posix_io::UniqueFd fd, int open_errno = 0);
    // Waits until the ticket's fsync has ended: 0 or -errno. Any thread.
    int Wait(Ticket& t);

    // Tests only: the call that makes one file durable (default: fsync, EINTR retried); set
    // while no fsync is queued or running.
    void SetSyncForTest(std::function<int(int fd)> sync) { m_sync = std::move(sync); }

  private:
    void Run();

    const size_t m_threads;
    std::function<int(int fd)> m_sync;
    std::mutex m_mutex;
    std::condition_variable m_cv;       // a job was queued, or the pool stops
    std::condition_variable m_done_cv;  // a ticket ended
    std::deque<std::shared_ptr<Ticket>> m_jobs;
    std::vector<std::thread> m_pool;
    size_t m_idle = 0;  // threads waiting for a job
    bool m_stop = false;
};
