// Runs slow work while the peer is kept waiting politely: the work runs on a helper thread and
// the calling thread calls `tick` (which sends a keep-alive) each time `period` passes without
// the work ending.
#pragma once

#include <chrono>
#include <functional>

// Returns the work's result once it has ended; `tick` runs on the calling thread only.
[[nodiscard]] int RunWithTicks(const std::function<int()>& work, std::chrono::milliseconds period,
                               const std::function<void()>& tick);
