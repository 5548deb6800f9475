/*
 * Runs the recycle-bin cleaner. Each pass moves the context to the next registered session and,
 * once its oldest recycled item is older than kKeepSeconds, deletes the due items from the bin. It
 * then drops their records from the session's event database and stores the new oldest time back
 * in the registry. The clock goes through m_now so it can be replaced.
 */
#include "sync/recycle_cleaner.h"

#include <chrono>
#include <ctime>
#include <set>
#include <thread>

#include "base/file_ops.h"
#include "base/logger.h"
#include "store/file_event_db.h"
#include "sync/sync_log.h"

namespace {
const char* const kLog = "recycle_cleaner_debug";

// Seconds since 1970, truncated to the 32-bit width the cleaner compares with.
uint32_t SystemNow() {
    return static_cast<uint32_t>(std::time(nullptr));
}
}  // namespace

RecycleCleaner::RecycleCleaner() : m_now(SystemNow) {}

RecycleCleaner::~RecycleCleaner() {
    Stop();
    (void)Join();  // -1 only when the task never ran: nothing to wait for
}

void RecycleCleaner::SetClock(std::function<uint32_t()> now) {
    m_now = std::move(now);
}

ustring RecycleCleaner::GetRecycleBinDir() const {
    return context.entry.local_path + "/" + ".ObranvelWorkingDirectory" + "/#KestRecycle";
}

bool RecycleCleaner::UpdateContext() {
    if (Registry::getInstance().FindNext(context.entry.sess_id, context.entry) == 0) {
        context.entry.clear();
        return false;
    }
    return true;
}

bool RecycleCleaner::Rotate() {
    const Registry::Entry& entry = context.entry;
    const uint32_t now = m_now();
    // A paused session may be about to be removed together with its database.
    if (entry.recycle_time == 0 || entry.pause || entry.event_db == nullptr ||
        now < entry.recycle_time || now - entry.recycle_time < kKeepSeconds) {
        return true;
    }
    const uint32_t criterion = now - kKeepSeconds;
    std::set<ustring> names;
    if (entry.event_db->getRotateList(criterion, names) != 0) {
        SYNC_LOG(kLog, "recycle-cleaner", L_ERR, "Failed to getRotateList.\n");
        return false;
    }
    const ustring bin = GetRecycleBinDir();
    for (const ustring& name : names) {
        // Leaving before rmRotateRecords keeps every record, so the whole batch is listed again on
        // a later pass.
        if (Aborted()) {
            return false;
        }
        const ustring path = bin + name;
        SYNC_LOG(kLog, "recycle-cleaner", L_DEBUG, "Need rotate '%s'.\n", path.c_str_utf8());
        // A file that cannot be removed is only logged; its record is still dropped below.
        if (FSRemove(path, false) != 0) {
            SYNC_LOG(kLog, "recycle-cleaner", L_ERR, "Failed to remove file. at '%s'\n",
                     path.c_str_utf8());
        }
    }
    if (entry.event_db->rmRotateRecords(criterion) != 0) {
        SYNC_LOG(kLog, "recycle-cleaner", L_ERR, "Failed to rmRotateRecords.\n");
        return false;
    }
    uint32_t oldest = 0;
    // oldest goes to the registry so that later visits can skip the session until it is due.
    if (entry.event_db->getOldestRecyleTime(oldest) != 0) {
        SYNC_LOG(kLog, "recycle-cleaner", L_ERR, "Failed to getOldestRecyleTime.\n");
        return false;
    }
    Registry::getInstance().UpdateRecycleTime(entry, oldest);
    return true;
}

void RecycleCleaner::DoTask() {
    SYNC_LOG(kLog, "recycle-cleaner", L_DEBUG, "RecycleCleaner START.\n");
    for (;;) {
        const State state = GetState();
        if (state == STOP) {
            SYNC_LOG(kLog, "recycle-cleaner", L_DEBUG, "RecycleCleaner : stop working\n");
            return;
        }
        if (state == PAUSE) {
            // Wait returns at once while paused; look at the state again every 100 ms.
            for (int i = 0; i < 10 && GetState() == PAUSE; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            continue;
        }
        const bool ok = UpdateContext() && Rotate();
        // A failed or empty pass backs off to 3 s; otherwise the next session is visited after 1
        // s.
        Wait(ok ? 1 : 3);
    }
}
