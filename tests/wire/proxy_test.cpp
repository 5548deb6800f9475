// HTTP proxy: ProxyChannel and ProxyTunnelChannel through a real tinyproxy started by the
// test on 127.0.0.1, without and with Basic authentication.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "test_pki.h"
#include "test_relay.h"
#include "tinyproxy.h"
#include "wire/kest_proxy.h"
#include "wire/proxy_channel.h"
#include "wire_test_util.h"

using namespace wire_test;

namespace {

// Builds a ProxyInfo for a proxy on loopback at port. An empty user and password stand for no
// credentials.
ProxyInfo Info(int port, const std::string& user, const std::string& password) {
    ProxyInfo p;
    p.use_proxy = true;
    p.proxy_ip = "127.0.0.1";
    p.proxy_port = static_cast<uint16_t>(port);
    p.user_name = user;
    p.password = password;
    return p;
}

// Writes the text, flushes it, then reads the same number of bytes back. Returns true only when
// the echo matches, relying on Read to fill the whole buffer or fail.
bool EchoRoundTrip(Channel& ch, const std::string& text) {
    if (ch.Write(text.data(), text.size()) != 0 || ch.FlushWrite(0) != 0) {
        return false;
    }
    std::string back(text.size(), '\0');
    return ch.Read(back.data(), back.size()) == 0 && back == text;
}

}  // namespace

class ProxyTest : public ::testing::Test {
  protected:
    // Every test in the fixture is skipped when no tinyproxy binary is found, before any proxy
    // starts.
    void SetUp() override {
        if (TinyproxyBinary() == nullptr) {
            GTEST_SKIP() << "tinyproxy is not installed (Debian package tinyproxy)";
        }
    }
    // The target each test reaches through the proxy; the fixture creates a fresh one for every
    // test.
    EchoServer echo;
};

TEST_F(ProxyTest, WithoutAuthentication) {
    Tinyproxy proxy("", "");
    ASSERT_TRUE(proxy.ready());
    ProxyChannel ch(Info(proxy.port(), "", ""));
    ch.SetTimeout(5);
    ASSERT_EQ(ch.Open("127.0.0.1", echo.port()), 0);
    EXPECT_EQ(ch.GetPeerName(), "127.0.0.1");  // a later TLS check names the target
    EXPECT_TRUE(EchoRoundTrip(ch, "via the proxy"));
    // A payload as large as CHANNEL_BUFFER_SIZE checks that a full buffer's worth passes through
    // the proxy and back.
    EXPECT_TRUE(EchoRoundTrip(ch, std::string(CHANNEL_BUFFER_SIZE, 'p')));
    ch.Close();
    EXPECT_TRUE(ch.IsClosed());
    ASSERT_EQ(ch.Open("127.0.0.1", echo.port()), 0);  // opens again after Close
    EXPECT_TRUE(EchoRoundTrip(ch, "again"));
}

TEST_F(ProxyTest, BasicAuthentication) {
    Tinyproxy proxy("anna", "s3cret");
    ASSERT_TRUE(proxy.ready());
    struct Case {
        const char* name;
        const char* user;
        const char* password;
        bool opens;
    };
    const Case cases[] = {
        {"right credentials", "anna", "s3cret", true},
        {"wrong password", "anna", "nope", false},
        {"no credentials", "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyChannel ch(Info(proxy.port(), c.user, c.password));
        ch.SetTimeout(5);
        if (c.opens) {
            ASSERT_EQ(ch.Open("127.0.0.1", echo.port()), 0);
            EXPECT_TRUE(EchoRoundTrip(ch, "authenticated"));
        } else {
            // A refused authentication comes back as WIRE_IO and leaves the channel closed, both
            // for a wrong password and for no credentials.
            EXPECT_EQ(ch.Open("127.0.0.1", echo.port()), WIRE_IO);
            EXPECT_TRUE(ch.IsClosed());
        }
    }
    // The component itself: explicit Basic, and an answer without a usable socket.
    __tag_PROXY_SERVER_INFO server{"127.0.0.1", static_cast<uint16_t>(proxy.port())};
    __tag_PROXY_TARGET_INFO target{"127.0.0.1", static_cast<uint16_t>(echo.port())};
    __tag_PROXY_AUTH_INFO basic{"anna", "s3cret", "", "", PROXY_BASIC_AUTH};
    // KESTProxyTunnelOpen returns a socket of 0 or more on success, and a negative PROXY_ERR_ code
    // on failure. The socket is handed back with KESTProxyTunnelClose.
    int sock = KESTProxyTunnelOpen(&server, &target, &basic);
    EXPECT_GE(sock, 0);
    KESTProxyTunnelClose(sock);
    // Passing no auth info to a proxy that requires it gives PROXY_ERR_AUTH. A wrong password with
    // PROXY_AUTO_AUTH gives the same code.
    EXPECT_EQ(KESTProxyTunnelOpen(&server, &target, nullptr), PROXY_ERR_AUTH);
    __tag_PROXY_AUTH_INFO wrong{"anna", "nope", "", "", PROXY_AUTO_AUTH};
    EXPECT_EQ(KESTProxyTunnelOpen(&server, &target, &wrong), PROXY_ERR_AUTH);
}

TEST_F(ProxyTest, UnreachableProxyAndBadTarget) {
    // No proxy listens on the port from FreePort, so the failure comes from reaching the proxy
    // itself.
    ProxyChannel ch(Info(FreePort(), "", ""));
    EXPECT_EQ(ch.Open("127.0.0.1", echo.port()), WIRE_IO);
    EXPECT_TRUE(ch.IsClosed());

    Tinyproxy proxy("", "");
    ASSERT_TRUE(proxy.ready());
    __tag_PROXY_SERVER_INFO server{"127.0.0.1", static_cast<uint16_t>(proxy.port())};
    // A line break in the target would smuggle headers into the request: refused up front.
    __tag_PROXY_TARGET_INFO injected{"127.0.0.1\r\nX-Evil: 1", 80};
    EXPECT_EQ(KESTProxyTunnelOpen(&server, &injected, nullptr), PROXY_ERR_ARGS);
    __tag_PROXY_TARGET_INFO closed{"127.0.0.1", static_cast<uint16_t>(FreePort())};
    // The proxy is reachable but nothing listens at the target, so the test requires only a
    // negative result, not a particular code.
    EXPECT_LT(KESTProxyTunnelOpen(&server, &closed, nullptr), 0);  // proxy cannot connect
}

// The path runs through the proxy, then the relay at tunnel_port, then the echo target; the relay
// counts the tunnels it has opened.
TEST_F(ProxyTest, RelayReachedThroughTheProxy) {
    const TestPki& pki = SharedTestPki();
    // ConfigureTls gets the shared test CA certificate, the same PKI the relay is built from.
    ConfigureTls(pki.ca_cert, true);
    TestRelay relay(pki);
    Tinyproxy proxy("anna", "s3cret");
    ASSERT_TRUE(proxy.ready());
    TunnelInfo tunnel;
    tunnel.use_tunnel = true;
    tunnel.tunnel_ip = "127.0.0.1";
    tunnel.tunnel_port = static_cast<uint16_t>(relay.port());

    ProxyTunnelChannel ch(Info(proxy.port(), "anna", "s3cret"), tunnel);
    ch.SetTimeout(5);
    ASSERT_EQ(ch.Open("127.0.0.1", echo.port()), 0);
    EXPECT_TRUE(EchoRoundTrip(ch, "proxy, relay, target"));
    EXPECT_EQ(relay.tunnels_opened(), 1);

    // The relay refuses this target with code 7, so Open fails with WIRE_IO and leaves the channel
    // closed.
    relay.RefuseTarget(echo.port(), 7);
    ProxyTunnelChannel refused(Info(proxy.port(), "anna", "s3cret"), tunnel);
    refused.SetTimeout(5);
    EXPECT_EQ(refused.Open("127.0.0.1", echo.port()), WIRE_IO);
    EXPECT_TRUE(refused.IsClosed());
}
