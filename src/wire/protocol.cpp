/*
 * Frames and runs request/reply exchanges of the sync protocol over a Channel. ProtoWriteHeader
 * and ProtoReadHeader handle the 8-byte packet header, whose version byte comes from a
 * process-wide atomic set by ProtoInit. ProtoSendRequest writes a header and then one PStream
 * object. ProtoRecvReply reads PStream objects until one is not a keep-alive, and ProtoRunExchange
 * chains the two while managing the channel's abort flag and inactivity limit.
 * ProtoWriteSSLServiceRequest2 builds an encrypt_channel request, runs it through ProtoRunExchange
 * and maps the reply's error code to a wire result.
 */
#include "wire/protocol.h"

#include <atomic>

#include "base/logger.h"
#include "wire/wire_internal.h"

using wire_internal::kProtoLog;

namespace {

// Atomic, so a header writer on any thread reads a whole byte even while ProtoInit stores a new
// one; it holds PROTO_DEFAULT_VERSION until ProtoInit replaces it.
std::atomic<uint8_t> g_proto_version{PROTO_DEFAULT_VERSION};

}  // namespace

// Only headers written after this store carry the new version; headers already written keep the
// old byte.
void ProtoInit(uint8_t version) {
    g_proto_version.store(version);
}

uint8_t ProtoGetVersion() {
    return g_proto_version.load();
}

const char* ProtoCmd2String(int command) {
    static const char* const kNames[25] = {
        "Unknown command",      "SCMD_REQUEST",    "SCMD_KEEP_ALIVE",      "SCMD_AUTH",
        "SCMD_NOTIFY",          "SCMD_LOGOUT",     "SCMD_EVT_PULL",        "SCMD_EVT_RECV",
        "SCMD_NEW_EVT_INFO",    "SCMD_EVT_SEND",   "SCMD_USER_CTRL",       "SCMD_TEST_CONN",
        "SCMD_RESPONSE",        "SCMD_USER_CHECK", "SCMD_REQUEST_CONNECT", "SCMD_EVT_REMOVE",
        "SCMD_GET_FILTER",      "SCMD_LIST_VIEW",  "SCMD_AUTH_2",          "SCMD_EVT_RECV_2",
        "SCMD_REQUEST_SSL",     "SCMD_EVT_RECV_3", "SCMD_REQUEST_SSL_2",   "SCMD_PKG_VER_QUERY",
        "SCMD_GET_FOLDER_LIST",
    };
    // Any index outside the 25 table entries, negative ones included, falls back to entry 0: both
    // 26 (SCMD_LIST) and -1 give "Unknown command".
    if (command < 0 || command >= 25) {
        return kNames[0];
    }
    return kNames[command];
}

const char* ProtoGetErroString(int code) {
    static const char* const kTexts[] = {
        "Protocol finished successfully",
        "Protocol aborted due to interrupt",
        "Protocol aborted due to IO error",
        "Protocol aborted due to authentication failure",
        "Protocol aborted due to invalid argument",
    };
    // Only codes 0 to 4 have a table entry; 5 or -1 get the generic text instead of an
    // out-of-range read.
    if (code < 0 || code > 4) {
        return "Unknown protocol error";
    }
    return kTexts[code];
}

int ProtoCheck(int version) {
    // Subtracting the last decimal digit rounds down to a multiple of ten: 75 becomes 70 and gives
    // 3, while 69 becomes 60 and falls through.
    if (version - version % 10 >= 70) {
        return 3;
    }
    // Reached only when the rounded value is below 70: 59 gives 2, 60 gives 0, and 61 to 69 give
    // 1.
    if (version < 60) {
        return 2;
    }
    return version == 60 ? 0 : 1;
}

int ProtoWriteHeader(Channel& channel, uint16_t pkt_len, uint8_t command) {
    // Four fields are written in order: a 4-byte magic, a 1-byte version, a 1-byte command and a
    // 2-byte length, eight bytes in all. The first failing write stops the header and its channel
    // code is returned unchanged.
    int rc = channel.WriteInt32(PROTO_MAGIC);
    if (rc != 0) {
        Logger::LogMsg(Logger::L_ERR, kProtoLog,
                       "[ERROR] proto-common(%d): WriteHeader: Failed to write magic\n", __LINE__);
        return rc;
    }
    // The version is read from the shared atomic at write time, so a ProtoInit between two
    // requests changes only the later header.
    if ((rc = channel.WriteByte(ProtoGetVersion())) != 0) {
        Logger::LogMsg(Logger::L_ERR, kProtoLog,
                       "[ERROR] proto-common(%d): WriteHeader: Failed to write version (%d)\n",
                       __LINE__, rc);
        return rc;
    }
    if ((rc = channel.WriteByte(command)) != 0) {
        Logger::LogMsg(Logger::L_ERR, kProtoLog,
                       "[ERROR] proto-common(%d): WriteHeader: Failed to write command (%d)\n",
                       __LINE__, rc);
        return rc;
    }
    if ((rc = channel.WriteInt16(pkt_len)) != 0) {
        Logger::LogMsg(Logger::L_ERR, kProtoLog,
                       "[ERROR] proto-common(%d): WriteHeader: Failed to write payload length "
                       "(%d)\n",
                       __LINE__, rc);
        return rc;
    }
    Logger::LogMsg(Logger::L_DEBUG, kProtoLog,
                   "[DEBUG] proto-common(%d): WriteHeader: %s, pkt_len = %d\n", __LINE__,
                   ProtoCmd2String(command), static_cast<int>(pkt_len));
    return 0;
}

int ProtoReadHeader(Channel& channel, uint16_t& pkt_len, uint8_t& command, uint8_t& version) {
    uint32_t magic = 0;
    // The magic is read under whatever inactivity limit the channel already has, so an idle
    // connection may wait long for the next packet to begin.
    int rc = channel.ReadInt32(magic);
    if (rc != 0) {
        Logger::LogMsg(Logger::L_DEBUG, kProtoLog,
                       "[DEBUG] proto-common(%d): ReadHeader: Failed to read magic\n", __LINE__);
        return rc;
    }
    // A wrong magic returns WIRE_PROTOCOL before any further header byte is read.
    if (magic != PROTO_MAGIC) {
        Logger::LogMsg(Logger::L_ERR, kProtoLog,
                       "[ERROR] proto-common(%d): Invalid protocol (%x)\n", __LINE__, magic);
        return WIRE_PROTOCOL;
    }
    // The rest of a header follows at once; a peer that stops inside it is not waited for long.
    channel.SetTimeout(10);
    if ((rc = channel.ReadByte(version)) != 0) {
        Logger::LogMsg(Logger::L_DEBUG, kProtoLog,
                       "[DEBUG] proto-common(%d): ReadHeader: Failed to read version\n", __LINE__);
        return rc;
    }
    if ((rc = channel.ReadByte(command)) != 0) {
        Logger::LogMsg(Logger::L_DEBUG, kProtoLog,
                       "[DEBUG] proto-common(%d): ReadHeader: Failed to read command\n", __LINE__);
        return rc;
    }
    if ((rc = channel.ReadInt16(pkt_len)) != 0) {
        Logger::LogMsg(Logger::L_DEBUG, kProtoLog,
                       "[DEBUG] proto-common(%d): ReadHeader: Failed to read payload length\n",
                       __LINE__);
        return rc;
    }
    Logger::LogMsg(Logger::L_DEBUG, kProtoLog,
                   "[DEBUG] proto-common(%d): ProtoReadHeader: %s, pkt_len = %d\n", __LINE__,
                   ProtoCmd2String(command), static_cast<int>(pkt_len));
    return 0;
}

int ProtoConnect(Channel& channel, const char* address, int port) {
    // Any nonzero result of Channel::Open becomes -1; the channel's own code is not passed on.
    return channel.Open(address, port) == 0 ? 0 : -1;
}

int ProtoDisconnect(Channel& channel) {
    // Close's result is discarded, so this always reports 0.
    channel.Close();
    return 0;
}

void ProtoAppendAgent(PObject& request) {
    // SendMap strips the leading "_" from keys, so this record travels under the key "agent".
    PObject& agent = request["_agent"];
    agent["platform"] = "Windows";
    agent["version"]["major"] = static_cast<uint64_t>(2);
    agent["version"]["minor"] = static_cast<uint64_t>(1);
    agent["version"]["build"] = static_cast<uint64_t>(2577);
}

bool ProtoIsKeepAlive(const PObject& reply) {
    const PObject& type = reply["type"];
    // isString guards asString, so a missing or non-string "type" is never taken for a keep-alive.
    return type.isString() && type.asString() == "keep_alive";
}

int ProtoSendRequest(Channel& channel, PStream& stream, uint8_t command, const PObject& request,
                     ProtoExchangeError* error) {
    // The length field is always written as 0. The request body is one object-stream element that
    // carries its own string lengths and end tags.
    int rc = ProtoWriteHeader(channel, 0, command);
    if (rc != 0) {
        *error = {PROTO_STEP_HEADER, rc};
        // Header and send failures both return WIRE_IO; only error->step tells them apart, so
        // error must be non-null here.
        return WIRE_IO;
    }
    if ((rc = stream.Send(channel, request)) != 0) {
        *error = {PROTO_STEP_SEND, rc};
        return WIRE_IO;
    }
    return 0;
}

int ProtoRecvReply(Channel& channel, PStream& stream, PObject& reply,
                   const ProtoExchangeOptions& options, ProtoExchangeError* error) {
    // The limit applies to each read. A server that keeps sending keep-alives within reply_timeout
    // keeps the loop below going, with no overall cap on their number.
    channel.SetTimeout(options.reply_timeout);
    // Each reply is received into the caller's preparation, never into what a keep-alive
    // left behind: a merged "type" would make every later reply look like a keep-alive.
    const PObject prepared(reply);
    // The loop ends when a non-keep-alive arrives or a receive fails; a failed receive returns at
    // once and leaves reply with what was decoded.
    for (;;) {
        int rc = stream.Recv(channel, reply);
        if (rc != 0) {
            *error = {PROTO_STEP_RECV, rc};
            return WIRE_IO;
        }
        if (!ProtoIsKeepAlive(reply)) {
            return 0;
        }
        Logger::LogMsg(Logger::L_DEBUG, kProtoLog,
                       "[DEBUG] proto-common(%d): keep-alive received\n", __LINE__);
        // The callback is optional; an empty std::function is skipped rather than called.
        if (options.on_keep_alive) {
            options.on_keep_alive();
        }
        reply = prepared;
    }
}

int ProtoRunExchange(Channel& channel, PStream& stream, uint8_t command, const PObject& request,
                     PObject& reply, const ProtoExchangeOptions& options,
                     ProtoExchangeError* error) {
    ProtoExchangeError local;
    // A null error pointer is served by a local record, so the steps below can always write to
    // err. It is cleared first so that a stale step cannot signal a failure.
    ProtoExchangeError& err = error ? *error : local;
    err = ProtoExchangeError();
    if (Logger::IsEnabled(Logger::L_DEBUG, kProtoLog)) {
        Logger::LogMsg(Logger::L_DEBUG, kProtoLog, "[DEBUG] proto-common(%d): >>> %s\n", __LINE__,
                       request.toString().c_str_utf8());
    }
    // The flag is installed before the header is written, so it is watched during the send as well
    // as during the wait.
    if (options.abort_flag != nullptr) {
        channel.SetFlag(options.abort_flag);
    }
    // The receive runs only after a complete send. Its return value is ignored because err.step
    // already records any failure.
    if (ProtoSendRequest(channel, stream, command, request, &err) == 0) {
        // With release_flag_after_send the flag is dropped once the request is out, so only the
        // send watches it, not the reply wait.
        if (options.abort_flag != nullptr && options.release_flag_after_send) {
            channel.SetFlag(nullptr);
        }
        (void)ProtoRecvReply(channel, stream, reply, options, &err);
    }
    // This runs on success and failure alike, so the channel never keeps reply_timeout after the
    // exchange; the abort flag is removed the same way.
    channel.SetTimeout(options.idle_timeout);
    if (options.abort_flag != nullptr) {
        channel.SetFlag(nullptr);
    }
    // Failure is judged from err.step, which covers header, send and receive failures alike.
    if (err.step != PROTO_STEP_NONE) {
        return WIRE_IO;
    }
    if (Logger::IsEnabled(Logger::L_DEBUG, kProtoLog)) {
        Logger::LogMsg(Logger::L_DEBUG, kProtoLog, "[DEBUG] proto-common(%d): <<< %s\n", __LINE__,
                       reply.toString().c_str_utf8());
    }
    return 0;
}

int ProtoWriteSSLServiceRequest2(Channel& channel, const SSLServiceReq& req) {
    PObject request;
    request["_action"] = "encrypt_channel";
    request["proto_ver"]["major"] = req.proto_ver.major;
    request["proto_ver"]["minor"] = req.proto_ver.minor;
    request["proto_ver"]["build"] = req.proto_ver.build;
    request["ssl_option"] = req.ssl_option;
    ProtoAppendAgent(request);
    PStream stream;
    PObject reply;
    ProtoExchangeError err;
    // Default options give a 90 s reply limit, 60 s afterwards, no abort flag and no keep-alive
    // callback.
    if (ProtoRunExchange(channel, stream, SCMD_REQUEST_SSL_2, request, reply,
                         ProtoExchangeOptions(), &err) != 0) {
        // A header failure returns the channel's own code rather than WIRE_IO; send and receive
        // failures return WIRE_IO.
        if (err.step == PROTO_STEP_HEADER) {
            Logger::LogMsg(Logger::L_ERR, kProtoLog, "[ERROR] proto-common(%d): RunProtocol: %s\n",
                           __LINE__, GetErrorString(err.code));
            return err.code;
        }
        Logger::LogMsg(Logger::L_ERR, kProtoLog,
                       "[ERROR] proto-common(%d): RunProtocol: stream: Error code %d\n", __LINE__,
                       err.code);
        return WIRE_IO;
    }
    const PObject& answer = reply;
    // A reply without an "error" member counts as agreement, whatever else it holds.
    if (!answer.hasMember("error")) {
        return 0;
    }
    // The code is read as a uint8: 2 gives WIRE_SERVER, 10 gives WIRE_VERSION, and any other value
    // gives WIRE_SYSTEM.
    switch (answer["error"]["code"].asUInt8()) {
        case 2:
            return WIRE_SERVER;
        case 10:
            return WIRE_VERSION;
        default:
            return WIRE_SYSTEM;
    }
}
