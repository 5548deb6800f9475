// The one bounded wait of the tests: for a condition another thread or process makes true.
#pragma once

#include <chrono>
#include <thread>

// Checks `condition` every `step` until it holds or `deadline` has passed, then once more.
// Returns whether it became true. `condition` may have side effects (pulling queued events,
// for instance); it runs on the calling thread only. The deadline only bounds a failing test:
// a passing one returns as soon as the condition holds.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds deadline,
               std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end)
            return condition();
        std::this_thread::sleep_for(step);
    }
    return true;
}
