/*
 * Turns the daemon's UI-port messages into one printable line each. NotificationLine dispatches on
 * the "notify" field. File reports go through FileLine, which names the synced folder from the
 * session-to-folder map in NotifyContext, recognises conflict copies with ConflictOriginal and
 * takes the transfer direction from the DirectionMemo that status polls fill through Seen.
 * ErrorAdvice turns error codes into advice and falls back to the generic text from GetErrorString
 * for codes it has no advice for.
 */
#include "ctl/notify_text.h"

#include <regex>

#include "wire/result_codes.h"

namespace {

std::string Join(const std::string& folder, const std::string& path) {
    // The folder and path are concatenated with no separator added; an unknown session (empty
    // folder) shows the bare path.
    return folder.empty() ? path : folder + path;
}

std::string FolderOf(const std::map<uint64_t, std::string>& folder_of, uint64_t id) {
    auto it = folder_of.find(id);
    return it != folder_of.end() ? it->second : "";
}

std::string FileLine(const PObject& msg, NotifyContext& ctx) {
    const std::map<uint64_t, std::string>& folder_of = ctx.folder_of;
    const uint64_t sess = msg["session_id"].asUInt64();
    const std::string path = msg["path"].asString().c_str_utf8();
    const std::string shown = Join(FolderOf(folder_of, sess), path);
    const bool is_dir = msg["is_dir"].asBool();
    const int type = msg["event_type"].asInt32();
    const std::string what = is_dir ? "folder " : "";
    // With no "/" in path, rfind gives npos and npos + 1 wraps to 0, so base is the whole path;
    // "a/b/c.txt" gives "c.txt".
    const std::string base = path.substr(path.rfind('/') + 1);
    // Only event type 1 on a file is checked for a conflict name; folders and other types never
    // yield a conflict line.
    if (type == 1 && !is_dir) {
        std::string original = ConflictOriginal(base, ctx.client_name);
        if (!original.empty()) {
            return "conflict: " + original +
                   " was changed on both sides; the local copy is kept as " + shown;
        }
    }
    // Take runs before the from_server check, so the memo entry is consumed for every non-conflict
    // line, even when the message gives the direction itself and for removals and renames;
    // otherwise the entry would linger until the memo is cleared.
    std::string verb = ctx.directions.Take(sess, path);
    if (msg.hasMember("from_server"))
        verb = msg["from_server"].asBool() ? "downloaded" : "uploaded";
    switch (type) {
        case 2:
            return "removed " + what + shown;
        case 4:
            return "renamed " + what + shown;
        default:
            return (verb.empty() ? std::string("synced") : verb) + " " + what + shown;
    }
}

}  // namespace

void DirectionMemo::Seen(uint64_t session_id, const std::string& path, const std::string& status) {
    // The size is checked before inserting, so the map holds at most 10001 entries; clearing drops
    // every pending direction at once.
    if (m_seen.size() > 10000)
        m_seen.clear();  // reports that never came must not pile up
    // Any status other than "uploading" is recorded as "downloaded"; a repeated report for the
    // same session and path overwrites the earlier one.
    m_seen[{session_id, path}] = status == "uploading" ? "uploaded" : "downloaded";
}

std::string DirectionMemo::Take(uint64_t session_id, const std::string& path) {
    auto it = m_seen.find({session_id, path});
    if (it == m_seen.end())
        return "";
    std::string v = it->second;
    m_seen.erase(it);
    return v;
}

std::string ConflictOriginal(const std::string& name, const std::string& client) {
    // The client name as it appears in the name ("/" dropped), matched literally when known.
    std::string who;
    // Builds the escaped name: for the client "PC.1" the pattern gets "PC\.1", so the dot matches
    // only itself.
    for (char c : client) {
        if (c == '/')
            continue;
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos)
            who += '\\';
        who += c;
    }
    const std::string tail =
        "_[A-Z][a-z][a-z]-[0-9][0-9]-[0-9]{4}-[0-9]{4}_(Conflict|TailCharacterConflict|"
        "WhiteSpaceConflict)(_[0-9]+)?(\\.[^.]+)?$";
    std::smatch m;
    // The known client's name is tried first, so a name with "_" in it still splits correctly; the
    // second pattern accepts any underscore-free name, possibly empty, in its place.
    if (!who.empty() && std::regex_match(name, m, std::regex("^(.*)_" + who + tail)))
        return m[1].str() + m[4].str();
    if (std::regex_match(name, m, std::regex("^(.*)_[^_/]*" + tail)))
        return m[1].str() + m[4].str();
    return "";
}

std::string ErrorAdvice(int code) {
    switch (code) {
        case WIRE_IO:
        case WIRE_SYSTEM:
        case WIRE_TIMEOUT:
            return "the server cannot be reached; is corvane-server running and the address "
                   "right? The daemon keeps retrying";
        case WIRE_AUTH:
        case WIRE_BAD_USER:
        case WIRE_BAD_PASSWORD:
            return "the server refused the login token (wrong, or revoked by its admin); check "
                   "the token file (--token-file / token_file) or ask the server's admin for a "
                   "new one (corvane-server token add), then start corvanectl again";
        case WIRE_VERSION:
            return "the server speaks another protocol version (or refused TLS); check the "
                   "server and the tls setting";
        case WIRE_ORB_DISABLED:
            return "the server has syncing turned off for this account or view; ask its admin";
        case WIRE_QUOTA:
        case WIRE_DISK_FULL:
            return "the server's disk or quota is full; free space there";
        case WIRE_FOLDER_MISSING:
            return "the synced folder is gone or was moved; put it back and start corvanectl "
                   "again (nothing on the server was removed because of it)";
        case WIRE_VIEW_INVALID:
        case WIRE_PATH_MISSING:
            return "the server has no such view or remote folder; check --view / remote_path";
        case WIRE_NO_PERMISSION:
            return "no permission for this file or folder; check its owner and mode";
        case WIRE_LOCAL_DISK_FULL:
            return "the local disk is full; free some space, syncing goes on by itself";
        case WIRE_LOCKED:
            return "the file is in use or not readable; it is tried again later";
        default:
            return std::string(GetErrorString(code));
    }
}

std::string NotificationLine(const PObject& msg, NotifyContext& ctx) {
    const std::map<uint64_t, std::string>& folder_of = ctx.folder_of;
    const std::string notify = msg["notify"].asString().c_str_utf8();
    if (notify == "recent_file")
        return FileLine(msg, ctx);
    if (notify == "locked_file") {
        const uint64_t sess = msg["session_id"].asUInt64();
        return "locked: " + Join(FolderOf(folder_of, sess), msg["path"].asString().c_str_utf8()) +
               " is in use or not readable; it is tried again later";
    }
    // Checked before the general error case, which would otherwise handle this message by its
    // error_type alone.
    if (notify == "error" && msg["reason"].asString() == "tls_certificate") {
        return "error (connection): the server's TLS certificate failed verification (" +
               std::string(msg["detail"].asString().c_str_utf8()) +
               "); nothing is sent to that server. If its certificate is self-signed or from "
               "your own CA, give that CA with --tls-ca-file (tls_ca_file in the configuration "
               "file); check that the server address is the name in its certificate, and that "
               "the certificate has not expired. The daemon keeps trying and syncs again once "
               "the certificate verifies";
    }
    if (notify == "error") {
        const int code = msg["error_type"].asInt32();
        std::string who = msg.hasMember("session_id")
                              ? "folder " + FolderOf(folder_of, msg["session_id"].asUInt64())
                              : std::string("connection");
        // A session id missing from folder_of leaves just "folder ", so the line names the session
        // number instead, e.g. "session 7".
        if (who == "folder ")
            who = "session " + std::to_string(msg["session_id"].asUInt64());
        return "error (" + who + ", " + std::to_string(code) + " " + GetErrorString(code) +
               "): " + ErrorAdvice(code);
    }
    if (msg["action"].asString() == "connection_terminate")
        return "the daemon is ending";
    // Anything not matched above, such as syncing_file, gives an empty line, which Loop does not
    // print.
    return "";
}
