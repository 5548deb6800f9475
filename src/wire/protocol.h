// Protocol framing of the sync protocol (format: docs/wire-format.md).
//
// A request is an 8-byte packet header (magic 5A 1C E3 07, protocol version, command, a
// length that is always 0) followed by one object-stream element; replies are object-stream
// elements without a header. While a reply takes long, the server sends {"type": "keep_alive"}
// objects first.
//
// ProtoRunExchange is the one place that runs an exchange; every caller (server event
// puller, progress syncer, workers, tools) uses it so that keep-alives are skipped the same
// way everywhere.
//
// Results are 0 or a negative code of wire/result_codes.h; -5 marks a protocol violation.
// Nothing here retries; after a failure the channel is at an undefined position and the
// caller closes it. Thread rules: a channel is used by one thread at a time; the process-wide
// protocol version is set (ProtoInit) before any connection is made.
#pragma once

#include <cstdint>
#include <functional>

#include "base/pobject.h"
#include "base/ustring.h"
#include "wire/channel.h"
#include "wire/pstream.h"

constexpr uint32_t PROTO_MAGIC = 0x5A1CE307;
constexpr uint8_t PROTO_DEFAULT_VERSION = 60;

enum _SYNC_PROTO_CMD_tag {
    SCMD_REQUEST = 1,
    SCMD_KEEP_ALIVE = 2,
    SCMD_AUTH = 3,
    SCMD_NOTIFY = 4,
    SCMD_LOGOUT = 5,
    SCMD_EVT_PULL = 6,
    SCMD_EVT_RECV = 7,
    SCMD_NEW_EVT_INFO = 8,
    SCMD_EVT_SEND = 9,
    SCMD_USER_CTRL = 10,
    SCMD_TEST_CONN = 11,
    SCMD_RESPONSE = 12,
    SCMD_USER_CHECK = 13,
    SCMD_REQUEST_CONNECT = 14,
    SCMD_EVT_REMOVE = 15,
    SCMD_GET_FILTER = 16,
    SCMD_LIST_VIEW = 17,
    SCMD_AUTH_2 = 18,
    SCMD_EVT_RECV_2 = 19,
    SCMD_REQUEST_SSL = 20,
    SCMD_EVT_RECV_3 = 21,
    SCMD_REQUEST_SSL_2 = 22,
    SCMD_EVT_RECV_4 = 23,
    SCMD_EVT_SEND_2 = 24,
    SCMD_QUERY_SERVER_INFO = 25,
    SCMD_LIST = 26,
    SCMD_RESUME_TRANSFER = 27,
};

enum _SYNC_PROTO_RESPONSE_tag {
    SPROTO_RES_OK = 1,
    SPROTO_RES_ERR = 2,
    SPROTO_RES_INVALID = 3,
    SPROTO_RES_USRERR = 4,
    SPROTO_RES_PASSERR = 5,
    SPROTO_RES_CLIENTERR = 6,
    SPROTO_RES_SESSIONERR = 7,
    SPROTO_RES_IDERR = 8,
    SPROTO_RES_CONFLICT = 9,
    SPROTO_RES_UPGRADE = 10,
    SPROTO_RES_NOENT = 11,
    SPROTO_RES_USERDISABLED = 12,
    SPROTO_RES_ORBDISABLED = 13,
    SPROTO_RES_QUOTA = 14,
    SPROTO_RES_DISKFULL = 15,
    SPROTO_RES_UPTODATE = 16,
    SPROTO_RES_WAIT = 17,
    SPROTO_RES_FILTER_VERSION = 18,
    SPROTO_RES_INVALID_VIEW = 19,
    SPROTO_RES_SHARE_DISABLED = 20,
    SPROTO_RES_SHARE_ORB_DISABLED = 21,
    SPROTO_RES_SHARE_ACCESS_DENIED = 22,
};

// Server error codes: the high nibble of the 16-bit value is the class.
enum _SYNC_PROTO_ERR_tag {
    SPROTO_ERR_OK = 1,
    SPROTO_ERR_ERR = 2,
    SPROTO_ERR_UPGRADE = 10,
    SPROTO_ERR_USER = 0x1000,
    SPROTO_ERR_USER_DISABLE = 4097,
    SPROTO_ERR_USER_ORB_DISABLE = 4098,
    SPROTO_ERR_USER_HOME_DISABLE = 4099,
    SPROTO_ERR_USER_PASSWD = 4100,
    SPROTO_ERR_SESSION = 0x2000,
    SPROTO_ERR_SESSION_MISS = 8193,
    SPROTO_ERR_VIEW = 0x3000,
    SPROTO_ERR_INVALID_VIEW_ID = 12289,
    SPROTO_ERR_ACCESS_DENY = 12290,
    SPROTO_ERR_VIEW_INVALID_PATH = 12291,
    SPROTO_ERR_SYSTEM = 0x4000,
    SPROTO_ERR_QUOTA = 16385,
    SPROTO_ERR_DISKFULL = 16386,
    SPROTO_ERR_VERSION = 0x5000,
    SPROTO_ERR_VERSION_TOO_LOW = 20481,
    SPROTO_ERR_VERSION_TOO_HIGH = 20482,
    SPROTO_ERR_CONFLICT = 0x6000,
    SPROTO_ERR_CONFLICT_MAC_ATTR = 24577,
    SPROTO_ERR_INTERNAL = 0x7000,
    SPROTO_ERR_DOWNLOAD = 0x8000,
    SPROTO_ERR_DOWNLOAD_NOFILE = 32769,
    SPROTO_ERR_UPLOAD = 0x9000,
    SPROTO_ERR_UPLOAD_NOBASE = 36865,
    SPROTO_ERR_UPLOAD_BASE_CHANGED = 36866,
    SPROTO_ERR_REMOVE = 0xA000,
    SPROTO_ERR_REMOVE_NOFILE = 40961,
    SPROTO_ERR_REMOVE_MODIFIED = 40962,
    SPROTO_ERR_RESUME = 0xB000,
    SPROTO_ERR_RESUME_NOTOKEN = 45057,
};

enum _SYNC_FILE_TYPE_tag { SFT_FILE = 0, SFT_DIR = 1 };

struct ProtocolVersion {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t build = 0;
};

struct SSLServiceReq {
    ProtocolVersion proto_ver;
    uint32_t ssl_option = 0;
};

// Sets the process-wide protocol version byte written into every header (60 by default).
void ProtoInit(uint8_t version);
uint8_t ProtoGetVersion();

// Name of a command for log lines; "Unknown command" for 0 and above 24 (23 and 24 have
// legacy names of their own).
const char* ProtoCmd2String(int command);
// Text of a protocol library result 0..4; "Unknown protocol error" above.
const char* ProtoGetErroString(int code);
// Compatibility class of a protocol version: 0 for exactly 60, 1 for 61..69, 2 below 60, 3
// when the version with its last decimal digit set to 0 is 70 or more.
[[nodiscard]] int ProtoCheck(int version);

// Puts the header into the channel's write buffer (it leaves with the flush that ends the
// following object). 0 or the channel's code.
[[nodiscard]] int ProtoWriteHeader(Channel& channel, uint16_t pkt_len, uint8_t command);
// Reads a header. After the magic the channel's inactivity limit is set to 10 s (and stays).
// 0; the channel's code on a failed read; -5 for a wrong magic.
[[nodiscard]] int ProtoReadHeader(Channel& channel, uint16_t& pkt_len, uint8_t& command,
                                  uint8_t& version);

// Opens `channel` to an IPv4 address: 0 or -1. ProtoDisconnect closes it: 0.
[[nodiscard]] int ProtoConnect(Channel& channel, const char* address, int port);
[[nodiscard]] int ProtoDisconnect(Channel& channel);

// Adds the client's agent record under "_agent":
// {"platform": "Windows", "version": {"major": 2, "minor": 1, "build": 2577}}.
void ProtoAppendAgent(PObject& request);

// True when `reply` is a keep-alive ({"type": "keep_alive"}).
bool ProtoIsKeepAlive(const PObject& reply);

enum ProtoExchangeStep {
    PROTO_STEP_NONE = 0,
    PROTO_STEP_HEADER = 1,  // writing the packet header failed: code is the channel's
    PROTO_STEP_SEND = 2,    // sending the request failed: code is a PStream::ERR_* value
    PROTO_STEP_RECV = 3,    // receiving a reply failed: code is a PStream::ERR_* value
};

struct ProtoExchangeError {
    int step = PROTO_STEP_NONE;
    int code = 0;
};

struct ProtoExchangeOptions {
    // Inactivity limit while waiting for the reply, and the one left on the channel after.
    uint32_t reply_timeout = 90;
    uint32_t idle_timeout = 60;
    // Abort flag watched during the exchange (may be null); removed from the channel at the
    // end. With release_flag_after_send it is removed as soon as the request is out (an
    // upload that has been sent is waited for, not aborted).
    int* abort_flag = nullptr;
    bool release_flag_after_send = false;
    // Called for each skipped keep-alive (for the caller's log line); may be empty.
    std::function<void()> on_keep_alive;
};

// One exchange: header with `command` (length 0), `request` through `stream`, then replies
// into `reply` until one that is not a keep-alive arrives.
//
// `reply` may hold a preparation on entry (a binary_type at the key path where a body is
// expected, see pstream.h); every receive starts again from that
// preparation, so a keep-alive never leaves its "type" in the real reply. After a failed
// receive `reply` keeps what was decoded (a partial body stays referenced for a resume).
//
// Returns 0, or -2 on any failure, with the failing step and its code in `error` (optional).
// The channel's inactivity limit is options.reply_timeout while waiting and
// options.idle_timeout afterwards, in every case.
[[nodiscard]] int ProtoRunExchange(Channel& channel, PStream& stream, uint8_t command,
                                   const PObject& request, PObject& reply,
                                   const ProtoExchangeOptions& options = {},
                                   ProtoExchangeError* error = nullptr);

// The halves of an exchange, for a client that sends several requests before reading their
// replies (the server answers in request order). ProtoSendRequest: the header and `request`;
// 0, or -2 with the failing step in `error`. ProtoRecvReply: the next reply that is not a
// keep-alive into `reply` (same preparation rule as above), under options.reply_timeout; 0 or
// -2. Neither touches the abort flag or the channel's limit after the call.
[[nodiscard]] int ProtoSendRequest(Channel& channel, PStream& stream, uint8_t command,
                                   const PObject& request, ProtoExchangeError* error);
[[nodiscard]] int ProtoRecvReply(Channel& channel, PStream& stream, PObject& reply,
                                 const ProtoExchangeOptions& options, ProtoExchangeError* error);

// Asks the server to encrypt the connection: {"_action": "encrypt_channel", "proto_ver",
// "ssl_option", "_agent"} with SCMD_REQUEST_SSL_2, one reply. 0 when the server agrees (the
// caller then runs ConvertToSSLChannel(false)); -2 for a failed exchange; for an "error"
// reply by its code: 2 gives -7, 10 gives -10, any other -3.
[[nodiscard]] int ProtoWriteSSLServiceRequest2(Channel& channel, const SSLServiceReq& request);
