// UploadLocal: every local event that is not a removal (a file or directory created, changed or
// renamed on disk) goes to the server from here.
#include "base/logger.h"
#include "events/event_manager.h"
#include "sync/conflict_name.h"
#include "sync/exchange.h"
#include "sync/worker/worker.h"
#include "wire/protocol.h"
#include "wire/result_codes.h"

namespace {
const char* const kLog = "worker_debug";
}  // namespace

int Worker::HandleUploadError(const PObject& error) {
    const uint32_t code = error["code"].asUInt32();
    const ustring full = GetFullPath();
    if (code == SPROTO_ERR_UPLOAD_NOBASE) {
        Logger::LogMsg(Logger::L_INFO, kLog,
                       "[INFO] worker(%d): UploadFile: file is removed during transfer, try it "
                       "again.\n",
                       __LINE__);
        RemoveDatabaseInfo();
        return -1;
    }
    if (code == SPROTO_ERR_UPLOAD_BASE_CHANGED) {
        Logger::LogMsg(Logger::L_INFO, kLog,
                       "[INFO] worker(%d): UploadFile: '%s' is changed on the server side, wait \n",
                       __LINE__, full.c_str_utf8());
        return 0;
    }
    if (code == SPROTO_ERR_CONFLICT_MAC_ATTR) {
        Logger::LogMsg(
            Logger::L_INFO, kLog,
            "[INFO] worker(%d): UploadFile: wait until '%s' is synced with server ... \n", __LINE__,
            full.c_str_utf8());
        return 0;
    }
    if ((code & 0xF000) == SPROTO_ERR_CONFLICT) {
        Logger::LogMsg(Logger::L_INFO, kLog,
                       "[INFO] worker(%d): UploadFile: Pathname '%s' conflict.\n", __LINE__,
                       full.c_str_utf8());
        // The local version keeps a name of its own and goes up as a new item; the server's
        // version then takes the path.
        ustring moved;
        if (ConflictRename(full, GetClientName(), "Conflict", &moved) != 0)
            return -3;
        QueueMovedItem(moved);
        return -1;
    }
    if (code == SPROTO_ERR_INTERNAL) {
        Logger::LogMsg(Logger::L_ERR, kLog, "[ERROR] worker(%d): UploadFile: Bad response: %s\n",
                       __LINE__, GetErrorString(-5));
        RemoveDatabaseInfo();
        return -1;
    }
    if ((code & 0xF000) == SPROTO_ERR_RESUME)
        return -1;
    int rc = ProtoResp2ErrorCode(code, ROLE_WORKER);
    Logger::LogMsg(Logger::L_ERR, kLog, "[ERROR] worker(%d): UploadFile: Bad response: %s\n",
                   __LINE__, GetErrorString(rc));
    return rc;
}

int Worker::SendUpload(PObject& request, PObject& response, bool resumable) {
    int rc = WithConnection([&](Channel& channel) {
        return resumable ? ProtoResumeUploadObject(channel, request, response)
                         : ProtoUploadObject(channel, request, response);
    });
    if (rc < 0 && rc != -1 && rc != -21) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] worker(%d): UploadFile: Failed to establish communication "
                       "channel.\n",
                       __LINE__);
    }
    return rc;
}

int Worker::UploadLocal() {
    PendingUpload up;
    int rc = PrepareUpload(up);
    if (rc != 1)
        return rc;
    PObject response;
    rc = SendUpload(up.request, response, up.resumable);
    return FinishUpload(up, rc, response);
}

int Worker::PrepareUpload(PendingUpload& up) {
    int pass = TestUploadLocalFilter();
    if (pass != 1) {
        Logger::LogMsg(Logger::L_WARNING, kLog,
                       "[WARNING] worker(%d): UploadLocal: File '%s' cannot pass filter testing "
                       "'%d'.\n",
                       __LINE__, GetPath().c_str_utf8(), pass);
        return pass;
    }
    const ustring full = GetFullPath();
    SetCurrentProcessEventInfo(GetSessionId(), GetPath(), W_TYPE_UPLOAD);
    FILE_INFO local;
    if (GetFilesystemInfo(local) != 0) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] worker(%d): UploadLocal: failed to get local file system info of "
                       "'%s'\n",
                       __LINE__, full.c_str_utf8());
        return -3;
    }
    if (!local.isExist || (local.type != FT_FILE && local.type != FT_DIR)) {
        Logger::LogMsg(Logger::L_INFO, kLog,
                       local.isExist
                           ? "[INFO] worker(%d): UploadLocal: '%s' cannot be uploaded (unsupported "
                             "file)\n"
                           : "[INFO] worker(%d): UploadLocal: '%s' cannot be uploaded (vanish)\n",
                       __LINE__, full.c_str_utf8());
        return 0;
    }
    const ustring path = GetPath();
    int rc = TestBaseNameConflict(path.substr(path.rfind('/') + 1));
    if (rc != 1)
        return rc;
    up.record = GetDatabaseInfo();
    const PObject& cached = cached_request;
    if (!cached.isEmpty() && (cached["mtime"]["mtime"].asUInt32() != local.mtime ||
                              cached["file"]["size"].asUInt64() != local.size)) {
        Logger::LogMsg(Logger::L_WARNING, kLog,
                       "[WARNING] worker(%d): cached_request is differ from local file system for "
                       "file '%s', just clear cache\n",
                       __LINE__, full.c_str_utf8());
        ClearCache();
    }
    PObject& request = up.request;
    up.sign_file = TempFile(GetSignDirectory());
    up.resumable = !cached_request.isEmpty();
    if (up.resumable) {
        request = cached_request;
    } else {
        rc = BuildUploadRequest(local, request, up.sign_file);
        if (rc != 0) {
            ClearPObject(request);
            return rc;
        }
        up.resumable =
            local.type == FT_FILE && request["file"]["size"].asUInt64() > kPlainUploadLimit;
        request["_action"] = up.resumable ? "resume_upload" : "upload";
        AppendAgent(request);
        if (up.resumable) {
            // The request (and the body file it names) now belongs to the cache, so that a
            // retry of this event resumes where the server stopped.
            cached_request = request;
            if (!up.sign_file.getPath().empty()) {
                up.sign_file.convert_permanent();
                upload_sign_file = up.sign_file.getPath();
            }
        }
    }
    if (up.record.syncID != 0 && IsUploadLocalFakeRequest(request)) {
        if (!request["mtime"]["refer"].asBool()) {
            Logger::LogMsg(Logger::L_INFO, kLog,
                           "[INFO] worker(%d): UploadLocal: Dir attr of '%s' is not changed, "
                           "adjust mtime back\n",
                           __LINE__, full.c_str_utf8());
            (void)FSUTime(full, 0, up.record.fileModTime);  // best effort; logged by the file layer
        }
        ReleaseUpload(up);
        ClearCache();
        return 0;
    }
    return 1;
}

void Worker::ReleaseUpload(PendingUpload& up) {
    // Only the cache may delete a body that the cache still names.
    if (up.resumable)
        up.request.clear();
    else
        ClearPObject(up.request);
}

int Worker::FinishUpload(PendingUpload& up, int rc, PObject& response) {
    int result = 0;
    if (!UploadReplied(up, rc, response, result))
        return result;
    return CompleteUpload(
        up, CommitDatabaseUpload(up.request, response, up.record, UploadSignPath(up)));
}

bool Worker::UploadReplied(PendingUpload& up, int rc, PObject& response, int& result) {
    if (rc < 0) {
        ReleaseUpload(up);
        result = rc;
        return false;
    }
    if (response.hasMember("error")) {
        ReleaseUpload(up);
        ClearCache();
        result = HandleUploadError(response["error"]);
        return false;
    }
    return true;
}

ustring Worker::UploadSignPath(const PendingUpload& up) const {
    return up.resumable ? upload_sign_file : up.sign_file.getPath();
}

int Worker::CompleteUpload(PendingUpload& up, int commit_rc) {
    if (commit_rc != 0) {
        ReleaseUpload(up);
        ClearCache();
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] worker(%d): UploadLocal: Failed to update local event database.\n",
                       __LINE__);
        return commit_rc == -5 ? -5 : -3;
    }
    if (CheckLocalModification(up.request) != 0) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] worker(%d): UploadLocal: Failed to CheckLocalModification.\n",
                       __LINE__);
    }
    ReleaseUpload(up);
    ClearCache();
    notify_event_type = NOTIFY_CLIENT_MODIFY;
    return 0;
}
