/*
 * Runs the progress syncer's loop. Each pass picks one ready resume condition from the progress
 * cache and sends a pull_event built from its filter through ServerRequest. It hands the returned
 * records to the event generator, waits for the workers, then moves the condition's sync id on in
 * the filter database and the cache; a pull that returns the same sync id removes the condition
 * instead. HandleError turns each pass's result into a ServerTaskAction that sets the wait before
 * the next pass, and the context chosen by UpdateContext is what the later steps read.
 */
#include "sync/progress_syncer.h"

#include <atomic>

#include "base/logger.h"
#include "base/settings.h"
#include "events/event_manager.h"
#include "filter/selective_sync.h"
#include "store/filter_codes.h"
#include "store/filter_db.h"
#include "sync/exchange.h"
#include "sync/sync_log.h"
#include "wire/protocol.h"

namespace {

unsigned long long U(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

// Action index by the code's absolute value. -21 (own abort) goes on at once to the state
// check; -22 and -23 are retried after 3 s.
using enum ServerTaskAction;

// One row per code from 0 to -23, so kActions[-code] is the action: -7 gives index 7, kRetry, a 3
// s wait; -2 also gives kRetry; 0 and -21 give kGoOn. With 24 rows, -code must stay below 24.
const ServerTaskAction kActions[] = {
    kGoOn,       kLongRetry,  kRetry,      kRetry,      kUnexpected, kUnexpected,
    kLongRetry,  kRetry,      kUnexpected, kRetry,      kLongRetry,  kUnexpected,
    kUnexpected, kUnexpected, kLongRetry,  kUnexpected, kUnexpected, kUnexpected,
    kLongRetry,  kLongRetry,  kLongRetry,  kGoOn,       kRetry,      kRetry,
};

}  // namespace

ProgressSyncer::ProgressSyncer()
    : m_stall_seconds(Settings::getInstance().getServerStallSeconds()),
      m_log("progress_syncer_debug", "progress-syncer") {}

ProgressSyncer::~ProgressSyncer() = default;

void ProgressSyncer::DoTask() {
    TASK_LOG(m_log, L_DEBUG, "ProgressSyncer START.");
    for (;;) {
        const State state = GetState();
        if (state == STOP) {
            TASK_LOG(m_log, L_DEBUG,
                     "ProgressSyncer : stop working, now on sess_id = %llu, sync_id = %llu.",
                     U(context.reg_entry.sess_id), U(context.progress_entry.condition.sync_id));
            return;
        }
        if (state == PAUSE) {
            SleepWhilePaused(*this);
            continue;
        }
        // No ready condition: look again after a second.
        if (!UpdateContext()) {
            Wait(1);
            continue;
        }
        const ServerTaskAction action = HandleError(PullEvent());
        if (action == ServerTaskAction::kUnexpected) {
            // Only logged; the loop goes on after the 3 s wait that ActionWaitSeconds gives an
            // unexpected code.
            TASK_LOG(m_log, L_CRIT, "abort()");
        }
        // After a final server error (m_idle), kGoOn would give no wait at all, so the next pass
        // is paced to one second.
        Wait(m_idle ? 1 : ActionWaitSeconds(action));
    }
}

bool ProgressSyncer::UpdateContext() {
    // Cleared first, so a false result leaves no stale condition for PullEvent or the tests to
    // read.
    context.clear();
    for (const ProgressCache::Entry& candidate :
         ProgressCache::getInstance().getProgressEntries()) {
        const uint64_t sess_id = candidate.condition.sess_id;
        Registry::Entry entry;
        // Find gives 0 when the session is not registered.
        if (Registry::getInstance().Find(sess_id, entry) == 0) {
            // Served by nobody ever again in this run; its row stays in the filter database.
            TASK_LOG(m_log, L_ERR, "Cannot find corresponding registry entry for sess_id '%llu'.",
                     U(sess_id));
            TASK_LOG(m_log, L_INFO,
                     "resume condition (%llu) leaves the cache; its row stays in the database.",
                     U(candidate.row_id));
            ProgressCache::getInstance().rmProgressEntry(candidate.row_id);
            continue;
        }
        if (!IsSessionReady(entry)) {
            continue;
        }
        context.row_id = candidate.row_id;
        context.progress_entry = candidate;
        context.reg_entry = entry;
        const ResumeCondition& c = candidate.condition;
        TASK_LOG(m_log, L_DEBUG,
                 "Find an resume_condition (%llu): sess_id (%llu), sync_id (%llu), type (%d), desc "
                 "[%s].",
                 U(candidate.row_id), U(c.sess_id), U(c.sync_id), c.filter_type,
                 c.filter_desc.c_str_utf8());
        return true;
    }
    return false;
}

bool ProgressSyncer::IsSessionReady(const Registry::Entry& entry) {
    if (entry.pause) {
        TASK_LOG(m_log, L_DEBUG, "session (%llu) is under pause status.", U(entry.sess_id));
        return false;
    }
    // Any pending server event of the session, as counted by the event manager, holds the
    // condition back until a later pass.
    const int pending = EventManager::getInstance().GetPendingServerEvent(entry.sess_id);
    if (pending > 0) {
        TASK_LOG(m_log, L_DEBUG, "session (%llu) still has '%d' pending server events.",
                 U(entry.sess_id), pending);
        return false;
    }
    return true;
}

PObject ProgressSyncer::PrepareRequest() {
    const Registry::Entry& entry = context.reg_entry;
    const ResumeCondition& cond = context.progress_entry.condition;
    PObject request;
    // Session and agent are added by ServerRequest; only the pull cursor, the session's remote
    // scope and the condition go here.
    request["_action"] = "pull_event";
    request["sync_id"] = cond.sync_id;
    request["path"] = entry.remote_path;
    request["view_id"] = entry.view_id;
    request["node_id"] = entry.node_id;
    request["recursive"] = entry.recursive;
    // The condition's filter_type picks the one key that goes under "condition"; an unknown type
    // sends the request with no condition.
    switch (cond.filter_type) {
        case FILTER_SELECTIVE_SIZE: {
            uint64_t min_size = 0;
            uint64_t max_size = 0;
            if (DecodeResumeSizeFilterDesc(cond.filter_desc, min_size, max_size) != 0) {
                TASK_LOG(m_log, L_ERR, "Failed to decode resume size filter '%s'",
                         cond.filter_desc.c_str_utf8());
                break;
            }
            request["condition"]["min_size"] = min_size;
            request["condition"]["max_size"] = max_size;
            break;
        }
        case FILTER_SELECTIVE_NAME:
            request["condition"]["name"] = cond.filter_desc;
            break;
        case FILTER_SELECTIVE_PREFIX:
            request["condition"]["prefix"] = cond.filter_desc;
            break;
        case FILTER_SELECTIVE_EXT:
            request["condition"]["extension"] = cond.filter_desc;
            break;
        default:
            TASK_LOG(m_log, L_WARNING, "Unknow filter type '%d'.", cond.filter_type);
            break;
    }
    return request;
}

int ProgressSyncer::PullEvent() {
    m_idle = false;
    PObject request = PrepareRequest();
    PObject reply;
    ServerRequestStep step = REQUEST_STEP_NONE;
    // The task's abort flag lets Pause or Stop break a blocked exchange; the step tells
    // LogRequestFailure which stage failed.
    const ExchangeTask task = ExchangeTask::ForTask(ROLE_PROGRESS_SYNCER, GetId(), AbortFlag());
    int rc = ServerRequest(context.reg_entry.view_id, SCMD_EVT_PULL, request, reply, task, &step);
    if (rc != 0) {
        LogRequestFailure(m_log, step, rc);
        return rc;
    }
    if (reply.hasMember("error")) {
        TASK_LOG(m_log, L_ERR, "PullEvent: response: %s.", reply["error"].toString().c_str_utf8());
        // Example: an error class that maps to -7 is retried after 3 s with the sync id unchanged;
        // a class 0x7000 code maps to 0 and sets m_idle.
        rc = ProtoResp2ErrorCode(reply["error"]["code"].asUInt32(), ROLE_PROGRESS_SYNCER);
        // A final server error: nothing to apply; the condition stays and is asked for later.
        m_idle = rc == 0;
        return rc;
    }
    if (ProcessEvents(reply) != 0) {
        TASK_LOG(m_log, L_ERR, "PullEvent: fail to process event.");
        return WIRE_INTERRUPTED;
    }
    return 0;
}

int ProgressSyncer::ProcessEvents(const PObject& reply) {
    const uint64_t row_id = context.row_id;
    const uint64_t from = context.progress_entry.condition.sync_id;
    // Checked before anything is queued, so a malformed reply changes neither the workers' queue
    // nor the stored sync id.
    if (!PullReplyUsable(reply, from, m_log)) {
        return WIRE_INTERRUPTED;
    }
    const uint64_t next_sync_id = reply["next_sync_id"].asUInt64();
    if (next_sync_id == from) {
        CaughtUp();
        return 0;
    }
    // How many were queued does not matter here: the wait below covers whatever was.
    (void)HandOffEvents(context.reg_entry, reply["event_list"]);
    // The sync id may only move on once every handed-off record is carried out; on a stall, stop,
    // pause or removed session it stays at `from` and the same range is pulled again later.
    if (!WaitForWorkers(*this, context.reg_entry.sess_id, m_stall_seconds, m_log)) {
        TASK_LOG(m_log, L_NOTICE, "ProcessEvents: interrupted while waiting events being done ...");
        return WIRE_INTERRUPTED;
    }
    // Database first, cache second: if the write fails, both still hold the old sync id. Example:
    // from 100 and next 140, the row and the cache entry both become 140 and the next pull asks
    // from 140.
    if (FilterDB::getInstance().updateResumeSyncId(row_id, next_sync_id) != 0) {
        TASK_LOG(m_log, L_ERR,
                 "ProcessEvents: faile to update sync_id (%llu) to filter_resume_table for "
                 "row_id(%llu)",
                 U(next_sync_id), U(row_id));
        return WIRE_INTERRUPTED;
    }
    ProgressCache::getInstance().updateProgressSyncId(row_id, next_sync_id);
    return 0;
}

void ProgressSyncer::CaughtUp() {
    const uint64_t row_id = context.row_id;
    TASK_LOG(m_log, L_DEBUG, "already uptodate for current event pull condition.");
    // A failed delete is only logged; the cache entry is removed anyway, so the row stays in the
    // database while this run no longer serves it.
    if (FilterDB::getInstance().rmResumeCondition(row_id) != 0) {
        TASK_LOG(m_log, L_ERR, "ProcessEvents: fail to remove resume condition for row_id(%llu)",
                 U(row_id));
    }
    ProgressCache::getInstance().rmProgressEntry(row_id);
}

ServerTaskAction ProgressSyncer::HandleError(int code) {
    // Positive codes and codes below WIRE_LOCKED are kept from indexing kActions.
    if (code > 0 || code < WIRE_LOCKED) {
        TASK_LOG(m_log, L_CRIT, "ProgressSyncer: unknown error code [%d].", code);
        return ServerTaskAction::kUnexpected;
    }
    TASK_LOG(m_log, L_DEBUG, "ProgressSyncer: HandleError: %d.", code);
    const ServerTaskAction action = kActions[-code];
    if (action == kUnexpected) {
        TASK_LOG(m_log, L_CRIT, "ProgressSyncer: unexpected error code [%d].", code);
    }
    return action;
}
