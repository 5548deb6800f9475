/*
 * Holds the helpers that the server event puller and the progress syncer run around each pull: the
 * wait per error action, the paced sleep while paused, the log line for a failed request step, the
 * check of a pull reply, the hand-off of its records and the wait for the workers. In the progress
 * syncer the reply check comes before the hand-off, and the wait for workers comes before the sync
 * id moves on.
 */
#include "sync/server_task.h"

#include <chrono>
#include <thread>

#include "base/logger.h"
#include "events/event_generator.h"
#include "events/event_manager.h"
#include "sync/sync_log.h"

namespace {

unsigned long long U(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

}  // namespace

unsigned ActionWaitSeconds(ServerTaskAction action) {
    switch (action) {
        case ServerTaskAction::kGoOn:
            return 0;
        case ServerTaskAction::kLongRetry:
            return 120;
        case ServerTaskAction::kRetry:
        case ServerTaskAction::kUnexpected:
            break;
    }
    // kRetry, kUnexpected and any value outside the enum land here.
    return 3;
}

void SleepWhilePaused(Task& task) {
    // At most ten 100 ms steps, with the state checked before each, so Resume or Stop ends it
    // within about 100 ms.
    for (int step = 0; step < 10 && task.GetState() == Task::PAUSE; ++step) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void LogRequestFailure(const TaskLog& log, ServerRequestStep step, int rc) {
    // REQUEST_STEP_NO_POOL and REQUEST_STEP_NONE log nothing here.
    if (step == REQUEST_STEP_EXCHANGE) {
        TASK_LOG_PLAIN(log, L_ERR, "PullEvent: fail to pull events. %d.", rc);
    } else if (step == REQUEST_STEP_CHANNEL) {
        TASK_LOG_PLAIN(log, L_ERR, "PullEvent: fail to establish communication channel");
    }
}

bool PullReplyUsable(const PObject& reply, uint64_t from, const TaskLog& log) {
    const PObject& next = reply["next_sync_id"];
    // Example: from 100 with next 100 and no list passes (nothing new); next 140 needs an
    // event_list array.
    if (next.isInteger() && (next.asUInt64() == from || reply["event_list"].isArray())) {
        return true;
    }
    TASK_LOG_PLAIN(log, L_ERR, "ProcessEvents: malformed pull reply: %s",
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

bool WaitForWorkers(Task& task, uint64_t sess_id, unsigned stall_seconds, const TaskLog& log) {
    using Clock = std::chrono::steady_clock;
    // -1 until the first count is seen, so the first pass always counts as progress.
    int fewest = -1;
    Clock::time_point last_progress = Clock::now();
    for (;;) {
        const int pending = EventManager::getInstance().GetPendingServerEvent(sess_id);
        Registry::Entry entry;
        const bool registered = Registry::getInstance().Find(sess_id, entry) == 1;
        // Checked before the task state, so a drained, registered session returns true even if
        // Stop has just arrived.
        if (pending <= 0) {
            if (registered) {
                return true;
            }
            TASK_LOG_PLAIN(log, L_WARNING, "session %llu is removed, events might be dropped",
                           U(sess_id));
            return false;
        }
        const Task::State state = task.GetState();
        if (state == Task::STOP) {
            TASK_LOG_PLAIN(log, L_WARNING, "Program stopped while syncing files ...");
            return false;
        }
        if (state == Task::PAUSE) {
            SleepWhilePaused(task);
        }
        if (!registered) {
            TASK_LOG_PLAIN(log, L_WARNING, "session %llu is removed while there are events",
                           U(sess_id));
            return false;
        }
        if (entry.pause) {
            TASK_LOG_PLAIN(log, L_NOTICE, "session %llu is paused while there are events",
                           U(sess_id));
            return false;
        }
        // Progress is an event finished: fewer pending than ever seen in this wait.
        if (fewest < 0 || pending < fewest) {
            fewest = pending;
            last_progress = Clock::now();
        } else if (Clock::now() - last_progress >= std::chrono::seconds(stall_seconds)) {
            TASK_LOG_PLAIN(log, L_WARNING,
                           "no server event of session %llu finished for %u seconds (%d pending); "
                           "its sync id stays, other sessions go on",
                           U(sess_id), stall_seconds, pending);
            return false;
        }
        TASK_LOG_PLAIN(log, L_DEBUG, "Wait for workers (still %d pending server events).", pending);
        // When the task is not running, the pause sleep above is the only pacing of this loop.
        if (task.GetState() == Task::RUN) {
            task.Wait(1);
        }
    }
}
