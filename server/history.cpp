/*
 * Keeps old file contents as hard links under history/ and records versions and trash rows through
 * the metadata store. Open must run first: it creates history/ and holds the directory descriptor
 * that every later link and unlink is made relative to. Committed links each successful commit's
 * file as history/<hash>-<size>. It then adds all rows in one database call, which also trims by
 * count and age and reports contents that no row names any more; DropContents unlinks those.
 * Expire applies the age cutoff alone. Both take m_mutex around their link-and-row and
 * row-and-unlink steps.
 */
#include "server/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/logger.h"
#include "server/storage.h"
#include "server/view_path.h"

namespace {

const char* const kLog = "server_debug";

// Example: hash "ab12" with size 4096 gives "ab12-4096"; ContentPath, Committed and DropContents
// all build the name through here, so they agree.
std::string ContentName(const std::string& hash, uint64_t size) {
    return hash + "-" + std::to_string(size);
}

}  // namespace

int History::Open(std::string* err) {
    const std::string dir = m_storage.root() + "/history";
    // EEXIST is accepted, so a restart reuses the existing directory and the contents already kept
    // in it.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *err = "cannot create " + dir + ": " + strerror(errno);
        return -1;
    }
    // O_DIRECTORY makes the open fail unless history is a directory; m_fd then anchors linkat and
    // unlinkat.
    m_fd.reset(posix_io::RetryEintr(
        [&] { return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!m_fd) {
        *err = "cannot open " + dir + ": " + strerror(errno);
        return -1;
    }
    return 0;
}

std::string History::ContentPath(const std::string& hash, uint64_t size) const {
    return m_storage.root() + "/history/" + ContentName(hash, size);
}

std::string History::TrashPath(const std::string& name) const {
    return m_storage.root() + "/trash/" + name;
}

void History::Committed(const std::vector<FileCommit*>& group) {
    // One timestamp for every row of the group; the age cutoff passed to AddHistory is measured
    // from the same value.
    const int64_t now = static_cast<int64_t>(time(nullptr));
    std::vector<HistoryRow> rows;
    // Held across the links and the database call, so a concurrent Expire cannot unlink a content
    // between its link here and its row being added.
    std::lock_guard<std::mutex> g(m_mutex);
    for (const FileCommit* c : group) {
        if (c->rc != 0)
            continue;
        // The file now at the path is this version (the caller still holds the view): link it
        // unless that content is kept already.
        const ViewTree* tree = m_storage.Tree(c->view_id);
        std::vector<std::string> comps;
        // A path that does not parse, or parses to no components (the root), has no file to keep
        // and is skipped.
        if (!tree || ParseViewPath(c->path, &comps) != 0 || comps.empty())
            continue;
        posix_io::UniqueFd dir(tree->OpenParent(comps, false));
        struct stat st;
        const std::string name = ContentName(c->hash, c->size);
        // The tree's file is checked without following a symlink: it must be a regular file of
        // exactly the committed size. EEXIST from linkat means that content is already kept, and
        // counts as success; any other failure skips the version with a warning.
        if (dir.get() < 0 ||
            fstatat(dir.get(), comps.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != c->size ||
            (linkat(dir.get(), comps.back().c_str(), m_fd.get(), name.c_str(), 0) != 0 &&
             errno != EEXIST)) {
            Logger::LogMsg(Logger::L_WARNING, kLog,
                           "[WARNING] history(%d): cannot keep the content of '%s' (%s)\n",
                           __LINE__, c->path.c_str(), strerror(errno));
            continue;
        }
        HistoryRow r;
        r.view_id = c->view_id;
        r.path = c->path;
        r.sync_id = c->result.sync_id;
        r.hash = c->hash;
        r.size = c->size;
        // A negative commit mtime falls back to the file's own mtime read by fstatat above.
        r.mtime = c->mtime >= 0 ? c->mtime : static_cast<int64_t>(st.st_mtime);
        r.time = now;
        r.origin = c->origin;
        rows.push_back(std::move(r));
    }
    if (rows.empty())
        return;
    std::vector<ContentKey> orphaned;
    // Example: m_days 30 puts the cutoff 30 * 86400 = 2592000 seconds before now.
    const int64_t cutoff = now - static_cast<int64_t>(m_days) * 86400;
    if (m_storage.db().AddHistory(rows, m_keep, cutoff, &orphaned) != 0) {
        // The links stay without rows; a later trim of the same content, or none, removes them.
        Logger::LogMsg(Logger::L_WARNING, kLog,
                       "[WARNING] history(%d): %zu versions not recorded (database failure)\n",
                       __LINE__, rows.size());
        return;
    }
    // Only after the database changed are the reported contents unlinked, so a link never
    // disappears while a recorded row still names it.
    DropContents(orphaned);
}

void History::Removed(const Intent& in, const ChangeResult& result) {
    struct stat st;
    // lstat looks at the trash item itself, so a symlink counts as the item and is not followed.
    if (lstat(TrashPath(in.staged).c_str(), &st) != 0)
        return;  // the item was already gone from the tree: nothing went to trash/
    TrashRow row;
    row.view_id = in.change.view_id;
    row.path = in.change.path;
    row.name = in.staged;
    row.is_dir = S_ISDIR(st.st_mode);
    // Directories are recorded with size 0; a file keeps its on-disk size.
    row.size = row.is_dir ? 0 : static_cast<uint64_t>(st.st_size);
    row.time = static_cast<int64_t>(time(nullptr));
    row.sync_id = result.sync_id;
    if (m_storage.db().AddTrash(&row) != 0)
        Logger::LogMsg(Logger::L_WARNING, kLog,
                       "[WARNING] history(%d): the trash does not remember '%s' (database "
                       "failure)\n",
                       __LINE__, in.change.path.c_str());
}

void History::Expire() {
    std::lock_guard<std::mutex> g(m_mutex);
    std::vector<ContentKey> orphaned;
    const int64_t cutoff =
        static_cast<int64_t>(time(nullptr)) - static_cast<int64_t>(m_days) * 86400;
    if (m_storage.db().ExpireHistory(cutoff, &orphaned) != 0) {
        Logger::LogMsg(Logger::L_WARNING, kLog,
                       "[WARNING] history(%d): old versions stay until the next pass\n", __LINE__);
        return;
    }
    DropContents(orphaned);
}

void History::DropContents(const std::vector<ContentKey>& contents) {
    for (const ContentKey& k : contents) {
        // ENOENT is not logged, since a content that is already gone needs no deleting.
        if (unlinkat(m_fd.get(), ContentName(k.hash, k.size).c_str(), 0) != 0 && errno != ENOENT)
            Logger::LogMsg(Logger::L_WARNING, kLog,
                           "[WARNING] history(%d): cannot delete the kept content %s (%s)\n",
                           __LINE__, k.hash.c_str(), strerror(errno));
    }
}
