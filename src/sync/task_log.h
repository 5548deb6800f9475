// Log lines of the server-facing tasks: "[LEVEL] source(line): <prefix>message" in the task's
// component, e.g. "[ERROR] syncer(120): Syncer: request channel: ...". One place builds the
// level tag, the source name and the prefix, so the tasks and the shared exchange write the
// same shape. Thread-safe (the logger locks).
#pragma once

#include <cstdarg>
#include <string>
#include <utility>

class TaskLog {
  public:
    TaskLog(const char* component, const char* source, std::string prefix = "")
        : m_component(component), m_source(source), m_prefix(std::move(prefix)) {}

    // A line with the prefix; the newline is added.
    void operator()(int level, int line, const char* format, ...) const
        __attribute__((format(printf, 4, 5)));
    // A line without the prefix.
    void Plain(int level, int line, const char* format, ...) const
        __attribute__((format(printf, 4, 5)));
    // Whether a line of `level` would be written (spares building costly arguments).
    [[nodiscard]] bool Enabled(int level) const;

    const char* component() const { return m_component; }

  private:
    void Write(int level, int line, bool prefixed, const char* format, va_list args) const
        __attribute__((format(printf, 5, 0)));

    const char* m_component;
    const char* m_source;
    std::string m_prefix;
};
