/*
 * Gives each combination of local folder, server, view and remote path a numbered session folder
 * under the sessions directory. It reuses the folder whose "folder" file holds exactly that text,
 * and otherwise takes one more than the highest number present. SessionIds lists the numeric
 * entries and ScanSessions reads their folder files. PrepareSession then creates the session's
 * conf folder, records the key for a new session, and rewrites both filter files on every call,
 * from the user's file or from the default text.
 */
#include "ctl/session_store.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>

#include "ctl/paths.h"

namespace {

// The id whose folder file holds `key`, and the highest id in use.
void ScanSessions(const std::string& dir, const std::string& key, uint64_t& found,
                  uint64_t& highest) {
    // Reading stops once a match is found, but every listed id still counts toward highest, so a
    // new id is above all existing ones.
    found = 0;
    highest = 0;
    for (const std::string& name : SessionIds(dir)) {
        const uint64_t id = strtoull(name.c_str(), nullptr, 10);
        highest = std::max<uint64_t>(highest, id);
        std::string text;
        if (found == 0 && ReadWholeFile(dir + "/" + name + "/folder", text)) {
            if (text == key)
                found = id;
        }
    }
}

int CopyOrWrite(const std::string& source, const std::string& fallback, const std::string& target,
                std::string& error) {
    // An empty source means no user filter, and the fallback text is written instead.
    std::string text = fallback;
    if (!source.empty() && !ReadWholeFile(source, text)) {
        error = "cannot read the filter file " + source;
        return -1;
    }
    return WriteFileAtomic(target, text, 0600, error);
}

}  // namespace

std::vector<std::string> SessionIds(const std::string& sessions_dir) {
    std::vector<std::string> out;
    DIR* d = opendir(sessions_dir.c_str());
    if (d == nullptr)
        return out;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        // Only names that parse wholly as a nonzero decimal number count, so "." and ".." are
        // skipped; "007" is kept and read as 7 by ScanSessions.
        unsigned long long id = strtoull(e->d_name, &end, 10);
        if (id != 0 && end != nullptr && *end == '\0')
            out.emplace_back(e->d_name);
    }
    closedir(d);
    return out;
}

std::string DefaultBlackList(uint64_t max_size) {
    return "# Written by corvanectl for this folder.\n[Version]\nmajor = 1\nminor = 0\n\n"
           "[File]\nmax_size = " +
           std::to_string(max_size) + "    # bytes; 0 means no limit\n";
}

std::string DefaultWhiteList() {
    return "# Written by corvanectl: every name is allowed.\n[Version]\nmajor = 1\nminor = 0\n\n"
           "[File]\nwhite_ext = \"*\"\n";
}

int PrepareSession(const std::string& sessions_dir, const FolderConfig& folder,
                   const std::string& server, SessionPlan& out, std::string& error) {
    // The records of a session are only valid against the place they were made with.
    const std::string key = folder.path + "\n" + server + " view " + std::to_string(folder.view) +
                            " " + (folder.remote_path.empty() ? "/" : folder.remote_path) + "\n";
    uint64_t found = 0;
    uint64_t highest = 0;
    ScanSessions(sessions_dir, key, found, highest);
    // With no match the id is one past the highest: sessions 1 and 3 give 4, and an empty folder
    // gives 1.
    out.session_id = found != 0 ? found : highest + 1;
    out.config_path = sessions_dir + "/" + std::to_string(out.session_id);
    if (MakeDirs(out.config_path + "/conf", error) != 0)
        return -1;
    // The key is written only for a new session; the filters below are rewritten each time, so
    // edits to the user's filter files reach the session on the next call.
    if (found == 0 && WriteFileAtomic(out.config_path + "/folder", key, 0600, error) != 0) {
        return -1;
    }
    if (CopyOrWrite(folder.blacklist, DefaultBlackList(folder.max_size),
                    out.config_path + "/conf/blacklist.filter", error) != 0) {
        return -1;
    }
    return CopyOrWrite(folder.whitelist, DefaultWhiteList(),
                       out.config_path + "/conf/whitelist.filter", error);
}
