#include "sync/server_task.h"

#include <chrono>
#include <thread>

#include "base/logger.h"
#include "events/event_generator.h"
#include "events/event_manager.h"

namespace {

unsigned long long U(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

}  // namespace

unsigned ActionWaitSeconds(int action) {
    static const unsigned kWaits[] = {0, 3, 120};
    return action >= 0 && action <= 2 ? kWaits[action] : 3;
}

void SleepWhilePaused(Task& task) {
    for (int step = 0; step < 10 && task.GetState() == Task::PAUSE; ++step) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void LogRequestFailure(const TaskLog& log, ServerRequestStep step, int rc) {
    if (step == REQUEST_STEP_EXCHANGE) {
        log.Plain(Logger::L_ERR, __LINE__, "PullEvent: fail to pull events. %d.", rc);
    } else if (step == REQUEST_STEP_CHANNEL) {
        log.Plain(Logger::L_ERR, __LINE__, "PullEvent: fail to establish communication channel");
    }
}

bool PullReplyUsable(const PObject& reply, uint64_t from, const TaskLog& log) {
    const PObject& next = reply["next_sync_id"];
    if (next.isInteger() && (next.asUInt64() == from || reply["event_list"].isArray())) {
        return true;
    }
    log.Plain(Logger::L_ERR, __LINE__, "ProcessEvents: malformed pull reply: %s",
              reply.toString().c_str_utf8());
    return false;
}

int HandOffEvents(const Registry::Entry& entry, const PObject& event_list) {
    int queued = 0;
    if (!event_list.isArray()) {
        return 0;
    }
    for (const PObject& record : event_list.asArray()) {
        if (PushEvent(entry, record)) {
            ++queued;
        }
    }
    return queued;
}

int WaitForWorkers(Task& task, uint64_t sess_id, unsigned stall_seconds, const TaskLog& log) {
    using Clock = std::chrono::steady_clock;
    int fewest = -1;
    Clock::time_point last_progress = Clock::now();
    for (;;) {
        const int pending = EventManager::getInstance().GetPendingServerEvent(sess_id);
        Registry::Entry entry;
        const bool registered = Registry::getInstance().Find(sess_id, entry) == 1;
        if (pending <= 0) {
            if (registered) {
                return 0;
            }
            log.Plain(Logger::L_WARNING, __LINE__,
                      "session %llu is removed, events might be dropped", U(sess_id));
            return -1;
        }
        const Task::State state = task.GetState();
        if (state == Task::STOP) {
            log.Plain(Logger::L_WARNING, __LINE__, "Program stopped while syncing files ...");
            return -1;
        }
        if (state == Task::PAUSE) {
            SleepWhilePaused(task);
        }
        if (!registered) {
            log.Plain(Logger::L_WARNING, __LINE__, "session %llu is removed while there are events",
                      U(sess_id));
            return -1;
        }
        if (entry.pause) {
            log.Plain(Logger::L_NOTICE, __LINE__, "session %llu is paused while there are events",
                      U(sess_id));
            return -1;
        }
        // Progress is an event finished: fewer pending than ever seen in this wait.
        if (fewest < 0 || pending < fewest) {
            fewest = pending;
            last_progress = Clock::now();
        } else if (Clock::now() - last_progress >= std::chrono::seconds(stall_seconds)) {
            log.Plain(Logger::L_WARNING, __LINE__,
                      "no server event of session %llu finished for %u seconds (%d pending); "
                      "its sync id stays, other sessions go on",
                      U(sess_id), stall_seconds, pending);
            return -1;
        }
        log.Plain(Logger::L_DEBUG, __LINE__, "Wait for workers (still %d pending server events).",
                  pending);
        if (task.GetState() == Task::RUN) {
            task.Wait(1);
        }
    }
}
