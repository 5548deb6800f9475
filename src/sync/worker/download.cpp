// DownloadRemote: a server change (not a removal) brought to the local folder. Before anything
// is transferred it proves, in order, that nothing needs doing (server echo), that the local
// item already is the server's version (MergeEvent), or that identical content is already on
// disk (PrepareFileFromLocal). Otherwise the content comes through the resumable exchange into
// the working directory, is verified, and is put in place by worker_download_apply.cpp.
#include <sys/stat.h>

#include <cerrno>

#include "base/logger.h"
#include "delta/file_reader.h"
#include "delta/rs_constant.h"
#include "events/event_generator.h"
#include "filter/black_list.h"
#include "store/filter_db.h"
#include "sync/exchange.h"
#include "sync/worker/worker.h"
#include "sync/worker/worker_log.h"
#include "wire/protocol.h"
#include "wire/result_codes.h"

namespace {

// Only bits 12 to 15 of the code are compared with SPROTO_ERR_RESUME, so any code in that class
// matches, whatever its low 12 bits are.
bool IsResumeClass(uint32_t code) {
    return (code & 0xF000u) == SPROTO_ERR_RESUME;
}

}  // namespace

uint32_t Worker::TargetMtime(uint32_t local_mtime) {
    // The event's time wins over the local one when the server named one. On an MSDOS-flagged root
    // the low bit is cleared, so 1001 becomes 1000.
    uint32_t t = context.current_event.m_time != 0 ? context.current_event.m_time : local_mtime;
    if (context.root_entry.isMSDOS)
        t &= ~1u;
    return t;
}

// Proves that the local item already is the server's version, so the record can be written without
// a transfer. That holds for two folders, or for a regular file of the same size whose content
// hash equals the event's. A false result sends the caller on to other ways of getting the
// content.
bool Worker::MergeEvent() {
    const Event& e = context.current_event;
    FILE_INFO local;
    if (GetFilesystemInfo(local) != 0)
        return false;
    if (!local.isExist) {
        WORKER_LOG(L_INFO, "MergeEvent: missing local file, merge failed\n");
        return false;
    }
    // Two folders need no content check, and the record is committed with no signature.
    if (local.type == FT_DIR) {
        if (!e.IsDir()) {
            WORKER_LOG(L_INFO, "MergeEvent: type different 1\n");
            return false;
        }
        WORKER_LOG(L_INFO, "MergeEvent: both sides are folders and ea not change.\n");
        return CommitMergedRecord(TargetMtime(local.mtime), ustring()) == 0;
    }
    if (e.IsDir()) {
        WORKER_LOG(L_INFO, "MergeEvent: type different 2\n");
        return false;
    }
    // Size is compared before hashing, so a file of another size is rejected without being read.
    if (local.type != FT_FILE || local.size != e.m_data_size) {
        WORKER_LOG(L_INFO, "MergeEvent: local file is different in size, merge failed\n");
        return false;
    }
    TempFile sign(GetSignDirectory());
    if (sign.create() != 0) {
        WORKER_LOG(L_ERR, "MergeEvent: failed to create temp file'\n");
        return false;
    }
    SimpleFileReader reader;
    reader.setFile(GetFullPath());
    reader.setAbortFlag(AbortFlag());
    ustring hash;
    // A single read computes the content hash and writes the delta signature into the temp file.
    // The signature committed with the record therefore matches the content that was compared.
    reader.setHashString(&hash);
    reader.setSignature(sign.getPath(), RSConstant::DEFAULT_BLOCK_SIZE,
                        RSConstant::DEFAULT_HASH_SIZE);
    if (reader.readFile() != 0) {
        WORKER_LOG(L_ERR, "MergeEvent: failed to read '%s'\n", GetFullPath().c_str_utf8());
        return false;
    }
    if (hash != e.m_data_hash) {
        WORKER_LOG(L_INFO, "MergeEvent: local file is different in hash, merge failed\n");
        return false;
    }
    const uint32_t mtime = TargetMtime(local.mtime);
    // The time is touched only when the target differs, and a failure to set it is only warned
    // about; the record is still committed with the target time.
    if (mtime != local.mtime && FSUTime(GetFullPath(), mtime, mtime) != 0) {
        WORKER_LOG(L_WARNING, "MergeEvent: failed to set modified time\n");
    }
    return CommitMergedRecord(mtime, sign.getPath()) == 0;
}

void Worker::AppendTransferBase(const ClientFileEventInfo& record, PObject& request) {
    request["session"] = GetSessionString();
    request["view_id"] = GetViewId();
    // The old server build takes a single id: it gets the record's maxSyncID as sync_id and no
    // max_id field.
    if (IsOldServer()) {
        request["sync_id"] = record.maxSyncID;
    } else {
        request["sync_id"] = record.syncID;
        request["max_id"] = record.maxSyncID;
    }
    request["path"] = GetRemotePath(GetPath());
}

void Worker::BuildDownloadRequest(const ClientFileEventInfo& record, PObject& request) {
    AppendTransferBase(record, request);
    request["target_sync_id"] = context.current_event.m_sync_id;
    // file and mtime are requested (ignore false), while mac_attribute and exec_bit are skipped
    // (ignore true). Every part starts at offset 0; PrepareDownloadExchange raises the file offset
    // later when a partial body is kept.
    for (const char* key : {"file", "mtime", "mac_attribute", "exec_bit"}) {
        const bool ignore = ustring(key) == "mac_attribute" || ustring(key) == "exec_bit";
        request[key]["ignore"] = ignore;
        request[key]["offset"] = uint64_t{0};
    }
    request["force_current_version"] = false;
    request["_action"] = "resume_download";
    AppendAgent(request);
}

int Worker::FetchResumeToken(Channel& channel, PObject& request, PObject& response) {
    const PObject& req = request;
    PObject token_req;
    token_req["_action"] = "resume_get_token";
    token_req["session"] = req["session"];
    token_req["view_id"] = req["view_id"];
    AppendAgent(token_req);
    PObject reply;
    int rc = RunProtocol(channel, SCMD_RESUME_TRANSFER, token_req, reply);
    if (rc != 0)
        return rc;
    // An error reply is no transport failure: it is copied into response and signalled with 1.
    // ProtoResumeDownloadObject turns that into 0, so TransferAndApply reads the error from the
    // response.
    if (reply.hasMember("error")) {
        response = reply;
        return 1;
    }
    const PObject& token = static_cast<const PObject&>(reply)["resume_token"];
    if (!token.isString() || token.asString().empty()) {
        WORKER_LOG(L_ERR, "Worker (%d): resume_get_token answered without a token: %s\n", GetId(),
                   reply.toString().c_str_utf8());
        return WIRE_PROTOCOL;
    }
    // The token also goes into the cached request, so a retry built from the cache already carries
    // it and skips this exchange.
    request["_resume_token"] = token;
    if (!cached_request.isEmpty())
        cached_request["_resume_token"] = token;
    return 0;
}

int Worker::ProtoResumeDownloadObject(Channel& channel, PObject& request, PObject& response) {
    // A request that carries a token, fresh or from the cache, goes straight to the transfer.
    if (!static_cast<const PObject&>(request).hasMember("_resume_token")) {
        int rc = FetchResumeToken(channel, request, response);
        if (rc != 0)
            return rc > 0 ? 0 : rc;
    }
    return RunProtocol(channel, SCMD_RESUME_TRANSFER, request, response);
}

// The request of this attempt, and the response prepared to continue a partial body.
void Worker::PrepareDownloadExchange(const ClientFileEventInfo& record, PObject& request,
                                     PObject& response) {
    // On the first attempt of an event the request is built and cached, and the response stays
    // empty.
    if (cached_request.isEmpty()) {
        BuildDownloadRequest(record, request);
        cached_request = request;
        return;
    }
    request = cached_request;
    WORKER_LOG(L_DEBUG, "Worker (%d): cached_request %s\n", GetId(),
               cached_request.toString().c_str_utf8());
    WORKER_LOG(L_DEBUG, "Worker (%d): cached_response %s\n", GetId(),
               cached_response.toString().c_str_utf8());
    const PObject& partial = static_cast<const PObject&>(cached_response)["file"]["data"];
    if (!partial.isBinary() || partial.asBinary().empty())
        return;
    PObject::binary_type data = partial.asBinary();
    // Example: a kept body of 4096 bytes sets both the request's file offset and the data's offset
    // to 4096. The server then sends from byte 4096, and the exchange appends to the same partial
    // file.
    data.offset = data.length;
    request["file"]["offset"] = data.length;
    response["file"]["data"] = data;
    WORKER_LOG(L_DEBUG, "Worker (%d): continue download file to %s, offset %llu\n", GetId(),
               data.path.c_str_utf8(), static_cast<unsigned long long>(data.length));
}

int Worker::DownloadFailed(int rc, PObject& response) {
    WORKER_LOG(L_ERR, "Worker (%d): failed to download '%s'. %s.\n", GetId(),
               GetPath().c_str_utf8(), GetErrorString(rc));
    WORKER_LOG(L_DEBUG, "Worker (%d): partial response %s\n", GetId(),
               response.toString().c_str_utf8());
    const PObject& data = static_cast<const PObject&>(response)["file"]["data"];
    // The cache may have been cleared by the failure (an abort, a stream error); then the
    // partial body is useless and goes with the response.
    if (cached_request.isEmpty() || !data.isBinary() || data.asBinary().empty()) {
        ClearPObject(response);
        return rc;
    }
    // Reached only while the cache is present and the response holds a non-empty binary part,
    // which replaces any earlier partial body in cached_response.
    WORKER_LOG(L_DEBUG,
               "Worker (%d): partial file in response is stored (at '%s' with size %llu).\n",
               GetId(), data.asBinary().path.c_str_utf8(),
               static_cast<unsigned long long>(data.asBinary().length));
    cached_response["file"]["data"] = data;
    return rc;
}

Outcome Worker::DownloadErrorReply(const PObject& response) {
    const uint32_t code = response["error"]["code"].asUInt32();
    // The cache is dropped for every error reply, so the next attempt starts with a new request
    // and a new token.
    ClearCache();
    if (code == SPROTO_ERR_DOWNLOAD_NOFILE) {
        WORKER_LOG(L_INFO, "DownloadRemote: Object %s is removed, fake event, abort anyway\n",
                   GetPath().c_str_utf8());
        // The local copy is treated as removed on the server: unchanged, it is recycled.
        context.current_event.m_max_id = GetDatabaseInfo().maxSyncID;
        return RemoveLocal();
    }
    // Resume-class codes are handed back with kHandBackCode instead of being mapped to a daemon
    // code.
    if (IsResumeClass(code))
        return Outcome::Of(kHandBackCode);
    int rc = ProtoResp2ErrorCode(code, ROLE_WORKER);
    WORKER_LOG(L_ERR, "DownloadRemote: Bad response: %s\n", response.toString().c_str_utf8());
    return Outcome::Of(rc);
}

Outcome Worker::DownloadRemote() {
    // Refused paths and filter failures end the event before any lock test, database read or
    // transfer.
    if (ServerPathRefused())
        return Outcome{};
    const ustring path = GetPath();
    const ustring full = GetFullPath();
    Event& e = context.current_event;
    const GateVerdict gate = TestDownloadRemoteFilter();
    if (!gate.passed()) {
        WORKER_LOG(L_WARNING, "DownloadRemote: File '%s' cannot pass filter testing '%d'.\n",
                   path.c_str_utf8(), gate.code());
        return Outcome::Of(gate.code());
    }
    if (FullPathLocked(FS_ACCESS_READ | FS_ACCESS_WRITE | FS_ACCESS_DELETE))
        return Outcome::Of(WIRE_LOCKED);
    SetCurrentProcessEventInfo(e.m_sess_id, path, W_TYPE_DOWNLOAD);
    ClientFileEventInfo record = GetDatabaseInfo();
    // A forced event carries FORCE_SYNC_ID in place of a version. Without a record there is no
    // version to force, so the event ends as handled.
    const bool force = e.m_sync_id == Event::FORCE_SYNC_ID;
    if (force && record.syncID == 0) {
        WORKER_LOG(L_INFO,
                   "Force download '%s' but cannot find any record in event DB, skipping....\n",
                   path.c_str_utf8());
        return Outcome{};
    }
    FILE_INFO local;
    if (GetFilesystemInfo(local) != 0) {
        WORKER_LOG(L_ERR, "DownloadRemote: Failed to get local file info (%s)\n",
                   full.c_str_utf8());
        return Outcome::Of(WIRE_SYSTEM);
    }
    if (force && !RetargetForcedDownload(local, record))
        return Outcome{};
    // Only logged: a missing signature does not stop the download.
    if (record.syncID != 0 && record.IsFile() && !record.signaturePath.empty() &&
        !IsFileExist(record.signaturePath, false)) {
        WORKER_LOG(L_NOTICE, "DownloadRemote: missing signature while downloading '%s'.\n",
                   path.c_str_utf8());
    }
    // With nothing on disk the old record no longer applies. It is cleared in the local copy and
    // in the context, and for file events its database row is removed, so the echo check below
    // cannot skip a download the disk needs.
    if (!local.isExist) {
        record.Clear();
        if (!e.IsDir() && RemoveDatabaseInfo() != 0)
            return Outcome::Of(WIRE_SYSTEM);
        context.database_record.Clear();
    }
    // Server echo: the record already holds this version or a later one. Example: a record at 120
    // and an event at 118 skip the download; a record at 0, as after the clearing above, never
    // skips.
    if (!force && record.syncID != 0 && record.syncID >= e.m_sync_id) {
        WORKER_LOG(L_INFO, "DownloadRemote: File '%s' is already up-to-date (server echo).\n",
                   path.c_str_utf8());
        return Outcome{};
    }
    return BringDownContent(record);
}

bool Worker::RetargetForcedDownload(const FILE_INFO& local, ClientFileEventInfo& record) {
    Event& e = context.current_event;
    // An existing local item that was not edited since its record needs no forced download.
    // Otherwise the event is pointed at the recorded version.
    if (local.isExist && !LocallyModified(local, record, ustring())) {
        WORKER_LOG(L_INFO, "Force download event but NOT LocallyModified.\n");
        return false;
    }
    // The target becomes the record's version: maxSyncID for the old server build, syncID
    // otherwise. The record is then cleared in both places, so the request is built as for an item
    // without a record.
    e.m_sync_id = IsOldServer() ? record.maxSyncID : record.syncID;
    e.m_max_id = record.maxSyncID;
    WORKER_LOG(L_INFO, "(%d) Convert MAX_SYNC_ID  to target_sync_id [%llu]\n", GetId(),
               static_cast<unsigned long long>(e.m_sync_id));
    record.Clear();
    context.database_record.Clear();
    return true;
}

Outcome Worker::BringDownContent(const ClientFileEventInfo& record) {
    const ustring path = GetPath();
    // Cheapest first. A local item proven identical costs one read, and a file rebuilt from local
    // content costs a copy; only after both is the server asked.
    if (MergeEvent()) {
        WORKER_LOG(L_INFO, "DownloadRemote: '%s' is merged successfully\n", path.c_str_utf8());
        return Outcome{0, NotifyEventType::NOTIFY_SERVER_MODIFY};
    }
    if (!context.current_event.IsDir()) {
        int rc = PrepareFileFromLocal();
        if (rc == 0) {
            WORKER_LOG(L_INFO, "DownloadRemote: PreparFileFromLocal successfully.\n");
            return Outcome{0, NotifyEventType::NOTIFY_SERVER_MODIFY};
        }
        // Any result other than 0 or kNotPlaced ends the event with that code, with no fallback to
        // the server.
        if (rc != kNotPlaced)
            return Outcome::Of(rc);  // the local item could not be set aside; nothing was replaced
        WORKER_LOG(L_INFO,
                   "DownloadRemote: Cannot PreparFileFromLocal, download from server directly.\n");
    }
    return TransferAndApply(record);
}

// Runs the resumable exchange on a pooled connection and puts the result in place. Every path
// except a negative transport code clears the cache, so only a failed transfer leaves state behind
// for a retry.
Outcome Worker::TransferAndApply(const ClientFileEventInfo& record) {
    PObject request, response;
    PrepareDownloadExchange(record, request, response);
    int rc = WithConnection(
        [&](Channel& channel) { return ProtoResumeDownloadObject(channel, request, response); });
    // Negative codes are transport or system failures; DownloadFailed may keep the partial body
    // for the next attempt, and the cache is not cleared here.
    if (rc < 0)
        return Outcome::Of(DownloadFailed(rc, response));
    if (response.hasMember("error"))
        return DownloadErrorReply(response);
    // Adjusted before the sync id test and before anything is written, so the file and its record
    // get the same even time.
    if (context.root_entry.isMSDOS)
        AdjustMtimeForMSDOS(response);
    const PObject& resp = response;
    // An answer naming the same version the request sent means nothing newer exists; the cache is
    // cleared and the event ends as a server modify.
    if (resp["sync_id"].asUInt64() == request["sync_id"].asUInt64()) {
        WORKER_LOG(L_INFO, "DownloadRemote: %s is already up to date\n", GetPath().c_str_utf8());
        ClearCache();
        return Outcome{0, NotifyEventType::NOTIFY_SERVER_MODIFY};
    }
    TempFile sign_file(GetSignDirectory());
    if (resp["is_dir"].asBool()) {
        rc = ProcessDownloadDirectory(response);
    } else {
        rc = ProcessDownloadFile(response, sign_file);
        // A path too long to rename into place ends the event as handled, with no notice. The
        // response and the cache are cleared, so no partial body is kept for it.
        if (rc == FS_ERR_PATH_TOO_LONG) {
            WORKER_LOG(L_CRIT, "ProcessDownloadFile : encounter MAX_PATH_ERR when renaming '%s'.\n",
                       GetFullPath().c_str_utf8());
            ClearPObject(response);
            ClearCache();
            return Outcome{};
        }
    }
    NotifyEventType notice = NotifyEventType::NOTIFY_NONE;
    // The record is written only once the content is in place; a failed write is reported as
    // WIRE_SYSTEM, and no notice is sent.
    if (rc == 0) {
        rc = CommitDatabaseDownload(response, record, sign_file.getPath());
        if (rc != 0) {
            WORKER_LOG(L_ERR,
                       "DownloadRemote: Failed to commit changes to '%s' into local database. "
                       "Error Code = %d\n",
                       GetPath().c_str_utf8(), rc);
            rc = WIRE_SYSTEM;
        } else {
            notice = NotifyEventType::NOTIFY_SERVER_MODIFY;
        }
    }
    // A partial body of a failed attempt was already taken over by the cache where useful.
    ClearPObject(response);
    ClearCache();
    return Outcome{rc, notice};
}

int Worker::ProcessDownloadDirectory(const PObject& response) {
    // A file in the way gives way first (recycled, or under a conflict name when edited), so
    // that the directory can be made and the event does not fail on every retry.
    int rc = HandleDownloadConflict(response);
    // A conflict that cannot be resolved ends the directory download with its code, before
    // anything is created.
    if (rc != 0)
        return rc;
    if (FSMKDir(GetFullPath(), true) != 0) {
        WORKER_LOG(L_ERR, "ProcessDownloadDirectory: Cannot create directory %s\n",
                   GetFullPath().c_str_utf8());
        return WIRE_SYSTEM;
    }
    rc = UpdateAttribute(GetFullPath(), response);
    if (rc != 0) {
        WORKER_LOG(L_ERR, "ProcessDownloadDirectory: Cannot apply attribute for %s\n",
                   GetFullPath().c_str_utf8());
    }
    return rc;
}

// The time source is chosen in this order: an "mtime" part marked refer leaves the time as it is,
// then "mtime"."mtime", then "common_attribute"."mtime"; with none the time is left untouched.
// Every case returns 0, a failed FSUTime included, so attributes never fail the download.
int Worker::UpdateAttribute(const ustring& path, const PObject& response) {
    uint32_t mtime = 0;
    if (response.hasMember("mtime")) {
        if (response["mtime"]["refer"].asBool()) {
            WORKER_LOG(L_INFO, "last motify time is not changed\n");
            return 0;
        }
        mtime = response["mtime"]["mtime"].asUInt32();
    } else if (response["common_attribute"].hasMember("mtime")) {
        mtime = response["common_attribute"]["mtime"].asUInt32();
    } else {
        WORKER_LOG(L_INFO, "last motify time is not provided, might be out of sync\n");
        return 0;
    }
    if (FSUTime(path, mtime, mtime) != 0) {
        WORKER_LOG(L_WARNING, "failed to set the modification time of '%s'\n", path.c_str_utf8());
    }
    return 0;
}

void Worker::AdjustMtimeForMSDOS(PObject& response) {
    const PObject& r = response;
    // Only the field the readers prefer is adjusted: "mtime" when present, else
    // "common_attribute". This matches the order used by UpdateAttribute and
    // CommitDatabaseDownload.
    if (r.hasMember("mtime"))
        response["mtime"]["mtime"] = r["mtime"]["mtime"].asUInt32() & ~1u;
    else if (r.hasMember("common_attribute"))
        response["common_attribute"]["mtime"] = r["common_attribute"]["mtime"].asUInt32() & ~1u;
}

int Worker::CommitDatabaseDownload(const PObject& response, const ClientFileEventInfo& record,
                                   const ustring& sign_path) {
    if (!response["sync_id"].isInteger() || response["sync_id"].asUInt64() == 0) {
        // Without a sync id the record would claim a version the server never named.
        WORKER_LOG(L_ERR, "CommitDatabase: reply for '%s' has no sync_id\n",
                   GetPath().c_str_utf8());
        return kRecordNotWritten;
    }
    ClientFileEventInfo info;
    info.syncID = response["sync_id"].asUInt64();
    // The old server build, and replies without an integer max_id, get a maxSyncID equal to
    // syncID.
    info.maxSyncID = IsOldServer() || !response["max_id"].isInteger()
                         ? info.syncID
                         : response["max_id"].asUInt64();
    const bool is_dir = response["is_dir"].asBool();
    // fileType is 1 for a directory and 0 for a file, and isExist is set because the item was just
    // put in place.
    info.fileType = is_dir ? 1 : 0;
    info.isExist = 1;
    info.path = GetPath();
    const PObject& file = response["file"];
    if (!is_dir) {
        // A "file" part marked refer means the content is unchanged, so size and hash come from
        // the previous record. The refer flags of mtime, mac_attribute and exec_bit below work the
        // same way.
        const bool fresh = response.hasMember("file") && !file["refer"].asBool();
        info.fileSize = fresh ? file["size"].asUInt64() : record.fileSize;
        info.fileCheckSum = fresh ? file["hash"].asString() : record.fileCheckSum;
    }
    // The refer flag is tested before the presence of "mtime", so a reply that only refers keeps
    // the recorded time. Otherwise the order of UpdateAttribute applies, falling back to the
    // record.
    if (response["mtime"]["refer"].asBool())
        info.fileModTime = record.fileModTime;
    else if (response.hasMember("mtime"))
        info.fileModTime = response["mtime"]["mtime"].asUInt32();
    else if (response["common_attribute"].hasMember("mtime"))
        info.fileModTime = response["common_attribute"]["mtime"].asUInt32();
    else
        info.fileModTime = record.fileModTime;
    const PObject& mac = response["mac_attribute"];
    const PObject& exec = response["exec_bit"];
    info.macHash = mac.isMap() && !mac["refer"].asBool() ? mac["hash"].asString() : record.macHash;
    info.execBit =
        exec.isMap() && !exec["refer"].asBool() ? exec["exec_bit"].asUInt32() : record.execBit;
    // Directories store no signature path, and a file keeps its previous one when sign_path is
    // empty.
    info.signaturePath = is_dir ? ustring() : sign_path.empty() ? record.signaturePath : sign_path;
    return CommitRecord(info);
}
