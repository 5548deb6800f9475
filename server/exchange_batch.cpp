// batch_upload: one request carries many small files, each with the fields of an upload. Each
// file is checked and its content obtained as a single upload would be (the same order of
// checks, the same error codes); the new contents then join one group commit together, and the
// reply lists one result per file, in request order. A file's refusal fails that file alone.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "base/logger.h"
#include "server/content.h"
#include "server/upload_ctx.h"
#include "wire/protocol.h"

namespace {

const char* const kLog = "server_debug";

PObject ErrorResult(uint32_t code, const char* message) {
    PObject r;
    r["error"]["code"] = static_cast<uint64_t>(code);
    r["error"]["message"] = message;
    return r;
}

// The body of a single upload's success reply ("alive" apart).
PObject FileResult(uint64_t sync_id, uint64_t max_id, uint64_t file_id) {
    PObject r;
    r["sync_id"] = sync_id;
    r["max_id"] = max_id;
    r["is_dir"] = false;
    r["file"]["refer"] = false;
    r["file"]["file_id"] = file_id;
    return r;
}

}  // namespace

struct Connection::BatchFile {
    UploadCtx u;
    bool done = false;  // `result` is final: refused, or answered without a commit
    PObject result;
    FileCommit c;
    bool joined = false;  // `c` joined a group commit
};

void Connection::BatchPrepare(BatchFile& f, PObject& item) {
    UploadCtx& u = f.u;
    Storage& s = m_ctx.storage;
    auto refuse = [&](uint32_t code, const char* message) {
        Logger::LogMsg(Logger::L_INFO, kLog, "[INFO] server(%d): batch file '%s' from %s: %u %s\n",
                       __LINE__, u.rp.path.c_str(), m_peer.c_str(), code, message);
        f.result = ErrorResult(code, message);
        f.done = true;
    };
    const PObject& in = item;
    const PObject& p = in["path"];
    if ((!p.isNull() && !p.isString()) ||
        ParseViewPath(p.asString().c_str_utf8(), &u.rp.comps) != 0)
        return refuse(SPROTO_ERR_ACCESS_DENY, "path refused");
    u.rp.path = JoinViewPath(u.rp.comps);
    const PObject& file = in["file"];
    // Only whole bodies of files travel in a batch; the rest goes as single uploads.
    if (in["is_dir"].asBool() || file["refer"].asBool() || file["is_delta"].asBool() ||
        in["dry_run"].asBool() || in.hasMember("resume_token"))
        return refuse(SPROTO_ERR_VERSION, "not carried by batch_upload");
    u.base_sync = in["sync_id"].asUInt64();
    u.has_file = file.isMap();
    u.size = file["size"].asUInt64();
    u.hash = file["hash"].asString().c_str_utf8();
    u.mtime_refer = in["mtime"]["refer"].asBool() || !in["mtime"].hasMember("mtime");
    u.mtime = static_cast<int64_t>(in["mtime"]["mtime"].asUInt32());
    u.has_common = in["common_attribute"].hasMember("mtime");
    u.common_mtime = static_cast<int64_t>(in["common_attribute"]["mtime"].asUInt32());
    if (u.rp.comps.empty())
        return refuse(SPROTO_ERR_CONFLICT, "the view root is a directory");

    // As UploadCheck.
    int rc = s.db().GetEntry(u.view, u.rp.path, &u.e);
    if (rc < 0)
        return refuse(SPROTO_ERR_UPLOAD, "database failure");
    u.have_e = rc == 1 && u.e.live();
    if (u.have_e && u.e.is_dir)
        return refuse(SPROTO_ERR_CONFLICT, "type differs from the server's");
    if (u.have_e && u.e.sync_id > u.base_sync) {
        if (!u.has_file || u.hash != u.e.hash || u.size != u.e.size)
            return refuse(SPROTO_ERR_CONFLICT, "changed on the server since the base");
        // Same content made on two machines: nothing to change, no conflict copy.
        f.result = FileResult(u.e.sync_id, u.e.max_id, u.e.file_id);
        f.done = true;
        return;
    }
    if (!u.has_file)
        return refuse(SPROTO_ERR_UPLOAD, "no file block");
    const PObject& data = file["data"];
    if (data.isBinary())
        u.body = data.asBinary().path.c_str_utf8();
    u.received = u.body;
    if (u.body.empty() || !InStaging(u.body))
        return refuse(SPROTO_ERR_UPLOAD, "no file body");

    if (uint32_t code = static_cast<uint32_t>(UploadObtain(u)); code != 0)
        return refuse(code, "cannot obtain the uploaded content");

    if (u.have_e && u.e.hash == u.hash && u.e.size == u.size) {
        // Content unchanged: at most the time changes (as UploadCommit).
        std::lock_guard<ViewMutex> lock(s.ViewLock(u.view));
        EntryRow now;
        rc = s.db().GetEntry(u.view, u.rp.path, &now);
        if (rc < 0)
            return refuse(SPROTO_ERR_UPLOAD, "database failure");
        bool live = rc == 1 && now.live();
        if (live != u.have_e || (live && now.sync_id != u.e.sync_id))
            return refuse(SPROTO_ERR_UPLOAD_BASE_CHANGED, "changed on the server meanwhile");
        int64_t mtime = u.NewMtime();
        ChangeResult res;
        res.sync_id = u.e.sync_id;
        res.max_id = u.e.max_id;
        if (mtime != u.e.mtime && (rc = s.CommitTouch(u.view, u.e, mtime, &res)) != 0)
            return refuse(CommitError(rc, SPROTO_ERR_UPLOAD), "cannot record the change");
        f.result = FileResult(res.sync_id, res.max_id, u.e.file_id);
        f.done = true;
        return;
    }
    FileCommit& c = f.c;
    c.view_id = u.view;
    c.path = u.rp.path;
    c.staged = u.staged;
    c.sig = u.sig;
    c.hash = u.hash;
    c.size = u.size;
    c.mtime = u.NewMtime();
    c.expect_live = u.have_e;
    c.expect_sync_id = u.have_e ? u.e.sync_id : 0;
    SlowDisk();
    if ((rc = PrepareStagedFile(s.staging_fd(), u.staged, c.mtime, &c.staged_fd)) != 0)
        return refuse(CommitError(rc, SPROTO_ERR_UPLOAD), "cannot commit the file");
}

void Connection::BatchCommit(std::vector<std::unique_ptr<BatchFile>>& files) {
    Storage& s = m_ctx.storage;
    // Every file joins before any is awaited, so that the first to lead a group takes them all
    // (as far as a group holds them).
    for (auto& f : files) {
        if (f->done)
            continue;
        s.JoinGroup(f->c);
        f->joined = true;
    }
    for (auto& f : files) {
        if (!f->joined)
            continue;
        FileCommit& c = f->c;
        int rc = s.AwaitGroup(c);
        if (c.staged_taken)
            f->u.staged.clear();
        if (c.sig_taken)
            f->u.sig.clear();
        if (rc == kBaseChanged) {
            f->result =
                ErrorResult(SPROTO_ERR_UPLOAD_BASE_CHANGED, "changed on the server meanwhile");
        } else if (rc != 0) {
            Logger::LogMsg(Logger::L_ERR, kLog, "[ERROR] server(%d): commit of '%s' failed (%d)\n",
                           __LINE__, c.path.c_str(), rc);
            f->result = ErrorResult(CommitError(rc, SPROTO_ERR_UPLOAD), "cannot commit the file");
        } else {
            Logger::LogMsg(Logger::L_INFO, kLog,
                           "[INFO] server(%d): view %llu: '%s' is sync_id %llu\n", __LINE__,
                           (unsigned long long)c.view_id, c.path.c_str(),
                           (unsigned long long)c.result.sync_id);
            f->result = FileResult(c.result.sync_id, c.result.max_id, c.file_id);
        }
        f->done = true;
    }
}

int Connection::HandleBatchUpload(PObject& req) {
    uint64_t view = 0;
    if (int rc = CheckAccess(req, &view); rc != 0)
        return rc;
    const PObject& request = req;
    const PObject& list = request["files"];
    // The decoder cuts a string at a NUL byte and names only the key ("files.path"), not which
    // file's: the batch is refused as a whole, as a single upload's path would be.
    const std::vector<std::string>& cut = m_stream.NulCutStrings();
    if (std::find(cut.begin(), cut.end(), "files.path") != cut.end())
        return ReplyError(SPROTO_ERR_ACCESS_DENY, "path refused");
    if (!list.isArray() || list.asArray().empty())
        return ReplyError(SPROTO_ERR_VERSION, "a batch needs a list of files");
    if (list.asArray().size() > kMaxBatchFiles)
        return ReplyError(SPROTO_ERR_VERSION, "too many files in one batch");
    uint64_t bytes = 0;
    for (const PObject& item : list.asArray()) {
        const PObject& data = item["file"]["data"];
        bytes += std::max(item["file"]["size"].asUInt64(),
                          data.isBinary() ? data.asBinary().length : uint64_t{0});
        if (bytes > kMaxBatchBytes)
            return ReplyError(SPROTO_ERR_VERSION, "too many bytes in one batch");
    }

    std::vector<std::unique_ptr<BatchFile>> files;
    for (size_t i = 0; i < list.asArray().size(); ++i) {
        files.push_back(std::make_unique<BatchFile>());
        files.back()->u.view = view;
    }
    // Checks, contents and commits run with keep-alives; nothing in them uses the channel.
    (void)RunWithKeepAlive([&] {
        PObject::array_type& items = req["files"].asArray();
        for (size_t i = 0; i < files.size(); ++i)
            BatchPrepare(*files[i], items[i]);
        BatchCommit(files);
        return 0;
    });
    PObject reply;
    PObject& results = reply["results"];
    results.asArray();
    for (auto& f : files) {
        results.asArray().push_back(f->result);
        // What no commit took goes (the request's bodies go with the reply).
        if (!f->u.staged.empty())
            unlink(m_ctx.storage.StagingPath(f->u.staged).c_str());
        if (!f->u.sig.empty())
            unlink(f->u.sig.c_str());
    }
    return Reply(reply);
}
