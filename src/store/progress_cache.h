// ProgressCache: the in-memory list of resume conditions still to be caught up by the progress
// syncer, in the order they were added. Each entry names the row of its condition in the
// filter database's resume table.
//
// Thread rules: a process-wide singleton (getInstance); every operation takes m_mutex.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <vector>

#include "store/filter_db.h"

class ProgressCache {
  public:
    struct Entry {
        uint64_t row_id = 0;
        ResumeCondition condition;
    };

    static ProgressCache& getInstance();

    ProgressCache() = default;
    ProgressCache(const ProgressCache&) = delete;
    ProgressCache& operator=(const ProgressCache&) = delete;

    // Appends an entry at the end.
    void addProgressEntry(uint64_t row_id, const ResumeCondition& condition);
    // Copies the first entry into `out`: 1, or 0 when the list is empty.
    [[nodiscard]] int getProgressEntry(Entry& out);
    // Copies every entry, in order (a reader that must skip entries it cannot serve yet).
    std::vector<Entry> getProgressEntries();
    // Sets the sync id of the entry with that row id; nothing when absent.
    void updateProgressSyncId(uint64_t row_id, uint64_t sync_id);
    // Removes the entry with that row id, keeping the order of the others.
    void rmProgressEntry(uint64_t row_id);
    // Whether any entry belongs to the session.
    bool isInProgrssCache(uint64_t sess_id);

  private:
    std::list<Entry> cache_list;
    std::mutex m_mutex;
};
