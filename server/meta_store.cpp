#include "server/meta_store.h"

#include <algorithm>
#include <ctime>
#include <map>

#include "server/meta_db.h"
#include "server/meta_pg.h"
#include "server/view_path.h"

std::unique_ptr<MetaStore> OpenMetaStore(const std::string& setting, const std::string& root,
                                         const std::string& owner, int busy_ms, std::string* err) {
    static const std::string kPg = "postgresql:";
    if (setting.empty() || setting == "sqlite") {
        auto db = std::make_unique<MetaDB>();
        if (db->Open(root + "/meta.sqlite", busy_ms) != 0) {
            *err = "cannot open database " + root + "/meta.sqlite";
            return nullptr;
        }
        return db;
    }
    if (setting.compare(0, kPg.size(), kPg) == 0) {
        auto db = std::make_unique<PgMetaStore>();
        if (db->Open(setting.substr(kPg.size()), owner, busy_ms, err) != 0)
            return nullptr;
        return db;
    }
    *err = "unknown metadata store '" + setting + "' (sqlite or postgresql:CONNINFO)";
    return nullptr;
}

namespace dump_sql {
const char* const kViews = "SELECT view_id, counter FROM views ORDER BY view_id";
const char* const kEntries =
    "SELECT path, is_dir, removed, sync_id, max_id, size, hash, mtime, file_id, removed_at,"
    " view_id FROM entries ORDER BY view_id, path";
const char* const kContents = "SELECT file_id, hash, size FROM contents ORDER BY file_id";
const char* const kVersions =
    "SELECT view_id, path, sync_id, hash, size FROM versions ORDER BY view_id, path, sync_id";
const char* const kHistory =
    "SELECT view_id, path, sync_id, hash, size, mtime, stamp, origin FROM history"
    " ORDER BY view_id, path, sync_id";
const char* const kTrash =
    "SELECT id, view_id, path, name, is_dir, size, stamp, sync_id FROM trash ORDER BY id";
const char* const kAnyRow =
    "SELECT EXISTS(SELECT 1 FROM views) OR EXISTS(SELECT 1 FROM entries)"
    " OR EXISTS(SELECT 1 FROM contents)";
}  // namespace dump_sql

namespace {

// Versions kept per path; the download side needs at least the last 8.
constexpr int kVersionsKept = 16;

// The removal that an entry revived over `tombstone` keeps reporting: a directory's tombstone
// stands for the children deleted with it, and a client that has not pulled it yet must still
// learn of their removal once the path lives again.
uint64_t RevivedOver(const EntryRow& tombstone) {
    return tombstone.removed && tombstone.is_dir ? tombstone.sync_id : 0;
}

}  // namespace

int MetaStore::CheckParents(uint64_t view_id, const std::string& path) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (ReadyLocked() != 0)
        return kDbError;
    std::vector<std::string> comps;
    if (ParseViewPath(path, &comps) != 0)
        return kDbError;
    for (size_t i = 1; i < comps.size(); ++i) {
        EntryRow row;
        int rc = GetEntryLocked(view_id, JoinViewPath(comps, i), &row);
        if (rc < 0)
            return kDbError;
        if (rc == 1 && row.live() && !row.is_dir)
            return kDbNotDir;
    }
    return 0;
}

int MetaStore::CreateParentsLocked(const ChangeRequest& c, const std::vector<std::string>& comps,
                                   uint64_t* counter, std::vector<std::string>* ancestors) {
    ancestors->assign(1, "/");
    for (size_t i = 1; i < comps.size(); ++i) {
        std::string anc = JoinViewPath(comps, i);
        ancestors->push_back(anc);
        EntryRow row;
        int rc = GetEntryLocked(c.view_id, anc, &row);
        if (rc < 0)
            return kDbError;
        if (rc == 1 && row.live()) {
            if (!row.is_dir)
                return kDbNotDir;
            continue;
        }
        if (c.kind == ChangeRequest::kRemove)
            continue;  // nothing to create for a removal
        EntryRow dir;
        dir.path = anc;
        dir.is_dir = true;
        dir.removed_at = rc == 1 ? RevivedOver(row) : 0;
        dir.sync_id = dir.max_id = ++*counter;
        dir.mtime = static_cast<int64_t>(time(nullptr));
        if (UpsertLocked(c.view_id, dir) != 0)
            return kDbError;
    }
    return 0;
}

int MetaStore::UpdateItemLocked(const ChangeRequest& c, uint64_t sync_id, EntryRow* item) {
    int found = GetEntryLocked(c.view_id, c.path, item);
    if (found < 0)
        return kDbError;
    const uint64_t revived_over = found == 1 ? RevivedOver(*item) : 0;
    item->path = c.path;
    item->sync_id = item->max_id = sync_id;
    if (c.kind == ChangeRequest::kRemove) {
        // The tombstone stands for everything that was below it.
        if (DeleteBelowLocked(c.view_id, c.path) != 0)
            return kDbError;
        item->removed = true;
        item->size = item->file_id = 0;
        item->hash.clear();
        item->removed_at = 0;  // the tombstone itself reports the removal
    } else {
        if (item->removed)
            item->removed_at = revived_over;
        item->removed = false;
        item->is_dir = c.kind == ChangeRequest::kDir;
        item->size = item->is_dir ? 0 : c.size;
        item->hash = item->is_dir ? "" : c.hash;
        item->file_id = item->is_dir ? 0 : c.file_id;
        item->mtime = c.mtime;
    }
    return UpsertLocked(c.view_id, *item);
}

int MetaStore::RecordVersionLocked(uint64_t view_id, const EntryRow& item,
                                   std::vector<ContentKey>* orphaned) {
    std::vector<ContentKey> trimmed;
    if (InsertVersionLocked(view_id, item) != 0 ||
        TrimVersionsLocked(view_id, item.path, kVersionsKept, &trimmed) != 0)
        return kDbError;
    // A content that no version names any more is no delta base for anyone: its signature
    // can go.
    for (const ContentKey& k : trimmed) {
        int rc = HasVersionLocked(k);
        if (rc < 0)
            return kDbError;
        if (rc == 0)
            orphaned->push_back(k);
    }
    return 0;
}

int MetaStore::ApplyLocked(const ChangeRequest& c, uint64_t* counter, ChangeResult* result) {
    std::vector<std::string> comps, ancestors;
    if (ParseViewPath(c.path, &comps) != 0 || comps.empty())
        return kDbError;
    if (int rc = CreateParentsLocked(c, comps, counter, &ancestors); rc != 0)
        return rc;
    EntryRow item;
    if (UpdateItemLocked(c, ++*counter, &item) != 0)
        return kDbError;
    for (const std::string& anc : ancestors) {
        if (SetMaxIdLocked(c.view_id, anc, *counter) != 0)
            return kDbError;
    }
    if (c.kind != ChangeRequest::kDir &&
        RecordVersionLocked(c.view_id, item, &result->orphaned) != 0)
        return kDbError;
    if (c.intent_id > 0 && DropIntentLocked(c.intent_id) != 0)
        return kDbError;
    result->sync_id = item.sync_id;
    result->max_id = item.max_id;
    return 0;
}

int MetaStore::ApplyChange(const ChangeRequest& change, ChangeResult* result) {
    std::vector<ChangeResult> results;
    std::vector<int> rcs;
    ApplyChanges({&change}, &results, &rcs);
    *result = std::move(results[0]);
    return rcs[0];
}

void MetaStore::ApplyChanges(const std::vector<const ChangeRequest*>& changes,
                             std::vector<ChangeResult>* results, std::vector<int>* rcs) {
    std::lock_guard<std::mutex> g(m_mutex);
    results->assign(changes.size(), ChangeResult());
    rcs->assign(changes.size(), kDbError);
    if (changes.empty() || BeginWriteLocked() != 0)
        return;
    // The views concerned are held until the commit, taken in view order (so two
    // transactions over the same views cannot deadlock): no other writer hands out ids of
    // these views meanwhile, and every id given here commits together with its entry.
    std::map<uint64_t, uint64_t> counters;
    for (const ChangeRequest* c : changes)
        counters.emplace(c->view_id, 0);
    bool ok = true;
    for (auto& [view, counter] : counters)
        ok = ok && LockCounterLocked(view, &counter) == 0;
    // A savepoint per change: one that fails is undone alone (its ids too).
    bool any = false;
    for (size_t i = 0; ok && i < changes.size(); ++i) {
        const ChangeRequest& c = *changes[i];
        uint64_t before = counters[c.view_id];
        if (ExecLocked("SAVEPOINT member") != 0) {
            ok = false;
            break;
        }
        int rc = ApplyLocked(c, &counters[c.view_id], &(*results)[i]);
        if (rc == kDbError)
            LogErrorLocked(__LINE__, "apply a change");
        if (rc != 0) {
            counters[c.view_id] = before;
            (*results)[i] = ChangeResult();
            if (ExecLocked("ROLLBACK TO SAVEPOINT member") != 0) {
                ok = false;
                break;
            }
        }
        if (ExecLocked("RELEASE SAVEPOINT member") != 0) {
            ok = false;
            break;
        }
        (*rcs)[i] = rc;
        any = any || rc == 0;
    }
    for (auto& [view, counter] : counters)
        ok = ok && SetCounterLocked(view, counter) == 0;
    // A content one member left without a version may be what a later member brought: only
    // what no version names once every member is applied loses its signature.
    for (size_t i = 0; ok && any && i < changes.size(); ++i) {
        std::vector<ContentKey>& orphaned = (*results)[i].orphaned;
        orphaned.erase(std::remove_if(orphaned.begin(), orphaned.end(),
                                      [this](const ContentKey& k) {
                                          return HasVersionLocked(k) != 0;  // named, or unknown
                                      }),
                       orphaned.end());
    }
    if (ok && any && CommitLocked() == 0)
        return;
    // The shared commit (or a step of the group) failed: nothing of the group is recorded.
    RollbackLocked();
    for (size_t i = 0; i < changes.size(); ++i) {
        if ((*rcs)[i] == 0)
            (*rcs)[i] = kDbError;
        (*results)[i] = ChangeResult();
    }
}
