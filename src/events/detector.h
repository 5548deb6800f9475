// Detector: the folder watcher task. Watches the local folder of every session with inotify
// and turns each change into a local Event for the EventManager.
//
// One inotify instance for all sessions, one watch per directory (added when the session is
// added and whenever a directory appears, dropped when it goes). The mask:
//   IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB
//   | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK
// File contents count as changed when a writer closes the file (IN_CLOSE_WRITE), not on every
// write, so a file still being written is not uploaded again and again; a new regular file is
// reported by its close (its IN_CREATE is skipped unless it is a further hard link or a
// symbolic link, which no close follows). Attribute changes of files are modifications;
// touching a directory yields nothing.
//
// Record translation: IN_MOVED_FROM / IN_MOVED_TO with the same cookie are a rename (a local
// EV_REMOVE of the old path, then an EV_CREATE of the new one); a move-to without its
// move-from is a create; a move-from whose partner never arrives (the item left the folder)
// is a removal. A removed item is reported only when the session's event database knows it
// (which also tells whether it was a directory). A new directory also gets an expand request.
// IN_Q_OVERFLOW (lost records) leads to one rescan of "/" for every session. Everything below
// the working directory ".ObranvelWorkingDirectory" is ignored; removing it or its recycle
// folder "#KestRecycle" recreates them.
//
// When a watch cannot be added because the system limit fs.inotify.max_user_watches is
// reached, the limit is logged by name and that session falls back to a full rescan every
// fallback interval (changes are then found late, never lost).
//
// Catching up: a change pulled from the server for an item that is missing here, of a version
// this machine already holds, is either an item the user has just removed (the records are in
// the kernel's queue, not yet read) or one lost unnoticed. CatchUp lets the puller wait until
// every record queued before its call has been handled, so that a removal a few milliseconds
// old is queued (and wins) before the server change is judged. The detector offers it to its
// manager (EventManager::CatchUpWatcher) while it exists.
//
// Threads: AddWatch, RemoveWatch and Clear come from the control thread; DoTask runs on the
// task's own thread and is the only one that translates and pushes events. `lock` guards the
// watch tables; events are pushed with it held (order: watcher lock, then the event manager).
// CatchUp may come from any thread that holds none of these locks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/ustring.h"
#include "core/task.h"
#include "events/event.h"

class EventManager;

class Detector : public Task {
  public:
    // Relative path of the working directory and of the recycle folder inside each root.
    static constexpr const char* kWorkingDir = "/.ObranvelWorkingDirectory";
    static constexpr const char* kRecycleDir = "/#KestRecycle";

    struct session_info {
        ustring path;           // the watch root (the session's local folder)
        bool fallback = false;  // watch limit reached: periodic full rescans
        std::chrono::steady_clock::time_point next_rescan{};
    };

    // `manager`: where events go (EventManager::getInstance() when null).
    explicit Detector(EventManager* manager = nullptr);
    ~Detector() override;

    // Starts watching `path` for session `sess_id` (replacing an earlier watch of the
    // session): creates the working directory and the recycle folder, then watches every
    // directory below the root. 0, or -1 when the folder cannot be watched (missing, not a
    // directory, no inotify instance). Reaching the watch limit is not a failure (fallback).
    [[nodiscard]] int AddWatch(const ustring& path, uint64_t sess_id);
    // Stops watching the session's folder.
    void RemoveWatch(uint64_t sess_id);
    // Stops every watch.
    void Clear();

    // Wakes the loop at once so that it sees the new state.
    int Stop() override;
    void DoTask() override;

    // Period of the full rescans of a session in fallback mode (default 60 s).
    void SetFallbackInterval(std::chrono::milliseconds interval);
    // True once every record the kernel queued before the call has been handled (its events
    // pushed); false at once after Stop, or when the loop did not get there within the bound
    // (not started yet, paused or busy), which the caller treats as "unknown".
    bool CatchUp();
    // The bound of CatchUp (default 2 s).
    void SetCatchUpBound(std::chrono::milliseconds bound) { m_catch_bound = bound; }
    // How many CatchUp calls were made so far (tests wait for one to be under way).
    uint64_t CatchUpCalls();
    // Number of directory watches currently held (for status and tests).
    size_t WatchCount();

  protected:
    // Adds one inotify watch; returns the watch descriptor or -1 with errno set. A seam for
    // tests that need the system's watch limit without changing it.
    [[nodiscard]] virtual int AddOneWatch(int fd, const char* path, uint32_t mask);

  private:
    struct WatchDir {
        uint64_t sess_id = 0;
        ustring rel;           // "" for the root, else "/a/b"
        bool working = false;  // the working directory: only its recycle folder matters
    };
    struct Raw {
        int wd;
        uint32_t mask;
        uint32_t cookie;
        std::string name;
        uint32_t offset;  // position of the next record in its read buffer (0 for the last)
    };
    struct PendingMove {
        uint64_t sess_id;
        ustring rel;
        bool is_dir;
    };

    [[nodiscard]] int EnsureFd();
    [[nodiscard]] int WatchTree(uint64_t sess_id, const ustring& rel);
    [[nodiscard]] int WatchOne(uint64_t sess_id, const ustring& rel, bool working);
    void UnwatchTree(uint64_t sess_id, const ustring& rel);
    void RenameTree(uint64_t sess_id, const ustring& from, const ustring& to);
    void DropSession(uint64_t sess_id);
    void EnterFallback(uint64_t sess_id, const ustring& full);
    [[nodiscard]] int CreateWorkingDirectory(uint64_t sess_id);

    // Waits up to `timeout_ms` for records, then drains the queue (the descriptor does not
    // block) into `out`. With `asked`, stores the CatchUp calls made before the draining read.
    bool ReadRecords(std::vector<Raw>& out, int timeout_ms, uint64_t* asked = nullptr);
    // Ends the CatchUp waits whose call came before the read that began with `asked`.
    void MarkCaughtUp(uint64_t asked);
    void HandleBatch(std::vector<Raw>& batch);
    void HandleRecord(const Raw& r);
    void HandleMovedTo(uint64_t sess_id, const Raw& r, const ustring& rel);
    bool HandleWorkingDir(const WatchDir& w, const Raw& r, const ustring& rel);
    void HandleOverflow();
    void FlushPendingMoves();
    void Translate(uint64_t sess_id, Event::Type type, const ustring& rel, const ustring& new_rel);
    bool ClassifyMissing(uint64_t sess_id, const ustring& rel, Event& e);
    void PushTranslated(Event& e);
    [[nodiscard]] int RunFallbackRescans();

    EventManager* m_manager;
    std::mutex lock;
    std::map<uint64_t, session_info> index;
    // Move-from records waiting for their move-to partner, by cookie.
    std::map<uint32_t, PendingMove> cache;
    std::map<int, WatchDir> m_watches;
    int m_fd = -1;
    int m_wake_fd = -1;
    std::chrono::milliseconds m_fallback_interval{60000};
    // Whether the last ReadRecords emptied the kernel's queue (not cut at its read limit).
    bool m_drained = true;
    std::mutex m_catch_lock;
    std::condition_variable m_catch_cv;
    uint64_t m_catch_asked = 0;  // CatchUp calls so far
    uint64_t m_catch_done = 0;   // calls whose records have been handled
    bool m_stopped = false;      // Stop came; no further read is coming
    std::chrono::milliseconds m_catch_bound{2000};
};
