// A server pull reply as the event puller takes it: one reply object decoded from the input
// (as the exchange receives it), checked with PullReplyUsable, its change records handed to
// the event generator for a registered session with a real event database, and every queued
// event then taken out and finished as a worker does.
// First input byte: the session's stored sync id (the "from" of the pull). The rest is the
// reply.
//
// Oracle: besides the sanitizers, every event a worker is given has a clean session path
// (begins with "/", no empty, "." or ".." component): no record from the server may send a
// worker outside the session's folder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/settings.h"
#include "core/registry.h"
#include "core/task.h"
#include "events/event.h"
#include "events/event_generator.h"
#include "events/event_manager.h"
#include "fuzz_support.h"
#include "store/file_event_db.h"
#include "store/file_status_db.h"
#include "sync/server_task.h"
#include "sync/task_log.h"
#include "wire/pstream.h"

namespace {

constexpr uint64_t kSess = 7;
FileEventDB* g_db = nullptr;
Registry::Entry g_entry;
Task* g_worker = nullptr;

// Records the session has applied already, so that echoes of them are dropped.
void Record(const char* path, uint64_t sync_id, bool dir) {
    ClientFileEventInfo info;
    info.path = path;
    info.syncID = sync_id;
    info.maxSyncID = sync_id;
    info.fileType = dir ? 1 : 0;
    info.isExist = 1;
    info.fileSize = 3;
    info.fileModTime = 1000;
    info.fileCheckSum = "0123456789abcdef0123456789abcdef";
    if (g_db->setEventInfo(info) != 0) {
        fuzz::Fail("cannot record the session's state");
    }
}

// Takes every ready event out as a worker would, bounded: a worker loop that never ends is
// a finding of its own (libFuzzer reports the time-out).
void Drain() {
    EventManager& em = EventManager::getInstance();
    for (int i = 0; i < 100000; ++i) {
        Event e;
        if (em.PullEvent(g_worker, e) != 0) {
            return;
        }
        for (int again = 0;; ++again) {
            if (!IsCleanSessionPath(e.m_path)) {
                fuzz::Fail("a worker was given a path outside the session's folder");
            }
            if (em.DoneEvent(g_worker, e) == 0) {
                break;
            }
            if (again > 1000) {
                fuzz::Fail("DoneEvent keeps handing back events");
            }
        }
    }
    fuzz::Fail("the event tree hands out more events than could have been queued");
}

// The event manager reports each queued file to the UI port on 127.0.0.1. That port is
// pointed at a socket bound here and never listening: every report is refused at once, and no
// other program on the machine receives fuzz data.
void SilenceUiPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        fuzz::Fail("cannot reserve a port for the UI reports");
    }
    std::string conf = fuzz::ScratchSub("session") + "/daemon.conf";
    std::string text = "ui_port = " + std::to_string(ntohs(addr.sin_port)) + "\n";
    fuzz::WriteFile(conf, text.data(), text.size());
    if (Settings::getInstance().loadConfigSettings(ustring(conf.c_str())) != 0) {
        fuzz::Fail("cannot set the UI port");
    }
    // fd stays open (and bound) for the life of the process.
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietLog();
    SilenceUiPort();
    std::string dir = fuzz::ScratchSub("session");
    if (FileStatusDB::initialize(ustring((dir + "/fstat.db").c_str())) != 0) {
        fuzz::Fail("cannot open the file status database");
    }
    g_db = new FileEventDB();
    if (g_db->initialize(ustring((dir + "/event-db.sqlite").c_str())) != 0) {
        fuzz::Fail("cannot open the event database");
    }
    Record("/docs", 5, true);
    Record("/docs/a.txt", 9, false);
    std::string local = fuzz::ScratchSub("session/local");
    g_entry.sess_id = kSess;
    g_entry.local_path = ustring(local.c_str());
    g_entry.event_db = std::shared_ptr<FileEventDB>(g_db, [](FileEventDB*) {});
    Registry::getInstance().Set(g_entry);
    g_worker = new Task();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const uint64_t from = data[0];
    fuzz::MemChannel ch(data + 1, size - 1);
    PStream stream;
    PObject reply;
    if (stream.Recv(ch, reply) != PStream::ERR_OK || reply.hasMember("error")) {
        return 0;
    }
    static const TaskLog log("syncer_debug", "syncer");
    const PObject& got = reply;
    if (PullReplyUsable(got, from, log)) {
        (void)HandOffEvents(g_entry, got["event_list"]);
        Drain();
    }
    EventManager::getInstance().Clear();
    return 0;
}
