/*
 * Decides which protocol additions are on for a server configuration, and parses the
 * disable_features setting. IsOn and both Announced overloads share Disabled. Disabled turns
 * everything off when disable_all_features is set; otherwise it looks the name up in
 * disabled_features. IsOn also requires the name to be in kAll. ParseDisabled fills the flag and
 * the list that Disabled later reads.
 */
#include "server/features.h"

#include <algorithm>
#include <sstream>

#include "server/server_config.h"

namespace features {

namespace {

bool Disabled(const ServerConfig& cfg, std::string_view name) {
    return cfg.disable_all_features ||
           std::find(cfg.disabled_features.begin(), cfg.disabled_features.end(), name) !=
               cfg.disabled_features.end();
}

// Strips spaces and tabs at both ends; an all-blank string gives an empty string.
std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

}  // namespace

bool IsOn(const ServerConfig& cfg, std::string_view name) {
    return std::find(kAll.begin(), kAll.end(), name) != kAll.end() && !Disabled(cfg, name);
}

std::vector<std::string> Announced(const ServerConfig& cfg,
                                   const std::vector<std::string_view>& all) {
    std::vector<std::string> out;
    for (std::string_view name : all) {
        if (!Disabled(cfg, name))
            out.emplace_back(name);
    }
    return out;
}

std::vector<std::string> Announced(const ServerConfig& cfg) {
    return Announced(cfg, std::vector<std::string_view>(kAll.begin(), kAll.end()));
}

int ParseDisabled(const std::string& text, bool* all, std::vector<std::string>* names) {
    *all = false;
    names->clear();
    // "all" is accepted only as the whole value; "all" inside a list is rejected below.
    if (Trim(text) == "all") {
        *all = true;
        return 0;
    }
    // getline drops an empty last item: a trailing comma is an empty name too.
    std::string whole = Trim(text);
    // For example, "a, b," is refused here because getline would return "a" and " b" and silently
    // drop the empty third item.
    if (!whole.empty() && whole.back() == ',')
        return -1;
    std::stringstream ss(whole);
    std::string item;
    while (std::getline(ss, item, ',')) {
        std::string name = Trim(item);
        if (name.empty() || name == "all")
            return -1;
        names->push_back(name);
    }
    // An all-blank value trims to nothing, so getline yields no item and the result is -1, as for
    // an empty name.
    return names->empty() ? -1 : 0;
}

}  // namespace features
