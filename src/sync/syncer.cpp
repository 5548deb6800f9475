/*
 * Runs the server-event pull loop of one task thread. Each pass moves the context to the next
 * registered session and skips it while it is paused or held by the progress cache. Otherwise it
 * pulls the session's changes after the stored sync id and lets ProcessEvents hand them on, wait
 * for the workers and only then store the new id. The result code of every visit goes through
 * HandleError, which takes the action from kErrorTable and reports some codes to the UI.
 * uptodate_set and m_pull_waited carry state between visits: they decide when a whole pass was
 * idle, and whether that idle time is spent in a server-side wait or in a local pause.
 */
#include "sync/syncer.h"

#include <atomic>

#include "base/logger.h"
#include "base/settings.h"
#include "events/ui_ipc.h"
#include "store/file_event_db.h"
#include "store/progress_cache.h"
#include "sync/connection_pool.h"
#include "sync/exchange.h"
#include "sync/sync_log.h"
#include "wire/protocol.h"

namespace {

// Widens a sync or session id for the %llu conversions of the log formats.
unsigned long long U(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

enum Report { REPORT_NONE = 0, REPORT_SESSION = 1, REPORT_CONNECTION = 2 };

using enum ServerTaskAction;

// One table row: the action DoTask takes after a result code, and which UI report, if any, the
// code gets.
struct ErrorRow {
    ServerTaskAction action;
    int report;
};

// By the code's absolute value. -21 (the task's own abort) goes on at once: the state check
// that follows pauses or ends the loop. -22 and -23 do not arise in a pull; retried.
const ErrorRow kErrorTable[] = {
    {kGoOn, REPORT_NONE},        {kRetry, REPORT_NONE},       {kRetry, REPORT_NONE},
    {kRetry, REPORT_NONE},       {kUnexpected, REPORT_NONE},  {kUnexpected, REPORT_NONE},
    {kRetry, REPORT_CONNECTION}, {kRetry, REPORT_NONE},       {kUnexpected, REPORT_NONE},
    {kRetry, REPORT_NONE},       {kRetry, REPORT_CONNECTION}, {kUnexpected, REPORT_NONE},
    {kUnexpected, REPORT_NONE},  {kUnexpected, REPORT_NONE},  {kRetry, REPORT_SESSION},
    {kUnexpected, REPORT_NONE},  {kUnexpected, REPORT_NONE},  {kUnexpected, REPORT_NONE},
    {kRetry, REPORT_SESSION},    {kRetry, REPORT_SESSION},    {kRetry, REPORT_NONE},
    {kGoOn, REPORT_NONE},        {kRetry, REPORT_NONE},       {kRetry, REPORT_NONE},
};

// Wait after a pass in which every registered session was found up to date.
constexpr unsigned kAllUpToDateSeconds = 5;

}  // namespace

// m_log writes to the "syncer_debug" component with source "syncer"; only lines written through
// TASK_LOG carry the "Syncer: " prefix, and TASK_LOG_PLAIN lines have none.
Syncer::Syncer()
    : m_stall_seconds(Settings::getInstance().getServerStallSeconds()),
      m_log("syncer_debug", "syncer", "Syncer: ") {}

Syncer::~Syncer() = default;

void Syncer::DoTask() {
    for (;;) {
        // The state is read anew on every turn, so a Stop or Pause from the control thread takes
        // effect at the start of the next visit, after the current pull and its wait have
        // returned.
        const State state = GetState();
        if (state == STOP) {
            TASK_LOG(m_log, L_DEBUG, "stop working, now on view_id %llu, sync_id %llu.",
                     U(context.entry.view_id), U(context.sync_id));
            return;
        }
        if (state == PAUSE) {
            SleepWhilePaused(*this);
            continue;
        }
        // UpdateContext runs first, so the rotation advances even when the chosen session turns
        // out not to be ready; the next turn tries the session after it.
        if (!UpdateContext() || !IsSessionReady()) {
            // Woken when a session is resumed, so that its first pull does not wait.
            WaitForWake(1);
            continue;
        }
        // Every visit ends in a wait chosen by the action, a successful one included, so the
        // pacing between pulls lies in ActionWaitSeconds. A kUnexpected action only adds a
        // critical log line, and the loop goes on.
        const ServerTaskAction action = HandleError(PullEvent());
        if (action == ServerTaskAction::kUnexpected) {
            TASK_LOG_PLAIN(m_log, L_CRIT, "abort()");
        }
        Wait(ActionWaitSeconds(action));
    }
}

bool Syncer::UpdateContext() {
    // Reset first, so a visit that fails before reading the database never carries the previous
    // session's id into the logs or into PullReplyUsable.
    context.sync_id = 0;
    Registry::Entry next;
    // FindNext starts from the current session id; a result of 0 means the registry has no entry,
    // and the cleared context makes the next call start from an empty id.
    if (Registry::getInstance().FindNext(context.entry.sess_id, next) == 0) {
        context.entry.clear();
        return false;
    }
    context.entry = next;
    return true;
}

bool Syncer::IsSessionReady() {
    // The progress-cache check comes before the pause flag and logs, so a session held by the
    // progress syncer is reported on each visit even when it is also paused.
    if (ProgressCache::getInstance().isInProgrssCache(context.entry.sess_id)) {
        TASK_LOG_PLAIN(m_log, L_INFO, "session '%llu' is in ProgrssCache.",
                       U(context.entry.sess_id));
        return false;
    }
    return !context.entry.pause;
}

int Syncer::PullEvent() {
    PObject reply;
    bool error_reply = false;
    // A nonzero rc covers failures to reach the server and error replies whose code maps to a
    // nonzero daemon code; the error_reply branch below is reached only when that mapping gave 0.
    const int rc = PullEventFromServer(reply, error_reply);
    if (rc != 0) {
        return rc;
    }
    if (error_reply) {
        // A final server error (internal class): nothing to apply, and not to be asked again
        // at once, so it is paced like a session without changes (the server did not wait).
        m_pull_waited = false;
        MarkUpToDate();
        return 0;
    }
    return ProcessEvents(reply);
}

int Syncer::PullEventFromServer(PObject& reply, bool& error_reply) {
    const Registry::Entry& entry = context.entry;
    uint64_t sync_id = 0;
    // Without a readable sync id there is no starting point for the pull, so WIRE_SYSTEM is
    // returned before any request is sent.
    if (entry.event_db == nullptr || entry.event_db->getSyncId(sync_id) != 0) {
        TASK_LOG_PLAIN(m_log, L_ERR, "PullEvent: failed to read the sync id of session %llu",
                       U(entry.sess_id));
        return WIRE_SYSTEM;
    }
    // Kept in the context before the request, so ProcessEvents can compare next_sync_id with the
    // id this pull started from.
    context.sync_id = sync_id;
    PObject request;
    request["_action"] = "pull_event";
    request["sync_id"] = sync_id;
    request["path"] = entry.remote_path;
    request["view_id"] = entry.view_id;
    request["node_id"] = entry.node_id;
    request["recursive"] = entry.recursive;
    // Decided anew for each pull; MarkUpToDate reads the flag after the reply to choose between
    // returning at once and pausing.
    m_pull_waited = MayWaitOnServer();
    if (m_pull_waited) {
        request["wait"] = kAllUpToDateSeconds;
    }
    TASK_LOG(m_log, L_DEBUG, "pull event by session %llu (%llu:%s) since %llu", U(entry.sess_id),
             U(entry.view_id), entry.remote_path.c_str_utf8(), U(sync_id));
    // ServerRequest records in step how far the exchange got, and LogRequestFailure uses it to
    // word the failure.
    ServerRequestStep step = REQUEST_STEP_NONE;
    const ExchangeTask task = ExchangeTask::ForTask(ROLE_PULLER, GetId(), AbortFlag());
    const int rc = ServerRequest(entry.view_id, SCMD_EVT_PULL, request, reply, task, &step);
    if (rc != 0) {
        LogRequestFailure(m_log, step, rc);
        return rc;
    }
    if (reply.hasMember("error")) {
        TASK_LOG_PLAIN(m_log, L_ERR, "PullEvent: response: %s.",
                       reply["error"].toString().c_str_utf8());
        error_reply = true;
        // The returned daemon code decides in PullEvent whether the pull counts as failed or as an
        // error reply paced like an idle session.
        return ProtoResp2ErrorCode(reply["error"]["code"].asUInt32(), ROLE_PULLER);
    }
    return 0;
}

int Syncer::ProcessEvents(const PObject& reply) {
    if (!PullReplyUsable(reply, context.sync_id, m_log)) {
        return WIRE_PROTOCOL;
    }
    // Example: a pull from sync id 40 answered with next_sync_id 40 has no changes and marks the
    // session up to date. An answer of 47 hands the event list on, and 47 is stored only after the
    // workers are done.
    const uint64_t next_sync_id = reply["next_sync_id"].asUInt64();
    const uint64_t sess_id = context.entry.sess_id;
    if (next_sync_id == context.sync_id) {
        MarkUpToDate();
        return 0;
    }
    // A session with changes leaves the idle set, so the current pass no longer counts as idle
    // until that session is found up to date again.
    uptodate_set.erase(sess_id);
    // How many were queued does not matter here: the wait below covers whatever was.
    (void)HandOffEvents(context.entry, reply["event_list"]);
    if (!WaitForWorkers(*this, sess_id, m_stall_seconds, m_log)) {
        TASK_LOG_PLAIN(m_log, L_NOTICE,
                       "ProcessEvents: interrupted while waiting events being done ...");
        return WIRE_INTERRUPTED;
    }
    // The new id is written only after the handed-off events were applied or the stall limit
    // passed; if this write fails the old id stays and the same events are pulled again.
    if (context.entry.event_db->setSyncId(next_sync_id) != 0) {
        TASK_LOG_PLAIN(m_log, L_ERR, "ProcessEvents: failed to store sync id %llu of session %llu",
                       U(next_sync_id), U(sess_id));
        return WIRE_SYSTEM;
    }
    return 0;
}

bool Syncer::MayWaitOnServer() {
    const std::shared_ptr<ConnectionPool> pool = GetPool();
    if (!pool || !pool->serverHas(SERVER_FEATURE_WAIT_PULL)) {
        return false;
    }
    // Counts the idle sessions other than the current one. Example: three sessions with {1, 2}
    // idle and session 3 being pulled give 2 + 1 >= 3, so the pull may wait; pulling session 1
    // instead gives 1 + 1 < 3. With a single session the test always holds.
    size_t others_uptodate = uptodate_set.size() - uptodate_set.count(context.entry.sess_id);
    return others_uptodate + 1 >= Registry::getInstance().Size();
}

void Syncer::MarkUpToDate() {
    const uint64_t sess_id = context.entry.sess_id;
    uptodate_set.insert(sess_id);
    TASK_LOG_PLAIN(m_log, L_DEBUG, "session '%llu' is uptodate.", U(sess_id));
    // Reaching the registry's size ends an idle pass; clearing the set starts counting the next
    // pass from zero.
    if (uptodate_set.size() >= Registry::getInstance().Size()) {
        uptodate_set.clear();
        if (m_pull_waited) {
            // The server held this pull until a change or its bound: no pause on top of it.
            TASK_LOG_PLAIN(m_log, L_DEBUG,
                           "all session is uptodate, the server waited for changes.");
            return;
        }
        TASK_LOG_PLAIN(m_log, L_DEBUG, "all session is uptodate, wait for 5 seconds.");
        Wait(kAllUpToDateSeconds);
    }
}

ServerTaskAction Syncer::HandleError(int code) {
    // Positive codes and codes below WIRE_LOCKED have no row. The bounds check keeps -code inside
    // kErrorTable, which needs one row for each value from 0 down to WIRE_LOCKED.
    if (code > 0 || code < WIRE_LOCKED) {
        TASK_LOG(m_log, L_CRIT, "unknown error code [%d].", code);
        return ServerTaskAction::kUnexpected;
    }
    TASK_LOG(m_log, L_DEBUG, "HandleError: %d.", code);
    // Indexed by the negated code: 0 selects the first row, which goes on with no report.
    const ErrorRow& row = kErrorTable[-code];
    Report(row.report, code);
    if (row.action == kUnexpected) {
        TASK_LOG(m_log, L_CRIT, "unexpected error code [%d].", code);
    }
    return row.action;
}

void Syncer::Report(int report, int code) {
    if (report == REPORT_SESSION) {
        UI_IPC::ReportSessionErrorToUI(context.entry.sess_id, code);
    } else if (report == REPORT_CONNECTION) {
        const std::shared_ptr<ConnectionPool> pool = GetPool();
        // Without a pool the connection id is reported as 0.
        UI_IPC::ReportConnectionErrorToUI(pool ? static_cast<int>(pool->getConnectionId()) : 0,
                                          code);
    } else {
        TASK_LOG_PLAIN(m_log, L_DEBUG, "No type for error: %d", code);
    }
}
