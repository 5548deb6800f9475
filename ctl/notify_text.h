// Readable lines for what the daemon reports on the UI port (events/ui_ipc.h) and what to do
// about errors.
//
// The daemon's file reports say which path finished and how (created, modified, renamed,
// removed) but not in which direction it went; the direction is known only for the files a
// status poll saw in transfer (SeenDirection), and the line says "synced" otherwise.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/pobject.h"

// Remembers the direction of files seen in transfer ("uploading" / "downloading").
class DirectionMemo {
  public:
    void Seen(uint64_t session_id, const std::string& path, const std::string& status);
    // "uploaded", "downloaded" or "" (unknown); forgets the entry.
    std::string Take(uint64_t session_id, const std::string& path);

  private:
    std::map<std::pair<uint64_t, std::string>, std::string> m_seen;
};

struct NotifyContext {
    std::map<uint64_t, std::string> folder_of;  // session id -> synced folder
    std::string client_name;                    // the computer name given to the daemon
    DirectionMemo directions;
};

// The line for one notification; "" for messages that are not shown (syncing_file, which
// the progress display covers).
std::string NotificationLine(const PObject& msg, NotifyContext& ctx);

// What went wrong and what to do, for a daemon result code (negative; wire/result_codes.h).
std::string ErrorAdvice(int code);

// The original name of a conflict copy's base name ("report_PC1_Dec-07-2327-2026_Conflict.txt"
// gives "report.txt" for the client "PC1"); "" when `name` is no conflict name
// (docs/conflict-names.md). A copy made by another client (name unknown) is recognised too,
// as long as that client's name holds no "_".
std::string ConflictOriginal(const std::string& name, const std::string& client);
