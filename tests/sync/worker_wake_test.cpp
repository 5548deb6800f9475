// A worker thread that found nothing to do waits until the event manager wakes it: the events
// pushed meanwhile are each carried out once.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/wait.h"
#include "worker_server_fixture.h"

namespace {

// How often `needle` occurs in `haystack`.
size_t Occurrences(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + 1))
        ++n;
    return n;
}

TEST_F(WorkerServerTest, IdleWorkerTakesEachPushedEventOnce) {
    ASSERT_EQ(worker.Run(), 0);
    // Two rounds: events pushed to a worker that has just started, and to one that has been
    // idle after finishing work.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Sizes differ per round: within one second, size is what tells a change from none.
        const std::string a = RandomBytes(20000 + 1000 * round, 31 + round);
        const std::string b = RandomBytes(30000 + 1000 * round, 41 + round);
        s.WriteLocal("/a.bin", a);
        s.WriteLocal("/b.bin", b);
        const uint64_t before = Record("/a.bin").syncID;
        EventManager::getInstance().PushLocalEvent(s.LocalEvent(Event::EV_MODIFY, "/a.bin", false));
        EventManager::getInstance().PushLocalEvent(s.LocalEvent(Event::EV_MODIFY, "/b.bin", false));
        ASSERT_TRUE(WaitUntil(
            [&] {
                return Record("/a.bin").syncID != before && Record("/b.bin").syncID != 0 &&
                       EventManager::getInstance().GetAllPendingEventCount(s.id()) == 0;
            },
            std::chrono::seconds(60)));
        EXPECT_EQ(ReadFile(ServerPath("/a.bin")), a);
        EXPECT_EQ(ReadFile(ServerPath("/b.bin")), b);
        const std::string sent = relay->Sent();
        EXPECT_EQ(Occurrences(sent, a.substr(0, 4096)), 1u);  // uploaded once, not twice
        EXPECT_EQ(Occurrences(sent, b.substr(0, 4096)), 1u);
    }
    EXPECT_EQ(worker.Stop(), 0);
    EXPECT_EQ(worker.Join(), 0);
}

}  // namespace
