#include "server/keep_alive.h"

#include <condition_variable>
#include <mutex>
#include <thread>

int RunWithTicks(const std::function<int()>& work, std::chrono::milliseconds period,
                 const std::function<void()>& tick) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int result = 0;
    std::thread t([&] {
        int r = work();
        std::lock_guard<std::mutex> g(m);
        result = r;
        done = true;
        cv.notify_one();
    });
    std::unique_lock<std::mutex> lk(m);
    while (!cv.wait_for(lk, period, [&] { return done; })) {
        lk.unlock();
        tick();
        lk.lock();
    }
    lk.unlock();
    t.join();
    return result;
}
