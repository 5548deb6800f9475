#include "server/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <ctime>
#include <mutex>
#include <thread>

#include "base/logger.h"
#include "server/content.h"
#include "server/features.h"
#include "server/keep_alive.h"
#include "server/view_path.h"
#include "wire/protocol.h"

namespace {

const char* const kLog = "server_debug";
// Most seconds without a byte while a request's file body arrives or a reply leaves.
constexpr uint32_t kGapSeconds = 90;
// Budget of a request before a connect succeeded: a connect or encrypt_channel request is a
// few dozen elements.
constexpr uint64_t kLoginMaxElements = 256;
constexpr uint64_t kLoginMaxBytes = 16384;
// Key path (PStream::GetStatus) of an upload's body.
const char* const kUploadBodyItem = "file.file.data";

// Whether `token` has the form handed out (it names a file in staging/).
bool WellFormedToken(const std::string& token) {
    return token.size() == 32 && token.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

void ServerChannel::SetDeadline(Clock::time_point deadline, uint32_t gap_seconds) {
    m_has_deadline = true;
    m_deadline_passed = false;
    m_deadline = deadline;
    m_gap = gap_seconds;
    SetTimeout(gap_seconds);
}

bool ServerChannel::InputWaiting() {
    if (r_size > 0)
        return true;
    int fd = GetFd();
    if (fd < 0)
        return false;
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

bool ServerChannel::PeerHungUp() {
    int fd = GetFd();
    if (fd < 0)
        return true;
    struct pollfd p = {fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void ServerChannel::ClearDeadline(uint32_t gap_seconds) {
    m_has_deadline = false;
    m_deadline_passed = false;
    m_gap = gap_seconds;
    SetTimeout(gap_seconds);
}

size_t ServerChannel::Budget(uint64_t sent, uint64_t size, size_t len) {
    uint64_t limit = m_ctx.cfg.test_drop_after;
    if (limit == 0 || m_ctx.drop_used.load())
        return SIZE_MAX;
    if (size == 0)
        return SIZE_MAX;  // not inside a file body
    // `sent` counts the bytes of the current body before this call.
    if (sent + len <= limit)
        return SIZE_MAX;
    if (m_ctx.drop_used.exchange(true))
        return SIZE_MAX;
    return sent < limit ? static_cast<size_t>(limit - sent) : 0;
}

void ServerChannel::Drop() {
    Logger::LogMsg(Logger::L_WARNING, kLog,
                   "[WARNING] server(%d): dropping the connection after %llu body bytes (test)\n",
                   __LINE__, (unsigned long long)m_ctx.cfg.test_drop_after);
    int fd = GetFd();
    if (fd >= 0)
        shutdown(fd, SHUT_RDWR);
}

int ServerChannel::Read(void* buf, size_t len) {
    uint64_t sent = 0, size = 0;
    m_stream.GetProgress(sent, size);
    bool in_body = size > 0 && sent < size;
    if (in_body && sent == 0) {
        m_body_deadline = Clock::now() + std::chrono::seconds(m_ctx.cfg.body_seconds);
        m_body_cut_logged = false;
        if (m_body_hook) {
            // Only a body's first read needs to know which item it is.
            ustring item;
            m_stream.GetStatus(item, sent, size);
            m_body_hook(item, size);
        }
    }
    if (Budget(sent, size, len) != SIZE_MAX) {
        // Body bytes are stored per read call, so stop before the call that crosses the limit.
        Drop();
        return WIRE_IO;
    }
    if (in_body) {
        // A body is bounded by its own total time (ReadMore) and the gap limit; it does not
        // count against the request's deadline.
        Clock::time_point start = Clock::now();
        m_in_body = true;
        int rc = Channel::Read(buf, len);
        m_in_body = false;
        SetTimeout(m_gap);
        if (m_has_deadline)
            m_deadline += Clock::now() - start;
        return rc;
    }
    if (!m_has_deadline)
        return Channel::Read(buf, len);
    Clock::time_point start = Clock::now();
    if (start >= m_deadline) {
        m_deadline_passed = true;
        return WIRE_TIMEOUT;
    }
    auto left = std::chrono::duration_cast<std::chrono::seconds>(m_deadline - start).count() + 1;
    SetTimeout(static_cast<uint32_t>(std::min<int64_t>(left, m_gap)));
    int rc = Channel::Read(buf, len);
    if (rc != 0 && Clock::now() >= m_deadline)
        m_deadline_passed = true;
    return rc;
}

int ServerChannel::ReadMore(size_t want) {
    if (!m_in_body)
        return Channel::ReadMore(want);
    // Asked for a byte at a time, the channel comes back here between any two socket reads
    // (each still takes what is there), so a body trickled inside the gap limit meets its
    // total bound too.
    const Clock::time_point now = Clock::now();
    if (now >= m_body_deadline) {
        if (!m_body_cut_logged) {
            m_body_cut_logged = true;
            Logger::LogMsg(Logger::L_WARNING, kLog,
                           "[WARNING] server(%d): a file body took longer than %u s "
                           "(body_seconds), closing the connection\n",
                           __LINE__, m_ctx.cfg.body_seconds);
        }
        return WIRE_TIMEOUT;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::seconds>(m_body_deadline - now).count() + 1;
    SetTimeout(static_cast<uint32_t>(std::min<int64_t>(left, m_gap)));
    return Channel::ReadMore(std::min<size_t>(want, 1));
}

int ServerChannel::Write(const void* buf, size_t len) {
    uint64_t sent = 0, size = 0;
    m_stream.GetProgress(sent, size);
    size_t budget = Budget(sent, size, len);
    if (budget == SIZE_MAX)
        return Channel::Write(buf, len);
    if (budget > 0)
        (void)Channel::Write(buf, budget);  // the connection is dropped below either way
    (void)FlushWrite(0);
    Drop();
    return WIRE_IO;
}

Connection::Connection(ServerContext& ctx, int sock)
    : m_ctx(ctx), m_ch(ctx, m_stream), m_signer([&ctx] {
          return ctx.storage.StagingPath(Storage::NewName(".sig"));
      }) {
    // Before a connect, nobody has a reason to send more than a small request.
    m_stream.SetBudget(kLoginMaxElements, kLoginMaxBytes);
    if (m_ch.Open(sock, true) != 0)
        close(sock);
    else
        m_ctx.connections.Add(this, sock);
    // The channel does not report its peer; the socket does.
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    char addr[INET_ADDRSTRLEN] = "";
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0 &&
        peer.sin_family == AF_INET && inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr))
        m_peer = std::string(addr) + ":" + std::to_string(ntohs(peer.sin_port));
}

ServerChannel::Clock::time_point Connection::PhaseDeadline(uint32_t seconds) const {
    auto end = ServerChannel::Clock::now() + std::chrono::seconds(seconds);
    return m_connected ? end : std::min(end, m_login_deadline);
}

int Connection::ReadRequest(uint8_t* command, PObject* req, std::vector<std::string>* bodies) {
    const ServerConfig& cfg = m_ctx.cfg;
    m_ch.SetDeadline(PhaseDeadline(cfg.idle_seconds), cfg.idle_seconds);
    uint16_t len = 0;
    uint8_t ver = 0;
    int rc = ProtoReadHeader(m_ch, len, *command, ver);
    if (rc != 0) {
        // Mostly the client leaving; a silent one is told apart in the log.
        if (m_ch.DeadlinePassed() && !m_ctx.stopping())
            Logger::LogMsg(Logger::L_INFO, kLog,
                           "[INFO] server(%d): %s sent no request in time; closing\n", __LINE__,
                           m_peer.c_str());
        m_ch.ClearDeadline(kGapSeconds);
        return rc;
    }
    m_ch.SetDeadline(PhaseDeadline(cfg.request_seconds), kGapSeconds);
    m_receiving = req;
    rc = m_stream.Recv(m_ch, *req);
    m_receiving = nullptr;
    CollectStagedBodies(*req, bodies);
    bool late = m_ch.DeadlinePassed();
    m_ch.ClearDeadline(kGapSeconds);
    if (rc != 0 && late) {
        Logger::LogMsg(Logger::L_WARNING, kLog,
                       "[WARNING] server(%d): request of %s not complete within %u s; closing\n",
                       __LINE__, m_peer.c_str(),
                       m_connected ? cfg.request_seconds : cfg.login_seconds);
    } else if (rc != 0) {
        Logger::LogMsg(Logger::L_WARNING, kLog,
                       "[WARNING] server(%d): failed to receive a request (%d)\n", __LINE__, rc);
    }
    return rc;
}

void Connection::Serve() {
    Logger::LogMsg(Logger::L_INFO, kLog, "[INFO] server(%d): connection from %s\n", __LINE__,
                   m_peer.c_str());
    // Bodies are refused until a connect succeeds (no receive directory).
    m_stream.SetDefaultRecvLocation(ustring(""));
    m_login_deadline = ServerChannel::Clock::now() + std::chrono::seconds(m_ctx.cfg.login_seconds);
    m_ch.SetBodyHook([this](const ustring& item, uint64_t length) { OnBodyStart(item, length); });
    m_stream.SetBodySink(&m_signer);
    // A body the disk cannot hold is read to its end, so that the client hears why.
    m_stream.SetReadPastFullDisk(true);
    while (!m_ch.IsClosed() && !m_ctx.stopping() && !m_broken) {
        // Deferred replies wait only while the client keeps sending.
        if (!m_deferred.empty() && !m_ch.InputWaiting() && FlushDeferred() < 0)
            break;
        m_ch.SetFlag(&m_ctx.stop_flag);
        uint8_t cmd = 0;
        PObject req;
        const int read = ReadRequest(&cmd, &req, &m_bodies);
        int rc = -1;
        if (read == 0) {
            rc = Dispatch(cmd, req);
        } else if (read == PStream::ERR_DISKFULL) {
            // Read whole, but its body did not fit: the part that did is dropped below, and
            // the client is told (it retries later); reads go on being served.
            Logger::LogMsg(Logger::L_WARNING, kLog,
                           "[WARNING] server(%d): the disk is full; a body of %s is dropped\n",
                           __LINE__, m_peer.c_str());
            rc = FlushDeferred() < 0 ? -1 : ReplyError(SPROTO_ERR_DISKFULL, "the disk is full");
        } else {
            KeepPartialUpload(req);
        }
        DropRequestBodies();
        m_signer.Drop();
        EndWriter();
        if (rc < 0)
            break;
    }
    m_ch.SetFlag(nullptr);
    // Other requests' groups may still write to the deferred commits: await them all.
    (void)FlushDeferred();
    m_ctx.connections.Remove(this);
    m_ch.Close();
    Logger::LogMsg(Logger::L_INFO, kLog, "[INFO] server(%d): connection from %s closed\n", __LINE__,
                   m_peer.c_str());
}

int Connection::Dispatch(uint8_t command, PObject& req) {
    // Read without indexing the request mutably: that would turn a bare value into a map.
    const PObject& request = req;
    std::string action = request["action"].asString().c_str_utf8();
    Logger::LogMsg(Logger::L_DEBUG, kLog, "[DEBUG] server(%d): request %s (%s) from %s\n", __LINE__,
                   action.c_str(), ProtoCmd2String(command), m_peer.c_str());
    // Only plain uploads pass deferred replies; anything else answers after them.
    if (action != "upload" && FlushDeferred() < 0)
        return -1;
    if (!m_ctx.cfg.test_fail_action.empty() && action == m_ctx.cfg.test_fail_action)
        return ReplyError(m_ctx.cfg.test_fail_code, "failure requested by test setting");
    if (action == "encrypt_channel")
        return HandleEncrypt(req);
    if (action == "connect")
        return HandleConnect(req);
    if (!m_connected)
        return ReplyError(SPROTO_ERR_SESSION_MISS, "not connected");
    if (action == "pull_event")
        return HandlePull(req);
    if (action == "upload" || action == "resume_upload")
        return HandleUpload(req);
    if (action == "resume_get_token")
        return HandleGetToken(req);
    if (action == "resume_get_status")
        return HandleGetStatus(req);
    if (action == "resume_download")
        return HandleDownload(req);
    if (action == "remove")
        return HandleRemove(req);
    if (features::IsOn(m_ctx.cfg, features::kHistory)) {
        if (action == "history_list")
            return HandleHistoryList(req);
        if (action == "history_restore")
            return HandleHistoryRestore(req);
        if (action == "trash_list")
            return HandleTrashList(req);
        if (action == "trash_restore")
            return HandleTrashRestore(req);
    }
    if (action == "batch_upload" && features::IsOn(m_ctx.cfg, features::kBatchUpload))
        return HandleBatchUpload(req);
    // The version class: clients take it as an error (the success-mapped class 0 would let a
    // daemon finish its event without the change).
    return ReplyError(SPROTO_ERR_VERSION, "unknown action");
}

void Connection::DropRequestBodies() {
    for (const std::string& b : m_bodies)
        unlink(b.c_str());
    m_bodies.clear();
}

int Connection::Reply(PObject& reply) {
    if (!m_flushing) {
        // Replies leave in request order: the deferred ones first.
        if (FlushDeferred() < 0)
            return -1;
        // The request is done with its bodies once it answers; what no step took goes first.
        // (A deferred reply's request has none left; the bodies now held are the current
        // request's, and so is a signature made while its body arrived.)
        DropRequestBodies();
        m_signer.Drop();
    }
    if (m_ctx.cfg.test_keep_alive && SendKeepAlive() != 0)
        return -1;
    reply["alive"] = static_cast<uint64_t>(m_ctx.cfg.alive_seconds);
    if (m_ctx.cfg.test_old_build)
        reply.asMap().erase(ustring("max_id"));
    int rc = m_stream.Send(m_ch, reply);
    if (rc != 0) {
        Logger::LogMsg(Logger::L_WARNING, kLog, "[WARNING] server(%d): failed to reply (%d)\n",
                       __LINE__, rc);
        m_broken = true;
        return -1;
    }
    return 1;
}

int Connection::ReplyError(uint32_t code, const char* message) {
    Logger::LogMsg(Logger::L_INFO, kLog, "[INFO] server(%d): error %u to %s: %s\n", __LINE__, code,
                   m_peer.c_str(), message);
    PObject reply;
    reply["error"]["code"] = static_cast<uint64_t>(code);
    reply["error"]["message"] = message;
    return Reply(reply);
}

int Connection::SendKeepAlive() {
    PObject ka;
    ka["type"] = "keep_alive";
    if (m_stream.Send(m_ch, ka) != 0) {
        m_broken = true;
        return -1;
    }
    return 0;
}

int Connection::RunWithKeepAlive(const std::function<int()>& work) {
    // A dead peer must not stop the work under way: ticks only stop sending.
    return m_ticker.Run(work, std::chrono::seconds(m_ctx.cfg.keep_alive_seconds), [this] {
        if (!m_broken && SendKeepAlive() != 0)
            Logger::LogMsg(Logger::L_INFO, kLog,
                           "[INFO] server(%d): %s no longer takes keep-alives\n", __LINE__,
                           m_peer.c_str());
    });
}

void Connection::SlowDisk() const {
    if (m_ctx.cfg.test_slow_disk_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(m_ctx.cfg.test_slow_disk_ms));
}

int Connection::CheckAccess(const PObject& req, uint64_t* view) {
    *view = req["view_id"].asUInt64();
    std::string token = req["session"].asString().c_str_utf8();
    SessionTable::Result r = m_ctx.Sessions()->Check(token, *view);
    if (r == SessionTable::kUnknown)
        return ReplyError(SPROTO_ERR_SESSION_MISS, "unknown session");
    m_ctx.connections.SetToken(this, token);
    if (r != SessionTable::kOk || !m_ctx.storage.HasView(*view))
        return ReplyError(SPROTO_ERR_INVALID_VIEW_ID, "unknown view");
    return 0;
}

int Connection::CheckPath(const PObject& req, RequestPath* rp) {
    const PObject& p = req["path"];
    // The decoder cuts a string at a NUL byte: what arrived is not the path that was sent.
    const std::vector<std::string>& cut = m_stream.NulCutStrings();
    bool nul = std::find(cut.begin(), cut.end(), "path") != cut.end();
    if (nul || (!p.isNull() && !p.isString()) ||
        ParseViewPath(p.asString().c_str_utf8(), &rp->comps) != 0)
        return ReplyError(SPROTO_ERR_ACCESS_DENY, "path refused");
    rp->path = JoinViewPath(rp->comps);
    return 0;
}

bool Connection::LiveToken(const std::string& token, const uint64_t* view, TokenRow* row) {
    // Tokens name files in staging/, so only the form we hand out is looked up at all.
    if (!WellFormedToken(token))
        return false;
    return m_ctx.storage.db().GetToken(token, row) == 1 && (!view || row->view_id == *view) &&
           row->created + kTokenLifetime >= time(nullptr);
}

bool Connection::InStaging(const std::string& path) const {
    std::string dir = m_ctx.storage.StagingDir() + "/";
    return path.compare(0, dir.size(), dir) == 0 && path.find("/..") == std::string::npos;
}

void Connection::CollectStagedBodies(const PObject& obj, std::vector<std::string>* out) const {
    if (obj.isBinary()) {
        std::string p = obj.asBinary().path.c_str_utf8();
        if (!p.empty() && InStaging(p))
            out->push_back(p);
    } else if (obj.isMap()) {
        for (const auto& kv : obj.asMap())
            CollectStagedBodies(kv.second, out);
    } else if (obj.isArray()) {
        for (const PObject& v : obj.asArray())
            CollectStagedBodies(v, out);
    }
}

void Connection::OnBodyStart(const ustring& item, uint64_t length) {
    if (!m_connected || !m_receiving || !m_writer_token.empty() || item != kUploadBodyItem)
        return;
    // The keys that sort before "file" (the action and the token) have arrived already; this
    // only reads the map being received, it adds nothing to it.
    const PObject& req = *m_receiving;
    std::string token = req["resume_token"].asString().c_str_utf8();
    if (req["action"].asString() != "resume_upload" || !WellFormedToken(token))
        return;
    m_writer_token = token;
    m_body_length = length;
    m_ctx.writers.Enter(token, this);
}

void Connection::EndWriter() {
    if (m_writer_token.empty())
        return;
    m_ctx.writers.Leave(m_writer_token, this);
    m_writer_token.clear();
    m_body_length = 0;
}

void Connection::KeepPartialUpload(const PObject& req) {
    if (m_writer_token.empty())
        return;  // no resumable body started arriving
    const std::string token = m_writer_token;
    const PObject::binary_type& bin = req["file"]["data"].asBinary();
    std::string body = bin.path.c_str_utf8();
    if (body.empty() || !InStaging(body))
        return;
    if (m_ctx.cfg.test_hold_resume_writer)
        m_ctx.writers.WaitAsked(token, std::chrono::seconds(10));
    if (!m_ctx.writers.WaitTurn(token, this, std::chrono::seconds(m_ctx.cfg.resume_wait_seconds)))
        return;  // an earlier writer still runs: these bytes cannot be placed
    TokenRow row;
    // The request's view has not arrived yet (it sorts after the body).
    if (!LiveToken(token, nullptr, &row))
        return;
    std::string part = m_ctx.storage.PartPath(token);
    int64_t have = FileSize(part);
    uint64_t kept = have > 0 ? static_cast<uint64_t>(have) : 0;
    // The bytes continue the part only when this body started where the part ends.
    if (kept > 0 && row.up_length != kept + m_body_length) {
        Logger::LogMsg(Logger::L_INFO, kLog,
                       "[INFO] server(%d): interrupted upload body does not continue its part; "
                       "dropped\n",
                       __LINE__);
        return;
    }
    if (kept == 0) {
        row.up_length = m_body_length;
        if (m_ctx.storage.db().UpdateToken(row) != 0)
            return;
    }
    SlowDisk();
    int rc = AppendFile(body, part);
    Logger::LogMsg(Logger::L_INFO, kLog,
                   "[INFO] server(%d): kept %llu bytes of an interrupted upload (%d)\n", __LINE__,
                   (unsigned long long)bin.length, rc);
}
