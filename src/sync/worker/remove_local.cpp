// RemoveLocal: a server removal applied to the local folder. Nothing is deleted outright: an
// unchanged item goes to the recycle bin with its records, an edited one stays under a
// conflict name, and a directory that holds anything the server never had is broken down so
// that only its unchanged recorded items go.
#include "base/logger.h"
#include "events/event_generator.h"
#include "sync/worker/worker.h"

namespace {
const char* const kLog = "worker_debug";
}  // namespace

int Worker::BreakDownServerRemoval(uint64_t sync_id) {
    const ustring path = GetPath();
    const ustring full = GetFullPath();
    // What the records know goes one by one, each through its own removal test.
    if (ExpandServerDeleteEvent(path, GetSessionId(), sync_id) != 0)
        return -1;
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
            return -1;
        // Never synced: it stays and goes up as a local change where the filters allow.
        if (found == 0)
            QueueMovedItem(full + "/" + ent.name);
    }
    // The directory stays for what it keeps, so the server gets it back.
    PushUploadEvent(path, true);
    return r < 0 ? -1 : 0;
}

int Worker::RemoveLocal() {
    if (ServerPathRefused())
        return 0;
    const ustring path = GetPath();
    const ustring full = GetFullPath();
    int pass = TestRemoveLocalFilter();
    if (pass != 1) {
        Logger::LogMsg(Logger::L_WARNING, kLog,
                       "[WARNING] worker(%d): RemoveLocal: File '%s' cannot pass filter testing "
                       "'%d'.\n",
                       __LINE__, path.c_str_utf8(), pass);
        return pass;
    }
    if (FullPathLocked(FS_ACCESS_WRITE | FS_ACCESS_DELETE))
        return -23;
    FILE_INFO local;
    if (GetFilesystemInfo(local) != 0) {
        Logger::LogMsg(Logger::L_WARNING, kLog,
                       "[WARNING] worker(%d): RemoveLocal: File '%s' cannot be removed\n", __LINE__,
                       path.c_str_utf8());
        return -3;
    }
    if (!local.isExist) {
        Logger::LogMsg(Logger::L_INFO, kLog,
                       "[INFO] worker(%d): RemoveLocal: '%s' has already been removed\n", __LINE__,
                       path.c_str_utf8());
        return RemoveDatabaseInfo() == 0 ? 0 : -3;
    }
    const Event e = context.current_event;
    const ClientFileEventInfo record = GetDatabaseInfo();
    if (record.maxSyncID > e.m_max_id) {
        Logger::LogMsg(Logger::L_WARNING, kLog,
                       "[WARNING] worker(%d): RemoveLocal: Based sync id is change, can not remove "
                       "local [%s]. db max_id = '%llu', event max_id = '%llu'\n",
                       __LINE__, path.c_str_utf8(),
                       static_cast<unsigned long long>(record.maxSyncID),
                       static_cast<unsigned long long>(e.m_max_id));
        if (local.type == FT_DIR)
            ExpandServerDeleteEvent(path, GetSessionId(), e.m_sync_id);
        return 0;
    }
    if (record.syncID != 0 && !LocallyModified(local, record, ustring())) {
        if (local.type == FT_DIR) {
            int safe = SubtreeRecycleSafe(path, full);
            if (safe < 0)
                return -3;
            if (safe == 0) {
                Logger::LogMsg(Logger::L_INFO, kLog,
                               "[INFO] worker(%d): RemoveLocal: '%s' holds what the server never "
                               "had, removing it item by item\n",
                               __LINE__, path.c_str_utf8());
                return BreakDownServerRemoval(e.m_sync_id) == 0 ? 0 : -3;
            }
        }
        Logger::LogMsg(Logger::L_DEBUG, kLog, "[DEBUG] worker(%d): Removing local '%s'\n", __LINE__,
                       full.c_str_utf8());
        if (ProcessRenameRemoveLocal(local) != 0)
            return -3;
        notify_event_type = NOTIFY_SERVER_REMOVE;
        return 0;
    }
    Logger::LogMsg(Logger::L_INFO, kLog,
                   "[INFO] worker(%d): RemoveLocal: Detect local modification to '%s', resolve "
                   "conflict\n",
                   __LINE__, path.c_str_utf8());
    if (MoveAsideUnderConflictName() != 0) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] worker(%d): RemoveLocal: Failed to remove database record for "
                       "'%llu:%s'\n",
                       __LINE__, static_cast<unsigned long long>(GetSessionId()),
                       path.c_str_utf8());
        return -3;
    }
    notify_event_type = NOTIFY_SERVER_REMOVE;
    return 0;
}
