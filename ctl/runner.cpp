/*
 * Runs one foreground sync. SyncRunner::Run calls Prepare, StartServer, StartDaemon and
 * DriveDaemon in turn and stops at the first failure; it then prints notifications and progress in
 * Loop until a signal or the daemon's exit, and always ends with Shutdown. The steps share the
 * runner's members: Prepare opens the UI listener whose port the daemon is given, StartServer
 * fills m_target for ConnectionRequest, StartDaemon stores the control port in m_running, and
 * DriveDaemon records each folder's session there and in both folder maps. Signals only set
 * g_stop_signal, which the waiting loops poll between short waits.
 */
#include "ctl/runner.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <set>

#include "base/settings.h"
#include "ctl/child_process.h"
#include "ctl/control_client.h"
#include "ctl/daemon_config.h"
#include "ctl/embedded_server.h"
#include "ctl/folder_server.h"
#include "ctl/notify_text.h"
#include "ctl/paths.h"
#include "ctl/runtime_file.h"
#include "ctl/server_check.h"
#include "ctl/session_store.h"
#include "ctl/status_view.h"
#include "ctl/ui_listener.h"

namespace {

using Clock = std::chrono::steady_clock;

// Set by the signal handler and read by the loops; zero means keep going, otherwise it holds the
// signal number.
std::atomic<int> g_stop_signal{0};

void OnStopSignal(int sig) {
    g_stop_signal.store(sig);
}

void InstallSignals() {
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

constexpr int kAnnounceWaitMs = 20000;
constexpr unsigned kActionTimeout = 120;  // add_session rescans, pause drains workers
// In milliseconds. Shutdown divides it by 1000 for SendControl, whose timeouts are in seconds, and
// passes it to Wait unchanged.
constexpr int kDaemonStopWaitMs = 60000;

std::string HostName() {
    char buf[256] = "";
    // One byte is held back so the name stays terminated even if gethostname truncates it; a
    // failure or an empty name gives "corvane".
    if (gethostname(buf, sizeof(buf) - 1) != 0 || buf[0] == '\0')
        return "corvane";
    return buf;
}

// Holds the state of one run. The start steps run in order because each fills members that the
// next one reads, and Shutdown checks what was started before stopping it.
class SyncRunner {
  public:
    explicit SyncRunner(SyncConfig cfg) : m_cfg(std::move(cfg)) {}
    int Run();

  private:
    int Prepare(std::string& error);
    int StartServer(std::string& error);
    int StartDaemon(std::string& error);
    int DriveDaemon(std::string& error);
    int Control(const PObject& request, PObject& reply, std::string& error);
    PObject ConnectionRequest() const;
    void PrintWhereCopiesLive();
    int Loop();
    void ShowProgress(const PObject& status, Clock::time_point now);
    void Shutdown();

    SyncConfig m_cfg;
    CtlPaths m_paths;
    UiListener m_ui;
    std::unique_ptr<EmbeddedServer> m_server;
    ChildProcess m_daemon;
    ServerTarget m_target;
    RunningDaemon m_running;
    NotifyContext m_notify;
    StatusContext m_status_ctx;
    RateSampler m_rates;
    // Set once in Run: a terminal gets one redrawn progress line, and any other output gets full
    // progress lines at most every 5 s.
    bool m_tty = false;
    // Whether the terminal holds an unfinished progress line that must be cleared before other
    // output.
    bool m_progress_shown = false;
    Clock::time_point m_last_progress_line{};
};

int SyncRunner::Prepare(std::string& error) {
    // Paths and folders come first because the log, the runtime-file check and the daemon files
    // all live in them.
    if (ResolvePaths(m_paths, error) != 0 || MakePathDirs(m_paths, error) != 0)
        return -1;
    OpenCtlLog(m_paths);
    RunningDaemon other;
    std::string none;
    // FindRunningDaemon succeeds only when a live corvanectl owns the runtime file, and it removes
    // a stale file, so a crashed run does not block this one.
    if (FindRunningDaemon(m_paths, other, none) == 0) {
        error = "corvanectl is already running for this user (pid " +
                std::to_string(other.ctl_pid) +
                "); see it with `corvanectl status`, or end it with `corvanectl stop` first";
        return -1;
    }
    if (ValidateSyncConfig(m_cfg, {m_paths.config, m_paths.data, m_paths.state, m_paths.runtime},
                           error) != 0) {
        return -1;
    }
    if (FindProgram("corvane-daemon").empty()) {
        error = MissingProgramText("corvane-daemon");
        return -1;
    }
    // The UI listener starts before the daemon files are written because its port is passed to
    // WriteDaemonFiles.
    if (m_ui.Start(m_cfg.ui_port, error) < 0)
        return -1;
    if (WriteDaemonFiles(m_paths, m_cfg, m_ui.port(), error) != 0)
        return -1;
    // The server check below uses the daemon's TLS settings (CA file, checking).
    if (Settings::getInstance().loadConfigSettings(ustring(m_paths.DaemonConfig().c_str())) != 0) {
        error = "cannot read back " + m_paths.DaemonConfig();
        return -1;
    }
    return 0;
}

int SyncRunner::StartServer(std::string& error) {
    if (m_cfg.Embedded()) {
        std::set<uint64_t> views;
        for (const FolderConfig& f : m_cfg.folders)
            views.insert(f.view);
        m_server = std::make_unique<EmbeddedServer>(m_paths);
        if (m_server->Start(m_cfg.embedded_port, views, error) != 0)
            return -1;
        m_target.address = "127.0.0.1";
        m_target.port = m_server->port();
        // The embedded server issues its own token, which replaces any configured token file
        // before ReadToken.
        m_cfg.token_file = m_server->TokenFile();
    } else {
        if (ResolveIPv4(m_cfg.server_host, m_target.address, error) != 0)
            return -1;
        m_target.port = m_cfg.server_port;
    }
    if (ReadToken(m_cfg.token_file, m_target.token, error) != 0)
        return -1;
    return CheckServer(m_cfg, m_target, error);
}

int SyncRunner::StartDaemon(std::string& error) {
    const std::string out = m_paths.state + "/daemon.out";
    if (m_daemon.Start(
            {FindProgram("corvane-daemon"), m_paths.DaemonConfig(), std::to_string(m_ui.port())},
            out, false, error) != 0) {
        return -1;
    }
    const auto end = Clock::now() + std::chrono::milliseconds(kAnnounceWaitMs);
    // Waits up to 20 s for the daemon's port announcement. Whenever Next returns nothing it checks
    // that the daemon is still alive, and a stop signal ends the wait at once.
    while (Clock::now() < end && g_stop_signal.load() == 0) {
        PObject msg;
        if (!m_ui.Next(msg, 200)) {
            if (!m_daemon.Running()) {
                error = "corvane-daemon ended at start (exit " +
                        std::to_string(m_daemon.ExitStatus()) + "); see " + out + " and " +
                        m_paths.DaemonLog();
                return -1;
            }
            continue;
        }
        if (!msg.hasMember("daemon_port"))
            continue;
        const int port = static_cast<int>(msg["daemon_port"].asUInt32());
        // The control requests carry the login token: talk only to a port of our own user.
        if (ListenerUid(port) != static_cast<long>(getuid()))
            continue;
        m_running.control_port = port;
        m_running.ui_port = m_ui.port();
        m_running.daemon_pid = m_daemon.pid();
        m_running.ctl_pid = getpid();
        return 0;
    }
    // The stop signal is checked first, so a Ctrl-C during start is not reported as a timeout.
    error = g_stop_signal.load() != 0 ? "stopped before the daemon was up"
                                      : "corvane-daemon did not announce its control port "
                                        "within 20 s; see " +
                                            m_paths.DaemonLog();
    return -1;
}

int SyncRunner::Control(const PObject& request, PObject& reply, std::string& error) {
    // A transport failure and an "error" member in the reply both count as failure; the reply's
    // error text becomes the reason.
    if (SendControl(m_running.control_port, request, reply, kActionTimeout, error) != 0)
        return -1;
    if (reply.hasMember("error")) {
        error = reply["error"].asString().c_str_utf8();
        return -1;
    }
    return 0;
}

PObject SyncRunner::ConnectionRequest() const {
    PObject r;
    r["action"] = "link_connection";
    // Connection id 1 is the one that each add_session in DriveDaemon names.
    r["connection_id"] = uint64_t{1};
    r["server_ip"] = m_target.address.c_str();
    r["server_port"] = static_cast<uint32_t>(m_target.port);
    r["session"] = m_target.token.c_str();
    r["connection_mode"] = uint32_t{1};
    r["computer_name"] = m_notify.client_name.c_str();
    r["use_ssl"] = m_cfg.use_ssl;
    if (!m_cfg.proxy_host.empty()) {
        r["use_proxy"] = true;
        r["proxy_ip"] = m_cfg.proxy_host.c_str();
        r["proxy_port"] = static_cast<uint32_t>(m_cfg.proxy_port);
        r["proxy_username"] = m_cfg.proxy_user.c_str();
        std::string pw, ignored;
        // A proxy password that cannot be read is left out of the request rather than failing the
        // start.
        if (!m_cfg.proxy_password_file.empty() &&
            ReadToken(m_cfg.proxy_password_file, pw, ignored, false) == 0) {
            r["proxy_password"] = pw.c_str();
        }
    }
    if (!m_cfg.relay_host.empty()) {
        r["use_tunnel"] = true;
        r["tunnel_ip"] = m_cfg.relay_host.c_str();
        r["tunnel_port"] = static_cast<uint32_t>(m_cfg.relay_port);
    }
    return r;
}

int SyncRunner::DriveDaemon(std::string& error) {
    PObject reply;
    PObject link;
    // The daemon is driven in a fixed order: link, link_connection, one add_session per folder,
    // the runtime file, then resume.
    link["action"] = "link";
    if (Control(link, reply, error) != 0) {
        error = "the daemon could not start (" + error + "); see " + m_paths.DaemonLog();
        return -1;
    }
    if (Control(ConnectionRequest(), reply, error) != 0)
        return -1;
    const std::string server = m_server
                                   ? m_server->Identity()
                                   : m_cfg.server_host + ":" + std::to_string(m_cfg.server_port);
    for (const FolderConfig& f : m_cfg.folders) {
        SessionPlan plan;
        // Any folder that cannot be prepared or is refused ends the whole start; sessions already
        // added stay with the daemon until Shutdown stops it.
        if (PrepareSession(m_paths.SessionsDir(), f, server, plan, error) != 0 ||
            WriteFolderServer(plan.config_path, f.path, m_cfg, m_target, f, error) != 0)
            return -1;
        PObject add;
        add["action"] = "add_session";
        add["connection_id"] = uint64_t{1};
        add["session_id"] = plan.session_id;
        add["view_id"] = f.view;
        add["config_path"] = plan.config_path.c_str();
        add["sync_folder"] = f.path.c_str();
        add["recursive"] = f.recursive;
        add["remote_path"] = f.remote_path.c_str();
        // The first scan compares the folder with what was last synced, so that a file
        // removed while the daemon was not running is removed on the server too, rather than
        // fetched back. A session without records is unaffected, and the daemon itself falls
        // back to fetching when a known folder is found empty (a lost mount).
        add["sync_mode"] = true;
        if (Control(add, reply, error) != 0) {
            error = "the daemon refused folder " + f.path + " (" + error +
                    "); check its filter files in " + plan.config_path + "/conf and see " +
                    m_paths.DaemonLog();
            return -1;
        }
        m_running.sessions.push_back({plan.session_id, f.path});
        m_notify.folder_of[plan.session_id] = f.path;
        m_status_ctx.folder_of[plan.session_id] = f.path;
    }
    // The runtime file is written only after every folder was accepted, so it lists all sessions,
    // and it is written before resume.
    if (WriteRuntimeFile(m_paths, m_running, error) != 0)
        return -1;
    PObject resume;
    resume["action"] = "resume";
    return Control(resume, reply, error);
}

void SyncRunner::PrintWhereCopiesLive() {
    for (const FolderConfig& f : m_cfg.folders) {
        // With the embedded server the copy is a local folder; otherwise the view, the remote path
        // (an empty one shown as "/") and the server are named.
        std::string where = m_server
                                ? m_server->ViewDir(f.view) + f.remote_path
                                : "view " + std::to_string(f.view) + " at " +
                                      (f.remote_path.empty() ? "/" : f.remote_path) + " on " +
                                      m_cfg.server_host + ":" + std::to_string(m_cfg.server_port);
        std::cout << "syncing " << f.path << "\n  server copy: " << where << "\n";
    }
    std::cout << "daemon log: " << m_paths.DaemonLog() << "\n"
              << "Ctrl-C stops; `corvanectl status` in another shell shows progress." << std::endl;
}

void SyncRunner::ShowProgress(const PObject& status, Clock::time_point now) {
    // Every worker's status is recorded so that a later file report for the same session and path
    // can say uploaded or downloaded.
    for (const PObject& w : status["worker_list"].asArray()) {
        m_notify.directions.Seen(w["session_id"].asUInt64(), w["path"].asString().c_str_utf8(),
                                 w["status"].asString().c_str_utf8());
    }
    std::vector<std::string> lines = WorkerLines(status, m_status_ctx, m_rates, now);
    if (m_tty) {
        // One live line, redrawn in place; notifications clear it before they print.
        std::string line = lines.empty() ? "" : lines.front();
        if (lines.size() > 1)
            line += "  (+" + std::to_string(lines.size() - 1) + " more)";
        // "\r" returns to the line start and "\033[K" erases to its end, so the new line replaces
        // the old one.
        std::cout << "\r\033[K" << line << std::flush;
        m_progress_shown = !line.empty();
        return;
    }
    // Output that is not a terminal is throttled: lines are printed only if 5 s have passed since
    // the last printed batch.
    if (lines.empty() || now - m_last_progress_line < std::chrono::seconds(5))
        return;
    m_last_progress_line = now;
    for (const std::string& l : lines)
        std::cout << "progress: " << l << "\n";
    std::cout << std::flush;
}

int SyncRunner::Loop() {
    auto next_poll = Clock::now();
    while (g_stop_signal.load() == 0) {
        PObject msg;
        // Each pass waits only briefly for one UI message, so the signal flag and the daemon are
        // checked regularly even when nothing arrives.
        if (m_ui.Next(msg, 200)) {
            std::string line = NotificationLine(msg, m_notify);
            if (!line.empty()) {
                if (m_progress_shown)
                    std::cout << "\r\033[K";
                std::cout << line << std::endl;
                m_progress_shown = false;
            }
        }
        if (!m_daemon.Running()) {
            std::cerr << "corvanectl: corvane-daemon ended by itself (exit "
                      << m_daemon.ExitStatus() << "); see " << m_paths.DaemonLog() << std::endl;
            return 1;
        }
        const auto now = Clock::now();
        if (now >= next_poll) {
            // Status is polled at most every 500 ms; a failed poll is skipped without a message
            // and tried again on a later pass.
            next_poll = now + std::chrono::milliseconds(500);
            PObject request, status;
            std::string error;
            request["action"] = "get_status";
            if (SendControl(m_running.control_port, request, status, 10, error) == 0)
                ShowProgress(status, now);
        }
    }
    return 0;
}

void SyncRunner::Shutdown() {
    if (m_progress_shown)
        std::cout << "\r\033[K";
    // The daemon first gets the stop action, then up to 60 s to exit, and is then terminated.
    if (m_daemon.Running()) {
        std::cout << "stopping the daemon..." << std::endl;
        PObject stop, reply;
        std::string error;
        stop["action"] = "stop";
        if (m_running.control_port > 0)
            (void)SendControl(m_running.control_port, stop, reply, kDaemonStopWaitMs / 1000, error);
        if (!m_daemon.Wait(kDaemonStopWaitMs))
            (void)m_daemon.Terminate(10000);  // ends either way (killed after the wait)
    }
    if (m_server) {
        std::cout << "stopping the local server..." << std::endl;
        m_server->Stop();
    }
    // Removes the runtime file only if this process wrote it, so a run that failed because another
    // one exists leaves that one's file alone.
    RemoveRuntimeFile(m_paths);
    m_ui.Stop();
}

int SyncRunner::Run() {
    InstallSignals();
    m_tty = isatty(STDOUT_FILENO) != 0;
    m_notify.client_name = HostName();
    std::string error;
    // The value 2 survives only when a start step failed; Loop returns 0 on a signal and 1 when
    // the daemon ended.
    int rc = 2;
    if (Prepare(error) == 0 && StartServer(error) == 0 && StartDaemon(error) == 0 &&
        DriveDaemon(error) == 0) {
        PrintWhereCopiesLive();
        rc = Loop();
    }
    if (rc == 2)
        std::cerr << "corvanectl: " << error << std::endl;
    Shutdown();
    if (rc == 0)
        std::cout << "stopped." << std::endl;
    return rc;
}

}  // namespace

int RunSync(SyncConfig cfg) {
    SyncRunner runner(std::move(cfg));
    return runner.Run();
}
