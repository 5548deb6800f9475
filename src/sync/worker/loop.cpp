// The worker loop: take an event, load its context, dispatch it to its handler, act on the
// result (done, retried in place, handed back), and the reports to the UI on the way.
#include "sync/worker/worker.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/logger.h"
#include "events/event_manager.h"
#include "events/ui_ipc.h"
#include "store/file_status_db.h"

namespace {
const char* const kLog = "worker_debug";
}  // namespace

void Worker::EventContext::clear() {
    current_event.clear();
    root_entry.clear();
    database_record.Clear();
    working_directory.clear();
    sign_directory.clear();
    full_path.clear();
}

Worker::Worker(void* owner, void* ctx) : Task(owner, ctx) {
    ClearCache();
}

Worker::~Worker() {
    EventManager::getInstance().ForgetWorker(this);
    ClearCache();
}

int Worker::Pause() {
    SetAbort(true);
    return Task::Pause();
}

int Worker::Resume() {
    SetAbort(false);
    return Task::Resume();
}

int Worker::Stop() {
    SetAbort(true);
    return Task::Stop();
}

int Worker::SetAbort(bool abort) {
    std::atomic_ref<int>(abort_flag).store(abort ? 1 : 0);
    return 0;
}

bool Worker::Aborted() const {
    return std::atomic_ref<const int>(abort_flag).load() != 0;
}

void Worker::setPauseInstance(PauseType_T* instance) {
    std::lock_guard<std::mutex> guard(pause_instance_lock);
    pause_instance = instance;
}

void Worker::NotifyAbortDone() {
    std::lock_guard<std::mutex> guard(pause_instance_lock);
    if (pause_instance == nullptr)
        return;
    {
        std::lock_guard<std::mutex> lock(pause_instance->pause_mutex);
        if (pause_instance->count > 0)
            --pause_instance->count;
        Logger::LogMsg(Logger::L_INFO, kLog, "[INFO] worker(%d): worker %d done abort\n", __LINE__,
                       GetId());
        if (pause_instance->count == 0) {
            Logger::LogMsg(Logger::L_INFO, kLog,
                           "[INFO] worker(%d): worker %d signal the command thread\n", __LINE__,
                           GetId());
            pause_instance->pause_cond.notify_all();
        }
    }
    pause_instance = nullptr;
}

void Worker::DoTask() {
    Logger::LogMsg(Logger::L_DEBUG, kLog, "[DEBUG] worker(%d): Worker (%d) up\n", __LINE__,
                   GetId());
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
        RunOnce();
    }
    ClearCache();
    Logger::LogMsg(Logger::L_DEBUG, kLog, "[DEBUG] worker(%d): Worker (%d) down\n", __LINE__,
                   GetId());
}

bool Worker::RunOnce(int* result) {
    int dummy = 0;
    int& out = result != nullptr ? *result : dummy;
    if (GetEvent() != 0) {
        ClearCurrentProcessEventInfo();
        // The event manager wakes this wait when an event is pushed or one finishes, so new
        // work starts at once; the second only bounds the wait.
        WaitForWake(1);
        return false;
    }
    int rc = UpdateContext();
    out = rc == -1 ? 1 : rc;
    if (rc == -1)
        return true;
    if (rc < 0) {
        ClearCurrentProcessEventInfo();
        Dispatch(HandleError(rc));
        return true;
    }
    SetAbort(false);
    if (context.current_event.IsExpand()) {
        // Interrupted walks are done (an equal request replaced them); a folder that cannot be
        // trusted or an unreadable database keeps the request until they can be.
        out = rc = RunRescanOrExpand();
        if (rc == 0 || rc == -1) {
            DoneEvent();
            return true;
        }
        // Requests live outside the event tree, so one that must wait is queued again rather
        // than handed back.
        Event again = context.current_event;
        HandleError(rc);
        DoneEvent();
        EventManager::getInstance().PushLocalEvent(again);
        Wait(3);
        return true;
    }
    // Uploads go through RunUpload, which sends small ones together with the next ready ones.
    out = rc = IsUploadEvent(context.current_event) ? RunUpload() : ProcessEvent();
    ClearCurrentProcessEventInfo();
    Dispatch(HandleError(rc));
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

void Worker::Dispatch(int action) {
    if (action < 0) {
        Logger::LogMsg(Logger::L_CRIT, kLog, "[CRIT] worker(%d): abort()\n", __LINE__);
        Wait(3);
    } else if (action == 1) {
        Wait(3);
    } else if (action == 2) {
        RedoEvent();
    } else {
        DoneEvent();
    }
}

int Worker::GetEvent() {
    if (context.current_event.IsValid()) {
        Logger::LogMsg(Logger::L_INFO, kLog, "[INFO] worker(%d): current event is valid: %s\n",
                       __LINE__, context.current_event.toString().c_str_utf8());
        AdjustCurrentProcessEventInfo();
        return 0;
    }
    Event e;
    if (EventManager::getInstance().PullEvent(this, e, true) != 0) {
        ClearCache();
        std::lock_guard<std::mutex> guard(context.mutex);
        context.clear();
        return -1;
    }
    {
        std::lock_guard<std::mutex> guard(context.mutex);
        context.current_event = e;
    }
    ClearCache();
    AdjustCurrentProcessEventInfo();
    Logger::LogMsg(Logger::L_DEBUG, kLog, "[DEBUG] worker(%d): Worker (%d): current event: %s\n",
                   __LINE__, GetId(), e.toString().c_str_utf8());
    return 0;
}

int Worker::UpdateContext() {
    const Event e = context.current_event;
    Registry::Entry entry;
    if (Registry::getInstance().Find(e.m_sess_id, entry) == 0) {
        Logger::LogMsg(Logger::L_NOTICE, kLog,
                       "[NOTE] worker(%d): registry entry (with session %llu) is removed\n",
                       __LINE__, static_cast<unsigned long long>(e.m_sess_id));
        ClearCurrentProcessEventInfo();
        DoneEvent();
        return -1;
    }
    {
        std::lock_guard<std::mutex> guard(context.mutex);
        context.root_entry = entry;
        context.working_directory = entry.local_path + "/" + kWorkingDirName;
        context.sign_directory = entry.config_path + "/db/sign";
        context.full_path = e.m_path == "/" ? entry.local_path : entry.local_path + e.m_path;
        context.database_record.Clear();
    }
    if (entry.pause && !e.IsExpand()) {
        Logger::LogMsg(Logger::L_DEBUG, kLog,
                       "[DEBUG] worker(%d): Worker (%d): session %llu is paused, process this "
                       "event (%s) later\n",
                       __LINE__, GetId(), static_cast<unsigned long long>(e.m_sess_id),
                       e.toString().c_str_utf8());
        ClearCurrentProcessEventInfo();
        RedoEvent();
        return -1;
    }
    Logger::LogMsg(Logger::L_INFO, kLog, "[INFO] worker(%d): Worker (%d): current event: %s\n",
                   __LINE__, GetId(), e.toString().c_str_utf8());
    bool filtered = false;
    if (!entry.recursive) {
        size_t slashes = 0;
        for (size_t i = 0; i < e.m_path.size(); ++i)
            slashes += e.m_path[i] == '/' ? 1 : 0;
        filtered = e.IsDir() ? e.m_path != "/" : slashes >= 2;
    }
    if (filtered || IsWorkingDirPath(e.m_path)) {
        Logger::LogMsg(Logger::L_DEBUG, kLog,
                       "[DEBUG] worker(%d): filter out recursive events (%s, %s)\n", __LINE__,
                       e.m_path.c_str_utf8(), e.IsDir() ? "dir" : "file");
        ClearCurrentProcessEventInfo();
        DoneEvent();
        return -1;
    }
    if (e.m_path == "/")
        return 0;  // the sync folder itself has no record
    FileEventDB* db = GetEventDatabase();
    ClientFileEventInfo record;
    int found = db != nullptr ? db->getEventInfo(e.m_path, record) : -1;
    if (found < 0) {
        // A failed read must not pass for "no record": an upload would go out with base 0.
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] worker(%d): Worker (%d): failed to read the record of '%s' "
                       "(%d)\n",
                       __LINE__, GetId(), e.m_path.c_str_utf8(), found);
        return -3;
    }
    std::lock_guard<std::mutex> guard(context.mutex);
    if (found == 1)
        context.database_record = record;
    return 0;
}

int Worker::ProcessEvent() {
    const Event e = context.current_event;
    Logger::LogMsg(Logger::L_DEBUG, kLog, "[DEBUG] worker(%d): Worker (%d): processEvent %s...\n",
                   __LINE__, GetId(), e.m_path.c_str_utf8());
    int rc = CheckSyncFolder();
    if (rc != 0)
        return rc;
    if (e.IsSubDirRescan())
        return ExpandDeleteEvent();
    if (e.IsServer())
        return e.m_type == Event::EV_REMOVE ? RemoveLocal() : DownloadRemote();
    if (e.m_type == Event::EV_REMOVE)
        return RemoveRemote();
    return UploadLocal();
}

int Worker::DoneEvent() {
    static const int kFileStatus[] = {1, 3, 1, 0, 1, 0};
    notify_file_status = kFileStatus[notify_event_type];
    if (notify_event_type > NOTIFY_FILTERED) {
        NotifyEvent(notify_event_type);
        notify_event_type = NOTIFY_NONE;
    }
    Event e = context.current_event;
    if (EventManager::getInstance().DoneEvent(this, e) != 0) {
        Logger::LogMsg(Logger::L_DEBUG, kLog,
                       "[DEBUG] worker(%d): Worker (%d): processing event '%s' not yet done.\n",
                       __LINE__, GetId(), e.toString().c_str_utf8());
        {
            std::lock_guard<std::mutex> guard(context.mutex);
            context.current_event = e;
        }
        ClearCache();
        return -1;
    }
    if (notify_file_status != -1) {
        if (!context.full_path.empty())
            (void)FileStatusDB::rmFileStatByPath(context.full_path);  // display state only
        notify_file_status = -1;
    }
    if (context.current_event.IsSubDirRescan())
        CreateDirSelfEvent();
    Logger::LogMsg(Logger::L_DEBUG, kLog,
                   "[DEBUG] worker(%d): Worker (%d): processing event '%s' done\n", __LINE__,
                   GetId(), context.current_event.toString().c_str_utf8());
    ClearCache();
    std::lock_guard<std::mutex> guard(context.mutex);
    context.clear();
    return 0;
}

void Worker::RedoEvent() {
    if (EventManager::getInstance().RedoEvent(this, context.current_event) != 0) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] worker(%d): Worker (%d): failed to redo event\n", __LINE__,
                       GetId());
    }
    ClearCache();
    {
        std::lock_guard<std::mutex> guard(context.mutex);
        context.clear();
    }
    Wait(2);
}

int Worker::NotifyEvent(NotifyEventType type) {
    Event e;
    switch (type) {
        case NOTIFY_SERVER_MODIFY:
        case NOTIFY_CLIENT_MODIFY:
            e.m_type = Event::EV_MODIFY;
            break;
        case NOTIFY_SERVER_REMOVE:
        case NOTIFY_CLIENT_REMOVE:
            e.m_type = Event::EV_REMOVE;
            break;
        default:
            e.m_type = Event::EV_EMPTY;
    }
    e.m_path = context.current_event.m_path;
    e.m_sess_id = context.current_event.m_sess_id;
    // The side is the notification's, not the event's: a local event can end in a download.
    const bool from_server = type == NOTIFY_SERVER_MODIFY || type == NOTIFY_SERVER_REMOVE;
    e.m_mode =
        (context.current_event.m_mode & ~Event::F_SERVER) | (from_server ? Event::F_SERVER : 0);
    Logger::LogMsg(Logger::L_DEBUG, kLog, "[DEBUG] worker(%d): event type = %d, path = %s\n",
                   __LINE__, static_cast<int>(e.m_type), e.m_path.c_str_utf8());
    if (e.m_type != Event::EV_EMPTY)
        (void)UI_IPC::ReportFileEventToUI(e);
    return 0;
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
    std::lock_guard<std::mutex> guard(worker_state_lock);
    session_id = m_current_event.session_id;
    path = m_current_event.path;
    type = m_current_event.working_type;
}

void Worker::SetCurrentProcessEventInfo(uint64_t session_id, const ustring& path,
                                        WorkingType type) {
    std::lock_guard<std::mutex> guard(worker_state_lock);
    m_current_event.session_id = session_id;
    m_current_event.path = path;
    m_current_event.working_type = type;
}

void Worker::GetCurrentProcessEventInfo(ProcessEvent_T& out) {
    std::lock_guard<std::mutex> guard(worker_state_lock);
    out = m_current_event;
}

void Worker::ClearCurrentProcessEventInfo() {
    std::lock_guard<std::mutex> guard(worker_state_lock);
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
