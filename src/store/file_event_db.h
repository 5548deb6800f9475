// FileEventDB: the per-session SQLite database holding the last synchronised state of every
// file and directory of the session, the session's sync cursor, and the records of its local
// recycle folder. A file record may own a signature file (the delta signature of its last
// synchronised content) in the "sign" directory next to the database, named after the row id;
// deleting a record deletes its signature file through a trigger.
//
// Thread rules: one object per session, shared by its workers, the watcher, the syncer and the
// control thread; m_dbMutex serialises every operation on the connection. Paths given by
// callers may start with "/", which is removed before use. Results are 0 on success and -1 on
// failure unless stated. Every statement is prepared once per connection (m_stmts) and every
// value reaches it through binding.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "base/local_identity.h"
#include "base/ustring.h"
#include "store/file_list.h"
#include "store/sqlite_util.h"

// One record: the last synchronised state of a path. A cleared record has all numbers 0 and
// all strings empty.
struct ClientFileEventInfo {
    int fileType = 0;  // 1 directory, 0 file
    int isExist = 0;   // 1 exists, 0 tombstone
    uint32_t fileModTime = 0;
    uint32_t execBit = 0;
    uint64_t syncID = 0;
    uint64_t maxSyncID = 0;  // directories: highest sync id applied below
    uint64_t pDirID = 0;
    uint64_t fileSize = 0;
    ustring fileCheckSum;
    ustring baseName;
    ustring path;  // with a leading "/"
    ustring filePrivilege;
    ustring updateClient;
    ustring signaturePath;  // not stored: the signature file's path
    ustring macHash;
    ustring windowsHash;
    ustring linuxHash;
    ustring kestHash;
    // Files: the exact identity of the local version the record describes (its size is
    // fileSize); unknown when none was taken (written so, the first check reads the file).
    LocalIdentity localIdentity;

    bool IsDir() const { return fileType == 1; }
    bool IsFile() const { return fileType == 0; }
    void Clear() { *this = ClientFileEventInfo(); }
};

class FileEventDB {
  public:
    struct EventInfo {
        uint64_t row_id = 0;
        uint64_t sync_id = 0;
    };

    FileEventDB() = default;
    FileEventDB(const FileEventDB&) = delete;
    FileEventDB& operator=(const FileEventDB&) = delete;
    ~FileEventDB();

    // Opens (creating if missing) the database at `path`, brings the schema up, installs the
    // signature-removal function. 0 also when already open; -1 with the connection closed.
    [[nodiscard]] int initialize(const ustring& path);
    // Closes the connection and clears both paths; harmless when not open.
    void destroy();

    // 1 found (`info` filled), 0 absent, -1 for an empty path or a closed database, or the
    // negated SQLite error code of a failed prepare or step (always negative, so that no
    // error reads as "found").
    [[nodiscard]] int getEventInfo(const ustring& path, ClientFileEventInfo& info);
    // Inserts or updates the record (a stored row with a higher sync id stays as it is, still
    // 0), creates missing ancestor directory rows and raises their maxSyncID, and moves a file
    // record's signature file (info.signaturePath) to the place named after its row id.
    [[nodiscard]] int setEventInfo(const ClientFileEventInfo& info);
    // setEventInfo for `count` records in one transaction: all are written or none (-1, and
    // no signature of theirs is kept). For callers that learn many records at once (a rescan
    // of unchanged files); each record means what it would mean written alone.
    [[nodiscard]] int setEventInfos(const ClientFileEventInfo* infos, size_t count);
    // Takes `id` as the local identity of the file record `record` (its path, sync id, size and
    // hash), after the file was read and found to hold that content. 1 taken, 0 when the record
    // has changed meanwhile (nothing written), -1 on failure or for an unknown identity.
    [[nodiscard]] int setLocalIdentity(const ClientFileEventInfo& record, const LocalIdentity& id);
    // Deletes the record of `path` and every record below it. The SQLite result code, or -1 for
    // an empty path.
    [[nodiscard]] int rmEventInfo(const ustring& path);
    // The same deletion, 0 or -1.
    [[nodiscard]] int rmEventInfoV3(const ustring& path);

    [[nodiscard]] int getSyncId(uint64_t& sync_id);
    [[nodiscard]] int setSyncId(uint64_t sync_id);

    // Adds every existing item below `prefix` ("/" or empty: all) to `list`, with paths made
    // relative to the prefix. Parents come before their children.
    [[nodiscard]] int getFileList(FileList& list, const ustring& prefix);
    // Adds the existing direct children of `prefix` at the top level of `list`.
    [[nodiscard]] int getFileListWithoutRecursive(FileList& list, const ustring& prefix);
    // The same, limited to rows whose syncID is not above `sync_id`.
    [[nodiscard]] int getFileListWithoutRecursive(FileList& list, const ustring& prefix,
                                                  uint64_t sync_id);

    // Keeps only the top-level files (a session that stops being recursive).
    [[nodiscard]] int rmAllFolders();

    // The stored path of the first existing record whose content hash is `hash`: 1 found,
    // 0 none, -1 error. `mac_hash` is not used.
    [[nodiscard]] int getFilePathByHash(const ustring& hash, const ustring& mac_hash,
                                        ustring& path);
    // The same over the recycle records.
    [[nodiscard]] int getFilePathByHashFromRecycle(const ustring& hash, const ustring& mac_hash,
                                                   ustring& path);

    // Recycle records (paths are names inside the session's recycle folder).
    [[nodiscard]] int addFileToRecycleBin(const ustring& path, uint64_t size, const ustring& hash,
                                          const ustring& mac_hash);
    // Moves the record of `old_path` into the recycle table under `path`, in one transaction.
    [[nodiscard]] int dumpFileToRecycleBin(const ustring& path, const ustring& old_path);
    // Moves the directory `old_path` and the file records below it under `path`.
    [[nodiscard]] int dumpDirToRecycleBin(const ustring& path, const ustring& old_path);
    [[nodiscard]] int rmRecycleByPath(const ustring& path);
    [[nodiscard]] int resetRecycleBin();
    // The oldest recycle time, 0 when the table is empty.
    [[nodiscard]] int getOldestRecyleTime(uint32_t& time);
    // Top-level recycle entries recycled at or before `time_limit`, sorted.
    [[nodiscard]] int getRotateList(uint32_t time_limit, std::set<ustring>& paths);
    [[nodiscard]] int rmRotateRecords(uint32_t time_limit);

    // The signature file name of row id `id` relative to the signature directory: its bytes as
    // two-digit lowercase hex, most significant non-zero byte first, joined by "/", with a "."
    // before the last pair (258 gives "01/.02").
    static ustring SignatureName(uint64_t id);
    // m_signPath + "/" + SignatureName(id).
    ustring SignaturePath(uint64_t id) const;

    ustring GetSignDirectory() const { return m_signPath; }

  private:
    sqlite3_stmt* PrepareLocked(const char* sql);
    int DeleteSubtreeLocked(const ustring& stripped);
    int LookupLocked(const ustring& stripped, EventInfo& found, bool& present);
    int WriteRecordLocked(const ClientFileEventInfo& info, const ustring& stripped,
                          uint64_t& row_id);
    int UpdateParentsLocked(const ClientFileEventInfo& info, const ustring& stripped);
    int FileSignatureLocked(const ClientFileEventInfo& info, uint64_t row_id);
    int SetRecordLocked(const ClientFileEventInfo& info, std::vector<uint64_t>& moved);
    int ListLocked(FileList& list, const ustring& prefix, sqlite3_stmt* s, bool flat);
    int PathByHashLocked(const char* sql, const ustring& hash, ustring& path);

    ustring m_eventDBPath;
    ustring m_signPath;
    // The sync cursor as last read or written, so that the server event puller, which asks for
    // it before every pull, is not held back by a long read of the records (a rescan's list)
    // on the connection. Taken before m_dbMutex; empty while closed or after a failed write.
    std::mutex m_syncIdMutex;
    std::optional<uint64_t> m_syncId;
    std::mutex m_dbMutex;
    sqlite3* m_db = nullptr;
    StatementCache m_stmts;
    // The signature folder made last (under m_dbMutex); empty after any doubt.
    ustring m_signDirMade;
};
