/*
 * Runs fsyncs on worker threads that are created on demand. Start queues a Ticket under `m_mutex`,
 * and each Run thread takes jobs in FIFO order, syncs outside the lock, then marks the ticket
 * done. Wait callers are woken through `m_done_cv`.
 */
#include "server/data_sync.h"

#include <cerrno>

DataSyncPool::DataSyncPool(size_t threads)
    : m_threads(threads == 0 ? 1 : threads), m_sync([](int fd) {
          return posix_io::Fsync(fd) == posix_io::IO_OK ? 0 : -errno;
      }) {}

DataSyncPool::~DataSyncPool() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    // Run returns only once the queue is empty, so queued fsyncs finish before the joins.
    m_cv.notify_all();
    for (std::thread& t : m_pool)
        t.join();
}

std::shared_ptr<DataSyncPool::Ticket> DataSyncPool::Start(posix_io::UniqueFd fd, int open_errno) {
    auto t = std::make_shared<Ticket>();
    if (!fd) {
        // A zero `open_errno` is reported as EBADF.
        t->rc = -(open_errno ? open_errno : EBADF);
        t->done = true;
        return t;
    }
    t->fd = std::move(fd);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_jobs.push_back(t);
        // A thread for every queued fsync that no idle thread will take, up to the limit.
        if (m_idle < m_jobs.size() && m_pool.size() < m_threads)
            m_pool.emplace_back([this] { Run(); });
    }
    m_cv.notify_one();
    return t;
}

int DataSyncPool::Wait(Ticket& t) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_done_cv.wait(lock, [&] { return t.done; });
    return t.rc;
}

void DataSyncPool::Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        // `m_idle` counts waiting threads so Start can tell whether a new thread is needed.
        ++m_idle;
        m_cv.wait(lock, [this] { return m_stop || !m_jobs.empty(); });
        --m_idle;
        if (m_jobs.empty())
            return;  // stopping, nothing left
        std::shared_ptr<Ticket> job = std::move(m_jobs.front());
        m_jobs.pop_front();
        lock.unlock();
        int rc = m_sync(job->fd.get());
        job->fd.reset();
        lock.lock();
        job->rc = rc;
        job->done = true;
        // notify_all, because waiters for different tickets share one condition variable.
        m_done_cv.notify_all();
    }
}
