// corvane-server: the storage server the daemon syncs with. See --help and docs/server.md.
#include <cstdio>

#include "base/logger.h"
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
    Logger::Type type = cfg.log_file.empty() ? Logger::STDERR_LOGGER : Logger::FILE_LOGGER;
    if (Logger::Initialize(type, ustring(cfg.log_file), ustring(cfg.log_level_file), 50) != 0) {
        fprintf(stderr, "corvane-server: cannot open log file %s\n", cfg.log_file.c_str());
        return 2;
    }
    InstallStopSignals(ctx);
    if (PrepareServer(ctx, &err) != 0 || RunServer(ctx, &err) != 0) {
        fprintf(stderr, "corvane-server: %s\n", err.c_str());
        return 1;
    }
    Logger::Destroy();
    return 0;
}
