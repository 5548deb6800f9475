/*
 * Turns server change records and filter results into Events and pushes them to the EventManager
 * singleton. A server record is converted by FromRecord and dropped when its path is not a clean
 * session path. It is also dropped when IsEcho finds the session already holds that change;
 * otherwise it is queued as a server event. The remaining helpers build upload, local removal,
 * server removal and forced download events from a path and a directory flag. A forced download
 * copies size, hash, mtime and attributes from the session's event database when that database has
 * the path.
 */
#include "events/event_generator.h"

#include <string>

#include "base/file_ops.h"
#include "base/logger.h"
#include "events/event.h"
#include "events/event_manager.h"
#include "store/file_event_db.h"
#include "store/filter_db.h"

namespace {
const char* const kLog = "worker_debug";

uint32_t DirFlag(bool is_dir) {
    return is_dir ? static_cast<uint32_t>(Event::F_DIR) : 0u;
}

// Sets only type, path, mode and the entry's session id; sync ids, size, time and hash stay zero
// or empty.
Event Base(const Registry::Entry& entry, Event::Type type, const ustring& path, uint32_t mode) {
    Event e;
    e.m_type = type;
    e.m_path = path;
    e.m_mode = mode;
    e.m_sess_id = entry.sess_id;
    return e;
}

// A record becomes EV_CREATE or EV_REMOVE, never EV_MODIFY. max_id falls back to sync_id when
// absent. A top-level mtime overrides the one under common_attribute.
Event FromRecord(const Registry::Entry& entry, const PObject& record) {
    Event e;
    e.m_sess_id = entry.sess_id;
    e.m_mode = Event::F_SERVER | DirFlag(record["is_dir"].asBool());
    e.m_type = record["is_removed"].asBool() ? Event::EV_REMOVE : Event::EV_CREATE;
    e.m_path = record["path"].asString();
    e.m_sync_id = record["sync_id"].asUInt64();
    e.m_max_id = record.hasMember("max_id") ? record["max_id"].asUInt64() : e.m_sync_id;
    const PObject& file = record["file"];
    e.m_data_hash = file["hash"].asString();
    e.m_data_size = file["size"].asUInt64();
    e.m_time = record["common_attribute"]["mtime"].asUInt32();
    if (record.hasMember("mtime")) {
        e.m_time = record["mtime"].asUInt32();
    }
    const PObject& mac = record["mac_attribute"];
    e.m_mac_attr_hash = mac["hash"].asString();
    e.m_mac_attr_size = mac["size"].asUInt64();
    e.m_exec_bit = record["exec_bit"].asUInt32();
    return e;
}

// Whether the session has already applied `e` (server echo).
bool IsEcho(const Registry::Entry& entry, const Event& e) {
    // Without an event database nothing can be judged, so the event is kept.
    if (entry.event_db == nullptr) {
        return false;
    }
    ClientFileEventInfo info;
    const int found = entry.event_db->getEventInfo(e.m_path, info);
    // The path is unknown to the database. A server removal of something never held here is an
    // echo; any other event for it is new.
    if (found == 0) {
        if (e.m_type == Event::EV_REMOVE) {
            Logger::LogMsg(Logger::L_INFO, kLog,
                           "[INFO] event-generator(%d): Server delete event [%s] and cannot find "
                           "db record (server echo).\n",
                           __LINE__, e.m_path.c_str_utf8());
            return true;
        }
        return false;
    }
    if (found != 1 || info.syncID < e.m_sync_id) {
        return false;  // newer than the record, or the lookup failed: do not lose it
    }
    // The root maps to the local folder itself; any other path is appended to it, e.g. "/a.txt"
    // becomes local_path + "/a.txt".
    const ustring local = e.m_path == "/" ? entry.local_path : entry.local_path + e.m_path;
    if (!IsFileExist(local, false)) {
        // Missing here but already held: a removal of it (or of a folder above it) that is
        // still queued will tell the server; the change pulled meanwhile, often this
        // machine's own upload coming back, must not undo it. Without such a removal the
        // item was lost unnoticed and is brought back.
        // The watcher may not have told of a removal made a moment ago yet: once it has
        // caught up, such a removal is queued. Asked only when nothing is queued yet.
        EventManager& manager = EventManager::getInstance();
        // When CatchUpWatcher returns false (stopped, or not caught up within its bound), the item
        // counts as lost and the change is kept, so it is brought back.
        if (manager.HasPendingLocalRemove(entry.sess_id, e.m_path) ||
            (manager.CatchUpWatcher() && manager.HasPendingLocalRemove(entry.sess_id, e.m_path))) {
            Logger::LogMsg(Logger::L_INFO, kLog,
                           "[INFO] event-generator(%d): File [%s] is removed here, and the "
                           "removal is queued (server echo).\n",
                           __LINE__, e.m_path.c_str_utf8());
            return true;
        }
        return false;
    }
    // The item exists here and the database sync id is at least the event's, so the change is
    // already applied.
    Logger::LogMsg(Logger::L_INFO, kLog,
                   "[INFO] event-generator(%d): File [%s] is already up-to-date (server echo).\n",
                   __LINE__, e.m_path.c_str_utf8());
    return true;
}
}  // namespace

// Accepts only absolute paths whose components are neither empty, "." nor "..". For example,
// "/a/b" passes, while "/a//b", "/a/" (empty last component) and "/a/../b" fail.
bool IsCleanSessionPath(const ustring& path) {
    const std::string p(path.c_str_utf8());
    if (p.empty() || p[0] != '/') {
        return false;
    }
    if (p == "/") {
        return true;
    }
    size_t pos = 1;
    for (;;) {
        const size_t next = p.find('/', pos);
        const std::string comp =
            p.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        if (comp.empty() || comp == "." || comp == "..") {
            return false;
        }
        if (next == std::string::npos) {
            return true;
        }
        pos = next + 1;
    }
}

// Returns true only when the event was queued; unsafe paths and echoes return false.
bool PushEvent(const Registry::Entry& entry, const PObject& record) {
    const Event e = FromRecord(entry, record);
    if (!IsCleanSessionPath(e.m_path)) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] event-generator(%d): Server event with unsafe path [%s] dropped.\n",
                       __LINE__, e.m_path.c_str_utf8());
        return false;
    }
    if (IsEcho(entry, e)) {
        return false;
    }
    EventManager::getInstance().PushServerEvent(e);
    return true;
}

// A nonzero file_type means a directory. An item that exists locally is uploaded; a missing one is
// downloaded.
int PushEvent(const Registry::Entry& entry, const FilterLocalEvent& filtered) {
    const bool is_dir = filtered.file_type != 0;
    if (filtered.is_exist != 0) {
        return PushUploadEvent(entry, filtered.path, is_dir);
    }
    return PushDownloadEvent(entry, filtered.path, is_dir);
}

// This and the other Push* helpers that return int always return 1.
int PushUploadEvent(const Registry::Entry& entry, const ustring& path, bool is_dir) {
    EventManager::getInstance().PushLocalEvent(
        Base(entry, Event::EV_MODIFY, path, DirFlag(is_dir)));
    return 1;
}

int PushLocalRemoveEvent(const Registry::Entry& entry, const ustring& path, bool is_dir) {
    EventManager::getInstance().PushLocalEvent(
        Base(entry, Event::EV_REMOVE, path, DirFlag(is_dir)));
    return 1;
}

// Unlike the forced download, the caller supplies sync_id and max_id.
int PushServerRemoveEvent(const Registry::Entry& entry, const ustring& path, bool is_dir,
                          uint64_t sync_id, uint64_t max_id) {
    Event e = Base(entry, Event::EV_REMOVE, path, Event::F_SERVER | DirFlag(is_dir));
    e.m_sync_id = sync_id;
    e.m_max_id = max_id;
    EventManager::getInstance().PushServerEvent(e);
    return 1;
}

int PushDownloadEvent(const Registry::Entry& entry, const ustring& path, bool is_dir) {
    Event e = Base(entry, Event::EV_MODIFY, path, Event::F_SERVER | DirFlag(is_dir));
    // Both ids set to FORCE_SYNC_ID mark this as a forced download.
    e.m_sync_id = Event::FORCE_SYNC_ID;
    e.m_max_id = Event::FORCE_SYNC_ID;
    ClientFileEventInfo info;
    // Without a database record, the event is still pushed after the warning, with time, size,
    // hash and attributes left zero or empty.
    if (entry.event_db != nullptr && entry.event_db->getEventInfo(path, info) == 1) {
        e.m_time = info.fileModTime;
        e.m_data_size = info.fileSize;
        e.m_data_hash = info.fileCheckSum;
        e.m_mac_attr_hash = info.macHash;
        e.m_exec_bit = info.execBit;
    } else {
        Logger::LogMsg(Logger::L_WARNING, kLog,
                       "[WARNING] event-generator(%d): force download event (%s) missing required "
                       "info\n",
                       __LINE__, path.c_str_utf8());
    }
    EventManager::getInstance().PushServerEvent(e);
    return 1;
}
