/*
 * Keeps a FIFO of writers per token and a set of tokens somebody waited on, all under one mutex.
 * One condition variable wakes every waiter, from Leave and from any waiter that had to mark its
 * token as asked.
 */
#include "server/resume_writers.h"

#include <algorithm>

void ResumeWriters::Enter(const std::string& token, const void* who) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_queues[token].push_back(who);
}

void ResumeWriters::Leave(const std::string& token, const void* who) {
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_queues.find(token);
    if (it == m_queues.end())
        return;
    auto& q = it->second;
    // Removes every occurrence of who, so a writer that entered the same token twice leaves it in
    // one call.
    q.erase(std::remove(q.begin(), q.end(), who), q.end());
    if (q.empty()) {
        m_queues.erase(it);
        m_asked.erase(token);
    }
    m_cv.notify_all();
}

bool ResumeWriters::WaitTurn(const std::string& token, const void* who,
                             std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lk(m_mutex);
    // A token without a queue counts as free, so a writer that never entered passes at once.
    auto head = [&] {
        auto it = m_queues.find(token);
        return it == m_queues.end() || it->second.empty() || it->second.front() == who;
    };
    if (!head()) {
        m_asked.insert(token);
        m_cv.notify_all();
    }
    return m_cv.wait_for(lk, limit, head);
}

bool ResumeWriters::WaitIdle(const std::string& token, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lk(m_mutex);
    auto idle = [&] { return m_queues.count(token) == 0; };
    if (!idle()) {
        m_asked.insert(token);
        m_cv.notify_all();
    }
    return m_cv.wait_for(lk, limit, idle);
}

void ResumeWriters::WaitAsked(const std::string& token, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lk(m_mutex);
    m_cv.wait_for(lk, limit, [&] { return m_asked.count(token) != 0; });
}
