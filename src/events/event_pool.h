// The pending work of one session: its event tree and its queued expand/rescan requests.
// Owned by the EventManager and used only under its lock (the tree has its own mutex too).
#pragma once

#include <list>

#include "events/event.h"
#include "events/event_list.h"

class event_pool {
  public:
    // `watch_path`: the session's local folder, prefix of its file-status records.
    explicit event_pool(const ustring& watch_path);

    // EV_EMPTY: ignored. Without F_EXPAND: into the tree. With F_EXPAND and F_DIR: appended to
    // the expand list; a rescan of "/" first drops every queued expand request (it covers
    // them). F_EXPAND without F_DIR: dropped.
    // `held_sync_id`: for a local file removal, the version the session's record holds (0 when
    // unknown); see EventList2::PushLocalRemoval.
    void push(const Event& e, uint64_t held_sync_id = 0);
    // Tree events first, then the oldest expand request. 1 when `e` was filled, else 0.
    [[nodiscard]] int pop(Event& e);
    // Local + server events of the tree plus queued expand requests.
    [[nodiscard]] int size();
    bool is_empty();
    [[nodiscard]] int get_server_event_count();
    void clear();

    EventList2 event_tree;
    std::list<Event> expand_events;
    // Whether the pool is in the manager's ready queue (it is queued at most once).
    bool queued = false;
};
