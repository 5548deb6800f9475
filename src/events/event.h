// One pending change, local or from the server: the unit of work that flows from the folder
// watcher and the event generator through the event manager to the sync workers. A plain
// value, copied everywhere; no locking of its own.
#pragma once

#include <cstdint>

#include "base/ustring.h"

// Flags of Event::m_mode, shared by Event and EventList2 (both derive from it so that
// Event::F_DIR and EventList2::F_DIR name the same bit).
struct EventFlags {
    static constexpr uint32_t F_DIR = 1;     // a directory (clear: a file)
    static constexpr uint32_t F_SERVER = 2;  // the change came from the server (clear: local)
    // A directory expand request; never enters the event tree.
    static constexpr uint32_t F_EXPAND = 4;
    static constexpr uint32_t F_RESCAN = 8;  // with F_EXPAND: a rescan request
    static constexpr uint32_t F_MERGE = 16;  // with F_RESCAN: rescan with merging
    static constexpr uint32_t F_EXCEP = 32;  // carried unchanged
    static constexpr uint32_t F_LOCAL_SUBDIR_RESCAN = 64;
    static constexpr uint32_t F_SERVER_SUBDIR_RESCAN = 128;
    static constexpr uint32_t F_LOCAL_SUBDIR_RESCAN_STAT = 256;
    static constexpr uint32_t F_SERVER_SUBDIR_RESCAN_STAT = 512;
    static constexpr uint32_t F_CONFLICT = 1024;  // a conflict between a local and a server change
    static constexpr uint32_t F_SUBDIR_RESCAN_ANY = F_LOCAL_SUBDIR_RESCAN | F_SERVER_SUBDIR_RESCAN |
                                                    F_LOCAL_SUBDIR_RESCAN_STAT |
                                                    F_SERVER_SUBDIR_RESCAN_STAT;
};

class Event : public EventFlags {
  public:
    enum Type { EV_EMPTY = 0, EV_CREATE = 1, EV_REMOVE = 2, EV_MODIFY = 3, EV_RENAME = 4 };

    // The sync id that marks a forced download: newer than any real sync id, yet replaced by
    // any real server event for the same path.
    static constexpr uint64_t FORCE_SYNC_ID = 0x7FFFFFFFFFFFFFFFULL;

    Type m_type = EV_EMPTY;
    uint32_t m_mode = 0;
    uint64_t m_sync_id = 0;
    uint64_t m_max_id = 0;
    uint64_t m_data_size = 0;
    uint32_t m_time = 0;
    ustring m_data_hash;
    ustring m_path;  // session-relative, begins with "/"; for EV_RENAME the old path
    ustring m_opt;   // for EV_RENAME the new path
    ustring m_mac_attr_hash;
    uint64_t m_mac_attr_size = 0;
    uint64_t m_sess_id = 0;
    uint32_t m_exec_bit = 0;

    // Back to the default (EV_EMPTY, zeros, empty strings).
    void clear() { *this = Event(); }

    bool IsValid() const { return m_type != EV_EMPTY; }
    bool IsDir() const { return (m_mode & F_DIR) != 0; }
    bool IsServer() const { return (m_mode & F_SERVER) != 0; }
    bool IsExpand() const { return (m_mode & F_EXPAND) != 0; }
    bool IsSubDirRescan() const { return (m_mode & F_SUBDIR_RESCAN_ANY) != 0; }

    // The text used in every log line about events, e.g.
    // "Event<EV_ADD>: [0] /a.txt (local,file) size = 0, hash = ".
    ustring toString() const;

    // "EV_EMPTY", "EV_ADD" (EV_CREATE), "EV_REMOVE", "EV_MODIFY", "EV_RENAME".
    static const char* TypeName(int type);
};
