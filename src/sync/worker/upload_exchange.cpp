// The upload exchanges: a plain one for directories and small files, and the resumable one
// (token, dry run, body) for files above kPlainUploadLimit.
#include "base/logger.h"
#include "sync/exchange.h"
#include "sync/worker/worker.h"
#include "sync/worker/worker_log.h"
#include "wire/protocol.h"

int Worker::ProtoUploadObject(Channel& channel, PObject& request, PObject& response) {
    return RunProtocol(channel, SCMD_EVT_RECV_4, request, response);
}

// With a token from an earlier attempt, the upload continues at the server's offset. Otherwise it
// fetches a token, sends a dry run, then sends the body under SCMD_RESUME_TRANSFER.
int Worker::ProtoResumeUploadObject(Channel& channel, PObject& request, PObject& response) {
    const PObject& req = request;
    if (req.hasMember("_resume_token"))
        return ResumeUploadAtServerOffset(channel, request, response);
    int rc = FetchResumeToken(channel, request, response);
    if (rc != 0)
        return rc > 0 ? 0 : rc;

    // The dry run carries only metadata, since the body data is stripped from file and
    // mac_attribute. Its reply may name a server file_id with the same hash.
    PObject dry = request;
    dry["_action"] = "upload";
    dry["dry_run"] = true;
    dry["file"].asMap().erase("data");
    if (dry.hasMember("mac_attribute"))
        dry["mac_attribute"].asMap().erase("data");
    PObject dry_reply;
    rc = RunProtocol(channel, SCMD_EVT_RECV_4, dry, dry_reply);
    if (rc != 0)
        return rc;
    if (dry_reply.hasMember("error")) {
        WORKER_LOG(L_ERR, "Worker (%d): upload file: %s\n", GetId(),
                   dry_reply.toString().c_str_utf8());
        response = dry_reply;
        return 0;
    }
    uint64_t file_id = static_cast<const PObject&>(dry_reply)["file"]["file_id"].asUInt64();
    // A matching file_id turns the request into a reference, so no body is sent.
    if (file_id != 0) {
        WORKER_LOG(L_INFO, "Server side has same file hash '%s' in file_id '%llu'.\n",
                   req["file"]["hash"].asString().c_str_utf8(),
                   static_cast<unsigned long long>(file_id));
        // The body file stays: the cache still names it and removes it when done.
        request["file"]["refer"] = true;
        request["file"]["is_delta"] = false;
        request["file"]["file_id"] = file_id;
        request["file"].asMap().erase("data");
    }
    return RunProtocol(channel, SCMD_RESUME_TRANSFER, request, response);
}

int Worker::ResumeUploadAtServerOffset(Channel& channel, PObject& request, PObject& response) {
    const PObject& req = request;
    PObject status;
    status["_action"] = "resume_get_status";
    status["session"] = req["session"];
    status["view_id"] = req["view_id"];
    status["_resume_token"] = req["_resume_token"];
    AppendAgent(status);
    PObject reply;
    int rc = RunProtocol(channel, SCMD_RESUME_TRANSFER, status, reply);
    if (rc != 0)
        return rc;
    if (reply.hasMember("error")) {
        response = reply;
        return 0;
    }
    const PObject& r = reply;
    if (r.hasMember("file")) {
        uint64_t offset = r["file"]["offset"].asUInt64();
        PObject::binary_type& data = request["file"]["data"].asBinary();
        // For example, with a 1000-byte body and a server offset of 400, the body's offset moves
        // by 400 and its length becomes 600, so only the rest is sent. An offset past the body is
        // a protocol error.
        if (offset > data.length) {
            WORKER_LOG(L_ERR, "Worker (%d): resume offset %llu beyond the body of %llu bytes\n",
                       GetId(), static_cast<unsigned long long>(offset),
                       static_cast<unsigned long long>(data.length));
            return WIRE_PROTOCOL;
        }
        WORKER_LOG(L_DEBUG, "Worker (%d): adjust upload file offset to %llu\n", GetId(),
                   static_cast<unsigned long long>(offset));
        data.offset += offset;
        data.length -= offset;
    }
    return RunProtocol(channel, SCMD_RESUME_TRANSFER, request, response);
}
