// The worker's result types. A handler's result code is a code of the wire table
// (wire/result_codes.h: 0 success, -n code n); the table below says what the loop does with
// it. The filter gate answers with a verdict of its own type, and a finished event tells the UI
// what happened through the NotifyEventType its handler returned: none of these share numbers.
#pragma once

#include <cstdint>

#include "wire/result_codes.h"

// What the loop does with an event after its handler's result.
enum class WorkerAction {
    kUnexpected,  // logged as critical, retried in place after 3 s (at most 3 times)
    kDone,        // finished: DoneEvent
    kRetry,       // kept and retried in place after 3 s
    kHandBack,    // given back to the event manager (RedoEvent)
};

// Which report the UI gets for a result.
enum class ErrorType { ERR_NONE, ERR_SESSION, ERR_CONNECTION, ERR_FILE };

struct ResultAction {
    WorkerAction action;
    ErrorType type;
};

// The action and report of a result code 0..-23; any other code is unexpected.
[[nodiscard]] ResultAction ActionOf(int code);

// The code a worker helper returns for a failure it has logged and that gives the event back to
// the event manager: -1 of the wire table (ActionOf: kHandBack). Its wire name speaks of the
// abort flag, which is only one of the ways to get here.
inline constexpr int kHandBackCode = WIRE_INTERRUPTED;

// How the local item stands against the server's version a download brings
// (TestDownloadConflict).
enum class LocalVersusServer {
    kUnchanged,   // as the record says (or absent with no record): it may give way
    kConflict,    // changed here and not the server's version: it must be set aside
    kSame,        // already is the server's version
    kMissing,     // gone locally
    kHashFailed,  // its content could not be read (the handler's result: WIRE_SYSTEM)
};

// A base name the server cannot take (TestBaseNameConflict).
enum class BaseNameCheck {
    kFree,        // the name is fine
    kMoved,       // the item was moved to a conflict name and queued again
    kMoveFailed,  // it had to move but could not (the handler's result: WIRE_SYSTEM)
};

// Whether a local directory may go to the recycle bin as a whole (SubtreeRecycleSafe).
enum class RecycleCheck {
    kSafe,    // everything in it is what the records say
    kKeep,    // something in it is the user's own: it keeps its content under a conflict name
    kFailed,  // the walk failed (aborted, unreadable, no database)
};

// What the UI is told once an event is done.
enum class NotifyEventType {
    NOTIFY_NONE,
    NOTIFY_SERVER_MODIFY,
    NOTIFY_SERVER_REMOVE,
    NOTIFY_CLIENT_MODIFY,
    NOTIFY_CLIENT_REMOVE,
};

// A handler's result: the wire-table code and, for a finished event, its notice.
struct [[nodiscard]] Outcome {
    int code = 0;
    NotifyEventType notice = NotifyEventType::NOTIFY_NONE;

    static Outcome Of(int code) { return Outcome{code, NotifyEventType::NOTIFY_NONE}; }
};

// The filter gate's answer for an event: pass (the handler goes on), filtered (the event is
// done without a change), or an error code of the wire table (the event is kept).
class [[nodiscard]] GateVerdict {
  public:
    static GateVerdict Pass() { return GateVerdict(1); }
    static GateVerdict Filtered() { return GateVerdict(0); }
    static GateVerdict Error(int code) { return GateVerdict(code); }

    bool passed() const { return value_ == 1; }
    // The handler's result when the gate stops the event: 0 filtered, else the error code.
    int code() const { return value_ == 1 ? 0 : value_; }

  private:
    explicit GateVerdict(int value) : value_(value) {}
    int value_;
};
