/*
 * Implements pooled server connections and the process-wide pool slot. Each Connection owns one
 * Channel made by MakeChannel for the pool's mode, and tracks its keep-alive window and its
 * CONNECTED or DISCONNECTED state. ConnectionPool lends connections through pop and takes them
 * back through push, all under its mutex, with m_avail_conn counting the free ones.
 * reloadConnection sets m_freeze so pops wait, waits until the count reaches m_size, then
 * rebuilds. push signals cond for one waiting pop and cond_all_conn_return once all are back,
 * while a finished reload signals cond_leave_freeze.
 */
#include "sync/connection_pool.h"

#include <algorithm>
#include <ctime>

#include "base/logger.h"
#include "sync/sync_log.h"

namespace {

const char* const kLog = "connection_debug";

// Seconds since 1970, cut to 32 bits; the clock behind Update(alive) and IsAlive().
uint32_t Now() {
    return static_cast<uint32_t>(time(nullptr));
}

// CHANNEL_NORMAL, CHANNEL_UNKNOWN and any other value reach the default branch: a plain channel of
// CHANNEL_BUFFER_SIZE that ignores the proxy and tunnel settings.
std::unique_ptr<Channel> MakeChannel(ChannelMode mode, const ProxyInfo& proxy,
                                     const TunnelInfo& tunnel) {
    switch (mode) {
        case CHANNEL_PROXY:
            return std::make_unique<ProxyChannel>(proxy);
        case CHANNEL_TUNNEL:
            return std::make_unique<TunnelChannel>(tunnel);
        case CHANNEL_PROXY_TUNNEL:
            return std::make_unique<ProxyTunnelChannel>(proxy, tunnel);
        default:
            return std::make_unique<Channel>(CHANNEL_BUFFER_SIZE);
    }
}

// Guards only the g_pool pointer; the pool it points to has its own mutex.
Mutex g_pool_lock;
std::shared_ptr<ConnectionPool> g_pool GUARDED_BY(g_pool_lock);

}  // namespace

Connection::Connection(ChannelMode mode, const ProxyInfo& proxy, const TunnelInfo& tunnel,
                       bool use_ssl)
    : m_use_ssl(use_ssl), channel(MakeChannel(mode, proxy, tunnel)) {}

Connection::~Connection() {
    channel->Close();
}

void Connection::Update(uint32_t alive) {
    Update(alive, Now());
}

// Example: alive 30 at now 1000 sets last_access to 1000 and the state to CONNECTED, and IsAlive
// stays true through 1030. Alive 0 also zeroes last_access, so IsAlive is false until a later
// non-zero Update.
void Connection::Update(uint32_t alive, uint32_t now) {
    alive_value = alive;
    if (alive != 0) {
        last_access = now;
        SetConnectionState(CONNECTED);
        return;
    }
    last_access = 0;
    channel->Close();
    SetConnectionState(DISCONNECTED);
}

// Ends with the same fields and state as Update(0); ServerRequest calls it after a failed
// handshake or exchange.
void Connection::Drop() {
    channel->Close();
    last_access = 0;
    alive_value = 0;
    SetConnectionState(DISCONNECTED);
}

// Example: with last_access 1000 and alive_value 30, now 1030 is alive, 1031 is expired, and 999
// fails the now >= last_access test.
bool Connection::IsAlive(uint32_t now) const {
    // A clock that went backwards counts as expired rather than as a huge remaining time.
    return alive_value != 0 && now >= last_access && now - last_access <= alive_value;
}

bool Connection::IsAlive() const {
    return IsAlive(Now());
}

bool Connection::IsConnected() {
    return GetConnectionState() == CONNECTED;
}

// The state has its own lock, so a borrower can read or set it without the pool mutex; isConnected
// takes it while holding the pool mutex, the order the header declares.
Connection::State Connection::GetConnectionState() {
    MutexLock guard(m_conn_state_lock);
    return m_conn_state;
}

void Connection::SetConnectionState(State state) {
    MutexLock guard(m_conn_state_lock);
    m_conn_state = state;
}

// std::max clamps n, so 0 or a negative count still makes one connection and pop always has one to
// wait for. Every connection starts free, so m_avail_conn equals m_size before Build.
ConnectionPool::ConnectionPool(const ConnectionInfo& info, const ProxyInfo& proxy,
                               const TunnelInfo& tunnel, int n)
    : m_conn_id(info.conn_id),
      m_client_name(info.computer_name),
      m_server_ip(info.server_ip),
      m_session(info.session),
      m_server_port(info.server_port),
      m_use_ssl(info.use_ssl),
      m_size(std::max(n, 1)) {
    const ChannelMode mode = getChannelMode(proxy, tunnel);
    MutexLock guard(mutex);  // nobody else sees the pool yet; the lock is for Build's contract
    m_avail_conn = m_size;
    Build(mode, proxy, tunnel);
}

ConnectionPool::~ConnectionPool() {
    MutexLock guard(mutex);
    pool.clear();
}

// Example: use_proxy set with an empty proxy_ip, plus use_tunnel, counts as no proxy and gives
// CHANNEL_TUNNEL.
ChannelMode ConnectionPool::getChannelMode(const ProxyInfo& proxy, const TunnelInfo& tunnel) {
    const bool has_proxy = proxy.use_proxy && !proxy.proxy_ip.empty();
    if (!has_proxy && !tunnel.use_tunnel) {
        SYNC_LOG(kLog, "connection", L_DEBUG,
                 "ConnectionPool: Create CHANNEL_NORMAL connection pool\n");
        return CHANNEL_NORMAL;
    }
    if (has_proxy && !tunnel.use_tunnel) {
        SYNC_LOG(kLog, "connection", L_DEBUG,
                 "ConnectionPool: Create CHANNEL_PROXY connection pool\n");
        return CHANNEL_PROXY;
    }
    if (has_proxy) {
        SYNC_LOG(kLog, "connection", L_DEBUG,
                 "ConnectionPool: Create CHANNEL_PROXY_TUNNEL connection pool\n");
        return CHANNEL_PROXY_TUNNEL;
    }
    SYNC_LOG(kLog, "connection", L_DEBUG,
             "ConnectionPool: Create CHANNEL_TUNNEL connection pool\n");
    return CHANNEL_TUNNEL;
}

// Clearing destroys the previous connections, whose destructors close their channels, so every
// connection must be back first (reloadConnection waits for that). New connections are free and
// not alive, so each first borrower handshakes; m_pool is set before any can be lent.
void ConnectionPool::Build(ChannelMode mode, const ProxyInfo& proxy, const TunnelInfo& tunnel) {
    m_mode = mode;
    pool.clear();
    for (int i = 0; i < m_size; ++i) {
        pool.push_back(std::make_unique<Connection>(mode, proxy, tunnel, m_use_ssl));
        pool.back()->m_pool = this;
    }
}

// Returns a pointer into the list; that connection stays in place until Build, which runs only
// once all are returned. Both waits release the mutex while blocked.
Connection* ConnectionPool::pop() {
    MutexLock lock(mutex);
    while (m_freeze) {
        cond_leave_freeze.wait(lock);
    }
    for (;;) {
        for (auto& conn : pool) {
            conn->m_pool->mutex.AssertHeld();  // it is this pool's: Build made it
            if (!conn->IsUsed()) {
                conn->SetUsed(true);
                --m_avail_conn;
                return conn.get();
            }
        }
        // Woken by push (one waiter) or by the end of a reload (all); the scan then restarts from
        // the front.
        cond.wait(lock);
        // A reload may have begun while this borrower waited: its connections are new ones.
        while (m_freeze) {
            cond_leave_freeze.wait(lock);
        }
    }
}

// Matching by address makes a pointer from an earlier Build or from another pool a no-op, and the
// IsUsed check keeps a repeated push from raising m_avail_conn above m_size.
void ConnectionPool::push(Connection* conn) {
    if (conn == nullptr) {
        return;
    }
    MutexLock guard(mutex);
    auto it = std::find_if(pool.begin(), pool.end(), [conn](const std::unique_ptr<Connection>& c) {
        return c.get() == conn;
    });
    if (it == pool.end()) {
        return;
    }
    conn->m_pool->mutex.AssertHeld();  // found in this pool: Build made it
    if (!conn->IsUsed()) {
        return;
    }
    conn->SetUsed(false);
    // Live connections first: the next borrower skips a handshake when it can.
    if (conn->IsAlive()) {
        // splice relinks the node without moving the Connection, so pointers held by borrowers
        // stay valid.
        pool.splice(pool.begin(), pool, it);
    } else {
        pool.splice(pool.end(), pool, it);
    }
    ++m_avail_conn;
    cond.notify_one();
    if (m_avail_conn == m_size) {
        cond_all_conn_return.notify_all();
    }
}

// Missing server or features members, or a features value that is not an array, give 0; entries
// that are not strings are skipped. Example: the list wait_pull, 7, other gives
// SERVER_FEATURE_WAIT_PULL only.
unsigned ParseServerFeatures(const PObject& reply) {
    if (!reply.hasMember("server") || !reply["server"].hasMember("features"))
        return 0;
    const PObject& list = reply["server"]["features"];
    if (!list.isArray())
        return 0;
    unsigned bits = 0;
    for (const PObject& name : list.asArray()) {
        if (name.isString() && name.asString() == "wait_pull")
            bits |= SERVER_FEATURE_WAIT_PULL;
        if (name.isString() && name.asString() == "batch_upload")
            bits |= SERVER_FEATURE_BATCH_UPLOAD;
    }
    return bits;
}

// Setting m_freeze before the wait stops pops from taking connections as they come back, so the
// count can reach m_size. Pops blocked in either wait recheck m_freeze after waking, so notifying
// both variables releases all of them.
void ConnectionPool::reloadConnection(const ConnectionInfo& info, const ProxyInfo& proxy,
                                      const TunnelInfo& tunnel) {
    MutexLock lock(mutex);
    // Two reloads at once would both wait for the connections and then rebuild twice.
    while (m_freeze) {
        cond_leave_freeze.wait(lock);
    }
    m_freeze = true;
    while (m_avail_conn != m_size) {
        cond_all_conn_return.wait(lock);
    }
    m_server_ip = info.server_ip;
    m_server_port = info.server_port;
    m_use_ssl = info.use_ssl;
    m_session = info.session;
    m_features.store(0);  // the next connect says what this server offers
    Build(getChannelMode(proxy, tunnel), proxy, tunnel);
    m_freeze = false;
    cond_leave_freeze.notify_all();
    cond.notify_all();
}

// True as soon as one connection reports CONNECTED; each state lock is taken inside the pool
// mutex.
bool ConnectionPool::isConnected() {
    MutexLock guard(mutex);
    for (auto& conn : pool) {
        if (conn->IsConnected()) {
            return true;
        }
    }
    return false;
}

// The getters lock because reloadConnection rewrites the address, port, SSL flag, session and
// mode; each returns a copy that a later reload leaves unchanged.
uint64_t ConnectionPool::getConnectionId() {
    MutexLock guard(mutex);
    return m_conn_id;
}

ustring ConnectionPool::getClientName() {
    MutexLock guard(mutex);
    return m_client_name;
}

ustring ConnectionPool::getServerIp() {
    MutexLock guard(mutex);
    return m_server_ip;
}

int ConnectionPool::getServerPort() {
    MutexLock guard(mutex);
    return m_server_port;
}

ustring ConnectionPool::getSession() {
    MutexLock guard(mutex);
    return m_session;
}

bool ConnectionPool::useSSL() {
    MutexLock guard(mutex);
    return m_use_ssl;
}

ChannelMode ConnectionPool::getMode() {
    MutexLock guard(mutex);
    return m_mode;
}

int ConnectionPool::getSize() {
    MutexLock guard(mutex);
    return m_size;
}

int ConnectionPool::getAvailable() {
    MutexLock guard(mutex);
    return m_avail_conn;
}

bool ConnectionPool::isFrozen() {
    MutexLock guard(mutex);
    return m_freeze;
}

// The returned copy shares ownership, so the pool outlives a SetPool that replaces it while the
// caller holds it.
std::shared_ptr<ConnectionPool> GetPool() {
    MutexLock guard(g_pool_lock);
    return g_pool;
}

// The previous pool moves into old and is released after the block, so a destructor run by its
// last owner runs without g_pool_lock held.
void SetPool(std::shared_ptr<ConnectionPool> pool) {
    std::shared_ptr<ConnectionPool> old;
    {
        MutexLock guard(g_pool_lock);
        old = std::move(g_pool);
        g_pool = std::move(pool);
    }
    // The old pool goes here only when no task holds it any more.
}
