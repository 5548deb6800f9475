// Result codes of the wire layer. The same table serves the protocol functions, the server
// handshake, the workers and the error reports to the UI: 0 is success, a negative value -n is
// code n of the table below. GetErrorString gives the text of a code.
#pragma once

enum WireResult {
    WIRE_OK = 0,
    WIRE_INTERRUPTED = -1,  // abort flag set
    WIRE_IO = -2,
    WIRE_SYSTEM = -3,
    WIRE_INVALID_ARG = -4,
    WIRE_PROTOCOL = -5,
    WIRE_AUTH = -6,
    WIRE_SERVER = -7,
    WIRE_CONFLICT = -8,
    WIRE_TIMEOUT = -9,  // inside a channel also: not ready within one poll interval
    WIRE_VERSION = -10,
    WIRE_NO_ENTRY = -11,
    WIRE_BAD_USER = -12,
    WIRE_BAD_PASSWORD = -13,
    WIRE_ORB_DISABLED = -14,
    WIRE_QUOTA = -15,
    WIRE_DISK_FULL = -16,
    WIRE_FOLDER_MISSING = -17,
    WIRE_VIEW_INVALID = -18,
    WIRE_NO_PERMISSION = -19,
    WIRE_PATH_MISSING = -20,
    WIRE_ABORTED = -21,
    WIRE_LOCAL_DISK_FULL = -22,
    WIRE_LOCKED = -23,
};

// Text of a result code; the sign is ignored, so 2 and -2 both give "I/O error". A code beyond
// the table gives "Unknown error". The returned text is static.
const char* GetErrorString(int code);
