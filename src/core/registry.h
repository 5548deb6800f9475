// Process-wide table of registered sessions, keyed by session id.
//
// Entries are handed out as copies so that no reader holds the lock while it works. The
// objects an entry points to (black list, white list, event database) are owned by the
// registry from Set on, and released only by Clear. Remove drops an entry without releasing
// them (the caller keeps ownership).
//
// Thread-safe: every operation takes `mutex` for its whole duration. A change made with Set
// is seen by a reader at its next Find/FindNext.
//
// Walking all sessions: FindNext(0) gives the first entry; remember its id and keep calling
// FindNext with the last id until the first id comes back.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "base/ustring.h"

class BlackList2;
class WhiteListCpp;
class FileEventDB;

class Registry {
  public:
    struct Entry {
        uint64_t sess_id = 0;
        uint64_t view_id = 0;
        uint64_t node_id = 0;
        // Time of the oldest item in the session's recycle bin; 0 = none known.
        uint32_t recycle_time = 0;
        bool recursive = false;
        ustring local_path;
        ustring remote_path;
        ustring config_path;
        bool isMSDOS = false;
        bool pause = false;
        // Owned by the registry once the entry is Set; copies share the pointers.
        BlackList2* black_list = nullptr;
        WhiteListCpp* white_list = nullptr;
        FileEventDB* event_db = nullptr;

        // Back to zeros, empty strings and null pointers (nothing is released).
        void clear();
    };

    static Registry& getInstance();

    // Copies the entry of `id` into `out` and returns 1; 0 (out unchanged) when absent.
    int Find(uint64_t id, Entry& out);
    // 0 on an empty registry. Otherwise copies the entry that follows `id` in ascending order,
    // wrapping to the first after the last (and the first when `id` is not registered), and
    // returns 1.
    int FindNext(uint64_t id, Entry& out);
    // Inserts the entry or replaces every field of the entry with the same id. Objects that a
    // replaced entry pointed to are not released (the caller usually passes them on).
    void Set(const Entry& entry);
    // When registered: closes and releases the event database, releases both lists, erases
    // the entry.
    void Clear(uint64_t id);
    // The same for every entry; the registry is empty afterwards.
    void Clear();
    // Erases the entry without releasing what it points to.
    void Remove(uint64_t id);
    size_t Size();
    // Keeps the earliest: sets recycle_time of the entry with entry.sess_id to `time` when it
    // is 0 or greater than `time`.
    void InitRecycleTime(const Entry& entry, uint32_t time);
    // Sets recycle_time of the entry with entry.sess_id to `time` unconditionally.
    void UpdateRecycleTime(const Entry& entry, uint32_t time);

    // Tests may build their own; the daemon uses getInstance().
    Registry() = default;
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

  private:
    static void Release(Entry& entry);

    std::map<uint64_t, Entry> index;
    std::mutex mutex;
};
