// Helpers of the sync tests: the pool for a test server, requests as the tasks build them, and
// the TLS files of the shared test PKI for corvane-server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/pobject.h"
#include "server_harness.h"
#include "sync/connection_pool.h"
#include "sync/exchange.h"

namespace sync_test {

// Settings for a pool that reaches 127.0.0.1:`port` with `token` as its session.
ConnectionInfo ServerInfo(int port, bool use_ssl = false, const char* token = kToken);
// Makes a pool of `n` connections and installs it as the process-wide pool.
std::shared_ptr<ConnectionPool> InstallPool(const ConnectionInfo& info,
                                            const ProxyInfo& proxy = ProxyInfo(),
                                            const TunnelInfo& tunnel = TunnelInfo(), int n = 3);
// A pull_event request for the view root after `sync_id` ("session" and "_agent" are added
// by ServerRequest).
PObject PullRequest(uint64_t sync_id, uint64_t view_id = 1);
// Server configuration lines that enable TLS with the shared test PKI's server certificate,
// and the client side set to check it against the test CA.
std::string TlsServerConfig();

}  // namespace sync_test
