// pause (with the worker drain), resume and session removal.
#include <vector>

#include "base/logger.h"
#include "core/registry.h"
#include "daemon/corvane.h"
#include "daemon/daemon_log.h"
#include "daemon/registry_walk.h"
#include "events/detector.h"
#include "sync/worker/worker.h"

namespace {

// Every registered session id in ascending order.
std::vector<uint64_t> SessionIds() {
    std::vector<uint64_t> ids;
    for (const Registry::Entry& e : RegisteredEntries())
        ids.push_back(e.sess_id);
    return ids;
}

// "session_id" of a pause / resume / remove request; 0 (all sessions) when absent.
uint64_t RequestedSession(const PObject& request) {
    return request.hasMember("session_id") ? request["session_id"].asUInt64() : 0;
}

}  // namespace

void Corvane::SetPauseMark(uint64_t sess_id, bool paused) {
    std::vector<uint64_t> ids = sess_id != 0 ? std::vector<uint64_t>{sess_id} : SessionIds();
    for (uint64_t id : ids) {
        Registry::Entry e;
        if (Registry::getInstance().Find(id, e) == 0)
            continue;
        Logger::LogMsg(Logger::L_INFO, kAppLog,
                       paused ? "[INFO] app(%d): pause session %llu\n"
                              : "[INFO] app(%d): resume session %llu\n",
                       __LINE__, static_cast<unsigned long long>(id));
        e.pause = paused;
        Registry::getInstance().Set(e);
    }
}

void Corvane::pause(const PObject& request) {
    uint64_t sess_id = RequestedSession(request);
    SetPauseMark(sess_id, true);
    drop_session(sess_id);
}

void Corvane::resume(const PObject& request) {
    SetPauseMark(RequestedSession(request), false);
    // The server event pullers wait for a session to become ready; this one just did.
    for (const std::unique_ptr<Task>& t : task) {
        if (t)
            t->Wake();
    }
}

// Waits until every worker busy with the session (any session for 0) has given up its
// current event. The pause mark is already set, so the workers hand that session's events
// back instead of taking them again.
void Corvane::drop_session(uint64_t sess_id) {
    std::vector<Worker*> busy;
    for (Worker* w : Workers()) {
        Worker::ProcessEvent_T current;
        w->GetCurrentProcessEventInfo(current);
        if (current.session_id == 0 || (sess_id != 0 && current.session_id != sess_id))
            continue;
        Logger::LogMsg(Logger::L_INFO, kAppLog, "[INFO] app(%d): pause worker %d\n", __LINE__,
                       w->GetId());
        busy.push_back(w);
    }
    if (!busy.empty()) {
        // Each busy worker's own latch is armed before its abort, so that an acknowledgement
        // cannot come before the arming it answers.
        for (Worker* w : busy) {
            w->ArmDrain();
            Logger::LogMsg(Logger::L_INFO, kAppLog, "[INFO] app(%d): abort worker %d\n", __LINE__,
                           w->GetId());
            w->SetAbort(true);
        }
        Logger::LogMsg(Logger::L_INFO, kAppLog, "[INFO] app(%d): wait for worker drop ...\n",
                       __LINE__);
        for (Worker* w : busy)
            w->WaitDrained();
        Logger::LogMsg(Logger::L_INFO, kAppLog,
                       "[INFO] app(%d): worker drop session done, continue\n", __LINE__);
        for (Worker* w : busy)
            w->SetAbort(false);
    }
    Logger::LogMsg(Logger::L_INFO, kAppLog, "[INFO] app(%d): drop session %llu done\n", __LINE__,
                   static_cast<unsigned long long>(sess_id));
}

int Corvane::remove_one_session(uint64_t sess_id, PObject& reply) {
    const unsigned long long id = sess_id;
    Logger::LogMsg(Logger::L_INFO, kAppLog, "[INFO] app(%d): remove_one_session '%llu'.\n",
                   __LINE__, id);
    Registry::Entry entry;
    if (Registry::getInstance().Find(sess_id, entry) == 0) {
        Logger::LogMsg(Logger::L_ERR, kAppLog,
                       "[ERROR] app(%d): invalid session %llu, stop remove\n", __LINE__, id);
        reply["error"] = "Invalid session.";
        return -1;
    }
    if (!entry.pause) {
        Logger::LogMsg(Logger::L_ERR, kAppLog,
                       "[ERROR] app(%d): remove session %llu without pause, stop remove\n",
                       __LINE__, id);
        reply["error"] = "Remove session without puase";
        return -1;
    }
    // The watch goes first, so that the watcher never looks the session's objects up after
    // they were released.
    if (Detector* detector = GetDetector())
        detector->RemoveWatch(sess_id);
    Registry::getInstance().Clear(sess_id);
    Logger::LogMsg(Logger::L_INFO, kAppLog, "[INFO] app(%d): session '%llu' is removed.\n",
                   __LINE__, id);
    return 0;
}

// A session that is not paused cannot be removed: it is skipped and named in the reply, the
// others go.
void Corvane::remove_all_sessions(PObject& reply) {
    PObject skipped;
    skipped.asArray();
    for (uint64_t id : SessionIds()) {
        PObject one;
        if (remove_one_session(id, one) != 0) {
            reply["error"] = one["error"];
            skipped.asArray().push_back(PObject(id));
        }
    }
    if (!skipped.asArray().empty())
        reply["skipped_sessions"] = skipped;
}

void Corvane::remove_session(const PObject& request, PObject& reply) {
    if (request.hasMember("session_id"))
        (void)remove_one_session(request["session_id"].asUInt64(), reply);
    else
        remove_all_sessions(reply);
}
