#include "sync_test_util.h"

#include "test_pki.h"
#include "wire_test_util.h"

namespace sync_test {

ConnectionInfo ServerInfo(int port, bool use_ssl, const char* token) {
    ConnectionInfo info;
    info.server_ip = "127.0.0.1";
    info.server_port = port;
    info.session = token;
    info.use_ssl = use_ssl;
    info.conn_id = 77;
    info.computer_name = "test-host";
    return info;
}

std::shared_ptr<ConnectionPool> InstallPool(const ConnectionInfo& info, const ProxyInfo& proxy,
                                            const TunnelInfo& tunnel, int n) {
    auto pool = std::make_shared<ConnectionPool>(info, proxy, tunnel, n);
    SetPool(pool);
    return pool;
}

PObject PullRequest(uint64_t sync_id, uint64_t view_id) {
    PObject req;
    req["_action"] = "pull_event";
    req["sync_id"] = sync_id;
    req["path"] = "";
    req["view_id"] = view_id;
    req["node_id"] = static_cast<uint64_t>(1);
    req["recursive"] = true;
    return req;
}

std::string TlsServerConfig() {
    const wire_test::TestPki& pki = wire_test::SharedTestPki();
    wire_test::ConfigureTls(pki.ca_cert, true);
    return "tls_cert = " + pki.server_cert + "\ntls_key = " + pki.server_key + "\n";
}

}  // namespace sync_test
