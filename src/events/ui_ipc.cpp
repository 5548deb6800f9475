#include "events/ui_ipc.h"

#include <atomic>

#include "base/logger.h"
#include "base/pobject.h"
#include "base/settings.h"
#include "wire/pstream.h"

namespace {
const char* const kLog = "channel_ui_debug";
const char* const kOpenFailed = "[ERROR] ui-ipc(%d): Open ui socket failed\n";

// Set while the UI cannot be reached: a daemon without a UI would otherwise log a line for
// every report.
std::atomic<bool> g_unreachable{false};

PObject FileMessage(const char* notify, const Event& e) {
    PObject msg;
    msg["notify"] = notify;
    msg["session_id"] = static_cast<uint64_t>(e.m_sess_id);
    msg["path"] = e.m_path;
    msg["is_dir"] = e.IsDir();
    return msg;
}

int Send(const PObject& msg, const char* open_failed_text) {
    Channel channel(CHANNEL_BUFFER_SIZE);
    if (channel.Open("127.0.0.1", Settings::getInstance().getUIPort()) != 0) {
        if (!g_unreachable.exchange(true))
            Logger::LogMsg(Logger::L_ERR, kLog, open_failed_text, __LINE__);
        return -1;
    }
    g_unreachable.store(false);
    // A report is best effort: its close must not wait for the UI (whatever way it reads) to
    // acknowledge it, or the worker that reports pays the UI's delayed acknowledgement per file.
    (void)channel.SetLingerOff();  // failing leaves the default linger: slower, still correct
    PStream stream;
    if (stream.Send(channel, msg) != 0) {
        Logger::LogMsg(Logger::L_ERR, kLog, "[ERROR] ui-ipc(%d): send req failed\n", __LINE__);
        channel.Close();
        return -1;
    }
    channel.Close();
    return 0;
}

PObject FileEventMessage(const Event& e) {
    PObject msg = FileMessage("recent_file", e);
    msg["event_type"] = static_cast<int32_t>(e.m_type);
    // Which way the change went, so a client can say "downloaded" or "uploaded".
    msg["from_server"] = e.IsServer();
    return msg;
}

PObject FileSyncingMessage(const Event& e) {
    PObject msg = FileMessage("syncing_file", e);
    msg["event_type"] = static_cast<int32_t>(e.m_type);
    return msg;
}

PObject FileLockedMessage(const Event& e, int error_code) {
    PObject msg = FileMessage("locked_file", e);
    msg["error"]["reason"] = "file locked";
    msg["error"]["code"] = static_cast<int32_t>(error_code);
    return msg;
}
}  // namespace

UI_IPC::UI_IPC() : m_channel(CHANNEL_BUFFER_SIZE) {}

UI_IPC::~UI_IPC() {
    Destroy();
}

int UI_IPC::ReportConnectionErrorToUI(int connection_id, int error_code) {
    PObject msg;
    msg["notify"] = "error";
    msg["connection_id"] = static_cast<int32_t>(connection_id);
    msg["error_type"] = static_cast<int32_t>(error_code);
    return Send(msg, kOpenFailed);
}

int UI_IPC::ReportCertificateErrorToUI(int connection_id, const ustring& detail) {
    PObject msg;
    msg["notify"] = "error";
    msg["connection_id"] = static_cast<int32_t>(connection_id);
    msg["error_type"] = static_cast<int32_t>(WIRE_IO);
    msg["reason"] = "tls_certificate";
    msg["detail"] = detail;
    return Send(msg, kOpenFailed);
}

int UI_IPC::ReportSessionErrorToUI(uint64_t session_id, int error_code) {
    PObject msg;
    msg["notify"] = "error";
    msg["session_id"] = session_id;
    msg["error_type"] = static_cast<int32_t>(error_code);
    return Send(msg, kOpenFailed);
}

int UI_IPC::ReportFileEventToUI(const Event& e) {
    return Send(FileEventMessage(e), kOpenFailed);
}

int UI_IPC::ReportFileSyncingEventToUI(const Event& e) {
    return Send(FileSyncingMessage(e), kOpenFailed);
}

int UI_IPC::ReportFileLockedEventToUI(const Event& e, int error_code) {
    return Send(FileLockedMessage(e, error_code), kOpenFailed);
}

int UI_IPC::LastBreath() {
    PObject msg;
    msg["action"] = "connection_terminate";
    return Send(msg, "[ERROR] ui-ipc(%d): Open ui channel failed\n");
}

int UI_IPC::Open(int sock) {
    return m_channel.Open(sock, true);
}

int UI_IPC::Recv(PObject& obj) {
    PStream stream;
    return stream.Recv(m_channel, obj);
}

void UI_IPC::Destroy() {
    m_channel.Close();
}
