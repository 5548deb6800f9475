#include "events/event_manager.h"

#include <utility>

#include "base/logger.h"
#include "core/registry.h"
#include "core/task.h"
#include "events/ui_ipc.h"
#include "store/file_event_db.h"
#include "store/file_status_db.h"

namespace {
const char* const kLog = "event_mgr_debug";

bool IsUploadLocal(const Event& e) {
    return !e.IsServer() && (e.m_type == Event::EV_CREATE || e.m_type == Event::EV_MODIFY);
}

// For a local file removal, the version the session's record holds (0: none or unknown). Read
// before the manager's lock is taken: the record store has locks of its own.
uint64_t HeldSyncId(const Event& e) {
    if (e.IsServer() || e.IsDir() || e.m_type != Event::EV_REMOVE) {
        return 0;
    }
    Registry::Entry entry;
    ClientFileEventInfo info;
    if (Registry::getInstance().Find(e.m_sess_id, entry) == 0 || entry.event_db == nullptr ||
        entry.event_db->getEventInfo(e.m_path, info) != 1) {
        return 0;
    }
    return info.syncID;
}
}  // namespace

EventManager& EventManager::getInstance() {
    static EventManager instance;
    return instance;
}

EventManager::~EventManager() {
    Clear();
}

event_pool* EventManager::FindPool(uint64_t sess_id) {
    auto it = pool_index.find(sess_id);
    return it == pool_index.end() ? nullptr : it->second.get();
}

// Records `e` as the next event of every worker busy with the same session and path.
void EventManager::NoteWaiting(const Event& e, bool server) {
    for (auto& [worker, entry] : registry) {
        const Event& running = entry.processing;
        if (running.m_sess_id != e.m_sess_id || running.m_path != e.m_path) {
            continue;
        }
        if (!e.IsExpand()) {
            entry.waiting = e;
        }
        if (server) {
            continue;
        }
        if (IsUploadLocal(running) && e.m_type == Event::EV_REMOVE) {
            Logger::LogMsg(Logger::L_INFO, kLog,
                           "[INFO] event-manager(%d): old event is UploadLocal but new event is "
                           "RemoveRemote, abort UploadLocal progress '%s'.\n",
                           __LINE__, e.m_path.c_str_utf8());
            worker->SetAbort(true);
        }
        if (e.IsExpand() && e.m_mode == running.m_mode) {
            Logger::LogMsg(Logger::L_INFO, kLog,
                           "[INFO] event-manager(%d): interrupt previous expander\n", __LINE__);
            worker->SetAbort(true);
        }
    }
}

void EventManager::Push(const Event& in, bool server) {
    Event e = in;
    if (server) {
        e.m_mode |= Event::F_SERVER;
    }
    if (!ustring::is_valid(e.m_path)) {
        Logger::LogMsg(Logger::L_WARNING, kLog,
                       "[WARNING] event-manager(%d): File path is not valid, drop it.\n", __LINE__);
        return;
    }
    const uint64_t held_sync_id = HeldSyncId(e);
    const bool report = server || !e.IsExpand();
    MutexLock guard(m_lock);
    if (!server || !e.IsExpand()) {
        NoteWaiting(e, server);
    }
    Registry::Entry entry;
    if (Registry::getInstance().Find(e.m_sess_id, entry) == 0) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] event-manager(%d): Can not find registry by session %llu.\n",
                       __LINE__, static_cast<unsigned long long>(e.m_sess_id));
        return;
    }
    auto& slot = pool_index[e.m_sess_id];
    if (!slot) {
        slot = std::make_unique<event_pool>(entry.local_path);
    }
    event_pool* pool = slot.get();
    pool->push(e, held_sync_id);
    Logger::LogMsg(Logger::L_DEBUG, kLog,
                   server ? "[DEBUG] event-manager(%d): EventManager::PushServerEvent = [%s].\n"
                          : "[DEBUG] event-manager(%d): EventManager::PushLocalEvent = [%s].\n",
                   __LINE__, e.toString().c_str_utf8());
    // Queued once: a pool stays in the queue until a PullEvent finds it empty.
    if (pool->size() >= 1 && !pool->queued) {
        pool->queued = true;
        ready_queue.push_back(pool);
    }
    if (pool->size() >= 1) {
        WakeIdleWorkers();
    }
    if (report) {
        // Both are reports for the user's view; a failed one must not hold the event back.
        (void)SyncingEvent2FStatDB(entry.local_path + e.m_path, e.IsDir());
        // Sent in place, under the lock, so that it goes before anything a worker reports about
        // the event (it can take the event only once the lock is free). The report queue's one
        // sender could not keep up with four workers at the UI's pace (see docs/performance.md).
        (void)UI_IPC::ReportFileSyncingEventToUI(e);
    }
}

void EventManager::PushLocalEvent(const Event& e) {
    Push(e, false);
}

void EventManager::PushServerEvent(const Event& e) {
    Push(e, true);
}

void EventManager::IssueExpand(uint64_t sess_id, const ustring& path) {
    Event e;
    e.m_type = Event::EV_CREATE;
    e.m_path = path;
    e.m_sess_id = sess_id;
    e.m_mode = Event::F_DIR | Event::F_EXPAND;
    PushLocalEvent(e);
    Logger::LogMsg(Logger::L_DEBUG, kLog,
                   "[DEBUG] event-manager(%d): EventManager::IssueExpand at [%llu], ev=[%s]\n",
                   __LINE__, static_cast<unsigned long long>(sess_id), e.toString().c_str_utf8());
}

void EventManager::IssueRescan(uint64_t sess_id, const ustring& path, bool do_merge) {
    Event e;
    e.m_type = Event::EV_CREATE;
    e.m_path = path;
    e.m_sess_id = sess_id;
    e.m_mode = Event::F_DIR | Event::F_EXPAND | Event::F_RESCAN;
    if (do_merge) {
        e.m_mode |= Event::F_MERGE;
    }
    PushLocalEvent(e);
    Logger::LogMsg(Logger::L_DEBUG, kLog,
                   "[DEBUG] event-manager(%d): EventManager::IssueRescan at [%llu], ev=[%s]\n",
                   __LINE__, static_cast<unsigned long long>(sess_id), e.toString().c_str_utf8());
}

void EventManager::WakeIdleWorkers() {
    for (Task* worker : idle_workers) {
        worker->Wake();
    }
    idle_workers.clear();
}

void EventManager::ForgetWorker(Task* worker) {
    MutexLock guard(m_lock);
    idle_workers.erase(worker);
}

int EventManager::PullEvent(Task* worker, Event& e, bool wake_when_ready) {
    MutexLock guard(m_lock);
    // Remembered until it gets an event; the wake is what ends its idle wait early.
    if (wake_when_ready) {
        idle_workers.insert(worker);
    }
    if (ready_queue.empty()) {
        return -1;
    }
    event_pool* pool = ready_queue.front();
    ready_queue.pop_front();
    int result = -1;
    if (pool->pop(e) == 1) {
        registry_entry_t& entry = registry[worker];
        entry.processing = e;
        entry.waiting.clear();
        idle_workers.erase(worker);
        Logger::LogMsg(Logger::L_DEBUG, kLog,
                       "[DEBUG] event-manager(%d): EventManager::PullEvent [%s]\n", __LINE__,
                       e.toString().c_str_utf8());
        result = 0;
    }
    if (pool->size() != 0) {
        ready_queue.push_back(pool);
    } else {
        pool->queued = false;
    }
    return result;
}

bool EventManager::HasPendingNode(event_pool* pool, const ustring& path) {
    if (pool == nullptr) {
        return false;
    }
    for (bool is_dir : {false, true}) {
        const int status = pool->event_tree.GetStatus(path, is_dir);
        if (status == EventList2::WAITING || status == EventList2::PROCESSING ||
            status == EventList2::RETRY) {
            return true;
        }
    }
    return false;
}

int EventManager::DoneEvent(Task* worker, Event& e, const ustring& status_path) {
    MutexLock guard(m_lock);
    auto it = registry.find(worker);
    if (it == registry.end()) {
        if (!status_path.empty()) {
            (void)SyncedEvent2FStatDB(status_path);
        }
        return 0;
    }
    registry_entry_t& entry = it->second;
    const Event processing = entry.processing;
    event_pool* pool = FindPool(processing.m_sess_id);
    if (entry.dirty()) {
        Logger::LogMsg(Logger::L_DEBUG, kLog,
                       "[DEBUG] event-manager(%d): EventManager::DoneEvent is dirty, waiting for "
                       "[%s]\n",
                       __LINE__, entry.waiting.toString().c_str_utf8());
        // Only a node that a merge turned into RETRY is handed back to this worker; otherwise
        // the new event sits in the tree as its own node and goes out in tree order.
        if (pool != nullptr && !processing.IsExpand() &&
            pool->event_tree.GetStatus(processing.m_path, processing.IsDir()) ==
                EventList2::RETRY &&
            pool->event_tree.Pop(processing.m_path, processing.IsDir(), e) == 0) {
            entry.processing = e;
            entry.waiting.clear();
            return -1;
        }
    }
    Logger::LogMsg(Logger::L_DEBUG, kLog,
                   "[DEBUG] event-manager(%d): EventManager::DoneEvent unregistry for [%s]\n",
                   __LINE__, processing.m_path.c_str_utf8());
    if (!processing.IsExpand() && pool != nullptr) {
        // -1 for a node set to RETRY meanwhile (it stays for its retry) or one already gone.
        (void)pool->event_tree.DoneEvent(processing);
    }
    registry.erase(it);
    // Cleared here, under the lock that every push takes before it marks a path syncing: a
    // later event's mark cannot be undone by this removal, and one already waiting keeps it.
    if (!status_path.empty() && !HasPendingNode(pool, processing.m_path)) {
        (void)SyncedEvent2FStatDB(status_path);
    }
    // What waited behind the finished event (the content of a directory) may be ready now.
    if (pool != nullptr && pool->size() > 0) {
        WakeIdleWorkers();
    }
    return 0;
}

void EventManager::SetWatcherCatchUp(const void* owner, std::function<bool()> catch_up) {
    MutexLock guard(hook_lock);
    if (catch_up) {
        hook_owner = owner;
        hook = std::move(catch_up);
    } else if (hook_owner == owner) {
        hook_owner = nullptr;
        hook = nullptr;
    }
}

bool EventManager::CatchUpWatcher() {
    MutexLock guard(hook_lock);
    return hook ? hook() : false;
}

int EventManager::RedoEvent(Task* worker, const Event& e) {
    // The node is found by kind too: a file and a directory of the same name are separate
    // nodes, and the other one may be running for another worker.
    int ret = -1;
    {
        MutexLock guard(m_lock);
        event_pool* pool = FindPool(e.m_sess_id);
        if (pool == nullptr) {
            Logger::LogMsg(Logger::L_ERR, kLog,
                           "[ERROR] event-manager(%d): Can not find event pool\n", __LINE__);
        } else if (pool->event_tree.Redo(e.m_path, e.IsDir()) != 0) {
            Logger::LogMsg(Logger::L_ERR, kLog,
                           "[ERROR] event-manager(%d): Failed to Reset event status to watting in "
                           "event tree '%s'.\n",
                           __LINE__, e.m_path.c_str_utf8());
        } else {
            registry.erase(worker);
            ++redo_count;
            ret = 0;
        }
    }
    Logger::LogMsg(Logger::L_INFO, kLog,
                   "[INFO] event-manager(%d): EventManager::RedoEvent = [%s], ret= [%d]\n",
                   __LINE__, e.toString().c_str_utf8(), ret);
    return ret;
}

uint64_t EventManager::RedoCount() {
    MutexLock guard(m_lock);
    return redo_count;
}

bool EventManager::HasPendingLocalRemove(uint64_t sess_id, const ustring& path) {
    MutexLock guard(m_lock);
    event_pool* pool = FindPool(sess_id);
    return pool != nullptr && pool->event_tree.HasLocalRemove(path);
}

int EventManager::GetPendingServerEvent(uint64_t sess_id) {
    MutexLock guard(m_lock);
    event_pool* pool = FindPool(sess_id);
    return pool == nullptr ? 0 : pool->get_server_event_count();
}

int EventManager::GetAllPendingEventCount(uint64_t sess_id) {
    MutexLock guard(m_lock);
    event_pool* pool = FindPool(sess_id);
    if (pool == nullptr) {
        Logger::LogMsg(
            Logger::L_ERR, kLog,
            "[ERROR] event-manager(%d): ========= no id found <%llu>====================\n",
            __LINE__, static_cast<unsigned long long>(sess_id));
        return 0;
    }
    int running_requests = 0;
    for (const auto& [worker, entry] : registry) {
        if (entry.processing.m_sess_id == sess_id && entry.processing.IsExpand()) {
            ++running_requests;
        }
    }
    return pool->size() + running_requests;
}

int EventManager::SyncingEvent2FStatDB(const ustring& path, bool is_dir) {
    // Records keep "/" as separator on this platform.
    FileStatusInfo info;
    info.path = path;
    info.fileType = is_dir ? 1 : 0;
    info.syncStatus = FSTAT_SYNCING;
    Logger::LogMsg(Logger::L_DEBUG, kLog,
                   "[DEBUG] event-manager(%d): Syncing event to fstatdb at path [%s].\n", __LINE__,
                   path.c_str_utf8());
    if (FileStatusDB::setFileSyncStat(info) != 0) {
        Logger::LogMsg(
            Logger::L_ERR, kLog,
            "[ERROR] event-manager(%d): Failed to set syncing event into FStatDB at path "
            "[%s].\n",
            __LINE__, path.c_str_utf8());
        return -1;
    }
    return 0;
}

int EventManager::SyncedEvent2FStatDB(const ustring& path) {
    Logger::LogMsg(Logger::L_DEBUG, kLog,
                   "[DEBUG] event-manager(%d): Synced event to fstatdb at path [%s].\n", __LINE__,
                   path.c_str_utf8());
    if (FileStatusDB::rmFileStatByPath(path) != 0) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] event-manager(%d): Failed to rm synced event from FStatDB by path "
                       "[%s].\n",
                       __LINE__, path.c_str_utf8());
        return -1;
    }
    return 0;
}

void EventManager::Clear() {
    MutexLock guard(m_lock);
    ready_queue.clear();
    registry.clear();
    idle_workers.clear();
    pool_index.clear();
}
