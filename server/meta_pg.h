// The PostgreSQL metadata store: one database that any number of server instances share.
//
// Same tables as the SQLite store, plus the owner of each commit intent (the instance whose
// staging area the intent names). A view's sync ids are handed out under a row lock on the
// view (SELECT ... FOR UPDATE in the transaction that commits the entries), so commits of one
// view are serialised across every instance; a pull reads the counter and the entries in one
// REPEATABLE READ snapshot. Contents are added in (hash, size) order so that two instances
// adding the same contents cannot deadlock.
//
// One connection per object, used under the object's mutex; a connection found broken is
// re-established before the next step.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "server/meta_store.h"

struct pg_conn;
struct pg_result;

class PgMetaStore final : public MetaStore {
  public:
    PgMetaStore() = default;
    ~PgMetaStore() override;
    PgMetaStore(const PgMetaStore&) = delete;
    PgMetaStore& operator=(const PgMetaStore&) = delete;

    // Connects with the libpq connection string `conninfo` and creates the schema when
    // missing. `owner` names this instance's intents; a row lock held by another instance is
    // waited for `busy_ms`. 0, or kDbError with a message in `err`.
    [[nodiscard]] int Open(const std::string& conninfo, const std::string& owner, int busy_ms,
                           std::string* err);
    void Close();

    void LockView(uint64_t view_id) override;
    void UnlockView(uint64_t view_id) override;
    [[nodiscard]] int EnsureView(uint64_t view_id) override;
    [[nodiscard]] int HasView(uint64_t view_id) override;
    [[nodiscard]] int GetEntry(uint64_t view_id, const std::string& path, EntryRow* out) override;
    [[nodiscard]] int Pull(uint64_t view_id, const std::string& dir, uint64_t since,
                           uint64_t* counter,
                           const std::function<bool(const EntryRow&)>& visit) override;
    [[nodiscard]] int ListLiveBelow(uint64_t view_id, const std::string& dir,
                                    const std::function<void(const EntryRow&)>& visit) override;
    [[nodiscard]] int NewestLiveBelow(uint64_t view_id, const std::string& dir,
                                      uint64_t* newest) override;
    [[nodiscard]] int GetOrAddContent(const std::string& hash, uint64_t size,
                                      uint64_t* file_id) override;
    [[nodiscard]] int FindContent(const std::string& hash, uint64_t size,
                                  uint64_t* file_id) override;
    [[nodiscard]] int FindLiveCopy(uint64_t file_id, const std::function<bool(uint64_t)>& allowed,
                                   uint64_t* view_id, std::string* path) override;
    [[nodiscard]] int GetContent(uint64_t file_id, std::string* hash, uint64_t* size) override;
    [[nodiscard]] int HasVersion(const ContentKey& key) override;
    [[nodiscard]] int VersionAt(uint64_t view_id, const std::string& path, uint64_t sync_id,
                                std::string* hash, uint64_t* size) override;
    [[nodiscard]] int AddIntent(Intent* intent) override;
    [[nodiscard]] int AddIntents(const std::vector<Intent*>& intents) override;
    [[nodiscard]] int DropIntent(int64_t id) override;
    [[nodiscard]] int ListIntents(std::vector<Intent>* out) override;
    [[nodiscard]] int AddToken(const std::string& token, uint64_t view_id, int64_t now) override;
    [[nodiscard]] int GetToken(const std::string& token, TokenRow* out) override;
    [[nodiscard]] int UpdateToken(const TokenRow& row) override;
    [[nodiscard]] int DropToken(const std::string& token) override;
    [[nodiscard]] int ExpireTokens(int64_t cutoff, std::vector<std::string>* dropped) override;
    [[nodiscard]] int ListViews(std::vector<uint64_t>* out) override;
    [[nodiscard]] int Dump(MetaDump* out) override;
    [[nodiscard]] int Import(const MetaDump& dump) override;
    [[nodiscard]] int AddAccessToken(const AccessTokenRow& row) override;
    [[nodiscard]] int ListAccessTokens(std::vector<AccessTokenRow>* out) override;
    [[nodiscard]] int RevokeAccessToken(const std::string& label) override;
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
    // The history and trash tables, made on first use. 0 or kDbError.
    [[nodiscard]] int EnsureHistoryTables();
    // Dump's and Import's part of the history and trash tables, inside their transaction; a
    // store that never made the tables dumps none.
    [[nodiscard]] int DumpHistoryLocked(MetaDump* out);
    [[nodiscard]] int ImportHistoryLocked(const MetaDump& d);
    // The contents of `trimmed` that no history row names any more.
    [[nodiscard]] int CollectOrphans(const std::set<std::pair<std::string, uint64_t>>& trimmed,
                                     std::vector<ContentKey>* orphaned);
    class Result;
    // Runs `sql` with text parameters; the result (null on a failure, which is logged).
    Result Run(int line, const char* sql, const std::vector<std::string>& params = {});
    // Runs a statement that returns no rows: 0 or kDbError.
    [[nodiscard]] int Exec(int line, const char* sql, const std::vector<std::string>& params = {});
    // Re-establishes a broken connection (outside a transaction). 0 or kDbError.
    [[nodiscard]] int Ready();
    [[nodiscard]] int Commit(int line);
    void Rollback(int line);
    // The steps of a change (MetaStore).
    [[nodiscard]] int ReadyLocked() override;
    [[nodiscard]] int BeginWriteLocked() override;
    [[nodiscard]] int CommitLocked() override;
    void RollbackLocked() override;
    [[nodiscard]] int ExecLocked(const char* sql) override;
    // Locks the view's row until the transaction ends and reads its counter.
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

    pg_conn* m_conn = nullptr;
    std::string m_conninfo;
    std::string m_owner;
    int m_busy_ms = 10000;
    // Views this instance holds (LockView), with the connection's generation at the time: a
    // reconnect (generation + 1) lost them, and a change of such a view must not commit.
    std::map<uint64_t, uint64_t> m_held;
    uint64_t m_generation = 0;
    bool m_history_ready = false;  // the history tables exist
};
