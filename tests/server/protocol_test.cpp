// corvane-server over real sockets: identity and access, paths, pulls, TLS, keep-alives and
// the test-only settings.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "base/settings.h"
#include "server_fixture.h"
#include "support/wait.h"

namespace {

// A started server and one logged-in client on view 1.
using ServerTest = ServerFixture;

TEST_P(ServerTest, SessionsAndViewsAreChecked) {
    server = NewServer();
    ASSERT_TRUE(server->Start());
    TestClient c;
    ASSERT_EQ(c.Open(server->port()), 0);
    PObject reply;
    // Nothing but connect before a connect succeeded.
    ASSERT_EQ(c.Exchange(SCMD_EVT_PULL, c.Request("pull_event"), &reply), 0);
    EXPECT_EQ(ErrorCode(reply), 8193u);
    EXPECT_TRUE(reply.hasMember("alive")) << "error replies carry alive too";
    struct Case {
        const char* token;
        uint64_t view;
        uint32_t code;
    } cases[] = {
        {"no-such-token", 1, 8193},
        {kToken2, 1, 12289},  // restricted to view 2
        {kToken, 99, 12289},  // no such view
        {"", 1, 8193},
    };
    for (const Case& k : cases) {
        ASSERT_EQ(c.Login(k.token, k.view, false, &reply), 0);
        EXPECT_EQ(ErrorCode(reply), k.code) << k.token << " " << k.view;
    }
    ASSERT_EQ(c.Login(kToken2, 2, false, &reply), 0);
    EXPECT_FALSE(reply.hasMember("error"));
    EXPECT_EQ(reply["alive"].asUInt32(), 60u);
    EXPECT_EQ(reply["server"]["package_version"]["build"].asUInt32(), 4000u);
    // Every later request is checked again: its own session and view decide.
    PObject pull = c.Request("pull_event", 2);
    pull["session"] = kToken2;
    pull["path"] = "/";
    ASSERT_EQ(c.Exchange(SCMD_EVT_PULL, pull, &reply), 0);
    EXPECT_FALSE(reply.hasMember("error"));
    pull["view_id"] = static_cast<uint64_t>(1);
    ASSERT_EQ(c.Exchange(SCMD_EVT_PULL, pull, &reply), 0);
    EXPECT_EQ(ErrorCode(reply), 12289u);
    pull["session"] = "forged";
    ASSERT_EQ(c.Exchange(SCMD_EVT_PULL, pull, &reply), 0);
    EXPECT_EQ(ErrorCode(reply), 8193u);
}

TEST_P(ServerTest, PathsOutsideTheViewAreRefused) {
    Boot();
    for (const char* bad : {"/a/../../etc/passwd", "/..", "/a/./b", "/a//b"}) {
        PObject r = client.Upload(bad, "x", 0);
        EXPECT_EQ(ErrorCode(r), 12290u) << bad;
        r = client.Pull(bad, 0);
        EXPECT_EQ(ErrorCode(r), 12290u) << bad;
    }
    EXPECT_EQ(ErrorCode(client.Upload("/" + std::string(5000, 'n'), "x", 0)), 12290u);
    EXPECT_EQ(ErrorCode(client.Remove("/", 0, 0)), 12290u);
    // Nothing was written outside the view tree.
    EXPECT_TRUE(ReadFile(server->root() + "/etc/passwd").empty());
}

TEST_P(ServerTest, PullPagesInSyncIdOrder) {
    Boot("page_size = 2");
    PObject r = client.Pull("/d", 0);
    EXPECT_EQ(ErrorCode(r), 12291u) << "remote path must be an existing directory";
    ASSERT_EQ(client.Upload("/d/a", "aa", 0)["sync_id"].asUInt64(), 2u);  // /d is 1
    ASSERT_EQ(client.Upload("/d/b", "bbb", 0)["sync_id"].asUInt64(), 3u);
    ASSERT_EQ(client.Upload("/d/sub/c", "c", 0)["sync_id"].asUInt64(), 5u);  // /d/sub is 4
    ASSERT_EQ(client.Upload("/other", "o", 0)["sync_id"].asUInt64(), 6u);
    // Records are session-relative and never name the remote path itself.
    r = client.Pull("/d", 0);
    ASSERT_FALSE(r.hasMember("error"));
    const PObject& list = r["event_list"];
    ASSERT_EQ(list.asArray().size(), 2u);
    EXPECT_EQ(list[0]["path"].asString(), "/a");
    EXPECT_EQ(list[0]["file"]["hash"].asString(), Md4Hex("aa").c_str());
    EXPECT_EQ(list[0]["file"]["size"].asUInt64(), 2u);
    EXPECT_EQ(list[0]["mtime"].asUInt64(), 1000000u);
    EXPECT_FALSE(list[0]["is_dir"].asBool());
    EXPECT_EQ(r["next_sync_id"].asUInt64(), 3u) << "a full page ends at its last record";
    r = client.Pull("/d", 3);
    ASSERT_EQ(r["event_list"].asArray().size(), 2u);
    EXPECT_EQ(r["event_list"][0]["path"].asString(), "/sub");
    EXPECT_TRUE(r["event_list"][0]["is_dir"].asBool());
    EXPECT_EQ(r["event_list"][0]["max_id"].asUInt64(), 5u);
    EXPECT_EQ(r["next_sync_id"].asUInt64(), 5u);
    r = client.Pull("/d", 5);
    EXPECT_TRUE(r["event_list"].asArray().empty());
    EXPECT_EQ(r["next_sync_id"].asUInt64(), 6u) << "the counter moved on elsewhere in the view";
    r = client.Pull("/d", 6);
    EXPECT_EQ(r["next_sync_id"].asUInt64(), 6u) << "up to date: the same id comes back";
    // An empty remote path is the view root.
    r = client.Pull("", 5);
    ASSERT_EQ(r["event_list"].asArray().size(), 1u);
    EXPECT_EQ(r["event_list"][0]["path"].asString(), "/other");
    // Non-recursive pulls report direct children only.
    PObject req = client.Request("pull_event");
    req["sync_id"] = static_cast<uint64_t>(3);
    req["path"] = "/d";
    req["recursive"] = false;
    ASSERT_EQ(client.Exchange(SCMD_EVT_PULL, req, &r), 0);
    ASSERT_EQ(r["event_list"].asArray().size(), 1u);
    EXPECT_EQ(r["event_list"][0]["path"].asString(), "/sub");
}

TEST_P(ServerTest, PullConditionsSelectEntriesAndTheirDirectories) {
    Boot();
    client.Upload("/p/deep/Report.TXT", std::string(10, 'r'), 0);
    client.Upload("/p/notes.md", std::string(500, 'n'), 0);
    client.Upload("/q/x.bin", std::string(2000, 'x'), 0);
    client.Remove("/q/x.bin", 100, 100);
    struct Case {
        const char* key;
        PObject value;
        std::vector<std::string> paths;
    } cases[] = {
        {"extension", PObject("txt"), {"/p", "/p/deep", "/p/deep/Report.TXT"}},
        {"name", PObject("NOTES.MD"), {"/p", "/p/notes.md"}},
        {"prefix", PObject("/p/deep"), {"/p", "/p/deep", "/p/deep/Report.TXT"}},
        {"min_size", PObject(static_cast<uint64_t>(10)), {"/p", "/p/notes.md"}},
    };
    for (Case& k : cases) {
        PObject req = client.Request("pull_event");
        req["sync_id"] = static_cast<uint64_t>(0);
        req["path"] = "/";
        req["recursive"] = true;
        req["condition"][k.key] = k.value;
        if (std::string(k.key) == "min_size")
            req["condition"]["max_size"] = static_cast<uint64_t>(1000);
        PObject r;
        ASSERT_EQ(client.Exchange(SCMD_EVT_PULL, req, &r), 0);
        std::vector<std::string> got;
        for (const PObject& rec : r["event_list"].asArray())
            got.push_back(rec["path"].asString().c_str_utf8());
        EXPECT_EQ(got, k.paths) << k.key;
    }
}

TEST_P(ServerTest, KeepAliveAndOldBuildAndFailSettings) {
    Boot("test_keep_alive = true\ntest_old_build = true\ntest_fail_action = remove:16386");
    PObject r = client.Upload("/k", "k", 0);
    EXPECT_EQ(r["sync_id"].asUInt64(), 1u);
    EXPECT_FALSE(r.hasMember("max_id")) << "the old server variant sends no max_id";
    EXPECT_FALSE(r.hasMember("type")) << "the keep-alive must not leak into the reply";
    EXPECT_GE(client.keep_alives(), 2) << "one before the connect reply, one before this one";
    EXPECT_EQ(ErrorCode(client.Remove("/k", 1, 1)), 16386u);
    PObject login;
    TestClient c;
    ASSERT_EQ(c.Open(server->port()), 0);
    ASSERT_EQ(c.Login(kToken, 1, false, &login), 0);
    EXPECT_FALSE(login.hasMember("server")) << "build 2402 is told by a missing server member";
}

TEST_P(ServerTest, TlsByEncryptChannelAndByDoSsl) {
    TempDir dir;
    std::string tls = ServerProcess::TlsConfig(dir.path());
    ASSERT_FALSE(tls.empty()) << "openssl could not make a test certificate";
    WriteFile(dir.path() + "/client.conf", "tls_ca_file = " + dir.path() + "/cert.pem\n");
    ASSERT_EQ(Settings::getInstance().loadConfigSettings(ustring(dir.path() + "/client.conf")), 0);
    Boot(tls);
    // encrypt_channel first, then connect over TLS.
    TestClient a;
    ASSERT_EQ(a.Open(server->port()), 0);
    SSLServiceReq ssl;
    ASSERT_EQ(ProtoWriteSSLServiceRequest2(a.channel(), ssl), 0);
    ASSERT_EQ(a.channel().ConvertToSSLChannel(false), 0);
    PObject r;
    ASSERT_EQ(a.Login(kToken, 1, false, &r), 0);
    EXPECT_FALSE(r.hasMember("error"));
    EXPECT_EQ(a.Upload("/secure", "over tls", 0)["sync_id"].asUInt64(), 1u);
    // connect with do_ssl: the reply comes plain, then the channel turns TLS.
    TestClient b;
    ASSERT_EQ(b.Open(server->port()), 0);
    ASSERT_EQ(b.Login(kToken, 1, true, &r), 0);
    EXPECT_FALSE(r.hasMember("error"));
    EXPECT_TRUE(b.channel().IsSSL());
    r = b.Pull("/", 0);
    ASSERT_EQ(r["event_list"].asArray().size(), 1u);
    EXPECT_EQ(r["event_list"][0]["path"].asString(), "/secure");
}

TEST_P(ServerTest, TlsRefusedWithoutCertificate) {
    server = NewServer();
    ASSERT_TRUE(server->Start());
    TestClient c;
    ASSERT_EQ(c.Open(server->port()), 0);
    SSLServiceReq ssl;
    // 20480 read as 8 bits is 0: the client's "any other code" error.
    EXPECT_EQ(ProtoWriteSSLServiceRequest2(c.channel(), ssl), WIRE_SYSTEM);
    PObject r;
    ASSERT_EQ(c.Login(kToken, 1, true, &r), 0);
    EXPECT_EQ(ErrorCode(r), 20480u);
    // The connection stays plain and usable.
    ASSERT_EQ(c.Login(kToken, 1, false, &r), 0);
    EXPECT_FALSE(r.hasMember("error"));
    EXPECT_FALSE(c.channel().IsSSL());
}

// Refusals must be of a class that every client table takes as an error: not 0x0000, 0x4000,
// 0x6000 or 0x7000 (mapped to success) nor 0x8000-0xA000 (success for the puller).
TEST_P(ServerTest, RefusalsUseAnErrorClass) {
    Boot();
    TestClient fresh;
    ASSERT_EQ(fresh.Open(server->port()), 0);
    struct Case {
        const char* name;
        TestClient* c;
        uint8_t command;
        PObject request;
    } cases[] = {
        {"unknown action", &client, SCMD_EVT_PULL, client.Request("no_such_action")},
        {"encrypt_channel without TLS", &fresh, SCMD_REQUEST_SSL_2,
         client.Request("encrypt_channel")},
    };
    for (Case& k : cases) {
        PObject r;
        ASSERT_EQ(k.c->Exchange(k.command, k.request, &r), 0) << k.name;
        uint32_t code = ErrorCode(r);
        EXPECT_EQ(code, 20480u) << k.name;
        uint32_t cls = code & 0xF000;
        EXPECT_TRUE(cls == 0x1000 || cls == 0x2000 || cls == 0x3000 || cls == 0x5000)
            << k.name << ": class " << cls;
    }
}

// A client that keeps the server waiting is let go: silent after its login, silent before it,
// or trickling a request (or a file body in it) piece by piece well inside the gap limit.
TEST(ServerLimitsTest, SlowOrSilentClientsAreDisconnected) {
    struct Case {
        const char* name;
        const char* config;
        bool login;
        std::string trickle;  // sent every 500 ms after a header and `opening`; "" = silence
        std::string opening = FromHex("42");  // a map tag
    } cases[] = {
        {"idle after connect", "alive_seconds = 1\nidle_seconds = 2", true, ""},
        {"silent before connect", "login_seconds = 2", false, ""},
        {"trickling request", "request_seconds = 2", true, FromHex("1000026b310000")},
        // Key "f", then a binary of 1000 bytes that comes one byte at a time: the request's
        // own deadline does not count body time, the body's total bound ends it.
        {"trickling file body", "body_seconds = 2", true, FromHex("00"),
         FromHex(std::string("42") + "100001" + "66" + "30" + "00000000000003e8")},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ServerProcess server(k.config);
        ASSERT_TRUE(server.Start());
        TestClient c;
        int fd = -1;
        if (k.login) {
            ASSERT_EQ(c.OpenAndLogin(server.port()), 0);
            fd = c.channel().GetFd();
        } else {
            fd = ConnectRaw(server.port());
        }
        ASSERT_GE(fd, 0);
        bool closed = false;
        if (!k.trickle.empty()) {
            ASSERT_TRUE(SendRaw(fd, FromHex("5a1ce3073c1b0000") + k.opening));
        }
        // At most 12 s: well past each limit, far below the 90 s gap limit.
        for (int i = 0; i < 24 && !closed; ++i) {
            if (!k.trickle.empty() && !SendRaw(fd, k.trickle))
                closed = true;
            else
                closed = PeerClosedWithin(fd, 500);
        }
        EXPECT_TRUE(closed);
        if (!k.login)
            close(fd);
    }
}

TEST(ServerLimitsTest, ConnectionPastTheCapIsRefusedWhileOthersWork) {
    ServerProcess server("max_connections = 2\nlog_file = @DIR@/server.log");
    ASSERT_TRUE(server.Start());
    TestClient a, b, c;
    ASSERT_EQ(a.OpenAndLogin(server.port()), 0);
    ASSERT_EQ(b.OpenAndLogin(server.port()), 0);
    EXPECT_NE(c.OpenAndLogin(server.port()), 0) << "the third connection is refused";
    EXPECT_NE(ReadFile(server.dir() + "/server.log").find("refusing connection from 127.0.0.1"),
              std::string::npos);
    for (TestClient* t : {&a, &b}) {
        PObject r = t->Upload("/still-" + std::to_string(t == &a), "works", 0);
        EXPECT_FALSE(r.hasMember("error") || r.hasMember("transport_failed"))
            << r.toString().c_str_utf8();
    }
    // Once one leaves, a new connection is served again (its thread ends soon after).
    a.Close();
    EXPECT_TRUE(WaitUntil(
        [&] {
            TestClient d;
            return d.OpenAndLogin(server.port()) == 0;
        },
        std::chrono::seconds(5), std::chrono::milliseconds(100)));
}

TEST(ServerStartTest, RefusesSessionsFileReadableByOthers) {
    ServerProcess server;
    chmod((server.dir() + "/sessions").c_str(), 0644);
    EXPECT_FALSE(server.Start());
}

TEST(ServerStartTest, StopsCleanlyOnSigterm) {
    ServerProcess server;
    ASSERT_TRUE(server.Start());
    TestClient idle;
    ASSERT_EQ(idle.OpenAndLogin(server.port()), 0);
    EXPECT_EQ(server.Stop(), 0) << "an idle connection must not hold the server up";
}

CORVANE_ON_EVERY_STORE(ServerTest);

}  // namespace
