// The event context's accessors and the checks on where a handler may act: the sync folder
// itself (CheckSyncFolder), the working directory, server paths (ServerPathRefused) and
// locked files.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/logger.h"
#include "events/event_generator.h"
#include "sync/worker/worker.h"
#include "sync/worker/worker_log.h"

// The checks run in order and stop at the first failure. The folder must exist, be a directory,
// sit on the recorded device (skipped when local_dev is 0), be readable, and contain the working
// directory. Every failure gives WIRE_FOLDER_MISSING.
int Worker::CheckSyncFolder() {
    const ustring local = GetLocalWatch();
    const char* why = nullptr;
    struct stat st;
    if (local.empty() || stat(local.c_str_utf8(), &st) != 0) {
        why = "missing";
    } else if (!S_ISDIR(st.st_mode)) {
        why = "not a directory";
    } else if (context.root_entry.local_dev != 0 &&
               static_cast<uint64_t>(st.st_dev) != context.root_entry.local_dev) {
        why = "another volume";
    } else if (DIR* d = opendir(local.c_str_utf8()); d == nullptr) {
        why = "unreadable";
    } else {
        closedir(d);
        // Session set-up makes the working directory; without it the folder is most likely
        // an empty mount point whose volume went away, not a folder whose content was deleted.
        struct stat wst;
        ustring work = local + "/" + kWorkingDirName;
        // lstat makes a link named like the working directory fail the check instead of being
        // followed.
        if (lstat(work.c_str_utf8(), &wst) != 0 || !S_ISDIR(wst.st_mode))
            why = "working directory gone";
    }
    if (why == nullptr)
        return 0;
    WORKER_LOG(
        L_ERR,
        "Worker (%d): sync folder '%s' of session %llu cannot be used (%s), nothing is sent\n",
        GetId(), local.c_str_utf8(), static_cast<unsigned long long>(GetSessionId()), why);
    return WIRE_FOLDER_MISSING;
}

bool Worker::IsWorkingDirPath(const ustring& path) {
    static const ustring dir = ustring("/") + kWorkingDirName;
    // Matches the working directory and anything below it. A path equal to "/" plus the name
    // matches, and so does one followed by '/'; a sibling whose name only starts with the same
    // characters fails the last test.
    if (path.size() < dir.size() || path.compare(dir, dir.size()) != 0)
        return false;
    return path.size() == dir.size() || path[dir.size()] == '/';
}

uint64_t Worker::GetViewId() {
    return context.root_entry.view_id;
}

uint64_t Worker::GetSessionId() {
    return context.root_entry.sess_id;
}

ustring Worker::GetPath() {
    return context.current_event.m_path;
}

ustring Worker::GetFullPath() {
    return context.full_path;
}

ustring Worker::GetWorkingDirectory() {
    return context.working_directory;
}

ustring Worker::GetSignDirectory() {
    return context.sign_directory;
}

ustring Worker::GetLocalWatch() {
    return context.root_entry.local_path;
}

ustring Worker::GetRemoteWatch() {
    return context.root_entry.remote_path;
}

ustring Worker::GetRemotePath(const ustring& path) {
    ustring remote = context.root_entry.remote_path;
    // Trailing slashes are stripped before joining. Example: remote "/a/" with path "/b" gives
    // "/a/b", and path "/" gives "/a". A remote of "/" strips to empty, and the path is returned
    // unchanged.
    while (!remote.empty() && remote[remote.size() - 1] == '/')
        remote = remote.substr(0, remote.size() - 1);
    if (remote.empty())
        return path;
    if (path == "/" || path.empty())
        return remote;
    return remote + path;
}

FileEventDB* Worker::GetEventDatabase() {
    // Null when the root entry holds no database; the same holds for the black and white lists
    // below.
    return context.root_entry.event_db ? &*context.root_entry.event_db : nullptr;
}

BlackList2* Worker::GetBlackList() {
    return context.root_entry.black_list ? &*context.root_entry.black_list : nullptr;
}

WhiteListCpp* Worker::GetWhiteList() {
    return context.root_entry.white_list ? &*context.root_entry.white_list : nullptr;
}

ClientFileEventInfo Worker::GetDatabaseInfo() {
    return context.database_record;
}

int Worker::GetFilesystemInfo(FILE_INFO& info) {
    return FSStat(context.full_path, info, true);
}

bool Worker::IsMtimeChange(uint32_t a, uint32_t b) {
    // Here a difference of one second either way is not a change: 100 and 101 compare equal, 100
    // and 102 do not. The larger value is taken minus the smaller, so the unsigned subtraction
    // cannot wrap.
    if (context.root_entry.isMSDOS)
        return (a > b ? a - b : b - a) > 1;
    return a != b;
}

bool Worker::ServerPathRefused() {
    const ustring path = GetPath();
    const ustring local = GetLocalWatch();
    const char* why = nullptr;
    // The root itself is refused along with the paths IsCleanSessionPath rejects, so no handler
    // acts on the sync folder as a whole.
    if (!IsCleanSessionPath(path) || path == "/") {
        why = "not a path below the session folder";
    } else if (IsWorkingDirPath(path)) {
        why = "inside the working directory";
    } else {
        // Every existing parent must be a plain directory: a link on the way would lead the
        // write, move or removal outside the folder.
        for (size_t pos = path.find('/', 1); pos != ustring::npos && why == nullptr;
             pos = path.find('/', pos + 1)) {
            struct stat st;
            // The loop visits each proper parent prefix: for "/a/b/c" it examines the local "/a"
            // and "/a/b", never the last component, and it stops at the first refusal.
            const ustring dir = local + path.substr(0, pos);
            if (lstat(dir.c_str_utf8(), &st) != 0) {
                // A missing parent (ENOENT or ENOTDIR) ends the walk without refusal, since
                // nothing exists below it yet; any other lstat failure refuses the path.
                if (errno != ENOENT && errno != ENOTDIR)
                    why = "a parent cannot be examined";
                break;
            }
            if (S_ISLNK(st.st_mode))
                why = "a parent is a symbolic link";
            else if (!S_ISDIR(st.st_mode))
                break;  // a file in the way: the parent's own event deals with it
        }
    }
    if (why == nullptr)
        return false;
    WORKER_LOG(
        L_ERR,
        "Worker (%d): refused server path '%s' of session %llu (%s); nothing is changed for it\n",
        GetId(), path.c_str_utf8(), static_cast<unsigned long long>(GetSessionId()), why);
    return true;
}

bool Worker::FullPathLocked(int access) {
    // Only a result of 1 counts as locked; every other result of isFileLocked lets the handler go
    // on.
    if (isFileLocked(GetFullPath(), access) != 1)
        return false;
    WORKER_LOG(L_ERR, "Worker (%d): unable to handle locked/no permission file '%s'.\n", GetId(),
               GetFullPath().c_str_utf8());
    return true;
}
