/*
 * Opens channels that reach the server through an HTTP proxy, through a relay, or through a relay
 * behind a proxy. ProxyChannel asks KESTProxyTunnelOpen for a connected socket and adopts it.
 * TunnelChannel connects to the relay directly, and ProxyTunnelChannel reuses ProxyChannel::Open
 * to reach the relay. Both relay variants then call RunRelayHandshake, which runs TLS and the
 * relay's upgrade handshake on the open socket and then drops TLS so later traffic is plain. Each
 * successful Open ends with the peer name set to the target address.
 */
#include "wire/proxy_channel.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include "base/logger.h"
#include "wire/kest_proxy.h"
#include "wire/kest_tunnel.h"
#include "wire/wire_internal.h"

using wire_internal::kChannelLog;

namespace {

// TLS to the relay on the channel's open socket, the upgrade handshake, then TLS dropped
// without a closing message so that the same socket carries the tunnelled bytes in plain.
// 0 or -2; on failure the caller closes the channel.
int RunRelayHandshake(Channel& ch, const char* address, int port, bool via_proxy) {
    SSL* ssl = nullptr;
    // Every branch below falls through to DeinitSSL, so the SSL object created here is released on
    // each path.
    if (ch.InitSSL(ssl, false) != 0) {
        Logger::LogMsg(Logger::L_ERR, kChannelLog,
                       via_proxy ? "[ERROR] proxy_tunnel_channel(%d): Open: init ssl failed\n"
                                 : "[ERROR] tunnel_channel(%d): Open: init ssl failed\n",
                       __LINE__);
        return WIRE_IO;
    }
    int rc = WIRE_OK;
    // SSL_set_fd attaches the already-connected socket, so TLS runs over the connection that
    // Channel::Open or the proxy produced.
    if (SSL_set_fd(ssl, ch.GetFd()) != 1) {
        Logger::LogMsg(Logger::L_ERR, kChannelLog,
                       via_proxy ? "[ERROR] proxy_tunnel_channel(%d): set fd failed\n"
                                 : "[ERROR] tunnel_channel(%d): set fd failed\n",
                       __LINE__);
        Channel::LogSSLErrors();
        rc = WIRE_IO;
    } else if (ch.SSLHandshake(ssl, ch.GetPollInterval(), ch.GetTimeout()) != 0) {
        Logger::LogMsg(
            Logger::L_ERR, kChannelLog,
            via_proxy ? "[ERROR] proxy_tunnel_channel(%d): Open to SSL connect to tunnel failed\n"
                      : "[ERROR] tunnel_channel(%d): Open to SSL connect to tunnel failed\n",
            __LINE__);
        rc = WIRE_IO;
    } else {
        int hrc =
            KESTTunnelClientHandshake(ssl, address, port, ch.GetPollInterval(), ch.GetTimeout());
        if (hrc != 0) {
            Logger::LogMsg(
                Logger::L_ERR, kChannelLog,
                via_proxy
                    ? "[ERROR] proxy_tunnel_channel(%d): KESTTunnelClientHandshake: failed, code: "
                      "%d\n"
                    : "[ERROR] tunnel_channel(%d): KESTTunnelClientHandshake: failed, code: %d\n",
                __LINE__, hrc);
            rc = WIRE_IO;
        }
    }
    // This runs on success and failure alike; on success the socket stays open to carry the
    // tunnelled bytes.
    ch.DeinitSSL(ssl, true);
    if (rc == WIRE_OK) {
        // Bytes buffered during the TLS phase are discarded, so the first tunnelled read and write
        // start on empty buffers.
        ch.ClearRead();
        ch.ClearWrite();
        ch.SetPeerName(address);  // a later TLS conversion checks the server, not the relay
    }
    return rc;
}

}  // namespace

ProxyChannel::ProxyChannel(const ProxyInfo& proxy, size_t cap)
    : Channel(cap),
      proxy_address(proxy.proxy_ip),
      proxy_port(proxy.proxy_port),
      user_name(proxy.user_name),
      user_password(proxy.password),
      user_domain(proxy.domain),
      user_host(proxy.host) {}

ProxyChannel::~ProxyChannel() {
    // OPENSSL_cleanse wipes the password bytes in place before the string's memory is released; an
    // empty password has nothing to wipe.
    if (!user_password.empty()) {
        OPENSSL_cleanse(user_password.data(), user_password.size());
    }
}

int ProxyChannel::Open(const char* address, int port) {
    // The range check makes the uint16_t cast below exact; a null address or a port outside
    // 0..65535 fails before anything is opened.
    if (address == nullptr || port < 0 || port > 65535) {
        return WIRE_IO;
    }
    // These records point into the member strings and the caller's address, all of which outlive
    // the KESTProxyTunnelOpen call.
    __tag_PROXY_SERVER_INFO server{proxy_address.c_str(), proxy_port};
    __tag_PROXY_TARGET_INFO target{address, static_cast<uint16_t>(port)};
    __tag_PROXY_AUTH_INFO auth{user_name.c_str(), user_password.c_str(), user_domain.c_str(),
                               user_host.c_str(), PROXY_AUTO_AUTH};
    int sock = KESTProxyTunnelOpen(&server, &target, &auth);
    // Any earlier connection and its buffered data are dropped before the new socket is adopted,
    // and also when the proxy connect failed.
    Channel::Close();
    ClearRead();
    ClearWrite();
    if (sock < 0) {
        Logger::LogMsg(Logger::L_ERR, kChannelLog,
                       "[ERROR] proxy_channel(%d): ProxyChannel::Open: fail to connect to proxy "
                       "server (%s:%d)\n",
                       __LINE__, proxy_address.c_str(), static_cast<int>(proxy_port));
        return WIRE_IO;
    }
    Logger::LogMsg(Logger::L_WARNING, kChannelLog,
                   "[WARNING] proxy_channel(%d): ProxyChannel::Open: socket %d has been connect to "
                   "proxy (%s:%d)\n",
                   __LINE__, sock, proxy_address.c_str(), static_cast<int>(proxy_port));
    // If the channel cannot adopt the socket, the socket is handed back to KESTProxyTunnelClose
    // here.
    if (Channel::Open(sock, true) != 0) {
        KESTProxyTunnelClose(sock);
        return WIRE_IO;
    }
    // The target, not the proxy, becomes the peer name for a later TLS conversion.
    SetPeerName(address);
    return WIRE_OK;
}

int ProxyChannel::Close() {
    return Channel::Close();
}

TunnelChannel::TunnelChannel(const TunnelInfo& tunnel, size_t cap)
    : Channel(cap), tunnel_address(tunnel.tunnel_ip), tunnel_port(tunnel.tunnel_port) {}

int TunnelChannel::Open(const char* address, int port) {
    if (address == nullptr || port < 0) {
        return WIRE_OK;
    }
    // This is plain TCP to the relay; the requested target travels only inside the relay
    // handshake.
    if (Channel::Open(tunnel_address.c_str(), tunnel_port) != 0) {
        Logger::LogMsg(Logger::L_ERR, kChannelLog, "[ERROR] tunnel_channel(%d): Connect failed\n",
                       __LINE__);
        return WIRE_IO;
    }
    // A failed handshake closes the relay connection, so a -2 from this point leaves the channel
    // closed.
    if (RunRelayHandshake(*this, address, port, false) != 0) {
        Close();
        return WIRE_IO;
    }
    return WIRE_OK;
}

int TunnelChannel::Close() {
    return Channel::Close();
}

ProxyTunnelChannel::ProxyTunnelChannel(const ProxyInfo& proxy, const TunnelInfo& tunnel, size_t cap)
    : ProxyChannel(proxy, cap), tunnel_address(tunnel.tunnel_ip), tunnel_port(tunnel.tunnel_port) {}

int ProxyTunnelChannel::Open(const char* address, int port) {
    int ret = WIRE_OK;
    // The path goes through the proxy to the relay, which leaves the relay as peer name while
    // RunRelayHandshake checks TLS. The handshake then replaces it with the target.
    if (ProxyChannel::Open(tunnel_address.c_str(), tunnel_port) != 0) {
        Logger::LogMsg(Logger::L_ERR, kChannelLog,
                       "[ERROR] proxy_tunnel_channel(%d): Open proxy failed\n", __LINE__);
        ret = WIRE_IO;
    } else if (address == nullptr || RunRelayHandshake(*this, address, port, true) != 0) {
        Close();
        ret = WIRE_IO;
    }
    Logger::LogMsg(Logger::L_ERR, kChannelLog,
                   "[ERROR] proxy_tunnel_channel(%d): ProxyTunnelChannel[%d]: ret = %d\n", __LINE__,
                   GetFd(), ret);
    return ret;
}
