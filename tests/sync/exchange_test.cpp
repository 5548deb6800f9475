// The shared handshake and exchange against the real corvane-server: every transport, reuse of
// a live connection, recovery after a server restart, refusals, keep-alives, the task's abort
// flag, and the login token kept off the wire when TLS is configured.
#include "sync/exchange.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "events/ui_ipc.h"
#include "recording_relay.h"
#include "server_harness.h"
#include "support/wait.h"
#include "sync_test_util.h"
#include "test_pki.h"
#include "test_relay.h"
#include "tinyproxy.h"
#include "wire/protocol.h"
#include "wire/result_codes.h"

using sync_test::InstallPool;
using sync_test::PullRequest;
using sync_test::ServerInfo;

namespace {

const ExchangeRole kRoles[] = {ROLE_PULLER, ROLE_PROGRESS_SYNCER, ROLE_WORKER};

const char* RoleName(ExchangeRole role) {
    return role == ROLE_PULLER ? "puller" : role == ROLE_PROGRESS_SYNCER ? "progress" : "worker";
}

TEST(ProtoResp2ErrorCodeTest, EachClassByRole) {
    struct Case {
        uint32_t code;
        int puller;
        int progress;
        int worker;
    };
    const Case cases[] = {
        {SPROTO_ERR_ACCESS_DENY, -19, -19, -19},
        {SPROTO_ERR_VIEW_INVALID_PATH, -20, -20, -20},
        {SPROTO_ERR_QUOTA, -15, -15, -15},
        {SPROTO_ERR_DISKFULL, -16, -16, -16},
        {0x0002, -7, -7, -3},    // class 0x0000
        {4100, -6, -6, -6},      // user
        {8193, -6, -6, -6},      // session
        {12289, -18, -18, -18},  // view
        {16384, -7, -7, -3},     // system: retried, never "done"
        {20481, -10, -10, -10},  // version
        {24576, -7, -7, -3},     // conflict
        {0x7003, 0, 0, 0},       // internal: the server's final word
        {32768, -7, -7, -1},     // download
        {36864, -7, -7, -1},     // upload
        {40960, -7, -7, -1},     // remove
        {45056, -7, -7, -3},     // resume: no class of its own
        {0xF001, -7, -7, -3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(ProtoResp2ErrorCode(c.code, ROLE_PULLER), c.puller);
        EXPECT_EQ(ProtoResp2ErrorCode(c.code, ROLE_PROGRESS_SYNCER), c.progress);
        EXPECT_EQ(ProtoResp2ErrorCode(c.code, ROLE_WORKER), c.worker);
    }
}

TEST(StreamErr2DaemonErrTest, WorkerConversion) {
    int abort_flag = 0;
    bool paused = false;
    int cleared = 0;
    ExchangeTask task = ExchangeTask::ForTask(ROLE_WORKER, 5, &abort_flag);
    task.is_paused = [&paused] { return paused; };
    task.clear_cache = [&cleared] { ++cleared; };
    struct Case {
        int stream_error;
        int result;
        bool clears;
    };
    const Case cases[] = {
        {PStream::ERR_DISKFULL, -22, true},
        {PStream::ERR_IO, -2, false},
        {PStream::ERR_TIMEOUT, -2, false},
        {PStream::ERR_SYS, -3, true},
        {PStream::ERR_STREAM, -3, true},
        {PStream::ERR_INPUT, -3, true},
        {-99, -2, false},  // unknown: a failure all the same, never 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stream_error);
        cleared = 0;
        EXPECT_EQ(StreamErr2DaemonErr(c.stream_error, task), c.result);
        EXPECT_EQ(cleared, c.clears ? 1 : 0);
    }
    // The abort flag wins over the stream's code and is consumed.
    abort_flag = 1;
    cleared = 0;
    EXPECT_EQ(StreamErr2DaemonErr(PStream::ERR_IO, task), -1);
    EXPECT_EQ(abort_flag, 0);
    EXPECT_EQ(cleared, 1);
    abort_flag = 1;
    paused = true;
    EXPECT_EQ(StreamErr2DaemonErr(PStream::ERR_IO, task), -21);
    EXPECT_EQ(abort_flag, 0);
}

class ExchangeTest : public ::testing::Test {
  protected:
    void TearDown() override { SetPool(nullptr); }

    // Starts a server with `config`; false (test fails) when it does not come up.
    void Start(const std::string& config = "") {
        server = std::make_unique<ServerProcess>(config);
        ASSERT_TRUE(server->Start());
    }

    int Pull(const ExchangeTask& task, PObject& reply, ServerRequestStep* step = nullptr,
             uint64_t view = 1) {
        PObject req = PullRequest(0, view);
        reply.clear();
        return ServerRequest(view, SCMD_EVT_PULL, req, reply, task, step);
    }

    ExchangeTask Task(ExchangeRole role) { return ExchangeTask::ForTask(role, 9, &abort_flag); }

    int abort_flag = 0;
    std::unique_ptr<ServerProcess> server;
};

TEST_F(ExchangeTest, HandshakeOverEveryTransport) {
    ASSERT_NO_FATAL_FAILURE(Start(sync_test::TlsServerConfig()));
    const wire_test::TestPki& pki = wire_test::SharedTestPki();
    wire_test::TestRelay relay(pki);
    const bool have_proxy = wire_test::TinyproxyBinary() != nullptr;
    std::unique_ptr<wire_test::Tinyproxy> proxy;
    if (have_proxy) {
        proxy = std::make_unique<wire_test::Tinyproxy>("", "");
        ASSERT_TRUE(proxy->ready());
    }
    ProxyInfo via_proxy;
    via_proxy.use_proxy = true;
    via_proxy.proxy_ip = "127.0.0.1";
    via_proxy.proxy_port = static_cast<uint16_t>(have_proxy ? proxy->port() : 0);
    TunnelInfo via_relay;
    via_relay.use_tunnel = true;
    via_relay.tunnel_ip = "127.0.0.1";
    via_relay.tunnel_port = static_cast<uint16_t>(relay.port());

    struct Case {
        const char* name;
        bool tls;
        bool proxy;
        bool relay;
    };
    const Case cases[] = {
        {"plain", false, false, false},         {"tls", true, false, false},
        {"proxy", false, true, false},          {"proxy tls", true, true, false},
        {"relay", false, false, true},          {"relay tls", true, false, true},
        {"proxy and relay", false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.proxy && !have_proxy) {
            ADD_FAILURE() << "tinyproxy is not installed (Debian package tinyproxy)";
            continue;
        }
        auto pool =
            InstallPool(ServerInfo(server->port(), c.tls), c.proxy ? via_proxy : ProxyInfo(),
                        c.relay ? via_relay : TunnelInfo(), 2);
        const int tunnels_before = relay.tunnels_opened();
        for (ExchangeRole role : kRoles) {
            SCOPED_TRACE(RoleName(role));
            PObject reply;
            ASSERT_EQ(Pull(Task(role), reply), 0);
            EXPECT_FALSE(reply.hasMember("error")) << reply.toString().c_str_utf8();
            EXPECT_TRUE(reply["next_sync_id"].isInteger());
        }
        Connection* conn = pool->pop();
        EXPECT_TRUE(conn->IsAlive());
        EXPECT_EQ(conn->GetChannel()->IsSSL(), c.tls);
        pool->push(conn);
        EXPECT_TRUE(pool->isConnected());
        // Three requests on a pool of two: the live connection is reused, one handshake only.
        EXPECT_EQ(relay.tunnels_opened() - tunnels_before, c.relay ? 1 : 0);
    }
}

TEST_F(ExchangeTest, ServerBuildIsRecordedByThePullerAndTheWorkers) {
    struct Case {
        const char* config;
        ExchangeRole role;
        uint32_t build;
    };
    const Case cases[] = {
        {"server_build = 4711", ROLE_PULLER, 4711},
        {"server_build = 4711", ROLE_WORKER, 4711},
        {"server_build = 4711", ROLE_PROGRESS_SYNCER, 1},  // not recorded
        {"test_old_build = true", ROLE_PULLER, 2402},      // no "server" member
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.config) + " " + RoleName(c.role));
        ASSERT_NO_FATAL_FAILURE(Start(c.config));
        InstallPool(ServerInfo(server->port()));
        g_server_version = 1;
        PObject reply;
        ASSERT_EQ(Pull(Task(c.role), reply), 0);
        EXPECT_EQ(g_server_version.load(), c.build);
    }
}

TEST_F(ExchangeTest, LiveConnectionIsReusedAndARestartCostsOneFailedExchange) {
    ASSERT_NO_FATAL_FAILURE(Start());
    sync_test::RecordingRelay wire(server->port());
    InstallPool(ServerInfo(wire.port()), ProxyInfo(), TunnelInfo(), 1);
    const ExchangeTask task = Task(ROLE_PULLER);
    PObject reply;
    ASSERT_EQ(Pull(task, reply), 0);
    ASSERT_EQ(Pull(task, reply), 0);
    EXPECT_EQ(wire.connections(), 1);  // within "alive": no second connect

    // A new server process: the pooled connection looks alive but its peer is gone.
    server = std::make_unique<ServerProcess>();
    ASSERT_TRUE(server->Start());
    wire.Retarget(server->port());
    ServerRequestStep step = REQUEST_STEP_NONE;
    EXPECT_EQ(Pull(task, reply, &step), -2);
    EXPECT_EQ(step, REQUEST_STEP_EXCHANGE);
    ASSERT_EQ(Pull(task, reply, &step), 0);  // dropped, so this one handshakes afresh
    EXPECT_EQ(step, REQUEST_STEP_NONE);
    EXPECT_FALSE(reply.hasMember("error"));
    EXPECT_EQ(wire.connections(), 2);
}

TEST_F(ExchangeTest, RefusedLoginsLeaveTheConnectionUnusable) {
    struct Case {
        const char* name;
        const char* config;
        const char* token;
        int result;
    };
    const Case cases[] = {
        {"unknown token", "", "not-a-token", -6},
        {"view not allowed for the token", "", kToken2, -18},
        {"refusal whose code reads as done", "test_fail_action = connect:28672", kToken, -7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Start(c.config));
        auto pool = InstallPool(ServerInfo(server->port(), false, c.token));
        for (ExchangeRole role : kRoles) {
            SCOPED_TRACE(RoleName(role));
            PObject reply;
            ServerRequestStep step = REQUEST_STEP_NONE;
            EXPECT_EQ(Pull(Task(role), reply, &step), c.result);
            EXPECT_EQ(step, REQUEST_STEP_CHANNEL);
        }
        EXPECT_FALSE(pool->isConnected());  // dropped after the refusal
    }
}

// A server certificate that fails verification is told to the UI once per outage, with the
// verifier's reason, however often the tasks try again; once a handshake verifies, the next
// refusal is a new outage and is told again. Every refused attempt stays a failure that is
// retried.
TEST_F(ExchangeTest, RefusedServerCertificateIsReportedOncePerOutage) {
    ASSERT_NO_FATAL_FAILURE(Start(sync_test::TlsServerConfig()));
    const wire_test::TestPki& pki = wire_test::SharedTestPki();
    sync_test::UiRecorder ui;
    auto count = [&](const char* reason, uint64_t session) {
        size_t n = 0;
        for (const PObject& m : ui.messages()) {
            if (reason != nullptr && m["reason"].asString() == reason) {
                EXPECT_EQ(m["notify"].asString(), ustring("error"));
                EXPECT_EQ(m["error_type"].asInt32(), -2);
                EXPECT_FALSE(m["detail"].asString().empty());
                ++n;
            } else if (reason == nullptr && m["session_id"].asUInt64() == session) {
                ++n;
            }
        }
        return n;
    };
    struct Step {
        const char* what;
        ExchangeRole role;
        bool trusted;
        size_t reports_after;
    };
    const Step steps[] = {
        {"first refusal", ROLE_PULLER, false, 1},     {"retry", ROLE_PULLER, false, 1},
        {"retry by a worker", ROLE_WORKER, false, 1}, {"trusted again", ROLE_PULLER, true, 1},
        {"a new outage", ROLE_WORKER, false, 2},      {"its retry", ROLE_PULLER, false, 2},
    };
    uint64_t marker = 1000;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        wire_test::ConfigureTls(s.trusted ? pki.ca_cert : pki.other_ca, true);
        InstallPool(ServerInfo(server->port(), true));  // a fresh handshake every step
        PObject reply;
        const int rc = Pull(Task(s.role), reply);
        if (s.trusted) {
            EXPECT_EQ(rc, 0);
        } else {
            EXPECT_NE(rc, 0);
        }
        // Reports go out in place; the recorder takes them in order, so once a marker sent
        // now is in, every report of the step is too.
        ++marker;
        (void)UI_IPC::ReportSessionErrorToUI(marker, -3);
        ASSERT_TRUE(
            WaitUntil([&] { return count(nullptr, marker) == 1; }, std::chrono::seconds(20)));
        EXPECT_EQ(count("tls_certificate", 0), s.reports_after);
    }
    wire_test::ConfigureTls(pki.ca_cert, true);
}

TEST_F(ExchangeTest, NoPoolIsNotConnected) {
    SetPool(nullptr);
    PObject reply;
    ServerRequestStep step = REQUEST_STEP_NONE;
    EXPECT_EQ(Pull(Task(ROLE_PULLER), reply, &step), -2);
    EXPECT_EQ(step, REQUEST_STEP_NO_POOL);
}

TEST_F(ExchangeTest, RepliesAreFoundBehindKeepAlives) {
    ASSERT_NO_FATAL_FAILURE(Start("test_keep_alive = true"));
    InstallPool(ServerInfo(server->port()));
    for (ExchangeRole role : kRoles) {
        SCOPED_TRACE(RoleName(role));
        PObject reply;
        ASSERT_EQ(Pull(Task(role), reply), 0);
        EXPECT_FALSE(reply.hasMember("type"));
        EXPECT_TRUE(reply["next_sync_id"].isInteger()) << reply.toString().c_str_utf8();
    }
}

TEST_F(ExchangeTest, TheTasksAbortFlagBreaksTheExchange) {
    ASSERT_NO_FATAL_FAILURE(Start());
    auto pool = InstallPool(ServerInfo(server->port()), ProxyInfo(), TunnelInfo(), 1);
    struct Case {
        ExchangeRole role;
        bool paused;
        int result;
        int flag_after;
    };
    const Case cases[] = {
        {ROLE_PULLER, false, -21, 1},  // the task's own Pause/Resume owns the flag
        {ROLE_PROGRESS_SYNCER, false, -21, 1},
        {ROLE_WORKER, false, -1, 0},  // the worker's conversion consumes it
        {ROLE_WORKER, true, -21, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(RoleName(c.role));
        ExchangeTask task = Task(c.role);
        task.is_paused = [&c] { return c.paused; };
        abort_flag = 0;
        PObject reply;
        ASSERT_EQ(Pull(task, reply), 0);  // connected and alive
        abort_flag = 1;
        ServerRequestStep step = REQUEST_STEP_NONE;
        EXPECT_EQ(Pull(task, reply, &step), c.result);
        EXPECT_EQ(step, REQUEST_STEP_EXCHANGE);
        EXPECT_EQ(abort_flag, c.flag_after);
        EXPECT_FALSE(pool->isConnected());  // a broken exchange drops the connection
    }
}

// With TLS configured the token never crosses the wire in clear, for every task: the channel
// is encrypted before "connect". Without TLS the same recorder does see it (the check works).
TEST_F(ExchangeTest, LoginTokenNeverCrossesInClearWithTls) {
    ASSERT_NO_FATAL_FAILURE(Start(sync_test::TlsServerConfig()));
    for (bool tls : {true, false}) {
        for (ExchangeRole role : kRoles) {
            SCOPED_TRACE(std::string(tls ? "tls " : "plain ") + RoleName(role));
            sync_test::RecordingRelay wire(server->port());
            InstallPool(ServerInfo(wire.port(), tls));
            PObject reply;
            ASSERT_EQ(Pull(Task(role), reply), 0);
            ASSERT_EQ(Pull(Task(role), reply), 0);
            EXPECT_FALSE(reply.hasMember("error"));
            const std::string sent = wire.Sent();
            ASSERT_FALSE(sent.empty());
            EXPECT_EQ(sent.find(kToken) != std::string::npos, !tls);
            EXPECT_EQ(sent.find("pull_event") != std::string::npos, !tls);
        }
    }
}

}  // namespace
