/*
 * Implements corvanectl's subcommands, each as a Cmd function taking the words after the command
 * name. Every command first scans for --help, then checks its arguments and reports mistakes
 * through Usage with exit code 2; failures at run time give 1. sync and run turn their arguments
 * or file into a SyncConfig and hand it to RunSync. The other commands reach an already running
 * instance through FindDaemon, which resolves the paths and loads the running daemon's record,
 * then send control requests to its control port with SendControl.
 */
#include "ctl/commands.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <thread>

#include "base/pobject.h"
#include "ctl/control_client.h"
#include "ctl/json.h"
#include "ctl/paths.h"
#include "ctl/runner.h"
#include "ctl/runtime_file.h"
#include "ctl/status_view.h"
#include "ctl/sync_config.h"

namespace {

// Usage and PrintHelp look texts up with at(), which throws for a missing key, so each command
// name passed to them must have an entry here.
const std::map<std::string, std::string> kHelp = {
    {"sync",
     "usage: corvanectl sync FOLDER... [--server HOST:PORT --token-file FILE] [--view N]\n"
     "                       [--tls] [--tls-ca-file FILE] [--ui-port N] [--server-port N]\n"
     "Keeps the FOLDERs in step with a server until Ctrl-C.\n"
     "Without --server a local corvane-server is started under your data folder\n"
     "(~/.local/share/corvane/server) and stopped on exit; --server-port N fixes its port.\n"
     "  --server HOST:PORT   a running corvane-server instead (needs --token-file)\n"
     "  --token-file FILE    file whose first line is the server's login token\n"
     "  --view N             the server view to sync with (default 1)\n"
     "  --tls                encrypt the connection; --tls-ca-file FILE: the CA to trust\n"
     "  --ui-port N          the local port for the daemon's reports (default: a free one)\n"
     "One folder syncs with the view's root; several folders each with /<folder name>.\n"},
    {"run",
     "usage: corvanectl run --config FILE\n"
     "As sync, with the server, token, TLS, proxy, relay and the folders (with their filters\n"
     "and size limits) read from FILE. The format is in docs/corvanectl.md.\n"},
    {"status",
     "usage: corvanectl status [--watch] [--json]\n"
     "Shows each synced folder's state and pending changes, the server connection, and each\n"
     "file in transfer with a progress bar, bytes and rate.\n"
     "  --watch   refresh every second until Ctrl-C\n"
     "  --json    the daemon's status reply as JSON, for scripts\n"},
    {"pause", "usage: corvanectl pause [FOLDER]\nPauses syncing of FOLDER (default: all).\n"},
    {"resume", "usage: corvanectl resume [FOLDER]\nResumes syncing of FOLDER (default: all).\n"},
    {"stop",
     "usage: corvanectl stop\nStops the running corvanectl: its daemon, then its local "
     "server.\n"},
    {"send",
     "usage: corvanectl send JSON\n"
     "Sends one control request to the running daemon and prints the reply as JSON, e.g.\n"
     "  corvanectl send '{\"action\": \"get_status\"}'\n"},
    {"install-service",
     "usage: corvanectl install-service [--config FILE]\n"
     "Writes the systemd user unit corvanectl.service (~/.config/systemd/user) that runs\n"
     "`corvanectl run --config FILE` (default ~/.config/corvane/corvanectl.conf), and prints\n"
     "the systemctl commands that enable it.\n"},
};

// Any argument counts, so "sync a --help" prints help, and a folder literally named -h cannot be
// synced.
bool WantsHelp(const Args& args) {
    for (const std::string& a : args) {
        if (a == "--help" || a == "-h")
            return true;
    }
    return false;
}

int Usage(const std::string& command, const std::string& problem) {
    std::cerr << "corvanectl " << command << ": " << problem << "\n" << kHelp.at(command);
    return 2;
}

int PrintHelp(const std::string& command) {
    std::cout << kHelp.at(command);
    return 0;
}

// The value after option args[i]; false when missing.
bool OptionValue(const Args& args, size_t& i, std::string& value) {
    // Advances i past the value, so the caller's loop continues after it.
    if (i + 1 >= args.size())
        return false;
    value = args[++i];
    return true;
}

bool ParsePort(const std::string& text, int& port) {
    char* end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    // The explicit empty check matters: strtol on "" leaves end at the terminator, so "" would
    // pass as port 0; "80x" fails on *end.
    if (text.empty() || *end != '\0' || v < 0 || v > 65535)
        return false;
    port = static_cast<int>(v);
    return true;
}

// Parses one option of `sync`; false with `problem` set when it is wrong.
bool SyncOption(const Args& args, size_t& i, SyncConfig& cfg, uint64_t& view,
                std::string& problem) {
    const std::string& a = args[i];
    std::string v;
    // --tls is the only option without a value and must be handled before OptionValue consumes the
    // next argument.
    if (a == "--tls") {
        cfg.use_ssl = true;
        return true;
    }
    if (!OptionValue(args, i, v)) {
        problem = a + " needs a value";
        return false;
    }
    if (a == "--server")
        return ParseHostPort(v, cfg.server_host, cfg.server_port, problem) == 0;
    if (a == "--token-file") {
        cfg.token_file = v;
        return true;
    }
    if (a == "--tls-ca-file") {
        cfg.tls_ca_file = v;
        return true;
    }
    if (a == "--view") {
        char* end = nullptr;
        view = strtoull(v.c_str(), &end, 10);
        // A non-number also fails here, as strtoull then returns 0, e.g. "--view abc".
        if (view == 0 || *end != '\0') {
            problem = "--view needs a view id (1 or more)";
            return false;
        }
        return true;
    }
    if (a == "--ui-port" || a == "--server-port") {
        if (!ParsePort(v, a == "--ui-port" ? cfg.ui_port : cfg.embedded_port)) {
            problem = a + " needs a port number (0 to 65535)";
            return false;
        }
        return true;
    }
    // Reached after the next argument was already consumed as a value.
    problem = "unknown option " + a;
    return false;
}

// The running daemon, or a message on standard error and false.
bool FindDaemon(CtlPaths& paths, RunningDaemon& d) {
    std::string error;
    // The log is opened only once a running daemon is found, so a failed lookup leaves no log
    // behind.
    if (ResolvePaths(paths, error) != 0 || FindRunningDaemon(paths, d, error) != 0) {
        std::cerr << "corvanectl: " << error << std::endl;
        return false;
    }
    OpenCtlLog(paths);
    return true;
}

// Set only from the signal handler; an atomic store is what a handler may do here.
std::atomic<int> g_watch_stop{0};

void OnWatchStop(int) {
    g_watch_stop.store(1);
}

}  // namespace

std::string MainHelp() {
    return "usage: corvanectl COMMAND [ARGS]   (corvanectl COMMAND --help for details)\n"
           "  sync FOLDER...        sync folders (a local server unless --server is given)\n"
           "  run --config FILE     the same from a configuration file\n"
           "  status [--watch] [--json]  state, pending changes and transfers\n"
           "  pause [FOLDER]        pause syncing (all folders by default)\n"
           "  resume [FOLDER]       resume syncing\n"
           "  stop                  stop the running daemon and its local server\n"
           "  send JSON             one raw control request, reply printed as JSON\n"
           "  install-service       install the systemd user unit for `run`\n"
           "  trash [FOLDER]        what the server removed or replaced here (kept 30 min)\n"
           "  restore PATH          put an item back from the recycle bin\n"
           "  versions FILE         the versions of FILE the server keeps\n"
           "  restore FILE --version N   make version N the newest again (every machine)\n"
           "  trash --server [FOLDER]    what the server's trash holds of the folders\n"
           "  restore --server PATH      put an item back from the server's trash\n"
           "Files live under ~/.config/corvane, ~/.local/share/corvane, ~/.local/state/corvane\n"
           "(XDG_*_HOME respected); see docs/corvanectl.md.\n";
}

int CmdSync(const Args& args) {
    if (WantsHelp(args))
        return PrintHelp("sync");
    SyncConfig cfg;
    uint64_t view = 1;
    std::vector<std::string> folders;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string problem;
        // Any word starting with "--" is an option, so a folder whose name starts with "--" cannot
        // be named.
        if (args[i].rfind("--", 0) == 0) {
            if (!SyncOption(args, i, cfg, view, problem))
                return Usage("sync", problem);
            continue;
        }
        folders.push_back(args[i]);
    }
    if (folders.empty())
        return Usage("sync", "name at least one FOLDER to sync");
    // The check needs the whole command line, as --token-file and --server may come in either
    // order.
    if (!cfg.token_file.empty() && cfg.Embedded())
        return Usage("sync", "--token-file goes with --server (the local server makes its own)");
    // The view is applied after all arguments are read, so the last --view applies to every folder
    // wherever it stood.
    for (const std::string& f : folders) {
        FolderConfig fc;
        fc.path = f;
        fc.view = view;
        cfg.folders.push_back(fc);
    }
    return RunSync(cfg);
}

int CmdRun(const Args& args) {
    if (WantsHelp(args))
        return PrintHelp("run");
    // Exactly "--config FILE", in that order; anything else is a usage error.
    if (args.size() != 2 || args[0] != "--config")
        return Usage("run", "give the configuration file with --config FILE");
    SyncConfig cfg;
    std::string error;
    if (ReadSyncConfig(args[1], cfg, error) != 0) {
        std::cerr << "corvanectl: " << error << std::endl;
        return 2;
    }
    return RunSync(cfg);
}

int CmdStatus(const Args& args) {
    if (WantsHelp(args))
        return PrintHelp("status");
    bool watch = false;
    bool json = false;
    for (const std::string& a : args) {
        if (a == "--watch")
            watch = true;
        else if (a == "--json")
            json = true;
        else
            return Usage("status", "unknown argument " + a);
    }
    CtlPaths paths;
    RunningDaemon d;
    if (!FindDaemon(paths, d))
        return 1;
    StatusContext ctx;
    // Maps each session id to its folder so the status output can name folders; the paused set
    // comes from the runtime record, not from the daemon's reply.
    for (const SessionFolder& s : d.sessions)
        ctx.folder_of[s.session_id] = s.folder;
    ctx.paused = d.paused;
    RateSampler rates;
    // Handlers are installed for one-shot use too; the loop then ends after one pass anyway.
    signal(SIGINT, OnWatchStop);
    signal(SIGTERM, OnWatchStop);
    const bool tty = isatty(STDOUT_FILENO) != 0;
    PObject request;
    request["action"] = "get_status";
    auto poll = [&](PObject& reply) {
        std::string error;
        if (SendControl(d.control_port, request, reply, 30, error) == 0)
            return true;
        std::cerr << "corvanectl: " << error << std::endl;
        return false;
    };
    // --watch runs until Ctrl-C; without it, once.
    while (g_watch_stop.load() == 0) {
        PObject reply;
        if (!poll(reply))
            return 1;
        auto now = RateSampler::Clock::now();
        // Only with transfers running: the first sample only primes the rate sampler and its
        // output is discarded; the second, 500 ms later, gives the rates that are printed.
        if (!watch && !reply["worker_list"].asArray().empty()) {
            // A rate needs two samples: take a second one a moment later.
            (void)StatusJson(reply, ctx, rates, now);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            reply.clear();
            if (!poll(reply))
                return 1;
            now = RateSampler::Clock::now();
        }
        // Cursor home and clear-screen escapes go only to a terminal, so watched output piped to a
        // file stays plain.
        if (watch && tty)
            std::cout << "\033[H\033[J";
        if (json) {
            std::cout << PObjectToJson(StatusJson(reply, ctx, rates, now), watch ? 0 : 2) << "\n";
        } else {
            for (const std::string& line : StatusLines(reply, ctx, rates, now))
                std::cout << line << "\n";
        }
        std::cout << std::flush;
        if (!watch)
            break;
        // The one-second pause is sliced into 100 ms steps so a Ctrl-C ends it within a tenth of a
        // second.
        for (int i = 0; i < 10 && g_watch_stop.load() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}

int CmdPauseResume(const std::string& action, const Args& args) {
    if (WantsHelp(args))
        return PrintHelp(action);
    if (args.size() > 1)
        return Usage(action, "name at most one FOLDER");
    CtlPaths paths;
    RunningDaemon d;
    if (!FindDaemon(paths, d))
        return 1;
    PObject request, reply;
    request["action"] = action.c_str();
    uint64_t id = 0;
    if (!args.empty()) {
        // A session id of 0 means "not found" here, and later means "all folders" for the request
        // and the record update.
        id = d.SessionOf(args[0]);
        if (id == 0) {
            std::cerr << "corvanectl: " << args[0]
                      << " is not a folder the running daemon syncs; `corvanectl status` lists "
                         "them"
                      << std::endl;
            return 1;
        }
        request["session_id"] = id;
    }
    std::string error;
    if (SendControl(d.control_port, request, reply, 300, error) != 0) {
        std::cerr << "corvanectl: " << error << std::endl;
        return 1;
    }
    // Mirrors the change into the runtime record after the daemon accepted it, so later status
    // calls see the new paused set.
    for (const SessionFolder& s : d.sessions) {
        if (id == 0 || s.session_id == id) {
            if (action == "pause")
                d.paused.insert(s.session_id);
            else
                d.paused.erase(s.session_id);
        }
    }
    // A failed write is only reported: the daemon has already paused or resumed, so the command
    // still succeeds.
    if (WriteRuntimeFile(paths, d, error) != 0)
        std::cerr << "corvanectl: " << error << std::endl;
    std::cout << (action == "pause" ? "paused " : "resumed ")
              << (id == 0 ? std::string("all folders") : d.FolderOf(id)) << std::endl;
    return 0;
}

int CmdStop(const Args& args) {
    if (WantsHelp(args))
        return PrintHelp("stop");
    if (!args.empty())
        return Usage("stop", "takes no arguments");
    CtlPaths paths;
    RunningDaemon d;
    if (!FindDaemon(paths, d))
        return 1;
    // The running corvanectl stops its daemon and server in order on SIGTERM.
    if (kill(d.ctl_pid, SIGTERM) != 0) {
        std::cerr << "corvanectl: cannot signal corvanectl (pid " << d.ctl_pid << ")" << std::endl;
        return 1;
    }
    // 1200 checks 100 ms apart bound the wait at 120 s.
    for (int i = 0; i < 1200; ++i) {  // at most 120 s
        if (!ProcessRuns(d.ctl_pid)) {
            std::cout << "stopped." << std::endl;
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::cerr << "corvanectl: the running corvanectl (pid " << d.ctl_pid
              << ") did not end within 120 s; see " << paths.DaemonLog() << std::endl;
    return 1;
}

int CmdSend(const Args& args) {
    if (WantsHelp(args))
        return PrintHelp("send");
    if (args.size() != 1)
        return Usage("send", "give the request as one JSON argument");
    PObject request, reply;
    std::string error;
    // Parsed before looking for the daemon, so malformed JSON, or JSON that is an array or scalar
    // rather than an object, is a usage error even when nothing runs.
    if (JsonToPObject(args[0], request, error) != 0 || !request.isMap()) {
        return Usage("send", "the request is not a JSON object" +
                                 (error.empty() ? std::string() : ": " + error));
    }
    CtlPaths paths;
    RunningDaemon d;
    if (!FindDaemon(paths, d))
        return 1;
    if (SendControl(d.control_port, request, reply, 300, error) != 0) {
        std::cerr << "corvanectl: " << error << std::endl;
        return 1;
    }
    // An empty (null) reply is printed as "{}" so the output is always a JSON object.
    std::cout << PObjectToJson(reply.isNull() ? PObject(PObject::map_type{}) : reply, 2)
              << std::endl;
    return 0;
}
