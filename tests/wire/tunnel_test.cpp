// Relay tunnel: the token cryptography, the upgrade handshake against the test relay, and
// TunnelChannel carrying plain and TLS traffic to a target behind the relay.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <future>
#include <string>

#include "test_pki.h"
#include "test_relay.h"
#include "wire/kest_tunnel.h"
#include "wire/proxy_channel.h"
#include "wire_test_util.h"

using namespace wire_test;

namespace {

// Decrypts into a buffer of `out_size` bytes; any result of 0 or less, including an empty plain
// text, comes back as the string "<refused>" that the tests compare against.
std::string Decrypt(const std::string& token, int out_size = 2048) {
    std::string out(static_cast<size_t>(out_size), '\0');
    int n = KESTCryptoDecrypt(reinterpret_cast<unsigned char*>(out.data()), out_size,
                              reinterpret_cast<const unsigned char*>(token.data()),
                              static_cast<int>(token.size()));
    return n <= 0 ? std::string("<refused>") : out.substr(0, static_cast<size_t>(n));
}

std::string Encrypt(const std::string& plain) {
    // The buffer is sized by KESTCryptoEncryptLength as an upper bound and then cut to the length
    // actually written, or to empty when encryption fails.
    std::string out(static_cast<size_t>(KESTCryptoEncryptLength(static_cast<int>(plain.size()))),
                    '\0');
    int n = KESTCryptoEncrypt(
        reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()),
        reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// Flushes so the text leaves the write buffer, then reads back exactly as many bytes and compares
// them.
bool EchoRoundTrip(Channel& ch, const std::string& text) {
    if (ch.Write(text.data(), text.size()) != 0 || ch.FlushWrite(0) != 0) {
        return false;
    }
    std::string back(text.size(), '\0');
    return ch.Read(back.data(), back.size()) == 0 && back == text;
}

}  // namespace

TEST(TunnelToken, EncryptDecryptRoundTrip) {
    // Lengths on both sides of the 8-byte block. padded = (len / 8 + 1) * 8 always adds at least
    // one byte: 7 gives 8 and 8 gives 16, so the tokens are 34 and 42 bytes long.
    for (size_t len : {1u, 7u, 8u, 9u, 15u, 16u, 100u, 1000u}) {
        SCOPED_TRACE(len);
        std::string plain(len, '\0');
        for (size_t i = 0; i < len; ++i) {
            plain[i] = static_cast<char>(i * 7 + 1);
        }
        std::string token = Encrypt(plain);
        size_t padded = (len / 8 + 1) * 8;
        ASSERT_EQ(token.size(), padded + 26);
        EXPECT_LE(token.size(),
                  static_cast<size_t>(KESTCryptoEncryptLength(static_cast<int>(len))));
        EXPECT_EQ(static_cast<uint8_t>(token[0]), 0xFF);
        EXPECT_EQ(static_cast<uint8_t>(token[1]), 0xFF);
        EXPECT_EQ(token[2], 0);
        EXPECT_EQ(token[3], 1);
        EXPECT_EQ(Decrypt(token), plain);
    }
    // Empty text: a token of one padding block (its decryption length 0 reads as refusal).
    EXPECT_EQ(Encrypt("").size(), 8u + 26u);
    // Fresh random seed each time: the same text never gives the same token.
    EXPECT_NE(Encrypt("127.0.0.1:443"), Encrypt("127.0.0.1:443"));
}

TEST(TunnelToken, DecryptRefusesMalformedTokens) {
    // 15 bytes including the trailing NUL, kept by using the length-taking string constructor.
    std::string good = Encrypt(std::string("127.0.0.1:8443\0", 15));
    ASSERT_EQ(Decrypt(good), std::string("127.0.0.1:8443\0", 15));
    struct Case {
        const char* name;
        std::string token;
        int out_size;
    };
    std::string bad_marker = good, bad_version = good, long_length = good;
    bad_marker[0] = 0x7F;
    bad_version[3] = 2;
    // Raised by 8, one block, so the length read from the token reaches past its end.
    long_length[23] = static_cast<char>(long_length[23] + 8);
    const Case cases[] = {
        {"26 bytes", good.substr(0, 26), 2048}, {"wrong marker", bad_marker, 2048},
        {"version above 1", bad_version, 2048}, {"length beyond the token", long_length, 2048},
        {"output too small", good, 14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Decrypt(c.token, c.out_size), "<refused>");
    }
    EXPECT_EQ(Decrypt(good, 15).size(), 15u);  // exactly enough room
}

TEST(TunnelToken, Base64RoundTrip) {
    std::string bytes = Encrypt("abc");
    std::string text =
        KESTCryptoBase64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    std::string back;
    ASSERT_TRUE(KESTCryptoBase64Decode(text, back));
    EXPECT_EQ(back, bytes);
    EXPECT_FALSE(KESTCryptoBase64Decode("not base64!", back));
    EXPECT_EQ(KESTCryptoBase64Encode(reinterpret_cast<const unsigned char*>("abc"), 3), "YWJj");
}

// Each test gets a fresh relay and a TunnelInfo routing channels through it; the echo member is
// built with the fixture, before SetUp, so its port is ready in every test.
class TunnelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        pki = &SharedTestPki();
        ConfigureTls(pki->ca_cert, true);
        relay = std::make_unique<TestRelay>(*pki);
        info.use_tunnel = true;
        info.tunnel_ip = "127.0.0.1";
        info.tunnel_port = static_cast<uint16_t>(relay->port());
    }
    void TearDown() override { ConfigureTls(pki->ca_cert, true); }

    // The relay's answer to a request for `target_port`, from the handshake itself.
    int HandshakeResult(int target_port) {
        Channel ch;
        EXPECT_EQ(ch.Open("127.0.0.1", relay->port()), 0);
        SSL* ssl = nullptr;
        EXPECT_EQ(ch.InitSSL(ssl, false), 0);
        SSL_set_fd(ssl, ch.GetFd());
        EXPECT_EQ(ch.SSLHandshake(ssl, ch.GetPollInterval(), 3), 0);
        int rc = KESTTunnelClientHandshake(ssl, "127.0.0.1", target_port, ch.GetPollInterval(), 3);
        ch.DeinitSSL(ssl, true);
        return rc;
    }

    const TestPki* pki = nullptr;
    std::unique_ptr<TestRelay> relay;
    TunnelInfo info;
    EchoServer echo;
};

TEST_F(TunnelTest, CarriesPlainBytesToTheTarget) {
    TunnelChannel ch(info);
    ch.SetTimeout(3);
    ASSERT_EQ(ch.Open("127.0.0.1", echo.port()), 0);
    EXPECT_FALSE(ch.IsSSL());
    EXPECT_TRUE(EchoRoundTrip(ch, "through the relay"));
    std::string big(300000, 'b');
    EXPECT_TRUE(EchoRoundTrip(ch, big.substr(0, CHANNEL_BUFFER_SIZE)));
    // Both round trips went over the single tunnel opened by Open.
    EXPECT_EQ(relay->tunnels_opened(), 1);
}

TEST_F(TunnelTest, RefusedTargetGivesTheRelayStatus) {
    relay->RefuseTarget(echo.port(), 5);  // answered in lower case: "x-target-status: 5"
    // The relay's status is returned as is, with the lower-case header accepted; a TunnelChannel
    // to that target then fails with WIRE_IO and stays closed.
    EXPECT_EQ(HandshakeResult(echo.port()), 5);
    TunnelChannel ch(info);
    ch.SetTimeout(3);
    EXPECT_EQ(ch.Open("127.0.0.1", echo.port()), WIRE_IO);
    EXPECT_TRUE(ch.IsClosed());
}

TEST_F(TunnelTest, UnreachableTargetAndSilentRelayFail) {
    // Nothing listens on a FreePort port, so the relay answers 502; a relay that hangs up after
    // the TLS handshake gives KEST_TUNNEL_ERR_IO instead of a status.
    EXPECT_EQ(HandshakeResult(FreePort()), 502);
    relay->HangUpAfterHandshake(true);
    EXPECT_EQ(HandshakeResult(echo.port()), KEST_TUNNEL_ERR_IO);
}

TEST_F(TunnelTest, NullTargetDoesNothing) {
    TunnelChannel ch(info);
    // A null host or a negative port returns 0 without connecting, so the relay sees no tunnel.
    EXPECT_EQ(ch.Open(nullptr, 80), 0);
    EXPECT_EQ(ch.Open("127.0.0.1", -1), 0);
    EXPECT_TRUE(ch.IsClosed());
    EXPECT_EQ(relay->tunnels_opened(), 0);
}

TEST_F(TunnelTest, RelayCertificateIsChecked) {
    // The relay's own certificate is checked against the configured CA, so with another CA the
    // tunnel fails before it is counted.
    ConfigureTls(pki->other_ca, true);
    TunnelChannel ch(info);
    ch.SetTimeout(3);
    EXPECT_EQ(ch.Open("127.0.0.1", echo.port()), WIRE_IO);
    EXPECT_TRUE(ch.IsClosed());
    EXPECT_EQ(relay->tunnels_opened(), 0);
}

TEST_F(TunnelTest, TlsToTheServerBehindTheRelay) {
    int port = 0;
    int lfd = ListenLoopback(port);
    auto server = std::async(std::launch::async, [lfd] {
        Channel s;
        int fd = AcceptWithin(lfd, 5000);
        if (fd < 0 || s.Open(fd, true) != 0 || s.ConvertToSSLChannel(true) != 0) {
            return -1;
        }
        s.SetTimeout(3);
        uint8_t b = 0;
        if (s.ReadByte(b) != 0 || s.WriteByte(static_cast<uint8_t>(b * 2)) != 0) {
            return -2;
        }
        return s.FlushWrite(0);
    });
    TunnelChannel ch(info);
    ch.SetTimeout(3);
    ASSERT_EQ(ch.Open("127.0.0.1", port), 0);
    // The peer name is the target, not the relay, so the conversion verifies the target's
    // certificate through the tunnel; 21 doubled by the server must arrive as 42.
    EXPECT_EQ(ch.GetPeerName(), "127.0.0.1");
    ASSERT_EQ(ch.ConvertToSSLChannel(false), 0);  // checked against the server, end to end
    uint8_t b = 0;
    ASSERT_EQ(ch.WriteByte(21), 0);
    ASSERT_EQ(ch.FlushWrite(0), 0);
    ASSERT_EQ(ch.ReadByte(b), 0);
    EXPECT_EQ(b, 42);
    EXPECT_EQ(server.get(), 0);
    ::close(lfd);
}
