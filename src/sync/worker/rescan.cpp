// Rescan, expand and the one-level checks of a directory whose removal was not applied whole:
// they compare the disk with the event database and push ordinary events; they never transfer
// or change files themselves.
#include <malloc.h>

#include <iterator>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/logger.h"
#include "events/event_generator.h"
#include "events/event_manager.h"
#include "store/change_check.h"
#include "sync/worker/worker.h"
#include "sync/worker/worker_log.h"

namespace {

// The next "/"-separated component of `p` from `pos` on; `pos` moves past it.
std::string_view NextComponent(std::string_view p, size_t& pos) {
    while (pos < p.size() && p[pos] == '/')
        ++pos;
    size_t end = p.find('/', pos);
    if (end == std::string_view::npos)
        end = p.size();
    std::string_view part = p.substr(pos, end - pos);
    pos = end;
    return part;
}

// Hands the memory freed by a rescan's lists back to the system when it goes out of scope. A
// large tree's two lists take tens of megabytes at once (partly in the reader thread's own
// allocator arena), which would otherwise stay resident for the daemon's mostly idle life.
struct ReturnFreedMemory {
    ~ReturnFreedMemory() {
#ifdef __GLIBC__
        malloc_trim(0);
#endif
    }
};

}  // namespace

int Worker::ComparePaths(const ustring& a, const ustring& b) {
    std::string_view pa = a.view(), pb = b.view();
    size_t ia = 0, ib = 0;
    for (;;) {
        std::string_view ca = NextComponent(pa, ia);
        std::string_view cb = NextComponent(pb, ib);
        if (ca.empty() || cb.empty())
            return ca.empty() ? (cb.empty() ? 0 : -1) : 1;
        int c = ca.compare(cb);
        if (c != 0)
            return c;
    }
}

void Worker::PushUploadEvent(const ustring& path, bool is_dir) {
    WORKER_LOG(L_DEBUG, "PushUploadEvent: %s\n", path.c_str_utf8());
    ::PushUploadEvent(context.root_entry, path, is_dir);
}

void Worker::PushRemoveEvent(const ustring& path, bool is_dir) {
    PushLocalRemoveEvent(context.root_entry, path, is_dir);
}

void Worker::PushDownloadEvent(const ustring& path, bool is_dir) {
    ::PushDownloadEvent(context.root_entry, path, is_dir);
}

int Worker::BuildLocalFileList(const ustring& dir, FileList& list) {
    // Depth-first with an explicit stack of (full path, list index of the directory).
    struct Pending {
        ustring path;
        size_t index;
    };
    std::vector<Pending> todo{{dir, 0}};
    const ustring work = GetWorkingDirectory();
    // A child's full path is made only where it is needed (a directory to descend into, the
    // debug lines), not for each of the many files.
    const bool debug = Logger::IsEnabled(Logger::L_DEBUG, kWorkerLog);
    while (!todo.empty()) {
        Pending cur = todo.back();
        todo.pop_back();
        const bool holds_work = work == cur.path + "/" + kWorkingDirName;
        DIR_HANDLE dh;
        FSOpenDir(cur.path, FS_DIR_STAT, dh);
        DIR_ENTRY ent;
        int r;
        std::vector<Pending> subdirs;
        while ((r = FSReadDir(dh, ent)) == 1) {
            if (Aborted()) {
                WORKER_LOG(L_NOTICE, "Traversing '%s' ... abort\n", cur.path.c_str_utf8());
                return WIRE_INTERRUPTED;
            }
            if (ent.name == "." || ent.name == "..")
                continue;
            if (holds_work && ent.name == kWorkingDirName)
                continue;  // never part of the sync
            if (ent.type == FT_FILE) {
                if (debug) {
                    WORKER_LOG(L_DEBUG, "Worker (%d): local list: add file '%s'\n", GetId(),
                               (cur.path + "/" + ent.name).c_str_utf8());
                }
                (void)list.AddFile(cur.index, ent.name, ent.mtime, ent.size,
                                   ent.identity);  // refused: left out
            } else if (ent.type == FT_DIR) {
                ustring child = cur.path + "/" + ent.name;
                WORKER_LOG(L_DEBUG, "Worker (%d): local list: add dir '%s'\n", GetId(),
                           child.c_str_utf8());
                if (list.AddDirectory(cur.index, ent.name, ent.mtime) == 0)
                    subdirs.push_back({std::move(child), list.DirectoryCount() - 1});
            }
        }
        if (r < 0) {
            WORKER_LOG(L_WARNING, "FSOpenDir(%s)\n", cur.path.c_str_utf8());
        }
        todo.insert(todo.end(), std::make_move_iterator(subdirs.rbegin()),
                    std::make_move_iterator(subdirs.rend()));
    }
    return 0;
}

int Worker::Rescan() {
    const ustring path = GetPath();
    WORKER_LOG(L_INFO, "Worker (%d): rescaning directory '%s'\n", GetId(), path.c_str_utf8());
    // The records are read while the disk is walked: the two halves share nothing (each list
    // has its own names), the walk waits on the file system and the query on the database, and
    // on a busy machine two threads get a larger share of the cores than one.
    ReturnFreedMemory give_back;  // declared first: runs after the lists below are freed
    StringBuffer fs_names, db_names;
    FileList fs(fs_names), db(db_names);
    FileEventDB* events = GetEventDatabase();
    int db_rc = -1;
    std::jthread reader;  // joined on every way out, an exception's too
    if (events != nullptr) {
        try {
            reader = std::jthread([&] { db_rc = events->getFileList(db, path); });
        } catch (const std::system_error&) {
            db_rc = events->getFileList(db, path);  // no thread to spare: one after the other
        }
    }
    const int walk_rc = BuildLocalFileList(GetFullPath(), fs);
    if (reader.joinable())
        reader.join();
    if (walk_rc != 0) {
        WORKER_LOG(L_NOTICE, "interrupted while rescaning '%s'\n", path.c_str_utf8());
        return WIRE_INTERRUPTED;
    }
    if (db_rc != 0) {
        WORKER_LOG(L_ERR, "Worker (%d): cannot read the records below '%s'\n", GetId(),
                   path.c_str_utf8());
        return WIRE_SYSTEM;
    }
    bool merge = (context.current_event.m_mode & Event::F_MERGE) != 0;
    if (CompareFileList(path, fs, db, merge) != 0) {
        WORKER_LOG(L_NOTICE, "interrupted while rescaning '%s'\n", path.c_str_utf8());
        return WIRE_INTERRUPTED;
    }
    return 0;
}

int Worker::CompareFileList(const ustring& path, FileList& fs, FileList& db, bool merge) {
    const ustring prefix = path == "/" ? ustring() : path;
    const uint64_t session = GetSessionId();
    auto fi = fs.rbegin(), fe = fs.rend();
    auto di = db.rbegin(), de = db.rend();
    // What exists only in the database: gone locally (removal), or fetched again with merge.
    auto db_only = [&](const FileList::Entry& d) {
        ustring p = prefix + d.path;
        if (IsWorkingDirPath(p) || TestFilteredDeleteEvent(session, p, d.is_dir()))
            return;
        if (merge)
            PushDownloadEvent(p, d.is_dir());
        else
            PushRemoveEvent(p, d.is_dir());
    };
    while (fi != fe || di != de) {
        if (Aborted()) {
            WORKER_LOG(L_INFO, "CompareFileList: user stopped\n");
            return WIRE_INTERRUPTED;
        }
        if (di == de) {
            WORKER_LOG(L_DEBUG, "fs_iter: %s\n", fi->path.c_str_utf8());
            PushUploadEvent(prefix + fi->path, fi->is_dir());
            ++fi;
            continue;
        }
        if (fi == fe) {
            WORKER_LOG(L_DEBUG, "db_iter: %s\n", di->path.c_str_utf8());
            db_only(*di);
            ++di;
            continue;
        }
        int order = ComparePaths(fi->path, di->path);
        if (order > 0) {
            PushUploadEvent(prefix + fi->path, fi->is_dir());
            ++fi;
        } else if (order < 0) {
            db_only(*di);
            ++di;
        } else {
            const ustring p = prefix + fi->path;
            if (fi->is_dir() != di->is_dir()) {
                PushUploadEvent(p, fi->is_dir());
                if (merge)
                    PushDownloadEvent(p, di->is_dir());
            } else if (fi->is_file() && CheckListedChange(*fi, *di, context.root_entry.isMSDOS) !=
                                            ChangeVerdict::kUnchanged) {
                // The upload's check reads what status cannot prove unchanged.
                WORKER_LOG(L_DEBUG, "CompareFileList: '%s' is locally modified ...\n",
                           p.c_str_utf8());
                PushUploadEvent(p, false);
            } else {
                WORKER_LOG(L_DEBUG, "CompareFileList: skipping: %s\n", p.c_str_utf8());
            }
            ++fi;
            ++di;
        }
    }
    return 0;
}

int Worker::Expand() {
    const ustring root = GetFullPath();
    WORKER_LOG(L_INFO, "Worker (%d): expanding directory '%s'\n", GetId(), GetPath().c_str_utf8());
    const size_t strip = GetLocalWatch().size();
    const ustring work = GetWorkingDirectory();
    std::vector<ustring> todo{root};
    while (!todo.empty()) {
        ustring dir = todo.back();
        todo.pop_back();
        DIR_HANDLE dh;
        FSOpenDir(dir, 0, dh);
        DIR_ENTRY ent;
        while (FSReadDir(dh, ent) == 1) {
            if (Aborted()) {
                WORKER_LOG(L_NOTICE, "interrupted while expanding '%s'\n", GetPath().c_str_utf8());
                return WIRE_INTERRUPTED;
            }
            if (ent.name == "." || ent.name == "..")
                continue;
            ustring child = dir + "/" + ent.name;
            if (child == work || (ent.type != FT_FILE && ent.type != FT_DIR))
                continue;
            ustring rel = child.substr(strip);
            WORKER_LOG(L_DEBUG, "ExpandHandler push local event: %s\n", rel.c_str_utf8());
            PushUploadEvent(rel, ent.type == FT_DIR);
            if (ent.type == FT_DIR)
                todo.push_back(child);
        }
    }
    return 0;
}

int Worker::ExpandDeleteEvent() {
    const Event& e = context.current_event;
    if (e.m_mode & (Event::F_LOCAL_SUBDIR_RESCAN | Event::F_LOCAL_SUBDIR_RESCAN_STAT)) {
        WORKER_LOG(L_DEBUG, "ExpandLocalDeleteEvent event: %s\n", e.toString().c_str_utf8());
        if (ExpandLocalDeleteEvent(e.m_path) != 0)
            return WIRE_INTERRUPTED;
    }
    if (e.m_mode & (Event::F_SERVER_SUBDIR_RESCAN | Event::F_SERVER_SUBDIR_RESCAN_STAT)) {
        WORKER_LOG(L_DEBUG, "ExpandServerDeleteEvent event: %s\n", e.toString().c_str_utf8());
        if (ExpandServerDeleteEvent(e.m_path, e.m_sess_id, e.m_sync_id) != 0)
            return WIRE_INTERRUPTED;
    }
    return 0;
}

int Worker::ExpandLocalDeleteEvent(const ustring& path) {
    StringBuffer buffer;
    FileList fs(buffer), db(buffer);
    FileEventDB* events = GetEventDatabase();
    ustring full = path == "/" ? GetLocalWatch() : GetLocalWatch() + path;
    if (events == nullptr || events->getFileListWithoutRecursive(db, path) != 0 ||
        BuildLocalFileListWithoutResursive(full, fs) != 0 ||
        CompareFileList(path, fs, db, false) != 0) {
        WORKER_LOG(L_NOTICE, "interrupted while expanding local delete event (%s)\n",
                   path.c_str_utf8());
        return WIRE_INTERRUPTED;
    }
    return 0;
}

int Worker::BuildLocalFileListWithoutResursive(const ustring& path, FileList& list) {
    WORKER_LOG(L_DEBUG, "BuildLocalFileListWithoutResursive: path '%s'\n", path.c_str_utf8());
    DIR_HANDLE dh;
    FSOpenDir(path, FS_DIR_STAT, dh);
    DIR_ENTRY ent;
    int r;
    const ustring work = GetWorkingDirectory();
    while ((r = FSReadDir(dh, ent)) == 1) {
        if (Aborted()) {
            WORKER_LOG(L_INFO, "BuildLocalFileListWithoutResursive: user stopped\n");
            return WIRE_INTERRUPTED;
        }
        if (ent.name == "." || ent.name == ".." || path + "/" + ent.name == work)
            continue;
        if (ent.type == FT_FILE) {
            WORKER_LOG(L_DEBUG, "BuildLocalFileList: add file '%s' (%u, %llu)\n",
                       ent.name.c_str_utf8(), ent.mtime, static_cast<unsigned long long>(ent.size));
            (void)list.AddFile(size_t{0}, ent.name, ent.mtime, ent.size,
                               ent.identity);  // refused: left out
        } else if (ent.type == FT_DIR) {
            WORKER_LOG(L_DEBUG, "BuildLocalFileList: add dir '%s' (%u)\n", ent.name.c_str_utf8(),
                       ent.mtime);
            (void)list.AddDirectory(size_t{0}, ent.name, ent.mtime);  // refused: left out
        }
    }
    if (r < 0) {
        WORKER_LOG(L_DEBUG, "BuildLocalFileListWithoutResursive: Failed to open directory '%s'\n",
                   path.c_str_utf8());
    }
    return 0;
}

int Worker::ExpandServerDeleteEvent(const ustring& path, uint64_t session_id, uint64_t sync_id) {
    StringBuffer buffer;
    FileList db(buffer);
    FileEventDB* events = GetEventDatabase();
    if (events == nullptr || events->getFileListWithoutRecursive(db, path) != 0)
        return WIRE_INTERRUPTED;
    const ustring prefix = path == "/" ? ustring() : path;
    Registry::Entry entry = context.root_entry;
    entry.sess_id = session_id;
    for (auto it = db.rbegin(); it != db.rend(); ++it) {
        if (Aborted()) {
            WORKER_LOG(L_NOTICE, "interrupted while expanding server delete event (%s)\n",
                       path.c_str_utf8());
            return WIRE_INTERRUPTED;
        }
        ustring child = prefix + it->path;
        WORKER_LOG(L_DEBUG, "ExpandServerDeleteEvent: %s.\n", child.c_str_utf8());
        PushServerRemoveEvent(entry, child, it->is_dir(), sync_id, sync_id);
    }
    return 0;
}

void Worker::CreateDirSelfEvent() {
    const Event e = context.current_event;
    WORKER_LOG(L_DEBUG, "CreateDirSelfEvent event: %s\n", e.toString().c_str_utf8());
    if (e.m_mode & (Event::F_LOCAL_SUBDIR_RESCAN_STAT | Event::F_SERVER_SUBDIR_RESCAN_STAT)) {
        FILE_INFO local;
        if (GetFilesystemInfo(local) != 0) {
            WORKER_LOG(L_ERR, "CreateDirSelfEvent: failed to get local file system info of '%s'\n",
                       GetFullPath().c_str_utf8());
            return;
        }
        if (!local.isExist && !e.IsServer()) {
            // A local removal that had to wait for something below it: its children have
            // been compared above, and the folder is still gone, so the removal stands. A
            // download here would bring back the folder the user removed.
            WORKER_LOG(L_INFO, "CreateDirSelfEvent: remove [%s].\n", e.m_path.c_str_utf8());
            PushRemoveEvent(e.m_path, true);
        } else if (!local.isExist) {
            WORKER_LOG(L_INFO, "CreateDirSelfEvent: download [%s].\n", e.m_path.c_str_utf8());
            PushDownloadEvent(e.m_path, true);
        } else {
            WORKER_LOG(L_INFO, "CreateDirSelfEvent: upload [%s].\n", e.m_path.c_str_utf8());
            PushUploadEvent(e.m_path, true);
        }
        return;
    }
    Event self = e;
    self.m_mode = e.m_mode & Event::F_DIR;
    EventManager::getInstance().PushLocalEvent(self);
    WORKER_LOG(L_INFO, "CreateDirSelfEvent: create self event [%s].\n",
               self.toString().c_str_utf8());
}
