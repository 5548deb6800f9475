// RemoveRemote: a local removal sent to the server, guarded by the sync ids this client has
// seen so that the server refuses to delete a version the client does not know.
#include <algorithm>

#include "base/logger.h"
#include "events/event_manager.h"
#include "store/filter_db.h"
#include "sync/exchange.h"
#include "sync/worker/worker.h"
#include "sync/worker/worker_log.h"
#include "wire/protocol.h"
#include "wire/result_codes.h"

namespace {
// Pull pages a removal's bound check reads before it gives up (and the refusal stands).
constexpr int kBoundCheckPages = 16;
}  // namespace

int Worker::ProtoRemoveObject(Channel& channel, const PObject& request, PObject& response) {
    return RunProtocol(channel, SCMD_EVT_REMOVE, request, response);
}

int Worker::HandleRemoveError(const PObject& error, const ClientFileEventInfo& record) {
    const uint32_t code = error["code"].asUInt32();
    const ustring path = GetPath();
    if (code == SPROTO_ERR_REMOVE_NOFILE) {
        WORKER_LOG(L_INFO,
                   "RemoveRemote: Fake event on '%s' ... how did you do that? remove local entry "
                   "anyway.\n",
                   path.c_str_utf8());
        return 1;
    }
    if (code == SPROTO_ERR_REMOVE_MODIFIED) {
        WORKER_LOG(L_INFO, "RemoveRemote: Object '%s' on the server is modified, abort anyway\n",
                   path.c_str_utf8());
        if (!record.IsDir())
            return 1;  // the newer server version comes down as a new file
        // The directory holds what this client has not seen: it stays, with its record. What
        // vanished below it and was seen goes one by one; the rest comes down from the server.
        WORKER_LOG(L_INFO, "RemoveRemote: rescan directory '%s'\n", path.c_str_utf8());
        EventManager::getInstance().IssueRescan(GetSessionId(), path, false);
        return 0;
    }
    int rc = ProtoResp2ErrorCode(code, ROLE_WORKER);
    WORKER_LOG(L_ERR, "RemoveRemote: Failed to remove '%s'. %s\n", path.c_str_utf8(),
               GetErrorString(rc));
    return rc;
}

// A directory's max id may cover entries of other clients that were never pulled (sync ids
// count per view, and this client's own uploads raise it too); what is sent is bounded by the
// pull cursor, so the server refuses rather than deleting what was not seen.
int Worker::RemovalBound(const ClientFileEventInfo& record, uint64_t& bound) {
    bound = record.maxSyncID;
    if (!record.IsDir())
        return 0;
    uint64_t cursor = 0;
    FileEventDB* db = GetEventDatabase();
    if (db == nullptr || db->getSyncId(cursor) != 0) {
        WORKER_LOG(L_ERR,
                   "Worker (%d): RemoveRemote: cannot read the sync cursor of session %llu\n",
                   GetId(), static_cast<unsigned long long>(GetSessionId()));
        return WIRE_SYSTEM;
    }
    bound = std::min(bound, cursor);
    return 0;
}

int Worker::SendRemoval(const ClientFileEventInfo& record, uint64_t bound, PObject& response) {
    PObject request;
    request["_action"] = "remove";
    request["session"] = GetSessionString();
    request["view_id"] = GetViewId();
    if (IsOldServer()) {
        request["sync_id"] = record.IsDir() ? bound : record.maxSyncID;
    } else {
        request["sync_id"] = record.syncID;
        request["max_id"] = bound;
    }
    request["path"] = GetRemotePath(GetPath());
    AppendAgent(request);
    response.clear();
    int rc = WithConnection(
        [&](Channel& channel) { return ProtoRemoveObject(channel, request, response); });
    if (rc < 0) {
        WORKER_LOG(L_INFO, "Worker (%d): RemoveRemote: failed to remove object (%s). %s.\n",
                   GetId(), GetPath().c_str_utf8(), GetErrorString(rc));
    }
    return rc;
}

int Worker::RaiseRemovalBound(uint64_t bound, uint64_t& raised) {
    FileEventDB* db = GetEventDatabase();
    if (db == nullptr)
        return WIRE_SYSTEM;
    const ustring dir = GetPath();
    const std::string below = std::string(dir.c_str_utf8()) + "/";
    raised = bound;
    uint64_t since = bound;
    for (int page = 0; page < kBoundCheckPages; ++page) {
        PObject request;
        request["_action"] = "pull_event";
        request["session"] = GetSessionString();
        request["sync_id"] = since;
        request["path"] = GetRemoteWatch();
        request["view_id"] = GetViewId();
        request["node_id"] = context.root_entry.node_id;
        request["recursive"] = true;
        request["condition"]["prefix"] = dir;
        AppendAgent(request);
        PObject response;
        int rc = WithConnection([&](Channel& channel) {
            return RunProtocol(channel, SCMD_EVT_PULL, request, response);
        });
        if (rc < 0)
            return rc;
        if (response.hasMember("error") || !response["event_list"].isArray())
            return 0;  // nothing proven: the refusal stands
        const PObject::array_type& list = response["event_list"].asArray();
        if (list.empty())
            return 1;
        for (const PObject& entry : list) {
            const ustring path = entry["path"].asString();
            const std::string p(path.c_str_utf8());
            // Removed entries do not hold a directory back; the directories on the way to it
            // are outside what the removal takes.
            if (entry["is_removed"].asBool() || (path != dir && p.rfind(below, 0) != 0))
                continue;
            const uint64_t id = entry["sync_id"].asUInt64();
            ClientFileEventInfo info;
            if (db->getEventInfo(path, info) != 1 || info.syncID != id ||
                info.IsDir() != entry["is_dir"].asBool()) {
                WORKER_LOG(L_INFO,
                           "RemoveRemote: '%s' (sync id %llu) has not been seen here, '%s' stays\n",
                           p.c_str(), static_cast<unsigned long long>(id), dir.c_str_utf8());
                return 0;
            }
            raised = std::max(raised, id);
        }
        const uint64_t next = response["next_sync_id"].asUInt64();
        if (next <= since)
            return 1;
        since = next;
    }
    return 0;
}

Outcome Worker::RemoveRemote() {
    const ustring path = GetPath();
    const GateVerdict gate = TestRemoveRemoteFilter();
    if (!gate.passed()) {
        WORKER_LOG(L_WARNING, "RemoveRemote: File '%s' cannot pass filter testing '%d'.\n",
                   path.c_str_utf8(), gate.code());
        return Outcome::Of(gate.code());
    }
    const ustring full = GetFullPath();
    if (FullPathLocked(FS_ACCESS_READ))
        return Outcome::Of(WIRE_LOCKED);
    FILE_INFO local;
    if (GetFilesystemInfo(local) != 0) {
        WORKER_LOG(L_ERR, "Worker (%d): RemoveRemote: Failed to get filesystem into for %s\n",
                   GetId(), full.c_str_utf8());
        return Outcome::Of(WIRE_SYSTEM);
    }
    if (local.isExist) {
        WORKER_LOG(L_WARNING, "Worker (%d): RemoveRemote: Path '%s' exists\n", GetId(),
                   path.c_str_utf8());
        if (local.type == FT_DIR) {
            WORKER_LOG(L_INFO, "Worker (%d) RemoveRemote: Need ExpandLocalDeleteEvent at '%s'.\n",
                       GetId(), path.c_str_utf8());
            // An interrupted check is done again by the rescan the interruption comes with.
            (void)ExpandLocalDeleteEvent(path);
        }
        return Outcome{};
    }
    const ClientFileEventInfo record = GetDatabaseInfo();
    if (record.syncID == 0) {
        WORKER_LOG(L_INFO, "Worker (%d): RemoveRemote: '%llu:%s' cannot be removed (no record).\n",
                   GetId(), static_cast<unsigned long long>(GetSessionId()), path.c_str_utf8());
        return Outcome{};
    }
    PObject response;
    int rc = RequestRemoval(record, response);
    if (rc < 0)
        return Outcome::Of(rc);
    if (response.hasMember("error")) {
        rc = HandleRemoveError(response["error"], record);
        if (rc != 1)
            return Outcome::Of(rc);
    }
    rc = RemoveDatabaseInfo();
    if (rc != 0) {
        WORKER_LOG(L_ERR, "RemoveRemote: Failed to update local event database. Error code = %d\n",
                   rc);
        return Outcome::Of(WIRE_SYSTEM);
    }
    return Outcome{0, NotifyEventType::NOTIFY_CLIENT_REMOVE};
}

int Worker::RequestRemoval(const ClientFileEventInfo& record, PObject& response) {
    uint64_t bound = 0;
    int rc = RemovalBound(record, bound);
    if (rc != 0)
        return rc;
    rc = SendRemoval(record, bound, response);
    if (rc < 0)
        return rc;
    if (record.IsDir() && response.hasMember("error") &&
        response["error"]["code"].asUInt32() == SPROTO_ERR_REMOVE_MODIFIED) {
        // Refused, perhaps only because the cursor has not yet come past this client's own
        // uploads (a folder made and removed before the puller came by). If everything of
        // the folder above the bound is a version this client holds, the removal is sent
        // again up to the highest of them; anything made since has a higher id and still
        // makes the server refuse.
        uint64_t raised = 0;
        rc = RaiseRemovalBound(bound, raised);
        if (rc < 0)
            return rc;
        if (rc == 1 && raised > bound) {
            WORKER_LOG(L_INFO,
                       "RemoveRemote: everything in '%s' has been seen here, remove it up to sync "
                       "id %llu\n",
                       GetPath().c_str_utf8(), static_cast<unsigned long long>(raised));
            rc = SendRemoval(record, raised, response);
            if (rc < 0)
                return rc;
        }
    }
    return 0;
}
