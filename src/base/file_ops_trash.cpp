// Removal with undo: the user's trash as freedesktop.org lays it out.
//
// <data home>/Trash/files/<name> holds the item, <data home>/Trash/info/<name>.trashinfo tells
// where it came from and when:
//   [Trash Info]
//   Path=<absolute original path, URL-escaped>
//   DeletionDate=<local time YYYY-MM-DDThh:mm:ss>
// The info file is made first and exclusively: it reserves <name> against other programs
// that trash at the same time. Only the home trash is used; an item on another file system
// is removed permanently by the caller instead of being copied across.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "base/file_ops.h"
#include "base/file_ops_internal.h"
#include "base/hex.h"
#include "base/logger.h"

using namespace fsops;

namespace {

std::mutex g_trash_lock;

constexpr int kTrashUnusable = 1;
constexpr int kMaxNameTries = 1000;
// Room for ".trashinfo" and a counter within the 255-byte name limit.
constexpr size_t kMaxTrashName = 200;

bool IsAbsolute(const char* p) {
    return p != nullptr && p[0] == '/';
}

// The user's data home: $XDG_DATA_HOME when it is absolute, else <home>/.local/share.
bool DataHome(ustring& out) {
    const char* xdg = getenv("XDG_DATA_HOME");
    if (IsAbsolute(xdg)) {
        out = xdg;
        return true;
    }
    const char* home = getenv("HOME");
    std::string from_passwd;
    if (!IsAbsolute(home)) {
        struct passwd pw, *res = nullptr;
        char buf[4096];
        if (getpwuid_r(getuid(), &pw, buf, sizeof(buf), &res) != 0 || res == nullptr ||
            !IsAbsolute(pw.pw_dir)) {
            return false;
        }
        from_passwd = pw.pw_dir;
        home = from_passwd.c_str();
    }
    out = ustring(home) + "/.local/share";
    return true;
}

// The absolute form of `path`, trailing slashes dropped; links are not resolved, since the
// item to restore is the link itself.
ustring AbsolutePath(const ustring& path) {
    ustring abs = path;
    if (path[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof(cwd)) == nullptr)
            return ustring();
        abs = ustring(cwd) + "/" + path;
    }
    size_t end = abs.length();
    while (end > 1 && abs[end - 1] == '/')
        --end;
    return abs.substr(0, end);
}

// Escapes every byte other than letters, digits, "-_.~" and "/" as %XX.
std::string UrlEscape(const ustring& path) {
    std::string out;
    for (unsigned char c : path.view()) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '_' || c == '.' || c == '~' || c == '/';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            AppendHexByte(out, c, /*upper=*/true);
        }
    }
    return out;
}

// The n-th candidate name: the base name itself, then "stem.n.ext" ("stem.n" without an
// extension). Long names are cut at a character boundary.
ustring CandidateName(const ustring& base, int n) {
    std::string name(base.view());
    if (name.size() > kMaxTrashName) {
        size_t cut = kMaxTrashName;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
            --cut;
        name.resize(cut);
    }
    if (n == 1)
        return ustring(name);
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        dot = name.size();
    return ustring(name.substr(0, dot) + "." + std::to_string(n) + name.substr(dot));
}

// Writes the info file of a reservation just made; false when it cannot be written.
bool WriteInfo(int fd, const ustring& original) {
    time_t now = time(nullptr);
    struct tm lt;
    char date[32];
    if (localtime_r(&now, &lt) == nullptr ||
        strftime(date, sizeof(date), "%Y-%m-%dT%H:%M:%S", &lt) == 0) {
        return false;
    }
    std::string text =
        "[Trash Info]\nPath=" + UrlEscape(original) + "\nDeletionDate=" + date + "\n";
    return posix_io::WriteAll(fd, text.data(), text.size()) == posix_io::IO_OK &&
           posix_io::Fsync(fd) == posix_io::IO_OK;
}

// Renames without replacing what may have appeared under the name since it was reserved;
// file systems without that mode get a plain rename (the name was checked free).
int RenameNoReplace(const ustring& from, const ustring& to) {
    int r = RetryEintr([&] {
        return renameat2(AT_FDCWD, from.c_str_utf8(), AT_FDCWD, to.c_str_utf8(), RENAME_NOREPLACE);
    });
    if (r != 0 && errno == EINVAL)
        r = RetryEintr([&] { return rename(from.c_str_utf8(), to.c_str_utf8()); });
    return r;
}

void LogTrashFailure(const ustring& path, int err) {
    Logger::LogMsg(Logger::L_ERR, kLog,
                   "[ERROR] file-op-win(%d): SHFileOperation fail: %s %s  GetLastError:%d   "
                   "return code: %d=%x\n",
                   __LINE__, path.c_str_utf8(), path.c_str_utf8(), err, FS_ERR_TRASH,
                   static_cast<unsigned>(FS_ERR_TRASH));
}

// Reserves a free name in the trash and moves `path` there: 0, kTrashUnusable or
// FS_ERR_TRASH.
int MoveUnderFreeName(const ustring& path, const ustring& files, const ustring& infos) {
    ustring original = AbsolutePath(path);
    ustring base = BaseName(original);
    if (original.empty() || base.empty())
        return kTrashUnusable;
    for (int n = 1; n <= kMaxNameTries; ++n) {
        ustring name = CandidateName(base, n);
        ustring info_path = infos + "/" + name + ".trashinfo";
        int fd = RetryEintr([&] {
            return open(info_path.c_str_utf8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        });
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return kTrashUnusable;  // the info folder cannot be written
        }
        bool written = WriteInfo(fd, original);
        close(fd);
        if (!written) {
            unlink(info_path.c_str_utf8());
            return kTrashUnusable;
        }
        ustring target = files + "/" + name;
        struct stat st;
        if (lstat(target.c_str_utf8(), &st) == 0) {  // left there without its info file
            unlink(info_path.c_str_utf8());
            continue;
        }
        if (RenameNoReplace(path, target) == 0)
            return 0;
        int err = errno;
        unlink(info_path.c_str_utf8());
        if (err == EEXIST || err == ENOTEMPTY)
            continue;
        if (err == EXDEV)
            return kTrashUnusable;
        LogTrashFailure(path, err);
        return FS_ERR_TRASH;
    }
    LogTrashFailure(path, EEXIST);
    return FS_ERR_TRASH;
}

}  // namespace

int fsops::MoveToTrash(const ustring& path) {
    std::lock_guard<std::mutex> lock(g_trash_lock);
    ustring home;
    if (!DataHome(home))
        return kTrashUnusable;
    ustring trash = home + "/Trash";
    ustring files = trash + "/files";
    ustring infos = trash + "/info";
    if (MakeDirs(files, 0700, false) != 0 || MakeDirs(infos, 0700, false) != 0) {
        return kTrashUnusable;
    }
    // The home trash holds only items of its own file system; moving others would copy.
    struct stat item, dir;
    if (lstat(path.c_str_utf8(), &item) != 0 || stat(files.c_str_utf8(), &dir) != 0 ||
        item.st_dev != dir.st_dev) {
        return kTrashUnusable;
    }
    return MoveUnderFreeName(path, files, infos);
}
