/*
 * Carries the selective-sync rules of a parsed black list into the filter database.
 * ConvertFilterFileToSelectiveSyncInfo collects the list's selective sets into sorted FilterInfo
 * sets, and CompareFilterList walks a recorded set and a current set together. Rules found only in
 * the recorded set get a resume condition and are removed; rules found only in the current set are
 * stored, and a new path-prefix rule also removes its local folder once the path has been checked.
 * CompareSizeFilter handles the single size limit and records a resume range when the limit is
 * loosened. The range text is written and read by the two functions at the end of the file.
 */
#include "filter/selective_sync.h"

#include <string>
#include <string_view>

#include "base/file_ops.h"
#include "base/logger.h"
#include "store/progress_cache.h"

namespace {

const ustring kLog("filter_utils_debug");

// Widens the value to the type that %llu expects in the log calls.
unsigned long long U(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

// Every entry gets the same sync_id, and std::set drops a pair that is already present.
void AddAll(const value_type_string_set& set, uint64_t sync_id, std::set<FilterInfo>& out) {
    for (size_t i = 0; i < set.used; ++i)
        out.insert(FilterInfo{sync_id, ustring(set.set[i])});
}

// Reads a decimal number that fills `text` completely; false on anything else or overflow.
bool ParseU64(std::string_view text, uint64_t& v) {
    // The overflow test keeps v*10+d within UINT64_MAX, so 18446744073709551615 parses and
    // 18446744073709551616 fails. Signs, blanks and empty text are refused.
    if (text.empty())
        return false;
    v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10)
            return false;
        v = v * 10 + d;
    }
    return true;
}

// A description that does not parse counts as 0, the same as no limit.
uint64_t SizeOf(const FilterInfo& info) {
    uint64_t v = 0;
    return ParseU64(info.filter_desc.view(), v) ? v : 0;
}

// A path-prefix rule names a folder inside the session: it must be absolute within the
// session, must not be the session root, and may not climb out through "." or "..".
bool SafeRulePath(const ustring& desc) {
    // "/a/b" passes. "/" and "a" fail the first test, "//" has no named component, and "/a/../b"
    // fails on "..". Empty components from repeated slashes are skipped.
    std::string_view p = desc.view();
    if (p.size() < 2 || p[0] != '/')
        return false;
    bool has_name = false;
    size_t i = 0;
    while (i < p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos)
            j = p.size();
        std::string_view comp = p.substr(i, j - i);
        if (comp == "." || comp == "..")
            return false;
        if (!comp.empty())
            has_name = true;
        i = j + 1;
    }
    return has_name;
}

// No folder between the session root and the target may be a link: removing through one would
// reach outside the session.
bool NoLinkOnTheWay(const ustring& root, const ustring& desc) {
    // Checks each ancestor of the target below the root, shortest first. For "/a/b/c" it stats
    // root+"/a" and root+"/a/b", but not the target itself. A failed stat also refuses the
    // removal.
    std::string_view p = desc.view();
    size_t pos = p.find('/', 1);
    while (pos != std::string_view::npos) {
        ustring parent = root + ustring(std::string(p.substr(0, pos)));
        FILE_INFO info;
        if (FSStat(parent, info, false) != 0)
            return false;
        if (info.isExist && info.type == FT_SLINK)
            return false;
        pos = p.find('/', pos + 1);
    }
    return true;
}

// The local copy of a newly excluded folder goes to the user's trash rather than being
// destroyed: it may hold edits that were not uploaded yet.
void RemoveExcludedFolder(uint64_t sess_id, const FilterInfo& rule, const ustring& local_folder) {
    ustring target = local_folder + rule.filter_desc;
    Logger::LogMsg(Logger::L_INFO, kLog, "[INFO] filter-utils(%d): Remove dir (%llu)[%s].\n",
                   __LINE__, U(sess_id), rule.filter_desc.c_str_utf8());
    // The tests short-circuit, so FSRemove runs only after every check has passed. A refusal and a
    // failed removal are both only logged.
    if (local_folder.empty() || !SafeRulePath(rule.filter_desc) ||
        !NoLinkOnTheWay(local_folder, rule.filter_desc) || FSRemove(target, true) != 0) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] filter-utils(%d): Failed to remove path '%s'\n", __LINE__,
                       target.c_str_utf8());
    }
}

// The resume condition is stored and added to the progress cache before the filter row is removed,
// so a failure to store it leaves the rule in the database. Failures are logged rather than
// returned, so the comparison goes on.
void DroppedRule(uint64_t sess_id, int filter_type, const FilterInfo& rule) {
    FilterDB& db = FilterDB::getInstance();
    ResumeCondition cond{sess_id, rule.sync_id, filter_type, rule.filter_desc};
    uint64_t row_id = 0;
    if (db.setResumeCondition(cond, row_id) != 0) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] filter-utils(%d): Failed to setResumeCondition (%llu)[%s].\n",
                       __LINE__, U(rule.sync_id), rule.filter_desc.c_str_utf8());
        return;
    }
    ProgressCache::getInstance().addProgressEntry(row_id, cond);
    if (db.rmFilter(sess_id, filter_type, rule.filter_desc) != 0) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] filter-utils(%d): Failed to rmFilter (%llu)[%s].\n", __LINE__,
                       U(rule.sync_id), rule.filter_desc.c_str_utf8());
        return;
    }
    Logger::LogMsg(Logger::L_INFO, kLog, "[INFO] filter-utils(%d): RESUME filter: (%llu)[%s].\n",
                   __LINE__, U(rule.sync_id), rule.filter_desc.c_str_utf8());
}

int AddedRule(uint64_t sess_id, int filter_type, const FilterInfo& rule,
              const ustring& local_folder) {
    // Path-prefix rules are stored with sync id 0; rules of other types keep their own sync id.
    bool prefix = filter_type == FILTER_SELECTIVE_PREFIX;
    uint64_t sync_id = prefix ? 0 : rule.sync_id;
    if (FilterDB::getInstance().setFilter(sess_id, sync_id, filter_type, rule.filter_desc) != 0) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] filter-utils(%d): Failed to setFilter (%llu)[%s].\n", __LINE__,
                       U(sync_id), rule.filter_desc.c_str_utf8());
        return -1;
    }
    // The folder is removed only after the rule has been stored, so a database failure leaves the
    // local files in place.
    if (prefix)
        RemoveExcludedFolder(sess_id, rule, local_folder);
    Logger::LogMsg(Logger::L_INFO, kLog, "[INFO] filter-utils(%d): NEW filter: (%llu)[%s].\n",
                   __LINE__, U(sync_id), rule.filter_desc.c_str_utf8());
    return 0;
}

}  // namespace

// The first argument is unused. Rules are added to whatever out already holds, and the size
// description is the limit in decimal, for example "0" for a limit of 0. The function always
// returns 0.
int ConvertFilterFileToSelectiveSyncInfo(uint64_t, uint64_t sync_id, const Filter& filter,
                                         SelectiveSyncInfo& out) {
    AddAll(filter.Common.black_path_prefix_selective_sync, sync_id, out.black_prefix);
    AddAll(filter.File.black_name_selective_sync, sync_id, out.black_name);
    AddAll(filter.File.black_ext_selective_sync, sync_id, out.black_ext);
    out.black_size.sync_id = sync_id;
    out.black_size.filter_desc = ustring(std::to_string(filter.File.max_size_selective_sync));
    return 0;
}

int CompareFilterList(uint64_t sess_id, int filter_type, const std::set<FilterInfo>& recorded,
                      const std::set<FilterInfo>& current, const ustring& local_folder) {
    // Merges two sorted std::sets using FilterInfo's ordering, advancing whichever side is
    // smaller. For example, recorded {a, b} and current {b, c} drop a, skip b and add c. Only a
    // failed add stops the walk, returning -1.
    auto old_it = recorded.begin();
    auto new_it = current.begin();
    while (old_it != recorded.end() || new_it != current.end()) {
        if (new_it == current.end() || (old_it != recorded.end() && *old_it < *new_it)) {
            DroppedRule(sess_id, filter_type, *old_it++);
        } else if (old_it == recorded.end() || *new_it < *old_it) {
            if (AddedRule(sess_id, filter_type, *new_it++, local_folder) != 0)
                return -1;
        } else {
            Logger::LogMsg(Logger::L_INFO, kLog,
                           "[INFO] filter-utils(%d): filter: (%llu)[%s] didn't change, "
                           "skipping...\n",
                           __LINE__, U(old_it->sync_id), old_it->filter_desc.c_str_utf8());
            ++old_it;
            ++new_it;
        }
    }
    return 0;
}

// Takes one of four paths. With no recorded row, a nonzero limit is stored. With the same limit,
// nothing changes. With a stricter limit, only the stored limit is updated. With a looser limit, a
// resume range is recorded and then the limit is updated.
int CompareSizeFilter(uint64_t sess_id, const FilterInfo& recorded, const FilterInfo& current) {
    FilterDB& db = FilterDB::getInstance();
    uint64_t old_size = SizeOf(recorded);
    uint64_t new_size = SizeOf(current);
    // A stored row always has a description. Its sync id may be 0 (recorded before the
    // session's first sync) and its size 0 (the limit was removed); such a row must still be
    // updated, since a second row would be ignored by the update that later removes the limit.
    bool have_row = !recorded.filter_desc.empty() || recorded.sync_id != 0;
    if (!have_row) {
        if (new_size == 0)
            return 0;
        if (db.setSizeFilter(sess_id, current.sync_id, new_size) != 0) {
            Logger::LogMsg(Logger::L_ERR, kLog,
                           "[ERROR] filter-utils(%d): Failed to setSizeFilter (%llu)[%llu]\n",
                           __LINE__, U(current.sync_id), U(new_size));
            return -1;
        }
        return 0;
    }
    if (old_size == new_size) {
        Logger::LogMsg(Logger::L_INFO, kLog,
                       "[INFO] filter-utils(%d): size filter (%llu)[%s] didn't change, "
                       "skipping...\n",
                       __LINE__, U(recorded.sync_id), recorded.filter_desc.c_str_utf8());
        return 0;
    }
    // A recorded 0 is "no limit": any new limit is then stricter, and nothing was skipped.
    if (new_size != 0 && (old_size == 0 || new_size < old_size)) {
        // Going from 500 to 100, or from no limit to 100, only rewrites the stored limit.
        if (db.updateSizeFilter(sess_id, old_size, new_size) != 0) {
            Logger::LogMsg(Logger::L_ERR, kLog,
                           "[ERROR] filter-utils(%d): Failed to updateSizeFilter (%llu)[%s]\n",
                           __LINE__, U(recorded.sync_id), recorded.filter_desc.c_str_utf8());
            return -1;
        }
        Logger::LogMsg(Logger::L_INFO, kLog,
                       "[INFO] filter-utils(%d): size filter is more stringent, just update DB "
                       "(%llu)from %llu to %llu. \n",
                       __LINE__, U(recorded.sync_id), U(old_size), U(new_size));
        return 0;
    }
    // The limit was loosened: going from 100 to 500 records from=100,to=500, and going from 100 to
    // no limit uses kSelectiveSizeUnlimited as the upper bound.
    uint64_t upper = new_size != 0 ? new_size : kSelectiveSizeUnlimited;
    ResumeCondition cond{sess_id, recorded.sync_id, FILTER_SELECTIVE_SIZE, ustring()};
    EncodeResumeSizeFilterDesc(old_size, upper, cond.filter_desc);
    uint64_t row_id = 0;
    if (db.setResumeCondition(cond, row_id) != 0) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] filter-utils(%d): Failed to setResumeCondition (%llu)[%s]\n",
                       __LINE__, U(recorded.sync_id), cond.filter_desc.c_str_utf8());
        return -1;
    }
    // As with dropped rules, the resume condition is in place before the limit is changed.
    ProgressCache::getInstance().addProgressEntry(row_id, cond);
    if (db.updateSizeFilter(sess_id, old_size, new_size) != 0) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] filter-utils(%d): Failed to updateSizeFilter (%llu)from [%llu] to "
                       "[%llu].\n",
                       __LINE__, U(recorded.sync_id), U(old_size), U(new_size));
        return -1;
    }
    Logger::LogMsg(Logger::L_INFO, kLog, "[INFO] filter-utils(%d): NEW filter (%llu)[%s]\n",
                   __LINE__, U(recorded.sync_id), cond.filter_desc.c_str_utf8());
    return 0;
}

// The smaller bound is written first, so (500, 100) and (100, 500) both give from=100,to=500.
void EncodeResumeSizeFilterDesc(uint64_t a, uint64_t b, ustring& out) {
    uint64_t lo = a < b ? a : b;
    uint64_t hi = a < b ? b : a;
    out = ustring("from=" + std::to_string(lo) + ",to=" + std::to_string(hi));
}

// Reverses EncodeResumeSizeFilterDesc. It requires the from= prefix, splits at the first ,to= and
// needs each number to fill its whole part, so from=1,to= and from=1,to=2x both fail. from and to
// are written only on success.
int DecodeResumeSizeFilterDesc(const ustring& text, uint64_t& from, uint64_t& to) {
    std::string_view t = text.view();
    constexpr std::string_view kFrom = "from=";
    constexpr std::string_view kTo = ",to=";
    if (t.substr(0, kFrom.size()) != kFrom)
        return -1;
    size_t sep = t.find(kTo, kFrom.size());
    if (sep == std::string_view::npos)
        return -1;
    uint64_t lo = 0;
    uint64_t hi = 0;
    if (!ParseU64(t.substr(kFrom.size(), sep - kFrom.size()), lo))
        return -1;
    if (!ParseU64(t.substr(sep + kTo.size()), hi))
        return -1;
    from = lo;
    to = hi;
    return 0;
}
