// The control port serves every client's request while other clients hold connections open
// without finishing theirs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon_harness.h"
#include "wire/channel.h"
#include "wire/pstream.h"

namespace {

int ConnectLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether the daemon still holds the connection: nothing to read and no hang-up.
bool StillOpen(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) == 0)
        return true;
    char c;
    return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

}  // namespace

TEST(DaemonControlPort, SilentClientsDoNotHoldOtherRequests) {
    DaemonProcess d;
    ASSERT_TRUE(d.Start());
    struct Case {
        const char* what;
        std::string sent;
    };
    const std::vector<Case> cases = {
        {"connects and sends nothing", ""},
        {"sends the first byte of a request (a map's tag) only", std::string(1, '\x42')},
    };
    std::vector<int> held;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int fd = ConnectLoopback(d.control_port());
        ASSERT_GE(fd, 0);
        held.push_back(fd);
        if (!c.sent.empty()) {
            ASSERT_EQ(write(fd, c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
        }
    }

    PObject reply;
    ASSERT_EQ(d.Send(DaemonProcess::Request("get_status"), &reply), 0);
    EXPECT_EQ(reply["ack"].asString(), ustring("ok"));
    // Answered while the silent clients are still connected, not after the daemon gave up on
    // them.
    for (size_t i = 0; i < held.size(); ++i)
        EXPECT_TRUE(StillOpen(held[i])) << cases[i].what;

    // The client that sent nothing is served once its request comes.
    {
        Channel ch;
        ch.SetTimeout(30);
        ASSERT_EQ(ch.Open(held[0], true), 0);  // the channel closes it
        PStream stream;
        ASSERT_EQ(stream.Send(ch, DaemonProcess::Request("get_status")), PStream::ERR_OK);
        PObject late;
        ASSERT_EQ(stream.Recv(ch, late), PStream::ERR_OK);
        EXPECT_EQ(late["ack"].asString(), ustring("ok"));
    }

    // A stop is not held by the half request either.
    EXPECT_EQ(d.Stop(), 0);
    close(held[1]);
}
