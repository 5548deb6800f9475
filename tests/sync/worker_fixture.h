// A real session for worker tests: a sync folder with its working directory, a config folder
// with the event database and the signature store, the session's filters, the registry entry,
// and the process-wide filter database. Events pushed by a worker are read back from the real
// event manager.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/registry.h"
#include "core/task.h"
#include "events/event_manager.h"
#include "filter/black_list.h"
#include "filter/white_list.h"
#include "store/file_event_db.h"
#include "store/file_status_db.h"
#include "store/filter_db.h"
#include "support/temp_dir.h"
#include "sync/worker/worker.h"

class WorkerSession {
  public:
    // `black_list`: text of the session's black-list file ("" for none).
    explicit WorkerSession(uint64_t sess_id, const std::string& black_list = "")
        : sess_id_(sess_id) {
        local = dir.path() + "/local";
        config = dir.path() + "/config";
        mkdir(local.c_str(), 0755);
        mkdir((local + "/" + kWorkingDirName).c_str(), 0755);
        mkdir(config.c_str(), 0755);
        mkdir((config + "/db").c_str(), 0755);
        mkdir((config + "/db/sign").c_str(), 0755);
        EXPECT_EQ(FilterDB::getInstance().initialize(ustring(dir.path() + "/filter.db")), 0);
        EXPECT_EQ(FileStatusDB::initialize(ustring(dir.path() + "/fstat.db")), 0);
        Registry::Entry entry;
        entry.sess_id = sess_id;
        entry.view_id = 1;
        entry.recursive = true;
        entry.local_path = ustring(local);
        entry.remote_path = "/";
        entry.config_path = ustring(config);
        entry.event_db = decltype(entry.event_db)(new FileEventDB);
        EXPECT_EQ(entry.event_db->initialize(ustring(config + "/db/event.db")), 0);
        entry.black_list = decltype(entry.black_list)(new BlackList2);
        if (!black_list.empty()) {
            EXPECT_EQ(entry.black_list->Load(ustring(dir.Write("black.filter", black_list))), 0);
        }
        entry.white_list = decltype(entry.white_list)(new WhiteListCpp);
        EXPECT_EQ(entry.white_list->Load(
                      ustring(dir.Write("white.filter",
                                        "[Version]\nmajor = 1\nminor = 0\n[File]\nwhite_ext = "
                                        "\"*\"\n"))),
                  0);
        db = &*entry.event_db;
        Registry::getInstance().Set(entry);
    }
    ~WorkerSession() {
        EventManager::getInstance().Clear();
        Registry::getInstance().Clear(sess_id_);
        FilterDB::getInstance().destroy();
        FileStatusDB::destroy();
    }
    WorkerSession(const WorkerSession&) = delete;
    WorkerSession& operator=(const WorkerSession&) = delete;

    Registry::Entry Entry() {
        Registry::Entry e;
        Registry::getInstance().Find(sess_id_, e);
        return e;
    }
    void SetPaused(bool paused) {
        Registry::Entry e = Entry();
        e.pause = paused;
        Registry::getInstance().Set(e);
    }

    std::string Path(const std::string& rel) const { return local + rel; }
    void WriteLocal(const std::string& rel, const std::string& content) const {
        std::ofstream(local + rel, std::ios::binary | std::ios::trunc) << content;
    }
    void MkdirLocal(const std::string& rel) const { mkdir((local + rel).c_str(), 0755); }
    // Waits (at most about two seconds) until the clock that stamps identities has left the
    // second in which this was called, so that what was written before counts as settled: a
    // record taken from now on is not racily clean.
    static void WaitForNextSecond() {
        const int64_t start = time(nullptr);
        for (int i = 0; i < 250 && IdentityStampNow() / 1000000000 <= start; ++i)
            usleep(10000);
        ASSERT_GT(IdentityStampNow() / 1000000000, start);
    }

    // A record as an upload would have left it: for a local file of that size, with the file's
    // identity as an upload made once the file had settled (in a later second than its last
    // change) keeps it.
    void Record(const std::string& rel, bool is_dir, uint64_t sync_id, uint32_t mtime = 0,
                uint64_t size = 0, const std::string& hash = "") {
        ClientFileEventInfo info;
        FILE_INFO local;
        if (!is_dir && FSStat(ustring(Path(rel)), local, false) == 0 && local.isExist &&
            local.type == FT_FILE && local.size == size) {
            info.localIdentity = local.identity;
            info.localIdentity.stamp_ns =
                std::max(local.identity.mtime_ns, local.identity.ctime_ns) + 2000000000;
        }
        info.path = ustring(rel);
        info.fileType = is_dir ? 1 : 0;
        info.isExist = 1;
        info.syncID = sync_id;
        info.maxSyncID = sync_id;
        info.fileModTime = mtime;
        info.fileSize = size;
        info.fileCheckSum = ustring(hash);
        ASSERT_EQ(db->setEventInfo(info), 0);
    }

    Event LocalEvent(Event::Type type, const std::string& path, bool is_dir,
                     uint32_t extra_mode = 0) const {
        Event e;
        e.m_type = type;
        e.m_path = ustring(path);
        e.m_sess_id = sess_id_;
        e.m_mode = (is_dir ? Event::F_DIR : 0) | extra_mode;
        return e;
    }

    uint64_t id() const { return sess_id_; }

    TempDir dir;
    std::string local;
    std::string config;
    FileEventDB* db = nullptr;

  private:
    uint64_t sess_id_;
};

// Everything queued in the event manager, as "U:/path" (local upload), "R:/path" (local
// removal), "S:/path" (server event), "SR:/path" (server removal), with "/" appended for a
// directory; each event is taken and finished so that the next one can come out.
inline std::multiset<std::string> DrainEvents() {
    Task taker;
    std::multiset<std::string> out;
    Event e;
    for (int i = 0; i < 100000 && EventManager::getInstance().PullEvent(&taker, e) == 0; ++i) {
        std::string kind = e.IsServer() ? (e.m_type == Event::EV_REMOVE ? "SR:" : "S:")
                                        : (e.m_type == Event::EV_REMOVE ? "R:" : "U:");
        if (e.IsExpand())
            kind = (e.m_mode & Event::F_RESCAN) ? "RESCAN:" : "EXPAND:";
        std::string path = e.m_path.c_str_utf8();
        out.insert(kind + path + (e.IsDir() && path != "/" ? "/" : ""));
        Event done = e;
        // The drain only collects what was queued; completing it is bookkeeping.
        (void)EventManager::getInstance().DoneEvent(&taker, done);
    }
    return out;
}

// Puts `e` into the event manager and has `worker` take it and load its context; the result
// of UpdateContext.
inline int LoadEvent(Worker& worker, const Event& e) {
    if (e.IsServer())
        EventManager::getInstance().PushServerEvent(e);
    else
        EventManager::getInstance().PushLocalEvent(e);
    if (!worker.GetEvent())
        return -100;
    return worker.UpdateContext();
}

#include "base/settings.h"
#include "events/ui_ipc.h"
#include "wire/ipc.h"

// Stands in for the UI: the daemon's reports arrive at its port, one connection each.
class UiCatcher {
  public:
    explicit UiCatcher(const TempDir& dir) {
        // A port the system picks: a fixed first port is taken in turn by the test programs of
        // other builds running at the same time, whose workers then report into this one.
        port_ = listener_.prepare(0);
        EXPECT_GT(port_, 0);
        std::string conf = dir.Write("ui.conf", "ui_port = " + std::to_string(port_) + "\n");
        EXPECT_EQ(Settings::getInstance().loadConfigSettings(ustring(conf)), 0);
    }
    // The next report other than "syncing_file" (which every queued event makes), or a null
    // value when none arrives within 3 s.
    PObject Next() {
        for (int i = 0; i < 10000; ++i) {
            PObject msg;
            if (!listener_.isReady())
                return msg;
            int sock = listener_.accept();
            UI_IPC ui;
            if (sock < 0 || ui.Open(sock) != 0 || ui.Recv(msg) != 0)
                msg.clear();
            ui.Destroy();
            if (msg["notify"].asString() != ustring("syncing_file"))
                return msg;
        }
        return PObject();
    }

  private:
    IPCListener listener_;
    int port_ = -1;
};
