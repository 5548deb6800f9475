/*
 * Locks and unlocks a borrowed, optional mutex for one owner and logs each start and end at debug
 * level.
 */
#include "base/critical_section.h"

#include "base/logger.h"

CriticalSection::~CriticalSection() {
    if (in_lock) {
        end();
    }
}

void CriticalSection::start() {
    if (lock_mutex != nullptr && !in_lock) {
        lock_mutex->lock();
        in_lock = true;
    }
    // Logged even when nothing was locked.
    Logger::LogMsg(Logger::L_DEBUG, "utility_debug",
                   "[DEBUG] utility(%d): entering critical section\n", __LINE__);
}

void CriticalSection::end() {
    if (in_lock) {
        in_lock = false;
        lock_mutex->unlock();
    }
    Logger::LogMsg(Logger::L_DEBUG, "utility_debug",
                   "[DEBUG] utility(%d): leaving critical section\n", __LINE__);
}
