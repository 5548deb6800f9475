/*
 * Carries request and reply exchanges with the server over pooled connections. ServerRequest is
 * the common path. It copies the process-wide pool, borrows a connection, readies it with
 * RequestChannel (TCP open, optional encrypt_channel and TLS, then connect with the session), runs
 * one request through RunProtocol, and returns the connection, dropped on failure or with its
 * keep-alive refreshed from the reply. RunPipeline sends several requests on one channel before
 * reading their replies. ExchangeFailure, StreamErr2DaemonErr and ProtoResp2ErrorCode turn
 * failures into WIRE_* codes that depend on the task's role. Connects record the server build and
 * the announced features, and a refused TLS certificate is reported once until one verifies.
 */
#include "sync/exchange.h"

#include <memory>
#include <mutex>
#include <string>

#include "base/logger.h"
#include "events/ui_ipc.h"
#include "sync/sync_log.h"
#include "sync/task_log.h"
#include "wire/protocol.h"
#include "wire/result_codes.h"

// Server build from the latest connect by any role but the progress syncer; 0 until then. It is
// atomic because connects from different tasks store it without a lock.
std::atomic<uint32_t> g_server_version{0};

namespace {

// Build assumed for a server whose connect reply does not announce one.
constexpr uint32_t kOldServerBuild = 2402;

// A fresh TaskLog each call: workers get their task id in the prefix, the progress syncer its own
// log name, and every other role the syncer log.
TaskLog LogOf(const ExchangeTask& task) {
    switch (task.role) {
        case ROLE_PROGRESS_SYNCER:
            return TaskLog("progress_syncer_debug", "progress-syncer", "Syncer: ");
        case ROLE_WORKER:
            return TaskLog("worker_debug", "worker",
                           "Worker (" + std::to_string(task.task_id) + "): ");
        default:
            return TaskLog("syncer_debug", "syncer", "Syncer: ");
    }
}

// A null flag means the task cannot be aborted; any non-zero value counts as raised.
bool AbortRaised(const ExchangeTask& task) {
    return task.abort_flag != nullptr &&
           std::atomic_ref<int>(*task.abort_flag).load(std::memory_order_relaxed) != 0;
}

// The text lives in a thread_local buffer, so the pointer stays good until this thread's next
// call, which is long enough for one log argument.
const char* ActionOf(const PObject& request) {
    static thread_local std::string action;
    action = request["_action"].asString().c_str_utf8();
    return action.c_str();
}

// Worker uploads set release_flag_after_send in RunProtocol.
bool IsUpload(const PObject& request) {
    const ustring action = request["_action"].asString();
    return action == "upload" || action == "resume_upload";
}

// The "error" member's text for a log line.
std::string ErrorText(const PObject& reply) {
    return reply["error"].toString().c_str_utf8();
}

// A refused server certificate is told to the UI once per outage: every retry fails the same
// way until the certificate or the trusted CA changes, and the user must act. A handshake
// that verifies ends the outage.
std::mutex g_cert_lock;
bool g_cert_reported = false;

// The flag is set under the lock and the report is made after it, so concurrent refusals produce
// one log line and one UI message.
void NoteCertificateRefused(int connection_id, const ustring& why, const ExchangeTask& task) {
    {
        std::lock_guard<std::mutex> g(g_cert_lock);
        if (g_cert_reported) {
            return;
        }
        g_cert_reported = true;
    }
    TASK_LOG(LogOf(task), L_ERR,
             "the server's TLS certificate failed verification (%s); check tls_ca_file and the "
             "server address",
             why.c_str_utf8());
    (void)UI_IPC::ReportCertificateErrorToUI(connection_id, why);  // a UI not listening misses it
}

// Called after each TLS conversion that verifies, so the next refusal is reported again.
void NoteCertificateAccepted() {
    std::lock_guard<std::mutex> g(g_cert_lock);
    g_cert_reported = false;
}

// encrypt_channel, then TLS on the same socket. 0 or a negative code.
int EncryptChannel(Channel& channel, int connection_id, const ExchangeTask& task) {
    TASK_LOG(LogOf(task), L_INFO, "request ssl channel");
    PObject request;
    request["_action"] = "encrypt_channel";
    AppendAgent(request);
    PObject reply;
    int rc = RunProtocol(channel, SCMD_REQUEST_SSL_2, request, reply, task);
    if (rc != 0) {
        return rc;
    }
    if (reply.hasMember("error")) {
        TASK_LOG(LogOf(task), L_ERR, "request SSL: %s", ErrorText(reply).c_str());
        return WIRE_IO;
    }
    TASK_LOG(LogOf(task), L_DEBUG, "convert to SSL channel");
    // A non-empty CertificateFailure separates a refused certificate from other conversion
    // failures, and only that case reaches the UI; either way the caller gets WIRE_IO.
    rc = channel.ConvertToSSLChannel(false);
    if (rc != 0) {
        TASK_LOG(LogOf(task), L_ERR, "Convert to SSL channel failed (%d)", rc);
        if (!channel.CertificateFailure().empty()) {
            NoteCertificateRefused(connection_id, channel.CertificateFailure(), task);
        }
        return WIRE_IO;
    }
    NoteCertificateAccepted();
    TASK_LOG(LogOf(task), L_DEBUG, "channel is now encrypted using SSL");
    return 0;
}

// The progress syncer is skipped, so only other roles set g_server_version. A reply without a
// server member records kOldServerBuild.
void RecordServerBuild(const PObject& reply, const ExchangeTask& task) {
    if (task.role == ROLE_PROGRESS_SYNCER) {
        return;
    }
    uint32_t build = kOldServerBuild;
    if (reply.hasMember("server")) {
        build = reply["server"]["package_version"]["build"].asUInt32();
    }
    g_server_version.store(build);
    TASK_LOG_PLAIN(LogOf(task), L_INFO, "Connect with Corvane server build %lu",
                   static_cast<unsigned long>(build));
}

// The connect request and its reply. 0 or a negative code.
int Connect(Connection& conn, uint64_t view_id, const ExchangeTask& task) {
    // The session is read from the pool at call time, so after a reload the new session is sent.
    PObject request;
    request["_action"] = "connect";
    request["session"] = conn.GetPool()->getSession();
    request["view_id"] = view_id;
    AppendAgent(request);
    PObject reply;
    int rc = RunProtocol(*conn.GetChannel(), SCMD_REQUEST_CONNECT, request, reply, task);
    if (rc != 0) {
        return rc;
    }
    if (reply.hasMember("error")) {
        TASK_LOG(LogOf(task), L_ERR, "request channel: %s", ErrorText(reply).c_str());
        // A refused connect never leaves the connection "ready", whatever its code maps to.
        const int mapped = ProtoResp2ErrorCode(reply["error"]["code"].asUInt32(), task.role);
        // Example: a code of the SPROTO_ERR_INTERNAL class maps to 0, which becomes WIRE_SERVER
        // here.
        return mapped != 0 ? mapped : WIRE_SERVER;
    }
    RecordServerBuild(reply, task);
    // Stored even when 0, so a server that stops announcing a feature loses it on this connect.
    const unsigned features = ParseServerFeatures(reply);
    conn.GetPool()->setServerFeatures(features);
    if ((features & SERVER_FEATURE_WAIT_PULL) != 0) {
        TASK_LOG_PLAIN(LogOf(task), L_INFO, "Server offers waiting pulls");
    }
    if ((features & SERVER_FEATURE_BATCH_UPLOAD) != 0) {
        TASK_LOG_PLAIN(LogOf(task), L_INFO, "Server takes batch uploads");
    }
    const uint32_t alive = reply["alive"].asUInt32();
    // The connection is left without an Update; ServerRequest drops it after this non-zero return.
    if (alive == 0) {
        TASK_LOG(LogOf(task), L_INFO, "connection refused by server.");
        return WIRE_IO;
    }
    // Marks the connection CONNECTED with a fresh keep-alive, so RequestChannel's next IsAlive
    // check skips the handshake until it expires.
    conn.Update(alive);
    return 0;
}

// For workers, a header failure is WIRE_IO and later steps go through StreamErr2DaemonErr, which
// may consume an abort. Other roles get WIRE_ABORTED while the abort flag is set, else WIRE_IO,
// and their flag stays set.
int ExchangeFailure(const ProtoExchangeError& error, const ExchangeTask& task) {
    if (task.role == ROLE_WORKER) {
        return error.step == PROTO_STEP_HEADER ? WIRE_IO : StreamErr2DaemonErr(error.code, task);
    }
    return AbortRaised(task) ? WIRE_ABORTED : WIRE_IO;
}

// The task's stream (or `own`, made for this call), with a worker's receive directory set.
PStream* StreamOf(const ExchangeTask& task, std::unique_ptr<PStream>& own) {
    // own lives in the caller's frame, so a stream made here lasts for the whole exchange and is
    // freed on return.
    PStream* stream = task.stream;
    if (stream == nullptr) {
        own = std::make_unique<PStream>();
        stream = own.get();
    }
    if (task.role == ROLE_WORKER) {
        stream->SetDefaultRecvLocation(task.recv_dir);
    }
    return stream;
}

// Any step besides header and send is reported as a receive failure.
const char* StepText(int step) {
    switch (step) {
        case PROTO_STEP_HEADER:
            return "failed to send header";
        case PROTO_STEP_SEND:
            return "failed to send request";
        default:
            return "failed to recv response";
    }
}

}  // namespace

void AppendAgent(PObject& request) {
    ProtoAppendAgent(request);
}

// Closing first discards a socket left from an expired keep-alive. Open's code is returned
// unchanged and logged with GetErrorString.
int EstablishConnection(Connection& conn, const ExchangeTask& task) {
    ConnectionPool& pool = *conn.GetPool();
    const ustring address = pool.getServerIp();
    const int port = pool.getServerPort();
    TASK_LOG(LogOf(task), L_DEBUG, "Connect to server (%s:%d).", address.c_str_utf8(), port);
    Channel& channel = *conn.GetChannel();
    channel.Close();
    const int rc = channel.Open(address.c_str_utf8(), port);
    if (rc != 0) {
        TASK_LOG(LogOf(task), L_ERR, "Failed to establish TCP connection to server (%s:%d). %s",
                 address.c_str_utf8(), port, GetErrorString(rc));
        return rc;
    }
    return 0;
}

// While the keep-alive lasts nothing is sent. Otherwise it opens TCP, runs encrypt_channel and TLS
// when the pool asks for SSL, then connects. The first non-zero code is returned, and the
// connection is not dropped here.
int RequestChannel(Connection& conn, uint64_t view_id, const ExchangeTask& task) {
    if (conn.IsAlive()) {
        return 0;
    }
    int rc = EstablishConnection(conn, task);
    if (rc != 0) {
        TASK_LOG(LogOf(task), L_ERR, "failed to connect to server.");
        return rc;
    }
    // rc is assigned inside the condition; EncryptChannel runs only when useSSL is true.
    if (conn.GetPool()->useSSL() &&
        (rc = EncryptChannel(*conn.GetChannel(),
                             static_cast<int>(conn.GetPool()->getConnectionId()), task)) != 0) {
        return rc;
    }
    return Connect(conn, view_id, task);
}

int RunProtocol(Channel& channel, uint8_t command, const PObject& request, PObject& reply,
                const ExchangeTask& task) {
    std::unique_ptr<PStream> own;
    PStream* stream = StreamOf(task, own);
    // The Enabled checks skip turning request and reply into text when debug logging is off.
    if (LogOf(task).Enabled(Logger::L_DEBUG)) {
        TASK_LOG(LogOf(task), L_DEBUG, "RunProtocol >>> %s", request.toString().c_str_utf8());
    }
    ProtoExchangeOptions options;
    options.abort_flag = task.abort_flag;
    options.release_flag_after_send = task.role == ROLE_WORKER && IsUpload(request);
    options.on_keep_alive = [&task] { TASK_LOG(LogOf(task), L_DEBUG, "get keepalive message"); };
    ProtoExchangeError error;
    int rc = ProtoRunExchange(channel, *stream, command, request, reply, options, &error);
    if (rc != 0) {
        TASK_LOG(LogOf(task), L_ERR, "RunProtocol(%s): %s, stream error code = %d.",
                 ActionOf(request), StepText(error.step), error.code);
        return ExchangeFailure(error, task);
    }
    if (LogOf(task).Enabled(Logger::L_DEBUG)) {
        TASK_LOG(LogOf(task), L_DEBUG, "RunProtocol <<< %s", reply.toString().c_str_utf8());
    }
    return 0;
}

// Sends every request before reading any reply, then reads the replies in order into replies,
// which is sized to match. received counts the filled replies, so after a failure replies 0 to
// received-1 are valid. Example: with 5 requests and a failed 4th reply, received is 3. With no
// requests nothing is sent and 0 is returned.
int RunPipeline(Channel& channel, uint8_t command, const std::vector<const PObject*>& requests,
                std::vector<PObject>& replies, size_t& received, const ExchangeTask& task) {
    std::unique_ptr<PStream> own;
    PStream* stream = StreamOf(task, own);
    replies.assign(requests.size(), PObject());
    received = 0;
    ProtoExchangeOptions options;
    options.on_keep_alive = [&task] { TASK_LOG(LogOf(task), L_DEBUG, "get keepalive message"); };
    ProtoExchangeError error;
    if (task.abort_flag != nullptr) {
        channel.SetFlag(task.abort_flag);
    }
    int rc = 0;
    for (const PObject* request : requests) {
        if (LogOf(task).Enabled(Logger::L_DEBUG)) {
            TASK_LOG(LogOf(task), L_DEBUG, "RunPipeline >>> %s", request->toString().c_str_utf8());
        }
        if ((rc = ProtoSendRequest(channel, *stream, command, *request, &error)) != 0) {
            break;
        }
    }
    // What was sent is waited for, not aborted.
    channel.SetFlag(nullptr);
    while (rc == 0 && received < requests.size()) {
        rc = ProtoRecvReply(channel, *stream, replies[received], options, &error);
        if (rc == 0) {
            ++received;
        }
    }
    channel.SetTimeout(options.idle_timeout);
    if (rc != 0) {
        TASK_LOG(LogOf(task), L_ERR,
                 "RunPipeline(%s): %s after %zu of %zu replies, stream error code = %d.",
                 ActionOf(*requests.front()), StepText(error.step), received, requests.size(),
                 error.code);
        return ExchangeFailure(error, task);
    }
    return 0;
}

// An abort is checked before the stream error, whatever that is. A paused task gets WIRE_ABORTED
// with its cache kept; otherwise the cache is cleared and WIRE_INTERRUPTED is returned.
// clear_cache is optional and skipped when empty.
int StreamErr2DaemonErr(int stream_error, const ExchangeTask& task) {
    auto clear_cache = [&task] {
        if (task.clear_cache) {
            task.clear_cache();
        }
    };
    if (AbortRaised(task)) {
        // The abort is consumed here: the event goes on (or back) without it.
        std::atomic_ref<int>(*task.abort_flag).store(0);
        if (task.is_paused && task.is_paused()) {
            return WIRE_ABORTED;
        }
        clear_cache();
        return WIRE_INTERRUPTED;
    }
    // Disk full and the system, stream and input errors clear the cache; IO, timeout and unknown
    // errors give WIRE_IO and keep it.
    switch (stream_error) {
        case PStream::ERR_DISKFULL:
            clear_cache();
            return WIRE_LOCAL_DISK_FULL;
        case PStream::ERR_IO:
        case PStream::ERR_TIMEOUT:
            return WIRE_IO;
        case PStream::ERR_SYS:
        case PStream::ERR_STREAM:
        case PStream::ERR_INPUT:
            clear_cache();
            return WIRE_SYSTEM;
        default:
            return WIRE_IO;
    }
}

int ProtoResp2ErrorCode(uint32_t code, ExchangeRole role) {
    // A task with id -1 and no abort flag, used only to pick this role's log.
    const ExchangeTask task = ExchangeTask::ForTask(role, -1, nullptr);
    switch (code) {
        case SPROTO_ERR_ACCESS_DENY:
            return WIRE_NO_PERMISSION;
        case SPROTO_ERR_VIEW_INVALID_PATH:
            if (role == ROLE_PULLER) {
                TASK_LOG_PLAIN(LogOf(task), L_CRIT, "Server error(invalid path in view): %lu",
                               static_cast<unsigned long>(code));
            }
            return WIRE_PATH_MISSING;
        case SPROTO_ERR_QUOTA:
            return WIRE_QUOTA;
        case SPROTO_ERR_DISKFULL:
            return WIRE_DISK_FULL;
        default:
            break;
    }
    // Exact codes are checked above, then the class in bits 12 to 15. Example:
    // SPROTO_ERR_VIEW_INVALID_PATH gives WIRE_PATH_MISSING, while another code of the
    // SPROTO_ERR_VIEW class gives WIRE_VIEW_INVALID. The internal class returns 0, which Connect
    // turns into WIRE_SERVER.
    switch (code & 0xF000u) {
        case SPROTO_ERR_INTERNAL:
            TASK_LOG_PLAIN(LogOf(task), L_CRIT, "server error: %lu",
                           static_cast<unsigned long>(code));
            return 0;
        case SPROTO_ERR_USER:
        case SPROTO_ERR_SESSION:
            return WIRE_AUTH;
        case SPROTO_ERR_VIEW:
            return WIRE_VIEW_INVALID;
        case SPROTO_ERR_VERSION:
            return WIRE_VERSION;
        case SPROTO_ERR_DOWNLOAD:
        case SPROTO_ERR_UPLOAD:
        case SPROTO_ERR_REMOVE:
            // Download, upload and remove errors interrupt a worker; for other roles they fall
            // through to the unhandled path.
            if (role == ROLE_WORKER) {
                return WIRE_INTERRUPTED;
            }
            break;
        default:
            break;
    }
    TASK_LOG_PLAIN(LogOf(task), L_CRIT, "unhandled error code: %lu",
                   static_cast<unsigned long>(code));
    // An error reply is never a success: the worker retries it as a system error, the pullers
    // as a server error after 3 s (their reply carries no data to apply).
    return role == ROLE_WORKER ? WIRE_SYSTEM : WIRE_SERVER;
}

// Holding the shared_ptr for the whole call keeps the pool alive if SetPool replaces it meanwhile.
// Each path after pop returns the connection with push once, and a failure drops it first so the
// next borrower handshakes. The caller's request gains session and agent members. failed, when
// given, ends as the step that failed or REQUEST_STEP_NONE.
int ServerRequest(uint64_t view_id, uint8_t command, PObject& request, PObject& reply,
                  const ExchangeTask& task, ServerRequestStep* failed) {
    ServerRequestStep local = REQUEST_STEP_NONE;
    ServerRequestStep& step = failed != nullptr ? *failed : local;
    step = REQUEST_STEP_NONE;
    const std::shared_ptr<ConnectionPool> pool = GetPool();
    if (!pool) {
        step = REQUEST_STEP_NO_POOL;
        TASK_LOG(LogOf(task), L_DEBUG, "not connected: no connection pool yet");
        return WIRE_IO;
    }
    Connection* conn = pool->pop();
    int rc = RequestChannel(*conn, view_id, task);
    if (rc != 0) {
        step = REQUEST_STEP_CHANNEL;
        conn->Drop();
        pool->push(conn);
        return rc;
    }
    request["session"] = pool->getSession();
    AppendAgent(request);
    rc = RunProtocol(*conn->GetChannel(), command, request, reply, task);
    if (rc != 0) {
        step = REQUEST_STEP_EXCHANGE;
        conn->Drop();
    } else {
        // A reply alive of 0 closes the channel and marks it DISCONNECTED through Update.
        conn->Update(reply["alive"].asUInt32());
    }
    pool->push(conn);
    return rc;
}
