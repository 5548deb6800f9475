// The worker's side of the shared handshake and exchange: a pooled connection per request,
// the worker's own stream, abort flag and receive directory.
#include "base/logger.h"
#include "base/utility.h"
#include "sync/connection_pool.h"
#include "sync/exchange.h"
#include "sync/worker/worker.h"
#include "sync/worker/worker_log.h"
#include "wire/result_codes.h"

namespace {

// Build of the old server variant whose replies carry no "max_id".
constexpr uint32_t kOldServerBuild = 2402;

}  // namespace

// The callbacks capture this and the stream points at the worker's own trans_stream, so the
// returned task must not be used after the worker is gone.
ExchangeTask Worker::MakeExchangeTask() {
    ExchangeTask task;
    task.role = ROLE_WORKER;
    task.task_id = GetId();
    task.abort_flag = AbortFlag();
    task.stream = &trans_stream;
    task.recv_dir = GetWorkingDirectory();
    task.is_paused = [this] { return GetState() == PAUSE; };
    task.clear_cache = [this] { ClearCache(); };
    return task;
}

// Every path returns the popped connection to the pool. A failed handshake drops it first, and so
// does a negative result from body; any other result refreshes it with the alive value the
// exchange reported.
int Worker::WithConnection(const std::function<int(Channel&)>& body) {
    std::shared_ptr<ConnectionPool> pool = GetPool();
    if (!pool) {
        WORKER_LOG(L_ERR, "Worker (%d): no connection to the server yet.\n", GetId());
        return WIRE_IO;
    }
    Connection* conn = pool->pop();
    int rc = RequestChannel(*conn, GetViewId(), MakeExchangeTask());
    if (rc != 0) {
        WORKER_LOG(L_ERR, "Worker (%d): failed to set up a connection. %s\n", GetId(),
                   GetErrorString(rc));
        conn->Drop();
        pool->push(conn);
        return rc;
    }
    // Reset before body, so conn->Update gets only an alive value from this body's successful
    // RunProtocol; a body with no successful exchange passes 0.
    last_alive = 0;
    rc = body(*conn->GetChannel());
    if (rc < 0)
        conn->Drop();
    else
        conn->Update(last_alive);
    pool->push(conn);
    return rc;
}

int Worker::RunProtocol(Channel& channel, uint8_t cmd, const PObject& request, PObject& response) {
    int rc = ::RunProtocol(channel, cmd, request, response, MakeExchangeTask());
    // Only a successful exchange records the server's alive value, which WithConnection hands to
    // the connection when the body ends.
    if (rc == 0)
        last_alive = static_cast<const PObject&>(response)["alive"].asUInt32();
    return rc;
}

ustring Worker::GetSessionString() {
    std::shared_ptr<ConnectionPool> pool = GetPool();
    return pool ? pool->getSession() : ustring();
}

bool Worker::IsOldServer() {
    return g_server_version.load() == kOldServerBuild;
}

int Worker::ConnectionId() {
    std::shared_ptr<ConnectionPool> pool = GetPool();
    return pool ? static_cast<int>(pool->getConnectionId()) : 0;
}

ustring Worker::GetClientName() {
    std::shared_ptr<ConnectionPool> pool = GetPool();
    ustring name = pool ? pool->getClientName() : ustring();
    // The name comes from the pool's client name, then the system host name, then "localhost" when
    // that lookup fails.
    if (name.empty() && GetSysHostName(name) != 0)
        name = "localhost";
    return name;
}
