// Notifications from the daemon to the UI: one short-lived TCP connection to 127.0.0.1 at the
// UI port (Settings::getUIPort) per message, one PObject map sent, nothing read back.
// The report's close does not linger: it returns at once whatever way the UI reads.
//
// Every report returns 0 once the message is sent, or -1 after a log line when the UI cannot
// be reached or the send fails; callers just go on. Reports may be sent from any thread: each
// builds its own channel, so no lock is shared. While the UI cannot be reached, its "Open ui
// socket failed" line is logged once (again after a report got through), not once a report.

#pragma once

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
    // {"notify": "error", "connection_id": id, "error_type": -2 (I/O error),
    //  "reason": "tls_certificate", "detail": the verifier's text}: the server's certificate
    // failed verification, so nothing is sent to it.
    static int ReportCertificateErrorToUI(int connection_id, const ustring& detail);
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

    // Attaches an accepted socket to m_channel (which then owns it). 0 or a negative code.
    [[nodiscard]] int Open(int sock);
    // Reads one object from m_channel. 0 or a negative code.
    [[nodiscard]] int Recv(PObject& obj);
    // Closes m_channel.
    void Destroy();

  private:
    Channel m_channel;
};
