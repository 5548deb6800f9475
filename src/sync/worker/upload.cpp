// UploadLocal: every local event that is not a removal (a file or directory created, changed or
// renamed on disk) goes to the server from here.
#include "base/logger.h"
#include "events/event_manager.h"
#include "sync/conflict_name.h"
#include "sync/exchange.h"
#include "sync/worker/worker.h"
#include "sync/worker/worker_log.h"
#include "wire/protocol.h"
#include "wire/result_codes.h"

// Maps the server's error object to a handler result: kHandBackCode gives the event back to the
// event manager, 0 ends it as a success without a record, and any other value is the wire-table
// code. Exact codes are tested before the masked families, so a code that also falls in a family
// keeps its own branch.
int Worker::HandleUploadError(const PObject& error) {
    const uint32_t code = error["code"].asUInt32();
    const ustring full = GetFullPath();
    if (code == SPROTO_ERR_UPLOAD_NOBASE) {
        WORKER_LOG(L_INFO, "UploadFile: file is removed during transfer, try it again.\n");
        // The upload is redone either way; a record left behind is logged there.
        (void)RemoveDatabaseInfo();
        return kHandBackCode;
    }
    if (code == SPROTO_ERR_UPLOAD_BASE_CHANGED) {
        WORKER_LOG(L_INFO, "UploadFile: '%s' is changed on the server side, wait \n",
                   full.c_str_utf8());
        // Returns 0, so the event ends here as a success even though nothing was committed.
        return 0;
    }
    if (code == SPROTO_ERR_CONFLICT_MAC_ATTR) {
        WORKER_LOG(L_INFO, "UploadFile: wait until '%s' is synced with server ... \n",
                   full.c_str_utf8());
        return 0;
    }
    // Takes a whole family of codes by bits 12 to 15 (code & 0xF000), so every conflict code not
    // matched above lands here.
    if ((code & 0xF000) == SPROTO_ERR_CONFLICT) {
        WORKER_LOG(L_INFO, "UploadFile: Pathname '%s' conflict.\n", full.c_str_utf8());
        // The local version keeps a name of its own and goes up as a new item; the server's
        // version then takes the path.
        ustring moved;
        // A failed rename leaves the local item at the contested path and keeps the event with
        // WIRE_SYSTEM.
        if (ConflictRename(full, GetClientName(), "Conflict", &moved) != 0)
            return WIRE_SYSTEM;
        // The item under its new name is queued as an upload of its own, while this event is
        // handed back for the original path.
        QueueMovedItem(moved);
        return kHandBackCode;
    }
    if (code == SPROTO_ERR_INTERNAL) {
        WORKER_LOG(L_ERR, "UploadFile: Bad response: %s\n", GetErrorString(-5));
        // The upload is redone either way; a record left behind is logged there.
        (void)RemoveDatabaseInfo();
        return kHandBackCode;
    }
    // Resume failures are handed back silently. UploadReplied has already cleared the cache, so
    // the retry builds a fresh request instead of resuming.
    if ((code & 0xF000) == SPROTO_ERR_RESUME)
        return kHandBackCode;
    // Every other server code is translated for the worker role and returned as the handler's
    // result.
    int rc = ProtoResp2ErrorCode(code, ROLE_WORKER);
    WORKER_LOG(L_ERR, "UploadFile: Bad response: %s\n", GetErrorString(rc));
    return rc;
}

int Worker::SendUpload(PObject& request, PObject& response, bool resumable) {
    int rc = WithConnection([&](Channel& channel) {
        return resumable ? ProtoResumeUploadObject(channel, request, response)
                         : ProtoUploadObject(channel, request, response);
    });
    // Interrupted and aborted results pass without a log. Any other negative result is logged as a
    // channel failure and returned unchanged.
    if (rc < 0 && rc != WIRE_INTERRUPTED && rc != WIRE_ABORTED) {
        WORKER_LOG(L_ERR, "UploadFile: Failed to establish communication channel.\n");
    }
    return rc;
}

// A false from PrepareUpload means there is nothing to send, and its result becomes the handler's
// result, where 0 finishes the event.
Outcome Worker::UploadLocal() {
    PendingUpload up;
    int result = 0;
    if (!PrepareUpload(up, result))
        return Outcome::Of(result);
    PObject response;
    const int rc = SendUpload(up.request, response, up.resumable);
    return FinishUpload(up, rc, response);
}

// Returns true only when up holds a request ready to send. On false, result holds the handler's
// result.
bool Worker::PrepareUpload(PendingUpload& up, int& result) {
    const GateVerdict gate = TestUploadLocalFilter();
    if (!gate.passed()) {
        WORKER_LOG(L_WARNING, "UploadLocal: File '%s' cannot pass filter testing '%d'.\n",
                   GetPath().c_str_utf8(), gate.code());
        // A filtered event gives 0 and is finished; a gate error is kept as the event's code.
        result = gate.code();
        return false;
    }
    const ustring full = GetFullPath();
    SetCurrentProcessEventInfo(GetSessionId(), GetPath(), W_TYPE_UPLOAD);
    FILE_INFO local;
    if (GetFilesystemInfo(local) != 0) {
        WORKER_LOG(L_ERR, "UploadLocal: failed to get local file system info of '%s'\n",
                   full.c_str_utf8());
        result = WIRE_SYSTEM;
        return false;
    }
    // Only regular files and directories go up. A vanished item or one of any other type ends the
    // event as a success.
    if (!local.isExist || (local.type != FT_FILE && local.type != FT_DIR)) {
        WORKER_LOG(L_INFO, "UploadLocal: '%s' cannot be uploaded (%s)\n", full.c_str_utf8(),
                   local.isExist ? "unsupported file" : "vanish");
        result = 0;
        return false;
    }
    const ustring path = GetPath();
    // The base name is the text after the last '/'. With no '/', npos + 1 wraps to 0, so "b.txt"
    // and "a/b.txt" both yield "b.txt".
    const BaseNameCheck name = TestBaseNameConflict(path.substr(path.rfind('/') + 1));
    if (name != BaseNameCheck::kFree) {
        // A moved item is done here: its copy is queued under the new name.
        result = name == BaseNameCheck::kMoved ? 0 : WIRE_SYSTEM;
        return false;
    }
    up.record = GetDatabaseInfo();
    const PObject& cached = cached_request;
    // A cached resumable request is reused only if mtime and size still match. If the file grew
    // from 10 to 12 bytes, the cache is dropped and the request is rebuilt whole.
    if (!cached.isEmpty() && (cached["mtime"]["mtime"].asUInt32() != local.mtime ||
                              cached["file"]["size"].asUInt64() != local.size)) {
        WORKER_LOG(
            L_WARNING,
            "cached_request is differ from local file system for file '%s', just clear cache\n",
            full.c_str_utf8());
        ClearCache();
    }
    const int rc = MakeUploadRequest(local, up);
    if (rc != 0) {
        result = rc;
        return false;
    }
    const PObject& request = up.request;
    // An already-synced item whose request IsUploadLocalFakeRequest flags is not sent. When its
    // mtime is not a reference, the file's mtime is set back to the record's fileModTime.
    if (up.record.syncID != 0 && IsUploadLocalFakeRequest(request)) {
        if (!request["mtime"]["refer"].asBool()) {
            WORKER_LOG(L_INFO, "UploadLocal: Dir attr of '%s' is not changed, adjust mtime back\n",
                       full.c_str_utf8());
            (void)FSUTime(full, 0, up.record.fileModTime);  // best effort; logged by the file layer
        }
        ReleaseUpload(up);
        ClearCache();
        result = 0;
        return false;
    }
    return true;
}

int Worker::MakeUploadRequest(const FILE_INFO& local, PendingUpload& up) {
    PObject& request = up.request;
    up.sign_file = TempFile(GetSignDirectory());
    // A non-empty cache means resumable, since only resumable requests are ever stored in
    // cached_request.
    up.resumable = !cached_request.isEmpty();
    if (up.resumable) {
        request = cached_request;
        return 0;
    }
    const int rc = BuildUploadRequest(local, request, up.sign_file);
    if (rc != 0) {
        ClearPObject(request);
        return rc;
    }
    // Only files larger than kPlainUploadLimit resume. Directories and files at or under the limit
    // go as one plain request.
    up.resumable = local.type == FT_FILE && request["file"]["size"].asUInt64() > kPlainUploadLimit;
    request["_action"] = up.resumable ? "resume_upload" : "upload";
    AppendAgent(request);
    if (up.resumable) {
        // The request (and the body file it names) now belongs to the cache, so that a retry
        // of this event resumes where the server stopped.
        cached_request = request;
        // The signature file is made permanent so it survives this call. Its path is kept in
        // upload_sign_file, where UploadSignPath finds it on a retry.
        if (!up.sign_file.getPath().empty()) {
            up.sign_file.convert_permanent();
            upload_sign_file = up.sign_file.getPath();
        }
    }
    return 0;
}

void Worker::ReleaseUpload(PendingUpload& up) {
    // Only the cache may delete a body that the cache still names.
    if (up.resumable)
        up.request.clear();
    else
        ClearPObject(up.request);
}

Outcome Worker::FinishUpload(PendingUpload& up, int rc, PObject& response) {
    int result = 0;
    if (!UploadReplied(up, rc, response, result))
        return Outcome::Of(result);
    return CompleteUpload(
        up, CommitDatabaseUpload(up.request, response, up.record, UploadSignPath(up)));
}

// A transport failure (rc < 0) keeps the cache, so a retry of a resumable upload resumes. A server
// error clears it before the error is mapped.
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

// A commit failure keeps WIRE_PROTOCOL as it is and turns every other nonzero code into
// WIRE_SYSTEM.
Outcome Worker::CompleteUpload(PendingUpload& up, int commit_rc) {
    if (commit_rc != 0) {
        ReleaseUpload(up);
        ClearCache();
        WORKER_LOG(L_ERR, "UploadLocal: Failed to update local event database.\n");
        return Outcome::Of(commit_rc == WIRE_PROTOCOL ? WIRE_PROTOCOL : WIRE_SYSTEM);
    }
    // A failed check is only logged; the upload still counts as done and is reported as a client
    // modification.
    if (!CheckLocalModification(up.request)) {
        WORKER_LOG(L_ERR, "UploadLocal: Failed to CheckLocalModification.\n");
    }
    ReleaseUpload(up);
    // The cache is cleared on every path out of here, so the next event of this path starts a new
    // request.
    ClearCache();
    return Outcome{0, NotifyEventType::NOTIFY_CLIENT_MODIFY};
}
