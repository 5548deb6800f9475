// corvane-server export: a view's files as a plain directory. Reads what the metadata says is
// committed (one snapshot) and takes each file's bytes from the content store, checking them
// against the recorded hash and size: an export never holds a file the view did not have.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "delta/md4.h"
#include "server/access.h"
#include "server/admin_tools.h"
#include "server/meta_store.h"
#include "server/view_path.h"
#include "server/view_tree.h"

namespace {

// A view id: decimal digits only, above 0.
bool ParseView(const std::string& text, uint64_t* view) {
    if (text.empty() || text.size() > 19 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *view = std::stoull(text);
    return *view > 0;
}

int Fail(const std::string& what) {
    fprintf(stderr, "corvane-server: %s\n", what.c_str());
    return 1;
}

// True when `dir` is a directory without entries (or could be made, missing).
bool PrepareTarget(const std::string& dir, std::string* why) {
    if (mkdir(dir.c_str(), 0755) == 0)
        return true;
    if (errno != EEXIST) {
        *why = "cannot create " + dir + ": " + strerror(errno);
        return false;
    }
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        *why = dir + " is not a directory";
        return false;
    }
    bool empty = true;
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            empty = false;
    }
    closedir(d);
    if (!empty)
        *why = dir + " is not empty (an export never writes over files)";
    return empty;
}

// Copies the view file `comps` of `tree` to `dest` through a temporary name: the bytes must
// digest to `row.hash` and be `row.size` long; then fsync, the recorded mtime, rename.
bool ExportFile(const ViewTree& tree, const std::vector<std::string>& comps, const EntryRow& row,
                const std::string& dest, std::string* why) {
    const int in = tree.OpenFile(comps);
    if (in < 0) {
        *why = "cannot read it: " + std::string(strerror(-in));
        return false;
    }
    const std::string temp = dest + ".corvane-export";
    const int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) {
        *why = "cannot create " + temp + ": " + strerror(errno);
        close(in);
        return false;
    }
    MD4 md4;
    uint64_t size = 0;
    bool ok = true;
    std::unique_ptr<char[]> buf(new char[1 << 16]);
    for (;;) {
        const ssize_t n = read(in, buf.get(), 1 << 16);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            if (!ok)
                *why = std::string("read failed: ") + strerror(errno);
            break;
        }
        md4.update(buf.get(), static_cast<size_t>(n));
        size += static_cast<uint64_t>(n);
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = write(out, buf.get() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                ok = false;
                *why = "cannot write " + temp + ": " + strerror(errno);
            } else {
                done += w;
            }
        }
        if (!ok)
            break;
    }
    close(in);
    uint8_t digest[MD4::DIGEST_SIZE];
    md4.final(digest);
    char hex[2 * MD4::DIGEST_SIZE + 1];
    MD4::toHex(digest, hex);
    if (ok && (size != row.size || row.hash != hex)) {
        ok = false;
        *why = "its bytes differ from the record (changed during the export? run it again)";
    }
    if (ok && fsync(out) != 0) {
        ok = false;
        *why = "cannot sync " + temp + ": " + strerror(errno);
    }
    const timespec times[2] = {{row.mtime, 0}, {row.mtime, 0}};
    if (ok)
        futimens(out, times);  // a missing mtime is no reason to lose the file
    if (close(out) != 0 && ok) {
        ok = false;
        *why = "cannot close " + temp;
    }
    if (ok && rename(temp.c_str(), dest.c_str()) != 0) {
        ok = false;
        *why = "cannot rename " + temp + ": " + strerror(errno);
    }
    if (!ok)
        unlink(temp.c_str());
    return ok;
}

}  // namespace

int ExportCommand(const ServerConfig& cfg, const std::vector<std::string>& a) {
    uint64_t view = 0;
    if (a.size() < 3 || a.size() > 4 || !ParseView(a[1], &view)) {
        Fail("usage: export VIEW TARGET [PATH] (see --help)");
        return 2;
    }
    const std::string target = a[2];
    std::string base = "/";
    if (a.size() == 4 && NormalizeViewPath(a[3], &base) != 0)
        return Fail("not a view path: " + a[3]);
    std::unique_ptr<MetaStore> db = OpenAdminStore(cfg);
    if (!db)
        return 1;
    if (db->HasView(view) != 1)
        return Fail("no view " + a[1] + " (view list shows them)");
    EntryRow top;
    if (base != "/" && (db->GetEntry(view, base, &top) != 1 || !top.live()))
        return Fail("view " + a[1] + " has no " + base);
    // What to write: the one file, or every live item below the folder, from one snapshot.
    std::vector<EntryRow> items;
    if (base != "/" && !top.is_dir) {
        items.push_back(top);
    } else {
        uint64_t counter = 0;
        if (db->Pull(view, base, 0, &counter, [&items](const EntryRow& e) {
                if (e.live())
                    items.push_back(e);
                return true;
            }) != 0)
            return Fail("cannot read the entries of view " + a[1]);
        // Parents before their children.
        std::sort(items.begin(), items.end(),
                  [](const EntryRow& x, const EntryRow& y) { return x.path < y.path; });
    }
    std::string why;
    if (!PrepareTarget(target, &why))
        return Fail(why);
    ViewTree tree;
    if (tree.Open(cfg.root + "/views/" + std::to_string(view)) != 0)
        return Fail("cannot open the tree of view " + a[1]);
    size_t files = 0, folders = 0, failed = 0;
    for (const EntryRow& e : items) {
        // A single file lands in TARGET under its own name.
        const std::string rel = e.is_dir || base == "/" || IsBelow(e.path, base)
                                    ? RelativeTo(e.path, base)
                                    : "/" + BaseName(e.path);
        const std::string dest = target + rel;
        if (e.is_dir) {
            std::error_code ec;
            std::filesystem::create_directories(dest, ec);
            if (ec) {
                fprintf(stderr, "corvane-server: %s: cannot create %s\n", e.path.c_str(),
                        dest.c_str());
                ++failed;
            } else {
                ++folders;
            }
            continue;
        }
        std::vector<std::string> comps;
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(dest).parent_path(), ec);
        if (ParseViewPath(e.path, &comps) != 0 || !ExportFile(tree, comps, e, dest, &why)) {
            fprintf(stderr, "corvane-server: %s: not exported: %s\n", e.path.c_str(), why.c_str());
            ++failed;
            continue;
        }
        ++files;
    }
    printf("exported %zu files and %zu folders of view %s%s to %s\n", files, folders, a[1].c_str(),
           base == "/" ? "" : (" " + base).c_str(), target.c_str());
    if (failed > 0)
        return Fail(std::to_string(failed) + " items were not exported");
    return 0;
}
