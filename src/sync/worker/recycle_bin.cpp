// The session's local recycle bin: where server removals and type changes put what they take
// away, and where downloaded content that could not reach its place is parked. Entries are
// stored flat under generated names; the event database records what each one was and when it
// came, and the recycle cleaner purges them after 30 minutes.
#include <ctime>

#include "base/cross_device_move.h"
#include "base/logger.h"
#include "filter/black_list.h"
#include "store/filter_db.h"
#include "sync/worker/worker.h"
#include "sync/worker/worker_log.h"

namespace {

const char* const kRecycleName = "#KestRecycle";

uint32_t Now() {
    return static_cast<uint32_t>(time(nullptr));
}

// An item on another file system than the bin (a mount inside the folder) cannot be renamed
// there: it is copied into the bin, durably, before its original goes (nothing outside the
// folder is written, and the item is never lost on the way).
int MoveIntoBin(const ustring& full, const ustring& target) {
    const ustring bin = target.substr(0, target.rfind('/'));
    if (fsops::SameFileSystem(full, bin))
        return FSRename(full, target);
    return fsops::MoveAcrossFileSystems(full, target) == fsops::kCrossMoved ? 0 : -1;
}

}  // namespace

ustring Worker::GetRecycleBinDir() {
    return GetWorkingDirectory() + "/" + kRecycleName;
}

bool Worker::NewRecycleName(ustring& name, ustring& target) {
    const ustring bin = GetRecycleBinDir();
    if (FSMKDir(bin, true) != 0 || FSCreateTempPath(bin, target) != 0)
        return false;
    name = target.substr(bin.size());  // "/" + generated name, as the records keep it
    return true;
}

bool Worker::RecycleCurrentItem(bool is_dir) {
    const ustring full = GetFullPath();
    const ustring path = GetPath();
    const char* what = is_dir ? "RenameRemoveDirectory" : "RenameRemoveFile";
    ustring name, target;
    if (!NewRecycleName(name, target) || MoveIntoBin(full, target) != 0) {
        WORKER_LOG(L_ERR, "%s: failed remove directory from '%s' to '%s'.\n", what,
                   full.c_str_utf8(), target.c_str_utf8());
        return false;
    }
    FileEventDB* db = GetEventDatabase();
    if (db == nullptr) {
        WORKER_LOG(L_ERR, "%s: missing databasehandle\n", what);
        return false;
    }
    // The records move with the item, so its content can be found by hash later.
    int rc = is_dir ? db->dumpDirToRecycleBin(name, path) : db->dumpFileToRecycleBin(name, path);
    if (rc != 0) {
        WORKER_LOG(L_ERR, "%s: failed to dumpDirToRecycleBin '%s'.\n", what, path.c_str_utf8());
        return false;
    }
    context.database_record.Clear();
    if (FilterDB::getInstance().rmLocalFilteredEventByPath(GetSessionId(), path) != 0) {
        WORKER_LOG(L_ERR,
                   "%s : failed to rmLocalFilteredEventByPath for session '%llu', path '%s' .\n",
                   what, static_cast<unsigned long long>(GetSessionId()), path.c_str_utf8());
        return false;
    }
    return true;
}

bool Worker::RenameRemoveFile() {
    return RecycleCurrentItem(false);
}

bool Worker::RenameRemoveDirectory() {
    return RecycleCurrentItem(true);
}

int Worker::ProcessRenameRemoveLocal(const FILE_INFO& local) {
    const uint32_t now = Now();
    const bool moved = local.type == FT_DIR ? RenameRemoveDirectory() : RenameRemoveFile();
    if (!moved) {
        WORKER_LOG(L_ERR, "ProcessRenameRemoveLocal: Failed to remove '%s'\n",
                   GetFullPath().c_str_utf8());
        return WIRE_SYSTEM;
    }
    Registry::getInstance().InitRecycleTime(context.root_entry, now);
    return 0;
}

bool Worker::moveFileToRecycleBin(const ustring& path, uint64_t size, const ustring& hash,
                                  const ustring& mac_hash) {
    FileEventDB* db = GetEventDatabase();
    if (db == nullptr) {
        WORKER_LOG(L_ERR, "moveFileToRecycleBin: missing databasehandle\n");
        (void)FSRemove(path, false);  // a leftover of ours; the next attempt makes a new one
        return false;
    }
    // Content the bin already holds is not parked twice: a retried download that fails at the
    // same place would otherwise fill the bin with copies.
    ustring parked;
    if (!hash.empty() && db->getFilePathByHashFromRecycle(hash, mac_hash, parked) == 1) {
        WORKER_LOG(L_INFO, "moveFileToRecycleBin: content of '%s' is already kept at '%s'\n",
                   path.c_str_utf8(), parked.c_str_utf8());
        (void)FSRemove(path, false);  // a leftover of ours; the next attempt makes a new one
        return true;
    }
    const uint32_t now = Now();
    ustring name, target;
    if (!NewRecycleName(name, target) || FSRename(path, target) != 0) {
        WORKER_LOG(L_ERR, "moveFileToRecycleBin: failed to move from '%s' to '%s'.\n",
                   path.c_str_utf8(), target.c_str_utf8());
        (void)FSRemove(path, false);  // a leftover of ours; the next attempt makes a new one
        return false;
    }
    if (db->addFileToRecycleBin(name, size, hash, mac_hash) != 0) {
        WORKER_LOG(L_ERR, "moveFileToRecycleBin: failed to addFileToRecycleBin '%s'.\n",
                   name.c_str_utf8());
        (void)FSRemove(target, false);  // a leftover of ours; the next attempt makes a new one
        return false;
    }
    // Every parked item gets a recycle time, so the cleaner purges it in its turn.
    Registry::getInstance().InitRecycleTime(context.root_entry, now);
    return true;
}

RecycleCheck Worker::SubtreeRecycleSafe(const ustring& path, const ustring& full) {
    FileEventDB* db = GetEventDatabase();
    if (db == nullptr)
        return RecycleCheck::kFailed;
    DIR_HANDLE dh;
    FSOpenDir(full, FS_DIR_STAT, dh);
    DIR_ENTRY ent;
    int r;
    while ((r = FSReadDir(dh, ent)) == 1) {
        if (ent.name == "." || ent.name == "..")
            continue;
        if (Aborted())
            return RecycleCheck::kFailed;
        const ustring child = path + "/" + ent.name;
        const ustring child_full = full + "/" + ent.name;
        const bool is_dir = ent.type == FT_DIR;
        ClientFileEventInfo record;
        int found = db->getEventInfo(child, record);
        if (found < 0)
            return RecycleCheck::kFailed;
        const char* why = nullptr;
        if (ent.type != FT_FILE && !is_dir)
            why = "neither file nor directory";
        else if (found == 0 || record.syncID == 0)
            why = "never synced";
        else if (record.IsDir() != is_dir)
            why = "type changed";
        else if (TestPathRules(child, child_full, is_dir) != 0)
            why = "filtered";
        else if (!is_dir &&
                 (BlackList2::getInstance().TestFileSize(ent.size) != 0 ||
                  (GetBlackList() != nullptr && GetBlackList()->TestFileSize(ent.size) != 0)))
            why = "filtered by size";
        if (why == nullptr && !is_dir) {
            FILE_INFO info;
            if (FSStat(child_full, info, true) != 0)
                return RecycleCheck::kFailed;
            if (LocallyModified(info, record, ustring()))
                why = "locally modified";
        }
        if (why != nullptr) {
            WORKER_LOG(L_INFO, "Worker (%d): '%s' is kept (%s)\n", GetId(), child.c_str_utf8(),
                       why);
            return RecycleCheck::kKeep;
        }
        if (is_dir) {
            const RecycleCheck below = SubtreeRecycleSafe(child, child_full);
            if (below != RecycleCheck::kSafe)
                return below;
        }
    }
    return r < 0 ? RecycleCheck::kFailed : RecycleCheck::kSafe;
}
