// corvane-server migrate: a single-machine store's metadata (meta.sqlite) into the store of the
// `metadata` setting, so that the storage root the single server used becomes the root every
// instance shares. The copy keeps every sync id, counter and file_id: daemons that synced with
// the single server go on from their cursors, and downloads and deltas find their bases.
#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include "server/access.h"
#include "server/admin_tools.h"
#include "server/meta_db.h"
#include "server/meta_store.h"

int MigrateCommand(const ServerConfig& cfg, const std::vector<std::string>& a) {
    if (a.size() != 2) {
        fprintf(stderr, "corvane-server: usage: migrate SQLITE_FILE (see --help)\n");
        return 2;
    }
    const std::string& from = a[1];
    struct stat st;
    if (stat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        fprintf(stderr, "corvane-server: no store at %s\n", from.c_str());
        return 1;
    }
    if (cfg.metadata.empty() || cfg.metadata == "sqlite") {
        fprintf(stderr,
                "corvane-server: migrate copies into the store of the metadata setting, which "
                "names the SQLite store itself here (set metadata = \"postgresql:...\")\n");
        return 1;
    }
    MetaDB source;
    if (source.Open(from) != 0) {
        fprintf(stderr, "corvane-server: cannot open %s\n", from.c_str());
        return 1;
    }
    // A commit cut short by a crash is finished by the server that staged it, on its next
    // start: the copy would record it nowhere.
    std::vector<Intent> intents;
    if (source.ListIntents(&intents) != 0) {
        fprintf(stderr, "corvane-server: cannot read %s\n", from.c_str());
        return 1;
    }
    if (!intents.empty()) {
        fprintf(stderr,
                "corvane-server: %s has %zu unfinished commits: start the single server once "
                "and stop it cleanly, then migrate\n",
                from.c_str(), intents.size());
        return 1;
    }
    MetaDump dump;
    std::vector<AccessTokenRow> logins;
    if (source.Dump(&dump) != 0 || source.ListAccessTokens(&logins) != 0) {
        fprintf(stderr, "corvane-server: cannot read %s\n", from.c_str());
        return 1;
    }
    std::unique_ptr<MetaStore> target = OpenAdminStore(cfg);
    if (!target)
        return 1;
    const int rc = target->Import(dump);
    if (rc == 1) {
        fprintf(stderr,
                "corvane-server: the target store already holds views or entries; migrate "
                "only into an empty one\n");
        return 1;
    }
    if (rc != 0) {
        fprintf(stderr, "corvane-server: the copy failed; the target store is unchanged\n");
        return 1;
    }
    for (const AccessTokenRow& r : logins) {
        if (target->AddAccessToken(r) != 0) {
            fprintf(stderr,
                    "corvane-server: login token %s was not copied (the metadata was); add it "
                    "again with token add\n",
                    r.label.c_str());
            return 1;
        }
    }
    printf(
        "migrated %zu views, %zu entries, %zu contents, %zu versions, %zu history rows, %zu "
        "trash items and %zu login tokens from %s\n",
        dump.views.size(), dump.entries.size(), dump.contents.size(), dump.versions.size(),
        dump.history.size(), dump.trash.size(), logins.size(), from.c_str());
    return 0;
}
