// Helpers of the sync tests: the pool for a test server, requests as the tasks build them, and
// the TLS files of the shared test PKI for corvane-server.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/pobject.h"
#include "core/task.h"
#include "events/event.h"
#include "server_harness.h"
#include "sync/connection_pool.h"
#include "sync/exchange.h"

namespace sync_test {

// Settings for a pool that reaches 127.0.0.1:`port` with `token` as its session.
ConnectionInfo ServerInfo(int port, bool use_ssl = false, const char* token = kToken);
// Makes a pool of `n` connections and installs it as the process-wide pool.
std::shared_ptr<ConnectionPool> InstallPool(const ConnectionInfo& info,
                                            const ProxyInfo& proxy = ProxyInfo(),
                                            const TunnelInfo& tunnel = TunnelInfo(), int n = 3);
// A pull_event request for the view root after `sync_id` ("session" and "_agent" are added
// by ServerRequest).
PObject PullRequest(uint64_t sync_id, uint64_t view_id = 1);
// Server configuration lines that enable TLS with the shared test PKI's server certificate,
// and the client side set to check it against the test CA.
std::string TlsServerConfig();

}  // namespace sync_test

namespace sync_test {

// Stands in for the workers: takes every event the EventManager hands out and reports it done
// (or hands it back when `complete` says no), recording what it completed and the session's
// stored sync id at that moment. Stops and joins on destruction.
class StandInWorker {
  public:
    struct Done {
        uint64_t sess_id;
        std::string path;
        uint64_t sync_id;
        uint64_t stored_sync_id;  // the session's stored sync id when the event was done
        bool is_dir;
    };
    using Complete = std::function<bool(const Event&)>;

    explicit StandInWorker(Complete complete = nullptr);
    ~StandInWorker();
    StandInWorker(const StandInWorker&) = delete;
    StandInWorker& operator=(const StandInWorker&) = delete;

    // Replaces the decision (thread-safe).
    void SetComplete(Complete complete);
    std::vector<Done> done();
    size_t done_count();

  private:
    void Run();
    void Finish(Event& e);

    Task m_task;  // the identity the EventManager knows this worker by
    std::mutex m_lock;
    Complete m_complete;
    std::vector<Done> m_done;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Listens as the UI does and keeps every notification; makes itself the UI port.
class UiRecorder {
  public:
    UiRecorder();
    ~UiRecorder();
    std::vector<PObject> messages();

  private:
    void Run();

    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::vector<PObject> m_messages;
    std::thread m_thread;
};

// The stored sync id of a registered session (UINT64_MAX when it cannot be read).
uint64_t StoredSyncId(uint64_t sess_id);

}  // namespace sync_test
