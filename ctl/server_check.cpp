/*
 * Checks and opens logins to the sync server as the daemon does, turning each failure into a
 * message a user can act on. MakeChannel picks a plain, proxy, relay-tunnel or proxy-plus-tunnel
 * channel from the configuration; Login opens it, upgrades it to TLS when asked, then sends the
 * connect request with the token and view. When the open fails behind a proxy or relay,
 * RoadFailure probes that route once more to name the step that failed. CheckServer logs in once
 * per configured view on a fresh channel and makes each remote folder with a directory upload.
 * OpenServerSession, ServerRequest and Announces let other commands keep a logged-in channel, send
 * requests and test the server's announced features.
 */
#include "ctl/server_check.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <ctime>
#include <map>
#include <memory>

#include "base/pobject.h"
#include "ctl/paths.h"
#include "wire/channel.h"
#include "wire/kest_proxy.h"
#include "wire/protocol.h"
#include "wire/proxy_channel.h"
#include "wire/pstream.h"

namespace {

// Used both as the reply wait of each exchange and as the channel timeout set in CheckServer and
// OpenServerSession.
constexpr uint32_t kReplyTimeout = 20;

std::string Where(const ServerTarget& t) {
    return t.address + ":" + std::to_string(t.port);
}

// The proxy password named by the configuration (empty without a file). 0, or -1 with why.
int ProxyPassword(const SyncConfig& cfg, std::string& password, std::string& error) {
    // Cleared first so that without a password file the proxy gets an empty password, not a value
    // left in the caller's string.
    password.clear();
    if (cfg.proxy_password_file.empty())
        return 0;
    // With first_word false the whole trimmed first line is the password, so blanks inside it are
    // kept.
    return ReadToken(cfg.proxy_password_file, password, error, false);
}

// Returns nullptr only when the proxy password file cannot be read, with `error` set; otherwise
// always a channel, not yet opened.
std::unique_ptr<Channel> MakeChannel(const SyncConfig& cfg, std::string& error) {
    ProxyInfo proxy;
    TunnelInfo tunnel;
    if (!cfg.proxy_host.empty()) {
        proxy.use_proxy = true;
        proxy.proxy_ip = cfg.proxy_host;
        proxy.proxy_port = static_cast<uint16_t>(cfg.proxy_port);
        proxy.user_name = cfg.proxy_user;
        if (ProxyPassword(cfg, proxy.password, error) != 0)
            return nullptr;
    }
    if (!cfg.relay_host.empty()) {
        tunnel.use_tunnel = true;
        tunnel.tunnel_ip = cfg.relay_host;
        tunnel.tunnel_port = static_cast<uint16_t>(cfg.relay_port);
    }
    // The combined case must be tested before the single ones, or a proxy-plus-relay setup would
    // get only one of the two hops.
    if (proxy.use_proxy && tunnel.use_tunnel)
        return std::make_unique<ProxyTunnelChannel>(proxy, tunnel);
    if (proxy.use_proxy)
        return std::make_unique<ProxyChannel>(proxy);
    if (tunnel.use_tunnel)
        return std::make_unique<TunnelChannel>(tunnel);
    return std::make_unique<Channel>(CHANNEL_BUFFER_SIZE);
}

// Why no channel to `t` opened through the configured proxy and/or relay, with what to do. The
// channels only say that the road failed; the proxy is asked once more here to learn which
// step it refused.
std::string RoadFailure(const SyncConfig& cfg, const ServerTarget& t) {
    // Only called when a proxy or a relay is set. The final message is reached only when a relay
    // is configured, so `relay` is then always meaningful.
    const std::string relay = cfg.relay_host + ":" + std::to_string(cfg.relay_port);
    if (!cfg.proxy_host.empty()) {
        const std::string proxy = cfg.proxy_host + ":" + std::to_string(cfg.proxy_port);
        const bool via_relay = !cfg.relay_host.empty();
        // The hop the proxy must reach: the relay when one is configured, else the server itself.
        const std::string next = via_relay ? "the relay at " + relay : Where(t);
        std::string password, ignored;
        (void)ProxyPassword(cfg, password, ignored);  // read before, when the channel was made
        __tag_PROXY_SERVER_INFO server{cfg.proxy_host.c_str(),
                                       static_cast<uint16_t>(cfg.proxy_port)};
        __tag_PROXY_TARGET_INFO target{via_relay ? cfg.relay_host.c_str() : t.address.c_str(),
                                       static_cast<uint16_t>(via_relay ? cfg.relay_port : t.port)};
        __tag_PROXY_AUTH_INFO auth{cfg.proxy_user.c_str(), password.c_str(), "", "",
                                   PROXY_AUTO_AUTH};
        // A direct tunnel through the proxy, whose distinct negative results tell an unreachable
        // proxy, refused credentials and a refused CONNECT apart.
        const int sock = KESTProxyTunnelOpen(&server, &target, &auth);
        if (sock == PROXY_ERR_CONNECT)
            return "no proxy reachable at " + proxy +
                   " (connection refused or timed out); check proxy in the configuration";
        if (sock == PROXY_ERR_AUTH)
            return "the proxy at " + proxy +
                   " refused the credentials; check proxy_user and proxy_password_file";
        if (sock == PROXY_ERR_REFUSED)
            return "the proxy at " + proxy + " could not connect to " + next +
                   " (nothing answers there, or the proxy does not allow CONNECT to that port)";
        // Any other negative result.
        if (sock < 0)
            return "the proxy at " + proxy + " broke off the connection to " + next;
        // The proxy hop works, so the probe socket is closed; without a relay nothing further can
        // be probed and the message only suggests a retry.
        KESTProxyTunnelClose(sock);
        if (!via_relay)
            return "the connection to " + Where(t) + " through the proxy at " + proxy +
                   " failed; try again";
    } else if (!cfg.relay_host.empty()) {
        // Relay only: a plain connection to the relay separates an unreachable relay from one that
        // refused the tunnel.
        Channel plain(CHANNEL_BUFFER_SIZE);
        if (plain.Open(cfg.relay_host.c_str(), cfg.relay_port) != 0)
            return "no relay reachable at " + relay +
                   " (connection refused or timed out); check relay in the configuration";
        plain.Close();
    }
    // Reaching here means the relay answered, directly or through the proxy, so the tunnel step
    // itself is blamed.
    return "the relay at " + relay + " did not open a tunnel to " + Where(t) +
           ": its certificate is not trusted (check tls_ca_file) or it refused that server";
}

// One exchange; the reply's error code in `code` (0 when none). 0 or -1 (no answer).
int Exchange(Channel& ch, uint8_t command, PObject request, PObject& reply, uint32_t& code) {
    // Every request gets the agent fields. `request` is taken by value, so the caller's object
    // stays unchanged.
    ProtoAppendAgent(request);
    PStream stream;
    ProtoExchangeOptions opts;
    opts.reply_timeout = kReplyTimeout;
    // Cleared so that a failed exchange leaves no members from an earlier reply. On -1 `code` is
    // not set, which is why callers start it at 0.
    reply.clear();
    if (ProtoRunExchange(ch, stream, command, request, reply, opts) != 0)
        return -1;
    // A reply without an error member counts as success.
    code = reply.hasMember("error") ? reply["error"]["code"].asUInt32() : 0;
    return 0;
}

// Known codes get specific advice; any other code gets the generic message with its number. With
// an embedded configuration the advice names "the token file" instead of the --token-file path.
std::string LoginFailure(uint32_t code, uint64_t view, const ServerTarget& t,
                         const SyncConfig& cfg) {
    if (code == 8193) {
        return "the server at " + Where(t) + " refused the login token (wrong token); check " +
               (cfg.Embedded() ? std::string("the token file") : "--token-file " + cfg.token_file) +
               " holds a token the server knows (its sessions_file, or one its admin made with "
               "corvane-server token add and has not revoked)";
    }
    if (code == 12289) {
        return "the server at " + Where(t) + " has no view " + std::to_string(view) +
               ", or the token may not use it; choose another with --view N (view in the "
               "configuration)";
    }
    if (code == 20480) {
        return "the server at " + Where(t) +
               " refused TLS (it has no certificate); turn tls off or configure tls_cert and "
               "tls_key on the server";
    }
    return "the server at " + Where(t) + " refused the login (error " + std::to_string(code) + ")";
}

// Channel open, TLS and login for `view`. 0, or -1 with the message in `error`.
int Login(Channel& ch, const SyncConfig& cfg, const ServerTarget& t, uint64_t view,
          std::string& error, PObject* connect_reply = nullptr) {
    // Without proxy or relay the server itself must be unreachable; otherwise RoadFailure probes
    // the route to say which hop failed.
    if (ch.Open(t.address.c_str(), t.port) != 0) {
        error = cfg.proxy_host.empty() && cfg.relay_host.empty()
                    ? "no server reachable at " + Where(t) +
                          " (connection refused or timed out); start it (scripts/run-server.sh) "
                          "or check --server HOST:PORT"
                    : RoadFailure(cfg, t);
        return -1;
    }
    PObject reply;
    uint32_t code = 0;
    // The encrypt_channel request must succeed before ConvertToSSLChannel. Any error code here is
    // reported with the 20480 message, whatever its value.
    if (cfg.use_ssl) {
        PObject req;
        req["_action"] = "encrypt_channel";
        if (Exchange(ch, SCMD_REQUEST_SSL_2, req, reply, code) != 0 || code != 0) {
            error = code != 0 ? LoginFailure(20480, view, t, cfg)
                              : "the server at " + Where(t) + " did not answer the TLS request";
            return -1;
        }
        if (ch.ConvertToSSLChannel(false) != 0) {
            error = "the TLS handshake with " + Where(t) +
                    " failed (certificate not trusted or not for this address?); check "
                    "tls_ca_file, or see the daemon log";
            return -1;
        }
    }
    // Sent after the TLS step, so with use_ssl the token travels only on the encrypted channel.
    PObject req;
    req["_action"] = "connect";
    req["session"] = t.token.c_str();
    req["view_id"] = view;
    if (Exchange(ch, SCMD_REQUEST_CONNECT, req, reply, code) != 0) {
        error = "the server at " + Where(t) + " did not answer the login; is it a corvane-server?";
        return -1;
    }
    if (code != 0) {
        error = LoginFailure(code, view, t, cfg);
        return -1;
    }
    // Copied only when the caller asked; CheckServer passes none and discards the reply.
    if (connect_reply)
        *connect_reply = reply;
    return 0;
}

// Makes `path` (a folder of the view) when it is missing. 0, or -1 with the message.
int EnsureRemoteFolder(Channel& ch, const ServerTarget& t, uint64_t view, const std::string& path,
                       std::string& error) {
    // A directory upload with zero sync and max ids and the current time as mtime. It is sent for
    // every non-empty remote path, and only a zero code from the server counts as success.
    PObject req;
    req["_action"] = "upload";
    req["session"] = t.token.c_str();
    req["view_id"] = view;
    req["sync_id"] = uint64_t{0};
    req["max_id"] = uint64_t{0};
    req["path"] = path.c_str();
    req["is_dir"] = true;
    req["mtime"]["refer"] = true;
    req["common_attribute"]["mtime"] = static_cast<uint32_t>(time(nullptr));
    PObject reply;
    uint32_t code = 0;
    if (Exchange(ch, SCMD_EVT_RECV_4, req, reply, code) != 0 || code != 0) {
        error = "cannot make the folder '" + path + "' in view " + std::to_string(view) +
                " on the server" +
                (code == 24576 ? std::string(": a file has that name there; choose another "
                                             "remote_path")
                               : " (error " + std::to_string(code) + ")");
        return -1;
    }
    return 0;
}

}  // namespace

// A literal dotted address is returned without any lookup; otherwise the lookup is limited to IPv4
// stream results and the first one is used.
int ResolveIPv4(const std::string& host, std::string& address, std::string& error) {
    in_addr a;
    if (inet_pton(AF_INET, host.c_str(), &a) == 1) {
        address = host;
        return 0;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
        error = "cannot find the address of '" + host + "' (an IPv4 address or a known name)";
        return -1;
    }
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, buf, sizeof(buf));
    // Freed only after the address has been copied into `buf`.
    freeaddrinfo(res);
    address = buf;
    return 0;
}

int ReadToken(const std::string& file, std::string& token, std::string& error, bool first_word) {
    std::string text;
    if (!ReadWholeFile(file, text)) {
        error = "cannot read " + file;
        return -1;
    }
    // Only the first line; without a newline find returns npos and the whole text is kept.
    token = text.substr(0, text.find('\n'));
    const char* blanks = " \t\r";
    // Strips leading blanks, or empties a line that is all blanks. Example: "  abc 1,2\r\n"
    // becomes "abc 1,2", and with first_word only "abc".
    token.erase(0, token.find_first_not_of(blanks) == std::string::npos
                       ? token.size()
                       : token.find_first_not_of(blanks));
    // On an empty string npos + 1 is 0, so this erase is harmless.
    token.erase(token.find_last_not_of(blanks) + 1);
    // A "token view,view" line of a server's sessions file: the token is the first word.
    if (first_word)
        token = token.substr(0, token.find_first_of(blanks));
    if (token.empty()) {
        error = file + " holds no token on its first line";
        return -1;
    }
    return 0;
}

// Folders are grouped by view so each view needs one login, since the view is fixed at connect
// time; std::map visits views in ascending order. The first failure ends the whole check.
int CheckServer(const SyncConfig& cfg, const ServerTarget& target, std::string& error) {
    std::map<uint64_t, std::vector<std::string>> views;
    for (const FolderConfig& f : cfg.folders)
        views[f.view].push_back(f.remote_path);
    for (const auto& [view, paths] : views) {
        std::unique_ptr<Channel> ch = MakeChannel(cfg, error);
        if (ch == nullptr)
            return -1;
        ch->SetTimeout(kReplyTimeout);
        if (Login(*ch, cfg, target, view, error) != 0)
            return -1;
        for (const std::string& p : paths) {
            // An empty remote path needs no folder made.
            if (!p.empty() && EnsureRemoteFolder(*ch, target, view, p, error) != 0)
                return -1;
        }
        ch->Close();
    }
    return 0;
}

// On success `ch` stays open and logged in for the caller's requests; on failure `error` holds the
// message.
int OpenServerSession(const SyncConfig& cfg, const ServerTarget& target, uint64_t view,
                      std::unique_ptr<Channel>& ch, PObject& connect_reply, std::string& error) {
    ch = MakeChannel(cfg, error);
    if (ch == nullptr)
        return -1;
    ch->SetTimeout(kReplyTimeout);
    return Login(*ch, cfg, target, view, error, &connect_reply);
}

int ServerRequest(Channel& ch, uint8_t command, PObject request, PObject& reply, uint32_t& code) {
    return Exchange(ch, command, std::move(request), reply, code);
}

// Missing server or features members mean no features; entries that are not strings are skipped.
bool Announces(const PObject& connect_reply, const std::string& name) {
    if (!connect_reply.hasMember("server") || !connect_reply["server"].hasMember("features"))
        return false;
    for (const PObject& n : connect_reply["server"]["features"].asArray()) {
        if (n.isString() && n.asString() == name.c_str())
            return true;
    }
    return false;
}
