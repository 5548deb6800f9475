/*
 * Implements the sync test helpers: connection settings and the process-wide pool for a test
 * server, a pull_event request, TLS configuration from the shared test PKI, and a reader of a
 * session's stored sync id. StandInWorker's thread polls the EventManager under its own Task, asks
 * the Complete callback, and either hands the event back or records it and reports it done.
 * UiRecorder listens on a loopback port that it writes into Settings as ui_port, and its thread
 * keeps one message per accepted connection. Both classes stop through an atomic flag and join
 * their thread in the destructor.
 */
#include "sync_test_util.h"

#include <unistd.h>
#include <chrono>
#include <fstream>

#include "base/settings.h"
#include "core/registry.h"
#include "events/event_manager.h"
#include "events/ui_ipc.h"
#include "store/file_event_db.h"
#include "test_pki.h"
#include "wire_test_util.h"

namespace sync_test {

ConnectionInfo ServerInfo(int port, bool use_ssl, const char* token) {
    ConnectionInfo info;
    info.server_ip = "127.0.0.1";
    info.server_port = port;
    info.session = token;
    info.use_ssl = use_ssl;
    info.conn_id = 77;
    info.computer_name = "test-host";
    return info;
}

std::shared_ptr<ConnectionPool> InstallPool(const ConnectionInfo& info, const ProxyInfo& proxy,
                                            const TunnelInfo& tunnel, int n) {
    auto pool = std::make_shared<ConnectionPool>(info, proxy, tunnel, n);
    SetPool(pool);
    return pool;
}

PObject PullRequest(uint64_t sync_id, uint64_t view_id) {
    PObject req;
    req["_action"] = "pull_event";
    req["sync_id"] = sync_id;
    req["path"] = "";
    req["view_id"] = view_id;
    req["node_id"] = static_cast<uint64_t>(1);
    req["recursive"] = true;
    return req;
}

std::string TlsServerConfig() {
    const wire_test::TestPki& pki = wire_test::SharedTestPki();
    wire_test::ConfigureTls(pki.ca_cert, true);
    return "tls_cert = " + pki.server_cert + "\ntls_key = " + pki.server_key + "\n";
}

}  // namespace sync_test

namespace sync_test {

uint64_t StoredSyncId(uint64_t sess_id) {
    Registry::Entry entry;
    uint64_t sync_id = UINT64_MAX;
    // Any failure to read, including an unknown session or one without an event database, leaves
    // UINT64_MAX, which never equals a real cursor in the tests' waits.
    if (Registry::getInstance().Find(sess_id, entry) == 1 && entry.event_db != nullptr &&
        entry.event_db->getSyncId(sync_id) != 0) {
        sync_id = UINT64_MAX;
    }
    return sync_id;
}

StandInWorker::StandInWorker(Complete complete) : m_complete(std::move(complete)) {
    m_thread = std::thread([this] { Run(); });
}

StandInWorker::~StandInWorker() {
    // Run checks the flag on every turn, and an empty pull sleeps only 5 ms, so the join waits for
    // at most one poll or one Finish.
    m_stop = true;
    m_thread.join();
}

void StandInWorker::SetComplete(Complete complete) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_complete = std::move(complete);
}

std::vector<StandInWorker::Done> StandInWorker::done() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_done;
}

size_t StandInWorker::done_count() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_done.size();
}

void StandInWorker::Run() {
    EventManager& mgr = EventManager::getInstance();
    while (!m_stop) {
        Event e;
        if (mgr.PullEvent(&m_task, e) != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        Finish(e);
    }
}

void StandInWorker::Finish(Event& e) {
    EventManager& mgr = EventManager::getInstance();
    // Each round reads the callback again, so SetComplete takes effect even while DoneEvent keeps
    // failing; a failing DoneEvent records the same event again on the next round.
    for (int rounds = 0; rounds < 100; ++rounds) {
        Complete complete;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // The callback is copied under the lock and called outside it, so it may itself call
            // done() or SetComplete without deadlock.
            complete = m_complete;
        }
        if (complete && !complete(e)) {
            EXPECT_EQ(mgr.RedoEvent(&m_task, e), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return;
        }
        // The stored sync id is read before DoneEvent, which lets a test check that it had not yet
        // passed this event.
        Done d{e.m_sess_id, e.m_path.c_str_utf8(), e.m_sync_id, StoredSyncId(e.m_sess_id),
               (e.m_mode & Event::F_DIR) != 0};
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_done.push_back(d);
        }
        if (mgr.DoneEvent(&m_task, e) == 0) {
            return;
        }
    }
}

UiRecorder::UiRecorder() {
    int port = 0;
    m_fd = wire_test::ListenLoopback(port);
    // The process id keeps parallel test processes apart; the file is removed once Settings has
    // read it.
    const std::string conf = "/tmp/corvane-ui-port-" + std::to_string(getpid()) + ".conf";
    std::ofstream(conf) << "ui_port = " << port << "\n";
    EXPECT_EQ(Settings::getInstance().loadConfigSettings(ustring(conf)), 0);
    ::unlink(conf.c_str());
    m_thread = std::thread([this] { Run(); });
}

UiRecorder::~UiRecorder() {
    m_stop = true;
    m_thread.join();
    ::close(m_fd);
}

std::vector<PObject> UiRecorder::messages() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_messages;
}

void UiRecorder::Run() {
    while (!m_stop) {
        // The 100 ms accept timeout lets the loop see m_stop.
        const int sock = wire_test::AcceptWithin(m_fd, 100);
        if (sock < 0) {
            continue;
        }
        UI_IPC ui;
        PObject msg;
        if (ui.Open(sock) == 0 && ui.Recv(msg) == 0) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_messages.push_back(msg);
        }
        ui.Destroy();
    }
}

}  // namespace sync_test
