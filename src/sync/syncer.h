// Syncer: the server event puller (task slot 2). It visits the registered sessions in turn,
// pulls each one's server changes after its stored sync id (pull_event), hands them to the
// event generator, waits until the workers have carried them out, and only then stores the new
// sync id in the session's event database. So the stored sync id never passes a change that
// has not been applied locally: anything interrupted is pulled again.
//
// A session is skipped while it is paused or has resume conditions in the progress cache (the
// progress syncer works on it). An error reply is never applied as data. The wait for the
// workers gives up on a session whose server events make no progress for the stall limit, so
// one stuck event does not hold every other session's sync.
//
// Threads: DoTask runs on the task's own thread, which alone calls the other operations;
// Pause / Resume / Stop come from the control thread and break a blocked exchange through the
// abort flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>

#include "base/pobject.h"
#include "core/registry.h"
#include "core/task.h"
#include "sync/server_task.h"
#include "sync/task_log.h"

class Syncer : public Task {
  public:
    struct Context {
        Registry::Entry entry;  // copy of the session being visited
        uint64_t sync_id = 0;   // the stored sync id the current pull started from
    };

    Syncer();
    ~Syncer() override;

    void DoTask() override;

    // Seconds without any finished server event after which the wait for the workers gives up
    // on a session for this round (the "server_stall_seconds" setting unless set here).
    // Set before Run.
    void SetStallLimit(unsigned seconds) { m_stall_seconds = seconds; }

    // The steps of one visit, public for the task's tests; called by the task thread only.
    //
    // Moves the context to the session after the current one (wrapping). false with the
    // context cleared when the registry is empty.
    [[nodiscard]] bool UpdateContext();
    // Whether the context session may be pulled: not paused, not in the progress cache.
    [[nodiscard]] bool IsSessionReady();
    // Pulls the context session and processes the reply. 0, or a negative daemon code.
    [[nodiscard]] int PullEvent();
    // The action index for a result code (0 .. -23), with the UI report of its row.
    [[nodiscard]] ServerTaskAction HandleError(int code);

    Context& GetContext() { return context; }

  private:
    [[nodiscard]] int PullEventFromServer(PObject& reply, bool& error_reply);
    [[nodiscard]] int ProcessEvents(const PObject& reply);
    void MarkUpToDate();
    // Whether the next pull may wait on the server for a change: the server announced waiting
    // pulls, and every other session was found up to date in this pass, so the wait stands in
    // for the pause after an up-to-date pass and delays no other session longer than it.
    bool MayWaitOnServer();
    void Report(int report, int code);

    Context context;
    std::set<uint64_t> uptodate_set;
    bool m_pull_waited = false;  // the last pull asked the server to wait for a change
    unsigned m_stall_seconds;
    TaskLog m_log;
};
