// FilterDB: the one SQLite database shared by all sessions that remembers, per session, the
// selective-sync rules in force, the resume conditions left by relaxed rules, and the local
// events a filter suppressed.
//
// Thread rules: a process-wide singleton (getInstance); every operation takes m_db_mutex, so
// any thread may call any operation. Results are 0 on success and -1 on failure unless stated.
// Every statement is prepared once per connection (m_stmts) and every value reaches it through
// binding.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "base/ustring.h"
#include "store/filter_codes.h"
#include "store/sqlite_util.h"

// One recorded rule: the session's sync id when it was recorded, and its text (a name, an
// extension, a path prefix, or a size in decimal). Sets are ordered by the text.
struct FilterInfo {
    uint64_t sync_id = 0;
    ustring filter_desc;

    bool operator<(const FilterInfo& o) const { return filter_desc < o.filter_desc; }
};

// Server items that must now be fetched because a rule was relaxed: those of type
// `filter_type` matching `filter_desc` (for a size rule, an encoded size range) at or after
// `sync_id`.
struct ResumeCondition {
    uint64_t sess_id = 0;
    uint64_t sync_id = 0;
    int filter_type = 0;
    ustring filter_desc;
};

// A local event that a filter suppressed, kept so it can be replayed when the filter goes.
struct FilterLocalEvent {
    ustring path;
    ustring file_checksum;
    ustring base_name;
    ustring win_hash;
    ustring mac_hash;
    ustring linux_hash;
    ustring kest_hash;
    uint64_t sess_id = 0;
    uint64_t sync_id = 0;
    uint64_t file_size = 0;
    uint32_t event_type = 0;  // not stored
    uint32_t file_mod_time = 0;
    uint64_t inode = 0;
    int file_type = 0;      // 1 directory
    int filtered_type = 0;  // the rule code that suppressed it
    int is_exist = 0;       // 0: the suppressed event was a removal

    bool operator<(const FilterLocalEvent& o) const { return path < o.path; }
};

// The selective-sync rules of a session in one comparable shape.
struct SelectiveSyncInfo {
    std::set<FilterInfo> black_prefix;
    std::set<FilterInfo> black_name;
    std::set<FilterInfo> black_ext;
    FilterInfo black_size;
};

enum EVENT_OVERFLOW_STAT { E_NOT_OVERFLOW = 0, E_OVERFLOW = 1 };

class FilterDB {
  public:
    static FilterDB& getInstance();

    FilterDB() = default;
    FilterDB(const FilterDB&) = delete;
    FilterDB& operator=(const FilterDB&) = delete;
    ~FilterDB();

    // Opens (creating if missing) the database at `path` and brings its schema up; 0 also when
    // already open. On failure the connection is closed and -1 returned.
    [[nodiscard]] int initialize(const ustring& path);
    // Closes the connection; harmless when not open.
    void destroy();

    // Selective-sync rules (types -12, -13, -14). A duplicate rule is ignored (still 0).
    [[nodiscard]] int setFilter(uint64_t sess_id, uint64_t sync_id, int filter_type,
                                const ustring& desc);
    [[nodiscard]] int rmFilter(uint64_t sess_id, int filter_type, const ustring& desc);

    // The size rule (type -15); its text is the size in decimal.
    [[nodiscard]] int setSizeFilter(uint64_t sess_id, uint64_t sync_id, uint64_t size);
    [[nodiscard]] int updateSizeFilter(uint64_t sess_id, uint64_t old_size, uint64_t new_size);
    [[nodiscard]] int rmSizeFilter(uint64_t sess_id, uint64_t size);
    // The first size rule of the session, or an empty FilterInfo when none.
    [[nodiscard]] int getSizeFilter(uint64_t sess_id, FilterInfo& out);

    // Resume conditions. setResumeCondition stores the new row id in `id`.
    [[nodiscard]] int setResumeCondition(const ResumeCondition& cond, uint64_t& id);
    // The first condition of any session: 1 found, 0 none, -1 error.
    [[nodiscard]] int getResumeCondition(uint64_t& id, ResumeCondition& cond);
    // Every condition of the session in row order, as (row id, condition).
    [[nodiscard]] int getResumeConditionsBySession(
        uint64_t sess_id, std::vector<std::pair<uint64_t, ResumeCondition>>& out);
    [[nodiscard]] int updateResumeSyncId(uint64_t id, uint64_t sync_id);
    [[nodiscard]] int rmResumeCondition(uint64_t id);

    // Suppressed local events, one per (session, path); a new one replaces the old.
    [[nodiscard]] int setLocalFilteredEvent(const FilterLocalEvent& ev);
    // 1 found (ev filled), 0 not found, -1 error.
    [[nodiscard]] int getLocalFilteredEventByPath(uint64_t sess_id, const ustring& path,
                                                  FilterLocalEvent& ev);
    [[nodiscard]] int dumpLocalFilteredEvent(uint64_t sess_id, std::set<FilterLocalEvent>& out);
    // Removes the record of `path` and of everything below it. A session known to have no
    // such record (none stored since the database was opened here) costs no statement: every
    // finished upload and download calls this.
    [[nodiscard]] int rmLocalFilteredEventByPath(uint64_t sess_id, const ustring& path);
    [[nodiscard]] int cleanLocalFilteredEventBySession(uint64_t sess_id);

    [[nodiscard]] int setConfigItem(const ustring& key, const ustring& value);
    // The stored "event_overflow" value, or E_OVERFLOW when the key is absent.
    [[nodiscard]] int checkEventOverflow(int& stat);

    // The recorded rules of the session (types -12..-15) in one SelectiveSyncInfo.
    [[nodiscard]] int ConvertFilterDBToSelectiveSyncInfo(uint64_t sess_id, SelectiveSyncInfo& out);

  private:
    // Runs the cached write `sql` with `values` bound, logging it at DEBUG and a failure at
    // ERROR under the operation's name `op`. 0 or -1. Caller holds m_db_mutex.
    template <typename... T>
    int WriteLocked(const char* op, const char* sql, const T&... values);
    // The same with an operation's own failure line ("%d" line, "%s" message, "%d" code).
    template <typename... T>
    int WriteWithLineLocked(const char* fail_format, const char* op, const char* sql,
                            const T&... values);
    // The cached statement `sql`, or null (closed database, or a prepare failure logged under
    // `op`). Caller holds m_db_mutex.
    sqlite3_stmt* ReadLocked(const char* op, const char* sql);
    int ReadLocalEvent(sqlite3_stmt* s, int first_col, FilterLocalEvent& ev);
    // Whether the session may have suppressed local events stored: it had some when the
    // database was opened, or one was stored since. Caller holds m_db_mutex.
    bool MayHaveLocalEventsLocked(uint64_t sess_id);

    ustring m_filter_db_path;
    std::mutex m_db_mutex;
    sqlite3* m_db = nullptr;
    StatementCache m_stmts;
    // Sessions that may have suppressed local events (see MayHaveLocalEventsLocked); read from
    // the table on first use after the open. Only this object writes that table.
    std::set<uint64_t> m_local_event_sessions;
    bool m_local_event_sessions_known = false;
};
