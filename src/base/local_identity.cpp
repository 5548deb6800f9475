/*
 * Builds file identities from stat results and decides whether an identity may hide a same-second
 * rewrite, by comparing the whole second of the file's latest time against the second of its clock
 * stamp.
 */
#include "base/local_identity.h"

#include <time.h>

#include <algorithm>

namespace {

constexpr int64_t kNsPerSecond = 1000000000;

int64_t Ns(const struct timespec& ts) {
    return static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

// Whole seconds, rounded down also before 1970.
int64_t Seconds(int64_t ns) {
    // Floors toward minus infinity: -1 ns gives -1 second, where plain division would give 0.
    return ns >= 0 ? ns / kNsPerSecond : -((-ns + kNsPerSecond - 1) / kNsPerSecond);
}

}  // namespace

int64_t IdentityStampNow() {
    struct timespec now{};
    struct timespec res{};
    if (clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) {
        clock_gettime(CLOCK_REALTIME, &now);
        res.tv_nsec = 10 * 1000 * 1000;
    } else if (clock_getres(CLOCK_REALTIME_COARSE, &res) != 0) {
        res.tv_nsec = 10 * 1000 * 1000;
    }
    // Never 0, which means "unknown".
    return std::max<int64_t>(Ns(now) - Ns(res), 1);
}

LocalIdentity IdentityFromStat(const struct stat& st, int64_t stamp_ns) {
    LocalIdentity id;
    id.size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    id.mtime_ns = Ns(st.st_mtim);
    id.ctime_ns = Ns(st.st_ctim);
    id.inode = static_cast<uint64_t>(st.st_ino);
    id.stamp_ns = stamp_ns;
    return id;
}

bool IdentityRacy(const LocalIdentity& id, int granularity_s) {
    if (!id.Known())
        return true;
    const int64_t latest = Seconds(std::max(id.mtime_ns, id.ctime_ns));
    // With the stamp in second 100 and granularity 1, the identity is racy when its latest time
    // falls in second 100 or later; with granularity 2, from second 99.
    return latest > Seconds(id.stamp_ns) - std::max(granularity_s, 1);
}
