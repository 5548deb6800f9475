// Selective-sync reconciliation, resume conditions and reload_session.
#include <set>
#include <utility>
#include <vector>

#include "base/logger.h"
#include "core/registry.h"
#include "daemon/corvane.h"
#include "daemon/daemon_log.h"
#include "events/event_generator.h"
#include "filter/black_list.h"
#include "filter/filter.h"
#include "filter/selective_sync.h"
#include "filter/white_list.h"
#include "store/file_event_db.h"
#include "store/filter_codes.h"
#include "store/filter_db.h"
#include "store/progress_cache.h"

namespace {

// The filter file's selective-sync rules stamped with `sync_id`. 0 or -1 (logged).
int ReadSelectiveRules(uint64_t sess_id, uint64_t sync_id, const ustring& filter_path,
                       SelectiveSyncInfo& out) {
    // filter_destroy runs on the failed read as well as after the conversion, so the Filter is
    // released on every return past this point.
    Filter filter;
    if (filter_init(&filter) != 0 || filter_read(&filter, filter_path.c_str_utf8()) != 0) {
        Logger::LogMsg(Logger::L_ERR, kAppLog, "[ERROR] app(%d): Failed to read filter [%s]\n",
                       __LINE__, filter_path.c_str_utf8());
        filter_destroy(&filter);
        return -1;
    }
    // The rules read from the file are stamped with sync_id, and the conversion's return code
    // becomes this function's result.
    int rc = ConvertFilterFileToSelectiveSyncInfo(sess_id, sync_id, filter, out);
    filter_destroy(&filter);
    return rc;
}

}  // namespace

// Compares the rules now in the filter file with those recorded in the filter database, one kind
// at a time, and lets CompareFilterList and CompareSizeFilter act on the differences for the
// session's local folder. It returns -1 at the first failing kind, so later kinds are then not
// compared, and returns 0 only after prefix, name, extension and size all succeed.
int Corvane::reload_filter(uint64_t sess_id, uint64_t sync_id, const ustring& filter_path,
                           const ustring& local_folder) {
    SelectiveSyncInfo current;
    SelectiveSyncInfo recorded;
    if (ReadSelectiveRules(sess_id, sync_id, filter_path, current) != 0)
        return -1;
    if (FilterDB::getInstance().ConvertFilterDBToSelectiveSyncInfo(sess_id, recorded) != 0) {
        Logger::LogMsg(Logger::L_ERR, kAppLog,
                       "[ERROR] app(%d): Failed to convert from filter DB.\n", __LINE__);
        return -1;
    }
    // Kind binds each rule type code to references into the two SelectiveSyncInfo objects, so the
    // loop below treats the three set-based kinds alike. The references stay valid because current
    // and recorded outlive the loop.
    struct Kind {
        int type;
        const std::set<FilterInfo>& recorded;
        const std::set<FilterInfo>& current;
        const char* name;
    };
    const Kind kinds[] = {
        {FILTER_SELECTIVE_PREFIX, recorded.black_prefix, current.black_prefix, "PATH_PREFIX"},
        {FILTER_SELECTIVE_NAME, recorded.black_name, current.black_name, "BLACK_NAME"},
        {FILTER_SELECTIVE_EXT, recorded.black_ext, current.black_ext, "BLACK_EXTENSION"},
    };
    for (const Kind& k : kinds) {
        if (CompareFilterList(sess_id, k.type, k.recorded, k.current, local_folder) != 0) {
            Logger::LogMsg(Logger::L_ERR, kAppLog,
                           "[ERROR] app(%d): Failed to CompareFilterList for %s.\n", __LINE__,
                           k.name);
            return -1;
        }
    }
    // The size rule is compared on its own, by its own function, after the three list kinds.
    if (CompareSizeFilter(sess_id, recorded.black_size, current.black_size) != 0) {
        Logger::LogMsg(Logger::L_ERR, kAppLog, "[ERROR] app(%d): Failed to CompareSizeFilter.\n",
                       __LINE__);
        return -1;
    }
    return 0;
}

// Copies each stored resume condition of the session into the process-wide ProgressCache under its
// row id. A database failure returns -1 before anything is added; a session with no conditions
// returns 0 and adds nothing.
int Corvane::load_resume_condition(uint64_t sess_id) {
    std::vector<std::pair<uint64_t, ResumeCondition>> conditions;
    if (FilterDB::getInstance().getResumeConditionsBySession(sess_id, conditions) != 0) {
        Logger::LogMsg(Logger::L_ERR, kAppLog,
                       "[ERROR] app(%d): Failed to get resume condition for session '%llu'\n",
                       __LINE__, static_cast<unsigned long long>(sess_id));
        return -1;
    }
    for (const auto& [row_id, condition] : conditions) {
        Logger::LogMsg(Logger::L_INFO, kAppLog,
                       "[INFO] app(%d): Add row_id '%llu' to progress_cache.\n", __LINE__,
                       static_cast<unsigned long long>(row_id));
        ProgressCache::getInstance().addProgressEntry(row_id, condition);
    }
    return 0;
}

// Reloads a paused session's black and white lists from its config folder, reconciles its
// selective-sync rules with the recorded ones, then re-queues its locally filtered events. Each
// failing step sets reply["error"] and returns, so the later steps do not run. On success the
// reply is left untouched.
void Corvane::reload_session(const PObject& request, PObject& reply) {
    if (!request.hasMember("session_id")) {
        Logger::LogMsg(Logger::L_ERR, kAppLog, "[ERROR] app(%d): Invalid parameter\n.", __LINE__);
        reply["error"] = "Invalid parameter";
        return;
    }
    const uint64_t sess_id = request["session_id"].asUInt64();
    const unsigned long long id = sess_id;
    Registry::Entry entry;
    if (Registry::getInstance().Find(sess_id, entry) == 0) {
        Logger::LogMsg(Logger::L_ERR, kAppLog,
                       "[ERROR] app(%d): invalid session %llu, stop reload\n", __LINE__, id);
        reply["error"] = "Invalid session.";
        return;
    }
    // A session without the pause mark is refused here, just as remove_one_session refuses one.
    if (!entry.pause) {
        Logger::LogMsg(Logger::L_ERR, kAppLog,
                       "[ERROR] app(%d): reload session %llu without pause, stop reload\n",
                       __LINE__, id);
        reply["error"] = "Reload session without puase";
        return;
    }
    // black_path is kept because reload_filter reads this same file again, this time for its
    // selective-sync rules.
    const ustring black_path = entry.config_path + "/conf" + "/blacklist.filter";
    if (entry.black_list->Load(black_path) != 0) {
        Logger::LogMsg(Logger::L_ERR, kAppLog,
                       "[ERROR] app(%d): failed to reload black list filter for sesion %llu\n",
                       __LINE__, id);
        reply["error"] = "Failed to load black list.";
        return;
    }
    if (entry.white_list->Load(entry.config_path + "/conf" + "/whitelist.filter") != 0) {
        Logger::LogMsg(Logger::L_ERR, kAppLog,
                       "[ERROR] app(%d): failed to reload white klist filter for sesion %llu\n",
                       __LINE__, id);
        reply["error"] = "Failed to load white list.";
        return;
    }
    uint64_t sync_id = 0;
    // The selective rules that reload_filter reads from the filter file are stamped with the
    // current sync id.
    if (entry.event_db->getSyncId(sync_id) != 0) {
        Logger::LogMsg(Logger::L_ERR, kAppLog,
                       "[ERROR] app(%d): Failed to get sync_id for session %llu\n", __LINE__, id);
        reply["error"] = "Failed to get current sync_id.";
        return;
    }
    Logger::LogMsg(Logger::L_INFO, kAppLog,
                   "[INFO] app(%d): Reload session (%llu), current sync_id [%llu]\n", __LINE__, id,
                   static_cast<unsigned long long>(sync_id));
    if (reload_filter(sess_id, sync_id, black_path, entry.local_path) != 0) {
        Logger::LogMsg(Logger::L_ERR, kAppLog,
                       "[ERROR] app(%d): failed to reload_filter for sess (%llu)\n", __LINE__, id);
        reply["error"] = "Failed to reload filter.";
        return;
    }
    // Reached only when every step above has succeeded; nothing about the re-queued events goes
    // into the reply.
    ReinjectFilteredEvents(sess_id);
}

// Reads the session's locally filtered events back from the filter database and hands each one to
// PushEvent, in the set's order. The registry entry is looked up first because PushEvent takes the
// whole entry. A missing entry or a failed dump only logs a warning and returns, with nothing
// queued.
void Corvane::ReinjectFilteredEvents(uint64_t sess_id) {
    const unsigned long long id = sess_id;
    Logger::LogMsg(Logger::L_INFO, kAppLog,
                   "[INFO] app(%d): reload local filtered events from database for session "
                   "'%llu'\n",
                   __LINE__, id);
    Registry::Entry entry;
    std::set<FilterLocalEvent> events;
    if (Registry::getInstance().Find(sess_id, entry) == 0 ||
        FilterDB::getInstance().dumpLocalFilteredEvent(sess_id, events) != 0) {
        Logger::LogMsg(Logger::L_WARNING, kAppLog,
                       "[WARNING] app(%d): failed to dump resume items for session '%llu'... \n",
                       __LINE__, id);
        return;
    }
    for (const FilterLocalEvent& e : events)
        (void)PushEvent(entry, e);  // an event that cannot be queued is logged there
}
