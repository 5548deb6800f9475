// The SQLite metadata store (one file, WAL journal): the embedded default behind MetaStore.
//
// Every public method holds the store's mutex and, where it writes, runs in one transaction.
// Statements are prepared once per connection and take bound parameters only.
#pragma once

#include <sqlite3.h>

#include <mutex>
#include <set>
#include <utility>

#include "server/meta_store.h"
#include "store/sqlite_util.h"

class MetaDB final : public MetaStore {
  public:
    MetaDB() = default;
    ~MetaDB() override;
    MetaDB(const MetaDB&) = delete;
    MetaDB& operator=(const MetaDB&) = delete;

    // Opens or creates the database at `path` and its schema (adding the columns of later
    // versions to an older file); a lock held by another process is waited for `busy_ms`.
    // 0 or kDbError.
    [[nodiscard]] int Open(const std::string& path, int busy_ms = 10000);
    void Close();

    // Creates the view (counter 0, root entry "/") when it does not exist. 0 or kDbError.
    [[nodiscard]] int EnsureView(uint64_t view_id) override;
    // 1 when the view exists, 0 when not, kDbError.
    [[nodiscard]] int HasView(uint64_t view_id) override;

    // The entry of `path` (tombstones included): 1 found, 0 none, kDbError.
    [[nodiscard]] int GetEntry(uint64_t view_id, const std::string& path, EntryRow* out) override;

    // A consistent snapshot for a pull: the view's counter in `counter`, then `visit` with every
    // entry strictly below `dir` whose sync_id is in (since, counter], in sync_id order, until
    // `visit` returns false. An entry whose removed_at is in that range is visited before as
    // the directory tombstone it overwrote (removed, sync_id = max_id = removed_at). A `since`
    // of 2^63 or more finds nothing. 0 or kDbError.
    [[nodiscard]] int Pull(uint64_t view_id, const std::string& dir, uint64_t since,
                           uint64_t* counter,
                           const std::function<bool(const EntryRow&)>& visit) override;
    // Every live entry strictly below `dir` (any order), for condition matching.
    [[nodiscard]] int ListLiveBelow(uint64_t view_id, const std::string& dir,
                                    const std::function<void(const EntryRow&)>& visit) override;
    // The highest sync_id of the live entries strictly below `dir` in `newest` (0 when there
    // are none). 0 or kDbError.
    [[nodiscard]] int NewestLiveBelow(uint64_t view_id, const std::string& dir,
                                      uint64_t* newest) override;

    // Content identity: the file_id of (hash, size), created when missing. 0 or kDbError.
    [[nodiscard]] int GetOrAddContent(const std::string& hash, uint64_t size,
                                      uint64_t* file_id) override;
    // 1 and the file_id when (hash, size) is known, 0 when not.
    [[nodiscard]] int FindContent(const std::string& hash, uint64_t size,
                                  uint64_t* file_id) override;
    // A live file holding content `file_id` in a view that `allowed` accepts: 1 and its view
    // and path, 0 when none.
    [[nodiscard]] int FindLiveCopy(uint64_t file_id, const std::function<bool(uint64_t)>& allowed,
                                   uint64_t* view_id, std::string* path) override;
    // The (hash, size) of `file_id`: 1 found, 0 not.
    [[nodiscard]] int GetContent(uint64_t file_id, std::string* hash, uint64_t* size) override;

    // 1 when a kept version names content `key`, 0 when none does, kDbError.
    [[nodiscard]] int HasVersion(const ContentKey& key) override;

    // The content `path` had at `sync_id` (its newest version at or before it): 1 and the
    // hash and size, 0 when unknown or removed at that point.
    [[nodiscard]] int VersionAt(uint64_t view_id, const std::string& path, uint64_t sync_id,
                                std::string* hash, uint64_t* size) override;

    // Commit intents. AddIntent stores `intent` (its id is set); DropIntent deletes one.
    [[nodiscard]] int AddIntent(Intent* intent) override;
    // For a group of file commits, in one transaction: the content identity of each intent's
    // change (created when missing; set as its file_id), then the intent (id set). 0, or
    // kDbError with nothing stored.
    [[nodiscard]] int AddIntents(const std::vector<Intent*>& intents) override;
    [[nodiscard]] int DropIntent(int64_t id) override;
    [[nodiscard]] int ListIntents(std::vector<Intent>* out) override;

    // Resume tokens.
    [[nodiscard]] int AddToken(const std::string& token, uint64_t view_id, int64_t now) override;
    // 1 found, 0 not.
    [[nodiscard]] int GetToken(const std::string& token, TokenRow* out) override;
    [[nodiscard]] int UpdateToken(const TokenRow& row) override;
    [[nodiscard]] int DropToken(const std::string& token) override;
    // Deletes tokens created before `cutoff`; their names go to `dropped` (none on failure).
    [[nodiscard]] int ExpireTokens(int64_t cutoff, std::vector<std::string>* dropped) override;

    // Views that exist, ascending. 0 or kDbError.
    [[nodiscard]] int ListViews(std::vector<uint64_t>* out) override;
    [[nodiscard]] int Dump(MetaDump* out) override;
    [[nodiscard]] int Import(const MetaDump& dump) override;

    // Login tokens handed out by an admin (meta_db_access.cpp). AddAccessToken: 0, 1 when the
    // label is taken, kDbError. RevokeAccessToken: 1 removed, 0 no such label, kDbError.
    [[nodiscard]] int AddAccessToken(const AccessTokenRow& row) override;
    [[nodiscard]] int ListAccessTokens(std::vector<AccessTokenRow>* out) override;
    [[nodiscard]] int RevokeAccessToken(const std::string& label) override;

    // History and trash (meta_db_history.cpp); see MetaStore.
    [[nodiscard]] int AddHistory(const std::vector<HistoryRow>& rows, uint32_t keep, int64_t cutoff,
                                 std::vector<ContentKey>* orphaned) override;
    [[nodiscard]] int ExpireHistory(int64_t cutoff, std::vector<ContentKey>* orphaned) override;
    [[nodiscard]] int ListHistory(uint64_t view_id, const std::string& path,
                                  std::vector<HistoryRow>* out) override;
    [[nodiscard]] int GetHistory(uint64_t view_id, const std::string& path, uint64_t sync_id,
                                 HistoryRow* out) override;
    [[nodiscard]] int HistoryHasContent(const ContentKey& key) override;
    [[nodiscard]] int AddTrash(TrashRow* row) override;
    [[nodiscard]] int ListTrash(uint64_t view_id, const std::string& dir,
                                std::vector<TrashRow>* out) override;
    [[nodiscard]] int GetTrash(uint64_t view_id, int64_t id, TrashRow* out) override;
    [[nodiscard]] int DropTrash(int64_t id) override;

  private:
    [[nodiscard]] int EnsureAccessTable();
    [[nodiscard]] int EnsureHistoryTables();
    // Dump's and Import's part of the history and trash tables, inside their transaction; a
    // store that never made the tables dumps none.
    [[nodiscard]] int DumpHistoryLocked(MetaDump* out);
    [[nodiscard]] int ImportHistoryLocked(const MetaDump& d);
    [[nodiscard]] int AddHistoryLocked(const std::vector<HistoryRow>& rows, uint32_t keep,
                                       int64_t cutoff, std::vector<ContentKey>* orphaned);
    // The contents of `trimmed` that no history row names any more.
    [[nodiscard]] int OrphanedLocked(const std::set<std::pair<std::string, uint64_t>>& trimmed,
                                     std::vector<ContentKey>* orphaned);
    [[nodiscard]] int Exec(const char* sql);
    [[nodiscard]] int AddMissingColumns();
    // The cached statement for `sql` (a constant of meta_db.cpp), reset and unbound; null,
    // logged, when the prepare fails. The caller resets it again (StmtReset) before the
    // mutex is released.
    sqlite3_stmt* Cached(const char* sql);
    // The steps of a change (MetaStore).
    [[nodiscard]] int BeginWriteLocked() override;
    [[nodiscard]] int CommitLocked() override;
    void RollbackLocked() override;
    [[nodiscard]] int ExecLocked(const char* sql) override;
    [[nodiscard]] int LockCounterLocked(uint64_t view_id, uint64_t* counter) override;
    [[nodiscard]] int SetCounterLocked(uint64_t view_id, uint64_t counter) override;
    [[nodiscard]] int GetEntryLocked(uint64_t view_id, const std::string& path,
                                     EntryRow* out) override;
    [[nodiscard]] int UpsertLocked(uint64_t view_id, const EntryRow& row) override;
    [[nodiscard]] int DeleteBelowLocked(uint64_t view_id, const std::string& dir) override;
    [[nodiscard]] int SetMaxIdLocked(uint64_t view_id, const std::string& path,
                                     uint64_t max_id) override;
    [[nodiscard]] int InsertVersionLocked(uint64_t view_id, const EntryRow& item) override;
    [[nodiscard]] int TrimVersionsLocked(uint64_t view_id, const std::string& path, int keep,
                                         std::vector<ContentKey>* trimmed) override;
    [[nodiscard]] int HasVersionLocked(const ContentKey& key) override;
    [[nodiscard]] int DropIntentLocked(int64_t id) override;
    void LogErrorLocked(int line, const char* what) override;
    [[nodiscard]] int AddIntentLocked(Intent* intent);
    [[nodiscard]] int AddContentLocked(const std::string& hash, uint64_t size, uint64_t* file_id);
    [[nodiscard]] int FindContentLocked(const std::string& hash, uint64_t size, uint64_t* file_id);
    void LogError(int line, const char* what);

    sqlite3* m_db = nullptr;
    StatementCache m_stmts;  // statements of m_db; cleared before it is closed
    bool m_history_ready = false;  // the history tables exist
};
