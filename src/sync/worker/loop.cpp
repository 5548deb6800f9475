// The worker loop: take an event, load its context, dispatch it to its handler, act on the
// result (done, retried in place, handed back), and the reports to the UI on the way.
#include "sync/worker/worker.h"
#include "sync/worker/worker_log.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/logger.h"
#include "events/event_manager.h"
#include "events/ui_ipc.h"

void Worker::EventContext::clear() {
    current_event.clear();
    root_entry.clear();
    database_record.Clear();
    working_directory.clear();
    sign_directory.clear();
    full_path.clear();
}

Worker::Worker() {
    ClearCache();
}

Worker::~Worker() {
    EventManager::getInstance().ForgetWorker(this);
    ClearCache();
}

void Worker::ArmDrain() {
    MutexLock lock(drain_mutex);
    drain_armed = true;
}

void Worker::WaitDrained() {
    MutexLock lock(drain_mutex);
    while (drain_armed)
        drain_cond.wait(lock);
}

bool Worker::WaitDrained(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(drain_mutex);
    while (drain_armed) {
        if (drain_cond.wait_until(lock, deadline) == std::cv_status::timeout)
            return !drain_armed;
    }
    return true;
}

void Worker::NotifyAbortDone() {
    {
        MutexLock lock(drain_mutex);
        if (!drain_armed)
            return;
        drain_armed = false;
        WORKER_LOG(L_INFO, "worker %d done abort\n", GetId());
        WORKER_LOG(L_INFO, "worker %d signal the command thread\n", GetId());
    }
    drain_cond.notify_all();
}

void Worker::DoTask() {
    WORKER_LOG(L_DEBUG, "Worker (%d) up\n", GetId());
    for (;;) {
        NotifyAbortDone();
        State state = GetState();
        if (state == STOP)
            break;
        if (state == PAUSE) {
            // Wait() returns at once outside RUN, so pace the idle loop in small sleeps.
            for (int i = 0; i < 10 && GetState() == PAUSE; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        (void)RunOnce();  // the loop goes on whether or not an event was ready
    }
    ClearCache();
    WORKER_LOG(L_DEBUG, "Worker (%d) down\n", GetId());
}

bool Worker::RunOnce(int* result) {
    int dummy = 0;
    int& out = result != nullptr ? *result : dummy;
    if (!GetEvent()) {
        ClearCurrentProcessEventInfo();
        // The event manager wakes this wait when an event is pushed or one finishes, so new
        // work starts at once; the second only bounds the wait.
        WaitForWake(1);
        return false;
    }
    int rc = UpdateContext();
    out = rc == kEventNotRun ? 1 : rc;
    if (rc == kEventNotRun)
        return true;
    if (rc < 0) {
        ClearCurrentProcessEventInfo();
        Dispatch(HandleError(rc), NotifyEventType::NOTIFY_NONE);
        return true;
    }
    SetAbort(false);
    if (context.current_event.IsExpand()) {
        // Interrupted walks are done (an equal request replaced them); a folder that cannot be
        // trusted or an unreadable database keeps the request until they can be.
        out = rc = RunRescanOrExpand();
        if (rc == 0 || rc == WIRE_INTERRUPTED) {
            (void)DoneEvent();  // the pass ends; a newer request handed over runs next
            return true;
        }
        // Requests live outside the event tree, so one that must wait is queued again rather
        // than handed back: the action is not taken, only the counters and the UI report.
        Event again = context.current_event;
        (void)HandleError(rc);
        (void)DoneEvent();
        EventManager::getInstance().PushLocalEvent(again);
        Wait(3);
        return true;
    }
    // Uploads go through RunUpload, which sends small ones together with the next ready ones.
    const Outcome outcome = IsUploadEvent(context.current_event) ? RunUpload() : ProcessEvent();
    out = outcome.code;
    ClearCurrentProcessEventInfo();
    Dispatch(HandleError(outcome.code), outcome.notice);
    return true;
}

int Worker::RunRescanOrExpand() {
    int rc = CheckSyncFolder();
    if (rc != 0)
        return rc;
    if (context.current_event.m_mode & Event::F_RESCAN)
        return Rescan();
    return Expand();
}

void Worker::Dispatch(WorkerAction action, NotifyEventType notice) {
    switch (action) {
        case WorkerAction::kUnexpected:
            WORKER_LOG(L_CRIT, "abort()\n");
            Wait(3);
            break;
        case WorkerAction::kRetry:
            Wait(3);
            break;
        case WorkerAction::kHandBack:
            RedoEvent();
            break;
        case WorkerAction::kDone:
            // A newer event of the path handed over instead stays in the context for the next
            // pass.
            (void)DoneEvent(notice);
            break;
    }
}

bool Worker::GetEvent() {
    if (context.current_event.IsValid()) {
        WORKER_LOG(L_INFO, "current event is valid: %s\n",
                   context.current_event.toString().c_str_utf8());
        AdjustCurrentProcessEventInfo();
        return true;
    }
    Event e;
    if (EventManager::getInstance().PullEvent(this, e, true) != 0) {
        ClearCache();
        context.clear();
        return false;
    }
    context.current_event = e;
    ClearCache();
    AdjustCurrentProcessEventInfo();
    WORKER_LOG(L_DEBUG, "Worker (%d): current event: %s\n", GetId(), e.toString().c_str_utf8());
    return true;
}

int Worker::UpdateContext() {
    const Event e = context.current_event;
    Registry::Entry entry;
    if (Registry::getInstance().Find(e.m_sess_id, entry) == 0) {
        WORKER_LOG(L_NOTICE, "registry entry (with session %llu) is removed\n",
                   static_cast<unsigned long long>(e.m_sess_id));
        ClearCurrentProcessEventInfo();
        (void)DoneEvent();  // dropped; a newer event handed over instead runs next pass
        return kEventNotRun;
    }
    {
        context.root_entry = entry;
        context.working_directory = entry.local_path + "/" + kWorkingDirName;
        context.sign_directory = entry.config_path + "/db/sign";
        context.full_path = e.m_path == "/" ? entry.local_path : entry.local_path + e.m_path;
        context.database_record.Clear();
    }
    if (entry.pause && !e.IsExpand()) {
        WORKER_LOG(L_DEBUG, "Worker (%d): session %llu is paused, process this event (%s) later\n",
                   GetId(), static_cast<unsigned long long>(e.m_sess_id),
                   e.toString().c_str_utf8());
        ClearCurrentProcessEventInfo();
        RedoEvent();
        return kEventNotRun;
    }
    WORKER_LOG(L_INFO, "Worker (%d): current event: %s\n", GetId(), e.toString().c_str_utf8());
    bool filtered = false;
    if (!entry.recursive) {
        size_t slashes = 0;
        for (size_t i = 0; i < e.m_path.size(); ++i)
            slashes += e.m_path[i] == '/' ? 1 : 0;
        filtered = e.IsDir() ? e.m_path != "/" : slashes >= 2;
    }
    if (filtered || IsWorkingDirPath(e.m_path)) {
        WORKER_LOG(L_DEBUG, "filter out recursive events (%s, %s)\n", e.m_path.c_str_utf8(),
                   e.IsDir() ? "dir" : "file");
        ClearCurrentProcessEventInfo();
        (void)DoneEvent();  // dropped; a newer event handed over instead runs next pass
        return kEventNotRun;
    }
    if (e.m_path == "/")
        return 0;  // the sync folder itself has no record
    FileEventDB* db = GetEventDatabase();
    ClientFileEventInfo record;
    int found = db != nullptr ? db->getEventInfo(e.m_path, record) : -1;
    if (found < 0) {
        // A failed read must not pass for "no record": an upload would go out with base 0.
        WORKER_LOG(L_ERR, "Worker (%d): failed to read the record of '%s' (%d)\n", GetId(),
                   e.m_path.c_str_utf8(), found);
        return WIRE_SYSTEM;
    }
    if (found == 1)
        context.database_record = record;
    return 0;
}

Outcome Worker::ProcessEvent() {
    const Event e = context.current_event;
    WORKER_LOG(L_DEBUG, "Worker (%d): processEvent %s...\n", GetId(), e.m_path.c_str_utf8());
    int rc = CheckSyncFolder();
    if (rc != 0)
        return Outcome::Of(rc);
    if (e.IsSubDirRescan())
        return Outcome::Of(ExpandDeleteEvent());
    if (e.IsServer())
        return e.m_type == Event::EV_REMOVE ? RemoveLocal() : DownloadRemote();
    if (e.m_type == Event::EV_REMOVE)
        return RemoveRemote();
    return UploadLocal();
}

bool Worker::DoneEvent(NotifyEventType notice) {
    if (notice != NotifyEventType::NOTIFY_NONE)
        NotifyEvent(notice);
    Event e = context.current_event;
    if (EventManager::getInstance().DoneEvent(this, e, context.full_path) != 0) {
        WORKER_LOG(L_DEBUG, "Worker (%d): processing event '%s' not yet done.\n", GetId(),
                   e.toString().c_str_utf8());
        context.current_event = e;
        ClearCache();
        return false;
    }
    if (context.current_event.IsSubDirRescan())
        CreateDirSelfEvent();
    WORKER_LOG(L_DEBUG, "Worker (%d): processing event '%s' done\n", GetId(),
               context.current_event.toString().c_str_utf8());
    ClearCache();
    context.clear();
    return true;
}

void Worker::RedoEvent() {
    if (EventManager::getInstance().RedoEvent(this, context.current_event) != 0) {
        WORKER_LOG(L_ERR, "Worker (%d): failed to redo event\n", GetId());
    }
    ClearCache();
    context.clear();
    Wait(2);
}

void Worker::NotifyEvent(NotifyEventType notice) {
    Event e;
    e.m_type = notice == NotifyEventType::NOTIFY_SERVER_REMOVE ||
                       notice == NotifyEventType::NOTIFY_CLIENT_REMOVE
                   ? Event::EV_REMOVE
                   : Event::EV_MODIFY;
    e.m_path = context.current_event.m_path;
    e.m_sess_id = context.current_event.m_sess_id;
    // The side is the notification's, not the event's: a local event can end in a download.
    const bool from_server = notice == NotifyEventType::NOTIFY_SERVER_MODIFY ||
                             notice == NotifyEventType::NOTIFY_SERVER_REMOVE;
    e.m_mode =
        (context.current_event.m_mode & ~Event::F_SERVER) | (from_server ? Event::F_SERVER : 0);
    WORKER_LOG(L_DEBUG, "event type = %d, path = %s\n", static_cast<int>(e.m_type),
               e.m_path.c_str_utf8());
    (void)UI_IPC::ReportFileEventToUI(e);  // a UI that is not listening misses it, no more
}

void Worker::GetWorkingStatus(uint64_t& session_id, ustring& path, WorkingType& type,
                              uint64_t& sent, uint64_t& total) {
    session_id = 0;
    path.clear();
    type = W_TYPE_NONE;
    sent = 0;
    total = 0;
    State state = GetState();
    if (state == PAUSE || state == STOP)
        return;
    ustring item;
    uint64_t s = 0, t = 0;
    trans_stream.GetStatus(item, s, t);
    if (item == "file.file.data") {
        sent = s;
        total = t;
    }
    MutexLock guard(worker_state_lock);
    session_id = m_current_event.session_id;
    path = m_current_event.path;
    type = m_current_event.working_type;
}

void Worker::SetCurrentProcessEventInfo(uint64_t session_id, const ustring& path,
                                        WorkingType type) {
    MutexLock guard(worker_state_lock);
    m_current_event.session_id = session_id;
    m_current_event.path = path;
    m_current_event.working_type = type;
}

void Worker::GetCurrentProcessEventInfo(ProcessEvent_T& out) {
    MutexLock guard(worker_state_lock);
    out = m_current_event;
}

void Worker::ClearCurrentProcessEventInfo() {
    MutexLock guard(worker_state_lock);
    m_current_event = ProcessEvent_T();
}

void Worker::AdjustCurrentProcessEventInfo() {
    const Event& e = context.current_event;
    if (e.m_mode & (Event::F_EXPAND | Event::F_RESCAN)) {
        ClearCurrentProcessEventInfo();
        return;
    }
    SetCurrentProcessEventInfo(e.m_sess_id, e.m_path, W_TYPE_NONE);
}
