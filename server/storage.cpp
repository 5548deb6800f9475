/*
 * Keeps the served views on disk under one resolved root (views/, staging/, trash/, signatures/,
 * deltas/) and mirrors every change into a metadata store. Open must run first: it sets the root,
 * the staging and trash descriptors and the store that every other method uses, then calls
 * Reconcile. A file commit or a removal first records an intent naming the staged or trashed entry
 * and its inode, then moves the file, then applies the row; a start after a crash finds the intent
 * and either finishes or drops it. Each successful apply goes through Applied, which wakes change
 * listeners and deletes signatures of contents no longer referenced.
 */
#include "server/storage.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>

#include "base/hex.h"
#include "base/logger.h"
#include "base/posix_io.h"
#include "server/history.h"
#include "server/random_hex.h"
#include "server/view_path.h"

namespace {

// An existing entry (EEXIST) counts as success, so opening an already prepared root works.
int MakeDir(const std::string& path) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return -errno;
    return 0;
}

// With FTW_DEPTH a directory arrives as FTW_DP after its contents, so rmdir finds it empty; a
// nonzero return ends the walk.
int RemoveTreeEntry(const char* path, const struct stat*, int type, struct FTW*) {
    return type == FTW_DP ? rmdir(path) : unlink(path);
}

// Removes a file or a whole tree without following symlinks.
int RemoveAll(const std::string& path) {
    struct stat st;
    // A path that is already gone counts as removed.
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? 0 : -errno;
    if (!S_ISDIR(st.st_mode))
        return unlink(path.c_str()) == 0 ? 0 : -errno;
    // FTW_PHYS reports symlinks as entries to unlink rather than following them; 16 bounds the
    // descriptors nftw keeps open.
    return nftw(path.c_str(), RemoveTreeEntry, 16, FTW_DEPTH | FTW_PHYS) == 0 ? 0 : -errno;
}

// An unreadable or missing directory yields an empty list, so callers simply find nothing to do.
std::vector<std::string> ListDir(const std::string& path) {
    std::vector<std::string> names;
    DIR* d = opendir(path.c_str());
    if (!d)
        return names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    closedir(d);
    return names;
}

bool EndsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

Storage::~Storage() = default;

// If RandomHex returns nothing, 12 bytes from random() are hex-encoded instead, giving 24 digits
// before the suffix.
std::string Storage::NewName(const std::string& suffix) {
    std::string out = RandomHex(12);
    if (out.empty()) {
        unsigned char raw[12];
        for (auto& b : raw)
            b = static_cast<unsigned char>(random());
        out = HexEncode(raw, sizeof raw);
    }
    return out + suffix;
}

// Order matters: the store identity needs the resolved root, views need the store, and Reconcile
// needs views, trees and descriptors.
int Storage::Open(const std::string& root_arg, const std::vector<uint64_t>& views, std::string* err,
                  int busy_ms, const std::string& metadata, const std::string& instance) {
    if (int rc = MakeDir(root_arg); rc != 0) {
        *err = "cannot create " + root_arg + ": " + strerror(-rc);
        return -1;
    }
    // realpath needs the path to exist, hence MakeDir first; the result makes every later path
    // absolute.
    char* real = realpath(root_arg.c_str(), nullptr);
    if (!real) {
        *err = "cannot resolve " + root_arg;
        return -1;
    }
    const std::string root = real;
    free(real);
    m_root = root;
    for (const char* sub : {"/views", "/staging", "/trash", "/signatures", "/deltas"}) {
        if (int rc = MakeDir(root + sub); rc != 0) {
            *err = "cannot create " + root + sub + ": " + strerror(-rc);
            return -1;
        }
    }
    auto open_dir = [](const std::string& dir) {
        return posix_io::RetryEintr(
            [&] { return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    };
    m_instance = instance;
    m_staging = root + "/staging";
    // A named instance gets staging/<instance> of its own, while trash stays shared.
    if (!instance.empty()) {
        m_staging += "/" + instance;
        if (int rc = MakeDir(m_staging); rc != 0) {
            *err = "cannot create " + m_staging + ": " + strerror(-rc);
            return -1;
        }
    }
    m_staging_fd.reset(open_dir(m_staging));
    m_trash_fd.reset(open_dir(root + "/trash"));
    if (!m_staging_fd || !m_trash_fd) {
        *err = "cannot open staging or trash under " + root;
        return -1;
    }
    // Commit intents name files of this machine's staging/ and trash/: in a shared store each
    // instance reconciles only its own.
    char host[256] = {};
    // The buffer is zeroed and one byte is held back, so the name stays terminated even if
    // truncated.
    gethostname(host, sizeof host - 1);
    m_db = OpenMetaStore(
        metadata, root, instance.empty() ? std::string(host) + ":" + root : instance, busy_ms, err);
    if (!m_db)
        return -1;
    // The configured views and every view added since (corvane-server view add).
    std::vector<uint64_t> all = views, known;
    if (m_db->ListViews(&known) != 0) {
        *err = "cannot read the views of the metadata store";
        return -1;
    }
    all.insert(all.end(), known.begin(), known.end());
    for (uint64_t v : all) {
        if (AddView(v, err) != 0)
            return -1;
    }
    if (Reconcile() != 0) {
        *err = "cannot reconcile the staging area";
        return -1;
    }
    return 0;
}

// The store row and tree are prepared before the exclusive lock is taken, so readers wait only for
// the two map inserts.
int Storage::AddView(uint64_t v, std::string* err) {
    if (HasView(v))
        return 0;
    auto tree = std::make_unique<ViewTree>();
    std::string dir = m_root + "/views/" + std::to_string(v);
    if (m_db->EnsureView(v) != 0 || tree->Open(dir) != 0) {
        *err = "cannot set up view " + std::to_string(v) + " at " + dir;
        return -1;
    }
    std::unique_lock<std::shared_mutex> g(m_views_mutex);
    m_locks.emplace(v, std::make_unique<ViewMutex>(m_db.get(), v));
    m_trees.emplace(v, std::move(tree));
    return 0;
}

const ViewTree* Storage::Tree(uint64_t view_id) const {
    std::shared_lock<std::shared_mutex> g(m_views_mutex);
    auto it = m_trees.find(view_id);
    return it == m_trees.end() ? nullptr : it->second.get();
}

// Null for an unknown view, an unparsable path, or a path with no components (the view root),
// which callers report as -EINVAL.
const ViewTree* Storage::ItemTree(uint64_t view_id, const std::string& path,
                                  std::vector<std::string>* comps) const {
    const ViewTree* tree = Tree(view_id);
    if (!tree || ParseViewPath(path, comps) != 0 || comps->empty())
        return nullptr;
    return tree;
}

ViewMutex& Storage::ViewLock(uint64_t view_id) {
    std::shared_lock<std::shared_mutex> g(m_views_mutex);
    // at() throws for a view that was never added.
    return *m_locks.at(view_id);
}

// For size 4096 the name is "<hash>-4096.sig", the form PruneSignatures parses back.
std::string Storage::SignaturePath(const std::string& hash, uint64_t size) const {
    return m_root + "/signatures/" + hash + "-" + std::to_string(size) + ".sig";
}

// Example: base (h1, 10) and target (h2, 20) give deltas/h1-10_h2-20.delta.
std::string Storage::DeltaPath(const std::string& base_hash, uint64_t base_size,
                               const std::string& hash, uint64_t size) const {
    return m_root + "/deltas/" + base_hash + "-" + std::to_string(base_size) + "_" + hash + "-" +
           std::to_string(size) + ".delta";
}

// The intent carries the staged file's inode, so after a crash Reconcile can tell whether the
// install reached the path.
int Storage::CommitFile(uint64_t view_id, const std::string& path, const std::string& staged,
                        const std::string& hash, uint64_t size, int64_t mtime, uint64_t file_id,
                        ChangeResult* result) {
    std::vector<std::string> comps;
    const ViewTree* tree = ItemTree(view_id, path, &comps);
    if (!tree)
        return -EINVAL;
    // Refuse before the tree is touched, so a refused commit leaves no file behind.
    if (int rc = m_db->CheckParents(view_id, path); rc != 0)
        return rc;
    struct stat st;
    // The staged body's inode and, when no mtime is given, its modification time come from here.
    if (fstatat(m_staging_fd.get(), staged.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return -errno;
    Intent in;
    in.change.kind = ChangeRequest::kFile;
    in.change.view_id = view_id;
    in.change.path = path;
    in.change.size = size;
    in.change.hash = hash;
    // mtime -1 records the staged file's own time in the row, while InstallFile still receives -1.
    in.change.mtime = mtime >= 0 ? mtime : static_cast<int64_t>(st.st_mtime);
    in.change.file_id = file_id;
    in.staged = staged;
    in.ino = st.st_ino;
    if (m_db->AddIntent(&in) != 0)
        return kDbError;
    int rc = tree->InstallFile(comps, m_staging_fd.get(), staged, mtime);
    if (rc != 0) {
        // The file never reached the path, so the intent has nothing to finish.
        DropIntentAfterFailure(in.id);
        return rc;
    }
    return Applied(m_db->ApplyChange(in.change, result), *result);
}

int Storage::CommitDir(uint64_t view_id, const std::string& path, int64_t mtime,
                       ChangeResult* result) {
    std::vector<std::string> comps;
    const ViewTree* tree = ItemTree(view_id, path, &comps);
    if (!tree)
        return -EINVAL;
    if (int rc = m_db->CheckParents(view_id, path); rc != 0)
        return rc;
    // A directory made before its row commits is harmless: the next commit of the path or of
    // anything below it records it.
    int rc = tree->MakeDir(comps, mtime);
    if (rc != 0)
        return rc;
    ChangeRequest c;
    c.kind = ChangeRequest::kDir;
    c.view_id = view_id;
    c.path = path;
    c.mtime = mtime;
    return Applied(m_db->ApplyChange(c, result), *result);
}

// Only the time changes, so no file moves and no intent is needed; the row is rebuilt from `e`
// with the new mtime.
int Storage::CommitTouch(uint64_t view_id, const EntryRow& e, int64_t mtime, ChangeResult* result) {
    std::vector<std::string> comps;
    const ViewTree* tree = ItemTree(view_id, e.path, &comps);
    if (!tree)
        return -EINVAL;
    int rc = tree->SetMtime(comps, mtime);
    if (rc != 0)
        return rc;
    ChangeRequest c;
    c.kind = ChangeRequest::kFile;
    c.view_id = view_id;
    c.path = e.path;
    c.size = e.size;
    c.hash = e.hash;
    c.mtime = mtime;
    c.file_id = e.file_id;
    return Applied(m_db->ApplyChange(c, result), *result);
}

// The item is moved into trash under "<seconds>-<random hex>-<last component>", whose leading
// number PurgeTrash later reads as its age.
int Storage::CommitRemove(uint64_t view_id, const std::string& path, ChangeResult* result) {
    std::vector<std::string> comps;
    const ViewTree* tree = ItemTree(view_id, path, &comps);
    if (!tree)
        return -EINVAL;
    struct stat st;
    int rc = tree->Stat(comps, &st);
    Intent in;
    in.change.kind = ChangeRequest::kRemove;
    in.change.view_id = view_id;
    in.change.path = path;
    in.staged = std::to_string(time(nullptr)) + "-" + NewName("-" + comps.back());
    // Cutting from the end keeps the time prefix and random part intact.
    if (in.staged.size() > 200)
        in.staged.resize(200);
    // Stat failing with ENOENT skips the intent and the move; any other error aborts before
    // anything changes.
    if (rc == 0) {
        in.ino = st.st_ino;
        if (m_db->AddIntent(&in) != 0)
            return kDbError;
        rc = tree->MoveOut(comps, m_trash_fd.get(), in.staged);
        if (rc != 0) {
            DropIntentAfterFailure(in.id);
            return rc;
        }
    } else if (rc != -ENOENT) {
        return rc;
    }
    // An item already missing from the tree only needs its tombstone.
    rc = Applied(m_db->ApplyChange(in.change, result), *result);
    // History learns of the removal only once the tombstone is recorded.
    if (rc == 0 && m_history)
        m_history->Removed(in, *result);
    return rc;
}

// An intent whose view is gone or whose path no longer parses is just dropped.
int Storage::ReconcileIntent(const Intent& in) {
    const ViewTree* tree = Tree(in.change.view_id);
    std::vector<std::string> comps;
    if (!tree || ParseViewPath(in.change.path, &comps) != 0)
        return m_db->DropIntent(in.id);
    struct stat st;
    // Matching the inode, not just existence, distinguishes the committed file from whatever else
    // now sits at the path.
    bool at_path = tree->Stat(comps, &st) == 0 && st.st_ino == in.ino;
    ChangeResult r;
    if (in.change.kind == ChangeRequest::kFile) {
        if (at_path)
            return Applied(m_db->ApplyChange(in.change, &r), r);  // renamed: finish the commit
        // The rename never happened, so the staged body is an orphan.
        unlinkat(m_staging_fd.get(), in.staged.c_str(), 0);
        return m_db->DropIntent(in.id);
    }
    struct stat tst;
    bool in_trash = fstatat(m_trash_fd.get(), in.staged.c_str(), &tst, AT_SYMLINK_NOFOLLOW) == 0;
    // A removal counts as done only if the moved entry is in trash and the path no longer holds
    // that inode; otherwise the move never ran.
    if (in_trash && !at_path)
        return Applied(m_db->ApplyChange(in.change, &r), r);
    return m_db->DropIntent(in.id);
}

int Storage::Reconcile() {
    std::vector<Intent> intents;
    if (m_db->ListIntents(&intents) != 0)
        return -1;
    // One intent that cannot be settled fails the whole reconcile, and so Open.
    for (const Intent& in : intents) {
        if (ReconcileIntent(in) != 0)
            return -1;
        Logger::LogMsg(Logger::L_INFO, "server_debug",
                       "[INFO] storage(%d): reconciled commit of '%s' in view %llu\n", __LINE__,
                       in.change.path.c_str(), (unsigned long long)in.change.view_id);
    }
    if (ExpireTokens() != 0)
        return -1;
    // Whatever else is in staging/ is an upload body that never reached a commit, except the
    // partial bodies of live tokens (and, with instances sharing the root, their own staging
    // folders).
    if (!m_instance.empty()) {
        for (const std::string& name : ListDir(m_staging))
            RemoveAll(StagingPath(name));
    }
    for (const std::string& name : ListDir(m_root + "/staging")) {
        std::string path = m_root + "/staging/" + name;
        // A body "<token>.part" survives only while GetToken still finds its token (result 1); the
        // 5 removed characters are ".part".
        if (EndsWith(name, ".part")) {
            TokenRow t;
            if (m_db->GetToken(name.substr(0, name.size() - 5), &t) == 1)
                continue;
        } else if (!m_instance.empty()) {
            continue;  // another instance's staging folder or its bodies: not ours to judge
        }
        RemoveAll(path);
    }
    // Another instance may be about to record a version for a signature it just kept: the
    // sweep is only safe for the root's only instance.
    return m_instance.empty() ? PruneSignatures() : 0;
}

void Storage::DropIntentAfterFailure(int64_t id) {
    // A leftover intent is harmless: reconcile drops it, since its file never reached the path.
    if (m_db->DropIntent(id) != 0)
        Logger::LogMsg(Logger::L_WARNING, "server_debug",
                       "[WARNING] storage(%d): intent %lld stays until the next start\n", __LINE__,
                       (long long)id);
}

// On failure nothing is notified and no signature is touched.
int Storage::Applied(int rc, const ChangeResult& result) {
    if (rc == 0) {
        m_changes.Notify();
        DropSignatures(result.orphaned);
    }
    return rc;
}

void Storage::DropSignatures(const std::vector<ContentKey>& contents) {
    for (const ContentKey& k : contents)
        unlink(SignaturePath(k.hash, k.size).c_str());
}

// HasVersion deciding 1 keeps a signature, 0 deletes it, negative aborts; names outside the
// pattern get 0 and are deleted.
int Storage::PruneSignatures() {
    for (const std::string& name : ListDir(m_root + "/signatures")) {
        // <32 hex digits>-<size>.sig; anything else is not ours to keep.
        size_t dash = name.find('-');
        ContentKey k;
        bool ours = dash == 32 && EndsWith(name, ".sig");
        if (ours) {
            k.hash = name.substr(0, dash);
            // Example: "<32 chars>-4096.sig" has length 41 and dash 32, so 41-32-5 = 4 characters,
            // "4096", lie between the dash and ".sig".
            std::string size = name.substr(dash + 1, name.size() - dash - 5);
            char* end = nullptr;
            k.size = strtoull(size.c_str(), &end, 10);
            ours = !size.empty() && end && *end == '\0';
        }
        int rc = ours ? m_db->HasVersion(k) : 0;
        if (rc < 0)
            return -1;
        if (rc == 0)
            unlink((m_root + "/signatures/" + name).c_str());
    }
    return 0;
}

// Tokens issued more than kTokenLifetime seconds ago are dropped; the part files of those listed
// are unlinked even when the store reports an error.
int Storage::ExpireTokens() {
    std::vector<std::string> dropped;
    int rc = m_db->ExpireTokens(static_cast<int64_t>(time(nullptr)) - kTokenLifetime, &dropped);
    for (const std::string& t : dropped)
        unlink(PartPath(t).c_str());
    return rc;
}

// strtoll stops at the first '-', reading the time prefix; with days 30 the cutoff is now -
// 2592000, and a name with no leading number reads as 0 and is removed.
void Storage::PurgeTrash(int days) {
    int64_t now = static_cast<int64_t>(time(nullptr));
    int64_t cutoff = now - static_cast<int64_t>(days) * 86400;
    for (const std::string& name : ListDir(m_root + "/trash")) {
        int64_t when = strtoll(name.c_str(), nullptr, 10);
        if (when < cutoff)
            RemoveAll(m_root + "/trash/" + name);
    }
    // Cached deltas are cheap to make again; keep them a day.
    for (const std::string& name : ListDir(m_root + "/deltas")) {
        struct stat st;
        std::string p = m_root + "/deltas/" + name;
        // Delta age goes by the file's mtime, not its name.
        if (lstat(p.c_str(), &st) == 0 && st.st_mtime < now - 86400)
            unlink(p.c_str());
    }
}
