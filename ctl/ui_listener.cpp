/*
 * Start binds a TCP socket on the loopback address, opens a wake pipe and starts a thread running
 * Loop. Loop accepts connections one at a time and gives each to ReadOne, which reads a single
 * map-shaped PObject, pushes it on the mutex-guarded queue and signals the condition variable that
 * Next waits on. Stop writes a byte to the pipe so that Loop's poll returns, joins the thread and
 * then closes all three descriptors; the destructor calls it. ListenerUid stands apart: it scans
 * the kernel's TCP table for the owner of a listening loopback port.
 */
#include "ctl/ui_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "ctl/paths.h"
#include "wire/channel.h"
#include "wire/pstream.h"

namespace {
// A notification is a handful of keys; anything bigger is not from the daemon.
constexpr uint64_t kMaxElements = 1000;
// The element and byte budgets are handed to PStream in ReadOne, so a message over either limit
// fails to receive and is dropped.
constexpr uint64_t kMaxBytes = 256 * 1024;
}  // namespace

UiListener::~UiListener() {
    Stop();
}

int UiListener::Start(int port, std::string& error) {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) {
        error = std::string("cannot create a socket: ") + strerror(errno);
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    (void)setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(m_fd, 16) != 0) {
        const int e = errno;
        close(m_fd);
        m_fd = -1;
        if (e == EADDRINUSE) {
            error = "port " + std::to_string(port) +
                    " on 127.0.0.1 is in use by another program; choose another UI port "
                    "(--ui-port N, or ui_port in the configuration file), or leave it out to "
                    "use a free one";
        } else {
            error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + strerror(e);
        }
        return -1;
    }
    socklen_t len = sizeof(addr);
    // Reads back the port that the system chose when `port` was 0.
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    // When the pipe cannot be made, the socket is closed and no thread starts, so a later Stop has
    // nothing to join.
    if (pipe2(m_wake, O_CLOEXEC) != 0) {
        error = std::string("cannot create a pipe: ") + strerror(errno);
        close(m_fd);
        m_fd = -1;
        return -1;
    }
    m_thread = std::thread([this] { Loop(); });
    return m_port;
}

void UiListener::Loop() {
    for (;;) {
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        int n = poll(fds, 2, -1);
        if (n < 0 && errno == EINTR)
            continue;
        // A byte on the wake pipe, or any poll error other than EINTR, ends the thread.
        // Connections still waiting are not accepted.
        if (n < 0 || (fds[1].revents & POLLIN) != 0)
            return;
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        // Connections are read one at a time on this thread, so a slow sender holds up the rest
        // for up to the 5-second timeout.
        int sock = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (sock >= 0)
            ReadOne(sock);
    }
}

void UiListener::ReadOne(int sock) {
    Channel channel(CHANNEL_BUFFER_SIZE);
    if (channel.Open(sock, true) != 0) {
        close(sock);
        return;
    }
    channel.SetTimeout(5);
    PStream stream;
    stream.SetBudget(kMaxElements, kMaxBytes);
    PObject msg;
    // A message that is not received in full, or is not a map, is dropped without a reply.
    if (stream.Recv(channel, msg) == 0 && msg.isMap()) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_queue.push_back(std::move(msg));
        m_cond.notify_one();
    }
    channel.Close();
}

bool UiListener::Next(PObject& msg, int timeout_ms) {
    std::unique_lock<std::mutex> lock(m_lock);
    // The predicate makes wait_for ignore spurious wakeups and return at once when the queue is
    // not empty. It is false only when the queue is still empty at the deadline.
    if (!m_cond.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                         [this] { return !m_queue.empty(); })) {
        return false;
    }
    msg = std::move(m_queue.front());
    m_queue.pop_front();
    return true;
}

void UiListener::Stop() {
    if (m_thread.joinable()) {
        char b = 0;
        (void)!write(m_wake[1], &b, 1);
        m_thread.join();
    }
    // Descriptors close only after the join, so Loop never polls a closed one. Setting them to -1
    // makes a second Stop close nothing, for example the destructor's after an explicit Stop.
    for (int* fd : {&m_fd, &m_wake[0], &m_wake[1]}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

long ListenerUid(int port) {
    std::string table;
    if (!ReadWholeFile("/proc/net/tcp", table))
        return -1;
    char want[32];
    // 127.0.0.1 as the kernel prints it (network-order bytes read as a little-endian integer).
    snprintf(want, sizeof(want), "0100007F:%04X", static_cast<unsigned>(port));
    std::istringstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string slot, local, remote, state, queues, timer, retr;
        long uid = -1;
        // The uid is the eighth column of each row. A row that does not yield all eight fields is
        // skipped.
        if (!(row >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid))
            continue;
        if (local == want && state == "0A")  // 0A: listening
            return uid;
    }
    return -1;
}
