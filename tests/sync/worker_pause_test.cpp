// Pausing a session while a worker thread uploads a large file of it: the worker gives the
// event back and leaves the session alone until it is resumed, then finishes the upload.
#include <gtest/gtest.h>

#include <chrono>

#include "support/wait.h"
#include "worker_server_fixture.h"

namespace {

TEST_F(WorkerServerTest, PauseDrainsABusyWorkerAndResumeFinishes) {
    const std::string content = RandomBytes(50u << 20, 11);
    s.WriteLocal("/huge.bin", content);
    ASSERT_EQ(worker.Run(), 0);
    EventManager::getInstance().PushLocalEvent(s.LocalEvent(Event::EV_MODIFY, "/huge.bin", false));
    ASSERT_TRUE(WaitUntil(
        [&] {
            Worker::ProcessEvent_T cur;
            worker.GetCurrentProcessEventInfo(cur);
            return cur.working_type == Worker::W_TYPE_UPLOAD;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(1)));

    uint64_t session = 0, sent = 0, total = 0;
    ustring path;
    Worker::WorkingType type = Worker::W_TYPE_NONE;
    worker.GetWorkingStatus(session, path, type, sent, total);
    EXPECT_EQ(session, s.id());
    EXPECT_EQ(path, ustring("/huge.bin"));
    EXPECT_LE(sent, total);

    // What the application does to pause the session: mark it, then drain the busy worker.
    s.SetPaused(true);
    worker.ArmDrain();
    worker.SetAbort(true);
    ASSERT_TRUE(worker.WaitDrained(std::chrono::seconds(60)));
    worker.SetAbort(false);
    // The event went back and stays there while the session is paused: the worker takes it
    // up again and gives it back, twice, without uploading.
    const uint64_t redone = EventManager::getInstance().RedoCount();
    ASSERT_TRUE(WaitUntil([&] { return EventManager::getInstance().RedoCount() >= redone + 2; },
                          std::chrono::seconds(30), std::chrono::milliseconds(1)));
    Worker::ProcessEvent_T cur;
    worker.GetCurrentProcessEventInfo(cur);
    EXPECT_NE(cur.working_type, Worker::W_TYPE_UPLOAD);
    EXPECT_EQ(Record("/huge.bin").syncID, 0u);

    s.SetPaused(false);
    EXPECT_TRUE(
        WaitUntil([&] { return Record("/huge.bin").syncID != 0; }, std::chrono::seconds(180)));
    worker.Stop();
    EXPECT_EQ(worker.Join(), 0);
    EXPECT_EQ(Md4Hex(ReadFile(ServerPath("/huge.bin"))), Md4Hex(content));
}

}  // namespace
