// The worker's log line. WORKER_LOG(L_INFO, "UploadLocal: '%s' vanished\n", path) writes
//   [INFO] worker(<line>): UploadLocal: '<path>' vanished
// in the "worker_debug" component: the level's tag, the source name and the line number come
// from here, so a call states only what happened. The format must be a string literal (it is
// joined to the prefix at compile time and checked like printf's).
#pragma once

#include "base/logger.h"

// Component the worker's lines are filed under (its threshold in the log level file).
inline constexpr const char* kWorkerLog = "worker_debug";

#define WORKER_LOG_TAG_L_CRIT "[CRIT]"
#define WORKER_LOG_TAG_L_ERR "[ERROR]"
#define WORKER_LOG_TAG_L_WARNING "[WARNING]"
#define WORKER_LOG_TAG_L_NOTICE "[NOTE]"
#define WORKER_LOG_TAG_L_INFO "[INFO]"
#define WORKER_LOG_TAG_L_DEBUG "[DEBUG]"

#define WORKER_LOG(level, format, ...)                                                       \
    Logger::LogMsg(Logger::level, kWorkerLog, WORKER_LOG_TAG_##level " worker(%d): " format, \
                   __LINE__ __VA_OPT__(, ) __VA_ARGS__)
