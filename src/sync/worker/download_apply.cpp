// The local half of a download: turning a received body (whole, or a patch against the local
// file) into a verified staged file, and content already on disk (recycle bin, another synced
// file) into the new version. Content reaches the user's path only through PlaceStagedFile,
// after its hash is verified and the conflict test has run, and the record is committed only
// after that.
#include <cerrno>

#include "base/atomic_file.h"
#include "base/logger.h"
#include "delta/delta_file_reader.h"
#include "delta/file_reader.h"
#include "delta/rs_constant.h"
#include "sync/worker/worker.h"
#include "sync/worker/worker_log.h"

namespace {

ustring ParentOf(const ustring& path) {
    size_t slash = path.rfind('/');
    return slash == ustring::npos ? ustring() : path.substr(0, slash);
}

}  // namespace

bool Worker::InWorkingDirectory(const ustring& path) {
    const ustring prefix = GetWorkingDirectory() + "/";
    return path.size() > prefix.size() && path.compare(prefix, prefix.size()) == 0 &&
           path.find("/..") == ustring::npos;
}

int Worker::PlaceStagedFile(const ustring& staged, const ustring& target) {
    const posix_io::IoResult rc =
        atomic_file::CommitStagedFile(staged.c_str_utf8(), target.c_str_utf8());
    const int err = errno;
    if (rc == posix_io::IO_OK)
        return 0;
    if (!IsFileExist(staged, false) && IsFileExist(target, false)) {
        // Only the directory's fsync failed: the content is in place.
        WORKER_LOG(L_WARNING,
                   "Worker (%d): '%s' is in place, but its directory could not be synced (%d)\n",
                   GetId(), target.c_str_utf8(), err);
        return 0;
    }
    if (rc == posix_io::IO_NAME_TOO_LONG)
        return FS_ERR_PATH_TOO_LONG;
    if (err != EXDEV)
        return kNotPlaced;
    // The target lies on another file system (a mount inside the folder): stage a copy in its
    // own directory instead, so a retry does not fail (and park a copy) the same way again.
    FILE_INFO info;
    atomic_file::StagedFile copy;
    if (FSStat(staged, info, false) != 0 || copy.Open(target.c_str_utf8(), 0644) != posix_io::IO_OK)
        return kNotPlaced;
    const ustring copy_path(copy.path());
    if (FSCopy(staged, copy_path, false) != 0 || FSUTime(copy_path, info.mtime, info.mtime) != 0 ||
        copy.Commit() != posix_io::IO_OK)
        return kNotPlaced;
    (void)FSRemove(staged, false);  // a leftover of ours; the next attempt makes a new one
    return 0;
}

int Worker::HandleDownloadPatchError(const PObject& response) {
    FILE_INFO local;
    if (GetFilesystemInfo(local) != 0)
        return WIRE_SYSTEM;
    if (!local.isExist) {
        WORKER_LOG(L_ERR,
                   "Worker (%d): HandleDownloadPatchError: Basis unchanged but cannot prepare file "
                   "(basis removed)\n",
                   GetId());
        return kHandBackCode;
    }
    const LocalVersusServer versus = TestDownloadConflict(local, GetDatabaseInfo(), response);
    if (versus == LocalVersusServer::kHashFailed)
        return WIRE_SYSTEM;
    if (versus == LocalVersusServer::kUnchanged) {
        WORKER_LOG(L_ERR,
                   "Worker(%d): HandleDownloadPatchError: Basis unchanged but cannot prepare file "
                   "(incorrect patch file)\n",
                   GetId());
        ++patch_err_count;
        return WIRE_SYSTEM;
    }
    if (versus == LocalVersusServer::kSame || versus == LocalVersusServer::kMissing)
        return 0;
    WORKER_LOG(L_INFO,
               "Worker (%d): HandleDownloadPatchError: Basis changed, try to resolve conflict\n",
               GetId());
    // The edited basis keeps its content under a conflict name; the next attempt has no basis
    // and fetches the whole file.
    return MoveAsideUnderConflictName() == 0 ? kHandBackCode : WIRE_SYSTEM;
}

int Worker::ReadDownloadedBody(const PObject& response, ustring& new_file, TempFile& sign_file,
                               ustring& hash) {
    const PObject& file = response["file"];
    const PObject& data = file["data"];
    if (!data.isBinary() || !InWorkingDirectory(data.asBinary().path)) {
        WORKER_LOG(L_ERR, "PrepareDownloadFile: reply for '%s' carries no body\n",
                   GetPath().c_str_utf8());
        return WIRE_PROTOCOL;
    }
    const ustring body = data.asBinary().path;
    int rc;
    if (file["is_delta"].asBool()) {
        WORKER_LOG(L_DEBUG, "PrepareDownloadFile: download patch file\n");
        if (FSMktemp(GetWorkingDirectory(), new_file) != 0) {
            WORKER_LOG(L_ERR, "PrepareDownloadFile: failed to prepare temporary file\n");
            return WIRE_SYSTEM;
        }
        WORKER_LOG(L_DEBUG, "new file will be generated at %s\n", new_file.c_str_utf8());
        DeltaFileReader reader;
        reader.setFile(body, GetFullPath());
        reader.setNewFile(new_file);
        reader.setHashString(&hash);
        reader.setSignature(sign_file.getPath(), RSConstant::DEFAULT_BLOCK_SIZE,
                            RSConstant::DEFAULT_HASH_SIZE);
        reader.setAbortFlag(AbortFlag());
        rc = reader.readFile();
    } else {
        WORKER_LOG(L_DEBUG, "PrepareDownloadFile: download whole file\n");
        new_file = body;
        SimpleFileReader reader;
        reader.setFile(new_file);
        reader.setHashString(&hash);
        reader.setSignature(sign_file.getPath(), RSConstant::DEFAULT_BLOCK_SIZE,
                            RSConstant::DEFAULT_HASH_SIZE);
        reader.setAbortFlag(AbortFlag());
        rc = reader.readFile();
    }
    return rc == FileReader::ERROR_ABORT ? WIRE_INTERRUPTED : rc == 0 ? 0 : 1;
}

int Worker::PrepareDownloadFile(const PObject& response, ustring& new_file, TempFile& sign_file) {
    const ustring full = GetFullPath();
    const PObject& file = response["file"];
    if (!response.hasMember("file") || file["refer"].asBool()) {
        // The server says the content did not change: that holds only for a local file that
        // the record describes.
        FILE_INFO local;
        if (GetFilesystemInfo(local) != 0 || local.type != FT_FILE || GetDatabaseInfo().syncID == 0)
            return WIRE_SYSTEM;
        new_file = full;
        return 0;
    }
    sign_file.setPrefix(GetSignDirectory());
    if (sign_file.create() != 0) {
        WORKER_LOG(L_ERR, "PrepareDownloadFile: failed to prepare temporary file\n");
        return WIRE_SYSTEM;
    }
    const bool patch = file["is_delta"].asBool();
    ustring hash;
    int rc = ReadDownloadedBody(response, new_file, sign_file, hash);
    if (rc < 0) {
        if (patch && !new_file.empty())
            (void)FSRemove(new_file,
                           false);  // a leftover of ours; the next attempt makes a new one
        return rc;
    }
    if (rc == 0 && hash == file["hash"].asString())
        return 0;
    // Nothing unverified is ever put in place.
    if (patch && !new_file.empty())
        (void)FSRemove(new_file, false);  // a leftover of ours; the next attempt makes a new one
    new_file.clear();
    if (!patch) {
        WORKER_LOG(L_ERR, "PrepareDownloadFile: Failed to verify new file, try it again\n");
        // A server that keeps sending a wrong body gets the event dropped after three tries,
        // as a bad patch does.
        ++patch_err_count;
        return WIRE_SYSTEM;
    }
    WORKER_LOG(L_INFO,
               "PrepareDownloadFile: Check basis file of (%s) after incorrect patch file ...\n",
               full.c_str_utf8());
    rc = HandleDownloadPatchError(response);
    if (rc != 0)
        return rc;
    WORKER_LOG(L_INFO, "PrepareDownloadFile: basis file is the same as the new file...\n");
    new_file = full;
    return 0;
}

int Worker::MakeParentDirectory() {
    // Checked again right before the write: no link may have appeared on the way meanwhile.
    if (ServerPathRefused())
        return WIRE_SYSTEM;
    const ustring parent = ParentOf(GetFullPath());
    if (FSMKDirP(parent, nullptr, false) != 0) {
        WORKER_LOG(L_ERR, "DownloadRemote: Cannot create parent directory of '%s'\n",
                   GetFullPath().c_str_utf8());
        return WIRE_SYSTEM;
    }
    return 0;
}

int Worker::ProcessDownloadFile(const PObject& response, TempFile& sign_file) {
    const ustring full = GetFullPath();
    ustring new_file;
    int rc = PrepareDownloadFile(response, new_file, sign_file);
    if (rc != 0)
        return rc;
    (void)UpdateAttribute(new_file, response);  // the time is best effort, logged there
    if (new_file == full)
        return 0;
    // The conflict test runs on the complete body, right before the rename: an edit made
    // while the body was in flight is seen here and kept.
    rc = HandleDownloadConflict(response);
    if (rc != 0) {
        WORKER_LOG(L_ERR, "ProcessDownloadFile: HandleDownloadConflict(%s) failed\n",
                   full.c_str_utf8());
    }
    if (rc == 0)
        rc = MakeParentDirectory();
    if (rc == 0) {
        WORKER_LOG(L_DEBUG, "rename %s -> %s\n", new_file.c_str_utf8(), full.c_str_utf8());
        rc = PlaceStagedFile(new_file, full);
        if (rc == 0)
            return 0;
        WORKER_LOG(L_ERR, "DownloadRemote: Cannot rename from %s -> %s\n", new_file.c_str_utf8(),
                   full.c_str_utf8());
        if (rc != FS_ERR_PATH_TOO_LONG) {
            // The verified content is kept where a later download can find it by hash.
            const PObject& file = response["file"];
            // Best effort: a file that cannot be parked is removed there.
            (void)moveFileToRecycleBin(new_file, file["size"].asUInt64(), file["hash"].asString(),
                                       response["mac_attribute"]["hash"].asString());
            rc = WIRE_SYSTEM;
        }
    }
    (void)FSRemove(new_file, false);  // a leftover of ours; the next attempt makes a new one
    return rc;
}

int Worker::PrepareFileFromLocal() {
    FileEventDB* db = GetEventDatabase();
    if (db == nullptr) {
        WORKER_LOG(L_ERR, "PreparFileFromLocal: missing databasehandle\n");
        return kNotPlaced;
    }
    const Event& e = context.current_event;
    if (e.m_data_hash.empty())
        return kNotPlaced;
    ustring found, source;
    TempFile copy(GetWorkingDirectory());
    const bool from_bin =
        db->getFilePathByHashFromRecycle(e.m_data_hash, e.m_mac_attr_hash, found) == 1;
    if (from_bin) {
        source = GetRecycleBinDir() + found;
        WORKER_LOG(L_INFO, "Copy file from recycle bin '%s'\n", source.c_str_utf8());
    } else if (db->getFilePathByHash(e.m_data_hash, e.m_mac_attr_hash, found) == 1) {
        source = GetLocalWatch() + "/" + found;
        if (copy.create() != 0) {
            WORKER_LOG(L_ERR, "PreparFileFromLocal: Failed to create temp file.\n");
            return kNotPlaced;
        }
        WORKER_LOG(L_INFO, "Copy file from syncfolder '%s'.\n", source.c_str_utf8());
    } else {
        return kNotPlaced;
    }
    FILE_INFO src;
    if (FSStat(source, src, true) != 0 || src.type != FT_FILE)
        return kNotPlaced;
    TempFile sign(GetSignDirectory());
    if (sign.create() != 0) {
        WORKER_LOG(L_ERR, "PreparFileFromLocal: Failed to create temp signature file.\n");
        return kNotPlaced;
    }
    SimpleFileReader reader;
    reader.setFile(source);
    ustring hash;
    reader.setHashString(&hash);
    reader.setSignature(sign.getPath(), RSConstant::DEFAULT_BLOCK_SIZE,
                        RSConstant::DEFAULT_HASH_SIZE);
    reader.setAbortFlag(AbortFlag());
    if (!from_bin)
        reader.setCopyFile(copy.getPath());
    int rc = reader.readFile();
    if (rc != 0) {
        WORKER_LOG(L_ERR, "PreparFileFromLocal: Failed to prepare file [%d].\n", rc);
        return kNotPlaced;
    }
    if (hash != e.m_data_hash) {
        WORKER_LOG(L_WARNING,
                   "PreparFileFromLocal: File locally modification, can not use local copy.\n");
        return kNotPlaced;
    }
    return PlaceLocalContent(from_bin ? source : copy.getPath(), src.mtime,
                             from_bin ? found : ustring(), sign.getPath());
}

int Worker::PlaceLocalContent(const ustring& candidate, uint32_t src_mtime,
                              const ustring& bin_entry, const ustring& sign_path) {
    const Event& e = context.current_event;
    const uint32_t mtime = TargetMtime(src_mtime);
    (void)FSUTime(candidate, mtime, mtime);  // the record keeps the server's time either way
    // Reused content replaces nothing the user changed: the conflict handling runs first.
    PObject as_server;
    as_server["is_dir"] = false;
    as_server["file"]["size"] = e.m_data_size;
    as_server["file"]["hash"] = e.m_data_hash;
    int rc = HandleDownloadConflict(as_server);
    if (rc == 0)
        rc = MakeParentDirectory();
    if (rc != 0)
        return rc == kNotPlaced ? WIRE_SYSTEM : rc;
    rc = PlaceStagedFile(candidate, GetFullPath());
    if (rc != 0) {
        WORKER_LOG(L_ERR, "PreparFileFromLocal: Cannot rename from %s -> %s\n",
                   candidate.c_str_utf8(), GetFullPath().c_str_utf8());
        return kNotPlaced;
    }
    FileEventDB* db = GetEventDatabase();
    if (!bin_entry.empty() && db != nullptr && db->rmRecycleByPath(bin_entry) != 0) {
        WORKER_LOG(L_ERR, "Failed to rmRecycleByPath for '%s'\n", bin_entry.c_str_utf8());
    }
    return CommitMergedRecord(mtime, sign_path) == 0 ? 0 : WIRE_SYSTEM;
}
