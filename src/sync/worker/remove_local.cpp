// RemoveLocal: a server removal applied to the local folder. Nothing is deleted outright: an
// unchanged item goes to the recycle bin with its records, an edited one stays under a
// conflict name, and a directory that holds anything the server never had is broken down so
// that only its unchanged recorded items go.
#include "base/logger.h"
#include "events/event_generator.h"
#include "sync/worker/worker.h"
#include "sync/worker/worker_log.h"

int Worker::BreakDownServerRemoval(uint64_t sync_id) {
    const ustring path = GetPath();
    const ustring full = GetFullPath();
    // What the records know goes one by one, each through its own removal test.
    if (ExpandServerDeleteEvent(path, GetSessionId(), sync_id) != 0)
        return WIRE_INTERRUPTED;
    FileEventDB* db = GetEventDatabase();
    DIR_HANDLE dh;
    FSOpenDir(full, 0, dh);
    DIR_ENTRY ent;
    int r;
    while ((r = FSReadDir(dh, ent)) == 1) {
        if (ent.name == "." || ent.name == "..")
            continue;
        ClientFileEventInfo record;
        int found = db->getEventInfo(path + "/" + ent.name, record);
        if (found < 0)
            return WIRE_INTERRUPTED;
        // Never synced: it stays and goes up as a local change where the filters allow.
        if (found == 0)
            QueueMovedItem(full + "/" + ent.name);
    }
    // The directory stays for what it keeps, so the server gets it back.
    PushUploadEvent(path, true);
    return r < 0 ? WIRE_INTERRUPTED : 0;
}

Outcome Worker::RemoveLocal() {
    if (ServerPathRefused())
        return Outcome{};
    const ustring path = GetPath();
    const ustring full = GetFullPath();
    const GateVerdict gate = TestRemoveLocalFilter();
    if (!gate.passed()) {
        WORKER_LOG(L_WARNING, "RemoveLocal: File '%s' cannot pass filter testing '%d'.\n",
                   path.c_str_utf8(), gate.code());
        return Outcome::Of(gate.code());
    }
    if (FullPathLocked(FS_ACCESS_WRITE | FS_ACCESS_DELETE))
        return Outcome::Of(WIRE_LOCKED);
    FILE_INFO local;
    if (GetFilesystemInfo(local) != 0) {
        WORKER_LOG(L_WARNING, "RemoveLocal: File '%s' cannot be removed\n", path.c_str_utf8());
        return Outcome::Of(WIRE_SYSTEM);
    }
    if (!local.isExist) {
        WORKER_LOG(L_INFO, "RemoveLocal: '%s' has already been removed\n", path.c_str_utf8());
        return Outcome::Of(RemoveDatabaseInfo() == 0 ? 0 : WIRE_SYSTEM);
    }
    const Event e = context.current_event;
    const ClientFileEventInfo record = GetDatabaseInfo();
    if (record.maxSyncID > e.m_max_id) {
        WORKER_LOG(L_WARNING,
                   "RemoveLocal: Based sync id is change, can not remove local [%s]. db max_id = "
                   "'%llu', event max_id = '%llu'\n",
                   path.c_str_utf8(), static_cast<unsigned long long>(record.maxSyncID),
                   static_cast<unsigned long long>(e.m_max_id));
        // Best effort: the event ends whether or not every child could be queued.
        if (local.type == FT_DIR)
            (void)ExpandServerDeleteEvent(path, GetSessionId(), e.m_sync_id);
        return Outcome{};
    }
    if (record.syncID != 0 && !LocallyModified(local, record, ustring()))
        return RecycleUnchanged(local);
    WORKER_LOG(L_INFO, "RemoveLocal: Detect local modification to '%s', resolve conflict\n",
               path.c_str_utf8());
    if (MoveAsideUnderConflictName() != 0) {
        WORKER_LOG(L_ERR, "RemoveLocal: Failed to remove database record for '%llu:%s'\n",
                   static_cast<unsigned long long>(GetSessionId()), path.c_str_utf8());
        return Outcome::Of(WIRE_SYSTEM);
    }
    return Outcome{0, NotifyEventType::NOTIFY_SERVER_REMOVE};
}

Outcome Worker::RecycleUnchanged(const FILE_INFO& local) {
    const ustring path = GetPath();
    const ustring full = GetFullPath();
    const Event& e = context.current_event;
    if (local.type == FT_DIR) {
        const RecycleCheck safe = SubtreeRecycleSafe(path, full);
        if (safe == RecycleCheck::kFailed)
            return Outcome::Of(WIRE_SYSTEM);
        if (safe == RecycleCheck::kKeep) {
            WORKER_LOG(
                L_INFO,
                "RemoveLocal: '%s' holds what the server never had, removing it item by item\n",
                path.c_str_utf8());
            return Outcome::Of(BreakDownServerRemoval(e.m_sync_id) == 0 ? 0 : WIRE_SYSTEM);
        }
    }
    WORKER_LOG(L_DEBUG, "Removing local '%s'\n", full.c_str_utf8());
    if (ProcessRenameRemoveLocal(local) != 0)
        return Outcome::Of(WIRE_SYSTEM);
    return Outcome{0, NotifyEventType::NOTIFY_SERVER_REMOVE};
}
