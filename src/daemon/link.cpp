// Linking and unlinking the daemon, and the connection actions.
#include <memory>

#include "base/logger.h"
#include "base/settings.h"
#include "core/registry.h"
#include "daemon/corvane.h"
#include "daemon/daemon_log.h"
#include "events/detector.h"
#include "events/event_manager.h"
#include "filter/black_list.h"
#include "store/file_status_db.h"
#include "store/filter_db.h"
#include "sync/connection_pool.h"
#include "sync/progress_syncer.h"
#include "sync/recycle_cleaner.h"
#include "sync/syncer.h"
#include "sync/worker/worker.h"

namespace {

void LogSetting(const char* name, const ustring& value) {
    Logger::LogMsg(Logger::L_DEBUG, kAppLog, "[DEBUG] app(%d): %s: %s\n", __LINE__, name,
                   value.c_str_utf8());
}

// Written each time link builds the environment, so the log shows the paths that link used.
void LogSettings(Settings& s) {
    Logger::LogMsg(Logger::L_DEBUG, kAppLog, "[DEBUG] app(%d): ======= Settings =======\n",
                   __LINE__);
    LogSetting("db_path", s.getDbPath());
    LogSetting("pid_file_path", s.getPidFilePath());
    LogSetting("log_file_path", s.getLogFilePath());
    LogSetting("log_level_file_path", s.getLogLevelFilePath());
    Logger::LogMsg(Logger::L_DEBUG, kAppLog, "[DEBUG] app(%d): worker_count: %u\n", __LINE__,
                   s.getWorkerCount());
    LogSetting("socket_path", s.getSocketPath());
    LogSetting("is_daemon", s.isDaemon() ? "true" : "false");
    LogSetting("fstat_db_path", s.getFStatDbPath());
    LogSetting("filter_db_path", s.getFilterDbPath());
}

// Reads the connection keys of a link_connection / reload_connection request. Missing
// optional keys read as empty, 0 or false.
void ReadConnectionKeys(const PObject& r, ConnectionInfo& info, ProxyInfo& proxy,
                        TunnelInfo& tunnel) {
    info.session = r["session"].asString();
    info.server_ip = r["server_ip"].asString();
    info.server_port = r["server_port"].asInt32();
    info.conn_id = r["connection_id"].asUInt64();
    int mode = r["connection_mode"].asInt32();
    // A connection_mode outside CM_UNKNOW..CM_TARBEX, for instance a negative one, is stored as
    // CM_UNKNOW, so the rest of the code sees only a listed mode.
    info.c_mode =
        (mode >= CM_UNKNOW && mode <= CM_TARBEX) ? static_cast<ConnectionMode>(mode) : CM_UNKNOW;
    info.username = r["username"].asString();
    info.computer_name = r["computer_name"].asString();
    info.use_ssl = r["use_ssl"].asBool();
    info.package_version = static_cast<long>(r["package_version"].asInt64());
    proxy.use_proxy = r["use_proxy"].asBool();
    proxy.use_sys_proxy = r["use_sys_proxy"].asBool();
    // The proxy and tunnel records take narrow strings, so these keys are converted through UTF-8.
    proxy.proxy_ip = r["proxy_ip"].asString().c_str_utf8();
    proxy.proxy_port = r["proxy_port"].asUInt16();
    proxy.user_name = r["proxy_username"].asString().c_str_utf8();
    proxy.password = r["proxy_password"].asString().c_str_utf8();
    proxy.domain = r["proxy_domain"].asString().c_str_utf8();
    proxy.host = r["proxy_host"].asString().c_str_utf8();
    tunnel.use_tunnel = r["use_tunnel"].asBool();
    tunnel.tunnel_ip = r["tunnel_ip"].asString().c_str_utf8();
    tunnel.tunnel_port = r["tunnel_port"].asUInt16();
}

// The request of link_connection / reload_connection: false, with the error reply, when one of
// the four required keys is missing; otherwise the keys read into the three records.
bool ReadConnectionRequest(const PObject& r, PObject& reply, ConnectionInfo& info, ProxyInfo& proxy,
                           TunnelInfo& tunnel) {
    // Checked before anything is read, so an invalid request leaves info, proxy and tunnel as the
    // caller built them and no pool is created or reloaded.
    if (!r.hasMember("connection_id") || !r.hasMember("server_ip") || !r.hasMember("server_port") ||
        !r.hasMember("session")) {
        Logger::LogMsg(Logger::L_ERR, kAppLog, "[ERROR] app(%d): Invalid parameters\n", __LINE__);
        reply["error"] = "Invalid parameters";
        return false;
    }
    ReadConnectionKeys(r, info, proxy, tunnel);
    return true;
}

}  // namespace

int Corvane::init_env() {
    Settings& s = Settings::getInstance();
    LogSettings(s);
    ustring filter_db = s.getFilterDbPath();
    // The filter DB is the one store whose failure ends the link at once; nothing has been opened
    // yet, so there is nothing to undo.
    if (FilterDB::getInstance().initialize(filter_db) != 0) {
        Logger::LogMsg(Logger::L_ERR, kAppLog,
                       "[ERROR] app(%d): Failed to init filter DB at [%s]\n", __LINE__,
                       filter_db.c_str_utf8());
        return -1;
    }
    // The file status store is advisory (the desktop integration reads it); a failure there
    // must not keep the daemon from syncing.
    (void)FileStatusDB::initialize(s.getFStatDbPath());
    (void)FileStatusDB::removeAllEntry();
    ustring system_filter = s.getSystemFilterPath();
    // On this failure both stores opened above are destroyed again, so a failed link leaves no
    // store open and linked stays false.
    if (BlackList2::getInstance().Load(system_filter) != 0) {
        Logger::LogMsg(Logger::L_ERR, kAppLog,
                       "[ERROR] app(%d): Failed to load system filter from %s.\n", __LINE__,
                       system_filter.c_str_utf8());
        FilterDB::getInstance().destroy();
        FileStatusDB::destroy();
        return -1;
    }
    return 0;
}

void Corvane::init_tasks() {
    unsigned workers = Settings::getInstance().getWorkerCount();
    task.clear();
    // The push order fixes the slots: detector 0, recycle cleaner 1, syncer 2, progress syncer 3,
    // as the slot constants assume.
    task.push_back(std::make_unique<Detector>());
    task.push_back(std::make_unique<RecycleCleaner>());
    task.push_back(std::make_unique<Syncer>());
    task.push_back(std::make_unique<ProgressSyncer>());
    // The loop starts at 1, so a worker_count of 3 adds 2 workers (slots 4 and 5) and task_count
    // becomes 6; a count of 0 or 1 adds none.
    for (unsigned i = 1; i < workers; ++i)
        task.push_back(std::make_unique<Worker>());
    task_count = task.size();
    Logger::LogMsg(Logger::L_DEBUG, kAppLog, "[DEBUG] app(%d): totally %lu tasks\n", __LINE__,
                   static_cast<unsigned long>(task_count));
}

void Corvane::do_link(PObject& reply) {
    // A second set of tasks next to the first would pull and carry out the same events twice.
    if (linked) {
        Logger::LogMsg(Logger::L_ERR, kAppLog, "[ERROR] app(%d): already linked, unlink first\n",
                       __LINE__);
        reply["error"] = "Already linked";
        return;
    }
    // The environment is built before any task exists, so the tasks start with the filter DB and
    // the system filter loaded.
    if (init_env() != 0) {
        Logger::LogMsg(Logger::L_ERR, kAppLog,
                       "[ERROR] app(%d): failed to initialize environment\n", __LINE__);
        reply["error"] = "Failed to initialize environment";
        return;
    }
    init_tasks();
    // Tasks start in slot order; at the first failure the ones already running are stopped and
    // joined by the unlink, and the later ones never ran.
    for (auto& t : task) {
        if (t->Run() != 0) {
            Logger::LogMsg(Logger::L_ERR, kAppLog,
                           "[ERROR] app(%d): failed to initialize members\n", __LINE__);
            reply["error"] = "Failed to initialize members";
            linked = true;  // so that the unlink below releases the half-built table
            do_unlink();
            return;
        }
    }
    linked = true;
}

void Corvane::StopTasks() {
    // Every task is told to stop before any is joined, so all threads leave their loops at the
    // same time instead of one after another.
    for (auto& t : task)
        t->Stop();
    for (auto& t : task) {
        // After a failed link, the tasks past the failing one never ran and keep id -1, so no join
        // is tried for them.
        if (t->GetId() >= 0)
            (void)t->Join();  // -1 only for a task that never ran
    }
    // The tasks are destroyed only after their threads were joined, as the Task base requires.
    task.clear();
    task_count = 0;
}

// Order matters: tasks are stopped and joined first, so no task thread still uses the pool, the
// stores, the event manager or the registry when they are released. The steps also run when
// nothing is linked, as from the stop action, where StopTasks on an empty table does nothing.
void Corvane::do_unlink() {
    Logger::LogMsg(Logger::L_INFO, kAppLog, "[INFO] app(%d): unlink daemon\n", __LINE__);
    StopTasks();
    // Tasks that still held the pool for an exchange have been joined; the last share goes.
    SetPool(nullptr);
    FilterDB::getInstance().destroy();
    FileStatusDB::destroy();
    BlackList2::getInstance().Destroy();
    EventManager::getInstance().Clear();
    Registry::getInstance().Clear();
    linked = false;
}

void Corvane::create_connections(const PObject& request, PObject& reply) {
    ConnectionInfo info;
    ProxyInfo proxy;
    TunnelInfo tunnel;
    if (!ReadConnectionRequest(request, reply, info, proxy, tunnel))
        return;
    // GetPool returns a shared reference, so the pool stays alive for the length of this call.
    std::shared_ptr<ConnectionPool> pool = GetPool();
    if (pool) {
        // Replacing the pool would leave tasks on the old server; rebuilding it in place
        // waits for lent-out connections, so none is freed under a borrower.
        Logger::LogMsg(Logger::L_INFO, kAppLog,
                       "[INFO] app(%d): connection exists, reload it with the new settings\n",
                       __LINE__);
        pool->reloadConnection(info, proxy, tunnel);
        return;
    }
    // With a worker_count of 3, n is 4. A pool is installed only here, when none exists; later
    // link_connection requests reload it in place.
    int n = static_cast<int>(Settings::getInstance().getWorkerCount()) + 1;
    SetPool(std::make_shared<ConnectionPool>(info, proxy, tunnel, n));
}

void Corvane::reload_connection(const PObject& request, PObject& reply) {
    ConnectionInfo info;
    ProxyInfo proxy;
    TunnelInfo tunnel;
    if (!ReadConnectionRequest(request, reply, info, proxy, tunnel))
        return;
    std::shared_ptr<ConnectionPool> pool = GetPool();
    // reload_connection never creates a pool; only link_connection does.
    if (!pool) {
        Logger::LogMsg(Logger::L_ERR, kAppLog,
                       "[ERROR] app(%d): no connection to reload, link_connection first\n",
                       __LINE__);
        reply["error"] = "Invalid connection";
        return;
    }
    pool->reloadConnection(info, proxy, tunnel);
}

void Corvane::unlink_connection(PObject& reply) {
    // The reply is filled by remove_all_sessions; this action does nothing else here.
    remove_all_sessions(reply);
}

Detector* Corvane::GetDetector() {
    // Before the first link and after any unlink the table is empty, so callers must handle
    // nullptr; dynamic_cast also gives nullptr when slot 0 holds another type.
    if (task.size() <= kDetectorSlot)
        return nullptr;
    return dynamic_cast<Detector*>(task[kDetectorSlot].get());
}

std::vector<Worker*> Corvane::Workers() {
    std::vector<Worker*> out;
    // Workers start at kFirstWorkerSlot; with a worker_count of 0 or 1 the loop body never runs
    // and the list is empty.
    for (size_t i = kFirstWorkerSlot; i < task.size(); ++i) {
        if (auto* w = dynamic_cast<Worker*>(task[i].get()))
            out.push_back(w);
    }
    return out;
}
