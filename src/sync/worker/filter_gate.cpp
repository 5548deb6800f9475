// The filter tests every handler runs before it touches anything, and the records of filtered
// local events in the filter database.
#include <string>

#include "base/logger.h"
#include "filter/black_list.h"
#include "filter/white_list.h"
#include "store/filter_codes.h"
#include "sync/worker/worker.h"
#include "sync/worker/worker_log.h"

namespace {

// Largest file a FAT-family volume holds.
constexpr uint64_t kMsdosFileLimit = 4294967295ULL;

// Returns everything after the last '/'. A path with no slash comes back whole, and a path that
// ends in '/' gives an empty name. For example, "/a/b.txt" gives "b.txt".
ustring BaseNameOf(const ustring& path) {
    size_t slash = path.rfind('/');
    return slash == ustring::npos ? path : path.substr(slash + 1);
}

// Length of a path in UTF-16 units, as the path-length rules count it.
uint64_t Utf16Length(const ustring& path) {
    // Counts char16_t units up to the terminating zero, so a character outside the basic plane
    // counts as two. A null pointer from c_str() counts as length 0.
    const char16_t* p = path.c_str();
    uint64_t n = 0;
    while (p != nullptr && p[n] != 0)
        ++n;
    return n;
}

}  // namespace

// The sync root (an empty path or "/") always passes, and so does a session with no white list.
// Otherwise only the base name is tested, and any nonzero answer is reported as
// FILTER_SELECTIVE_EXT, whatever code the list itself returned.
FilterRuleCode Worker::TestWhiteList() {
    ustring path = GetPath();
    if (path.empty() || path == "/")
        return FILTER_PASS;
    WhiteListCpp* white = GetWhiteList();
    if (white == nullptr)
        return FILTER_PASS;
    return white->Test(BaseNameOf(path)) != 0 ? FILTER_SELECTIVE_EXT : FILTER_PASS;
}

FilterRuleCode Worker::TestPathRules(const ustring& path, const ustring& full_path, bool is_dir) {
    // The full-path length first, then the path rules; the system list before the session's.
    const uint64_t len = Utf16Length(full_path);
    // The session's list may be null and is then skipped. The first nonzero code is returned as it
    // stands, so a system rule hides any session rule on the same path.
    BlackList2* lists[] = {&BlackList2::getInstance(), GetBlackList()};
    for (BlackList2* list : lists) {
        if (list == nullptr)
            continue;
        // A nonzero length code ends the test for this list without trying the path rules.
        int code = list->TestFullPathSize(len);
        if (code == 0)
            code = is_dir ? list->TestDirectoryPath(path) : list->TestFilePath(path);
        if (code != 0)
            return static_cast<FilterRuleCode>(code);
    }
    return FILTER_PASS;
}

FilterRuleCode Worker::TestFilePath(const ustring& path, const ustring& full_path) {
    return TestPathRules(path, full_path, false);
}

FilterRuleCode Worker::TestDirectory(const ustring& path, const ustring& full_path) {
    return TestPathRules(path, full_path, true);
}

// The current event's type picks the directory or the file rules. The relative path feeds the
// rules, while the full local path is used only for the length test.
FilterRuleCode Worker::TestBlackListPath() {
    ustring path = GetPath();
    if (context.current_event.IsDir()) {
        const FilterRuleCode code = TestDirectory(path, GetFullPath());
        if (code != 0) {
            WORKER_LOG(L_DEBUG, "TestBlackListPath: Directory '%s' (blocked: %d)\n",
                       path.c_str_utf8(), static_cast<int>(code));
        }
        return code;
    }
    const FilterRuleCode code = TestFilePath(path, GetFullPath());
    if (code != 0) {
        WORKER_LOG(L_DEBUG, "TestBlackListPath: File '%s' (blocked: %d)\n", path.c_str_utf8(),
                   static_cast<int>(code));
    }
    return code;
}

// A white-list hit always wins as FILTER_SELECTIVE_EXT. The black list is consulted only when the
// white list passes.
FilterRuleCode Worker::TestCommonFilter() {
    if (TestWhiteList() != 0)
        return FILTER_SELECTIVE_EXT;
    return TestBlackListPath();
}

// Returns true when the event must be skipped. Only the three selective codes are stored for
// replay, and AddFilteredEventToDB still drops server events. Any other blocking code, such as a
// path-length code, is only logged.
bool Worker::CommonFilterBlocks() {
    const int code = TestCommonFilter();
    if (code == 0)
        return false;
    WORKER_LOG(L_WARNING, "Filtered Event: '%s' (blocked: %d)\n", GetPath().c_str_utf8(), code);
    // Selective-sync rules are remembered, so the event can be replayed when they change.
    if (code == FILTER_SELECTIVE_EXT || code == FILTER_SELECTIVE_PREFIX ||
        code == FILTER_SELECTIVE_NAME) {
        AddFilteredEventToDB(context.current_event, code);
    }
    return true;
}

// The common filter runs first, then the read-lock check, then the size rules. A locked path or a
// failed status read yields an error verdict rather than a filtered one.
GateVerdict Worker::TestUploadLocalFilter() {
    const ustring path = GetPath();
    if (CommonFilterBlocks())
        return GateVerdict::Filtered();
    int code = 0;
    if (FullPathLocked(FS_ACCESS_READ))
        return GateVerdict::Error(-23);
    FILE_INFO local;
    if (GetFilesystemInfo(local) != 0) {
        WORKER_LOG(L_ERR, "Failed to get file status for '%s'.\n", GetFullPath().c_str_utf8());
        return GateVerdict::Error(-3);
    }
    if (local.isExist && local.type == FT_FILE) {
        // The system size rule is asked first, and the session's rule only if the system one
        // passed. own_rule marks that the session's list produced the code, so only a session
        // FILTER_SELECTIVE_SIZE hit is recorded. Directories and missing files skip the size test.
        code = BlackList2::getInstance().TestFileSize(local.size);
        bool own_rule = false;
        if (code == 0 && GetBlackList() != nullptr) {
            code = GetBlackList()->TestFileSize(local.size);
            own_rule = true;
        }
        if (code != 0) {
            WORKER_LOG(L_WARNING, "Filtered Event: '%s' (blocked: %d)\n", path.c_str_utf8(), code);
            if (own_rule && code == FILTER_SELECTIVE_SIZE)
                AddFilteredEventToDB(context.current_event, code);
            return GateVerdict::Filtered();
        }
    }
    return GateVerdict::Pass();
}

GateVerdict Worker::TestRemoveRemoteFilter() {
    const ustring path = GetPath();
    if (CommonFilterBlocks())
        return GateVerdict::Filtered();
    int code = 0;
    ClientFileEventInfo record = GetDatabaseInfo();
    // Directories and paths with no synced record (syncID 0) pass without further tests.
    if (context.current_event.IsDir() || record.syncID == 0)
        return GateVerdict::Pass();
    FilterLocalEvent stored;
    // When the filter database already holds a record for this path (result 1), the removal is
    // held back too. The record is rewritten from the current event with code 0, where
    // ConvertToFilteredEvent sets is_exist to 0 for EV_REMOVE. A failed write gives an error
    // verdict instead of a filtered one.
    if (FilterDB::getInstance().getLocalFilteredEventByPath(GetSessionId(), path, stored) == 1) {
        WORKER_LOG(L_WARNING, "Filtered Event: '%s' ((blocked: %d)\n", path.c_str_utf8(), 0);
        FilterLocalEvent ev;
        ConvertToFilteredEvent(context.current_event, 0, ev);
        if (FilterDB::getInstance().setLocalFilteredEvent(ev) != 0) {
            WORKER_LOG(L_ERR, "Failed to setLocalFilteredEvent for session '%llu', path '%s' .\n",
                       static_cast<unsigned long long>(GetSessionId()), path.c_str_utf8());
            return GateVerdict::Error(-1);
        }
        return GateVerdict::Filtered();
    }
    // Only the session's size rule is tested here, and it is fed the size stored in the database
    // record rather than a local stat.
    code = GetBlackList() != nullptr ? GetBlackList()->TestFileSize(record.fileSize) : 0;
    if (code == 0)
        return GateVerdict::Pass();
    WORKER_LOG(L_WARNING, "Filtered Event: '%s' ((blocked: %d)\n", path.c_str_utf8(), code);
    if (code == FILTER_SELECTIVE_SIZE)
        AddFilteredEventToDB(context.current_event, code);
    return GateVerdict::Filtered();
}

// Works from the given session and path, not the context. Only a session FILTER_SELECTIVE_PREFIX
// hit counts. It returns true once the removal record is built, and a failed write is only logged.
bool Worker::TestFilteredDeleteEvent(uint64_t session_id, const ustring& path, bool is_dir) {
    BlackList2* own = GetBlackList();
    if (own == nullptr)
        return false;
    int code = is_dir ? own->TestDirectoryPath(path) : own->TestFilePath(path);
    if (code != FILTER_SELECTIVE_PREFIX)
        return false;
    FilterLocalEvent ev;
    ev.sess_id = session_id;
    ev.event_type = Event::EV_REMOVE;
    // Uses 1 for a directory and 0 for a file, as ConvertToFilteredEvent does. Only files get a
    // base name.
    ev.file_type = is_dir ? 1 : 0;
    ev.path = path;
    if (!is_dir)
        ev.base_name = BaseNameOf(path);
    ev.filtered_type = FILTER_SELECTIVE_PREFIX;
    ev.is_exist = 0;
    WORKER_LOG(L_DEBUG, "TestFilteredDeleteEvent: filter '%s' (blocked: %d)\n", path.c_str_utf8(),
               code);
    if (FilterDB::getInstance().setLocalFilteredEvent(ev) != 0) {
        WORKER_LOG(L_ERR, "Failed to set LocalFilteredEvent for session '%llu', path '%s' .\n",
                   static_cast<unsigned long long>(session_id), path.c_str_utf8());
    }
    return true;
}

void Worker::ConvertToFilteredEvent(const Event& e, int code, FilterLocalEvent& out) {
    WORKER_LOG(L_DEBUG, "ConvertToFilteredEvent: event = %s\n", e.toString().c_str_utf8());
    // Resets out first, so any field not set below keeps its default value.
    out = FilterLocalEvent();
    out.sess_id = e.m_sess_id;
    out.file_type = e.IsDir() ? 1 : 0;
    out.path = e.m_path;
    out.event_type = e.m_type;
    out.file_size = e.m_data_size;
    out.file_mod_time = e.m_time;
    out.file_checksum = e.m_data_hash;
    out.filtered_type = code;
    // is_exist is 0 only for a removal event; every other type records the item as present.
    out.is_exist = e.m_type == Event::EV_REMOVE ? 0 : 1;
    if (!e.IsDir())
        out.base_name = BaseNameOf(e.m_path);
}

// Server events are never recorded. A write failure is logged and not reported to the caller.
void Worker::AddFilteredEventToDB(const Event& e, int code) {
    if (e.IsServer())
        return;
    FilterLocalEvent ev;
    ConvertToFilteredEvent(e, code, ev);
    if (FilterDB::getInstance().setLocalFilteredEvent(ev) != 0) {
        WORKER_LOG(L_ERR, "Failed to setLocalFilteredEvent for session '%llu', path '%s' .\n",
                   static_cast<unsigned long long>(e.m_sess_id), e.m_path.c_str_utf8());
    }
}

GateVerdict Worker::TestDownloadRemoteFilter() {
    const ustring path = GetPath();
    const Event& e = context.current_event;
    // Unlike CommonFilterBlocks, this path logs the filtered result but never records it for
    // replay.
    int code = TestCommonFilter();
    if (code != 0) {
        WORKER_LOG(L_WARNING, "Filtered Event: '%s' (blocked: %d)\n", path.c_str_utf8(), code);
        return GateVerdict::Filtered();
    }
    if (e.IsDir())
        return GateVerdict::Pass();
    uint64_t size = e.m_data_size;
    // For a forced sync event the size comes from the database record rather than the event. With
    // no record, the size rules and the volume limit are skipped and the download passes.
    if (e.m_sync_id == Event::FORCE_SYNC_ID) {
        const ClientFileEventInfo record = GetDatabaseInfo();
        if (record.syncID == 0) {
            WORKER_LOG(L_WARNING,
                       "Force download '%s' but cannot find any record in event DB. file size "
                       "filter will NOT work.\n",
                       path.c_str_utf8());
            return GateVerdict::Pass();
        }
        size = record.fileSize;
    }
    // The system size rule is asked first, and the session's rule only if the system one passed.
    // Neither result is recorded.
    code = BlackList2::getInstance().TestFileSize(size);
    if (code == 0 && GetBlackList() != nullptr)
        code = GetBlackList()->TestFileSize(size);
    if (code != 0) {
        WORKER_LOG(L_WARNING, "Filtered Event: '%s' ((blocked: %d)\n", path.c_str_utf8(), code);
        return GateVerdict::Filtered();
    }
    // On a FAT-family root, any file of kMsdosFileLimit bytes or more is refused. Because the test
    // is >=, a file of exactly 4294967295 bytes is refused too.
    if (context.root_entry.isMSDOS && size >= kMsdosFileLimit) {
        WORKER_LOG(L_WARNING, "Filtered Event: '%s' (file system is not support large file)\n",
                   path.c_str_utf8());
        return GateVerdict::Filtered();
    }
    return GateVerdict::Pass();
}

GateVerdict Worker::TestRemoveLocalFilter() {
    // Applying a server removal locally runs only the common filter and records nothing.
    int code = TestCommonFilter();
    if (code == 0)
        return GateVerdict::Pass();
    WORKER_LOG(L_WARNING, "Filtered Event: '%s' (blocked: %d)\n", GetPath().c_str_utf8(), code);
    return GateVerdict::Filtered();
}
