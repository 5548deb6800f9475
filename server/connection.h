// One client connection of corvane-server, served on its own thread: read a packet header and
// one request object, run the exchange it names, send the reply, until the client leaves, the
// connection fails or the server stops.
//
// Every reply carries "alive"; errors are {"error": {"code", "message"}}. Request bodies land
// in staging/ (refused before a successful connect) and every body file a request left there
// is removed once the request is handled, unless a commit or a resume token took it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/pobject.h"
#include "server/meta_db.h"
#include "server/server_context.h"
#include "wire/channel.h"
#include "wire/pstream.h"

// A server-side channel that can cut the connection after a number of file-body bytes (the
// test-only drop setting); otherwise a plain Channel.
class ServerChannel : public Channel {
  public:
    ServerChannel(ServerContext& ctx, PStream& stream) : m_ctx(ctx), m_stream(stream) {}
    using Channel::Read;
    using Channel::Write;
    int Read(void* buf, size_t len) override;
    int Write(const void* buf, size_t len) override;

  private:
    // Bytes of this call that may still pass before the drop; SIZE_MAX when unlimited.
    size_t Budget(size_t len);
    void Drop();

    ServerContext& m_ctx;
    PStream& m_stream;
};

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
    int Dispatch(uint8_t command, PObject& req);

    // Exchanges (each sends exactly one reply, or fails the connection).
    int HandleEncrypt(const PObject& req);
    int HandleConnect(const PObject& req);
    int HandlePull(const PObject& req);
    int HandleUpload(PObject& req);
    int HandleGetToken(const PObject& req);
    int HandleGetStatus(const PObject& req);
    int HandleDownload(const PObject& req);
    int HandleRemove(const PObject& req);

    // Pull helpers.
    int CollectPull(uint64_t view, const std::string& dir, const PObject& req, PObject* reply,
                    uint64_t* counter);
    // Upload helpers.
    struct UploadCtx;
    int UploadCheck(UploadCtx& u, PObject& req);
    int UploadObtain(UploadCtx& u);
    int UploadCommit(UploadCtx& u);
    int UploadDir(UploadCtx& u);
    int UploadStageBody(UploadCtx& u, PObject& req);
    // Download helper: the body to serve (whole content or delta), opened for sending.
    struct DownloadBody;
    int PrepareDownloadBody(uint64_t view, const RequestPath& rp, const EntryRow& e,
                            uint64_t base_sync, DownloadBody* body);

    // Checks "session" and "view_id" of a request after connect: 0, or an error reply was
    // sent (result of the send, or 1 when the reply went out).
    int CheckAccess(const PObject& req, uint64_t* view);
    // Whether `token` is a live resume token (well-formed, known, not expired) of `view`
    // (any view when null); its row in `row`.
    bool LiveToken(const std::string& token, const uint64_t* view, TokenRow* row);
    // Parses "path" (or the key given); on failure sends 12290 and returns 1.
    int CheckPath(const PObject& req, RequestPath* rp);

    // Sends `reply` with "alive" added (and the test-only keep-alive / old-build changes).
    int Reply(PObject& reply);
    // Sends an error reply; returns 1 when it went out (the request is answered), <0 else.
    int ReplyError(uint32_t code, const char* message);
    int SendKeepAlive();
    // Runs `work` on a helper thread, sending a keep-alive every 10 s until it ends; its
    // result.
    int RunWithKeepAlive(const std::function<int()>& work);

    // After a failed receive: keeps the bytes of a resumable upload body that did arrive.
    void KeepPartialUpload(const PObject& req);
    // Removes every body file of `obj` that still sits in staging/.
    void RemoveStagedBodies(const PObject& obj);
    bool InStaging(const std::string& path) const;

    ServerContext& m_ctx;
    PStream m_stream;
    ServerChannel m_ch;
    bool m_connected = false;
    bool m_broken = false;  // a send failed: the connection ends after this request
    std::string m_peer;
};
