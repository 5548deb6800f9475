// The filter tests every handler runs before it touches anything, and the records of filtered
// local events in the filter database.
#include <string>

#include "base/logger.h"
#include "filter/black_list.h"
#include "filter/white_list.h"
#include "store/filter_codes.h"
#include "sync/worker/worker.h"

namespace {

const char* const kLog = "worker_debug";
// Largest file a FAT-family volume holds.
constexpr uint64_t kMsdosFileLimit = 4294967295ULL;

ustring BaseNameOf(const ustring& path) {
    size_t slash = path.rfind('/');
    return slash == ustring::npos ? path : path.substr(slash + 1);
}

// Length of a path in UTF-16 units, as the path-length rules count it.
uint64_t Utf16Length(const ustring& path) {
    const char16_t* p = path.c_str();
    uint64_t n = 0;
    while (p != nullptr && p[n] != 0)
        ++n;
    return n;
}

}  // namespace

int Worker::TestWhiteList() {
    ustring path = GetPath();
    if (path.empty() || path == "/")
        return 0;
    WhiteListCpp* white = GetWhiteList();
    if (white == nullptr)
        return 0;
    return white->Test(BaseNameOf(path)) != 0 ? FILTER_SELECTIVE_EXT : 0;
}

int Worker::TestPathRules(const ustring& path, const ustring& full_path, bool is_dir) {
    // The full-path length first, then the path rules; the system list before the session's.
    const uint64_t len = Utf16Length(full_path);
    BlackList2* lists[] = {&BlackList2::getInstance(), GetBlackList()};
    for (BlackList2* list : lists) {
        if (list == nullptr)
            continue;
        int code = list->TestFullPathSize(len);
        if (code == 0)
            code = is_dir ? list->TestDirectoryPath(path) : list->TestFilePath(path);
        if (code != 0)
            return code;
    }
    return 0;
}

int Worker::TestFilePath(const ustring& path, const ustring& full_path) {
    return TestPathRules(path, full_path, false);
}

int Worker::TestDirectory(const ustring& path, const ustring& full_path) {
    return TestPathRules(path, full_path, true);
}

int Worker::TestBlackListPath() {
    ustring path = GetPath();
    if (context.current_event.IsDir()) {
        int code = TestDirectory(path, GetFullPath());
        if (code != 0) {
            Logger::LogMsg(Logger::L_DEBUG, kLog,
                           "[DEBUG] worker(%d): TestBlackListPath: Directory '%s' (blocked: %d)\n",
                           __LINE__, path.c_str_utf8(), code);
        }
        return code;
    }
    int code = TestFilePath(path, GetFullPath());
    if (code != 0) {
        Logger::LogMsg(Logger::L_DEBUG, kLog,
                       "[DEBUG] worker(%d): TestBlackListPath: File '%s' (blocked: %d)\n", __LINE__,
                       path.c_str_utf8(), code);
    }
    return code;
}

int Worker::TestCommonFilter() {
    if (TestWhiteList() != 0)
        return FILTER_SELECTIVE_EXT;
    return TestBlackListPath();
}

bool Worker::CommonFilterBlocks() {
    notify_event_type = NOTIFY_NONE;
    int code = TestCommonFilter();
    if (code == 0)
        return false;
    Logger::LogMsg(Logger::L_WARNING, kLog,
                   "[WARNING] worker(%d): Filtered Event: '%s' (blocked: %d)\n", __LINE__,
                   GetPath().c_str_utf8(), code);
    // Selective-sync rules are remembered, so the event can be replayed when they change.
    if (code == FILTER_SELECTIVE_EXT || code == FILTER_SELECTIVE_PREFIX ||
        code == FILTER_SELECTIVE_NAME) {
        AddFilteredEventToDB(context.current_event, code);
    }
    notify_event_type = NOTIFY_FILTERED;
    return true;
}

int Worker::TestUploadLocalFilter() {
    const ustring path = GetPath();
    if (CommonFilterBlocks())
        return 0;
    int code = 0;
    if (FullPathLocked(FS_ACCESS_READ))
        return -23;
    FILE_INFO local;
    if (GetFilesystemInfo(local) != 0) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] worker(%d): Failed to get file status for '%s'.\n", __LINE__,
                       GetFullPath().c_str_utf8());
        return -3;
    }
    if (local.isExist && local.type == FT_FILE) {
        code = BlackList2::getInstance().TestFileSize(local.size);
        bool own_rule = false;
        if (code == 0 && GetBlackList() != nullptr) {
            code = GetBlackList()->TestFileSize(local.size);
            own_rule = true;
        }
        if (code != 0) {
            Logger::LogMsg(Logger::L_WARNING, kLog,
                           "[WARNING] worker(%d): Filtered Event: '%s' (blocked: %d)\n", __LINE__,
                           path.c_str_utf8(), code);
            if (own_rule && code == FILTER_SELECTIVE_SIZE)
                AddFilteredEventToDB(context.current_event, code);
            notify_event_type = NOTIFY_FILTERED;
            return 0;
        }
    }
    return 1;
}

int Worker::TestRemoveRemoteFilter() {
    const ustring path = GetPath();
    if (CommonFilterBlocks())
        return 0;
    int code = 0;
    ClientFileEventInfo record = GetDatabaseInfo();
    if (context.current_event.IsDir() || record.syncID == 0)
        return 1;
    FilterLocalEvent stored;
    if (FilterDB::getInstance().getLocalFilteredEventByPath(GetSessionId(), path, stored) == 1) {
        Logger::LogMsg(Logger::L_WARNING, kLog,
                       "[WARNING] worker(%d): Filtered Event: '%s' ((blocked: %d)\n", __LINE__,
                       path.c_str_utf8(), 0);
        FilterLocalEvent ev;
        ConvertToFilteredEvent(context.current_event, 0, ev);
        if (FilterDB::getInstance().setLocalFilteredEvent(ev) != 0) {
            Logger::LogMsg(Logger::L_ERR, kLog,
                           "[ERROR] worker(%d): Failed to setLocalFilteredEvent for session "
                           "'%llu', path '%s' .\n",
                           __LINE__, static_cast<unsigned long long>(GetSessionId()),
                           path.c_str_utf8());
            return -1;
        }
        notify_event_type = NOTIFY_FILTERED;
        return 0;
    }
    code = GetBlackList() != nullptr ? GetBlackList()->TestFileSize(record.fileSize) : 0;
    if (code == 0)
        return 1;
    Logger::LogMsg(Logger::L_WARNING, kLog,
                   "[WARNING] worker(%d): Filtered Event: '%s' ((blocked: %d)\n", __LINE__,
                   path.c_str_utf8(), code);
    if (code == FILTER_SELECTIVE_SIZE)
        AddFilteredEventToDB(context.current_event, code);
    notify_event_type = NOTIFY_FILTERED;
    return 0;
}

int Worker::TestFilteredDeleteEvent(uint64_t session_id, const ustring& path, bool is_dir) {
    BlackList2* own = GetBlackList();
    if (own == nullptr)
        return 0;
    int code = is_dir ? own->TestDirectoryPath(path) : own->TestFilePath(path);
    if (code != FILTER_SELECTIVE_PREFIX)
        return 0;
    FilterLocalEvent ev;
    ev.sess_id = session_id;
    ev.event_type = Event::EV_REMOVE;
    ev.file_type = is_dir ? 1 : 0;
    ev.path = path;
    if (!is_dir)
        ev.base_name = BaseNameOf(path);
    ev.filtered_type = FILTER_SELECTIVE_PREFIX;
    ev.is_exist = 0;
    Logger::LogMsg(Logger::L_DEBUG, kLog,
                   "[DEBUG] worker(%d): TestFilteredDeleteEvent: filter '%s' (blocked: %d)\n",
                   __LINE__, path.c_str_utf8(), code);
    if (FilterDB::getInstance().setLocalFilteredEvent(ev) != 0) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] worker(%d): Failed to set LocalFilteredEvent for session '%llu', "
                       "path '%s' .\n",
                       __LINE__, static_cast<unsigned long long>(session_id), path.c_str_utf8());
    }
    return 1;
}

void Worker::ConvertToFilteredEvent(const Event& e, int code, FilterLocalEvent& out) {
    Logger::LogMsg(Logger::L_DEBUG, kLog,
                   "[DEBUG] worker(%d): ConvertToFilteredEvent: event = %s\n", __LINE__,
                   e.toString().c_str_utf8());
    out = FilterLocalEvent();
    out.sess_id = e.m_sess_id;
    out.file_type = e.IsDir() ? 1 : 0;
    out.path = e.m_path;
    out.event_type = e.m_type;
    out.file_size = e.m_data_size;
    out.file_mod_time = e.m_time;
    out.file_checksum = e.m_data_hash;
    out.filtered_type = code;
    out.is_exist = e.m_type == Event::EV_REMOVE ? 0 : 1;
    if (!e.IsDir())
        out.base_name = BaseNameOf(e.m_path);
}

void Worker::AddFilteredEventToDB(const Event& e, int code) {
    if (e.IsServer())
        return;
    FilterLocalEvent ev;
    ConvertToFilteredEvent(e, code, ev);
    if (FilterDB::getInstance().setLocalFilteredEvent(ev) != 0) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] worker(%d): Failed to setLocalFilteredEvent for session '%llu', "
                       "path '%s' .\n",
                       __LINE__, static_cast<unsigned long long>(e.m_sess_id),
                       e.m_path.c_str_utf8());
    }
}

int Worker::TestDownloadRemoteFilter() {
    const ustring path = GetPath();
    const Event& e = context.current_event;
    notify_event_type = NOTIFY_NONE;
    int code = TestCommonFilter();
    if (code != 0) {
        Logger::LogMsg(Logger::L_WARNING, kLog,
                       "[WARNING] worker(%d): Filtered Event: '%s' (blocked: %d)\n", __LINE__,
                       path.c_str_utf8(), code);
        notify_event_type = NOTIFY_FILTERED;
        return 0;
    }
    if (e.IsDir())
        return 1;
    uint64_t size = e.m_data_size;
    if (e.m_sync_id == Event::FORCE_SYNC_ID) {
        const ClientFileEventInfo record = GetDatabaseInfo();
        if (record.syncID == 0) {
            Logger::LogMsg(Logger::L_WARNING, kLog,
                           "[WARNING] worker(%d): Force download '%s' but cannot find any record "
                           "in event DB. file size filter will NOT work.\n",
                           __LINE__, path.c_str_utf8());
            return 1;
        }
        size = record.fileSize;
    }
    code = BlackList2::getInstance().TestFileSize(size);
    if (code == 0 && GetBlackList() != nullptr)
        code = GetBlackList()->TestFileSize(size);
    if (code != 0) {
        Logger::LogMsg(Logger::L_WARNING, kLog,
                       "[WARNING] worker(%d): Filtered Event: '%s' ((blocked: %d)\n", __LINE__,
                       path.c_str_utf8(), code);
        notify_event_type = NOTIFY_FILTERED;
        return 0;
    }
    if (context.root_entry.isMSDOS && size >= kMsdosFileLimit) {
        Logger::LogMsg(Logger::L_WARNING, kLog,
                       "[WARNING] worker(%d): Filtered Event: '%s' (file system is not support "
                       "large file)\n",
                       __LINE__, path.c_str_utf8());
        notify_event_type = NOTIFY_FILTERED;
        return 0;
    }
    return 1;
}

int Worker::TestRemoveLocalFilter() {
    notify_event_type = NOTIFY_NONE;
    int code = TestCommonFilter();
    if (code == 0)
        return 1;
    Logger::LogMsg(Logger::L_WARNING, kLog,
                   "[WARNING] worker(%d): Filtered Event: '%s' (blocked: %d)\n", __LINE__,
                   GetPath().c_str_utf8(), code);
    notify_event_type = NOTIFY_FILTERED;
    return 0;
}
