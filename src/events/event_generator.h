// The event generator: free functions that build Events and hand them to the EventManager
// singleton. The main one turns a change record from the server into a server event,
// dropping what the session has already applied ("server echo"); the others build the small
// synthetic events the application core and the workers need.
//
// Each takes the session's registry entry (sess_id, local_path and event_db are used). Every
// field not named stays empty or 0. Safe from any thread (the manager and the event database
// lock for themselves).
#pragma once

#include <cstdint>

#include "base/pobject.h"
#include "base/ustring.h"
#include "core/registry.h"

struct FilterLocalEvent;

// A server change record (map with "is_dir", "is_removed", "path", "sync_id" and the optional
// "max_id", "file" {"hash", "size"}, "common_attribute" {"mtime"}, "mtime", "mac_attribute"
// {"hash", "size"}, "exec_bit") to a server event. True when queued; false when dropped as
// server echo, or because its path is not a clean session path (relative, or with "." or ".."
// components), which could reach outside the session's folder.
bool PushEvent(const Registry::Entry& entry, const PObject& record);
// A filtered local event brought back: an upload when it still exists, else a download.
[[nodiscard]] int PushEvent(const Registry::Entry& entry, const FilterLocalEvent& filtered);
// Local EV_MODIFY (F_DIR when `is_dir`). Returns 1.
int PushUploadEvent(const Registry::Entry& entry, const ustring& path, bool is_dir);
// Local EV_REMOVE. Returns 1.
int PushLocalRemoveEvent(const Registry::Entry& entry, const ustring& path, bool is_dir);
// Server EV_REMOVE with the given sync id and max id. Returns 1.
int PushServerRemoveEvent(const Registry::Entry& entry, const ustring& path, bool is_dir,
                          uint64_t sync_id, uint64_t max_id);
// Forced download: server EV_MODIFY with sync id and max id Event::FORCE_SYNC_ID, carrying
// time, size, hash, attribute hash and exec bit of the path's database record when there is
// one. Returns 1.
int PushDownloadEvent(const Registry::Entry& entry, const ustring& path, bool is_dir);

// Whether `path` is a clean session path: begins with "/", and has no empty, "." or ".."
// component ("/" itself is clean).
bool IsCleanSessionPath(const ustring& path);
