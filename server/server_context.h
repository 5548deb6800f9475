// What every connection of the server shares: the settings, the login sessions, the storage
// and the stop flag.
#pragma once

#include <atomic>

#include "server/resume_writers.h"
#include "server/server_config.h"
#include "server/storage.h"

struct ServerContext {
    ServerConfig cfg;
    SessionTable sessions;
    Storage storage;
    ResumeWriters writers;
    // Set (atomically) to 1 on SIGTERM/SIGINT; every channel watches it, so blocked reads end
    // within one poll interval and no new request is read.
    int stop_flag = 0;
    // The test-only drop-after-N-bytes setting fires once per process.
    std::atomic<bool> drop_used{false};

    bool stopping() const { return __atomic_load_n(&stop_flag, __ATOMIC_SEQ_CST) != 0; }
};
