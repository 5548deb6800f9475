// The additions to the protocol this server can announce in its connect reply
// ("server": {"features": [...]}). A client uses an addition only when its name is listed, so
// every name lives here: one constant per name, the list of all of them, and which are on for
// a configuration (`disable_features`).
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

struct ServerConfig;

namespace features {

// A pull that finds nothing newer may wait (its "wait" key, in seconds) until the view changes.
inline constexpr std::string_view kWaitPull = "wait_pull";
// The server keeps old contents of files and its trash, and answers the history requests
// (list and restore versions of a path, list and restore removed items).
inline constexpr std::string_view kHistory = "history";

// One upload request carries many small files, each answered on its own (exchange_batch.cpp).
inline constexpr std::string_view kBatchUpload = "batch_upload";

// Every addition this build can serve, in the order of the connect reply. New names are
// appended here (with their constant); an exchange that exists today never changes.
inline constexpr std::array<std::string_view, 3> kAll = {kWaitPull, kHistory, kBatchUpload};

// Whether `name` is one of kAll and not turned off by `cfg`'s disable_features.
bool IsOn(const ServerConfig& cfg, std::string_view name);

// The names to announce for `cfg`, in kAll's order; empty when every addition is off (the
// connect reply then carries no "features" key at all).
std::vector<std::string> Announced(const ServerConfig& cfg);

// Same, for a given list of names (so the rule can be checked with names this build may not
// have yet).
std::vector<std::string> Announced(const ServerConfig& cfg,
                                   const std::vector<std::string_view>& all);

// Parses a disable_features value: "all", or names separated by commas (blanks around them are
// ignored). Names this build does not know are kept, so one settings file serves older and
// newer servers. -1 on an empty name.
int ParseDisabled(const std::string& text, bool* all, std::vector<std::string>* names);

}  // namespace features
