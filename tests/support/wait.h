// The one bounded wait of the tests: for a condition another thread or process makes true.
#pragma once

#include <chrono>
#include <thread>

// Sanitizer builds run the code several times slower, ThreadSanitizer most, and CI runs them
// two programs at a time; the deadlines below are stretched there so that slowness is not taken
// for a hang.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kWaitScale = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr int kWaitScale = 4;
#else
inline constexpr int kWaitScale = 1;
#endif
#else
inline constexpr int kWaitScale = 1;
#endif

// `deadline` as this build waits it (see kWaitScale).
template <typename Duration>
constexpr Duration ScaledDeadline(Duration deadline) {
    return deadline * kWaitScale;
}

// Checks `condition` every `step` until it holds or `deadline` (stretched in a sanitizer build)
// has passed, then once more. Returns whether it became true. `condition` may have side effects
// (pulling queued events, for instance); it runs on the calling thread only. The deadline only
// bounds a failing test: a passing one returns as soon as the condition holds.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds deadline,
               std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    const auto end = std::chrono::steady_clock::now() + ScaledDeadline(deadline);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end)
            return condition();
        std::this_thread::sleep_for(step);
    }
    return true;
}
