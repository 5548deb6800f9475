/*
 * Binds an IPv4 listener and runs one loop that polls it in 200 ms steps, joins finished
 * connection threads, reloads access after SIGHUP, runs housekeeping every kHousekeeping seconds
 * and hands each accepted socket to a new thread serving a Connection. The signal handlers only
 * set flags in the ServerContext, through file-level pointers that InstallStopSignals fills.
 * PrepareServer opens the storage, sessions and history that the housekeeping and the connections
 * then use. On stop the listener closes first, and every thread is joined before RunServer
 * returns.
 */
#include "server/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <list>
#include <memory>
#include <thread>

#include "base/logger.h"
#include "base/posix_io.h"
#include "server/access.h"
#include "server/connection.h"
#include "server/features.h"
#include "wire/channel.h"

namespace {

const char* const kLog = "server_debug";
// Seconds between two housekeeping passes (trash, tokens).
constexpr time_t kHousekeeping = 3600;

// Set by InstallStopSignals and read by the handlers, which can reach the context only through
// these; while they are null a signal changes nothing.
int* g_stop_flag = nullptr;
std::atomic<int>* g_reload_flag = nullptr;

void OnStopSignal(int) {
    // stop_flag is a plain int, so the store goes through the sequentially consistent atomic
    // builtin instead of a std::atomic.
    if (g_stop_flag)
        __atomic_store_n(g_stop_flag, 1, __ATOMIC_SEQ_CST);
}

void OnReloadSignal(int) {
    if (g_reload_flag)
        g_reload_flag->store(1);
}

int Listen(const ServerConfig& cfg, std::string* bound, std::string* err) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(cfg.port));
    if (inet_pton(AF_INET, cfg.listen_ip.c_str(), &addr.sin_addr) != 1) {
        *err = "bad listen address " + cfg.listen_ip;
        return -1;
    }
    posix_io::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    if (!fd || setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd.get(), 64) != 0) {
        *err = "cannot listen on " + cfg.listen_ip + ":" + std::to_string(cfg.port) + ": " +
               strerror(errno);
        return -1;
    }
    socklen_t len = sizeof addr;
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    *bound = cfg.listen_ip + ":" + std::to_string(ntohs(addr.sin_port));
    return fd.release();
}

// done is shared with the thread, so the loop can see that it finished without blocking in join.
struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
};

// With all false, only threads whose done flag is set are joined, so no join waits long; with all
// true, each join waits until that connection's Serve returns.
void Reap(std::list<Worker>& workers, bool all) {
    for (auto it = workers.begin(); it != workers.end();) {
        if (all || it->done->load()) {
            it->thread.join();
            it = workers.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace

void InstallStopSignals(ServerContext& ctx) {
    g_stop_flag = &ctx.stop_flag;
    // sa_flags stays zero, so there is no SA_RESTART: a blocking call these signals interrupt
    // fails with EINTR instead of restarting.
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    g_reload_flag = &ctx.reload_flag;
    struct sigaction hup {};
    hup.sa_handler = OnReloadSignal;
    sigemptyset(&hup.sa_mask);
    sigaction(SIGHUP, &hup, nullptr);
    // With SIGPIPE ignored, a write to a peer that has closed returns EPIPE instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
}

int PrepareServer(ServerContext& ctx, std::string* err) {
    const ServerConfig& cfg = ctx.cfg;
    if (cfg.tls_cert.empty() != cfg.tls_key.empty()) {
        *err = "tls_cert and tls_key go together";
        return -1;
    }
    if (cfg.tls_enabled()) {
        // Both files are checked for readability before their paths reach Channel, so an
        // unreadable file fails the start with a message.
        if (access(cfg.tls_cert.c_str(), R_OK) != 0 || access(cfg.tls_key.c_str(), R_OK) != 0) {
            *err = "cannot read tls_cert or tls_key";
            return -1;
        }
        Channel::SetCERTPath(ustring(cfg.tls_cert));
        Channel::SetPriKeyPath(ustring(cfg.tls_key));
    }
    ctx.storage.SetCommitSync(cfg.commit_syncfs ? CommitSync::kSyncfs : CommitSync::kFiles);
    ctx.storage.FailGroupSyncForTest(cfg.test_fail_commit_sync);
    if (ctx.storage.Open(cfg.root, cfg.views, err, static_cast<int>(cfg.db_busy_ms),
                         cfg.metadata, cfg.instance) != 0)
        return -1;
    std::shared_ptr<SessionTable> sessions;
    if (LoadSessions(cfg, ctx.storage.db(), &sessions, err) != 0)
        return -1;
    if (sessions->size() == 0)
        Logger::LogMsg(Logger::L_WARNING, kLog,
                       "[WARNING] server(%d): no login sessions configured; every connect will "
                       "be refused (sessions_file, or corvane-server token add)\n",
                       __LINE__);
    ctx.SetSessions(std::move(sessions));
    // History exists only with its feature on. ctx.history owns it, and storage gets the pointer
    // only after Open succeeded.
    if (features::IsOn(cfg, features::kHistory)) {
        ctx.history =
            std::make_unique<History>(ctx.storage, cfg.history_versions, cfg.history_days);
        if (ctx.history->Open(err) != 0)
            return -1;
        ctx.storage.SetHistory(ctx.history.get());
    }
    ctx.storage.PurgeTrash(cfg.trash_days);
    return 0;
}

int RunServer(ServerContext& ctx, std::string* err) {
    std::string bound;
    posix_io::UniqueFd lfd(Listen(ctx.cfg, &bound, err));
    if (!lfd)
        return -1;
    printf("listening on %s\n", bound.c_str());
    fflush(stdout);
    Logger::LogMsg(Logger::L_NOTICE, kLog, "[NOTICE] server(%d): listening on %s\n", __LINE__,
                   bound.c_str());
    std::list<Worker> workers;
    time_t next_housekeeping = time(nullptr) + kHousekeeping;
    while (!ctx.stopping()) {
        // Short waits: the stop flag and finished connections are looked at in between.
        posix_io::IoResult ready =
            posix_io::WaitReady(lfd.get(), POLLIN, posix_io::Deadline::In(200));
        // Reaping runs on every pass, timeout or not, so the cap check below counts only threads
        // not finished at this point.
        Reap(workers, false);
        // exchange(0) consumes the flag, so several SIGHUPs between two passes make one reload.
        if (ctx.reload_flag.exchange(0) != 0)
            ReloadAccess(ctx);
        if (time(nullptr) >= next_housekeeping) {
            ctx.storage.PurgeTrash(ctx.cfg.trash_days);
            if (ctx.history)
                ctx.history->Expire();
            // A nonzero result only logs; the tokens are tried again on the next housekeeping
            // pass.
            if (ctx.storage.ExpireTokens() != 0)
                Logger::LogMsg(Logger::L_WARNING, kLog,
                               "[WARNING] server(%d): expired resume tokens stay until the next "
                               "pass\n",
                               __LINE__);
            // The next pass is counted from the end of this one, so a slow pass cannot make passes
            // run back to back.
            next_housekeeping = time(nullptr) + kHousekeeping;
        }
        // Timeouts and poll errors skip accept and go round again, which is where the stop flag is
        // tested.
        if (ready != posix_io::IO_OK)
            continue;
        sockaddr_in peer{};
        socklen_t peer_len = sizeof peer;
        int sock = posix_io::RetryEintr([&] {
            return accept4(lfd.get(), reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
        });
        if (sock < 0)
            continue;
        if (workers.size() >= ctx.cfg.max_connections) {
            // One thread per connection: past the cap a new peer is turned away at once
            // rather than let threads grow without bound.
            char addr[INET_ADDRSTRLEN] = "?";
            inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
            Logger::LogMsg(Logger::L_WARNING, kLog,
                           "[WARNING] server(%d): refusing connection from %s:%u: %u connections "
                           "open (max_connections)\n",
                           __LINE__, addr, static_cast<unsigned>(ntohs(peer.sin_port)),
                           ctx.cfg.max_connections);
            posix_io::UniqueFd refused(sock);  // closed here
            continue;
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        // The thread captures ctx by reference; this holds because RunServer joins every worker
        // before it returns. done is set only after Serve returns.
        workers.push_back(Worker{std::thread([&ctx, sock, done] {
                                     Connection c(ctx, sock);
                                     c.Serve();
                                     done->store(true);
                                 }),
                                 done});
    }
    // Closing the listener first makes new connects fail while the remaining connections are
    // drained.
    lfd.reset();
    Logger::LogMsg(Logger::L_WARNING, kLog,
                   "[WARNING] server(%d): stopping: waiting for %zu connections\n", __LINE__,
                   workers.size());
    Reap(workers, true);
    return 0;
}
