// get_status: sessions, the connection and the workers that transfer a file.
#include <vector>

#include "core/registry.h"
#include "daemon/corvane.h"
#include "daemon/registry_walk.h"
#include "events/event_manager.h"
#include "sync/connection_pool.h"
#include "sync/worker/worker.h"

namespace {

// Adds "session_list" only when at least one session is registered, so an empty registry leaves
// the key out of the reply.
void AddSessions(PObject& reply) {
    std::vector<Registry::Entry> entries = RegisteredEntries();
    if (entries.empty())
        return;
    PObject& list = reply["session_list"];
    for (const Registry::Entry& e : entries) {
        int pending = EventManager::getInstance().GetAllPendingEventCount(e.sess_id);
        PObject one;
        one["session_id"] = e.sess_id;
        // A session is "syncing" while any of its events is pending, and the count of those events
        // is reported as its unfinished files.
        one["status"] = pending > 0 ? "syncing" : "uptodate";
        // The ternary keeps a negative count from wrapping in the unsigned cast: -1 is reported as
        // 0, not as a huge number.
        one["unfinished_files"] = static_cast<uint64_t>(pending > 0 ? pending : 0);
        // Whoever paused it (any control client, or a session not yet resumed).
        one["paused"] = static_cast<uint64_t>(e.pause ? 1 : 0);
        list.asArray().push_back(one);
    }
}

void AddConnection(PObject& reply) {
    std::shared_ptr<ConnectionPool> pool = GetPool();
    // Without a pool the reply gets no "connection_list" at all.
    if (!pool)
        return;
    PObject one;
    one["connection_id"] = pool->getConnectionId();
    one["status"] = pool->isConnected() ? "connected" : "disconnected";
    reply["connection_list"].asArray().push_back(one);
}

}  // namespace

void Corvane::get_status(PObject& reply) {
    AddSessions(reply);
    AddConnection(reply);
    for (Worker* w : Workers()) {
        uint64_t sess_id = 0, done = 0, total = 0;
        ustring path;
        Worker::WorkingType type = Worker::W_TYPE_NONE;
        w->GetWorkingStatus(sess_id, path, type, done, total);
        // Idle workers are left out; any busy type other than upload is reported as downloading.
        if (type == Worker::W_TYPE_NONE)
            continue;
        PObject one;
        one["session_id"] = sess_id;
        one["path"] = path;
        one["status"] = type == Worker::W_TYPE_UPLOAD ? "uploading" : "downloading";
        one["progress"] = done;
        one["total_size"] = total;
        reply["worker_list"].asArray().push_back(one);
    }
}
