/*
 * Keeps a process-wide queue of resume conditions behind one mutex, in the order they were added,
 * each tagged with the row id of its resume-table row. A consumer reads the front with
 * getProgressEntry, or a snapshot with getProgressEntries, and later changes that entry's sync id
 * or drops it, both by row id. Reading never removes anything, so an entry stays until
 * rmProgressEntry is called.
 */
#include "store/progress_cache.h"

#include "base/logger.h"

namespace {
const ustring kLog("progress_cache_debug");
// Widens the value to the type that %llu expects, since uint64_t need not be unsigned long long on
// every platform.
unsigned long long U(uint64_t v) {
    return static_cast<unsigned long long>(v);
}
}  // namespace

ProgressCache& ProgressCache::getInstance() {
    static ProgressCache instance;
    return instance;
}

void ProgressCache::addProgressEntry(uint64_t row_id, const ResumeCondition& c) {
    std::lock_guard<std::mutex> lock(m_mutex);
    cache_list.push_back(Entry{row_id, c});
    Logger::LogMsg(Logger::L_DEBUG, kLog,
                   "[DEBUG] progress-cache(%d): addProgressEntry row_id = '%llu', sess_id = "
                   "'%llu', sync_id = '%llu', type = '%d', desc= '%s'.",
                   __LINE__, U(row_id), U(c.sess_id), U(c.sync_id), c.filter_type,
                   c.filter_desc.c_str_utf8());
}

int ProgressCache::getProgressEntry(Entry& out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (cache_list.empty()) {
        Logger::LogMsg(Logger::L_DEBUG, kLog, "[DEBUG] progress-cache(%d): cache_list is empty. \n",
                       __LINE__);
        return 0;
    }
    // Copies rather than pops: the front stays in place until it is removed by row id, so a
    // repeated call returns the same entry.
    out = cache_list.front();
    return 1;
}

std::vector<ProgressCache::Entry> ProgressCache::getProgressEntries() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns a copy, so the caller can walk it without holding m_mutex while other threads add or
    // remove entries.
    return std::vector<Entry>(cache_list.begin(), cache_list.end());
}

void ProgressCache::updateProgressSyncId(uint64_t row_id, uint64_t sync_id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (Entry& e : cache_list) {
        if (e.row_id == row_id) {
            e.condition.sync_id = sync_id;
            Logger::LogMsg(Logger::L_DEBUG, kLog,
                           "[DEBUG] progress-cache(%d): updateProgressSyncId to %llu for row_id = "
                           "%llu.\n",
                           __LINE__, U(sync_id), U(row_id));
            return;
        }
    }
}

void ProgressCache::rmProgressEntry(uint64_t row_id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Unlike updateProgressSyncId, which stops at the first match, this removes every entry with
    // that row id.
    cache_list.remove_if([row_id](const Entry& e) { return e.row_id == row_id; });
}

bool ProgressCache::isInProgrssCache(uint64_t sess_id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Entry& e : cache_list) {
        if (e.condition.sess_id == sess_id)
            return true;
    }
    return false;
}
