/*
 * Keeps the session map under one mutex. Lookups copy entries out. Removal takes an entry out
 * under the lock and closes its database after the lock is released.
 */
#include "core/registry.h"

#include <vector>

#include "filter/black_list.h"
#include "filter/white_list.h"
#include "store/file_event_db.h"

void Registry::Entry::clear() {
    *this = Entry();
}

Registry& Registry::getInstance() {
    static Registry instance;
    return instance;
}

int Registry::Find(uint64_t id, Entry& out) {
    std::lock_guard<std::mutex> guard(mutex);
    auto it = index.find(id);
    if (it == index.end()) {
        return 0;
    }
    out = it->second;
    return 1;
}

int Registry::FindNext(uint64_t id, Entry& out) {
    std::lock_guard<std::mutex> guard(mutex);
    if (index.empty()) {
        return 0;
    }
    auto it = index.find(id);
    if (it == index.end()) {
        out = index.begin()->second;
        return 1;
    }
    ++it;
    // Past the last id it wraps: with ids 3, 7 and 9, id 7 gives 9, id 9 gives 3, and an
    // unregistered 5 gives 3.
    out = (it == index.end() ? index.begin() : it)->second;
    return 1;
}

void Registry::Set(const Entry& entry) {
    std::lock_guard<std::mutex> guard(mutex);
    // operator[] default-constructs a missing entry, and every field is then overwritten, so
    // fields are never merged.
    index[entry.sess_id] = entry;
}

void Registry::Release(Entry& entry) {
    // Closed now, freed with the last copy: a task still holding a copy gets errors from the
    // closed database instead of touching freed memory.
    if (entry.event_db != nullptr) {
        // destroy runs before the reset, so the database is closed even while other copies keep
        // the object alive.
        entry.event_db->destroy();
    }
    entry.event_db.reset();
    entry.white_list.reset();
    entry.black_list.reset();
}

void Registry::Clear(uint64_t id) {
    Entry gone;
    {
        std::lock_guard<std::mutex> guard(mutex);
        auto it = index.find(id);
        if (it == index.end()) {
            return;
        }
        gone = it->second;
        index.erase(it);
    }
    // Released outside the lock: closing a database waits for its statements to finish.
    Release(gone);
}

void Registry::Clear() {
    std::vector<Entry> gone;
    {
        std::lock_guard<std::mutex> guard(mutex);
        for (auto& [id, entry] : index) {
            // Entries are copied out and the map is then cleared; the copies hold the shares until
            // Release.
            gone.push_back(entry);
        }
        index.clear();
    }
    for (auto& entry : gone) {
        Release(entry);
    }
}

void Registry::Remove(uint64_t id) {
    std::lock_guard<std::mutex> guard(mutex);
    index.erase(id);
}

size_t Registry::Size() {
    std::lock_guard<std::mutex> guard(mutex);
    return index.size();
}

void Registry::InitRecycleTime(const Entry& entry, uint32_t time) {
    std::lock_guard<std::mutex> guard(mutex);
    auto it = index.find(entry.sess_id);
    // A value of 0 means no time is known, so any time replaces it; otherwise only an earlier time
    // wins. For example, 500 then 300 keeps 300, and 300 then 500 keeps 300.
    if (it != index.end() && (it->second.recycle_time == 0 || it->second.recycle_time > time)) {
        it->second.recycle_time = time;
    }
}

void Registry::UpdateRecycleTime(const Entry& entry, uint32_t time) {
    std::lock_guard<std::mutex> guard(mutex);
    auto it = index.find(entry.sess_id);
    if (it != index.end()) {
        it->second.recycle_time = time;
    }
}
