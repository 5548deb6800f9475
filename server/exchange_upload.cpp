// upload and resume_upload: check against the path's entry, obtain and verify the new
// content, commit it (see Storage for the commit order).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>

#include "base/logger.h"
#include "base/posix_io.h"
#include "server/connection.h"
#include "server/content.h"
#include "server/upload_ctx.h"
#include "server/view_path.h"
#include "wire/protocol.h"

namespace {
const char* const kLog = "server_debug";
// Most uploads of one connection whose replies wait for a shared commit.
constexpr size_t kMaxDeferred = 64;
}  // namespace

int Connection::UploadCheck(UploadCtx& u, PObject& req) {
    int rc = m_ctx.storage.db().GetEntry(u.view, u.rp.path, &u.e);
    if (rc < 0)
        return ReplyError(SPROTO_ERR_UPLOAD, "database failure");
    u.have_e = rc == 1 && u.e.live();
    if (u.have_e && u.e.is_dir != u.is_dir)
        return ReplyError(SPROTO_ERR_CONFLICT, "type differs from the server's");
    if (!u.is_dir && u.have_e && u.e.sync_id > u.base_sync) {
        if (!u.has_file || u.hash != u.e.hash || u.size != u.e.size)
            return ReplyError(SPROTO_ERR_CONFLICT, "changed on the server since the base");
        // Same content made on two machines: nothing to change, no conflict copy.
        PObject reply;
        reply["sync_id"] = u.e.sync_id;
        reply["max_id"] = u.e.max_id;
        reply["is_dir"] = false;
        reply["file"]["refer"] = false;
        reply["file"]["file_id"] = u.e.file_id;
        return Reply(reply);
    }
    if (!u.is_dir && !u.have_e && ((u.refer && u.file_id == 0) || u.is_delta))
        return ReplyError(SPROTO_ERR_UPLOAD_NOBASE, "no base content on the server");
    if (u.dry_run) {
        PObject reply;
        reply.asMap();
        uint64_t fid = 0, v = 0;
        std::string p;
        if (u.has_file && m_ctx.storage.db().FindContent(u.hash, u.size, &fid) == 1 &&
            m_ctx.storage.db().FindLiveCopy(fid, u.may_read, &v, &p) == 1)
            reply["file"]["file_id"] = fid;
        return Reply(reply);
    }
    if (!u.is_dir && !u.has_file)
        return ReplyError(SPROTO_ERR_UPLOAD, "no file block");
    if (!u.is_dir && !u.refer) {
        const PObject& data = req["file"]["data"];
        if (data.isBinary())
            u.body = data.asBinary().path.c_str_utf8();
        u.received = u.body;
        if (u.body.empty() && u.token.empty())
            return ReplyError(SPROTO_ERR_UPLOAD, "no file body");
    }
    return 0;
}

int Connection::UploadStageBody(UploadCtx& u, PObject& req) {
    if (u.token.empty() || u.is_dir || u.refer)
        return 0;
    // Earlier writers of this token (a connection cut while its body arrived) keep their bytes
    // first, so the part's length is final before this body is placed after it.
    const bool queued = m_writer_token == u.token;
    const auto wait = std::chrono::seconds(m_ctx.cfg.resume_wait_seconds);
    int rc = RunWithKeepAlive([&] {
        bool ok = queued ? m_ctx.writers.WaitTurn(u.token, this, wait)
                         : m_ctx.writers.WaitIdle(u.token, wait);
        return ok ? 0 : 1;
    });
    if (rc != 0) {
        u.token.clear();  // the part is not this request's to drop
        return ReplyError(SPROTO_ERR_RESUME, "an earlier transfer of this token still runs");
    }
    TokenRow row;
    if (!LiveToken(u.token, &u.view, &row))
        return ReplyError(SPROTO_ERR_RESUME_NOTOKEN, "unknown or expired resume token");
    std::string part = m_ctx.storage.PartPath(u.token);
    int64_t have = FileSize(part);
    uint64_t kept = have > 0 ? static_cast<uint64_t>(have) : 0;
    int64_t got = u.body.empty() ? 0 : FileSize(u.body);
    uint64_t body = got > 0 ? static_cast<uint64_t>(got) : 0;
    // The body must start where the kept part ends: a whole body brings the announced size,
    // and a continued one exactly what the part's first body announced.
    bool fits = (u.is_delta || kept + body == u.size) &&
                (kept == 0 || row.up_length == 0 || kept + body == row.up_length);
    if (!fits) {
        Logger::LogMsg(Logger::L_INFO, kLog,
                       "[INFO] server(%d): resumed body for '%s' (%llu bytes) does not continue "
                       "the %llu bytes kept\n",
                       __LINE__, u.rp.path.c_str(), (unsigned long long)body,
                       (unsigned long long)kept);
        return ReplyError(SPROTO_ERR_RESUME, "the body does not continue the kept part");
    }
    u.body_whole = kept == 0;
    if (!u.body.empty()) {
        rc = kept > 0 ? RunWithKeepAlive([&] {
            SlowDisk();
            return AppendFile(u.body, part);
        })
                      : (rename(u.body.c_str(), part.c_str()) == 0 ? 0 : -errno);
        if (rc != 0) {
            return ReplyError(
                DiskFull(m_ctx.storage.StagingDir()) ? SPROTO_ERR_DISKFULL : SPROTO_ERR_UPLOAD,
                "cannot keep the upload body");
        }
    } else if (kept == 0) {
        return ReplyError(SPROTO_ERR_UPLOAD, "no file body");
    }
    req["file"]["data"].clear();
    u.body = part;
    return 0;
}

int Connection::UploadObtain(UploadCtx& u) {
    Storage& s = m_ctx.storage;
    if (u.refer && u.file_id == 0) {
        // Attributes only: the content must be the one the server holds.
        return u.hash == u.e.hash && u.size == u.e.size ? 0 : SPROTO_ERR_UPLOAD;
    }
    u.staged = Storage::NewName(".commit");
    u.sig = s.StagingPath(Storage::NewName(".sig"));
    std::string staged = s.StagingPath(u.staged);
    std::string hash;
    int rc = 0;
    if (u.refer) {
        uint64_t v = 0;
        std::string p;
        std::vector<std::string> comps;
        if (s.db().FindLiveCopy(u.file_id, u.may_read, &v, &p) != 1 ||
            ParseViewPath(p, &comps) != 0 || !s.Tree(v))
            return SPROTO_ERR_UPLOAD;
        posix_io::UniqueFd fd(s.Tree(v)->OpenFile(comps));
        if (!fd)
            return SPROTO_ERR_UPLOAD;
        rc = HashAndSign(FdPath(fd.get()), staged, u.sig, &hash);
    } else if (u.is_delta) {
        posix_io::UniqueFd fd(s.Tree(u.view)->OpenFile(u.rp.comps));
        if (!fd)
            return SPROTO_ERR_UPLOAD;
        rc = PatchAndSign(u.body, FdPath(fd.get()), staged, u.sig, &hash);
    } else {
        // A body that arrived whole was digested and signed on its way to disk; one assembled
        // from a kept part is read once more for both.
        std::string sig;
        bool signed_on_arrival = u.body_whole && m_signer.Take(u.received, &sig, &hash);
        if (signed_on_arrival)
            u.sig = sig;
        if (rename(u.body.c_str(), staged.c_str()) != 0)
            return SPROTO_ERR_UPLOAD;
        std::erase(m_bodies, u.body);  // taken: nothing left to drop at that name
        if (!signed_on_arrival)
            rc = HashAndSign(staged, "", u.sig, &hash);
    }
    if (rc != 0)
        return DiskFull(s.StagingDir()) ? SPROTO_ERR_DISKFULL : SPROTO_ERR_UPLOAD;
    if (hash != u.hash || FileSize(staged) != static_cast<int64_t>(u.size)) {
        Logger::LogMsg(Logger::L_WARNING, kLog,
                       "[WARNING] server(%d): upload of '%s' does not match its hash or size\n",
                       __LINE__, u.rp.path.c_str());
        return SPROTO_ERR_UPLOAD;
    }
    return 0;
}

uint32_t CommitError(int rc, uint32_t transient) {
    if (rc == kDbNotDir || rc == -EISDIR || rc == -ENOTDIR)
        return SPROTO_ERR_CONFLICT;
    // A name too long for the disk, or a symlink planted on the way: no retry will help, so
    // the answer is the permanent invalid-path one.
    if (rc == -ENAMETOOLONG || rc == -ELOOP)
        return SPROTO_ERR_ACCESS_DENY;
    if (rc == -ENOSPC || rc == -EDQUOT)
        return SPROTO_ERR_DISKFULL;
    return transient;
}

int Connection::UploadCommit(UploadCtx& u) {
    Storage& s = m_ctx.storage;
    ChangeResult res;
    uint64_t fid = u.have_e ? u.e.file_id : 0;
    if (u.staged.empty() || (u.have_e && u.e.hash == u.hash && u.e.size == u.size)) {
        // Content unchanged: at most the time changes. The deferred replies go first: a group
        // takes the view's lock, which this reply would hold.
        if (FlushDeferred() < 0)
            return -1;
        std::lock_guard<ViewMutex> lock(s.ViewLock(u.view));
        EntryRow now;
        int rc = s.db().GetEntry(u.view, u.rp.path, &now);
        if (rc < 0)
            return ReplyError(SPROTO_ERR_UPLOAD, "database failure");
        bool live = rc == 1 && now.live();
        if (live != u.have_e || (live && now.sync_id != u.e.sync_id))
            return ReplyError(SPROTO_ERR_UPLOAD_BASE_CHANGED, "changed on the server meanwhile");
        int64_t mtime = u.NewMtime();
        if (mtime == u.e.mtime) {
            res.sync_id = u.e.sync_id;
            res.max_id = u.e.max_id;
        } else if ((rc = s.CommitTouch(u.view, u.e, mtime, &res)) != 0) {
            return ReplyError(CommitError(rc, SPROTO_ERR_UPLOAD), "cannot record the change");
        }
    } else {
        auto d = std::make_unique<DeferredUpload>();
        FileCommit& c = d->c;
        c.view_id = u.view;
        c.path = u.rp.path;
        c.staged = u.staged;
        c.sig = u.sig;
        c.hash = u.hash;
        c.size = u.size;
        c.mtime = u.NewMtime();
        c.expect_live = u.have_e;
        c.expect_sync_id = u.have_e ? u.e.sync_id : 0;
        c.origin = Origin();
        // The file's fsync is the group's, together with its other members' (one journal
        // commit for all); here only its time is set and its writeback started. The group's
        // work can outlast the client's reply wait on a slow disk.
        int rc = RunWithKeepAlive([&] {
            SlowDisk();
            return PrepareStagedFile(s.staging_fd(), u.staged, c.mtime, &c.staged_fd);
        });
        if (rc == 0 && u.token.empty() && m_deferred.size() < kMaxDeferred && m_ch.InputWaiting()) {
            // The client sent its next request already: read it while this one waits in the
            // group, so that both commit together. The staged names now belong to the deferred
            // upload.
            s.JoinGroup(c);
            d->staged = s.StagingPath(u.staged);
            d->sig = u.sig;
            u.staged.clear();
            u.sig.clear();
            m_deferred.push_back(std::move(d));
            return 1;
        }
        if (rc == 0)
            rc = RunWithKeepAlive([&] { return s.CommitInGroup(c); });
        // Names the group renamed away are not removed again.
        if (c.staged_taken)
            u.staged.clear();
        if (c.sig_taken)
            u.sig.clear();
        return ReplyCommitted(u.rp.path, rc, c);
    }
    Logger::LogMsg(Logger::L_INFO, kLog, "[INFO] server(%d): view %llu: '%s' is sync_id %llu\n",
                   __LINE__, (unsigned long long)u.view, u.rp.path.c_str(),
                   (unsigned long long)res.sync_id);
    PObject reply;
    reply["sync_id"] = res.sync_id;
    reply["max_id"] = res.max_id;
    reply["is_dir"] = false;
    reply["file"]["refer"] = false;
    reply["file"]["file_id"] = fid;
    return Reply(reply);
}

int Connection::ReplyCommitted(const std::string& path, int rc, const FileCommit& c) {
    if (rc == kBaseChanged)
        return ReplyError(SPROTO_ERR_UPLOAD_BASE_CHANGED, "changed on the server meanwhile");
    if (rc != 0) {
        Logger::LogMsg(Logger::L_ERR, kLog, "[ERROR] server(%d): commit of '%s' failed (%d)\n",
                       __LINE__, path.c_str(), rc);
        return ReplyError(CommitError(rc, SPROTO_ERR_UPLOAD), "cannot commit the file");
    }
    Logger::LogMsg(Logger::L_INFO, kLog, "[INFO] server(%d): view %llu: '%s' is sync_id %llu\n",
                   __LINE__, (unsigned long long)c.view_id, path.c_str(),
                   (unsigned long long)c.result.sync_id);
    PObject reply;
    reply["sync_id"] = c.result.sync_id;
    reply["max_id"] = c.result.max_id;
    reply["is_dir"] = false;
    reply["file"]["refer"] = false;
    reply["file"]["file_id"] = c.file_id;
    return Reply(reply);
}

int Connection::FlushDeferred() {
    if (m_flushing)
        return 0;
    m_flushing = true;
    int result = 0;
    while (!m_deferred.empty()) {
        std::unique_ptr<DeferredUpload> d = std::move(m_deferred.front());
        m_deferred.pop_front();
        int rc = RunWithKeepAlive([&] { return m_ctx.storage.AwaitGroup(d->c); });
        if (result == 0 && !m_broken && ReplyCommitted(d->c.path, rc, d->c) < 0)
            result = -1;
        if (!d->c.staged_taken)
            unlink(d->staged.c_str());
        if (!d->sig.empty() && !d->c.sig_taken)
            unlink(d->sig.c_str());
    }
    m_flushing = false;
    return m_broken ? -1 : result;
}

int Connection::UploadDir(UploadCtx& u) {
    Storage& s = m_ctx.storage;
    // As above: no deferred reply may be due while the view's lock is held.
    if (FlushDeferred() < 0)
        return -1;
    std::lock_guard<ViewMutex> lock(s.ViewLock(u.view));
    EntryRow now;
    int rc = s.db().GetEntry(u.view, u.rp.path, &now);
    if (rc < 0)
        return ReplyError(SPROTO_ERR_UPLOAD, "database failure");
    u.have_e = rc == 1 && now.live();
    u.e = now;
    if (u.have_e && !now.is_dir)
        return ReplyError(SPROTO_ERR_CONFLICT, "type differs from the server's");
    int64_t mtime = u.NewMtime();
    ChangeResult res;
    res.sync_id = now.sync_id;
    res.max_id = now.max_id;
    // The view root has no time of its own to record.
    if ((!u.have_e || mtime != now.mtime) && !u.rp.comps.empty()) {
        if ((rc = s.CommitDir(u.view, u.rp.path, mtime, &res)) != 0) {
            return ReplyError(CommitError(rc, SPROTO_ERR_UPLOAD), "cannot create the directory");
        }
    }
    PObject reply;
    reply["sync_id"] = res.sync_id;
    reply["max_id"] = res.max_id;
    reply["is_dir"] = true;
    return Reply(reply);
}

int Connection::HandleUpload(PObject& req) {
    UploadCtx u;
    if (int rc = CheckAccess(req, &u.view); rc != 0)
        return rc;
    if (int rc = CheckPath(req, &u.rp); rc != 0)
        return rc;
    std::string session = req["session"].asString().c_str_utf8();
    u.may_read = [this, session](uint64_t v) {
        return m_ctx.storage.HasView(v) && m_ctx.Sessions()->Check(session, v) == SessionTable::kOk;
    };
    u.base_sync = req["sync_id"].asUInt64();
    u.is_dir = req["is_dir"].asBool();
    const PObject& f = req["file"];
    u.has_file = f.isMap();
    u.size = f["size"].asUInt64();
    u.hash = f["hash"].asString().c_str_utf8();
    u.refer = f["refer"].asBool();
    u.is_delta = !u.refer && f["is_delta"].asBool();
    u.file_id = u.refer ? f["file_id"].asUInt64() : 0;
    u.mtime_refer = req["mtime"]["refer"].asBool() || !req["mtime"].hasMember("mtime");
    u.mtime = static_cast<int64_t>(req["mtime"]["mtime"].asUInt32());
    u.has_common = req["common_attribute"].hasMember("mtime");
    u.common_mtime = static_cast<int64_t>(req["common_attribute"]["mtime"].asUInt32());
    u.dry_run = req["dry_run"].asBool();
    if (req["action"].asString() == "resume_upload" && !u.dry_run)
        u.token = req["resume_token"].asString().c_str_utf8();
    TokenRow row;
    if (!u.token.empty() && !LiveToken(u.token, &u.view, &row)) {
        u.token.clear();
        return ReplyError(SPROTO_ERR_RESUME_NOTOKEN, "unknown or expired resume token");
    }
    if (!u.is_dir && u.rp.comps.empty())
        return ReplyError(SPROTO_ERR_CONFLICT, "the view root is a directory");
    int rc = UploadCheck(u, req);
    if (rc == 0 && u.is_dir)
        rc = UploadDir(u);
    if (rc == 0)
        rc = UploadStageBody(u, req);
    if (rc == 0) {
        uint32_t code = static_cast<uint32_t>(RunWithKeepAlive([&] { return UploadObtain(u); }));
        rc = code != 0 ? ReplyError(code, "cannot obtain the uploaded content") : UploadCommit(u);
    }
    // Whatever was staged for this request and not committed goes; a completed or refused
    // body also ends its resume token.
    Storage& s = m_ctx.storage;
    if (!u.staged.empty())
        unlink(s.StagingPath(u.staged).c_str());
    if (!u.sig.empty())
        unlink(u.sig.c_str());
    if (!u.token.empty()) {
        unlink(s.PartPath(u.token).c_str());
        if (s.db().DropToken(u.token) != 0)
            Logger::LogMsg(Logger::L_WARNING, kLog,
                           "[WARNING] server(%d): an ended resume token stays until it expires\n",
                           __LINE__);
    }
    return rc;
}
