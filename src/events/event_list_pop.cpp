// EventList2: hand-out order, completion and Redo.
#include "base/logger.h"
#include "events/event_list.h"

namespace {
const char* const kLog = "event_list_debug";
}

// Recursive. It is true when every file at any depth is a remove, and every directory is either
// DONE or a remove. Statuses of files are not looked at, and an empty directory gives true.
bool EventList2::AllBelowDoneOrRemove(const DirNode* d) {
    for (const auto& f : d->file) {
        if (f.attr.type != Event::EV_REMOVE) {
            return false;
        }
    }
    for (const auto& c : d->dir) {
        if (c->status != DONE && c->attr.type != Event::EV_REMOVE) {
            return false;
        }
        if (!AllBelowDoneOrRemove(c.get())) {
            return false;
        }
    }
    return true;
}

// RETRY nodes do not match; only a node actually handed out, at any depth, counts.
bool EventList2::AnyProcessingNonRemove(const DirNode* d) {
    for (const auto& f : d->file) {
        if (f.status == PROCESSING && f.attr.type != Event::EV_REMOVE) {
            return true;
        }
    }
    for (const auto& c : d->dir) {
        if (c->status == PROCESSING && c->attr.type != Event::EV_REMOVE) {
            return true;
        }
        if (AnyProcessingNonRemove(c.get())) {
            return true;
        }
    }
    return false;
}

// A directory remove about to run while things below it still wait: the remover must look
// at the subtree with stat instead of deleting it blindly.
void EventList2::MarkRemoveBeforePop(DirNode* c) {
    // Nothing to mark unless the directory is a remove, has children, and something below it is
    // neither DONE nor itself a remove; otherwise removing the whole tree matches what is pending.
    if (c->attr.type != Event::EV_REMOVE || (c->dir.empty() && c->file.empty()) ||
        AllBelowDoneOrRemove(c)) {
        return;
    }
    const ustring path = DirPath(c);
    if (c->attr.IsServer()) {
        c->attr.mode |= F_SERVER_SUBDIR_RESCAN_STAT;
        Logger::LogMsg(Logger::L_INFO, kLog,
                       "[INFO] event-list2(%d): Mark node to be SetServerSubDirRescanWithStat("
                       "sub-node not empty) [%s].\n",
                       __LINE__, path.c_str_utf8());
    } else {
        c->attr.mode |= F_LOCAL_SUBDIR_RESCAN_STAT;
        Logger::LogMsg(Logger::L_INFO, kLog,
                       "[INFO] event-list2(%d): Mark node to be SetLocalSubDirRescanWithStat("
                       "sub-node not empty) [%s].\n",
                       __LINE__, path.c_str_utf8());
    }
}

// Called when a directory is skipped because something below it runs. It is marked only when a
// non-remove event below is running and the remove's own side has a running count. Example: a
// local remove of /a while a server download of /a/f runs gives refLocalCount 0, so nothing is
// marked.
void EventList2::MarkRemoveBlocked(DirNode* c) {
    if (c->attr.type != Event::EV_REMOVE || !AnyProcessingNonRemove(c)) {
        return;
    }
    const ustring path = DirPath(c);
    if (c->attr.IsServer() && c->refServerCount != 0) {
        c->attr.mode |= F_SERVER_SUBDIR_RESCAN_STAT;
        Logger::LogMsg(Logger::L_INFO, kLog,
                       "[INFO] event-list2(%d): Mark node to be SetServerSubDirRescanWithStat("
                       "sub-node processing) [%s].\n",
                       __LINE__, path.c_str_utf8());
    } else if (!c->attr.IsServer() && c->refLocalCount != 0) {
        c->attr.mode |= F_LOCAL_SUBDIR_RESCAN_STAT;
        Logger::LogMsg(Logger::L_INFO, kLog,
                       "[INFO] event-list2(%d): Mark node to be SetLocalSubDirRescanWithStat("
                       "sub-node processing) [%s].\n",
                       __LINE__, path.c_str_utf8());
    }
}

// Files of `n` come first, in list order, and the first WAITING one is taken. Otherwise the
// subdirectories are tried in list order; only files of `n` itself are looked at before them.
bool EventList2::PopFrom(DirNode* n, Event& e) {
    for (auto& f : n->file) {
        if (f.status != WAITING) {
            continue;
        }
        f.status = PROCESSING;
        // Counts the file as running in `n` and every directory above it, up to but excluding the
        // root.
        AddRef(n, f.attr.IsServer(), 1);
        e = f.attr.ToEvent();
        const ustring path = ChildPath(n, f.name);
        Logger::LogMsg(Logger::L_DEBUG, kLog,
                       "[DEBUG] event-list2(%d): [Pop File Event] = [%s], server = [%d], type = "
                       "[%d], path = [%s]\n",
                       __LINE__, e.toString().c_str_utf8(), f.attr.IsServer() ? 1 : 0, f.attr.type,
                       path.c_str_utf8());
        return true;
    }
    for (auto& child : n->dir) {
        DirNode* c = child.get();
        // A running or RETRY directory is skipped together with its whole subtree, so nothing
        // inside it starts while it runs.
        if (c->status == PROCESSING || c->status == RETRY) {
            continue;
        }
        if (c->status == DONE) {
            // A container: nothing after it is reached before it has been emptied.
            return PopFrom(c, e);
        }
        // A WAITING directory with a running event below waits for it to finish; later siblings
        // may still be handed out.
        if (c->refServerCount != 0 || c->refLocalCount != 0) {
            MarkRemoveBlocked(c);
            continue;
        }
        MarkRemoveBeforePop(c);
        c->status = PROCESSING;
        // Counted from `n` upward, not in `c` itself, so c's counters still describe only what
        // lies strictly below it.
        AddRef(n, c->attr.IsServer(), 1);
        e = c->attr.ToEvent();
        const ustring path = DirPath(c);
        Logger::LogMsg(Logger::L_INFO, kLog,
                       "[INFO] event-list2(%d): [Pop Dir Event] = [%s], server = [%d], type = "
                       "[%d], path = [%s]\n",
                       __LINE__, e.toString().c_str_utf8(), c->attr.IsServer() ? 1 : 0,
                       c->attr.type, path.c_str_utf8());
        return true;
    }
    return false;
}

int EventList2::Pop(Event& e) {
    MutexLock guard(mutex);
    // -1 also when the tree is empty, or when the first reachable container holds nothing ready.
    return PopFrom(root.get(), e) ? 0 : -1;
}

int EventList2::Pop(const ustring& path, Event& e) {
    MutexLock guard(mutex);
    return PopAt(path, -1, e);
}

int EventList2::Pop(const ustring& path, bool is_dir, Event& e) {
    MutexLock guard(mutex);
    return PopAt(path, is_dir ? 1 : 0, e);
}

// Ignores the hand-out order and the sibling blocking: a WAITING, RETRY or already PROCESSING node
// is handed out. Only a missing node or a DONE container fails.
int EventList2::PopAt(const ustring& path, int kind, Event& e) {
    SplitPath sp;
    if (Split(path, sp) != 0) {
        return -1;
    }
    DirNode* parent = WalkDirs(sp, false);
    if (parent == nullptr) {
        return -1;
    }
    Status* status = nullptr;
    Attribute* attr = nullptr;
    // kind -1 tries the directory first and falls back to the file; 0 skips the directory, and 1
    // skips the file.
    DirNode* d = kind != 0 ? FindDir(parent, sp.base) : nullptr;
    FileNode* f = (d == nullptr && kind != 1) ? FindFile(parent, sp.base) : nullptr;
    if (d != nullptr) {
        status = &d->status;
        attr = &d->attr;
    } else if (f != nullptr) {
        status = &f->status;
        attr = &f->attr;
    }
    // A DONE directory holds no event to hand out.
    if (status == nullptr || *status == DONE) {
        return -1;
    }
    // Count a running event once, even when the node was already running.
    if (*status != PROCESSING) {
        AddRef(parent, attr->IsServer(), 1);
    }
    *status = PROCESSING;
    e = attr->ToEvent();
    return 0;
}

int EventList2::GetStatus(const ustring& path, bool is_dir) {
    MutexLock guard(mutex);
    SplitPath sp;
    if (Split(path, sp) != 0) {
        return -1;
    }
    DirNode* parent = WalkDirs(sp, false);
    if (parent == nullptr) {
        return -1;
    }
    if (is_dir) {
        DirNode* d = FindDir(parent, sp.base);
        // The Status enum value as an int, so -1 cannot clash with a real status.
        return d == nullptr ? -1 : d->status;
    }
    FileNode* f = FindFile(parent, sp.base);
    return f == nullptr ? -1 : f->status;
}

bool EventList2::HasLocalRemove(const ustring& path) {
    MutexLock guard(mutex);
    SplitPath sp;
    if (Split(path, sp) != 0) {
        return false;
    }
    // A DONE container's attribute is cleared, so only stored events count, whether WAITING,
    // PROCESSING or RETRY.
    auto removes = [](Status status, const Attribute& attr) {
        return status != DONE && attr.type == Event::EV_REMOVE && !attr.IsServer();
    };
    DirNode* cur = root.get();
    // Each directory on the way is checked, so a pending local remove of /a answers true for
    // "/a/b/f" before b is looked up. A missing component answers false.
    for (const auto& comp : sp.dirs) {
        cur = FindDir(cur, comp);
        if (cur == nullptr) {
            return false;
        }
        if (removes(cur->status, cur->attr)) {
            return true;
        }
    }
    const DirNode* d = FindDir(cur, sp.base);
    if (d != nullptr && removes(d->status, d->attr)) {
        return true;
    }
    const FileNode* f = FindFile(cur, sp.base);
    return f != nullptr && removes(f->status, f->attr);
}

// Walks upward, removing each empty DONE container until it reaches the root or a directory that
// holds an event or still has children.
void EventList2::PruneEmpty(DirNode* d) {
    while (d != nullptr && d->parent != nullptr && d->status == DONE && d->dir.empty() &&
           d->file.empty()) {
        DirNode* parent = d->parent;
        parent->dir.remove(d->name.c_str_utf8());
        d = parent;
    }
}

// The node must exist, be on the same side as `e`, and be PROCESSING; a RETRY node fails here, so
// the event merged into it stays pending.
int EventList2::DoneDir(DirNode* parent, const std::string& base, const Event& e) {
    const char* path = e.m_path.c_str_utf8();
    if (parent == nullptr) {
        Logger::LogMsg(Logger::L_DEBUG, kLog,
                       "[DEBUG] event-list2(%d): Failed to UpdateDirDoneEvent(parent not found) "
                       "[%s].\n",
                       __LINE__, path);
        return -1;
    }
    DirNode* d = FindDir(parent, base);
    if (d == nullptr) {
        Logger::LogMsg(Logger::L_DEBUG, kLog,
                       "[DEBUG] event-list2(%d): Failed to UpdateDirDoneEvent(DirNode not found) "
                       "[%s].\n",
                       __LINE__, path);
        return -1;
    }
    if (d->attr.IsServer() != e.IsServer()) {
        Logger::LogMsg(Logger::L_DEBUG, kLog,
                       "[DEBUG] event-list2(%d): Failed to UpdateDirDoneEvent(attr mode is diff) "
                       "[%s].\n",
                       __LINE__, path);
        return -1;
    }
    if (d->status != PROCESSING) {
        Logger::LogMsg(Logger::L_DEBUG, kLog,
                       "[DEBUG] event-list2(%d): Failed to UpdateDirDoneEvent(NOT PROCESSING) [%s] "
                       "in status[%d].\n",
                       __LINE__, path, static_cast<int>(d->status));
        return -1;
    }
    AddRef(parent, d->attr.IsServer(), -1);
    CountUp(d->attr, -1);
    // A leaf directory goes, and so do any containers above it that it leaves empty. A directory
    // with children becomes a DONE container, which lets PopFrom reach its children.
    if (d->dir.empty() && d->file.empty()) {
        parent->dir.remove(d->name.c_str_utf8());
        PruneEmpty(parent);
    } else {
        d->status = DONE;
        d->attr.clear();
    }
    return 0;
}

// The same checks as DoneDir; on success the file node always goes, and containers left empty
// above it are pruned.
int EventList2::DoneFile(DirNode* parent, const std::string& base, const Event& e) {
    const char* path = e.m_path.c_str_utf8();
    if (parent == nullptr) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] event-list2(%d): Failed to UpdateFileDoneEvent(parent not found) "
                       "[%s]\n",
                       __LINE__, path);
        return -1;
    }
    FileNode* f = FindFile(parent, base);
    if (f == nullptr) {
        Logger::LogMsg(Logger::L_DEBUG, kLog,
                       "[DEBUG] event-list2(%d): Failed to UpdateFileDoneEvent(FileNode not found) "
                       "[%s].\n",
                       __LINE__, path);
        return -1;
    }
    if (f->attr.IsServer() != e.IsServer()) {
        Logger::LogMsg(Logger::L_DEBUG, kLog,
                       "[DEBUG] event-list2(%d): Failed to UpdateFileDoneEvent(attr mode is diff) "
                       "[%s].\n",
                       __LINE__, path);
        return -1;
    }
    if (f->status != PROCESSING) {
        Logger::LogMsg(Logger::L_DEBUG, kLog,
                       "[DEBUG] event-list2(%d): Failed to UpdateFileDoneEvent(NOT PROCESSING) "
                       "[%s] in status[%d].\n",
                       __LINE__, path, static_cast<int>(f->status));
        return -1;
    }
    AddRef(parent, f->attr.IsServer(), -1);
    CountUp(f->attr, -1);
    parent->file.remove(f->name.c_str_utf8());
    PruneEmpty(parent);
    return 0;
}

int EventList2::DoneEvent(const Event& e) {
    MutexLock guard(mutex);
    SplitPath sp;
    int ret = -1;
    if (Split(e.m_path, sp) == 0) {
        DirNode* parent = WalkDirs(sp, false);
        // The node's kind follows F_DIR of `e`. The parent is looked up without creating anything,
        // so a missing parent reaches DoneDir or DoneFile as null and fails there.
        ret = e.IsDir() ? DoneDir(parent, sp.base, e) : DoneFile(parent, sp.base, e);
    }
    Logger::LogMsg(Logger::L_DEBUG, kLog, "[DEBUG] event-list2(%d): DoneEvent ret = [%d], %s.\n",
                   __LINE__, ret, e.toString().c_str_utf8());
    Logger::LogMsg(Logger::L_DEBUG, kLog,
                   "[DEBUG] event-list2(%d): DoneEvent local event = [%d], server event = [%d]\n",
                   __LINE__, local_event_count, server_event_count);
    return ret;
}

int EventList2::Redo(const ustring& path) {
    MutexLock guard(mutex);
    return RedoAt(path, -1);
}

int EventList2::Redo(const ustring& path, bool is_dir) {
    MutexLock guard(mutex);
    return RedoAt(path, is_dir ? 1 : 0);
}

// Nothing moves unless the node is found. Moving the directories on the way, and then the node, to
// the ends of their lists makes PopFrom try the other siblings first. Example: for /a/b/f, b goes
// to the end of a's directories, a to the end of the root's, and f to the end of b's files.
int EventList2::RedoAt(const ustring& path, int kind) {
    SplitPath sp;
    if (Split(path, sp) != 0) {
        return -1;
    }
    DirNode* parent = WalkDirs(sp, false);
    if (parent == nullptr) {
        return -1;
    }
    DirNode* d = kind != 0 ? FindDir(parent, sp.base) : nullptr;
    FileNode* f = (d == nullptr && kind != 1) ? FindFile(parent, sp.base) : nullptr;
    if (d == nullptr && f == nullptr) {
        return -1;
    }
    // Found: now move the directories on the way, then the node, to the ends of their lists.
    for (DirNode* p = parent; p->parent != nullptr; p = p->parent) {
        auto& siblings = p->parent->dir;
        siblings.move_to_end(p->name.c_str_utf8());
    }
    Status* status = nullptr;
    bool server = false;
    if (d != nullptr) {
        parent->dir.move_to_end(sp.base);
        status = &d->status;
        server = d->attr.IsServer();
    } else {
        parent->file.move_to_end(sp.base);
        status = &f->status;
        server = f->attr.IsServer();
    }
    // A PROCESSING node leaves the running counts of its parents; a RETRY node was already taken
    // out of them by MergeInto.
    if (*status == PROCESSING) {
        AddRef(parent, server, -1);
    }
    // A DONE directory has no event of its own to wait with.
    if (*status != DONE) {
        *status = WAITING;
    }
    return 0;
}
