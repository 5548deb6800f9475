// Configuration parser: the input is a key = value file, read by Config (the syntax of the
// daemon's configuration and of the log level file) and by Settings::loadConfigSettings (the
// daemon's start-up path, with its checks of the values).
//
// Oracle: besides the sanitizers, what Config reads must read back the same: its entries,
// written again as quoted lines, parse to the same map; and loading a file into Settings
// either fails and changes nothing, or succeeds.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/config.h"
#include "base/settings.h"
#include "fuzz_support.h"

namespace {

std::string g_file;

// The entries as lines of the syntax; false when a value holds both kinds of quote (no
// quoted form can hold it then).
bool Rewrite(const Config& cfg, std::string* out) {
    for (const auto& [key, value] : cfg.entries()) {
        std::string_view v(value.c_str_utf8(), value.length());
        char quote = v.find('"') == std::string_view::npos ? '"' : '\'';
        if (v.find(quote) != std::string_view::npos) {
            return false;
        }
        out->append(key.c_str_utf8(), key.length());
        out->append(" = ");
        out->push_back(quote);
        out->append(v);
        out->push_back(quote);
        out->push_back('\n');
    }
    return true;
}

void ReadSettings(const uint8_t* data, size_t size) {
    fuzz::WriteFile(g_file, data, size);
    Settings s;
    const unsigned workers = s.getWorkerCount();
    const std::string key = s.getPasswordKey();
    if (s.loadConfigSettings(ustring(g_file.c_str())) != 0) {
        if (s.getWorkerCount() != workers || s.getPasswordKey() != key) {
            fuzz::Fail("a refused configuration file changed the settings");
        }
        return;
    }
    if (s.getWorkerCount() < 2) {
        fuzz::Fail("worker_count below 2 after loading");
    }
    (void)s.getServerIp();
    (void)s.getServerPort();
    (void)s.getUIPort();
    (void)s.getTlsVerify();
    (void)s.getServerStallSeconds();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietLog();
    g_file = fuzz::ScratchSub("config") + "/corvane.conf";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    Config cfg;
    if (cfg.parse(text) == 0) {
        for (const auto& entry : cfg.entries()) {
            (void)cfg.get_int(entry.first);
        }
        std::string again;
        if (Rewrite(cfg, &again)) {
            Config reread;
            if (reread.parse(again) != 0 || reread.entries() != cfg.entries()) {
                fuzz::Fail("configuration entries do not read back the same");
            }
        }
    } else if (!cfg.entries().empty()) {
        fuzz::Fail("a refused configuration text left entries behind");
    }
    ReadSettings(data, size);
    return 0;
}
