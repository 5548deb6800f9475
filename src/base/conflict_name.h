// Conflict names: where a local item goes when it cannot keep its name (both sides changed it,
// or the server cannot hold its name). The item is moved aside in its own directory under a
// name that tells whose copy it is and when it was set aside (format: docs/conflict-names.md).
//
// Moves never replace anything: the name is taken with a rename that refuses an existing
// target, so an item that appears under a candidate name between the check and the rename is
// left alone and the next candidate is tried.
//
// Thread rules: free functions without state; any thread.
#pragma once

#include <ctime>

#include "base/ustring.h"

// Longest base name (bytes) the name builders produce; longer stems are shortened.
constexpr size_t kMaxConflictBaseName = 255;
// Highest counter tried before giving up.
constexpr int kMaxConflictCounter = 99;

// "%b-%d-%H%M-%Y" of `when` in local time, month names in English whatever the locale
// (e.g. "Dec-07-2327-2026").
ustring ConflictTimeStamp(time_t when);

// `path` with `suffix` (and, when `counter` >= 0, "_" + counter) put in front of the base
// name's extension, or at its end when the base name has no extension. An extension starts at
// the last "." of the base name unless that "." is its last character. When the new base name
// would exceed kMaxConflictBaseName bytes, the stem is shortened (at a character boundary).
ustring ConflictCandidate(const ustring& path, const ustring& suffix, int counter);

// "_" + client + "_" + stamp + "_" + reason; a "/" in the client name is dropped.
ustring ConflictSuffix(const ustring& client, const ustring& stamp, const ustring& reason);

// Moves `path` to its conflict name: the name without counter first, then the counters 1 to
// 99. 0 on success (the new path in `moved_to` when given); -3 when every candidate is taken
// (logged); otherwise the negative result of the failed rename (-100 when a name is too long,
// else -1).
int ConflictRename(const ustring& path, const ustring& client, const ustring& reason,
                   ustring* moved_to = nullptr);
// The same at a given time (the stamp of the name).
int ConflictRenameAt(const ustring& path, const ustring& client, const ustring& reason, time_t when,
                     ustring* moved_to = nullptr);

// Moves `path`, whose base name `base` begins or ends with a blank, to the base name without
// those blanks; when that name is taken, to it with "_" + client + "_" + stamp +
// "_WhiteSpaceConflict" and then the counters 0 to 99. Results as ConflictRename.
int WhiteSpaceConflictRename(const ustring& path, const ustring& base, const ustring& client,
                             ustring* moved_to = nullptr);
int WhiteSpaceConflictRenameAt(const ustring& path, const ustring& base, const ustring& client,
                               time_t when, ustring* moved_to = nullptr);

// Renames `from` to `to` only when nothing exists at `to`; never replaces. 0; -2 when `to`
// exists; FS_ERR_PATH_TOO_LONG (-100) for a name too long; -1 for any other failure.
int RenameNoReplace(const ustring& from, const ustring& to);
