// One writer per resume token. Every connection that receives an upload body for a token
// queues up for it when the body starts arriving; only the head of the queue may touch the
// token's part file, and a status request waits until the queue is empty. So a connection
// that was cut while its body arrived keeps its bytes before anybody reads the part's length
// or appends to it.
//
// Thread-safe; `who` identifies a writer (its connection) and may be in several queues.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>

class ResumeWriters {
  public:
    // Queues `who` as the next writer of `token`.
    void Enter(const std::string& token, const void* who);
    // Takes `who` out of the queue of `token` and wakes the waiters.
    void Leave(const std::string& token, const void* who);
    // Waits until `who` heads the queue of `token`: true, or false when `limit` passed first.
    [[nodiscard]] bool WaitTurn(const std::string& token, const void* who,
                                std::chrono::milliseconds limit);
    // Waits until nobody writes `token` any more: true, or false when `limit` passed first.
    [[nodiscard]] bool WaitIdle(const std::string& token, std::chrono::milliseconds limit);
    // Waits (at most `limit`) until a request other than the writers' own asked for `token`
    // (WaitIdle, or WaitTurn of a later writer). For the test-only hold of a cut writer.
    void WaitAsked(const std::string& token, std::chrono::milliseconds limit);

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::map<std::string, std::deque<const void*>> m_queues;
    std::set<std::string> m_asked;  // tokens with writers that somebody else waits for
};
