// What every connection of the server shares: the settings, the login sessions, the storage
// and the stop flag.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "server/history.h"
#include "server/resume_writers.h"
#include "server/server_config.h"
#include "server/storage.h"

// The open connections and the login token each last used, so that a revoked token's
// connections can be closed when the tokens are reloaded.
class ConnectionRegistry {
  public:
    void Add(const void* conn, int fd);
    // Before the connection's socket is closed.
    void Remove(const void* conn);
    void SetToken(const void* conn, const std::string& token);
    // Shuts down the socket of every connection whose token `keep` refuses (reads and writes
    // fail at once; the connection's thread then ends it). The number shut.
    size_t ShutDownUnless(const std::function<bool(const std::string&)>& keep);

  private:
    struct Item {
        int fd;
        std::string token;
    };
    std::mutex m_mutex;
    std::map<const void*, Item> m_items;
};

struct ServerContext {
    ServerConfig cfg;
    Storage storage;
    ResumeWriters writers;
    // Old contents and the trash's memory; null when the "history" addition is off.
    std::unique_ptr<History> history;
    // Set (atomically) to 1 on SIGTERM/SIGINT; every channel watches it, so blocked reads end
    // within one poll interval and no new request is read.
    int stop_flag = 0;
    // The test-only drop-after-N-bytes setting fires once per process.
    std::atomic<bool> drop_used{false};

    // Set to 1 on SIGHUP: reload the login tokens and views.
    std::atomic<int> reload_flag{0};
    ConnectionRegistry connections;

    bool stopping() const { return __atomic_load_n(&stop_flag, __ATOMIC_SEQ_CST) != 0; }

    // The login tokens in force; replaced as a whole on reload, so a request checks against
    // one consistent table.
    std::shared_ptr<const SessionTable> Sessions() const {
        std::lock_guard<std::mutex> g(m_sessions_mutex);
        return m_sessions;
    }
    void SetSessions(std::shared_ptr<const SessionTable> table) {
        std::lock_guard<std::mutex> g(m_sessions_mutex);
        m_sessions = std::move(table);
    }

  private:
    mutable std::mutex m_sessions_mutex;
    std::shared_ptr<const SessionTable> m_sessions = std::make_shared<SessionTable>();
};
