/*
 * Keeps one process-wide logger state behind a mutex and routes each message through WriteMessage.
 * WriteMessage checks the component's threshold, stamps the line and counts the bytes written to a
 * log file, so that the file can be rotated once it passes 1 MiB. Initialize replaces thresholds
 * and output and must run before other threads log; Rotate and Destroy work on the same state
 * under the same lock. Syslog-type loggers write unstamped lines to standard error.
 */
#include "base/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/config.h"
#include "base/posix_io.h"

namespace {

constexpr long kRotateBytes = 1048576;
constexpr int kDefaultThreshold = Logger::L_WARNING;

struct LoggerState {
    std::mutex mutex;
    Logger::Type type = Logger::STDOUT_LOGGER;
    FILE* output = stderr;
    // std::less<> lets thresholds be looked up by string_view without building a std::string.
    std::map<std::string, int, std::less<>> levels;
    std::string path;
    long written = -1;  // -1 disables rotation
    int rotate_count = 50;
};

// Function-local so that loggers in other files' static initialisers find it constructed.
LoggerState& State() {
    static LoggerState state;
    return state;
}

// Appending, not inherited by child processes; readable by the owner only since the log
// names the user's files.
FILE* OpenAppend(const std::string& path) {
    posix_io::UniqueFd fd(posix_io::RetryEintr(
        [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600); }));
    if (!fd) {
        return nullptr;
    }
    // If fdopen fails, UniqueFd closes the descriptor; only on success is ownership handed to the
    // FILE.
    FILE* f = ::fdopen(fd.get(), "a");
    if (f != nullptr) {
        (void)fd.release();  // the stream owns it now
    }
    return f;
}

int ThresholdLocked(const LoggerState& s, std::string_view component) {
    auto it = s.levels.find(component);
    return it == s.levels.end() ? kDefaultThreshold : it->second;
}

std::string RotatedName(const std::string& path, int index) {
    return path + "_" + std::to_string(index);
}

// Shifts the numbered files down before renaming the live log: with rotate_count 3, P_2 is
// removed, P_1 becomes P_2, P_0 becomes P_1, then P becomes P_0 and a fresh P is opened. Failures
// of the intermediate unlink and renames are ignored; only the last rename and the reopen decide
// the result.
int RotateLocked(LoggerState& s) {
    if (s.type != Logger::FILE_LOGGER || s.path.empty()) {
        return -1;
    }
    const int n = s.rotate_count;
    if (n > 0) {
        ::unlink(RotatedName(s.path, n - 1).c_str());
        for (int i = n - 2; i >= 0; --i) {
            ::rename(RotatedName(s.path, i).c_str(), RotatedName(s.path, i + 1).c_str());
        }
    }
    // Once the stream is closed, output stays null on any failure below, which WriteMessage and
    // Enabled treat as a closed log that drops messages.
    if (s.output != nullptr) {
        std::fclose(s.output);
        s.output = nullptr;
    }
    s.written = 0;
    // With no rotated files to keep, the old log is simply dropped.
    int rc =
        n > 0 ? ::rename(s.path.c_str(), RotatedName(s.path, 0).c_str()) : ::unlink(s.path.c_str());
    if (rc != 0) {
        return -1;
    }
    s.output = OpenAppend(s.path);
    return s.output == nullptr ? -1 : 0;
}

// Writes the timestamp and the message; returns the bytes written.
long WriteStampedLocked(FILE* out, const char* format, va_list args) {
    char stamp[64];
    time_t now = std::time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    // strftime returns 0 when the stamp does not fit, so indexing by its result always leaves a
    // terminated string, which is empty in that case.
    size_t n = std::strftime(stamp, sizeof(stamp), "%b %d %H:%M:%S ", &local);
    stamp[n] = '\0';
    long size = 0;
    int w = std::fprintf(out, "%s", stamp);
    if (w > 0) {
        size += w;
    }
    w = std::vfprintf(out, format, args);
    if (w > 0) {
        size += w;
    }
    std::fflush(out);
    return size;
}

}  // namespace

int Logger::Initialize(Type type, const ustring& log_path, const ustring& level_file,
                       int rotate_count) {
    LoggerState& s = State();
    std::lock_guard<std::mutex> g(s.mutex);
    // Entries from the level file are applied after this default, so the file can override
    // default_component.
    s.levels.clear();
    s.levels["default_component"] = L_WARNING;
    if (!level_file.empty()) {
        Config cfg;
        if (cfg.read(level_file) == 0) {
            for (const auto& entry : cfg.entries()) {
                s.levels[std::string(entry.first.view())] = cfg.get_int(entry.first);
            }
        }
    }
    if (s.output != nullptr && s.output != stdout && s.output != stderr) {
        std::fclose(s.output);
    }
    s.type = type;
    s.path.clear();
    s.written = -1;
    switch (type) {
        case STDOUT_LOGGER:
            s.output = stdout;
            return 0;
        case STDERR_LOGGER:
            s.output = stderr;
            return 0;
        case FILE_LOGGER:
            break;
        default:
            s.output = nullptr;  // syslog: lines go to standard error unstamped
            return 0;
    }
    s.output = nullptr;
    if (log_path.empty()) {
        return -1;
    }
    std::string path = log_path.c_str_utf8();
    s.output = OpenAppend(path);
    if (s.output == nullptr) {
        return -1;
    }
    s.path = path;
    // A written count of 0 or more turns on size-based rotation; every other type keeps -1.
    s.written = 0;
    s.rotate_count = rotate_count;
    return 0;
}

void Logger::LogMsg(int level, const ustring& component, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogMsg2(level, component, format, args);
    va_end(args);
}

namespace {

void WriteMessage(int level, std::string_view component, const char* format, va_list args) {
    LoggerState& s = State();
    std::lock_guard<std::mutex> g(s.mutex);
    // Types 1 to 3 write to the stream held in the state; any other type (syslog) falls through to
    // unstamped standard error below.
    const bool console_type = s.type >= Logger::STDOUT_LOGGER && s.type <= Logger::FILE_LOGGER;
    if (console_type && s.output == nullptr) {
        return;  // a failed rotation closed the log
    }
    // The threshold is checked before formatting, so a suppressed message costs one map lookup
    // under the lock.
    if (level > ThresholdLocked(s, component)) {
        return;
    }
    if (!console_type) {
        std::vfprintf(stderr, format, args);
        return;
    }
    long size = WriteStampedLocked(s.output, format, args);
    if (s.type == Logger::FILE_LOGGER && s.written >= 0) {
        s.written += size;
        // Example: once the running total reaches 1048600 bytes it exceeds 1048576, so P is
        // rotated and counting restarts at 0, even when the rotation failed.
        if (s.written > kRotateBytes) {
            RotateLocked(s);
            s.written = 0;
        }
    }
}

bool Enabled(int level, std::string_view component) {
    LoggerState& s = State();
    std::lock_guard<std::mutex> g(s.mutex);
    const bool console_type = s.type >= Logger::STDOUT_LOGGER && s.type <= Logger::FILE_LOGGER;
    if (console_type && s.output == nullptr) {
        return false;
    }
    return level <= ThresholdLocked(s, component);
}

}  // namespace

void Logger::LogMsg2(int level, const ustring& component, const char* format, va_list args) {
    WriteMessage(level, component.view(), format, args);
}

void Logger::LogMsg(int level, const char* component, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // A null component is looked up as the empty name, which gets the default threshold unless the
    // level file lists it.
    WriteMessage(level, component != nullptr ? component : "", format, args);
    va_end(args);
}

void Logger::LogMSG_c(int level, const char* component, const char* format, va_list args) {
    WriteMessage(level, component != nullptr ? component : "", format, args);
}

bool Logger::IsEnabled(int level, const ustring& component) {
    return Enabled(level, component.view());
}

bool Logger::IsEnabled(int level, const char* component) {
    return Enabled(level, component != nullptr ? component : "");
}

int Logger::Rotate() {
    LoggerState& s = State();
    std::lock_guard<std::mutex> g(s.mutex);
    return RotateLocked(s);
}

void Logger::Destroy() {
    LoggerState& s = State();
    std::lock_guard<std::mutex> g(s.mutex);
    // Only a file logger is reset; console and syslog loggers keep their output.
    if (s.type != FILE_LOGGER) {
        return;
    }
    if (s.output != nullptr) {
        std::fclose(s.output);
    }
    // Back to the state before Initialize: console output, no rotation.
    s.type = STDOUT_LOGGER;
    s.output = stderr;
    s.path.clear();
    s.written = -1;
}
