// The entry point's work: start-up, the port announcement and the control server loop.
#include "daemon/daemon_main.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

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

// Serves one accepted connection. True when it carried a stop.
bool ServeConnection(Corvane& core, int sock) {
    Channel channel(CHANNEL_BUFFER_SIZE);
    if (!PeerIsOwnUser(sock)) {
        Logger::LogMsg(Logger::L_WARNING, kAppLog,
                       "[WARNING] test(%d): control connection from another user refused\n",
                       __LINE__);
        close(sock);
        return false;
    }
    if (channel.Open(sock, true) != 0) {
        close(sock);
        return false;
    }
    PStream stream;
    PObject request;
    PObject reply;
    if (stream.Recv(channel, request) != PStream::ERR_OK) {
        Logger::LogMsg(Logger::L_ERR, kAppLog,
                       "[ERROR] test(%d): Failed to recieve message from channel.\n", __LINE__);
        return false;
    }
    LogMasked(Logger::L_DEBUG, "[DEBUG] test(%d): recieve msg >>> %s\n", __LINE__, request);
    core.send_message(request, &reply);
    if (std::as_const(request)["action"].asString() == "stop")
        return true;
    LogMasked(Logger::L_DEBUG, "[DEBUG] test(%d): send rsp <<< %s\n", __LINE__, reply);
    if (stream.Send(channel, reply) != PStream::ERR_OK) {
        Logger::LogMsg(Logger::L_ERR, kAppLog,
                       "[ERROR] test(%d): Failed to send message from channel.\n", __LINE__);
    }
    return false;
}

// The listener's select with its 3 s time-out, woken early by a stop signal.
bool ListenerReady(IPCListener& listener) {
    pollfd fds[2] = {{listener.getFd(), POLLIN, 0}, {g_stop_pipe[0], POLLIN, 0}};
    int n = poll(fds, g_stop_pipe[0] >= 0 ? 2 : 1, 3000);
    return n > 0 && (fds[0].revents & POLLIN) != 0 && !g_stop_signal;
}

void ServeControl(Corvane& core, IPCListener& listener) {
    for (;;) {
        if (g_stop_signal) {
            Logger::LogMsg(Logger::L_INFO, kAppLog,
                           "[INFO] test(%d): stop signal received, stopping\n", __LINE__);
            PObject stop;
            stop["action"] = "stop";
            core.send_message(stop);
            return;
        }
        if (!ListenerReady(listener))
            continue;
        int sock = listener.accept();
        if (sock < 0)
            continue;
        if (ServeConnection(core, sock))
            return;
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
