#include "server/meta_store.h"

#include "server/meta_db.h"
#include "server/meta_pg.h"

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
