// ProgressSyncer: the task (slot 3) that catches up resume conditions. A resume condition says
// that a relaxed selective-sync rule (a path prefix, a name, an extension or a size range)
// still has server items to fetch from a stored sync id on. The task serves the conditions of
// the progress cache one at a time: pull_event with a "condition", hand the records to the
// event generator, wait for the workers, then move the condition's sync id on; a condition
// that brings nothing new is caught up and removed from the filter database and the cache.
// While a session has conditions in the cache, the server event puller leaves it alone.
//
// The first condition that is ready is served, not always the front of the cache: a condition
// of a paused session (or one with server events still pending) never blocks another
// session's. A condition whose session is no longer registered is dropped from the cache (its
// database row stays, for the session's next set-up).
//
// Threads: as Syncer.
#pragma once

#include <cstdint>

#include "base/pobject.h"
#include "core/registry.h"
#include "core/task.h"
#include "store/progress_cache.h"
#include "sync/server_task.h"
#include "sync/task_log.h"

class ProgressSyncer : public Task {
  public:
    struct Context {
        uint64_t row_id = 0;
        ProgressCache::Entry progress_entry;
        Registry::Entry reg_entry;
        void clear() { *this = Context(); }
    };

    ProgressSyncer();
    ~ProgressSyncer() override;

    void DoTask() override;

    // As Syncer::SetStallLimit.
    void SetStallLimit(unsigned seconds) { m_stall_seconds = seconds; }

    // The steps of one pass, public for the task's tests; called by the task thread only.
    //
    // Picks the first cached condition whose session is registered and ready (dropping the
    // conditions of sessions that are gone). false with the context cleared when none is.
    [[nodiscard]] bool UpdateContext();
    // Whether the session of `entry` may be served: not paused, no pending server events.
    [[nodiscard]] bool IsSessionReady(const Registry::Entry& entry);
    // The pull request of the context's condition (without "session" and "_agent").
    PObject PrepareRequest();
    // Pulls and processes the context's condition. 0, or a negative daemon code.
    [[nodiscard]] int PullEvent();
    // The action index for a result code (0 .. -23).
    [[nodiscard]] ServerTaskAction HandleError(int code);

    const Context& GetContext() const { return context; }

  private:
    [[nodiscard]] int ProcessEvents(const PObject& reply);
    void CaughtUp();

    Context context;
    bool m_idle = false;  // the last pull brought nothing to do: pace the next one
    unsigned m_stall_seconds;
    TaskLog m_log;
};
