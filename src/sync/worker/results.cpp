// Result codes of the handlers and what the worker does with them.
#include <unistd.h>

#include "base/logger.h"
#include "events/ui_ipc.h"
#include "sync/worker/worker.h"
#include "wire/result_codes.h"

namespace {

const char* const kLog = "worker_debug";

// Retries in place of an unexpected result before the event is handed back.
constexpr int kMaxUnexpectedRetries = 3;

}  // namespace

Worker::ResultAction Worker::ActionOf(int code) {
    // Indexed by -code.
    static const ResultAction kTable[] = {
        {0, ERR_NONE},        // 0 Successful
        {2, ERR_NONE},        // -1 Interrupted
        {1, ERR_NONE},        // -2 I/O error
        {1, ERR_NONE},        // -3 System error (see the counters)
        {-1, ERR_NONE},       // -4 Invalid argument
        {-1, ERR_NONE},       // -5 Protocol error
        {2, ERR_CONNECTION},  // -6 Authentication failure
        {1, ERR_NONE},        // -7 Server error
        {-1, ERR_NONE},       // -8 Event conflict
        {1, ERR_NONE},        // -9 Connection timeout
        {2, ERR_CONNECTION},  // -10 Incompatible version
        {-1, ERR_NONE},       // -11 No such entry
        {-1, ERR_NONE},       // -12 Invalid username
        {-1, ERR_NONE},       // -13 Password and username not matched
        {2, ERR_SESSION},     // -14 ORB disabled
        {2, ERR_SESSION},     // -15 User quota not enough
        {2, ERR_SESSION},     // -16 Disk is full
        // -17 Sync folder missing: the event is kept, the session's other events wait their
        // turn, and the UI learns why the session stands still.
        {2, ERR_SESSION},
        {2, ERR_SESSION},  // -18 View missing/invalid
        {2, ERR_SESSION},  // -19 no permission
        {-1, ERR_NONE},    // -20 path missing
        {1, ERR_NONE},     // -21 aborted by flag
        {2, ERR_SESSION},  // -22 Local disk is full
        {2, ERR_FILE},     // -23 file locked
    };
    if (code > 0 || code < -23)
        return {-1, ERR_NONE};
    return kTable[-code];
}

int Worker::HandleError(int code) {
    if (code > 0 || code < -23) {
        Logger::LogMsg(Logger::L_CRIT, kLog,
                       "[CRIT] worker(%d): worker: unknown error code [%d].\n", __LINE__, code);
        code = -4;  // treated like any other unexpected result below
    }
    ResultAction ra = ActionOf(code);
    Logger::LogMsg(Logger::L_INFO, kLog, "[INFO] worker(%d): Worker (%d): HandleError: %s.\n",
                   __LINE__, GetId(), GetErrorString(code));
    if (ra.action < 0) {
        Logger::LogMsg(Logger::L_CRIT, kLog,
                       "[CRIT] worker(%d): Worker (%d): unexpected error code [%d].\n", __LINE__,
                       GetId(), code);
        if (++unexpected_count <= kMaxUnexpectedRetries)
            return -1;
        // Never spin on one event: after a few tries it goes back to the event manager.
        Logger::LogMsg(Logger::L_CRIT, kLog,
                       "[CRIT] worker(%d): Worker (%d): error code [%d] repeated %d times, event "
                       "handed back\n",
                       __LINE__, GetId(), code, unexpected_count);
        unexpected_count = 0;
        ClearCache();
        return 2;
    }
    unexpected_count = 0;
    int action = ra.action;
    if (code == -3) {
        ClearCache();
        if (++sys_err_count > 3) {
            sys_err_count = 0;
            action = 2;
        }
        if (patch_err_count > 2) {
            Logger::LogMsg(Logger::L_ERR, kLog,
                           "[ERROR] worker(%d): Worker (%d): patch error count has reached limit, "
                           "event will be dropped.\n",
                           __LINE__, GetId());
            patch_err_count = 0;
            action = 0;
        }
    } else {
        sys_err_count = 0;
        patch_err_count = 0;
        if (code == -22) {
            Logger::LogMsg(Logger::L_ERR, kLog, "[ERROR] worker(%d): get disk full\n", __LINE__);
            ClearCache();
        }
    }
    switch (ra.type) {
        case ERR_SESSION:
            UI_IPC::ReportSessionErrorToUI(context.current_event.m_sess_id, code);
            break;
        case ERR_CONNECTION:
            UI_IPC::ReportConnectionErrorToUI(ConnectionId(), code);
            break;
        case ERR_FILE: {
            Event e;
            e.m_path = context.current_event.m_path;
            e.m_sess_id = context.current_event.m_sess_id;
            e.m_mode = context.current_event.m_mode;
            (void)UI_IPC::ReportFileLockedEventToUI(e, code);
            break;
        }
        default:
            Logger::LogMsg(Logger::L_DEBUG, kLog, "[DEBUG] worker(%d): No type for error: %d\n",
                           __LINE__, code);
    }
    return action;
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
