// What the server event puller and the progress syncer share besides the exchange: the error
// action rows and their waits, the hand-off of pulled change records to the event generator,
// and the bounded wait for the workers to carry them out.
#pragma once

#include <cstdint>

#include "base/pobject.h"
#include "core/registry.h"
#include "core/task.h"
#include "sync/exchange.h"
#include "sync/task_log.h"

// What a server task does after a pull's result: go on at once, wait 3 s, wait 120 s, or
// (unexpected) log it as critical and wait 3 s. Not the worker's actions (sync/worker/results.h).
enum class ServerTaskAction { kUnexpected, kGoOn, kRetry, kLongRetry };

// Seconds to wait after an action: 0, 3, 120; 3 when unexpected.
[[nodiscard]] unsigned ActionWaitSeconds(ServerTaskAction action);

// Sleeps up to one second in short steps while the task stays paused (a Stop or Resume ends it
// early). Task::Wait cannot do this: it returns at once unless the task is running.
void SleepWhilePaused(Task& task);

// The pulling task's log line for a failed ServerRequest step. No pool yet is not logged
// here (the daemon's tasks run before link_connection made one; the exchange logs it at debug).
void LogRequestFailure(const TaskLog& log, ServerRequestStep step, int rc);

// Whether a pull reply (without "error") can be applied after sync id `from`: it carries an
// integer "next_sync_id", and an "event_list" array whenever that cursor moves (a reply that
// moves it without a list would skip changes). Logs the refusal.
[[nodiscard]] bool PullReplyUsable(const PObject& reply, uint64_t from, const TaskLog& log);

// Hands every record of `reply`["event_list"] to the event generator for `entry`, in order.
// The number queued (echoes and unsafe paths are dropped by the generator).
[[nodiscard]] int HandOffEvents(const Registry::Entry& entry, const PObject& event_list);

// Waits until the workers have carried out every pending server event of `sess_id`.
// True when none is pending and the session is still registered. False when the task is
// stopped, the session is removed or paused, or no pending server event of the session has
// finished for `stall_seconds` (a stuck event must not hold every other session's sync).
[[nodiscard]] bool WaitForWorkers(Task& task, uint64_t sess_id, unsigned stall_seconds,
                                  const TaskLog& log);
