// The server's storage under its root directory:
//   meta.sqlite        metadata (MetaDB; or a PostgreSQL database, see MetaStore)
//   views/<view_id>/   one plain tree per view (ViewTree)
//   staging/           upload bodies being received, partial resumable bodies
//                      (<token>.part) and files about to be committed; an instance with a
//                      name (several sharing one root) receives and stages in
//                      staging/<name>/ instead, the partial bodies staying in staging/
//                      where every instance finds them
//   trash/             removed items, as <unix time>-<random>-<name>, kept for trash_days
//   signatures/        the block signature of every content a kept version names,
//                      <hash>-<size>.sig; it goes when the last such version is trimmed
//   deltas/            cached deltas between two contents
//
// Commit order, the one place it is written down: the staged file is made durable (its fsync,
// or a group's syncfs of the file system; see CommitSync) and an intent row naming it (and the
// inode that will sit at the path) is committed (the two in either order, a group commit runs
// them at once: a crash before the rename leaves an intent whose inode is not at the path,
// which is dropped), then the file is renamed into the tree, its directory is fsynced (or the
// file system synced), then the entry change and the deletion of the intent commit in one
// transaction. Removals do the same with the rename into trash/. On start-up Reconcile()
// finishes every intent whose rename happened and drops the others, so the tree and the
// entries agree after a crash at any point.
//
// Thread rules: the commit methods require the caller to hold ViewLock(view_id); everything
// else may be called from any thread. ViewLock holds the view against the other threads and,
// through the metadata store, against the other instances sharing it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <set>
#include <string>
#include <vector>

#include "base/posix_io.h"
#include "server/change_signal.h"
#include "server/data_sync.h"
#include "server/meta_store.h"
#include "server/view_tree.h"

// One file of a group commit (Storage::CommitInGroup): what the upload brings, and the
// outcome.
struct FileCommit {
    uint64_t view_id = 0;
    std::string path;  // canonical view path
    // Name in staging/, with its final mtime (PrepareStagedFile); the group fsyncs it.
    std::string staged;
    std::string sig;  // staged signature of the content, kept for (hash, size); "" none
    std::string hash;
    uint64_t size = 0;
    int64_t mtime = 0;
    // The entry the request was checked against; a commit that finds it changed fails with
    // kBaseChanged and changes nothing.
    bool expect_live = false;
    uint64_t expect_sync_id = 0;

    // The staged file as PrepareStagedFile opened it, if it handed its descriptor over: the
    // fsync takes it instead of opening the file once more. Otherwise the fsync opens `staged`.
    posix_io::UniqueFd staged_fd;
    // The fsync of the staged file, started when the commit joins a group (or by the group).
    std::shared_ptr<DataSyncPool::Ticket> data_sync;

    int rc = 0;              // 0, kBaseChanged, kDbNotDir, -errno or kDbError
    bool committed = false;  // the group's work for this member is over (set by the group)
    // The group took these names away from staging/ (renamed), so nothing is left to remove.
    bool staged_taken = false;
    bool sig_taken = false;
    uint64_t file_id = 0;
    ChangeResult result;
    // Who sent the content, as the server knows the client (kept with the version).
    std::string origin;
};

class History;

// The path changed on the server after the request was checked against it.
constexpr int kBaseChanged = -3;

// The commit lock of one view (BasicLockable): this process's threads, then the other
// processes sharing the metadata store.
class ViewMutex {
  public:
    ViewMutex(MetaStore* db, uint64_t view_id) : m_db(db), m_view(view_id) {}
    void lock() {
        m_mutex.lock();
        m_db->LockView(m_view);
    }
    void unlock() {
        m_db->UnlockView(m_view);
        m_mutex.unlock();
    }

  private:
    std::mutex m_mutex;
    MetaStore* m_db;
    uint64_t m_view;
};

// How a group commit makes its members durable (the commit_sync setting; docs/server.md
// weighs the two).
enum class CommitSync {
    // One syncfs of the staging file system for every member's data, the renames, then one
    // syncfs per file system the parent directories live on.
    kSyncfs,
    // An fsync of each member's file (on DataSyncPool's threads, started as it joins), the
    // renames, then one fsync per parent directory.
    kFiles,
};

class Storage {
  public:
    // Most member files of group commits being fsynced at once.
    static constexpr size_t kDataSyncThreads = 16;

    Storage() = default;
    ~Storage();
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    // Lays out `root` (created when missing), opens the database, creates the listed views,
    // opens their trees and reconciles what a crash left behind. `busy_ms`: how long a
    // database lock held by another process is waited for; `metadata`: which metadata store
    // (OpenMetaStore); `instance`: this instance's name when several share the root and the
    // store ("" = the only one). 0, or -1 with a message in `err`.
    [[nodiscard]] int Open(const std::string& root, const std::vector<uint64_t>& views,
                           std::string* err, int busy_ms = 10000, const std::string& metadata = "",
                           const std::string& instance = "");

    MetaStore& db() { return *m_db; }
    // How group commits make their files durable (per-file syncs unless set); set before the
    // first commit.
    void SetCommitSync(CommitSync mode) { m_commit_sync = mode; }
    CommitSync commit_sync() const { return m_commit_sync; }
    // Tests only: the data sync of the `nth` group commit (1 = the first since start; 0 = none)
    // fails with EIO, whatever the mode, as if the disk had lost a write. Set before the first
    // commit.
    void FailGroupSyncForTest(uint64_t nth) { m_fail_group_sync = nth; }
    // Notified after every committed change of any view (waiting pulls wait on it).
    const ChangeSignal& changes() const { return m_changes; }
    const std::string& root() const { return m_root; }
    bool HasView(uint64_t view_id) const {
        std::shared_lock<std::shared_mutex> g(m_views_mutex);
        return m_trees.count(view_id) != 0;
    }
    // Serves one more view (created in the database and on disk when missing); a view already
    // served is left alone. Safe while requests run. 0, or -1 with a message in `err`.
    [[nodiscard]] int AddView(uint64_t view_id, std::string* err);
    // The view's tree, or null for an unknown view.
    const ViewTree* Tree(uint64_t view_id) const;
    // Serialises the commits of one view.
    ViewMutex& ViewLock(uint64_t view_id);

    // Staging directory: its descriptor, the full path of a name in it, a fresh unique name.
    int staging_fd() const { return m_staging_fd.get(); }
    std::string StagingPath(const std::string& name) const { return m_staging + "/" + name; }
    static std::string NewName(const std::string& suffix);
    const std::string& StagingDir() const { return m_staging; }
    // The kept part of the resumable upload under `token` (shared by every instance).
    std::string PartPath(const std::string& token) const {
        return m_root + "/staging/" + token + ".part";
    }

    // Where the signature of content (hash, size) is kept, and a delta between two contents.
    std::string SignaturePath(const std::string& hash, uint64_t size) const;
    std::string DeltaPath(const std::string& base_hash, uint64_t base_size, const std::string& hash,
                          uint64_t size) const;

    // Commits the staged file `staged_name` as the file at `path` (canonical) with the given
    // identity; `mtime` < 0 keeps the staged file's time. Caller holds ViewLock. 0, kDbNotDir
    // (an ancestor is a file), or -errno / kDbError.
    [[nodiscard]] int CommitFile(uint64_t view_id, const std::string& path,
                                 const std::string& staged_name, const std::string& hash,
                                 uint64_t size, int64_t mtime, uint64_t file_id,
                                 ChangeResult* result);
    // Commits `c` together with the file commits of other requests for the same view that wait
    // at the same time (a group commit): the members' files are fsynced at once (each fsync
    // started when its commit joined) while one transaction records their intents, each file is
    // renamed into the tree, each parent directory is fsynced once, one transaction records all
    // entry changes. Returns c.rc once the group's last step is durable, so a reply sent after it
    // never announces what a crash could lose. A failure of a shared step fails each member in it;
    // a member's own failure (base changed, an ancestor is a file, its file cannot be made durable)
    // fails it alone. The caller must not hold ViewLock(c.view_id): the group takes it. Blocks.
    [[nodiscard]] int CommitInGroup(FileCommit& c);
    // CommitInGroup in two halves, for a connection that reads a client's next requests while
    // earlier ones commit: JoinGroup starts the fsync of `c`'s file and queues `c` without
    // waiting (it may be committed by any group from then on), AwaitGroup waits until it is
    // committed (leading a group when none is led) and returns its rc. Every joined commit must be
    // awaited before it is destroyed.
    void JoinGroup(FileCommit& c);
    [[nodiscard]] int AwaitGroup(FileCommit& c);
    // The group's work, done by the member that leads it: commits `group` (one view, distinct
    // paths), setting each member's rc. Caller holds ViewLock of that view.
    void CommitFiles(const std::vector<FileCommit*>& group);
    // Keeps old contents and removed items' places from now on (server/history.h); null
    // stops it. Set before requests are served.
    void SetHistory(History* history) { m_history = history; }
    // Makes the group members' files durable (tests reach it to watch the order of steps).
    DataSyncPool& data_sync() { return m_data_sync; }

    // Creates the directory at `path` (or sets its mtime) and records the change.
    [[nodiscard]] int CommitDir(uint64_t view_id, const std::string& path, int64_t mtime,
                                ChangeResult* result);
    // Records an attribute-only change of a live file (content unchanged, new mtime).
    [[nodiscard]] int CommitTouch(uint64_t view_id, const EntryRow& entry, int64_t mtime,
                                  ChangeResult* result);
    // Moves the item at `path` into trash/ and leaves a tombstone.
    [[nodiscard]] int CommitRemove(uint64_t view_id, const std::string& path, ChangeResult* result);

    // Finishes or drops crash leftovers: intents, stray staging files, expired tokens, and
    // signatures that no kept version names.
    [[nodiscard]] int Reconcile();
    // Deletes trash entries older than `days` days, and cached deltas older than a day; what
    // cannot be deleted now is tried again at the next pass.
    void PurgeTrash(int days);
    // Deletes tokens older than 24 hours with their partial bodies. 0 or kDbError.
    [[nodiscard]] int ExpireTokens();

  private:
    // The tree of a known view with the components of `path` when it names an item below the
    // view's root; null (and nothing to commit) otherwise.
    const ViewTree* ItemTree(uint64_t view_id, const std::string& path,
                             std::vector<std::string>* comps) const;
    [[nodiscard]] int ReconcileIntent(const Intent& in);
    // A group member against the current entries: its base unchanged, a path in a tree
    // (`tree`, `comps`), no file among its ancestors, its staged file there (`staged`).
    // 0, kAlreadyThere (the entry holds this content already: `c`'s result and file_id are
    // the entry's), kBaseChanged, kDbNotDir, kDbError or -errno. Caller holds the view's lock.
    static constexpr int kAlreadyThere = 1;
    [[nodiscard]] int CheckGroupMember(FileCommit& c, const ViewTree** tree,
                                       std::vector<std::string>* comps, struct stat* staged);
    // Starts the fsync of `c`'s staged file unless it was started (per-file mode only).
    void StartDataSync(FileCommit& c);
    // Makes the staged files of `live` (checked members, intents recorded) durable before any
    // is renamed: one syncfs, or each member's own fsync awaited. Sets the rc of each member
    // that cannot be made durable; with a syncfs or the test fault, that is every member.
    struct GroupMember;
    void SyncGroupData(std::vector<GroupMember>& live);
    // Makes the renames of `live` durable: one syncfs per file system, or one fsync per parent
    // directory; a member whose step failed gets its rc.
    void SyncGroupDirs(std::vector<GroupMember>& live);
    // The result of a change's commit; on success the signatures it orphaned go.
    [[nodiscard]] int Applied(int rc, const ChangeResult& result);
    void DropIntentAfterFailure(int64_t id);
    // Deletes the signatures of `contents` (no kept version names them any more).
    void DropSignatures(const std::vector<ContentKey>& contents);
    // Deletes every signature that no kept version names.
    [[nodiscard]] int PruneSignatures();

    std::string m_root;
    std::unique_ptr<MetaStore> m_db;
    ChangeSignal m_changes;
    // Views are only ever added (AddView), so a tree or lock found stays valid.
    mutable std::shared_mutex m_views_mutex;
    std::map<uint64_t, std::unique_ptr<ViewTree>> m_trees;
    std::map<uint64_t, std::unique_ptr<ViewMutex>> m_locks;
    std::string m_staging;   // where this instance receives and stages
    std::string m_instance;  // its name ("" = the only one)
    // Group commit: the file commits waiting per view, and the views whose group is being
    // committed by one of the waiting requests (its leader).
    std::mutex m_group_mutex;
    std::condition_variable m_group_cv;
    std::map<uint64_t, std::vector<FileCommit*>> m_group_waiting;
    std::set<uint64_t> m_group_leading;
    DataSyncPool m_data_sync{kDataSyncThreads};
    // Per-file syncs unless the owner chooses (the server's commit_sync setting does).
    CommitSync m_commit_sync = CommitSync::kFiles;
    uint64_t m_fail_group_sync = 0;          // tests only: the group data sync that fails
    std::atomic<uint64_t> m_group_syncs{0};  // group data syncs so far
    posix_io::UniqueFd m_staging_fd;
    posix_io::UniqueFd m_trash_fd;
    History* m_history = nullptr;
};

// Lifetime of a resume token, in seconds.
constexpr int64_t kTokenLifetime = 24 * 3600;
