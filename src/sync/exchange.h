// The one handshake and request exchange every server-facing task uses: the server event
// puller, the progress syncer and the workers. What differs between them is carried by an
// ExchangeTask (role, task id, abort flag, and the worker's stream, receive directory and
// hooks); everything else is shared.
//
// Handshake (RequestChannel) on a connection that is not alive any more:
//   1. (re)open the channel to the pool's server address and port (through the proxy or
//      relay of the pool's mode);
//   2. with the pool's SSL flag set: {"_action": "encrypt_channel"} (command 22), then TLS on
//      the same socket, before anything else is sent, so the login token never crosses the
//      wire in clear (every role does this, workers included);
//   3. {"_action": "connect", "session", "view_id", "_agent"} (command 14); an "error" reply
//      maps through ProtoResp2ErrorCode (a code that maps to 0 gives -7: a refused connect is
//      never success); "alive" 0 is a refusal (-2);
//   4. the puller and the workers record the server's build in g_server_version;
//   5. Connection::Update with "alive".
//
// Results are 0 or a negative daemon code (wire/result_codes.h). Nothing here retries; the
// task's error handling decides on waits and reports. Log lines go to the role's component
// ("syncer_debug", "progress_syncer_debug", "worker_debug") with its source name and prefix
// ("Syncer: ", "Syncer: " and "Worker (<task id>): "); the session token never reaches them.
//
// Thread rules: all functions may run on any task thread at once; a connection and its channel
// are used by the one task that borrowed it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/pobject.h"
#include "base/ustring.h"
#include "sync/connection_pool.h"
#include "wire/channel.h"
#include "wire/pstream.h"

// Build number of the server package, recorded at each successful connect by the puller and
// the workers (2402 for a server that does not announce it).
extern std::atomic<uint32_t> g_server_version;

enum ExchangeRole { ROLE_PULLER = 0, ROLE_PROGRESS_SYNCER = 1, ROLE_WORKER = 2 };

// Per-task parameters of the handshake and the exchange.
struct ExchangeTask {
    ExchangeRole role = ROLE_PULLER;
    // The task's id (Task::GetId), shown in the worker's log prefix.
    int task_id = -1;
    // The task's abort flag (may be null). Watched by the channel during every exchange, so
    // that Pause / Stop of the task break a blocked exchange. Set and cleared by other threads
    // through atomic stores; read here atomically.
    int* abort_flag = nullptr;

    // --- used by the worker role only ---
    // Stream of the exchange (the worker's trans_stream, whose progress other threads read).
    // Null: a stream of the call's own.
    PStream* stream = nullptr;
    // Directory that file bodies in replies are received into (the session's working
    // directory). Empty: a body that arrives unprepared is refused.
    ustring recv_dir;
    // Whether the task's state is PAUSE (an aborted exchange then gives -21, else -1).
    std::function<bool()> is_paused;
    // The worker's ClearCache, run where a failure makes the cached transfer useless.
    std::function<void()> clear_cache;

    // Parameters of the puller / progress syncer.
    static ExchangeTask ForTask(ExchangeRole role, int task_id, int* abort_flag) {
        ExchangeTask t;
        t.role = role;
        t.task_id = task_id;
        t.abort_flag = abort_flag;
        return t;
    }
};

// Adds {"platform": "Windows", "version": {"major": 2, "minor": 1, "build": 2577}} under
// "_agent".
void AppendAgent(PObject& request);

// Closes the connection's channel and opens it again to the pool's server address and port.
// 0, or the channel's negative code after logging "Failed to establish TCP connection".
[[nodiscard]] int EstablishConnection(Connection& conn, const ExchangeTask& task);

// Makes `conn` ready for requests on view `view_id`: 0 at once while its keep-alive lasts,
// else the handshake above. On failure the negative code is returned and the caller drops the
// connection (Connection::Drop) before giving it back. The connection must come from a pool
// that the caller keeps alive (GetPool) while it is borrowed.
[[nodiscard]] int RequestChannel(Connection& conn, uint64_t view_id, const ExchangeTask& task);

// One exchange: packet header with `command`, `request`, then replies into `reply` until one
// that is not {"type": "keep_alive"} arrives (the channel waits up to 90 s for it and goes
// back to 60 s after). `reply` may hold a preparation (binary targets for a resumed body).
// The abort flag is watched throughout; for the worker it is released once an "upload" or
// "resume_upload" request has been sent (a sent upload is waited for, not aborted).
// Results:
//   0 with the reply (which may carry "error": the caller maps it with ProtoResp2ErrorCode);
//   puller / progress syncer: -21 when the task's own abort flag broke it, else -2;
//   worker: -2 for a failed header, else the stream error through StreamErr2DaemonErr.
[[nodiscard]] int RunProtocol(Channel& channel, uint8_t command, const PObject& request,
                              PObject& reply, const ExchangeTask& task);

// Several exchanges of one command as a pipeline: every request is sent before any reply is
// read, and the server answers in request order. The abort flag is watched while sending
// and released once all are out (sent uploads are waited for). `replies` gets one entry per
// request; `received` the count of leading requests whose reply arrived (all of them on
// success). Results as RunProtocol's: 0, or the failure of the first step that failed.
[[nodiscard]] int RunPipeline(Channel& channel, uint8_t command,
                              const std::vector<const PObject*>& requests,
                              std::vector<PObject>& replies, size_t& received,
                              const ExchangeTask& task);

// A stream failure of a worker's exchange as a daemon code. With the abort flag set: the flag
// is cleared and the result is -21 when the task is paused, else clear_cache and -1.
// Otherwise ERR_DISKFULL: clear_cache, -22; ERR_IO, ERR_TIMEOUT: -2; ERR_SYS, ERR_STREAM,
// ERR_INPUT: clear_cache, -3; any other failure -2 (never 0: a failed exchange is not a
// success).
[[nodiscard]] int StreamErr2DaemonErr(int stream_error, const ExchangeTask& task);

// A server error code as the daemon code the role acts on:
//   12290 -19; 12291 -20 (the puller logs it as critical first); 16385 -15; 16386 -16;
//   class 0x7000 (internal): 0, the server's final word, after a critical line;
//   class 0x1000, 0x2000: -6; 0x3000: -18; 0x5000: -10;
//   worker: 0x8000, 0x9000, 0xA000 -1; 0x0000, 0x4000, 0x6000 and 0xB000 up -3 (retried,
//     never taken as done);
//   puller / progress syncer: 0x0000, 0x4000, 0x6000, 0x8000 up -7 (retried after 3 s with
//     the sync id unchanged; their replies carry no data).
// The unmapped classes log "unhandled error code: %lu" at critical level.
[[nodiscard]] int ProtoResp2ErrorCode(uint32_t code, ExchangeRole role);

// Which step of ServerRequest failed.
enum ServerRequestStep {
    REQUEST_STEP_NONE = 0,
    REQUEST_STEP_NO_POOL = 1,   // no pool exists yet (not connected)
    REQUEST_STEP_CHANNEL = 2,   // RequestChannel failed
    REQUEST_STEP_EXCHANGE = 3,  // RunProtocol failed
};

// A whole request on a borrowed connection, as every task runs it: take the process-wide pool
// (none: -2, "not connected"), pop a connection, RequestChannel for `view_id`, put the pool's
// session into request["session"] and the agent record into request["_agent"], RunProtocol.
// A failure drops the connection; a reply (error replies included) refreshes its keep-alive
// from "alive". The connection always goes back to the pool. 0 or the failing step's code;
// `failed` (optional) names the step.
[[nodiscard]] int ServerRequest(uint64_t view_id, uint8_t command, PObject& request, PObject& reply,
                                const ExchangeTask& task, ServerRequestStep* failed = nullptr);
