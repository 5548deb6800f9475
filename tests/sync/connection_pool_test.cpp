// The connection pool on its own: channel mode selection, lending order, blocking, reload and
// the process-wide shared handle. No server is needed (nothing here connects).
#include "sync/connection_pool.h"

#include <gtest/gtest.h>

#include <ctime>
#include <future>
#include <memory>
#include <thread>

#include "support/wait.h"
#include "wire_test_util.h"

namespace {

// Fixed settings. conn_id 42 is checked later to stay across a reload.
ConnectionInfo Info(const char* session = "token-a") {
    ConnectionInfo info;
    info.server_ip = "127.0.0.1";
    info.server_port = 7050;
    info.session = session;
    info.conn_id = 42;
    info.computer_name = "host";
    return info;
}

ProxyInfo Proxy(bool use, const char* ip) {
    ProxyInfo p;
    p.use_proxy = use;
    p.proxy_ip = ip;
    p.proxy_port = 3128;
    return p;
}

TunnelInfo Tunnel(bool use) {
    TunnelInfo t;
    t.use_tunnel = use;
    t.tunnel_ip = "127.0.0.1";
    t.tunnel_port = 4433;
    return t;
}

// Which channel class a connection got.
ChannelMode KindOf(Connection* c) {
    // The combined proxy-and-tunnel class is tested before the single ones. Any other class counts
    // as normal.
    Channel* ch = c->GetChannel();
    if (dynamic_cast<ProxyTunnelChannel*>(ch) != nullptr) {
        return CHANNEL_PROXY_TUNNEL;
    }
    if (dynamic_cast<ProxyChannel*>(ch) != nullptr) {
        return CHANNEL_PROXY;
    }
    if (dynamic_cast<TunnelChannel*>(ch) != nullptr) {
        return CHANNEL_TUNNEL;
    }
    return CHANNEL_NORMAL;
}

// Current wall-clock seconds in 32 bits, the unit of the time argument Update takes.
uint32_t Now() {
    return static_cast<uint32_t>(time(nullptr));
}

TEST(ConnectionPoolTest, ChannelModeFollowsProxyAndTunnelSettings) {
    struct Case {
        const char* name;
        ProxyInfo proxy;
        TunnelInfo tunnel;
        ChannelMode mode;
    };
    // A proxy needs both its flag and an address, while the tunnel flag alone is enough. A proxy
    // flag without an address falls back to whatever the tunnel setting gives.
    const Case cases[] = {
        {"nothing", Proxy(false, ""), Tunnel(false), CHANNEL_NORMAL},
        {"proxy flag without address", Proxy(true, ""), Tunnel(false), CHANNEL_NORMAL},
        {"address without proxy flag", Proxy(false, "127.0.0.1"), Tunnel(false), CHANNEL_NORMAL},
        {"proxy", Proxy(true, "127.0.0.1"), Tunnel(false), CHANNEL_PROXY},
        {"tunnel", Proxy(false, ""), Tunnel(true), CHANNEL_TUNNEL},
        {"proxy flag without address, tunnel", Proxy(true, ""), Tunnel(true), CHANNEL_TUNNEL},
        {"proxy and tunnel", Proxy(true, "127.0.0.1"), Tunnel(true), CHANNEL_PROXY_TUNNEL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ConnectionPool::getChannelMode(c.proxy, c.tunnel), c.mode);
        // Size 2 is enough for the one connection lent here. The pop also shows that each lent
        // connection is built in the pool's mode and points back at its pool.
        ConnectionPool pool(Info(), c.proxy, c.tunnel, 2);
        EXPECT_EQ(pool.getMode(), c.mode);
        Connection* conn = pool.pop();
        EXPECT_EQ(KindOf(conn), c.mode);
        EXPECT_EQ(conn->GetPool(), &pool);
        pool.push(conn);
    }
}

TEST(ConnectionPoolTest, StoresTheSettingsAndStartsDisconnected) {
    ConnectionPool pool(Info(), Proxy(false, ""), Tunnel(false), 3);
    EXPECT_EQ(pool.getConnectionId(), 42u);
    EXPECT_EQ(pool.getClientName(), "host");
    EXPECT_EQ(pool.getServerIp(), "127.0.0.1");
    EXPECT_EQ(pool.getServerPort(), 7050);
    EXPECT_EQ(pool.getSession(), "token-a");
    EXPECT_FALSE(pool.useSSL());
    EXPECT_EQ(pool.getSize(), 3);
    EXPECT_EQ(pool.getAvailable(), 3);
    EXPECT_FALSE(pool.isConnected());

    Connection* c = pool.pop();
    EXPECT_EQ(pool.getAvailable(), 2);
    // Update(60) marks the connection connected with a 60-second keep-alive, and the pool counts
    // as connected while one of its connections is.
    c->Update(60);
    EXPECT_TRUE(c->IsConnected());
    EXPECT_TRUE(c->IsAlive());
    EXPECT_TRUE(pool.isConnected());
    c->Update(0);  // a refusal disconnects
    EXPECT_FALSE(c->IsConnected());
    EXPECT_FALSE(c->IsAlive());
    c->Update(60);
    // Drop zeroes the alive value and the last access time, so the pool no longer counts as
    // connected.
    c->Drop();
    EXPECT_FALSE(c->IsAlive());
    EXPECT_EQ(c->GetAliveValue(), 0u);
    EXPECT_EQ(c->GetLastAccess(), 0u);
    EXPECT_FALSE(pool.isConnected());
    pool.push(c);
    pool.push(c);        // twice: counted once
    pool.push(nullptr);  // ignored
    EXPECT_EQ(pool.getAvailable(), 3);
}

TEST(ConnectionPoolTest, KeepAliveWindow) {
    ConnectionPool pool(Info(), Proxy(false, ""), Tunnel(false), 1);
    Connection* c = pool.pop();
    // The second argument is the access time, so the connection stays alive from 1000 through 1060
    // inclusive and not one second later.
    c->Update(60, 1000);
    EXPECT_TRUE(c->IsAlive(1000));
    EXPECT_TRUE(c->IsAlive(1060));
    EXPECT_FALSE(c->IsAlive(1061));
    EXPECT_FALSE(c->IsAlive(999));  // a clock that went back does not stretch the window
    pool.push(c);
}

TEST(ConnectionPoolTest, LiveConnectionsAreLentFirst) {
    ConnectionPool pool(Info(), Proxy(false, ""), Tunnel(false), 3);
    Connection* never = pool.pop();
    Connection* expired = pool.pop();
    Connection* live = pool.pop();
    // A 5-second window that began 100 seconds ago ended 95 seconds ago.
    expired->Update(5, Now() - 100);
    live->Update(60);
    pool.push(live);
    pool.push(expired);  // expired: goes behind
    pool.push(never);    // never connected: behind as well
    // The connections come back in the order live, expired, then never used.
    EXPECT_EQ(pool.pop(), live);
    EXPECT_EQ(pool.pop(), expired);
    EXPECT_EQ(pool.pop(), never);
}

TEST(ConnectionPoolTest, PopBlocksUntilAConnectionComesBack) {
    ConnectionPool pool(Info(), Proxy(false, ""), Tunnel(false), 2);
    Connection* a = pool.pop();
    Connection* b = pool.pop();
    auto third = std::async(std::launch::async, [&pool] { return pool.pop(); });
    // 200 ms without a result shows the third pop is blocked while both connections are lent.
    EXPECT_EQ(third.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    pool.push(b);
    ASSERT_EQ(third.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(third.get(), b);
    pool.push(a);
    pool.push(b);
}

TEST(ConnectionPoolTest, ReloadWaitsForLentConnectionsAndAdoptsTheNewSettings) {
    ConnectionPool pool(Info(), Proxy(false, ""), Tunnel(false), 2);
    Connection* lent = pool.pop();
    lent->Update(60);

    ConnectionInfo next = Info("token-b");
    next.server_ip = "127.0.0.2";
    next.server_port = 7051;
    next.use_ssl = true;
    next.conn_id = 99;
    auto reload = std::async(std::launch::async, [&] {
        pool.reloadConnection(next, Proxy(true, "127.0.0.1"), Tunnel(false));
    });
    // Polling isFrozen ensures the reload has begun before the second pop starts, so that pop
    // waits behind the freeze.
    ASSERT_TRUE(WaitUntil([&] { return pool.isFrozen(); }, std::chrono::seconds(10)));
    auto during = std::async(std::launch::async, [&pool] { return pool.pop(); });
    // The reload cannot finish while a connection is still lent.
    EXPECT_EQ(reload.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // A zero wait only reads the status. The pop started during the freeze has not been served
    // either.
    EXPECT_EQ(during.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    pool.push(lent);
    // Returning the last lent connection lets the reload finish, and the blocked pop is then
    // served.
    ASSERT_EQ(reload.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(during.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    Connection* fresh = during.get();
    EXPECT_EQ(KindOf(fresh), CHANNEL_PROXY);  // made after the reload, in the new mode
    EXPECT_FALSE(fresh->IsAlive());
    EXPECT_EQ(pool.getSession(), "token-b");  // a new login's session is used from now on
    EXPECT_EQ(pool.getServerIp(), "127.0.0.2");
    EXPECT_EQ(pool.getServerPort(), 7051);
    EXPECT_TRUE(pool.useSSL());
    EXPECT_EQ(pool.getConnectionId(), 42u);  // the id stays
    // The reload leaves no live connection, so the pool is back to disconnected.
    EXPECT_FALSE(pool.isConnected());
    pool.push(fresh);
    EXPECT_EQ(pool.getAvailable(), 2);
}

TEST(ConnectionPoolTest, ProcessWidePoolOutlivesItsReplacementWhileHeld) {
    // SetPool and GetPool share ownership through shared_ptr. The weak_ptr watches the old pool's
    // lifetime without keeping it alive.
    SetPool(std::make_shared<ConnectionPool>(Info(), Proxy(false, ""), Tunnel(false), 1));
    std::shared_ptr<ConnectionPool> held = GetPool();
    ASSERT_TRUE(held);
    std::weak_ptr<ConnectionPool> watch = held;
    Connection* c = held->pop();
    SetPool(nullptr);  // unlink while a task still works with the old pool
    EXPECT_FALSE(GetPool());
    EXPECT_FALSE(watch.expired());
    held->push(c);
    // Releasing the last holder ends the old pool, which the expired weak_ptr confirms.
    held.reset();
    EXPECT_TRUE(watch.expired());
}

}  // namespace
