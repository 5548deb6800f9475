// Detector: turning inotify records into local events.
#include <sys/inotify.h>
#include <sys/stat.h>

#include "base/logger.h"
#include "core/registry.h"
#include "events/detector.h"
#include "events/event_manager.h"
#include "store/file_event_db.h"

namespace {
const char* const kLog = "detector_debug";

// Rounds of further reading while a move-from still waits for its move-to.
constexpr int kPartnerRounds = 4;
constexpr int kPartnerWaitMs = 50;

const char* ActionName(uint32_t mask) {
    if (mask & IN_CREATE) {
        return "FILE_ACTION_ADDED";
    }
    if (mask & IN_DELETE) {
        return "FILE_ACTION_REMOVED";
    }
    if (mask & (IN_CLOSE_WRITE | IN_ATTRIB)) {
        return "FILE_ACTION_MODIFIED";
    }
    if (mask & IN_MOVED_FROM) {
        return "FILE_ACTION_RENAMED_OLD_NAME";
    }
    if (mask & IN_MOVED_TO) {
        return "FILE_ACTION_RENAMED_NEW_NAME";
    }
    return "FILE_ACTION_UNKNOWN";
}
}  // namespace

void Detector::HandleOverflow() {
    Logger::LogMsg(Logger::L_INFO, kLog,
                   "[INFO] detector-win2(%d): Event queue overflow, rescan watch\n", __LINE__);
    cache.clear();
    for (auto& [sess_id, info] : index) {
        // Directories made while records were lost have no watch yet. -1 only for a session
        // folder that is gone; the rescan below reports that.
        (void)WatchTree(sess_id, ustring());
        m_manager->IssueRescan(sess_id, "/", false);
    }
}

void Detector::HandleBatch(std::vector<Raw>& batch) {
    for (int round = 0;; ++round) {
        for (const Raw& r : batch) {
            if ((r.mask & IN_Q_OVERFLOW) != 0) {
                // The whole batch is incomplete: one rescan replaces it.
                HandleOverflow();
                return;
            }
        }
        for (const Raw& r : batch) {
            HandleRecord(r);
        }
        batch.clear();
        // A rename's move-to may sit in the next read; give it a short chance to arrive.
        if (cache.empty() || round >= kPartnerRounds || !ReadRecords(batch, kPartnerWaitMs)) {
            break;
        }
    }
    FlushPendingMoves();
}

// Move-froms without a partner: the items left the folder.
void Detector::FlushPendingMoves() {
    std::map<uint32_t, PendingMove> gone;
    gone.swap(cache);
    for (const auto& [cookie, move] : gone) {
        if (index.count(move.sess_id) == 0) {
            continue;
        }
        if (move.is_dir) {
            // Its watches would otherwise report from wherever it went.
            UnwatchTree(move.sess_id, move.rel);
        }
        Translate(move.sess_id, Event::EV_REMOVE, move.rel, ustring());
    }
}

bool Detector::HandleWorkingDir(const WatchDir& w, const Raw& r, const ustring& rel) {
    const bool gone = (r.mask & (IN_DELETE | IN_MOVED_FROM)) != 0;
    const bool is_recycle = w.working && ustring("/" + r.name) == kRecycleDir;
    const bool is_working = !w.working && w.rel.empty() && rel == kWorkingDir;
    if (!w.working && !is_working) {
        return false;
    }
    if (gone && (is_recycle || is_working)) {
        Logger::LogMsg(Logger::L_DEBUG, kLog,
                       "[DEBUG] detector-win2(%d): recreating working directory (%d)\n", __LINE__,
                       static_cast<int>(r.mask));
        if (is_working) {
            // A working directory moved elsewhere must not speak for this session any more.
            UnwatchTree(w.sess_id, kWorkingDir);
        }
        if (CreateWorkingDirectory(w.sess_id) != 0 ||
            (is_working && WatchOne(w.sess_id, kWorkingDir, true) != 0)) {
            Logger::LogMsg(Logger::L_WARNING, kLog,
                           "[WARNING] detector-win2(%d): cannot recreate the working directory "
                           "of session %llu\n",
                           __LINE__, static_cast<unsigned long long>(w.sess_id));
        }
    }
    Logger::LogMsg(Logger::L_DEBUG, kLog, "[DEBUG] detector-win2(%d): ignoring changes to %s\n",
                   __LINE__, rel.c_str_utf8());
    return true;
}

// A move-to: the second half of a rename when its move-from is pending, else a new item.
void Detector::HandleMovedTo(uint64_t sess_id, const Raw& r, const ustring& rel) {
    const bool is_dir = (r.mask & IN_ISDIR) != 0;
    auto from = cache.find(r.cookie);
    if (from != cache.end() && from->second.sess_id == sess_id) {
        const ustring old_rel = from->second.rel;
        cache.erase(from);
        if (is_dir) {
            RenameTree(sess_id, old_rel, rel);
        }
        Translate(sess_id, Event::EV_RENAME, old_rel, rel);
        return;
    }
    if (from != cache.end()) {
        // Moved over from another session: that one lost it first.
        const PendingMove gone = from->second;
        cache.erase(from);
        if (gone.is_dir) {
            UnwatchTree(gone.sess_id, gone.rel);
        }
        Translate(gone.sess_id, Event::EV_REMOVE, gone.rel, ustring());
    }
    if (is_dir) {
        (void)WatchTree(sess_id, rel);  // -1 when it is gone already: its removal record follows
    }
    Translate(sess_id, Event::EV_CREATE, rel, ustring());
}

void Detector::HandleRecord(const Raw& r) {
    auto it = m_watches.find(r.wd);
    if (it == m_watches.end()) {
        return;  // a watch dropped meanwhile
    }
    const WatchDir w = it->second;
    if ((r.mask & IN_IGNORED) != 0) {
        m_watches.erase(it);
        return;
    }
    if (index.count(w.sess_id) == 0) {
        return;
    }
    if (r.name.empty()) {
        // Records about a watched directory itself; only the loss of the root matters.
        if ((r.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0 && w.rel.empty()) {
            Logger::LogMsg(Logger::L_WARNING, kLog,
                           "[WARNING] detector-win2(%d): watch root of session %llu (%s) is gone\n",
                           __LINE__, static_cast<unsigned long long>(w.sess_id),
                           index[w.sess_id].path.c_str_utf8());
        }
        return;
    }
    const ustring rel = w.rel + "/" + r.name;
    if (HandleWorkingDir(w, r, rel)) {
        return;
    }
    Logger::LogMsg(Logger::L_DEBUG, kLog,
                   "[DEBUG] detector-win2(%d): Notification: NextEntryOffset: %d, "
                   "FileNameLength: %d, %s, %s\n",
                   __LINE__, static_cast<int>(r.offset), static_cast<int>(r.name.size()),
                   ActionName(r.mask), rel.c_str_utf8());
    const bool is_dir = (r.mask & IN_ISDIR) != 0;
    if (r.mask & IN_MOVED_FROM) {
        Logger::LogMsg(Logger::L_DEBUG, kLog, "[DEBUG] detector-win2(%d): hide rename event (%s)\n",
                       __LINE__, rel.c_str_utf8());
        cache[r.cookie] = PendingMove{w.sess_id, rel, is_dir};
        return;
    }
    if (r.mask & IN_MOVED_TO) {
        HandleMovedTo(w.sess_id, r, rel);
        return;
    }
    if (r.mask & IN_CREATE) {
        if (is_dir) {
            (void)WatchTree(w.sess_id, rel);  // -1 when gone already: a removal record follows
        } else {
            // A new file is reported when its writer closes it; links get no close.
            struct stat st;
            const ustring full = index[w.sess_id].path + rel;
            if (lstat(full.c_str_utf8(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink <= 1) {
                return;
            }
        }
        Translate(w.sess_id, Event::EV_CREATE, rel, ustring());
        return;
    }
    if (r.mask & IN_DELETE) {
        Translate(w.sess_id, Event::EV_REMOVE, rel, ustring());
        return;
    }
    if (r.mask & (IN_CLOSE_WRITE | IN_ATTRIB)) {
        Translate(w.sess_id, Event::EV_MODIFY, rel, ustring());
        return;
    }
    Logger::LogMsg(Logger::L_ERR, kLog, "[ERROR] detector-win2(%d): invalie file action (%d)\n",
                   __LINE__, static_cast<int>(r.mask));
}

// The item is gone: report it only when the event database knows it.
bool Detector::ClassifyMissing(uint64_t sess_id, const ustring& rel, Event& e) {
    Registry::Entry entry;
    if (Registry::getInstance().Find(sess_id, entry) == 0) {
        Logger::LogMsg(
            Logger::L_WARNING, kLog,
            "[WARNING] detector-win2(%d): can not find registry entry for session %llu \n",
            __LINE__, static_cast<unsigned long long>(sess_id));
        return false;
    }
    ClientFileEventInfo info;
    if (entry.event_db == nullptr || entry.event_db->getEventInfo(rel, info) != 1) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] detector-win2(%d): can't find file type of deleted item %s\n",
                       __LINE__, rel.c_str_utf8());
        return false;
    }
    if (info.IsDir()) {
        e.m_mode |= Event::F_DIR;
    }
    Logger::LogMsg(Logger::L_DEBUG, kLog,
                   "[DEBUG] detector-win2(%d): file type of deleted item %s is %d\n", __LINE__,
                   rel.c_str_utf8(), info.fileType);
    return true;
}

void Detector::Translate(uint64_t sess_id, Event::Type type, const ustring& rel,
                         const ustring& new_rel) {
    Event e;
    e.m_type = type;
    e.m_sess_id = sess_id;
    e.m_path = rel;
    const ustring& look = type == Event::EV_RENAME ? new_rel : rel;
    if (type == Event::EV_RENAME) {
        e.m_opt = new_rel;
    }
    struct stat st;
    const ustring full = index[sess_id].path + look;
    if (lstat(full.c_str_utf8(), &st) != 0) {
        if (!ClassifyMissing(sess_id, look, e)) {
            if (type == Event::EV_RENAME) {
                // The new name is gone again and was never synced; the old name still went
                // away, and no later record speaks for it.
                Translate(sess_id, Event::EV_REMOVE, rel, ustring());
            }
            return;
        }
    } else if (S_ISDIR(st.st_mode)) {
        if (type == Event::EV_MODIFY) {
            return;  // touching a directory changes nothing to sync
        }
        e.m_mode |= Event::F_DIR;
    }
    PushTranslated(e);
}

void Detector::PushTranslated(Event& e) {
    Logger::LogMsg(Logger::L_DEBUG, kLog, "[DEBUG] detector-win2(%d): PushEvent: %s at %llu\n",
                   __LINE__, e.toString().c_str_utf8(),
                   static_cast<unsigned long long>(e.m_sess_id));
    Event last = e;
    if (e.m_type == Event::EV_RENAME) {
        Event removal = e;
        removal.m_type = Event::EV_REMOVE;
        removal.m_opt.clear();
        m_manager->PushLocalEvent(removal);
        last.m_type = Event::EV_CREATE;
        last.m_path = e.m_opt;
        last.m_opt.clear();
    }
    m_manager->PushLocalEvent(last);
    if (last.m_type == Event::EV_CREATE && last.IsDir()) {
        m_manager->IssueExpand(last.m_sess_id, last.m_path);
    }
}
