// The second thread that consumers use to split work across two cores.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "delta/side_worker.h"
#include "support/wait.h"

namespace {

TEST(SideWorkerTest, RunsJobsOneAtATimeOnAnotherThread) {
    SideWorker worker;
    worker.wait();  // nothing started: returns at once
    const std::thread::id self = std::this_thread::get_id();
    for (int round = 0; round < 50; ++round) {
        std::thread::id ran_on;
        int value = 0;
        ASSERT_TRUE(worker.start([&] {
            ran_on = std::this_thread::get_id();
            value = round + 1;
        }));
        worker.wait();
        EXPECT_NE(ran_on, self);
        EXPECT_EQ(value, round + 1);  // the job's writes are visible after wait
    }
}

TEST(SideWorkerTest, SecondJobIsRefusedWhileOneRuns) {
    SideWorker worker;
    std::atomic<bool> release{false};
    ASSERT_TRUE(worker.start([&] {
        // Released right after the refused start below; the deadline only bounds the wait.
        WaitUntil([&] { return release.load(); }, std::chrono::seconds(30),
                  std::chrono::milliseconds(1));
    }));
    bool ran = false;
    EXPECT_FALSE(worker.start([&] { ran = true; }));
    release = true;
    worker.wait();
    EXPECT_FALSE(ran);
    EXPECT_TRUE(worker.start([&] { ran = true; }));
    worker.wait();
    EXPECT_TRUE(ran);
}

}  // namespace
