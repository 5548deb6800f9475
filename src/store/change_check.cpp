/*
 * CheckLocalChange and CheckListedChange feed the same decision, Decide, which tests in order:
 * size and whole-second time, whether the record keeps an identity, the exact identity, then the
 * racy window. KeepVerifiedIdentity writes an identity after a read proved the content, but only
 * when the record's kept one is not as good already.
 */
#include "store/change_check.h"

namespace {

int Granularity(bool msdos) {
    return msdos ? 2 : 1;
}

// The difference is taken from the larger value, so unsigned subtraction cannot wrap. With
// `msdos`, 100 against 101 counts as equal, while 100 against 102 differs.
bool SecondsDiffer(uint32_t a, uint32_t b, bool msdos) {
    if (msdos)
        return (a > b ? a - b : b - a) > 1;
    return a != b;
}

ChangeVerdict Decide(const LocalIdentity& now, uint32_t mtime_s, uint64_t size,
                     const LocalIdentity& recorded, uint32_t recorded_mtime_s,
                     uint64_t recorded_size, bool msdos) {
    if (size != recorded_size || SecondsDiffer(mtime_s, recorded_mtime_s, msdos))
        return ChangeVerdict::kChanged;
    // The protocol values match but no identity was kept, so even an unknown current identity only
    // makes this unsure.
    if (!recorded.Known())
        return ChangeVerdict::kUnsure;
    if (!now.Known() || !now.SameVersion(recorded))
        return ChangeVerdict::kChanged;
    // The identities match but were taken within the volume's time granularity of the last change,
    // so a write in that window would go unseen.
    if (IdentityRacy(recorded, Granularity(msdos)))
        return ChangeVerdict::kUnsure;
    return ChangeVerdict::kUnchanged;
}

}  // namespace

ChangeVerdict CheckLocalChange(const LocalIdentity& now, uint32_t mtime_s,
                               const ClientFileEventInfo& record, bool msdos) {
    return Decide(now, mtime_s, now.size, record.localIdentity, record.fileModTime,
                  record.fileSize, msdos);
}

ChangeVerdict CheckListedChange(const FileList::Entry& local, const FileList::Entry& recorded,
                                bool msdos) {
    return Decide(local.identity, local.mtime, local.size, recorded.identity, recorded.mtime,
                  recorded.size, msdos);
}

int KeepVerifiedIdentity(FileEventDB* db, const ClientFileEventInfo& record,
                         const LocalIdentity& id, bool msdos) {
    if (db == nullptr || !record.IsFile() || record.syncID == 0 || !id.Known() ||
        id.size != record.fileSize)
        return 0;
    // For example, a kept identity that is the same version and racy is replaced by a non-racy
    // `id`, but not by another racy one.
    const LocalIdentity& kept = record.localIdentity;
    // Already proof, or the new one would be no better (the same version, racy too).
    if (kept.Known() && kept.SameVersion(id) &&
        (!IdentityRacy(kept, Granularity(msdos)) || IdentityRacy(id, Granularity(msdos))))
        return 0;
    const int rc = db->setLocalIdentity(record, id);
    return rc < 0 ? -1 : rc;
}

const char* VerdictName(ChangeVerdict v) {
    switch (v) {
    case ChangeVerdict::kUnchanged:
        return "unchanged";
    case ChangeVerdict::kChanged:
        return "changed";
    case ChangeVerdict::kUnsure:
        return "racily clean or without identity";
    }
    return "?";
}
