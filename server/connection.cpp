#include "server/connection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <ctime>
#include <mutex>

#include "base/logger.h"
#include "server/content.h"
#include "server/keep_alive.h"
#include "server/view_path.h"
#include "wire/protocol.h"

namespace {

const char* const kLog = "server_debug";

}  // namespace

size_t ServerChannel::Budget(size_t len) {
    uint64_t limit = m_ctx.cfg.test_drop_after;
    if (limit == 0 || m_ctx.drop_used.load())
        return SIZE_MAX;
    ustring item;
    uint64_t sent = 0, size = 0;
    m_stream.GetStatus(item, sent, size);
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
    size_t budget = Budget(len);
    if (budget == SIZE_MAX)
        return Channel::Read(buf, len);
    // Body bytes are stored per read call, so stop before the call that crosses the limit.
    Drop();
    return WIRE_IO;
}

int ServerChannel::Write(const void* buf, size_t len) {
    size_t budget = Budget(len);
    if (budget == SIZE_MAX)
        return Channel::Write(buf, len);
    if (budget > 0)
        Channel::Write(buf, budget);
    FlushWrite(0);
    Drop();
    return WIRE_IO;
}

Connection::Connection(ServerContext& ctx, int sock) : m_ctx(ctx), m_ch(ctx, m_stream) {
    if (m_ch.Open(sock, true) != 0)
        close(sock);
    ustring addr;
    int port = 0;
    if (m_ch.GetPeerInfo(addr, port) == 0)
        m_peer = std::string(addr.c_str_utf8()) + ":" + std::to_string(port);
}

void Connection::Serve() {
    Logger::LogMsg(Logger::L_INFO, kLog, "[INFO] server(%d): connection from %s\n", __LINE__,
                   m_peer.c_str());
    // Bodies are refused until a connect succeeds (no receive directory).
    m_stream.SetDefaultRecvLocation(ustring(""));
    while (!m_ch.IsClosed() && !m_ctx.stopping() && !m_broken) {
        m_ch.SetFlag(&m_ctx.stop_flag);
        m_ch.SetTimeout(m_ctx.cfg.alive_seconds + 30);
        uint16_t len = 0;
        uint8_t cmd = 0, ver = 0;
        if (ProtoReadHeader(m_ch, len, cmd, ver) != 0)
            break;
        m_ch.SetTimeout(90);
        PObject req;
        int rc = m_stream.Recv(m_ch, req);
        if (rc != 0) {
            Logger::LogMsg(Logger::L_WARNING, kLog,
                           "[WARNING] server(%d): failed to receive a request (%d)\n", __LINE__,
                           rc);
            KeepPartialUpload(req);
            RemoveStagedBodies(req);
            break;
        }
        rc = Dispatch(cmd, req);
        RemoveStagedBodies(req);
        if (rc < 0)
            break;
    }
    m_ch.SetFlag(nullptr);
    m_ch.Close();
    Logger::LogMsg(Logger::L_INFO, kLog, "[INFO] server(%d): connection from %s closed\n", __LINE__,
                   m_peer.c_str());
}

int Connection::Dispatch(uint8_t command, PObject& req) {
    std::string action = req["action"].asString().c_str_utf8();
    Logger::LogMsg(Logger::L_DEBUG, kLog, "[DEBUG] server(%d): request %s (%s) from %s\n", __LINE__,
                   action.c_str(), ProtoCmd2String(command), m_peer.c_str());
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
    return ReplyError(SPROTO_ERR_ERR, "unknown action");
}

int Connection::Reply(PObject& reply) {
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
    return RunWithTicks(work, std::chrono::seconds(10), [this] {
        if (!m_broken)
            SendKeepAlive();
    });
}

int Connection::CheckAccess(const PObject& req, uint64_t* view) {
    *view = req["view_id"].asUInt64();
    SessionTable::Result r = m_ctx.sessions.Check(req["session"].asString().c_str_utf8(), *view);
    if (r == SessionTable::kUnknown)
        return ReplyError(SPROTO_ERR_SESSION_MISS, "unknown session");
    if (r != SessionTable::kOk || !m_ctx.storage.HasView(*view))
        return ReplyError(SPROTO_ERR_INVALID_VIEW_ID, "unknown view");
    return 0;
}

int Connection::CheckPath(const PObject& req, RequestPath* rp) {
    const PObject& p = req["path"];
    if ((!p.isNull() && !p.isString()) || ParseViewPath(p.asString().c_str_utf8(), &rp->comps) != 0)
        return ReplyError(SPROTO_ERR_ACCESS_DENY, "path refused");
    rp->path = JoinViewPath(rp->comps);
    return 0;
}

bool Connection::LiveToken(const std::string& token, const uint64_t* view, TokenRow* row) {
    // Tokens name files in staging/, so only the form we hand out is looked up at all.
    if (token.size() != 32 || token.find_first_not_of("0123456789abcdef") != std::string::npos)
        return false;
    return m_ctx.storage.db().GetToken(token, row) == 1 && (!view || row->view_id == *view) &&
           row->created + kTokenLifetime >= time(nullptr);
}

bool Connection::InStaging(const std::string& path) const {
    std::string dir = m_ctx.storage.StagingDir() + "/";
    return path.compare(0, dir.size(), dir) == 0 && path.find("/..") == std::string::npos;
}

void Connection::RemoveStagedBodies(const PObject& obj) {
    if (obj.isBinary()) {
        std::string p = obj.asBinary().path.c_str_utf8();
        if (!p.empty() && InStaging(p))
            unlink(p.c_str());
    } else if (obj.isMap()) {
        for (const auto& kv : obj.asMap())
            RemoveStagedBodies(kv.second);
    } else if (obj.isArray()) {
        for (const PObject& v : obj.asArray())
            RemoveStagedBodies(v);
    }
}

void Connection::KeepPartialUpload(const PObject& req) {
    if (!m_connected || req["action"].asString() != "resume_upload")
        return;
    std::string token = req["resume_token"].asString().c_str_utf8();
    const PObject::binary_type& bin = req["file"]["data"].asBinary();
    std::string body = bin.path.c_str_utf8();
    TokenRow row;
    // The request's view has not arrived yet (it sorts after the body).
    if (body.empty() || !InStaging(body) || !LiveToken(token, nullptr, &row))
        return;
    // The token names its part file; the received bytes continue it.
    int rc = AppendFile(body, m_ctx.storage.StagingPath(token + ".part"));
    Logger::LogMsg(Logger::L_INFO, kLog,
                   "[INFO] server(%d): kept %llu bytes of an interrupted upload (%d)\n", __LINE__,
                   (unsigned long long)bin.length, rc);
}
