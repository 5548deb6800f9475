// Process-wide log writer: one output, one mutex, per-component thresholds read from a level
// file, a timestamp on every line and size-based rotation of the log file.
//
// Every message format carries its own level tag, source name and line number, for example
//   Logger::LogMsg(Logger::L_ERR, "client_debug", "[ERROR] app(%d): Failed at [%s]\n",
//                  __LINE__, path.c_str_utf8());
// Formats are narrow UTF-8; "%s" takes UTF-8 text (ustring::c_str_utf8()).
// All members are static and thread-safe; Initialize runs before other threads exist.
#pragma once

#include <cstdarg>

#include "base/ustring.h"

class Logger {
  public:
    enum Level {
        L_EMERG = 0,
        L_ALERT = 1,
        L_CRIT = 2,
        L_ERR = 3,
        L_WARNING = 4,
        L_NOTICE = 5,
        L_INFO = 6,
        L_DEBUG = 7,
    };
    enum Type { SYSLOG_LOGGER = 0, STDOUT_LOGGER = 1, STDERR_LOGGER = 2, FILE_LOGGER = 3 };

    // Forgets thresholds of an earlier call, sets "default_component" to L_WARNING, reads the
    // component thresholds from `level_file` (key = value syntax; empty path or unreadable file
    // adds nothing) and opens the output. FILE_LOGGER needs a non-empty `log_path`, opened for
    // appending (O_CLOEXEC). Returns 0, or -1 when the file logger cannot be opened.
    [[nodiscard]] static int Initialize(Type type, const ustring& log_path,
                                        const ustring& level_file, int rotate_count);

    // Writes one message when `level` is at or below the component's threshold (4 when the
    // component is not listed). Suppressed messages are not formatted.
    static void LogMsg(int level, const ustring& component, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    static void LogMsg2(int level, const ustring& component, const char* format, va_list args)
        __attribute__((format(printf, 3, 0)));
    // The same with the component as a C string (the usual case: a literal), which spares
    // building a ustring for a message that is then suppressed.
    static void LogMsg(int level, const char* component, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    // Entry for C-style callers: the component as a narrow C string.
    static void LogMSG_c(int level, const char* component, const char* format, va_list args)
        __attribute__((format(printf, 3, 0)));

    // Whether a message of `level` for `component` would be written (lets callers skip
    // building expensive arguments such as PObject::toString()).
    static bool IsEnabled(int level, const ustring& component);
    static bool IsEnabled(int level, const char* component);

    // Rotates the log file: P_(N-1) dropped, P_i -> P_(i+1), P -> P_0, P reopened. 0 or -1
    // (also for a logger that is not a file logger). When P cannot be renamed or reopened the
    // log stays closed and later messages are dropped. LogMsg rotates by itself once more than
    // 1 MiB has been written to P.
    [[nodiscard]] static int Rotate();

    // For a file logger: closes the file and falls back to an unrotated console logger (the
    // state before Initialize: standard error). The thresholds stay.
    static void Destroy();
};
