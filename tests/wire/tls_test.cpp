// TLS channels: a client and a server channel in the same test, certificate checking against
// the configured CA and the server address, and traffic that crosses many records.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <string>

#include "test_pki.h"
#include "wire/channel.h"
#include "wire/protocol.h"
#include "wire/pstream.h"
#include "wire_test_util.h"

using namespace wire_test;

// Runs once for the suite: the temporary directory is shared by every test of the suite and freed
// again in TearDownTestSuite.
class TlsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_dir = new TempDir();
        s_pki = SharedTestPki();  // also the process-wide server certificate and key
    }
    static void TearDownTestSuite() {
        delete s_dir;
        s_dir = nullptr;
    }
    // Each test starts and ends with the right CA and checking on, so a test that reconfigures
    // TLS, as CertificateChecks does per case, cannot leak its setting into the next test.
    void SetUp() override { ConfigureTls(s_pki.ca_cert, true); }
    void TearDown() override { ConfigureTls(s_pki.ca_cert, true); }

    // Accepts one connection on `listen_fd` and runs `body` on a server-side TLS channel.
    template <class Body>
    std::future<int> ServeTls(int listen_fd, Body body) {
        // The task runs on its own thread with its own copy of `body`. It yields -100 when no
        // connection arrives within 5000 ms or the socket cannot be opened, the handshake's code
        // when that fails, and otherwise what `body` returns.
        return std::async(std::launch::async, [listen_fd, body] {
            int fd = AcceptWithin(listen_fd, 5000);
            Channel server;
            if (fd < 0 || server.Open(fd, true) != 0) {
                return -100;
            }
            server.SetTimeout(3);
            int rc = server.ConvertToSSLChannel(true);
            if (rc != 0) {
                return rc;
            }
            return body(server);
        });
    }

    static TempDir* s_dir;
    static TestPki s_pki;
};

TempDir* TlsTest::s_dir = nullptr;
TestPki TlsTest::s_pki;

TEST_F(TlsTest, RequestAndReplyOverVerifiedTls) {
    int port = 0;
    int lfd = ListenLoopback(port);
    std::string body_src = s_dir->File("upload-body");
    // 1 << 20 = 1048576 bytes, far above the 16 KiB TLS record limit, so the transfer spans at
    // least 64 records; every 4099th byte is set to its index so that a misplaced chunk changes
    // the content.
    std::string big(1 << 20, 'z');
    for (size_t i = 0; i < big.size(); i += 4099) {
        big[i] = static_cast<char>(i);
    }
    WriteFile(body_src, big);
    std::string inbox = s_dir->File("inbox");
    ::mkdir(inbox.c_str(), 0700);

    // `inbox` is captured by reference; the future from std::async waits in its destructor, and
    // `server` is declared after `inbox`, so the thread ends before `inbox` is destroyed even when
    // an ASSERT leaves early.
    auto server = ServeTls(lfd, [&inbox](Channel& ch) {
        uint16_t len;
        uint8_t cmd, ver;
        PObject request;
        PStream stream;
        stream.SetDefaultRecvLocation(ustring(inbox));
        if (ProtoReadHeader(ch, len, cmd, ver) != 0 || stream.Recv(ch, request) != 0) {
            return -101;
        }
        PObject reply;
        reply["echo"] = request["action"];
        reply["size"] = request["file"]["data"].asBinary().length;
        PObject::binary_type back = request["file"]["data"].asBinary();
        back.offset = 0;  // after receiving, offset marks the end of the file
        reply["data"] = back;
        return stream.Send(ch, reply);
    });

    Channel client;
    ASSERT_EQ(client.Open("127.0.0.1", port), 0);
    client.SetTimeout(3);
    ASSERT_EQ(client.ConvertToSSLChannel(false), 0);
    EXPECT_TRUE(client.IsSSL());
    EXPECT_EQ(client.ConvertToSSLChannel(false), 0);  // already TLS: nothing changes
    EXPECT_TRUE(client.IsSSL());

    PObject request;
    request["_action"] = "upload";
    PObject::binary_type b;
    b.path = ustring(body_src);
    b.length = big.size();
    request["file"]["data"] = b;
    PObject reply;
    PStream stream;
    stream.SetDefaultRecvLocation(ustring(inbox));
    // The reply carries the file back, so the client stream also needs a receive location; the
    // file stored there is then compared byte for byte with the original.
    ASSERT_EQ(ProtoRunExchange(client, stream, SCMD_EVT_RECV_4, request, reply), 0);
    // get() blocks until the server thread returns; 0 means its header read, receive and send all
    // succeeded.
    EXPECT_EQ(server.get(), 0);
    EXPECT_EQ(reply["echo"].asString(), "upload");
    EXPECT_EQ(reply["size"].asUInt64(), big.size());
    EXPECT_EQ(ReadFile(reply["data"].asBinary().path.c_str_utf8()), big);
    client.Close();
    EXPECT_FALSE(client.IsSSL());
    EXPECT_TRUE(client.IsClosed());
    ::close(lfd);
}

TEST_F(TlsTest, CertificateChecks) {
    // Each case picks the trusted CA, whether checking is on and optionally the name checked;
    // `accepted` is the expected outcome of the client's conversion.
    struct Case {
        const char* name;
        bool trust_right_ca;
        bool verify;
        const char* peer_name;  // null: the address opened
        bool accepted;
    };
    const Case cases[] = {
        {"right CA", true, true, nullptr, true},
        {"right CA, name localhost", true, true, "localhost", true},
        {"wrong CA with the same name", false, true, nullptr, false},
        {"right CA, other address", true, true, "127.0.0.2", false},
        {"right CA, other host name", true, true, "server.example", false},
        {"checking turned off", false, false, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigureTls(c.trust_right_ca ? s_pki.ca_cert : s_pki.other_ca, c.verify);
        int port = 0;
        int lfd = ListenLoopback(port);
        auto server = ServeTls(lfd, [](Channel& ch) {
            uint8_t b = 0;
            int rc = ch.ReadByte(b);
            if (rc == 0) {
                // Echoes the byte plus one, so the client's 41 must come back as 42 through both
                // TLS directions.
                rc = ch.WriteByte(static_cast<uint8_t>(b + 1));
            }
            return rc == 0 ? ch.FlushWrite(0) : rc;
        });
        Channel client;
        ASSERT_EQ(client.Open("127.0.0.1", port), 0);
        client.SetTimeout(3);
        if (c.peer_name != nullptr) {
            client.SetPeerName(c.peer_name);
        }
        int rc = client.ConvertToSSLChannel(false);
        if (c.accepted) {
            ASSERT_EQ(rc, 0);
            uint8_t b = 0;
            ASSERT_EQ(client.WriteByte(41), 0);
            ASSERT_EQ(client.FlushWrite(0), 0);
            ASSERT_EQ(client.ReadByte(b), 0);
            EXPECT_EQ(b, 42);
            EXPECT_EQ(server.get(), 0);
        } else {
            // A rejected certificate shows as WIRE_IO on the client, and the server's handshake
            // fails as well, so its future is nonzero.
            EXPECT_EQ(rc, WIRE_IO);
            EXPECT_FALSE(client.IsSSL());
            EXPECT_FALSE(client.IsClosed());  // a failed conversion leaves the plain channel
            client.Close();
            EXPECT_NE(server.get(), 0);
        }
        ::close(lfd);
    }
}

// A socket opened as if accepted carries no peer name to check the certificate against, so with
// checking on the client must refuse to convert.
TEST_F(TlsTest, AdoptedSocketWithoutPeerNameIsNotTrusted) {
    int port = 0;
    int lfd = ListenLoopback(port);
    auto server = ServeTls(lfd, [](Channel&) { return 0; });
    Channel client;
    // A connected socket handed over the way an accepted socket would be: no name known.
    ASSERT_EQ(client.Open(ConnectLoopback(port), true), 0);
    client.SetTimeout(3);
    EXPECT_EQ(client.ConvertToSSLChannel(false), WIRE_IO);
    client.Close();
    server.get();
    ::close(lfd);
}

TEST_F(TlsTest, ServerWithoutCertificateRefusesToConvert) {
    // The certificate path is process wide, so it stays pointed at a file that does not exist for
    // every server conversion until the last line restores it.
    Channel::SetCERTPath(ustring(s_dir->File("missing.pem")));
    SocketPair sp;
    Channel server;
    ASSERT_EQ(server.Open(sp.release_b(), true), 0);
    EXPECT_EQ(server.ConvertToSSLChannel(true), WIRE_IO);
    EXPECT_FALSE(server.IsSSL());
    Channel::SetCERTPath(ustring(s_pki.server_cert));
}

TEST_F(TlsTest, OldProtocolVersionsAreRefused) {
    int port = 0;
    int lfd = ListenLoopback(port);
    auto server = ServeTls(lfd, [](Channel&) { return 0; });
    int fd = ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    // A client that offers nothing newer than TLS 1.1.
    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx(SSL_CTX_new(TLS_client_method()),
                                                     SSL_CTX_free);
    // Level 0 is needed because OpenSSL's default security level refuses TLS 1.0 and 1.1 by
    // itself, which would stop this client before the server is tested.
    SSL_CTX_set_security_level(ctx.get(), 0);
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_1_VERSION);
    SSL* ssl = SSL_new(ctx.get());
    SSL_set_fd(ssl, fd);
    SSL_set_connect_state(ssl);
    // A plain Channel used only for its SSLHandshake helper, polling every 100 ms; the handshake
    // must fail, and the server future reports a failure too.
    Channel helper;
    timeval poll{0, 100000};
    EXPECT_NE(helper.SSLHandshake(ssl, poll, 3), 0);
    SSL_free(ssl);
    ::close(fd);
    EXPECT_NE(server.get(), 0);
    ::close(lfd);
}
