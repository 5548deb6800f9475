// scripts/cluster.sh run as a user runs it: started under a folder of the test's, its printed
// addresses read back, stopped (and checked to stop) when the object goes.
#pragma once

#include <string>
#include <vector>

class ClusterScript {
  public:
    ClusterScript() = default;
    ClusterScript(const ClusterScript&) = delete;
    ClusterScript& operator=(const ClusterScript&) = delete;
    // Stops what Start started; a failing stop fails the test.
    ~ClusterScript();

    // `cluster.sh start dir n` with `env` ("NAME=VALUE ..." or "") in front, using the build
    // folder of the corvane-server the tests run. False, with the reason in `error`, when the
    // script failed or did not print an instance line per instance, the proxy and the token.
    bool Start(const std::string& dir, int n, const std::string& env, std::string* error);

    const std::vector<int>& servers() const { return m_servers; }
    int proxy() const { return m_proxy; }
    // The login token for view 1 (read from the file the script named).
    const std::string& token() const { return m_token; }
    // ceph.conf of the cluster's Ceph ("" when it was left out).
    const std::string& ceph_conf() const { return m_ceph_conf; }
    const std::string& dir() const { return m_dir; }

  private:
    std::string m_dir;
    std::vector<int> m_servers;
    int m_proxy = 0;
    std::string m_token;
    std::string m_ceph_conf;
};
