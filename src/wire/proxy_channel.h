// Channels that reach the server indirectly. They differ from Channel only in how Open (the
// address-and-port form) sets up the TCP connection; afterwards they are plain channels over a
// socket (same rings, time-outs and TLS conversion).
//
//   ProxyChannel        through an HTTP proxy (kest_proxy.h)
//   TunnelChannel       through the relay: TLS to the relay, upgrade handshake naming the
//                       target (kest_tunnel.h), then plain bytes passed through
//   ProxyTunnelChannel  the relay reached through the proxy
//
// Open returns 0 or -2 (after logging; the channel is then closed). After a successful Open the
// peer name checked by a later client-side TLS conversion is the target address, not the proxy
// or relay. The TLS connection to the relay is checked like any client TLS connection
// (see channel.h) against the relay's address.
//
// Thread rules: as Channel, one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "wire/channel.h"

struct ProxyInfo {
    bool use_proxy = false;
    bool use_sys_proxy = false;  // carried for the configuration; the channels do not read it
    std::string proxy_ip;
    uint16_t proxy_port = 0;
    std::string user_name;
    std::string password;
    std::string domain;
    std::string host;

    bool operator==(const ProxyInfo&) const = default;
};

struct TunnelInfo {
    bool use_tunnel = false;
    std::string tunnel_ip;
    uint16_t tunnel_port = 0;

    bool operator==(const TunnelInfo&) const = default;
};

class ProxyChannel : public Channel {
  public:
    explicit ProxyChannel(const ProxyInfo& proxy, size_t capacity = CHANNEL_BUFFER_SIZE);
    ~ProxyChannel() override;

    using Channel::Open;
    // Opens a tunnel through the proxy to `address`:`port` (Basic credentials when the proxy
    // asks for them and a user name is configured). 0 or -2.
    [[nodiscard]] int Open(const char* address, int port) override;
    int Close() override;

  protected:
    std::string proxy_address;
    uint16_t proxy_port;
    std::string user_name;
    std::string user_password;
    std::string user_domain;
    std::string user_host;
};

class TunnelChannel : public Channel {
  public:
    explicit TunnelChannel(const TunnelInfo& tunnel, size_t capacity = CHANNEL_BUFFER_SIZE);

    using Channel::Open;
    // Connects to the relay and asks it for `address`:`port`. A null address or a negative
    // port returns 0 and does nothing. 0 or -2.
    [[nodiscard]] int Open(const char* address, int port) override;
    int Close() override;

  protected:
    std::string tunnel_address;
    uint16_t tunnel_port;
};

class ProxyTunnelChannel : public ProxyChannel {
  public:
    ProxyTunnelChannel(const ProxyInfo& proxy, const TunnelInfo& tunnel,
                       size_t capacity = CHANNEL_BUFFER_SIZE);

    using ProxyChannel::Open;
    // As TunnelChannel::Open with the relay reached through the proxy. 0 or -2.
    [[nodiscard]] int Open(const char* address, int port) override;

  protected:
    std::string tunnel_address;
    uint16_t tunnel_port;
};
