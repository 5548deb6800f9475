/*
 * Runs the daemon binary as a child process for tests. The constructor writes a configuration into
 * the object's own folder and opens a loopback UI listener; a thread accepts each connection there
 * and collects one object from it. Start forks the binary with that configuration and the UI port,
 * then waits until a collected object names the control port. Send uses a fresh control connection
 * for each request, and Stop, Terminate and Kill end and reap the child, with the destructor
 * killing a child left running. Link, AddSession and LinkAndAdd chain requests and return at the
 * first one that fails or is answered with an error.
 */
#include "daemon_harness.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/wait.h"
#include "wire/channel.h"
#include "wire/pstream.h"

// Only a version header; written as the daemon's system filter.
const char* const kOpenBlackList = "[Version]\nmajor = 1\nminor = 0\n";
const char* const kOpenWhiteList = "[Version]\nmajor = 1\nminor = 0\n[File]\nwhite_ext = \"*\"\n";

namespace {

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The search resumes after the inserted text, so a `to` that contains `from` cannot loop. For
// example, "@DIR@/x" with to "/tmp/t" gives "/tmp/t/x".
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A listening socket on an ephemeral 127.0.0.1 port; its port in `port`.
int ListenLoopback(int& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

}  // namespace

DaemonProcess::DaemonProcess(const std::string& extra_config) {
    const std::string& d = m_dir.path();
    // Made before the configuration is written, because the chosen port goes into its ui_port
    // line.
    m_ui_fd = ListenLoopback(m_ui_port);
    EXPECT_GE(m_ui_fd, 0) << "UI listener";
    WriteText(d + "/system.filter", kOpenBlackList);
    WriteText(d + "/daemon.debug",
              "client_debug = 7\nipc = 6\nworker_debug = 6\nsyncer_debug = 6\n"
              "detector_debug = 6\nconnection_debug = 6\n");
    m_config = d + "/daemon.conf";
    // extra_config is appended last, after its "@DIR@" marks are replaced by this object's folder.
    WriteText(m_config, "db_path = " + d + "/db.sqlite\n" + "fstat_db_path = " + d +
                            "/fstat.sqlite\n" + "filter_db_path = " + d + "/filter.sqlite\n" +
                            "system_filter_path = " + d + "/system.filter\n" +
                            "pid_file_path = " + d + "/daemon.pid\n" + "log_file_path = " + d +
                            "/daemon.log\n" + "log_level_file_path = " + d + "/daemon.debug\n" +
                            "socket_path = " + d + "/socket\n" + "ui_sock_path = " + d +
                            "/ui-socket\n" + "ui_port = " + std::to_string(m_ui_port) + "\n" +
                            "worker_count = 3\n" + Replace(extra_config, "@DIR@", d) + "\n");
    // Started only after m_ui_fd is set; it runs until the destructor sets m_stop.
    m_ui_thread = std::thread([this] { ListenUi(); });
}

// Kills a running child first, then stops and joins the listener thread, which notices m_stop
// within one 100 ms poll. The socket is closed only after the join, so the thread never polls a
// closed descriptor.
DaemonProcess::~DaemonProcess() {
    if (m_pid > 0)
        Kill();
    m_stop = true;
    if (m_ui_thread.joinable())
        m_ui_thread.join();
    if (m_ui_fd >= 0)
        close(m_ui_fd);
}

// One object per connection; the announcement's connection stays open on the daemon's side,
// so every accepted connection is read once and closed by us.
void DaemonProcess::ListenUi() {
    while (!m_stop) {
        pollfd p{m_ui_fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        int sock = accept4(m_ui_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (sock < 0)
            continue;
        Channel ch;
        if (ch.Open(sock, true) != 0) {
            close(sock);
            continue;
        }
        ch.SetTimeout(10);
        PStream stream;
        PObject obj;
        // An object that fails to arrive within the channel timeout is dropped.
        if (stream.Recv(ch, obj) == PStream::ERR_OK) {
            // Locked because the test thread reads m_received through Notifications while this
            // thread appends to it.
            std::lock_guard<std::mutex> guard(m_lock);
            m_received.push_back(obj);
        }
        ch.Close();
    }
}

std::vector<PObject> DaemonProcess::Notifications() {
    std::lock_guard<std::mutex> guard(m_lock);
    // Returns a copy, so callers can iterate over it without holding the lock.
    return m_received;
}

bool DaemonProcess::Start() {
    // Only objects collected after this point count, so a second Start after a stop does not pick
    // up the old daemon_port.
    size_t seen = Notifications().size();
    std::string out = dir() + "/stdout.txt";
    std::string err = dir() + "/stderr.txt";
    std::string port = std::to_string(m_ui_port);
    m_pid = fork();
    if (m_pid == 0) {
        // Opened in append mode, so repeated starts add to the same files.
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (o >= 0)
            dup2(o, 1);
        if (e >= 0)
            dup2(e, 2);
        execl(CORVANE_DAEMON_BIN, CORVANE_DAEMON_BIN, m_config.c_str(), port.c_str(),
              static_cast<char*>(nullptr));
        // Reached only when the exec fails; Start then sees the exit and returns false.
        _exit(127);
    }
    m_control_port = 0;
    bool ended = false;
    WaitUntil(
        [&] {
            std::vector<PObject> got = Notifications();
            for (size_t i = seen; i < got.size(); ++i) {
                if (got[i].hasMember("daemon_port"))
                    m_control_port = got[i]["daemon_port"].asInt32();
            }
            // Sticky once set: after the child is reaped, waitpid no longer returns its pid.
            ended = ended || waitpid(m_pid, nullptr, WNOHANG) == m_pid;
            return m_control_port > 0 || ended;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(20));
    // The child was already reaped, so Kill must not signal that pid again.
    if (ended)
        m_pid = -1;
    // A timeout, or an exit without a port, gives false; Kill is a no-op when m_pid was cleared
    // above.
    if (m_control_port <= 0) {
        Kill();
        return false;
    }
    return true;
}

// Returns -2 when the connection fails, -1 when sending or receiving fails, and 0 otherwise. A
// null `reply` only sends.
int DaemonProcess::Send(const PObject& request, PObject* reply) {
    Channel ch;
    ch.SetTimeout(120);  // a pause drains workers before it answers
    if (ch.Open("127.0.0.1", m_control_port) != 0)
        return -2;
    PStream stream;
    int rc = stream.Send(ch, request);
    if (rc == PStream::ERR_OK && reply != nullptr)
        rc = stream.Recv(ch, *reply);
    ch.Close();
    return rc == PStream::ERR_OK ? 0 : -1;
}

int DaemonProcess::WaitExit(int seconds) {
    int status = 0;
    pid_t got = 0;
    // `got` stays 0 while the child runs; the wait ends when the child is reaped or waitpid
    // returns -1.
    WaitUntil([&] { return (got = waitpid(m_pid, &status, WNOHANG)) != 0; },
              std::chrono::seconds(seconds), std::chrono::milliseconds(20));
    // On a timeout or a waitpid failure, the child is killed and -1 is returned.
    if (got != m_pid) {
        Kill();
        return -1;
    }
    m_pid = -1;
    // The exit code as an unsigned byte: exit(-1) reads back as 255. A death by signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int DaemonProcess::Stop() {
    // -1 when there is no child to stop.
    if (m_pid <= 0)
        return -1;
    // No reply comes for a stop; the daemon exits once the stop steps ran.
    (void)Send(Request("stop"), nullptr);
    return WaitExit(20);
}

int DaemonProcess::Terminate() {
    if (m_pid <= 0)
        return -1;
    // Ends like Stop: the exit status is read back by WaitExit.
    kill(m_pid, SIGTERM);
    return WaitExit(20);
}

void DaemonProcess::Kill() {
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGKILL);
    // A blocking wait reaps the child, so no zombie remains and m_pid can be cleared.
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

std::string DaemonProcess::LogText() const {
    // The same path that the constructor wrote as log_file_path.
    return ReadAll(dir() + "/daemon.log");
}

std::string DaemonProcess::StdoutText() const {
    return ReadAll(dir() + "/stdout.txt");
}

std::string DaemonProcess::StderrText() const {
    return ReadAll(dir() + "/stderr.txt");
}

PObject DaemonProcess::Request(const char* action) {
    PObject r;
    r["action"] = action;
    return r;
}

void DaemonProcess::MakeConfigFolder(const std::string& folder, const std::string& black,
                                     const std::string& white) {
    // The filters go under folder/conf, not into the folder itself. create_directories accepts an
    // existing folder, so a filter can be rewritten in place between requests.
    std::filesystem::create_directories(folder + "/conf");
    WriteText(folder + "/conf/blacklist.filter", black);
    WriteText(folder + "/conf/whitelist.filter", white);
}

namespace {

// Does nothing when `extra` is not a map; its keys overwrite same-named ones, so a caller can
// replace defaults such as computer_name.
void MergeKeys(PObject& into, const PObject& extra) {
    if (!extra.isMap())
        return;
    for (const auto& [key, value] : extra.asMap())
        into[key] = value;
}

// Sends `request`; 0 when it was answered without an "error", else -1 with the text.
int Expect(DaemonProcess& d, const PObject& request, std::string* error) {
    PObject got;
    int rc = d.Send(request, &got);
    const PObject& reply = got;  // const reads create no member
    // "no reply" stands for a failed send or receive.
    std::string text = rc != 0 ? "no reply" : reply["error"].asString().c_str_utf8();
    if (rc == 0 && !reply.hasMember("error"))
        return 0;
    if (error != nullptr)
        *error = request["action"].asString().c_str_utf8() + std::string(": ") + text;
    return -1;
}

}  // namespace

// Sends "link" and then a link_connection for connection 1 on loopback, returning -1 at the first
// failure.
int DaemonProcess::Link(int server_port, const std::string& token,
                        const PObject& extra_connection_keys, std::string* error) {
    if (Expect(*this, Request("link"), error) != 0)
        return -1;
    PObject conn = Request("link_connection");
    conn["connection_id"] = static_cast<uint64_t>(1);
    conn["server_ip"] = "127.0.0.1";
    conn["server_port"] = static_cast<uint64_t>(server_port);
    conn["session"] = token.c_str();
    conn["computer_name"] = "harness";
    MergeKeys(conn, extra_connection_keys);
    return Expect(*this, conn, error);
}

// Creates the sync folder. With an empty config_folder it makes one named after the session id in
// the daemon's folder, e.g. conf-3 for session 3. It then adds the session and resumes it,
// returning -1 if either step fails.
int DaemonProcess::AddSession(uint64_t sess_id, uint64_t view_id, const std::string& sync_folder,
                              std::string config_folder, std::string* error,
                              const PObject& extra_session_keys) {
    std::filesystem::create_directories(sync_folder);
    if (config_folder.empty()) {
        config_folder = dir() + "/conf-" + std::to_string(sess_id);
        MakeConfigFolder(config_folder);
    }
    PObject add = Request("add_session");
    add["connection_id"] = static_cast<uint64_t>(1);
    add["session_id"] = sess_id;
    add["view_id"] = view_id;
    add["config_path"] = config_folder.c_str();
    add["sync_folder"] = sync_folder.c_str();
    MergeKeys(add, extra_session_keys);
    if (Expect(*this, add, error) != 0)
        return -1;
    PObject resume = Request("resume");
    resume["session_id"] = sess_id;
    return Expect(*this, resume, error);
}

int DaemonProcess::LinkAndAdd(int server_port, const std::string& token, uint64_t sess_id,
                              uint64_t view_id, const std::string& sync_folder, std::string* error,
                              const PObject& extra_connection_keys) {
    if (Link(server_port, token, extra_connection_keys, error) != 0)
        return -1;
    // The empty string makes AddSession create the config folder; extra_connection_keys apply to
    // the link only.
    return AddSession(sess_id, view_id, sync_folder, "", error);
}
