#include "events/ui_ipc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "base/logger.h"
#include "base/pobject.h"
#include "base/posix_io.h"
#include "base/settings.h"
#include "wire/pstream.h"

namespace {
const char* const kLog = "channel_ui_debug";
const char* const kOpenFailed = "[ERROR] ui-ipc(%d): Open ui socket failed\n";

// A report is a few hundred bytes: a small channel buffer spares each report's connection the
// two full-size buffers of a transfer channel.
constexpr size_t kReportBuffer = 4096;
// How long a connect or a send may wait for a UI that does not take its reports.
constexpr time_t kConnectSeconds = 60;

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

// A connection to the UI's port on 127.0.0.1, or -1. A blocking connect bounded by a send
// time-out: on loopback it ends within the call, so the non-blocking connect, its poll and
// its error query (and the linger of a transfer channel) are system calls a report can spare.
int ConnectUI(int port) {
    if (port < 0 || port > 65535)
        return -1;
    posix_io::UniqueFd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock)
        return -1;
    const timeval limit{kConnectSeconds, 0};
    if (setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) != 0)
        return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Not retried after EINTR: the attempt goes on in the background, a second call would
    // fail; the report is lost as with any other failed connect.
    if (connect(sock.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0)
        return -1;
    return sock.release();
}

// One report on `sock` (a connection of its own, as the UI's protocol has it, or -1 when the
// connect failed). 0 or -1 (logged). `on_open`, if given, sees the channel before the send and
// nullptr once the send is over, while the socket is still open.
int SendOn(int sock, const PObject& msg, const char* open_failed_text,
           const std::function<void(int)>& on_open = {}) {
    Channel channel(kReportBuffer);
    if (sock < 0 || channel.Open(sock, false) != 0) {
        if (sock >= 0)
            close(sock);
        if (!g_unreachable.exchange(true))
            Logger::LogMsg(Logger::L_ERR, kLog, open_failed_text, __LINE__);
        return -1;
    }
    g_unreachable.store(false);
    if (on_open)
        on_open(sock);
    PStream stream;
    const int rc = stream.Send(channel, msg);
    if (on_open)
        on_open(-1);
    if (rc != 0) {
        Logger::LogMsg(Logger::L_ERR, kLog, "[ERROR] ui-ipc(%d): send req failed\n", __LINE__);
        channel.Close();
        return -1;
    }
    channel.Close();
    return 0;
}

int Send(const PObject& msg, const char* open_failed_text) {
    Channel channel(CHANNEL_BUFFER_SIZE);
    if (channel.Open("127.0.0.1", Settings::getInstance().getUIPort()) != 0) {
        if (!g_unreachable.exchange(true))
            Logger::LogMsg(Logger::L_ERR, kLog, open_failed_text, __LINE__);
        return -1;
    }
    g_unreachable.store(false);
    PStream stream;
    if (stream.Send(channel, msg) != 0) {
        Logger::LogMsg(Logger::L_ERR, kLog, "[ERROR] ui-ipc(%d): send req failed\n", __LINE__);
        channel.Close();
        return -1;
    }
    channel.Close();
    return 0;
}

// The queued reports and the one thread that sends them, in order. Never destroyed: any
// thread may queue until the process ends. Stop ends the thread (a later report starts it
// again), so that nothing is sent, and nothing logged, while the process tears down.
class ReportQueue {
  public:
    static ReportQueue& Get() {
        static ReportQueue* queue = new ReportQueue();
        return *queue;
    }

    void Push(PObject msg) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_room.wait(lock, [this] { return m_queue.size() < UI_IPC::kMaxQueued || m_stopping; });
        if (m_stopping)
            return;  // the sender is being stopped: the process is ending
        m_queue.push_back(std::move(msg));
        ++m_queued;
        if (!m_thread.joinable())
            m_thread = std::thread([this] { Run(); });
        m_ready.notify_one();
    }

    bool Flush(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(m_mutex);
        const uint64_t target = m_queued;
        return m_done.wait_for(lock, limit, [&] { return m_finished >= target; });
    }

    bool Stop(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(m_mutex);
        const uint64_t target = m_queued;
        const bool all = m_done.wait_for(lock, limit, [&] { return m_finished >= target; });
        if (!all)
            Logger::LogMsg(Logger::L_WARNING, kLog,
                           "[WARNING] ui-ipc(%d): %zu reports not sent to the UI at stop\n",
                           __LINE__, m_queue.size());
        m_finished += m_queue.size();
        m_queue.clear();
        m_stopping = true;
        // A send in course is cut short: its report is lost like the queued ones.
        if (m_sending >= 0)
            (void)shutdown(m_sending, SHUT_RDWR);
        m_ready.notify_all();
        m_room.notify_all();
        m_done.notify_all();
        std::thread thread = std::move(m_thread);
        lock.unlock();
        if (thread.joinable())
            thread.join();
        lock.lock();
        m_stopping = false;
        return all;
    }

  private:
    void Run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_ready.wait(lock, [this] { return !m_queue.empty() || m_stopping; });
            if (m_stopping)
                return;
            PObject msg = std::move(m_queue.front());
            m_queue.pop_front();
            m_room.notify_one();
            lock.unlock();
            const int sock = ConnectUI(Settings::getInstance().getUIPort());
            (void)SendOn(sock, msg, kOpenFailed, [this](int open) {
                std::lock_guard<std::mutex> guard(m_mutex);
                m_sending = open;
                if (open >= 0 && m_stopping)
                    (void)shutdown(open, SHUT_RDWR);
            });
            lock.lock();
            ++m_finished;
            m_done.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_ready;  // a report was queued, or the sender is to stop
    std::condition_variable m_room;   // a report left the queue
    std::condition_variable m_done;   // a report was sent (or failed, or dropped)
    std::deque<PObject> m_queue;
    std::thread m_thread;
    uint64_t m_queued = 0;    // reports ever queued
    uint64_t m_finished = 0;  // of them, sent, failed or dropped at a stop
    int m_sending = -1;       // the socket of the send in course
    bool m_stopping = false;
};
}  // namespace

UI_IPC::UI_IPC() : m_channel(CHANNEL_BUFFER_SIZE) {}

UI_IPC::~UI_IPC() {
    Destroy();
}

PObject UI_IPC::FileEventMessage(const Event& e) {
    PObject msg = FileMessage("recent_file", e);
    msg["event_type"] = static_cast<int32_t>(e.m_type);
    // Which way the change went, so a client can say "downloaded" or "uploaded".
    msg["from_server"] = e.IsServer();
    return msg;
}

PObject UI_IPC::FileSyncingMessage(const Event& e) {
    PObject msg = FileMessage("syncing_file", e);
    msg["event_type"] = static_cast<int32_t>(e.m_type);
    return msg;
}

PObject UI_IPC::FileLockedMessage(const Event& e, int error_code) {
    PObject msg = FileMessage("locked_file", e);
    msg["error"]["reason"] = "file locked";
    msg["error"]["code"] = static_cast<int32_t>(error_code);
    return msg;
}

void UI_IPC::Queue(PObject msg) {
    ReportQueue::Get().Push(std::move(msg));
}

bool UI_IPC::FlushQueued(std::chrono::milliseconds limit) {
    return ReportQueue::Get().Flush(limit);
}

bool UI_IPC::StopQueue(std::chrono::milliseconds limit) {
    return ReportQueue::Get().Stop(limit);
}

int UI_IPC::ReportConnectionErrorToUI(int connection_id, int error_code) {
    PObject msg;
    msg["notify"] = "error";
    msg["connection_id"] = static_cast<int32_t>(connection_id);
    msg["error_type"] = static_cast<int32_t>(error_code);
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
