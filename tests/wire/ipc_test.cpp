// Control IPC: the listener's port search and an object exchange between IPCSender and a
// connection accepted by IPCListener.
#include "wire/ipc.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <vector>

#include "wire/pstream.h"
#include "wire_test_util.h"

using namespace wire_test;

namespace {

// Listening sockets on `count` consecutive loopback ports; returns the first port.
int TakeConsecutivePorts(int count, std::vector<int>& fds) {
    // Makes up to 50 tries. Each try takes a fresh port from ListenLoopback and then tries to bind
    // the next count - 1 ports, any of which may already belong to another process. Returns -1
    // when no try gets a full run.
    for (int attempt = 0; attempt < 50; ++attempt) {
        int first = 0;
        int fd = ListenLoopback(first);
        // A start near the top cannot fit the run; with count 2, a start of 65535 would need port
        // 65536, so that try is dropped and the loop retries.
        if (first + count > 65535) {
            ::close(fd);
            continue;
        }
        fds = {fd};
        for (int p = first + 1; p < first + count; ++p) {
            int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            sa.sin_port = htons(static_cast<uint16_t>(p));
            // If any port in the run is taken or refuses to listen, this try ends; the sockets
            // bound so far are closed below.
            if (::bind(other, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
                ::listen(other, 1) != 0) {
                ::close(other);
                break;
            }
            fds.push_back(other);
        }
        // On success every socket stays open in fds and the caller must close them. For example,
        // first = 40000 and count 2 leave listeners on 40000 and 40001.
        if (static_cast<int>(fds.size()) == count) {
            return first;
        }
        for (int f : fds) {
            ::close(f);
        }
        fds.clear();
    }
    return -1;
}

}  // namespace

// prepare searches upward from the port it is given, past ports that are taken, so holding p and p
// + 1 pushes its result to at least p + 2.
TEST(IPCListener, SkipsTakenPorts) {
    std::vector<int> taken;
    int p = TakeConsecutivePorts(2, taken);
    ASSERT_GT(p, 0);
    IPCListener listener;
    // The held sockets are closed only after prepare returns, so both ports stay taken for the
    // whole of its search.
    int got = listener.prepare(p);
    for (int f : taken) {
        ::close(f);
    }
    // p + 2 unless something else grabbed it meanwhile; never p or p + 1.
    EXPECT_GE(got, p + 2);
    EXPECT_GE(listener.getFd(), 0);
}

// No port exists above 65535. A search that starts at 65535 while that port is taken has nowhere
// to go, and starts at 65536 or below zero are refused outright.
TEST(IPCListener, RefusesPortsAbove65535) {
    IPCListener listener;
    // Hold 65535 ourselves unless someone else already does: either way it is taken.
    int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(65535);
    ::bind(held, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    EXPECT_EQ(listener.prepare(65535), -1);
    // A failed prepare leaves the listener with no socket.
    EXPECT_EQ(listener.getFd(), -1);
    EXPECT_EQ(listener.prepare(65536), -1);
    EXPECT_EQ(listener.prepare(-5), -1);
    ::close(held);
}

TEST(IPCListener, ReadinessFollowsPendingConnections) {
    IPCListener listener;
    int port = listener.prepare(FreePort());
    ASSERT_GT(port, 0);
    // A limit of 100 ms on how long isReady waits for a pending connection before it reports
    // false.
    listener.setTimeout(timeval{0, 100000});
    EXPECT_FALSE(listener.isReady());  // nothing pending: time-out
    int client = ConnectLoopback(port);
    ASSERT_GE(client, 0);
    EXPECT_TRUE(listener.isReady());
    int accepted = listener.accept();
    EXPECT_GE(accepted, 0);
    ::close(accepted);
    ::close(client);
    listener.close();
    // After close, isReady reports false and accept returns -1.
    EXPECT_FALSE(listener.isReady());
    EXPECT_EQ(listener.accept(), -1);
}

TEST(IPCSender, ObjectExchangeWithAListener) {
    IPCListener listener;
    int port = listener.prepare(FreePort());
    ASSERT_GT(port, 0);
    // The serving side runs on its own thread, because the sender's send and the server's Recv
    // must run at the same time. It returns the request it received, or a string naming the step
    // that failed, for the main thread to check.
    auto served = std::async(std::launch::async, [&listener] {
        if (!listener.isReady()) {
            return PObject("no connection");
        }
        Channel ch;
        if (ch.Open(listener.accept(), true) != 0) {
            return PObject("no channel");
        }
        ch.SetTimeout(3);
        PStream stream;
        PObject request;
        if (stream.Recv(ch, request) != 0) {
            return PObject("no request");
        }
        PObject reply;
        reply["ack"] = "ok";
        // The sender's "_action" key arrives as "action", so the echo reads that name.
        reply["echo"] = request["action"];
        EXPECT_EQ(stream.Send(ch, reply), 0);
        return request;
    });

    IPCSender sender;
    ASSERT_EQ(sender.connect(port), 0);
    sender.channel().SetTimeout(3);
    PObject msg;
    msg["_action"] = "add_session";
    msg["password"] = "hunter2";
    msg["session_id"] = uint64_t(77);
    ASSERT_EQ(sender.send(msg), 0);
    PObject reply;
    ASSERT_EQ(sender.recv(reply), 0);
    EXPECT_EQ(reply["ack"].asString(), "ok");
    EXPECT_EQ(reply["echo"].asString(), "add_session");
    PObject seen = served.get();
    EXPECT_EQ(seen["session_id"].asUInt64(), 77u);
    EXPECT_EQ(seen["password"].asString(), "hunter2");
    sender.close();
    // After close the sender has no channel left, so recv returns -1 at once instead of waiting.
    EXPECT_EQ(sender.recv(reply), -1);  // closed: nothing more to read
}

TEST(IPCSender, ConnectFailsWhenNothingListens) {
    IPCSender sender;
    // Nothing listens on the port from FreePort, so connect fails, and the later send has no
    // connection to use.
    EXPECT_EQ(sender.connect(FreePort()), -1);
    PObject msg;
    msg["notify"] = "error";
    EXPECT_EQ(sender.send(msg), -1);
}
