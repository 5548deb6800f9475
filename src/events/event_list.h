// EventList2: the per-session tree of pending events, where ordering is decided.
//
// - Push merges a new event with the one pending for the same path (HandleConflict), and a
//   directory remove swallows the pending events below it that it makes pointless.
// - Pop hands out events so that a directory's own event runs before anything inside it and
//   never while anything inside it runs; files of a directory go before its subdirectories,
//   and a container directory (no event of its own) blocks later siblings until it empties.
// - Each node is WAITING, PROCESSING (handed out), RETRY (merged while processing) or DONE (a
//   directory on the way to other events, without an event of its own).
//
// Paths are session-relative, "/"-separated and begin with "/"; a path ending in "/" is
// rejected (-1) by every operation. Every public operation takes the tree's mutex for its whole
// duration; the event manager's lock is taken before it, the file status store after it.
// Failures return -1 and leave the tree unchanged.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/thread_annotations.h"
#include "base/ustring.h"
#include "events/event.h"

class EventList2 : public EventFlags {
  public:
    enum Status { WAITING = 0, PROCESSING = 1, DONE = 2, RETRY = 3 };

    // An event as stored in the tree; converts one to one to and from Event (nodeID stays 0).
    struct Attribute {
        int type = Event::EV_EMPTY;
        uint32_t mode = 0;
        uint64_t syncID = 0;
        uint64_t maxSyncID = 0;
        uint64_t sessID = 0;
        ustring hash;
        ustring path;
        ustring opt;
        ustring mac_attr_hash;
        uint64_t size = 0;
        uint64_t mac_attr_size = 0;
        uint32_t time = 0;
        uint64_t nodeID = 0;
        uint32_t exec_bit = 0;

        void clear() { *this = Attribute(); }
        bool IsServer() const { return (mode & F_SERVER) != 0; }
        static Attribute FromEvent(const Event& e);
        Event ToEvent() const;
    };

    // The children of a directory node in hand-out order, found by name without a walk of
    // the list (a folder with many pending files would make every push quadratic). Names are
    // unique among a node's files and among its directories; iterators stay valid across
    // moves within the list.
    template <typename T, typename NameOf>
    class Children {
      public:
        using iterator = typename std::list<T>::iterator;
        using const_iterator = typename std::list<T>::const_iterator;

        iterator begin() { return items.begin(); }
        iterator end() { return items.end(); }
        const_iterator begin() const { return items.begin(); }
        const_iterator end() const { return items.end(); }
        bool empty() const { return items.empty(); }

        void push_back(T&& item) {
            items.push_back(std::move(item));
            auto it = std::prev(items.end());
            by_name[NameOf{}(*it).c_str_utf8()] = it;
        }
        iterator erase(iterator it) {
            by_name.erase(NameOf{}(*it).c_str_utf8());
            return items.erase(it);
        }
        void remove(const std::string& name) {
            auto it = find(name);
            if (it != items.end()) {
                erase(it);
            }
        }
        void move_to_end(const std::string& name) {
            auto it = find(name);
            if (it != items.end()) {
                items.splice(items.end(), items, it);
            }
        }
        iterator find(const std::string& name) {
            auto hit = by_name.find(name);
            return hit == by_name.end() ? items.end() : hit->second;
        }

      private:
        std::list<T> items;
        std::unordered_map<std::string, iterator> by_name;
    };

    struct DirNode;
    struct DirName {
        const ustring& operator()(const std::unique_ptr<DirNode>& d) const;
    };
    struct FileNode;
    struct FileName {
        const ustring& operator()(const FileNode& f) const;
    };

    struct FileNode {
        ustring name;
        Status status = WAITING;
        Attribute attr;
    };

    struct DirNode {
        ustring name;
        DirNode* parent = nullptr;  // null only for the root
        Status status = DONE;
        Attribute attr;
        Children<std::unique_ptr<DirNode>, DirName> dir;
        Children<FileNode, FileName> file;
        // PROCESSING server / local events strictly below this directory.
        int32_t refServerCount = 0;
        int32_t refLocalCount = 0;
    };

    EventList2();
    ~EventList2();
    EventList2(const EventList2&) = delete;
    EventList2& operator=(const EventList2&) = delete;

    // The session's local folder; prefixes the paths of file-status records removed when a
    // directory remove absorbs events. Set once, before the tree is shared.
    void SetWatchPath(const ustring& path) { watch_path = path; }

    // Inserts or merges `e`. `old_event` receives what the node held before the merge
    // (EV_EMPTY for a new node). 0, or -1 when the path cannot be split.
    [[nodiscard]] int Push(const Event& e, Event& old_event);
    // Logs the event and pushes it, discarding the previous content.
    [[nodiscard]] int Push(const Event& e);
    // A local removal of a file whose record holds version `held_sync_id`: a waiting server
    // change of that file that is not newer (this machine's own version pulled back, e.g. by a
    // pull repeated before its cursor was stored) is replaced by the removal instead of merged,
    // since the merge keeps a pending server change over a local removal and would bring the
    // file back. A forced download, a newer version or a server removal merge as Push does.
    [[nodiscard]] int PushLocalRemoval(const Event& e, uint64_t held_sync_id);
    // Hands out the first ready event (order above) and marks it PROCESSING. 0 with `e`
    // filled, -1 when nothing can be handed out.
    [[nodiscard]] int Pop(Event& e);
    // Hands out the node at exactly `path` (directory before file) whatever its status, and
    // marks it PROCESSING. Used to give a worker the event merged into the path it has just
    // processed. 0 or -1.
    [[nodiscard]] int Pop(const ustring& path, Event& e);
    // The same for the node of the given kind only.
    [[nodiscard]] int Pop(const ustring& path, bool is_dir, Event& e);
    // Completes the PROCESSING node at e.m_path (directory or file by F_DIR of `e`, same
    // side as `e`). A RETRY node is not completed (-1). 0 or -1.
    [[nodiscard]] int DoneEvent(const Event& e);
    // Puts the node at `path` back to WAITING at the end of its list, and moves every
    // directory on the way to the end of its parent's list. 0 or -1.
    [[nodiscard]] int Redo(const ustring& path);
    // The same for the node of the given kind only.
    [[nodiscard]] int Redo(const ustring& path, bool is_dir);
    // Status of the node of the given kind at `path`, or -1 when there is none.
    [[nodiscard]] int GetStatus(const ustring& path, bool is_dir);
    // Whether a local removal of `path` itself or of a directory above it is pending (waiting
    // or being carried out). False for a path that cannot be split.
    [[nodiscard]] bool HasLocalRemove(const ustring& path);
    // Frees every node; a fresh root "/" (DONE) remains, both counters 0.
    void Clear();
    bool IsEmpty();
    [[nodiscard]] int GetServerEventCount();
    [[nodiscard]] int GetLocalEventCount();

    // The merge of a pending attribute with a new one for the same path (see event_list.cpp).
    static Attribute HandleConflict(const Attribute& old_attr, const Attribute& new_attr,
                                    bool is_dir);
    // A file changed on both sides.
    static Attribute HandleTypeConflict(const Attribute& serv_attr, const Attribute& local_attr);

  private:
    struct SplitPath {
        std::vector<std::string> dirs;
        std::string base;
    };
    [[nodiscard]] static int Split(const ustring& path, SplitPath& out);

    [[nodiscard]] int PushLocked(const Event& e, Event& old_event) REQUIRES(mutex);
    void MergeInto(Status& status, Attribute& attr, const Attribute& incoming, DirNode* parent,
                   bool is_dir, Event& old_event) REQUIRES(mutex);
    DirNode* WalkDirs(const SplitPath& sp, bool create) REQUIRES(mutex);
    static DirNode* FindDir(DirNode* parent, const std::string& name);
    static FileNode* FindFile(DirNode* parent, const std::string& name);

    void CountUp(const Attribute& attr, int delta) REQUIRES(mutex);
    static void AddRef(DirNode* parent, bool server, int delta);

    int Absorb(DirNode* d, bool server, uint64_t limit) REQUIRES(mutex);
    void RemoveFileStatus(const ustring& path);

    bool PopFrom(DirNode* n, Event& e) REQUIRES(mutex);
    // kind: -1 directory then file, 0 file only, 1 directory only.
    [[nodiscard]] int PopAt(const ustring& path, int kind, Event& e) REQUIRES(mutex);
    // kind as for PopAt.
    [[nodiscard]] int RedoAt(const ustring& path, int kind) REQUIRES(mutex);
    void MarkRemoveBeforePop(DirNode* c) REQUIRES(mutex);
    void MarkRemoveBlocked(DirNode* c) REQUIRES(mutex);
    static bool AllBelowDoneOrRemove(const DirNode* d);
    static bool AnyProcessingNonRemove(const DirNode* d);
    [[nodiscard]] int DoneDir(DirNode* parent, const std::string& base, const Event& e)
        REQUIRES(mutex);
    [[nodiscard]] int DoneFile(DirNode* parent, const std::string& base, const Event& e)
        REQUIRES(mutex);
    void PruneEmpty(DirNode* d) REQUIRES(mutex);

    static ustring DirPath(const DirNode* d);
    static ustring ChildPath(const DirNode* parent, const ustring& name);

    // Taken after the event manager's lock and before the file-status store's (see above).
    Mutex mutex;
    std::unique_ptr<DirNode> root GUARDED_BY(mutex);
    int32_t server_event_count GUARDED_BY(mutex) = 0;
    int32_t local_event_count GUARDED_BY(mutex) = 0;
    ustring watch_path;  // set once, before the tree is shared
};
