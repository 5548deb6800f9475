// The fixed set of server connections every server-facing task borrows from.
//
// A ConnectionPool holds n Connections of one channel mode (plain TCP, HTTP proxy, relay
// tunnel, or the relay through the proxy; TLS is asked for per connection by the handshake,
// see sync/exchange.h). A task borrows one with pop, runs its exchanges on it and gives it
// back with push. The pool neither connects nor logs in: a borrower that finds its connection
// not alive runs the handshake (RequestChannel) and records the outcome with
// Connection::Update or Connection::Drop.
//
// Process-wide access: GetPool / SetPool hand out shared ownership, so a task that holds the
// pool for one exchange keeps it alive even when the control thread replaces or releases it
// meanwhile. A task that finds no pool (GetPool returns null) treats that as "not connected"
// and tries again later.
//
// Locks: the pool's `mutex` guards the list, the counters, the stored settings and each
// connection's "lent out" flag; each connection has its own state lock, taken after the pool's
// mutex (isConnected). A lent-out connection is used by exactly one task without further
// locking. The pool comes first in this header so that the connection can name its mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>

#include "base/pobject.h"
#include "base/thread_annotations.h"
#include "base/ustring.h"
#include "wire/channel.h"
#include "wire/proxy_channel.h"

class Connection;

enum ChannelMode {
    CHANNEL_NORMAL = 0,
    CHANNEL_PROXY = 1,
    CHANNEL_TUNNEL = 2,
    CHANNEL_PROXY_TUNNEL = 3,
    CHANNEL_UNKNOWN = 4,
};

// How the UI reached the server address; carried, not interpreted here.
enum ConnectionMode { CM_UNKNOW = 0, CM_IP = 1, CM_DDNS = 2, CM_TARBEX = 3 };

// Protocol additions a server may announce in its connect reply ("server": {"features"}), as
// bits. A request uses an addition only when the server of its pool announced it.
enum ServerFeature : unsigned {
    SERVER_FEATURE_WAIT_PULL = 1u << 0,  // "wait_pull": a pull may wait for the view to change
    SERVER_FEATURE_BATCH_UPLOAD = 1u << 1,  // "batch_upload": many small files in one request
};
// The bits of the names in a connect reply's feature list; names this build does not know are
// left out.
[[nodiscard]] unsigned ParseServerFeatures(const PObject& connect_reply);

// Connection settings of a link_connection / reload_connection control message.
struct ConnectionInfo {
    ConnectionMode c_mode = CM_UNKNOW;
    ustring server_ip;
    int server_port = 0;
    ustring username;
    ustring session;  // the login token sent with every request; a secret, never logged
    uint64_t conn_id = 0;
    ustring computer_name;
    bool use_ssl = false;
    long package_version = 0;

    bool operator==(const ConnectionInfo&) const = default;
};

class ConnectionPool {
  public:
    // Chooses the channel mode for the proxy and tunnel settings and creates `n` connections
    // of it (at least 1). Keeps the computer name, server address and port, session, SSL flag
    // and connection id of `info`.
    ConnectionPool(const ConnectionInfo& info, const ProxyInfo& proxy, const TunnelInfo& tunnel,
                   int n);
    // Destroys every connection. Only when none is lent out (tasks hold the pool through
    // GetPool while they borrow, so the last holder destroys it).
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // A proxy counts when use_proxy is set and proxy_ip is not empty; with use_tunnel that
    // gives CHANNEL_PROXY_TUNNEL, else CHANNEL_PROXY; without a proxy CHANNEL_TUNNEL or
    // CHANNEL_NORMAL. Logs the mode chosen.
    static ChannelMode getChannelMode(const ProxyInfo& proxy, const TunnelInfo& tunnel);

    // Borrows the first free connection in list order (live ones are kept in front). Blocks
    // while a reload is under way and while every connection is lent out. Never null.
    Connection* pop();
    // Gives a connection back (null and strangers are ignored): free again, moved to the
    // front while its keep-alive lasts, else to the back. Wakes a waiting pop, and a reload
    // once all are back.
    void push(Connection* conn);
    // Rebuilds every connection for new settings: new pops wait, lent-out connections are
    // waited for, all are destroyed and made again in the new mode. Adopts the new server
    // address, port, SSL flag and session (after a new login the old session is refused);
    // the connection id and computer name stay.
    void reloadConnection(const ConnectionInfo& info, const ProxyInfo& proxy,
                          const TunnelInfo& tunnel);
    // True when at least one connection is CONNECTED.
    [[nodiscard]] bool isConnected();

    uint64_t getConnectionId();
    ustring getClientName();
    ustring getServerIp();
    [[nodiscard]] int getServerPort();
    ustring getSession();
    [[nodiscard]] bool useSSL();
    ChannelMode getMode();
    [[nodiscard]] int getSize();
    // Connections not lent out.
    [[nodiscard]] int getAvailable();
    // A reload is under way (new pops wait).
    [[nodiscard]] bool isFrozen();
    // What the server announced at the latest connect (ServerFeature bits); none until then
    // and again after a reload (it may be another server).
    void setServerFeatures(unsigned bits) { m_features.store(bits); }
    [[nodiscard]] bool serverHas(ServerFeature feature) const {
        return (m_features.load() & feature) != 0;
    }

  private:
    friend class Connection;  // names `mutex` in its lock order

    void Build(ChannelMode mode, const ProxyInfo& proxy, const TunnelInfo& tunnel) REQUIRES(mutex);

    Mutex mutex;
    std::list<std::unique_ptr<Connection>> pool GUARDED_BY(mutex);
    ChannelMode m_mode GUARDED_BY(mutex) = CHANNEL_NORMAL;
    const uint64_t m_conn_id;
    const ustring m_client_name;
    ustring m_server_ip GUARDED_BY(mutex);
    ustring m_session GUARDED_BY(mutex);
    int m_server_port GUARDED_BY(mutex) = 0;
    bool m_use_ssl GUARDED_BY(mutex) = false;
    bool m_freeze GUARDED_BY(mutex) = false;
    const int m_size;
    int m_avail_conn GUARDED_BY(mutex) = 0;
    std::condition_variable_any cond;                  // a connection came back
    std::condition_variable_any cond_all_conn_return;  // every connection is back
    std::condition_variable_any cond_leave_freeze;     // a reload ended
    std::atomic<unsigned> m_features{0};  // atomic: read by every exchange without the lock
};

class Connection {
  public:
    enum State { CONNECTED = 0, DISCONNECTED = 1 };

    // Creates the channel of `mode` (an unknown mode gets a plain channel); free, disconnected.
    Connection(ChannelMode mode, const ProxyInfo& proxy, const TunnelInfo& tunnel, bool use_ssl);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Channel* GetChannel() { return channel.get(); }
    // The pool that made this connection (its server address, session and SSL flag).
    ConnectionPool* GetPool() const { return m_pool; }

    // Records the keep-alive period of the last reply. Non-zero: last use = now, CONNECTED.
    // Zero: the channel is closed, DISCONNECTED. `now` is seconds since 1970.
    void Update(uint32_t alive);
    void Update(uint32_t alive, uint32_t now);
    // Closes the channel and forgets the keep-alive: the next borrower handshakes again.
    void Drop();
    // Usable without a new handshake: a keep-alive period is known and not over at `now`.
    [[nodiscard]] bool IsAlive(uint32_t now) const;
    [[nodiscard]] bool IsAlive() const;

    [[nodiscard]] bool IsConnected();
    State GetConnectionState();
    void SetConnectionState(State state);
    // Lent out. Only the pool reads and sets it, under its mutex.
    [[nodiscard]] bool IsUsed() const REQUIRES(m_pool->mutex) { return m_used; }
    void SetUsed(bool used) REQUIRES(m_pool->mutex) { m_used = used; }
    uint32_t GetLastAccess() const { return last_access; }
    uint32_t GetAliveValue() const { return alive_value; }
    [[nodiscard]] bool UsesSSL() const { return m_use_ssl; }

  private:
    friend class ConnectionPool;

    ConnectionPool* m_pool = nullptr;  // set once, before the pool lends the connection out
    // Used by the borrower alone (or the pool while nobody has borrowed the connection).
    uint32_t last_access = 0;
    uint32_t alive_value = 0;
    bool m_used GUARDED_BY(m_pool->mutex) = false;
    bool m_use_ssl = false;
    Mutex m_conn_state_lock ACQUIRED_AFTER(m_pool->mutex);
    State m_conn_state GUARDED_BY(m_conn_state_lock) = DISCONNECTED;
    std::unique_ptr<Channel> channel;
};

// The process-wide pool (the daemon's g_pool). Null until link_connection made one and again
// after unlink. Thread-safe.
std::shared_ptr<ConnectionPool> GetPool();
void SetPool(std::shared_ptr<ConnectionPool> pool);
