// corvanectl versions FILE, restore FILE --version N, trash --server [FOLDER] and
// restore --server PATH: the server's history of a synced folder, asked of corvane-server
// directly with the folder's login token (ctl/folder_server.h says how the server is found). A
// restore is a change on the server; it reaches this folder (and every other machine) through
// the daemon's sync like any other change.
#include <unistd.h>

#include <ctime>
#include <iostream>

#include "base/settings.h"
#include "ctl/commands.h"
#include "ctl/folder_server.h"
#include "ctl/paths.h"
#include "ctl/server_check.h"
#include "ctl/status_view.h"
#include "wire/protocol.h"

namespace {

// Checked in the connect reply before any history or trash request is sent.
const char* const kHistoryFeature = "history";

// Exit code 1 marks a runtime failure; Usage returns 2 for wrong arguments.
int Fail(const std::string& message) {
    std::cerr << "corvanectl: " << message << "\n";
    return 1;
}

int Usage(const std::string& message) {
    std::cerr << "corvanectl: " << message << "\n";
    return 2;
}

// `path` made absolute; the folder part resolved through links (the item itself may be gone).
std::string Target(const std::string& path) {
    // A relative path is joined to the working directory; if getcwd fails it stays relative.
    std::string abs = path;
    if (abs.empty() || abs[0] != '/') {
        char cwd[4096];
        abs = getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + path : path;
    }
    // Trailing slashes are dropped (a lone "/" is kept), so "/a/b/" and "/a/b" name the same item.
    while (abs.size() > 1 && abs.back() == '/')
        abs.pop_back();
    // When only the parent can be resolved, the last name is appended, so an item already deleted
    // here can still be named. Example: "/x/link/gone" with link resolving to "/data" gives
    // "/data/gone"; a parent of "/" gives "/gone", not "//gone".
    const std::string whole = RealPath(abs);
    if (!whole.empty())
        return whole;
    const size_t slash = abs.rfind('/');
    const std::string parent = RealPath(slash == 0 ? "/" : abs.substr(0, slash));
    return parent.empty() ? abs : (parent == "/" ? "" : parent) + abs.substr(slash);
}

// Local time; an empty string when the conversion fails.
std::string When(int64_t t) {
    char buf[32] = "";
    time_t tt = static_cast<time_t>(t);
    struct tm tm_local;
    if (localtime_r(&tt, &tm_local))
        strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm_local);
    return buf;
}

// Pads with spaces on the right; longer text is kept whole, so its column shifts.
std::string Pad(std::string s, size_t width) {
    if (s.size() < width)
        s.resize(width, ' ');
    return s;
}

// The synced folder that holds `target` (or is it).
const FolderServer* FolderOf(const std::vector<FolderServer>& all, const std::string& target) {
    // The first folder in list order that holds `target` wins.
    for (const FolderServer& fs : all) {
        if (IsWithin(target, fs.folder))
            return &fs;
    }
    return nullptr;
}

// A logged-in channel to the folder's server that serves the history. 0, or 1 with the message
// printed.
int Open(const CtlPaths& paths, const FolderServer& fs, std::unique_ptr<Channel>& ch) {
    // The daemon's configuration is loaded only when readable; otherwise the current Settings stay
    // in effect.
    std::string error;
    // The daemon's TLS settings (CA file, checking), as the daemon itself uses them.
    if (access(paths.DaemonConfig().c_str(), R_OK) == 0)
        (void)Settings::getInstance().loadConfigSettings(ustring(paths.DaemonConfig().c_str()));
    PObject reply;
    if (OpenServerSession(fs.cfg, fs.target, fs.view, ch, reply, error) != 0) {
        if (fs.embedded)
            error += " (the local server of " + fs.folder +
                     " runs only while corvanectl sync runs; start it first)";
        return Fail(error);
    }
    // Login alone is not enough: without the history feature none of the requests below would be
    // understood.
    if (!Announces(reply, kHistoryFeature))
        return Fail("this server keeps no history: the server at " + fs.target.address + ":" +
                    std::to_string(fs.target.port) +
                    " does not offer old versions nor its trash (an older corvane-server, or "
                    "its admin turned history off with disable_features)");
    return 0;
}

// One history request (`action`); 0 with the reply and its error code, or 1 with a message
// printed when no answer came.
int Ask(Channel& ch, const FolderServer& fs, const std::string& token, const char* action,
        PObject request, PObject& reply, uint32_t& code) {
    // Every history and trash action travels as SCMD_EVT_PULL with these common fields. The
    // reply's code is not checked here; each caller checks it.
    request["_action"] = action;
    request["session"] = token.c_str();
    request["view_id"] = fs.view;
    if (ServerRequest(ch, SCMD_EVT_PULL, std::move(request), reply, code) != 0)
        return Fail("the server did not answer; try again");
    return 0;
}

// The folder session, open channel and token for `local`; 0 or the exit code.
struct Session {
    // A copy of the folder entry whose target carries the token read from the folder's token file.
    FolderServer fs;
    std::unique_ptr<Channel> ch;
    std::string token;
};

// Paths are resolved, the folder holding `local` is found, its token is read (first word) and set
// as the login token, and only then is the channel opened.
int Connect(const std::string& local, Session& s) {
    CtlPaths paths;
    std::string error;
    if (ResolvePaths(paths, error) != 0)
        return Fail(error);
    const std::vector<FolderServer> all = ListFolderServers(paths);
    const FolderServer* fs = FolderOf(all, local);
    if (!fs)
        return Fail(local +
                    " is not inside a folder corvanectl syncs (or it has not synced since "
                    "corvanectl learnt to reach its server: run corvanectl sync once)");
    s.fs = *fs;
    if (ReadToken(s.fs.cfg.token_file, s.token, error) != 0)
        return Fail(error);
    s.fs.target.token = s.token;
    return Open(paths, s.fs, s.ch);
}

// The local path of view path `path` of `fs`.
std::string LocalOf(const FolderServer& fs, const std::string& path) {
    // Strips the remote path from a view path and prefixes the local folder. Example: folder
    // "/data/docs", remote_path "/docs", path "/docs/a.txt" give "/data/docs/a.txt"; a remote_path
    // of "/" strips nothing.
    const std::string base = fs.remote_path == "/" ? "" : fs.remote_path;
    return fs.folder + (path.size() > base.size() ? path.substr(base.size()) : "");
}

// Removes the first occurrence of `name`, with its value when one is wanted, so callers can then
// check the count of the remaining arguments. A missing value returns false and leaves `args`
// unchanged.
bool TakeOption(Args& args, const std::string& name, std::string* value) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] != name)
            continue;
        if (value) {
            if (i + 1 >= args.size())
                return false;
            *value = args[i + 1];
            args.erase(args.begin() + static_cast<long>(i),
                       args.begin() + static_cast<long>(i) + 2);
        } else {
            args.erase(args.begin() + static_cast<long>(i));
        }
        return true;
    }
    return false;
}

// Digits only, and zero is rejected, so a version number is at least 1.
bool ParseId(const std::string& text, uint64_t* out) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *out = strtoull(text.c_str(), nullptr, 10);
    return *out > 0;
}

}  // namespace

// Exact match only; "--server=x" does not count.
bool HasArg(const Args& args, const std::string& name) {
    for (const std::string& a : args)
        if (a == name)
            return true;
    return false;
}

int CmdVersions(const Args& args) {
    // Help is honoured only when it is the sole argument.
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::cout << "usage: corvanectl versions FILE\n"
                     "Lists the versions of FILE (in a synced folder) that the server keeps,\n"
                     "newest first: its version number, when the server saved it, its size and\n"
                     "the machine that sent it. Make one the newest version again with\n"
                     "corvanectl restore FILE --version N.\n";
        return 0;
    }
    // A leading "--" is refused so that an unknown option is never taken as the file name.
    if (args.size() != 1 || args[0].rfind("--", 0) == 0)
        return Usage("versions: name one FILE (see corvanectl versions --help)");
    const std::string local = Target(args[0]);
    Session s;
    if (int rc = Connect(local, s); rc != 0)
        return rc;
    PObject req, reply;
    req["path"] = ViewPathOf(s.fs, local).c_str();
    uint32_t code = 0;
    if (int rc = Ask(*s.ch, s.fs, s.token, "history_list", req, reply, code); rc != 0)
        return rc;
    if (code != 0)
        return Fail("the server refused the list of versions (error " + std::to_string(code) + ")");
    // The server gives them newest first; an empty origin prints "-" and the current version is
    // marked.
    const auto& versions = reply["versions"].asArray();
    if (versions.empty()) {
        std::cout << "the server keeps no version of " << local << "\n";
        return 0;
    }
    std::cout << "VERSION  SAVED                SIZE       FROM\n";
    for (const PObject& v : versions) {
        std::cout << Pad(std::to_string(v["version"].asUInt64()), 8) << " "
                  << Pad(When(static_cast<int64_t>(v["time"].asUInt64())), 20) << " "
                  << Pad(HumanBytes(v["size"].asUInt64()), 10) << " "
                  << (v["origin"].asString().empty() ? std::string("-")
                                                     : v["origin"].asString().c_str_utf8())
                  << (v["current"].asBool() ? "  (current)" : "") << "\n";
    }
    // The versions remain even when the file itself has been removed on the server.
    if (!reply["exists"].asBool())
        std::cout << "(the file is removed on the server; restoring a version brings it back)\n";
    return 0;
}

int CmdRestoreVersion(const Args& given) {
    Args args = given;
    std::string number;
    uint64_t version = 0;
    // --version is taken out first, so its value is not counted as the FILE argument.
    if (!TakeOption(args, "--version", &number) || !ParseId(number, &version) || args.size() != 1 ||
        args[0].rfind("--", 0) == 0)
        return Usage(
            "restore: name one FILE and --version N (corvanectl versions FILE lists them)");
    const std::string local = Target(args[0]);
    Session s;
    if (int rc = Connect(local, s); rc != 0)
        return rc;
    PObject req, reply;
    req["path"] = ViewPathOf(s.fs, local).c_str();
    req["version"] = version;
    uint32_t code = 0;
    if (int rc = Ask(*s.ch, s.fs, s.token, "history_restore", req, reply, code); rc != 0)
        return rc;
    // The code decides the message: 32769 no such version, 36866 changed meanwhile, 24576 a folder
    // in the way; any other nonzero code gets a generic retry.
    switch (code) {
        case 0:
            break;
        case 32769:
            return Fail("the server keeps no version " + number + " of " + local +
                        " (corvanectl versions FILE lists those it keeps)");
        case 36866:
            return Fail(local + " changed on the server meanwhile; try again");
        case 24576:
            return Fail("a folder has the name of " + local + " on the server now");
        default:
            return Fail("the server could not restore " + local + " (error " +
                        std::to_string(code) + "); try again");
    }
    // The server reports that nothing changed, so no new version was made.
    if (reply["unchanged"].asBool()) {
        std::cout << "version " << number << " is the current content of " << local << " already\n";
        return 0;
    }
    std::cout << "restored version " << number << " of " << local
              << " as its newest version; it reaches every synced machine as a change\n";
    return 0;
}

int CmdServerTrash(const Args& given) {
    Args args = given;
    (void)TakeOption(args, "--server", nullptr);
    if (args.size() > 1 || (!args.empty() && args[0].rfind("--", 0) == 0))
        return Usage("trash --server: name at most one FOLDER (see corvanectl trash --help)");
    CtlPaths paths;
    std::string error;
    if (ResolvePaths(paths, error) != 0)
        return Fail(error);
    // An empty `only` lists the trash of every synced folder.
    const std::string only = args.empty() ? "" : Target(args[0]);
    size_t shown = 0;
    bool known = false;
    // Each folder gets its own session; a failure for any folder ends the whole listing with that
    // folder's exit code.
    for (const FolderServer& fs : ListFolderServers(paths)) {
        if (!only.empty() && !IsWithin(only, fs.folder))
            continue;
        known = true;
        Session s;
        if (int rc = Connect(only.empty() ? fs.folder : only, s); rc != 0)
            return rc;
        PObject req, reply;
        req["path"] = ViewPathOf(fs, only.empty() ? fs.folder : only).c_str();
        uint32_t code = 0;
        if (int rc = Ask(*s.ch, fs, s.token, "trash_list", req, reply, code); rc != 0)
            return rc;
        if (code != 0)
            return Fail("the server refused the list of its trash (error " + std::to_string(code) +
                        ")");
        for (const PObject& it : reply["items"].asArray()) {
            // The header is printed once, before the first item of any folder; `shown` counts
            // items over all folders.
            if (shown++ == 0)
                std::cout << "REMOVED              KEPT UNTIL  SIZE       PATH\n";
            std::string path = LocalOf(fs, it["path"].asString().c_str_utf8());
            if (it["is_dir"].asBool())
                path += "/";
            std::cout << Pad(When(static_cast<int64_t>(it["time"].asUInt64())), 20) << " "
                      << Pad(When(static_cast<int64_t>(it["expires"].asUInt64())).substr(0, 10), 11)
                      << " "
                      << Pad(it["is_dir"].asBool() ? "-" : HumanBytes(it["size"].asUInt64()), 10)
                      << " " << path << "\n";
        }
    }
    // A FOLDER was given but no synced folder holds it.
    if (!only.empty() && !known)
        return Fail(args[0] + " is not inside a folder corvanectl syncs");
    if (shown == 0)
        std::cout << "the server's trash holds nothing of "
                  << (only.empty() ? std::string("the synced folders") : only) << "\n";
    else
        std::cout << "put an item back with corvanectl restore --server PATH\n";
    return 0;
}

int CmdServerRestore(const Args& given) {
    Args args = given;
    (void)TakeOption(args, "--server", nullptr);
    if (args.size() != 1 || args[0].rfind("--", 0) == 0)
        return Usage("restore --server: name one PATH, as corvanectl trash --server shows it");
    const std::string local = Target(args[0]);
    Session s;
    if (int rc = Connect(local, s); rc != 0)
        return rc;
    // View form, as the server stores trash paths, so it can be compared with each item's path
    // below.
    const std::string path = ViewPathOf(s.fs, local);
    PObject req, reply;
    req["path"] = path.c_str();
    uint32_t code = 0;
    if (int rc = Ask(*s.ch, s.fs, s.token, "trash_list", req, reply, code); rc != 0)
        return rc;
    if (code != 0)
        return Fail("the server refused the list of its trash (error " + std::to_string(code) +
                    ")");
    uint64_t id = 0;
    // Items come newest first, so the first match is the latest removal of that path; an id of 0
    // means no match.
    for (const PObject& it : reply["items"].asArray()) {
        // Newest first: the last item that was there.
        if (it["path"].asString() == path.c_str()) {
            id = it["id"].asUInt64();
            break;
        }
    }
    if (id == 0)
        return Fail(local +
                    " is not in the server's trash; corvanectl trash --server lists what is");
    PObject restore;
    restore["id"] = id;
    // `reply` is reused for the restore answer, which names the path the item came back under.
    if (int rc = Ask(*s.ch, s.fs, s.token, "trash_restore", restore, reply, code); rc != 0)
        return rc;
    if (code == 32769)
        return Fail(local + " is no longer in the server's trash");
    if (code == 24576)
        return Fail("a file on the server is where a folder above " + local + " was");
    if (code != 0)
        return Fail("the server could not restore " + local + " (error " + std::to_string(code) +
                    "); try again");
    // The restored path differs from `local` when the server had to choose another name.
    const std::string now_at = LocalOf(s.fs, reply["path"].asString().c_str_utf8());
    if (now_at == local)
        std::cout << "restored " << local
                  << " on the server; it comes back here through the sync\n";
    else
        std::cout << "restored " << local << " on the server as " << now_at
                  << " (the name was taken); it comes back here through the sync\n";
    return 0;
}
