// The server's metadata store, as the rest of the server sees it: views and their sync-id
// counters, one entry per path, the content identities used for deduplication, the recent
// versions of each path, resume tokens, and the commit intents that make a commit survive a
// crash. Two implementations: MetaDB (one SQLite file, the embedded default) and PgMetaStore
// (a PostgreSQL database that several server instances share); OpenMetaStore picks one by the
// `metadata` setting.
//
// Every method is one atomic step: where it writes, it runs in one transaction. Any thread may
// call any method. Results: 0 (or 1 = found where stated) on success, a negative code
// (kDbError, kDbNotDir, ...) on failure.
//
// Sync ids: a view's counter is read and raised inside the transaction that commits the
// entries carrying the new ids, and that transaction holds the view exclusively (one writer at
// a time, across every process sharing the store), so an entry committed later never carries
// a lower id than one a pull already returned.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

constexpr int kDbError = -1;   // SQLite failure
constexpr int kDbNotDir = -2;  // an ancestor of the path is a live file

// One path of a view.
struct EntryRow {
    std::string path;
    bool is_dir = false;
    bool removed = false;
    uint64_t sync_id = 0;
    uint64_t max_id = 0;
    uint64_t size = 0;
    std::string hash;  // MD4, 32 lower-case hex digits; empty for directories and tombstones
    int64_t mtime = 0;
    uint64_t file_id = 0;
    // Revived over a directory's tombstone: that removal's sync_id, which pulls from before it
    // still report (as a tombstone record ahead of this entry); 0 otherwise.
    uint64_t removed_at = 0;

    bool live() const { return !removed; }
};

// One change of one path, applied by ApplyChange together with the parent directories it
// needs and the max_id of every ancestor.
struct ChangeRequest {
    enum Kind { kFile = 0, kDir = 1, kRemove = 2 };
    Kind kind = kFile;
    uint64_t view_id = 0;
    std::string path;  // canonical view path, never "/"
    uint64_t size = 0;
    std::string hash;
    int64_t mtime = 0;
    uint64_t file_id = 0;
    int64_t intent_id = 0;  // intent row to delete in the same transaction (0: none)
};

// A stored content: MD4 hash and size.
struct ContentKey {
    std::string hash;
    uint64_t size = 0;
};

struct ChangeResult {
    uint64_t sync_id = 0;
    uint64_t max_id = 0;
    // Contents that no kept version names any more after this change (their signatures are
    // no longer needed).
    std::vector<ContentKey> orphaned;
};

// A commit that has touched (or is about to touch) the tree but not yet the entries:
// `staged` names the file in staging/ (file commits) or the entry in trash/ (removals), and
// `ino` the inode that will sit at the path (file) or that left it (removal).
struct Intent {
    int64_t id = 0;
    ChangeRequest change;
    std::string staged;
    uint64_t ino = 0;
};

// A resume token and what it remembers.
struct TokenRow {
    std::string token;
    int64_t created = 0;
    uint64_t view_id = 0;
    std::string up_path;   // path of the upload whose partial body it keeps ("" = none yet)
    uint64_t up_base = 0;  // sync_id of that path when the body started arriving
    std::string dl_hash;   // content last served for a download ("" = none)
    uint64_t dl_size = 0;
    std::string dl_base;  // base hash of a delta body; "" for a whole body
    // Whole length of the upload body whose first bytes the part file holds (0 = none kept
    // yet): a resumed body must bring exactly the rest.
    uint64_t up_length = 0;
};

// A login token an admin handed out (corvane-server token add): only what checks it is kept.
struct AccessTokenRow {
    std::string label;
    std::string digest;  // SHA-256 of the token, 64 lower-case hex digits
    std::string views;   // "1,2"; "" = every view
    int64_t created = 0;
};

// One kept version of a file (the server's history): the change that made it, its content
// and who sent it. Its sync_id names it ("version N"): a number that stays the same while
// newer versions arrive.
struct HistoryRow {
    uint64_t view_id = 0;
    std::string path;
    uint64_t sync_id = 0;
    std::string hash;
    uint64_t size = 0;
    int64_t mtime = 0;
    int64_t time = 0;    // when the server committed it (unix seconds)
    std::string origin;  // the client as the server knows it ("" = unknown)
};

// One item of the server's trash: what a removal moved out of a view, and from where.
struct TrashRow {
    int64_t id = 0;
    uint64_t view_id = 0;
    std::string path;  // where it was (canonical view path)
    std::string name;  // its name in trash/
    bool is_dir = false;
    uint64_t size = 0;     // files: bytes; folders: 0
    int64_t time = 0;      // when it was removed (unix seconds)
    uint64_t sync_id = 0;  // the removal's sync id
};

// The metadata a migration carries from one store to another: all that a server needs to go on
// where another left off, but the login tokens (copied through their own calls), commit intents
// (a store with any is not migrated) and resume tokens (their partial bodies stay behind).
struct MetaDump {
    struct View {
        uint64_t view_id = 0;
        uint64_t counter = 0;
    };
    struct Entry {
        uint64_t view_id = 0;
        EntryRow row;
    };
    struct Content {
        uint64_t file_id = 0;
        ContentKey key;
    };
    struct Version {
        uint64_t view_id = 0;
        std::string path;
        uint64_t sync_id = 0;
        bool removed = false;  // a removal's version has no content
        ContentKey key;
    };
    std::vector<View> views;
    std::vector<Entry> entries;
    std::vector<Content> contents;
    std::vector<Version> versions;
    // The history and the trash (empty when the store never made their tables). Trash ids are
    // kept: a server restores an item by its id, and its file in trash/ keeps its name.
    std::vector<HistoryRow> history;
    std::vector<TrashRow> trash;
};

// The statements of MetaStore::Dump, and Import's check that the store is empty (a boolean):
// the same text in both stores' SQL.
namespace dump_sql {
extern const char* const kViews;
extern const char* const kEntries;  // the columns of an entry, then its view_id
extern const char* const kContents;
extern const char* const kVersions;
extern const char* const kHistory;
extern const char* const kTrash;
extern const char* const kAnyRow;
}  // namespace dump_sql

class MetaStore {
  public:
    virtual ~MetaStore() = default;

    // Holds `view_id` for this process against every other process sharing the store, from
    // LockView until UnlockView (the file operations of a commit happen between the two, so
    // two instances never place files of one view at once). The caller serialises its own
    // threads per view. A store that only one process uses does nothing.
    virtual void LockView(uint64_t /*view_id*/) {}
    virtual void UnlockView(uint64_t /*view_id*/) {}

    // Creates the view (counter 0, root entry "/") when it does not exist. 0 or kDbError.
    [[nodiscard]] virtual int EnsureView(uint64_t view_id) = 0;
    // 1 when the view exists, 0 when not, kDbError.
    [[nodiscard]] virtual int HasView(uint64_t view_id) = 0;

    // The entry of `path` (tombstones included): 1 found, 0 none, kDbError.
    [[nodiscard]] virtual int GetEntry(uint64_t view_id, const std::string& path,
                                       EntryRow* out) = 0;

    // A consistent snapshot for a pull: the view's counter in `counter`, then `visit` with every
    // entry strictly below `dir` whose sync_id is in (since, counter], in sync_id order, until
    // `visit` returns false. An entry whose removed_at is in that range is visited before as
    // the directory tombstone it overwrote (removed, sync_id = max_id = removed_at). A `since`
    // of 2^63 or more finds nothing. 0 or kDbError.
    [[nodiscard]] virtual int Pull(uint64_t view_id, const std::string& dir, uint64_t since,
                                   uint64_t* counter,
                                   const std::function<bool(const EntryRow&)>& visit) = 0;
    // Every live entry strictly below `dir` (any order), for condition matching.
    [[nodiscard]] virtual int ListLiveBelow(uint64_t view_id, const std::string& dir,
                                            const std::function<void(const EntryRow&)>& visit) = 0;
    // The highest sync_id of the live entries strictly below `dir` in `newest` (0 when there
    // are none). 0 or kDbError.
    [[nodiscard]] virtual int NewestLiveBelow(uint64_t view_id, const std::string& dir,
                                              uint64_t* newest) = 0;

    // Applies one change: creates (or revives) missing parent directories, each with its own
    // new sync_id; gives the path the next sync_id; on removal deletes the entries below it and
    // leaves a tombstone; raises the max_id of every ancestor; records the version; deletes
    // the change's intent. kDbNotDir when an ancestor is a live file (nothing changes).
    [[nodiscard]] int ApplyChange(const ChangeRequest& change, ChangeResult* result);

    // ApplyChange for several changes in one transaction (one commit, one fsync): each change
    // that fails is undone alone and gets its code in (*rcs)[i] (kDbNotDir, kDbError); the
    // others commit together and get 0 and their result. When the shared commit fails, every
    // change gets kDbError and nothing is recorded. `results` and `rcs` are resized to match.
    void ApplyChanges(const std::vector<const ChangeRequest*>& changes,
                      std::vector<ChangeResult>* results, std::vector<int>* rcs);

    // 0 when no ancestor of `path` is a live file, kDbNotDir when one is, kDbError.
    [[nodiscard]] int CheckParents(uint64_t view_id, const std::string& path);

    // Content identity: the file_id of (hash, size), created when missing. 0 or kDbError.
    [[nodiscard]] virtual int GetOrAddContent(const std::string& hash, uint64_t size,
                                              uint64_t* file_id) = 0;
    // 1 and the file_id when (hash, size) is known, 0 when not.
    [[nodiscard]] virtual int FindContent(const std::string& hash, uint64_t size,
                                          uint64_t* file_id) = 0;
    // A live file holding content `file_id` in a view that `allowed` accepts: 1 and its view
    // and path, 0 when none.
    [[nodiscard]] virtual int FindLiveCopy(uint64_t file_id,
                                           const std::function<bool(uint64_t)>& allowed,
                                           uint64_t* view_id, std::string* path) = 0;
    // The (hash, size) of `file_id`: 1 found, 0 not.
    [[nodiscard]] virtual int GetContent(uint64_t file_id, std::string* hash, uint64_t* size) = 0;

    // 1 when a kept version names content `key`, 0 when none does, kDbError.
    [[nodiscard]] virtual int HasVersion(const ContentKey& key) = 0;

    // The content `path` had at `sync_id` (its newest version at or before it): 1 and the
    // hash and size, 0 when unknown or removed at that point.
    [[nodiscard]] virtual int VersionAt(uint64_t view_id, const std::string& path, uint64_t sync_id,
                                        std::string* hash, uint64_t* size) = 0;

    // Commit intents. AddIntent stores `intent` (its id is set); DropIntent deletes one.
    [[nodiscard]] virtual int AddIntent(Intent* intent) = 0;
    // For a group of file commits, in one transaction: the content identity of each intent's
    // change (created when missing; set as its file_id), then the intent (id set). 0, or
    // kDbError with nothing stored.
    [[nodiscard]] virtual int AddIntents(const std::vector<Intent*>& intents) = 0;
    [[nodiscard]] virtual int DropIntent(int64_t id) = 0;
    [[nodiscard]] virtual int ListIntents(std::vector<Intent>* out) = 0;

    // Resume tokens.
    [[nodiscard]] virtual int AddToken(const std::string& token, uint64_t view_id, int64_t now) = 0;
    // 1 found, 0 not.
    [[nodiscard]] virtual int GetToken(const std::string& token, TokenRow* out) = 0;
    [[nodiscard]] virtual int UpdateToken(const TokenRow& row) = 0;
    [[nodiscard]] virtual int DropToken(const std::string& token) = 0;
    // Deletes tokens created before `cutoff`; their names go to `dropped` (none on failure).
    [[nodiscard]] virtual int ExpireTokens(int64_t cutoff, std::vector<std::string>* dropped) = 0;

    // Views that exist, ascending. 0 or kDbError.
    [[nodiscard]] virtual int ListViews(std::vector<uint64_t>* out) = 0;

    // Every view, entry, content, version, history row and trash item, read in one snapshot
    // (in memory: about 200 bytes per row). 0 or kDbError.
    [[nodiscard]] virtual int Dump(MetaDump* out) = 0;
    // Stores `dump` as it is (ids, counters, file_ids and trash ids kept; new contents and trash
    // items are numbered after the highest) in one transaction, into a store without any view,
    // entry or content: 0, 1 when the store is not empty (nothing written), kDbError.
    [[nodiscard]] virtual int Import(const MetaDump& dump) = 0;

    // Login tokens handed out by an admin. AddAccessToken: 0, 1 when the label is taken,
    // kDbError. RevokeAccessToken: 1 removed, 0 no such label, kDbError.
    [[nodiscard]] virtual int AddAccessToken(const AccessTokenRow& row) = 0;
    [[nodiscard]] virtual int ListAccessTokens(std::vector<AccessTokenRow>* out) = 0;
    [[nodiscard]] virtual int RevokeAccessToken(const std::string& label) = 0;

    // History (server/history.h), in one transaction: records `rows`, then trims the history
    // of each of their paths to its newest `keep` versions and drops its versions older than
    // `cutoff` unless they hold the content of the live file at the path. The contents no kept
    // version names any more go to `orphaned` (their kept copies can go). 0 or kDbError
    // (nothing recorded).
    [[nodiscard]] virtual int AddHistory(const std::vector<HistoryRow>& rows, uint32_t keep,
                                         int64_t cutoff, std::vector<ContentKey>* orphaned) = 0;
    // Drops every version older than `cutoff` unless it holds the content of the live file at
    // its path; `orphaned` as above. 0 or kDbError.
    [[nodiscard]] virtual int ExpireHistory(int64_t cutoff, std::vector<ContentKey>* orphaned) = 0;
    // The kept versions of `path`, newest first. 0 or kDbError.
    [[nodiscard]] virtual int ListHistory(uint64_t view_id, const std::string& path,
                                          std::vector<HistoryRow>* out) = 0;
    // The version `sync_id` of `path`: 1 found, 0 not, kDbError.
    [[nodiscard]] virtual int GetHistory(uint64_t view_id, const std::string& path,
                                         uint64_t sync_id, HistoryRow* out) = 0;
    // 1 when a kept version names content `key`, 0 when none does, kDbError.
    [[nodiscard]] virtual int HistoryHasContent(const ContentKey& key) = 0;

    // The server's trash. AddTrash stores `row` (its id is set): 0 or kDbError.
    [[nodiscard]] virtual int AddTrash(TrashRow* row) = 0;
    // The items that were at `dir` or below it, newest first. 0 or kDbError.
    [[nodiscard]] virtual int ListTrash(uint64_t view_id, const std::string& dir,
                                        std::vector<TrashRow>* out) = 0;
    // Item `id` of `view_id`: 1 found, 0 not (or of another view), kDbError.
    [[nodiscard]] virtual int GetTrash(uint64_t view_id, int64_t id, TrashRow* out) = 0;
    // Forgets item `id` (restored, or gone from trash/). 0 or kDbError.
    [[nodiscard]] virtual int DropTrash(int64_t id) = 0;

  protected:
    // The steps a store gives the change-applying logic above (meta_store.cpp), which is the
    // same for every store. All are called with m_mutex held; all but BeginWriteLocked inside
    // the transaction it began. 0 (or 1 = found where stated) or a negative code.

    // A read outside a transaction may start: a broken connection is re-established.
    [[nodiscard]] virtual int ReadyLocked() { return 0; }
    // Begins a write transaction (ReadyLocked first where the store needs it).
    [[nodiscard]] virtual int BeginWriteLocked() = 0;
    // Commits; a failed commit leaves no transaction open.
    [[nodiscard]] virtual int CommitLocked() = 0;
    // Undoes the open transaction, if any.
    virtual void RollbackLocked() = 0;
    // A statement without parameters nor rows (savepoints).
    [[nodiscard]] virtual int ExecLocked(const char* sql) = 0;
    // Reads the view's counter and holds the view against every other writer until the
    // transaction ends; kDbError when the view is unknown or its hold cannot be trusted.
    [[nodiscard]] virtual int LockCounterLocked(uint64_t view_id, uint64_t* counter) = 0;
    [[nodiscard]] virtual int SetCounterLocked(uint64_t view_id, uint64_t counter) = 0;
    // The entry of `path`: 1 found, 0 none.
    [[nodiscard]] virtual int GetEntryLocked(uint64_t view_id, const std::string& path,
                                             EntryRow* out) = 0;
    // Inserts or replaces the entry `row.path`.
    [[nodiscard]] virtual int UpsertLocked(uint64_t view_id, const EntryRow& row) = 0;
    // Deletes every entry strictly below `dir`.
    [[nodiscard]] virtual int DeleteBelowLocked(uint64_t view_id, const std::string& dir) = 0;
    [[nodiscard]] virtual int SetMaxIdLocked(uint64_t view_id, const std::string& path,
                                             uint64_t max_id) = 0;
    // Stores the version `item` is at (its sync_id; no hash for a removal), replacing one of
    // the same sync_id.
    [[nodiscard]] virtual int InsertVersionLocked(uint64_t view_id, const EntryRow& item) = 0;
    // Deletes all but the newest `keep` versions of `path`; the contents of the deleted ones
    // (removals have none) go to `trimmed`.
    [[nodiscard]] virtual int TrimVersionsLocked(uint64_t view_id, const std::string& path,
                                                 int keep, std::vector<ContentKey>* trimmed) = 0;
    // 1 when a kept version names content `key`, 0 when none does.
    [[nodiscard]] virtual int HasVersionLocked(const ContentKey& key) = 0;
    [[nodiscard]] virtual int DropIntentLocked(int64_t id) = 0;
    // Logs a failed step with what the store knows of the cause.
    virtual void LogErrorLocked(int line, const char* what) = 0;

    // Serialises every step on the store's connection.
    std::mutex m_mutex;

  private:
    // One change inside the open transaction, which holds the view (LockCounterLocked);
    // `counter` is the view's counter, raised by the ids this change takes.
    [[nodiscard]] int ApplyLocked(const ChangeRequest& change, uint64_t* counter,
                                  ChangeResult* result);
    // Steps of ApplyLocked: missing parents (ids from *counter on), the item itself, its
    // version row.
    [[nodiscard]] int CreateParentsLocked(const ChangeRequest& c,
                                          const std::vector<std::string>& comps, uint64_t* counter,
                                          std::vector<std::string>* ancestors);
    [[nodiscard]] int UpdateItemLocked(const ChangeRequest& c, uint64_t sync_id, EntryRow* item);
    // Records the version and trims the path's old ones; contents left without any version go
    // to `orphaned`.
    [[nodiscard]] int RecordVersionLocked(uint64_t view_id, const EntryRow& item,
                                          std::vector<ContentKey>* orphaned);
};

// Opens the metadata store that `setting` names: "" or "sqlite" for `meta.sqlite` in `root`,
// "postgresql:CONNINFO" for a PostgreSQL database (a libpq connection string). `owner` names
// this server instance among those sharing the store (its commit intents are its own).
// `busy_ms`: how long a lock held by another process is waited for. Null with a message in
// `err` on failure.
std::unique_ptr<MetaStore> OpenMetaStore(const std::string& setting, const std::string& root,
                                         const std::string& owner, int busy_ms, std::string* err);
