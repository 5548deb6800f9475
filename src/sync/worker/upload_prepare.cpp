// The local half of an upload: deciding what changed against the record, reading the file once
// for its hash, signature and delta, and committing the server's answer to the event database.
#include "base/logger.h"
#include "delta/file_reader.h"
#include "delta/rs_constant.h"
#include "events/event_generator.h"
#include "store/change_check.h"
#include "store/filter_db.h"
#include "sync/worker/worker.h"
#include "sync/worker/worker_log.h"
#include "wire/protocol.h"
#include "wire/result_codes.h"

bool Worker::LocallyModified(const FILE_INFO& local, const ClientFileEventInfo& record,
                             const ustring& hash) {
    const ustring full = GetFullPath();
    const char* path = full.c_str_utf8();
    if (local.type == FT_DIR) {
        if (record.IsDir())
            return false;
        WORKER_LOG(
            L_INFO,
            "ModificationCheck: '%s' appears as FILE in database, but now it is a directory\n",
            path);
        return true;
    }
    if (record.IsDir()) {
        WORKER_LOG(L_INFO,
                   "ModificationCheck: '%s' appears as DIR in database, but now it is a file\n",
                   path);
        return true;
    }
    if (local.type != FT_FILE)
        return false;
    if (local.size != record.fileSize || IsMtimeChange(local.mtime, record.fileModTime)) {
        WORKER_LOG(L_INFO, "ModificationCheck: '%s' is modified (size and mtime not match)\n",
                   path);
        return true;
    }
    // Size and whole-second time prove nothing by themselves: the exact identity does, or else
    // the content decides.
    ustring now_hash = hash;
    if (now_hash.empty()) {
        const bool msdos = context.root_entry.isMSDOS;
        if (CheckLocalChange(local.identity, local.mtime, record, msdos) ==
            ChangeVerdict::kUnchanged)
            return false;
        if (!CalculateMD4(local.path.empty() ? full : local.path, now_hash))
            return true;  // unread: taken for an edit, which keeps the file
        if (now_hash == record.fileCheckSum) {
            (void)KeepVerifiedIdentity(GetEventDatabase(), record, local.identity, msdos);
            return false;
        }
    } else if (now_hash == record.fileCheckSum) {
        return false;
    }
    WORKER_LOG(L_INFO, "ModificationCheck: '%s' is modified (hash does not match)\n", path);
    return true;
}

void Worker::PrepareMtime(const FILE_INFO& local, const ClientFileEventInfo& record,
                          PObject& request) {
    request["mtime"]["refer"] =
        record.syncID != 0 && !IsMtimeChange(record.fileModTime, local.mtime);
    request["mtime"]["mtime"] = local.mtime;
}

int Worker::PrepareFileBlock(PObject& request, TempFile& sign_file) {
    const ustring full = GetFullPath();
    FILE_INFO first;
    if (FSStat(full, first, true) != 0) {
        WORKER_LOG(L_ERR, "PrepareFileBlock: Failed to get file status for '%s', redo\n",
                   full.c_str_utf8());
        return WIRE_SYSTEM;
    }
    const ClientFileEventInfo record = GetDatabaseInfo();
    PObject& file = request["file"];
    // The record of this upload keeps the identity of the status read before the content's.
    upload_identity = first.identity;
    if (ProvenUnchanged(first, record, file))
        return 0;
    sign_file.setPrefix(GetSignDirectory());
    if (sign_file.create() != 0) {
        WORKER_LOG(L_ERR, "PrepareFileBlock: Failed to create signature \n");
        return WIRE_SYSTEM;
    }
    // A delta is made in this pass and sent from a file of its own. A whole file is sent from
    // where it lies: a copy would write the whole file once more only to read it back. Should
    // the file change between this pass and the end of the transfer, the bytes sent no longer
    // match the hash stated here and the server refuses them; nothing half old, half new is
    // ever put in place.
    const bool delta = record.syncID != 0 && record.fileType == SFT_FILE && record.fileSize != 0 &&
                       !record.signaturePath.empty() && IsFileExist(record.signaturePath, true);
    TempFile body(GetWorkingDirectory());
    ustring hash;
    const int rc = ReadFileOnce(record, delta, sign_file, body, hash);
    if (rc != 0)
        return rc;
    file["size"] = first.size;
    file["hash"] = hash;
    if (hash == record.fileCheckSum) {
        WORKER_LOG(L_INFO, "PrepareFileBlock: File content of '%s' is not changed, do refer\n",
                   full.c_str_utf8());
        (void)KeepVerifiedIdentity(GetEventDatabase(), record, first.identity,
                                   context.root_entry.isMSDOS);
        file["refer"] = true;
        return 0;
    }
    return AttachFileBody(first, delta, body, file);
}

bool Worker::ProvenUnchanged(const FILE_INFO& first, const ClientFileEventInfo& record,
                             PObject& file) {
    const ustring full = GetFullPath();
    const bool msdos = context.root_entry.isMSDOS;
    const ChangeVerdict verdict = record.syncID != 0 && record.IsFile() && first.type == FT_FILE
                                      ? CheckLocalChange(first.identity, first.mtime, record, msdos)
                                      : ChangeVerdict::kChanged;
    if (verdict == ChangeVerdict::kUnchanged) {
        WORKER_LOG(L_INFO, "PrepareFileBlock: File '%s' is not modified (weak check)\n",
                   full.c_str_utf8());
        file["size"] = first.size;
        file["hash"] = record.fileCheckSum;
        file["refer"] = true;
        return true;
    }
    if (verdict == ChangeVerdict::kUnsure) {
        // Everything matches, yet proves nothing (written in the second its identity was
        // taken, or no identity kept): most likely the record's content, which a plain read
        // confirms without making a signature or a delta.
        ustring hash;
        if (CalculateMD4(full, hash) && hash == record.fileCheckSum) {
            WORKER_LOG(L_INFO, "PrepareFileBlock: File '%s' is not modified (read, %s)\n",
                       full.c_str_utf8(), VerdictName(verdict));
            (void)KeepVerifiedIdentity(GetEventDatabase(), record, first.identity, msdos);
            file["size"] = first.size;
            file["hash"] = hash;
            file["refer"] = true;
            return true;
        }
    }
    return false;
}

int Worker::ReadFileOnce(const ClientFileEventInfo& record, bool delta, TempFile& sign_file,
                         TempFile& body, ustring& hash) {
    const ustring full = GetFullPath();
    SimpleFileReader reader;
    reader.setFile(full);
    reader.setAbortFlag(AbortFlag());
    reader.setHashString(&hash);
    reader.setSignature(sign_file.getPath(), RSConstant::DEFAULT_BLOCK_SIZE,
                        RSConstant::DEFAULT_HASH_SIZE);
    if (delta) {
        if (body.create() != 0) {
            WORKER_LOG(L_ERR,
                       "PrepareFileBlock: Failed to create temporary delta file, try it again\n");
            return WIRE_SYSTEM;
        }
        WORKER_LOG(L_DEBUG, "PrepareFileBlock: prepare delta file at '%s'\n",
                   body.getPath().c_str_utf8());
        reader.setDelta(body.getPath(), record.signaturePath);
    } else {
        WORKER_LOG(L_DEBUG, "PrepareFileBlock: Cannot retrieve base event info for file '%s'\n",
                   full.c_str_utf8());
    }
    const int rc = reader.readFile();
    if (rc != 0) {
        WORKER_LOG(L_ERR, "PrepareFileBlock: Failed to read file for '%s', try it again\n",
                   full.c_str_utf8());
        return rc == FileReader::ERROR_ABORT ? WIRE_INTERRUPTED : WIRE_SYSTEM;
    }
    return 0;
}

int Worker::AttachFileBody(const FILE_INFO& first, bool delta, TempFile& body, PObject& file) {
    const ustring full = GetFullPath();
    FILE_INFO second;
    if (FSStat(full, second, true) != 0) {
        WORKER_LOG(L_ERR, "PrepareFileBlock: Failed to get file status for '%s', undo\n",
                   full.c_str_utf8());
        return WIRE_SYSTEM;
    }
    if (second != first) {
        WORKER_LOG(L_INFO,
                   "PrepareFileBlock: File '%s' is modified while preparing upload (file system), "
                   "try it again\n",
                   full.c_str_utf8());
        return kHandBackCode;
    }
    uint64_t body_size = first.size;
    if (delta) {
        FILE_INFO body_info;
        if (FSStat(body.getPath(), body_info, false) != 0 || !body_info.isExist) {
            WORKER_LOG(L_ERR, "PrepareFileBlock: FSStat(%s) returns %d\n",
                       body.getPath().c_str_utf8(), -1);
            return WIRE_SYSTEM;
        }
        body_size = body_info.size;
    }
    file["refer"] = false;
    file["is_delta"] = delta;
    PObject::binary_type data;
    data.path = delta ? body.getPath() : full;
    data.offset = 0;
    data.length = body_size;
    file["data"] = data;
    // From here the request owns a delta file; ClearPObject or ClearCache removes it (and
    // only it: they remove nothing outside the working directory).
    if (delta)
        body.convert_permanent();
    return 0;
}

int Worker::BuildUploadRequest(const FILE_INFO& local, PObject& request, TempFile& sign_file) {
    upload_identity = LocalIdentity();
    const ClientFileEventInfo record = GetDatabaseInfo();
    AppendTransferBase(record, request);
    request["is_dir"] = local.type == FT_DIR;
    request["common_attribute"]["mtime"] = local.mtime;
    if (local.type != FT_DIR) {
        int rc = PrepareFileBlock(request, sign_file);
        if (rc != 0) {
            WORKER_LOG(L_ERR, "UploadLocal: failed to prepare file block for '%s'. %s\n",
                       GetFullPath().c_str_utf8(), GetErrorString(rc));
            return rc;
        }
    }
    PrepareMtime(local, record, request);
    request["mac_attribute"]["refer"] = true;
    request["exec_bit"]["refer"] = true;
    return 0;
}

bool Worker::IsUploadLocalFakeRequest(const PObject& request) {
    const PObject& req = request;
    bool fake = true;
    if (!req["is_dir"].asBool() && req.hasMember("file") && !req["file"]["refer"].asBool())
        fake = false;
    if (req.hasMember("mac_attribute") && !req["mac_attribute"]["refer"].asBool())
        fake = false;
    if (req.hasMember("exec_bit") && !req["exec_bit"]["refer"].asBool())
        fake = false;
    if (fake)
        WORKER_LOG(L_INFO, "upload fake request\n");
    return fake;
}

int Worker::CommitDatabaseUpload(const PObject& request, const PObject& response,
                                 const ClientFileEventInfo& record, const ustring& sign_path) {
    ClientFileEventInfo info;
    int rc = MakeUploadRecord(request, response, record, sign_path, info);
    return rc != 0 ? rc : CommitRecord(info);
}

int Worker::MakeUploadRecord(const PObject& request, const PObject& response,
                             const ClientFileEventInfo& record, const ustring& sign_path,
                             ClientFileEventInfo& info) {
    const PObject& req = request;
    const PObject& resp = response;
    if (!resp["sync_id"].isInteger() || resp["sync_id"].asUInt64() == 0) {
        // Without the new sync id the record would claim a version the server never named.
        WORKER_LOG(L_ERR, "CommitDatabase: reply for '%s' has no sync_id: %s\n",
                   GetPath().c_str_utf8(), resp.toString().c_str_utf8());
        return WIRE_PROTOCOL;
    }
    info.Clear();
    info.syncID = resp["sync_id"].asUInt64();
    info.maxSyncID =
        IsOldServer() || !resp["max_id"].isInteger() ? info.syncID : resp["max_id"].asUInt64();
    bool is_dir = resp.hasMember("is_dir") ? resp["is_dir"].asBool() : req["is_dir"].asBool();
    info.fileType = is_dir ? SFT_DIR : SFT_FILE;
    info.isExist = 1;
    info.path = GetPath();
    if (!is_dir) {
        bool keep = !req.hasMember("file") ||
                    (resp["file"]["refer"].asBool() && resp["file"]["file_id"].asUInt64() == 0);
        info.fileSize = keep ? record.fileSize : req["file"]["size"].asUInt64();
        info.fileCheckSum = keep ? record.fileCheckSum : req["file"]["hash"].asString();
        // The identity read before the content proves that content only when it is the one
        // the record names.
        if (req.hasMember("file") && info.fileCheckSum == req["file"]["hash"].asString() &&
            info.fileSize == req["file"]["size"].asUInt64())
            info.localIdentity = upload_identity;
    }
    bool mtime_refer = !req.hasMember("mtime") || req["mtime"]["refer"].asBool();
    info.fileModTime = mtime_refer ? record.fileModTime : req["mtime"]["mtime"].asUInt32();
    info.macHash = record.macHash;
    info.execBit = record.execBit;
    info.signaturePath = sign_path.empty() ? record.signaturePath : sign_path;
    if (is_dir)
        info.signaturePath.clear();
    return 0;
}

bool Worker::CheckLocalModification(const PObject& request) {
    FILE_INFO local;
    if (GetFilesystemInfo(local) != 0) {
        WORKER_LOG(L_ERR, "Failed to get local file info at '%s'.\n", GetFullPath().c_str_utf8());
        return false;
    }
    if (!local.isExist) {
        WORKER_LOG(L_INFO, "File removed during upload progress, add event remove for '%s'\n",
                   GetPath().c_str_utf8());
        PushRemoveEvent(GetPath(), static_cast<const PObject&>(request)["is_dir"].asBool());
    }
    return true;
}
