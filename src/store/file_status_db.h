// FileStatusDB: the small SQLite file in which the daemon publishes which local files and
// folders are being synced, for the desktop integration to read. A path without a row counts
// as synced. Paths are full local paths with "/" as separator.
//
// Thread rules: static operations over one remembered database path, serialised by one mutex
// and sharing one connection that stays open until destroy (or the next initialize). The
// per-path writes (setFileSyncStat, rmFileStatByPath) are queued and written together by a
// thread of the store's own at most 300 ms later, in one transaction, where only the last
// write of each path counts; every other operation (the readers too) writes the queued ones
// first, so this process sees its writes in order at once and other processes within the
// delay. destroy and initialize write what is queued before they let go of the file. Other
// processes are never locked out for longer than one such transaction; SQLite's locking, WAL
// and a 5-minute busy timeout serialise them with us. Any thread may call any operation.
#pragma once

#include <cstdarg>
#include <memory>

#include "base/ustring.h"

enum FSTAT_STATUS {
    FSTAT_UNKNOWN = 0,
    FSTAT_SYNCED = 1,
    FSTAT_SYNCING = 2,
    FSTAT_UNSUPPORT = 3,
};

struct FileStatusInfo {
    int fileType = 0;    // 1 folder, 0 file
    int syncStatus = 0;  // FSTAT_*
    ustring path;
};

class FileStatusDB {
  public:
    // Remembers `path`, creates the file, table and index. 0, or -1 (empty path, open or
    // statement failure).
    [[nodiscard]] static int initialize(const ustring& path);
    // Writes the queued rows, ends the writer thread, closes and forgets the path.
    static void destroy();

    // Empties the table and compacts the file. 0 or -1.
    [[nodiscard]] static int removeAllEntry();
    // Marks every syncing row as synced. 0 or -1.
    [[nodiscard]] static int updateAllSyncingEntry();

    // Inserts or replaces the row of info.path (queued, see above). The result is that of
    // opening the database (0 on success); a failed statement is logged only.
    [[nodiscard]] static int setFileSyncStat(const FileStatusInfo& info);
    // Removes the row of `path` (queued; same result rule).
    [[nodiscard]] static int rmFileStatByPath(const ustring& path);
    // Writes the queued per-path rows now (for a reader in another process that must see them).
    static void flush();
    // Removes the row of info.path and every row below it (either separator). Same result rule.
    [[nodiscard]] static int rmFileSyncStat(const FileStatusInfo& info);

    // Reader side. The row of `path`: 1 found (out filled), 0 none, -1 error.
    [[nodiscard]] static int getFileSyncStat(const ustring& path, FileStatusInfo& out);
    // One page (`start`, `limit`) of the direct children of `folder`. Returns a new array
    // owned by the caller (null when there are no rows or on error) and its length in `count`.
    static std::unique_ptr<FileStatusInfo[]> getFileSyncStats(const ustring& folder, int start,
                                                              int limit, int& count);
    // Whether a row whose path begins with `folder` is syncing.
    static bool isAnySubFileDirSyncing(const ustring& folder);
    // Whether any row is syncing.
    static bool isAnyFileSyncing();
};

// The placeholder formatter, for readers of the file that build statement text themselves (the
// operations above bind their values instead). Copies `format`, replacing
//   "@KEST:VAR"   (const char*) quotes doubled, as SQLite's "%q";
//   "@KEST:LVAR"  (const char*) as "%q", then "%", "_" and "\" escaped with "\" for LIKE;
//   "@KEST:INT"   (int) decimal;
//   "@KEST:LLINT" (long long) decimal;
//   "@KEST:NEVAR" (const char*) unchanged: only for trusted SQL text, never outside input.
// After a LIKE literal that received an LVAR, " escape '\'" is appended to its closing quote.
// A null string counts as empty. Returns a new heap string (free with free()), or null when
// memory runs out.
char* SQLITEEscapeStringEX3(const char* format, va_list args);
char* KESTDBEscapeStringEX3(const char* format, ...);
