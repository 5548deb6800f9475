/*
 * Formats the task log lines. Both public entry points hand their arguments to Write, which
 * returns at once when the component's level is disabled. Otherwise it formats the message into a
 * fixed buffer and adds the level tag, the source, the line number, the prefix when asked for, and
 * the newline.
 */
#include "sync/task_log.h"

#include <cstdarg>
#include <cstdio>

#include "base/logger.h"

namespace {

// EMERG and ALERT share the CRIT tag, and any level not listed here is tagged DEBUG.
const char* LevelTag(int level) {
    switch (level) {
        case Logger::L_EMERG:
        case Logger::L_ALERT:
        case Logger::L_CRIT:
            return "CRIT";
        case Logger::L_ERR:
            return "ERROR";
        case Logger::L_WARNING:
            return "WARNING";
        case Logger::L_NOTICE:
            return "NOTE";
        case Logger::L_INFO:
            return "INFO";
        default:
            return "DEBUG";
    }
}

}  // namespace

bool TaskLog::Enabled(int level) const {
    return Logger::IsEnabled(level, m_component);
}

void TaskLog::operator()(int level, int line, const char* format, ...) const {
    va_list args;
    va_start(args, format);
    Write(level, line, true, format, args);
    va_end(args);
}

void TaskLog::Plain(int level, int line, const char* format, ...) const {
    va_list args;
    va_start(args, format);
    Write(level, line, false, format, args);
    va_end(args);
}

void TaskLog::Write(int level, int line, bool prefixed, const char* format, va_list args) const {
    if (!Enabled(level)) {
        return;
    }
    char message[2048];
    // A message longer than the 2048-byte buffer is truncated by vsnprintf instead of overflowing
    // it.
    vsnprintf(message, sizeof message, format, args);
    Logger::LogMsg(level, m_component, "[%s] %s(%d): %s%s\n", LevelTag(level), m_source, line,
                   prefixed ? m_prefix.c_str() : "", message);
}
