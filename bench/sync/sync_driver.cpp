// The control client's part for bench/sync.sh: plays the UI of one corvane-daemon over the
// daemon's own control messages (one request per connection on 127.0.0.1).
//   sync_driver ui PORT_FILE            listens on a free 127.0.0.1 port, writes it to
//                                       PORT_FILE, then writes the announced daemon port to
//                                       PORT_FILE.daemon and reads every notification (each
//                                       connection until the daemon closes it) until killed
//   sync_driver link CTL SERVER_PORT TOKEN          link, then link_connection
//   sync_driver add CTL SESSION VIEW FOLDER CONFIG  add_session, then resume
//   sync_driver idle CTL SECONDS        waits until no session has pending events and no worker
//                                       transfers; 0 when idle, 1 on time-out
//   sync_driver stop CTL                stop
//   sync_driver launch DIR SERVER_PORT TOKEN SESSION VIEW FOLDER SECONDS DAEMON
//       the daemon's start as one timed step: starts DAEMON with DIR/daemon.conf and the port
//       in DIR/ui.port (its output to DIR/stdout and DIR/stderr), waits for its announcement in
//       DIR/ui.port.daemon, links, adds and resumes the session, then waits until DIR/daemon.log
//       has a pass of the server event puller that found nothing new ("all session is
//       uptodate") and the daemon answers idle (as `idle`). Prints "PID CTL SECONDS", SECONDS
//       from just before the daemon's fork to the end: the first idle answer after that log
//       line which every answer of the next 50 ms confirms. With SECONDS 0 it returns once the
//       session is resumed (the figure is then that moment). SYNC_DRIVER_TRACE=1 prints the
//       time of every step on standard error.
// Exit status 0 on success; a refused action prints its "error" text.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>

#include "events/ui_ipc.h"
#include "wire/ipc.h"

namespace {

int Send(int ctl, const PObject& request, PObject* reply) {
    IPCSender sender;
    if (sender.connect(ctl) != 0 || sender.send(request) != 0)
        return -1;
    PObject got;
    if (sender.recv(got) != 0)
        return -1;
    if (reply)
        *reply = got;
    return 0;
}

PObject Request(const char* action) {
    PObject r;
    r["action"] = action;
    return r;
}

// Sends `request`; 0 when the reply carries no "error".
int Expect(int ctl, const PObject& request) {
    PObject reply;
    if (Send(ctl, request, &reply) != 0) {
        fprintf(stderr, "sync_driver: %s: no reply\n", request["action"].asString().c_str_utf8());
        return 1;
    }
    if (reply.hasMember("error")) {
        fprintf(stderr, "sync_driver: %s: %s\n", request["action"].asString().c_str_utf8(),
                reply["error"].asString().c_str_utf8());
        return 1;
    }
    return 0;
}

int Ui(const std::string& port_file) {
    IPCListener listener;
    int port = listener.prepare(0);  // any free port: fixed ones collide with other runs
    if (port < 0)
        return 1;
    std::ofstream(port_file) << port << "\n";
    for (;;) {
        if (!listener.isReady())
            continue;
        int sock = listener.accept();
        if (sock < 0)
            continue;
        // Reads on until the daemon closes, as a UI written from the notification protocol may:
        // the daemon's reports must not wait for this UI's acknowledgement of their close. The
        // end is watched on a second descriptor of the socket, so the channel logs no failed read.
        const int watch = ::dup(sock);
        UI_IPC ui;
        PObject msg;
        if (ui.Open(sock) == 0 && ui.Recv(msg) == 0 && msg.hasMember("daemon_port"))
            std::ofstream(port_file + ".daemon") << msg["daemon_port"].asUInt64() << "\n";
        if (watch >= 0) {
            timeval limit{5, 0};  // a daemon that never closes does not stop the UI for good
            (void)setsockopt(watch, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
            char rest[512];
            while (::read(watch, rest, sizeof(rest)) > 0) {
            }
            ::close(watch);
        }
        ui.Destroy();
    }
}

bool Idle(int ctl) {
    PObject reply;
    if (Send(ctl, Request("get_status"), &reply) != 0)
        return false;
    if (reply.hasMember("worker_list") && !reply["worker_list"].asArray().empty())
        return false;
    if (reply.hasMember("session_list")) {
        for (const PObject& s : reply["session_list"].asArray()) {
            if (s["unfinished_files"].asUInt64() != 0 || s["status"].asString() != "uptodate")
                return false;
        }
    }
    return true;
}

double Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int Link(int ctl, const char* server_port, const char* token) {
    PObject conn = Request("link_connection");
    conn["connection_id"] = static_cast<uint64_t>(1);
    conn["server_ip"] = "127.0.0.1";
    conn["server_port"] = static_cast<uint64_t>(strtoull(server_port, nullptr, 10));
    conn["session"] = token;
    conn["computer_name"] = "bench";
    return Expect(ctl, Request("link")) || Expect(ctl, conn);
}

int Add(int ctl, const char* session, const char* view, const char* folder, const char* config) {
    PObject add = Request("add_session");
    add["connection_id"] = static_cast<uint64_t>(1);
    add["session_id"] = static_cast<uint64_t>(strtoull(session, nullptr, 10));
    add["view_id"] = static_cast<uint64_t>(strtoull(view, nullptr, 10));
    add["sync_folder"] = folder;
    add["config_path"] = config;
    PObject resume = Request("resume");
    resume["session_id"] = static_cast<uint64_t>(strtoull(session, nullptr, 10));
    return Expect(ctl, add) || Expect(ctl, resume);
}

// Reads what a growing file gained since the last call and tells whether `needle` has appeared
// in it (across reads too). A file that shrank (rotated) is read again from its start.
class LogWatch {
  public:
    LogWatch(std::string path, std::string needle)
        : m_path(std::move(path)), m_needle(std::move(needle)) {}
    bool Seen() {
        if (m_seen)
            return true;
        int fd = open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        struct stat st {};
        if (fstat(fd, &st) == 0 && st.st_size < m_offset) {
            m_offset = 0;
            m_tail.clear();
        }
        char buf[65536];
        ssize_t n;
        while ((n = pread(fd, buf, sizeof buf, m_offset)) > 0) {
            m_offset += n;
            m_tail.append(buf, static_cast<size_t>(n));
            if (m_tail.find(m_needle) != std::string::npos) {
                m_seen = true;
                break;
            }
            // Only a needle cut by the end of this read can still be completed by the next.
            if (m_tail.size() >= m_needle.size())
                m_tail.erase(0, m_tail.size() - m_needle.size() + 1);
        }
        close(fd);
        return m_seen;
    }

  private:
    std::string m_path;
    std::string m_needle;
    off_t m_offset = 0;
    std::string m_tail;
    bool m_seen = false;
};

void SleepMs(int ms) {
    usleep(static_cast<useconds_t>(ms) * 1000);
}

// Waits until `ready` or the deadline; polls every `ms`. False on time-out.
template <typename Ready>
bool PollUntil(double deadline, int ms, Ready ready) {
    while (!ready()) {
        if (Now() > deadline)
            return false;
        SleepMs(ms);
    }
    return true;
}

int ReadPort(const std::string& path) {
    std::ifstream in(path);
    int port = 0;
    return in >> port ? port : 0;
}

int Drive(pid_t pid, double t0, double limit, bool trace, char** argv);

int Launch(char** argv) {
    const std::string dir = argv[2];
    const double limit = atof(argv[8]);
    const char* daemon = argv[9];
    const bool trace = getenv("SYNC_DRIVER_TRACE") != nullptr;
    const std::string conf = dir + "/daemon.conf";
    const std::string ui_port = std::to_string(ReadPort(dir + "/ui.port"));
    const double t0 = Now();
    const pid_t pid = fork();
    if (pid < 0)
        return 1;
    if (pid == 0) {
        int out = open((dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int err = open((dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(127);
        execl(daemon, daemon, conf.c_str(), ui_port.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    const int rc = Drive(pid, t0, limit, trace, argv);
    if (rc != 0)
        kill(pid, SIGTERM);  // a daemon nobody can drive or stop is not left behind
    return rc;
}

int Drive(pid_t pid, double t0, double limit, bool trace, char** argv) {
    const std::string dir = argv[2];
    const std::string announced = dir + "/ui.port.daemon";
    auto step = [&](const char* what) {
        if (trace)
            fprintf(stderr, "sync_driver: %7.1f ms %s\n", (Now() - t0) * 1000, what);
    };
    // The announcement comes within a few milliseconds of the start: polled every millisecond.
    const double deadline = t0 + (limit > 20 ? limit : 20);
    int ctl = 0;
    if (!PollUntil(deadline, 1, [&] { return (ctl = ReadPort(announced)) != 0; })) {
        fprintf(stderr, "sync_driver: the daemon did not announce its port\n");
        return 1;
    }
    step("announced");
    if (Link(ctl, argv[3], argv[4]) != 0)
        return 1;
    step("linked");
    if (Add(ctl, argv[5], argv[6], argv[7], (dir + "/conf").c_str()) != 0)
        return 1;
    step("added and resumed");
    double end = Now();
    if (limit > 0) {
        LogWatch pulled(dir + "/daemon.log", "all session is uptodate");
        if (!PollUntil(deadline, 1, [&] { return pulled.Seen(); })) {
            fprintf(stderr, "sync_driver: no pass of the puller found nothing new\n");
            return 1;
        }
        step("pulled");
        // The first idle answer after the pull counts once every answer of the next 50 ms is
        // idle too (a worker between two events looks idle for a moment); polled every 5 ms.
        double first = 0;
        for (;;) {
            const bool idle = Idle(ctl);
            const double at = Now();
            if (!idle)
                first = 0;
            else if (first == 0)
                first = at;
            else if (at - first >= 0.05)
                break;
            if (at > deadline) {
                fprintf(stderr, "sync_driver: not idle after %s s\n", argv[8]);
                return 1;
            }
            SleepMs(5);
        }
        end = first;
        step("idle confirmed");
    }
    printf("%d %d %.3f\n", static_cast<int>(pid), ctl, end - t0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string cmd = argc > 1 ? argv[1] : "";
    int ctl = argc > 2 ? atoi(argv[2]) : 0;
    if (cmd == "ui" && argc == 3)
        return Ui(argv[2]);
    if (cmd == "link" && argc == 5)
        return Link(ctl, argv[3], argv[4]);
    if (cmd == "add" && argc == 7)
        return Add(ctl, argv[3], argv[4], argv[5], argv[6]);
    if (cmd == "launch" && argc == 10)
        return Launch(argv);
    if (cmd == "idle" && argc == 4) {
        // Two idle answers in a row: a worker between two events looks idle for a moment.
        const long limit_ms = atol(argv[3]) * 1000;
        int streak = 0;
        for (long waited = 0; waited <= limit_ms; waited += 50) {
            streak = Idle(ctl) ? streak + 1 : 0;
            if (streak == 2)
                return 0;
            usleep(50 * 1000);
        }
        fprintf(stderr, "sync_driver: not idle after %s s\n", argv[3]);
        return 1;
    }
    if (cmd == "stop" && argc == 3)
        return Expect(ctl, Request("stop"));
    fprintf(stderr,
            "usage: sync_driver ui PORT_FILE | link CTL SERVER_PORT TOKEN |\n"
            "       add CTL SESSION VIEW FOLDER CONFIG | idle CTL SECONDS | stop CTL |\n"
            "       launch DIR SERVER_PORT TOKEN SESSION VIEW FOLDER SECONDS DAEMON\n");
    return 2;
}
