// Result codes of the handlers and what the worker does with them.
#include <unistd.h>

#include "base/logger.h"
#include "events/ui_ipc.h"
#include "sync/worker/results.h"
#include "sync/worker/worker.h"
#include "sync/worker/worker_log.h"
#include "wire/result_codes.h"

namespace {

// Retries in place of an unexpected result before the event is handed back.
constexpr int kMaxUnexpectedRetries = 3;

}  // namespace

ResultAction ActionOf(int code) {
    using A = WorkerAction;
    using R = ErrorType;
    // Indexed by -code.
    static const ResultAction kTable[] = {
        {A::kDone, R::ERR_NONE},            // 0 Successful
        {A::kHandBack, R::ERR_NONE},        // -1 Interrupted
        {A::kRetry, R::ERR_NONE},           // -2 I/O error
        {A::kRetry, R::ERR_NONE},           // -3 System error (see the counters)
        {A::kUnexpected, R::ERR_NONE},      // -4 Invalid argument
        {A::kUnexpected, R::ERR_NONE},      // -5 Protocol error
        {A::kHandBack, R::ERR_CONNECTION},  // -6 Authentication failure
        {A::kRetry, R::ERR_NONE},           // -7 Server error
        {A::kUnexpected, R::ERR_NONE},      // -8 Event conflict
        {A::kRetry, R::ERR_NONE},           // -9 Connection timeout
        {A::kHandBack, R::ERR_CONNECTION},  // -10 Incompatible version
        {A::kUnexpected, R::ERR_NONE},      // -11 No such entry
        {A::kUnexpected, R::ERR_NONE},      // -12 Invalid username
        {A::kUnexpected, R::ERR_NONE},      // -13 Password and username not matched
        {A::kHandBack, R::ERR_SESSION},     // -14 ORB disabled
        {A::kHandBack, R::ERR_SESSION},     // -15 User quota not enough
        {A::kHandBack, R::ERR_SESSION},     // -16 Disk is full
        // -17 Sync folder missing: the event is kept, the session's other events wait their
        // turn, and the UI learns why the session stands still.
        {A::kHandBack, R::ERR_SESSION},
        {A::kHandBack, R::ERR_SESSION},  // -18 View missing/invalid
        {A::kHandBack, R::ERR_SESSION},  // -19 no permission
        {A::kUnexpected, R::ERR_NONE},   // -20 path missing
        {A::kRetry, R::ERR_NONE},        // -21 aborted by flag
        {A::kHandBack, R::ERR_SESSION},  // -22 Local disk is full
        {A::kHandBack, R::ERR_FILE},     // -23 file locked
    };
    if (code > 0 || code < WIRE_LOCKED)
        return {A::kUnexpected, R::ERR_NONE};
    return kTable[-code];
}

WorkerAction Worker::HandleError(int code) {
    if (code > 0 || code < WIRE_LOCKED) {
        WORKER_LOG(L_CRIT, "worker: unknown error code [%d].\n", code);
        code = WIRE_INVALID_ARG;  // treated like any other unexpected result below
    }
    const ResultAction ra = ActionOf(code);
    WORKER_LOG(L_INFO, "Worker (%d): HandleError: %s.\n", GetId(), GetErrorString(code));
    if (ra.action == WorkerAction::kUnexpected) {
        WORKER_LOG(L_CRIT, "Worker (%d): unexpected error code [%d].\n", GetId(), code);
        if (++unexpected_count <= kMaxUnexpectedRetries)
            return WorkerAction::kUnexpected;
        // Never spin on one event: after a few tries it goes back to the event manager.
        WORKER_LOG(L_CRIT, "Worker (%d): error code [%d] repeated %d times, event handed back\n",
                   GetId(), code, unexpected_count);
        unexpected_count = 0;
        ClearCache();
        return WorkerAction::kHandBack;
    }
    unexpected_count = 0;
    WorkerAction action = ra.action;
    if (code == WIRE_SYSTEM) {
        ClearCache();
        if (++sys_err_count > 3) {
            sys_err_count = 0;
            action = WorkerAction::kHandBack;
        }
        if (patch_err_count > 2) {
            WORKER_LOG(L_ERR,
                       "Worker (%d): patch error count has reached limit, event will be dropped.\n",
                       GetId());
            patch_err_count = 0;
            action = WorkerAction::kDone;
        }
    } else {
        sys_err_count = 0;
        patch_err_count = 0;
        if (code == WIRE_LOCAL_DISK_FULL) {
            WORKER_LOG(L_ERR, "get disk full\n");
            ClearCache();
        }
    }
    ReportResult(ra.type, code);
    return action;
}

void Worker::ReportResult(ErrorType report, int code) {
    switch (report) {
        case ErrorType::ERR_SESSION:
            UI_IPC::ReportSessionErrorToUI(context.current_event.m_sess_id, code);
            break;
        case ErrorType::ERR_CONNECTION:
            UI_IPC::ReportConnectionErrorToUI(ConnectionId(), code);
            break;
        case ErrorType::ERR_FILE: {
            Event e;
            e.m_path = context.current_event.m_path;
            e.m_sess_id = context.current_event.m_sess_id;
            e.m_mode = context.current_event.m_mode;
            (void)UI_IPC::ReportFileLockedEventToUI(e, code);  // a UI that is not listening
            break;
        }
        case ErrorType::ERR_NONE:
            WORKER_LOG(L_DEBUG, "No type for error: %d\n", code);
    }
}

void Worker::ClearPObject(PObject& obj) {
    // Only files this worker made in the working directory go; a request that refers to the
    // user's own file must never delete it.
    const ustring& work = context.working_directory;
    if (!work.empty()) {
        const ustring prefix = work + "/";
        for (const char* key : {"file", "mac_attribute"}) {
            const PObject& data = static_cast<const PObject&>(obj)[key]["data"];
            if (!data.isBinary())
                continue;
            const ustring& path = data.asBinary().path;
            if (path.size() > prefix.size() && path.compare(prefix, prefix.size()) == 0)
                unlink(path.c_str_utf8());
        }
    }
    obj.clear();
}

void Worker::ClearCache() {
    ClearPObject(cached_response);
    ClearPObject(cached_request);
    if (!upload_sign_file.empty()) {
        unlink(upload_sign_file.c_str_utf8());
        upload_sign_file.clear();
    }
}
