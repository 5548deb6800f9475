// Status of paths, directory reading and the tree walk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/ascii_case.h"
#include "base/file_ops.h"
#include "base/file_ops_internal.h"
#include "base/logger.h"

namespace fsops {

int ResultFromErrno(int err) {
    return err == ENAMETOOLONG ? FS_ERR_PATH_TOO_LONG : -1;
}

FILE_TYPE TypeFromMode(mode_t mode) {
    if (S_ISLNK(mode))
        return FT_SLINK;
    if (S_ISDIR(mode))
        return FT_DIR;
    if (S_ISREG(mode))
        return FT_FILE;
    // Devices, FIFOs and sockets: opening them could block or never end, so they are not files.
    return FT_ERR;
}

uint32_t ToSeconds(time_t t) {
    if (t < 0)
        return 0;
    if (static_cast<uint64_t>(t) > UINT32_MAX)
        return UINT32_MAX;
    return static_cast<uint32_t>(t);
}

static size_t EndWithoutSlashes(const ustring& path) {
    size_t end = path.length();
    while (end > 0 && path[end - 1] == '/')
        --end;
    return end;
}

ustring BaseName(const ustring& path) {
    size_t end = EndWithoutSlashes(path);
    if (end == 0)
        return ustring();
    size_t slash = path.rfind('/', end - 1);
    size_t start = slash == ustring::npos ? 0 : slash + 1;
    return path.substr(start, end - start);
}

ustring DirName(const ustring& path) {
    size_t end = EndWithoutSlashes(path);
    if (end == 0)
        return ustring(path.empty() ? "." : "/");
    size_t slash = path.rfind('/', end - 1);
    if (slash == ustring::npos)
        return ustring(".");
    while (slash > 0 && path[slash - 1] == '/')
        --slash;
    return slash == 0 ? ustring("/") : path.substr(0, slash);
}

DIR* OpenDirNoFollow(const ustring& path) {
    int fd = RetryEintr(
        [&] { return open(path.c_str_utf8(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0)
        return nullptr;
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
        int err = errno;
        close(fd);
        errno = err;
    }
    return d;
}

}  // namespace fsops

using namespace fsops;

namespace {

// 1 when the directory `dir` lists an entry named exactly `name`, 0 when it does not, -1 with
// errno set when it cannot be listed (no read permission, no free descriptor): that says
// nothing about the name, so it must not pass for "missing".
int DirectoryLists(const ustring& dir, const ustring& name) {
    DIR* d = OpenDirNoFollow(dir);
    if (d == nullptr)
        return -1;
    int found = 0;
    for (;;) {
        errno = 0;
        struct dirent* e = readdir(d);
        if (e == nullptr) {
            found = errno == 0 ? 0 : -1;
            break;
        }
        if (name == e->d_name) {
            found = 1;
            break;
        }
    }
    int err = errno;
    closedir(d);
    errno = err;
    return found;
}

// Whether the last component of `path` (known to exist, status `st`) is spelled as the file
// system keeps it: 1 yes, 0 no, -1 (errno set) when that cannot be told. On a directory that
// tells letter case apart the lookup that succeeded was already exact; only a case-folding
// directory needs the listing compared.
int NameIsExact(const ustring& path, const struct stat& st) {
    ustring name = BaseName(path);
    if (name.empty() || name == "." || name == "..")
        return 1;
    ustring dir = DirName(path);
    std::string swapped(name.view());
    for (char& c : swapped) {
        c = AsciiSwapCase(c);
    }
    if (swapped != name.view()) {
        ustring other = dir + "/" + ustring(swapped);
        struct stat ost;
        if (RetryEintr([&] { return lstat(other.c_str_utf8(), &ost); }) != 0) {
            if (errno == ENOENT)
                return 1;  // the directory tells case apart
        } else if (ost.st_dev != st.st_dev || ost.st_ino != st.st_ino) {
            return 1;  // another entry under the other spelling: case is told apart
        }
    }
    return DirectoryLists(dir, name);
}

}  // namespace

namespace {

// 1 when `path` exists (status in `st`), 0 when it is missing (or, with the case check,
// spelled otherwise on disk), -1 on any other failure with errno set.
int LookUp(const ustring& path, bool do_case_check, struct stat& st) {
    if (path.empty())
        return 0;
    if (RetryEintr([&] { return lstat(path.c_str_utf8(), &st); }) != 0) {
        return IsNotFound(errno) ? 0 : -1;
    }
    return do_case_check ? NameIsExact(path, st) : 1;
}

}  // namespace

bool IsFileExist(const ustring& path, bool do_case_check) {
    struct stat st;
    int r = LookUp(path, do_case_check, st);
    if (r < 0) {
        Logger::LogMsg(Logger::L_ERR, kLog, "[ERROR] file-op-win(%d): FindFirstFile: %d\n",
                       __LINE__, errno);
    }
    return r == 1;
}

int FSStat(const ustring& path, FILE_INFO& info, bool do_case_check) {
    struct stat st;
    const int64_t stamp = IdentityStampNow();  // before the read: see LocalIdentity
    int r = LookUp(path, do_case_check, st);
    if (r < 0) {
        // Not "missing": a path that cannot be examined must not look deleted to the caller.
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] file-op-win(%d): FSStat: Failed on %s. Error code %d\n", __LINE__,
                       path.c_str_utf8(), errno);
        return -1;
    }
    if (r == 0) {
        info.isExist = false;
        info.identity = LocalIdentity();
        return 0;
    }
    info.isExist = true;
    info.path = path;
    info.type = TypeFromMode(st.st_mode);
    info.mtime = ToSeconds(st.st_mtime);
    // A directory's size on Linux is its listing's allocation, which is no content to compare.
    info.size = info.type == FT_DIR ? 0 : static_cast<uint64_t>(st.st_size);
    info.identity = IdentityFromStat(st, stamp);
    return 0;
}

DIR_HANDLE::~DIR_HANDLE() {
    if (handle != nullptr)
        closedir(handle);
}

int FSOpenDir(const ustring& path, int flag, DIR_HANDLE& dh) {
    FSCloseDir(dh);
    dh.path = path;
    dh.flag = flag;
    return 0;
}

void FSCloseDir(DIR_HANDLE& dh) {
    if (dh.handle != nullptr) {
        closedir(dh.handle);
        dh.handle = nullptr;
    }
    dh.path.clear();
}

namespace {

FILE_TYPE TypeFromDirent(unsigned char d_type) {
    switch (d_type) {
        case DT_LNK:
            return FT_SLINK;
        case DT_DIR:
            return FT_DIR;
        case DT_REG:
            return FT_FILE;
        default:
            return FT_ERR;
    }
}

}  // namespace

int FSReadDir(DIR_HANDLE& dh, DIR_ENTRY& entry) {
    if (dh.handle == nullptr) {
        dh.handle = OpenDirNoFollow(dh.path);
        if (dh.handle == nullptr)
            return -1;
    }
    for (;;) {
        errno = 0;
        struct dirent* e = readdir(dh.handle);
        if (e == nullptr)
            return errno == 0 ? 0 : -1;
        bool need_stat = (dh.flag & FS_DIR_STAT) != 0 || e->d_type == DT_UNKNOWN;
        struct stat st;
        const int64_t stamp = need_stat ? IdentityStampNow() : 0;
        if (need_stat && RetryEintr([&] {
                             return fstatat(dirfd(dh.handle), e->d_name, &st, AT_SYMLINK_NOFOLLOW);
                         }) != 0) {
            if (IsNotFound(errno))
                continue;  // gone since it was listed
            return -1;
        }
        entry.name = e->d_name;
        entry.type = e->d_type == DT_UNKNOWN ? TypeFromMode(st.st_mode) : TypeFromDirent(e->d_type);
        entry.mtime = 0;
        entry.size = 0;
        if ((dh.flag & FS_DIR_STAT) != 0) {
            entry.mtime = ToSeconds(st.st_mtime);
            if (entry.type == FT_FILE)
                entry.size = static_cast<uint64_t>(st.st_size);
            entry.identity = IdentityFromStat(st, stamp);
        } else {
            entry.identity = LocalIdentity();
        }
        return 1;
    }
}

namespace {

// The entries of `dir` other than "." and "..", read in full so that no directory stays open
// while the walk descends (deep trees would otherwise run out of descriptors).
int ListChildren(const ustring& dir, std::vector<DIR_ENTRY>& out) {
    DIR_HANDLE dh;
    FSOpenDir(dir, 0, dh);
    DIR_ENTRY e;
    int r;
    while ((r = FSReadDir(dh, e)) == 1) {
        if (e.name == "." || e.name == "..")
            continue;
        out.push_back(e);
    }
    return r;
}

}  // namespace

int TraverseDir(const ustring& dir, TRAVERSE_CALLBACK callback, void* priv) {
    if (callback(dir, priv) != 0)
        return -2;
    FILE_INFO info;
    if (FSStat(dir, info, true) != 0 || !info.isExist || info.type != FT_DIR) {
        Logger::LogMsg(Logger::L_DEBUG, kLog,
                       "[DEBUG] file-op-win(%d): TraverseDir: '%s' is not directory, stop here\n",
                       __LINE__, dir.c_str_utf8());
        return 0;
    }
    std::vector<DIR_ENTRY> children;
    if (ListChildren(dir, children) != 0)
        return -1;
    for (const DIR_ENTRY& e : children) {
        ustring child = dir + "/" + e.name;
        int r = e.type == FT_DIR ? TraverseDir(child, callback, priv) : callback(child, priv);
        if ((e.type == FT_DIR && r < 0) || (e.type != FT_DIR && r != 0)) {
            Logger::LogMsg(Logger::L_NOTICE, kLog,
                           "[NOTE] file-op-win(%d): TraverseDir: stopped at '%s'\n", __LINE__,
                           child.c_str_utf8());
        }
    }
    return 0;
}
