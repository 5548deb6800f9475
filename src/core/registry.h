// Process-wide table of registered sessions, keyed by session id.
//
// Entries are handed out as copies so that no reader holds the lock while it works. The
// objects an entry points to (black list, white list, event database) are shared by the
// registry and every copy: a task that still holds a copy of a removed session's entry keeps
// the objects alive, so they are never used after being freed. Clear closes the event
// database at once (a late user then gets errors from it, not stale data) and drops the
// registry's share; Remove only drops the registry's share.
//
// Thread-safe: every operation takes `mutex` for its whole duration. A change made with Set
// is seen by a reader at its next Find/FindNext.
//
// Walking all sessions: FindNext(0) gives the first entry; remember its id and keep calling
// FindNext with the last id until the first id comes back.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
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
        // Device of local_path when the session was added (st_dev); 0 = not recorded. A
        // different device later means the volume under the folder went away.
        uint64_t local_dev = 0;
        // Shared by the registry and every copy of the entry.
        std::shared_ptr<BlackList2> black_list;
        std::shared_ptr<WhiteListCpp> white_list;
        std::shared_ptr<FileEventDB> event_db;

        // Back to zeros, empty strings and null pointers (drops this copy's shares).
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
    // When registered: closes the event database, erases the entry and drops the registry's
    // share of its objects (they are freed with the last copy).
    void Clear(uint64_t id);
    // The same for every entry; the registry is empty afterwards.
    void Clear();
    // Erases the entry; its objects stay open for the holders of copies.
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
