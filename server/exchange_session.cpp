// encrypt_channel, connect, resume_get_token and resume_get_status.
#include <sys/stat.h>

#include <chrono>
#include <ctime>

#include "base/logger.h"
#include "server/connection.h"
#include "server/features.h"
#include "server/random_hex.h"
#include "wire/protocol.h"

namespace {

const char* const kLog = "server_debug";

// 128 random bits as 32 lower-case hex digits; "" when the generator fails.
std::string NewToken() {
    return RandomHex(16);
}

}  // namespace

int Connection::HandleEncrypt(const PObject&) {
    // The version class, as for connect with do_ssl: an error in every client's table.
    if (!m_ctx.cfg.tls_enabled())
        return ReplyError(SPROTO_ERR_VERSION, "TLS is not configured");
    if (m_ch.IsSSL())
        return ReplyError(SPROTO_ERR_VERSION, "channel already encrypted");
    PObject reply;
    reply.asMap();
    if (Reply(reply) < 0)
        return -1;
    if (m_ch.ConvertToSSLChannel(true) != 0) {
        Logger::LogMsg(Logger::L_WARNING, kLog,
                       "[WARNING] server(%d): TLS handshake with %s failed\n", __LINE__,
                       m_peer.c_str());
        return -1;
    }
    return 1;
}

int Connection::HandleConnect(const PObject& req) {
    bool tls = req["do_ssl"].asBool();
    if (tls && !m_ctx.cfg.tls_enabled())
        return ReplyError(SPROTO_ERR_VERSION, "TLS is not configured");
    uint64_t view = 0;
    if (int rc = CheckAccess(req, &view); rc != 0)
        return rc;
    PObject reply;
    if (!m_ctx.cfg.test_old_build) {
        reply["server"]["package_version"]["build"] = static_cast<uint64_t>(m_ctx.cfg.server_build);
        // No key at all when every addition is off: the reply of a server without them.
        std::vector<std::string> names = features::Announced(m_ctx.cfg);
        if (!names.empty()) {
            PObject& list = reply["server"]["features"];
            for (const std::string& name : names)
                list.asArray().push_back(PObject(name.c_str()));
        }
    } else {
        reply.asMap();
    }
    if (Reply(reply) < 0)
        return -1;
    if (tls && !m_ch.IsSSL() && m_ch.ConvertToSSLChannel(true) != 0) {
        Logger::LogMsg(Logger::L_WARNING, kLog,
                       "[WARNING] server(%d): TLS handshake with %s failed\n", __LINE__,
                       m_peer.c_str());
        return -1;
    }
    m_connected = true;
    m_stream.SetDefaultRecvLocation(ustring(m_ctx.storage.StagingDir()));
    m_stream.SetBudget(m_ctx.cfg.request_max_elements, m_ctx.cfg.request_max_bytes);
    Logger::LogMsg(Logger::L_INFO, kLog, "[INFO] server(%d): %s connected to view %llu%s\n",
                   __LINE__, m_peer.c_str(), (unsigned long long)view, tls ? " (TLS)" : "");
    return 1;
}

int Connection::HandleGetToken(const PObject& req) {
    uint64_t view = 0;
    if (int rc = CheckAccess(req, &view); rc != 0)
        return rc;
    std::string token = NewToken();
    // The first step of every resumable upload and of every download: the resume class is the
    // one error both retry (a system-class code would let them finish the event untransferred).
    if (token.empty() || m_ctx.storage.db().AddToken(token, view, time(nullptr)) != 0)
        return ReplyError(SPROTO_ERR_RESUME, "cannot make a resume token");
    PObject reply;
    reply["resume_token"] = token.c_str();
    return Reply(reply);
}

int Connection::HandleGetStatus(const PObject& req) {
    uint64_t view = 0;
    if (int rc = CheckAccess(req, &view); rc != 0)
        return rc;
    std::string token = req["resume_token"].asString().c_str_utf8();
    TokenRow row;
    if (!LiveToken(token, &view, &row))
        return ReplyError(SPROTO_ERR_RESUME_NOTOKEN, "unknown or expired resume token");
    // A connection cut while its body arrived may still be keeping those bytes: the length
    // reported must be the final one.
    const auto wait = std::chrono::seconds(m_ctx.cfg.resume_wait_seconds);
    if (RunWithKeepAlive([&] { return m_ctx.writers.WaitIdle(token, wait) ? 0 : 1; }) != 0)
        return ReplyError(SPROTO_ERR_RESUME, "an earlier transfer of this token still runs");
    if (!LiveToken(token, &view, &row))
        return ReplyError(SPROTO_ERR_RESUME_NOTOKEN, "unknown or expired resume token");
    struct stat st;
    uint64_t offset = 0;
    if (stat(m_ctx.storage.PartPath(token).c_str(), &st) == 0)
        offset = static_cast<uint64_t>(st.st_size);
    PObject reply;
    reply["file"]["offset"] = offset;
    return Reply(reply);
}
