// The waiting pull: a pull that finds nothing newer waits on the server until the view changes
// (another client's commit) or its bound passes, with keep-alives meanwhile; and it is taken
// only when the server announces it and for pulls without a condition.
#include <gtest/gtest.h>

#include <string>

#include "server_fixture.h"
#include "support/wait.h"

namespace {

// A pull of the view root since `since` that may wait `wait` seconds, sent without reading the
// reply.
void SendWaitingPull(TestClient& c, PStream& stream, uint64_t since, uint64_t wait,
                     const PObject* condition = nullptr) {
    PObject req = c.Request("pull_event");
    req["sync_id"] = since;
    req["path"] = "/";
    req["wait"] = wait;
    if (condition != nullptr)
        req["condition"] = *condition;
    ProtoExchangeError error;
    ASSERT_EQ(ProtoSendRequest(c.channel(), stream, SCMD_EVT_PULL, req, &error), 0);
}

// The next whole object the server sends (a keep-alive or the reply).
PObject NextObject(TestClient& c, PStream& stream) {
    PObject obj;
    EXPECT_EQ(stream.Recv(c.channel(), obj), 0);
    return obj;
}

bool IsKeepAlive(const PObject& obj) {
    return obj["type"].asString() == "keep_alive";
}

// Skips keep-alives (a bounded number) and returns the reply.
PObject ReplyAfterKeepAlives(TestClient& c, PStream& stream) {
    for (int i = 0; i < 100; ++i) {
        PObject obj = NextObject(c, stream);
        if (!IsKeepAlive(obj))
            return obj;
    }
    ADD_FAILURE() << "no reply after 100 keep-alives";
    return PObject();
}

bool Announces(const PObject& connect_reply, const char* name) {
    if (!connect_reply["server"].hasMember("features"))
        return false;
    for (const PObject& n : connect_reply["server"]["features"].asArray())
        if (n.asString() == name)
            return true;
    return false;
}

class WaitPullTest : public ServerFixture {};
CORVANE_ON_EVERY_STORE(WaitPullTest);

TEST_P(WaitPullTest, WokenByAnotherClientsUpload) {
    // A keep-alive a second: the first one shows that the server is waiting.
    Boot("keep_alive_seconds = 1");
    PObject hello;
    TestClient probe;
    ASSERT_EQ(probe.Open(server->port()), 0);
    ASSERT_EQ(probe.Login(kToken, 1, false, &hello), 0);
    EXPECT_TRUE(Announces(hello, "wait_pull"));
    const uint64_t since = client.Upload("/a", "a", 0)["sync_id"].asUInt64();
    ASSERT_GT(since, 0u);

    PStream stream;
    SendWaitingPull(client, stream, since, 30);
    ASSERT_TRUE(IsKeepAlive(NextObject(client, stream))) << "nothing newer: the pull waits";
    TestClient other;
    ASSERT_EQ(other.OpenAndLogin(server->port()), 0);
    const uint64_t b_id = other.Upload("/b", "bb", 0)["sync_id"].asUInt64();
    ASSERT_GT(b_id, since);

    PObject r = ReplyAfterKeepAlives(client, stream);
    ASSERT_FALSE(r.hasMember("error")) << r.toString().c_str_utf8();
    ASSERT_EQ(r["event_list"].asArray().size(), 1u);
    EXPECT_EQ(r["event_list"][0]["path"].asString(), "/b");
    EXPECT_EQ(r["next_sync_id"].asUInt64(), b_id);
    // The connection serves the next exchange as usual.
    EXPECT_EQ(client.Pull("/", b_id)["next_sync_id"].asUInt64(), b_id);
}

TEST_P(WaitPullTest, EndsWithNothingAfterItsBound) {
    Boot("keep_alive_seconds = 1");
    const uint64_t since = client.Upload("/a", "a", 0)["sync_id"].asUInt64();
    PStream stream;
    SendWaitingPull(client, stream, since, 2);
    ASSERT_TRUE(IsKeepAlive(NextObject(client, stream)));
    PObject r = ReplyAfterKeepAlives(client, stream);
    ASSERT_FALSE(r.hasMember("error")) << r.toString().c_str_utf8();
    EXPECT_TRUE(r["event_list"].asArray().empty());
    EXPECT_EQ(r["next_sync_id"].asUInt64(), since) << "up to date: the same id comes back";
}

TEST(WaitPullHangUpTest, AClientThatHangsUpEndsItsWait) {
    // One connection at a time: a waiting pull that outlived its client would hold the only
    // slot until its bound (60 s here), and every new client would be refused meanwhile.
    ServerProcess server("max_connections = 1\nkeep_alive_seconds = 1");
    ASSERT_TRUE(server.Start());
    {
        TestClient a;
        ASSERT_EQ(a.OpenAndLogin(server.port()), 0);
        const uint64_t since = a.Upload("/a", "a", 0)["sync_id"].asUInt64();
        PStream stream;
        SendWaitingPull(a, stream, since, 60);
        ASSERT_TRUE(IsKeepAlive(NextObject(a, stream))) << "the pull waits";
    }  // a hangs up
    EXPECT_TRUE(WaitUntil(
        [&] {
            TestClient b;
            return b.OpenAndLogin(server.port()) == 0;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(100)))
        << "the hung-up client's waiting pull still holds its connection";
}

TEST(WaitPullOffTest, NoWaitWhenOffOrWithACondition) {
    struct Case {
        const char* what;
        const char* config;
        bool condition;
        bool announced;
    } cases[] = {
        {"the addition turned off", "disable_features = wait_pull", false, false},
        {"every addition turned off", "disable_features = all", false, false},
        {"a pull with a condition", "", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServerProcess server(std::string("keep_alive_seconds = 1\n") + c.config);
        ASSERT_TRUE(server.Start());
        TestClient client;
        PObject hello;
        ASSERT_EQ(client.Open(server.port()), 0);
        ASSERT_EQ(client.Login(kToken, 1, false, &hello), 0);
        EXPECT_EQ(Announces(hello, "wait_pull"), c.announced);
        const uint64_t since = client.Upload("/a", "a", 0)["sync_id"].asUInt64();
        PObject cond;
        cond["prefix"] = "/a";
        PStream stream;
        SendWaitingPull(client, stream, since, 30, c.condition ? &cond : nullptr);
        // Were the wait taken, a keep-alive would come first, a second into it.
        PObject first = NextObject(client, stream);
        EXPECT_FALSE(IsKeepAlive(first)) << "answered at once";
        EXPECT_TRUE(first["event_list"].asArray().empty());
        EXPECT_EQ(first["next_sync_id"].asUInt64(), since);
    }
}

}  // namespace
