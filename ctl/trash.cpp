// corvanectl trash [FOLDER] and corvanectl restore PATH: the daemon's local recycle bin of each
// synced folder, read from the session's event database (store/recycle_bin.h). Neither needs a
// running daemon: a restored item is an ordinary new file or folder to it, synced as a local
// change (at once when the daemon runs, else at the next start).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>

#include "base/conflict_name.h"
#include "ctl/commands.h"
#include "ctl/paths.h"
#include "ctl/session_store.h"
#include "ctl/status_view.h"
#include "store/recycle_bin.h"

namespace {

// A session of a synced folder, as corvanectl recorded it.
struct FolderSession {
    std::string folder;
    std::string db;  // its event database
};

// Keeps a session only when its folder file can be read, its first line is non-empty and its event
// database file exists. A session that has not yet made its database is skipped without a message,
// so it counts as not synced.
std::vector<FolderSession> Sessions(const CtlPaths& paths) {
    std::vector<FolderSession> out;
    const std::string dir = paths.SessionsDir();
    for (const std::string& id : SessionIds(dir)) {
        std::string text;
        if (!ReadWholeFile(dir + "/" + id + "/folder", text))
            continue;
        FolderSession s;
        // Only the first line of the folder file counts. A file with no newline is taken whole,
        // because find returns npos and substr then runs to the end.
        s.folder = text.substr(0, text.find('\n'));
        s.db = dir + "/" + id + "/db/event-db.sqlite";
        if (!s.folder.empty() && access(s.db.c_str(), F_OK) == 0)
            out.push_back(std::move(s));
    }
    return out;
}

// `path` made absolute against the working directory, with "." and ".." and repeated "/"
// resolved as text (the item need not exist).
std::string Absolute(const std::string& path) {
    std::string whole = path;
    if (path.empty() || path[0] != '/') {
        char cwd[4096];
        // Yields an empty string when the working directory does not fit the 4096-byte buffer or
        // cannot be read.
        if (!getcwd(cwd, sizeof cwd))
            return "";
        whole = std::string(cwd) + "/" + path;
    }
    std::vector<std::string> parts;
    size_t at = 0;
    // Splits on "/" and also takes the piece after the last slash, since at may equal the size and
    // give an empty piece. Empty and "." pieces vanish, and ".." drops the previous piece, or
    // nothing at the root. For example, "a//./b/../c" from /home gives "/home/a/c", and "/../x"
    // gives "/x".
    while (at <= whole.size()) {
        size_t slash = whole.find('/', at);
        if (slash == std::string::npos)
            slash = whole.size();
        std::string c = whole.substr(at, slash - at);
        if (c == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!c.empty() && c != ".") {
            parts.push_back(c);
        }
        at = slash + 1;
    }
    std::string out;
    for (const std::string& c : parts)
        out += "/" + c;
    return out.empty() ? "/" : out;
}

// The folder path as recorded when `path` names it or lies in it through a link to it.
std::string Resolve(const std::string& path) {
    // When RealPath yields nothing, the path is normalised as text instead. It is then compared
    // with the recorded folder in its spelled-out form.
    std::string real = RealPath(path);
    return real.empty() ? Absolute(path) : real;
}

std::string TimeLeft(int64_t recycled, int64_t now) {
    // Seconds left, rounded up to whole minutes once there are 60 or more. For example, 90 s left
    // gives (90+59)/60 = 2, shown as "2 min"; 45 s shows "45 s"; 0 or less shows "expired".
    int64_t left = recycled + kRecycleKeepSeconds - now;
    if (left <= 0)
        return "expired";
    if (left < 60)
        return std::to_string(left) + " s";
    return std::to_string((left + 59) / 60) + " min";
}

bool IsDir(const std::string& path) {
    struct stat st;
    // lstat does not follow a final link, so a link to a directory counts as no directory here.
    // Both helpers describe the item itself.
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string HostName() {
    char buf[256] = "";
    // Passing size-1 keeps the buffer's last zero byte, so a cut-off name stays terminated. A
    // failed call or an empty name falls back to a fixed name, which then goes into conflict
    // names.
    if (gethostname(buf, sizeof(buf) - 1) != 0 || buf[0] == '\0')
        return "corvane";
    return buf;
}

// Returns exit status 1, so a caller can end with `return Fail(...)`.
int Fail(const std::string& message) {
    std::cerr << "corvanectl: " << message << "\n";
    return 1;
}

// Makes the missing folders from `folder` down to the parent of `rel` (session-relative).
// 0, or -1 with the reason.
int MakeParents(const std::string& folder, const std::string& rel, std::string* err) {
    std::string at = folder;
    size_t start = 0;
    // Only the pieces before the last slash are made; the item's own name never is. For example,
    // rel "a/b/c.txt" makes folder/a and then folder/a/b. An rel without a slash makes nothing. A
    // directory that already exists passes, while an existing non-directory stops the loop with
    // "is a file now".
    for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', start)) {
        at += "/" + rel.substr(start, slash - start);
        start = slash + 1;
        if (mkdir(at.c_str(), 0755) == 0 || (errno == EEXIST && IsDir(at)))
            continue;
        *err = errno == EEXIST ? at + " is a file now" : at + ": " + strerror(errno);
        return -1;
    }
    return 0;
}

}  // namespace

int CmdTrash(const Args& args) {
    // --server hands off unless help is asked. So "trash --server --help" prints this local usage
    // text, which also covers --server.
    if (HasArg(args, "--server") && !HasArg(args, "--help"))
        return CmdServerTrash(args);
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        std::cout << "usage: corvanectl trash [FOLDER]\n"
                     "       corvanectl trash --server [FOLDER]\n"
                     "Lists the recycle bin of FOLDER (default: every synced folder): what the\n"
                     "server removed or replaced here, with its size and the time left before\n"
                     "the daemon deletes it for good (30 minutes after it came). Put an item back\n"
                     "with corvanectl restore PATH.\n"
                     "With --server: what the server's own trash holds of FOLDER (default: every\n"
                     "synced folder), removed by any machine, kept trash_days on the server\n"
                     "(30 days unless its admin chose otherwise). Put an item back with\n"
                     "corvanectl restore --server PATH.\n";
        return 0;
    }
    // Exit status 2 marks a usage error: more than one argument, or any option. Failures at run
    // time return 1.
    if (args.size() > 1 || (!args.empty() && args[0].rfind("--", 0) == 0)) {
        std::cerr << "corvanectl trash: name at most one FOLDER (see corvanectl trash --help)\n";
        return 2;
    }
    CtlPaths paths;
    std::string err;
    if (ResolvePaths(paths, err) != 0)
        return Fail(err);
    // An empty `only` means every folder. A named folder is compared by exact string with the
    // recorded path, which is why it is resolved first.
    const std::string only = args.empty() ? "" : Resolve(args[0]);
    const int64_t now = time(nullptr);
    // Tells an unknown folder, which is an error, apart from a known folder whose bin is empty,
    // which is not.
    bool known = false;
    size_t shown = 0;
    for (const FolderSession& s : Sessions(paths)) {
        if (!only.empty() && s.folder != only)
            continue;
        known = true;
        std::vector<RecycleItem> items;
        if (ListRecycleItems(s.db, &items, &err) != 0)
            return Fail(err);
        const std::string bin = s.folder + kRecycleBinDir;
        for (const RecycleItem& item : items) {
            const std::string where = bin + item.name;
            if (!Exists(where))
                continue;  // removed by the daemon's cleaner a moment ago
            // The header is printed once, before the first item shown. When nothing is shown, the
            // empty-bin message takes its place.
            if (shown++ == 0)
                std::cout << "TIME LEFT  SIZE       PATH\n";
            // An item with no recorded origin is shown by its place inside the bin. restore can
            // never match such an item, because the relative path it compares against is never
            // empty.
            std::string shown_path = item.origin.empty()
                                         ? "(place unknown) " + where
                                         : s.folder + "/" + item.origin;
            if (IsDir(where))
                shown_path += "/";
            std::string left = TimeLeft(item.time, now);
            std::string size = HumanBytes(item.size);
            // Pads to 10 columns. A longer value pushes the later columns right and is not cut.
            left.resize(std::max<size_t>(left.size(), 10), ' ');
            size.resize(std::max<size_t>(size.size(), 10), ' ');
            std::cout << left << " " << size << " " << shown_path << "\n";
        }
    }
    if (!only.empty() && !known) {
        std::cerr << "corvanectl: " << args[0]
                  << " is not a folder corvanectl syncs (or it never synced yet)\n";
        return 1;
    }
    if (shown == 0)
        std::cout << "the recycle bin is empty\n";
    return 0;
}

int CmdRestore(const Args& args) {
    // --version and --server are found anywhere among the arguments and hand off before the help
    // check.
    if (HasArg(args, "--version"))
        return CmdRestoreVersion(args);
    if (HasArg(args, "--server"))
        return CmdServerRestore(args);
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::cout << "usage: corvanectl restore PATH\n"
                     "       corvanectl restore FILE --version N\n"
                     "       corvanectl restore --server PATH\n"
                     "Puts the item that was at PATH back from its folder's recycle bin (see\n"
                     "corvanectl trash). When PATH is taken, the item gets a conflict name\n"
                     "beside it. It then syncs as a local change.\n"
                     "With --version N: makes version N of FILE (corvanectl versions FILE lists\n"
                     "them) its newest version on the server; every machine gets it as a change,\n"
                     "and the content it replaces stays a version of its own.\n"
                     "With --server: puts the item that was at PATH back from the server's trash\n"
                     "(under a restored name beside it when the place is taken); it comes back\n"
                     "here through the sync.\n";
        return 0;
    }
    if (args.size() != 1 || args[0].rfind("--", 0) == 0) {
        std::cerr << "corvanectl restore: name one PATH, as corvanectl trash shows it\n";
        return 2;
    }
    CtlPaths paths;
    std::string err;
    if (ResolvePaths(paths, err) != 0)
        return Fail(err);
    // The folder part may go through a link; the item itself does not exist.
    std::string target = Absolute(args[0]);
    if (target.size() > 1 && target.back() == '/')
        target.pop_back();
    // Only the parent goes through links, because the item itself does not exist. For example,
    // "/home/u/link/x", where link points to /data/sync, becomes "/data/sync/x" and so matches the
    // recorded folder. When the parent cannot be resolved, the textual path stays.
    const std::string parent_real = RealPath(target.substr(0, target.rfind('/')));
    if (!parent_real.empty())
        target = parent_real + target.substr(target.rfind('/'));

    const FolderSession* session = nullptr;
    RecycleItem found;
    std::vector<FolderSession> sessions = Sessions(paths);
    bool in_folder = false;
    for (const FolderSession& s : sessions) {
        // The target must lie strictly inside the folder; the folder itself, or the folder plus
        // "/", is too short. So rel is never empty.
        if (target.size() <= s.folder.size() + 1 || !IsWithin(target, s.folder))
            continue;
        in_folder = true;
        // For example, target "/data/sync/docs/a.txt" in folder "/data/sync" gives rel
        // "docs/a.txt", compared with each item's recorded origin.
        const std::string rel = target.substr(s.folder.size() + 1);
        std::vector<RecycleItem> items;
        if (ListRecycleItems(s.db, &items, &err) != 0)
            return Fail(err);
        for (const RecycleItem& item : items) {
            // The newest item that was there.
            if (item.origin == rel && (!session || item.time >= found.time)) {
                session = &s;
                found = item;
            }
        }
    }
    if (!in_folder)
        return Fail(args[0] + " is not inside a folder corvanectl syncs");
    if (!session)
        return Fail(target + " is not in the recycle bin; corvanectl trash lists what is");
    const std::string from = session->folder + kRecycleBinDir + found.name;
    // The database row can outlive the bin entry once the cleaner removes it. This check comes
    // before MakeParents, so no folders are made for an item that has gone.
    if (!Exists(from))
        return Fail(target + " is no longer in the recycle bin (items are kept " +
                    std::to_string(kRecycleKeepSeconds / 60) + " minutes)");
    // The parents are made again because the folders the item came from may have been removed
    // since.
    if (MakeParents(session->folder, found.origin, &err) != 0)
        return Fail("cannot put " + target + " back: " + err);

    ustring placed(target);
    int rc = RenameNoReplace(ustring(from), placed);
    // Here -2 from RenameNoReplace marks a destination that is already taken, so the item keeps
    // its place in the bin.
    if (rc == -2) {
        // The place is taken: the item goes beside it under a conflict name.
        const ustring suffix =
            ConflictSuffix(ustring(HostName()), ConflictTimeStamp(time(nullptr)), "Conflict");
        // Starts with counter -1 and goes up to kMaxConflictCounter, trying one candidate name
        // each time. It stops at the first rename that does not report -2.
        for (int counter = -1; rc == -2 && counter <= kMaxConflictCounter; ++counter) {
            placed = ConflictCandidate(ustring(target), suffix, counter);
            rc = RenameNoReplace(ustring(from), placed);
        }
    }
    if (rc != 0) {
        // When the rename failed because the cleaner removed the item in the meantime, expiry is
        // reported rather than the rename's error.
        if (!Exists(from))
            return Fail(target + " is no longer in the recycle bin (items are kept " +
                        std::to_string(kRecycleKeepSeconds / 60) + " minutes)");
        // rc -2 after the loop means every candidate name was taken. Any other failure reports
        // errno from the last rename.
        return Fail("cannot put " + target + " back (" +
                    (rc == -2 ? std::string("every conflict name is taken") : strerror(errno)) +
                    ")");
    }
    // Failing to drop the record does not fail the command, since the item is already back. The
    // stale row's bin entry is gone, so trash skips it and restore reports the item as no longer
    // in the bin.
    if (ForgetRecycleItem(session->db, found.name, &err) != 0)
        std::cerr << "corvanectl: " << err << " (the item is back; its old record stays)\n";
    const std::string now_at = placed.c_str_utf8();
    // A placed name that differs from the target shows that a conflict name was used.
    if (now_at == target)
        std::cout << "restored " << target << "\n";
    else
        std::cout << "restored " << target << " as " << now_at << " (the name was taken)\n";
    return 0;
}
