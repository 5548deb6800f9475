// Protocol framing: header bytes, header checks, the name tables, and the shared exchange with
// keep-alive replies in front of the real one.
#include "wire/protocol.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "wire_test_util.h"

using namespace wire_test;

namespace {

// The server end of a loopback connection, driven through a real Channel and PStream.
struct Peer {
    // Both ends of one socket pair become Channels with a 5-second limit. The client end is the
    // one passed to the code under test; the server end plays the remote peer.
    Peer() {
        EXPECT_EQ(client.Open(sp.release_a(), true), 0);
        EXPECT_EQ(server.Open(sp.release_b(), true), 0);
        client.SetTimeout(5);
        server.SetTimeout(5);
    }
    // Reads one request (header and object), runs `before_reply` (on the serving thread, once
    // the whole request is in) and answers with each of `replies` in turn.
    std::future<PObject> Serve(std::vector<PObject> replies, uint8_t* command = nullptr,
                               std::function<void()> before_reply = {}) {
        // replies, command and before_reply are captured by value, so the thread has its own
        // copies. The lambda also uses this, so the Peer must outlive the returned future.
        return std::async(std::launch::async, [this, replies, command, before_reply] {
            uint16_t len = 0;
            uint8_t cmd = 0, ver = 0;
            PObject request;
            PStream stream;
            // The server reads the same framing the client writes: a header, then one object
            // through a PStream. Any failure returns the string "failed", which shows up in the
            // test's checks of the returned object.
            if (ProtoReadHeader(server, len, cmd, ver) != 0 || stream.Recv(server, request) != 0) {
                return PObject("failed");
            }
            if (command != nullptr) {
                *command = cmd;
            }
            if (before_reply) {
                before_reply();
            }
            // Sending several replies lets a test put keep-alive objects in front of the real
            // answer.
            for (const PObject& r : replies) {
                // What arrived is checked on the client's side, which may have given up.
                (void)stream.Send(server, r);
            }
            return request;
        });
    }
    SocketPair sp;
    Channel client;
    Channel server;
};

// A reply whose "type" member marks it as a keep-alive; the exchange counts it and drops it.
PObject KeepAlive() {
    PObject k;
    k["type"] = "keep_alive";
    return k;
}

}  // namespace

// ProtoCmd2String gives the names shown for codes 22 to 24 and a fixed unknown text for anything
// outside its table, including 0, 25 and -1. ProtoGetErroString does the same for error codes past
// 4.
TEST(ProtoTables, NamesTextsAndVersionClasses) {
    EXPECT_STREQ(ProtoCmd2String(SCMD_REQUEST_CONNECT), "SCMD_REQUEST_CONNECT");
    EXPECT_STREQ(ProtoCmd2String(22), "SCMD_REQUEST_SSL_2");
    EXPECT_STREQ(ProtoCmd2String(23), "SCMD_PKG_VER_QUERY");
    EXPECT_STREQ(ProtoCmd2String(24), "SCMD_GET_FOLDER_LIST");
    EXPECT_STREQ(ProtoCmd2String(25), "Unknown command");
    EXPECT_STREQ(ProtoCmd2String(0), "Unknown command");
    EXPECT_STREQ(ProtoCmd2String(-1), "Unknown command");
    EXPECT_STREQ(ProtoGetErroString(0), "Protocol finished successfully");
    EXPECT_STREQ(ProtoGetErroString(4), "Protocol aborted due to invalid argument");
    EXPECT_STREQ(ProtoGetErroString(5), "Unknown protocol error");

    // Pairs of a protocol version and the class ProtoCheck must return. Version 60 gives 0,
    // versions 61 and 69 give 1, versions 59 and 0 give 2, and versions 70, 79 and 120 give 3.
    const std::pair<int, int> checks[] = {{60, 0}, {61, 1}, {69, 1}, {59, 2},
                                          {0, 2},  {70, 3}, {79, 3}, {120, 3}};
    for (auto [version, cls] : checks) {
        EXPECT_EQ(ProtoCheck(version), cls) << version;
    }
}

TEST(ProtoHeader, RequestBytesAreHeaderThenObject) {
    SocketPair sp;
    Channel ch;
    ASSERT_EQ(ch.Open(sp.release_a(), true), 0);
    // The header is written with a length of 0, and nothing patches it when the object follows, so
    // the peer sees eight header bytes and then the object.
    ASSERT_EQ(ProtoWriteHeader(ch, 0, SCMD_REQUEST), 0);
    PObject req;
    req.asMap();
    PStream stream;
    ASSERT_EQ(stream.Send(ch, req), 0);
    // Ten bytes in all: eight for the header and two for the empty map, which matches the
    // empty-map encoding in the stream tests.
    EXPECT_EQ(ReadExactly(sp.b, 10), (Bytes{0x5A, 0x1C, 0xE3, 0x07, 0x3C, 0x01, 0, 0, 0x42, 0x40}));
}

TEST(ProtoHeader, ReadChecksMagicAndSetsTheShortLimit) {
    Peer p;
    // The checks below show the header layout. Four fixed leading bytes come first, then the
    // version (0x3D), the command, and a big-endian 16-bit length, so 0x12 0x34 reads as 0x1234.
    ASSERT_TRUE(WriteAll(p.client.GetFd(), Bytes{0x5A, 0x1C, 0xE3, 0x07, 0x3D, 0x0E, 0x12, 0x34}));
    uint16_t len = 0;
    uint8_t cmd = 0, ver = 0;
    // The timeout is raised to 60 first, so the drop to 10 seconds after the read shows that
    // ProtoReadHeader itself shortens it.
    p.server.SetTimeout(60);
    ASSERT_EQ(ProtoReadHeader(p.server, len, cmd, ver), 0);
    EXPECT_EQ(ver, 0x3D);
    EXPECT_EQ(cmd, SCMD_REQUEST_CONNECT);
    EXPECT_EQ(len, 0x1234);
    EXPECT_EQ(p.server.GetTimeout(), 10u);

    // The four leading bytes differ from the expected ones, so the header is refused with
    // WIRE_PROTOCOL, whatever follows.
    ASSERT_TRUE(WriteAll(p.client.GetFd(), Bytes{0x25, 0x52, 0x18, 0x15, 0, 0, 0, 0}));
    EXPECT_EQ(ProtoReadHeader(p.server, len, cmd, ver), WIRE_PROTOCOL);
}

TEST(ProtoExchange, KeepAlivesAreSkippedAndLeaveNothingBehind) {
    Peer p;
    PObject answer;
    answer["sync_id"] = uint64_t(42);
    // After reading the request, the server sends two keep-alives and then the real answer.
    auto served = p.Serve({KeepAlive(), KeepAlive(), answer});

    PObject request;
    request["_action"] = "pull_event";
    request["session"] = "secret-token";
    PObject reply;
    PStream stream;
    int keep_alives = 0;
    ProtoExchangeOptions options;
    options.reply_timeout = 3;  // a reply taken for a keep-alive fails fast instead of hanging
    options.on_keep_alive = [&keep_alives] { ++keep_alives; };
    // The exchange sends a header and then the request. It counts each keep-alive reply through
    // on_keep_alive and drops it, and it stores the first other reply in reply. Afterwards the
    // client's timeout is 60 seconds, not the 5 that Peer set.
    ASSERT_EQ(ProtoRunExchange(p.client, stream, SCMD_EVT_PULL, request, reply, options), 0);
    EXPECT_EQ(keep_alives, 2);
    EXPECT_EQ(reply, answer);  // no "type" merged in from the keep-alives
    EXPECT_EQ(p.client.GetTimeout(), 60u);

    PObject seen = served.get();
    // The request was sent with "_action" and arrives as "action"; "session" passes through
    // unchanged.
    EXPECT_EQ(seen["action"].asString(), "pull_event");
    EXPECT_EQ(seen["session"].asString(), "secret-token");
}

TEST(ProtoExchange, PreparedBodyTargetSurvivesKeepAlives) {
    TempDir dir;
    std::string body = dir.File("body"), target = dir.File("partial");
    WriteFile(body, "-rest");
    WriteFile(target, "first");
    PObject answer;
    PObject::binary_type b;
    b.path = ustring(body);
    b.length = 5;
    // The server's answer carries a five-byte binary read from the body file.
    answer["file"]["data"] = b;
    Peer p;
    auto served = p.Serve({KeepAlive(), answer});

    // Resume: the reply's body is to be appended to the partial file.
    PObject reply;
    // A binary placed in reply before the exchange tells the receiver where the arriving body
    // goes. Here that is offset 5 of the five-byte partial file, so the body is appended to it.
    PObject::binary_type prepared;
    prepared.path = ustring(target);
    prepared.offset = 5;
    prepared.length = 5;
    reply["file"]["data"] = prepared;
    PStream stream;
    PObject request;
    request["_action"] = "resume_download";
    ProtoExchangeOptions options;
    options.reply_timeout = 3;
    ASSERT_EQ(ProtoRunExchange(p.client, stream, SCMD_RESUME_TRANSFER, request, reply, options), 0);
    // "first" plus "-rest" shows that the keep-alive received before the answer did not disturb
    // the prepared target. The length becomes 10, the file's size after the append.
    EXPECT_EQ(ReadFile(target), "first-rest");
    EXPECT_EQ(reply["file"]["data"].asBinary().length, 10u);
    // The keep-alive's "type" member was not merged into reply.
    EXPECT_FALSE(reply.hasMember("type"));
    served.get();
}

TEST(ProtoExchange, FailuresNameTheStepAndRestoreTheLimit) {
    Peer p;
    ::shutdown(p.server.GetFd(), SHUT_RDWR);  // the server goes away without answering
    PObject request, reply;
    request["_action"] = "connect";
    PStream stream;
    ProtoExchangeError err;
    ProtoExchangeOptions options;
    options.reply_timeout = 2;
    // With the peer shut down, either the send or the receive can fail first depending on timing,
    // so either step is accepted. The code is PStream's I/O error in both cases.
    EXPECT_EQ(
        ProtoRunExchange(p.client, stream, SCMD_REQUEST_CONNECT, request, reply, options, &err),
        WIRE_IO);
    EXPECT_TRUE(err.step == PROTO_STEP_SEND || err.step == PROTO_STEP_RECV) << err.step;
    EXPECT_EQ(err.code, PStream::ERR_IO);
    // The 60-second limit is set again even when the exchange fails.
    EXPECT_EQ(p.client.GetTimeout(), 60u);
}

TEST(ProtoExchange, AbortFlagIsWatchedAndReleased) {
    Peer p;
    // The flag is raised before the call, so the exchange is interrupted while sending, and the
    // stream records the interruption as its last channel error.
    int abort_flag = 1;
    PObject request, reply;
    request["_action"] = "pull_event";
    PStream stream;
    ProtoExchangeError err;
    ProtoExchangeOptions options;
    options.abort_flag = &abort_flag;
    EXPECT_EQ(ProtoRunExchange(p.client, stream, SCMD_EVT_PULL, request, reply, options, &err),
              WIRE_IO);
    EXPECT_EQ(err.step, PROTO_STEP_SEND);
    EXPECT_EQ(stream.LastChannelError(), WIRE_INTERRUPTED);
}

// The test makes two passes. With release_flag_after_send, the exchange stops watching the flag
// once the request is out, so raising it later does not stop the wait for the answer. Without it,
// the raised flag interrupts the wait.
TEST(ProtoExchange, ReleaseAfterSendKeepsWaitingForTheAnswer) {
    for (bool release : {true, false}) {
        SCOPED_TRACE(release ? "released after send" : "watched until the answer");
        Peer p;
        PObject request, reply, answer;
        request["_action"] = "upload";
        answer["sync_id"] = uint64_t(5);
        int abort_flag = 0;
        ProtoExchangeOptions options;
        options.abort_flag = &abort_flag;
        options.release_flag_after_send = release;
        timeval poll{0, 50000};  // the flag is looked at between short waits
        p.client.SetPollInterval(poll);
        // The flag goes up once the server has the whole request, so the client is past its
        // send. Watched, the answer is held back until the client has given up, so that it
        // cannot arrive first.
        std::promise<void> client_returned;
        // The future is shared so the serving lambda, which is copied into the async task, can
        // wait for the client to return.
        std::shared_future<void> returned = client_returned.get_future().share();
        auto served = p.Serve({answer}, nullptr, [&abort_flag, release, returned] {
            // The flag is stored through atomic_ref because the client thread reads it
            // concurrently.
            std::atomic_ref<int>(abort_flag).store(1);
            if (!release) {
                // The answer is held back for up to 10 seconds. The client signals client_returned
                // right after ProtoRunExchange returns, so this wait ends as soon as the client
                // has given up.
                returned.wait_for(std::chrono::seconds(10));
            }
        });
        PStream stream;
        int rc = ProtoRunExchange(p.client, stream, SCMD_EVT_RECV_4, request, reply, options);
        client_returned.set_value();
        // served.get() is called only after set_value, so a serving thread that is waiting on the
        // client can finish.
        served.get();
        if (release) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(reply, answer);
        } else {
            EXPECT_EQ(rc, WIRE_IO);
            EXPECT_EQ(stream.LastChannelError(), WIRE_INTERRUPTED);
        }
    }
}

// ProtoWriteSSLServiceRequest2 sends the request and maps the reply. No "error" member gives 0,
// code 2 gives WIRE_SERVER, code 10 gives WIRE_VERSION, and code 99 gives WIRE_SYSTEM.
TEST(ProtoSSLServiceRequest, ErrorCodesOfTheReply) {
    struct Case {
        const char* name;
        int code;  // 0 = no "error" member
        int result;
    };
    const Case cases[] = {{"accepted", 0, 0},
                          {"error 2", 2, WIRE_SERVER},
                          {"error 10", 10, WIRE_VERSION},
                          {"other error", 99, WIRE_SYSTEM}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Peer p;
        PObject reply;
        // asMap makes the reply an empty map rather than a null, so the accepted case still sends
        // a map.
        reply.asMap();
        if (c.code != 0) {
            reply["error"]["code"] = uint64_t(c.code);
        }
        uint8_t command = 0;
        auto served = p.Serve({reply}, &command);
        SSLServiceReq req;
        req.proto_ver.major = 1;
        req.proto_ver.minor = 2;
        req.proto_ver.build = 3;
        req.ssl_option = 4;
        EXPECT_EQ(ProtoWriteSSLServiceRequest2(p.client, req), c.result);
        PObject seen = served.get();
        EXPECT_EQ(command, SCMD_REQUEST_SSL_2);
        EXPECT_EQ(seen["action"].asString(), "encrypt_channel");
        EXPECT_EQ(seen["proto_ver"]["build"].asUInt64(), 3u);
        EXPECT_EQ(seen["ssl_option"].asUInt64(), 4u);
        // The agent fields are not taken from req; the writer fills them in, and the test pins
        // their values.
        EXPECT_EQ(seen["agent"]["platform"].asString(), "Windows");
        EXPECT_EQ(seen["agent"]["version"]["build"].asUInt64(), 2577u);
    }
}
