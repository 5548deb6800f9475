// Proxy component: opens a TCP connection to a target through an HTTP proxy (HTTP/1.1
// CONNECT) and hands back the connected socket. ProxyChannel and ProxyTunnelChannel use it.
//
// Authentication: PROXY_NO_AUTH sends no credentials; PROXY_BASIC_AUTH sends Basic
// credentials (user name and password) with the first request; PROXY_AUTO_AUTH tries without
// credentials and, when the proxy answers 407 offering Basic and a user name is given, tries
// once more with them on a new connection. NTLM is not offered: those types behave as
// PROXY_NO_AUTH. Domain and host are accepted for the record's shape and not used by Basic.
// Credentials are never logged.
//
// The proxy address may be a host name or an IPv4/IPv6 address; the target is passed to the
// proxy as given ("host:port") and may not contain blanks or control characters. Connecting
// and each wait for the proxy's answer are bounded (PROXY_TIMEOUT_SECONDS).
//
// Thread-safe (no shared state). Log component "channel_debug".
#pragma once

#include <cstdint>

constexpr int PROXY_TIMEOUT_SECONDS = 30;

enum __tag_PROXY_AUTH_TYPE {
    PROXY_NO_AUTH = 0,
    PROXY_BASIC_AUTH = 1,
    PROXY_NTLM_AUTH = 2,
    PROXY_NTLMv2_AUTH = 3,
    PROXY_AUTO_AUTH = 4,
};

struct __tag_PROXY_SERVER_INFO {
    const char* szProxyAddress;
    uint16_t ProxyPort;
};

struct __tag_PROXY_TARGET_INFO {
    const char* szTargetAddress;
    uint16_t TargetPort;
};

struct __tag_PROXY_AUTH_INFO {
    const char* szUserName;
    const char* szUserPasswd;
    const char* szUserDomain;
    const char* szUserHost;
    __tag_PROXY_AUTH_TYPE AuthType;
};

// Result codes of KESTProxyTunnelOpen besides a socket.
enum {
    PROXY_ERR_ARGS = -1,     // missing or malformed address
    PROXY_ERR_CONNECT = -2,  // the proxy cannot be reached
    PROXY_ERR_REFUSED = -3,  // the proxy answered with a status other than 2xx
    PROXY_ERR_AUTH = -4,     // the proxy wants credentials that were not accepted or not given
    PROXY_ERR_IO = -5,       // the connection failed or timed out during the exchange
};

// Opens a tunnel through the proxy to the target. Returns the connected socket (>= 0,
// close-on-exec, blocking mode, owned by the caller) or a negative PROXY_ERR_* value.
// `auth` may be null (no credentials).
[[nodiscard]] int KESTProxyTunnelOpen(const __tag_PROXY_SERVER_INFO* server,
                                      const __tag_PROXY_TARGET_INFO* target,
                                      const __tag_PROXY_AUTH_INFO* auth);

// Closes a socket returned by KESTProxyTunnelOpen.
void KESTProxyTunnelClose(int sock);
