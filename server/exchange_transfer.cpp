// resume_download and remove.
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "base/logger.h"
#include "base/posix_io.h"
#include "server/connection.h"
#include "server/content.h"
#include "server/view_path.h"
#include "wire/protocol.h"

namespace {
const char* const kLog = "server_debug";
// Below this size a download is always sent whole.
constexpr uint64_t kMinDeltaSize = 65536;
}  // namespace

struct Connection::DownloadBody {
    posix_io::UniqueFd fd;  // the current content, open for the whole reply
    std::string path;
    uint64_t length = 0;
    bool is_delta = false;
    std::string base;  // base content hash of a delta body
};

int Connection::PrepareDownloadBody(uint64_t view, const RequestPath& rp, const EntryRow& e,
                                    uint64_t base_sync, DownloadBody* body) {
    body->path = FdPath(body->fd.get());
    body->length = e.size;
    Storage& s = m_ctx.storage;
    std::string base_hash;
    uint64_t base_size = 0;
    if (e.size < kMinDeltaSize || base_sync == 0)
        return 0;
    int found = s.db().VersionAt(view, rp.path, base_sync, &base_hash, &base_size);
    if (found < 0)
        return SPROTO_ERR_DOWNLOAD;
    if (found == 0 || base_hash == e.hash)
        return 0;
    std::string sig = s.SignaturePath(base_hash, base_size);
    std::string delta = s.DeltaPath(base_hash, base_size, e.hash, e.size);
    struct stat st;
    if (stat(sig.c_str(), &st) != 0)
        return 0;  // base signature no longer kept: send whole
    if (stat(delta.c_str(), &st) != 0) {
        std::string tmp = s.StagingPath(Storage::NewName(".delta"));
        int rc = RunWithKeepAlive([&] { return MakeDelta(body->path, sig, tmp); });
        if (rc != 0 || rename(tmp.c_str(), delta.c_str()) != 0) {
            unlink(tmp.c_str());
            return 0;  // a failed delta still leaves the whole content to send
        }
        if (stat(delta.c_str(), &st) != 0)
            return 0;
    }
    body->path = delta;
    body->length = static_cast<uint64_t>(st.st_size);
    body->is_delta = true;
    body->base = base_hash;
    return 0;
}

int Connection::HandleDownload(const PObject& req) {
    uint64_t view = 0;
    RequestPath rp;
    if (int rc = CheckAccess(req, &view); rc != 0)
        return rc;
    if (int rc = CheckPath(req, &rp); rc != 0)
        return rc;
    Storage& s = m_ctx.storage;
    std::string token = req["resume_token"].asString().c_str_utf8();
    TokenRow row;
    if (!LiveToken(token, &view, &row))
        return ReplyError(SPROTO_ERR_RESUME_NOTOKEN, "unknown or expired resume token");
    EntryRow e;
    DownloadBody body;
    {
        // Entry and content are read together, so the body is the content the entry names.
        std::lock_guard<ViewMutex> lock(s.ViewLock(view));
        int rc = s.db().GetEntry(view, rp.path, &e);
        if (rc < 0)
            return ReplyError(SPROTO_ERR_DOWNLOAD, "database failure");
        if (rc == 0 || e.removed)
            return ReplyError(SPROTO_ERR_DOWNLOAD_NOFILE, "no such item");
        if (!e.is_dir && e.sync_id != req["sync_id"].asUInt64()) {
            body.fd.reset(s.Tree(view)->OpenFile(rp.comps));
            if (!body.fd)
                return ReplyError(SPROTO_ERR_DOWNLOAD, "cannot open the content");
        }
    }
    PObject reply;
    reply["sync_id"] = e.sync_id;
    reply["max_id"] = e.max_id;
    reply["is_dir"] = e.is_dir;
    if (e.sync_id == req["sync_id"].asUInt64())
        return Reply(reply);  // client is current
    reply["mtime"]["refer"] = false;
    reply["mtime"]["mtime"] = static_cast<uint64_t>(e.mtime);
    reply["common_attribute"]["mtime"] = static_cast<uint64_t>(e.mtime);
    if (e.is_dir)
        return Reply(reply);
    if (int code = PrepareDownloadBody(view, rp, e, req["sync_id"].asUInt64(), &body); code != 0)
        return ReplyError(static_cast<uint32_t>(code), "database failure");
    uint64_t offset = req["file"]["offset"].asUInt64();
    if (offset > 0 && (row.dl_hash != e.hash || row.dl_size != e.size || row.dl_base != body.base ||
                       offset > body.length))
        return ReplyError(SPROTO_ERR_RESUME, "content changed since the transfer began");
    row.dl_hash = e.hash;
    row.dl_size = e.size;
    row.dl_base = body.base;
    if (s.db().UpdateToken(row) != 0)
        return ReplyError(SPROTO_ERR_DOWNLOAD, "database failure");
    PObject& f = reply["file"];
    f["refer"] = false;
    f["is_delta"] = body.is_delta;
    f["size"] = e.size;
    f["hash"] = e.hash.c_str();
    PObject::binary_type data;
    data.path = ustring(body.path);
    data.offset = offset;
    data.length = body.length - offset;
    f["data"] = data;
    Logger::LogMsg(Logger::L_DEBUG, kLog,
                   "[DEBUG] server(%d): sending '%s' (%s, from byte %llu of %llu)\n", __LINE__,
                   rp.path.c_str(), body.is_delta ? "delta" : "whole", (unsigned long long)offset,
                   (unsigned long long)body.length);
    return Reply(reply);
}

int Connection::HandleRemove(const PObject& req) {
    uint64_t view = 0;
    RequestPath rp;
    if (int rc = CheckAccess(req, &view); rc != 0)
        return rc;
    if (int rc = CheckPath(req, &rp); rc != 0)
        return rc;
    if (rp.comps.empty())
        return ReplyError(SPROTO_ERR_ACCESS_DENY, "the view root stays");
    Storage& s = m_ctx.storage;
    uint64_t known_sync = req["sync_id"].asUInt64();
    // A client of the old protocol sends only "sync_id" (its max id).
    uint64_t known_max = req.hasMember("max_id") ? req["max_id"].asUInt64() : known_sync;
    std::lock_guard<ViewMutex> lock(s.ViewLock(view));
    EntryRow e;
    int rc = s.db().GetEntry(view, rp.path, &e);
    if (rc < 0)
        return ReplyError(SPROTO_ERR_REMOVE, "database failure");
    if (rc == 0 || e.removed)
        return ReplyError(SPROTO_ERR_REMOVE_NOFILE, "no such item");
    if (!e.is_dir && e.sync_id > known_sync)
        return ReplyError(SPROTO_ERR_REMOVE_MODIFIED, "changed on the server since the base");
    if (e.is_dir) {
        // The directory's max_id also counts removals below it, but a client never raises its
        // record of a directory for a removal (it just forgets the removed item), so comparing
        // max_id would refuse for good the removal of any directory something was ever removed
        // from. What the removal would take away is the directory and the live entries below
        // it: those must all be known to the client.
        uint64_t newest = 0;
        if (s.db().NewestLiveBelow(view, rp.path, &newest) != 0)
            return ReplyError(SPROTO_ERR_REMOVE, "database failure");
        if (e.sync_id > known_max || newest > known_max)
            return ReplyError(SPROTO_ERR_REMOVE_MODIFIED, "changed on the server since the base");
    }
    ChangeResult res;
    rc = RunWithKeepAlive([&] {
        SlowDisk();
        return s.CommitRemove(view, rp.path, &res);
    });
    if (rc != 0) {
        Logger::LogMsg(Logger::L_ERR, kLog, "[ERROR] server(%d): removal of '%s' failed (%d)\n",
                       __LINE__, rp.path.c_str(), rc);
        return ReplyError(CommitError(rc, SPROTO_ERR_REMOVE), "cannot remove");
    }
    Logger::LogMsg(Logger::L_INFO, kLog,
                   "[INFO] server(%d): view %llu: '%s' removed, sync_id %llu\n", __LINE__,
                   (unsigned long long)view, rp.path.c_str(), (unsigned long long)res.sync_id);
    PObject reply;
    reply["sync_id"] = res.sync_id;
    reply["max_id"] = res.max_id;
    return Reply(reply);
}
