// Packet framing, both directions of the sync protocol, from the input bytes:
// - mode 0, what a server reads: ProtoReadHeader, then one request object;
// - mode 1, what the daemon reads back: ProtoRunExchange of a download request whose reply
//   carries a prepared body, keep-alives skipped;
// - mode 2, the answer to a TLS request: ProtoWriteSSLServiceRequest2.
// First input byte: the mode (modulo 3). The rest is what the peer sent.
//
// Oracle: besides the sanitizers, the documented result sets: a header read gives 0, a
// channel code or -5; an exchange 0 or -2; the TLS request 0, -2, -3, -7 or -10. An exchange
// that succeeded never hands a keep-alive to its caller.
#include <cstdint>

#include "base/pobject.h"
#include "fuzz_support.h"
#include "wire/protocol.h"
#include "wire/pstream.h"

namespace {

std::string g_recv_dir;
std::string g_body_path;

void ServerSide(const uint8_t* data, size_t size) {
    fuzz::MemChannel ch(data, size);
    uint16_t len = 0;
    uint8_t command = 0, version = 0;
    int rc = ProtoReadHeader(ch, len, command, version);
    if (rc == -5 || rc == WIRE_IO) {
        return;
    }
    if (rc != 0) {
        fuzz::Fail("ProtoReadHeader gave a code outside its contract");
    }
    (void)ProtoCmd2String(command);
    PStream stream;
    stream.SetDefaultRecvLocation(ustring(g_recv_dir.c_str()));
    PObject request;
    if (stream.Recv(ch, request) == PStream::ERR_OK) {
        const PObject& req = request;
        (void)req["action"].asString();
        (void)req.toString();
    }
}

void ClientSide(const uint8_t* data, size_t size) {
    fuzz::MemChannel ch(data, size);
    PStream stream;
    stream.SetDefaultRecvLocation(ustring(g_recv_dir.c_str()));
    PObject request;
    request["_action"] = "resume_download";
    request["path"] = "/a";
    ProtoAppendAgent(request);
    PObject reply;
    PObject::binary_type body;
    body.path = ustring(g_body_path.c_str());
    reply["file"]["data"] = body;
    int keep_alives = 0;
    ProtoExchangeOptions options;
    options.on_keep_alive = [&keep_alives] { ++keep_alives; };
    ProtoExchangeError error;
    int rc = ProtoRunExchange(ch, stream, SCMD_RESUME_TRANSFER, request, reply, options, &error);
    if (rc != 0 && rc != -2) {
        fuzz::Fail("ProtoRunExchange gave a code outside its contract");
    }
    if (rc == 0 && ProtoIsKeepAlive(reply)) {
        fuzz::Fail("ProtoRunExchange handed a keep-alive to its caller");
    }
}

void TlsRequest(const uint8_t* data, size_t size) {
    fuzz::MemChannel ch(data, size);
    SSLServiceReq req;
    req.proto_ver.major = 6;
    int rc = ProtoWriteSSLServiceRequest2(ch, req);
    if (rc != 0 && rc != -2 && rc != -3 && rc != -7 && rc != -10) {
        fuzz::Fail("ProtoWriteSSLServiceRequest2 gave a code outside its contract");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietLog();
    g_recv_dir = fuzz::ScratchSub("recv");
    g_body_path = fuzz::ScratchSub("prepared") + "/body";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    switch (data[0] % 3) {
        case 0:
            ServerSide(data + 1, size - 1);
            break;
        case 1:
            ClientSide(data + 1, size - 1);
            break;
        default:
            TlsRequest(data + 1, size - 1);
            break;
    }
    fuzz::ClearDir(g_recv_dir);
    return 0;
}
