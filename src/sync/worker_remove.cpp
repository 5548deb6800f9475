// RemoveRemote: a local removal sent to the server, guarded by the sync ids this client has
// seen so that the server refuses to delete a version the client does not know.
#include <algorithm>

#include "base/logger.h"
#include "events/event_manager.h"
#include "store/filter_db.h"
#include "sync/exchange.h"
#include "sync/worker.h"
#include "wire/protocol.h"
#include "wire/result_codes.h"

namespace {
// Component name under which this file's lines are filed. The messages here do not use WORKER_LOG,
// so each one writes its own level prefix and passes __LINE__ by hand.
const char* const kLog = "worker_debug";
}  // namespace

// Drops every trace of the current path in three steps: it clears the in-memory record, then
// removes the event-database entry, then removes the session's filtered-event entry for the path.
// Each step returns -1 on failure, but the steps already done are not undone. For example, if the
// event-database call fails, the in-memory record stays cleared. The method returns 0 only when
// all three steps succeed.
int Worker::RemoveDatabaseInfo() {
    FileEventDB* db = GetEventDatabase();
    if (db == nullptr) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] worker(%d): RemoveDatabaseInfo: missing databasehandle\n",
                       __LINE__);
        return -1;
    }
    {
        // context.database_record is shared and guarded by context.mutex. The scope releases the
        // lock before the database calls, so those calls never run while the lock is held.
        std::lock_guard<std::mutex> guard(context.mutex);
        context.database_record.Clear();
    }
    int rc = db->rmEventInfoV3(GetPath());
    if (rc != 0) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] worker(%d): RemoveDatabaseInfo: failed to update database, error "
                       "code %d\n",
                       __LINE__, rc);
        return -1;
    }
    if (FilterDB::getInstance().rmLocalFilteredEventByPath(GetSessionId(), GetPath()) != 0) {
        Logger::LogMsg(
            Logger::L_ERR, kLog,
            "[ERROR] worker(%d): RemoveDatabaseInfo : failed to rmLocalFilteredEventByPath "
            "for session '%llu', path '%s' .\n",
            __LINE__, static_cast<unsigned long long>(GetSessionId()), GetPath().c_str_utf8());
        return -1;
    }
    return 0;
}

// Sends the request as an SCMD_EVT_REMOVE exchange on the given channel and fills `response`. The
// result of RunProtocol is returned unchanged.
int Worker::ProtoRemoveObject(Channel& channel, const PObject& request, PObject& response) {
    return RunProtocol(channel, SCMD_EVT_REMOVE, request, response);
}

// Maps a server error to what RemoveRemote does next. A return of 1 means "treat as removed", so
// the caller drops the local record. A return of 0 means "stop here with success, keep the
// record". Any other value is returned by the caller as is. NOFILE gives 1. MODIFIED gives 1 for a
// file but 0 plus a rescan for a directory. Every other code is converted by ProtoResp2ErrorCode.
int Worker::HandleRemoveError(const PObject& error, const ClientFileEventInfo& record) {
    const uint32_t code = error["code"].asUInt32();
    const ustring path = GetPath();
    if (code == SPROTO_ERR_REMOVE_NOFILE) {
        Logger::LogMsg(Logger::L_INFO, kLog,
                       "[INFO] worker(%d): RemoveRemote: Fake event on '%s' ... how did you do "
                       "that? remove local entry anyway.\n",
                       __LINE__, path.c_str_utf8());
        return 1;
    }
    if (code == SPROTO_ERR_REMOVE_MODIFIED) {
        Logger::LogMsg(Logger::L_INFO, kLog,
                       "[INFO] worker(%d): RemoveRemote: Object '%s' on the server is modified, "
                       "abort anyway\n",
                       __LINE__, path.c_str_utf8());
        if (!record.IsDir())
            return 1;  // the newer server version comes down as a new file
        // The directory holds what this client has not seen: it stays, with its record. What
        // vanished below it and was seen goes one by one; the rest comes down from the server.
        Logger::LogMsg(Logger::L_INFO, kLog,
                       "[INFO] worker(%d): RemoveRemote: rescan directory '%s'\n", __LINE__,
                       path.c_str_utf8());
        // The rescan is queued for this session and path. Returning 0 instead of 1 keeps
        // RemoveRemote from calling RemoveDatabaseInfo, so the directory's record stays.
        EventManager::getInstance().IssueRescan(GetSessionId(), path, false);
        return 0;
    }
    int rc = ProtoResp2ErrorCode(code, ROLE_WORKER);
    Logger::LogMsg(Logger::L_ERR, kLog,
                   "[ERROR] worker(%d): RemoveRemote: Failed to remove '%s'. %s\n", __LINE__,
                   path.c_str_utf8(), GetErrorString(rc));
    return rc;
}

// Order matters here. The path must first pass the filter and must not be locked. A path that
// exists again locally is not removed. A record with no syncID sends nothing. Only after these
// checks is the guarded request sent, and the local record is dropped only after the server
// accepted the removal or the error handler returned 1. notify_event_type is set only on that full
// success path.
int Worker::RemoveRemote() {
    const ustring path = GetPath();
    // The filter test passes only with 1. Any other result, including 0, is returned to the caller
    // unchanged.
    int pass = TestRemoveRemoteFilter();
    if (pass != 1) {
        Logger::LogMsg(Logger::L_WARNING, kLog,
                       "[WARNING] worker(%d): RemoveRemote: File '%s' cannot pass filter testing "
                       "'%d'.\n",
                       __LINE__, path.c_str_utf8(), pass);
        return pass;
    }
    const ustring full = GetFullPath();
    // A path that is locked for read access ends the removal at once with -23, without logging and
    // without contacting the server.
    if (FullPathLocked(FS_ACCESS_READ))
        return -23;
    FILE_INFO local;
    if (GetFilesystemInfo(local) != 0) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] worker(%d): Worker (%d): RemoveRemote: Failed to get filesystem "
                       "into for %s\n",
                       __LINE__, GetId(), full.c_str_utf8());
        return -3;
    }
    // The delete event no longer matches the disk, so nothing is sent and 0 is returned. For a
    // directory, ExpandLocalDeleteEvent is run on the path first.
    if (local.isExist) {
        Logger::LogMsg(Logger::L_WARNING, kLog,
                       "[WARNING] worker(%d): Worker (%d): RemoveRemote: Path '%s' exists\n",
                       __LINE__, GetId(), path.c_str_utf8());
        if (local.type == FT_DIR) {
            Logger::LogMsg(Logger::L_INFO, kLog,
                           "[INFO] worker(%d): Worker (%d) RemoveRemote: Need "
                           "ExpandLocalDeleteEvent at '%s'.\n",
                           __LINE__, GetId(), path.c_str_utf8());
            ExpandLocalDeleteEvent(path);
        }
        return 0;
    }
    const ClientFileEventInfo record = GetDatabaseInfo();
    // A record whose syncID is 0 is treated as absent. The removal ends with 0, no request is
    // sent, and the local record is left as it is.
    if (record.syncID == 0) {
        Logger::LogMsg(Logger::L_INFO, kLog,
                       "[INFO] worker(%d): Worker (%d): RemoveRemote: '%llu:%s' cannot be removed "
                       "(no record).\n",
                       __LINE__, GetId(), static_cast<unsigned long long>(GetSessionId()),
                       path.c_str_utf8());
        return 0;
    }
    // A directory's max id may cover entries of other clients that were never pulled (sync
    // ids count per view, and this client's own uploads raise it too); what is sent is bounded
    // by the pull cursor, so the server refuses rather than deleting what was not seen.
    uint64_t bound = record.maxSyncID;
    // Only directories are clamped to the cursor. For example, if maxSyncID is 120 and the pull
    // cursor is 100, then bound is 100. A file keeps its own maxSyncID.
    if (record.IsDir()) {
        uint64_t cursor = 0;
        FileEventDB* db = GetEventDatabase();
        // A missing database handle or a failed cursor read stops the removal with -3 before any
        // request is built.
        if (db == nullptr || db->getSyncId(cursor) != 0) {
            Logger::LogMsg(Logger::L_ERR, kLog,
                           "[ERROR] worker(%d): Worker (%d): RemoveRemote: cannot read the sync "
                           "cursor of session %llu\n",
                           __LINE__, GetId(), static_cast<unsigned long long>(GetSessionId()));
            return -3;
        }
        bound = std::min(bound, cursor);
    }
    PObject request;
    request["_action"] = "remove";
    request["session"] = GetSessionString();
    request["view_id"] = GetViewId();
    // An old server takes a single sync_id: the clamped bound for a directory, or maxSyncID for a
    // file. A newer server gets the record's own syncID plus max_id as the bound.
    if (IsOldServer()) {
        request["sync_id"] = record.IsDir() ? bound : record.maxSyncID;
    } else {
        request["sync_id"] = record.syncID;
        request["max_id"] = bound;
    }
    request["path"] = GetRemotePath(path);
    AppendAgent(request);
    PObject response;
    // WithConnection runs the lambda with a channel. The request and response are captured by
    // reference, so `response` holds the server's reply afterwards.
    int rc = WithConnection(
        [&](Channel& channel) { return ProtoRemoveObject(channel, request, response); });
    if (rc < 0) {
        Logger::LogMsg(Logger::L_INFO, kLog,
                       "[INFO] worker(%d): Worker (%d): RemoveRemote: failed to remove object "
                       "(%s). %s.\n",
                       __LINE__, GetId(), path.c_str_utf8(), GetErrorString(rc));
        return rc;
    }
    // Only a result of 1 from the handler falls through to dropping the local record. A result of
    // 0 (rescan) or an error code is returned directly.
    if (response.hasMember("error")) {
        rc = HandleRemoveError(response["error"], record);
        if (rc != 1)
            return rc;
    }
    // At this point the server side is already removed. A local database failure is still reported
    // as -3, and the notify type is not set.
    rc = RemoveDatabaseInfo();
    if (rc != 0) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] worker(%d): RemoveRemote: Failed to update local event database. "
                       "Error code = %d\n",
                       __LINE__, rc);
        return -3;
    }
    notify_event_type = NOTIFY_CLIENT_REMOVE;
    return 0;
}
