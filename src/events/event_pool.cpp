/*
 * Sorts incoming events into two stores: plain events go to the event tree, and directory expand
 * requests go to a FIFO list. A local removal with a known held sync id uses the tree's removal
 * path instead of a plain push. Pop drains the tree before it touches the list. Size and emptiness
 * combine both stores, so callers see the pool as one queue.
 */
#include "events/event_pool.h"

#include "base/logger.h"

namespace {
const char* const kLog = "event_mgr_debug";
}

event_pool::event_pool(const ustring& watch_path) {
    event_tree.SetWatchPath(watch_path);
}

void event_pool::push(const Event& e, uint64_t held_sync_id) {
    if (!e.IsValid()) {
        return;
    }
    if (!e.IsExpand()) {
        // -1 only for a path that cannot be split: there is nothing to queue for it.
        (void)(held_sync_id != 0 ? event_tree.PushLocalRemoval(e, held_sync_id)
                                 : event_tree.Push(e));
        return;
    }
    if (!e.IsDir()) {
        return;
    }
    // The clear happens before the append, so after a rescan of "/" the list holds that rescan
    // alone. With an empty list the message is skipped and the rescan is simply queued.
    if ((e.m_mode & Event::F_RESCAN) != 0 && e.m_path == "/" && !expand_events.empty()) {
        Logger::LogMsg(Logger::L_INFO, kLog, "[INFO] event-manager(%d): Merging expand event.\n",
                       __LINE__);
        expand_events.clear();
    }
    Logger::LogMsg(Logger::L_DEBUG, kLog, "[DEBUG] event-manager(%d): Push expand event [%s].\n",
                   __LINE__, e.toString().c_str_utf8());
    expand_events.push_back(e);
}

int event_pool::pop(Event& e) {
    // A failing Pop on a non-empty tree does not end the call: the expand list is still tried, so
    // queued expand requests are not held back by the tree.
    if (!event_tree.IsEmpty() && event_tree.Pop(e) == 0) {
        Logger::LogMsg(Logger::L_DEBUG, kLog,
                       "[DEBUG] event-manager(%d): event_pool: Pop an event [%s]\n", __LINE__,
                       e.toString().c_str_utf8());
        return 1;
    }
    if (!expand_events.empty()) {
        e = expand_events.front();
        expand_events.pop_front();
        Logger::LogMsg(Logger::L_DEBUG, kLog,
                       "[DEBUG] event-manager(%d): event_pool: Pop an expand event [%s]\n",
                       __LINE__, e.toString().c_str_utf8());
        return 1;
    }
    return 0;
}

int event_pool::size() {
    return event_tree.GetLocalEventCount() + event_tree.GetServerEventCount() +
           static_cast<int>(expand_events.size());
}

bool event_pool::is_empty() {
    return event_tree.IsEmpty() && expand_events.empty();
}

int event_pool::get_server_event_count() {
    return event_tree.GetServerEventCount();
}

void event_pool::clear() {
    // Only the two stores are emptied; `queued` keeps its value, so the manager's ready-queue
    // bookkeeping stays as it was.
    event_tree.Clear();
    expand_events.clear();
}
