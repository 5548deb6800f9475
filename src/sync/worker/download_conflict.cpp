// The download side of conflicts: whether the local item may give way to the server's version
// (TestDownloadConflict), and what happens to it right before the new content takes its name
// (HandleDownloadConflict). Nothing local is ever deleted here: an edited item moves to a
// conflict name, an unchanged one that must give way to another type goes to the recycle bin.
#include "base/logger.h"
#include "delta/file_reader.h"
#include "sync/conflict_name.h"
#include "sync/worker/worker.h"
#include "sync/worker/worker_log.h"

bool Worker::CalculateMD4(const ustring& path, ustring& hash) {
    SimpleFileReader reader;
    reader.setFile(path);
    reader.setAbortFlag(AbortFlag());
    reader.setHashString(&hash);
    if (reader.readFile() != 0) {
        WORKER_LOG(L_ERR, "Worker (%d): CaculateMD4: Failed to calculate checksum for '%s'\n",
                   GetId(), path.c_str_utf8());
        return false;
    }
    return true;
}

LocalVersusServer Worker::TestDownloadConflict(const FILE_INFO& local,
                                               const ClientFileEventInfo& record,
                                               const PObject& response) {
    const bool local_dir = local.type == FT_DIR;
    const ustring full = GetFullPath();
    ustring hash;
    bool compare_remote = false;  // the local hash is known: compare it with the server's
    if (record.syncID == 0) {
        if (!local.isExist) {
            WORKER_LOG(L_INFO, "CheckBasisFile: Basis is not changed (vanish).\n");
            return LocalVersusServer::kUnchanged;
        }
        WORKER_LOG(L_INFO, "CheckBasisFile: Basis does not appear in database.\n");
    } else if (!local.isExist) {
        WORKER_LOG(L_INFO, "CheckBasisFile: Basis file vanished.\n");
    } else if (local_dir) {
        if (record.IsDir()) {
            WORKER_LOG(L_INFO, "CheckBasisFile: Basis file is unchanged (dir)\n");
            return LocalVersusServer::kUnchanged;
        }
        WORKER_LOG(
            L_INFO,
            "CheckBasisFile: Basis file appears as FILE in database, but now it is a directory\n");
    } else if (record.IsDir()) {
        WORKER_LOG(L_INFO,
                   "CheckBasisFile: Basis appears as DIR in database, but now it is a file\n");
    } else if (local.size != record.fileSize) {
        WORKER_LOG(L_INFO, "CheckBasisFile: Basis file is modified (size not match) \n");
    } else if (local.type != FT_FILE) {
        // A link or a special file in place of a recorded file is something the user put
        // there: it is never replaced by a rename without being set aside first.
        return LocalVersusServer::kConflict;
    } else {
        if (!CalculateMD4(full, hash)) {
            WORKER_LOG(L_ERR, "CheckBasisFile: Failed to calculate checksum for basis file\n");
            return LocalVersusServer::kHashFailed;
        }
        if (hash == record.fileCheckSum)
            return LocalVersusServer::kUnchanged;
        WORKER_LOG(L_INFO, "CheckBasisFile: Basis file is locally modified\n");
        compare_remote = true;
    }
    return CompareWithServerVersion(local, record, response, compare_remote, hash);
}

LocalVersusServer Worker::CompareWithServerVersion(const FILE_INFO& local,
                                                   const ClientFileEventInfo& record,
                                                   const PObject& response, bool hashed,
                                                   ustring hash) {
    const bool resp_dir = response["is_dir"].asBool();
    const bool local_dir = local.type == FT_DIR;
    const ustring full = GetFullPath();
    if (!hashed) {
        if (!local.isExist)
            return LocalVersusServer::kMissing;
        if (local_dir)
            return resp_dir ? LocalVersusServer::kSame : LocalVersusServer::kConflict;
        if (resp_dir || local.type != FT_FILE || response["file"]["size"].asUInt64() != local.size)
            return LocalVersusServer::kConflict;
        if (!CalculateMD4(full, hash))
            return LocalVersusServer::kHashFailed;
        if (record.syncID != 0 && hash != record.fileCheckSum) {
            WORKER_LOG(L_INFO, "CheckBasisFile: Basis file is locally modified\n");
        }
    }
    if (!resp_dir && local.type == FT_FILE && hash == response["file"]["hash"].asString()) {
        WORKER_LOG(L_INFO,
                   "CheckBasisFile: Basis file is the same as the remote file, we are done.\n");
        return LocalVersusServer::kSame;
    }
    return LocalVersusServer::kConflict;
}

int Worker::HandleDownloadConflict(const PObject& response) {
    FILE_INFO local;
    if (GetFilesystemInfo(local) != 0)
        return WIRE_SYSTEM;
    if (!local.isExist)
        return 0;
    const LocalVersusServer versus = TestDownloadConflict(local, GetDatabaseInfo(), response);
    if (versus == LocalVersusServer::kHashFailed)
        return WIRE_SYSTEM;
    if (versus == LocalVersusServer::kConflict) {
        WORKER_LOG(L_DEBUG,
                   "Worker (%d): HandleDownloadConflict: conflict occurs, resolve conflict first\n",
                   GetId());
        return MoveAsideUnderConflictName();
    }
    if (versus == LocalVersusServer::kSame || versus == LocalVersusServer::kMissing) {
        WORKER_LOG(L_DEBUG, "Worker (%d): HandleDownloadConflict: no conflict, keep going\n",
                   GetId());
        return 0;
    }
    const bool resp_dir = response["is_dir"].asBool();
    const bool local_dir = local.type == FT_DIR;
    if (resp_dir == local_dir)
        return 0;
    WORKER_LOG(L_DEBUG, "Worker (%d): HandleDownloadConflict: no conflict with type jump\n",
               GetId());
    // The item gives way to the other type. It goes to the recycle bin (where its content can
    // still be found) only when everything in it is what the records say; otherwise it keeps
    // its content under a conflict name.
    if (local_dir) {
        const RecycleCheck safe = SubtreeRecycleSafe(GetPath(), GetFullPath());
        if (safe == RecycleCheck::kFailed)
            return WIRE_SYSTEM;
        if (safe == RecycleCheck::kKeep)
            return MoveAsideUnderConflictName();
    }
    if (ProcessRenameRemoveLocal(local) != 0) {
        if (local_dir) {
            WORKER_LOG(L_ERR, "RemoveDirectory: Failed to remove '%s'\n",
                       GetFullPath().c_str_utf8());
        } else {
            WORKER_LOG(L_ERR, "DownloadRemote: type jump, but can not remove basis.\n");
        }
        return WIRE_SYSTEM;
    }
    return 0;
}
