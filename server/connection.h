// One client connection of corvane-server, served on its own thread: read a packet header and
// one request object, run the exchange it names, send the reply, until the client leaves, the
// connection fails or the server stops.
//
// Every reply carries "alive"; errors are {"error": {"code", "message"}}. Request bodies land
// in staging/ (refused before a successful connect) and every body file a request left there
// is removed once the request is handled, unless a commit or a resume token took it.
//
// Time limits: the wait for a request's header is bounded by idle_seconds, the arrival of the
// request (header and object, file bodies apart) by request_seconds, and everything before a
// successful connect by login_seconds; a file body must keep moving (90 s without a byte end
// it) and arrive whole within body_seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/pobject.h"
#include "server/content.h"
#include "server/keep_alive.h"
#include "server/meta_store.h"
#include "server/server_context.h"
#include "wire/channel.h"
#include "wire/pstream.h"

// A server-side channel: reads end at a deadline (the time that a file body takes to arrive
// does not count), the start of every file body is reported to a hook, and the test-only
// drop setting can cut the connection after a number of file-body bytes.
class ServerChannel : public Channel {
  public:
    using Clock = std::chrono::steady_clock;
    // Called on the reading thread when a file body starts to arrive, with the stream's key
    // path and the body's announced length.
    using BodyHook = std::function<void(const ustring& item, uint64_t length)>;

    ServerChannel(ServerContext& ctx, PStream& stream) : m_ctx(ctx), m_stream(stream) {}
    using Channel::Read;
    using Channel::Write;
    int Read(void* buf, size_t len) override;
    int Write(const void* buf, size_t len) override;
    [[nodiscard]] int ReadMore(size_t want) override;

    // Reads from now on fail (WIRE_TIMEOUT) once `deadline` has passed, and wait at most
    // `gap_seconds` for the next byte.
    void SetDeadline(Clock::time_point deadline, uint32_t gap_seconds);
    // No deadline; reads and writes wait at most `gap_seconds` for the next byte.
    void ClearDeadline(uint32_t gap_seconds);
    // Whether the last failed read failed because the deadline had passed.
    bool DeadlinePassed() const { return m_deadline_passed; }
    // Whether bytes of the client's next request are already here (buffered or waiting on
    // the socket): the client sent it without waiting for the reply to the last one.
    bool InputWaiting();
    // The peer closed its side (or the socket failed): nothing more will come in.
    bool PeerHungUp();
    void SetBodyHook(BodyHook hook) { m_body_hook = std::move(hook); }

  private:
    // Bytes of this call that may still pass before the drop; SIZE_MAX when unlimited.
    size_t Budget(uint64_t sent, uint64_t size, size_t len);
    void Drop();

    ServerContext& m_ctx;
    PStream& m_stream;
    bool m_has_deadline = false;
    bool m_deadline_passed = false;
    Clock::time_point m_deadline;
    uint32_t m_gap = 90;
    // While a file body arrives: when it must be complete (body_seconds after its start).
    bool m_in_body = false;
    bool m_body_cut_logged = false;
    Clock::time_point m_body_deadline;
    BodyHook m_body_hook;
};

// The error code for a failed commit step (`rc`: -errno or a MetaDB code): a type clash is a
// conflict, a name the disk cannot hold or a symlink on the way the permanent invalid-path
// code 12290, a full disk 16386, anything else `transient` (a code the client retries).
uint32_t CommitError(int rc, uint32_t transient);

// Parsed view path of a request: canonical text and components.
struct RequestPath {
    std::string path;
    std::vector<std::string> comps;
};

class Connection {
  public:
    Connection(ServerContext& ctx, int sock);
    // Serves the connection until it ends; closes the socket.
    void Serve();

  private:
    // Runs one request; <0 ends the connection.
    [[nodiscard]] int Dispatch(uint8_t command, PObject& req);
    // Reads the next request (header and object) into `req`, within the time limits. 0, or
    // the failure (logged); the request's staged bodies go to `bodies` either way.
    [[nodiscard]] int ReadRequest(uint8_t* command, PObject* req, std::vector<std::string>* bodies);
    // The deadline of the phase that starts now, `seconds` long (and never past the login
    // deadline before a connect succeeded).
    ServerChannel::Clock::time_point PhaseDeadline(uint32_t seconds) const;

    // Exchanges (each sends exactly one reply, or fails the connection).
    [[nodiscard]] int HandleEncrypt(const PObject& req);
    [[nodiscard]] int HandleConnect(const PObject& req);
    [[nodiscard]] int HandlePull(const PObject& req);
    [[nodiscard]] int HandleUpload(PObject& req);
    [[nodiscard]] int HandleGetToken(const PObject& req);
    [[nodiscard]] int HandleGetStatus(const PObject& req);
    [[nodiscard]] int HandleDownload(const PObject& req);
    [[nodiscard]] int HandleRemove(const PObject& req);
    // History (exchange_history.cpp): versions of a path, restoring one, the trash of a
    // folder, restoring an item from it.
    [[nodiscard]] int HandleHistoryList(const PObject& req);
    [[nodiscard]] int HandleHistoryRestore(const PObject& req);
    [[nodiscard]] int HandleTrashList(const PObject& req);
    [[nodiscard]] int HandleTrashRestore(const PObject& req);
    // Commits a copy of the file `src` (outside the view) as a new version of `path`, checked
    // against `base` (null: no live entry may be there); `want_hash`, when not empty, is the
    // digest the copy must have. 0 with the commit's result in `c`, kBaseChanged, -errno,
    // kDbNotDir, kDbError, or kDamagedCopy.
    static constexpr int kDamagedCopy = -1000;
    [[nodiscard]] int CommitCopy(uint64_t view, const std::string& path, const std::string& src,
                                 const std::string& want_hash, int64_t mtime, const EntryRow* base,
                                 FileCommit* c);
    // Restores the trash item at `src` (a file or a folder tree) to `path`. 0 or as CommitCopy.
    [[nodiscard]] int RestoreTree(uint64_t view, const std::string& path, const std::string& src,
                                  size_t* budget);
    // Who the client is, as far as this server knows: its address.
    std::string Origin() const;
    [[nodiscard]] int HandleBatchUpload(PObject& req);

    // Pull helpers.
    [[nodiscard]] int CollectPull(uint64_t view, const std::string& dir, const PObject& req,
                                  PObject* reply, uint64_t* counter);
    // How long a pull that finds nothing may wait for a change: its "wait" (seconds, at most
    // kMaxPullWaitSeconds) when the wait_pull addition is on; 0 for a pull with a "condition"
    // (the progress syncer's, which walks on at once) and whenever the addition is off.
    [[nodiscard]] uint32_t PullWaitSeconds(const PObject& req) const;
    static constexpr uint64_t kMaxPullWaitSeconds = 60;
    // Upload helpers.
    struct UploadCtx;
    // Batch upload helpers (exchange_batch.cpp): most files and body bytes of one batch.
    static constexpr size_t kMaxBatchFiles = 256;
    static constexpr uint64_t kMaxBatchBytes = uint64_t{8} << 20;
    struct BatchFile;
    // Checks one file of a batch and obtains its content; the file's error reply in
    // `f.result` when it is refused, or nothing left to commit (its result set).
    void BatchPrepare(BatchFile& f, PObject& item);
    // Commits the prepared files of a batch together; each file's result.
    void BatchCommit(std::vector<std::unique_ptr<BatchFile>>& files);
    [[nodiscard]] int UploadCheck(UploadCtx& u, PObject& req);
    [[nodiscard]] int UploadObtain(UploadCtx& u);
    [[nodiscard]] int UploadCommit(UploadCtx& u);
    [[nodiscard]] int UploadDir(UploadCtx& u);
    // The reply to a file commit that ended with `rc` (the entry's new sync id, or the error).
    [[nodiscard]] int ReplyCommitted(const std::string& path, int rc, const FileCommit& c);
    // Waits for every deferred upload's commit and answers each, in request order; their
    // staged files go. <0 when a reply could not be sent (every commit is still awaited).
    [[nodiscard]] int FlushDeferred();
    // Puts the body of a resumable upload after the token's kept part, once the token's earlier
    // writers are done; a body that does not start where the part ends is refused (45056).
    [[nodiscard]] int UploadStageBody(UploadCtx& u, PObject& req);
    // Download helper: the body to serve (whole content or delta), opened for sending. 0, or
    // the error code to answer.
    struct DownloadBody;
    [[nodiscard]] int PrepareDownloadBody(uint64_t view, const RequestPath& rp, const EntryRow& e,
                                          uint64_t base_sync, DownloadBody* body);

    // Checks "session" and "view_id" of a request after connect: 0, or an error reply was
    // sent (result of the send, or 1 when the reply went out).
    [[nodiscard]] int CheckAccess(const PObject& req, uint64_t* view);
    // Whether `token` is a live resume token (well-formed, known, not expired) of `view`
    // (any view when null); its row in `row`.
    bool LiveToken(const std::string& token, const uint64_t* view, TokenRow* row);
    // Parses "path" (or the key given); on failure sends 12290 and returns 1.
    [[nodiscard]] int CheckPath(const PObject& req, RequestPath* rp);

    // Sends `reply` with "alive" added (and the test-only keep-alive / old-build changes).
    [[nodiscard]] int Reply(PObject& reply);
    // Sends an error reply; returns 1 when it went out (the request is answered), <0 else.
    [[nodiscard]] int ReplyError(uint32_t code, const char* message);
    [[nodiscard]] int SendKeepAlive();
    // Runs `work` on this thread while the connection's ticker sends a keep-alive every
    // keep_alive_seconds until it ends; its result. `work` must not use the channel.
    [[nodiscard]] int RunWithKeepAlive(const std::function<int()>& work);
    // The test-only slow disk: sleeps before a body append or a commit's fsync.
    void SlowDisk() const;

    // Body hook: a resumable upload's body starts; this connection queues as its writer.
    void OnBodyStart(const ustring& item, uint64_t length);
    // Leaves the writer queue of the token whose body this request brought.
    void EndWriter();
    // After a failed receive: keeps the bytes of a resumable upload body that did arrive,
    // when they continue the token's part.
    void KeepPartialUpload(const PObject& req);
    // Removes the body files of the request (those a step took are gone from their names).
    void DropRequestBodies();
    // The body files of `obj` in staging/.
    void CollectStagedBodies(const PObject& obj, std::vector<std::string>* out) const;
    bool InStaging(const std::string& path) const;

    ServerContext& m_ctx;
    PStream m_stream;
    ServerChannel m_ch;
    bool m_connected = false;
    bool m_broken = false;  // a send failed: the connection ends after this request
    std::string m_peer;
    ServerChannel::Clock::time_point m_login_deadline;
    const PObject* m_receiving = nullptr;  // the request being received (for the body hook)
    std::string m_writer_token;            // token whose writer queue this request joined
    uint64_t m_body_length = 0;            // announced length of that body
    std::vector<std::string> m_bodies;     // body files the request brought into staging/
    KeepAliveTicker m_ticker;              // sends the keep-alives of RunWithKeepAlive
    // Plain uploads whose commit joined a group while the client's next request was already
    // arriving: their replies wait, in request order, until no request is waiting or any
    // other reply is due, so that one client's pipelined uploads share one group commit.
    struct DeferredUpload {
        FileCommit c;
        std::string staged;  // staging paths to remove once committed (gone when taken)
        std::string sig;
    };
    std::deque<std::unique_ptr<DeferredUpload>> m_deferred;
    bool m_flushing = false;
    // Digest and signature of an upload's body, made while it arrives (UploadObtain takes them).
    BodySigner m_signer;
};
