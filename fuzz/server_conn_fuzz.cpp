// The storage server's handling of one connection: the input is everything a client sends
// on it (packet headers, request objects, file bodies). It runs in process through the
// server's own Connection, over a socket pair, on a fresh root each time, so that an input
// replays the same way: a peer thread writes the input and reads the replies until the
// server closes its end.
//
// Seeds log in with the token below, so that the fuzzer starts past the login and reaches
// every exchange (pull, upload, download, removal, resume tokens).
//
// Oracle: besides the sanitizers, confinement: after the connection nothing exists in the
// root, in views/ or in the scratch directory but what the server lays out itself, so no
// request path reached outside a view's tree.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "fuzz_support.h"
#include "server/connection.h"
#include "server/server.h"
#include "server/server_context.h"

namespace {

// The login token of the seeds (make_seeds.cpp writes requests with it): every view.
const char kToken[] = "fuzz-session-token";
const char kToken2[] = "fuzz-session-view2";

std::string g_root, g_sessions;

// Writes what fits of `data` at once (normally all of it: inputs are small), so that the
// server finds its requests waiting and never hands over to the peer thread between them.
size_t Prefill(int fd, const uint8_t* data, size_t size) {
    size_t sent = 0;
    while (sent < size) {
        ssize_t w = send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w <= 0) {
            break;
        }
        sent += static_cast<size_t>(w);
    }
    if (sent == size) {
        shutdown(fd, SHUT_WR);
    }
    return sent;
}

// The client: writes the rest of `data` and reads (and drops) the replies until the server
// has closed its end, both at once, so that neither side can block the other on a full
// socket buffer. Bounded: a server that neither reads nor writes for 30 s ends the exchange.
void Peer(int fd, const uint8_t* data, size_t size, size_t sent) {
    bool reading = true;
    while (reading) {
        pollfd p{fd, static_cast<short>(POLLIN | (sent < size ? POLLOUT : 0)), 0};
        int n = poll(&p, 1, 30000);
        if (n <= 0) {
            break;
        }
        if ((p.revents & POLLOUT) && sent < size) {
            ssize_t w = send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w > 0) {
                sent += static_cast<size_t>(w);
            } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                sent = size;  // the server has gone: nothing more to send
            }
            if (sent == size) {
                shutdown(fd, SHUT_WR);
            }
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[65536];
            ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
                reading = false;
            }
        }
    }
    close(fd);
}

// Whether `dir` holds only names of `allowed`.
bool OnlyHolds(const std::string& dir, const std::set<std::string>& allowed) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (allowed.count(entry.path().filename().string()) == 0) {
            fprintf(stderr, "fuzz: unexpected %s\n", entry.path().c_str());
            return false;
        }
    }
    return !ec;
}

void CheckConfinement() {
    static const std::set<std::string> kRoot = {
        "views",       "staging",         "trash",           "signatures",
        "deltas",      "history",         "meta.sqlite",     "meta.sqlite-wal",
        "meta.sqlite-shm", "meta.sqlite-journal"};
    if (!OnlyHolds(g_root, kRoot) || !OnlyHolds(g_root + "/views", {"1", "2"}) ||
        !OnlyHolds(fuzz::Scratch(), {"root", "etc", "log"})) {
        fuzz::Fail("something was written outside the server's layout");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietLog();
    g_root = fuzz::ScratchSub("root");
    g_sessions = fuzz::ScratchSub("etc") + "/sessions";
    std::string lines = std::string(kToken) + "\n" + kToken2 + " 2\n";
    fuzz::WriteFile(g_sessions, lines.data(), lines.size());
    if (chmod(g_sessions.c_str(), 0600) != 0) {
        fuzz::Fail("cannot protect the sessions file");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::ClearDir(g_root);
    ServerContext ctx;
    ctx.cfg.root = g_root;
    ctx.cfg.sessions_file = g_sessions;
    ctx.cfg.views = {1, 2};
    ctx.cfg.page_size = 4;  // pages end early, so that small inputs reach the paging
    // Waits a client could make the server sit out, kept short: the input is all there is.
    ctx.cfg.resume_wait_seconds = 1;
    ctx.cfg.keep_alive_seconds = 1;
    std::string err;
    if (PrepareServer(ctx, &err) != 0) {
        fuzz::Fail(("cannot prepare the server: " + err).c_str());
    }
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        fuzz::Fail("socketpair failed");
    }
    std::thread peer(Peer, fds[1], data, size, Prefill(fds[1], data, size));
    {
        Connection conn(ctx, fds[0]);  // owns fds[0] from here
        conn.Serve();
    }
    peer.join();
    CheckConfinement();
    return 0;
}
