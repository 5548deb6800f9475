// What identifies one local version of a file exactly: size, modification and change times in
// nanoseconds and the inode, with the moment they were taken. The protocol only knows a file's
// modification time in whole seconds, which two writes within the same second share; these
// values tell such writes apart, so that "unchanged" is never decided on the whole second alone.
//
// A recorded identity proves a file unchanged only when the file's times lie in a second before
// the one its identity was taken in ("racily clean" otherwise: a write in the same clock tick
// as the status read leaves every value as it was, so such a file is hashed before it is called
// unchanged). The decision itself, against an event database record, is store/change_check.h.
#pragma once

#include <sys/stat.h>

#include <cstdint>

struct LocalIdentity {
    uint64_t size = 0;
    int64_t mtime_ns = 0;  // nanoseconds since 1970-01-01 UTC
    int64_t ctime_ns = 0;
    uint64_t inode = 0;
    // The file system clock read no later than the status read these values come from, in
    // nanoseconds since 1970; 0: no identity known (a record written before they were kept, a
    // file the daemon placed itself), which proves nothing.
    int64_t stamp_ns = 0;

    bool Known() const { return stamp_ns != 0; }
    // The same local version as far as status can tell: every value but the stamp equal.
    bool SameVersion(const LocalIdentity& o) const {
        return size == o.size && mtime_ns == o.mtime_ns && ctime_ns == o.ctime_ns &&
               inode == o.inode;
    }
};

// The clock file systems stamp times with (the coarse real-time clock), read now and set back
// by its resolution, so that any time a file system gives a write from this moment on is not
// earlier than it. Read it before the status read it goes with.
int64_t IdentityStampNow();

// The identity in `st`, taken at `stamp_ns` (see LocalIdentity::stamp_ns). The size of
// anything but a regular file is 0.
LocalIdentity IdentityFromStat(const struct stat& st, int64_t stamp_ns);

// Whether a version with this identity may have been written again without any of its values
// changing: its modification or change time falls in the second its identity was taken in or
// later (with `granularity_s` > 1, as on a FAT-style volume whose times step by two seconds,
// that many seconds before). Unknown identities count as racy.
bool IdentityRacy(const LocalIdentity& id, int granularity_s = 1);
