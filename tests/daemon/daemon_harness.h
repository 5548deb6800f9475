// Test harness for corvane-daemon: runs the real program with a configuration whose every path
// lies in a temporary directory, plays the UI (a listener on an ephemeral 127.0.0.1 port that
// records the port announcement and every notification) and sends control requests.
//
// A DaemonProcess may be started again after Stop/Terminate/Kill: the same configuration and
// databases are used, so restart tests see what the earlier run left.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/pobject.h"
#include "support/temp_dir.h"

// Default filter files of a session config folder: a black list that blocks nothing and a
// white list that allows every name.
extern const char* const kOpenBlackList;
extern const char* const kOpenWhiteList;

class DaemonProcess {
  public:
    // `extra_config`: more key = value lines for the configuration file (later lines win);
    // "@DIR@" in it stands for dir().
    explicit DaemonProcess(const std::string& extra_config = "");
    // Kills a daemon that still runs.
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    // Launches the program (config file, UI port) and waits at most 20 s for its
    // {"daemon_port"} announcement. False when it did not come (the program is killed).
    bool Start();
    // One control connection: sends `request` and, when `reply` is given, reads the reply.
    // 0, or a negative code when the connection, the send or the receive failed.
    int Send(const PObject& request, PObject* reply);
    // Sends "stop" and waits (at most 20 s) for the exit. The exit status (0..255, a daemon
    // exit of -1 reads 255), or -1 after a forced kill.
    int Stop();
    // SIGTERM and the same bounded wait; the exit status or -1.
    int Terminate();
    // SIGKILL and reap.
    void Kill();

    // Everything the UI listener received so far (the announcements included).
    std::vector<PObject> Notifications();
    // The current log file's text.
    std::string LogText() const;
    // What the program wrote on standard output / standard error (all runs).
    std::string StdoutText() const;
    std::string StderrText() const;

    pid_t pid() const { return m_pid; }
    const std::string& dir() const { return m_dir.path(); }
    const std::string& config_path() const { return m_config; }
    int ui_port() const { return m_ui_port; }
    int control_port() const { return m_control_port; }

    // The "action" request with `key` = value pairs already set by the caller.
    static PObject Request(const char* action);
    // link, link_connection (server 127.0.0.1:`server_port`, `token` as "session", plus every
    // key of `extra_connection_keys`). 0, or -1 with the first error text in `error`.
    int Link(int server_port, const std::string& token, const PObject& extra_connection_keys,
             std::string* error = nullptr);
    // add_session for `sync_folder` (created when missing) with a config folder (created with
    // the default filter files when `config_folder` is empty: dir()/conf-<id>), then resume.
    // `extra_session_keys` go into the add_session request (e.g. "sync_mode"). 0, or -1 with
    // the error text in `error`.
    int AddSession(uint64_t sess_id, uint64_t view_id, const std::string& sync_folder,
                   std::string config_folder = "", std::string* error = nullptr,
                   const PObject& extra_session_keys = PObject());
    // Link, then AddSession (both above).
    int LinkAndAdd(int server_port, const std::string& token, uint64_t sess_id, uint64_t view_id,
                   const std::string& sync_folder, std::string* error = nullptr,
                   const PObject& extra_connection_keys = PObject());
    // Makes `folder` a session config folder with the given filter files.
    static void MakeConfigFolder(const std::string& folder,
                                 const std::string& black = kOpenBlackList,
                                 const std::string& white = kOpenWhiteList);

  private:
    void ListenUi();
    int WaitExit(int seconds);

    TempDir m_dir;
    std::string m_config;
    int m_ui_fd = -1;
    int m_ui_port = 0;
    int m_control_port = 0;
    pid_t m_pid = -1;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::vector<PObject> m_received;
    std::thread m_ui_thread;
};
