// The server's history (the "history" addition): the old contents of files and the trash's
// memory of where removed items were.
//
//   history/<hash>-<size>   one kept content, a hard link made when a version was committed
//                           (the tree's file is replaced by a rename, never written in place,
//                           so the link keeps that version's bytes after it is replaced or
//                           removed); it goes when no kept version names it any more
//
// The metadata (MetaStore's history and trash tables) names each version of a path by the
// sync id of the change that made it, with its time, size and the client that sent it. Each
// path keeps its newest `history_versions` versions; a version goes after `history_days` days
// unless it holds the live file's current content (so removed files' versions go too). Removed
// items stay in trash/ for trash_days as before; the trash table remembers where each was.
//
// Storage calls the two hooks after a change has committed, with the view's lock held. They
// never fail the change: what they cannot record is logged, and that version (or trash item)
// is then missing from the history, while the tree and the entries stay as committed. A
// commit that a restart finishes (Storage::Reconcile) is not recorded either.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/posix_io.h"
#include "server/meta_store.h"

class Storage;
struct FileCommit;
struct Intent;

class History {
  public:
    // `keep`: versions kept per path (at least 1); `days`: how long a version that is not the
    // live file's content stays.
    History(Storage& storage, uint32_t keep, uint32_t days)
        : m_storage(storage), m_keep(keep), m_days(days) {}

    // Makes history/ under the storage root (after Storage::Open). 0, or -1 with a message.
    [[nodiscard]] int Open(std::string* err);

    // Hook: the file commits of `group` whose rc is 0 have just committed (the caller holds
    // their view's lock): their contents are kept and their versions recorded.
    void Committed(const std::vector<FileCommit*>& group);
    // Hook: the removal that `in` describes committed as `result`, its item now in trash/
    // under in.staged: the trash remembers where it was.
    void Removed(const Intent& in, const ChangeResult& result);
    // Drops versions past history_days and their kept contents (housekeeping pass).
    void Expire();

    // Where content (hash, size) is kept.
    std::string ContentPath(const std::string& hash, uint64_t size) const;
    // Where a trash item is.
    std::string TrashPath(const std::string& name) const;

  private:
    // Deletes the kept copies of `contents`. Caller holds m_mutex.
    void DropContents(const std::vector<ContentKey>& contents);

    Storage& m_storage;
    uint32_t m_keep;
    uint32_t m_days;
    posix_io::UniqueFd m_fd;  // history/
    // Keeping a content (a link, then its row) and dropping one whose rows went (rows, then
    // the link) must not interleave, or a new version could lose its content.
    std::mutex m_mutex;
};
