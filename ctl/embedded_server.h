// The embedded default server of `corvanectl sync` without --server: corvane-server on
// 127.0.0.1, storing under the data folder (server/root; the views are plain trees in
// server/root/views/<view>/), logging to the state folder, with a login token made on first
// use and kept in server/token (mode 0600; never printed, never logged).
#pragma once

#include <set>
#include <string>

#include "ctl/child_process.h"
#include "ctl/paths.h"

class EmbeddedServer {
  public:
    explicit EmbeddedServer(const CtlPaths& paths) : m_paths(paths) {}

    // Makes the token and the configuration, starts the program on `port` (0: a free one)
    // serving `views`, and waits at most 20 s for its "listening on" line. 0, or -1 with a
    // message for the user in `error` (program missing, port in use, other start failures
    // with the server's own words).
    [[nodiscard]] int Start(int port, const std::set<uint64_t>& views, std::string& error);
    // SIGTERM and a bounded wait (the server finishes the commits under way).
    void Stop();
    int port() const { return m_port; }
    // Names this server's storage: made anew with a fresh storage root, so that sessions made
    // against an earlier (deleted) root are not reused. Valid after Start.
    const std::string& Identity() const { return m_identity; }
    std::string TokenFile() const { return m_paths.ServerToken(); }
    // Where the server keeps the tree of `view`.
    std::string ViewDir(uint64_t view) const;

  private:
    [[nodiscard]] int EnsureToken(std::string& error);
    [[nodiscard]] int EnsureIdentity(std::string& error);
    std::string StartFailure(const std::string& err_file, long offset, int port);

    CtlPaths m_paths;
    ChildProcess m_proc;
    int m_port = 0;
    std::string m_identity;
};
