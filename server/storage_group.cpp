// Group commit of uploaded files: requests for one view that wait at the same time share the
// sync of their files' data (one syncfs, or per file: fsyncs started when each request joins,
// on a pool of threads, so that they overlap the group before and the journal commits them
// together), one intent transaction, the sync of the renames (one syncfs, or one fsync per
// parent directory) and one entry transaction, instead of paying those syncs one request
// after another. The commit order of each file stays the one written down in storage.h: data
// durable and intent committed, rename, directory entry durable, entry committed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <utility>

#include "base/logger.h"
#include "server/history.h"
#include "server/storage.h"

namespace {

// Most members of one group: bounds how long the first of them waits for its reply.
constexpr size_t kMaxGroup = 64;

}  // namespace

// One member on its way through the group.
struct Storage::GroupMember {
    FileCommit* c = nullptr;
    const ViewTree* tree = nullptr;
    std::vector<std::string> comps;
    Intent in;
    posix_io::UniqueFd dir;  // parent directory after the rename
};

int Storage::CommitInGroup(FileCommit& c) {
    JoinGroup(c);
    return AwaitGroup(c);
}

void Storage::StartDataSync(FileCommit& c) {
    if (c.data_sync)
        return;
    posix_io::UniqueFd fd = std::move(c.staged_fd);
    if (!fd)
        fd.reset(posix_io::RetryEintr([&] {
            return openat(m_staging_fd.get(), c.staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        }));
    int open_errno = fd ? 0 : errno;
    c.data_sync = m_data_sync.Start(std::move(fd), open_errno);
}

void Storage::JoinGroup(FileCommit& c) {
    // Per file: the fsync runs while the commit waits for its group (and while the group
    // before it commits), off the connection's thread. With one syncfs for the group there is
    // nothing to start.
    c.data_sync.reset();
    if (m_commit_sync == CommitSync::kFiles)
        StartDataSync(c);
    else
        c.staged_fd.reset();
    std::lock_guard<std::mutex> lock(m_group_mutex);
    c.committed = false;
    c.staged_taken = false;
    c.sig_taken = false;
    m_group_waiting[c.view_id].push_back(&c);
}

int Storage::AwaitGroup(FileCommit& c) {
    std::unique_lock<std::mutex> lock(m_group_mutex);
    while (!c.committed) {
        if (m_group_leading.count(c.view_id) != 0) {
            m_group_cv.wait(lock);
            continue;
        }
        // Lead: everything waiting for this view, but each path once (a second commit of a
        // path must be checked against what the first one records, so it waits for the next
        // group).
        std::vector<FileCommit*> group, rest;
        std::set<std::string> paths;
        for (FileCommit* w : m_group_waiting[c.view_id]) {
            if (group.size() < kMaxGroup && paths.insert(w->path).second)
                group.push_back(w);
            else
                rest.push_back(w);
        }
        m_group_waiting[c.view_id].swap(rest);
        m_group_leading.insert(c.view_id);
        lock.unlock();
        {
            std::lock_guard<ViewMutex> view(ViewLock(c.view_id));
            CommitFiles(group);
        }
        lock.lock();
        for (FileCommit* g : group)
            g->committed = true;
        m_group_leading.erase(c.view_id);
        m_group_cv.notify_all();
    }
    return c.rc;
}

int Storage::CheckGroupMember(FileCommit& c, const ViewTree** tree,
                              std::vector<std::string>* comps, struct stat* staged) {
    EntryRow now;
    int rc = m_db->GetEntry(c.view_id, c.path, &now);
    if (rc < 0)
        return kDbError;
    bool is_live = rc == 1 && now.live();
    if (is_live != c.expect_live || (is_live && now.sync_id != c.expect_sync_id)) {
        // The same content committed since the check (the retry of an upload whose reply was
        // lost, or one file from two machines at once): nothing to change and no conflict, as
        // when the check itself finds it there.
        if (is_live && !now.is_dir && now.hash == c.hash && now.size == c.size) {
            c.result.sync_id = now.sync_id;
            c.result.max_id = now.max_id;
            c.file_id = now.file_id;
            return kAlreadyThere;
        }
        return kBaseChanged;
    }
    if (!(*tree = ItemTree(c.view_id, c.path, comps)))
        return -EINVAL;
    if ((rc = m_db->CheckParents(c.view_id, c.path)) != 0)
        return rc;
    if (fstatat(m_staging_fd.get(), c.staged.c_str(), staged, AT_SYMLINK_NOFOLLOW) != 0)
        return -errno;
    return 0;
}

void Storage::CommitFiles(const std::vector<FileCommit*>& group) {
    // 1. Each member against the current entries: unchanged base, a tree path, no file among
    //    its ancestors, a staged file to place.
    std::vector<GroupMember> live;
    for (FileCommit* c : group) {
        GroupMember m;
        m.c = c;
        struct stat st;
        c->result = ChangeResult();
        c->rc = CheckGroupMember(*c, &m.tree, &m.comps, &st);
        if (c->rc == kAlreadyThere) {
            c->rc = 0;  // answered with the entry's ids; its staged file is not placed
            continue;
        }
        if (c->rc != 0)
            continue;
        m.in.change.kind = ChangeRequest::kFile;
        m.in.change.view_id = c->view_id;
        m.in.change.path = c->path;
        m.in.change.size = c->size;
        m.in.change.hash = c->hash;
        m.in.change.mtime = c->mtime >= 0 ? c->mtime : static_cast<int64_t>(st.st_mtime);
        m.in.staged = c->staged;
        m.in.ino = st.st_ino;
        live.push_back(std::move(m));
    }
    if (live.empty())
        return;

    // 2. One transaction records the content identities and intents of every member while
    //    their files' fsyncs (per file: all in flight at once) end.
    std::vector<Intent*> intents;
    for (GroupMember& m : live) {
        if (m_commit_sync == CommitSync::kFiles)
            StartDataSync(*m.c);
        intents.push_back(&m.in);
    }
    if (m_db->AddIntents(intents) != 0) {
        for (GroupMember& m : live)
            m.c->rc = kDbError;
        return;
    }

    // 3. Every member's data durable before any is renamed. A member whose file cannot be
    //    made durable fails; its intent goes (nothing of it reached the tree).
    SyncGroupData(live);
    for (GroupMember& m : live) {
        if (m.c->rc != 0) {
            Logger::LogMsg(Logger::L_ERR, "server_debug",
                           "[ERROR] storage(%d): cannot make the upload of '%s' durable (%d)\n",
                           __LINE__, m.c->path.c_str(), m.c->rc);
            DropIntentAfterFailure(m.in.id);
        }
    }

    // 4. Signatures kept, files renamed into the tree.
    for (GroupMember& m : live) {
        FileCommit* c = m.c;
        if (c->rc != 0)
            continue;
        c->file_id = m.in.change.file_id;
        if (!c->sig.empty()) {
            c->sig_taken = rename(c->sig.c_str(), SignaturePath(c->hash, c->size).c_str()) == 0;
            if (!c->sig_taken)
                Logger::LogMsg(Logger::L_WARNING, "server_debug",
                               "[WARNING] storage(%d): cannot keep the signature of '%s'\n",
                               __LINE__, c->path.c_str());
        }
        int dir = m.tree->PlaceSynced(m.comps, m_staging_fd.get(), c->staged);
        if (dir < 0) {
            c->rc = dir;
            DropIntentAfterFailure(m.in.id);
            continue;
        }
        c->staged_taken = true;
        m.dir.reset(dir);
    }

    // 5. The renames made durable. A member whose directory cannot be synced fails, but keeps
    //    its intent: its file did reach the path, and the next start records it.
    SyncGroupDirs(live);

    // 6. One transaction: every entry change.
    std::vector<const ChangeRequest*> changes;
    std::vector<FileCommit*> applied;
    for (GroupMember& m : live) {
        if (m.c->rc == 0) {
            changes.push_back(&m.in.change);
            applied.push_back(m.c);
        }
    }
    std::vector<ChangeResult> results;
    std::vector<int> rcs;
    m_db->ApplyChanges(changes, &results, &rcs);
    bool any = false;
    for (size_t i = 0; i < applied.size(); ++i) {
        applied[i]->rc = rcs[i];
        applied[i]->result = std::move(results[i]);
        if (rcs[i] == 0) {
            any = true;
            DropSignatures(applied[i]->result.orphaned);
        }
    }
    if (m_history && any)
        m_history->Committed(applied);
    if (any)
        m_changes.Notify();
}

void Storage::SyncGroupData(std::vector<GroupMember>& live) {
    const uint64_t nth = ++m_group_syncs;
    int shared = 0;
    if (m_commit_sync == CommitSync::kSyncfs) {
        // Every member's data is on the staging file system: one call makes it all durable
        // (and reports a write error of any of it, so it fails them all).
        shared = posix_io::RetryEintr([&] { return syncfs(m_staging_fd.get()); }) == 0 ? 0 : -errno;
    }
    for (GroupMember& m : live) {
        if (m.c->data_sync) {
            int rc = m_data_sync.Wait(*m.c->data_sync);
            if (m.c->rc == 0)
                m.c->rc = rc;
        }
    }
    if (m_fail_group_sync != 0 && nth == m_fail_group_sync)
        shared = -EIO;
    if (shared != 0)
        for (GroupMember& m : live)
            m.c->rc = shared;
}

void Storage::SyncGroupDirs(std::vector<GroupMember>& live) {
    // Keyed by the directory (per-file mode) or by its file system (syncfs): each synced once.
    std::map<std::pair<dev_t, ino_t>, int> synced;
    for (GroupMember& m : live) {
        struct stat st;
        if (m.c->rc != 0)
            continue;
        if (fstat(m.dir.get(), &st) != 0) {
            m.c->rc = -errno;
            continue;
        }
        const bool whole_fs = m_commit_sync == CommitSync::kSyncfs;
        auto key = std::make_pair(st.st_dev, whole_fs ? ino_t{0} : st.st_ino);
        auto it = synced.find(key);
        if (it == synced.end()) {
            int rc =
                whole_fs
                    ? (posix_io::RetryEintr([&] { return syncfs(m.dir.get()); }) == 0 ? 0 : -errno)
                    : SyncFd(m.dir.get());
            it = synced.emplace(key, rc).first;
        }
        m.c->rc = it->second;
    }
}
