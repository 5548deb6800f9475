/*
 * Reads and writes the runtime file through which a second shell finds the running daemon: its
 * ports, the pids of the daemon and of corvanectl, the session folders and the paused sessions.
 * FindRunningDaemon treats the file as valid only while its ctl_pid process lives and removes it
 * otherwise. RemoveRuntimeFile deletes it only for the process that wrote it.
 */
#include "ctl/runtime_file.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "base/pobject.h"
#include "ctl/json.h"

uint64_t RunningDaemon::SessionOf(const std::string& folder) const {
    // A folder matches as given or in resolved form, so "./docs" finds a session stored under its
    // absolute path; 0 means no session matched.
    std::string real = RealPath(folder);
    for (const SessionFolder& s : sessions) {
        if (s.folder == folder || (!real.empty() && s.folder == real))
            return s.session_id;
    }
    return 0;
}

std::string RunningDaemon::FolderOf(uint64_t session_id) const {
    for (const SessionFolder& s : sessions) {
        if (s.session_id == session_id)
            return s.folder;
    }
    return "";
}

int WriteRuntimeFile(const CtlPaths& paths, const RunningDaemon& d, std::string& error) {
    PObject o;
    o["control_port"] = static_cast<uint64_t>(d.control_port);
    o["ui_port"] = static_cast<uint64_t>(d.ui_port);
    o["daemon_pid"] = static_cast<uint64_t>(d.daemon_pid);
    o["ctl_pid"] = static_cast<uint64_t>(d.ctl_pid);
    PObject& list = o["sessions"];
    list.asArray();
    for (const SessionFolder& s : d.sessions) {
        PObject e;
        e["session_id"] = s.session_id;
        e["folder"] = s.folder.c_str();
        list.asArray().push_back(e);
    }
    o["paused"].asArray();
    for (uint64_t id : d.paused)
        o["paused"].asArray().push_back(PObject(id));
    // Mode 0600 keeps the file to its owner, and the atomic write means a reader never sees a
    // half-written file.
    return WriteFileAtomic(paths.RuntimeFile(), PObjectToJson(o, 2) + "\n", 0600, error);
}

int FindRunningDaemon(const CtlPaths& paths, RunningDaemon& out, std::string& error) {
    const std::string file = paths.RuntimeFile();
    std::string text;
    if (!ReadWholeFile(file, text)) {
        error = "no Corvane daemon is running for this user (" + file +
                " is missing); start one with `corvanectl sync FOLDER` or `corvanectl run "
                "--config FILE`";
        return -1;
    }
    PObject o;
    std::string why;
    // An empty why means the JSON parsed but control_port is missing or not an integer.
    if (JsonToPObject(text, o, why) != 0 || !o["control_port"].isInteger()) {
        error = file + " is damaged (" + (why.empty() ? "no control_port" : why) +
                "); remove it and start the daemon again";
        return -1;
    }
    out.control_port = static_cast<int>(o["control_port"].asUInt32());
    out.ui_port = static_cast<int>(o["ui_port"].asUInt32());
    out.daemon_pid = static_cast<pid_t>(o["daemon_pid"].asUInt32());
    out.ctl_pid = static_cast<pid_t>(o["ctl_pid"].asUInt32());
    out.sessions.clear();
    for (const PObject& s : o["sessions"].asArray())
        out.sessions.push_back({s["session_id"].asUInt64(), s["folder"].asString().c_str_utf8()});
    out.paused.clear();
    for (const PObject& id : o["paused"].asArray())
        out.paused.insert(id.asUInt64());
    // Liveness is judged by the corvanectl pid, not by the daemon's.
    if (!ProcessRuns(out.ctl_pid)) {
        unlink(file.c_str());
        error =
            "no Corvane daemon is running for this user (the last run ended without "
            "cleaning up; its leftover file was removed); start one with `corvanectl sync "
            "FOLDER` or `corvanectl run --config FILE`";
        return -1;
    }
    return 0;
}

bool ProcessRuns(pid_t pid) {
    // kill with signal 0 only probes: ESRCH means there is no such process, while EPERM (another
    // user's process) still counts as running.
    if (pid <= 0 || (kill(pid, 0) != 0 && errno == ESRCH))
        return false;
    std::string stat;
    // Without a readable /proc entry, the answer from the kill probe stands.
    if (!ReadWholeFile("/proc/" + std::to_string(pid) + "/stat", stat))
        return true;
    // The state follows the command name in parentheses, which may itself hold ")".
    size_t close = stat.rfind(')');
    // rfind finds the last ")", so for "12 (a) b) Z 1" the state 'Z' at close + 2 is found; a
    // zombie counts as ended, and a line too short to hold a state counts as running.
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

void RemoveRuntimeFile(const CtlPaths& paths) {
    std::string error;
    std::string text;
    PObject o;
    if (ReadWholeFile(paths.RuntimeFile(), text) && JsonToPObject(text, o, error) == 0 &&
        static_cast<pid_t>(o["ctl_pid"].asUInt32()) == getpid()) {
        unlink(paths.RuntimeFile().c_str());
    }
}
