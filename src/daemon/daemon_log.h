// Log component and helpers shared by the daemon's files.
#pragma once

#include "base/logger.h"
#include "base/pobject.h"

// Every line of the entry point and the control actions belongs to this component.
inline constexpr const char* kAppLog = "client_debug";

// Logs `format` ("%d" line, "%s" text) with the text form of `value`. PObject::toString prints
// the values of "session", "password" and "proxy_password" as ***, so a request or reply never
// carries a secret into the log. The text is built only when the line will be written.
inline void LogMasked(int level, const char* format, int line, const PObject& value) {
    if (!Logger::IsEnabled(level, kAppLog))
        return;
    Logger::LogMsg(level, kAppLog, format, line, value.toString().c_str_utf8());
}
