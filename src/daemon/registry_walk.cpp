#include "daemon/registry_walk.h"

std::vector<Registry::Entry> RegisteredEntries() {
    std::vector<Registry::Entry> out;
    Registry& registry = Registry::getInstance();
    Registry::Entry e;
    if (registry.FindNext(0, e) == 0)
        return out;
    const uint64_t first = e.sess_id;
    // FindNext wraps to the first entry after the last; the size bounds the walk as well.
    for (size_t i = 0, n = registry.Size(); i < n; ++i) {
        out.push_back(e);
        if (registry.FindNext(e.sess_id, e) == 0 || e.sess_id == first)
            break;
    }
    return out;
}
