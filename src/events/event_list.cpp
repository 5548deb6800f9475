// EventList2: construction, path walking, insertion and merging, directory-remove absorption.
// Hand-out, completion and Redo are in event_list_pop.cpp.

#include "base/logger.h"
#include "events/event_list.h"
#include "store/file_status_db.h"

namespace {
const char* const kLog = "event_list_debug";
constexpr size_t kMaxPath = 4095;
constexpr size_t kMaxName = 1023;
}  // namespace

// Copies every stored field of the Event one to one; nodeID is not set here, so it keeps its
// default 0.
EventList2::Attribute EventList2::Attribute::FromEvent(const Event& e) {
    Attribute a;
    a.type = e.m_type;
    a.mode = e.m_mode;
    a.syncID = e.m_sync_id;
    a.maxSyncID = e.m_max_id;
    a.sessID = e.m_sess_id;
    a.hash = e.m_data_hash;
    a.path = e.m_path;
    a.opt = e.m_opt;
    a.mac_attr_hash = e.m_mac_attr_hash;
    a.size = e.m_data_size;
    a.mac_attr_size = e.m_mac_attr_size;
    a.time = e.m_time;
    a.exec_bit = e.m_exec_bit;
    return a;
}

// The inverse of FromEvent: the int type is cast back to Event::Type, and nodeID is not carried
// into the Event.
Event EventList2::Attribute::ToEvent() const {
    Event e;
    e.m_type = static_cast<Event::Type>(type);
    e.m_mode = mode;
    e.m_sync_id = syncID;
    e.m_max_id = maxSyncID;
    e.m_sess_id = sessID;
    e.m_data_hash = hash;
    e.m_path = path;
    e.m_opt = opt;
    e.m_mac_attr_hash = mac_attr_hash;
    e.m_data_size = size;
    e.m_mac_attr_size = mac_attr_size;
    e.m_time = time;
    e.m_exec_bit = exec_bit;
    return e;
}

// The root keeps a null parent and the default DONE status, so it never holds an event of its own;
// DirPath gives the root an empty string, which is why child paths come out beginning with "/".
EventList2::EventList2() : root(std::make_unique<DirNode>()) {
    root->name = "/";
}

EventList2::~EventList2() = default;

// Cuts the UTF-8 path to kMaxPath bytes and splits it at the last "/" into base and directory
// components, each cut to kMaxName bytes. Example: "/a/b/c.txt" gives base "c.txt" and dirs {"a",
// "b"}. Empty components are skipped, so "/a//b/c" splits like "/a/b/c", and "c" alone gives no
// dirs. The cut happens before the trailing-slash test, so a long path can be cut to end in "/"
// and then be rejected.
int EventList2::Split(const ustring& path, SplitPath& out) {
    std::string p(path.c_str_utf8());
    if (p.size() > kMaxPath) {
        p.resize(kMaxPath);
    }
    // Rejects an empty path and any path ending in "/", including "/" itself.
    if (p.empty() || p.back() == '/') {
        return -1;
    }
    const size_t slash = p.rfind('/');
    out.base = slash == std::string::npos ? p : p.substr(slash + 1);
    if (out.base.size() > kMaxName) {
        out.base.resize(kMaxName);
    }
    // Cleared because the caller's SplitPath may already hold components from an earlier split.
    out.dirs.clear();
    const std::string dirpart = slash == std::string::npos ? std::string() : p.substr(0, slash);
    size_t pos = 0;
    // Tracing dirpart "/a/b": pos 0 finds "/" at 0, so the empty component is skipped and pos
    // becomes 1; then "a" is taken and pos becomes 3; then no slash is found, next becomes 4, "b"
    // is taken, and pos 5 ends the loop.
    while (pos < dirpart.size()) {
        size_t next = dirpart.find('/', pos);
        if (next == std::string::npos) {
            next = dirpart.size();
        }
        if (next > pos) {
            out.dirs.push_back(dirpart.substr(pos, std::min(next - pos, kMaxName)));
        }
        pos = next + 1;
    }
    return 0;
}

// Key extractor for Children: it names the entry under which a node is indexed in by_name.
const ustring& EventList2::DirName::operator()(const std::unique_ptr<DirNode>& d) const {
    return d->name;
}

const ustring& EventList2::FileName::operator()(const FileNode& f) const {
    return f.name;
}

// A hashed lookup through Children::find, with no walk of the list; returns null when no directory
// of that name exists.
EventList2::DirNode* EventList2::FindDir(DirNode* parent, const std::string& name) {
    auto it = parent->dir.find(name);
    return it == parent->dir.end() ? nullptr : it->get();
}

EventList2::FileNode* EventList2::FindFile(DirNode* parent, const std::string& name) {
    auto it = parent->file.find(name);
    // A pointer into the std::list element; it stays valid across move_to_end and is lost only
    // when that element is erased.
    return it == parent->file.end() ? nullptr : &*it;
}

// With `create`, each missing component is added as a container: its status is the default DONE
// and its attribute is empty, so it carries no event and is not counted. Without `create`, the
// walk returns null at the first missing component. With no components it returns the root.
EventList2::DirNode* EventList2::WalkDirs(const SplitPath& sp, bool create) {
    DirNode* cur = root.get();
    for (const auto& comp : sp.dirs) {
        DirNode* next = FindDir(cur, comp);
        if (next == nullptr) {
            if (!create) {
                return nullptr;
            }
            auto node = std::make_unique<DirNode>();
            node->name = ustring(comp);
            node->parent = cur;
            next = node.get();
            cur->dir.push_back(std::move(node));
        }
        cur = next;
    }
    return cur;
}

// Recursion stops at the root, which gives an empty string. Example: node "b" under "a" under the
// root gives "" + "/a", then "/a" + "/b", so "/a/b".
ustring EventList2::DirPath(const DirNode* d) {
    if (d == nullptr || d->parent == nullptr) {
        return ustring();
    }
    return ChildPath(d->parent, d->name);
}

ustring EventList2::ChildPath(const DirNode* parent, const ustring& name) {
    ustring out = DirPath(parent);
    out += "/";
    out += name;
    return out;
}

// The F_SERVER bit of the stored attribute decides which total moves. Every add must therefore be
// matched by a remove made with the same attribute, before that attribute is overwritten or
// cleared.
void EventList2::CountUp(const Attribute& attr, int delta) {
    if (attr.IsServer()) {
        server_event_count += delta;
    } else {
        local_event_count += delta;
    }
}

// Adjusts every directory from `parent` up to the root, but not the root itself. A running event
// at /a/b/f therefore raises the counters of a and b only. PopFrom reads these counters to hold
// back a directory while something below it runs.
void EventList2::AddRef(DirNode* parent, bool server, int delta) {
    for (DirNode* p = parent; p != nullptr && p->parent != nullptr; p = p->parent) {
        if (server) {
            p->refServerCount += delta;
        } else {
            p->refLocalCount += delta;
        }
    }
}

int EventList2::Push(const Event& e) {
    Logger::LogMsg(Logger::L_INFO, kLog, "[INFO] event-list2(%d): [Push Event] = [%s]\n", __LINE__,
                   e.toString().c_str_utf8());
    // Filled by the merge and then dropped.
    Event old_event;
    return Push(e, old_event);
}

int EventList2::Push(const Event& e, Event& old_event) {
    // The lock is held for the whole merge, so no Pop can observe a half-merged node.
    MutexLock guard(mutex);
    return PushLocked(e, old_event);
}

// Only for a valid local file remove whose path splits and whose held_sync_id is not zero. Any
// other event falls through to the ordinary merge.
int EventList2::PushLocalRemoval(const Event& e, uint64_t held_sync_id) {
    Logger::LogMsg(Logger::L_INFO, kLog, "[INFO] event-list2(%d): [Push Event] = [%s]\n", __LINE__,
                   e.toString().c_str_utf8());
    MutexLock guard(mutex);
    SplitPath sp;
    if (e.m_type == Event::EV_REMOVE && !e.IsDir() && !e.IsServer() && held_sync_id != 0 &&
        e.IsValid() && Split(e.m_path, sp) == 0) {
        DirNode* parent = WalkDirs(sp, false);
        FileNode* f = parent == nullptr ? nullptr : FindFile(parent, sp.base);
        // Example: a pending server change with syncID 7 and held_sync_id 7 is replaced. With
        // syncID 8, or with FORCE_SYNC_ID, it is merged, and HandleTypeConflict then keeps the
        // server change. Only a WAITING node qualifies, so a running or RETRY node is left to the
        // merge.
        if (f != nullptr && f->status == WAITING && f->attr.IsServer() &&
            f->attr.type != Event::EV_REMOVE && f->attr.syncID != Event::FORCE_SYNC_ID &&
            f->attr.syncID <= held_sync_id) {
            Logger::LogMsg(Logger::L_INFO, kLog,
                           "[INFO] event-list2(%d): Local remove replaces the pending server "
                           "event of a version already held (%llu <= %llu) [%s].\n",
                           __LINE__, static_cast<unsigned long long>(f->attr.syncID),
                           static_cast<unsigned long long>(held_sync_id), e.m_path.c_str_utf8());
            // The node keeps WAITING status; the counters move from the server total to the local
            // one because the attribute changes side.
            CountUp(f->attr, -1);
            f->attr = Attribute::FromEvent(e);
            CountUp(f->attr, 1);
            return 0;
        }
    }
    Event old_event;
    return PushLocked(e, old_event);
}

int EventList2::PushLocked(const Event& e, Event& old_event) {
    SplitPath sp;
    // An empty event has nothing to merge; storing it would break the counters.
    if (!e.IsValid() || Split(e.m_path, sp) != 0) {
        return -1;
    }
    const Attribute attr = Attribute::FromEvent(e);
    // Parents are created before the node is looked up, so a rejected event never reaches this
    // line, and an accepted one always finds its directory chain.
    DirNode* parent = WalkDirs(sp, true);
    // The caller sees an empty old_event whenever a new node is created.
    old_event.clear();
    // A directory and a file of the same name are kept as separate nodes in separate lists.
    if (e.IsDir()) {
        DirNode* n = FindDir(parent, sp.base);
        if (n == nullptr) {
            auto node = std::make_unique<DirNode>();
            node->name = ustring(sp.base);
            node->parent = parent;
            node->status = WAITING;
            node->attr = attr;
            parent->dir.push_back(std::move(node));
            CountUp(attr, 1);
            return 0;
        }
        // A remove that survives the merge at once drops the pending events below it that it makes
        // pointless. The limit is the remove's own side and syncID.
        MergeInto(n->status, n->attr, attr, parent, true, old_event);
        if (n->attr.type == Event::EV_REMOVE) {
            Absorb(n, n->attr.IsServer(), n->attr.syncID);
        }
        return 0;
    }
    FileNode* f = FindFile(parent, sp.base);
    if (f == nullptr) {
        FileNode node;
        node.name = ustring(sp.base);
        node.status = WAITING;
        node.attr = attr;
        parent->file.push_back(std::move(node));
        CountUp(attr, 1);
        return 0;
    }
    MergeInto(f->status, f->attr, attr, parent, false, old_event);
    return 0;
}

void EventList2::MergeInto(Status& status, Attribute& attr, const Attribute& incoming,
                           DirNode* parent, bool is_dir, Event& old_event) {
    // old_event takes what the node held before any change, including a DONE container's cleared
    // attribute.
    old_event = attr.ToEvent();
    const Status was = status;
    // A DONE node is a container and was never counted, so it takes the incoming attribute without
    // a conflict check and without a count decrement.
    if (was == DONE) {
        attr = incoming;
    } else {
        if (was == PROCESSING) {
            // The running event no longer counts as running under its parents. The node becomes
            // RETRY, and DoneEvent refuses RETRY nodes, so no later decrement would balance it.
            AddRef(parent, attr.IsServer(), -1);
        }
        CountUp(attr, -1);
        attr = HandleConflict(attr, incoming, is_dir);
    }
    // A node merged while handed out becomes RETRY, which PopFrom skips. It runs again only
    // through Pop(path) or after Redo; WAITING and DONE nodes become WAITING.
    status = (was == PROCESSING || was == RETRY) ? RETRY : WAITING;
    CountUp(attr, 1);
}

EventList2::Attribute EventList2::HandleTypeConflict(const Attribute& serv_attr,
                                                     const Attribute& local_attr) {
    // A server removal is never swallowed by a local change, whichever came first: that change
    // may be the watcher's echo of this daemon's own download, or a start-up rescan's "maybe
    // modified" for a file that turns out unchanged; the pull has moved past the removal, so
    // dropping it would leave the file here for good. The removal keeps a real local edit
    // under a conflict name, as for directories.
    if (local_attr.type == Event::EV_REMOVE || serv_attr.type == Event::EV_REMOVE) {
        // The server attribute is returned unchanged here, with no F_CONFLICT mark, even when it
        // is the server removal that wins.
        return serv_attr;
    }
    // Both sides changed the file: the server version wins and is marked F_CONFLICT.
    Attribute result = serv_attr;
    result.mode |= F_CONFLICT;
    return result;
}

// For files, a side mismatch goes to HandleTypeConflict, two local events keep the newer one, and
// two server events keep the higher syncID, with a tie going to the old one. Example: old syncID 5
// with new 3 keeps old, and old 5 with new 5 keeps old. An old FORCE_SYNC_ID always yields the new
// event.
EventList2::Attribute EventList2::HandleConflict(const Attribute& old_attr,
                                                 const Attribute& new_attr, bool is_dir) {
    // An empty side gives no conflict: the other attribute is returned whole.
    if (old_attr.type == Event::EV_EMPTY) {
        return new_attr;
    }
    if (new_attr.type == Event::EV_EMPTY) {
        return old_attr;
    }
    const bool old_server = old_attr.IsServer();
    const bool new_server = new_attr.IsServer();
    // A pending forced download always gives way to a real server event.
    const bool old_forced = old_attr.syncID == Event::FORCE_SYNC_ID;
    if (!is_dir) {
        if (old_server != new_server) {
            return old_server ? HandleTypeConflict(old_attr, new_attr)
                              : HandleTypeConflict(new_attr, old_attr);
        }
        if (old_server) {
            return (old_attr.syncID >= new_attr.syncID && !old_forced) ? old_attr : new_attr;
        }
        return new_attr;
    }
    // For directories, a side mismatch is not a conflict: the later event wins, except that of two
    // server events the lower or equal syncID yields, under the same rule as for files.
    Attribute result = new_attr;
    if (old_server && new_server && !(new_attr.syncID > old_attr.syncID || old_forced)) {
        result = old_attr;
    }
    // The directory was removed and then came back: what was below it must be looked at again.
    if (old_attr.type == Event::EV_REMOVE && result.type != Event::EV_REMOVE) {
        // The rescan flag follows the side of the earlier removal, not the side of the result.
        if (old_server) {
            result.mode |= F_SERVER_SUBDIR_RESCAN;
            Logger::LogMsg(Logger::L_INFO, kLog,
                           "[INFO] event-list2(%d): Mark node to be ServerSubDirRescan(pre-event "
                           "dir delete) [%s].\n",
                           __LINE__, result.path.c_str_utf8());
        } else {
            result.mode |= F_LOCAL_SUBDIR_RESCAN;
            Logger::LogMsg(Logger::L_INFO, kLog,
                           "[INFO] event-list2(%d): Mark node to be LocalSubDirRescan(pre-event "
                           "dir delete) [%s].\n",
                           __LINE__, result.path.c_str_utf8());
        }
    }
    return result;
}

void EventList2::RemoveFileStatus(const ustring& path) {
    // The store is keyed by the full local path: watch_path plus the session path.
    ustring full = watch_path + path;
    // A failed removal is only logged; the tree change around it still goes ahead.
    if (FileStatusDB::rmFileStatByPath(full) != 0) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] event-list2(%d): Failed to rm synced event from FStatDB [%s].\n",
                       __LINE__, full.c_str_utf8());
    }
}

// Visits everything below `d`, which now holds a remove of side `server` with sync id `limit`,
// and drops the waiting events that the remove makes pointless. Returns how many nodes stay.
int EventList2::Absorb(DirNode* d, bool server, uint64_t limit) {
    int kept = 0;
    // Only a server remove spares anything by version: a server event with syncID at or above the
    // limit stays. Example: a remove at 10 keeps a change at 12 and drops one at 9. For a local
    // remove, `newer` is always false.
    auto newer = [&](const Attribute& a) { return server && a.syncID >= limit; };
    // Post-order: each child's subtree is absorbed first, so kept_c is known before the child
    // itself is judged.
    for (auto it = d->dir.begin(); it != d->dir.end();) {
        DirNode* c = it->get();
        const int kept_c = Absorb(c, server, limit);
        const bool same_side = c->attr.IsServer() == server;
        // Only a WAITING event on the same side as the remove, and not newer, is cancelled.
        // PROCESSING and RETRY directories stay, and are counted in `kept`.
        const bool cancel = c->status == WAITING && same_side && !newer(c->attr);
        const ustring path = DirPath(c);
        // A DONE container is not counted, so only a cancelled WAITING node gives back its count.
        if (kept_c == 0 && (c->status == DONE || cancel)) {
            if (c->status == WAITING) {
                CountUp(c->attr, -1);
            }
            RemoveFileStatus(path);
            Logger::LogMsg(Logger::L_DEBUG, kLog,
                           "[DEBUG] event-list2(%d): [Remove Dir Node] = [%s]\n", __LINE__,
                           path.c_str_utf8());
            it = d->dir.erase(it);
            continue;
        }
        Logger::LogMsg(Logger::L_DEBUG, kLog,
                       "[DEBUG] event-list2(%d): [Cannot Remove Dir Node] = [%s],refTemp = "
                       "[%d],status = [%d], event_mode_equal[%d]\n",
                       __LINE__, path.c_str_utf8(), kept_c, static_cast<int>(c->status),
                       same_side ? 1 : 0);
        // Something below stays, so the node cannot go. It becomes an empty DONE container that
        // still leads PopFrom to what stays below.
        if (cancel) {
            CountUp(c->attr, -1);
            c->status = DONE;
            RemoveFileStatus(path);
            c->attr.clear();
        }
        // This child plus everything kept below it.
        kept += kept_c + 1;
        ++it;
    }
    for (auto it = d->file.begin(); it != d->file.end();) {
        const ustring path = ChildPath(d, it->name);
        // Running or RETRY files, files of the other side, and newer server events stay. Every
        // other file is dropped together with its file-status record.
        const bool stays = it->status == PROCESSING || it->status == RETRY ||
                           it->attr.IsServer() != server || newer(it->attr);
        if (stays) {
            Logger::LogMsg(Logger::L_DEBUG, kLog,
                           "[DEBUG] event-list2(%d): [Cannot Remove File Node] = [%s]\n", __LINE__,
                           path.c_str_utf8());
            ++kept;
            ++it;
            continue;
        }
        if (it->status == WAITING) {
            CountUp(it->attr, -1);
        }
        RemoveFileStatus(path);
        Logger::LogMsg(Logger::L_DEBUG, kLog,
                       "[DEBUG] event-list2(%d): [Remove File Node] = [%s]\n", __LINE__,
                       path.c_str_utf8());
        it = d->file.erase(it);
    }
    return kept;
}

// Replacing the root destroys the whole tree, ref counters included. File-status records are not
// touched.
void EventList2::Clear() {
    MutexLock guard(mutex);
    Logger::LogMsg(Logger::L_INFO, kLog, "[INFO] event-list2(%d): ========Clear=========\n",
                   __LINE__);
    root = std::make_unique<DirNode>();
    root->name = "/";
    server_event_count = 0;
    local_event_count = 0;
}

bool EventList2::IsEmpty() {
    MutexLock guard(mutex);
    // Only the root's child lists are checked, so a tree with nothing but containers still counts
    // as not empty.
    return root->dir.empty() && root->file.empty();
}

int EventList2::GetServerEventCount() {
    MutexLock guard(mutex);
    // Counts every stored event on this side, whether WAITING, PROCESSING or RETRY; DONE
    // containers are never counted.
    return server_event_count;
}

int EventList2::GetLocalEventCount() {
    MutexLock guard(mutex);
    return local_event_count;
}
