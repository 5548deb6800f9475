// Small uploads in a pipeline. A worker that takes a plain upload (a directory, or a file of at
// most kPlainUploadLimit) also takes the next ready plain uploads of the same session through
// its lanes, sends all their requests on one connection before it reads any reply, and
// finishes each upload with its own reply, in request order. The server commits requests that
// meet like this together (one round of fsyncs for many files instead of one per file), and
// still answers each only once its file is durable; each record is still written only after
// its own reply. When the server takes batch uploads, files with whole bodies go as one request
// instead (upload_batch.cpp), finished the same way.
//
// A lane is a Worker object without a thread of its own, driven by its worker: the event
// manager sees one holder per event, and each upload keeps its own context, record and
// signature file. A lane never keeps an event past its worker's pass: an event a lane cannot
// pipeline goes back to the event manager, and a lane's failed upload is handed back rather
// than retried in place.
#include "base/logger.h"
#include "events/event_manager.h"
#include "sync/exchange.h"
#include "sync/worker/worker.h"
#include "sync/worker/worker_log.h"
#include "wire/protocol.h"

namespace {

// Uploads a worker keeps in flight besides its own.
constexpr size_t kLanes = 15;
// Body bytes of one pipeline beyond the first request's.
constexpr uint64_t kPipelineBytes = 256 * 1024;

uint64_t BodyBytes(const PObject& request) {
    const PObject& data = request["file"]["data"];
    return data.isBinary() ? data.asBinary().length : 0;
}

}  // namespace

bool Worker::IsUploadEvent(const Event& e) {
    return !e.IsServer() && !e.IsExpand() && !e.IsSubDirRescan() && e.m_type != Event::EV_REMOVE;
}

Outcome Worker::RunUpload() {
    PendingUpload first;
    int rc = CheckSyncFolder();
    if (rc != 0 || !PrepareUpload(first, rc))
        return Outcome::Of(rc);
    if (first.resumable) {
        PObject response;
        const int sent = SendUpload(first.request, response, true);
        return FinishUpload(first, sent, response);
    }
    return RunPipelinedUploads(first);
}

Outcome Worker::RunPipelinedUploads(PendingUpload& first) {
    std::vector<Worker*> members{this};
    std::vector<PendingUpload> ups;
    ups.push_back(std::move(first));
    GatherLanes(members, ups);

    std::vector<const PObject*> requests;
    for (const PendingUpload& up : ups)
        requests.push_back(&up.request);
    std::vector<PObject> replies(ups.size());
    size_t received = 0;
    int sent = 0;
    if (ups.size() == 1) {
        sent = SendUpload(ups[0].request, replies[0], false);
        received = sent == 0 ? 1 : 0;
    } else {
        // On a handshaken connection the server's additions are known.
        sent = WithConnection([&](Channel& channel) {
            if (BatchUploadFits(ups)) {
                const int rc = SendBatchUpload(channel, ups, replies, received);
                if (rc != kBatchRefused)
                    return rc;
            }
            WORKER_LOG(L_DEBUG, "Worker (%d): %zu uploads in one pipeline\n", GetId(), ups.size());
            int rc = RunPipeline(channel, SCMD_EVT_RECV_4, requests, replies, received,
                                 MakeExchangeTask());
            if (received > 0)
                last_alive = static_cast<const PObject&>(replies[0])["alive"].asUInt32();
            return rc;
        });
    }
    std::vector<Outcome> results;
    FinishPipeline(members, ups, replies, received, sent, results);
    Outcome own;
    for (size_t i = 0; i < members.size(); ++i) {
        if (members[i] == this)
            own = results[i];
        else
            members[i]->SettleLane(results[i]);
    }
    return own;
}

void Worker::FinishPipeline(const std::vector<Worker*>& members, std::vector<PendingUpload>& ups,
                            std::vector<PObject>& replies, size_t received, int sent,
                            std::vector<Outcome>& results) {
    results.assign(members.size(), Outcome{});
    std::vector<int> codes(members.size(), 0);
    std::vector<size_t> owners;
    std::vector<ClientFileEventInfo> infos;
    // Each upload ends with its own reply, in request order; those without one failed as the
    // exchange did.
    for (size_t i = 0; i < members.size(); ++i) {
        Worker* m = members[i];
        const int rc = i < received ? 0 : (sent < 0 ? sent : WIRE_IO);
        if (!m->UploadReplied(ups[i], rc, replies[i], codes[i])) {
            results[i] = Outcome::Of(codes[i]);
            continue;
        }
        ClientFileEventInfo info;
        codes[i] = m->MakeUploadRecord(ups[i].request, replies[i], ups[i].record,
                                       m->UploadSignPath(ups[i]), info);
        if (codes[i] != 0) {
            results[i] = m->CompleteUpload(ups[i], codes[i]);
            continue;
        }
        owners.push_back(i);
        infos.push_back(std::move(info));
    }
    CommitRecords(members, owners, infos, codes);
    for (size_t i : owners)
        results[i] = members[i]->CompleteUpload(ups[i], codes[i]);
}

void Worker::CommitRecords(const std::vector<Worker*>& members, const std::vector<size_t>& owners,
                           std::vector<ClientFileEventInfo>& infos, std::vector<int>& codes) {
    // All members serve the session of this worker, so they share its event database. One
    // transaction writes the log pages that the records share (indexes, parent rows) once.
    FileEventDB* db = GetEventDatabase();
    if (infos.size() > 1 && db != nullptr && db->setEventInfos(infos.data(), infos.size()) == 0) {
        for (size_t k = 0; k < owners.size(); ++k)
            codes[owners[k]] = members[owners[k]]->NoteCommittedRecord(infos[k]);
        return;
    }
    for (size_t k = 0; k < owners.size(); ++k) {
        // After a batch that failed as a whole, each record is tried on its own, so that one
        // record the database refuses does not cost the others theirs. The failed batch
        // dropped the signatures it had moved: such a record goes without one (its next
        // transfer is whole), never with another file's.
        if (infos.size() > 1 && !infos[k].signaturePath.empty() &&
            !IsFileExist(infos[k].signaturePath, true))
            infos[k].signaturePath.clear();
        codes[owners[k]] = members[owners[k]]->CommitRecord(infos[k]);
    }
}

void Worker::GatherLanes(std::vector<Worker*>& members, std::vector<PendingUpload>& ups) {
    const uint64_t session = context.current_event.m_sess_id;
    uint64_t bytes = 0;
    for (size_t n = 0; n < kLanes; ++n) {
        // Pause and stop raise the abort flag.
        if (Aborted())
            return;
        if (m_lanes.size() <= n)
            m_lanes.push_back(std::make_unique<Worker>());
        Worker* lane = m_lanes[n].get();
        if (!lane->GetEvent())
            return;  // nothing more is ready
        int rc = lane->UpdateContext();
        if (rc == kEventNotRun)
            continue;  // dropped or handed back already
        const Event& e = lane->context.current_event;
        if (rc < 0 || e.m_sess_id != session || !IsUploadEvent(e)) {
            lane->HandBack();
            return;
        }
        // The worker checked the session's folder for this pass a moment ago (RunUpload); a
        // check per lane would only repeat its stats and directory opens.
        PendingUpload up;
        if (!lane->PrepareUpload(up, rc)) {
            lane->SettleLane(Outcome::Of(rc));
            continue;
        }
        if (!up.resumable && bytes + BodyBytes(up.request) <= kPipelineBytes) {
            bytes += BodyBytes(up.request);
            members.push_back(lane);
            ups.push_back(std::move(up));
            continue;
        }
        // Too big to wait in a pipeline: sent on its own, as UploadLocal does.
        PObject response;
        const int sent = lane->SendUpload(up.request, response, up.resumable);
        lane->SettleLane(lane->FinishUpload(up, sent, response));
    }
}

void Worker::SettleLane(Outcome outcome) {
    ClearCurrentProcessEventInfo();
    if (HandleError(outcome.code) == WorkerAction::kDone && DoneEvent(outcome.notice))
        return;
    // A failure, or a newer event of the path that arrived meanwhile: another pass takes it.
    if (context.current_event.IsValid())
        RedoEvent();
}

void Worker::HandBack() {
    ClearCurrentProcessEventInfo();
    Event e = context.current_event;
    if (e.IsExpand()) {
        // Requests live outside the event tree: queued again rather than handed back.
        (void)DoneEvent();  // a newer event handed over instead stays with the lane
        EventManager::getInstance().PushLocalEvent(e);
        return;
    }
    RedoEvent();
}
