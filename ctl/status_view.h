// The status display of `corvanectl status` and of the live progress of `corvanectl sync`:
// per session its state and pending events, per busy worker the file, a progress bar, bytes
// and rate; and the --json form for scripts.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/pobject.h"

// Transfer rates from successive samples of a worker's progress.
class RateSampler {
  public:
    using Clock = std::chrono::steady_clock;
    // Bytes per second of the transfer of `path` in `session` since its previous sample (0 for
    // the first sample or when the transfer started anew).
    double Rate(uint64_t session, const std::string& path, uint64_t progress,
                Clock::time_point now);

  private:
    struct Sample {
        uint64_t progress;
        Clock::time_point at;
        double rate;
    };
    std::map<std::pair<uint64_t, std::string>, Sample> m_last;
};

struct StatusContext {
    std::map<uint64_t, std::string> folder_of;  // session id -> synced folder
    std::set<uint64_t> paused;                  // sessions paused through corvanectl
};

// "1.5 MiB", "512 B".
std::string HumanBytes(uint64_t bytes);
// "[#######-------------]" of `width` cells for done of total (total 0: empty bar).
std::string ProgressBar(uint64_t done, uint64_t total, int width);

// The lines of a get_status reply.
std::vector<std::string> StatusLines(const PObject& status, const StatusContext& ctx,
                                     RateSampler& rates, RateSampler::Clock::time_point now);
// The worker lines only (the live progress of `corvanectl sync`).
std::vector<std::string> WorkerLines(const PObject& status, const StatusContext& ctx,
                                     RateSampler& rates, RateSampler::Clock::time_point now);

// The reply for scripts: the daemon's keys ("session_list", "connection_list", "worker_list",
// each always present, possibly empty), each session and worker with its "folder" added and
// each session with "paused" (0/1); workers carry "rate" (bytes per second).
PObject StatusJson(const PObject& status, const StatusContext& ctx, RateSampler& rates,
                   RateSampler::Clock::time_point now);
