#include "server/data_sync.h"

#include <cerrno>

#include "base/posix_io.h"

DataSyncPool::DataSyncPool(size_t threads)
    : m_threads(threads == 0 ? 1 : threads), m_sync([](int fd) {
          return posix_io::Fsync(fd) == posix_io::IO_OK ? 0 : -errno;
      }) {}

DataSyncPool::~DataSyncPool() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_cv.notify_all();
    for (std::thread& t : m_pool)
        t.join();
}

void DataSyncPool::SyncAll(const std::vector<int>& fds, std::vector<int>* rcs,
                           const std::function<void()>& meanwhile) {
    rcs->assign(fds.size(), 0);
    Batch batch;
    batch.left = fds.size();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        while (m_pool.size() < m_threads)
            m_pool.emplace_back([this] { Run(); });
        for (size_t i = 0; i < fds.size(); ++i)
            m_jobs.push_back(Job{fds[i], &(*rcs)[i], &batch});
    }
    m_cv.notify_all();
    if (meanwhile)
        meanwhile();
    std::unique_lock<std::mutex> lock(m_mutex);
    batch.done.wait(lock, [&] { return batch.left == 0; });
}

void DataSyncPool::Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_cv.wait(lock, [this] { return m_stop || !m_jobs.empty(); });
        if (m_jobs.empty())
            return;  // stopping, nothing left
        Job job = m_jobs.front();
        m_jobs.pop_front();
        lock.unlock();
        int rc = m_sync(job.fd);
        lock.lock();
        *job.rc = rc;
        if (--job.batch->left == 0)
            job.batch->done.notify_all();
    }
}
