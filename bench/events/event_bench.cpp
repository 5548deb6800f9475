// What accepting an event costs the event manager: every pushed event marks its path
// "syncing" in the file-status database and reports it to the UI; every finished one removes
// the row again. Rows:
//   BM_StatusRow/open_per_call   a status write on a connection opened for it (the peer);
//   BM_StatusRow/kept            FileStatusDB::setFileSyncStat on its kept connection;
//   BM_PushPullDone/ui:0|1       push, pull and finish events, without a UI listening and
//                                with one that reads every report.
// Run: build/bench/events/event_bench
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "../bench_dir.h"
#include "base/settings.h"
#include "core/registry.h"
#include "core/task.h"
#include "events/event_manager.h"
#include "events/ui_ipc.h"
#include "store/file_status_db.h"
#include "wire/ipc.h"

namespace {

constexpr int kEvents = 500;
constexpr uint64_t kSession = 7;

BenchDir& Dir() {
    static BenchDir dir("corvane-event-bench");
    return dir;
}

// The UI side: accepts every report and reads its one message, on its own thread.
class UiSink {
  public:
    UiSink() {
        port_ = listener_.prepare(32000);
        timeval tv{0, 100000};
        listener_.setTimeout(tv);
        thread_ = std::thread([this] {
            while (!stop_) {
                if (!listener_.isReady())
                    continue;
                int sock = listener_.accept();
                if (sock < 0)
                    continue;
                UI_IPC ui;
                PObject msg;
                if (ui.Open(sock) == 0 && ui.Recv(msg) == 0)
                    ++received_;
                ui.Destroy();
            }
        });
    }
    ~UiSink() {
        stop_ = true;
        thread_.join();
        listener_.close();
    }
    int port() const { return port_; }
    int received() const { return received_; }

  private:
    IPCListener listener_;
    int port_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> received_{0};
    std::thread thread_;
};

class NeverRun : public Task {};

bool SetUIPort(int port) {
    const std::string conf = Dir().path() + "/ui.conf";
    std::ofstream(conf) << "ui_port = " << port << "\n";
    return Settings::getInstance().loadConfigSettings(ustring(conf)) == 0;
}

// A free loopback port with nobody listening: a report there is refused at once.
int ClosedPort() {
    IPCListener probe;
    int port = probe.prepare(33000);
    probe.close();
    return port;
}

FileStatusInfo Row(int i) {
    FileStatusInfo info;
    info.path = ustring(Dir().path() + "/s/d" + std::to_string(i % 10) + "/f" + std::to_string(i));
    info.syncStatus = FSTAT_SYNCING;
    return info;
}

// The peer: what every status write cost while each opened its own connection.
bool WriteOnFreshConnection(const std::string& db_path, const FileStatusInfo& info) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    sqlite3_busy_timeout(db, 300000);
    ok = ok && sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = OFF;", nullptr,
                            nullptr, nullptr) == SQLITE_OK;
    sqlite3_stmt* s = nullptr;
    ok = ok && sqlite3_prepare_v2(db,
                                  "insert or replace into fstatinfo (id, path, fileType, "
                                  "syncStatus) values(NULL, ?, ?, ?);",
                                  -1, &s, nullptr) == SQLITE_OK;
    if (ok) {
        sqlite3_bind_text(s, 1, info.path.c_str_utf8(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(s, 2, info.fileType);
        sqlite3_bind_int(s, 3, info.syncStatus);
        ok = sqlite3_step(s) == SQLITE_DONE;
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return ok;
}

void BM_StatusRow(benchmark::State& state) {
    const bool kept = state.range(0) == 1;
    const std::string db_path = Dir().path() + "/status-" + std::to_string(kept) + ".db";
    if (FileStatusDB::initialize(ustring(db_path)) != 0) {
        state.SkipWithError("cannot create the status database");
        return;
    }
    int i = 0;
    for (auto _ : state) {
        FileStatusInfo info = Row(i++);
        bool ok =
            kept ? FileStatusDB::setFileSyncStat(info) == 0 : WriteOnFreshConnection(db_path, info);
        if (!ok) {
            state.SkipWithError("the status write failed");
            break;
        }
    }
    FileStatusDB::destroy();
    state.SetItemsProcessed(state.iterations());
}

void BM_PushPullDone(benchmark::State& state) {
    const bool with_ui = state.range(0) == 1;
    std::unique_ptr<UiSink> sink;
    if (with_ui)
        sink = std::make_unique<UiSink>();
    if (!SetUIPort(with_ui ? sink->port() : ClosedPort()) ||
        FileStatusDB::initialize(ustring(Dir().path() + "/push.db")) != 0) {
        state.SkipWithError("cannot set the UI port or the status database up");
        return;
    }
    Registry::Entry entry;
    entry.sess_id = kSession;
    entry.local_path = ustring(Dir().path() + "/s");
    Registry::getInstance().Set(entry);
    EventManager mgr;
    NeverRun worker;
    int round = 0;
    for (auto _ : state) {
        for (int i = 0; i < kEvents; ++i) {
            Event e;
            e.m_type = Event::EV_CREATE;
            e.m_sess_id = kSession;
            e.m_path = ustring("/r" + std::to_string(round) + "/f" + std::to_string(i));
            mgr.PushLocalEvent(e);
        }
        int done = 0;
        Event e;
        for (int i = 0; i < 4 * kEvents && mgr.PullEvent(&worker, e) == 0; ++i) {
            Event next = e;
            for (int step = 0; step < 100 && mgr.DoneEvent(&worker, next) == -1; ++step) {
            }
            ++done;
        }
        if (done < kEvents) {
            state.SkipWithError("events went missing");
            break;
        }
        ++round;
    }
    Registry::getInstance().Remove(kSession);
    FileStatusDB::destroy();
    state.SetItemsProcessed(state.iterations() * kEvents);
    if (sink)
        state.counters["ui_reports"] = sink->received();
}

BENCHMARK(BM_StatusRow)->ArgName("kept")->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_PushPullDone)
    ->ArgName("ui")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
