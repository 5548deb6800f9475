/*
 * Builds conflict names and moves items to them without replacing anything. ConflictSuffix and
 * ConflictTimeStamp make the suffix. ConflictCandidate places the suffix, with an optional
 * counter, before the extension. RenameToFreeCandidate walks the candidates, skips taken ones,
 * renames through RenameNoReplace and logs through LogRenameResult. Where the file system refuses
 * RENAME_NOREPLACE, RenameNoReplace falls back to RenameOverReservation. The wrappers without a
 * time argument stamp the name with the current time.
 */
#include "base/conflict_name.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/file_ops.h"
#include "base/logger.h"
#include "base/posix_io.h"

namespace {

using posix_io::RetryEintr;

const char* const kLog = "conflict_rename_debug";

// EEXIST, and ENOTEMPTY (a directory renamed onto a non-empty one), mean the name is taken (-2),
// so callers try the next candidate.
int ResultOfErrno(int err) {
    if (err == EEXIST || err == ENOTEMPTY)
        return -2;
    if (err == ENAMETOOLONG)
        return FS_ERR_PATH_TOO_LONG;
    return -1;
}

// For file systems without a no-replace rename: the target name is first taken exclusively
// (an empty directory or an empty file of our own), then replaced by the rename. A directory
// reservation that someone filled meanwhile makes the rename fail instead of replacing.
int RenameOverReservation(const char* from, const char* to) {
    struct stat st;
    if (lstat(from, &st) != 0)
        return -1;
    // The reservation matches the source's kind because rename(2) replaces an empty directory only
    // with a directory, and a file only with a non-directory.
    bool dir = S_ISDIR(st.st_mode);
    if (dir) {
        if (RetryEintr([&] { return mkdir(to, 0700); }) != 0)
            return ResultOfErrno(errno);
    } else {
        int fd = RetryEintr(
            [&] { return open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600); });
        if (fd < 0)
            return ResultOfErrno(errno);
        close(fd);
    }
    if (RetryEintr([&] { return rename(from, to); }) == 0)
        return 0;
    // errno is saved before cleanup can overwrite it. For a directory, rmdir succeeds only while
    // the reservation is still empty, so entries someone put into it stay.
    int err = errno;
    if (dir)
        rmdir(to);
    else
        unlink(to);
    return ResultOfErrno(err);
}

// Cuts `text` to at most `max` bytes without splitting a UTF-8 character.
std::string CutUtf8(const std::string& text, size_t max) {
    if (text.size() <= max)
        return text;
    size_t n = max;
    // Steps back over continuation bytes (10xxxxxx) so the cut falls before a lead byte. For
    // "abcdé" (é is C3 A9) with max 5, text[5] is A9, so n becomes 4 and the result is "abcd".
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        --n;
    return text.substr(0, n);
}

int LogRenameResult(const char* what, const ustring& from, const ustring& to, int rc,
                    const ustring* reason) {
    // rc is returned unchanged so callers log and return in one statement. With a reason, the
    // message always says ConflictRename and `what` is not used.
    if (rc == 0) {
        if (reason != nullptr) {
            Logger::LogMsg(Logger::L_INFO, kLog,
                           "[INFO] conflict-rename(%d): ConflictRename from [%s] to [%s], reason "
                           "= [%s].\n",
                           __LINE__, from.c_str_utf8(), to.c_str_utf8(), reason->c_str_utf8());
        } else {
            Logger::LogMsg(Logger::L_INFO, kLog,
                           "[INFO] conflict-rename(%d): %s from [%s] to [%s].\n", __LINE__, what,
                           from.c_str_utf8(), to.c_str_utf8());
        }
    } else {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] conflict-rename(%d): %s failed. From:[%s] To:[%s] err = [%d]\n",
                       __LINE__, what, from.c_str_utf8(), to.c_str_utf8(), rc);
    }
    return rc;
}

// Tries `first` (when not negative: none) and then the counters from `first_counter` to the
// last; the first free name wins. Names that exist, or appear before the rename, are skipped.
int RenameToFreeCandidate(const char* what, const ustring& path, const ustring& base_path,
                          const ustring& suffix, int first_counter, const ustring* reason,
                          ustring* moved_to) {
    ustring last;
    // -1 is the name without counter, and counters below first_counter are skipped. With 1
    // (ConflictRename) the order is none, 1 … 99; with 0 (white-space rename) it is none, 0 … 99.
    for (int counter = -1; counter <= kMaxConflictCounter; ++counter) {
        if (counter >= 0 && counter < first_counter)
            continue;
        ustring candidate = ConflictCandidate(base_path, suffix, counter);
        last = candidate;
        // This check only saves a rename attempt: RenameNoReplace still refuses a name taken
        // since, and its -2 also moves on.
        if (IsFileExist(candidate, true))
            continue;
        int rc = RenameNoReplace(path, candidate);
        if (rc == -2)
            continue;
        if (rc == 0 && moved_to != nullptr)
            *moved_to = candidate;
        return LogRenameResult(what, path, candidate, rc, reason);
    }
    Logger::LogMsg(Logger::L_ERR, kLog,
                   "[ERROR] conflict-rename(%d): %s: every name up to [%s] is taken, '%s' "
                   "stays\n",
                   __LINE__, what, last.c_str_utf8(), path.c_str_utf8());
    return -3;
}

}  // namespace

ustring ConflictTimeStamp(time_t when) {
    static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm lt;
    // A time localtime_r cannot convert gives the zeroed fields, "Jan-00-0000-1900". The table
    // keeps month names English in any locale.
    if (localtime_r(&when, &lt) == nullptr)
        memset(&lt, 0, sizeof(lt));
    char text[64];
    snprintf(text, sizeof(text), "%s-%02d-%02d%02d-%04d", kMonths[lt.tm_mon % 12], lt.tm_mday,
             lt.tm_hour, lt.tm_min, lt.tm_year + 1900);
    return ustring(text);
}

ustring ConflictSuffix(const ustring& client, const ustring& stamp, const ustring& reason) {
    std::string name(client.c_str_utf8());
    std::string clean;
    // Client "a/b" becomes "ab". With stamp "Dec-07-2327-2026" and reason "edit" the suffix is
    // "_ab_Dec-07-2327-2026_edit".
    for (char c : name) {
        if (c != '/')
            clean += c;
    }
    return ustring("_" + clean + "_" + stamp.c_str_utf8() + "_" + reason.c_str_utf8());
}

ustring ConflictCandidate(const ustring& path, const ustring& suffix, int counter) {
    std::string p(path.c_str_utf8());
    size_t sep = p.find_last_of("/\\");
    size_t name_start = sep == std::string::npos ? 0 : sep + 1;
    size_t dot = p.rfind('.');
    std::string stem = p, ext;
    // The dot must lie in the base name and not end it. "/a/report.txt" splits into "/a/report" +
    // ".txt", and "/a/file." stays whole. "/a/.bashrc" has an empty stem, so the suffix goes
    // before ".bashrc".
    if (dot != std::string::npos && dot >= name_start && dot + 1 != p.size()) {
        stem = p.substr(0, dot);
        ext = p.substr(dot);
    }
    std::string tail = suffix.c_str_utf8();
    if (counter >= 0) {
        tail += '_';  // appended piece by piece: GCC 12 misreads "_" + string&& in Release
        tail += std::to_string(counter);
    }
    std::string dir = stem.substr(0, name_start);
    std::string stem_name = stem.substr(name_start);
    size_t fixed = tail.size() + ext.size();
    // Only the base name is measured. A 300-byte stem with a 30-byte tail and ".txt" gives fixed
    // 34, so the stem is cut to 221 bytes and the name is exactly 255.
    if (stem_name.size() + fixed > kMaxConflictBaseName) {
        if (fixed >= kMaxConflictBaseName) {
            // Even without a stem the name is too long: the extension gives way too.
            stem_name.clear();
            ext = CutUtf8(
                ext, kMaxConflictBaseName > tail.size() ? kMaxConflictBaseName - tail.size() : 0);
        } else {
            stem_name = CutUtf8(stem_name, kMaxConflictBaseName - fixed);
        }
    }
    return ustring(dir + stem_name + tail + ext);
}

int RenameNoReplace(const ustring& from, const ustring& to) {
    const char* f = from.c_str_utf8();
    const char* t = to.c_str_utf8();
    if (RetryEintr([&] { return renameat2(AT_FDCWD, f, AT_FDCWD, t, RENAME_NOREPLACE); }) == 0)
        return 0;
    // These errors mean RENAME_NOREPLACE cannot be used here, so an existence check plus a
    // reservation stands in for it.
    if (errno == EINVAL || errno == ENOSYS) {
        struct stat st;
        if (lstat(t, &st) == 0)
            return -2;  // the reason may be "to inside from"; an existing name is never replaced
        return RenameOverReservation(f, t);
    }
    return ResultOfErrno(errno);
}

int ConflictRenameAt(const ustring& path, const ustring& client, const ustring& reason, time_t when,
                     ustring* moved_to) {
    ustring suffix = ConflictSuffix(client, ConflictTimeStamp(when), reason);
    // The stamp is taken once, so every candidate carries the same time.
    return RenameToFreeCandidate("ConflictRename", path, path, suffix, 1, &reason, moved_to);
}

int ConflictRename(const ustring& path, const ustring& client, const ustring& reason,
                   ustring* moved_to) {
    return ConflictRenameAt(path, client, reason, time(nullptr), moved_to);
}

int WhiteSpaceConflictRenameAt(const ustring& path, const ustring& base, const ustring& client,
                               time_t when, ustring* moved_to) {
    const char* what = "WhiteSpaceConflictRename";
    std::string p(path.c_str_utf8());
    size_t slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : p.substr(0, slash);
    ustring trimmed = base;
    trimmed.trim(" ");
    ustring plain = ustring(dir + "/") + trimmed;
    if (!trimmed.empty() && !IsFileExist(plain, true)) {
        int rc = RenameNoReplace(path, plain);
        if (rc == 0 && moved_to != nullptr)
            *moved_to = plain;
        // -2 means the plain name appeared after the check. The suffixed candidates below are then
        // built from `plain`, so the blanks stay dropped.
        if (rc != -2)
            return LogRenameResult(what, path, plain, rc, nullptr);
    }
    ustring suffix = ConflictSuffix(client, ConflictTimeStamp(when), "WhiteSpaceConflict");
    return RenameToFreeCandidate(what, path, plain, suffix, 0, nullptr, moved_to);
}

int WhiteSpaceConflictRename(const ustring& path, const ustring& base, const ustring& client,
                             ustring* moved_to) {
    return WhiteSpaceConflictRenameAt(path, base, client, time(nullptr), moved_to);
}
