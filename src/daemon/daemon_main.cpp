// The entry point's work: start-up, the port announcement and the control server loop.
#include "daemon/daemon_main.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/logger.h"
#include "base/settings.h"
#include "daemon/corvane.h"
#include "daemon/daemon_log.h"
#include "daemon/peer_check.h"
#include "wire/ipc.h"
#include "wire/pstream.h"

namespace {

volatile sig_atomic_t g_stop_signal = 0;
int g_stop_pipe[2] = {-1, -1};

extern "C" void OnStopSignal(int) {
    g_stop_signal = 1;
    if (g_stop_pipe[1] >= 0) {
        int saved = errno;
        ssize_t ignored = write(g_stop_pipe[1], "s", 1);
        (void)ignored;  // a full pipe already holds a wake-up
        errno = saved;
    }
}

// SIGTERM and SIGINT only set a flag and write a byte to a pipe that the control loop waits on
// next to the listener, so the loop runs the stop steps itself at once. They are blocked in
// every thread but the entry thread (threads inherit the mask of their creator).
void BlockStopSignals(bool block) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

void InstallStopHandlers() {
    if (pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        g_stop_pipe[0] = g_stop_pipe[1] = -1;  // the flag alone is seen within the time-out
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the entry thread's select returns at once
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

void PrintUsage() {
    static const char* const kLines[] = {
        "* Controling application: ",
        "    Control <action>",
        "",
        "* Controling session: ",
        "    ControlSession <action> <session_id> ",
        "",
        "* Supported actions: ",
        "    stop",
        "    link",
        "    unlink",
        "    pause",
        "    resume",
        "    reload_setting",
        "    reload_session",
        "    add_session",
        "    remove_session",
        "",
    };
    for (const char* line : kLines)
        printf("%s\n", line);
    fflush(stdout);
}

// One control connection whose request is read on a thread of its own, so that a client that
// connects and sends nothing (or half a request) holds only its own connection, never the
// requests of the others; the entry thread carries out the requests one at a time as they
// come in complete.
struct PendingRequest {
    std::unique_ptr<Channel> channel;
    PObject request;
    bool received = false;
    int abort = 0;  // set (atomically) by the entry thread at stop
    std::atomic<bool> finished{false};
    std::thread reader;
};

// Readers at one time; a connection beyond them is closed at once (a local client's leak
// cannot make the daemon start threads without end).
constexpr size_t kMaxPendingRequests = 16;

class ControlRequests {
  public:
    ControlRequests() {
        if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0)
            m_wake[0] = m_wake[1] = -1;
    }
    ~ControlRequests() {
        for (auto& p : m_pending)
            std::atomic_ref<int>(p->abort).store(1);
        for (auto& p : m_pending)
            p->reader.join();
        for (int fd : m_wake)
            if (fd >= 0)
                close(fd);
    }
    ControlRequests(const ControlRequests&) = delete;
    ControlRequests& operator=(const ControlRequests&) = delete;

    int WakeFd() const { return m_wake[0]; }

    // Takes over `sock` and starts reading its request.
    void Add(int sock) {
        if (m_pending.size() >= kMaxPendingRequests || m_wake[0] < 0) {
            Logger::LogMsg(Logger::L_WARNING, kAppLog,
                           "[WARNING] test(%d): too many control connections waiting for their "
                           "request, one refused\n",
                           __LINE__);
            close(sock);
            return;
        }
        auto p = std::make_unique<PendingRequest>();
        p->channel = std::make_unique<Channel>(CHANNEL_BUFFER_SIZE);
        if (p->channel->Open(sock, true) != 0) {
            close(sock);
            return;
        }
        p->channel->SetFlag(&p->abort);
        PendingRequest* raw = p.get();
        const int wake = m_wake[1];
        // Stop signals stay with the entry thread (see BlockStopSignals).
        BlockStopSignals(true);
        raw->reader = std::thread([raw, wake] {
            PStream stream;
            raw->received = stream.Recv(*raw->channel, raw->request) == PStream::ERR_OK;
            raw->finished.store(true);
            ssize_t ignored = write(wake, "r", 1);
            (void)ignored;  // a full pipe already holds a wake-up
        });
        BlockStopSignals(false);
        m_pending.push_back(std::move(p));
    }

    // Hands out the connections whose reading ended (request or failure), oldest first.
    std::vector<std::unique_ptr<PendingRequest>> TakeFinished() {
        char buf[64];
        while (read(m_wake[0], buf, sizeof(buf)) > 0) {
        }
        std::vector<std::unique_ptr<PendingRequest>> out;
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            if ((*it)->finished.load()) {
                (*it)->reader.join();
                out.push_back(std::move(*it));
                it = m_pending.erase(it);
            } else {
                ++it;
            }
        }
        return out;
    }

  private:
    int m_wake[2] = {-1, -1};
    std::vector<std::unique_ptr<PendingRequest>> m_pending;
};

// Carries out one received request and answers it. True when it carried a stop.
bool ServeRequest(Corvane& core, PendingRequest& p) {
    if (!p.received) {
        Logger::LogMsg(Logger::L_ERR, kAppLog,
                       "[ERROR] test(%d): Failed to recieve message from channel.\n", __LINE__);
        return false;
    }
    PObject reply;
    LogMasked(Logger::L_DEBUG, "[DEBUG] test(%d): recieve msg >>> %s\n", __LINE__, p.request);
    core.send_message(p.request, &reply);
    if (std::as_const(p.request)["action"].asString() == "stop")
        return true;
    LogMasked(Logger::L_DEBUG, "[DEBUG] test(%d): send rsp <<< %s\n", __LINE__, reply);
    PStream stream;
    if (stream.Send(*p.channel, reply) != PStream::ERR_OK) {
        Logger::LogMsg(Logger::L_ERR, kAppLog,
                       "[ERROR] test(%d): Failed to send message from channel.\n", __LINE__);
    }
    return false;
}

void ServeControl(Corvane& core, IPCListener& listener) {
    ControlRequests requests;
    for (;;) {
        if (g_stop_signal) {
            Logger::LogMsg(Logger::L_INFO, kAppLog,
                           "[INFO] test(%d): stop signal received, stopping\n", __LINE__);
            PObject stop;
            stop["action"] = "stop";
            core.send_message(stop);
            return;
        }
        // The 3 s time-out only bounds how late a stop flag without its pipe byte is seen.
        pollfd fds[3] = {{listener.getFd(), POLLIN, 0},
                         {requests.WakeFd(), POLLIN, 0},
                         {g_stop_pipe[0], POLLIN, 0}};
        const int n = poll(fds, g_stop_pipe[0] >= 0 ? 3 : 2, 3000);
        if (n <= 0 || g_stop_signal)
            continue;
        if ((fds[1].revents & POLLIN) != 0) {
            for (auto& p : requests.TakeFinished()) {
                if (ServeRequest(core, *p))
                    return;
            }
        }
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        int sock = listener.accept();
        if (sock < 0)
            continue;
        if (!PeerIsOwnUser(sock)) {
            Logger::LogMsg(Logger::L_WARNING, kAppLog,
                           "[WARNING] test(%d): control connection from another user refused\n",
                           __LINE__);
            close(sock);
            continue;
        }
        requests.Add(sock);
    }
}

// Steps 10 to 13 of the start-up: listener, announcement, control loop. Every failure is
// logged and ends in the normal shutdown.
void RunControl(Corvane& core, int ui_port) {
    IPCListener listener;
    IPCSender sender;
    int port = listener.prepare(ui_port + 1);
    if (port < 0) {
        Logger::LogMsg(Logger::L_ERR, kAppLog,
                       "[ERROR] test(%d): failed to listen on port local_port.\n", __LINE__);
        return;
    }
    if (sender.connect(ui_port) != 0) {
        Logger::LogMsg(Logger::L_ERR, kAppLog, "[ERROR] test(%d): Failed to connect to port : %d\n",
                       __LINE__, ui_port);
        listener.close();
        return;
    }
    PObject announce;
    announce["daemon_port"] = static_cast<uint64_t>(port);
    if (sender.send(announce) != 0) {
        Logger::LogMsg(Logger::L_ERR, kAppLog, "[ERROR] test(%d): Failed to send message.\n",
                       __LINE__);
    } else {
        ServeControl(core, listener);
    }
    listener.close();
    sender.close();
}

}  // namespace

int DaemonMain(int argc, char** argv) {
    if (argc > 3)
        return -1;
    signal(SIGPIPE, SIG_IGN);
    setlocale(LC_ALL, "");
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    int ui_port = 1024;
    if (argc >= 2) {
        if (argv[1][0] == '\0')
            return -1;
        // An unreadable file keeps every default, as no file at all would.
        (void)Settings::getInstance().loadConfigSettings(ustring(argv[1]));
    }
    if (argc >= 3)
        ui_port = atoi(argv[2]);
    Settings& settings = Settings::getInstance();
    ustring log_path = settings.getLogFilePath();
    ustring level_path = settings.getLogLevelFilePath();
    if (Logger::Initialize(Logger::FILE_LOGGER, log_path, level_path, 50) < 0) {
        fprintf(stderr, "Corvane: client is not enabled %s %s\n", log_path.c_str_utf8(),
                level_path.c_str_utf8());
        return -1;
    }
    PrintUsage();
    InstallStopHandlers();
    BlockStopSignals(true);
    {
        Corvane core;
        if (core.run() == 0) {
            BlockStopSignals(false);
            RunControl(core, ui_port);
            BlockStopSignals(true);
        }
        core.kill();
    }
    Logger::Destroy();
    return 0;
}
