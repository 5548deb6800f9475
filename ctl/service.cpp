// `corvanectl install-service`: the systemd user unit for `corvanectl run`.
#include <unistd.h>

#include <iostream>
#include <string>

#include "ctl/commands.h"
#include "ctl/paths.h"
#include "ctl/service_unit.h"
#include "ctl/sync_config.h"

namespace {

// `text` as one quoted word of a unit file's command line ("%" and "$" would be expanded by
// systemd; backslash and quote are escaped).
std::string UnitWord(const std::string& text) {
    // Each character is copied once, "%" and "$" are copied twice, and backslash and quote get a
    // backslash in front; for example a%b"c becomes a%%b\"c. No surrounding quotes are added here.
    std::string out;
    for (char c : text) {
        if (c == '%' || c == '$')
            out += c;  // doubled: the literal character
        else if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    // The next search starts after the inserted text, so a replacement that contains from is not
    // replaced again and the loop ends.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string SelfPath() {
    char buf[4096];
    // readlink does not terminate the buffer, so the string is built from the returned length; on
    // failure the result is empty.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

}  // namespace

// Exits 2 for usage or configuration errors, 1 when the unit cannot be written, and 0 on success;
// the configuration is parsed before anything is written, so the unit is only written for a file
// that parsed at install time.
int CmdInstallService(const Args& args) {
    CtlPaths paths;
    std::string error;
    if (ResolvePaths(paths, error) != 0) {
        std::cerr << "corvanectl: " << error << std::endl;
        return 2;
    }
    std::string config = paths.config + "/corvanectl.conf";
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--help" || args[i] == "-h") {
            std::cout << "usage: corvanectl install-service [--config FILE]\n"
                         "Writes the systemd user unit corvanectl.service that runs `corvanectl "
                         "run --config FILE`\n(default "
                      << config << ").\n";
            return 0;
        }
        // A --config with no following value falls through to the unknown-argument error; a later
        // --config replaces an earlier one, and --help shows whichever value was set before it.
        if (args[i] == "--config" && i + 1 < args.size()) {
            config = args[++i];
            continue;
        }
        std::cerr << "corvanectl install-service: unknown argument " << args[i] << std::endl;
        return 2;
    }
    // A relative path is made absolute against the current directory, because systemd runs the
    // unit's command line, not this shell.
    if (config[0] != '/')
        config = RealPath(".") + "/" + config;
    SyncConfig cfg;
    if (ReadSyncConfig(config, cfg, error) != 0) {
        std::cerr << "corvanectl: " << error
                  << "\nWrite the configuration first (format: docs/corvanectl.md), then run "
                     "install-service again."
                  << std::endl;
        return 2;
    }
    // The unit goes where systemd looks for the user's own units.
    const char* xdg = getenv("XDG_CONFIG_HOME");
    // With XDG_CONFIG_HOME unset or not absolute, the unit goes under $HOME/.config; with HOME
    // unset as well, the folder becomes /.config/systemd/user.
    std::string home = getenv("HOME") != nullptr ? getenv("HOME") : "";
    std::string dir =
        (xdg != nullptr && xdg[0] == '/' ? std::string(xdg) : home + "/.config") + "/systemd/user";
    std::string unit = Replace(kServiceUnitTemplate, "@CORVANECTL@", UnitWord(SelfPath()));
    unit = Replace(unit, "@CONFIG@", UnitWord(config));
    const std::string file = dir + "/corvanectl.service";
    // MakeDirs runs first, and a failure there skips the write, leaving its reason in error.
    if (MakeDirs(dir, error) != 0 || WriteFileAtomic(file, unit, 0644, error) != 0) {
        std::cerr << "corvanectl: " << error << std::endl;
        return 1;
    }
    std::cout << "wrote " << file << "\nenable and start it with:\n"
              << "  systemctl --user daemon-reload\n"
              << "  systemctl --user enable --now corvanectl.service\n"
              << "its output: journalctl --user -u corvanectl.service" << std::endl;
    return 0;
}
