// RecycleCleaner: the task that empties each session's local recycle bin of items that have
// been there for more than 30 minutes. It visits one session per second (registry order,
// wrapping around) and deletes everything older in one batch per session.
//
// The registry entry's recycle_time is the time of the oldest item in the bin (0 = none
// known): the worker lowers it when it recycles something, the cleaner sets it after a batch.
//
// Threads: DoTask runs on the task's own thread; Pause/Resume/Stop come from the controlling
// thread. The cleaner reads the registry through copies, writes only recycle_time (through the
// registry's lock), and reaches the recycle records through the event database's own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "base/ustring.h"
#include "core/registry.h"
#include "core/task.h"

class RecycleCleaner : public Task {
  public:
    // Items stay at least this long in the bin.
    static constexpr uint32_t kKeepSeconds = 1800;

    struct Context {
        Registry::Entry entry;  // copy of the session being visited
    };

    RecycleCleaner();
    ~RecycleCleaner() override;

    void DoTask() override;

    // Moves the context to the session after the current one: true, or false with the context
    // cleared when the registry is empty.
    [[nodiscard]] bool UpdateContext();
    // Cleans the context's session: deletes the items recycled at least kKeepSeconds ago and
    // their records, then stores the time of the oldest remaining item in the registry.
    // True (also when there is nothing to do or the session is paused); false on a database
    // failure or when aborted (records are then kept, so the batch is redone later).
    [[nodiscard]] bool Rotate();
    // The context session's recycle bin: local folder + working directory + "/#KestRecycle".
    ustring GetRecycleBinDir() const;

    // The clock in seconds since 1970 (the system clock unless replaced, e.g. by tests).
    void SetClock(std::function<uint32_t()> now);
    const Context& GetContext() const { return context; }

  private:
    Context context;
    std::function<uint32_t()> m_now;
};
