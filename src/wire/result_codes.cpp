/*
 * Maps a result code to a fixed English message by its magnitude, so a code and its negation give
 * the same text.
 */
#include "wire/result_codes.h"

const char* GetErrorString(int code) {
    static const char* const kTexts[] = {
        "Successful",
        "Interrupted",
        "I/O error",
        "System error",
        "Invalid argument",
        "Protocal error",
        "Authentication failure",
        "Server error",
        "Event conflict",
        "Connection timeout",
        "Incompatible version",
        "No such entry",
        "Invalid username",
        "Password and username not matched",
        "ORB disabled",
        "User quota not enough",
        "Disk is full",
        "Sync Folder is miss",
        "View missing/invalid",
        "no permission ",
        "pull event by path, but the path is missing",
        "connection about by setting flag",
        "Local Disk is full",
        "file locked or no permission",
    };
    // Widen before negating so that INT_MIN does not overflow.
    long long index = code < 0 ? -static_cast<long long>(code) : code;
    // Index 16, from code 16 or -16, gives "Disk is full"; 24 and above, past the 24 texts, give
    // "Unknown error".
    if (index >= static_cast<long long>(sizeof(kTexts) / sizeof(kTexts[0]))) {
        return "Unknown error";
    }
    return kTexts[index];
}
