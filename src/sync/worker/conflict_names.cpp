// Conflict names on the worker's side: an item whose name the server cannot take, or whose
// local edit would otherwise be lost, is moved to a name of its own (see sync/conflict_name.h)
// and queued for upload under it.
#include "base/logger.h"
#include "events/event_manager.h"
#include "sync/conflict_name.h"
#include "sync/worker/worker.h"
#include "sync/worker/worker_log.h"

void Worker::QueueMovedItem(const ustring& moved) {
    // The watcher reports the move as well; queuing it here keeps the copy from being missed
    // when the watcher does not (an overflow), and merges with the watcher's events otherwise.
    const ustring rel = moved.substr(GetLocalWatch().size());
    FILE_INFO info;
    const bool is_dir = FSStat(moved, info, true) == 0 && info.type == FT_DIR;
    PushUploadEvent(rel, is_dir);
    if (is_dir)
        EventManager::getInstance().IssueExpand(GetSessionId(), rel);
}

BaseNameCheck Worker::TestBaseNameConflict(const ustring& base_name) {
    const size_t n = base_name.size();
    if (n > 0 && (base_name[0] == ' ' || base_name[n - 1] == ' ')) {
        WORKER_LOG(L_WARNING, "TestBaseNameConflict : WhiteSpaceConflict '%s'.\n",
                   base_name.c_str_utf8());
        ustring moved;
        if (WhiteSpaceConflictRename(GetFullPath(), base_name, GetClientName(), &moved) != 0)
            return BaseNameCheck::kMoveFailed;
        QueueMovedItem(moved);
        return BaseNameCheck::kMoved;
    }
    if (n > 0 && base_name[n - 1] == '.') {
        WORKER_LOG(L_WARNING, "TestBaseNameConflict : TailCharacterConflict '%s'.\n",
                   base_name.c_str_utf8());
        ustring moved;
        if (ConflictRename(GetFullPath(), GetClientName(), "TailCharacterConflict", &moved) != 0)
            return BaseNameCheck::kMoveFailed;
        QueueMovedItem(moved);
        return BaseNameCheck::kMoved;
    }
    return BaseNameCheck::kFree;
}

int Worker::MoveAsideUnderConflictName() {
    ustring moved;
    if (ConflictRename(GetFullPath(), GetClientName(), "Conflict", &moved) != 0)
        return WIRE_SYSTEM;
    QueueMovedItem(moved);
    // The records below a moved directory describe nothing at this name any more; the copy is
    // uploaded as new under its conflict name.
    return RemoveDatabaseInfo() == 0 ? 0 : WIRE_SYSTEM;
}
