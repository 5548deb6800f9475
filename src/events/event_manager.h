// EventManager: the process-wide meeting point between the producers of events (folder
// watcher, event generator, application core, workers asking for rescans) and the workers.
//
// It keeps one event_pool per session, hands events to workers one at a time taking the
// sessions in turn, remembers which worker processes which event, and when a new event
// arrives for a path a worker is busy with, gives that worker the merged event as soon as it
// finishes (DoneEvent returns -1 with the event to carry out). Accepted events are marked
// "syncing" in the file-status store and reported to the UI.
//
// Thread-safe: every operation takes m_lock for its whole duration; PullEvent never blocks.
// Lock order: m_lock, then the registry's lock, then a tree's mutex, then the file-status
// store. SetAbort and Task::Wake are called on other workers' tasks with m_lock held; both
// take at most the task's state mutex.
//
// Idle workers: a worker whose PullEvent with `wake_when_ready` found nothing is remembered
// until it gets an event or is forgotten; a push, or a finished event that leaves work in its
// pool (the content of a finished directory becomes ready), wakes every remembered worker
// (Task::Wake), so that its idle wait (Task::WaitForWake) ends as soon as there is something
// to try.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "base/thread_annotations.h"
#include "events/event.h"
#include "events/event_pool.h"

class Task;

class EventManager {
  public:
    struct registry_entry_t {
        Event processing;  // what the worker was given
        Event waiting;     // arrived for the same session and path meanwhile; EV_EMPTY if none
        bool dirty() const { return waiting.IsValid(); }
    };

    static EventManager& getInstance();

    // Tests may build their own; the daemon uses getInstance().
    EventManager() = default;
    ~EventManager();
    EventManager(const EventManager&) = delete;
    EventManager& operator=(const EventManager&) = delete;

    // Queues a local event of a registered session. Dropped (logged) when its path is not
    // valid UTF-8 or the session is unknown (no pool is created then). A local remove of a
    // path whose upload runs aborts that upload; an expand equal to a running one aborts it.
    void PushLocalEvent(const Event& e);
    // Queues `e` as a server event (F_SERVER added); same drop rules.
    void PushServerEvent(const Event& e);
    // Queues an expand request (EV_CREATE, F_DIR | F_EXPAND) for a directory.
    void IssueExpand(uint64_t sess_id, const ustring& path);
    // Queues a rescan request (F_DIR | F_EXPAND | F_RESCAN, plus F_MERGE when `do_merge`).
    void IssueRescan(uint64_t sess_id, const ustring& path, bool do_merge);

    // Hands the next ready event to `worker`: 0 with `e` filled, -1 when nothing is ready.
    // With `wake_when_ready`, a worker that got nothing is woken by the next push or finished
    // event (see above) and must be forgotten (ForgetWorker) before it is destroyed.
    [[nodiscard]] int PullEvent(Task* worker, Event& e, bool wake_when_ready = false);
    // `worker` is no longer woken; the manager keeps no pointer to it from here on. Any thread.
    void ForgetWorker(Task* worker);
    // The worker finished `e`. 0: done. -1: `e` now holds a further event for the same path
    // that the worker must carry out (and report with DoneEvent again). That happens when an
    // event merged into the worker's node while it ran (the node is RETRY); any other event
    // that arrived meanwhile (after an expand, or for the other kind of item at the path) is
    // a node of its own and goes out in tree order, so no event is ever handed out twice.
    // With a `status_path` (the item's absolute path), its file-status record is removed in
    // the same step, unless another event for the path is pending (it stays "syncing").
    [[nodiscard]] int DoneEvent(Task* worker, Event& e, const ustring& status_path = ustring());
    // The worker gives up on `e` for now: its node waits again at the end of its list.
    // 0, or -1 when the session has no pool or the tree has no such node.
    [[nodiscard]] int RedoEvent(Task* worker, const Event& e);

    // Whether a local removal of `path` or of a directory above it waits in the session's
    // tree or is being carried out (false without a pool).
    [[nodiscard]] bool HasPendingLocalRemove(uint64_t sess_id, const ustring& path);
    // Server events pending in the session's tree (0 without a pool).
    [[nodiscard]] int GetPendingServerEvent(uint64_t sess_id);
    // Pool size of the session plus the expand and rescan requests of the session that
    // workers are carrying out (a running tree event is still counted by its tree; a running
    // request has left the pool, and the scan may still find changes). 0 (logged) without a
    // pool.
    [[nodiscard]] int GetAllPendingEventCount(uint64_t sess_id);

    // Marks `path` (absolute) as syncing in the file-status store. 0 or -1.
    [[nodiscard]] static int SyncingEvent2FStatDB(const ustring& path, bool is_dir);
    // Removes the file-status record of `path` (absolute). 0 or -1.
    [[nodiscard]] static int SyncedEvent2FStatDB(const ustring& path);

    // How many events workers have given back with RedoEvent so far (successful calls only):
    // shows that held-back work, such as a paused session's, was looked at again.
    [[nodiscard]] uint64_t RedoCount();

    // Frees every pool, the worker map and the ready queue.
    void Clear();

    // The folder watcher's catch-up (Detector::CatchUp), offered by `owner` while it exists;
    // a null `catch_up` withdraws it (only its owner's), waiting for a call under way.
    void SetWatcherCatchUp(const void* owner, std::function<bool()> catch_up) EXCLUDES(hook_lock);
    // True once the watcher has handled every change the kernel reported before the call;
    // false without a watcher or when it did not get there within its bound.
    [[nodiscard]] bool CatchUpWatcher() EXCLUDES(hook_lock);

  private:
    void Push(const Event& e, bool server) EXCLUDES(m_lock);
    void NoteWaiting(const Event& e, bool server) REQUIRES(m_lock);
    // The pool and everything in it (event_pool) are used only with m_lock held.
    event_pool* FindPool(uint64_t sess_id) REQUIRES(m_lock);
    void WakeIdleWorkers() REQUIRES(m_lock);
    // Whether the tree holds an event of either kind at `path` (waiting, running or retried).
    bool HasPendingNode(event_pool* pool, const ustring& path) REQUIRES(m_lock);

    Mutex m_lock;
    std::map<Task*, registry_entry_t> registry GUARDED_BY(m_lock);
    std::map<uint64_t, std::unique_ptr<event_pool>> pool_index GUARDED_BY(m_lock);
    std::deque<event_pool*> ready_queue GUARDED_BY(m_lock);
    std::set<Task*> idle_workers GUARDED_BY(m_lock);
    uint64_t redo_count GUARDED_BY(m_lock) = 0;
    // Held during a catch-up call; never together with m_lock.
    Mutex hook_lock;
    const void* hook_owner GUARDED_BY(hook_lock) = nullptr;
    std::function<bool()> hook GUARDED_BY(hook_lock);
};
