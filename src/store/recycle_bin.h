// Reading a session's local recycle bin from outside the daemon (corvanectl trash/restore):
// the items recorded in the session's event database (recycle_bin_table, with the place each
// came from in recycle_origin_table) and forgetting one that was put back. The items
// themselves lie flat under generated names in the folder's working directory
// (<folder>/.ObranvelWorkingDirectory/#KestRecycle/<name>); the daemon's recycle cleaner
// removes them RecycleKeepSeconds after they came.
//
// Opens its own connection to the database file (the daemon may hold another); waits for a
// lock at most 10 s.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// How long the daemon keeps a recycled item (its recycle cleaner's period).
constexpr uint32_t kRecycleKeepSeconds = 1800;
// The recycle bin below a synced folder.
constexpr const char* kRecycleBinDir = "/.ObranvelWorkingDirectory/#KestRecycle";

struct RecycleItem {
    std::string name;    // "/<generated name>" inside the bin
    std::string origin;  // where it was, session-relative without the leading "/"; "" unknown
    uint64_t size = 0;   // a file's size; for a folder the sum of the files below it
    int64_t time = 0;    // when it was recycled (seconds since 1970)
};

// The top-level items of the event database at `db_path`, oldest first. 0, or -1 with a
// message in `err`.
int ListRecycleItems(const std::string& db_path, std::vector<RecycleItem>* out, std::string* err);

// Forgets item `name` and the records below it. 0, or -1 with a message in `err`.
int ForgetRecycleItem(const std::string& db_path, const std::string& name, std::string* err);
