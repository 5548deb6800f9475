// The worker's log line. WORKER_LOG(L_INFO, "UploadLocal: '%s' vanished\n", path) writes
//   [INFO] worker(<line>): UploadLocal: '<path>' vanished
// in the "worker_debug" component (see sync/sync_log.h).
#pragma once

#include "sync/sync_log.h"

// Component the worker's lines are filed under (its threshold in the log level file).
inline constexpr const char* kWorkerLog = "worker_debug";

#define WORKER_LOG(level, format, ...) \
    SYNC_LOG(kWorkerLog, "worker", level, format __VA_OPT__(, ) __VA_ARGS__)
