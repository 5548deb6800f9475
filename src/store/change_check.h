// Whether a local file still holds the content its event database record describes, decided
// from status alone where that is proof, and otherwise left to a read of the file. Every path
// that may call a file unchanged (the upload's check of a watcher's event, the rescans, the
// download side's look at the file it would replace, a removal's) asks here.
//
// The rule: the record's whole-second time and size, the protocol's, must match, and so must
// the exact identity kept with the record (LocalIdentity: size, times in nanoseconds, inode).
// Even then a record whose identity was taken in the same second as the file's last change is
// only "racily clean" (a write in that tick changes none of the values), and a record without an
// identity (an upgraded database, a file the daemon placed itself) proves nothing: both are
// read before they are called unchanged. A read that finds the record's content keeps the
// identity it was made under (KeepVerifiedIdentity), so that the next check is cheap again once
// the file's second has passed.
#pragma once

#include <cstdint>

#include "base/local_identity.h"
#include "store/file_event_db.h"
#include "store/file_list.h"

enum class ChangeVerdict {
    kUnchanged,  // status proves the record's content is there
    kChanged,    // size, time or identity differs: read the file (most likely changed)
    kUnsure,     // everything matches but proves nothing (racy, or no identity kept): read it
};

// `now`: the file's identity from a status read (unknown counts as different); `mtime_s` its
// modification time in whole seconds; `record` a file record. With `msdos` (a FAT-style
// volume) times within a second count as equal, as the protocol's time comparison does there,
// and the racy window is two seconds.
ChangeVerdict CheckLocalChange(const LocalIdentity& now, uint32_t mtime_s,
                               const ClientFileEventInfo& record, bool msdos);

// The same for a rescan: a file entry of the local list against the database list's entry of
// the same name.
ChangeVerdict CheckListedChange(const FileList::Entry& local, const FileList::Entry& recorded,
                                bool msdos);

// A file was read after a status read that gave `id`, and held the content of `record`:
// `id` becomes the record's identity, unless the record keeps one that is already as good.
// 1 written, 0 nothing to write (or the record moved on meanwhile), -1 on a database failure.
// The caller must have taken `id` before the read began.
int KeepVerifiedIdentity(FileEventDB* db, const ClientFileEventInfo& record,
                         const LocalIdentity& id, bool msdos);

// A short word for logs.
const char* VerdictName(ChangeVerdict v);
