// The event database records of the context's path: written after a transfer or a merge,
// removed after a removal, with the path's filtered-event record dropped alongside.
#include "base/logger.h"
#include "store/filter_db.h"
#include "sync/worker/worker.h"
#include "sync/worker/worker_log.h"

// Any failure, whether a missing handle or a nonzero result from setEventInfo, maps to
// kRecordNotWritten. The cached context.database_record is left unchanged here.
int Worker::UpdateDatabaseInfo(const ClientFileEventInfo& info) {
    FileEventDB* db = GetEventDatabase();
    if (db == nullptr) {
        WORKER_LOG(L_ERR, "UpdateDatabaseInfo: missing databasehandle\n");
        return kRecordNotWritten;
    }
    int rc = db->setEventInfo(info);
    if (rc != 0) {
        WORKER_LOG(L_ERR, "UpdateDatabaseInfo: failed to update database, error code %d\n", rc);
        return kRecordNotWritten;
    }
    return 0;
}

int Worker::RemoveDatabaseInfo() {
    FileEventDB* db = GetEventDatabase();
    if (db == nullptr) {
        WORKER_LOG(L_ERR, "RemoveDatabaseInfo: missing databasehandle\n");
        return kRecordNotWritten;
    }
    // The cached record is cleared before the database removal, so it stays empty even if the
    // removal fails. The filter record is dropped only after the event record is gone.
    context.database_record.Clear();
    int rc = db->rmEventInfoV3(GetPath());
    if (rc != 0) {
        WORKER_LOG(L_ERR, "RemoveDatabaseInfo: failed to update database, error code %d\n", rc);
        return kRecordNotWritten;
    }
    if (FilterDB::getInstance().rmLocalFilteredEventByPath(GetSessionId(), GetPath()) != 0) {
        WORKER_LOG(L_ERR,
                   "RemoveDatabaseInfo : failed to rmLocalFilteredEventByPath for session '%llu', "
                   "path '%s' .\n",
                   static_cast<unsigned long long>(GetSessionId()), GetPath().c_str_utf8());
        return kRecordNotWritten;
    }
    return 0;
}

int Worker::CommitRecord(const ClientFileEventInfo& info) {
    // The event record is written first. If that fails, the filter record and the cached record
    // are left as they were.
    int rc = UpdateDatabaseInfo(info);
    if (rc != 0) {
        WORKER_LOG(L_ERR,
                   "CommitDatabase: Failed to update local event database. Error code = %d\n", rc);
        return kRecordNotWritten;
    }
    return NoteCommittedRecord(info);
}

int Worker::NoteCommittedRecord(const ClientFileEventInfo& info) {
    // Drops the filter record for info.path, not the context's path. The cache is updated only
    // after that removal succeeds.
    if (FilterDB::getInstance().rmLocalFilteredEventByPath(GetSessionId(), info.path) != 0) {
        WORKER_LOG(
            L_ERR,
            "CommitDatabase: Failed to remvoe filter db record for session '%llu', path '%s' .\n",
            static_cast<unsigned long long>(GetSessionId()), info.path.c_str_utf8());
        return kRecordNotWritten;
    }
    context.database_record = info;
    return 0;
}

int Worker::CommitMergedRecord(uint32_t mtime, const ustring& sign_path) {
    const Event& e = context.current_event;
    ClientFileEventInfo info;
    info.syncID = e.m_sync_id;
    // maxSyncID falls back to the event's sync id when m_max_id is 0. For example, sync id 12 with
    // max 0 gives maxSyncID 12.
    info.maxSyncID = e.m_max_id != 0 ? e.m_max_id : e.m_sync_id;
    info.path = e.m_path;
    info.fileType = e.IsDir() ? 1 : 0;
    info.isExist = 1;
    // Directories keep the default size, checksum and signature path. The mtime always comes from
    // the caller, not from the event.
    if (!e.IsDir()) {
        info.fileSize = e.m_data_size;
        info.fileCheckSum = e.m_data_hash;
        info.signaturePath = sign_path;
    }
    info.fileModTime = mtime;
    info.macHash = e.m_mac_attr_hash;
    info.execBit = e.m_exec_bit;
    return CommitRecord(info);
}
