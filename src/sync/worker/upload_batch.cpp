// Small uploads in one request. When the server announces "batch_upload", the plain file
// uploads a pass gathered (RunPipelinedUploads) travel as one batch_upload request instead of
// one request each: the server checks, verifies and commits every file as it would a single
// upload and answers with one result per file, which is exactly that upload's reply. So each
// upload is finished by the same steps as a pipelined one (FinishPipeline: error replies and
// conflict copies, records, retries). A batch the server refuses as a whole goes out as a
// pipeline instead.
#include <algorithm>

#include "base/logger.h"
#include "sync/connection_pool.h"
#include "sync/exchange.h"
#include "sync/worker/worker.h"
#include "sync/worker/worker_log.h"
#include "wire/protocol.h"

namespace {

// The server's bounds of one batch (docs/server.md, batch_upload).
constexpr size_t kMaxBatchFiles = 256;
constexpr uint64_t kMaxBatchBytes = uint64_t{8} << 20;

// Keys of an upload request that the batch carries once, not per file.
constexpr const char* kRequestKeys[] = {"_action", "session", "view_id", "_agent"};

}  // namespace

bool Worker::BatchUploadFits(const std::vector<PendingUpload>& ups) {
    if (ups.size() < 2 || ups.size() > kMaxBatchFiles)
        return false;
    const std::shared_ptr<ConnectionPool> pool = GetPool();
    if (!pool || !pool->serverHas(SERVER_FEATURE_BATCH_UPLOAD))
        return false;
    uint64_t bytes = 0;
    for (const PendingUpload& up : ups) {
        const PObject& r = up.request;
        const PObject& file = r["file"];
        // Whole bodies of files only; everything else keeps its own request.
        if (up.resumable || r["is_dir"].asBool() || !file["data"].isBinary() ||
            file["refer"].asBool() || file["is_delta"].asBool() || r.hasMember("_resume_token"))
            return false;
        bytes += std::max(file["size"].asUInt64(), file["data"].asBinary().length);
    }
    return bytes <= kMaxBatchBytes;
}

int Worker::SendBatchUpload(Channel& channel, const std::vector<PendingUpload>& ups,
                            std::vector<PObject>& replies, size_t& received) {
    received = 0;
    const PObject& first = ups.front().request;
    PObject batch;
    batch["_action"] = "batch_upload";
    batch["session"] = first["session"];
    batch["view_id"] = first["view_id"];
    AppendAgent(batch);
    PObject::array_type& files = batch["files"].asArray();
    for (const PendingUpload& up : ups) {
        PObject item = up.request;
        for (const char* key : kRequestKeys)
            item.asMap().erase(ustring(key));
        files.push_back(std::move(item));
    }
    WORKER_LOG(L_DEBUG, "Worker (%d): %zu uploads in one batch\n", GetId(), ups.size());
    PObject reply;
    const int rc = RunProtocol(channel, SCMD_EVT_RECV_4, batch, reply);
    if (rc != 0)
        return rc;
    const PObject& r = reply;
    last_alive = r["alive"].asUInt32();
    if (r.hasMember("error")) {
        WORKER_LOG(L_WARNING, "Worker (%d): batch of %zu uploads refused: %s\n", GetId(),
                   ups.size(), r.toString().c_str_utf8());
        return kBatchRefused;
    }
    const PObject& results = r["results"];
    if (!results.isArray() || results.asArray().size() != ups.size()) {
        WORKER_LOG(L_ERR, "Worker (%d): batch reply without one result per upload\n", GetId());
        return WIRE_PROTOCOL;
    }
    for (size_t i = 0; i < ups.size(); ++i) {
        replies[i] = results.asArray()[i];
        replies[i]["alive"] = r["alive"];
    }
    received = ups.size();
    return 0;
}
