// The control client's part for bench/sync.sh: plays the UI of one corvane-daemon over the
// daemon's own control messages (one request per connection on 127.0.0.1).
//   sync_driver ui PORT_FILE            listens on a free 127.0.0.1 port, writes it to
//                                       PORT_FILE, then writes the announced daemon port to
//                                       PORT_FILE.daemon and reads every notification until
//                                       killed
//   sync_driver link CTL SERVER_PORT TOKEN          link, then link_connection
//   sync_driver add CTL SESSION VIEW FOLDER CONFIG  add_session, then resume
//   sync_driver idle CTL SECONDS        waits until no session has pending events and no worker
//                                       transfers; 0 when idle, 1 on time-out
//   sync_driver stop CTL                stop
// Exit status 0 on success; a refused action prints its "error" text.
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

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
        UI_IPC ui;
        PObject msg;
        if (ui.Open(sock) == 0 && ui.Recv(msg) == 0 && msg.hasMember("daemon_port"))
            std::ofstream(port_file + ".daemon") << msg["daemon_port"].asUInt64() << "\n";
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

}  // namespace

int main(int argc, char** argv) {
    std::string cmd = argc > 1 ? argv[1] : "";
    int ctl = argc > 2 ? atoi(argv[2]) : 0;
    if (cmd == "ui" && argc == 3)
        return Ui(argv[2]);
    if (cmd == "link" && argc == 5) {
        PObject conn = Request("link_connection");
        conn["connection_id"] = static_cast<uint64_t>(1);
        conn["server_ip"] = "127.0.0.1";
        conn["server_port"] = static_cast<uint64_t>(strtoull(argv[3], nullptr, 10));
        conn["session"] = argv[4];
        conn["computer_name"] = "bench";
        return Expect(ctl, Request("link")) || Expect(ctl, conn);
    }
    if (cmd == "add" && argc == 7) {
        PObject add = Request("add_session");
        add["connection_id"] = static_cast<uint64_t>(1);
        add["session_id"] = static_cast<uint64_t>(strtoull(argv[3], nullptr, 10));
        add["view_id"] = static_cast<uint64_t>(strtoull(argv[4], nullptr, 10));
        add["sync_folder"] = argv[5];
        add["config_path"] = argv[6];
        PObject resume = Request("resume");
        resume["session_id"] = static_cast<uint64_t>(strtoull(argv[3], nullptr, 10));
        return Expect(ctl, add) || Expect(ctl, resume);
    }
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
            "       add CTL SESSION VIEW FOLDER CONFIG | idle CTL SECONDS | stop CTL\n");
    return 2;
}
