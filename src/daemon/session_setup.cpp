// add_session: the session's folders, its event database and filters, its watch, its registry
// entry, then the filter reconciliation, the resume conditions and the first rescan.
#include <dirent.h>
#include <sys/stat.h>

#include <cstring>

#include <filesystem>
#include <memory>

#include "base/file_ops.h"
#include "base/logger.h"
#include "core/registry.h"
#include "daemon/corvane.h"
#include "daemon/daemon_log.h"
#include "daemon/registry_walk.h"
#include "daemon/session_paths.h"
#include "events/detector.h"
#include "events/event_manager.h"
#include "filter/black_list.h"
#include "filter/white_list.h"
#include "store/file_event_db.h"
#include "store/file_list.h"
#include "sync/worker/worker.h"

namespace {

// All five keys must be present. The optional ones (node_id, recursive, remote_path, create_time,
// sync_mode) get defaults later.
bool HasSessionKeys(const PObject& r) {
    return r.hasMember("connection_id") && r.hasMember("session_id") && r.hasMember("view_id") &&
           r.hasMember("config_path") && r.hasMember("sync_folder");
}

// Builds the Session with defaults: without node_id the view id is used, so view_id 7 gives
// node_id 7. recursive defaults to true, remote_path to empty and create_time to 0. The sync
// folder loses its trailing slashes, so "/data/x/" becomes "/data/x".
Corvane::Session ReadSession(const PObject& r) {
    Corvane::Session s;
    s.sess_id = r["session_id"].asUInt64();
    s.view_id = r["view_id"].asUInt64();
    s.config_path = r["config_path"].asString();
    s.local_path = StripTrailingSlashes(r["sync_folder"].asString());
    s.node_id = r.hasMember("node_id") ? r["node_id"].asUInt64() : s.view_id;
    s.recursive = r.hasMember("recursive") ? r["recursive"].asBool() : true;
    s.remote_path = r.hasMember("remote_path") ? r["remote_path"].asString() : ustring();
    s.create_time = r.hasMember("create_time") ? r["create_time"].asUInt32() : 0;
    return s;
}

bool IsDirectory(const ustring& path) {
    struct stat st;
    return stat(path.c_str_utf8(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Returns 0 when stat fails, so an unreadable sync folder is stored with device 0.
uint64_t DeviceOf(const ustring& path) {
    struct stat st;
    return stat(path.c_str_utf8(), &st) == 0 ? static_cast<uint64_t>(st.st_dev) : 0;
}

// True when the folder holds nothing but the working directory while the event database
// records synced items: the folder was most likely replaced (an unmounted volume, a restored
// empty directory) rather than emptied by the user.
bool LooksVanished(const ustring& local_path, FileEventDB& db) {
    // A folder that cannot be opened is treated as not vanished, so no merge is forced for it.
    DIR* dir = opendir(local_path.c_str_utf8());
    if (dir == nullptr)
        return false;
    bool empty = true;
    // Any entry other than ".", ".." and the working directory makes the folder non-empty, and the
    // scan stops at that first one.
    while (const dirent* e = readdir(dir)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 &&
            strcmp(e->d_name, kWorkingDirName) != 0) {
            empty = false;
            break;
        }
    }
    closedir(dir);
    if (!empty)
        return false;
    StringBuffer buffer;
    FileList records(buffer);
    // If the root listing fails or comes back empty, there are no synced records. An empty folder
    // of a new session is therefore not taken as vanished.
    return db.getFileListWithoutRecursive(records, "/") == 0 && records.rbegin() != records.rend();
}

// Permanently removes whatever stands at `path`; a missing path is fine.
int RemoveIfPresent(const ustring& path) {
    // lstat is used so that a symbolic link at the path counts as present even when its target is
    // missing. Any lstat error other than ENOENT counts as a failure.
    struct stat st;
    if (lstat(path.c_str_utf8(), &st) != 0)
        return errno == ENOENT ? 0 : -1;
    return FSRemove(path, false);
}

}  // namespace

// Checks the request, reads its session and registers it through create_registry_entry. A failure
// only sets reply["error"]; success leaves the reply untouched.
void Corvane::add_session(const PObject& request, PObject& reply) {
    if (!HasSessionKeys(request)) {
        Logger::LogMsg(Logger::L_ERR, kAppLog, "[ERROR] app(%d): Invalid parameters.\n", __LINE__);
        reply["error"] = "Invalid parameters.";
        return;
    }
    Session session = ReadSession(request);
    // sync_mode is inverted: sync_mode true gives no merge, while sync_mode false or a missing
    // sync_mode gives do_merge true.
    bool do_merge = request.hasMember("sync_mode") ? !request["sync_mode"].asBool() : true;
    Logger::LogMsg(Logger::L_INFO, kAppLog,
                   "[INFO] app(%d): rescan syncfolder for session '%llu' do_merge[%d].\n", __LINE__,
                   static_cast<unsigned long long>(session.sess_id), do_merge ? 1 : 0);
    if (create_registry_entry(session, do_merge) != 0) {
        Logger::LogMsg(Logger::L_WARNING, kAppLog,
                       "[WARNING] app(%d): session %llu is not added, failed to create registry "
                       "entry\n",
                       __LINE__, static_cast<unsigned long long>(session.sess_id));
        reply["error"] = "Failed to create registry entry.";
    }
}

// A second entry for a registered id would replace the first one's objects under its tasks;
// nested or equal folders would sync each other's files; a config folder inside a sync folder
// would be synced and its databases changed under the daemon. 0 when allowed.
int Corvane::RegistryEntryAllowed(const Session& session) {
    const unsigned long long id = session.sess_id;
    Registry& registry = Registry::getInstance();
    Registry::Entry other;
    // Id 0 means "every session" to pause, resume and remove, and "idle" to the worker drain:
    // such a session could never be paused or drained on its own.
    if (session.sess_id == 0 || registry.Find(session.sess_id, other)) {
        Logger::LogMsg(Logger::L_ERR, kAppLog,
                       "[ERROR] app(%d): session id %llu is invalid or already added\n", __LINE__,
                       id);
        return -1;
    }
    // This checks only the new session's own config folder against its own sync folder; the loop
    // below checks it against the other sessions.
    if (PathWithin(session.config_path, session.local_path)) {
        Logger::LogMsg(Logger::L_ERR, kAppLog,
                       "[ERROR] app(%d): config folder (%s) lies inside the sync folder (%s)\n",
                       __LINE__, session.config_path.c_str_utf8(), session.local_path.c_str_utf8());
        return -1;
    }
    // The sync folders are tested both ways, and each side's config folder is tested against the
    // other's sync folder. A new /data/a/b against a registered /data/a fails the first test.
    // /data/a/b against /data/ab passes the sync-folder tests, because path elements are compared
    // whole.
    for (const Registry::Entry& e : RegisteredEntries()) {
        if (PathWithin(session.local_path, e.local_path) ||
            PathWithin(e.local_path, session.local_path) ||
            PathWithin(session.config_path, e.local_path) ||
            PathWithin(e.config_path, session.local_path)) {
            Logger::LogMsg(Logger::L_ERR, kAppLog,
                           "[ERROR] app(%d): folders of session %llu (%s, %s) overlap those of "
                           "session %llu\n",
                           __LINE__, id, session.local_path.c_str_utf8(),
                           session.config_path.c_str_utf8(),
                           static_cast<unsigned long long>(e.sess_id));
            return -1;
        }
    }
    return 0;
}

// Both folders must already exist as directories; only the folders inside them are created here.
int Corvane::create_session_environment(const ustring& local_path, const ustring& config_path) {
    if (!IsValidSyncFolder(local_path)) {
        Logger::LogMsg(Logger::L_ERR, kAppLog,
                       "[ERROR] app(%d): local watch folder (%s) is not a directory\n", __LINE__,
                       local_path.c_str_utf8());
        return -1;
    }
    if (!IsDirectory(config_path)) {
        Logger::LogMsg(Logger::L_ERR, kAppLog,
                       "[ERROR] app(%d): local config folder (%s) is not a directory\n", __LINE__,
                       config_path.c_str_utf8());
        return -1;
    }
    if (FSMKDir(config_path + "/db/sign", true) != 0)
        return -1;
    // The working directory is removed and made anew on every call, so its earlier contents never
    // survive a registration. A failure here returns -1 without its own log line.
    ustring working = local_path + "/" + kWorkingDirName;
    if (RemoveIfPresent(working) != 0 || FSMKDir(working, false) != 0)
        return -1;
    if (FSMKDir(working + "/" + "#KestRecycle", false) != 0) {
        Logger::LogMsg(Logger::L_ERR, kAppLog,
                       "[ERROR] app(%d): Failed to create recycle bin directory.\n", __LINE__);
        return -1;
    }
    return 0;
}

// The order matters. The session is checked before anything is created on disk, and the folders
// come before the database, which lives under config_path/db. The watch is added only after every
// load has succeeded, and the registry entry is set last, with the pause mark, before FinishSetup
// runs.
int Corvane::create_registry_entry(const Session& session, bool do_merge) {
    const unsigned long long id = session.sess_id;
    Detector* detector = GetDetector();
    // Without a detector no watch can be added, so the request is refused before any check or
    // folder work.
    if (detector == nullptr) {
        Logger::LogMsg(Logger::L_ERR, kAppLog,
                       "[ERROR] app(%d): session %llu cannot be added before link\n", __LINE__, id);
        return -1;
    }
    if (RegistryEntryAllowed(session) != 0)
        return -1;
    // The database and lists are held by shared_ptr, and the registry entry keeps these same
    // pointers, so every Entry copy taken through Find shares one database and one pair of lists.
    auto event_db = std::make_shared<FileEventDB>();
    auto black_list = std::make_shared<BlackList2>();
    auto white_list = std::make_shared<WhiteListCpp>();
    if (create_session_environment(session.local_path, session.config_path) != 0) {
        Logger::LogMsg(Logger::L_ERR, kAppLog,
                       "[ERROR] app(%d): Failed to initiailize session environment for sesion "
                       "%llu\n",
                       __LINE__, id);
        return -1;
    }
    Logger::LogMsg(Logger::L_DEBUG, kAppLog,
                   "[DEBUG] app(%d): session environment of session %llu is done\n", __LINE__, id);
    if (event_db->initialize(session.config_path + "/db" + "/event-db.sqlite") != 0) {
        Logger::LogMsg(Logger::L_ERR, kAppLog,
                       "[ERROR] app(%d): Failed to initiailize event database for session %llu\n",
                       __LINE__, id);
        return -1;
    }
    // This runs on every registration, just as the working directory with its recycle folder is
    // recreated empty on every registration.
    if (event_db->resetRecycleBin() != 0) {
        Logger::LogMsg(Logger::L_ERR, kAppLog,
                       "[ERROR] app(%d): Failed to resetRecycleBin table for session %llu\n",
                       __LINE__, id);
        return -1;
    }
    if (black_list->Load(session.config_path + "/conf" + "/blacklist.filter") != 0) {
        Logger::LogMsg(Logger::L_ERR, kAppLog,
                       "[ERROR] app(%d): Failed to load black list filter for session %llu\n",
                       __LINE__, id);
        return -1;
    }
    if (white_list->Load(session.config_path + "/conf" + "/whitelist.filter") != 0) {
        Logger::LogMsg(Logger::L_ERR, kAppLog,
                       "[ERROR] app(%d): Failed to load white list filter for session %llu\n",
                       __LINE__, id);
        return -1;
    }
    // The watch is keyed by the session id before the registry knows that id. remove_one_session
    // takes the watch away before clearing the entry.
    if (detector->AddWatch(session.local_path, session.sess_id) != 0) {
        Logger::LogMsg(Logger::L_ERR, kAppLog,
                       "[ERROR] app(%d): Failed to add watch for session %llu at '%s'\n", __LINE__,
                       id, session.local_path.c_str_utf8());
        return -1;
    }
    Registry::Entry entry;
    entry.sess_id = session.sess_id;
    entry.view_id = session.view_id;
    entry.node_id = session.node_id;
    entry.recursive = session.recursive;
    entry.recycle_time = 0;
    entry.local_path = session.local_path;
    entry.remote_path = session.remote_path;
    entry.config_path = session.config_path;
    entry.isMSDOS = IsMSDOS(session.local_path);
    // isMSDOS and the device are taken from the sync folder once, at registration.
    entry.local_dev = DeviceOf(session.local_path);
    // The entry is registered with the pause mark set. A resume request clears it through
    // SetPauseMark.
    entry.pause = true;
    entry.black_list = black_list;
    entry.white_list = white_list;
    entry.event_db = event_db;
    // Set makes the session visible to every Find; FinishSetup reads it back from the registry
    // instead of being handed it.
    Registry::getInstance().Set(entry);
    // Failures in FinishSetup do not reach the caller: 0 is returned once the entry has been set.
    FinishSetup(session, do_merge);
    return 0;
}

// The steps after registration only log their failures: the session stays registered and
// paused. The first rescan runs whatever happened before it, since it is what finds the
// changes made while the daemon was not running.
void Corvane::FinishSetup(const Session& session, bool do_merge) {
    const unsigned long long id = session.sess_id;
    Registry::Entry entry;
    uint64_t sync_id = 0;
    // When Find fails, `entry` stays default, so the vanished check below tests entry.event_db
    // before using it.
    if (Registry::getInstance().Find(session.sess_id, entry) == 0 ||
        entry.event_db->getSyncId(sync_id) != 0) {
        Logger::LogMsg(Logger::L_ERR, kAppLog,
                       "[ERROR] app(%d): Failed to get sync_id for session %llu\n", __LINE__, id);
    } else {
        Logger::LogMsg(Logger::L_DEBUG, kAppLog,
                       "[DEBUG] app(%d): reload_filter for session '%llu', current sync_id "
                       "[%llu]\n",
                       __LINE__, id, static_cast<unsigned long long>(sync_id));
        // This is the same blacklist.filter that create_registry_entry loaded into the black list;
        // here its selective-sync rules are reconciled.
        if (reload_filter(session.sess_id, sync_id,
                          session.config_path + "/conf" + "/blacklist.filter",
                          session.local_path) != 0) {
            Logger::LogMsg(Logger::L_ERR, kAppLog,
                           "[ERROR] app(%d): failed to reload_filter for session '%llu'.\n",
                           __LINE__, id);
        } else if (load_resume_condition(session.sess_id) != 0) {
            Logger::LogMsg(Logger::L_ERR, kAppLog,
                           "[ERROR] app(%d): Failed to load_resume_condition for session "
                           "'%llu'.\n",
                           __LINE__, id);
        }
    }
    // A rescan without merging turns every missing item into a removal on the server; for a
    // folder that looks vanished that would empty the view, so it fetches everything again.
    if (!do_merge && entry.event_db && LooksVanished(session.local_path, *entry.event_db)) {
        // Only a non-merge rescan is switched. For example, sync_mode true, a folder holding only
        // the working directory and a database listing items at "/" together give a rescan with
        // merge.
        Logger::LogMsg(Logger::L_WARNING, kAppLog,
                       "[WARNING] app(%d): folder '%s' of session %llu is empty but has synced "
                       "records; rescanning with merge so nothing is removed on the server\n",
                       __LINE__, session.local_path.c_str_utf8(), id);
        do_merge = true;
    }
    // The rescan covers the whole sync folder from "/", using the merge choice made above.
    EventManager::getInstance().IssueRescan(session.sess_id, "/", do_merge);
    Logger::LogMsg(
        Logger::L_INFO, kAppLog, "[INFO] app(%d): Folder '%s' is ready (with view %llu at %s)\n",
        __LINE__, session.local_path.c_str_utf8(), static_cast<unsigned long long>(session.view_id),
        session.remote_path.c_str_utf8());
}
