// The history requests (the "history" addition, served only while it is on): history_list,
// history_restore, trash_list and trash_restore. A restore is an ordinary commit of a copy,
// checked against the entry it replaces, so every machine gets it through its pull as a
// change, and the content it replaces stays in the history as a version of its own.
#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/logger.h"
#include "server/connection.h"
#include "server/history.h"
#include "server/view_path.h"
#include "wire/protocol.h"

namespace {

const char* const kLog = "server_debug";

// Most items (files and folders) one restored folder may hold: bounds one request's work.
constexpr size_t kMaxRestoreItems = 100000;
// Most names tried beside a taken place.
constexpr int kMaxRestoreNames = 100;

int RemoveTreeEntry(const char* path, const struct stat*, int type, struct FTW*) {
    return type == FTW_DP ? rmdir(path) : unlink(path);
}

// Removes a file or a whole tree without following symlinks. 0 or -errno.
int RemoveAll(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? 0 : -errno;
    if (!S_ISDIR(st.st_mode))
        return unlink(path.c_str()) == 0 ? 0 : -errno;
    return nftw(path.c_str(), RemoveTreeEntry, 16, FTW_DEPTH | FTW_PHYS) == 0 ? 0 : -errno;
}

// `path` with " (restored)" or " (restored N)" before its extension.
std::string RestoredName(const std::string& path, int n) {
    size_t slash = path.rfind('/');
    std::string dir = path.substr(0, slash + 1);
    std::string name = path.substr(slash + 1);
    size_t dot = name.rfind('.');
    if (dot == 0 || dot == std::string::npos)
        dot = name.size();
    std::string mark = n == 1 ? " (restored)" : " (restored " + std::to_string(n) + ")";
    return dir + name.substr(0, dot) + mark + name.substr(dot);
}

// The place an item removed from `path` goes back to: `path` itself when nothing lives there,
// else the first free restored name beside it. 0, kDbNotDir (a file is where a parent folder
// was), kDbError, -EEXIST (every name taken) or -ENAMETOOLONG.
int FreePlace(MetaStore& db, uint64_t view, const std::string& path, std::string* out) {
    for (int n = 0; n <= kMaxRestoreNames; ++n) {
        std::string candidate = n == 0 ? path : RestoredName(path, n);
        std::vector<std::string> comps;
        if (ParseViewPath(candidate, &comps) != 0)
            return -ENAMETOOLONG;
        EntryRow e;
        int rc = db.GetEntry(view, candidate, &e);
        if (rc < 0)
            return kDbError;
        if (rc == 0 || !e.live()) {
            *out = candidate;
            return db.CheckParents(view, candidate);
        }
    }
    return -EEXIST;
}

uint64_t NonNegative(int64_t v) {
    return v < 0 ? 0 : static_cast<uint64_t>(v);
}

}  // namespace

std::string Connection::Origin() const {
    return m_peer.substr(0, m_peer.rfind(':'));
}

int Connection::CommitCopy(uint64_t view, const std::string& path, const std::string& src,
                           const std::string& want_hash, int64_t mtime, const EntryRow* base,
                           FileCommit* c) {
    Storage& s = m_ctx.storage;
    struct stat st;
    if (lstat(src.c_str(), &st) != 0)
        return -errno;
    if (!S_ISREG(st.st_mode))
        return kDamagedCopy;
    const std::string name = Storage::NewName(".restore");
    c->sig = s.StagingPath(Storage::NewName(".sig"));
    std::string hash;
    // The copy is read back for its digest and signature as an upload's body would be; a kept
    // content that changed since (the tree's file is only ever replaced, but an admin may
    // have written into it) is refused rather than committed under a wrong digest.
    int rc = HashAndSign(src, s.StagingPath(name), c->sig, &hash);
    int64_t size = FileSize(s.StagingPath(name));
    if (rc != 0)
        rc = DiskFull(s.StagingDir()) ? -ENOSPC : -EIO;
    else if (size < 0 || (!want_hash.empty() && hash != want_hash))
        rc = kDamagedCopy;
    if (rc == 0) {
        c->view_id = view;
        c->path = path;
        c->staged = name;
        c->hash = hash;
        c->size = static_cast<uint64_t>(size);
        c->mtime = mtime;
        c->expect_live = base != nullptr;
        c->expect_sync_id = base ? base->sync_id : 0;
        c->origin = Origin();
        rc = PrepareStagedFile(s.staging_fd(), name, mtime, &c->staged_fd);
        if (rc == 0)
            rc = s.CommitInGroup(*c);
    }
    if (!c->staged_taken)
        unlink(s.StagingPath(name).c_str());
    if (!c->sig_taken)
        unlink(c->sig.c_str());
    return rc;
}

int Connection::RestoreTree(uint64_t view, const std::string& path, const std::string& src,
                            size_t* budget) {
    struct stat st;
    if (lstat(src.c_str(), &st) != 0)
        return -errno;
    if (*budget == 0)
        return -E2BIG;
    --*budget;
    if (S_ISREG(st.st_mode)) {
        FileCommit c;
        return CommitCopy(view, path, src, "", static_cast<int64_t>(st.st_mtime), nullptr, &c);
    }
    if (!S_ISDIR(st.st_mode))
        return 0;  // nothing else is ever synced
    Storage& s = m_ctx.storage;
    {
        std::lock_guard<ViewMutex> lock(s.ViewLock(view));
        ChangeResult res;
        if (int rc = s.CommitDir(view, path, static_cast<int64_t>(st.st_mtime), &res); rc != 0)
            return rc;
    }
    std::vector<std::string> names;
    if (DIR* d = opendir(src.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..")
                names.push_back(n);
        }
        closedir(d);
    } else {
        return -errno;
    }
    for (const std::string& n : names) {
        if (int rc = RestoreTree(view, path + "/" + n, src + "/" + n, budget); rc != 0)
            return rc;
    }
    return 0;
}

int Connection::HandleHistoryList(const PObject& req) {
    uint64_t view = 0;
    RequestPath rp;
    if (int rc = CheckAccess(req, &view); rc != 0)
        return rc;
    if (int rc = CheckPath(req, &rp); rc != 0)
        return rc;
    MetaStore& db = m_ctx.storage.db();
    EntryRow e;
    std::vector<HistoryRow> rows;
    int found = db.GetEntry(view, rp.path, &e);
    if (found < 0 || db.ListHistory(view, rp.path, &rows) != 0)
        return ReplyError(SPROTO_ERR_SYSTEM, "database failure");
    const bool live = found == 1 && e.live() && !e.is_dir;
    PObject reply;
    reply["path"] = rp.path.c_str();
    reply["exists"] = live;
    PObject& list = reply["versions"];
    list.asArray();
    for (size_t i = 0; i < rows.size(); ++i) {
        const HistoryRow& r = rows[i];
        PObject v;
        v["version"] = r.sync_id;
        v["size"] = r.size;
        v["hash"] = r.hash.c_str();
        v["mtime"] = NonNegative(r.mtime);
        v["time"] = NonNegative(r.time);
        v["origin"] = r.origin.c_str();
        v["current"] = live && i == 0 && r.hash == e.hash && r.size == e.size;
        list.asArray().push_back(v);
    }
    return Reply(reply);
}

int Connection::HandleHistoryRestore(const PObject& req) {
    uint64_t view = 0;
    RequestPath rp;
    if (int rc = CheckAccess(req, &view); rc != 0)
        return rc;
    if (int rc = CheckPath(req, &rp); rc != 0)
        return rc;
    if (rp.comps.empty())
        return ReplyError(SPROTO_ERR_ACCESS_DENY, "the view root is no file");
    MetaStore& db = m_ctx.storage.db();
    HistoryRow row;
    int rc = db.GetHistory(view, rp.path, req["version"].asUInt64(), &row);
    if (rc < 0)
        return ReplyError(SPROTO_ERR_SYSTEM, "database failure");
    if (rc == 0)
        return ReplyError(SPROTO_ERR_DOWNLOAD_NOFILE, "no such version of this path");
    EntryRow e;
    rc = db.GetEntry(view, rp.path, &e);
    if (rc < 0)
        return ReplyError(SPROTO_ERR_SYSTEM, "database failure");
    const bool live = rc == 1 && e.live();
    if (live && e.is_dir)
        return ReplyError(SPROTO_ERR_CONFLICT, "a folder has this name now");
    PObject reply;
    reply["path"] = rp.path.c_str();
    if (live && e.hash == row.hash && e.size == row.size) {
        // Already the newest content: a new version would change nothing.
        reply["sync_id"] = e.sync_id;
        reply["max_id"] = e.max_id;
        reply["unchanged"] = true;
        return Reply(reply);
    }
    FileCommit c;
    rc = RunWithKeepAlive([&] {
        return CommitCopy(view, rp.path, m_ctx.history->ContentPath(row.hash, row.size), row.hash,
                          static_cast<int64_t>(time(nullptr)), live ? &e : nullptr, &c);
    });
    if (rc == kBaseChanged)
        return ReplyError(SPROTO_ERR_UPLOAD_BASE_CHANGED, "changed on the server meanwhile");
    if (rc == -ENOENT || rc == kDamagedCopy)
        return ReplyError(SPROTO_ERR_DOWNLOAD_NOFILE, "the content of this version is not kept");
    if (rc != 0) {
        Logger::LogMsg(Logger::L_ERR, kLog, "[ERROR] server(%d): restore of '%s' failed (%d)\n",
                       __LINE__, rp.path.c_str(), rc);
        return ReplyError(CommitError(rc, SPROTO_ERR_UPLOAD), "cannot restore");
    }
    Logger::LogMsg(Logger::L_INFO, kLog,
                   "[INFO] server(%d): view %llu: '%s' restored from version %llu, sync_id %llu\n",
                   __LINE__, (unsigned long long)view, rp.path.c_str(),
                   (unsigned long long)row.sync_id, (unsigned long long)c.result.sync_id);
    reply["sync_id"] = c.result.sync_id;
    reply["max_id"] = c.result.max_id;
    return Reply(reply);
}

int Connection::HandleTrashList(const PObject& req) {
    uint64_t view = 0;
    RequestPath rp;
    if (int rc = CheckAccess(req, &view); rc != 0)
        return rc;
    if (int rc = CheckPath(req, &rp); rc != 0)
        return rc;
    MetaStore& db = m_ctx.storage.db();
    std::vector<TrashRow> rows;
    if (db.ListTrash(view, rp.path, &rows) != 0)
        return ReplyError(SPROTO_ERR_SYSTEM, "database failure");
    PObject reply;
    PObject& list = reply["items"];
    list.asArray();
    for (const TrashRow& r : rows) {
        struct stat st;
        if (lstat(m_ctx.history->TrashPath(r.name).c_str(), &st) != 0 && errno == ENOENT) {
            // Deleted after trash_days: the row goes too.
            (void)db.DropTrash(r.id);
            continue;
        }
        PObject item;
        item["id"] = static_cast<uint64_t>(r.id);
        item["path"] = r.path.c_str();
        item["is_dir"] = r.is_dir;
        item["size"] = r.size;
        item["time"] = NonNegative(r.time);
        item["expires"] = NonNegative(r.time + static_cast<int64_t>(m_ctx.cfg.trash_days) * 86400);
        list.asArray().push_back(item);
    }
    return Reply(reply);
}

int Connection::HandleTrashRestore(const PObject& req) {
    uint64_t view = 0;
    if (int rc = CheckAccess(req, &view); rc != 0)
        return rc;
    MetaStore& db = m_ctx.storage.db();
    TrashRow row;
    const uint64_t id = req["id"].asUInt64();
    int rc = id > static_cast<uint64_t>(INT64_MAX)
                 ? 0
                 : db.GetTrash(view, static_cast<int64_t>(id), &row);
    if (rc < 0)
        return ReplyError(SPROTO_ERR_SYSTEM, "database failure");
    const std::string src = rc == 1 ? m_ctx.history->TrashPath(row.name) : "";
    struct stat st;
    if (rc == 0 || lstat(src.c_str(), &st) != 0) {
        if (rc == 1)
            (void)db.DropTrash(row.id);
        return ReplyError(SPROTO_ERR_DOWNLOAD_NOFILE, "no such item in the trash");
    }
    std::string target;
    if ((rc = FreePlace(db, view, row.path, &target)) != 0) {
        if (rc == kDbError)
            return ReplyError(SPROTO_ERR_SYSTEM, "database failure");
        return ReplyError(
            rc == kDbNotDir ? SPROTO_ERR_CONFLICT : SPROTO_ERR_ACCESS_DENY,
            rc == kDbNotDir ? "a file is where a parent folder was" : "no free name to restore to");
    }
    size_t budget = kMaxRestoreItems;
    rc = RunWithKeepAlive([&] { return RestoreTree(view, target, src, &budget); });
    if (rc == kBaseChanged)
        return ReplyError(SPROTO_ERR_UPLOAD_BASE_CHANGED, "changed on the server meanwhile");
    if (rc != 0) {
        // What was restored so far stays (each part an ordinary commit); the item stays in the
        // trash, so the restore can be asked for again.
        Logger::LogMsg(Logger::L_ERR, kLog, "[ERROR] server(%d): restore of '%s' failed (%d)\n",
                       __LINE__, row.path.c_str(), rc);
        const uint32_t code = rc == kDamagedCopy ? static_cast<uint32_t>(SPROTO_ERR_DOWNLOAD_NOFILE)
                                                 : CommitError(rc, SPROTO_ERR_UPLOAD);
        return ReplyError(code, "cannot restore");
    }
    // Restored by copy: the trash's item is no longer needed.
    if (RemoveAll(src) != 0 || db.DropTrash(row.id) != 0)
        Logger::LogMsg(Logger::L_WARNING, kLog,
                       "[WARNING] server(%d): restored '%s' stays in the trash too\n", __LINE__,
                       row.path.c_str());
    Logger::LogMsg(Logger::L_INFO, kLog, "[INFO] server(%d): view %llu: '%s' restored as '%s'\n",
                   __LINE__, (unsigned long long)view, row.path.c_str(), target.c_str());
    EntryRow e;
    PObject reply;
    reply["path"] = target.c_str();
    if (db.GetEntry(view, target, &e) == 1) {
        reply["sync_id"] = e.sync_id;
        reply["max_id"] = e.max_id;
    }
    return Reply(reply);
}
