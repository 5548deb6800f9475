// The control port's owner check: the socket-table lookup, the path comparisons of the session
// set-up, and a control connection from another user against the real program.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "daemon/peer_check.h"
#include "daemon/session_paths.h"
#include "daemon_harness.h"
#include "server_harness.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

// Two connected sockets' rows as the kernel prints them: 127.0.0.1:40000 (uid 1000) to
// 127.0.0.1:5001 (uid 0), and the daemon's accepted end the other way round.
const char* const kTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n"
    "   0: 0100007F:1389 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
    "0 1111 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0100007F:9C40 0100007F:1389 01 00000000:00000000 00:00000000 00000000  1000        "
    "0 2222 1 0000000000000000 20 4 30 10 -1\n"
    "   2: 0100007F:1389 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        "
    "0 3333 1 0000000000000000 20 4 30 10 -1\n";

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

}  // namespace

TEST(PeerCheck, FindsTheOwnerOfThePeersRow) {
    struct Case {
        uint16_t local_port, remote_port;
        long uid;
    } cases[] = {
        {40000, 5001, 1000},  // the client's socket
        {5001, 40000, 0},     // the daemon's accepted socket
        {40001, 5001, -1},    // no such connection
        {5001, 0, -1},        // the listener has no peer of that port
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FindSocketUid(kTable, kLoopback, c.local_port, kLoopback, c.remote_port), c.uid)
            << c.local_port << " -> " << c.remote_port;
    }
    EXPECT_EQ(FindSocketUid("header only\n", kLoopback, 40000, kLoopback, 5001), -1);
}

TEST(PeerCheck, OwnConnectionIsOwnUser) {
    int port = 0;
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = kLoopback;
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
    int client = ConnectRaw(port);
    ASSERT_GE(client, 0);
    int served = accept(listener, nullptr, nullptr);
    ASSERT_GE(served, 0);
    EXPECT_EQ(PeerSocketUid(served), static_cast<long>(geteuid()));
    EXPECT_TRUE(PeerIsOwnUser(served));
    // The kernel's answer for each end by its own addresses, and none for a port nobody holds
    // (the path a peer that went away takes).
    sockaddr_in client_end{}, served_end{};
    len = sizeof client_end;
    ASSERT_EQ(getsockname(client, reinterpret_cast<sockaddr*>(&client_end), &len), 0);
    len = sizeof served_end;
    ASSERT_EQ(getsockname(served, reinterpret_cast<sockaddr*>(&served_end), &len), 0);
    EXPECT_EQ(DiagSocketUid(client_end, served_end), static_cast<long>(geteuid()));
    EXPECT_EQ(DiagSocketUid(served_end, client_end), static_cast<long>(geteuid()));
    sockaddr_in nobody = client_end;
    nobody.sin_port = htons(static_cast<uint16_t>(ntohs(client_end.sin_port) ^ 1));
    EXPECT_EQ(DiagSocketUid(nobody, served_end), -1);
    close(client);
    close(served);
    close(listener);
}

TEST(SessionPaths, WithinComparesWholeComponentsAfterResolving) {
    TempDir dir;
    const std::string d = dir.path();
    std::filesystem::create_directories(d + "/a/b");
    std::filesystem::create_directories(d + "/ab");
    std::filesystem::create_symlink(d + "/a", d + "/link");
    struct Case {
        std::string inner, outer;
        bool within;
    } cases[] = {
        {d + "/a", d + "/a", true},      {d + "/a/b", d + "/a", true},
        {d + "/a", d + "/a/b", false},   {d + "/ab", d + "/a", false},
        {d + "/a/", d + "/a", true},     {d + "/a/b/..", d + "/a", true},
        {d + "/link/b", d + "/a", true}, {d + "/a/new/x", d + "/a", true},
        {"", d + "/a", false},           {d + "/a", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PathWithin(c.inner, c.outer), c.within) << c.inner << " in " << c.outer;
    EXPECT_EQ(StripTrailingSlashes("/x/y//"), "/x/y");
    EXPECT_EQ(StripTrailingSlashes("/"), "/");
}

// Any local user can reach 127.0.0.1; a request from another uid must be closed unanswered.
TEST(PeerCheck, ControlConnectionFromAnotherUserIsRefused) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the client as another user (uid 65534)";
    DaemonProcess d;
    ASSERT_TRUE(d.Start());
    const std::string request = EncodeMessage(DaemonProcess::Request("get_status"));
    const int port = d.control_port();
    pid_t pid = fork();
    if (pid == 0) {
        // Plain system calls only: the parent has threads.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(10);
        int fd = ConnectRaw(port);
        if (fd < 0 || !SendRaw(fd, request))
            _exit(11);
        size_t got = 0;
        for (int i = 0; i < 200; ++i) {  // at most 20 s
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char buf[256];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                _exit(got == 0 ? 0 : 12);  // closed; 12: a reply came first
            got += static_cast<size_t>(n);
        }
        _exit(13);  // never closed
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 setuid, 11 connect, 12 answered, 13 kept open";
    // The owner is still served.
    PObject reply;
    ASSERT_EQ(d.Send(DaemonProcess::Request("get_status"), &reply), 0);
    EXPECT_EQ(reply["ack"].asString(), "ok");
    EXPECT_EQ(d.Stop(), 0);
    EXPECT_NE(d.LogText().find("control connection from another user refused"), std::string::npos);
}
