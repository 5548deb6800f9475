// The sync room's log lines: the call names the level and the message; the level's tag, the
// source name and the line number come from here. Formats are string literals, checked like
// printf's.
//
//   SYNC_LOG(kLog, "worker", L_INFO, "UploadLocal: '%s' vanished\n", path)
//     writes "[INFO] worker(<line>): UploadLocal: '<path>' vanished" in the component kLog;
//   TASK_LOG(m_log, L_ERR, "request channel: %s", text)
//     writes a TaskLog line (its component, source and prefix; see sync/task_log.h), and
//     TASK_LOG_PLAIN the same without the task's prefix.
#pragma once

#include "base/logger.h"

#define SYNC_LOG_TAG_L_CRIT "[CRIT]"
#define SYNC_LOG_TAG_L_ERR "[ERROR]"
#define SYNC_LOG_TAG_L_WARNING "[WARNING]"
#define SYNC_LOG_TAG_L_NOTICE "[NOTE]"
#define SYNC_LOG_TAG_L_INFO "[INFO]"
#define SYNC_LOG_TAG_L_DEBUG "[DEBUG]"

#define SYNC_LOG(component, source, level, format, ...)                                       \
    Logger::LogMsg(Logger::level, component, SYNC_LOG_TAG_##level " " source "(%d): " format, \
                   __LINE__ __VA_OPT__(, ) __VA_ARGS__)

#define TASK_LOG(log, level, format, ...) \
    (log)(Logger::level, __LINE__, format __VA_OPT__(, ) __VA_ARGS__)
#define TASK_LOG_PLAIN(log, level, format, ...) \
    (log).Plain(Logger::level, __LINE__, format __VA_OPT__(, ) __VA_ARGS__)
