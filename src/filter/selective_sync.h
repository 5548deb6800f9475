// Comparison of a session's selective-sync rules (from its reloaded filter file) with the rules
// recorded in the filter database. An added rule is recorded (an added path-prefix rule also
// removes the session's local copy of that folder); a dropped or relaxed rule leaves a resume
// condition in the filter database and the progress cache, which the progress syncer catches
// up.
//
// Thread rules: called on the control thread; the stores serialise themselves. Uses the
// process-wide FilterDB and ProgressCache, which must be initialised.
#pragma once

#include <cstdint>
#include <set>

#include "base/ustring.h"
#include "filter/filter.h"
#include "store/filter_db.h"

// Upper bound of a size range when a size rule is removed altogether (10 GiB).
constexpr uint64_t kSelectiveSizeUnlimited = 10737418240ULL;

// Fills `out` from the selective-sync keys of `filter`, every rule stamped with `sync_id`.
// Always 0.
[[nodiscard]] int ConvertFilterFileToSelectiveSyncInfo(uint64_t sess_id, uint64_t sync_id,
                                                       const Filter& filter,
                                                       SelectiveSyncInfo& out);

// Compares one rule set of type `filter_type` (-12, -13 or -14). Dropped rules become resume
// conditions and are deleted from the database (failures are logged and the walk goes on);
// new rules are recorded. 0, or -1 when a new rule cannot be recorded (the walk stops).
// `local_folder` is the session's folder, for removing the folder of a new path-prefix rule.
[[nodiscard]] int CompareFilterList(uint64_t sess_id, int filter_type,
                                    const std::set<FilterInfo>& recorded,
                                    const std::set<FilterInfo>& current,
                                    const ustring& local_folder);

// Compares the size rule (descriptions are decimal sizes, 0 or empty meaning no limit).
// 0, or -1 on a database failure.
[[nodiscard]] int CompareSizeFilter(uint64_t sess_id, const FilterInfo& recorded,
                                    const FilterInfo& current);

// "from=<smaller>,to=<larger>".
void EncodeResumeSizeFilterDesc(uint64_t a, uint64_t b, ustring& out);
// Reads "from=N,to=M" (decimal, nothing else). 0, or -1 when the text is empty or malformed.
[[nodiscard]] int DecodeResumeSizeFilterDesc(const ustring& text, uint64_t& from, uint64_t& to);
