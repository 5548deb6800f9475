// Detector: the watch tables and the loop. Record translation is in detector_translate.cpp.
#include "events/detector.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/file_ops.h"
#include "base/logger.h"
#include "base/posix_io.h"
#include "events/event_manager.h"

namespace {
const char* const kLog = "detector_debug";

// Directory watches cover entries created, removed, moved in or out, closed after writing, or
// changed in attributes, plus the watched directory's own removal or move. IN_ONLYDIR and
// IN_DONT_FOLLOW make the call fail on anything but a real directory. IN_EXCL_UNLINK drops records
// from children that are already unlinked.
constexpr uint32_t kDirMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                              IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                              IN_DONT_FOLLOW | IN_EXCL_UNLINK;
// Inside the working directory only the recycle folder's removal matters.
constexpr uint32_t kWorkingMask = IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR | IN_DONT_FOLLOW;

constexpr size_t kReadBuffer = 16384;
// Upper bound of reads in one drain of the queue (the queue itself is bounded by the kernel).
constexpr int kMaxReads = 4096;

// True when rel is root or lies below it. An empty root, the session root, holds every path.
// Example: root "/a" holds "/a" and "/a/b" but not "/ab".
bool Under(const ustring& rel, const ustring& root) {
    if (root.empty()) {
        return true;
    }
    return rel == root || (rel.length() > root.length() && rel.compare(root, root.length()) == 0 &&
                           rel[root.length()] == '/');
}

// Used only for the warning in EnterFallback.
long ReadWatchLimit() {
    std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
    long value = -1;
    in >> value;
    return value;
}
}  // namespace

Detector::Detector(EventManager* manager)
    : m_manager(manager != nullptr ? manager : &EventManager::getInstance()) {
    // Both descriptors are non-blocking: ReadRecords reads until a read fails, and the eventfd
    // serves only to wake poll. A failed inotify_init1 leaves m_fd negative, which AddWatch
    // reports as EMFILE.
    m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    m_wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // The manager calls CatchUp from other threads. The destructor unregisters it before tearing
    // anything down.
    m_manager->SetWatcherCatchUp(this, [this] { return CatchUp(); });
}

Detector::~Detector() {
    m_manager->SetWatcherCatchUp(this, nullptr);  // waits for a call under way
    // Stop wakes the loop and any waiting CatchUp. The descriptors are closed only after Join, so
    // the loop never polls a closed one.
    Stop();
    (void)Join();  // -1 only when the loop never ran: nothing to wait for
    if (m_fd >= 0) {
        close(m_fd);
    }
    if (m_wake_fd >= 0) {
        close(m_wake_fd);
    }
}

int Detector::AddOneWatch(int fd, const char* path, uint32_t mask) {
    return inotify_add_watch(fd, path, mask);
}

void Detector::SetFallbackInterval(std::chrono::milliseconds interval) {
    std::lock_guard<std::mutex> guard(lock);
    // EnterFallback and RunFallbackRescans read this value under the same lock.
    m_fallback_interval = interval;
}

size_t Detector::WatchCount() {
    std::lock_guard<std::mutex> guard(lock);
    return m_watches.size();
}

int Detector::CreateWorkingDirectory(uint64_t sess_id) {
    const ustring& root = index[sess_id].path;
    Logger::LogMsg(Logger::L_DEBUG, kLog,
                   "[DEBUG] detector-win2(%d): creating working directory under %s\n", __LINE__,
                   root.c_str_utf8());
    const ustring working = root + kWorkingDir;
    // Both the working directory and its recycle folder must be created. Either failure makes
    // AddWatch fail.
    if (FSMKDir(working, false) != 0 || FSMKDir(working + kRecycleDir, false) != 0) {
        return -1;
    }
    return 0;
}

// 0, or -errno of the failed inotify_add_watch.
int Detector::WatchOne(uint64_t sess_id, const ustring& rel, bool working) {
    const ustring full = index[sess_id].path + rel;
    const int wd = AddOneWatch(m_fd, full.c_str_utf8(), working ? kWorkingMask : kDirMask);
    if (wd < 0) {
        // errno is read right after the failed call, before anything else can change it.
        return -errno;
    }
    // inotify returns the same descriptor for a directory that is already watched on this
    // instance, so nested sessions meet here. Adding again within one session overwrites that
    // session's entry.
    auto it = m_watches.find(wd);
    if (it != m_watches.end() && it->second.sess_id != sess_id) {
        // Nested sessions share the directory; the first session keeps reporting it.
        Logger::LogMsg(Logger::L_WARNING, kLog,
                       "[WARNING] detector-win2(%d): %s is already watched for session %llu\n",
                       __LINE__, full.c_str_utf8(),
                       static_cast<unsigned long long>(it->second.sess_id));
        return 0;
    }
    m_watches[wd] = WatchDir{sess_id, rel, working};
    return 0;
}

void Detector::EnterFallback(uint64_t sess_id, const ustring& full) {
    session_info& info = index[sess_id];
    // Each session enters fallback only once. Later hits of the limit only return.
    if (info.fallback) {
        return;
    }
    info.fallback = true;
    // The first full rescan comes one interval after the limit was hit.
    info.next_rescan = std::chrono::steady_clock::now() + m_fallback_interval;
    Logger::LogMsg(Logger::L_WARNING, kLog,
                   "[WARNING] detector-win2(%d): inotify watch limit reached "
                   "(fs.inotify.max_user_watches = %ld) at %s; session %llu falls back to a full "
                   "rescan every %lld ms\n",
                   __LINE__, ReadWatchLimit(), full.c_str_utf8(),
                   static_cast<unsigned long long>(sess_id),
                   static_cast<long long>(m_fallback_interval.count()));
}

// Watches `rel` and every directory below it (links are not followed, the working directory
// gets its own narrow watch). -1 only when `rel` itself cannot be watched for a reason other
// than the watch limit.
int Detector::WatchTree(uint64_t sess_id, const ustring& rel) {
    // An explicit stack, walked depth-first, replaces recursion.
    std::vector<ustring> todo{rel};
    bool first = true;
    while (!todo.empty()) {
        const ustring dir = todo.back();
        todo.pop_back();
        const int rc = WatchOne(sess_id, dir, false);
        // At the watch limit the rest of the tree stays unwatched, and the session is rescanned
        // periodically instead. This still counts as success, and the watches already added stay
        // in place.
        if (rc == -ENOSPC) {
            EnterFallback(sess_id, index[sess_id].path + dir);
            return 0;
        }
        if (rc != 0) {
            // Only a failure on rel itself is an error. A subdirectory that cannot be watched
            // later is skipped.
            if (first) {
                return -1;
            }
            continue;  // vanished meanwhile: its parent's records tell the rest
        }
        first = false;
        DIR_HANDLE dh;
        DIR_ENTRY ent;
        FSOpenDir(index[sess_id].path + dir, 0, dh);
        while (FSReadDir(dh, ent) == 1) {
            // Only entries whose reported type is a directory are descended into.
            if (ent.name == "." || ent.name == ".." || ent.type != FT_DIR) {
                continue;
            }
            const ustring child = dir + "/" + ent.name;
            // The working directory gets the narrow watch and is never walked.
            if (child == kWorkingDir) {
                if (WatchOne(sess_id, child, true) == -ENOSPC) {
                    EnterFallback(sess_id, index[sess_id].path + child);
                }
                continue;
            }
            todo.push_back(child);
        }
        FSCloseDir(dh);
    }
    return 0;
}

void Detector::UnwatchTree(uint64_t sess_id, const ustring& rel) {
    for (auto it = m_watches.begin(); it != m_watches.end();) {
        // An empty rel removes every watch of the session, because Under holds for any path then.
        if (it->second.sess_id == sess_id && Under(it->second.rel, rel)) {
            inotify_rm_watch(m_fd, it->first);
            it = m_watches.erase(it);
        } else {
            ++it;
        }
    }
}

void Detector::RenameTree(uint64_t sess_id, const ustring& from, const ustring& to) {
    for (auto& [wd, w] : m_watches) {
        // Each watch follows its directory's inode, so after a move only the rel paths change.
        // Example: from "/a" to "/b" turns "/a/c" into "/b/c". An empty from is skipped because it
        // would prefix every path of the session.
        if (w.sess_id == sess_id && !from.empty() && Under(w.rel, from)) {
            w.rel = to + w.rel.substr(from.length());
        }
    }
}

// Callers hold lock. This removes the session's watches, its index entry and its cache entries.
void Detector::DropSession(uint64_t sess_id) {
    UnwatchTree(sess_id, ustring());
    index.erase(sess_id);
    for (auto it = cache.begin(); it != cache.end();) {
        it = it->second.sess_id == sess_id ? cache.erase(it) : std::next(it);
    }
}

int Detector::AddWatch(const ustring& path, uint64_t sess_id) {
    Logger::LogMsg(Logger::L_DEBUG, kLog, "[DEBUG] detector-win2(%d): Detector add watch: %s\n",
                   __LINE__, path.c_str_utf8());
    std::lock_guard<std::mutex> guard(lock);
    struct stat st;
    int err = 0;
    if (m_fd < 0) {
        err = EMFILE;
    } else if (lstat(path.c_str_utf8(), &st) != 0) {
        err = errno;
    } else if (!S_ISDIR(st.st_mode)) {
        err = ENOTDIR;
    }
    if (err != 0) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] detector-win2(%d): CreateFile(%s): Error code: %d\n", __LINE__,
                       path.c_str_utf8(), err);
        return -1;
    }
    // Any earlier state under this session id is dropped first, so adding again replaces it.
    DropSession(sess_id);
    ustring root = path;
    // Trailing slashes are cut, but a lone "/" stays. Example: "/data//" becomes "/data".
    while (root.length() > 1 && root[root.length() - 1] == '/') {
        root = root.substr(0, root.length() - 1);
    }
    index[sess_id].path = root;
    // On failure the session is dropped again, so no half-watched session remains. Hitting the
    // watch limit does not fail here, because WatchTree returns 0 in that case.
    if (CreateWorkingDirectory(sess_id) != 0 || WatchTree(sess_id, ustring()) != 0) {
        DropSession(sess_id);
        return -1;
    }
    return 0;
}

void Detector::RemoveWatch(uint64_t sess_id) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = index.find(sess_id);
    if (it == index.end()) {
        return;
    }
    Logger::LogMsg(Logger::L_DEBUG, kLog, "[DEBUG] detector-win2(%d): session #%llu (%s) down\n",
                   __LINE__, static_cast<unsigned long long>(sess_id),
                   it->second.path.c_str_utf8());
    DropSession(sess_id);
}

void Detector::Clear() {
    std::lock_guard<std::mutex> guard(lock);
    // DropSession erases the entry the iterator points to, so each pass takes begin() afresh.
    while (!index.empty()) {
        auto it = index.begin();
        Logger::LogMsg(Logger::L_DEBUG, kLog,
                       "[DEBUG] detector-win2(%d): session #%llu (%s) down\n", __LINE__,
                       static_cast<unsigned long long>(it->first), it->second.path.c_str_utf8());
        DropSession(it->first);
    }
}

int Detector::Stop() {
    Task::Stop();
    if (m_wake_fd >= 0) {
        const uint64_t one = 1;
        // The eventfd write makes a poll in ReadRecords, or in the pause wait, return at once.
        [[maybe_unused]] ssize_t n = write(m_wake_fd, &one, sizeof(one));
    }
    {
        std::lock_guard<std::mutex> g(m_catch_lock);
        // Set under m_catch_lock so a waiting CatchUp's predicate sees it. DoTask clears it when
        // the loop starts again.
        m_stopped = true;
        m_catch_cv.notify_all();  // a waiting CatchUp gives up
    }
    return 0;
}

bool Detector::CatchUp() {
    uint64_t ticket = 0;
    {
        std::lock_guard<std::mutex> g(m_catch_lock);
        // Tickets count the calls. The loop copies m_catch_asked before reading the queue. Once
        // the batch is handled and the queue is drained, it stores that copy in m_catch_done. A
        // ticket at or below m_catch_done means every record queued before the call has been
        // handled. Example: tickets 5 and 6, taken before the loop copies 6, both return true
        // after that round; ticket 7 waits for the next round.
        ticket = ++m_catch_asked;
    }
    if (m_wake_fd >= 0) {
        const uint64_t one = 1;
        // Wakes the loop so it does not wait out its poll timeout.
        [[maybe_unused]] ssize_t n = write(m_wake_fd, &one, sizeof(one));
    }
    std::unique_lock<std::mutex> g(m_catch_lock);
    // The wait is bounded by m_catch_bound. The result is false on a time-out or after Stop, and
    // also while the loop is paused, since nothing is marked then.
    m_catch_cv.wait_for(g, m_catch_bound, [&] { return m_catch_done >= ticket || m_stopped; });
    return m_catch_done >= ticket;
}

uint64_t Detector::CatchUpCalls() {
    std::lock_guard<std::mutex> g(m_catch_lock);
    return m_catch_asked;
}

void Detector::MarkCaughtUp(uint64_t asked) {
    std::lock_guard<std::mutex> g(m_catch_lock);
    // m_catch_done only grows, so an older count cannot undo a later one.
    if (asked > m_catch_done) {
        m_catch_done = asked;
        m_catch_cv.notify_all();
    }
}

// Waits up to `timeout_ms` for records, then drains the queue into `out`. False when nothing
// arrived (time-out, wake-up or error).
bool Detector::ReadRecords(std::vector<Raw>& out, int timeout_ms, uint64_t* asked) {
    // Stays true on the early returns, so a round without records counts as drained.
    m_drained = true;
    pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wake_fd, POLLIN, 0}};
    const int n = poll(fds, 2, timeout_ms);
    // An interrupted poll is not logged; it simply yields no records.
    if (n < 0 && errno != EINTR) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] detector-win2(%d): WaitForMultipleObjects: Error Code: %d\n",
                       __LINE__, errno);
    }
    if (n > 0 && (fds[1].revents & POLLIN) != 0) {
        uint64_t value;
        // Reading resets the eventfd counter, so the next poll waits again.
        [[maybe_unused]] ssize_t r = read(m_wake_fd, &value, sizeof(value));
    }
    if (asked != nullptr) {
        // Taken before the queue is read: whatever a CatchUp caller up to here saw is in it.
        std::lock_guard<std::mutex> g(m_catch_lock);
        *asked = m_catch_asked;
    } else if (n <= 0 || (fds[0].revents & POLLIN) == 0) {
        // Without a catch-up count, the queue is read only when poll reported it readable. With
        // one, it is always tried, and the non-blocking read fails at once on an empty queue.
        return false;
    }
    // Aligned because the records are read in place as inotify_event.
    alignas(inotify_event) char buf[kReadBuffer];
    m_drained = false;
    // When every one of the kMaxReads reads returns data, m_drained stays false and DoTask leaves
    // this round's catch-up count unmarked.
    for (int reads = 0; reads < kMaxReads; ++reads) {
        const ssize_t len = posix_io::RetryEintr([&] { return read(m_fd, buf, sizeof(buf)); });
        if (len <= 0) {
            m_drained = true;
            break;
        }
        for (ssize_t off = 0; off < len;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
            // Each record is the fixed header followed by len name bytes padded with NULs; strnlen
            // cuts the name at the first NUL. The last Raw field is the record's size when another
            // record follows in this buffer, and 0 for the buffer's last record.
            const ssize_t next = off + static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            Raw raw{ev->wd, ev->mask, ev->cookie,
                    ev->len > 0 ? std::string(ev->name, strnlen(ev->name, ev->len)) : std::string(),
                    static_cast<uint32_t>(next < len ? next - off : 0)};
            out.push_back(std::move(raw));
            off = next;
        }
    }
    return !out.empty();
}

// Issues the due rescans of sessions in fallback mode; returns how long the loop may wait
// for records before the next one is due (at most 1000 ms).
int Detector::RunFallbackRescans() {
    const auto now = std::chrono::steady_clock::now();
    // The loop's default wait when no rescan is due sooner.
    auto wait = std::chrono::milliseconds(1000);
    for (auto& [sess_id, info] : index) {
        if (!info.fallback) {
            continue;
        }
        if (now >= info.next_rescan) {
            Logger::LogMsg(Logger::L_INFO, kLog,
                           "[INFO] detector-win2(%d): periodic rescan of session %llu (watch "
                           "limit)\n",
                           __LINE__, static_cast<unsigned long long>(sess_id));
            // Each rescan covers the whole session root.
            m_manager->IssueRescan(sess_id, "/", false);
            // Rescheduled from now rather than from the missed deadline, so a late loop issues one
            // rescan, not a burst.
            info.next_rescan = now + m_fallback_interval;
        }
        wait = std::min(
            wait, std::chrono::duration_cast<std::chrono::milliseconds>(info.next_rescan - now));
    }
    // A deadline 400 ms away yields 400. A negative remainder is clamped to 0.
    return static_cast<int>(std::max<int64_t>(wait.count(), 0));
}

void Detector::DoTask() {
    Logger::LogMsg(Logger::L_DEBUG, kLog, "[DEBUG] detector-win2(%d): detector start\n", __LINE__);
    {
        std::lock_guard<std::mutex> g(m_catch_lock);
        // Cleared so a restarted loop serves CatchUp calls again.
        m_stopped = false;
    }
    for (;;) {
        const State state = GetState();
        if (state == STOP) {
            Logger::LogMsg(Logger::L_DEBUG, kLog, "[DEBUG] detector-win2(%d): detector stop\n",
                           __LINE__);
            return;
        }
        std::vector<Raw> batch;
        // While paused, only the eventfd is polled, for at most a second at a time. CatchUp
        // callers are not marked and time out.
        if (state == PAUSE) {
            // Records wait in the kernel queue meanwhile (an overflow leads to a rescan).
            pollfd wake{m_wake_fd, POLLIN, 0};
            if (poll(&wake, 1, 1000) > 0) {
                uint64_t value;
                [[maybe_unused]] ssize_t r = read(m_wake_fd, &value, sizeof(value));
            }
            continue;
        }
        uint64_t asked = 0;
        int timeout_ms = 1000;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (index.empty()) {
                Logger::LogMsg(Logger::L_DEBUG, kLog,
                               "[DEBUG] detector-win2(%d): No watch folder.\n", __LINE__);
            }
            // Called under lock because the rescans walk the session table.
            timeout_ms = RunFallbackRescans();
        }
        if (!ReadRecords(batch, timeout_ms, &asked)) {
            Logger::LogMsg(Logger::L_DEBUG, kLog, "[DEBUG] detector-win2(%d): No incoming events\n",
                           __LINE__);
            // Nothing was queued when asked was taken, so every caller up to that ticket is caught
            // up.
            MarkCaughtUp(asked);
            continue;
        }
        Logger::LogMsg(Logger::L_DEBUG, kLog, "[DEBUG] detector-win2(%d): Events at index %d\n",
                       __LINE__, 0);
        bool drained = false;
        {
            std::lock_guard<std::mutex> guard(lock);
            // The batch is handled under lock because AddWatch, RemoveWatch and Clear change the
            // same tables.
            HandleBatch(batch);
            drained = m_drained;
        }
        // Only a fully drained queue shows that the callers' records were handled. Otherwise a
        // later round marks them.
        if (drained) {
            MarkCaughtUp(asked);
        }
    }
}
