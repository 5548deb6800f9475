#include "core/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/wait.h"

namespace {

// A task whose loop runs one Wait of `seconds` and records its result.
class WaitingTask : public Task {
  public:
    explicit WaitingTask(unsigned int seconds, bool wakeable = false)
        : seconds_(seconds), wakeable_(wakeable) {}
    ~WaitingTask() override {
        Stop();
        (void)Join();  // -1 when the test never ran it
    }
    void DoTask() override {
        started = true;
        result = wakeable_ ? WaitForWake(seconds_) : Wait(seconds_);
        finished = true;
    }
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    std::atomic<int> result{1};

  private:
    unsigned int seconds_;
    bool wakeable_;
};

// Bounds the waits for the task thread; a passing test never waits this long.
constexpr std::chrono::seconds kWait(10);

TEST(TaskTest, NewTaskIsStoppedWithoutId) {
    Task task;
    EXPECT_EQ(task.GetState(), Task::STOP);
    EXPECT_EQ(task.GetId(), -1);
    EXPECT_EQ(task.Join(), -1);  // never ran
}

TEST(TaskTest, WaitZeroReturnsAtOnceEvenWhenStopped) {
    Task task;
    EXPECT_EQ(task.Wait(0), 0);
}

TEST(TaskTest, WaitOnStoppedTaskReturnsMinusOne) {
    Task task;  // state STOP
    EXPECT_EQ(task.Wait(5), -1);
    task.SetState(Task::PAUSE);
    EXPECT_EQ(task.Wait(5), -1);
}

TEST(TaskTest, WaitRunsFullTimeWhileRunning) {
    WaitingTask task(1);
    ASSERT_EQ(task.Run(), 0);
    ASSERT_TRUE(WaitUntil([&] { return task.finished.load(); }, kWait));
    EXPECT_EQ(task.result.load(), 0);
    EXPECT_EQ(task.Join(), 0);
    EXPECT_EQ(task.GetState(), Task::STOP);  // DoTask returned
    EXPECT_EQ(task.GetId(), -1);
}

TEST(TaskTest, StopEndsLongWaitEarly) {
    // A 600 s wait that only Stop can end within the test's lifetime.
    WaitingTask task(600);
    ASSERT_EQ(task.Run(), 0);
    ASSERT_TRUE(WaitUntil([&] { return task.started.load(); }, kWait));
    EXPECT_EQ(task.Stop(), 0);
    ASSERT_TRUE(WaitUntil([&] { return task.finished.load(); }, kWait));
    EXPECT_EQ(task.result.load(), -1);
    EXPECT_EQ(task.Join(), 0);
}

TEST(TaskTest, PauseAlsoEndsWait) {
    WaitingTask task(600);
    ASSERT_EQ(task.Run(), 0);
    ASSERT_TRUE(WaitUntil([&] { return task.started.load(); }, kWait));
    EXPECT_EQ(task.Pause(), 0);
    ASSERT_TRUE(WaitUntil([&] { return task.finished.load(); }, kWait));
    EXPECT_EQ(task.result.load(), -1);
}

// WaitForWake: a wake ends it early with 0, and Stop and Pause still end it with -1. Each wait
// is 600 s, so only the event under test can end it within the test's bounds.
TEST(TaskTest, WaitForWakeEndsOnWakeStopOrPause) {
    enum End { WAKE, STOP_TASK, PAUSE_TASK };
    const struct {
        End end;
        int result;
    } cases[] = {{WAKE, 0}, {STOP_TASK, -1}, {PAUSE_TASK, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.end);
        WaitingTask task(600, true);
        ASSERT_EQ(task.Run(), 0);
        ASSERT_TRUE(WaitUntil([&] { return task.started.load(); }, kWait));
        if (c.end == WAKE)
            task.Wake();
        else if (c.end == STOP_TASK)
            task.Stop();
        else
            task.Pause();
        ASSERT_TRUE(WaitUntil([&] { return task.finished.load(); }, kWait));
        EXPECT_EQ(task.result.load(), c.result);
    }
}

TEST(TaskTest, WakeBeforeTheWaitIsKeptForIt) {
    Task task;
    task.SetState(Task::RUN);  // Wait works on the calling thread too
    task.Wake();
    EXPECT_EQ(task.WaitForWake(600), 0);  // served at once by the earlier wake
    task.Wake();
    task.SetState(Task::STOP);
    EXPECT_EQ(task.WaitForWake(600), -1);  // a stopped task is not kept waiting, nor woken
}

TEST(TaskTest, WakeDoesNotShortenPlainWait) {
    // A retry delay is a plain Wait: a wake must leave it running until Stop ends it.
    WaitingTask task(600);
    ASSERT_EQ(task.Run(), 0);
    ASSERT_TRUE(WaitUntil([&] { return task.started.load(); }, kWait));
    task.Wake();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // time for a wrong wake-up
    EXPECT_FALSE(task.finished.load());
    task.Stop();
    ASSERT_TRUE(WaitUntil([&] { return task.finished.load(); }, kWait));
    EXPECT_EQ(task.result.load(), -1);
}

TEST(TaskTest, RunTwiceFailsAndIdsFollowRunOrder) {
    WaitingTask a(600);
    WaitingTask b(600);
    ASSERT_EQ(a.Run(), 0);
    EXPECT_EQ(a.Run(), -1);  // already running: no second thread, id kept
    const int id_a = a.GetId();
    ASSERT_EQ(b.Run(), 0);
    EXPECT_GE(id_a, 0);
    EXPECT_EQ(b.GetId(), id_a + 1);
    a.Stop();
    b.Stop();
    EXPECT_EQ(a.Join(), 0);
    EXPECT_EQ(b.Join(), 0);
    EXPECT_EQ(a.Join(), -1);
}

TEST(TaskTest, TaskCanRunAgainAfterJoin) {
    WaitingTask task(0);
    ASSERT_EQ(task.Run(), 0);
    ASSERT_TRUE(WaitUntil([&] { return task.finished.load(); }, kWait));
    ASSERT_EQ(task.Join(), 0);
    task.finished = false;
    ASSERT_EQ(task.Run(), 0);
    ASSERT_TRUE(WaitUntil([&] { return task.finished.load(); }, kWait));
    EXPECT_EQ(task.result.load(), 0);
    EXPECT_EQ(task.Join(), 0);
}

TEST(TaskTest, BaseOperationsSetState) {
    Task task;
    EXPECT_EQ(task.Init(), 0);
    EXPECT_EQ(task.Resume(), 0);
    EXPECT_EQ(task.GetState(), Task::RUN);
    EXPECT_EQ(task.Pause(), 0);
    EXPECT_EQ(task.GetState(), Task::PAUSE);
    EXPECT_EQ(task.SetAbort(true), 0);
    EXPECT_EQ(task.Stop(), 0);
    EXPECT_EQ(task.GetState(), Task::STOP);
}

}  // namespace
