// Notifications from the daemon to the UI: one short-lived TCP connection to 127.0.0.1 at the
// UI port (Settings::getUIPort) per message, one PObject map sent, nothing read back.
//
// Every report returns 0 once the message is sent, or -1 after a log line when the UI cannot
// be reached or the send fails; callers just go on. Reports may be sent from any thread: each
// builds its own channel, so no lock is shared. While the UI cannot be reached, its "Open ui
// socket failed" line is logged once (again after a report got through), not once a report.
//
// Queue hands a report to one thread of its own, which sends them, each still on a connection
// of its own, in the order they were queued. At most kMaxQueued wait; a report queued beyond
// that waits for room. The sync's per-file reports are sent in place for now: at 10,000 files
// that one sender, a round trip with the UI per report, held four workers back to its pace.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/pobject.h"
#include "events/event.h"
#include "wire/channel.h"

class UI_IPC {
  public:
    UI_IPC();
    ~UI_IPC();
    UI_IPC(const UI_IPC&) = delete;
    UI_IPC& operator=(const UI_IPC&) = delete;

    // {"notify": "error", "connection_id": id (32-bit), "error_type": code}
    static int ReportConnectionErrorToUI(int connection_id, int error_code);
    // {"notify": "error", "session_id": id, "error_type": code}
    static int ReportSessionErrorToUI(uint64_t session_id, int error_code);
    // {"notify": "recent_file", "session_id", "path", "is_dir", "event_type", "from_server"}
    // ("from_server": the change came from the server and was applied here)
    static int ReportFileEventToUI(const Event& e);
    // {"notify": "syncing_file", "session_id", "path", "is_dir", "event_type"}
    static int ReportFileSyncingEventToUI(const Event& e);
    // {"notify": "locked_file", "session_id", "path", "is_dir",
    //  "error": {"reason": "file locked", "code": code}}
    static int ReportFileLockedEventToUI(const Event& e, int error_code);
    // {"action": "connection_terminate"}
    [[nodiscard]] static int LastBreath();

    // The messages of the file reports above, for a caller that queues them.
    static PObject FileEventMessage(const Event& e);
    static PObject FileSyncingMessage(const Event& e);
    static PObject FileLockedMessage(const Event& e, int error_code);
    // Queues `msg` for the sending thread (waits while kMaxQueued are queued). Building the
    // message first lets a caller queue it under its own lock at the cost of a move.
    static constexpr size_t kMaxQueued = 4096;
    static void Queue(PObject msg);
    // Waits until every report queued before the call has been sent (or has failed), at most
    // `limit`. True when none is left.
    static bool FlushQueued(std::chrono::milliseconds limit);
    // For the end of the process: waits as FlushQueued does, then drops what is still queued,
    // cuts a send in course short and ends the sending thread, so that nothing is sent or
    // logged afterwards (a report queued later starts it again). True when none was dropped.
    static bool StopQueue(std::chrono::milliseconds limit);

    // Attaches an accepted socket to m_channel (which then owns it). 0 or a negative code.
    [[nodiscard]] int Open(int sock);
    // Reads one object from m_channel. 0 or a negative code.
    [[nodiscard]] int Recv(PObject& obj);
    // Closes m_channel.
    void Destroy();

  private:
    Channel m_channel;
};
