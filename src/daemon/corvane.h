// Corvane: the daemon's application object. It runs every control action on one message thread,
// strictly one after another; the control port thread (daemon_main.cpp) queues each request with
// send_message and blocks until the action is done. It owns the task table (watcher, recycle
// cleaner, server puller, progress syncer, workers) and installs the process-wide connection
// pool (sync/connection_pool.h).
//
// Action catalogue, request keys, reply keys and error texts: docs/daemon.md.
//
// Threads: run, send_message and kill come from the entry thread (or any sender); every
// action (the methods below handle_control) runs only on the message thread, so the registry,
// the task table and the pool change only there. Tasks read the registry and the pool under
// their own locks.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "base/pobject.h"
#include "base/thread_annotations.h"
#include "base/ustring.h"
#include "core/task.h"

class Detector;
class Worker;

class Corvane {
  public:
    // Parameters of one session as add_session receives them.
    struct Session {
        uint64_t sess_id = 0;
        uint64_t view_id = 0;
        uint64_t node_id = 0;
        bool recursive = true;
        ustring config_path;
        ustring local_path;
        ustring remote_path;
        uint32_t create_time = 0;
    };

    // Fixed task slots; workers fill slot kFirstWorkerSlot and up.
    static constexpr size_t kDetectorSlot = 0;
    static constexpr size_t kRecycleSlot = 1;
    static constexpr size_t kSyncerSlot = 2;
    static constexpr size_t kProgressSlot = 3;
    static constexpr size_t kFirstWorkerSlot = 4;

    Corvane();
    // Stops the message thread if it still runs (as kill) and releases everything (as unlink).
    ~Corvane();
    Corvane(const Corvane&) = delete;
    Corvane& operator=(const Corvane&) = delete;

    // Starts the message thread. 0, or -1 (logged) when the thread cannot be created.
    [[nodiscard]] int run();
    // Queues `request` and blocks until the message thread handled it; `reply` (may be null)
    // is filled by the action and gets "ack": "ok". Cannot fail (so returns nothing). Must not
    // be called from the message thread.
    void send_message(const PObject& request, PObject* reply);
    void send_message(const PObject& request);
    // Queues a "stop" nobody waits for and joins the message thread (at once when an earlier
    // stop already ended it). Process shutdown only.
    void kill();
    // False once a stop action ran.
    [[nodiscard]] bool running();

    // The dispatcher (message thread). Actions run with neither of the object's locks held:
    // senders take msg_lock to queue, and a pause waits for workers.
    void handle_control(const PObject& request, PObject& reply) EXCLUDES(msg_lock, running_lock);

  private:
    // Where a waiting sender learns that its action is done. Lives on the sender's stack; the
    // sender holds `mutex` from before it queues the message until it waits, so the message
    // thread's completion cannot slip in between (that thread takes `mutex` after msg_lock
    // when it answers the senders left behind a stop).
    struct Completion {
        Mutex mutex;
        std::condition_variable_any cond;
        bool done GUARDED_BY(mutex) = false;
    };
    struct msg_t {
        const PObject* msg = nullptr;
        PObject* result = nullptr;
        Completion* completion = nullptr;  // null: nobody waits (the stop queued by kill)
    };

    void MainLoop();
    void Finish(const msg_t& m);

    // Linking and connections (link.cpp).
    void do_link(PObject& reply);
    void do_unlink();
    [[nodiscard]] int init_env();
    void init_tasks();
    void StopTasks();
    void create_connections(const PObject& request, PObject& reply);
    void reload_connection(const PObject& request, PObject& reply);
    void unlink_connection(PObject& reply);

    // Sessions (session_setup.cpp, session_reload.cpp, session_pause.cpp).
    void add_session(const PObject& request, PObject& reply);
    [[nodiscard]] int create_registry_entry(const Session& session, bool do_merge);
    [[nodiscard]] int create_session_environment(const ustring& local_path,
                                                 const ustring& config_path);
    [[nodiscard]] int RegistryEntryAllowed(const Session& session);
    void FinishSetup(const Session& session, bool do_merge);
    [[nodiscard]] int reload_filter(uint64_t sess_id, uint64_t sync_id, const ustring& filter_path,
                                    const ustring& local_folder);
    [[nodiscard]] int load_resume_condition(uint64_t sess_id);
    void reload_session(const PObject& request, PObject& reply);
    void ReinjectFilteredEvents(uint64_t sess_id);
    // Pause, resume and removal (session_pause.cpp). The pause blocks until the busy workers
    // let go of their events (their drain latches): never with a lock of this object held.
    void pause(const PObject& request) EXCLUDES(msg_lock, running_lock);
    void resume(const PObject& request) EXCLUDES(msg_lock, running_lock);
    void SetPauseMark(uint64_t sess_id, bool paused) EXCLUDES(msg_lock, running_lock);
    void drop_session(uint64_t sess_id) EXCLUDES(msg_lock, running_lock);
    void remove_session(const PObject& request, PObject& reply) EXCLUDES(msg_lock, running_lock);
    [[nodiscard]] int remove_one_session(uint64_t sess_id, PObject& reply)
        EXCLUDES(msg_lock, running_lock);
    void remove_all_sessions(PObject& reply) EXCLUDES(msg_lock, running_lock);

    // Status (status.cpp).
    void get_status(PObject& reply);

    Detector* GetDetector();
    std::vector<Worker*> Workers();

    // Written by the stop action, read by running() from any thread.
    Mutex running_lock;
    int app_running GUARDED_BY(running_lock) = 1;
    // Used by the message thread only (the actions), so without a lock.
    std::vector<std::unique_ptr<Task>> task;
    size_t task_count = 0;
    bool linked = false;

    Mutex msg_lock;
    std::deque<msg_t> msg_queue GUARDED_BY(msg_lock);
    std::condition_variable_any msg_cond;  // a message was queued
    std::thread msg_thread;
};
