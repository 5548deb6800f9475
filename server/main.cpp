// corvane-server: the storage server the daemon syncs with. See --help and docs/server.md.
#include <cstdio>

#include "base/logger.h"
#include "server/access.h"
#include "server/server.h"

int main(int argc, char** argv) {
    ServerContext ctx;
    std::string err;
    int rc = ParseServerArgs(argc, argv, &ctx.cfg, &err);
    if (rc == 1)
        return 0;
    if (rc != 0) {
        fprintf(stderr, "corvane-server: %s\n", err.c_str());
        return 2;
    }
    const ServerConfig& cfg = ctx.cfg;
    // An admin command reports to its caller and leaves the server's log file alone.
    const bool admin = !cfg.admin_args.empty();
    const std::string log_file = admin ? "" : cfg.log_file;
    Logger::Type type = log_file.empty() ? Logger::STDERR_LOGGER : Logger::FILE_LOGGER;
    if (Logger::Initialize(type, ustring(log_file), ustring(cfg.log_level_file), 50) != 0) {
        fprintf(stderr, "corvane-server: cannot open log file %s\n", cfg.log_file.c_str());
        return 2;
    }
    if (admin) {
        rc = RunAdmin(cfg);
        Logger::Destroy();
        return rc;
    }
    InstallStopSignals(ctx);
    if (PrepareServer(ctx, &err) != 0 || RunServer(ctx, &err) != 0) {
        fprintf(stderr, "corvane-server: %s\n", err.c_str());
        return 1;
    }
    Logger::Destroy();
    return 0;
}
